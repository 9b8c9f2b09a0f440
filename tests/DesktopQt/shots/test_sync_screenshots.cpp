// The whole sync as the user sees it, a shot per step: the real engine
// syncs the simulated wrist computer against the stand-in (the walkthrough
// of tests/Desktop/SyncWalkthrough.h, which also checks each step's page
// model), and after each step the Qt window, driven by the calls the
// delegate made so far, is drawn. An unplug during the load is drawn too.

#include "Desktop/SyncWalkthrough.h"
#include "DesktopQt/WindowTestSupport.h"
#include "DesktopQt/support/Screenshots.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Qt/QtPlatform.h"

#include <gtest/gtest.h>

#include <QImage>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace tests_DesktopQt_shots_test_sync_screenshots {
using namespace DesktopTest;

namespace {

// Draws the window as the delegate's calls so far leave it.
QImage drawnAfter(const std::vector<std::string>& calls, Zembrin::Localization& texts,
                  const std::optional<Zembrin::Synchronization>& record)
{
    DesktopQtTest::useSourceImages();
    Zembrin::QtTimers timers;
    Zembrin::LocalNotificationCenter centre;
    DesktopQtTest::RecordingOpener opener;
    DesktopQtTest::FixedDelegate fixed;
    fixed.record = record;
    Zembrin::QtMainWindow window(texts, timers, centre, opener);
    window.attach(fixed);
    for (const std::string& call : calls) {
        int a = 0, b = 0, c = 0;
        if (std::sscanf(call.c_str(), "showTransferStep(%d,%d,%d)", &a, &b, &c) == 3)
            window.showTransferStep(a, b != 0, c != 0);
        else if (std::sscanf(call.c_str(), "showTransferStepProgress(%d)", &a) == 1)
            window.showTransferStepProgress(a);
        else if (std::sscanf(call.c_str(), "showTransferEnded(%d)", &a) == 1)
            window.showTransferEnded(a != 0);
        else if (call == "showSgeeSync()")
            window.showSgeeSync();
        else if (call == "deviceDisconnected()")
            window.deviceDisconnected();
    }
    window.show();
    QImage shot = Screenshots::renderWindow(window);
    window.detach();
    return shot;
}

std::string shotName(std::string event)
{
    for (char& c : event)
        if (c == ' ')
            c = '_';
    return "sync_" + event;
}

} // namespace

TEST_F(SyncWalkthrough, EachStepDrawn)
{
    std::vector<std::pair<std::string, QImage>> shots;
    window->afterTransferEvent = [&](const TransferPageState& state, const Zembrin::TransferView&) {
        shots.emplace_back(shotName(state.event), drawnAfter(window->snapshot(), texts, delegate->currentSync()));
    };
    start();
    ASSERT_FALSE(bridge->downloadSgee()) << logText();
    ASSERT_TRUE(runUntil([&] { return windowShows("showTransferStep(4,"); }, kSyncLimit)) << logText();
    ASSERT_EQ(shots.size(), 5u);
    for (const auto& [name, image] : shots)
        EXPECT_TRUE(Screenshots::matchesGolden(image, name)) << name;
}

TEST_F(SyncWalkthrough, AnUnplugDuringTheLoadDrawn)
{
    // A link slow enough that the load is still reading the device when its
    // progress first shows.
    rig.sim->setThrottle(kSlowLink);
    // The record as the page last saw it: the delegate drops it with the
    // device, and the page keeps the name it showed.
    std::optional<Zembrin::Synchronization> seen;
    window->afterTransferEvent = [&](const TransferPageState&, const Zembrin::TransferView&) {
        if (delegate->currentSync())
            seen = delegate->currentSync();
    };
    start();
    ASSERT_TRUE(runUntil([&] { return windowShows("showTransferStepProgress("); }, kSyncLimit)) << logText();
    rig.sim->disconnect();
    ASSERT_TRUE(runUntil([&] { return windowShows("deviceDisconnected("); }, kSyncLimit)) << logText();
    // Whatever the engine still reports of the broken sync arrives too.
    ASSERT_TRUE(runUntil([&] { return !delegate->leftSyncRunning(); }, kSyncLimit)) << logText();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(Screenshots::matchesGolden(drawnAfter(window->snapshot(), texts, seen), "sync_unplugged_during_load"));
}

// The cable pulled while the moves go up: drawn while the web has not
// answered yet (the moves step still runs, the device is told nothing), and
// once the moves are stored and the satellite step has failed without the
// device.
TEST_F(SyncWalkthrough, AnUnplugWhileTheMovesGoUpDrawn)
{
    HeldMovePosts held(rig.server);
    // The record as the page last saw it, the stored moves among it.
    std::optional<Zembrin::Synchronization> seen;
    window->afterTransferEvent = [&](const TransferPageState&, const Zembrin::TransferView&) {
        if (const Zembrin::Synchronization* record = delegate->transferSync())
            seen = *record;
    };
    start();
    ASSERT_FALSE(bridge->downloadSgee()) << logText();
    ASSERT_TRUE(runUntil([&] { return held.posts() > 0; }, kSyncLimit)) << logText();
    rig.sim->disconnect();
    ASSERT_TRUE(runUntil([&] { return windowShows("deviceDisconnected("); }, kSyncLimit)) << logText();
    ASSERT_TRUE(seen);
    // The progress shown is the engine's: drawn at a fixed one.
    std::vector<std::string> calls = window->snapshot();
    calls.push_back("showTransferStepProgress(33)");
    EXPECT_TRUE(Screenshots::matchesGolden(drawnAfter(calls, texts, seen), "sync_unplugged_moves_going_up"));

    held.open();
    ASSERT_TRUE(runUntil([&] { return !delegate->leftSyncRunning(); }, kSyncLimit)) << logText();
    EXPECT_TRUE(
        Screenshots::matchesGolden(drawnAfter(window->snapshot(), texts, seen), "sync_unplugged_moves_sent"));
}
} // namespace tests_DesktopQt_shots_test_sync_screenshots
