#pragma once

// The sign-in page over Qt: the web service's sign-in page in the web view,
// with the loading animation over it until the page has loaded, all driven
// by PathovaAuthenticationView. The web view comes from makeWebWidget() on
// the first load: the program links no part of the engine. Without the
// engine the page shows, in the web view's place, that it cannot be shown.
//
// Main thread only.

#include <QPointer>
#include <QTimer>

#include <functional>
#include <string>

#include "src/GUI/Qt/QtControls.h"
#include "src/GUI/Qt/QtMainWindow.h"
#include "src/GUI/Qt/QtWebModule.h"
#include "src/GUI/Qt/QtWebWidget.h"
#include "src/GUI/Zembrin2/CustomTextView.h"
#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/PathovaAuthenticationView.h"

namespace Zembrin {

// The loading animation: a ring of dots whose bright one goes round while
// the widget is shown.
class QtLoadingAnimation : public QWidget {
public:
    static constexpr int kSize = 32;
    explicit QtLoadingAnimation(QWidget* parent = nullptr);
    bool running() const { return mTimer.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer mTimer;
    int mPhase = 0;
};

class QtAuthenticationPage : public QtPage, private HeadProbe, private WebView {
public:
    // Makes the page's web view: null, with the reason, when it cannot.
    using WebViewMaker = std::function<QtWebWidget*(QWidget* parent, std::string& error)>;

    QtAuthenticationPage(const Localization& localization, SignInViewHost& host, HeadProbe& probe,
                         Reachability& reachability, Timers& timers, QWidget* parent = nullptr,
                         WebViewMaker maker = makeWebWidget);
    // The caller's web view in place of the page's own (`view` the widget
    // shown, `web`, when given, what the model drives: tests put a wrapper
    // of `view` there to watch what the engine asks).
    QtAuthenticationPage(const Localization& localization, SignInViewHost& host, QtWebWidget* view, WebView* web,
                         HeadProbe& probe, Reachability& reachability, Timers& timers, QWidget* parent = nullptr,
                         WebViewMaker maker = makeWebWidget);
    ~QtAuthenticationPage() override;

    BaseView& model() override { return *mModel; }
    PathovaAuthenticationView& signInView() { return *mModel; }
    void refresh() override;

    // The web view, made when the page first loads (the engine starts only
    // for a sign-in); none before.
    QtWebWidget* webView() { return mWebView; }
    // Where the web view stands in the page.
    QRect webArea() const;
    QtLoadingAnimation& loadingAnimation() { return *mLoading; }
    // What the page shows when no web view could be made; null before.
    QtTextView* unavailableText() { return mUnavailableText; }
    // Below the web view, why the page did not take a sign-in hand-over;
    // null before the first refusal, hidden once a new sign-in starts.
    QtTextView* refusalText() { return mRefusalText; }

private:
    // The HEAD answer changes the page: it is redrawn after it.
    void probe(const std::string& url, std::function<void(int status)> answer) override;
    // ---- WebView: the page's own view, made on first use ----
    void setClient(WebViewClient* client) override;
    void load(const WebRequest& request) override;
    void stop() override;
    void setZoomFactor(double factor) override;
    // The web view, made on first use; null (the error shown) when it
    // cannot be made.
    QtWebWidget* madeView();
    void showUnavailable();
    void showRefusal(NavigationDecision::Refusal refusal);

    const Localization& mLocalization;
    HeadProbe& mProbe;
    QtRepeatingTimers mTimers;
    WebViewMaker mMakeView;
    CustomTextView mUnavailable;
    QtTextView* mUnavailableText = nullptr;
    CustomTextView mRefusal;
    QtBorderedView* mRefusalBox = nullptr;
    QtTextView* mRefusalText = nullptr;
    NavigationDecision::Refusal mShownRefusal = NavigationDecision::Refusal::None;
    int mRefusalHeight = 0;
    QtWebWidget* mWebView = nullptr;
    WebViewClient* mClient = nullptr;
    QtLoadingAnimation* mLoading;
    std::unique_ptr<PathovaAuthenticationView> mModel;
};

} // namespace Zembrin
