// The transfer page as data: event sequences of a sync and of the
// satellite-only update against the texts, colours, visibility and links
// they show; the satellite counter on a manual clock.

#include "src/GUI/Zembrin2/TransferView.h"

#include <gtest/gtest.h>

#include <map>

#include "src/GUI/Zembrin2/Localization.h"
#include "tests/Desktop/DesktopTestSupport.h"

namespace tests_Desktop_test_desktop_transfer_view {
using namespace Zembrin;

namespace {

const char* const kTable = R"(<?xml version="1.0" encoding="UTF-8"?>
<Localization>
  <Language name="English" ascii_name="English" pv_name="en-US">
    <EMAILADDRESSVIEW_HEADER>SYNC</EMAILADDRESSVIEW_HEADER>
    <TRANSFER_INFO_1>Loading</TRANSFER_INFO_1>
    <TRANSFER_INFO_2>Settings</TRANSFER_INFO_2>
    <TRANSFER_INFO_3>Moves</TRANSFER_INFO_3>
    <TRANSFER_INFO_4>Satellites</TRANSFER_INFO_4>
    <TRANSFER_OK>OK</TRANSFER_OK>
    <TRANSFER_FAILED>Failed</TRANSFER_FAILED>
    <TRANSFER_FAILED_1>Could not read {0}</TRANSFER_FAILED_1>
    <TRANSFER_FAILED_2>Settings of {0} failed.</TRANSFER_FAILED_2>
    <TRANSFER_FAILED_3>Moves failed {0}.</TRANSFER_FAILED_3>
    <TRANSFER_FAILED_DATA_WILL_BE_SENT_LATER>Sent later.</TRANSFER_FAILED_DATA_WILL_BE_SENT_LATER>
    <INFO_MOVES_PENDING>{0} pending.</INFO_MOVES_PENDING>
    <INFO_N_MOVES_STORED>{0} moves stored.</INFO_N_MOVES_STORED>
    <INFO_ONE_MOVE_STORED>{0} move stored.</INFO_ONE_MOVE_STORED>
    <INFO_ONE_MOVE_PENDING>{0} pending move.</INFO_ONE_MOVE_PENDING>
    <TRANSFER_ONE_LOG_STORED>{0} log stored.</TRANSFER_ONE_LOG_STORED>
    <BUTTON_VIEW_MOVES_IN_PATHOVA>View moves</BUTTON_VIEW_MOVES_IN_PATHOVA>
    <TRANSFER_INFO_REMOVE_DEVICE>You may remove the device.</TRANSFER_INFO_REMOVE_DEVICE>
    <TRANSFER_INFO_DONT_REMOVE_DEVICE>Do not remove the device.</TRANSFER_INFO_DONT_REMOVE_DEVICE>
    <TRANSFER_LOG_LEFT_OUT>{0} log left out.</TRANSFER_LOG_LEFT_OUT>
    <TRANSFER_LOGS_LEFT_OUT>{0} logs left out.</TRANSFER_LOGS_LEFT_OUT>
    <TRANSFER_LOGS_STAY_LOCAL>Logs of {0} stay here.</TRANSFER_LOGS_STAY_LOCAL>
    <TRANSFER_N_LOGS_STORED>{0} logs stored.</TRANSFER_N_LOGS_STORED>
    <TRANSFER_NOT_FOR_DEVICE>Not here</TRANSFER_NOT_FOR_DEVICE>
  </Language>
</Localization>
)";

const char* const kScoreboard = "http://127.0.0.1:9/go?u=scoreboard&c=en-US";

using ManualTimers = DesktopTest::ManualRepeatingTimers;

class FakeHost : public TransferViewHost {
public:
    int getPendingMoveCount() override { return pending; }
    bool sgeeSyncWasCompleted() override { return sgeeCompleted; }
    int sgeeSyncStatus() override { return sgeeStatus; }
    std::string scoreboardUrl() override { return kScoreboard; }

    int pending = 0;
    bool sgeeCompleted = false;
    int sgeeStatus = 0;
};

const Color kBlack = Color::black();
const Color kRed{227, 30, 48};
const Color kGrey{147, 149, 152};

class TransferViewTest : public ::testing::Test {
protected:
    TransferViewTest() : view(texts, host, timers)
    {
        texts.loadText(kTable);
        record.deviceName = "Vaskel Quillon 2";
        record.storedMoveCount = 7;
    }

    void step(unsigned n, bool ok, bool unauthorized = false)
    {
        view.showSyncStep(n, ok, unauthorized);
        view.updateView(&record);
    }
    void ended(const TransferEnd& end = TransferEnd())
    {
        view.showSyncEnded(end);
        view.updateView(&record);
    }
    void progress(int percent)
    {
        view.showSyncStepProgress(percent);
        view.updateView(&record);
    }
    std::string result(unsigned n) const { return view.syncStepResult(n).text(); }
    Color resultColour(unsigned n) const
    {
        const auto& runs = view.syncStepResult(n).runs();
        return runs.empty() ? kBlack : runs.front().color;
    }
    std::vector<bool> visible() const
    {
        return {view.stepLineVisible(1), view.stepLineVisible(2), view.stepLineVisible(3), view.stepLineVisible(4)};
    }
    std::optional<std::string> link() const
    {
        for (const auto& run : view.deviceText().runs())
            if (run.link)
                return run.link;
        return std::nullopt;
    }

    Localization texts;
    FakeHost host;
    ManualTimers timers;
    TransferView view;
    Synchronization record;
};

} // namespace

TEST_F(TransferViewTest, WholeSyncStepByStep)
{
    step(0, true);
    EXPECT_EQ(view.header(), " QUILLON 2 SYNC");
    EXPECT_EQ(view.syncStep(1).text(), "Loading");
    EXPECT_EQ(view.syncStep(4).text(), "Satellites");
    EXPECT_EQ(view.syncStep(1).runs()[0].fontSize, 12.0f);
    EXPECT_EQ(result(1), "0%");
    EXPECT_EQ(visible(), (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(view.deviceText().text(), "Do not remove the device.");
    EXPECT_EQ(view.deviceText().statusIconName(), "icon_notok");
    EXPECT_EQ(view.deviceText().runs()[0].fontSize, 14.0f);
    EXPECT_FALSE(link());

    progress(45);
    EXPECT_EQ(result(1), "45%");

    step(1, true);
    EXPECT_EQ(result(1), "- OK");
    EXPECT_EQ(result(2), "0%");
    EXPECT_EQ(visible(), (std::vector<bool>{true, true, false, false}));

    step(2, true);
    step(3, true);
    EXPECT_TRUE(view.sgeeTimerRunning());
    EXPECT_EQ(result(3), "- OK");
    EXPECT_EQ(result(4), "0%");
    EXPECT_EQ(view.deviceText().text(), "Do not remove the device.\n7 moves stored. View moves");
    EXPECT_EQ(link(), std::optional<std::string>(kScoreboard));

    // Ticks between steps 3 and 4 change nothing.
    timers.advance(10);
    EXPECT_EQ(result(4), "0%");

    step(4, true);
    EXPECT_FALSE(view.sgeeTimerRunning());
    EXPECT_EQ(timers.running(), 0u);
    for (unsigned n = 1; n <= 4; ++n) {
        EXPECT_EQ(result(n), "- OK") << n;
        EXPECT_EQ(resultColour(n), kBlack) << n;
    }
    EXPECT_EQ(visible(), (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(view.deviceText().statusIconName(), "icon_ok");
    EXPECT_EQ(view.deviceText().text(), "You may remove the device.\n7 moves stored. View moves");
    EXPECT_EQ(link(), std::optional<std::string>(kScoreboard));
    EXPECT_EQ(view.errorText().text(), "");
}

TEST_F(TransferViewTest, StepZeroClearsTheEarlierSync)
{
    step(0, true);
    step(1, false);
    EXPECT_EQ(view.stepResult(1), TransferView::Failed);
    step(0, true);
    for (unsigned n = 1; n <= 4; ++n)
        EXPECT_EQ(view.stepResult(n), TransferView::NotReported);
    EXPECT_EQ(result(1), "0%");
    EXPECT_EQ(view.deviceText().text(), "Do not remove the device.");
}

TEST_F(TransferViewTest, PlainFailureOfStepOne)
{
    step(0, true);
    step(1, false);
    // Until the sync has ended, the step after a failure may still come.
    EXPECT_EQ(result(2), "0%");
    EXPECT_EQ(view.deviceText().text(), "Do not remove the device.");
    ended();
    EXPECT_EQ(result(1), "- Failed");
    EXPECT_EQ(result(2), "");
    EXPECT_EQ(resultColour(1), kRed);
    EXPECT_EQ(visible(), (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(view.deviceText().text(), "Could not read Vaskel Quillon 2");
    EXPECT_EQ(view.deviceText().runs()[0].fontSize, 10.0f);
    EXPECT_EQ(view.deviceText().statusIconName(), "icon_notok");
    EXPECT_EQ(view.errorText().text(), "");
}

TEST_F(TransferViewTest, UnauthorizedFailureKeepsGoing)
{
    step(0, true);
    step(1, true);
    step(2, false, true);
    EXPECT_EQ(result(2), "- Failed");
    EXPECT_EQ(resultColour(2), kRed);
    EXPECT_EQ(result(3), "0%");
    EXPECT_TRUE(view.isInProgress(3));
    EXPECT_EQ(visible(), (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(view.errorText().text(), "");
    EXPECT_EQ(view.deviceText().text(), "Do not remove the device.");
}

// A failed settings or moves step no longer ends the sync: the failure
// stays in view, the steps after it run and report, and the device may go
// only at the end; what still waits is counted once this sync has tried
// the moves.
TEST_F(TransferViewTest, FailuresOfStepsTwoAndThreeWithPendingMoves)
{
    struct Case {
        unsigned failing;
        int pending;
        const char* errorRunning;
        const char* errorAtEnd;
        const char* deviceAtEnd;
    };
    const Case cases[] = {
        {2, 0, "Settings of Vaskel Quillon 2 failed.", "Settings of Vaskel Quillon 2 failed.",
         "You may remove the device.\n7 moves stored. View moves"},
        {2, 3, "Settings of Vaskel Quillon 2 failed.", "Settings of Vaskel Quillon 2 failed. Sent later.",
         "3 pending. You may remove the device.\n7 moves stored. View moves"},
        // Step 3's message takes no device name.
        {3, 0, "Moves failed {0}.", "Moves failed {0}.", "You may remove the device."},
        {3, 2, "Moves failed {0}. Sent later.", "Moves failed {0}. Sent later.", "2 pending. You may remove the device."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.failing) + "/" + std::to_string(c.pending));
        host.pending = c.pending;
        step(0, true);
        for (unsigned n = 1; n < c.failing; ++n)
            step(n, true);
        step(c.failing, false);
        EXPECT_EQ(result(c.failing), "- Failed");
        EXPECT_EQ(resultColour(c.failing), kRed);
        EXPECT_EQ(view.errorText().text(), c.errorRunning);
        EXPECT_EQ(view.errorText().runs()[0].fontSize, 10.0f);
        // The next step runs, and the device stays.
        EXPECT_TRUE(view.isInProgress(c.failing + 1));
        EXPECT_TRUE(view.stepLineVisible(c.failing + 1));
        EXPECT_EQ(result(c.failing + 1), "0%");
        progress(40);
        EXPECT_EQ(result(c.failing + 1), "40%");
        EXPECT_EQ(view.deviceText().statusIconName(), "icon_notok");
        EXPECT_EQ(view.deviceText().text().find("You may remove"), std::string::npos) << view.deviceText().text();
        for (unsigned n = c.failing + 1; n <= 4; ++n)
            step(n, true);
        ended();
        EXPECT_EQ(visible(), (std::vector<bool>{true, true, true, true}));
        EXPECT_EQ(result(c.failing), "- Failed");
        EXPECT_EQ(result(4), "- OK");
        EXPECT_EQ(view.errorText().text(), c.errorAtEnd);
        EXPECT_EQ(view.deviceText().text(), c.deviceAtEnd);
    }
}

// A failed step after which the sync ended: the later lines stay hidden,
// the device may go, and the page says what happens to the logs: they wait
// for a later sync, or, for a device whose sync ends at its settings step,
// stay on this computer without being counted as waiting.
TEST_F(TransferViewTest, AFailedStepThatEndedTheSync)
{
    struct Case {
        bool logsStayLocal;
        const char* error;
        const char* device;
    };
    const Case cases[] = {
        {false, "Settings of Vaskel Quillon 2 failed. Sent later.", "6 pending. You may remove the device."},
        {true, "Settings of Vaskel Quillon 2 failed. Logs of Vaskel Quillon 2 stay here.", "You may remove the device."},
    };
    host.pending = 6;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logsStayLocal);
        step(0, true);
        step(1, true);
        step(2, false);
        ended(c.logsStayLocal);
        EXPECT_EQ(visible(), (std::vector<bool>{true, true, false, false}));
        EXPECT_EQ(result(3), "");
        EXPECT_FALSE(view.sgeeTimerRunning());
        EXPECT_EQ(view.errorText().text(), c.error);
        EXPECT_EQ(view.deviceText().text(), c.device);
        EXPECT_FALSE(link());
    }
}

// A device that takes no settings (a dive computer) ends its sync at the
// settings step, as designed: that step is not shown as failed, nothing
// asks to send anything later, and the page says how many logs the load
// stored here. A second sync stores none and says so.
TEST_F(TransferViewTest, ASyncThatEndsAtItsSettingsStepByDesign)
{
    host.pending = 6;
    for (const int stored : {6, 0}) {
        SCOPED_TRACE(stored);
        step(0, true);
        step(1, true);
        step(2, false);
        TransferEnd end(true);
        end.settingsNotWritable = true;
        end.logsStored = stored;
        ended(end);
        EXPECT_EQ(view.stepResult(2), TransferView::NotForDevice);
        EXPECT_EQ(result(2), "- Not here");
        EXPECT_EQ(resultColour(2), kBlack);
        EXPECT_EQ(visible(), (std::vector<bool>{true, true, false, false}));
        EXPECT_EQ(view.errorText().text(), "");
        EXPECT_EQ(view.deviceText().text(), "You may remove the device.\n" + std::to_string(stored) +
                                                " logs stored. Logs of Vaskel Quillon 2 stay here.");
        EXPECT_EQ(view.deviceText().statusIconName(), "icon_ok");
        EXPECT_FALSE(link());
    }
    // Whatever the end says, a failure of another step stays one.
    step(0, true);
    step(1, false);
    TransferEnd end(true);
    end.settingsNotWritable = true;
    ended(end);
    EXPECT_EQ(view.stepResult(1), TransferView::Failed);
    EXPECT_EQ(view.stepResult(2), TransferView::NotReported);
}

// A device that keeps nothing to read (a heart-rate belt) ends its sync at
// the load, as designed: no failure, no advice to connect it again.
TEST_F(TransferViewTest, ALoadThatHasNothingToRead)
{
    step(0, true);
    step(1, false);
    TransferEnd end;
    end.loadNotImplemented = true;
    ended(end);
    EXPECT_EQ(result(1), "- Not here");
    EXPECT_EQ(resultColour(1), kBlack);
    EXPECT_EQ(visible(), (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(view.deviceText().text(), "You may remove the device.");
    EXPECT_EQ(view.deviceText().statusIconName(), "icon_ok");
    EXPECT_EQ(view.errorText().text(), "");
}

// The settings could not be read, but the stored moves went up and the
// satellite file went down: the load's failure is said beside the moves.
TEST_F(TransferViewTest, AFailedLoadThatTheSyncWentOnFrom)
{
    host.pending = 0;
    step(0, true);
    step(1, false);
    step(2, false);
    EXPECT_EQ(visible(), (std::vector<bool>{true, true, true, false}));
    EXPECT_EQ(result(3), "0%");
    EXPECT_EQ(view.errorText().text(), "Could not read Vaskel Quillon 2");
    EXPECT_EQ(view.deviceText().text(), "Do not remove the device.");
    step(3, true);
    step(4, true);
    ended();
    EXPECT_EQ(result(1), "- Failed");
    EXPECT_EQ(result(2), "- Failed");
    EXPECT_EQ(result(3), "- OK");
    EXPECT_EQ(result(4), "- OK");
    EXPECT_EQ(view.errorText().text(), "Could not read Vaskel Quillon 2");
    EXPECT_EQ(view.deviceText().runs()[0].fontSize, 14.0f);
    EXPECT_EQ(view.deviceText().text(), "You may remove the device.\n7 moves stored. View moves");
    EXPECT_EQ(link(), std::optional<std::string>(kScoreboard));
}

// A load that stored what it could and left logs out: its failure stays in
// view while the later steps run and report their own results.
TEST_F(TransferViewTest, AnIncompleteLoadShowsItsFailureAndTheSyncGoesOn)
{
    step(0, true);
    view.showLoadIncomplete(2);
    view.updateView(&record);
    EXPECT_EQ(view.stepResult(1), TransferView::LoadIncomplete);
    EXPECT_EQ(result(1), "- Failed");
    EXPECT_EQ(resultColour(1), kRed);
    EXPECT_TRUE(view.isInProgress(2));
    EXPECT_EQ(result(2), "0%");
    EXPECT_EQ(visible(), (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(view.errorText().text(), "2 logs left out.");
    EXPECT_EQ(view.deviceText().text(), "Do not remove the device.");

    step(2, true);
    step(3, true);
    step(4, true);
    EXPECT_EQ(result(1), "- Failed");
    for (unsigned n = 2; n <= 4; ++n)
        EXPECT_EQ(result(n), "- OK") << n;
    EXPECT_EQ(visible(), (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(view.errorText().text(), "2 logs left out.");
    EXPECT_EQ(view.deviceText().text(), "You may remove the device.\n7 moves stored. View moves");

    // A later step that fails shows its own message beside the load's.
    host.pending = 1;
    step(0, true);
    EXPECT_EQ(view.logsLeftOut(), 0);
    view.showLoadIncomplete(1);
    step(2, false);
    ended();
    EXPECT_EQ(view.errorText().text(), "Settings of Vaskel Quillon 2 failed. Sent later. 1 log left out.");
    EXPECT_FALSE(view.stepLineVisible(3));
}

TEST_F(TransferViewTest, FailureOfStepFourHasNoErrorMessage)
{
    step(0, true);
    step(1, true);
    step(2, true);
    step(3, true);
    step(4, false);
    EXPECT_EQ(result(4), "- Failed");
    EXPECT_EQ(resultColour(4), kRed);
    EXPECT_EQ(view.errorText().text(), "");
    EXPECT_EQ(view.deviceText().statusIconName(), "icon_ok");
    EXPECT_EQ(view.deviceText().text(), "You may remove the device.\n7 moves stored. View moves");
}

TEST_F(TransferViewTest, UnplugDuringStepOne)
{
    step(0, true);
    progress(30);
    view.showDeviceDisconnected();
    view.updateView(nullptr);
    EXPECT_EQ(view.stepResult(1), TransferView::Failed);
    EXPECT_EQ(view.stepResult(2), TransferView::NotReported);
    EXPECT_EQ(result(1), "- Failed");
    EXPECT_EQ(view.deviceText().text(), "Could not read Vaskel Quillon 2");
}

// After a failed step the next one runs only if the engine went on, which a
// progress report of it shows. The one after the settings step sends the
// moves from this computer: an unplug leaves it running, and its own report
// tells how it went.
TEST_F(TransferViewTest, UnplugAfterAFailedStep)
{
    struct Case {
        int progressAfter; // -1: none reported
        std::vector<bool> lines;
        const char* third;
        bool ended;
    };
    const Case cases[] = {{-1, {true, true, false, false}, "", true}, {20, {true, true, true, false}, "20%", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progressAfter);
        step(0, true);
        step(1, true);
        step(2, false);
        if (c.progressAfter >= 0)
            progress(c.progressAfter);
        view.showDeviceDisconnected();
        view.updateView(nullptr);
        EXPECT_EQ(visible(), c.lines);
        EXPECT_EQ(result(3), c.third);
        EXPECT_EQ(result(2), "- Failed");
        EXPECT_EQ(view.syncEnded(), c.ended);
    }
}

// The cable pulled while the moves go up: the upload needs no device, so
// its step runs on and shows what the engine reports of it; the satellite
// step, which needs the device, fails. The device is told neither to stay
// nor that it may go.
TEST_F(TransferViewTest, UnplugWhileTheMovesGoUp)
{
    struct Case {
        bool movesSent;
        int pending;
        const char* error;
        const char* device;
    };
    const Case cases[] = {
        {true, 0, "", "7 moves stored. View moves"},
        {false, 2, "Moves failed {0}. Sent later.", "2 pending."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.movesSent);
        host.pending = c.pending;
        step(0, true);
        step(1, true);
        step(2, true);
        progress(40);
        view.showDeviceDisconnected();
        view.updateView(nullptr);
        EXPECT_TRUE(view.deviceGone());
        EXPECT_FALSE(view.syncEnded());
        EXPECT_EQ(view.stepResult(3), TransferView::NotReported);
        EXPECT_EQ(result(3), "40%");
        EXPECT_EQ(view.errorText().text(), "");
        EXPECT_EQ(view.deviceText().text(), "");
        EXPECT_EQ(view.deviceText().statusIconName(), "");
        progress(80);
        EXPECT_EQ(result(3), "80%");

        step(3, c.movesSent);
        step(4, false);
        ended();
        EXPECT_EQ(result(3), c.movesSent ? "- OK" : "- Failed");
        EXPECT_EQ(result(4), "- Failed");
        EXPECT_EQ(view.errorText().text(), c.error);
        EXPECT_EQ(view.deviceText().text(), c.device);
        EXPECT_EQ(link().has_value(), c.movesSent);
        // The next sync has its device again.
        step(0, true);
        EXPECT_FALSE(view.deviceGone());
        EXPECT_EQ(view.deviceText().text(), "Do not remove the device.");
    }
}

// Counts in their number: one move, one log, one waiting move.
TEST_F(TransferViewTest, CountsOfOneAreSingular)
{
    record.storedMoveCount = 1;
    step(0, true);
    step(1, true);
    step(2, true);
    step(3, true);
    step(4, true);
    EXPECT_EQ(view.deviceText().text(), "You may remove the device.\n1 move stored. View moves");

    host.pending = 1;
    step(0, true);
    step(1, true);
    step(2, false);
    ended();
    EXPECT_EQ(view.deviceText().text(), "1 pending move. You may remove the device.");

    step(0, true);
    step(1, true);
    step(2, false);
    TransferEnd end(true);
    end.settingsNotWritable = true;
    end.logsStored = 1;
    ended(end);
    EXPECT_EQ(view.deviceText().text(), "You may remove the device.\n1 log stored. Logs of Vaskel Quillon 2 stay here.");
}

TEST_F(TransferViewTest, SatelliteOnlyDisplayCountsToHundred)
{
    view.updateView(&record);
    view.showSgeeSync();
    host.sgeeCompleted = false; // the delegate clears it right after
    view.updateView(&record);
    EXPECT_TRUE(view.onlySgeeUpdate());
    for (unsigned n = 1; n <= 3; ++n) {
        EXPECT_EQ(view.syncStep(n).runs()[0].color, kGrey) << n;
        EXPECT_EQ(result(n), "") << n;
    }
    EXPECT_EQ(view.syncStep(4).runs()[0].color, kBlack);
    EXPECT_EQ(result(4), "0%");
    EXPECT_EQ(visible(), (std::vector<bool>{true, true, true, true}));
    // The file is being written: the device stays. The update stores no
    // moves, so the page counts none and links to none.
    EXPECT_EQ(view.deviceText().statusIconName(), "icon_notok");
    EXPECT_EQ(view.deviceText().text(), "Do not remove the device.");
    EXPECT_FALSE(link());

    timers.advance(1.9);
    EXPECT_EQ(result(4), "0%");
    timers.advance(0.1);
    EXPECT_EQ(result(4), "1%");
    timers.advance(2 * 98);
    EXPECT_EQ(result(4), "99%");
    EXPECT_TRUE(view.sgeeTimerRunning());
    timers.advance(2);
    EXPECT_EQ(result(4), "100%");
    EXPECT_FALSE(view.sgeeTimerRunning());
    timers.advance(20);
    EXPECT_EQ(result(4), "100%");
}

TEST_F(TransferViewTest, SatelliteOnlyCompletion)
{
    struct Case { int status; const char* text; Color colour; };
    const Case cases[] = {{0, "- OK", kBlack}, {3, "- Failed", kRed}};
    for (const auto& c : cases) {
        host.sgeeCompleted = false;
        view.showSgeeSync();
        view.updateView(&record);
        timers.advance(4);
        EXPECT_EQ(result(4), "2%");
        EXPECT_EQ(view.deviceText().text().rfind("Do not remove the device.", 0), 0u) << view.deviceText().text();
        host.sgeeCompleted = true;
        host.sgeeStatus = c.status;
        timers.advance(2);
        EXPECT_EQ(result(4), c.text);
        EXPECT_EQ(view.deviceText().text(), "You may remove the device.");
        EXPECT_EQ(resultColour(4), c.colour);
        EXPECT_FALSE(view.sgeeTimerRunning());
        EXPECT_EQ(timers.running(), 0u);
    }
}

TEST_F(TransferViewTest, UnplugDuringSatelliteOnlyUpdate)
{
    view.showSgeeSync();
    view.updateView(&record);
    timers.advance(6);
    view.showDeviceDisconnected();
    view.updateView(nullptr);
    EXPECT_EQ(result(4), "- Failed");
    EXPECT_EQ(resultColour(4), kRed);
    // The counter runs on until the update reports its end.
    EXPECT_TRUE(view.sgeeTimerRunning());
    host.sgeeCompleted = true;
    host.sgeeStatus = 1;
    timers.advance(2);
    EXPECT_FALSE(view.sgeeTimerRunning());
    EXPECT_EQ(result(4), "- Failed");
}

// A completion left over from an earlier satellite-only update is not the
// result of a normal sync's satellite step.
TEST_F(TransferViewTest, StaleSatelliteCompletionIsIgnoredInNormalSync)
{
    host.sgeeCompleted = true;
    host.sgeeStatus = 1;
    step(0, true);
    step(1, true);
    step(2, true);
    step(3, true);
    timers.advance(6);
    EXPECT_EQ(view.stepResult(4), TransferView::NotReported);
    EXPECT_EQ(result(4), "0%");
    EXPECT_TRUE(view.sgeeTimerRunning());
    step(4, true);
    EXPECT_EQ(result(4), "- OK");
}

TEST_F(TransferViewTest, HeaderAndRanges)
{
    Synchronization nameless;
    view.updateView(&record);
    EXPECT_EQ(view.header(), " QUILLON 2 SYNC");
    view.updateView(&nameless);
    EXPECT_EQ(view.header(), " QUILLON 2 SYNC"); // unchanged without a name
    view.updateView(nullptr);
    EXPECT_EQ(view.header(), " QUILLON 2 SYNC");

    view.showSyncStep(7, true, false); // out of range: ignored
    EXPECT_EQ(view.currentStep(), 0u);
    EXPECT_FALSE(view.isInProgress(0));
    EXPECT_FALSE(view.isInProgress(5));
    EXPECT_FALSE(view.isStepTextVisible(5));
}
} // namespace tests_Desktop_test_desktop_transfer_view
