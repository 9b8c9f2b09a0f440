/*
 * Lays out the home page at fixed coordinates over the InstructionsView model and redraws it from
 * the model. The constructor makes every widget once, sends each link either to the model or to
 * the browser, and ends with refresh so the first frame already shows the model's state. Each
 * later refresh copies the frame's colour and the visibility flags again, then lets each text view
 * and the charging bar redraw itself.
 */
#include "src/GUI/Qt/QtInstructionsPage.h"

#include "Tarvo/Common/Logging.h"
#include "src/GUI/Qt/QtLook.h"

namespace Zembrin {

namespace {
constexpr int kMargin = 20;
constexpr int kNoticeTop = 10;
constexpr int kNoticeHeight = 96;
// The text stands inside the frame, clear of its one-point line.
constexpr int kNoticeInset = 4;
constexpr int kImageTop = 116;
constexpr int kImageSize = 64;
// Rows sit 42 points apart and are 40 tall, so row 0 starts at 190 and row 1 at 232, with a
// 2-point gap between them.
constexpr int kInstructionTop = 190;
constexpr int kInstructionPitch = 42;
constexpr int kInstructionHeight = 40;
constexpr int kNumberWidth = 24;
constexpr int kVersionTop = 276;
constexpr int kChargingTop = 300;
} // namespace

QtInstructionsPage::QtInstructionsPage(const Localization& localization, InstructionsViewHost& host, UrlOpener& urls,
                                       QWidget* parent)
    : QtPage(parent), mModel(localization, host)
{
    const int width = MainWindowLogic::kWidth;
    const int inner = width - 2 * kMargin;
    setFixedSize(width, MainWindowLogic::kBodyHeight);

    mBorder = new QtBorderedView(this);
    mBorder->setGeometry(kMargin, kNoticeTop, inner, kNoticeHeight);
    mNotificationText = new QtTextView(mModel.notificationText(), mBorder);
    // The text sits 4 points in from each side and 2 more from the top: in the 96-point frame it
    // starts at y 6 and is 86 tall, so it ends 4 points above the frame's bottom edge.
    mNotificationText->setGeometry(kNoticeInset, kNoticeInset + 2, inner - 2 * kNoticeInset,
                                   kNoticeHeight - 2 * kNoticeInset - 2);
    // "sync" and "update" are the page's; anything else is the browser's.
    mNotificationText->setLinkHandler([this](const std::string& link) { return mModel.linkClicked(link); });
    mNotificationText->setUrlOpener(&urls);

    mImage = new QLabel(this);
    // Centred across the window: x is half of what the 64-point image leaves of the width.
    mImage->setGeometry((width - kImageSize) / 2, kImageTop, kImageSize, kImageSize);
    mImage->setAlignment(Qt::AlignCenter);
    mImage->setPixmap(Images::shared().image(InstructionsView::kDeviceImage));

    mInstructions1 = new QtTextView(mModel.instructions1(), this);
    mInstructions2 = new QtTextView(mModel.instructions2(), this);
    mInstructionsText1 = new QtTextView(mModel.instructionsText1(), this);
    mInstructionsText2 = new QtTextView(mModel.instructionsText2(), this);
    QtTextView* const numbers[] = {mInstructions1, mInstructions2};
    QtTextView* const lines[] = {mInstructionsText1, mInstructionsText2};
    // Each number takes a 24-point column at the margin, and its line fills the rest of the inner
    // width beside it.
    for (int i = 0; i < 2; ++i) {
        const int y = kInstructionTop + kInstructionPitch * i;
        numbers[i]->setGeometry(kMargin, y, kNumberWidth, kInstructionHeight);
        lines[i]->setGeometry(kMargin + kNumberWidth, y, inner - kNumberWidth, kInstructionHeight);
    }
    // The application page is a web address: the browser opens it.
    mInstructionsText2->setUrlOpener(&urls);

    mVersionText = new QtTextView(mModel.versionText(), this);
    mVersionText->setGeometry(kMargin, kVersionTop, inner, 20);

    mChargingBar = new QtProgressBar(*mModel.chargingBar(), localization, this);
    mChargingBar->setGeometry(kMargin, kChargingTop, inner, QtProgressBar::kWidgetHeight);
    // Without this call the widgets would keep their initial visibility until the model next asks
    // for a refresh.
    refresh();
}

void QtInstructionsPage::refresh()
{
    mBorder->setBgColor(mModel.border().bgColor());
    mBorder->setVisible(mModel.borderVisible());
    // Visibility of the notification text follows the frame, its parent, so only the frame's flag
    // is set here.
    for (QtTextView* text : {mNotificationText, mInstructions1, mInstructions2, mInstructionsText1, mInstructionsText2,
                             mVersionText})
        text->refresh();
    mImage->setVisible(mModel.imageVisible());
    mChargingBar->setVisible(mModel.chargingBarVisible());
    mChargingBar->refresh();
}

void QtInstructionsPage::showEvent(QShowEvent* event)
{
    QtPage::showEvent(event);
    TLOG_INFO("MainWindow: home page shown");
}

} // namespace Zembrin
