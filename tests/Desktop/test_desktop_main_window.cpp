// The main window's decisions without a display: the show table with its
// guards and front column, the previous view, the disconnection table, the
// window position on a fake screen, charging on the manual clock, and the
// pages this build lacks.

#include "src/GUI/Zembrin2/MainWindowLogic.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/TransferView.h"
#include "tests/Desktop/DesktopTestSupport.h"
#include "Tarvo/Common/Logging.h"

namespace tests_Desktop_test_desktop_main_window {
using namespace Zembrin;

namespace {

using ManualTimers = DesktopTest::ManualRepeatingTimers;

// currentSync returns the record only while connected. Charging reads are queued, so the test
// chooses when they are answered and with which level. Each bring-to-front call is counted in
// fronts.
class FakeHost : public MainWindowHost, public TransferViewHost {
public:
    const Synchronization* currentSync() override { return connected ? &record : nullptr; }
    void getCharging(std::function<void(int)> answer) override { pendingReads.push_back(std::move(answer)); }
    void setWindowVisible() override { ++fronts; }
    int getPendingMoveCount() override { return 0; }
    bool sgeeSyncWasCompleted() override { return false; }
    int sgeeSyncStatus() override { return 0; }
    std::string scoreboardUrl() override { return "http://127.0.0.1:9/go"; }

    // Every queued read gets the same level. Each is popped before it is called, and the loop runs
    // until the queue is empty, so a read queued during an answer is answered in the same call.
    void answerCharging(int percent)
    {
        while (!pendingReads.empty()) {
            auto answer = std::move(pendingReads.front());
            pendingReads.pop_front();
            answer(percent);
        }
    }

    bool connected = true;
    Synchronization record;
    int fronts = 0;
    std::deque<std::function<void(int)>> pendingReads;
};

// A named page, with a charging bar only when asked for one. It counts refreshes and notes whether
// the last one had a record, then defers to BaseView so the charging logic still runs.
class FakePage : public BaseView {
public:
    explicit FakePage(std::string name, bool charging = false)
        : BaseView(charging ? std::optional<ProgressBar>(ProgressBar(ProgressBar::Host::Page, true)) : std::nullopt),
          mName(std::move(name))
    {
    }
    std::string className() const override { return mName; }
    void updateView(const Synchronization* record) override
    {
        ++refreshes;
        lastHadRecord = record != nullptr;
        BaseView::updateView(record);
    }
    int refreshes = 0;
    bool lastHadRecord = false;

private:
    std::string mName;
};

// It records the arguments of showMovesPending and counts update notes. A lastPending of −1 means
// showMovesPending was never called.
class FakeInstructions : public InstructionsPage {
public:
    FakeInstructions() : InstructionsPage(ProgressBar(ProgressBar::Host::Page, true)) {}
    void updateView(const Synchronization* record) override
    {
        ++refreshes;
        BaseView::updateView(record);
    }
    void showMovesPending(int pending, bool, bool updateAvailable) override
    {
        lastPending = pending;
        lastUpdateAvailable = updateAvailable;
    }
    void showServerDown() override { serverDown = true; }
    void showSettingsChangedNotification(const std::string&) override {}
    void noteUpdateAvailable() override { ++updatesNoted; }
    int refreshes = 0;
    int updatesNoted = 0;
    int lastPending = -1;
    bool lastUpdateAvailable = false;
    bool serverDown = false;
};

class FakeConnect : public ConnectPage {
public:
    // shown is 0 if the page was never shown, 1 if shown without an update, and 2 if shown with
    // one.
    void show(bool updated) override { shown = updated ? 2 : 1; }
    int shown = 0;
};

// Keeps the ERROR lines while alive.
class CapturedErrors {
public:
    // Clearing the store first drops lines kept by an earlier instance.
    CapturedErrors()
    {
        store().clear();
        Tarvo::setDebugLogCallback(&CapturedErrors::keep);
    }
    // Unhooks the callback, so later log lines are no longer kept.
    ~CapturedErrors() { Tarvo::setDebugLogCallback(nullptr); }
    const std::vector<std::string>& lines() const { return store(); }

private:
    static bool keep(LogLevel level, const char* line)
    {
        if (level == LOG_ERROR)
            store().push_back(line);
        return true;
    }
    // A function-local static, reachable from the plain function pointer that the log callback
    // needs.
    static std::vector<std::string>& store()
    {
        static std::vector<std::string> kept;
        return kept;
    }
};

// Members are built in declaration order. texts, host and timers must come before transfer and
// window, which take references to them. No InstructionsView is registered here, so the tests that
// need one register their own.
class MainWindowTest : public ::testing::Test {
protected:
    MainWindowTest() : transfer(texts, host, timers), window(host, timers)
    {
        host.record.deviceName = "Vaskel Veko";
        window.registerPage(transfer);
        window.registerPage(settings);
        window.registerPage(diagnostics);
    }

    Localization texts;
    FakeHost host;
    ManualTimers timers;
    TransferView transfer;
    FakePage settings{"SettingsView"};
    FakePage diagnostics{"DiagnosticsView"};
    MainWindowLogic window;
};

} // namespace

TEST_F(MainWindowTest, StartsWithHeaderAndFooterOnlyUntilInstructionsExist)
{
    // With no InstructionsView registered, start leaves no page active but still starts the
    // charging timer.
    window.start();
    EXPECT_EQ(window.getActiveViewName(), "");
    EXPECT_TRUE(window.chargingTimerRunning());

    FakeInstructions instructions;
    MainWindowLogic other(host, timers);
    other.registerPage(instructions);
    other.start();
    // With one registered, start makes it active, but without a refresh.
    EXPECT_EQ(other.getActiveViewName(), "InstructionsView");
    EXPECT_EQ(instructions.refreshes, 0); // made active without a refresh
}

TEST_F(MainWindowTest, TransferComesForwardOnlyAtStepZero)
{
    window.start();
    // Only step 0 switches to the transfer page and brings the window forward.
    window.showTransferStep(0, true, false);
    EXPECT_EQ(window.getActiveViewName(), "TransferView");
    EXPECT_EQ(host.fronts, 1);
    // No table is loaded into texts, so the expected header holds the key itself after the
    // device-name part.
    EXPECT_EQ(transfer.header(), " VEKO EMAILADDRESSVIEW_HEADER");
    window.showTransferStepProgress(40);
    window.showTransferStep(1, true, false);
    window.showSgeeSync();
    // Progress, later steps and the SGEE sync bring nothing forward again.
    EXPECT_EQ(host.fronts, 1);
    EXPECT_EQ(window.getActiveViewName(), "TransferView");
}

TEST_F(MainWindowTest, SettingsGuardAndPreviousView)
{
    window.start();
    window.showTransferStep(0, true, false);
    window.showSettingsView();
    EXPECT_EQ(window.getActiveViewName(), "SettingsView");
    EXPECT_EQ(window.getPreviousViewName(), "TransferView");
    const int fronts = host.fronts;
    const int refreshes = settings.refreshes;

    // Already active: nothing at all, the earlier previous view stays.
    window.showSettingsView();
    EXPECT_EQ(host.fronts, fronts);
    EXPECT_EQ(settings.refreshes, refreshes);
    EXPECT_EQ(window.getPreviousViewName(), "TransferView");

    // Diagnostics and back to settings leave the previous view alone.
    window.showDiagnosticsView();
    window.showDiagnosticsView();
    // The second call finds diagnostics already active, so it is refreshed only once.
    EXPECT_EQ(diagnostics.refreshes, 1);
    // Returning to settings this way does not record diagnostics as the previous view.
    window.showSettingsViewNoPrevViewSettings();
    EXPECT_EQ(window.getPreviousViewName(), "TransferView");

    window.showPreviousView();
    EXPECT_EQ(window.getActiveViewName(), "TransferView");
}

TEST_F(MainWindowTest, PreviousViewWithoutOneKeepsThePage)
{
    window.start();
    window.showTransferStep(0, true, false);
    // No previous view has been recorded, so the transfer page stays.
    window.showPreviousView();
    EXPECT_EQ(window.getActiveViewName(), "TransferView");
}

TEST_F(MainWindowTest, GuardsWithoutSyncRecordAndMissingPages)
{
    FakeConnect connect;
    window.registerPage(connect);
    window.start();
    window.showTransferStep(0, true, false);

    host.connected = false;
    // The connect page needs a sync record. Without one it is not shown and the active page stays.
    window.showConnectToPathovaView(true);
    EXPECT_EQ(connect.shown, 0);
    EXPECT_EQ(window.getActiveViewName(), "TransferView");
    host.connected = true;
    window.showConnectToPathovaView(true);
    EXPECT_EQ(connect.shown, 2);
    EXPECT_EQ(window.getActiveViewName(), "ConnectToPathovaView");

    window.showTransferStep(0, true, false);
    // Capturing starts here, so only the three errors from the missing pages are counted.
    CapturedErrors errors;
    window.showFirmwareUpdateView();
    // The maintenance call targets InstructionsView, which this fixture does not register.
    window.showPathovaUnderMaintenance();
    window.showFirmwareUpdateFailedView();
    EXPECT_EQ(window.getActiveViewName(), "TransferView");
    ASSERT_EQ(errors.lines().size(), 3u);
    EXPECT_NE(errors.lines()[0].find("MainWindow: page FirmwareUpdateView is not in this build"), std::string::npos);
    EXPECT_NE(errors.lines()[1].find("MainWindow: page InstructionsView is not in this build"), std::string::npos);
    EXPECT_NE(errors.lines()[2].find("MainWindow: page FirmwareUpdateFailedView is not in this build"),
              std::string::npos);
}

TEST_F(MainWindowTest, UpdateAvailableOnlyOnTheHomePage)
{
    FakeInstructions instructions;
    window.registerPage(instructions);
    window.start();
    // A sync in progress keeps its page: later steps must still be shown.
    window.showTransferStep(0, true, false);
    // While the transfer page is active, the pending count is not shown. The update is noted once
    // for the home page instead, and the active page stays.
    window.showUpdateAvailable(3);
    EXPECT_EQ(instructions.lastPending, -1);
    EXPECT_EQ(instructions.updatesNoted, 1) << "kept for the home page's next showing";
    EXPECT_EQ(window.getActiveViewName(), "TransferView");
    window.showTransferStep(1, true, false);
    EXPECT_EQ(window.getActiveViewName(), "TransferView");

    window.showInstructionsView(0, false, false);
    // With the home page active, the count 3 and the update flag reach showMovesPending, and no
    // further note is made.
    window.showUpdateAvailable(3);
    EXPECT_EQ(instructions.lastPending, 3);
    EXPECT_TRUE(instructions.lastUpdateAvailable);
    EXPECT_EQ(window.getActiveViewName(), "InstructionsView");
    EXPECT_EQ(instructions.updatesNoted, 1);
}

TEST_F(MainWindowTest, DisconnectionTable)
{
    FakeInstructions instructions;
    FakeConnect connect;
    window.registerPage(instructions);
    window.registerPage(connect);
    window.start();

    // The device goes while the connect page is showing: the home page takes over.
    window.showConnectToPathovaView(false);
    host.connected = false;
    window.deviceDisconnected();
    EXPECT_EQ(window.getActiveViewName(), "InstructionsView");

    host.connected = true;
    window.showSettingsView();
    host.connected = false;
    const int refreshes = settings.refreshes;
    // The settings page stays and is not refreshed.
    window.deviceDisconnected();
    EXPECT_EQ(window.getActiveViewName(), "SettingsView");
    EXPECT_EQ(settings.refreshes, refreshes);

    host.connected = true;
    window.showTransferStep(0, true, false);
    host.connected = false;
    window.deviceDisconnected();
    EXPECT_EQ(window.getActiveViewName(), "TransferView");
    // The transfer page stays, and the step after the last one shown is marked failed.
    EXPECT_EQ(transfer.stepResult(1), TransferView::Failed);
    // No table is loaded, so the failure text is the key after "- ".
    EXPECT_EQ(transfer.syncStepResult(1).text(), "- TRANSFER_FAILED");

    const int before = instructions.refreshes;
    window.showInstructionsView(0, false, false);
    window.deviceDisconnected();
    // The home page gets two refreshes in all, across its showing and the disconnect.
    EXPECT_EQ(instructions.refreshes, before + 2);
}

// The device goes while the settings (or the diagnostics reached from them)
// are open: Back then shows the home page, not the page about the device
// that was left for the settings (a done sync telling the device may be
// removed, the offer to sign it in).
TEST_F(MainWindowTest, BackAfterTheDeviceWentShowsTheHomePage)
{
    FakeInstructions instructions;
    FakeConnect connect;
    window.registerPage(instructions);
    window.registerPage(connect);
    window.start();
    const struct {
        const char* left;
        bool throughDiagnostics;
    } cases[] = {{"TransferView", false}, {"TransferView", true}, {"ConnectToPathovaView", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.left) + (c.throughDiagnostics ? " via diagnostics" : ""));
        host.connected = true;
        if (std::string(c.left) == "TransferView") {
            window.showTransferStep(0, true, false);
            // Steps 1 to 4 follow the step 0 that brought the transfer page forward.
            for (int step = 1; step <= 4; ++step)
                window.showTransferStep(step, true, false);
        } else {
            window.showConnectToPathovaView(false);
        }
        window.showSettingsView();
        if (c.throughDiagnostics)
            window.showDiagnosticsView();
        host.connected = false;
        window.deviceDisconnected();
        if (c.throughDiagnostics)
            window.showSettingsViewNoPrevViewSettings();
        EXPECT_EQ(window.getActiveViewName(), "SettingsView") << "the open page stays";
        const int refreshes = instructions.refreshes;
        window.showPreviousView();
        EXPECT_EQ(window.getActiveViewName(), "InstructionsView");
        // Back shows the home page with a single refresh.
        EXPECT_EQ(instructions.refreshes, refreshes + 1);
    }
}

TEST_F(MainWindowTest, SetActiveViewRefreshesAndCharging)
{
    window.start();
    window.showTransferStep(0, true, false);
    // Making a page with a bar active queues one charging read.
    ASSERT_EQ(host.pendingReads.size(), 1u);
    host.answerCharging(63);
    EXPECT_TRUE(transfer.chargingBarVisible());
    EXPECT_EQ(transfer.chargingBar()->progressPercent(), 63);

    // The same page again with a record: refreshed, no charging read.
    window.showTransferStepProgress(10);
    EXPECT_TRUE(host.pendingReads.empty());
    // ...and without one: the charging bar is read again.
    host.connected = false;
    window.showTransferStepProgress(20);
    EXPECT_EQ(host.pendingReads.size(), 1u);
    host.answerCharging(0);
    // An answer of 0 leaves the bar hidden.
    EXPECT_FALSE(transfer.chargingBarVisible());

    // Pages without a bar read nothing.
    window.showSettingsView();
    // Settings has no bar, so activating it reads nothing.
    EXPECT_TRUE(host.pendingReads.empty());
}

TEST_F(MainWindowTest, ChargingTimerOnManualClock)
{
    window.start();
    window.showTransferStep(0, true, false);
    host.answerCharging(40);
    // The timer fires after 30 ticks: nothing at 29, one read at 30.
    timers.advance(29);
    EXPECT_TRUE(host.pendingReads.empty());
    timers.advance(1);
    ASSERT_EQ(host.pendingReads.size(), 1u);
    host.answerCharging(55);
    EXPECT_EQ(transfer.chargingBar()->progressPercent(), 55);

    window.disableChargingUpdateTimer();
    // While disabled, 120 ticks bring no read.
    timers.advance(120);
    EXPECT_TRUE(host.pendingReads.empty());
    window.enableChargingUpdateTimer();
    window.enableChargingUpdateTimer(); // replaces, never two
    timers.advance(30);
    // Enabling twice still gives a single read per 30 ticks.
    EXPECT_EQ(host.pendingReads.size(), 1u);
}

TEST(MainWindowPosition, OnFakeScreen)
{
    struct Case { std::optional<ScreenSize> screen; double x, y; std::optional<WindowPoint> expected; };
    // A point is kept if both coordinates are above 0 and within the screen, including exactly
    // 1920, 1080. A 0 or negative coordinate gives no point. Past the width or height it becomes
    // 5, 1075, which is 5 from the left and 5 up from a height of 1080. With no screen size it
    // becomes 5, −5.
    const Case cases[] = {
        {ScreenSize{1920, 1080}, 100, 200, WindowPoint{100, 200}},
        {ScreenSize{1920, 1080}, 0, 0, std::nullopt},
        {ScreenSize{1920, 1080}, -5, 300, std::nullopt},
        {ScreenSize{1920, 1080}, 300, 0, std::nullopt},
        {ScreenSize{1920, 1080}, 2000, 300, WindowPoint{5, 1075}},
        {ScreenSize{1920, 1080}, 300, 1081, WindowPoint{5, 1075}},
        {ScreenSize{1920, 1080}, 1920, 1080, WindowPoint{1920, 1080}},
        {std::nullopt, 10, 10, WindowPoint{5, -5}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MainWindowLogic::restoredPosition(c.screen, c.x, c.y), c.expected) << c.x << "," << c.y;
    }
}
} // namespace tests_Desktop_test_desktop_main_window
