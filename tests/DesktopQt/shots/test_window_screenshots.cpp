// The main window as the user sees it: empty, and the transfer page while
// a sync runs, after a failed load, when done, and in the satellite-only
// update. Fixture texts and record; the charge level is fixed.

#include "DesktopQt/WindowTestSupport.h"
#include "DesktopQt/support/Screenshots.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Qt/QtPlatform.h"
#include "src/GUI/Qt/QtTransferPage.h"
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
             w.showTransferEnded(false);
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

// A language that says everything at greater length: what grows pushes what
// follows down, and the charging bar covers none of it. With still longer
// texts the bar leaves the page before it would cover a word.
TEST_F(WindowShots, TransferPageWithLongerTexts)
{
    // The fixture's table with these texts said at greater length.
    const auto table = [](const std::string& longer) {
        std::string text = kTexts;
        const std::pair<const char*, std::string> grown[] = {
            {"EMAILADDRESSVIEW_HEADER", "SYNCHRONISATION"},
            {"TRANSFER_INFO_1", "Reading the logs of the device"},
            {"TRANSFER_INFO_2", "Bringing the device settings up to date"},
            {"TRANSFER_INFO_3", "Sending the moves to the web service"},
            {"TRANSFER_INFO_4", "Satellite data"},
            {"TRANSFER_OK", "Transfer complete"},
            {"TRANSFER_INFO_REMOVE_DEVICE", "The transfer has ended: you can now take the device off its cable."},
            {"INFO_N_MOVES_STORED", "{0} moves were stored in your account." + longer},
            {"BUTTON_VIEW_MOVES_IN_PATHOVA", "See them on the scoreboard"},
        };
        for (const auto& [key, value] : grown) {
            const std::string open = std::string("<") + key + ">";
            const std::size_t from = text.find(open) + open.size();
            text.replace(from, text.find("</", from) - from, value);
        }
        return text;
    };
    for (const std::string longer : {"", " You can see them there at any time, from any computer or phone."}) {
        SCOPED_TRACE(longer);
        Localization texts;
        texts.loadText(table(longer));
        QtMainWindow window(texts, timers, centre, opener);
        window.attach(delegate);
        window.showTransferStep(0, true, false);
        for (int step = 1; step <= 4; ++step)
            window.showTransferStep(step, true, false);
        window.show();
        auto* page = dynamic_cast<QtTransferPage*>(window.page("TransferView"));
        ASSERT_TRUE(page);
        QtTransferPage& transfer = *page;
        const QRect words = transfer.deviceText().geometry().adjusted(0, 0, 0, transfer.deviceText().textHeight() -
                                                                                  transfer.deviceText().height());
        EXPECT_TRUE(!transfer.chargingBar().isVisible() ||
                    !transfer.chargingBar().geometry().intersects(words))
            << "the bar covers the device text";
        EXPECT_LE(words.bottom(), MainWindowLogic::kBodyHeight) << "the text runs off the page";
        if (longer.empty()) {
            EXPECT_TRUE(transfer.chargingBar().isVisible());
            EXPECT_TRUE(shot(window, "transfer_done_longer_texts"));
        }
    }
}
} // namespace tests_DesktopQt_shots_test_window_screenshots
