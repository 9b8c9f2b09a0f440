// The delegate's decisions about the connected device, driven through the
// real bridge and application object (over a recording engine), with
// recording windows, menu, alerts and browser and a manual main thread.

#include "Desktop/BridgeTestSupport.h"
#include "Desktop/DesktopTestSupport.h"
#include "Desktop/RecordingWindows.h"
#include "src/GUI/Zembrin2/Utils.h"
#include "src/GUI/Zembrin2/ZembrinAppDelegate.h"

#include "Tarvo/REST/Pathova.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace tests_Desktop_test_desktop_delegate {
using namespace DesktopTest;
using Zembrin::ZembrinAppDelegate;

namespace {

const char* const kTexts = R"(<Localization>
  <Language name="English" ascii_name="English" pv_name="en-US">
    <BALLOON_DEVICE_FOUND>{0} found ({0})</BALLOON_DEVICE_FOUND>
    <BALLOON_LOGS_SENT>sent</BALLOON_LOGS_SENT>
    <BALLOON_LOGS_SENT_FAILED>not sent</BALLOON_LOGS_SENT_FAILED>
    <SENDING_LOGS_INFORMATIVE_ERROR_TEXT>try later</SENDING_LOGS_INFORMATIVE_ERROR_TEXT>
  </Language>
</Localization>)";

struct DelegateFixture : ::testing::Test {
    TempHome home;
    QueueDispatcher dispatcher;
    RecordingUrlOpener urls;
    RecordingAlerts alerts;
    RecordingWindows windows;
    Zembrin::Localization texts;
    std::unique_ptr<Zembrin::Settings> settings;
    Zembrin::BackgroundJobs jobs;
    std::shared_ptr<RecordingEngine::Shared> engine = std::make_shared<RecordingEngine::Shared>();
    std::unique_ptr<ZembrinAppDelegate> delegate;
    std::unique_ptr<Zembrin::BLLWrapper> bridge;
    Zembrin::HeadProbe* headProbe = nullptr;
    Zembrin::Reachability* reachability = nullptr;
    ManualTimers timers;

    void SetUp() override
    {
        texts.loadText(kTexts);
        settings = std::make_unique<Zembrin::Settings>(home.path + "/Settings.xml");
        settings->addUserDevice("111", "Vela", "u@x", "", "key1", true);
        Zembrin::Platform platform;
        platform.dispatcher = &dispatcher;
        platform.urls = &urls;
        platform.alerts = &alerts;
        platform.headProbe = headProbe;
        platform.reachability = reachability;
        platform.timers = &timers;
        delegate = std::make_unique<ZembrinAppDelegate>(*settings, texts, platform,
                                                        Zembrin::DelegateWindows{&windows, &windows, &windows,
                                                                                 &windows},
                                                        jobs);
        bridge = std::make_unique<Zembrin::BLLWrapper>(delegate.get(), &dispatcher, [this](Zembrin::IGui* gui) {
            return std::make_unique<Zembrin::MainApp>(gui, std::make_unique<RecordingEngine>(engine),
                                                      Pathova::Testing);
        });
        delegate->setBridge(bridge.get());
    }
    void TearDown() override
    {
        jobs.endAll();
        bridge->terminate();
    }
    ISyncClient& client() { return *engine->client; }
    void drain()
    {
        while (dispatcher.runFor(std::chrono::milliseconds(0)) > 0) {
        }
    }
    // Engine steps are the interface's minus one.
    void step(int guiStep, int result, int value)
    {
        client().transferStepCompleted(guiStep - 1, result, value);
        drain();
    }
    // The engine's word that the sync has ended.
    void finish(int result = 0)
    {
        client().deviceSyncFinished(result);
        drain();
    }
    void connect(const std::string& name, const std::string& serial, const std::string& version = "")
    {
        client().deviceConnected(name, serial, version, {});
        drain();
    }
};

TEST_F(DelegateFixture, ConnectionDecidesBetweenSyncSignInAndTheAllowedList)
{
    struct Case {
        const char* name;
        const char* serial;
        bool syncs;
        std::vector<std::string> calls;
    } cases[] = {
        {"Vela", "111", true, {"showTransferStep(0,1,0)"}},
        {"Vela", "999", false, {"showConnectToPathovaView(0)"}},
        {"", "999", true, {"showTransferStep(0,1,0)"}}, // the allowed list holds the empty name only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial + std::string("/") + c.name);
        windows.calls.clear();
        const std::size_t syncs = engine->log.count("startSyncDevice");
        const std::size_t checks = engine->log.count("startDeviceRecoveryCheck");
        connect(c.name, c.serial);
        EXPECT_EQ(windows.calls, c.calls);
        EXPECT_EQ(engine->log.count("startSyncDevice") - syncs, c.syncs ? 1u : 0u);
        EXPECT_EQ(engine->log.count("startDeviceRecoveryCheck") - checks, c.syncs ? 1u : 0u);
        EXPECT_EQ(windows.forceMenu, !c.syncs) << "enabled at connection, off while syncing";
        ASSERT_TRUE(delegate->currentSync());
        EXPECT_EQ(delegate->currentSync()->deviceId, c.serial);
        client().deviceDisconnected(c.serial);
        drain();
        if (c.syncs)
            finish();
    }
}

TEST_F(DelegateFixture, StepSequencesShowTheirViewsMenusAndScoreboardOnce)
{
    struct Step {
        int step, result, value;
    };
    struct Case {
        const char* what;
        std::string version;
        std::vector<Step> steps;
        bool finished; // the engine reported the sync's end
        std::vector<std::string> calls;
        bool syncFailed;
        std::size_t scoreboards;
        bool menusAfter;
    } cases[] = {
        {"all fine, moves sent", "", {{1, 0, 0}, {2, 0, 0}, {3, 0, 2}, {4, 0, 2}}, true,
         {"showTransferStep(1,1,0)", "showTransferStep(2,1,0)", "showTransferStep(3,1,0)", "showTransferStep(4,1,0)",
          "showTransferEnded(0)"},
         false, 1, true},
        // The last step is reported before the engine has ended the sync.
        {"all fine, not yet ended", "", {{1, 0, 0}, {2, 0, 0}, {3, 0, 2}, {4, 0, 2}}, false,
         {"showTransferStep(1,1,0)", "showTransferStep(2,1,0)", "showTransferStep(3,1,0)", "showTransferStep(4,1,0)"},
         false, 1, false},
        {"unauthorized", "", {{1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 1, 0}}, true,
         {"showTransferStep(1,0,1)", "showTransferStep(2,0,1)", "showTransferStep(3,0,1)", "showTransferStep(4,0,1)",
          "showConnectToPathovaView(0)", "showTransferEnded(0)"},
         true, 0, true},
        {"newer firmware, failed satellite step", "2.0.0", {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 2, 0}}, true,
         {"showTransferStep(1,1,0)", "showTransferStep(2,1,0)", "showTransferStep(3,1,0)",
          "showFirmwareUpdateIntroView(0)", "showTransferEnded(0)"},
         false, 0, true},
        // The service down keeps the menus off, also after the end.
        {"service down", "", {{1, 0, 0}, {2, 5, 0}, {3, 0, 0}}, true,
         {"showTransferStep(1,1,0)", "showPathovaUnderMaintenance()", "showTransferStep(3,1,0)",
          "showTransferEnded(0)"},
         true, 0, false},
        // A failed settings step no longer ends every sync: the menus stay
        // off while the moves and satellite steps may still run.
        {"failed settings step, sync goes on", "", {{1, 0, 0}, {2, 2, 0}}, false,
         {"showTransferStep(1,1,0)", "showTransferStep(2,0,0)"}, true, 0, false},
        {"failed settings step, then the rest", "", {{1, 0, 0}, {2, 2, 0}, {3, 0, 3}, {4, 0, 3}}, true,
         {"showTransferStep(1,1,0)", "showTransferStep(2,0,0)", "showTransferStep(3,1,0)", "showTransferStep(4,1,0)",
          "showTransferEnded(0)"},
         true, 1, true},
        // A sync that ends at its failed settings step is a dive computer's:
        // its logs stay on the computer.
        {"sync ended at the settings step", "", {{1, 0, 0}, {2, 2, 0}}, true,
         {"showTransferStep(1,1,0)", "showTransferStep(2,0,0)", "showTransferEnded(1)"}, true, 0, true},
        {"device lost in the settings step", "", {{1, 0, 0}, {2, 4, 0}}, true,
         {"showTransferStep(1,1,0)", "showTransferStep(2,0,0)", "showTransferEnded(0)"}, true, 0, true},
        // The satellite step follows moves that could not all be sent: the
        // menus wait for it.
        {"failed moves step", "", {{1, 0, 0}, {2, 0, 0}, {3, 2, 0}}, false,
         {"showTransferStep(1,1,0)", "showTransferStep(2,1,0)", "showTransferStep(3,0,0)"}, true, 0, false},
        {"failed moves step, satellites after it", "", {{1, 0, 0}, {2, 0, 0}, {3, 2, 1}, {4, 0, 1}}, true,
         {"showTransferStep(1,1,0)", "showTransferStep(2,1,0)", "showTransferStep(3,0,0)", "showTransferStep(4,1,0)",
          "showTransferEnded(0)"},
         true, 1, true},
        // A load that left two logs out: its failure, then each later step's
        // own result; its value is no moves count.
        {"incomplete load", "", {{1, 2, 2}, {2, 0, 0}}, false,
         {"showTransferLoadIncomplete(2)", "showTransferStep(2,1,0)"}, false, 0, false},
        {"incomplete load, then the rest", "", {{1, 2, 2}, {2, 0, 0}, {3, 0, 1}, {4, 0, 1}}, true,
         {"showTransferLoadIncomplete(2)", "showTransferStep(2,1,0)", "showTransferStep(3,1,0)",
          "showTransferStep(4,1,0)", "showTransferEnded(0)"},
         false, 1, true},
        {"failed load", "", {{1, 2, 0}}, true, {"showTransferStep(1,0,0)", "showTransferEnded(0)"}, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        connect("Vela", "111", c.version);
        windows.calls.clear();
        urls.opened.clear();
        for (const Step& s : c.steps)
            step(s.step, s.result, s.value);
        if (c.finished)
            finish();
        EXPECT_EQ(windows.calls, c.calls);
        ASSERT_TRUE(delegate->currentSync());
        EXPECT_EQ(delegate->currentSync()->syncFailed, c.syncFailed);
        EXPECT_EQ(urls.opened.size(), c.scoreboards);
        if (c.scoreboards) {
            EXPECT_NE(urls.opened[0].find("/go?u=scoreboard"), std::string::npos);
        }
        EXPECT_EQ(windows.syncMenu, c.menusAfter);
        EXPECT_EQ(windows.forceMenu, c.menusAfter);
        EXPECT_EQ(delegate->syncRunning(), !c.finished);
        EXPECT_FALSE(delegate->nonAuthorized());
        client().deviceDisconnected("111");
        drain();
        // The sync of the device that left still ends in the engine.
        if (!c.finished)
            finish();
    }
}

// The engine's word on the end tells what the steps cannot: that a device
// whose class writes no settings ended at its settings step by design, and
// how many logs its load stored here, or that a class that reads nothing
// ended at its load by design; and that the web service refused the
// user's key somewhere in the sync, where the step only failed, so the user
// is asked to sign in again (not over a page the user turned to, but when
// the user leaves it while the device is there, and not twice when the
// unauthorized steps brought that page already).
TEST_F(DelegateFixture, TheSyncsEndTellsWhatItsStepsCannot)
{
    struct Step {
        int step, result;
    };
    // Outcomes: {result, logs stored, settings not writable, load not
    // implemented, key refused}.
    const struct {
        const char* what;
        std::vector<Step> steps;
        DeviceSyncOutcome outcome;
        const char* activeView;
        std::vector<std::string> calls;
        // The page's Back, pressed after the end.
        std::vector<std::string> back = {"showPreviousView()"};
    } cases[] = {
        {"ended at the settings step by design", {{1, 0}, {2, 2}}, {2, 6, true, false, false}, "TransferView",
         {"showTransferEnded(1,6,1,0)"}},
        {"ended at a failed settings step", {{1, 0}, {2, 2}}, {2, 0, false, false, false}, "TransferView",
         {"showTransferEnded(1)"}},
        {"a load with nothing to read", {{1, 2}}, {2, 0, false, true, false}, "TransferView",
         {"showTransferEnded(0,0,0,1)"}},
        {"a load that failed", {{1, 2}}, {2, 0, false, false, false}, "TransferView", {"showTransferEnded(0)"}},
        {"moves refused for the user's key", {{1, 0}, {2, 0}, {3, 2}, {4, 0}}, {2, 0, false, false, true}, "TransferView",
         {"showTransferEnded(0)", "showConnectToPathovaView(0)"}},
        {"refused while the user looks at the settings", {{1, 0}, {2, 0}, {3, 2}, {4, 0}}, {2, 0, false, false, true},
         "SettingsView", {"showTransferEnded(0)"}, {"showConnectToPathovaView(0)"}},
        {"refused while the user looks at the diagnostics", {{1, 0}, {2, 0}, {3, 2}, {4, 0}},
         {2, 0, false, false, true}, "DiagnosticsView", {"showTransferEnded(0)"}, {"showConnectToPathovaView(0)"}},
        {"unauthorized steps brought the sign-in already", {{1, 0}, {2, 1}, {3, 1}, {4, 0}}, {1, 0, false, false, true},
         "ConnectToPathovaView", {"showTransferEnded(0)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        connect("Vela", "111");
        for (const Step& s : c.steps)
            step(s.step, s.result, 0);
        windows.calls.clear();
        windows.activeView = c.activeView;
        client().deviceSyncEnded(c.outcome);
        drain();
        windows.activeView = "TransferView";
        EXPECT_EQ(windows.calls, c.calls);
        EXPECT_FALSE(delegate->syncRunning());
        windows.calls.clear();
        delegate->showPreviousView();
        EXPECT_EQ(windows.calls, c.back);
        windows.calls.clear();
        delegate->showPreviousView();
        EXPECT_EQ(windows.calls, std::vector<std::string>{"showPreviousView()"}) << "the sign-in comes once";
        client().deviceDisconnected("111");
        drain();
    }
    // The device gone, or another sync started, before the user left the
    // page: that sign-in is owed no more.
    for (const bool unplugged : {true, false}) {
        SCOPED_TRACE(unplugged ? "unplugged" : "another sync");
        connect("Vela", "111");
        for (const Step& s : std::vector<Step>{{1, 0}, {2, 0}, {3, 2}, {4, 0}})
            step(s.step, s.result, 0);
        windows.activeView = "SettingsView";
        client().deviceSyncEnded({2, 0, false, false, true});
        drain();
        if (unplugged) {
            client().deviceDisconnected("111");
            drain();
        } else {
            delegate->startSync(false);
            finish();
        }
        windows.activeView = "TransferView";
        windows.calls.clear();
        delegate->showPreviousView();
        EXPECT_EQ(windows.calls, std::vector<std::string>{"showPreviousView()"});
        if (!unplugged) {
            client().deviceDisconnected("111");
            drain();
        }
    }
}

// While a sync runs the engine takes no other: one asked for meanwhile (the
// pending-moves link) leaves the running sync's page alone and starts when
// the running one has ended; one the engine turns down is asked for again.
TEST_F(DelegateFixture, ASyncAskedForWhileOneRunsStartsAfterIt)
{
    connect("Vela", "111");
    step(1, 0, 0);
    step(2, 2, 0);
    windows.calls.clear();
    delegate->startSync(false);
    EXPECT_EQ(engine->log.count("startSyncDevice"), 1u);
    EXPECT_TRUE(windows.calls.empty()) << "the running sync keeps its page";
    EXPECT_TRUE(delegate->syncWanted());
    EXPECT_FALSE(windows.syncMenu);
    step(3, 0, 2);
    step(4, 0, 2);
    EXPECT_EQ(engine->log.count("startSyncDevice"), 1u);
    finish();
    EXPECT_EQ(engine->log.count("startSyncDevice"), 2u);
    EXPECT_FALSE(delegate->syncWanted());
    EXPECT_TRUE(delegate->syncRunning());
    EXPECT_EQ(windows.calls.back(), "showTransferStep(0,1,0)");
    EXPECT_FALSE(windows.syncMenu) << "off again for the new sync";
    finish();

    // The engine still finishing what it has reported the end of: the start
    // is turned down, the page stays, and the start is asked for again.
    engine->syncDeviceStarts = false;
    windows.calls.clear();
    delegate->startSync(false);
    EXPECT_EQ(engine->log.count("startSyncDevice"), 3u);
    EXPECT_TRUE(windows.calls.empty());
    EXPECT_FALSE(delegate->syncRunning());
    EXPECT_TRUE(delegate->syncWanted());
    engine->syncDeviceStarts = true;
    timers.advance(std::chrono::seconds(1));
    EXPECT_EQ(engine->log.count("startSyncDevice"), 4u);
    EXPECT_TRUE(delegate->syncRunning());
    EXPECT_EQ(windows.calls, (std::vector<std::string>{"showTransferStep(0,1,0)"}));

    // A device that leaves takes its wanted sync with it.
    delegate->startSync(false);
    EXPECT_TRUE(delegate->syncWanted());
    client().deviceDisconnected("111");
    drain();
    EXPECT_FALSE(delegate->syncWanted());
    finish();
    EXPECT_EQ(engine->log.count("startSyncDevice"), 4u);
}

// Each page counts what its own run stored: a firmware update's result page
// the moves of the sync that closes it, not those of the sync before.
TEST_F(DelegateFixture, TheFirmwareResultCountsTheMovesOfItsOwnSync)
{
    connect("Vela", "111");
    for (int n = 1; n <= 4; ++n)
        step(n, 0, n >= 3 ? 3 : 0);
    finish();
    ASSERT_EQ(delegate->currentSync()->storedMoveCount, 3);
    delegate->startFirmwareUpdate(true);
    EXPECT_EQ(delegate->currentSync()->storedMoveCount, 0);
    // The closing sync sends nothing new; its steps are not shown.
    windows.calls.clear();
    for (int n = 1; n <= 4; ++n)
        step(n, 0, 0);
    client().firmwareUpdateFinished(0);
    drain();
    EXPECT_EQ(windows.calls.back(), "showFirmwareUpdateSucceededView()");
    EXPECT_EQ(delegate->currentSync()->storedMoveCount, 0);
    // A closing sync that sends moves is counted.
    delegate->startFirmwareUpdate(true);
    step(1, 0, 0);
    step(3, 0, 2);
    client().firmwareUpdateFinished(0);
    drain();
    EXPECT_EQ(delegate->currentSync()->storedMoveCount, 2);
}

// The service's own unavailable answer is its maintenance; no network, or
// nothing answering at its address, is a service that cannot be reached.
struct ServiceDownFixture : DelegateFixture {
    ScriptedHeadProbe probe{dispatcher};
    FixedReachability route;
    void SetUp() override
    {
        headProbe = &probe;
        reachability = &route;
        DelegateFixture::SetUp();
    }
};

TEST_F(ServiceDownFixture, MaintenanceOnlyWhenTheServiceAnswers)
{
    const std::string site = Zembrin::signInUrl(settings->server(), texts.currentLanguagePathovaName());
    const std::string page = Pathova::getServerUrl(static_cast<Pathova::ServiceType>(settings->server()));
    ASSERT_NE(page, site);
    const struct {
        const char* what;
        bool online;
        int status;     // of the service; 0: no answer
        int siteStatus; // of the web site
        const char* shown;
    } cases[] = {
        {"gateway answer", true, 503, 0, "showPathovaUnderMaintenance()"},
        {"the service answers", true, 200, 200, "showPathovaUnderMaintenance()"},
        {"connection refused", true, 0, 0, "showPathovaUnreachable()"},
        {"service refused, site answers", true, 0, 200, "showPathovaUnreachable()"},
        {"no network at all", false, 503, 200, "showPathovaUnreachable()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        route.online = c.online;
        probe.statuses[page] = c.status;
        probe.statuses[site] = c.siteStatus;
        connect("Vela", "111");
        windows.calls.clear();
        step(1, 0, 0);
        step(2, 5, 0);
        drain();
        EXPECT_EQ(windows.calls, (std::vector<std::string>{"showTransferStep(1,1,0)", c.shown}));
        client().deviceDisconnected("111");
        drain();
        finish();
    }
    // An answer that arrives after the next sync started leaves that sync's
    // page alone.
    probe.statuses[page] = 0;
    connect("Vela", "111");
    step(1, 0, 0);
    client().transferStepCompleted(1, 5, 0);
    client().deviceSyncFinished(2);
    dispatcher.runFor(std::chrono::milliseconds(0)); // the step and the end, not yet the answer
    windows.calls.clear();
    delegate->startSync(false);
    drain();
    EXPECT_EQ(windows.calls, (std::vector<std::string>{"showTransferStep(0,1,0)"}));
}

TEST_F(DelegateFixture, SettingsOpenedMidSyncAbortsTheRestOfIt)
{
    connect("Vela", "111");
    step(1, 0, 0);
    windows.activeView = "SettingsView";
    step(2, 0, 0);
    EXPECT_TRUE(delegate->abortSync());
    windows.activeView = "TransferView";
    windows.calls.clear();
    client().transferStepProgress(50);
    drain();
    step(3, 0, 3);
    step(4, 0, 3);
    EXPECT_TRUE(windows.calls.empty());
    EXPECT_TRUE(urls.opened.empty());
    EXPECT_FALSE(windows.syncMenu) << "stays off until the sync ends";
    finish();
    EXPECT_TRUE(windows.syncMenu);
    delegate->startSync(false);
    EXPECT_FALSE(delegate->abortSync());
}

TEST_F(DelegateFixture, SignInStoresTheUserOnTopWritesTheFileAndSyncs)
{
    connect("Vela", "222");
    EXPECT_EQ(engine->log.count("startSyncDevice"), 0u);
    delegate->startSyncWithEmailAddressAndUserKey("new@x", "k2");
    EXPECT_EQ(engine->log.count("startSyncDevice"), 1u);
    Zembrin::Settings reread(home.path + "/Settings.xml");
    reread.deserialize();
    const auto user = reread.getUserForDevice("222");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->email, "new@x");
    EXPECT_EQ(reread.data().users.front().email, "new@x");
}

TEST_F(DelegateFixture, FinishCodesChooseTheResultPage)
{
    struct Case {
        int code;
        bool withUser, fromRecovery;
        const char* call;
        bool updatedFlag, syncFailed;
    } cases[] = {
        {0, true, false, "showFirmwareUpdateSucceededView()", false, false},
        {0, false, false, "showConnectToPathovaView(1)", false, false},
        {2, true, false, "showFirmwareUpdateSucceededView()", false, false},
        {1, true, false, "showFirmwareUpdateFailedView()", true, false},
        {3, false, false, "showFirmwareUpdateFailedView()", true, false},
        {5, true, false, "showFirmwareUpdateFailedView()", true, false},
        {6, true, false, "showFirmwareUpdateFailedView()", true, false},
        {7, true, false, "showFirmwareUpdateFailedView()", false, true},
        {8, true, false, "showFirmwareUpdateSucceededView()", false, false},
        {8, false, false, "showConnectToPathovaView(1)", false, false},
        // The firmware is in, the settings are not yet: the pages say so.
        {9, true, false, "showFirmwareUpdateSucceededView()", false, false},
        {9, false, false, "showConnectToPathovaView(1)", false, false},
        // From the recovery page: the same result page, and a new check.
        {0, true, true, "showFirmwareUpdateSucceededView()", false, false},
        {0, false, true, "showConnectToPathovaView(1)", false, false},
        {5, true, true, "showFirmwareUpdateFailedView()", true, false},
        {7, false, true, "showFirmwareUpdateFailedView()", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        windows.fromRecovery = c.fromRecovery;
        client().startFirmwareUpdateNow("Vela", c.withUser ? "111" : "333");
        drain();
        EXPECT_TRUE(delegate->firmwareUpdateOngoing());
        EXPECT_FALSE(windows.forceMenu);
        const std::size_t checks = engine->log.count("startDeviceRecoveryCheck");
        windows.calls.clear();
        client().firmwareUpdateFinished(c.code);
        drain();
        EXPECT_EQ(windows.calls, c.call[0] ? std::vector<std::string>{c.call} : std::vector<std::string>{});
        EXPECT_EQ(engine->log.count("startDeviceRecoveryCheck") - checks, c.fromRecovery ? 1u : 0u);
        EXPECT_EQ(delegate->getFirmwareUpdatedSuccesfully(), c.updatedFlag);
        EXPECT_EQ(delegate->currentSync()->syncFailed, c.syncFailed);
        EXPECT_EQ(delegate->currentSync()->firmwareSettingsRestorePending, c.code == 9);
        EXPECT_TRUE(windows.syncMenu && windows.forceMenu);
        EXPECT_FALSE(delegate->firmwareUpdateOngoing());
    }
}

TEST_F(DelegateFixture, RecoveryStepsOneToFourOpenTheRecoveryView)
{
    for (int s = 0; s <= 5; ++s)
        client().deviceRecoveryStep("111", s);
    drain();
    EXPECT_EQ(windows.calls, (std::vector<std::string>{"showDeviceRecoveryView(1)", "showDeviceRecoveryView(2)",
                                                        "showDeviceRecoveryView(3)", "showDeviceRecoveryView(4)"}));
}

TEST_F(DelegateFixture, DisconnectionChecksTheServerAndTheNoteWaitsForNoDevice)
{
    connect("Vela", "111");
    client().deviceDisconnected("111");
    drain();
    EXPECT_EQ(engine->log.count("startCheckSettingsChangedInServer"), 1u);
    EXPECT_FALSE(delegate->currentSync());
    EXPECT_FALSE(windows.syncMenu || windows.forceMenu);
    connect("Vela", "222"); // back before the answer
    windows.calls.clear();
    client().notifySettingsChangedInServer();
    drain();
    EXPECT_TRUE(windows.calls.empty());
    client().deviceDisconnected("222");
    client().notifySettingsChangedInServer();
    drain();
    EXPECT_EQ(engine->log.count("startCheckSettingsChangedInServer"), 1u) << "222 has no user";
    EXPECT_EQ(windows.calls.back(), "showSettingsChangedInServer(Vela)");
}

TEST_F(DelegateFixture, UserRequestedAnswersForTheSerialOrTheConnectedDevice)
{
    connect("Vela", "111");
    struct Case {
        std::string serial;
        bool found;
    } cases[] = {{"111", true}, {"", true}, {"999", false}};
    for (const Case& c : cases) {
        std::string email, key;
        bool found = false;
        std::thread worker([&] { found = client().getUser(email, key, c.serial); });
        worker.join();
        EXPECT_EQ(found, c.found) << c.serial;
        EXPECT_EQ(email, c.found ? "u@x" : "");
        EXPECT_EQ(key, c.found ? "key1" : "");
    }
}

TEST_F(DelegateFixture, UserRequestedOnTheWorkerWhileTheMainThreadForgetsDevices)
{
    connect("Vela", "111");
    for (int i = 0; i < 50; ++i)
        settings->addUserDevice("s" + std::to_string(i), "Vela", "u@x", "", "key1", false);
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop) {
            std::string email, key;
            client().getUser(email, key, "");
        }
    });
    for (int i = 0; i < 50; ++i)
        delegate->removeUserDevice("s" + std::to_string(i));
    delegate->removeUserDevice("111");
    stop = true;
    worker.join();
    EXPECT_FALSE(windows.syncMenu || windows.forceMenu) << "the last device forgotten";
    std::string email, key;
    EXPECT_FALSE(client().getUser(email, key, ""));
}

TEST_F(DelegateFixture, LogsAreSentInTheBackgroundThenTheAlertShowsTheOutcome)
{
    for (bool accepted : {true, false}) {
        engine->sendLogsResult = accepted;
        delegate->sendLogs();
        EXPECT_TRUE(delegate->stillSendingLogs());
        delegate->sendLogs(); // a second press while sending does not start another
        while (delegate->stillSendingLogs())
            dispatcher.runFor(std::chrono::milliseconds(100));
        ASSERT_FALSE(alerts.shown.empty());
        EXPECT_EQ(alerts.shown.back(), accepted ? std::make_pair(std::string("sent"), std::string())
                                                : std::make_pair(std::string("not sent"), std::string("try later")));
    }
    EXPECT_EQ(engine->log.count("sendLogs"), 2u);
    EXPECT_EQ(alerts.shown.size(), 2u);
}

TEST_F(DelegateFixture, SatelliteOnlyUpdateSetsItsStatusOnTheMainThread)
{
    connect("Vela", "333");
    engine->sgeeResult = 2;
    delegate->startSgeeSync();
    EXPECT_EQ(engine->log.count("startSyncDevice"), 1u);
    EXPECT_FALSE(delegate->sgeeSyncWasCompleted());
    jobs.endAll();
    EXPECT_FALSE(delegate->sgeeSyncWasCompleted()) << "set only when the main thread takes it";
    drain();
    EXPECT_TRUE(delegate->sgeeSyncWasCompleted());
    EXPECT_EQ(delegate->sgeeSyncStatus(), 2);
    EXPECT_EQ(windows.calls.back(), "showSgeeSync()");
    // The engine ends that sync at once, without steps: it is no device
    // sync of the page.
    EXPECT_FALSE(delegate->syncRunning());
    finish();
    EXPECT_EQ(windows.calls.back(), "showSgeeSync()");
}

TEST_F(DelegateFixture, ChargingIsReadInTheBackgroundOneReadAtATime)
{
    engine->battery = 64;
    connect("Vela", "111");
    std::vector<int> answers;
    EXPECT_TRUE(delegate->getCharging([&](int v) { answers.push_back(v); }));
    EXPECT_FALSE(delegate->getCharging([&](int v) { answers.push_back(v); }));
    while (answers.empty())
        dispatcher.runFor(std::chrono::milliseconds(100));
    EXPECT_EQ(answers, std::vector<int>{64});
    // Gone during a firmware update: 0 without asking the device.
    delegate->startFirmwareUpdate(false);
    client().deviceDisconnected("111");
    drain();
    EXPECT_TRUE(delegate->getCharging([&](int v) { answers.push_back(v); }));
    EXPECT_EQ(answers.back(), 0);
}

namespace {
std::size_t mappedRegions()
{
    std::ifstream maps("/proc/self/maps");
    std::size_t lines = 0;
    for (std::string line; std::getline(maps, line);)
        ++lines;
    return lines;
}
} // namespace

TEST_F(DelegateFixture, ManyChargingReadsHoldNoFinishedThread)
{
    // A device left on its cable is read every 30 s: 11 days of reads must
    // not leave a thread (and its stack) behind each.
    engine->battery = 50;
    connect("Vela", "111");
    const auto readOnce = [this] {
        bool answered = false;
        ASSERT_TRUE(delegate->getCharging([&](int) { answered = true; }));
        while (!answered)
            dispatcher.runFor(std::chrono::milliseconds(100));
        // The next read comes 30 s later, when the worker waits again.
        while (jobs.waitingWorkers() == 0)
            std::this_thread::yield();
    };
    for (int i = 0; i < 20; ++i)
        readOnce();
    const std::size_t regionsBefore = mappedRegions();
    for (int i = 0; i < 500; ++i)
        readOnce();
    EXPECT_EQ(jobs.heldThreads(), 1u) << "one worker for every read";
    // Each thread left unjoined keeps its stack and guard page mapped.
    EXPECT_LT(mappedRegions(), regionsBefore + 100);
}

TEST_F(DelegateFixture, SmallActions)
{
    engine->pendingMoves = 4;
    delegate->setUpdateAvailableSource([] { return true; });
    delegate->showInstructions(true);
    delegate->showInstructions(false);
    client().deviceConnectingSoon("Vela");
    drain();
    delegate->showHelp();
    EXPECT_EQ(windows.calls,
              (std::vector<std::string>{"setNormalLevel()", "showInstructionsView(4,0,1)", "setNormalLevel()",
                                        "showInstructionsView(0,0,1)", "showNotification(Vela found (Vela))",
                                        "help(10,20)"}));
}

TEST_F(DelegateFixture, ChangingTheLanguageStoresItTellsTheWindowsAndRetitlesHelp)
{
    texts.loadText(R"(<?xml version="1.0" encoding="UTF-8"?>
<Localization>
  <Language name="English"><BUTTON_HELP>Help</BUTTON_HELP></Language>
  <Language name="Suomi"><BUTTON_HELP>Ohje</BUTTON_HELP></Language>
</Localization>)");
    Zembrin::LocalNotificationCenter centre;
    int posted = 0;
    centre.observe(Zembrin::kLanguageChanged, [&] { ++posted; });
    Zembrin::Platform platform;
    platform.dispatcher = &dispatcher;
    platform.notifications = &centre;
    ZembrinAppDelegate own(*settings, texts, platform, Zembrin::DelegateWindows{&windows, &windows, &windows, &windows},
                           jobs);

    own.changeLanguage("Suomi");
    EXPECT_EQ(texts.current(), "Suomi");
    EXPECT_EQ(settings->language(), "Suomi");
    EXPECT_EQ(posted, 1);
    // A name the table lacks makes English current and is stored as such.
    own.changeLanguage("Klingon");
    EXPECT_EQ(texts.current(), "English");
    EXPECT_EQ(settings->language(), "English");
    EXPECT_EQ(posted, 2);
    EXPECT_EQ(windows.snapshot(), (std::vector<std::string>{"setTitle(Ohje)", "refreshHelp()", "setTitle(Help)", "refreshHelp()"}));
}

// The device leaves mid-sync: the page keeps the sync, whose steps that
// need no device (the moves go up from the library) still come and are
// shown, with the record of the device that left, until the sync's end.
// A device connected meanwhile takes none of them.
TEST_F(DelegateFixture, TheStepsOfASyncWhoseDeviceLeftStillReachThePage)
{
    for (const bool reconnected : {false, true}) {
        SCOPED_TRACE(reconnected);
        connect("Vela", "111");
        step(1, 0, 0);
        step(2, 0, 0);
        windows.calls.clear();
        urls.opened.clear();
        client().deviceDisconnected("111");
        drain();
        EXPECT_EQ(windows.calls, std::vector<std::string>{"deviceDisconnected()"});
        EXPECT_FALSE(windows.syncMenu);
        EXPECT_FALSE(delegate->currentSync());
        EXPECT_TRUE(delegate->leftSyncRunning());
        ASSERT_TRUE(delegate->transferSync());
        EXPECT_EQ(delegate->transferSync()->deviceId, "111");
        if (reconnected) {
            connect("Vela", "111");
            EXPECT_TRUE(delegate->syncWanted()) << "after the sync that runs";
            ASSERT_TRUE(delegate->transferSync());
            EXPECT_EQ(delegate->transferSync()->storedMoveCount, 0);
        }
        windows.calls.clear();
        client().transferStepProgress(50);
        drain();
        step(3, 0, 2);
        step(4, 4, 2);
        EXPECT_EQ(windows.calls, (std::vector<std::string>{"showTransferStepProgress(50)", "showTransferStep(3,1,0)",
                                                           "showTransferStep(4,0,0)", "showTransferEnded(0)"}));
        ASSERT_TRUE(delegate->transferSync());
        EXPECT_EQ(delegate->transferSync()->storedMoveCount, 2);
        EXPECT_EQ(urls.opened.size(), 1u) << "the moves were sent";
        windows.calls.clear();
        finish(2);
        EXPECT_FALSE(delegate->leftSyncRunning());
        if (reconnected) {
            // The device that came back gets its own sync now, with a
            // record of its own.
            EXPECT_TRUE(delegate->syncRunning());
            ASSERT_TRUE(delegate->currentSync());
            EXPECT_EQ(delegate->currentSync()->storedMoveCount, 0);
            EXPECT_EQ(windows.calls.back(), "showTransferStep(0,1,0)");
            client().deviceDisconnected("111");
            drain();
            finish();
        } else {
            EXPECT_EQ(windows.calls, std::vector<std::string>{});
            EXPECT_EQ(delegate->transferSync(), nullptr);
        }
        EXPECT_FALSE(delegate->leftSyncRunning());
    }
}

// Sent back to the connect page because the web service refused the stored
// key, whether a step said so or only the sync's end: the record says why,
// until the user signs in again.
TEST_F(DelegateFixture, ARefusedKeyIsKeptForTheConnectPage)
{
    for (const bool byStep : {true, false}) {
        SCOPED_TRACE(byStep);
        connect("Vela", "111");
        step(1, 0, 0);
        step(2, byStep ? 1 : 0, 0);
        step(3, byStep ? 1 : 2, 0);
        windows.calls.clear();
        step(4, 0, 0);
        if (!byStep)
            client().deviceSyncEnded({2, 0, false, false, true});
        else
            finish(1);
        drain();
        EXPECT_EQ(std::count(windows.calls.begin(), windows.calls.end(), "showConnectToPathovaView(0)"), 1);
        ASSERT_TRUE(delegate->currentSync());
        EXPECT_TRUE(delegate->currentSync()->keyRefused);
        delegate->startSyncWithEmailAddressAndUserKey("u@x", "key2");
        EXPECT_FALSE(delegate->currentSync()->keyRefused);
        finish();
        client().deviceDisconnected("111");
        drain();
    }
}

} // namespace
} // namespace tests_Desktop_test_desktop_delegate
