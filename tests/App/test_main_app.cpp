// The application object over a stand-in engine: the mapping of engine
// events onto the user interface, the stored user, and the requests passed
// through to the engine.

#include "src/BLL/MainApp.h"
#include "Tarvo/SyncService/SyncServiceImplementation.h"
#include "support/SyncTestEnv.h"
#include "support/SyncTestPeers.h"

#include "Tarvo/Common/Logging.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tests_App_test_main_app {
using SyncTest::CallLog;
using SyncTest::RecordingGui;

namespace {

// Records every call the application object makes into the engine.
class RecordingEngine : public Tarvo::SyncService {
public:
    // Test and engine share this state through a shared_ptr. The app owns and deletes the engine,
    // but the test can still steer the answers and read the log afterwards.
    struct Shared {
        CallLog log;
        // init answers with initResult. startSyncPendingMoves, startSyncDevice,
        // startUpdateFirmware and startDeviceRecoveryCheck all answer with startResult.
        bool initResult = true;
        bool startResult = true;
        // getBatteryLevel hands this back unchanged, so a test can feed levels above 100.
        uint8_t battery = 0;
        std::string appKey;
        Pathova::ServiceType type = Pathova::Production;
        // init fills these three, and StartsTheEngineWithItselfTheBuildKeyAndTheEnvironment
        // compares them with what the app passed.
        ISyncClient* client = nullptr;
    };

    explicit RecordingEngine(std::shared_ptr<Shared> shared) : m(std::move(shared)) {}
    // The one trace the engine's deletion leaves: DestructionStopsTheEngineFirst counts it.
    ~RecordingEngine() override { m->log.record("destroyed"); }

    bool init(ISyncClient* client, const std::string& appKey, Pathova::ServiceType type) override
    {
        m->client = client;
        m->appKey = appKey;
        m->type = type;
        m->log.record("init");
        return m->initResult;
    }
    // Fixed answers that no test here steers.
    std::string generateUserkey(const std::string&) override { return ""; }
    bool isDeviceConnected() const override { return false; }
    bool firmwareUpdateAvailable() override { return false; }
    void setSyncDeviceTime(bool on) override { m->log.record("setSyncDeviceTime", on ? "1" : "0"); }
    // Unlike the other starts, this one records nothing in the log.
    bool startSyncPendingMoves() override { return m->startResult; }
    bool startSyncDevice() override
    {
        m->log.record("startSyncDevice");
        return m->startResult;
    }
    bool startUpdateFirmware(bool forced) override
    {
        m->log.record("startUpdateFirmware", forced ? "1" : "0");
        return m->startResult;
    }
    void startCheckSettingsChangedInServer(const std::string& serial, const std::string& email,
                                           const std::string& key) override
    {
        m->log.record("startCheckSettingsChangedInServer", serial + "|" + email + "|" + key);
    }
    bool startDeviceRecoveryCheck() override
    {
        m->log.record("startDeviceRecoveryCheck");
        return m->startResult;
    }
    // A count no other member returns, so a 7 from the app can only have come from the engine.
    int getNumberOfPendingMoves() override { return 7; }
    void disconnectCurrentDevice() override {}
    Tarvo::SyncResultCode syncDevice() override { return 2; }
    Tarvo::SyncResultCode syncDeviceTime(bool) override { return 2; }
    Tarvo::SyncResultCode updateFirmware(bool) override { return 2; }
    Tarvo::SyncResultCode syncPendingMoves() override { return 2; }
    // Answers 4 where the other blocking calls answer 2, so PassesRequestsToTheEngine can see that
    // the app's updateSgee hands back the engine's own code.
    Tarvo::SyncResultCode updateSgeeToDevice() override
    {
        m->log.record("updateSgeeToDevice");
        return 4;
    }
    Tarvo::SyncResultCode downloadSgee() override
    {
        m->log.record("downloadSgee");
        return 2;
    }
    Tarvo::SyncResultCode takeDeviceDump(const std::string&, bool) override { return 2; }
    uint8_t getBatteryLevel() override { return m->battery; }
    void checkSettingsChangedInServer(const std::string&, const std::string&,
                                      const std::string&) override
    {
    }
    Tarvo::SyncResultCode deviceRecoveryCheck() override { return 2; }
    Tarvo::SyncResultCode resetCurrentDevice() override { return 2; }
    // Records "files" or "none" depending on whether extra files came with the call. Through
    // app->sendLogs() the log shows "none".
    bool sendLogs(const ExtraFiles* extra) override
    {
        m->log.record("sendLogs", extra ? "files" : "none");
        return true;
    }

private:
    std::shared_ptr<Shared> m;
};

// Each test gets a fresh app over a fresh RecordingEngine. The engine moves into the app, so the
// test reaches it only through the shared `engine`.
struct AppFixture : ::testing::Test {
    std::shared_ptr<RecordingEngine::Shared> engine = std::make_shared<RecordingEngine::Shared>();
    RecordingGui gui;
    std::unique_ptr<Zembrin::MainApp> app;

    void SetUp() override
    {
        // Pathova::Testing here is the environment that the first test expects init to receive.
        app = std::make_unique<Zembrin::MainApp>(&gui, std::make_unique<RecordingEngine>(engine),
                                                 Pathova::Testing);
    }
};

TEST_F(AppFixture, StartsTheEngineWithItselfTheBuildKeyAndTheEnvironment)
{
    // The app hands itself to the engine as its client while it is being constructed.
    EXPECT_EQ(engine->client, app.get());
    EXPECT_EQ(engine->appKey, std::string(TARVO_APP_KEY));
    EXPECT_EQ(engine->type, Pathova::Testing);
    EXPECT_EQ(app->getAppName(), "zembrin2");
}

// With init answering false, construction still completes, and syncDevice still reaches
// startSyncDevice exactly once.
TEST(MainAppStart, AFailedEngineStartLeavesAUsableObject)
{
    auto engine = std::make_shared<RecordingEngine::Shared>();
    engine->initResult = false;
    RecordingGui gui;
    Zembrin::MainApp app(&gui, std::make_unique<RecordingEngine>(engine), Pathova::Production);
    EXPECT_EQ(app.downloadSgee(), 2);
    app.syncDevice();
    EXPECT_EQ(engine->log.count("startSyncDevice"), 1u);
}

TEST_F(AppFixture, StepsMapOntoTheInterfaceWithTheMovesCountOfTheSync)
{
    // The events are sent through the ISyncClient interface, as the engine would send them.
    ISyncClient& client = *app;
    client.deviceConnected("Dev", "S1", "", {});
    client.transferStepCompleted(0, 0, 99); // the incoming value is never shown
    client.transferStepCompleted(1, 1, 5);
    client.transferStepCompleted(2, 0, 3);
    client.transferStepCompleted(3, 2, 0);
    client.transferStepCompleted(4, 0, 8); // TIMELINE: dropped
    // The -1 step shows nothing either: eleven steps go in and nine entries come out.
    client.transferStepCompleted(-1, 0, 8);
    // A second sync of the same connection counts its own moves from 0.
    client.transferStepCompleted(0, 0, 0);
    client.transferStepCompleted(1, 2, 0);
    // A new connection starts a new sync: the count goes back to 0.
    client.deviceConnected("Dev", "S1", "", {});
    client.transferStepCompleted(0, 0, 0);
    // A failed load shows the number of logs it left out.
    client.transferStepCompleted(0, 2, 3);
    client.transferStepCompleted(0, 4, 7);

    std::vector<std::string> steps;
    for (const SyncTest::Call& call : gui.log.calls())
        if (call.name == "transferStepCompleted")
            steps.push_back(call.args);
    // Each entry is "step+1|result|moves". The moves count comes from step 2's value (3) and
    // carries into step 3 ("4|2|3"). It restarts at 0 after the -1 step and after a new
    // connection. In step 0, result 2 shows its value (3), but result 4 shows 0 in place of its 7.
    EXPECT_EQ(steps, (std::vector<std::string>{"1|0|0", "2|1|0", "3|0|3", "4|2|3", "1|0|0", "2|2|0", "1|0|0", "1|2|3",
                                               "1|4|0"}));
}

// getUser asks the interface with userRequested. Here the interface's hook answers at once through
// setUser, so getUser sees the user before it returns.
TEST_F(AppFixture, GetUserAnswersOnlyWithACompleteUser)
{
    struct Case {
        std::string email, key;
        bool expected;
    };
    const Case cases[] = {
        {"a@b.c", "K1", true},
        {"a@b.c", "", false},
        {"", "K2", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.email + "/" + c.key);
        gui.onUserRequested = [&](const std::string&) { app->setUser(c.email, c.key); };
        std::string email = "stale", key = "stale";
        // True only when both the email and the key are non-empty. On false, both outputs are
        // overwritten with "" rather than left as "stale".
        EXPECT_EQ(app->getUser(email, key, "SER"), c.expected);
        EXPECT_EQ(email, c.expected ? c.email : "");
        EXPECT_EQ(key, c.expected ? c.key : "");
    }
    // One userRequested for each getUser call, carrying the serial that getUser was given.
    EXPECT_EQ(gui.log.count("userRequested"), 4u);
    EXPECT_EQ(gui.log.calls().back().args, "SER");

    // The half user that was refused is forgotten, not kept for later.
    app->setUser("only@mail", "");
    gui.onUserRequested = nullptr;
    std::string email, key;
    EXPECT_FALSE(app->getUser(email, key, ""));
    app->setUser("", "late-key");
    EXPECT_FALSE(app->getUser(email, key, ""));
}

// Each engine event becomes exactly one interface call, in order. startFirmwareUpdateNow shows as
// firmwareUpdateNeeded, notifySettingsChangedInServer as settingsChangedInServer, and
// deviceSyncFinished as transferFinished. deviceDisconnected drops its serial.
TEST_F(AppFixture, ForwardsEngineEventsToTheInterface)
{
    ISyncClient& client = *app;
    client.startFirmwareUpdateNow("Boot", "S9");
    client.deviceConnectingSoon("Dev");
    client.deviceConnected("Dev", "S1", "2.0.1", {"n1"});
    client.deviceDisconnected("S1");
    client.firmwareUpdateProgress(40);
    client.firmwareUpdateFinished(0);
    client.transferStepProgress(12);
    client.pendingMoveSendingProgress();
    client.pendingMoveSendingFinished(1, 2);
    client.notifySettingsChangedInServer();
    client.deviceRecoveryStep("S1", 2);
    client.deviceSyncFinished(2);
    EXPECT_EQ(gui.log.names(),
              (std::vector<std::string>{
                  "firmwareUpdateNeeded(Boot|S9)", "deviceConnectingSoon(Dev)",
                  "deviceConnected(Dev|S1|2.0.1|n1)", "deviceDisconnected()",
                  "firmwareUpdateProgress(40)", "firmwareUpdateFinished(0)",
                  "transferStepProgress(12)", "pendingMoveSendingProgress()",
                  "pendingMoveSendingFinished(1|2)", "settingsChangedInServer()",
                  "deviceRecoveryStep(S1|2)", "transferFinished(2)"}));
}

TEST_F(AppFixture, PassesRequestsToTheEngine)
{
    // Clears the "init" entry from construction, so only this test's requests are compared.
    engine->log.clear();
    EXPECT_TRUE(app->syncDevice());
    app->updateFirmware(true);
    EXPECT_TRUE(app->recoveryCheck());
    app->checkSettingsChangedInServer("S1", "a@b.c", "K");
    app->setSyncDeviceTime(false);
    EXPECT_EQ(app->updateSgee(), 4);
    EXPECT_TRUE(app->sendLogs());
    EXPECT_EQ(app->getPendingMoveCount(), 7);
    // getPendingMoveCount leaves no entry, but its 7 above shows it asked the engine.
    EXPECT_EQ(engine->log.names(),
              (std::vector<std::string>{"startSyncDevice()", "startUpdateFirmware(1)",
                                        "startDeviceRecoveryCheck()",
                                        "startCheckSettingsChangedInServer(S1|a@b.c|K)",
                                        "setSyncDeviceTime(0)", "updateSgeeToDevice()",
                                        "sendLogs(none)"}));
    // With every start refused, recoveryCheck and syncDevice both answer false.
    engine->startResult = false;
    EXPECT_FALSE(app->recoveryCheck());
    // A start the engine turns down is said so.
    EXPECT_FALSE(app->syncDevice());
}

TEST_F(AppFixture, BatteryLevelIsCappedAt100)
{
    // Each pair is the raw level and the expected answer. 255 is the largest value a uint8_t can
    // hold.
    const std::pair<uint8_t, uint8_t> cases[] = {{0, 0}, {42, 42}, {100, 100}, {101, 100}, {255, 100}};
    for (const auto& c : cases) {
        engine->battery = c.first;
        // int() makes a failure print the level as a number rather than as a character.
        EXPECT_EQ(app->getDeviceCharging(), c.second) << int(c.first);
    }
}

TEST_F(AppFixture, VersionAndFixedAnswers)
{
    // The version is empty until setVersionNumber sets it.
    EXPECT_EQ(app->getAppVersion(), "");
    app->setVersionNumber("3.1");
    EXPECT_EQ(app->getAppVersion(), "3.1");
    EXPECT_FALSE(app->firmwareUpdateRequiresPV());
    // checkServerStatus makes no interface call, and neither do the calls above it.
    app->checkServerStatus();
    EXPECT_TRUE(gui.log.calls().empty());
}

TEST_F(AppFixture, DestructionStopsTheEngineFirst)
{
    // Destroying the app must destroy the engine it owns exactly once.
    app.reset();
    EXPECT_EQ(engine->log.count("destroyed"), 1u);
}

// The real engine behind the application object: a device the engine is
// handed reaches the interface from the engine's own threads, and the
// application object's end stops the engine with a worker still running.
TEST(MainAppWithEngine, DeviceEventsReachTheInterfaceAndShutdownJoinsTheEngine)
{
    // A temporary folder with a minimal configuration; the engine gets its data, configuration and
    // temporary folders below it.
    SyncTest::TempDir dir;
    SyncTest::writeMinimalConfig(dir.path() / "config");
    auto web = std::make_shared<SyncTest::ScriptedPathovaService::Script>();
    web->firmwareVersion = "1.2.4";
    auto engine = std::make_unique<Tarvo::SyncServiceImplementation>(
        dir.path() / "data", dir.path() / "config", dir.path() / "tmp");
    // Web requests go to a scripted service sharing `web`. That gives 1.2.4 as the firmware
    // version in deviceConnected and records the app key the engine was started with.
    engine->setFacadeFactory([web](Pathova::ServiceType) {
        return std::make_unique<SyncTest::ScriptedPathovaService>(web);
    });
    // Kept before the move, so the test can play device arrival and loss into the engine. It is
    // valid only inside the app's scope.
    Tarvo::SyncServiceImplementation* raw = engine.get();
    RecordingGui gui;
    {
        Zembrin::MainApp app(&gui, std::move(engine), Pathova::Testing);
        ASSERT_EQ(web->lastAppKey, std::string(TARVO_APP_KEY));
        auto device = SyncTest::makeDevice("APP1");
        raw->deviceFound(device);
        // Device events arrive from the engine's threads, so the test waits for them rather than
        // checking at once.
        ASSERT_TRUE(gui.log.waitFor("deviceConnected"));
        raw->deviceLost(device);
        ASSERT_TRUE(gui.log.waitFor("deviceDisconnected"));
        EXPECT_EQ(gui.log.names(),
                  (std::vector<std::string>{"deviceConnectingSoon(Friendly Scripted)",
                                            "deviceConnected(Friendly Scripted|APP1|1.2.4|)",
                                            "deviceDisconnected()"}));
        // The connection reports come from the engine's service thread.
        const auto calls = gui.log.calls();
        // Both connection reports come from one thread, and it is not the test's thread.
        EXPECT_NE(calls[0].thread, std::this_thread::get_id());
        EXPECT_EQ(calls[1].thread, calls[0].thread);
        // Requests left running just before the app's end, so that its shutdown has to stop the
        // engine with work in flight.
        app.syncDevice();
        app.checkSettingsChangedInServer("APP1", "a@b.c", "K");
    }
    // Clears the engine's logging state so the next test starts clean.
    SyncTest::resetLog();
}

// This constructor builds the engine itself from folder paths. With no configuration files
// present, its start fails.
TEST(MainAppWithEngine, AFailedStartGivesFailureAnswers)
{
    SyncTest::TempDir dir;
    RecordingGui gui;
    {
        // No configuration files: the engine does not start.
        Zembrin::MainApp app(&gui, (dir.path() / "data").string(), (dir.path() / "config").string(),
                             (dir.path() / "tmp").string(), Pathova::Testing);
        // The failed start answers with 2 for both SGEE calls, 0 for the battery and false for
        // sendLogs.
        EXPECT_EQ(app.downloadSgee(), 2);
        EXPECT_EQ(app.updateSgee(), 2);
        EXPECT_EQ(app.getDeviceCharging(), 0);
        EXPECT_FALSE(app.sendLogs());
        app.checkSettingsChangedInServer("S", "a@b.c", "K");
    }
    // Nothing reached the interface, not even from checkSettingsChangedInServer.
    EXPECT_TRUE(gui.log.calls().empty());
    SyncTest::resetLog();
}

// writeToLog's text is data: a conversion in it must come out literally.
std::mutex g_lines_lock;
// The log callback and the test both take g_lines_lock around g_lines.
std::vector<std::string> g_lines;
bool keepLine(LogLevel, const char* line)
{
    std::lock_guard<std::mutex> lock(g_lines_lock);
    g_lines.push_back(line);
    return false;
}

TEST_F(AppFixture, WriteToLogTreatsTheTextAsData)
{
    // The callback is set only around this one call, so later logging does not reach g_lines.
    Tarvo::setDebugLogCallback(&keepLine);
    app->writeToLog("100%s done %n %d");
    Tarvo::setDebugLogCallback(nullptr);
    std::lock_guard<std::mutex> lock(g_lines_lock);
    ASSERT_FALSE(g_lines.empty());
    // The text must come out unchanged after the "[ERROR] " tag: %s, %n and %d stay as written and
    // are not read as conversions.
    EXPECT_NE(g_lines.back().find("[ERROR] 100%s done %n %d"), std::string::npos) << g_lines.back();
}

} // namespace
} // namespace tests_App_test_main_app
