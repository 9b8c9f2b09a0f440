#pragma once

// The sign-in page as data, apart from the web engine: it checks that the
// computer is online and that the sign-in page answers, loads the page in
// the WebView (the loading animation until it has loaded, then at 65 %),
// decides the page's navigations and, on a good hand-over, registers the
// e-mail address and the user key as secrets and gives them to the
// application, which stores the user and starts the sync. Every failure
// (offline, no answer, a failed or timed-out load, a refusal, a blank page,
// an empty value) returns to the connect page with nothing kept; a web
// view that cannot show any page keeps the user on the page with its error.
//
// Once the page is left, its later callbacks are ignored: the engine
// reports the declined hand-over's load as failed, which must not pull the
// user away from the sync that has just started.
//
// Main thread only; the probe's answer, the timer's tick and the web
// view's callbacks arrive on the main thread.

#include <memory>
#include <optional>
#include <string>

#include "src/GUI/Zembrin2/Platform.h"
#include "src/GUI/Zembrin2/ProgressBar.h"
#include "src/GUI/Zembrin2/SignInNavigation.h"
#include "src/GUI/Zembrin2/TransferView.h"
#include "src/GUI/Zembrin2/WebView.h"

namespace Zembrin {

// What the sign-in page asks of the application.
class SignInViewHost {
public:
    virtual ~SignInViewHost() = default;
    // As ConnectViewHost::signInUrl.
    virtual std::string signInUrl() = 0;
    virtual int serverEnvironment() = 0;
    // Back to the connect page.
    virtual void showEmailAddressView() = 0;
    // Stores the user for the connected device and starts the sync.
    virtual void startSyncWithEmailAddressAndUserKey(const std::string& email, const std::string& userKey) = 0;
    // Shows a page the sign-in page linked to in the user's own browser.
    virtual void openInBrowser(const std::string& address) = 0;
};

// The edit commands the page takes from the keyboard.
enum class EditAction { Paste, Copy, Cut, SelectAll };
enum KeyModifier : unsigned { kShiftKey = 1, kControlKey = 2, kAltKey = 4, kMetaKey = 8 };
// Control (and no other modifier) with "v", "c", "x" or "a"; none for every
// other key or combination. Inline: the program's web module uses it and
// links nothing of the application.
inline std::optional<EditAction> editActionForKey(unsigned modifiers, const std::string& characters)
{
    if (modifiers != kControlKey || characters.size() != 1)
        return std::nullopt;
    switch (characters[0]) {
    case 'v':
        return EditAction::Paste;
    case 'c':
        return EditAction::Copy;
    case 'x':
        return EditAction::Cut;
    case 'a':
        return EditAction::SelectAll;
    default:
        return std::nullopt;
    }
}

class PathovaAuthenticationView : public BaseView, private WebViewClient {
public:
    enum class State {
        Idle,
        // Waiting for the online check and the sign-in page's HEAD answer.
        Checking,
        // The page is requested; the loading animation shows.
        Loading,
        PageShown,
        // The page cannot be shown at all (the web engine is missing): the
        // view says so and stays, with nothing to wait for.
        Unavailable,
        // Back to the connect page, or handed over to the sync.
        Left,
    };
    static constexpr double kLoadLimit = 30.0;
    static constexpr double kZoom = 0.65;
    static constexpr const char* kLoadingAnimation = "loadingIndicator_whiteBg.gif";

    PathovaAuthenticationView(SignInViewHost& host, WebView& webView, HeadProbe& probe, Reachability& reachability,
                              RepeatingTimers& timers);
    ~PathovaAuthenticationView();
    PathovaAuthenticationView(const PathovaAuthenticationView&) = delete;
    PathovaAuthenticationView& operator=(const PathovaAuthenticationView&) = delete;

    std::string className() const override { return "PathovaAuthenticationView"; }
    // Starts a new sign-in; the record is not used.
    void updateView(const Synchronization* record) override;

    // ---- the steps, public for the tests ----
    void determineUserLanguageAndSetAuthPageToBeUsedAccordingly();
    void checkResponseHttpStatusCode(int status);
    void clearEmailAndUserKeyAndStopLoadTimer();

    State state() const { return mState; }
    bool handedOver() const { return mHandedOver; }
    const WebRequest& request() const { return mRequest; }
    const std::string& email() const { return mEmail; }
    const std::string& userKey() const { return mUserKey; }
    bool doesSystemHaveInternet() const { return mDoesSystemHaveInternet; }
    bool doesAuthPageRespond() const { return mDoesAuthPageRespond; }
    bool loadingAnimationShown() const { return mLoadingAnimation; }
    bool loadTimerRunning() const { return mLoadTimer != 0; }
    // Why the last address that would end this sign-in was not taken; None
    // until one was refused. The page says it: the user, who pressed Sign
    // in, would otherwise wait on a page that does nothing.
    NavigationDecision::Refusal handOverRefusal() const { return mRefusal; }

    // The web view cannot show any page: the page stops waiting for one
    // instead of going back to the connect page, where the user would see
    // nothing happen.
    void pageUnavailable();

    // The web view's callbacks, as the view's client.
    WebViewClient& webViewClient() { return *this; }

private:
    bool navigationRequested(const WebNavigation& navigation) override;
    void loadFinished() override;
    void loadFailed(bool cancelled) override;

    bool showingPage() const { return mState == State::Loading || mState == State::PageShown; }
    void leaveToConnect();
    void stopLoadTimer();

    SignInViewHost& mHost;
    WebView& mWebView;
    HeadProbe& mProbe;
    Reachability& mReachability;
    RepeatingTimers& mTimers;

    State mState = State::Idle;
    WebRequest mRequest;
    std::string mEmail;
    std::string mUserKey;
    bool mDoesSystemHaveInternet = false;
    bool mDoesAuthPageRespond = false;
    bool mLoadingAnimation = false;
    bool mHandedOver = false;
    NavigationDecision::Refusal mRefusal = NavigationDecision::Refusal::None;
    int mLoadTimer = 0;
    // Answers of an earlier check are not this one's.
    unsigned mCheck = 0;
    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);
};

} // namespace Zembrin
