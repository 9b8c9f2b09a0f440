// The third-generation wrist computer's area work without a device link: the
// waypoint image of a full list (314 waypoints, the most the plain format
// holds, and 400 of which the image keeps what fits), and the digest that
// decides whether an area is written (a 130,000-byte route store and a
// 16,384-byte waypoint image). Bytes/s of the digest is content per second.
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

using boost::property_tree::ptree;

namespace {

ptree waypoints(int count)
{
    ptree list;
    for (int i = 0; i < count; ++i) {
        ptree w;
        char name[24];
        std::snprintf(name, sizeof name, "Point %d", i);
        w.put("name", name);
        w.put("latitude", 0.5 + i * 1e-4);
        w.put("longitude", -0.25 - i * 1e-4);
        w.put("timestamp", "2026-01-02T03:04:05");
        w.put("type", i % 36);
        if (i % 3 == 0) {
            w.put("routename", "Ridge " + std::to_string(i % 7));
            w.put("routeindex", i % 200);
        }
        list.add_child("waypoint", w);
    }
    return list;
}

void WaypointImage(benchmark::State& state)
{
    Tarvo::setDebugLevel(LOG_ERROR + 1);
    const ptree list = waypoints(int(state.range(0)));
    std::vector<uint8_t> image;
    uint32_t size = 0;
    for (auto _ : state) {
        MirelDevice::waypointsTreeToBinArray(list, image, size, "Mirel", "1.6.10");
        benchmark::DoNotOptimize(image.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(WaypointImage)->Arg(314)->Arg(400)->Unit(benchmark::kMicrosecond);

void AreaDigest(benchmark::State& state)
{
    const std::vector<uint8_t> content(size_t(state.range(0)), 0x5A);
    for (auto _ : state)
        benchmark::DoNotOptimize(MirelDevice::calcChecksum(content.data(), content.size()));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(AreaDigest)->Arg(16384)->Arg(130000)->Unit(benchmark::kMicrosecond);

} // namespace
