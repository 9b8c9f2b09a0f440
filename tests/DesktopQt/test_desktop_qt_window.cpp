// The Qt main window, run offscreen: it answers the delegate's show
// operations through MainWindowLogic and shows the transfer page; the
// header's buttons and language pop-up; the restored position.

#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Qt/QtPlatform.h"
#include "src/GUI/Qt/QtTransferPage.h"
#include "src/GUI/Zembrin2/Localization.h"

#include "DesktopQt/WindowTestSupport.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include <optional>
#include <string>
#include <vector>

namespace tests_DesktopQt_test_desktop_qt_window {
using namespace Zembrin;
using namespace DesktopQtTest;

namespace {

// Answers the window's queries from public fields each test sets, and records the header's
// requests in calls so clicks can be checked.
class FakeDelegate : public QtWindowDelegate {
public:
    std::optional<Synchronization> record;
    WindowPosition position;
    int charge = 63;
    int pending = 0;
    std::vector<std::string> calls;

    // An empty record stands for "no sync running"; the unplug check resets it to reach that case.
    const Synchronization* currentSync() override { return record ? &*record : nullptr; }
    bool getCharging(std::function<void(int)> answer) override
    {
        // The answer is given before returning, so the charge is there for the first drawing of
        // the transfer page ("CHARGING - 63 %").
        answer(charge);
        return true;
    }
    int getPendingMoveCount() override { return pending; }
    bool sgeeSyncWasCompleted() override { return false; }
    int sgeeSyncStatus() override { return 0; }
    // The only address the device text's link may open; the link click test compares the opener's
    // record with it.
    std::string scoreboardUrl() override { return "https://example.org/scoreboard"; }
    WindowPosition windowPos() override { return position; }
    void showHelp() override { calls.push_back("showHelp"); }
    void showSettings() override { calls.push_back("showSettings"); }
    void changeLanguage(const std::string& name) override { calls.push_back("changeLanguage " + name); }
};

// Holds the objects every window needs. Each test builds its own QtMainWindow from them and
// attaches the delegate.
struct DesktopQtWindow : ::testing::Test {
    Localization texts;
    QtTimers timers;
    LocalNotificationCenter centre;
    RecordingOpener opener;
    FakeDelegate delegate;

    void SetUp() override
    {
        useSourceImages();
        // kTexts supplies the English and Suomi strings the expectations compare against, such as
        // "Help" and "Ohje".
        texts.loadText(kTexts);
    }
};

} // namespace

TEST_F(DesktopQtWindow, ShowsTheTransferPageAndAnswersTheShowTableThroughTheWindow)
{
    QtMainWindow window(texts, timers, centre, opener);
    window.attach(delegate);
    EXPECT_EQ(window.width(), 370);
    EXPECT_EQ(window.height(), 85 + 340 + 25);
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    // Offscreen no compositor runs: opaque.
    EXPECT_FALSE(window.translucent());
    EXPECT_EQ(window.activeViewName(), "");
    EXPECT_EQ(window.shownPage(), nullptr);

    {
        // No instructions page yet: the ERROR, and the window opens with
        // header and footer only.
        CapturedErrors errors;
        // No instructions page is registered, so this logs an error. The window is still brought
        // forward, with no page shown.
        window.showInstructionsView(0, false, false);
        EXPECT_TRUE(errors.has("MainWindow: page InstructionsView is not in this build"));
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(window.shownPage(), nullptr);
    }
    window.hide();

    // The transfer page reads the device name and stored move count through currentSync, so the
    // record must be set before the first step is shown.
    delegate.record = Synchronization{};
    delegate.record->deviceName = "Vaskel Mirel";
    delegate.record->storedMoveCount = 3;
    window.showTransferStep(0, true, false);
    EXPECT_TRUE(window.isVisible()) << "step 0 brings the window forward";
    EXPECT_EQ(window.activeViewName(), "TransferView");
    auto* page = dynamic_cast<QtTransferPage*>(window.shownPage());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page, window.page("TransferView"));
    EXPECT_EQ(page->header().text().toStdString(), " MIREL SYNC");
    // Step 1's result starts at 0% before any progress arrives.
    EXPECT_EQ(page->stepResult(1).plainText().toStdString(), "0%");
    EXPECT_EQ(page->deviceText().plainText().toStdString(), "Do not remove the device.");
    // Step 2's text stays hidden until step 1 has a result.
    EXPECT_TRUE(page->stepText(2).isHidden());
    // The level arrived and is drawn.
    EXPECT_FALSE(page->chargingBar().isHidden());
    EXPECT_EQ(page->chargingBar().labelText().toStdString(), "CHARGING - 63 %");

    window.hide();
    // Only step 1's percentage changes. The window stays hidden, unlike a step change.
    window.showTransferStepProgress(45);
    EXPECT_FALSE(window.isVisible()) << "progress does not bring the window forward";
    EXPECT_EQ(page->stepResult(1).plainText().toStdString(), "45%");
    // A successful step 1 turns its result into "- OK" and reveals step 2 at 0%.
    window.showTransferStep(1, true, false);
    EXPECT_EQ(page->stepResult(1).plainText().toStdString(), "- OK");
    EXPECT_FALSE(page->stepText(2).isHidden());
    EXPECT_EQ(page->stepResult(2).plainText().toStdString(), "0%");

    {
        // Pages of later issues: the ERROR, and the transfer page stays.
        CapturedErrors errors;
        // The button only forwards to the delegate. Showing the page is a separate call, and it
        // fails because the settings page is not registered in this build.
        window.topView().settingsButton().click();
        EXPECT_EQ(delegate.calls, (std::vector<std::string>{"showSettings"}));
        window.showSettingsView();
        EXPECT_TRUE(errors.has("MainWindow: page SettingsView is not in this build"));
        window.showDiagnosticsView();
        EXPECT_TRUE(errors.has("MainWindow: page DiagnosticsView is not in this build"));
        // Failed page switches leave the transfer page active and shown.
        EXPECT_EQ(window.activeViewName(), "TransferView");
        EXPECT_EQ(window.shownPage(), page);
    }
    window.topView().helpButton().click();
    EXPECT_EQ(delegate.calls.back(), "showHelp");

    // An unplug during step 2 marks it failed and redraws.
    delegate.record.reset();
    window.deviceDisconnected();
    EXPECT_EQ(page->stepResult(2).plainText().toStdString(), "- Failed");
    EXPECT_EQ(window.activeViewName(), "TransferView");
}

TEST_F(DesktopQtWindow, StepOneFailureAndTheDeviceTextLink)
{
    QtMainWindow window(texts, timers, centre, opener);
    window.attach(delegate);
    delegate.record = Synchronization{};
    delegate.record->deviceName = "Mirel";
    delegate.record->storedMoveCount = 2;
    window.showTransferStep(0, true, false);
    // A failed step 1 ends the transfer. Step 2's text and result stay hidden, and the device text
    // names the device it could not read.
    window.showTransferStep(1, false, false);
    window.showTransferEnded(false);
    auto* page = dynamic_cast<QtTransferPage*>(window.shownPage());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->stepResult(1).plainText().toStdString(), "- Failed");
    EXPECT_EQ(page->deviceText().plainText().toStdString(), "Could not read Mirel.");
    EXPECT_TRUE(page->stepText(2).isHidden());
    EXPECT_TRUE(page->stepResult(2).isHidden());

    // A whole sync: the device text ends with the scoreboard link, which
    // goes to the browser.
    window.showTransferStep(0, true, false);
    for (int step = 1; step <= 4; ++step)
        window.showTransferStep(step, true, false);
    EXPECT_EQ(page->deviceText().plainText().toStdString(), "You may remove the device.\n2 moves stored. View them");
    const QImage image = page->deviceText().grab().toImage();
    // linkColumns finds the link's drawn span in the grabbed image. Exactly one span is expected,
    // and the click lands in its middle, 4 pixels below the row linkRow reports.
    const auto links = linkColumns(image);
    ASSERT_EQ(links.size(), 1u);
    const int row = linkRow(image, links[0].first, links[0].second);
    click(page->deviceText(), QPoint((links[0].first + links[0].second) / 2, row + 4));
    EXPECT_EQ(opener.opened, (std::vector<std::string>{"https://example.org/scoreboard"}));
}

TEST_F(DesktopQtWindow, HeaderRetitlesOnLanguageChangeAndBuildsThePopupOnce)
{
    QtMainWindow window(texts, timers, centre, opener);
    window.attach(delegate);
    QtTopView& top = window.topView();
    EXPECT_EQ(top.helpButton().text().toStdString(), "Help");
    EXPECT_EQ(top.settingsButton().text().toStdString(), "Settings");
    EXPECT_EQ(top.helpButton().titleColor(), QColor(Qt::white));

    // The language changes before the pop-up exists, so the pop-up is built with Suomi already
    // current.
    texts.setCurrentLanguage("Suomi");
    (void)window.grab(); // the header's first drawing builds the pop-up
    QComboBox& popup = top.languagePopup();
    ASSERT_EQ(popup.count(), 2);
    EXPECT_EQ(popup.itemText(0).toStdString(), "English");
    EXPECT_EQ(popup.currentText().toStdString(), "Suomi");

    // The button titles are checked only after the language-change notification is posted.
    centre.post(kLanguageChanged);
    EXPECT_EQ(top.helpButton().text().toStdString(), "Ohje");
    EXPECT_EQ(top.settingsButton().text().toStdString(), "Asetukset");

    // Choosing an entry only asks the delegate to change language. The pop-up is not rebuilt on
    // the next drawing, so it keeps 2 entries.
    emit popup.activated(0);
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"changeLanguage English"}));
    (void)window.grab();
    EXPECT_EQ(popup.count(), 2) << "built once";
}

TEST_F(DesktopQtWindow, PositionIsRestoredFromTheSettings)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const int width = screen->geometry().width();
    const int height = screen->geometry().height();
    struct Case {
        double x, y;
        bool moved;
        QPoint at;
    };
    // Stored y counts up from the bottom, so height - 60 places the top 60 pixels down. A point
    // past the screen on either axis resets to (5, 5). A zero or negative coordinate leaves the
    // window where it was built.
    const Case cases[] = {
        {50, static_cast<double>(height - 60), true, QPoint(50, 60)}, // y counts up from the bottom
        {static_cast<double>(width + 1), 100, true, QPoint(5, 5)},   // beyond: top-left, 5 in
        {100, static_cast<double>(height + 1), true, QPoint(5, 5)},
        {0, 0, false, QPoint()},
        {-4, 200, false, QPoint()},
    };
    for (const Case& c : cases) {
        QtMainWindow window(texts, timers, centre, opener);
        // Taken before attach, because attach is where the stored position is applied.
        const QPoint before = window.pos();
        delegate.position = {c.x, c.y};
        window.attach(delegate);
        EXPECT_EQ(window.pos(), c.moved ? c.at : before) << c.x << "," << c.y;
        if (c.moved) {
            // originX keeps the stored x only when both coordinates are on the screen. With x 100
            // but y beyond the height, it is 5.0 as well.
            EXPECT_EQ(window.originX(), c.x <= width && c.y <= height ? c.x : 5.0);
        }
    }
}

TEST_F(DesktopQtWindow, LongTransferTextsWrapAndGrowWithoutCuttingOrOverlapping)
{
    // Texts as long as a German table's.
    texts.loadText(R"(<Localization><Language name="English">
      <EMAILADDRESSVIEW_HEADER>SYNCHRONISIEREN</EMAILADDRESSVIEW_HEADER>
      <TRANSFER_INFO_1>Die Daten des Geräts werden gelesen</TRANSFER_INFO_1>
      <TRANSFER_INFO_2>Die Einstellungen des Geräts werden aktualisiert</TRANSFER_INFO_2>
      <TRANSFER_INFO_3>Die Trainingseinheiten werden an Pathova gesendet</TRANSFER_INFO_3>
      <TRANSFER_INFO_4>Die Satellitendaten werden aktualisiert</TRANSFER_INFO_4>
      <TRANSFER_OK>Erfolgreich abgeschlossen</TRANSFER_OK>
      <TRANSFER_FAILED>Fehlgeschlagen</TRANSFER_FAILED>
      <TRANSFER_FAILED_3>Die Trainingseinheiten konnten nicht an Pathova gesendet werden. Bitte prüfen Sie Ihre Internetverbindung und versuchen Sie es später noch einmal.</TRANSFER_FAILED_3>
      <TRANSFER_FAILED_DATA_WILL_BE_SENT_LATER>Sie werden später gesendet.</TRANSFER_FAILED_DATA_WILL_BE_SENT_LATER>
      <INFO_MOVES_PENDING>{0} Trainingseinheiten warten darauf, gesendet zu werden.</INFO_MOVES_PENDING>
      <TRANSFER_INFO_REMOVE_DEVICE>Sie können das Gerät jetzt entfernen.</TRANSFER_INFO_REMOVE_DEVICE>
      <TRANSFER_INFO_DONT_REMOVE_DEVICE>Entfernen Sie das Gerät nicht.</TRANSFER_INFO_DONT_REMOVE_DEVICE>
    </Language></Localization>)");
    QtMainWindow window(texts, timers, centre, opener);
    // A nonzero pending count brings the INFO_MOVES_PENDING line into the device text, lengthening
    // the page further.
    delegate.pending = 4;
    window.attach(delegate);
    delegate.record = Synchronization{};
    delegate.record->deviceName = "Mirel";
    window.showTransferStep(0, true, false);
    window.showTransferStep(1, true, false);
    window.showTransferStep(2, true, false);
    // Step 3 fails, so the long TRANSFER_FAILED_3 error text is shown as well.
    window.showTransferStep(3, false, false);
    auto* page = dynamic_cast<QtTransferPage*>(window.shownPage());
    ASSERT_NE(page, nullptr);

    std::vector<QtTextView*> texts{&page->stepText(1), &page->stepText(2), &page->stepText(3),
                                   &page->errorText(), &page->deviceText()};
    ASSERT_GT(page->stepText(2).textHeight(), 24) << "the long step text wraps";
    int previousBottom = 0;
    // Listed top to bottom, each text must be tall enough for its own lines, start no higher than
    // the previous one's bottom, and end inside the page.
    for (QtTextView* text : texts) {
        SCOPED_TRACE(text->plainText().toStdString());
        ASSERT_FALSE(text->isHidden());
        EXPECT_GE(text->height(), text->textHeight()) << "cut";
        EXPECT_GE(text->y(), previousBottom) << "overlaps the text above";
        EXPECT_LE(text->geometry().bottom(), page->height());
        previousBottom = text->geometry().bottom();
    }
    // Each step's result stays level with the top of its step text, however many lines that text
    // wraps to.
    for (unsigned step = 1; step <= 3; ++step)
        EXPECT_EQ(page->stepResult(step).geometry().top(), page->stepText(step).geometry().top());
    EXPECT_LE(page->chargingBar().geometry().bottom(), page->height());
}

TEST_F(DesktopQtWindow, HeaderTakesTheLanguageSetBeforeTheWindowIsAttached)
{
    // The program builds the window first, then reads the settings and sets
    // their language, then attaches the window.
    QtMainWindow window(texts, timers, centre, opener);
    EXPECT_EQ(window.topView().helpButton().text().toStdString(), "Help");
    // Set after the window is built but before attach, so attach itself must retitle the header
    // buttons.
    texts.setCurrentLanguage("Suomi");
    window.attach(delegate);
    EXPECT_EQ(window.topView().helpButton().text().toStdString(), "Ohje");
    EXPECT_EQ(window.topView().settingsButton().text().toStdString(), "Asetukset");
}
} // namespace tests_DesktopQt_test_desktop_qt_window
