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
#include "src/GUI/Qt/QtWebView.h"
#include "src/GUI/Zembrin2/DelegatePageHost.h"
#include "src/GUI/Zembrin2/NetworkUtilities.h"
#include "src/GUI/Zembrin2/UpdateCheck.h"
#include "support/SignInSite.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

using namespace DesktopTest;
using MirelFullSyncTest::kEmail;
using MirelFullSyncTest::kSerial;
using MirelFullSyncTest::kUserKey;
using TestSupport::SignInSite;
using TestSupport::StandInReply;
using TestSupport::WebStandIn;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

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
        if (kSanitizerBuild)
            GTEST_SKIP() << "the web engine (Chromium) is not built with the sanitizer: its process and the "
                            "engine code loaded into this one cannot run under it";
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

        signInSite = std::make_unique<SignInSite>(site, TARVO_APP_KEY, kEmail, kUserKey);
        const std::string handOver = signInSite->handOverAddress();
        // A frame of the sign-in page, and a page of a second site, that
        // send the browser to the hand-over address themselves.
        site.on("GET", "/frame", StandInReply::redirect(302, handOver));
        otherSite.on("GET", "/next", StandInReply::redirect(302, handOver));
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
        page = std::make_unique<Zembrin::QtAuthenticationPage>(*pageHost, view, watched.get(), *probe, reachability,
                                                               qtTimers);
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
        const auto end = WalkClock::now() + limit;
        while (!done()) {
            if (WalkClock::now() > end)
                return false;
            dispatcher.runFor(std::chrono::milliseconds(5));
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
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

    int posts() const
    {
        int count = 0;
        for (const auto& request : site.requests())
            count += request.method == "POST";
        return count;
    }
};

TEST_F(WebSignIn, SignInStoresTheUserAndSyncs)
{
    ASSERT_NO_FATAL_FAILURE(openSignInPage());
    script(std::string("document.getElementById('") + SignInSite::kSignInButton + "').click()");
    ASSERT_TRUE(pumpUntil([&] { return windowShows("showTransferStep(4,"); }, kSyncLimit))
        << watched->describe() << "\n" << logText();
    EXPECT_EQ(posts(), 1);

    // The engine asked about the hand-over: the site's own top-level page,
    // the redirect of its form's answer; declined, and taken.
    const WatchedWebView::Asked* handOver = watched->find("pathova://authorized?");
    ASSERT_TRUE(handOver);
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
        {"a page of a second site", "window.location.href = '" + otherSite.baseUrl() + "/next'; 1", true,
         otherSite.baseUrl()},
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
        EXPECT_FALSE(windowShows("showConnectToPathovaView(0)") &&
                     window->snapshot().back() == "showConnectToPathovaView(0)");
    }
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
    press(Qt::Key_A, Qt::ControlModifier);
    press(Qt::Key_X, Qt::ControlModifier);
    EXPECT_TRUE(pumpUntil([&] { return script("document.getElementById('typed').value").empty(); },
                          std::chrono::seconds(10)));
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "pasted text");
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "The web page needs an X display: run this program under xvfb-run -a (ctest does).\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    // No GPU under the virtual display; the engine draws in software.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    Zembrin::prepareWebEngine();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
