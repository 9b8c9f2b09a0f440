// The dive log engine over rings of realistic dives: a depth every 10 s
// interval (two bytes, centimetres), the temperature every third sample,
// state changes at the start and end, an ascent alarm on and off, a gas
// change and a bookmark; dives of 30 to 70 minutes, laid one after the other
// from the ring start until a quarter, half or all of the 60000-byte log
// area is used. Bytes/s counts the slices walked, samples/s the samples
// built.
//
// Beside it the same trees built with no decoding: the walk's own output,
// node for node, appended the way the engine appends them. The engine's
// decoding should run at least at half that rate, linear in the image size.
#include "Tarvo/Common/Logging.h"
#include "tests/Dive/DiveTestModel.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace DiveTest;
namespace Blocks = TestSupport::DiveBlocks;
using boost::property_tree::ptree;

namespace {

constexpr uint16_t kAreaStart = 400;
constexpr uint16_t kAreaSize = 60000;

Bytes realisticDive(int number)
{
    TestHeader h;
    h.day = uint8_t(1 + number % 28);
    h.hour = uint8_t(8 + number % 10);
    h.interval = 10;
    h.state = 0x03;
    const std::vector<Blocks::Descriptor> list = {
        {'d', 1, Blocks::flags(1, 6, false)},
        {'t', 3, Blocks::flags(0, 0, true)},
    };
    Bytes out = headerBlock(h, list);
    const int count = (30 + (number * 7) % 41) * 6; // 30 to 70 minutes
    const int perBlock = 60;
    for (int first = 0; first < count; first += perBlock) {
        const int n = std::min(perBlock, count - first);
        Bytes values;
        for (int i = first; i < first + n; ++i) {
            // Down to about 25 m and back up.
            const int depth = i < count / 2 ? i * 5000 / (count / 2) : (count - i) * 5000 / (count / 2);
            values.push_back(uint8_t(depth));
            values.push_back(uint8_t(depth >> 8));
            if (i % 3 == 0)
                values.push_back(uint8_t(18 - depth / 1000));
        }
        out = Blocks::join({out, Blocks::samples(uint16_t(first), uint16_t(n), values)});
        if (first == 0)
            out = Blocks::join({out, Blocks::state(0x07, 5), Blocks::gasChange(0, 6)});
        if (first == perBlock * 2)
            out = Blocks::join({out, Blocks::alarm(0x04, 3), Blocks::alarm(0x84, 9), Blocks::bookmark(2)});
    }
    return Blocks::join({out, Blocks::state(0x03, 10)});
}

struct Ring {
    std::unique_ptr<DiveTestModel> model = std::make_unique<DiveTestModel>();
    uint32_t bytes = 0;
};

std::unique_ptr<Ring> makeRing(int quarters)
{
    TestSupport::DiveRingImage image(kAreaStart, kAreaSize);
    const uint32_t budget = (kAreaSize - 10) * uint32_t(quarters) / 4;
    std::vector<Bytes> dives;
    uint32_t used = 0;
    for (int n = 0;; ++n) {
        Bytes dive = realisticDive(n);
        if (used + 4 + dive.size() >= budget)
            break;
        used += uint32_t(4 + dive.size());
        dives.push_back(std::move(dive));
    }
    image.layDives(uint16_t(image.ringStart()), dives);
    auto ring = std::make_unique<Ring>();
    ring->model->loadImage(image.image());
    ring->bytes = used;
    return ring;
}

std::size_t sampleCount(const ptree& logs)
{
    std::size_t n = 0;
    for (const auto& log : logs)
        n += log.second.get_child("Samples").size();
    return n;
}

void BM_ParseLogs(benchmark::State& state)
{
    Tarvo::setDebugLevel(LOG_ERROR);
    const auto ring = makeRing(int(state.range(0)));
    ptree once;
    ring->model->ParseLogs(once);
    const std::size_t samples = sampleCount(once);
    for (auto _ : state) {
        auto logs = std::make_unique<ptree>();
        ring->model->ParseLogs(*logs);
        benchmark::DoNotOptimize(*logs);
        // Freeing the finished trees is their owner's work, not the walk's.
        state.PauseTiming();
        logs.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * ring->bytes);
    state.counters["samples"] = benchmark::Counter(double(samples) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
    state.SetComplexityN(int64_t(ring->bytes));
}
BENCHMARK(BM_ParseLogs)->Arg(1)->Arg(2)->Arg(4)->Complexity(benchmark::oN)->MinTime(1.0)->Unit(benchmark::kMillisecond);

void copyInto(const ptree& from, ptree& to)
{
    for (const auto& child : from) {
        ptree& node = to.push_back(ptree::value_type(child.first, ptree()))->second;
        node.data().assign(child.second.data());
        copyInto(child.second, node);
    }
}

// The floor under the walk: its output trees rebuilt without reading a byte.
void BM_LogTreesAlone(benchmark::State& state)
{
    Tarvo::setDebugLevel(LOG_ERROR);
    const auto ring = makeRing(int(state.range(0)));
    ptree real;
    ring->model->ParseLogs(real);
    const std::size_t samples = sampleCount(real);
    for (auto _ : state) {
        auto out = std::make_unique<ptree>();
        copyInto(real, *out);
        benchmark::DoNotOptimize(*out);
        state.PauseTiming();
        out.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * ring->bytes);
    state.counters["samples"] = benchmark::Counter(double(samples) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
    state.SetComplexityN(int64_t(ring->bytes));
}
BENCHMARK(BM_LogTreesAlone)->Arg(1)->Arg(2)->Arg(4)->Complexity(benchmark::oN)->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

} // namespace
