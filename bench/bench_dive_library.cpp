// A dive computer's sync with nothing new: the storing half of a NuvexT load
// (DiveLogStore::storeLogs) handed 240, 1000 or 4000 dives, every one of
// which the library already holds under its start with its own key noted.
// Nothing is written but the index; the rest is asking the library, once
// per dive, whether it knows the dive. Goal: linear in the dives, so the
// dives per second ("items_per_second") stay flat from 240 to 4000.
#include "bench/BenchSmoke.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DiveCsp/DiveLogStore.h"
#include "Tarvo/Device/DiveCsp/MarloModels.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Vuduzudad/Protocol/CspHost.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using boost::property_tree::ptree;

namespace {

// A dive as the log engine gives it: its start a minute after the last
// dive's (distinct for up to 28 days of them), a few samples of depth.
ptree diveLog(int number, std::string& start)
{
    char when[32];
    std::snprintf(when, sizeof when, "2020-06-%02dT%02d:%02d:00", 1 + number / 1440, number / 60 % 24, number % 60);
    start = when;
    ptree log;
    log.put("Device.Name", "NuvexT");
    log.put("header.DateTime", start);
    ptree samples;
    for (int s = 0; s < 6; ++s) {
        ptree sample;
        sample.put("Time", s * 10);
        sample.put("Depth", 1.5 * s);
        samples.add_child("Sample", sample);
    }
    log.put_child("Samples", samples);
    return log;
}

void BM_StoredDivesAgain(benchmark::State& state)
{
    Tarvo::setDebugLevel(LOG_ERROR);
    const int dives = int(state.range(0));
    const fs::path dir = fs::temp_directory_path() / ("tarvo_bench_dive_library_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / Tarvo::LogLibrary::kIndexFileName)
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Devices/>\n";
    auto& library = Tarvo::LogLibrary::appInstance();
    library.setDataDirectory(dir.string());
    library.load();

    NuvexTDevice device(std::make_shared<Vuduzudad::CspHost>());
    device.getTree().put_child("device", device.getDeviceInfoTree());
    const std::string serial = device.getSerialNumber();
    ptree logs;
    std::vector<uint32_t> checksums;
    {
        // The entries a first sync left: each under its start, naming its
        // dive's own key.
        Tarvo::LogLibrary::DeferredSave deferred(library);
        for (int i = 0; i < dives; ++i) {
            std::string start;
            logs.add_child("log", diveLog(i, start));
            checksums.push_back(0x9e3779b9u * uint32_t(i + 1));
            char key[16];
            std::snprintf(key, sizeof key, "-%08x", unsigned(checksums.back()));
            ptree entry;
            entry.put("LogTime", start);
            entry.put("LogType", "dive");
            entry.put("DiveKey", start + key);
            library.addDeviceLog(device.getDeviceInfoTree(), entry);
        }
    }
    if (library.getDeviceLogs(serial).size() != std::size_t(dives))
        state.SkipWithError("the stored dives were not entered");

    for (auto _ : state) {
        if (DiveLogStore::storeLogs(device, logs, checksums) != DEVICE_RESULT_OK)
            state.SkipWithError("the load failed");
    }
    if (library.getDeviceLogs(serial).size() != std::size_t(dives))
        state.SkipWithError("a stored dive was taken for a new one");
    state.SetItemsProcessed(int64_t(state.iterations()) * dives);
    state.SetComplexityN(dives);
    library.setDataDirectory("");
    fs::remove_all(dir);
}
BENCHMARK(BM_StoredDivesAgain)
    ->Arg(240)
    ->Arg(1000)
    ->Arg(4000)
    ->Complexity(benchmark::oN)
    ->MinTime(BenchSmoke::minTime(1.0))
    ->Unit(benchmark::kMillisecond);

} // namespace
