// Signing in through the real web page: the Qt sign-in page with the real
// web engine shows the stand-in's sign-in site (plain http), and a script
// presses its buttons as a user would. Behind it the delegate and the real
// bridge run the real engine against the simulated wrist computer and the
// stand-in web service (the walkthrough's rig of Desktop/SyncWalkthrough.h),
// with no user stored yet: a good hand-over stores the user and syncs, a
// refusal goes back to the connect page, and a hand-over address that a
// frame or a second site sends is stopped without storing anything.
//
// Runs under an X server (xvfb-run -a), the engine without its GPU process.

#include "Desktop/SyncWalkthrough.h"
#include "Tarvo/Common/SecretMask.h"
#include "src/GUI/Qt/QtAuthenticationPage.h"
#include "src/GUI/Qt/QtPlatform.h"
#include "src/GUI/Qt/QtTsanSuppressions.h"
#include "src/GUI/Qt/QtWebModule.h"
#include "src/GUI/Qt/QtWebView.h"
#include "src/GUI/Zembrin2/DelegatePageHost.h"
#include "src/GUI/Zembrin2/NetworkUtilities.h"
#include "src/GUI/Zembrin2/UpdateCheck.h"
#include "support/SignInSite.h"
#include "DesktopQt/support/Screenshots.h"
#include "DesktopWeb/WebEngineRun.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWebEngineSettings>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

namespace tests_DesktopWeb_test_desktop_web {
using namespace DesktopTest;
using MirelFullSyncTest::kEmail;
using MirelFullSyncTest::kSerial;
using MirelFullSyncTest::kUserKey;
using TestSupport::SignInSite;
using TestSupport::StandInReply;
using TestSupport::WebStandIn;

namespace {

using WebEngineRun::kSanitizerSkip;
using WebEngineRun::skipUnderSanitizer;

constexpr auto kPageLimit = std::chrono::seconds(60);

// The page's web view as the model drives it, with every navigation the
// engine asked about and the answer it got kept.
class WatchedWebView : public Zembrin::WebView, private Zembrin::WebViewClient {
public:
    explicit WatchedWebView(Zembrin::QtWebView& view) : mView(view) {}

    struct Asked {
        Zembrin::WebNavigation navigation;
        bool allowed = false;
    };
    std::vector<Asked> asked;
    int failures = 0;

    void setClient(Zembrin::WebViewClient* client) override
    {
        mClient = client;
        mView.setClient(client ? this : nullptr);
    }
    void load(const Zembrin::WebRequest& request) override
    {
        requests.push_back(request);
        mView.load(request);
    }
    void stop() override { mView.stop(); }
    void setZoomFactor(double factor) override { mView.setZoomFactor(factor); }
    std::vector<Zembrin::WebRequest> requests;

    std::string describe() const
    {
        std::string out = "failures " + std::to_string(failures) + "; asked:";
        for (const Asked& a : asked)
            out += "\n  " + a.navigation.address + (a.navigation.mainFrame ? " main" : " frame") + " from " +
                   a.navigation.initiator + (a.allowed ? " allowed" : " declined");
        return out;
    }

    // The first navigation to an address beginning with `prefix`.
    const Asked* find(const std::string& prefix) const
    {
        for (const Asked& a : asked)
            if (a.navigation.address.rfind(prefix, 0) == 0)
                return &a;
        return nullptr;
    }

private:
    bool navigationRequested(const Zembrin::WebNavigation& navigation) override
    {
        const bool allowed = mClient && mClient->navigationRequested(navigation);
        asked.push_back({navigation, allowed});
        return allowed;
    }
    void loadFinished() override
    {
        if (mClient)
            mClient->loadFinished();
    }
    void loadFailed(bool cancelled) override
    {
        ++failures;
        if (mClient)
            mClient->loadFailed(cancelled);
    }

    Zembrin::QtWebView& mView;
    Zembrin::WebViewClient* mClient = nullptr;
};

// The walkthrough's window with the sign-in page registered: the delegate's
// calls to show it or to go back to the connect page reach the logic as the
// Qt window forwards them.
class SignInWindow : public TransferPageWindow {
public:
    using TransferPageWindow::TransferPageWindow;
    Zembrin::QtAuthenticationPage* page = nullptr;

    void showPathovaAuthenticationView() override
    {
        RecordingWindows::showPathovaAuthenticationView();
        logic.showPathovaAuthenticationView();
        page->refresh();
    }
    void showConnectToPathovaView(bool firmwareUpdated) override
    {
        RecordingWindows::showConnectToPathovaView(firmwareUpdated);
        logic.showConnectToPathovaView(firmwareUpdated);
    }
};

struct WebSignIn : SyncWalkthrough {
    // The web service's sign-in site, and a second site the page may lead to.
    WebStandIn site;
    WebStandIn otherSite;
    std::unique_ptr<SignInSite> signInSite;
    // Where the site's Sign in hands the user over.
    std::string handOverPrefix = SignInSite::kAppHandOver;
    SignInWindow* signInWindow = nullptr;

    Zembrin::QtTimers qtTimers;
    std::unique_ptr<Zembrin::WebHeadProbe> probe;
    FixedReachability reachability;
    Zembrin::QtWebView* view = nullptr;
    std::unique_ptr<WatchedWebView> watched;
    std::unique_ptr<Zembrin::QtAuthenticationPage> page;
    ManualTimers updateClock;
    std::unique_ptr<Zembrin::UpdateCheck> updateCheck;
    std::unique_ptr<Zembrin::DelegatePageHost> pageHost;
    std::string file;

    class NoFeed : public Zembrin::FeedFetcher {
    public:
        void fetch(const std::string&, std::function<void(std::optional<std::string>)>) override {}
    } feed;

    void SetUp() override
    {
        if (skipUnderSanitizer())
            GTEST_SKIP() << kSanitizerSkip;
        Tarvo::clearRegisteredSecrets();
        texts.loadFile(std::string(TARVO_SOURCE_DIR) + "/src/GUI/resources/Localization.xml");
        rig.mirel->setAreas(MirelFullSyncTest::kSyncAreas);
        ASSERT_NO_FATAL_FAILURE(rig.prepare());
        // No user yet: the device must be signed in first.
        file = home.path + "/Settings.xml";
        settings = std::make_unique<Zembrin::Settings>(file);
        ASSERT_FALSE(settings->getUserForDevice(kSerial));
        auto owned = std::make_unique<SignInWindow>(texts, *settings);
        signInWindow = owned.get();
        window = std::move(owned);

        signInSite = std::make_unique<SignInSite>(site, TARVO_APP_KEY, kEmail, kUserKey, handOverPrefix);
        const std::string handOver = signInSite->handOverAddress();
        // A frame of the sign-in page, and a page of a second site, that
        // send the browser to the hand-over address themselves.
        site.on("GET", "/frame", StandInReply::redirect(302, handOver));
        otherSite.on("GET", "/next", StandInReply::redirect(302, handOver));
        // A frame of another site over the whole page, whose link leads
        // the top-level page to the hand-over address when clicked.
        otherSite.on("GET", "/top-link",
                     StandInReply::text(200,
                                        "<html><body style='margin:0'><a id='go' target='_top' href='" + handOver +
                                            "' style='display:block;width:100vw;height:100vh'>go</a></body></html>",
                                        "text/html"));
        ::setenv(Zembrin::kSiteUrlVariable, site.baseUrl().c_str(), 1);

        probe = std::make_unique<Zembrin::WebHeadProbe>(dispatcher);
        view = new Zembrin::QtWebView;
        watched = std::make_unique<WatchedWebView>(*view);
        start();
        // The satellite file is where the last step takes it from.
        ASSERT_FALSE(bridge->downloadSgee()) << logText();
        updateCheck = std::make_unique<Zembrin::UpdateCheck>(updateClock, feed, urls, "https://updates.invalid/feed.json",
                                                             "1.0.0", [] {});
        pageHost = std::make_unique<Zembrin::DelegatePageHost>(*delegate, *updateCheck, texts);
        page = std::make_unique<Zembrin::QtAuthenticationPage>(texts, *pageHost, view, watched.get(), *probe,
                                                               reachability, qtTimers);
        signInWindow->page = page.get();
        window->logic.registerPage(page->model());
        page->show();
    }

    void TearDown() override
    {
        SyncWalkthrough::TearDown();
        page.reset();
        ::unsetenv(Zembrin::kSiteUrlVariable);
        Tarvo::clearRegisteredSecrets();
    }

    // Runs the main thread (the walkthrough's queue and Qt's events) until
    // `done` holds.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        return runMainThreadUntil(done, limit, [this] {
            dispatcher.runFor(std::chrono::milliseconds(5));
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        });
    }
    void pumpFor(std::chrono::milliseconds time)
    {
        pumpUntil([] { return false; }, time);
    }

    // The device is on the connect page; Connect has been answered: the
    // sign-in page loads the stand-in's page.
    void openSignInPage()
    {
        ASSERT_TRUE(pumpUntil([&] { return windowShows("showConnectToPathovaView(0)"); }, kSyncLimit)) << logText();
        ASSERT_TRUE(delegate->currentSync());
        pageHost->showPathovaAuthenticationView();
        ASSERT_EQ(window->logic.getActiveViewName(), "PathovaAuthenticationView");
        ASSERT_TRUE(pumpUntil([&] { return page->signInView().state() == Zembrin::PathovaAuthenticationView::State::PageShown; },
                              kPageLimit))
            << "state " << int(page->signInView().state());
        ASSERT_EQ(watched->requests.size(), 1u);
        EXPECT_EQ(watched->requests[0].url, pageHost->signInUrl());
        EXPECT_EQ(watched->requests[0].timeoutSeconds, 30.0);
        EXPECT_TRUE(watched->requests[0].ignoreCache);
        EXPECT_FALSE(page->loadingAnimation().isVisible());
        EXPECT_NEAR(view->zoomFactor(), 0.65, 1e-9);
        EXPECT_EQ(view->currentAddress(), pageHost->signInUrl());
    }

    std::string script(const std::string& text)
    {
        std::string result;
        bool done = false;
        view->runScript(text, [&](const std::string& r) {
            result = r;
            done = true;
        });
        pumpUntil([&] { return done; }, std::chrono::seconds(20));
        return result;
    }

    // Nothing was stored and no sync started.
    void expectNothingStored()
    {
        EXPECT_FALSE(windowShows("showTransferStep(")) << logText();
        EXPECT_FALSE(page->signInView().handedOver());
        EXPECT_TRUE(page->signInView().email().empty());
        Zembrin::Settings reread(file);
        reread.deserialize();
        EXPECT_TRUE(reread.data().users.empty());
        EXPECT_FALSE(settings->getUserForDevice(kSerial));
    }

    void signIn();

    // The page says below the sign-in page why it did not take a hand-over.
    void expectRefusalShown(const char* key)
    {
        Zembrin::QtTextView* notice = page->refusalText();
        ASSERT_TRUE(notice) << "the page says nothing";
        EXPECT_TRUE(notice->isVisible());
        EXPECT_EQ(notice->plainText().toStdString(), texts.localizedString(key));
        EXPECT_LE(page->webArea().bottom(), notice->parentWidget()->geometry().top());
    }

    // A person's click in the middle of the page.
    void clickMiddle()
    {
        QWidget* target = view->keyboardTarget();
        ASSERT_TRUE(target);
        const QPointF middle(target->width() / 2.0, target->height() / 2.0);
        // The pointer comes to rest over the spot first, as a person's does.
        QMouseEvent move(QEvent::MouseMove, middle, target->mapToGlobal(middle), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(target, &move);
        pumpFor(std::chrono::milliseconds(300));
        QMouseEvent press(QEvent::MouseButtonPress, middle, target->mapToGlobal(middle), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, middle, target->mapToGlobal(middle), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &release);
    }

    // The sign-in page, covered by a frame of the second site whose link
    // leads the top-level page to the hand-over address, clicked by a person.
    void clickTheOtherSitesFrameAtTheTop()
    {
        ASSERT_NO_FATAL_FAILURE(openSignInPage());
        watched->asked.clear();
        script("var f = document.createElement('iframe'); f.src = '" + otherSite.baseUrl() +
               "/top-link'; f.id = 'other';"
               "f.style = 'position:fixed;left:0;top:0;width:100vw;height:100vh;border:0;z-index:99';"
               "f.onload = function () { document.title = 'frame-ready'; };"
               "document.body.appendChild(f); 1");
        ASSERT_TRUE(pumpUntil([&] { return script("document.title") == "frame-ready"; }, kPageLimit));
        pumpFor(std::chrono::milliseconds(500));
        ASSERT_NO_FATAL_FAILURE(clickMiddle());
    }

    int posts() const
    {
        int count = 0;
        for (const auto& request : site.requests())
            count += request.method == "POST";
        return count;
    }
};

// Sign in on the page hands the user over; the user is stored and the
// device syncs.
void WebSignIn::signIn()
{
    const std::string prefix = handOverPrefix;
    ASSERT_NO_FATAL_FAILURE(openSignInPage());
    script(std::string("document.getElementById('") + SignInSite::kSignInButton + "').click()");
    ASSERT_TRUE(pumpUntil([&] { return windowShows("showTransferStep(4,"); }, kSyncLimit))
        << watched->describe() << "\n" << logText();
    EXPECT_EQ(posts(), 1);

    // The engine asked about the hand-over: the site's own top-level page,
    // the redirect of its form's answer; declined, and taken.
    const WatchedWebView::Asked* handOver = watched->find(prefix);
    ASSERT_TRUE(handOver) << watched->describe();
    EXPECT_TRUE(handOver->navigation.mainFrame);
    EXPECT_EQ(handOver->navigation.initiator.rfind(site.baseUrl(), 0), 0u) << handOver->navigation.initiator;
    EXPECT_FALSE(handOver->allowed);
    EXPECT_TRUE(page->signInView().handedOver());

    EXPECT_EQ(events(), (std::vector<std::string>{"step 0 ok", "step 1 ok", "step 2 ok", "step 3 ok", "step 4 ok"}));
    EXPECT_FALSE(windowShows("showConnectToPathovaView(0)") &&
                 window->snapshot().back().rfind("showConnectToPathovaView", 0) == 0);
    Zembrin::Settings reread(file);
    reread.deserialize();
    ASSERT_FALSE(reread.data().users.empty());
    EXPECT_EQ(reread.data().users.front().email, kEmail);
    EXPECT_EQ(reread.data().users.front().userKey, kUserKey);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The engine's late report of the declined redirect changed nothing.
    pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(window->logic.getActiveViewName(), "TransferView");
}

TEST_F(WebSignIn, SignInStoresTheUserAndSyncs)
{
    signIn();
}

// The site hands over through its scoreboard address instead.
struct WebSignInThroughScoreboard : WebSignIn {
    WebSignInThroughScoreboard() { handOverPrefix = site.baseUrl() + "/scoreboard?"; }
};

TEST_F(WebSignInThroughScoreboard, SignInStoresTheUserAndSyncs)
{
    signIn();
}

// However the sign-in site's own page goes to its scoreboard address, it is
// the hand-over: the user is stored and the device syncs.
struct WebSignInThroughScoreboardBy : WebSignInThroughScoreboard, testing::WithParamInterface<const char*> {};

TEST_P(WebSignInThroughScoreboardBy, SignInStoresTheUserAndSyncs)
{
    ASSERT_NO_FATAL_FAILURE(openSignInPage());
    const std::string handOver = signInSite->handOverAddress();
    std::string start = GetParam();
    start.replace(start.find("HANDOVER"), 8, handOver);
    script(start);
    ASSERT_TRUE(pumpUntil([&] { return windowShows("showTransferStep(4,"); }, kSyncLimit))
        << watched->describe() << "\n" << logText();
    EXPECT_EQ(posts(), 0);
    EXPECT_TRUE(page->signInView().handedOver());
    Zembrin::Settings reread(file);
    reread.deserialize();
    ASSERT_FALSE(reread.data().users.empty());
    EXPECT_EQ(reread.data().users.front().email, kEmail);
    EXPECT_EQ(reread.data().users.front().userKey, kUserKey);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, WebSignInThroughScoreboardBy,
    testing::Values("window.location.href = 'HANDOVER'; 1",
                    "var a = document.createElement('a'); a.href = 'HANDOVER'; document.body.appendChild(a);"
                    " a.click(); 1",
                    "var f = document.createElement('form'); f.method = 'get'; var u = new URL('HANDOVER');"
                    " f.action = u.origin + u.pathname; u.searchParams.forEach(function (v, k) {"
                    " var i = document.createElement('input'); i.type = 'hidden'; i.name = k; i.value = v;"
                    " f.appendChild(i); }); document.body.appendChild(f); f.submit(); 1",
                    "var m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0; url=HANDOVER';"
                    " document.head.appendChild(m); 1"));

// A frame of another site that leads the top-level page to the scoreboard
// address signs no one in.
TEST_F(WebSignInThroughScoreboard, HandOverThatAFrameStartsAtTheTopIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(clickTheOtherSitesFrameAtTheTop());
    const std::string scoreboard = site.baseUrl() + "/scoreboard?";
    const auto fromTheFrame = [&]() -> const WatchedWebView::Asked* {
        for (const auto& a : watched->asked)
            if (a.navigation.address.rfind(scoreboard, 0) == 0 &&
                a.navigation.initiator.rfind(otherSite.baseUrl(), 0) == 0)
                return &a;
        return nullptr;
    };
    ASSERT_TRUE(pumpUntil([&] { return fromTheFrame() != nullptr; }, kPageLimit)) << watched->describe();
    EXPECT_FALSE(fromTheFrame()->allowed);
    pumpFor(std::chrono::milliseconds(500));
    expectNothingStored();
    expectRefusalShown("SIGN_IN_HANDOVER_NOT_FROM_PAGE");
    for (const auto& request : site.requests())
        EXPECT_NE(request.path.rfind("/scoreboard", 0), 0u) << request.path;
}

// A script that leads the page elsewhere opens no browser, however often
// it tries; a person's click on a link opens it, once.
TEST_F(WebSignIn, OnlyAPersonsClickOpensTheBrowserOnceAClick)
{
    ASSERT_NO_FATAL_FAILURE(openSignInPage());
    const std::string elsewhere = otherSite.baseUrl() + "/elsewhere";
    script("setInterval(function () { window.location.href = '" + elsewhere + "'; }, 100);"
           "var a = document.createElement('a'); a.href = '" + elsewhere + "';"
           "a.style = 'position:fixed;left:0;top:0;width:100vw;height:100vh;display:block;z-index:99';"
           "a.textContent = 'elsewhere'; document.body.appendChild(a); 1");
    ASSERT_TRUE(pumpUntil([&] { return watched->asked.size() >= 5; }, kPageLimit)) << watched->describe();
    ASSERT_TRUE(watched->find(elsewhere)) << watched->describe();
    EXPECT_EQ(urls.opened, std::vector<std::string>{}) << "opened by a script";

    ASSERT_NO_FATAL_FAILURE(clickMiddle());
    ASSERT_TRUE(pumpUntil([&] { return !urls.opened.empty(); }, kPageLimit)) << watched->describe();
    const std::size_t asked = watched->asked.size();
    ASSERT_TRUE(pumpUntil([&] { return watched->asked.size() >= asked + 5; }, kPageLimit)) << watched->describe();
    EXPECT_EQ(urls.opened, std::vector<std::string>{elsewhere});
    EXPECT_EQ(otherSite.requestCount(), 0u);
    EXPECT_EQ(view->currentAddress(), pageHost->signInUrl());
    expectNothingStored();
}

// A page that leads itself elsewhere on every key typed opens no browser,
// whatever is typed into its field; Enter on a link does, once.
TEST_F(WebSignIn, KeysOpenTheBrowserOnlyOnALink)
{
    ASSERT_NO_FATAL_FAILURE(openSignInPage());
    const std::string elsewhere = otherSite.baseUrl() + "/elsewhere";
    script("document.addEventListener('keydown', function () { window.location.href = '" + elsewhere + "'; });"
           "var i = document.createElement('input'); i.id = 'typed'; document.body.appendChild(i);"
           "var a = document.createElement('a'); a.id = 'link'; a.href = '" + elsewhere + "';"
           "a.textContent = 'elsewhere'; document.body.appendChild(a); i.focus(); 1");
    QWidget* target = view->keyboardTarget();
    ASSERT_TRUE(target);
    const auto type = [&](int key, const QString& text, bool repeat) {
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text, repeat);
        QApplication::sendEvent(target, &down);
        if (!repeat) {
            QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
            QApplication::sendEvent(target, &up);
        }
        pumpFor(std::chrono::milliseconds(60));
    };
    for (const char c : std::string("ab c"))
        type(c == ' ' ? Qt::Key_Space : Qt::Key_A + (c - 'a'), QString(QChar(c)), false);
    type(Qt::Key_Return, "\r", false);
    // Space held down: the key repeats.
    for (int i = 0; i < 8; ++i)
        type(Qt::Key_Space, " ", i > 0);
    ASSERT_TRUE(pumpUntil([&] { return watched->asked.size() >= 6; }, kPageLimit)) << watched->describe();
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(urls.opened, std::vector<std::string>{}) << watched->describe();

    script("document.getElementById('link').focus(); 1");
    pumpFor(std::chrono::milliseconds(300));
    type(Qt::Key_Return, "\r", false);
    ASSERT_TRUE(pumpUntil([&] { return !urls.opened.empty(); }, kPageLimit)) << watched->describe();
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(urls.opened, std::vector<std::string>{elsewhere});
    EXPECT_EQ(otherSite.requestCount(), 0u);
    expectNothingStored();
}

// Whether the image is one colour (nothing drawn yet).
static bool plain(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != image.pixel(0, 0))
                return false;
    return true;
}

// What the user sees of the page: the engine's own drawing of the
// stand-in's form at the page's zoom (the window around it is a shot of
// the screenshot program).
TEST_F(WebSignIn, ThePageAsTheEngineDrawsIt)
{
    ASSERT_NO_FATAL_FAILURE(openSignInPage());
    // The engine draws the zoomed page a moment after it has loaded: the
    // shot is taken once two grabs a moment apart agree.
    const auto grab = [&] { return page->grab(page->webArea()).toImage().convertToFormat(QImage::Format_RGB32); };
    QImage shot = grab();
    const auto end = WalkClock::now() + kPageLimit;
    for (;;) {
        pumpFor(std::chrono::milliseconds(400));
        QImage next = grab();
        const bool settled = next == shot && !plain(next);
        shot = std::move(next);
        if (settled || WalkClock::now() > end)
            break;
    }
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(Screenshots::matchesGolden(shot, "sign_in_page_content"));
}

TEST_F(WebSignIn, RefuseGoesBackToTheConnectPage)
{
    ASSERT_NO_FATAL_FAILURE(openSignInPage());
    const auto connectPages = [&] {
        const auto calls = window->snapshot();
        return std::count(calls.begin(), calls.end(), "showConnectToPathovaView(0)");
    };
    const auto before = connectPages();
    script(std::string("document.getElementById('") + SignInSite::kRefuseButton + "').click()");
    ASSERT_TRUE(pumpUntil([&] { return connectPages() > before; }, kPageLimit)) << watched->describe();
    EXPECT_EQ(posts(), 1);
    const WatchedWebView::Asked* refusal = watched->find(SignInSite::kRefusedAddress);
    ASSERT_TRUE(refusal);
    EXPECT_FALSE(refusal->allowed);
    EXPECT_EQ(page->signInView().state(), Zembrin::PathovaAuthenticationView::State::Left);
    pumpFor(std::chrono::milliseconds(300));
    expectNothingStored();
}

TEST_F(WebSignIn, HandOverFromAFrameOrASecondSiteIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(openSignInPage());
    const struct {
        const char* what;
        std::string script;
        bool mainFrame;
        std::string initiator;
    } rows[] = {
        {"a frame of the sign-in page",
         "var f = document.createElement('iframe'); f.src = '/frame'; document.body.appendChild(f); 1", false,
         site.baseUrl()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        watched->asked.clear();
        script(row.script);
        ASSERT_TRUE(pumpUntil([&] { return watched->find("pathova://") != nullptr; }, kPageLimit))
            << watched->describe();
        const WatchedWebView::Asked* handOver = watched->find("pathova://");
        EXPECT_EQ(handOver->navigation.mainFrame, row.mainFrame);
        EXPECT_EQ(handOver->navigation.initiator.rfind(row.initiator, 0), 0u) << handOver->navigation.initiator;
        EXPECT_FALSE(handOver->allowed);
        pumpFor(std::chrono::milliseconds(500));
        expectNothingStored();
        expectRefusalShown("SIGN_IN_HANDOVER_NOT_FROM_PAGE");
        EXPECT_FALSE(windowShows("showConnectToPathovaView(0)") &&
                     window->snapshot().back() == "showConnectToPathovaView(0)");
    }
}

// The top-level page does not leave the sign-in site by a script: the
// second site is never asked for.
TEST_F(WebSignIn, TheTopLevelPageStaysOnTheSignInSite)
{
    ASSERT_NO_FATAL_FAILURE(openSignInPage());
    watched->asked.clear();
    script("window.location.href = '" + otherSite.baseUrl() + "/next'; 1");
    ASSERT_TRUE(pumpUntil([&] { return watched->find(otherSite.baseUrl()) != nullptr; }, kPageLimit))
        << watched->describe();
    EXPECT_FALSE(watched->find(otherSite.baseUrl())->allowed);
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(otherSite.requestCount(), 0u);
    EXPECT_FALSE(watched->find("pathova://"));
    EXPECT_EQ(view->currentAddress(), pageHost->signInUrl());
    expectNothingStored();
}

// A frame of another site that leads the top-level page to the hand-over
// address (on a click in it, as the engine lets a frame do) signs no one in,
// though the page shown is the sign-in site's.
TEST_F(WebSignIn, HandOverThatAFrameStartsAtTheTopIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(clickTheOtherSitesFrameAtTheTop());
    ASSERT_TRUE(pumpUntil([&] { return watched->find("pathova://") != nullptr; }, kPageLimit))
        << watched->describe();
    const WatchedWebView::Asked* handOver = watched->find("pathova://");
    EXPECT_TRUE(handOver->navigation.mainFrame);
    EXPECT_EQ(handOver->navigation.initiator.rfind(otherSite.baseUrl(), 0), 0u) << handOver->navigation.initiator;
    EXPECT_FALSE(handOver->allowed);
    pumpFor(std::chrono::milliseconds(500));
    expectNothingStored();
    expectRefusalShown("SIGN_IN_HANDOVER_NOT_FROM_PAGE");
}

// The sign-in page's own hand-over without the user key signs no one in;
// the page stays, says why, and takes the next good one.
TEST_F(WebSignIn, HandOverWithoutItsValuesIsRefusedOnThePage)
{
    ASSERT_NO_FATAL_FAILURE(openSignInPage());
    watched->asked.clear();
    script("window.location.href = 'pathova://authorized?email=ann%40example.org'; 1");
    ASSERT_TRUE(pumpUntil([&] { return watched->find("pathova://") != nullptr; }, kPageLimit))
        << watched->describe();
    EXPECT_FALSE(watched->find("pathova://")->allowed);
    pumpFor(std::chrono::milliseconds(500));
    expectNothingStored();
    expectRefusalShown("SIGN_IN_HANDOVER_INCOMPLETE");
    EXPECT_EQ(view->currentAddress(), pageHost->signInUrl());
}

// The engine's settings of a page that is there to sign in.
TEST(WebViewSettings, NoLocalFilesNoPlugins)
{
    if (skipUnderSanitizer())
        GTEST_SKIP() << kSanitizerSkip;
    Zembrin::QtWebView view;
    QWebEngineSettings* settings = view.engineSettings();
    ASSERT_TRUE(settings);
    for (const auto attribute :
         {QWebEngineSettings::LocalContentCanAccessFileUrls, QWebEngineSettings::LocalContentCanAccessRemoteUrls,
          QWebEngineSettings::PluginsEnabled, QWebEngineSettings::PdfViewerEnabled,
          QWebEngineSettings::JavascriptCanOpenWindows, QWebEngineSettings::AllowRunningInsecureContent,
          QWebEngineSettings::NavigateOnDropEnabled})
        EXPECT_FALSE(settings->testAttribute(attribute)) << int(attribute);
}

TEST_F(WebSignIn, EditKeysReachThePage)
{
    ASSERT_NO_FATAL_FAILURE(openSignInPage());
    script("var i = document.createElement('input'); i.id = 'typed'; document.body.appendChild(i); i.focus(); 1");
    QWidget* target = view->keyboardTarget();
    ASSERT_TRUE(target);
    QApplication::clipboard()->setText("pasted text");
    const auto press = [&](int key, Qt::KeyboardModifiers modifiers) {
        QKeyEvent override(QEvent::ShortcutOverride, key, modifiers);
        QApplication::sendEvent(target, &override);
        QKeyEvent down(QEvent::KeyPress, key, modifiers);
        QApplication::sendEvent(target, &down);
        QKeyEvent up(QEvent::KeyRelease, key, modifiers);
        QApplication::sendEvent(target, &up);
        pumpFor(std::chrono::milliseconds(200));
    };
    press(Qt::Key_V, Qt::ControlModifier);
    EXPECT_TRUE(pumpUntil([&] { return script("document.getElementById('typed').value") == "pasted text"; },
                          std::chrono::seconds(10)));
    QApplication::clipboard()->setText("other");
    press(Qt::Key_A, Qt::ControlModifier);
    press(Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(pumpUntil([&] { return QApplication::clipboard()->text() == "pasted text"; }, std::chrono::seconds(10)));
    QApplication::clipboard()->setText("other");
    press(Qt::Key_X, Qt::ControlModifier);
    EXPECT_TRUE(pumpUntil([&] { return script("document.getElementById('typed').value").empty(); },
                          std::chrono::seconds(10)));
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "pasted text");
}

// The view's own reports, without the page: what ends a load, and whether
// it counts as cancelled.
class LoadReports : public Zembrin::WebViewClient {
public:
    int finished = 0;
    std::vector<bool> failures; // cancelled?
    bool navigationRequested(const Zembrin::WebNavigation&) override { return true; }
    void loadFinished() override { ++finished; }
    void loadFailed(bool cancelled) override { failures.push_back(cancelled); }
};

TEST(WebViewLoads, FailuresTimeOutsAndStops)
{
    if (skipUnderSanitizer())
        GTEST_SKIP() << kSanitizerSkip;
    WebStandIn server;
    StandInReply stalled = StandInReply::text(200, "<html><body>late</body></html>", "text/html");
    stalled.stallBeforeHeader = std::chrono::seconds(30);
    server.on("GET", "/stall", stalled);
    server.on("GET", "/page", StandInReply::text(200, "<html><body>page</body></html>", "text/html"));
    // A port nobody listens on: a stand-in that has stopped.
    std::string refused;
    {
        WebStandIn gone;
        refused = gone.baseUrl() + "/page";
        gone.stop();
    }
    const struct {
        const char* what;
        std::string url;
        double limit;
        bool stopAfterStart;
        bool finishes;
        bool cancelled;
    } rows[] = {
        {"a page that answers", server.baseUrl() + "/page", 30, false, true, false},
        {"a refused connection", refused, 30, false, false, false},
        {"an answer past the limit", server.baseUrl() + "/stall", 1, false, false, false},
        {"stopped while loading", server.baseUrl() + "/stall", 30, true, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Zembrin::QtWebView view;
        LoadReports reports;
        view.setClient(&reports);
        view.show();
        Zembrin::WebRequest request;
        request.url = row.url;
        request.timeoutSeconds = row.limit;
        const auto started = WalkClock::now();
        view.load(request);
        if (row.stopAfterStart) {
            const auto until = WalkClock::now() + std::chrono::milliseconds(500);
            while (WalkClock::now() < until)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            view.stop();
        }
        const auto end = WalkClock::now() + std::chrono::seconds(20);
        while (reports.finished == 0 && reports.failures.empty() && WalkClock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // A late second report would come now.
        const auto settle = WalkClock::now() + std::chrono::milliseconds(500);
        while (WalkClock::now() < settle)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_EQ(reports.finished, row.finishes ? 1 : 0);
        ASSERT_EQ(reports.failures.size(), row.finishes ? 0u : 1u);
        if (!row.finishes) {
            EXPECT_EQ(reports.failures[0], row.cancelled);
        }
        // Well before the stalled answer would have come.
        EXPECT_LT(WalkClock::now() - started, std::chrono::seconds(15));
        view.setClient(nullptr);
    }
    server.stop();
}

// The program's web module (what the program loads on its first web
// view): the view it makes loads a page; a module that is not there is
// named in the error.
TEST(WebViewModule, TheProgramsModuleMakesAViewThatLoads)
{
    if (skipUnderSanitizer())
        GTEST_SKIP() << kSanitizerSkip;
    std::string error;
    const std::string missing = "/nonexistent/zembrin2-web.so";
    EXPECT_EQ(Zembrin::makeWebWidgetFromModule(missing, nullptr, error), nullptr);
    EXPECT_NE(error.find(missing), std::string::npos) << error;

    error.clear();
    std::unique_ptr<Zembrin::QtWebWidget> view(Zembrin::makeWebWidgetFromModule(ZEMBRIN2_WEB_MODULE, nullptr, error));
    ASSERT_TRUE(view) << error;
    std::ifstream maps("/proc/self/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_NE(mapped.find(ZEMBRIN2_WEB_MODULE), std::string::npos);

    WebStandIn server;
    server.on("GET", "/page", StandInReply::text(200, "<html><body>page</body></html>", "text/html"));
    LoadReports reports;
    int afterCallbacks = 0;
    view->setClient(&reports);
    view->setAfterCallback([&afterCallbacks] { ++afterCallbacks; });
    view->show();
    Zembrin::WebRequest request;
    request.url = server.baseUrl() + "/page";
    view->load(request);
    const auto end = WalkClock::now() + std::chrono::seconds(20);
    while (reports.finished == 0 && reports.failures.empty() && WalkClock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(reports.finished, 1);
    EXPECT_TRUE(reports.failures.empty());
    EXPECT_GT(afterCallbacks, 0);
    view->setClient(nullptr);
    view.reset();
    server.stop();
}

} // namespace
} // namespace tests_DesktopWeb_test_desktop_web

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!WebEngineRun::prepareDisplay())
        return 1;
    Zembrin::prepareWebEngine();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
