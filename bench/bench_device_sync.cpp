// A full device sync of a third-generation wrist computer (the simulator's
// Mirel model on the local TCP device link, the stand-in web service, the
// real device manager, engine, MirelDevice, facade and log library), measured
// two ways:
//
// 1. Link-bound: the simulator throttles its link to 32,768 bytes/s over both
//    directions and counts the bytes moved. A sync that never waits for
//    anything but answers takes about bytes / rate; the figure is the ratio
//    of the sync's time to that ("ratio", target at most 1.05).
// 2. Memory: 1000 exercises, unthrottled, the engine in a program of its own
//    (tarvo_bench_engine_sync, started afresh) and the simulator and the
//    stand-in each in a child process; the figure is the engine program's
//    peak resident memory ("maxrss_MB", target at most 64 MB).
//
// TARVO_SYNC_EXERCISES sets another exercise count for the second (a quicker
// look).
//
// The first figure also for a first-generation wrist computer (the
// simulator's first-generation model, CorvaneDevice): its load reads the
// whole 2,750,000-byte log memory in one raw read, about 90 s of link time.
// And for the GPS pod (the simulator's pod personality, VekoDevice): its load
// reads the 3,932,160-byte log area of its external flash, about 125 s of
// link time.
#include "bench/BenchSmoke.h"
#include <benchmark/benchmark.h>

#include "EngineSyncPeers.h"
#include "Sync/CorvaneSyncRig.h"
#include "Sync/VekoSyncRig.h"
#include "Tarvo/Common/Logging.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace MirelFullSyncTest;

constexpr std::size_t kLinkRate = 32768;
// Samples of each exercise of the throttled-link figure: an hour at one a
// second.
constexpr uint32_t kSamples = 3600;

const std::vector<TestSupport::MirelFamilyScript::Area>& kAreas = EngineSyncBench::deviceAreas();

// The rig looks for devices every few milliseconds so that tests connect at
// once; once the device is there, the sync is measured beside the
// application's own discovery cadence, as a user's sync runs.
void applicationDiscoveryPace()
{
    DeviceManager::appInstance().setCycleInterval(DeviceManager::kCycleInterval);
}

// One full sync of the throttled-link figure's device at `rate` (0: no
// limit): its time and what crossed the link.
struct TimedSync {
    // Why it failed; empty when it ran through.
    const char* error = nullptr;
    double seconds = 0;
    uint64_t bytes = 0;
    std::size_t messages = 0;
};

// The full sync of a started rig with the link throttled to `rate` from
// the moment the device is connected; `sync` runs it. Failed when the sync
// did not end well or not every exercise went up as a move.
template <class Rig, class Sync>
TimedSync timeRigSync(Rig& rig, std::size_t rate, std::size_t exercises, Sync sync)
{
    TimedSync out;
    rig.start();
    if (!rig.connected() || rig.engine->downloadSgee() != 0) {
        out.error = "the device did not connect";
        return out;
    }
    applicationDiscoveryPace();
    rig.sim->setThrottle(rate);
    const uint64_t bytesBefore = rig.sim->bytesMoved();
    const std::size_t messagesBefore = rig.sim->messageCount();
    const auto start = std::chrono::steady_clock::now();
    const int result = sync(rig);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.bytes = rig.sim->bytesMoved() - bytesBefore;
    out.messages = rig.sim->messageCount() - messagesBefore;
    if (result != 0 || rig.movePosts() != exercises)
        out.error = "the sync failed";
    return out;
}

// The throttled sync's figures; false, with the benchmark's error, when it
// failed.
bool reportThrottled(benchmark::State& state, const TimedSync& throttled)
{
    if (throttled.error != nullptr) {
        state.SkipWithError(throttled.error);
        return false;
    }
    const double linkSeconds = double(throttled.bytes) / double(kLinkRate);
    state.counters["bytes"] = double(throttled.bytes);
    // Requests the device answered: each waits for its answer.
    state.counters["messages"] = double(throttled.messages);
    state.counters["sync_s"] = throttled.seconds;
    state.counters["link_s"] = linkSeconds;
    state.counters["ratio"] = throttled.seconds / linkSeconds;
    // What the sync spent beyond the link's time: beside what the same sync
    // takes with no limit, equal when nothing waits but for answers.
    state.counters["excess_s"] = throttled.seconds - linkSeconds;
    return true;
}

TimedSync timedSync(std::size_t rate)
{
    MirelSyncRig::Setup setup;
    setup.exercises = 3;
    setup.samples = kSamples;
    setup.applicationPace = true;
    MirelSyncRig rig(setup);
    rig.mirel->setAreas(kAreas);
    return timeRigSync(rig, rate, setup.exercises, [](MirelSyncRig& r) { return r.sync(); });
}

void BM_ThrottledFullSync(benchmark::State& state)
{
    Tarvo::setDebugLevel(LOG_ERROR);
    for (auto _ : state) {
        // The same sync on a link without limit: what the engine, the web
        // service and the disk take of the time.
        const TimedSync unthrottled = timedSync(0);
        if (!reportThrottled(state, timedSync(BenchSmoke::linePace(kLinkRate))))
            return;
        state.counters["unthrottled_s"] = unthrottled.error != nullptr ? -1 : unthrottled.seconds;
    }
}
BENCHMARK(BM_ThrottledFullSync)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ThrottledCorvaneFullSync(benchmark::State& state)
{
    Tarvo::setDebugLevel(LOG_ERROR);
    for (auto _ : state) {
        CorvaneFullSyncTest::CorvaneSyncRig rig;
        const TimedSync throttled = timeRigSync(rig, BenchSmoke::linePace(kLinkRate), rig.exerciseTimes.size(),
                                                [](CorvaneFullSyncTest::CorvaneSyncRig& r) { return r.sync(); });
        if (!reportThrottled(state, throttled))
            return;
    }
}
BENCHMARK(BM_ThrottledCorvaneFullSync)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ThrottledVekoFullSync(benchmark::State& state)
{
    Tarvo::setDebugLevel(LOG_ERROR);
    for (auto _ : state) {
        VekoFullSyncTest::VekoSyncRig rig;
        // A long run keeps no copy of each message.
        rig.sim->setRecording(false);
        // Some 125 s of link time alone.
        const TimedSync throttled = timeRigSync(rig, BenchSmoke::linePace(kLinkRate), rig.exerciseTimes.size(),
                                                [](VekoFullSyncTest::VekoSyncRig& r) {
                                                    return r.sync(std::chrono::seconds(600));
                                                });
        if (!reportThrottled(state, throttled))
            return;
    }
}
BENCHMARK(BM_ThrottledVekoFullSync)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- 1000 exercises, three processes ----

void BM_ThousandExercisesEngineMemory(benchmark::State& state)
{
    const char* text = std::getenv("TARVO_SYNC_EXERCISES");
    const std::size_t exercises = text ? std::max(1L, std::strtol(text, nullptr, 10)) : 1000;
    for (auto _ : state) {
        const EngineSyncBench::SyncPeers peers(exercises);
        if (!peers.ready()) {
            state.SkipWithError("the peers did not start");
            return;
        }
        const EngineSyncBench::EngineReport report = peers.runEngine();
        const int result = report.result;
        const std::size_t uploaded = report.uploaded;
        const long peakKb = report.peakKb;
        if (result != 0 || uploaded != exercises) {
            state.SkipWithError(("the sync gave " + std::to_string(result) + ", " + std::to_string(uploaded) +
                                 " uploaded").c_str());
            return;
        }
        state.counters["exercises"] = double(exercises);
        state.counters["maxrss_MB"] = double(peakKb) / 1024.0;
    }
}
BENCHMARK(BM_ThousandExercisesEngineMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
