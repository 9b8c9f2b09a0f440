#include "src/GUI/Qt/QtWebView.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineHttpRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <cmath>
#include <cstdlib>
#include <unistd.h>

#include "src/GUI/Zembrin2/PathovaAuthenticationView.h"

namespace Zembrin {

namespace {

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

void prepareWebEngine()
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
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The engine's sandbox cannot run as root; it then refuses to start.
    if (::geteuid() == 0)
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
}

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

    void afterCallback()
    {
        if (mAfterCallback)
            mAfterCallback();
    }

    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override
    {
        if (!mClient)
            return false;
        WebNavigation navigation;
        navigation.address = url.toString(QUrl::FullyEncoded).toStdString();
        navigation.mainFrame = isMainFrame;
        const QUrl initiator = type == NavigationTypeRedirect && isMainFrame && !mHeadingTo.isEmpty()
                                   ? mHeadingTo
                                   : this->url();
        navigation.initiator = initiator.toString(QUrl::FullyEncoded).toStdString();
        const bool allow = mClient->navigationRequested(navigation);
        if (allow && isMainFrame)
            mHeadingTo = url;
        afterCallback();
        return allow;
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

// The application's scheme as the engine loads it: never, since every
// navigation to it is declined; a request that still comes is refused. With
// a handler the engine treats the scheme as one of its own, and a redirect
// to it comes to the navigation decision like any other.
class RefusingSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override { job->fail(QWebEngineUrlRequestJob::RequestDenied); }
};

// Takes the edit shortcuts before any shortcut of the window does, and
// gives them to the page.
class EditKeys : public QObject {
public:
    EditKeys(QWebEnginePage& page, QObject* parent) : QObject(parent), mPage(page) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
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
    QWebEnginePage& mPage;
};

} // namespace

QtWebView::QtWebView(QWidget* parent) : QWidget(parent)
{
    // A profile of its own that keeps nothing on disk and caches nothing.
    auto* profile = new QWebEngineProfile(this);
    profile->setHttpCacheType(QWebEngineProfile::NoCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->installUrlSchemeHandler(kAppSchemeName, new RefusingSchemeHandler(profile));
    d = std::make_unique<Impl>(*this, profile);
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

} // namespace Zembrin
