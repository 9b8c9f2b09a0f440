#include "src/GUI/Qt/QtSettingsPages.h"

#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOptionButton>

#include <algorithm>
#include <chrono>

#include "src/GUI/Qt/QtLook.h"
#include "src/GUI/Zembrin2/ZembrinAppDelegate.h"

namespace Zembrin {

namespace {

constexpr int kHeaderY = 10;
constexpr int kBoxWidth = 330;
constexpr int kCheckBoxPitch = 24;
constexpr int kCheckBoxHeight = 22;
// Room for the vertical scroll bar beside the 310-point entries.
constexpr int kListWidth = 325;
constexpr int kFooterY = 308;

QtCustomButton* makeBackButton(QWidget* parent)
{
    auto* back = new QtCustomButton(parent);
    back->setFontColor(ColorsAndFonts::shared().color("linkText"));
    back->setGeometry(20, kFooterY + 4, 60, 20);
    return back;
}

bool isWebAddress(const std::string& address)
{
    return address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0;
}

// A check box whose title wraps at the box's width: a translation longer
// than the English title would otherwise run past the page's edge and be
// cut. The box beside the title stands by the title's first line, and a
// click anywhere on the title toggles it, as on a one-line title.
class WrappingCheckBox : public QCheckBox {
public:
    explicit WrappingCheckBox(QWidget* parent) : QCheckBox(parent) {}

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        const QRect lines = fontMetrics().boundingRect(QRect(0, 0, titleWidth(width), 1 << 20),
                                                       Qt::TextWordWrap, text());
        return std::max(kCheckBoxHeight, lines.height() + 2 * kTitleTop);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        // A title that fits on its line is drawn as the style draws it.
        if (fontMetrics().horizontalAdvance(text()) <= titleWidth(width())) {
            QCheckBox::paintEvent(event);
            return;
        }
        QPainter painter(this);
        QStyleOptionButton option;
        initStyleOption(&option);
        option.text.clear();
        option.rect.setHeight(kCheckBoxHeight);
        style()->drawControl(QStyle::CE_CheckBox, &option, &painter, this);
        painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
        painter.drawText(QRect(titleLeft(), kTitleTop, titleWidth(width()), height() - kTitleTop),
                         Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text());
    }
    bool hitButton(const QPoint& point) const override { return rect().contains(point); }

private:
    // The first line stands where a one-line title's would, centred in the
    // usual height.
    static constexpr int kTitleTop = 3;

    int titleLeft() const
    {
        return style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this) +
               style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, this);
    }
    int titleWidth(int width) const { return std::max(1, width - titleLeft()); }
};

} // namespace

// ---- the delegate as the pages see it ----

DelegateSettingsHost::DelegateSettingsHost(ZembrinAppDelegate& delegate, QWidget* dialogParent)
    : mDelegate(delegate), mDialogParent(dialogParent)
{
}

void DelegateSettingsHost::showPreviousView() { mDelegate.showPreviousView(); }
void DelegateSettingsHost::showDiagnostics() { mDelegate.showDiagnostics(); }
void DelegateSettingsHost::showSettingsNoPrev() { mDelegate.showSettingsNoPrev(); }
void DelegateSettingsHost::setSyncDeviceTime(bool on) { mDelegate.setSyncDeviceTime(on); }
void DelegateSettingsHost::removeUserDevice(const std::string& serial) { mDelegate.removeUserDevice(serial); }
bool DelegateSettingsHost::stillSendingLogs() { return mDelegate.stillSendingLogs(); }
void DelegateSettingsHost::sendLogs() { mDelegate.sendLogs(); }

bool DelegateSettingsHost::confirm(const std::string& message, const std::string& firstButton,
                                   const std::string& secondButton)
{
    QMessageBox box(mDialogParent);
    box.setIcon(QMessageBox::Warning);
    box.setText(QString::fromStdString(message));
    QPushButton* first = box.addButton(QString::fromStdString(firstButton), QMessageBox::YesRole);
    box.addButton(QString::fromStdString(secondButton), QMessageBox::NoRole);
    box.setDefaultButton(first);
    // The question comes forward whatever application is active now.
    if (mDialogParent) {
        mDialogParent->raise();
        mDialogParent->activateWindow();
    }
    box.exec();
    return box.clickedButton() == first;
}

float entryWrapGrowth(const CustomTextView& text, float width)
{
    // Wide enough for any entry's line on one line.
    constexpr int kUnwrappedWidth = 4000;
    QtTextView view(text);
    view.resize(kUnwrappedWidth, static_cast<int>(SettingsView::kEntryText.height));
    const int unwrapped = view.textHeight();
    view.resize(static_cast<int>(width), static_cast<int>(SettingsView::kEntryText.height));
    return static_cast<float>(view.textHeight() - unwrapped);
}

std::string shortDateAndTime(SystemTime time)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms));
    return QLocale().toString(local, QLocale::ShortFormat).toStdString();
}

// ---- settings ----

QtSettingsPage::QtSettingsPage(const Localization& localization, Settings& settings, LoginItems& loginItems,
                               SettingsPagesHost& host, UrlOpener& urls, QWidget* parent,
                               SettingsView::DateFormatter formatDate)
    : QtPage(parent), mModel(localization, settings, loginItems, host, std::move(formatDate))
{
    mModel.setWrapGrowth(entryWrapGrowth);
    const int width = MainWindowLogic::kWidth;
    setFixedSize(width, MainWindowLogic::kBodyHeight);
    mHeader = new QtLabel(this);
    mHeader->setGeometry(0, kHeaderY, width, 23);

    mCheckBoxBorder = new QtBorderedView(this);
    mCheckBoxBorder->setGeometry(kBoxX, kBoxY, kBoxWidth, kBoxHeight);
    const SettingsView::Option options[] = {SettingsView::Option::OpenPathova, SettingsView::Option::AutoStart,
                                            SettingsView::Option::SyncTime};
    for (std::size_t i = 0; i < mCheckBoxes.size(); ++i) {
        const SettingsView::Option option = options[i];
        auto* box = new WrappingCheckBox(mCheckBoxBorder);
        box->setGeometry(10, 4 + kCheckBoxPitch * int(i), kBoxWidth - 20, kCheckBoxHeight);
        box->setFont(appFont(ColorsAndFonts::smallFontSize()));
        box->setFocusPolicy(Qt::NoFocus);
        QObject::connect(box, &QCheckBox::clicked, this, [this, option](bool on) {
            mModel.checkBoxChanged(option, on);
            refresh();
        });
        mCheckBoxes[i] = box;
    }

    mDevicesView = new QScrollArea(this);
    mDevicesView->setFrameShape(QFrame::NoFrame);
    mDevicesView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mDevicesView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    mDevicesView->setWidgetResizable(false);
    // The page's background shows between the entries.
    mDevicesView->setAutoFillBackground(false);
    mDevicesView->viewport()->setAutoFillBackground(false);
    mDevicesContent = new QWidget;
    mDevicesContent->setAutoFillBackground(false);
    mDevicesContent->resize(int(SettingsView::kEntryBox.width), 0);
    mDevicesView->setWidget(mDevicesContent);
    mDevicesView->setGeometry(kListX, kBoxY + kBoxHeight + kListGap, kListWidth, 0);

    mDiagnostics = new QtTextView(mModel.diagnosticsText(), this);
    mDiagnostics->setGeometry(kBoxX, kFooterY - 20, kBoxWidth, 18);
    mDiagnostics->setLinkHandler([this](const std::string& address) { return linkClicked(address); });

    mVersion = new QtTextView(mModel.versionText(), this);
    mVersion->setGeometry(90, kFooterY, width - 90 - 20, 30);
    mVersion->setUrlOpener(&urls);

    mBack = makeBackButton(this);
    QObject::connect(mBack, &QAbstractButton::clicked, this, [this] { mModel.backButtonPressed(); });
    refresh();
}

bool QtSettingsPage::linkClicked(const std::string& address)
{
    if (isWebAddress(address))
        return false;
    mModel.clickedOnLink(address);
    // The model has made its list anew (a device went): so does the page.
    refresh();
    return true;
}

void QtSettingsPage::buildDevices()
{
    // The window redraws the shown page at other times too (a charging
    // tick): the list is made anew only when the model made it anew, so
    // the user's scrolling stays.
    if (mBuilt && mBuiltAt == mModel.chargingRedraws())
        return;
    mBuilt = true;
    mBuiltAt = mModel.chargingRedraws();
    // The old entries drew the model's old list. They may be the sender of
    // the click that got here, so they go once that event is over.
    for (QtBorderedView* box : mDeviceBoxes) {
        box->hide();
        box->deleteLater();
    }
    mDeviceBoxes.clear();
    mDeviceTexts.clear();

    const float listHeight = mModel.listHeight();
    mDevicesContent->resize(int(SettingsView::kEntryBox.width), int(listHeight));
    for (const SettingsView::DeviceEntry& entry : mModel.devices()) {
        auto* box = new QtBorderedView(mDevicesContent);
        box->setBgColor(2);
        // The model counts up from the list's bottom; Qt counts down.
        box->setGeometry(int(entry.box.x), int(mModel.entryTopFromListTop(entry)), int(entry.box.width),
                         int(entry.box.height));
        // The text's place in the box, as tall as the text's lines need (a
        // long address wraps, whole, and its entry grows).
        auto* place = new QWidget(box);
        place->setGeometry(int(entry.textFrame.x), int(entry.textFrame.y), int(entry.textFrame.width),
                           int(entry.textFrame.height));
        auto* text = new QtTextView(entry.text, place);
        text->setGeometry(0, 0, place->width(), place->height());
        text->setLinkHandler([this](const std::string& address) { return linkClicked(address); });
        text->refresh();
        box->show();
        mDeviceBoxes.push_back(box);
        mDeviceTexts.push_back(text);
    }

    mDevicesView->setVisible(!mModel.devices().empty());
    if (mModel.scrolledToTop())
        mDevicesView->verticalScrollBar()->setValue(0);
}

void QtSettingsPage::refresh()
{
    mHeader->setString(mModel.header());
    mBack->updateTitle(mModel.backTitle());
    mCheckBoxBorder->setBgColor(mModel.checkBoxBorder().bgColor());
    const SettingsView::Option options[] = {SettingsView::Option::OpenPathova, SettingsView::Option::AutoStart,
                                            SettingsView::Option::SyncTime};
    for (std::size_t i = 0; i < mCheckBoxes.size(); ++i) {
        const CheckBox& model = mModel.checkBox(options[i]);
        mCheckBoxes[i]->setText(QString::fromStdString(model.title));
        mCheckBoxes[i]->setChecked(model.on);
    }
    buildDevices();
    layOut();
    mDiagnostics->refresh();
    mVersion->refresh();
}

void QtSettingsPage::layOut()
{
    // Each option takes the lines its title needs; the frame grows with
    // them and the device list below moves down, giving up room at its
    // bottom (it scrolls) rather than reach into the diagnostics link.
    const int width = kBoxWidth - 20;
    int y = 4;
    for (QCheckBox* box : mCheckBoxes) {
        const int height = std::max(kCheckBoxHeight, box->heightForWidth(width));
        box->setGeometry(10, y, width, height);
        y += height + (kCheckBoxPitch - kCheckBoxHeight);
    }
    const int boxHeight = std::max(kBoxHeight, y - (kCheckBoxPitch - kCheckBoxHeight) + 2);
    mCheckBoxBorder->setGeometry(kBoxX, kBoxY, kBoxWidth, boxHeight);
    const int listTop = kBoxY + boxHeight + kListGap;
    const int room = std::max(0, mDiagnostics->y() - 2 - listTop);
    QRect frame = mDevicesView->geometry();
    frame.moveTop(listTop);
    frame.setHeight(std::min(int(mModel.scrollHeight()), room));
    mDevicesView->setGeometry(frame);
}

// ---- diagnostics ----

QtDiagnosticsPage::QtDiagnosticsPage(const Localization& localization, const Settings& settings,
                                     SettingsPagesHost& host, UrlOpener& urls, QWidget* parent)
    : QtPage(parent), mModel(localization, settings, host)
{
    const int width = MainWindowLogic::kWidth;
    setFixedSize(width, MainWindowLogic::kBodyHeight);
    mHeader = new QtLabel(this);
    mHeader->setGeometry(0, kHeaderY, width, 23);

    mBorder = new QtBorderedView(this);
    mBorder->setGeometry(20, 42, kBoxWidth, 130);
    mInstructions = new QtTextView(mModel.instructionsText(), mBorder);
    mInstructions->setGeometry(5, 5, kBoxWidth - 10, 120);
    mInstructions->setLinkHandler([this](const std::string& address) {
        if (isWebAddress(address))
            return false;
        // A send link the page does not take (logs still going) opens
        // nothing either: it is no address.
        mModel.clickedOnLink(address);
        return true;
    });
    mInstructions->setUrlOpener(&urls);

    mErrorBorder = new QtBorderedView(this);
    mErrorBorder->setGeometry(20, 182, kBoxWidth, 90);
    mError = new QtTextView(mModel.errorText(), mErrorBorder);
    mError->setGeometry(5, 5, kBoxWidth - 10, 80);
    // The notice's link is the application's page on the web site.
    mError->setUrlOpener(&urls);

    mVersion = new QtTextView(mModel.versionText(), this);
    mVersion->setGeometry(90, kFooterY, width - 90 - 20, 30);
    mVersion->setUrlOpener(&urls);

    mBack = makeBackButton(this);
    QObject::connect(mBack, &QAbstractButton::clicked, this, [this] { mModel.backButtonPressed(); });
    refresh();
}

void QtDiagnosticsPage::refresh()
{
    mHeader->setString(mModel.header());
    mBack->updateTitle(mModel.backTitle());
    mBorder->setBgColor(mModel.border().bgColor());
    mInstructions->refresh();
    mVersion->refresh();
    mError->refresh();
    mErrorBorder->setBgColor(2);
    mErrorBorder->setVisible(mModel.errorVisible());
}

} // namespace Zembrin
