// The sign-in page as the user sees it: the main window on the sign-in page
// showing the stand-in's sign-in site, drawn by the real web engine.
//
// The web engine's own drawing is not in the shot (the shots are drawn
// without OpenGL, which the engine needs); the engine's drawing of the page
// is compared with its own golden by tests/DesktopWeb, where it draws.

#include "DesktopQt/WindowTestSupport.h"
#include "DesktopQt/support/SanitizerBuild.h"
#include "DesktopQt/support/Screenshots.h"
#include "Desktop/DesktopTestSupport.h"
#include "src/GUI/Qt/QtAuthenticationPage.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Qt/QtPlatform.h"
#include "src/GUI/Qt/QtWebModule.h"
#include "src/GUI/Qt/QtWebView.h"
#include "Tarvo/REST/Pathova.h"
#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/NetworkUtilities.h"
#include "support/SignInSite.h"

#include "src/GUI/Zembrin2/Utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>

namespace tests_DesktopQt_shots_test_sign_in_screenshots {
namespace {

// The engine's scheme and settings go in before the program's main makes
// the application object.
const bool kEnginePrepared = [] {
    // No GPU under the virtual display; without OpenGL the engine's widget
    // needs Qt Quick's software drawing to start at all.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    qputenv("QT_QUICK_BACKEND", "software");
    Zembrin::prepareWebEngine();
    return true;
}();

class SiteHost : public Zembrin::SignInViewHost {
public:
    std::string url;
    int leftToConnect = 0;
    int handedOver = 0;
    std::string signInUrl() override { return url; }
    int serverEnvironment() override { return Pathova::Localhost; }
    void showEmailAddressView() override { ++leftToConnect; }
    void startSyncWithEmailAddressAndUserKey(const std::string&, const std::string&) override { ++handedOver; }
    void openInBrowser(const std::string&) override {}
};

using DesktopQtTest::kSanitizerBuild;

} // namespace

TEST(SignInScreenshots, TheSignInPage)
{
    if (kSanitizerBuild)
        GTEST_SKIP() << "the web engine (Chromium) is not built with the sanitizer";
    ASSERT_TRUE(kEnginePrepared);
    DesktopQtTest::useSourceImages();
    TestSupport::WebStandIn site;
    TestSupport::SignInSite signIn(site, TARVO_APP_KEY, "ann@example.org", "Key0001");
    SiteHost host;
    host.url = site.baseUrl() + "/auth?client_id=" + TARVO_APP_KEY;
    // The sign-in site is the stand-in's: the page stays on its origin.
    ::setenv(Zembrin::kSiteUrlVariable, site.baseUrl().c_str(), 1);
    struct Unset {
        ~Unset() { ::unsetenv(Zembrin::kSiteUrlVariable); }
    } unset;

    Zembrin::Localization texts;
    texts.loadFile(std::string(TARVO_SOURCE_DIR) + "/src/GUI/resources/Localization.xml");
    Zembrin::QtTimers timers;
    Zembrin::LocalNotificationCenter centre;
    Zembrin::QtMainThreadDispatcher dispatcher;
    Zembrin::WebHeadProbe probe(dispatcher);
    DesktopTest::FixedReachability reachability;
    DesktopQtTest::RecordingOpener opener;
    DesktopQtTest::FixedDelegate fixed;
    Zembrin::QtMainWindow window(texts, timers, centre, opener);
    auto* page = new Zembrin::QtAuthenticationPage(texts, host, probe, reachability, timers);
    window.addPage(page);
    window.attach(fixed);
    window.show();
    // The engine starts with the first sign-in, not with the program.
    EXPECT_FALSE(page->webView());
    window.showPathovaAuthenticationView();
    ASSERT_EQ(window.shownPage(), page);

    QElapsedTimer clock;
    clock.start();
    using State = Zembrin::PathovaAuthenticationView::State;
    while (page->signInView().state() != State::PageShown && clock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(page->signInView().state(), State::PageShown);
    EXPECT_EQ(host.leftToConnect, 0);
    // The engine draws the zoomed page a moment after it has loaded.
    for (int i = 0; i < 100; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The shots are drawn without OpenGL, and without it the engine draws
    // nothing: its area is masked, and the shot shows the page around it
    // (where the page stands in the window, the loading animation gone).
    QImage shot = Screenshots::renderWindow(window);
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(page->webView());
    const QRect web(page->mapTo(&window, page->webArea().topLeft()), page->webArea().size());
    QPainter(&shot).fillRect(web, QColor(128, 128, 128));
    EXPECT_TRUE(Screenshots::matchesGolden(shot, "sign_in_page"));

    // A hand-over that a frame of the page tried: the page says below the
    // sign-in page why nothing happened.
    Zembrin::WebNavigation fromAFrame;
    fromAFrame.address = "pathova://authorized?email=ann%40example.org&userkey=Key0001";
    fromAFrame.mainFrame = false;
    fromAFrame.initiator = host.url;
    EXPECT_FALSE(page->signInView().webViewClient().navigationRequested(fromAFrame));
    page->refresh();
    ASSERT_TRUE(page->refusalText());
    EXPECT_EQ(host.handedOver, 0);
    shot = Screenshots::renderWindow(window);
    const QRect smaller(page->mapTo(&window, page->webArea().topLeft()), page->webArea().size());
    QPainter(&shot).fillRect(smaller, QColor(128, 128, 128));
    EXPECT_TRUE(Screenshots::matchesGolden(shot, "sign_in_page_refused_hand_over"));
    window.detach();
}
TEST(SignInScreenshots, TheSignInPageWithoutTheWebModule)
{
    DesktopQtTest::useSourceImages();
    SiteHost host;
    host.url = "http://127.0.0.1:9/auth";
    Zembrin::Localization texts;
    texts.loadFile(std::string(TARVO_SOURCE_DIR) + "/src/GUI/resources/Localization.xml");
    Zembrin::QtTimers timers;
    Zembrin::LocalNotificationCenter centre;
    DesktopTest::QueueDispatcher dispatcher;
    DesktopTest::ScriptedHeadProbe probe(dispatcher);
    probe.statuses[host.url] = 200;
    DesktopTest::FixedReachability reachability;
    DesktopQtTest::RecordingOpener opener;
    DesktopQtTest::FixedDelegate fixed;
    Zembrin::QtMainWindow window(texts, timers, centre, opener);
    // This program links the engine: the page is given a module that is not
    // there, as an installation that lost it has.
    auto* page = new Zembrin::QtAuthenticationPage(texts, host, probe, reachability, timers, nullptr,
                                                   [](QWidget* parent, std::string& error) {
                                                       return Zembrin::makeWebWidgetFromModule(
                                                           "/nonexistent/zembrin2-web.so", parent, error);
                                                   });
    window.addPage(page);
    window.attach(fixed);
    window.show();
    window.showPathovaAuthenticationView();
    dispatcher.runFor(std::chrono::milliseconds(0));
    ASSERT_EQ(page->signInView().state(), Zembrin::PathovaAuthenticationView::State::Unavailable);
    EXPECT_EQ(host.leftToConnect, 0);
    const QImage shot = Screenshots::renderWindow(window);
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(Screenshots::matchesGolden(shot, "sign_in_page_without_web_module"));
    window.detach();
}
} // namespace tests_DesktopQt_shots_test_sign_in_screenshots
