// Load and save of a log library index of 5000 and 50 000 logs (devices with
// 100 logs each, every log with its usual upload keys), with a complexity fit
// over the sizes: both must grow linearly with the index. A user with several
// devices over the years reaches the larger size.
// Goal on one core: 50 000 logs load in 100 ms or less and save in 200 ms or
// less.
//
// The index file of 50 000 logs is about 20 MB; loaded, the logs of each
// device are kept packed (about 7 MB in all) until the device is looked up.
// BM_LoadIndex reloads into a warm heap (the memory of the previous index is
// reused), which is the cost of the reader itself. BM_LoadIndexAtStart is the
// load at program start: every run begins with a heap that gave its free
// memory back to the system, so each fresh page the load touches costs what
// the system charges for it (on a virtual machine that can be 20 us a page).
// Both include counting the pending logs, which walks every log.
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <malloc.h>
#include <map>
#include <memory>
#include <unistd.h>

namespace fs = std::filesystem;
using boost::property_tree::ptree;

namespace {

constexpr int kLogsPerDevice = 100;

struct IndexDir {
    fs::path path;
    explicit IndexDir(int logs)
    {
        Tarvo::setDebugLevel(LOG_ERROR);
        path = fs::temp_directory_path() /
               ("tarvo_bench_library_" + std::to_string(::getpid()) + "_" + std::to_string(logs));
        fs::remove_all(path);
        fs::create_directories(path);
        Tarvo::LogLibrary lib(path.string());
        for (int d = 0; d < logs / kLogsPerDevice; ++d) {
            ptree id;
            id.put("serial", std::to_string(1000000000 + d));
            id.put("name", "Watch");
            id.put("model", "Corvane");
            id.put("version.software", "2.4.31");
            id.put("version.hardware", "64.1.0");
            for (int l = 0; l < kLogsPerDevice; ++l) {
                ptree log;
                // A time of its own for each log: the library enters no
                // second log of a time without a file of its own.
                log.put("LogTime", "2015-06-01T10:" + std::to_string(10 + l / 50) + ":" +
                                       std::to_string(10 + l % 50) + ".250");
                log.put("SyncedTime", "2015-06-02T08:00:00");
                log.put("ZmlFilename", "binlog_" + std::to_string(d * 1000 + l) + "-0.zml");
                log.put("binarySize", "123456");
                log.put("parsedSize", "123456");
                log.put("PVSyncTime", "2015-06-02T08:10:00");
                log.put("PVSyncUser", "user@example.invalid");
                log.put("PVStatusCode", "0");
                lib.addDeviceLog(id, log);
            }
        }
        lib.save();
        Tarvo::LogLibrary saved(path.string());
        saved.load();
        for (const std::string& serial : saved.getDevices())
            held += static_cast<int>(saved.getDeviceLogs(serial).size());
        saved.setDataDirectory("");
    }
    ~IndexDir() { fs::remove_all(path); }
    int held = 0;
};

// The directory of an index of `logs` logs; a benchmark whose index holds
// another number measures nothing it claims, and says so.
const fs::path& indexDir(int logs, benchmark::State& state)
{
    static std::map<int, std::unique_ptr<IndexDir>> dirs;
    auto& dir = dirs[logs];
    if (!dir)
        dir = std::make_unique<IndexDir>(logs);
    if (dir->held != logs)
        state.SkipWithError(("the index holds " + std::to_string(dir->held) + " logs").c_str());
    return dir->path;
}

void BM_LoadIndex(benchmark::State& state)
{
    const int logs = static_cast<int>(state.range(0));
    Tarvo::LogLibrary lib(indexDir(logs, state).string());
    // Two untimed loads: the second is the first to find a tree to free.
    lib.load();
    lib.load();
    for (auto _ : state) {
        lib.load();
        benchmark::DoNotOptimize(lib.getNumberOfPendingLogs());
    }
    state.SetComplexityN(logs);
}
BENCHMARK(BM_LoadIndex)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_LoadIndexAtStart(benchmark::State& state)
{
    const int logs = static_cast<int>(state.range(0));
    const std::string dir = indexDir(logs, state).string();
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto lib = std::make_unique<Tarvo::LogLibrary>(dir);
            ::malloc_trim(0);
            state.ResumeTiming();
            lib->load();
            benchmark::DoNotOptimize(lib->getNumberOfPendingLogs());
            state.PauseTiming();
            lib->setDataDirectory(""); // nothing to save on the way out
        }
        state.ResumeTiming();
    }
    state.SetComplexityN(logs);
}
BENCHMARK(BM_LoadIndexAtStart)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// What the packed logs put off: the load followed by a look-up of every
// device, which puts the logs of each in place as trees (a warm heap).
void BM_LoadIndexAndLookUpEveryDevice(benchmark::State& state)
{
    const int logs = static_cast<int>(state.range(0));
    Tarvo::LogLibrary lib(indexDir(logs, state).string());
    lib.load();
    const std::vector<std::string> serials = lib.getDevices();
    for (auto _ : state) {
        lib.load();
        for (const std::string& serial : serials)
            benchmark::DoNotOptimize(lib.hasDevice(serial));
    }
    state.SetComplexityN(logs);
}
BENCHMARK(BM_LoadIndexAndLookUpEveryDevice)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_SaveIndex(benchmark::State& state)
{
    const int logs = static_cast<int>(state.range(0));
    Tarvo::LogLibrary lib(indexDir(logs, state).string());
    lib.load();
    int i = 0;
    for (auto _ : state) {
        // A changed index each time, as after a real upload.
        state.PauseTiming();
        ptree set;
        set.put("PVStatusCode", std::to_string(i++));
        lib.updateDeviceLogInfo("1000000000", "2015-06-01T10:10:10.250", set, ptree(), false);
        state.ResumeTiming();
        benchmark::DoNotOptimize(lib.save());
    }
    state.SetComplexityN(logs);
}
BENCHMARK(BM_SaveIndex)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// The saves of a sync in a program just started: the index loaded, then
// written twice with a change before each, as a sync writes it after its
// downloads and after its upload marks. Their texts go into memory the
// program has not touched before (the wait after each run lets the
// allocator give the last run's memory back to the system), which is what a
// sync pays on a virtual machine and the warm loop above hides.
void BM_SaveTwiceAfterLoad(benchmark::State& state)
{
    const int logs = static_cast<int>(state.range(0));
    const std::string dir = indexDir(logs, state).string();
    int i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto lib = std::make_unique<Tarvo::LogLibrary>(dir);
            lib->load();
            for (int save = 0; save < 2; ++save) {
                ptree set;
                set.put("PVStatusCode", std::to_string(i++));
                lib->updateDeviceLogInfo("1000000000", "2015-06-01T10:10:10.250", set, ptree(), false);
                state.ResumeTiming();
                benchmark::DoNotOptimize(lib->save());
                state.PauseTiming();
            }
        }
        ::malloc_trim(0);
        ::usleep(200 * 1000);
        state.ResumeTiming();
    }
    state.SetComplexityN(logs);
}
BENCHMARK(BM_SaveTwiceAfterLoad)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

} // namespace
