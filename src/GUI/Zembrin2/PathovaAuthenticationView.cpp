/*
 * Runs one sign-in attempt from start to end. updateView resets everything and starts two checks:
 * a route check and a HEAD probe of the sign-in URL. When both succeed,
 * checkResponseHttpStatusCode loads the page under a 30 s timer. The web view's callbacks then
 * move mState on, and only while the page is Loading or PageShown. leaveToConnect and a hand-over
 * both set State::Left, after which every later callback is ignored.
 */
#include "src/GUI/Zembrin2/PathovaAuthenticationView.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "src/GUI/Zembrin2/NetworkUtilities.h"

namespace Zembrin {

PathovaAuthenticationView::PathovaAuthenticationView(SignInViewHost& host, WebView& webView, HeadProbe& probe,
                                                     Reachability& reachability, RepeatingTimers& timers)
    : mHost(host), mWebView(webView), mProbe(probe), mReachability(reachability), mTimers(timers)
{
    // The view receives its own web view's callbacks from here on.
    mWebView.setClient(this);
}

PathovaAuthenticationView::~PathovaAuthenticationView()
{
    stopLoadTimer();
    // Stops the web view from calling back into this object while it is being destroyed.
    mWebView.setClient(nullptr);
}

void PathovaAuthenticationView::determineUserLanguageAndSetAuthPageToBeUsedAccordingly()
{
    // Resetting to a default request drops any field left over from an earlier sign-in.
    mRequest = WebRequest();
    mRequest.url = mHost.signInUrl();
    mRequest.timeoutSeconds = kLoadLimit;
    mRequest.ignoreCache = true;
}

void PathovaAuthenticationView::updateView(const Synchronization* record)
{
    // A page still loading from an earlier sign-in is not this one's.
    if (showingPage())
        mWebView.stop();
    clearEmailAndUserKeyAndStopLoadTimer();
    mHandedOver = false;
    mRefusal = NavigationDecision::Refusal::None;
    mDoesAuthPageRespond = false;
    mState = State::Checking;
    // This must run before the online check, which tests the request's URL.
    determineUserLanguageAndSetAuthPageToBeUsedAccordingly();
    mDoesSystemHaveInternet = canReachSite(mReachability, mRequest.url);
    const unsigned check = ++mCheck;
    std::weak_ptr<bool> alive = mAlive;
    // An answer is used only if the view is still alive and no newer check has started. For
    // example, after two updateView calls, the first answer carries check 1 while mCheck is 2, so
    // it is dropped.
    mProbe.probe(mRequest.url, [this, alive, check](int status) {
        if (alive.lock() && check == mCheck)
            checkResponseHttpStatusCode(status);
    });
    BaseView::updateView(record);
}

void PathovaAuthenticationView::checkResponseHttpStatusCode(int status)
{
    if (mState != State::Checking)
        return;
    // Only 200 counts as answering: a 301 or the probe's 0 both go back to the connect page.
    mDoesAuthPageRespond = status == 200;
    if (!mDoesSystemHaveInternet || !mDoesAuthPageRespond) {
        leaveToConnect();
        return;
    }
    mState = State::Loading;
    mLoadingAnimation = true;
    stopLoadTimer();
    mLoadTimer = mTimers.start(kLoadLimit, [this] {
        // The timer is stopped first so it acts once, although RepeatingTimers repeats.
        stopLoadTimer();
        if (!showingPage())
            return;
        // The state becomes Left before stop(), so a load failure reported by that stop is
        // ignored.
        leaveToConnect();
        mWebView.stop();
    });
    mWebView.load(mRequest);
}

void PathovaAuthenticationView::clearEmailAndUserKeyAndStopLoadTimer()
{
    mEmail.clear();
    mUserKey.clear();
    stopLoadTimer();
}

void PathovaAuthenticationView::stopLoadTimer()
{
    if (mLoadTimer != 0) {
        mTimers.stop(mLoadTimer);
        mLoadTimer = 0;
    }
}

void PathovaAuthenticationView::leaveToConnect()
{
    mLoadingAnimation = false;
    clearEmailAndUserKeyAndStopLoadTimer();
    mState = State::Left;
    // State is already Left here, so callbacks raised while the host switches pages do nothing.
    mHost.showEmailAddressView();
}

bool PathovaAuthenticationView::navigationRequested(const WebNavigation& navigation)
{
    // A page that is no longer shown navigates nowhere.
    if (!showingPage())
        return false;
    // A refused hand-over is remembered even when its effect is None, so the page can say why
    // nothing happened.
    const NavigationDecision decision = decideNavigation(navigation, signInSites(mHost.serverEnvironment()));
    if (decision.refusal != NavigationDecision::Refusal::None) {
        mRefusal = decision.refusal;
        // The address is not logged: it may hold the values.
        TLOG_ERROR("PathovaAuthenticationView: a sign-in hand-over was refused: %s",
                   decision.refusal == NavigationDecision::Refusal::NotFromSignInPage
                       ? "it did not come from the sign-in page itself"
                       : "it lacks the e-mail address or the user key");
    }
    using Effect = NavigationDecision::Effect;
    switch (decision.effect) {
    case Effect::None:
        break;
    case Effect::ClearValues:
        mEmail.clear();
        mUserKey.clear();
        break;
    case Effect::BackToConnect:
        leaveToConnect();
        break;
    case Effect::OpenInBrowser:
        mHost.openInBrowser(decision.address);
        break;
    case Effect::HandOver:
        // Masked from every later log line before anything can log them.
        Tarvo::registerSecret(decision.email);
        Tarvo::registerSecret(decision.userKey);
        mEmail = decision.email;
        mUserKey = decision.userKey;
        mLoadingAnimation = false;
        stopLoadTimer();
        mHandedOver = true;
        // Left before the host starts the sync, so the declined hand-over's failed load cannot
        // send the user back.
        mState = State::Left;
        mHost.startSyncWithEmailAddressAndUserKey(mEmail, mUserKey);
        break;
    }
    // Whether the web view follows the navigation; this is separate from the effect taken above.
    return decision.allow;
}

void PathovaAuthenticationView::loadFinished()
{
    if (!showingPage())
        return;
    stopLoadTimer();
    mLoadingAnimation = false;
    mState = State::PageShown;
    // The zoom is applied only once the page has loaded.
    mWebView.setZoomFactor(kZoom);
}

void PathovaAuthenticationView::pageUnavailable()
{
    if (!showingPage())
        return;
    stopLoadTimer();
    mLoadingAnimation = false;
    // The load timer is stopped and nothing leaves the page: the user stays and sees the error.
    mState = State::Unavailable;
}

void PathovaAuthenticationView::loadFailed(bool cancelled)
{
    // A cancelled load comes from this view's own stop() and is not a failure of the sign-in.
    if (!showingPage() || cancelled)
        return;
    leaveToConnect();
}

} // namespace Zembrin
