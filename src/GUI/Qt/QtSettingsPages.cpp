#include "src/GUI/Qt/QtSettingsPages.h"

#include <QApplication>
#include <QDateTime>
#include <QFontMetricsF>
#include <QLocale>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>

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
// Wide enough for any device entry's line on one line.
constexpr int kUnwrappedWidth = 900;
constexpr int kFadeWidth = 24;

QtCustomButton* makeBackButton(QWidget* parent)
{
    auto* back = new QtCustomButton(parent);
    back->setFontColor(ColorsAndFonts::shared().color("linkText"));
    back->setGeometry(20, kFooterY + 4, 60, 20);
    return back;
}

// Fades a line cut at the entry's left edge into the box's grey, so the
// cut reads as one. Clicks pass through.
class QtFadeEdge : public QWidget {
public:
    explicit QtFadeEdge(QWidget* parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const std::optional<std::string> fill = BorderedView::styleOf(2).fill;
        if (!fill)
            return;
        const QColor grey = namedQColor(*fill);
        QColor clear = grey;
        clear.setAlpha(0);
        QLinearGradient gradient(0, 0, width(), 0);
        gradient.setColorAt(0, grey);
        gradient.setColorAt(1, clear);
        QPainter painter(this);
        painter.fillRect(rect(), gradient);
    }
};

bool isWebAddress(const std::string& address)
{
    return address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0;
}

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

std::string fitAccountLine(const std::string& lead, const std::string& email)
{
    const QFontMetricsF metrics(appFont(ColorsAndFonts::smallFontSize()));
    const qreal room = SettingsView::kEntryText.width - 2 * QtTextView::kLinePadding - kFadeWidth;
    const QString start = QString::fromStdString(lead);
    const QString address = QString::fromStdString(email);
    if (metrics.horizontalAdvance(start + address) <= room)
        return lead + email;
    // The address keeps at least a third of the line (or all it needs), its
    // middle going first; a lead too long for the rest loses its end.
    const qreal addressRoom = std::min(metrics.horizontalAdvance(address), room / 3);
    const QString fittedLead =
        metrics.horizontalAdvance(start) <= room - addressRoom ? start
                                                               : metrics.elidedText(start, Qt::ElideRight, room - addressRoom);
    const qreal left = room - metrics.horizontalAdvance(fittedLead);
    return (fittedLead + metrics.elidedText(address, Qt::ElideMiddle, left)).toStdString();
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
    : QtPage(parent), mModel(localization, settings, loginItems, host, std::move(formatDate)), mUrls(urls)
{
    mModel.setLineFitter(fitAccountLine);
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
        auto* box = new QCheckBox(mCheckBoxBorder);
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
        // The text's place in the box. A long e-mail address would wrap its
        // line and push the remove link out of the 68 points; so the lines
        // do not wrap: the account line is fitted (fitAccountLine), and the
        // text is laid out wider, right-aligned to the place's right edge,
        // so that any other line too long fades at its start.
        auto* place = new QWidget(box);
        place->setGeometry(int(SettingsView::kEntryText.x), int(SettingsView::kEntryText.y),
                           int(SettingsView::kEntryText.width), int(SettingsView::kEntryText.height));
        auto* text = new QtTextView(entry.text, place);
        text->setGeometry(place->width() - kUnwrappedWidth, 0, kUnwrappedWidth, place->height());
        (new QtFadeEdge(place))->setGeometry(0, 0, kFadeWidth, place->height());
        text->setLinkHandler([this](const std::string& address) { return linkClicked(address); });
        text->refresh();
        box->show();
        mDeviceBoxes.push_back(box);
        mDeviceTexts.push_back(text);
    }

    QRect frame = mDevicesView->geometry();
    frame.setHeight(int(mModel.scrollHeight()));
    mDevicesView->setGeometry(frame);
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
    mDiagnostics->refresh();
    mVersion->refresh();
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
