// The main window as the user sees it: empty, and the transfer page while
// a sync runs, after a failed load, when done, and in the satellite-only
// update. Fixture texts and record; the charge level is fixed.

#include "DesktopQt/WindowTestSupport.h"
#include "DesktopQt/support/Screenshots.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Qt/QtPlatform.h"
#include "src/GUI/Zembrin2/Localization.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tests_DesktopQt_shots_test_window_screenshots {
using namespace Zembrin;
using namespace DesktopQtTest;

namespace {

struct WindowShots : ::testing::Test {
    Localization texts;
    QtTimers timers;
    LocalNotificationCenter centre;
    RecordingOpener opener;
    FixedDelegate delegate;

    void SetUp() override
    {
        useSourceImages();
        texts.loadText(kTexts);
        Synchronization record;
        record.deviceName = "Vaskel Quillon 2";
        record.storedMoveCount = 3;
        delegate.record = record;
    }

    bool shot(QtMainWindow& window, const char* name)
    {
        window.show();
        return Screenshots::matchesGolden(Screenshots::renderWindow(window), name);
    }
};

} // namespace

TEST_F(WindowShots, EmptyWindow)
{
    QtMainWindow window(texts, timers, centre, opener);
    window.attach(delegate);
    EXPECT_TRUE(shot(window, "window_empty"));
}

TEST_F(WindowShots, TransferPageStates)
{
    struct State {
        const char* name;
        void (*drive)(QtMainWindow&);
    };
    const State states[] = {
        {"transfer_running",
         [](QtMainWindow& w) {
             w.showTransferStep(0, true, false);
             w.showTransferStep(1, true, false);
             w.showTransferStepProgress(45);
         }},
        {"transfer_step1_failed",
         [](QtMainWindow& w) {
             w.showTransferStep(0, true, false);
             w.showTransferStep(1, false, false);
         }},
        {"transfer_done",
         [](QtMainWindow& w) {
             w.showTransferStep(0, true, false);
             for (int step = 1; step <= 4; ++step)
                 w.showTransferStep(step, true, false);
         }},
        {"transfer_satellites_only", [](QtMainWindow& w) { w.showSgeeSync(); }},
    };
    for (const State& state : states) {
        SCOPED_TRACE(state.name);
        QtMainWindow window(texts, timers, centre, opener);
        window.attach(delegate);
        state.drive(window);
        EXPECT_TRUE(shot(window, state.name));
    }
}
} // namespace tests_DesktopQt_shots_test_window_screenshots
