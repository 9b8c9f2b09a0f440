// The main window as the user sees it: empty, and the transfer page while
// a sync runs, after a failed load, when done, and in the satellite-only
// update. Fixture texts and record; the charge level is fixed.

#include "DesktopQt/WindowTestSupport.h"
#include "DesktopQt/support/Screenshots.h"
#include "DesktopQt/support/SecondLanguage.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Qt/QtPlatform.h"
#include "src/GUI/Qt/QtTransferPage.h"
#include "src/GUI/Zembrin2/Localization.h"

#include <gtest/gtest.h>

#include <cmath>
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

// Where a text's lines stand as they are drawn, in its parent's coordinates:
// beside a status icon they are centred in the text's room.
QRect drawnWords(QtTextView& text)
{
    const int top = text.y() + static_cast<int>(std::floor(text.textOrigin().y()));
    return QRect(text.x(), top, text.width(), text.textHeight() + 1);
}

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
        const QRect words = drawnWords(transfer.deviceText());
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
// The program's table in a second, longer language, with a charging device:
// the device text says over several lines whether the device may be taken
// off, centred beside its icon; the bar stands below its last line and stays
// on the page, while the sync runs and when it is done.
TEST_F(WindowShots, TransferPageInASecondLanguage)
{
    Localization german;
    ASSERT_TRUE(loadSecondLanguage(german));
    // The last step reported; none: the satellite-only update.
    const struct {
        const char* name;
        std::optional<int> lastStep;
        const char* removeText;
    } states[] = {
        {"transfer_running_second_language", 2, "noch nicht vom Computer."},
        {"transfer_done_second_language", 4, "jetzt vom Computer trennen."},
        {"transfer_satellites_only_second_language", std::nullopt, "noch nicht vom Computer."},
    };
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        QtMainWindow window(german, timers, centre, opener);
        window.attach(delegate);
        if (state.lastStep) {
            window.showTransferStep(0, true, false);
            for (int step = 1; step <= *state.lastStep; ++step)
                window.showTransferStep(step, true, false);
        } else {
            window.showSgeeSync();
        }
        window.show();
        auto* page = dynamic_cast<QtTransferPage*>(window.page("TransferView"));
        ASSERT_TRUE(page);
        QtTextView& text = page->deviceText();
        ASSERT_TRUE(text.plainText().contains(QString::fromUtf8(state.removeText))) << text.plainText().toStdString();
        const QRect words = drawnWords(text);
        ASSERT_TRUE(page->chargingBar().isVisible()) << "the charge of the device is not shown";
        EXPECT_FALSE(page->chargingBar().geometry().intersects(words))
            << "the bar (top " << page->chargingBar().y() << ") covers the device text (bottom " << words.bottom()
            << ")";
        EXPECT_LE(page->chargingBar().geometry().bottom(), MainWindowLogic::kBodyHeight);
        EXPECT_TRUE(shot(window, state.name));
    }
}

// The same language on a failure page: the settings step failed (the save
// refused), the sync went on, moves wait to be sent, and the device is
// charging. The error text and a four-line device text take the room the
// bar had; the bar is still drawn, below the last line of the device text
// and on the page.
TEST_F(WindowShots, TransferFailurePageInASecondLanguage)
{
    struct ChargingWithMovesWaiting : FixedDelegate {
        bool getCharging(std::function<void(int)> answer) override
        {
            answer(65);
            return true;
        }
        int getPendingMoveCount() override { return 2; }
    } charging;
    charging.record = delegate.record;
    Localization german;
    ASSERT_TRUE(loadSecondLanguage(german));
    QtMainWindow window(german, timers, centre, opener);
    window.attach(charging);
    window.showTransferStep(0, true, false);
    window.showTransferStep(1, true, false);
    window.showTransferStep(2, false, false);
    window.showTransferStep(3, true, false);
    window.showTransferStep(4, true, false);
    window.showTransferEnded(false);
    window.show();
    auto* page = dynamic_cast<QtTransferPage*>(window.page("TransferView"));
    ASSERT_TRUE(page);
    QtTextView& text = page->deviceText();
    ASSERT_GE(text.lineCount(), 4) << text.plainText().toStdString();
    const QRect words = drawnWords(text);
    const QRect error = drawnWords(page->errorText());
    EXPECT_FALSE(error.intersects(words)) << "the error text runs into the device text";
    ASSERT_TRUE(page->chargingBar().isVisible()) << "the charge of the device is not shown";
    EXPECT_EQ(page->chargingBar().labelText().toStdString(), "Wird geladen - 65 %");
    EXPECT_FALSE(page->chargingBar().geometry().intersects(words))
        << "the bar (top " << page->chargingBar().y() << ") covers the device text (bottom " << words.bottom()
        << ")";
    EXPECT_LE(words.bottom(), MainWindowLogic::kBodyHeight) << "the text runs off the page";
    EXPECT_LE(page->chargingBar().geometry().bottom(), MainWindowLogic::kBodyHeight);
    EXPECT_TRUE(shot(window, "transfer_failed_second_language"));
}
} // namespace tests_DesktopQt_shots_test_window_screenshots
