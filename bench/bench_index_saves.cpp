// A device sync of 100, 300 and 1000 new exercises of a third-generation
// wrist computer, unthrottled, at the application's own pace, into an empty
// log library and into one that already holds 50,000 logs of another device.
// Each sync runs in a fresh engine program (tarvo_bench_engine_sync; the
// simulator and the stand-in web service each in a child process); the
// figure is the engine's time for the sync ("engine_s") and per new exercise
// ("per_log_ms"). The library's
// index is written once per sync step, so the time grows with the new
// exercises alone: 1000 within 11 times 100, and the 50,000 logs within 20 %.
// With TARVO_BENCH_TIMELINE=1 each engine program also prints where its
// sync's time went (see engine_sync_process.cpp).
#include <benchmark/benchmark.h>

#include "EngineSyncPeers.h"

#include <string>

namespace {

void BM_SyncNewLogsIntoLibrary(benchmark::State& state)
{
    const std::size_t exercises = std::size_t(state.range(0));
    const std::size_t stored = std::size_t(state.range(1));
    for (auto _ : state) {
        const EngineSyncBench::SyncPeers peers(exercises);
        if (!peers.ready()) {
            state.SkipWithError("the peers did not start");
            return;
        }
        const EngineSyncBench::EngineReport report = peers.runEngine(stored);
        if (report.result != 0 || report.uploaded != exercises) {
            state.SkipWithError(("the sync gave " + std::to_string(report.result) + ", " +
                                 std::to_string(report.uploaded) + " uploaded")
                                    .c_str());
            return;
        }
        state.SetIterationTime(report.seconds);
        state.counters["engine_s"] = report.seconds;
        state.counters["per_log_ms"] = report.seconds * 1000.0 / double(exercises);
    }
}
BENCHMARK(BM_SyncNewLogsIntoLibrary)
    ->ArgNames({"new", "stored"})
    ->ArgsProduct({{100, 300, 1000}, {0, 50000}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();

} // namespace
