// The sync engine core: start, the found-device queue and the current device,
// the connection report with the clock and firmware check, the restart
// hand-over, worker slots, progress, settings checks and shutdown. Devices
// reach the engine through its device-manager callbacks, as discovery hands
// them over; the web service is a scripted facade.

#include "Tarvo/SyncService/SyncServiceImplementation.h"
#include "support/SyncTestEnv.h"
#include "support/SyncTestPeers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace tests_Sync_test_sync_engine {
namespace fs = std::filesystem;
using namespace SyncTest;
using Tarvo::SyncServiceImplementation;

namespace {

// Each test gets a temporary tree, a scripted web facade reached through web, a recording client
// and a fake millisecond clock the engine reads through timing.clock. Timed waits then advance
// only when a test adds to clockMs.
struct Engine : ::testing::Test {
    TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path config = dir.path() / "config";
    // Shared by every facade the factory builds, so tests set answers and read the call log in one
    // place; fields the service thread reads are set under web->lock.
    std::shared_ptr<ScriptedPathovaService::Script> web =
        std::make_shared<ScriptedPathovaService::Script>();
    // Incremented by the facade factory; tests check that a successful init makes exactly one
    // facade and a failed init makes none.
    std::atomic<int> facadesMade{0};
    RecordingSyncClient client;
    // Only tests move this value. The engine sees time pass only when a test adds to it, for
    // example 20000 then 1 to cross restartSettle.
    std::atomic<uint64_t> clockMs{1000000};
    SyncServiceImplementation::Timing timing;
    std::unique_ptr<SyncServiceImplementation> engine;

    void SetUp() override
    {
        writeMinimalConfig(config);
        // The settle time and restart limit are large, so nothing expires by itself; the 1 ms
        // service cycle and 2 ms progress tick keep the threads quick.
        timing.restartSettle = std::chrono::milliseconds(20000);
        timing.restartWaitLimit = std::chrono::milliseconds(300000);
        timing.serviceCycle = std::chrono::milliseconds(1);
        timing.progressTick = std::chrono::milliseconds(2);
        // Replaces the real clock, so restartSettle and other clock-based waits are measured in
        // the milliseconds a test adds to clockMs.
        timing.clock = [this]() { return clockMs.load(); };
    }
    void TearDown() override
    {
        // The engine goes first, so its threads, which call the client and the scripted facade and
        // may still log, end before resetLog and before the fixture members they use.
        engine.reset();
        resetLog();
    }

    // EngineType lets a test build a subclass; Extra arguments are forwarded after the three
    // directories. Timing and the facade factory must be set before init, which only start calls.
    template <typename EngineType = SyncServiceImplementation, typename... Extra>
    void make(Extra&&... extra)
    {
        engine = std::make_unique<EngineType>(data, config, dir.path() / "tmp",
                                              std::forward<Extra>(extra)...);
        engine->setTiming(timing);
        // The service type is ignored: every facade is a ScriptedPathovaService over the same
        // script, and each one built is counted.
        engine->setFacadeFactory([this](Pathova::ServiceType) {
            ++facadesMade;
            return std::make_unique<ScriptedPathovaService>(web);
        });
    }
    void start()
    {
        make();
        // The key "APPKEY" is later compared with web->lastAppKey and must never appear in the log
        // file.
        ASSERT_TRUE(engine->init(&client, "APPKEY", Pathova::Testing));
    }

    // Lets the service thread run a few cycles.
    void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

    // Polls up to 2000 times, 2 ms apart, which gives a little over 4 s, and returns false after
    // the last failed poll without a further check.
    template <typename Predicate>
    static bool eventually(Predicate predicate)
    {
        for (int i = 0; i < 2000; ++i) {
            if (predicate())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

TEST_F(Engine, CreateTouchesNothing)
{
    // create alone must not make the data directory, even with a tmp path that does not exist; no
    // device is current yet.
    std::unique_ptr<Tarvo::SyncService> created(
        Tarvo::SyncService::create(data.string(), config.string(), "/nonexistent/tmp"));
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(created->isDeviceConnected());
}

TEST_F(Engine, InitStartsLogsToTheDataDirectoryAndMakesTheFacade)
{
    // Changed before start because make reads data when it constructs the engine; the two levels
    // of new directories must both be created by init.
    data = dir.path() / "fresh" / "data"; // the log file must open in a new directory too
    start();
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_EQ(facadesMade.load(), 1);
    EXPECT_EQ(web->lastAppKey, "APPKEY");
    const fs::path logFile = data / "vaskelapp.log";
    // The start line is written asynchronously, so it is polled for before the rest of the file is
    // checked.
    ASSERT_TRUE(eventually([&]() {
        return readFile(logFile).find("[INFO] SyncServiceImplementation: started") != std::string::npos;
    }));
    const std::string text = readFile(logFile);
    EXPECT_NE(text.find("[INFO] Tarvo v"), std::string::npos) << text;
    EXPECT_EQ(text.find("APPKEY"), std::string::npos) << "the application key is never logged";
}

TEST_F(Engine, InitWithoutConfigurationFilesStartsNothingAndFailsSafely)
{
    // Without Devices.xml, init fails with "Config files missing" before any facade is made.
    fs::remove(config / "Devices.xml");
    LogRecorder log;
    make();
    EXPECT_FALSE(engine->init(&client, "APPKEY", Pathova::Testing));
    EXPECT_TRUE(LogRecorder::contains(
        "[ERROR] SyncServiceImplementation: Failed to initialize: Config files missing"));
    EXPECT_EQ(facadesMade.load(), 0);

    // Every call that needs the facade gives its failure answer.
    EXPECT_EQ(engine->generateUserkey("x"), "");
    EXPECT_FALSE(engine->firmwareUpdateAvailable());
    engine->startCheckSettingsChangedInServer("S", "e@x", "K");
    // After the failed init a found device is never made current, and the client hears nothing,
    // not even when the engine is destroyed below.
    engine->deviceFound(makeDevice("S1"));
    settle();
    EXPECT_FALSE(engine->isDeviceConnected());
    EXPECT_FALSE(LogRecorder::contains("SyncServiceImplementation: started"));
    // Destruction after a failed init must not call the client either; the empty call log checks
    // that.
    engine.reset();
    EXPECT_TRUE(client.log.calls().empty());
}

TEST_F(Engine, ADataDirectoryHeldByAFileFails)
{
    // A plain file where the data directory should be makes directory creation fail during init.
    writeFile(data, "file");
    LogRecorder log;
    make();
    EXPECT_FALSE(engine->init(&client, "APPKEY", Pathova::Testing));
    EXPECT_TRUE(LogRecorder::contains("Failed to initialize: Failed to create needed directory"));
}

TEST_F(Engine, AFoundDeviceIsAnnouncedClockedAndCheckedForFirmware)
{
    start();
    std::shared_ptr<DeviceScript> script;
    // The script gives access to the device's call log and answers; the scripted device reports
    // version 1.2.3, as the facade arguments below show.
    auto device = makeDevice("SER1", &script);
    engine->deviceFound(device);
    ASSERT_TRUE(client.log.waitFor("deviceConnected"));
    EXPECT_EQ(client.log.names(),
              (std::vector<std::string>{"deviceConnectingSoon(Friendly Scripted)",
                                        "deviceConnected(Friendly Scripted|SER1||)"}));
    // With the time setting at its default, the clock is set exactly once during the connection.
    EXPECT_EQ(script->log.count("setDateAndTime"), 1u);
    ASSERT_EQ(web->log.count("getFirmwareVersion"), 1u);
    // Index 1, because the facade's first logged call is setAppkey, made at init; the arguments
    // are serial, device version and 15000.
    EXPECT_EQ(web->log.calls()[1].args, "SER1|1.2.3|15000");
    EXPECT_TRUE(engine->isDeviceConnected());
    // Every connection callback runs on the one service thread.
    auto calls = client.log.calls();
    EXPECT_EQ(calls[0].thread, calls[1].thread);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());

    // The current device's loss is reported synchronously: the disconnect is checked right after
    // the call, with no wait.
    engine->deviceLost(device);
    EXPECT_EQ(client.log.names().back(), "deviceDisconnected(SER1)");
    EXPECT_FALSE(engine->isDeviceConnected());
}

// Table of firmware answers. Each case uses a new serial, so waitFor(n) waits for the n-th
// connection, and expected holds the server version only when it is newer than the device's 1.2.3.
TEST_F(Engine, ConnectedCarriesTheServerVersionOnlyWhenItIsNewer)
{
    struct Case {
        const char* name;
        int32_t code;
        std::string server;
        bool throws;
        std::string expected;
        const char* logLine;
    };
    const Case cases[] = {
        {"equal", 0, "1.2.3", false, "", nullptr},
        {"newer build", 0, "1.2.4", false, "1.2.4", "firmware update v1.2.4 is available"},
        {"newer major", 0, "2.0.0", false, "2.0.0", nullptr},
        {"older", 0, "1.1.900", false, "", nullptr},
        {"no version node", 0, "", false, "", "firmware answer has no valid"},
        {"not a version", 0, "one.two", false, "", "firmware answer has no valid"},
        {"unreachable", 3, "9.9.9", false, "", "[ERROR] SyncServiceImplementation: failed to contact server"},
        {"unauthorized", 2, "9.9.9", false, "", "[ERROR] SyncServiceImplementation: User not authorized"},
        {"request raised", 0, "9.9.9", true, "", "failed to contact server"},
    };
    start();
    LogRecorder log;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The service thread reads these answers during the next connection, so they are set
            // under the script's lock.
            std::lock_guard<std::mutex> lock(web->lock);
            web->firmwareCode = c.code;
            web->firmwareVersion = c.server;
            web->firmwareThrows = c.throws;
        }
        // Cleared for each case, so logLine is matched only against lines from this case's
        // connection.
        LogRecorder::clear();
        auto device = makeDevice("S" + std::to_string(++n));
        engine->deviceFound(device);
        ASSERT_TRUE(client.log.waitFor("deviceConnected", n));
        EXPECT_EQ(client.log.names().back(), "deviceConnected(Friendly Scripted|S" +
                                                 std::to_string(n) + "|" + c.expected + "|)");
        if (c.logLine) {
            EXPECT_TRUE(LogRecorder::contains(c.logLine));
        }
        // Lost before the next case, so the next device can become current instead of waiting in
        // the queue.
        engine->deviceLost(device);
    }
    // The service thread lived through every answer.
    EXPECT_TRUE(eventually([&]() { return !engine->isDeviceConnected(); }));
}

TEST_F(Engine, TheClockIsSetOnlyWhenTheSettingIsOnUnlessForced)
{
    start();
    // Turned off before the device is found, so the connection report skips the clock.
    engine->setSyncDeviceTime(false);
    std::shared_ptr<DeviceScript> script;
    engine->deviceFound(makeDevice("S1", &script));
    ASSERT_TRUE(client.log.waitFor("deviceConnected"));
    EXPECT_EQ(script->log.count("setDateAndTime"), 0u);

    // With the setting off, false does nothing and returns 0; true forces the write. Refusal and
    // failure return 2, and with no current device the result is 4, matching translateErrorResult
    // below.
    EXPECT_EQ(engine->syncDeviceTime(false), 0);
    EXPECT_EQ(script->log.count("setDateAndTime"), 0u);
    EXPECT_EQ(engine->syncDeviceTime(true), 0);
    EXPECT_EQ(script->log.count("setDateAndTime"), 1u);
    script->timeResult = DEVICE_RESULT_NOT_SUPPORTED;
    EXPECT_EQ(engine->syncDeviceTime(true), 2);
    script->timeResult = DEVICE_RESULT_ERROR;
    EXPECT_EQ(engine->syncDeviceTime(true), 2);
    engine->disconnectCurrentDevice();
    EXPECT_EQ(engine->syncDeviceTime(true), 4);
}

TEST_F(Engine, ADeviceInUpdateModeOnlyAsksForTheForcedUpdate)
{
    start();
    std::shared_ptr<DeviceScript> script;
    auto device = makeDevice("BOOT1", &script);
    boost::property_tree::ptree options;
    // A firmware.upload option puts the device in update mode: the client gets only
    // startFirmwareUpdateNow, with no clock write and no firmware query, yet the device is
    // current.
    options.put("firmware.upload", "");
    device->setOptions(options);
    engine->deviceFound(device);
    ASSERT_TRUE(client.log.waitFor("startFirmwareUpdateNow"));
    settle();
    EXPECT_EQ(client.log.names(),
              (std::vector<std::string>{"startFirmwareUpdateNow(Friendly Scripted|BOOT1)"}));
    EXPECT_EQ(script->log.count("setDateAndTime"), 0u);
    EXPECT_EQ(web->log.count("getFirmwareVersion"), 0u);
    EXPECT_TRUE(engine->isDeviceConnected());
}

// The invalid device X is skipped, and A becomes current while C and B wait. C's loss only removes
// it from the queue, and A's loss lets B in, so C is never announced.
TEST_F(Engine, FoundDevicesWaitTheirTurnAndLostOnesLeaveTheQueue)
{
    start();
    auto first = makeDevice("A");
    auto second = makeDevice("B");
    auto dropped = makeDevice("C");
    std::shared_ptr<DeviceScript> invalidScript;
    auto invalid = makeDevice("X", &invalidScript);
    invalidScript->valid = false;

    engine->deviceFound(invalid);
    engine->deviceFound(first);
    engine->deviceFound(dropped);
    engine->deviceFound(second);
    ASSERT_TRUE(client.log.waitFor("deviceConnected"));
    engine->deviceLost(dropped); // never reported: it was only queued
    settle();
    EXPECT_EQ(client.log.count("deviceConnected"), 1u);

    // Losing the current device reports its disconnection, then the next queued device still
    // present, B, is announced.
    engine->deviceLost(first);
    ASSERT_TRUE(client.log.waitFor("deviceConnected", 2));
    settle();
    EXPECT_EQ(client.log.names(),
              (std::vector<std::string>{"deviceConnectingSoon(Friendly Scripted)",
                                        "deviceConnected(Friendly Scripted|A||)",
                                        "deviceDisconnected(A)",
                                        "deviceConnectingSoon(Friendly Scripted)",
                                        "deviceConnected(Friendly Scripted|B||)"}));
}

TEST_F(Engine, ALossDuringTheFirmwareRequestIsReportedAtOnceAndEndsTheConnection)
{
    // The firmware request blocks in onFirmwareRequest until answer is set, holding the service
    // thread inside the connection report.
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    web->onFirmwareRequest = [answered]() { answered.wait(); };
    start();
    auto device = makeDevice("L1");
    engine->deviceFound(device);
    ASSERT_TRUE(web->log.waitFor("getFirmwareVersion"));

    // The loss of the current device does not wait for the service thread's
    // queue pass, which is held up by the web request.
    auto lost = std::async(std::launch::async, [&]() { engine->deviceLost(device); });
    // Waits at most 5 s. The answer is released afterwards in every case, so the blocked service
    // thread always resumes before the test ends.
    const bool reportedAtOnce = lost.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    answer.set_value();
    lost.wait();
    EXPECT_TRUE(reportedAtOnce);
    settle();
    // No deviceConnected: the loss ended the connection before its report was finished.
    EXPECT_EQ(client.log.names(), (std::vector<std::string>{"deviceConnectingSoon(Friendly Scripted)",
                                                            "deviceDisconnected(L1)"}));
    EXPECT_FALSE(engine->isDeviceConnected());
}

TEST_F(Engine, ADeviceLostAsTheServiceThreadTakesItIsNotLeftCurrent)
{
    start();
    std::shared_ptr<DeviceScript> script;
    auto device = makeDevice("G1", &script);
    std::future<void> lost;
    std::atomic<bool> once{false};
    // The service thread reads the serial number on its way to making the
    // device current; the device is lost right then, before it is current.
    script->onSerialRead = [&]() {
        // exchange lets only the first serial read start the loss; the 30 ms sleep keeps the
        // service thread here while deviceLost runs, before the device is current.
        if (once.exchange(true))
            return;
        lost = std::async(std::launch::async, [&]() { engine->deviceLost(device); });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    };
    engine->deviceFound(device);
    ASSERT_TRUE(client.log.waitFor("deviceDisconnected"));
    EXPECT_TRUE(eventually([&]() { return !engine->isDeviceConnected(); }));
    EXPECT_EQ(client.log.names().back(), "deviceDisconnected(G1)");

    // The next device is not kept waiting behind one that is gone.
    engine->deviceFound(makeDevice("G2"));
    ASSERT_TRUE(client.log.waitFor("deviceConnected", 2));
    EXPECT_EQ(engine->getCurrentSerial(), "G2");
    // The async loss captured this test's locals, so it is waited for before they go out of scope.
    lost.wait();
}

TEST_F(Engine, ARestartedDeviceIsHandedOverAfterItSettledAndAnswers)
{
    start();
    auto before = makeDevice("R1");
    engine->deviceFound(before);
    ASSERT_TRUE(client.log.waitFor("deviceConnected"));
    // Cleared so that the check further down, that the hand-over made no client calls, sees only
    // later calls.
    client.log.clear();

    // As a flow does before it sends the restart command: from here on the
    // restart is awaited, however late the waiting thread gets to its wait.
    engine->setAwaitedSerial("R1");
    engine->setRestartWait(true);
    std::promise<void> waiterMayStart;
    auto waiterStart = waiterMayStart.get_future();
    // The waiting thread is held by a promise and released only after the hand-over, showing that
    // a wait begun late still succeeds.
    auto waiter = std::async(std::launch::async, [&]() {
        waiterStart.wait();
        return engine->waitForDeviceRestart();
    });

    engine->deviceLost(before); // a restart, not a loss: the client is not told
    // Queued behind the awaited restart; it must not become current in its place.
    auto other = makeDevice("OTHER");
    engine->deviceFound(other);
    std::shared_ptr<DeviceScript> script;
    auto after = makeDevice("R1", &script);
    // The returning R1 is silent at first, so it is polled with isAlive once the settle time has
    // passed.
    script->alive = false;
    engine->deviceFound(after);
    settle();

    clockMs += 20000; // not more than the settle time yet
    settle();
    EXPECT_EQ(script->log.count("isAlive"), 0u);
    clockMs += 1;
    ASSERT_TRUE(script->log.waitFor("isAlive", 3)); // asked again each cycle while silent
    script->alive = true;
    // The hand-over happens before the waiting thread even starts its wait.
    EXPECT_TRUE(eventually([&]() { return engine->getCurrentDevice() == after; }));
    waiterMayStart.set_value();
    // Bounded at 10 s; the waiter must report true, and the device handed over stays current.
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(engine->getCurrentDevice(), after);
    settle();
    // The hand-over is silent, and the other device still waits.
    EXPECT_TRUE(client.log.calls().empty()) << join(client.log.names());

    // Losing the handed-over device is an ordinary loss: it is reported, and then OTHER, still
    // queued, connects.
    engine->deviceLost(after);
    ASSERT_TRUE(client.log.waitFor("deviceConnected"));
    EXPECT_EQ(client.log.names().front(), "deviceDisconnected(R1)");
    EXPECT_EQ(engine->getCurrentSerial(), "OTHER");
}

TEST_F(Engine, ARestartWaitGivesUpAfterItsLimit)
{
    // With a 50 ms limit and no device with the awaited serial found, waitForDeviceRestart gives
    // up and returns false.
    timing.restartWaitLimit = std::chrono::milliseconds(50);
    start();
    engine->setAwaitedSerial("GONE");
    EXPECT_FALSE(engine->waitForDeviceRestart());
    // The wait is over: a found device becomes current again.
    engine->deviceFound(makeDevice("GONE"));
    EXPECT_TRUE(client.log.waitFor("deviceConnected"));
}

// Operations that hold their thread until the test lets them go.
class GatedEngine : public SyncServiceImplementation {
public:
    using SyncServiceImplementation::SyncServiceImplementation;
    // The gate and the log belong to this part: the engine's threads end
    // before it goes, even when a test stopped early with operations held.
    ~GatedEngine() override
    {
        // Releasing first lets every operation held in hold return, so stopThreads does not wait
        // on a thread still blocked on the gate.
        release();
        stopThreads();
    }

    // Each override replaces the real operation with hold, so a test decides when it ends; all
    // return 0.
    Tarvo::SyncResultCode syncDevice() override { return hold("syncDevice"); }
    Tarvo::SyncResultCode syncPendingMoves() override { return hold("syncPendingMoves"); }
    Tarvo::SyncResultCode updateFirmware(bool) override { return hold("updateFirmware"); }
    Tarvo::SyncResultCode deviceRecoveryCheck() override { return hold("deviceRecoveryCheck"); }

    // Adds n permits and wakes every waiter; each held operation takes one. The default 1000 frees
    // all operations these tests start.
    void release(int n = 1000)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_permits += n;
        }
        m_changed.notify_all();
    }
    CallLog log;

private:
    // begin is logged before the wait, so a test sees that the operation started while it is still
    // held; end is logged after a permit was taken.
    Tarvo::SyncResultCode hold(const char* name)
    {
        log.record(std::string(name) + ".begin");
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&]() { return m_permits > 0; });
        --m_permits;
        lock.unlock();
        log.record(std::string(name) + ".end");
        return 0;
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    // Starts at zero, so every operation blocks until release adds permits.
    int m_permits = 0;
};

TEST(EngineSlots, OneWorkerOperationAtATime)
{
    // No init and paths that do not exist: starting operations needs neither.
    GatedEngine engine("/nonexistent/d", "/nonexistent/c", "/nonexistent/t");
    EXPECT_TRUE(engine.startSyncDevice());
    ASSERT_TRUE(engine.log.waitFor("syncDevice.begin"));
    // While syncDevice holds the worker, every other worker start is refused instead of queued.
    EXPECT_FALSE(engine.startSyncDevice());
    EXPECT_FALSE(engine.startUpdateFirmware(true));
    EXPECT_FALSE(engine.startSyncPendingMoves());
    engine.release(1);
    ASSERT_TRUE(engine.log.waitFor("syncDevice.end"));
    // Polled, because the slot may be freed a little after syncDevice has logged its end.
    ASSERT_TRUE(Engine::eventually([&]() { return engine.startUpdateFirmware(false); }));
    ASSERT_TRUE(engine.log.waitFor("updateFirmware.begin"));
    // The refused start of syncPendingMoves never ran later.
    EXPECT_EQ(engine.log.count("syncPendingMoves.begin"), 0u);
    engine.release();
}

TEST(EngineSlots, TwoRecoveryChecksAtATime)
{
    GatedEngine engine("/nonexistent/d", "/nonexistent/c", "/nonexistent/t");
    // Two recovery checks may run together; a third is refused until one of them ends.
    EXPECT_TRUE(engine.startDeviceRecoveryCheck());
    EXPECT_TRUE(engine.startDeviceRecoveryCheck());
    ASSERT_TRUE(engine.log.waitFor("deviceRecoveryCheck.begin", 2));
    EXPECT_FALSE(engine.startDeviceRecoveryCheck());
    engine.release(1);
    ASSERT_TRUE(engine.log.waitFor("deviceRecoveryCheck.end"));
    ASSERT_TRUE(Engine::eventually([&]() { return engine.startDeviceRecoveryCheck(); }));
    // Recovery checks do not occupy the worker.
    EXPECT_TRUE(engine.startSyncDevice());
    engine.release();
}

TEST(EngineProgress, PercentFollowsTheFormulas)
{
    // accumulated is carried from call to call; each call adds one tick's share of the duration.
    float accumulated = 0.0f;
    std::vector<int> percents;
    for (int tick = 0; tick < 130; ++tick)
        percents.push_back(SyncServiceImplementation::progressPercent(0.65f, 0.3f, 60.0f, accumulated, 0.0f));
    // Starts at start × 100 = 65 and stops at (0.65 + 0.3) × 100 = 95, never falling on the way.
    EXPECT_EQ(percents.front(), 65);
    // 60 s at two ticks a second: the top is reached after about 120 ticks.
    const auto top = std::find(percents.begin(), percents.end(), 95) - percents.begin();
    EXPECT_GE(top, 118);
    EXPECT_LE(top, 121);
    EXPECT_EQ(percents.back(), 95);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));

    struct Case {
        float start, scale, duration, device;
        int expected;
    };
    const Case cases[] = {
        {0.0f, 0.99f, 0.0f, 0.5f, 49}, // truncated from 49.5
        {0.0f, 0.99f, 0.0f, 0.0f, 0},
        {0.5f, 1.0f, 0.0f, 0.9f, 100}, // above 1.0 is reported as 100
        {0.0f, 0.5f, 1.0f, 0.0f, 25},  // half of the duration's step each tick
    };
    for (const Case& c : cases) {
        // A fresh accumulator per case, so each case is one tick from zero.
        float acc = 0.0f;
        EXPECT_EQ(SyncServiceImplementation::progressPercent(c.start, c.scale, c.duration, acc, c.device),
                  c.expected);
    }
}

TEST_F(Engine, ProgressTicksOnItsOwnThreadWhileADeviceIsCurrent)
{
    // No init: progress updates run without it, but they report only while a device is current.
    make();
    CallLog percents;
    auto callback = [&](int percent) { percents.record("tick", std::to_string(percent)); };

    // The first update reports apart: once the device is current it may tick
    // before the restart below ends it, and that tick is no restart's.
    engine->startProgressUpdate(0.0f, 0.99f, [&](int percent) { percents.record("early", std::to_string(percent)); },
                                0.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(percents.count("early"), 0u) << "nothing without a current device";

    std::shared_ptr<DeviceScript> script;
    auto device = makeDevice("P1", &script);
    device->setProgress(0.7f);
    // The device is made current directly, bypassing discovery.
    engine->setCurrentDevice(device);
    engine->startProgressUpdate(0.0f, 0.99f, callback, 0.0f); // restarts from zero
    ASSERT_TRUE(percents.waitFor("tick", 3));
    std::vector<Call> ticks;
    for (const Call& call : percents.calls())
        if (call.name == "tick")
            ticks.push_back(call);
    EXPECT_EQ(ticks.front().args, "0");
    EXPECT_NE(ticks.front().thread, std::this_thread::get_id());
    // Device progress 0.5 with scale 0.99 gives 49.5, truncated to 49, as in the formula table
    // above.
    device->setProgress(0.5f);
    ASSERT_TRUE(eventually([&]() { return percents.calls().back().args == "49"; }));

    // After stop, no tick may arrive within the next 20 ms.
    engine->stopProgressUpdate();
    const std::size_t stopped = percents.count("tick");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(percents.count("tick"), stopped);
}

TEST_F(Engine, SettingsChecksRunWithTheirOwnUser)
{
    start();
    {
        std::lock_guard<std::mutex> lock(web->lock);
        web->settingsChanged = true;
    }
    // Two checks with different users run at once; each request must carry its own e-mail and key.
    engine->startCheckSettingsChangedInServer("S1", "first@x", "K1");
    engine->startCheckSettingsChangedInServer("S2", "second@x", "K2");
    ASSERT_TRUE(client.log.waitFor("notifySettingsChangedInServer", 2));
    std::vector<std::string> asked;
    for (const Call& call : web->log.calls())
        if (call.name == "settingsChangedInServer")
            asked.push_back(call.args);
    // Sorted because the two checks finish in no fixed order.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"first@x|K1|S1||", "second@x|K2|S2||"}));
    // The shared facade's user is left alone.
    EXPECT_EQ(web->log.count("setUser") + web->log.count("setUserkey"), 0u);
}

// A device sync that waits for its device to restart, as a flow that
// restarts the device does on the worker thread.
class RestartWaitingEngine : public SyncServiceImplementation {
public:
    // The log is shared, so the test can still read it after the engine is destroyed.
    RestartWaitingEngine(const fs::path& data, const fs::path& config, const fs::path& tmp,
                         std::shared_ptr<CallLog> log)
        : SyncServiceImplementation(data, config, tmp), m_log(std::move(log))
    {
    }
    // The subclass stops the threads itself, so the worker running the syncDevice override ends
    // while this subclass still exists.
    ~RestartWaitingEngine() override { stopThreads(); }

    Tarvo::SyncResultCode syncDevice() override
    {
        m_log->record("syncDevice.begin");
        // No restart is awaited or found here; the wait ends only when shutdown wakes it, and it
        // returns false.
        const bool handedOver = waitForDeviceRestart();
        // On its way out the worker asks for more work, as a flow that ends
        // with a recovery check does; the shutdown is joining it by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Made while shutdown is joining the worker; both this start and the settings check must
        // be refused at once.
        const bool started = startDeviceRecoveryCheck();
        startCheckSettingsChangedInServer("D1", "late@x", "K");
        m_log->record("syncDevice.end", std::string(handedOver ? "handed over" : "not handed over") +
                                            (started ? "|recovery started" : "|recovery refused"));
        return 0;
    }

private:
    std::shared_ptr<CallLog> m_log;
};

TEST_F(Engine, ShutdownJoinsEveryEngineThread)
{
    // The 100 ms delay keeps this check's request in flight when shutdown begins.
    web->settingsDelay = std::chrono::milliseconds(100);
    auto worker = std::make_shared<CallLog>();
    make<RestartWaitingEngine>(worker);
    ASSERT_TRUE(engine->init(&client, "APPKEY", Pathova::Testing));
    engine->deviceFound(makeDevice("D1"));
    ASSERT_TRUE(client.log.waitFor("deviceConnected"));
    engine->startCheckSettingsChangedInServer("D1", "e@x", "K");
    // A 60 s progress update is also running, so shutdown must stop the progress thread too.
    engine->startProgressUpdate(0.0f, 1.0f, [](int) {}, 60.0f);
    ASSERT_TRUE(engine->startSyncDevice());
    ASSERT_TRUE(worker->waitFor("syncDevice.begin"));
    // The restart wait is woken by the shutdown, not after 300 s; the worker's
    // late start calls are refused, not left waiting for a lock the shutdown
    // holds while it joins the worker.
    auto shutdown = std::async(std::launch::async, [&]() { engine.reset(); });
    // 20 s bound: a deadlock shows up as a failure rather than a hang.
    ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "shutdown deadlocked with the worker";
    // Every engine thread was joined: the settings check had finished its
    // request and the worker had left its wait before the engine went.
    EXPECT_EQ(web->log.count("settingsChangedInServer"), 1u);
    EXPECT_EQ(worker->names(), (std::vector<std::string>{
                                   "syncDevice.begin()",
                                   "syncDevice.end(not handed over|recovery refused)"}));
}

TEST_F(Engine, ShutdownWaitsForASettingsCheckNoLongerThanItsTimeLimit)
{
    web->settingsDelay = std::chrono::hours(1); // a web service that never answers
    // The engine gives up on the request after 50 ms; the scripted facade logs that as
    // givenUp(50).
    timing.settingsCheckLimit = std::chrono::milliseconds(50);
    start();
    engine->startCheckSettingsChangedInServer("S1", "e@x", "K");
    engine.reset(); // returns once the check gave up its request
    EXPECT_EQ(web->log.names(),
              (std::vector<std::string>{"setAppkey()", "settingsChangedInServer(e@x|K|S1||)",
                                        "settingsChangedInServer.givenUp(50)"}));
    // A check that gave up does not notify the client.
    EXPECT_EQ(client.log.count("notifySettingsChangedInServer"), 0u);
}

TEST_F(Engine, QueriesWithAndWithoutADevice)
{
    start();
    // With no current device, the battery reads 0 and no update is offered.
    EXPECT_EQ(engine->getBatteryLevel(), 0);
    EXPECT_FALSE(engine->firmwareUpdateAvailable());
    std::shared_ptr<DeviceScript> script;
    engine->deviceFound(makeDevice("Q1", &script));
    ASSERT_TRUE(client.log.waitFor("deviceConnected"));
    script->battery = 77;
    EXPECT_EQ(engine->getBatteryLevel(), 77);
    {
        std::lock_guard<std::mutex> lock(web->lock);
        // 1.3.0 is newer than the device's 1.2.3, so an update is now available.
        web->firmwareVersion = "1.3.0";
    }
    EXPECT_TRUE(engine->firmwareUpdateAvailable());
    // The scripted facade answers "key-" followed by the input.
    EXPECT_EQ(engine->generateUserkey("abc"), "key-abc");
    // Disconnecting on request drops the current device without telling the client.
    engine->disconnectCurrentDevice();
    EXPECT_FALSE(engine->isDeviceConnected());
    settle();
    EXPECT_EQ(client.log.count("deviceDisconnected"), 0u) << "the client is not told";
}

TEST(EngineTexts, StepNamesAndResultTranslation)
{
    // Out-of-range values such as 5 and -1 map to TRANSFER_STEP_UNKNOWN; 9 maps to
    // RECOVERY_STEP_UNKNOWN below.
    const std::pair<int, const char*> transfer[] = {
        {0, "TRANSFER_STEP_LOAD_DEVICE"}, {1, "TRANSFER_STEP_SYNC_SETTINGS"},
        {2, "TRANSFER_STEP_MOVES"},       {3, "TRANSFER_STEP_SGEE_UPDATE"},
        {4, "TRANSFER_STEP_TIMELINE"},    {5, "TRANSFER_STEP_UNKNOWN"},
        {-1, "TRANSFER_STEP_UNKNOWN"}};
    for (const auto& t : transfer) {
        Tarvo::TransferSteps step = static_cast<Tarvo::TransferSteps>(t.first);
        EXPECT_EQ(Tarvo::SyncService::transferStepToStr(step), t.second);
    }
    const std::pair<int, const char*> recovery[] = {
        {0, "RECOVERY_STEP_INVALID"},
        {1, "RECOVERY_STEP_RESET"},
        {2, "RECOVERY_STEP_FORCED_FIRMWARE"},
        {3, "RECOVERY_STEP_FORCED_FIRMWARE_NO_RESTORE"},
        {4, "RECOVERY_STEP_CONTACT_CENTER"},
        {9, "RECOVERY_STEP_UNKNOWN"}};
    for (const auto& r : recovery) {
        Tarvo::RecoverySteps step = static_cast<Tarvo::RecoverySteps>(r.first);
        EXPECT_EQ(Tarvo::SyncService::recoveryStepToStr(step), r.second);
    }
    // A lost device maps to 4 and every other result, OK included, to 2, the same codes
    // syncDeviceTime returned above.
    EXPECT_EQ(SyncServiceImplementation::translateErrorResult(DEVICE_RESULT_DEVICE_LOST), 4);
    EXPECT_EQ(SyncServiceImplementation::translateErrorResult(DEVICE_RESULT_ERROR), 2);
    EXPECT_EQ(SyncServiceImplementation::translateErrorResult(DEVICE_RESULT_OK), 2);
}

TEST_F(Engine, AnIndexThatCannotBeLoadedStartsNothing)
{
    // A directory in place of the index file cannot be read, so init fails before making the
    // facade and leaves the directory as it was.
    fs::create_directories(data / "library.xml"); // cannot be read as a file
    LogRecorder log;
    make();
    EXPECT_FALSE(engine->init(&client, "APPKEY", Pathova::Testing));
    EXPECT_TRUE(LogRecorder::contains(
        "[ERROR] SyncServiceImplementation: Failed to initialize: Failed to load the log library " +
        (data / "library.xml").string()));
    EXPECT_EQ(facadesMade.load(), 0);
    EXPECT_TRUE(fs::is_directory(data / "library.xml"));
}

TEST_F(Engine, RestartDeviceNeedsADizDeviceAndLetsTheCurrentOneGo)
{
    start();
    // With nothing current, no restart is attempted.
    EXPECT_FALSE(engine->restartDevice()) << "no current device";
    engine->deviceFound(makeDevice("RS1"));
    ASSERT_TRUE(client.log.waitFor("deviceConnected"));
    LogRecorder log;
    // The scripted device has no DIZ host: the command cannot go out.
    EXPECT_FALSE(engine->restartDevice());
    // The failure is logged, and the device stops being current anyway.
    EXPECT_TRUE(LogRecorder::contains("[ERROR] SyncServiceImplementation::restartDevice:"));
    EXPECT_FALSE(engine->isDeviceConnected());
}

} // namespace
} // namespace tests_Sync_test_sync_engine
