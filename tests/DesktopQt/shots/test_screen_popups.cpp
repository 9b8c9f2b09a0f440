// The header's menu and the language list as the X server shows them: open
// over the main window, read from the whole screen by xwd (outside the
// program, as a user's screenshot reads it), before and after the sign-in
// page's web view was made. No compositor and no window manager run under
// the virtual display.

#include "DesktopQt/WindowTestSupport.h"
#include "DesktopQt/support/SanitizerBuild.h"
#include "DesktopQt/support/Screenshots.h"
#include "Desktop/DesktopTestSupport.h"
#include "Tarvo/REST/Pathova.h"
#include "src/GUI/Qt/QtAuthenticationPage.h"
#include "src/GUI/Qt/QtMainMenu.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Qt/QtPlatform.h"
#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/NetworkUtilities.h"
#include "src/GUI/Zembrin2/Utils.h"
#include "support/SignInSite.h"
#include "support/WebStandIn.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QWindow>

#include <cstdlib>
#include <string>

namespace tests_DesktopQt_shots_test_screen_popups {
using namespace Zembrin;
using namespace DesktopQtTest;

namespace {

const char* const kPopupTexts = R"(<Localization>
  <Language name="English" ascii_name="English">
    <BUTTON_HELP>Help</BUTTON_HELP>
    <MAIN_MENU_SETTINGS>Settings</MAIN_MENU_SETTINGS>
    <MAIN_MENU_OPENINSTRUCTIONS>Open Zembrin</MAIN_MENU_OPENINSTRUCTIONS>
    <MAIN_MENU_OPTION_SYNCHRONIZE>Synchronize</MAIN_MENU_OPTION_SYNCHRONIZE>
    <MAIN_MENU_FORCE_FW_UPDATE>Update the firmware</MAIN_MENU_FORCE_FW_UPDATE>
    <MAIN_MENU_QUIT>Quit</MAIN_MENU_QUIT>
  </Language>
  <Language name="Suomi" ascii_name="Suomi"/>
  <Language name="Svenska" ascii_name="Svenska"/>
</Localization>)";

using DesktopQtTest::kSanitizerBuild;

class SiteHost : public SignInViewHost {
public:
    std::string url;
    std::string signInUrl() override { return url; }
    int serverEnvironment() override { return Pathova::Localhost; }
    void showEmailAddressView() override {}
    void startSyncWithEmailAddressAndUserKey(const std::string&, const std::string&) override {}
    void openInBrowser(const std::string&) override {}
};

class NoMenuHost : public MainMenuHost {
public:
    void showInstructions(bool) override {}
    void startSync(bool) override {}
    void showFirmwareUpdateIntro(bool) override {}
    void quit() override {}
};

void settle(int rounds = 10)
{
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool waitExposed(QWidget& widget)
{
    QElapsedTimer clock;
    clock.start();
    while (!(widget.windowHandle() && widget.windowHandle()->isExposed())) {
        if (clock.elapsed() > 10000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    settle();
    return true;
}

// The screen's pixels in `area` (global coordinates), read by xwd once the
// X server has taken every drawing request of the program; a null image
// and `error` when it could not be read.
QImage screenArea(const QRect& area, std::string& error)
{
    for (const char* tool : {"xwd", "xwdtopnm"}) {
        if (QStandardPaths::findExecutable(tool).isEmpty()) {
            error = std::string(tool) + " is missing (scripts/setup installs x11-apps and netpbm)";
            return {};
        }
    }
    QGuiApplication::sync();
    QProcess reader;
    reader.start("sh", {"-c", "xwd -root -silent | xwdtopnm"});
    if (!reader.waitForFinished(30000) || reader.exitCode() != 0) {
        error = "xwd -root | xwdtopnm failed: " + reader.readAllStandardError().toStdString();
        return {};
    }
    QImage screen;
    if (!screen.loadFromData(reader.readAllStandardOutput(), "PPM")) {
        error = "xwdtopnm gave no readable image";
        return {};
    }
    if (!screen.rect().contains(area)) {
        error = "the pop-up is not wholly on the screen";
        return {};
    }
    return screen.copy(area).convertToFormat(QImage::Format_ARGB32);
}

// The share of the pixels, in per cent, that are lighter than a dark grey:
// a pop-up that reached the screen as a black box has none.
double lightPercent(const QImage& image)
{
    std::int64_t light = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            light += qGray(image.pixel(x, y)) > 96;
    return image.isNull() ? 0.0 : 100.0 * double(light) / double(image.width() * image.height());
}

struct PopupShot {
    QImage image;
    std::string error;
};

PopupShot headerMenuOnScreen(QtMainWindow& window, QtMainMenu& menu)
{
    PopupShot shot;
    // As the user opens it: a click on the logo.
    window.topView().menuButton().click();
    if (!waitExposed(menu.menu())) {
        shot.error = "the menu was never shown";
        return shot;
    }
    shot.image = screenArea(menu.menu().geometry(), shot.error);
    menu.menu().hide();
    settle();
    return shot;
}

PopupShot languageListOnScreen(QtMainWindow& window)
{
    PopupShot shot;
    QComboBox& popup = window.topView().languagePopup();
    popup.showPopup();
    QWidget* list = popup.view()->window();
    if (!waitExposed(*list)) {
        shot.error = "the list was never shown";
        return shot;
    }
    shot.image = screenArea(list->frameGeometry(), shot.error);
    popup.hidePopup();
    settle();
    return shot;
}

void expectOnScreen(const PopupShot& shot, const std::string& golden)
{
    ASSERT_FALSE(shot.image.isNull()) << golden << ": " << shot.error;
    // Measured: the menu 98 % light, the language list (light on dark,
    // the current language highlighted) 37 %.
    EXPECT_GT(lightPercent(shot.image), 5.0) << golden << ": the pop-up reached the screen as a dark box";
    EXPECT_TRUE(Screenshots::matchesGolden(shot.image, golden));
}

} // namespace

TEST(ScreenPopups, HeaderMenuAndLanguageListOverTheWindowBeforeAndAfterTheWebView)
{
    if (kSanitizerBuild)
        GTEST_SKIP() << "the web engine (Chromium) is not built with the sanitizer";
    useSourceImages();
    Localization texts;
    texts.loadText(kPopupTexts);
    QtTimers timers;
    LocalNotificationCenter centre;
    QtMainThreadDispatcher dispatcher;
    WebHeadProbe probe(dispatcher);
    DesktopTest::FixedReachability reachability;
    RecordingOpener opener;
    FixedDelegate delegate;
    TestSupport::WebStandIn site;
    TestSupport::SignInSite signIn(site, TARVO_APP_KEY, "ann@example.org", "Key0001");
    SiteHost host;
    host.url = site.baseUrl() + "/auth?client_id=" + TARVO_APP_KEY;
    ::setenv(kSiteUrlVariable, site.baseUrl().c_str(), 1);
    struct Unset {
        ~Unset() { ::unsetenv(kSiteUrlVariable); }
    } unset;

    QtMainWindow window(texts, timers, centre, opener);
    auto* page = new QtAuthenticationPage(texts, host, probe, reachability, timers);
    window.addPage(page);
    NoMenuHost menuHost;
    QtMainMenu menu(texts, centre, menuHost, QtMainMenu::Tray::Never);
    menu.attachButton(window.topView().menuButton());
    menu.populate();
    window.attach(delegate);
    window.move(40, 40);
    window.show();
    ASSERT_TRUE(waitExposed(window));

    {
        SCOPED_TRACE("before the web view was made");
        expectOnScreen(headerMenuOnScreen(window, menu), "screen_header_menu");
        expectOnScreen(languageListOnScreen(window), "screen_language_list");
    }

    // The sign-in page's web view made, its page shown by the engine.
    window.showPathovaAuthenticationView();
    QElapsedTimer clock;
    clock.start();
    using State = PathovaAuthenticationView::State;
    while (page->signInView().state() != State::PageShown && clock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(page->signInView().state(), State::PageShown);
    ASSERT_TRUE(page->webView());
    settle(50);

    {
        SCOPED_TRACE("after the web view was made");
        // The same pixels as before.
        expectOnScreen(headerMenuOnScreen(window, menu), "screen_header_menu");
        expectOnScreen(languageListOnScreen(window), "screen_language_list");
    }
    window.detach();
}
} // namespace tests_DesktopQt_shots_test_screen_popups
