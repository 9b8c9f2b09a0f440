#include "src/GUI/Qt/QtWebView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>
#include <QWebEngineHttpRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "src/GUI/Qt/QtWebModule.h"
#include "src/GUI/Zembrin2/PathovaAuthenticationView.h"

namespace Zembrin {

namespace {

// How long a person's click or key press may take to become the
// navigation it started (the engine hands it on between its processes).
constexpr qint64 kPersonsClickLifetime = 1000;

// The engine's own code for a load that was aborted rather than failing
// (net::ERR_ABORTED): a declined navigation, stop(), a newer load.
constexpr int kAborted = -3;

unsigned modifiersOf(Qt::KeyboardModifiers flags)
{
    unsigned modifiers = 0;
    if (flags & Qt::ShiftModifier)
        modifiers |= kShiftKey;
    if (flags & Qt::ControlModifier)
        modifiers |= kControlKey;
    if (flags & Qt::AltModifier)
        modifiers |= kAltKey;
    if (flags & Qt::MetaModifier)
        modifiers |= kMetaKey;
    return modifiers;
}

std::string charactersOf(const QKeyEvent& key)
{
    // With Control held the event's text is a control character: the key
    // code names the letter.
    if (key.key() >= Qt::Key_A && key.key() <= Qt::Key_Z)
        return std::string(1, static_cast<char>('a' + (key.key() - Qt::Key_A)));
    return key.text().toStdString();
}

QWebEnginePage::WebAction webActionOf(EditAction action)
{
    switch (action) {
    case EditAction::Paste:
        return QWebEnginePage::Paste;
    case EditAction::Copy:
        return QWebEnginePage::Copy;
    case EditAction::Cut:
        return QWebEnginePage::Cut;
    case EditAction::SelectAll:
        break;
    }
    return QWebEnginePage::SelectAll;
}

} // namespace

void registerAppScheme()
{
    // Without LocalScheme: a page on http may navigate to a local scheme
    // only by the engine's silent block, and the hand-over would never reach
    // the navigation decision.
    if (!QWebEngineUrlScheme::schemeByName(kAppSchemeName).name().isEmpty())
        return;
    QWebEngineUrlScheme scheme(kAppSchemeName);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    scheme.setFlags({});
    QWebEngineUrlScheme::registerScheme(scheme);
}

void prepareWebEngine()
{
    registerAppScheme();
    prepareWebModule();
}

namespace {

// Where a top-level request declined at its start is sent: the
// application's scheme, whose handler aborts it, so the page stays as it
// was (a blocked request would put the engine's error page in its place).
const QUrl& declinedAddress()
{
    static const QUrl address(QString::fromLatin1(kAppSchemeName) + QStringLiteral("://declined"));
    return address;
}

} // namespace

class QtWebView::Impl : public QWebEnginePage {
public:
    Impl(QtWebView& owner, QWebEngineProfile* profile) : QWebEnginePage(profile, &owner), mOwner(owner) {}

    QtWebView& mOwner;
    WebViewClient* mClient = nullptr;
    std::function<void()> mAfterCallback;
    QWebEngineView* mView = nullptr;
    QTimer mLimit;
    // The address the top-level page is heading to: a server's redirect of
    // it was started by this address, not by the page still shown.
    QUrl mHeadingTo;
    // The load was given up at its limit: the engine's own report of its
    // end is that failure's, already told.
    bool mTimedOut = false;
    // A top-level navigation to the application's scheme, let on to the
    // scheme's handler: only there does the engine name the document that
    // started it. With the address that led there when a server's
    // redirect did.
    QUrl mAppNavigation;
    QUrl mAppNavigationRedirectedFrom;
    // When the person last clicked a link or pressed Enter on one, and
    // that link, until a navigation took it: the engine calls a script's
    // navigation a link click too (one a key handler starts on any key
    // included), and only the person's own may leave the page.
    QElapsedTimer mPersonActed;
    QUrl mPersonsLink;
    // The link under the pointer.
    QUrl mHoveredLink;
    // When the person pressed Enter, until the key watcher in the page
    // reports the link that had the focus then.
    QElapsedTimer mEnterPressed;
    // What the key watcher's reports begin with: the page's scripts, which
    // run after the watcher and cannot read it, cannot write a report of
    // their own.
    QString mKeyReport;

    void personActed(const QUrl& link)
    {
        mPersonActed.invalidate();
        mPersonsLink = link;
        if (!link.isEmpty())
            mPersonActed.start();
    }
    // A navigation to the link the person's input of just now was on; that
    // input then counts for no other navigation.
    bool takePersonsClick(NavigationType type, const QUrl& url)
    {
        if (type != NavigationTypeLinkClicked || !mPersonActed.isValid())
            return false;
        const bool recent = mPersonActed.elapsed() <= kPersonsClickLifetime && url == mPersonsLink;
        mPersonActed.invalidate();
        return recent;
    }

    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int,
                                  const QString&) override
    {
        // The report of an Enter the person pressed just now names the link
        // it is on, before the page acts on the key.
        if (!message.startsWith(mKeyReport) || !mEnterPressed.isValid())
            return;
        const bool recent = mEnterPressed.elapsed() <= kPersonsClickLifetime;
        mEnterPressed.invalidate();
        if (recent)
            personActed(QUrl(message.mid(mKeyReport.size())));
    }

    // The latest request of the top-level page and the origin of the
    // document that started it, as the engine names it where it makes the
    // request (a server's redirect of it is asked about later, when the
    // engine no longer says).
    std::mutex mMainRequestLock;
    QUrl mMainRequest;
    QUrl mMainRequestInitiator;

    // A top-level navigation let on to its request to be decided there,
    // where the engine names who started it (the engine asks the
    // interceptor on the main thread).
    QUrl mAskAtRequest;

    // Whether the top-level request may go on.
    bool mainFrameRequested(const QUrl& url, const QUrl& initiator)
    {
        {
            std::lock_guard<std::mutex> lock(mMainRequestLock);
            mMainRequest = url;
            mMainRequestInitiator = initiator;
        }
        if (mAskAtRequest.isEmpty() || url != mAskAtRequest)
            return true;
        mAskAtRequest = QUrl();
        if (!mClient)
            return false;
        WebNavigation navigation;
        navigation.address = url.toString(QUrl::FullyEncoded).toStdString();
        navigation.mainFrame = true;
        if (initiator.isValid() && !initiator.host().isEmpty())
            navigation.initiator = initiator.toString(QUrl::FullyEncoded).toStdString();
        const bool allow = mClient->navigationRequested(navigation);
        afterCallback();
        return allow;
    }

    // Who started a server's redirect of the top-level page: the document
    // that started the request for `redirectedFrom`, when it is of that
    // address's origin too; none otherwise.
    QUrl redirectInitiator(const QUrl& redirectedFrom)
    {
        std::lock_guard<std::mutex> lock(mMainRequestLock);
        if (redirectedFrom.isEmpty() || mMainRequest != redirectedFrom ||
            !sameOrigin(redirectedFrom, mMainRequestInitiator))
            return QUrl();
        return mMainRequestInitiator;
    }

    static bool sameOrigin(const QUrl& a, const QUrl& b)
    {
        return a.scheme() == b.scheme() && a.host() == b.host() && a.port(-1) == b.port(-1);
    }

    void afterCallback()
    {
        if (mAfterCallback)
            mAfterCallback();
    }

    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override
    {
        if (!mClient)
            return false;
        if (isMainFrame && url == declinedAddress())
            return true;
        if (isMainFrame && url.scheme() == QLatin1String(kAppSchemeName)) {
            // Decided when the handler is asked for it (appNavigation()),
            // where the engine names who started it; it never loads.
            mAppNavigation = url;
            mAppNavigationRedirectedFrom = type == NavigationTypeRedirect ? mHeadingTo : QUrl();
            return true;
        }
        WebNavigation navigation;
        navigation.address = url.toString(QUrl::FullyEncoded).toStdString();
        navigation.mainFrame = isMainFrame;
        navigation.linkClicked = isMainFrame && takePersonsClick(type, url);
        // The engine does not say here who started a navigation (a frame
        // may lead the top-level page on): the page shown is named, and
        // taken for nothing but a frame's or an ordinary page's navigation.
        // A server's redirect of the top-level page is named after the
        // document that started the request redirected, as the engine named
        // it then.
        if (!isMainFrame) {
            navigation.initiator = this->url().toString(QUrl::FullyEncoded).toStdString();
        } else if (type == NavigationTypeRedirect && !mHeadingTo.isEmpty()) {
            const QUrl initiator = redirectInitiator(mHeadingTo);
            if (initiator.isValid() && !initiator.host().isEmpty())
                navigation.initiator = initiator.toString(QUrl::FullyEncoded).toStdString();
        } else {
            navigation.initiatorAtRequest = true;
        }
        const bool allow = mClient->navigationRequested(navigation);
        if (allow && isMainFrame) {
            mHeadingTo = url;
            mAskAtRequest = navigation.initiatorAtRequest ? url : QUrl();
        }
        afterCallback();
        return allow;
    }

    // The handler of the application's scheme is asked for `url`, which
    // `initiator` (an origin; empty for the program's own loads) started.
    // Only the top-level navigation let on above is decided; a resource of
    // the page at such an address is nothing.
    void appNavigation(const QUrl& url, const QUrl& initiator)
    {
        if (mAppNavigation.isEmpty() || url != mAppNavigation)
            return;
        const QUrl redirectedFrom = mAppNavigationRedirectedFrom;
        mAppNavigation = QUrl();
        mAppNavigationRedirectedFrom = QUrl();
        if (!mClient)
            return;
        WebNavigation navigation;
        navigation.address = url.toString(QUrl::FullyEncoded).toStdString();
        navigation.mainFrame = true;
        // Through a server's redirect it counts as started by that document
        // only when the redirecting address is of the same origin too.
        const bool started = redirectedFrom.isEmpty() || sameOrigin(redirectedFrom, initiator);
        if (started && initiator.isValid() && !initiator.host().isEmpty())
            navigation.initiator = initiator.toString(QUrl::FullyEncoded).toStdString();
        mClient->navigationRequested(navigation);
        afterCallback();
    }

    void loadingChanged(const QWebEngineLoadingInfo& info)
    {
        if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
            return;
        mLimit.stop();
        mHeadingTo = QUrl();
        if (mTimedOut) {
            mTimedOut = false;
            return;
        }
        if (!mClient)
            return;
        if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
            mClient->loadFinished();
        } else {
            const bool cancelled = info.status() == QWebEngineLoadingInfo::LoadStoppedStatus ||
                                   (info.errorDomain() == QWebEngineLoadingInfo::InternalErrorDomain &&
                                    info.errorCode() == kAborted);
            mClient->loadFailed(cancelled);
        }
        afterCallback();
    }

    void loadTookTooLong()
    {
        mTimedOut = true;
        triggerAction(QWebEnginePage::Stop);
        if (mClient) {
            mClient->loadFailed(false);
            afterCallback();
        }
    }
};

namespace {

// The application's scheme as the engine loads it: never. A top-level
// navigation to it is decided here, where the engine names the document
// that started it; every request is then stopped as aborted. With a handler
// the engine treats the scheme as one of its own, and a redirect to it
// reaches the page like any other.
class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    QPointer<QtWebView> view;
    QtWebView::Impl* page = nullptr;
    void requestStarted(QWebEngineUrlRequestJob* job) override
    {
        const QUrl url = job->requestUrl();
        const QUrl initiator = job->initiator();
        job->fail(QWebEngineUrlRequestJob::RequestAborted);
        if (view && page)
            page->appNavigation(url, initiator);
    }
};

// Tells the page who started each of its top-level requests.
class MainFrameRequests : public QWebEngineUrlRequestInterceptor {
public:
    MainFrameRequests(QtWebView::Impl& page, QObject* parent) : QWebEngineUrlRequestInterceptor(parent), mPage(page) {}
    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        if (info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame &&
            !mPage.mainFrameRequested(info.requestUrl(), info.initiator()))
            info.redirect(declinedAddress());
    }

private:
    QtWebView::Impl& mPage;
};

// The key that follows a link, pressed rather than held.
bool isActivationKey(const QEvent& event)
{
    if (event.type() != QEvent::KeyPress)
        return false;
    const auto& key = static_cast<const QKeyEvent&>(event);
    return (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) && !key.isAutoRepeat();
}

// Reports on the console, at each Enter pressed, the link that has the
// keyboard focus (or none); set up before any script of the page runs.
QWebEngineScript keyWatcher(const QString& report)
{
    QWebEngineScript script;
    script.setName(QStringLiteral("key-watcher"));
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(QStringLiteral("(function () {"
                                        "  var report = '%1';"
                                        "  var log = console.log.bind(console);"
                                        "  window.addEventListener('keydown', function (e) {"
                                        "    if (e.key !== 'Enter' || e.repeat) return;"
                                        "    var f = document.activeElement;"
                                        "    var a = f && f.closest ? f.closest('a[href]') : null;"
                                        "    log(report + (a ? a.href : ''));"
                                        "  }, true);"
                                        "})();")
                             .arg(report));
    return script;
}

// The person's input in the page: notes each click and key press (what may
// start a navigation), and takes the edit shortcuts before any shortcut of
// the window does, giving them to the page.
class EditKeys : public QObject {
public:
    EditKeys(QtWebView::Impl& page, QObject* parent) : QObject(parent), mPage(page) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonRelease)
            mPage.personActed(mPage.mHoveredLink);
        else if (isActivationKey(*event))
            mPage.mEnterPressed.start();
        if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
            return QObject::eventFilter(watched, event);
        auto* key = static_cast<QKeyEvent*>(event);
        const std::optional<EditAction> action = editActionForKey(modifiersOf(key->modifiers()), charactersOf(*key));
        if (!action)
            return QObject::eventFilter(watched, event);
        if (event->type() == QEvent::ShortcutOverride) {
            // Claimed: the key press comes to this filter, not to a shortcut.
            event->accept();
            return true;
        }
        mPage.triggerAction(webActionOf(*action));
        return true;
    }

private:
    QtWebView::Impl& mPage;
};

} // namespace

QtWebView::QtWebView(QWidget* parent) : QtWebWidget(parent)
{
    shareGlContexts();
    // A profile of its own that keeps nothing on disk and caches nothing.
    auto* profile = new QWebEngineProfile(this);
    profile->setHttpCacheType(QWebEngineProfile::NoCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    auto* appScheme = new AppSchemeHandler(profile);
    profile->installUrlSchemeHandler(kAppSchemeName, appScheme);
    d = std::make_unique<Impl>(*this, profile);
    appScheme->view = this;
    appScheme->page = d.get();
    // A page that is there to sign in: no local files, no plugins or PDF
    // viewer, no windows of its own, nothing insecure on a secure page, no
    // screen or full screen, no page dropped in by the mouse.
    QWebEngineSettings* settings = d->settings();
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);
    settings->setAttribute(QWebEngineSettings::AllowGeolocationOnInsecureOrigins, false);
    settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    settings->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
    d->setUrlRequestInterceptor(new MainFrameRequests(*d, d.get()));
    d->mKeyReport = QStringLiteral("key-%1:").arg(QUuid::createUuid().toString(QUuid::Id128));
    profile->scripts()->insert(keyWatcher(d->mKeyReport));
    QObject::connect(d.get(), &QWebEnginePage::linkHovered, this, [this](const QUrl& link) { d->mHoveredLink = link; });
    d->mView = new QWebEngineView(this);
    d->mView->setPage(d.get());
    d->mView->setContextMenuPolicy(Qt::NoContextMenu);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(d->mView);
    d->mLimit.setSingleShot(true);
    QObject::connect(&d->mLimit, &QTimer::timeout, this, [this] { d->loadTookTooLong(); });
    QObject::connect(d.get(), &QWebEnginePage::loadingChanged, this,
                     [this](const QWebEngineLoadingInfo& info) { d->loadingChanged(info); });
    // The widget that takes the keys appears with the page's first render.
    auto* keys = new EditKeys(*d, this);
    d->mView->installEventFilter(keys);
    QObject::connect(d.get(), &QWebEnginePage::loadStarted, this, [this, keys] {
        if (QWidget* target = keyboardTarget())
            target->installEventFilter(keys);
    });
    QObject::connect(d.get(), &QWebEnginePage::loadFinished, this, [this, keys](bool) {
        if (QWidget* target = keyboardTarget())
            target->installEventFilter(keys);
    });
}

QtWebView::~QtWebView()
{
    d->mClient = nullptr;
    d->mLimit.stop();
    // View, then page, then the profile (a child of this widget).
    delete d->mView;
    d.reset();
}

void QtWebView::setClient(WebViewClient* client) { d->mClient = client; }

void QtWebView::load(const WebRequest& request)
{
    QWebEngineHttpRequest http(QUrl(QString::fromStdString(request.url)));
    if (request.ignoreCache) {
        http.setHeader("Cache-Control", "no-cache");
        http.setHeader("Pragma", "no-cache");
    }
    d->mHeadingTo = QUrl();
    d->mTimedOut = false;
    d->mLimit.stop();
    if (request.timeoutSeconds > 0)
        d->mLimit.start(static_cast<int>(std::lround(request.timeoutSeconds * 1000)));
    d->load(http);
}

void QtWebView::stop()
{
    d->mLimit.stop();
    d->triggerAction(QWebEnginePage::Stop);
}

void QtWebView::setZoomFactor(double factor) { d->setZoomFactor(factor); }

double QtWebView::zoomFactor() const { return d->zoomFactor(); }

std::string QtWebView::currentAddress() const { return d->url().toString(QUrl::FullyEncoded).toStdString(); }

void QtWebView::setAfterCallback(std::function<void()> hook) { d->mAfterCallback = std::move(hook); }

void QtWebView::runScript(const std::string& script, std::function<void(const std::string&)> done)
{
    QPointer<QtWebView> alive(this);
    d->runJavaScript(QString::fromStdString(script), [alive, done = std::move(done)](const QVariant& result) {
        if (alive && done)
            done(result.toString().toStdString());
    });
}

QWidget* QtWebView::keyboardTarget() const { return d->mView->focusProxy(); }

QWebEngineSettings* QtWebView::engineSettings() const { return d->settings(); }

} // namespace Zembrin

// The module's entry point (and, where the view is linked in, the one the
// program's loader finds first).
extern "C" __attribute__((visibility("default"))) Zembrin::QtWebWidget* zembrinMakeWebWidget(QWidget* parent)
{
    Zembrin::registerAppScheme();
    return new Zembrin::QtWebView(parent);
}
