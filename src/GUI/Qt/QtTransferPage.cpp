#include "src/GUI/Qt/QtTransferPage.h"

#include <algorithm>

namespace Zembrin {

namespace {
constexpr int kMargin = 20;
constexpr int kHeaderY = 10;
constexpr int kStepTop = 50;
constexpr int kStepPitch = 28;
constexpr int kStepHeight = 24;
constexpr int kResultX = 215;
constexpr int kErrorTop = 165;
constexpr int kErrorHeight = 40;
constexpr int kDeviceTop = 205;
constexpr int kDeviceHeight = 90;
// The status icon's height and a little.
constexpr int kDeviceMinHeight = 40;
constexpr int kBarTop = 300;
constexpr int kGap = 4;
// The header's last line of text.
constexpr int kHeaderBottom = 33;
} // namespace

QtTransferPage::Spacing QtTransferPage::Spacing::regular()
{
    return {kStepTop, kStepPitch - kStepHeight, kGap + 3, kErrorTop, kErrorHeight, kDeviceTop};
}

QtTransferPage::Spacing QtTransferPage::Spacing::closedUp()
{
    // The texts keep a little air between them and the header.
    return {kHeaderBottom + kGap, 2, kGap, 0, 0, 0};
}

QtTransferPage::QtTransferPage(const Localization& localization, TransferViewHost& host, RepeatingTimers& timers,
                               UrlOpener& urls, QWidget* parent)
    : QtPage(parent), mModel(localization, host, timers)
{
    const int width = MainWindowLogic::kWidth;
    setFixedSize(width, MainWindowLogic::kBodyHeight);
    mHeader = new QtLabel(this);
    mHeader->setGeometry(0, kHeaderY, width, 23);
    for (unsigned step = 1; step <= 4; ++step) {
        const int y = kStepTop + kStepPitch * static_cast<int>(step - 1);
        mStepText[step - 1] = new QtTextView(mModel.syncStep(step), this);
        mStepText[step - 1]->setGeometry(kMargin, y, kResultX - kMargin, kStepHeight);
        mStepResult[step - 1] = new QtTextView(mModel.syncStepResult(step), this);
        mStepResult[step - 1]->setGeometry(kResultX, y, width - kResultX - 10, kStepHeight);
    }
    mErrorText = new QtTextView(mModel.errorText(), this);
    mErrorText->setGeometry(kMargin, 165, width - 2 * kMargin, 40);
    mDeviceText = new QtTextView(mModel.deviceText(), this);
    mDeviceText->setGeometry(kMargin, 205, width - 2 * kMargin, 90);
    // The page handles no link itself: the scoreboard link goes to the
    // browser.
    for (QtTextView* text : {mErrorText, mDeviceText})
        text->setUrlOpener(&urls);
    mChargingBar = new QtProgressBar(*mModel.chargingBar(), localization, this);
    mChargingBar->setGeometry(kMargin, 300, width - 2 * kMargin, QtProgressBar::kWidgetHeight);
    refresh();
}

void QtTransferPage::refresh()
{
    mHeader->setString(mModel.header());
    for (unsigned step = 1; step <= 4; ++step) {
        const bool shown = mModel.stepLineVisible(step);
        mStepText[step - 1]->refresh();
        mStepResult[step - 1]->refresh();
        mStepText[step - 1]->setVisible(shown);
        mStepResult[step - 1]->setVisible(shown);
    }
    mErrorText->refresh();
    mDeviceText->refresh();
    mChargingBar->setVisible(mModel.chargingBarVisible());
    mChargingBar->refresh();
    layOut();
}

void QtTransferPage::layOut()
{
    // Each text keeps its place while it fits there; one that wraps to more
    // lines (a longer translation, a long device name) grows, and what
    // follows it moves down, so no text is cut. Where that leaves the
    // charging bar no room on the page (a failure page in a longer language:
    // an error text and a device text of several lines), the page closes up
    // the room it keeps around its texts (the space under the header, between
    // the step lines, an error text's spare lines) so that the bar is still
    // drawn. Only when even that is not enough does the bar leave the page
    // rather than cover the words.
    if (layOut(Spacing::regular()))
        return;
    if (layOut(Spacing::closedUp()))
        return;
    mChargingBar->setVisible(false);
}

bool QtTransferPage::layOut(const Spacing& spacing)
{
    const int width = MainWindowLogic::kWidth;
    int y = spacing.stepTop;
    for (unsigned step = 1; step <= 4; ++step) {
        QtTextView* text = mStepText[step - 1];
        QtTextView* result = mStepResult[step - 1];
        const int height = std::max({kStepHeight, text->textHeight(), result->textHeight()});
        text->setGeometry(kMargin, y, kResultX - kMargin, height);
        result->setGeometry(kResultX, y, width - kResultX - 10, height);
        y += height + spacing.stepGap;
    }
    const int errorTop = std::max(spacing.errorTop, y - spacing.stepGap + spacing.gapAfterSteps);
    // An empty error text keeps its room only while nothing needs it.
    const bool noError = mModel.errorText().text().empty();
    const int errorHeight = std::max(noError ? 0 : spacing.errorMinHeight, mErrorText->textHeight());
    mErrorText->setGeometry(kMargin, errorTop, width - 2 * kMargin, errorHeight);
    const int deviceTop = std::max(spacing.deviceTop, errorTop + errorHeight);
    // The text's room ends where the page's own layout ends it, however far
    // the texts above pushed its top: the text and its icon, centred in the
    // room, rise with it, and leave the bar its place on the page. The room
    // keeps at least the icon's height and the text's.
    const int deviceHeight = std::max({kDeviceTop + kDeviceHeight - deviceTop, kDeviceMinHeight,
                                       mDeviceText->textHeight() + kGap});
    mDeviceText->setGeometry(kMargin, deviceTop, width - 2 * kMargin, deviceHeight);
    // The bar follows the last line of text as drawn: beside its icon the
    // text stands centred in its room, so its last line lies lower than the
    // text's height below the room's top.
    const int barTop = std::max(kBarTop, deviceTop + mDeviceText->drawnHeight() + kGap);
    mChargingBar->setGeometry(kMargin, barTop, width - 2 * kMargin, QtProgressBar::kWidgetHeight);
    return barTop + QtProgressBar::kWidgetHeight + kGap <= MainWindowLogic::kBodyHeight;
}

} // namespace Zembrin
