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
#include <benchmark/benchmark.h>

#include "Sync/CorvaneSyncRig.h"
#include "Sync/VekoSyncRig.h"
#include "support/MirelSyncRig.h"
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

const std::vector<TestSupport::MirelFamilyScript::Area> kAreas = {
    {"Waypoints", 200000, 16384},
    {"GpsSGEE", 300000, 70 * 1024},
};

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

TimedSync timedSync(std::size_t rate)
{
    TimedSync out;
    MirelSyncRig::Setup setup;
    setup.exercises = 3;
    setup.samples = kSamples;
    setup.applicationPace = true;
    MirelSyncRig rig(setup);
    rig.mirel->setAreas(kAreas);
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
    const int result = rig.sync();
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.bytes = rig.sim->bytesMoved() - bytesBefore;
    out.messages = rig.sim->messageCount() - messagesBefore;
    if (result != 0 || rig.movePosts() != setup.exercises)
        out.error = "the sync failed";
    return out;
}

void BM_ThrottledFullSync(benchmark::State& state)
{
    Tarvo::setDebugLevel(LOG_ERROR);
    for (auto _ : state) {
        // The same sync on a link without limit: what the engine, the web
        // service and the disk take of the time.
        const TimedSync unthrottled = timedSync(0);
        const TimedSync throttled = timedSync(kLinkRate);
        if (throttled.error != nullptr) {
            state.SkipWithError(throttled.error);
            return;
        }
        const double linkSeconds = double(throttled.bytes) / double(kLinkRate);
        state.counters["bytes"] = double(throttled.bytes);
        // Requests the device answered: each waits for its answer.
        state.counters["messages"] = double(throttled.messages);
        state.counters["sync_s"] = throttled.seconds;
        state.counters["link_s"] = linkSeconds;
        state.counters["ratio"] = throttled.seconds / linkSeconds;
        // What the sync spent beyond the link's time, beside what the same
        // sync takes with no limit: equal when nothing waits but for answers.
        state.counters["excess_s"] = throttled.seconds - linkSeconds;
        state.counters["unthrottled_s"] = unthrottled.error != nullptr ? -1 : unthrottled.seconds;
    }
}
BENCHMARK(BM_ThrottledFullSync)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

TimedSync timedCorvaneSync(std::size_t rate)
{
    TimedSync out;
    CorvaneFullSyncTest::CorvaneSyncRig rig;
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
    const int result = rig.sync();
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.bytes = rig.sim->bytesMoved() - bytesBefore;
    out.messages = rig.sim->messageCount() - messagesBefore;
    if (result != 0 || rig.movePosts() != rig.exerciseTimes.size())
        out.error = "the sync failed";
    return out;
}

void BM_ThrottledCorvaneFullSync(benchmark::State& state)
{
    Tarvo::setDebugLevel(LOG_ERROR);
    for (auto _ : state) {
        const TimedSync throttled = timedCorvaneSync(kLinkRate);
        if (throttled.error != nullptr) {
            state.SkipWithError(throttled.error);
            return;
        }
        const double linkSeconds = double(throttled.bytes) / double(kLinkRate);
        state.counters["bytes"] = double(throttled.bytes);
        state.counters["messages"] = double(throttled.messages);
        state.counters["sync_s"] = throttled.seconds;
        state.counters["link_s"] = linkSeconds;
        state.counters["ratio"] = throttled.seconds / linkSeconds;
        state.counters["excess_s"] = throttled.seconds - linkSeconds;
    }
}
BENCHMARK(BM_ThrottledCorvaneFullSync)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

TimedSync timedVekoSync(std::size_t rate)
{
    TimedSync out;
    VekoFullSyncTest::VekoSyncRig rig;
    // A long run keeps no copy of each message.
    rig.sim->setRecording(false);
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
    // Some 125 s of link time alone.
    const int result = rig.sync(std::chrono::seconds(600));
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.bytes = rig.sim->bytesMoved() - bytesBefore;
    out.messages = rig.sim->messageCount() - messagesBefore;
    if (result != 0 || rig.movePosts() != rig.exerciseTimes.size())
        out.error = "the sync failed";
    return out;
}

void BM_ThrottledVekoFullSync(benchmark::State& state)
{
    Tarvo::setDebugLevel(LOG_ERROR);
    for (auto _ : state) {
        const TimedSync throttled = timedVekoSync(kLinkRate);
        if (throttled.error != nullptr) {
            state.SkipWithError(throttled.error);
            return;
        }
        const double linkSeconds = double(throttled.bytes) / double(kLinkRate);
        state.counters["bytes"] = double(throttled.bytes);
        state.counters["messages"] = double(throttled.messages);
        state.counters["sync_s"] = throttled.seconds;
        state.counters["link_s"] = linkSeconds;
        state.counters["ratio"] = throttled.seconds / linkSeconds;
        state.counters["excess_s"] = throttled.seconds - linkSeconds;
    }
}
BENCHMARK(BM_ThrottledVekoFullSync)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- 1000 exercises, three processes ----

// Writes a value to a pipe, reads one back.
template <typename T>
bool put(int fd, const T& value)
{
    return write(fd, &value, sizeof value) == ssize_t(sizeof value);
}
template <typename T>
bool take(int fd, T& value)
{
    return read(fd, &value, sizeof value) == ssize_t(sizeof value);
}

// The engine's own program, beside this one.
std::string engineProgram()
{
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return (self.parent_path() / "tarvo_bench_engine_sync").string();
}

// Runs `body` in a child process that lives until the parent closes the
// write end of `stay`; the body gets the pipe to report on.
template <typename Body>
pid_t child(int report[2], int stay[2], Body body)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    close(report[0]);
    close(stay[1]);
    body(report[1]);
    char byte;
    while (read(stay[0], &byte, 1) > 0) {
    }
    _exit(0);
}

void BM_ThousandExercisesEngineMemory(benchmark::State& state)
{
    const char* text = std::getenv("TARVO_SYNC_EXERCISES");
    const std::size_t exercises = text ? std::max(1L, std::strtol(text, nullptr, 10)) : 1000;
    for (auto _ : state) {
        int simReport[2], webReport[2], stay[2];
        if (pipe(simReport) || pipe(webReport) || pipe(stay)) {
            state.SkipWithError("no pipes");
            return;
        }
        // The device.
        const pid_t simPid = child(simReport, stay, [exercises](int out) {
            Tarvo::setDebugLevel(LOG_ERROR);
            static TestSupport::DizSimulator sim;
            sim.setRecording(false);
            TestSupport::DizDeviceScript::Identity id;
            id.name = "Mirel";
            id.serial = kSerial;
            id.hardware[0] = 'B';
            static TestSupport::DizDeviceScript identity(sim, id);
            static TestSupport::MirelFamilyScript mirel(sim);
            mirel.setRealSerial(kSerial);
            mirel.setAreas(kAreas);
            static TestSupport::MirelLogBook book(mirel);
            book.addExercises(exercises, "2016-03-01T08:00:00", 20);
            put(out, sim.port());
        });
        // The web service.
        const pid_t webPid = child(webReport, stay, [](int out) {
            static TestSupport::WebStandIn server;
            server.setCredentials(kAppKey, kUserKey, kEmail);
            static TestSupport::UserDeviceStore store(server);
            store.setAppkey(kAppKey);
            store.addUser(kEmail, kUserKey);
            static TestSupport::MoveStore moves(server, TestSupport::WebStandIn::kAllCredentials);
            static TestSupport::SatelliteResources satellite(server, kAppKey);
            satellite.offer(TestSupport::SatelliteResources::File::Gps,
                            TestSupport::SatelliteResources::predictionFile(2030, 1, 1, 4096, 3));
            put(out, server.port());
        });
        uint16_t simPort = 0, webPort = 0;
        take(simReport[0], simPort);
        take(webReport[0], webPort);

        // The engine: found, synced, gone, in a fresh program (a forked copy
        // would start out with this benchmark's own memory).
        int result = -1;
        std::size_t uploaded = 0;
        long peakKb = -1;
        {
            int out[2];
            if (pipe(out) != 0) {
                state.SkipWithError("no pipes");
                return;
            }
            const std::string program = engineProgram();
            const std::string simArg = std::to_string(simPort);
            const std::string webArg = std::to_string(webPort);
            const pid_t enginePid = fork();
            if (enginePid == 0) {
                dup2(out[1], STDOUT_FILENO);
                for (int fd : {out[0], out[1], simReport[0], simReport[1], webReport[0],
                               webReport[1], stay[0], stay[1]})
                    close(fd);
                execl(program.c_str(), program.c_str(), simArg.c_str(), webArg.c_str(),
                      static_cast<char*>(nullptr));
                _exit(127);
            }
            close(out[1]);
            std::string line;
            char buffer[256];
            ssize_t n = 0;
            while ((n = read(out[0], buffer, sizeof buffer)) > 0)
                line.append(buffer, std::size_t(n));
            close(out[0]);
            int status = 0;
            waitpid(enginePid, &status, 0);
            // The figures are its last line; the library's start-up may log
            // to the same output before.
            while (!line.empty() && line.back() == '\n')
                line.pop_back();
            const std::size_t lastLine = line.rfind('\n');
            if (lastLine != std::string::npos)
                line.erase(0, lastLine + 1);
            unsigned long count = 0;
            if (std::sscanf(line.c_str(), "%d %lu %ld", &result, &count, &peakKb) == 3)
                uploaded = count;
        }
        int status = 0;
        close(stay[1]);
        waitpid(simPid, &status, 0);
        waitpid(webPid, &status, 0);
        for (int fd : {simReport[0], simReport[1], webReport[0], webReport[1], stay[0]})
            close(fd);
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
