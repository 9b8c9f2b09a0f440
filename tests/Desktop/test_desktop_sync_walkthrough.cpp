// A whole sync step by step as the transfer page shows it (see
// SyncWalkthrough.h): the user stored in Settings.xml, the real engine, the
// simulated wrist computer and the stand-in web service; the page's model
// checked after each step, and after an unplug in the middle of the load.

#include "Desktop/SyncWalkthrough.h"
#include "support/DiskFullAtEntry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tests_Desktop_test_desktop_sync_walkthrough {
using namespace DesktopTest;
using MirelFullSyncTest::kEmail;
using MirelFullSyncTest::kSerial;
using MirelFullSyncTest::kUserKey;

namespace {

const Zembrin::Color kBlack = Zembrin::Color::black();
const Zembrin::Color kRed{227, 30, 48};

TEST_F(SyncWalkthrough, EachStepOfAStoredUsersSyncShowsOnTheTransferPage)
{
    // Where the lead's screenshots attach: each kept state is drawn here.
    std::vector<std::string> hooked;
    window->afterTransferEvent = [&](const TransferPageState& state, const Zembrin::TransferView& page) {
        EXPECT_EQ(&page, &window->transfer);
        hooked.push_back(state.event);
    };
    start();
    // The satellite file is where the last step takes it from.
    ASSERT_FALSE(bridge->downloadSgee()) << logText();
    ASSERT_TRUE(runUntil([&] { return windowShows("showTransferStep(4,"); }, kSyncLimit)) << logText();

    const std::vector<std::string> steps = {"step 0 ok", "step 1 ok", "step 2 ok", "step 3 ok", "step 4 ok"};
    ASSERT_EQ(events(), steps) << logText();
    EXPECT_EQ(hooked, steps);

    const int exercises = int(rig.exerciseTimes.size());
    ASSERT_GT(exercises, 0);
    const std::string ok = "- " + text("TRANSFER_OK");
    ASSERT_NE(ok, "- TRANSFER_OK") << "the shipped table has the text";
    const std::string scoreboard = window->scoreboardUrl();
    const std::string stored = replaced(text("INFO_N_MOVES_STORED"), std::to_string(exercises));
    for (unsigned step = 0; step <= 4; ++step) {
        const TransferPageState& s = window->states[step];
        SCOPED_TRACE(s.event);
        EXPECT_EQ(s.activeView, "TransferView");
        EXPECT_EQ(s.header, "MIREL " + text("EMAILADDRESSVIEW_HEADER"));
        for (unsigned line = 1; line <= 4; ++line) {
            SCOPED_TRACE("line " + std::to_string(line));
            // Done lines say so, the next one runs from 0 %, later ones are
            // empty and hidden.
            const std::string expected = line <= step ? ok : line == step + 1 ? "0%" : "";
            EXPECT_EQ(s.results[line - 1], expected);
            EXPECT_EQ(s.resultColours[line - 1], kBlack);
            EXPECT_EQ(s.lineVisible[line - 1], line <= step + 1);
        }
        EXPECT_EQ(s.errorText, "");
        const bool done = step == 4;
        EXPECT_EQ(s.deviceIcon, done ? "icon_ok" : "icon_notok");
        const std::string removal = text(done ? "TRANSFER_INFO_REMOVE_DEVICE" : "TRANSFER_INFO_DONT_REMOVE_DEVICE");
        if (step >= 3) {
            // From the moves step on: the moves stored and the scoreboard.
            EXPECT_EQ(s.deviceText, removal + "\n" + stored + " " + text("BUTTON_VIEW_MOVES_IN_PATHOVA"));
            EXPECT_EQ(s.deviceLink, scoreboard);
        } else {
            EXPECT_EQ(s.deviceText, removal);
            EXPECT_EQ(s.deviceLink, std::nullopt);
        }
        // The satellite counter runs from the moves step until the last
        // step ends it.
        EXPECT_EQ(s.satelliteCounterRunning, step == 3);
    }
    // The page came forward once, at the start.
    EXPECT_EQ(window->broughtForward, 1);

    // The moves were stored and went up under the stored user; the
    // scoreboard opened once.
    ASSERT_TRUE(delegate->currentSync());
    EXPECT_EQ(delegate->currentSync()->storedMoveCount, exercises);
    EXPECT_EQ(rig.movePosts(), std::size_t(exercises));
    EXPECT_EQ(rig.moves.heldCount(), std::size_t(exercises));
    ASSERT_EQ(urls.opened.size(), 1u);
    EXPECT_EQ(urls.opened[0], scoreboard);

    // Time passing after the end changes nothing on the page.
    window->clock.advance(std::chrono::seconds(30));
    EXPECT_EQ(window->transfer.syncStepResult(4).text(), ok);
    EXPECT_EQ(window->transfer.currentStepProgress(), 0);
}

TEST_F(SyncWalkthrough, AnUnplugDuringTheLoadMarksStepOneFailed)
{
    // A link slow enough that the load is still reading the device when its
    // progress first shows.
    rig.sim->setThrottle(kSlowLink);
    start();
    ASSERT_TRUE(runUntil([&] { return windowShows("showTransferStepProgress("); }, kSyncLimit)) << logText();
    ASSERT_FALSE(windowShows("showTransferStep(1,")) << "still loading";
    EXPECT_EQ(window->transfer.syncStepResult(1).text().back(), '%');

    rig.sim->disconnect();
    ASSERT_TRUE(runUntil([&] { return windowShows("deviceDisconnected("); }, kSyncLimit)) << logText();
    // Whatever the engine still reports of the broken sync arrives too, and
    // still reaches the page.
    ASSERT_TRUE(runUntil([&] { return !delegate->leftSyncRunning(); }, kSyncLimit)) << logText();

    // The engine may report the failed load before the disconnection or
    // after it; the page ends the same either way.
    const std::vector<std::string> seen = events();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), "step 0 ok");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "disconnected"), 1);
    for (const std::string& e : seen)
        EXPECT_TRUE(e == "step 0 ok" || e == "step 1 failed" || e == "disconnected") << e;

    const TransferPageState& s = window->states.back();
    EXPECT_EQ(s.activeView, "TransferView");
    EXPECT_EQ(s.results[0], "- " + text("TRANSFER_FAILED"));
    EXPECT_EQ(s.resultColours[0], kRed);
    EXPECT_EQ(s.lineVisible, (std::array<bool, 4>{true, false, false, false}));
    for (unsigned line = 2; line <= 4; ++line)
        EXPECT_EQ(s.results[line - 1], "") << line;
    const std::string failed = replaced(text("TRANSFER_FAILED_1"), "Mirel");
    ASSERT_EQ(failed.find("TRANSFER_FAILED_1"), std::string::npos) << "the shipped table has the text";
    EXPECT_EQ(s.deviceText, failed);
    EXPECT_EQ(s.deviceLink, std::nullopt);
    EXPECT_FALSE(s.satelliteCounterRunning);
    EXPECT_EQ(rig.movePosts(), 0u);
    EXPECT_TRUE(urls.opened.empty());
}

// The cable pulled while the moves go up: the upload needs no device and
// goes on, so the page waits for it and shows what it did, not a failure
// it guessed at the unplug, and tells the user nothing more about keeping
// a device that has gone. The first POST waits until the device has left.
TEST_F(SyncWalkthrough, AnUnplugWhileTheMovesGoUpShowsWhatTheUploadDid)
{
    HeldMovePosts held(rig.server);
    start();
    ASSERT_FALSE(bridge->downloadSgee()) << logText();
    ASSERT_TRUE(runUntil([&] { return held.posts() > 0; }, kSyncLimit)) << logText();
    rig.sim->disconnect();
    ASSERT_TRUE(runUntil([&] { return windowShows("deviceDisconnected("); }, kSyncLimit)) << logText();

    const int exercises = int(rig.exerciseTimes.size());
    ASSERT_GT(exercises, 0);
    const std::string ok = "- " + text("TRANSFER_OK");
    const std::string failed = "- " + text("TRANSFER_FAILED");
    {
        // The POST still waits: the moves step runs, nothing has failed, and
        // the device is no longer told to stay.
        const TransferPageState& s = window->states.back();
        EXPECT_EQ(s.event, "disconnected");
        EXPECT_EQ(s.activeView, "TransferView");
        EXPECT_EQ(s.results[0], ok);
        EXPECT_EQ(s.results[1], ok);
        ASSERT_FALSE(s.results[2].empty());
        EXPECT_EQ(s.results[2].back(), '%') << s.results[2];
        EXPECT_EQ(s.errorText, "");
        EXPECT_EQ(s.deviceText.find(text("TRANSFER_INFO_DONT_REMOVE_DEVICE")), std::string::npos) << s.deviceText;
        EXPECT_EQ(s.deviceText.find(text("TRANSFER_INFO_REMOVE_DEVICE")), std::string::npos) << s.deviceText;
    }

    held.open();
    ASSERT_TRUE(runUntil([&] { return windowShows("showTransferEnded("); }, kSyncLimit)) << logText();
    // Whatever else the engine reports of the sync arrives too.
    ASSERT_TRUE(runUntil([&] { return !delegate->leftSyncRunning(); }, kSyncLimit)) << logText();

    // Every move went up and the library knows it.
    EXPECT_EQ(rig.moves.heldCount(), std::size_t(exercises));
    EXPECT_EQ(rig.uploadedLogTimes().size(), std::size_t(exercises));
    EXPECT_EQ(delegate->getPendingMoveCount(), 0);

    const Zembrin::TransferView& page = window->transfer;
    EXPECT_EQ(window->logic.getActiveViewName(), "TransferView");
    EXPECT_EQ(page.syncStepResult(1).text(), ok);
    EXPECT_EQ(page.syncStepResult(2).text(), ok);
    EXPECT_EQ(page.syncStepResult(3).text(), ok);
    // The satellite data needed the device.
    EXPECT_EQ(page.syncStepResult(4).text(), failed);
    EXPECT_EQ(page.errorText().text(), "");
    const std::string stored = replaced(text("INFO_N_MOVES_STORED"), std::to_string(exercises));
    EXPECT_EQ(page.deviceText().text(), stored + " " + text("BUTTON_VIEW_MOVES_IN_PATHOVA"));
    EXPECT_FALSE(page.sgeeTimerRunning());
    EXPECT_FALSE(delegate->currentSync()) << "the device has gone";
    ASSERT_EQ(urls.opened.size(), 1u) << "the moves were sent";
}

// The disk fills up as the load enters a log: the logs were read and could
// not be stored. The page names the full disk, not logs that did not read;
// a load that leaves logs out with room to spare still says they did not
// read.
TEST_F(SyncWalkthrough, ALoadThatCouldNotStoreForAFullDiskNamesIt)
{
    std::optional<TestSupport::DiskFullAtEntry> full;
    full.emplace();
    start();
    ASSERT_FALSE(bridge->downloadSgee()) << logText();
    ASSERT_TRUE(runUntil([&] { return windowShows("showTransferStep(1,") || windowShows("showTransferLoad"); },
                         kSyncLimit))
        << logText();
    full.reset();
    ASSERT_TRUE(runUntil([&] { return windowShows("showTransferEnded("); }, kSyncLimit)) << logText();
    ASSERT_TRUE(windowShows("showTransferLoadNotStored(")) << logText();
    const Zembrin::TransferView& page = window->transfer;
    EXPECT_EQ(page.stepResult(1), Zembrin::TransferView::LoadIncomplete);
    const std::string error = page.errorText().text();
    const int leftOut = page.logsLeftOut();
    ASSERT_GT(leftOut, 0);
    const std::string named =
        replaced(text(leftOut == 1 ? "TRANSFER_LOG_NOT_STORED_DISK_FULL" : "TRANSFER_LOGS_NOT_STORED_DISK_FULL"),
                 std::to_string(leftOut));
    EXPECT_NE(error.find(named), std::string::npos) << error;
    EXPECT_EQ(error.find(replaced(text(leftOut == 1 ? "TRANSFER_LOG_LEFT_OUT" : "TRANSFER_LOGS_LEFT_OUT"),
                                  std::to_string(leftOut))),
              std::string::npos)
        << error;
}

// A device no one signed in for gets its satellite file from the connect
// page's link: the transfer page shows that update alone, says when the
// device may go, and counts no moves and links to none, for none were stored.
TEST_F(SyncWalkthrough, TheSatelliteOnlyUpdateOfADeviceWithoutUserCountsNoMoves)
{
    settings->removeUserDevice(kSerial);
    ASSERT_FALSE(settings->getUserForDevice(kSerial));
    start();
    ASSERT_FALSE(bridge->downloadSgee()) << logText();
    ASSERT_TRUE(runUntil([&] { return windowShows("showConnectToPathovaView(0)"); }, kSyncLimit)) << logText();
    delegate->startSgeeSync();
    ASSERT_EQ(window->logic.getActiveViewName(), "TransferView");
    ASSERT_TRUE(runUntil([&] { return delegate->sgeeSyncWasCompleted(); }, kSyncLimit)) << logText();
    EXPECT_EQ(delegate->sgeeSyncStatus(), 0) << logText();
    // The page learns of the end at its counter's next tick.
    window->clock.advance(std::chrono::seconds(2));
    const Zembrin::TransferView& page = window->transfer;
    EXPECT_TRUE(page.onlySgeeUpdate());
    EXPECT_EQ(page.syncStepResult(4).text(), "- " + text("TRANSFER_OK"));
    EXPECT_EQ(page.deviceText().text(), text("TRANSFER_INFO_REMOVE_DEVICE"));
    for (const Zembrin::TextRun& run : page.deviceText().runs())
        EXPECT_FALSE(run.link) << *run.link;
    EXPECT_TRUE(window->states.empty()) << "no step of a sync was shown";
    EXPECT_EQ(rig.movePosts(), 0u);
}

} // namespace
} // namespace tests_Desktop_test_desktop_sync_walkthrough
