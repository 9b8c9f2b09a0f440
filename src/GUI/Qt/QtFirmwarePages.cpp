/*
 * Builds the five firmware-update pages, each of which holds its page model and lays out, with
 * fixed geometry, the Qt controls that draw that model's parts. Each page's constructor creates
 * its controls as children, wires links and button clicks into the model, and then calls refresh()
 * once. Each refresh() pushes the model's current visibility, button state and texts into the
 * controls; the text views redraw only when their runs changed. addFirmwarePages creates all five
 * pages and hands them to the main window.
 */
#include "src/GUI/Qt/QtFirmwarePages.h"

#include "src/GUI/Zembrin2/Platform.h"

#include <QGraphicsOpacityEffect>

namespace Zembrin {

namespace {

constexpr int kWidth = MainWindowLogic::kWidth;
constexpr int kMargin = 15;
// Text spans the page width less the 15-point margin on both sides.
constexpr int kTextWidth = kWidth - 2 * kMargin;
constexpr int kButtonWidth = 160;
constexpr int kButtonHeight = 40;
constexpr int kButtonY = 280;
// Box styles of QtBorderedView.
constexpr int kYellowBox = 0;
constexpr int kRedBox = 1;
constexpr int kGreyBox = 2;

// Copies a PushButton model into the widget's title, visibility and enabled state.
void drawButton(QtHoverButton& button, const PushButton& model)
{
    button.setText(QString::fromStdString(model.title));
    button.setVisible(model.visible);
    button.setEnabled(model.enabled);
    // A disabled button is drawn faded, so that it does not invite a click.
    if (model.enabled) {
        // Removing the effect also deletes it, as Qt does for a replaced effect.
        button.setGraphicsEffect(nullptr);
    } else if (!button.graphicsEffect()) {
        auto* faded = new QGraphicsOpacityEffect(&button);
        faded->setOpacity(0.4);
        button.setGraphicsEffect(faded);
    }
}

// The button belongs to its parent widget, which frees it.
QtHoverButton* makeButton(QWidget* parent, int x, int y)
{
    auto* button = new QtHoverButton(parent);
    button->setGeometry(x, y, kButtonWidth, kButtonHeight);
    return button;
}

} // namespace

// ---- the update page ----

QtFirmwareUpdatePage::QtFirmwareUpdatePage(const Localization& localization, FirmwarePagesHost& host,
                                           UrlOpener& urls, QWidget* parent)
    : QtPage(parent), mModel(localization, host)
{
    setFixedSize(kWidth, MainWindowLogic::kBodyHeight);
    mUpdateZembrinBorder = new QtBorderedView(this);
    mUpdateZembrinBorder->setGeometry(10, 10, kWidth - 20, 75);
    mUpdateZembrinBorder->setBgColor(kYellowBox);
    // The text view is a child of the box, so its geometry is relative to the box.
    mUpdateZembrinText = new QtTextView(mModel.updateZembrinText(), mUpdateZembrinBorder);
    mUpdateZembrinText->setGeometry(5, 5, kWidth - 30, 65);
    // "zb_update" is the page's; any other link, the release notes among
    // them, goes to the browser.
    const auto pageLinks = [this](const std::string& link) { return mModel.clickedOnLink(link); };
    mUpdateZembrinText->setLinkHandler(pageLinks);
    mUpdateZembrinText->setUrlOpener(&urls);
    mUpdateText = new QtTextView(mModel.updateText(), this);
    mUpdateText->setLinkHandler(pageLinks);
    mUpdateText->setUrlOpener(&urls);
    mButtonInfoText = new QtTextView(mModel.buttonInfoText(), this);
    // The info text fills the button row to the left of the update button, 5 points short of it.
    mButtonInfoText->setGeometry(kMargin, kButtonY + 10, kWidth - 2 * kMargin - kButtonWidth - 5, 30);
    mUpdateButton = makeButton(this, kWidth - kMargin - kButtonWidth, kButtonY);
    QObject::connect(mUpdateButton, &QAbstractButton::clicked, this, [this] { mModel.updateClicked(); });
    mProgressBar = new QtProgressBar(mModel.progressBar(), localization, this);
    // The bar sits in the button row, over the button's place; refresh() sets which of them is
    // visible.
    mProgressBar->setGeometry(20, kButtonY + 8, kWidth - 40, QtProgressBar::kWidgetHeight);
    refresh();
}

void QtFirmwareUpdatePage::refresh()
{
    const bool notice = mModel.updateZembrinBorderVisible();
    mUpdateZembrinBorder->setVisible(notice);
    mUpdateZembrinText->refresh();
    // The version text moves up into the notice's place when there is none.
    const int top = notice ? 95 : kMargin;
    // The geometry is set before refresh() because the text view reads its height for the icon
    // placement; the text ends 10 above the buttons, 175 high with the notice and 255 without.
    mUpdateText->setGeometry(kMargin, top, kTextWidth, kButtonY - 10 - top);
    mUpdateText->refresh();
    mButtonInfoText->refresh();
    mButtonInfoText->setVisible(mModel.buttonInfoTextVisible());
    drawButton(*mUpdateButton, mModel.updateButton());
    mProgressBar->setVisible(mModel.progressBarVisible());
    mProgressBar->refresh();
}

// ---- the confirmation page ----

QtUpdateWithoutSavingPage::QtUpdateWithoutSavingPage(const Localization& localization, FirmwarePagesHost& host,
                                                     QWidget* parent)
    : QtPage(parent), mModel(localization, host)
{
    setFixedSize(kWidth, MainWindowLogic::kBodyHeight);
    mInfoText = new QtTextView(mModel.infoText(), this);
    // The info text spans 15 to 185, and the note below it 195 to 270, above the button row at
    // 280.
    mInfoText->setGeometry(kMargin, kMargin, kTextWidth, 170);
    mNoteText = new QtTextView(mModel.noteText(), this);
    mNoteText->setGeometry(kMargin, 195, kTextWidth, 75);
    // Back sits at the left margin and Continue flush with the right one.
    mBack = makeButton(this, kMargin, kButtonY);
    mContinue = makeButton(this, kWidth - kMargin - kButtonWidth, kButtonY);
    QObject::connect(mBack, &QAbstractButton::clicked, this, [this] { mModel.backClicked(); });
    QObject::connect(mContinue, &QAbstractButton::clicked, this, [this] { mModel.continueClicked(); });
    refresh();
}

void QtUpdateWithoutSavingPage::refresh()
{
    mInfoText->refresh();
    mNoteText->refresh();
    drawButton(*mBack, mModel.backButton());
    drawButton(*mContinue, mModel.continueButton());
}

// ---- the failure page ----

QtFirmwareUpdateFailedPage::QtFirmwareUpdateFailedPage(const Localization& localization, QWidget* parent)
    : QtPage(parent), mModel(localization)
{
    setFixedSize(kWidth, MainWindowLogic::kBodyHeight);
    mVersionText = new QtTextView(mModel.versionText(), this);
    mVersionText->setGeometry(kMargin, kMargin, kTextWidth, 45);
    mBorder = new QtBorderedView(this);
    mBorder->setGeometry(10, 65, kWidth - 20, 260);
    mFailedText = new QtTextView(mModel.failedText(), mBorder);
    mFailedText->setGeometry(5, 5, kWidth - 30, 80);
    mInfoText = new QtTextView(mModel.infoText(), mBorder);
    mInfoText->setGeometry(5, 90, kWidth - 30, 160);
    refresh();
}

void QtFirmwareUpdateFailedPage::refresh()
{
    mVersionText->refresh();
    // The box colour follows the model on every refresh; setBgColor ignores an unchanged style.
    mBorder->setBgColor(mModel.border().bgColor());
    mFailedText->refresh();
    mInfoText->refresh();
}

// ---- the success page ----

QtFirmwareUpdateSucceededPage::QtFirmwareUpdateSucceededPage(const Localization& localization, UrlOpener& urls,
                                                             QWidget* parent)
    : QtPage(parent), mModel(localization)
{
    setFixedSize(kWidth, MainWindowLogic::kBodyHeight);
    mInfoText = new QtTextView(mModel.infoText(), this);
    mInfoText->setGeometry(kMargin, kMargin, kTextWidth, MainWindowLogic::kBodyHeight - 2 * kMargin);
    // Its only link is the release notes: the browser's.
    mInfoText->setUrlOpener(&urls);
    refresh();
}

void QtFirmwareUpdateSucceededPage::refresh()
{
    mInfoText->refresh();
}

// ---- the recovery page ----

QtDeviceRecoveryPage::QtDeviceRecoveryPage(const Localization& localization, FirmwarePagesHost& host,
                                           UrlOpener& urls, QWidget* parent)
    : QtPage(parent), mModel(localization, host)
{
    setFixedSize(kWidth, MainWindowLogic::kBodyHeight);
    const auto pageLinks = [this](const std::string& link) { return mModel.clickedOnLink(link); };

    // The update box and the recovery box share the top of the page; their visibility in refresh()
    // decides which one shows.
    mUpdateZembrinBorder = new QtBorderedView(this);
    mUpdateZembrinBorder->setGeometry(10, 10, kWidth - 20, 200);
    mUpdateZembrinBorder->setBgColor(kYellowBox);
    mUpdateZembrinText = new QtTextView(mModel.updateZembrinText(), mUpdateZembrinBorder);
    mUpdateZembrinText->setGeometry(5, 5, kWidth - 30, 110);
    mUpdateZembrinText->setLinkHandler(pageLinks);
    mUpdateZembrinText->setUrlOpener(&urls);
    mZembrinUpdateText = new QtTextView(mModel.zembrinUpdateText(), mUpdateZembrinBorder);
    mZembrinUpdateText->setGeometry(5, 120, kWidth - 30, 75);

    mRecoveryBorder = new QtBorderedView(this);
    mRecoveryBorder->setGeometry(10, 10, kWidth - 20, 80);
    mRecoveryBorder->setBgColor(kRedBox);
    mRecoveryText = new QtTextView(mModel.recoveryRequiredText(), mRecoveryBorder);
    mRecoveryText->setGeometry(5, 5, kWidth - 30, 70);

    mFirmwareBorder = new QtBorderedView(this);
    mFirmwareBorder->setGeometry(10, 100, kWidth - 20, 230);
    mFirmwareBorder->setBgColor(kGreyBox);
    mFirmwareUpdateText = new QtTextView(mModel.firmwareUpdateText(), mFirmwareBorder);
    mFirmwareUpdateText->setGeometry(5, 5, 45, 40);
    mButtonInfoText = new QtTextView(mModel.firmwareUpdateButtonInfoText(), mFirmwareBorder);
    mButtonInfoText->setGeometry(50, 5, kWidth - 75, 160);
    // Within the box, kWidth − 20 wide, the button sits 10 from its right edge.
    mButton = makeButton(mFirmwareBorder, kWidth - 20 - 10 - kButtonWidth, 180);
    // The press disables the button at once: one update per offer.
    QObject::connect(mButton, &QAbstractButton::clicked, this, [this] {
        mModel.firmwareUpdateClicked();
        // Refreshing right after the click shows the model's new button state without waiting for
        // the host.
        refresh();
    });
    mProgressBar = new QtProgressBar(mModel.progressBar(), localization, mFirmwareBorder);
    // The bar shares the button row inside the box, 8 below the button's top.
    mProgressBar->setGeometry(10, 188, kWidth - 40, QtProgressBar::kWidgetHeight);
    refresh();
}

void QtDeviceRecoveryPage::refresh()
{
    mUpdateZembrinBorder->setVisible(mModel.updateZembrinBoxVisible());
    mUpdateZembrinText->refresh();
    mZembrinUpdateText->refresh();
    mRecoveryBorder->setVisible(mModel.recoveryBoxVisible());
    mRecoveryText->refresh();
    mFirmwareBorder->setVisible(mModel.firmwareUpdateBoxVisible());
    mFirmwareUpdateText->refresh();
    mButtonInfoText->refresh();
    mButtonInfoText->setVisible(mModel.firmwareUpdateButtonInfoVisible());
    drawButton(*mButton, mModel.firmwareUpdateButton());
    mProgressBar->setVisible(mModel.progressBarVisible());
    mProgressBar->refresh();
}

void addFirmwarePages(QtMainWindow& window, const Localization& localization, FirmwarePagesHost& host,
                      UrlOpener& urls)
{
    // Each page is created without a parent and handed to the window, in this order.
    window.addPage(new QtFirmwareUpdatePage(localization, host, urls));
    window.addPage(new QtUpdateWithoutSavingPage(localization, host));
    window.addPage(new QtFirmwareUpdateFailedPage(localization));
    window.addPage(new QtFirmwareUpdateSucceededPage(localization, urls));
    window.addPage(new QtDeviceRecoveryPage(localization, host, urls));
}

} // namespace Zembrin
