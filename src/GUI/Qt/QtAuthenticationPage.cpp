/*
 * The Qt sign-in page and its loading ring. The page is itself the HeadProbe, and by default the
 * WebView, that PathovaAuthenticationView drives; the web view widget is made only on the first
 * load. Probe answers, the web view's after-callback and the timers' ticks all call refresh().
 * refresh() brings the refusal notice and the loading ring in line with the model. The refusal
 * notice takes its height from the bottom of webArea(), so the web view and the unavailable notice
 * are re-fitted whenever that height changes.
 */
#include "src/GUI/Qt/QtAuthenticationPage.h"

#include "src/GUI/Qt/QtWebModule.h"
#include "src/GUI/Zembrin2/ColorsAndFonts.h"

#include <QPainter>
#include <QRect>

#include <algorithm>
#include <cmath>

namespace Zembrin {

namespace {
// The page stands 12 points in from the body's left edge.
constexpr int kLeft = 12;
// The refusal notice: its frame's padding around the text, and the least
// room its text gets (the status icon's).
constexpr int kNoticePadding = 6;
constexpr int kNoticeMinText = 32;
constexpr int kDots = 12;
// With 12 dots a full turn of the bright dot takes 12 × 80 = 960 ms.
constexpr int kStepMilliseconds = 80;
} // namespace

QtLoadingAnimation::QtLoadingAnimation(QWidget* parent) : QWidget(parent)
{
    setFixedSize(kSize, kSize);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    mTimer.setInterval(kStepMilliseconds);
    QObject::connect(&mTimer, &QTimer::timeout, this, [this] {
        // The phase wraps modulo kDots, so it stays in 0..11.
        mPhase = (mPhase + 1) % kDots;
        update();
    });
}

void QtLoadingAnimation::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double centre = kSize / 2.0;
    const double radius = kSize / 2.0 - 4;
    for (int i = 0; i < kDots; ++i) {
        // The dot of the phase is darkest; those behind it fade out.
        const int behind = (mPhase - i + kDots) % kDots;
        // Each step behind lightens the grey by 14: with phase 3, dot 3 is 90, dot 2 is 104, and
        // dot 4 (eleven behind) is 244.
        const int grey = 90 + behind * 14;
        painter.setBrush(QColor(grey, grey, grey));
        // Angle 0 is the top; sin for x and minus cos for y (Qt's y grows downward) lay the dots
        // out clockwise. The radius of 12 leaves room for each 2.5-point dot inside the 32-point
        // widget.
        const double angle = 2 * M_PI * i / kDots;
        painter.drawEllipse(QPointF(centre + radius * std::sin(angle), centre - radius * std::cos(angle)), 2.5, 2.5);
    }
}

void QtLoadingAnimation::showEvent(QShowEvent* event)
{
    // The timer runs only while the ring is shown, so a hidden ring does no repaints; running()
    // reports this.
    mTimer.start();
    QWidget::showEvent(event);
}

void QtLoadingAnimation::hideEvent(QHideEvent* event)
{
    mTimer.stop();
    QWidget::hideEvent(event);
}

// With no view and no web given, the model drives the page itself, and the widget is made on the
// first load().
QtAuthenticationPage::QtAuthenticationPage(const Localization& localization, SignInViewHost& host, HeadProbe& probe,
                                           Reachability& reachability, Timers& timers, QWidget* parent,
                                           WebViewMaker maker)
    : QtAuthenticationPage(localization, host, nullptr, nullptr, probe, reachability, timers, parent,
                           std::move(maker))
{
}

QtAuthenticationPage::QtAuthenticationPage(const Localization& localization, SignInViewHost& host, QtWebWidget* view,
                                           WebView* web, HeadProbe& probe, Reachability& reachability,
                                           Timers& timers, QWidget* parent, WebViewMaker maker)
    : QtPage(parent), mLocalization(localization), mProbe(probe), mTimers(timers, [this] { refresh(); }),
      mMakeView(std::move(maker))
{
    setFixedSize(MainWindowLogic::kWidth, MainWindowLogic::kBodyHeight);
    if (view) {
        mWebView = view;
        mWebView->setParent(this);
        mWebView->setGeometry(webArea());
        mWebView->setAfterCallback([this] { refresh(); });
    }
    mLoading = new QtLoadingAnimation(this);
    mLoading->move((width() - QtLoadingAnimation::kSize) / 2, (height() - QtLoadingAnimation::kSize) / 2);
    mLoading->hide();
    // The model drives `web` if given, else `view`, else the page's own WebView overrides.
    WebView& driven = web ? *web : view ? static_cast<WebView&>(*view) : static_cast<WebView&>(*this);
    // The page passes itself as the probe, so every answer goes through probe() and redraws the
    // page.
    mModel = std::make_unique<PathovaAuthenticationView>(host, driven, static_cast<HeadProbe&>(*this), reachability,
                                                          mTimers);
}

QtAuthenticationPage::~QtAuthenticationPage()
{
    // Clears the callback so the web view, which is a child and is destroyed after this body,
    // cannot call refresh() on this page while it is being destroyed.
    if (mWebView)
        mWebView->setAfterCallback({});
    // The model lets go of the web view before the view goes with the page.
    mModel.reset();
}

QRect QtAuthenticationPage::webArea() const
{
    // With no refusal shown the web area is the full body height less nothing; a 44-point notice
    // takes 44 points off its bottom.
    return QRect(kLeft, 0, width() - 2 * kLeft, height() - mRefusalHeight);
}

QtWebWidget* QtAuthenticationPage::madeView()
{
    if (!mWebView) {
        std::string error;
        // The page is passed as the parent, so the view dies with it; the error text is not used
        // here.
        mWebView = mMakeView(this, error);
        if (!mWebView) {
            showUnavailable();
            return nullptr;
        }
        // A notice from an earlier failed attempt gives way to the view once one is made.
        if (mUnavailableText)
            mUnavailableText->hide();
        mWebView->setGeometry(webArea());
        // Hands over any client given to setClient() before the view existed.
        mWebView->setClient(mClient);
        mWebView->setAfterCallback([this] { refresh(); });
        mWebView->show();
        // Keeps the loading ring above the newly shown view.
        mLoading->raise();
    }
    return mWebView;
}

void QtAuthenticationPage::showUnavailable()
{
    if (!mUnavailableText) {
        mUnavailable.setFontSize(ColorsAndFonts::mediumFontSize());
        mUnavailable.setStatusIconName("icon_notok");
        mUnavailable.centerStatusIcon(true);
        mUnavailableText = new QtTextView(mUnavailable, this);
        mUnavailableText->setGeometry(webArea());
    }
    mUnavailable.beginEditing();
    mUnavailable.setContentFromPlainText(mLocalization.localizedString("SIGN_IN_PAGE_UNAVAILABLE"));
    mUnavailable.setAlign(TextAlignment::Center);
    mUnavailable.endEditing();
    mUnavailableText->refresh();
    mUnavailableText->show();
}

void QtAuthenticationPage::showRefusal(NavigationDecision::Refusal refusal)
{
    mShownRefusal = refusal;
    // None hides the notice and gives its height back to the web area.
    if (refusal == NavigationDecision::Refusal::None) {
        if (mRefusalBox)
            mRefusalBox->hide();
        mRefusalHeight = 0;
    } else {
        if (!mRefusalBox) {
            mRefusalBox = new QtBorderedView(this);
            mRefusalBox->setBgColor(0);
            mRefusal.setFontSize(ColorsAndFonts::smallFontSize());
            mRefusal.setStatusIconName("icon_notok");
            mRefusal.centerStatusIcon(true);
            mRefusalText = new QtTextView(mRefusal, mRefusalBox);
        }
        mRefusal.beginEditing();
        mRefusal.setContentFromPlainText(mLocalization.localizedString(
            refusal == NavigationDecision::Refusal::NotFromSignInPage ? "SIGN_IN_HANDOVER_NOT_FROM_PAGE"
                                                                      : "SIGN_IN_HANDOVER_INCOMPLETE"));
        mRefusal.endEditing();
        // The text takes the lines it needs at the page's width.
        const int width = this->width() - 2 * kLeft;
        // A zero height here lets the text view lay out its lines at this width before
        // textHeight() is read.
        mRefusalText->setGeometry(kNoticePadding, kNoticePadding, width - 2 * kNoticePadding, 0);
        mRefusalText->refresh();
        const int textHeight = std::max(kNoticeMinText, mRefusalText->textHeight());
        mRefusalText->setGeometry(kNoticePadding, kNoticePadding, width - 2 * kNoticePadding, textHeight);
        mRefusalText->refresh();
        // For example, text 20 points high is raised to 32, which gives a notice 32 + 2 × 6 = 44
        // points high at the page's bottom.
        mRefusalHeight = textHeight + 2 * kNoticePadding;
        mRefusalBox->setGeometry(kLeft, height() - mRefusalHeight, width, mRefusalHeight);
        mRefusalBox->show();
        mRefusalBox->raise();
    }
    if (mWebView)
        mWebView->setGeometry(webArea());
    if (mUnavailableText)
        mUnavailableText->setGeometry(webArea());
}

void QtAuthenticationPage::setClient(WebViewClient* client)
{
    mClient = client;
    if (mWebView)
        mWebView->setClient(client);
}

void QtAuthenticationPage::load(const WebRequest& request)
{
    if (QtWebWidget* view = madeView())
        view->load(request);
    else
        mModel->pageUnavailable();
}

void QtAuthenticationPage::stop()
{
    if (mWebView)
        mWebView->stop();
}

void QtAuthenticationPage::setZoomFactor(double factor)
{
    if (mWebView)
        mWebView->setZoomFactor(factor);
}

void QtAuthenticationPage::probe(const std::string& url, std::function<void(int status)> answer)
{
    // The answer is passed on even after the page is gone; only the redraw needs the page, and
    // QPointer turns null once the page is destroyed.
    QPointer<QtAuthenticationPage> alive(this);
    mProbe.probe(url, [alive, answer = std::move(answer)](int status) {
        answer(status);
        if (alive)
            alive->refresh();
    });
}

void QtAuthenticationPage::refresh()
{
    // The notice is rebuilt only when the model's refusal differs from the one shown.
    if (mModel->handOverRefusal() != mShownRefusal)
        showRefusal(mModel->handOverRefusal());
    const bool loading = mModel->loadingAnimationShown();
    mLoading->setVisible(loading);
    if (loading)
        mLoading->raise();
}

} // namespace Zembrin
