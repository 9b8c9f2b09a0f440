/*
 * Builds the Zembrin main window from a header, a body holding a stack of pages, and a footer.
 * Each MainWindowPort call is handed to MainWindowLogic through forward(), and syncPages() then
 * shows and refreshes the page the logic marks as active. The same window acts as MainWindowHost
 * and TransferViewHost: it passes the logic's and pages' questions to the attached
 * QtWindowDelegate and falls back to empty defaults while none is attached. Timer ticks and
 * charging answers also end in syncPages(). attach() starts the logic only once; the destructor
 * unhooks the observer and tears the logic down before deleting the pages.
 */
#include "src/GUI/Qt/QtMainWindow.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#ifdef TARVO_HAVE_XCB
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <cstdlib>
#endif

#include "src/GUI/Qt/QtLook.h"
#include "src/GUI/Qt/QtMainMenu.h"
#include "src/GUI/Qt/QtScreenColormaps.h"
#include "src/GUI/Qt/QtTransferPage.h"
#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/Utils.h"
#include "src/GUI/Zembrin2/ZembrinAppDelegate.h"

namespace Zembrin {

namespace {

// Whether drawing with transparency shows the desktop behind: a Wayland
// compositor always does; under X11 only when a compositing manager owns
// the screen's selection; elsewhere (offscreen) the window stays opaque.
bool compositorRuns()
{
    // Any platform name beginning with "wayland" counts as composited, so variants of the Wayland
    // plugin name all match.
    const QString platform = QGuiApplication::platformName();
    if (platform.startsWith(QLatin1String("wayland")))
        return true;
#ifdef TARVO_HAVE_XCB
    if (platform == QLatin1String("xcb")) {
        // The native X11 interface is missing when the application does not run on XCB, so a null
        // result is answered "no compositor".
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
        if (!connection)
            return false;
        // `sizeof name - 1` leaves the terminating null out of the length passed to XCB.
        const char name[] = "_NET_WM_CM_S0";
        // only_if_exists is 0, so the atom is created if missing, and the reply carries an atom to
        // ask about either way.
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
        if (!atom)
            return false;
        xcb_get_selection_owner_reply_t* owner =
            xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
        // A compositing manager owns the selection named by that atom; XCB_NONE means no owner. A
        // failed request (null reply) also counts as unowned.
        const bool owned = owner && owner->owner != XCB_NONE;
        // XCB replies are malloc'd and belong to the caller; free accepts a null `owner`, and
        // `atom` is known non-null here.
        std::free(owner);
        std::free(atom);
        return owned;
    }
#endif
    return false;
}

// The body: the "background_body" pattern behind the stack of pages.
class QtMainView : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        const QPixmap pattern = Images::shared().image("background_body");
        // Without the image the body is filled with a fixed light grey rather than left unpainted.
        if (pattern.isNull())
            painter.fillRect(event->rect(), QColor(242, 243, 244));
        else
            painter.fillRect(event->rect(), QBrush(pattern));
    }
};

class QtBottomView : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The footer image is stretched to the whole widget, not tiled like the body's pattern.
        painter.drawPixmap(rect(), Images::shared().image("background_footer"));
    }
};

} // namespace

// ---- DelegateLink ----

const Synchronization* DelegateLink::currentSync()
{
    // The delegate's record is tested and dereferenced, so an empty record gives nullptr instead
    // of a pointer.
    const auto& record = mDelegate.currentSync();
    return record ? &*record : nullptr;
}

const Synchronization* DelegateLink::transferSync() { return mDelegate.transferSync(); }

bool DelegateLink::getCharging(std::function<void(int)> answer)
{
    return mDelegate.getCharging(std::move(answer));
}

int DelegateLink::getPendingMoveCount() { return mDelegate.getPendingMoveCount(); }
bool DelegateLink::sgeeSyncWasCompleted() { return mDelegate.sgeeSyncWasCompleted(); }
int DelegateLink::sgeeSyncStatus() { return mDelegate.sgeeSyncStatus(); }

std::string DelegateLink::scoreboardUrl()
{
    // The link is built from the server in the settings and the name of the current language.
    return Zembrin::scoreboardUrl(mDelegate.settings().server(), mLocalization.currentLanguagePathovaName());
}

WindowPosition DelegateLink::windowPos() { return mDelegate.settings().windowPos(); }
void DelegateLink::showHelp() { mDelegate.showHelp(); }
void DelegateLink::showSettings() { mDelegate.showSettings(); }
void DelegateLink::changeLanguage(const std::string& name) { mDelegate.changeLanguage(name); }

// ---- QtRepeatingTimers ----

QtRepeatingTimers::QtRepeatingTimers(Timers& timers, std::function<void()> afterTick)
    : mTimers(timers), mAfterTick(std::move(afterTick))
{
}

QtRepeatingTimers::~QtRepeatingTimers()
{
    // Each tick lambda captures `this`, so every timer still running is stopped before the object
    // goes.
    for (const auto& running : mRunning)
        mTimers.stop(running.second);
}

int QtRepeatingTimers::start(double seconds, std::function<void()> tick)
{
    // Ids start at 1 and are never reused, so a stale id can never stop a newer timer.
    const int id = mNext++;
    // Seconds are rounded to the nearest millisecond, for example 0.25 s gives 250.5 and then 250
    // ms, and 1.0006 s gives 1001.1 and then 1001 ms.
    const auto interval = std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
    // The underlying timer is started as repeating (the `true`), and the hook runs after every
    // tick of the caller's work.
    mRunning[id] = mTimers.start(interval, true, [this, tick = std::move(tick)] {
        tick();
        if (mAfterTick)
            mAfterTick();
    });
    return id;
}

void QtRepeatingTimers::stop(int id)
{
    auto it = mRunning.find(id);
    // Stopping an unknown or already stopped id does nothing, so calling stop twice is harmless.
    if (it == mRunning.end())
        return;
    mTimers.stop(it->second);
    mRunning.erase(it);
}

// ---- QtTopView ----

QtTopView::QtTopView(const Localization& localization, QWidget* parent) : QWidget(parent), mLocalization(localization)
{
    setFixedSize(MainWindowLogic::kWidth, MainWindowLogic::kHeaderHeight);
    mHelp = new QtCustomButton(this);
    mHelp->setGeometry(190, 10, 80, 20);
    mSettings = new QtCustomButton(this);
    mSettings->setGeometry(275, 10, 85, 20);
    mMenuButton = new QtMenuButton(this);
    mMenuButton->setGeometry(14, 22, 40, 40);
    mLanguages = new QtLanguagePopup(this);
    mLanguages->setGeometry(250, 52, 110, 22);
    mLanguages->setFont(appFont(ColorsAndFonts::smallFontSize()));
    mLanguages->setFocusPolicy(Qt::NoFocus);
    // There is no delegate until attach() and none after detach(), so each handler checks for one
    // first.
    QObject::connect(mHelp, &QAbstractButton::clicked, this, [this] {
        if (mDelegate)
            mDelegate->showHelp();
    });
    QObject::connect(mSettings, &QAbstractButton::clicked, this, [this] {
        if (mDelegate)
            mDelegate->showSettings();
    });
    QObject::connect(mLanguages, &QComboBox::activated, this, [this](int index) {
        // The item's text itself is passed to the delegate as the language name.
        if (mDelegate && index >= 0)
            mDelegate->changeLanguage(mLanguages->itemText(index).toStdString());
    });
    // Gives the buttons their first titles; attach() sets them again once the settings' language
    // is known.
    languageChanged();
}

void QtTopView::languageChanged()
{
    mHelp->updateTitle(mLocalization.localizedString("BUTTON_HELP"));
    mSettings->updateTitle(mLocalization.localizedString("MAIN_MENU_SETTINGS"));
}

void QtTopView::populateLanguageMenu()
{
    // Items are only appended, so a second call would list every language twice; paintEvent calls
    // it only while the pop-up is empty.
    for (const std::string& name : mLocalization.languages())
        mLanguages->addItem(QString::fromStdString(name));
    const int current = mLanguages->findText(QString::fromStdString(mLocalization.current()));
    // findText gives -1 when the current language is not in the list, and then the selection is
    // left alone.
    if (current >= 0)
        mLanguages->setCurrentIndex(current);
}

void QtTopView::paintEvent(QPaintEvent*)
{
    // Built once, at the header's first drawing; never rebuilt.
    if (mLanguages->count() == 0)
        populateLanguageMenu();
    QPainter painter(this);
    painter.drawPixmap(rect(), Images::shared().image("background_top"));
}

// ---- QtMainWindow ----

QtMainWindow::QtMainWindow(Localization& localization, Timers& timers, NotificationCenter& notifications,
                           UrlOpener& urls)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint),
      mNotifications(notifications),
      mTimers(timers, [this] { syncPages(); })
{
    // The window's menus and lists are windows of their own over it.
    useScreenColormaps();
    // Qt requires WA_TranslucentBackground to be set before the native window is created, which is
    // why it happens here in the constructor.
    mTranslucent = compositorRuns();
    if (mTranslucent)
        setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QStringLiteral("Zembrin"));
    const int width = MainWindowLogic::kWidth;
    setFixedSize(width,
                 MainWindowLogic::kHeaderHeight + MainWindowLogic::kBodyHeight + MainWindowLogic::kFooterHeight);

    // MainWindowHost is a private base, so the conversion is made here, where it is accessible,
    // and the logic gets the window as its host.
    MainWindowHost& host = *this;
    // The logic must exist before addPage below, which registers each page's model with it.
    mLogic = std::unique_ptr<MainWindowLogic>(new MainWindowLogic(host, mTimers));
    mTopView = new QtTopView(localization, this);
    mTopView->move(0, 0);
    auto* body = new QtMainView(this);
    body->setGeometry(0, MainWindowLogic::kHeaderHeight, width, MainWindowLogic::kBodyHeight);
    mStack = new QStackedWidget(body);
    mStack->setGeometry(0, 0, width, MainWindowLogic::kBodyHeight);
    // mNoPage is an empty widget shown whenever the active view name has no page.
    mNoPage = new QWidget(mStack);
    mStack->addWidget(mNoPage);
    auto* footer = new QtBottomView(this);
    footer->setGeometry(0, MainWindowLogic::kHeaderHeight + MainWindowLogic::kBodyHeight, width,
                        MainWindowLogic::kFooterHeight);

    TransferViewHost& transferHost = *this;
    addPage(new QtTransferPage(localization, transferHost, mTimers, urls, mStack));

    // The token is kept so the destructor can remove this observer before the window goes away.
    mLanguageToken = mNotifications.observe(kLanguageChanged, [this] {
        mTopView->languageChanged();
        forward([this] { mLogic->languageChanged(); });
    });
}

QtMainWindow::~QtMainWindow()
{
    // Removing the observer first keeps a language notification from reaching a half-destroyed
    // window.
    mNotifications.remove(mLanguageToken);
    // With no delegate, host calls made during teardown get the empty defaults.
    mDelegate = nullptr;
    // The pages' models stop their timers before the timers go.
    mLogic.reset();
    for (auto& page : mPages)
        delete page.second;
    mPages.clear();
}

void QtMainWindow::addPage(QtPage* page)
{
    mStack->addWidget(page);
    // Pages are keyed by their model's class name. A second page with the same name replaces the
    // first in the map, while the first stays in the stack.
    mPages[page->model().className()] = page;
    mLogic->registerPage(page->model());
}

QtPage* QtMainWindow::page(const std::string& className)
{
    auto it = mPages.find(className);
    return it == mPages.end() ? nullptr : it->second;
}

QtPage* QtMainWindow::shownPage()
{
    // Gives nullptr while mNoPage is shown, because mNoPage is a plain QWidget and not a QtPage.
    return dynamic_cast<QtPage*>(mStack->currentWidget());
}

void QtMainWindow::attach(QtWindowDelegate& delegate)
{
    // mDelegate must be set before restorePosition, which returns at once without a delegate.
    mDelegate = &delegate;
    mTopView->setDelegate(&delegate);
    // The header was built with the window, before the program took the
    // language from the settings.
    mTopView->languageChanged();
    // The logic is started and the position restored only on the first attach; later attaches only
    // retitle and sync.
    if (!mStarted) {
        mStarted = true;
        mLogic->start();
        restorePosition();
    }
    syncPages();
}

void QtMainWindow::detach()
{
    // The charging timer is stopped while the delegate is still there; afterwards the host calls
    // answer with defaults.
    mLogic->disableChargingUpdateTimer();
    mTopView->setDelegate(nullptr);
    mDelegate = nullptr;
}

int QtMainWindow::screenHeight() const
{
    QScreen* screen = QGuiApplication::primaryScreen();
    // Gives 0 when there is no primary screen, and then the y conversions below measure from the
    // top.
    return screen ? screen->geometry().height() : 0;
}

void QtMainWindow::restorePosition()
{
    if (!mDelegate)
        return;
    QScreen* screen = QGuiApplication::primaryScreen();
    std::optional<ScreenSize> size;
    if (screen)
        size = ScreenSize{screen->geometry().width(), screen->geometry().height()};
    const WindowPosition stored = mDelegate->windowPos();
    // When the logic gives no position, the window stays where the window system put it.
    auto position = MainWindowLogic::restoredPosition(size, stored.x, stored.y);
    if (!position)
        return;
    // Stored y counts upward from the screen's bottom, so on a 1080-high screen a y of 700 puts
    // the top edge at 380.
    move(static_cast<int>(position->x), screenHeight() - static_cast<int>(position->y));
}

void QtMainWindow::syncPages()
{
    QtPage* target = page(mLogic->getActiveViewName());
    if (target) {
        // The page is refreshed from its model before it is shown, so it never appears with stale
        // content.
        target->refresh();
        mStack->setCurrentWidget(target);
    } else {
        mStack->setCurrentWidget(mNoPage);
    }
}

template <class Call> void QtMainWindow::forward(Call call)
{
    // The logic decides first; syncPages then shows whatever view it made active. The callers'
    // by-reference captures stay valid because the call runs before forward returns.
    call();
    syncPages();
}

// ---- the window's own services ----

const Synchronization* QtMainWindow::currentSync()
{
    return mDelegate ? mDelegate->currentSync() : nullptr;
}

const Synchronization* QtMainWindow::transferSync()
{
    return mDelegate ? mDelegate->transferSync() : nullptr;
}

void QtMainWindow::getCharging(std::function<void(int)> answer)
{
    if (!mDelegate)
        return;
    // The answer is wrapped so the page is redrawn after each charging value. Without a delegate
    // the answer is never called, and the delegate's dropped-request result is ignored.
    mDelegate->getCharging([this, answer = std::move(answer)](int percent) {
        answer(percent);
        syncPages();
    });
}

void QtMainWindow::setWindowVisible()
{
    // show, raise and activate run in this order so a hidden window comes up in front and takes
    // focus.
    show();
    raise();
    activateWindow();
}

int QtMainWindow::getPendingMoveCount() { return mDelegate ? mDelegate->getPendingMoveCount() : 0; }
// Reads false when no delegate is attached.
bool QtMainWindow::sgeeSyncWasCompleted() { return mDelegate && mDelegate->sgeeSyncWasCompleted(); }
int QtMainWindow::sgeeSyncStatus() { return mDelegate ? mDelegate->sgeeSyncStatus() : 0; }
std::string QtMainWindow::scoreboardUrl() { return mDelegate ? mDelegate->scoreboardUrl() : std::string(); }

// ---- dragged by the background ----

void QtMainWindow::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // The window system moves the window where it can (Wayland only so).
    if (windowHandle() && windowHandle()->startSystemMove()) {
        event->accept();
        return;
    }
    mDragging = true;
    // The offset keeps the grab point under the cursor. With the cursor at (500,300) and the frame
    // at (400,250) the offset is (100,50), and each move puts the frame at cursor minus (100,50).
    mDragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
    event->accept();
}

void QtMainWindow::mouseMoveEvent(QMouseEvent* event)
{
    // The window moves only while a manual drag is active and the left button is still held.
    if (mDragging && (event->buttons() & Qt::LeftButton))
        move(event->globalPosition().toPoint() - mDragOffset);
    else
        QWidget::mouseMoveEvent(event);
}

void QtMainWindow::mouseReleaseEvent(QMouseEvent* event)
{
    mDragging = false;
    QWidget::mouseReleaseEvent(event);
}

// ---- MainWindowPort ----

std::string QtMainWindow::activeViewName() { return mLogic->getActiveViewName(); }
bool QtMainWindow::isKeyWindow() { return isActiveWindow(); }
double QtMainWindow::originX() { return frameGeometry().x(); }
// This is the inverse of restorePosition: on a 1080-high screen a frame top of 380 gives y = 700.
double QtMainWindow::originY() { return screenHeight() - frameGeometry().y(); }

void QtMainWindow::setNormalLevel()
{
    // Changing window flags hides a visible window, so it is shown again only if it was visible
    // before.
    if (windowFlags() & Qt::WindowStaysOnTopHint) {
        const bool shown = isVisible();
        setWindowFlag(Qt::WindowStaysOnTopHint, false);
        if (shown)
            show();
    }
}

void QtMainWindow::showConnectToPathovaView(bool firmwareUpdated)
{
    forward([&] { mLogic->showConnectToPathovaView(firmwareUpdated); });
}

void QtMainWindow::showTransferStep(int step, bool succeeded, bool unauthorized)
{
    forward([&] { mLogic->showTransferStep(step, succeeded, unauthorized); });
}

void QtMainWindow::showTransferLoadNotStored(int logsLeftOut)
{
    // This makes the same logic call as showTransferLoadIncomplete, with an extra `true` as its
    // second argument.
    forward([&] { mLogic->showTransferLoadIncomplete(logsLeftOut, true); });
}

void QtMainWindow::showTransferLoadIncomplete(int logsLeftOut)
{
    forward([&] { mLogic->showTransferLoadIncomplete(logsLeftOut); });
}

void QtMainWindow::showTransferEnded(const TransferEnd& end)
{
    forward([&] { mLogic->showTransferEnded(end); });
}

void QtMainWindow::showTransferStepProgress(int percent)
{
    forward([&] { mLogic->showTransferStepProgress(percent); });
}

void QtMainWindow::showSgeeSync()
{
    forward([&] { mLogic->showSgeeSync(); });
}

void QtMainWindow::updateChargingIndicator()
{
    forward([&] { mLogic->updateChargingIndicator(); });
}

// These change only the logic's timer and are not followed by syncPages.
void QtMainWindow::enableChargingUpdateTimer() { mLogic->enableChargingUpdateTimer(); }
void QtMainWindow::disableChargingUpdateTimer() { mLogic->disableChargingUpdateTimer(); }

void QtMainWindow::showPathovaUnreachable()
{
    forward([&] { mLogic->showPathovaUnreachable(); });
}

void QtMainWindow::showPathovaUnderMaintenance()
{
    forward([&] { mLogic->showPathovaUnderMaintenance(); });
}

void QtMainWindow::showFirmwareUpdateIntroView(bool forced)
{
    forward([&] { mLogic->showFirmwareUpdateIntroView(forced); });
}

void QtMainWindow::showFirmwareUpdateView()
{
    forward([&] { mLogic->showFirmwareUpdateView(); });
}

void QtMainWindow::showFirmwareUpdateProgress(int percent)
{
    forward([&] { mLogic->showFirmwareUpdateProgress(percent); });
}

bool QtMainWindow::isFirmwareUpdateStartedFromDeviceRecoveryView()
{
    // This is a plain query of the logic; nothing is redrawn.
    return mLogic->isFirmwareUpdateStartedFromDeviceRecoveryView();
}

void QtMainWindow::showFirmwareUpdateFailedView()
{
    forward([&] { mLogic->showFirmwareUpdateFailedView(); });
}

void QtMainWindow::showFirmwareUpdateSucceededView()
{
    forward([&] { mLogic->showFirmwareUpdateSucceededView(); });
}

void QtMainWindow::showFirmwareUpdateConfirmationView()
{
    forward([&] { mLogic->showFirmwareUpdateConfirmationView(); });
}

void QtMainWindow::showDeviceRecoveryView(int step)
{
    forward([&] { mLogic->showDeviceRecoveryView(step); });
}

void QtMainWindow::deviceDisconnected()
{
    forward([&] { mLogic->deviceDisconnected(); });
}

void QtMainWindow::showSettingsChangedInServer(const std::string& deviceName)
{
    forward([&] { mLogic->showSettingsChangedInServer(deviceName); });
}

void QtMainWindow::showInstructionsView(int pendingMoves, bool noInternetConnection, bool updateAvailable)
{
    forward([&] { mLogic->showInstructionsView(pendingMoves, noInternetConnection, updateAvailable); });
    // Until this build has the instructions page the window still opens,
    // with header and footer only.
    if (!page("InstructionsView"))
        setWindowVisible();
}

void QtMainWindow::showUpdateAvailable(int pendingMoves)
{
    forward([&] { mLogic->showUpdateAvailable(pendingMoves); });
}

void QtMainWindow::showSettingsView()
{
    forward([&] { mLogic->showSettingsView(); });
}

void QtMainWindow::showSettingsViewNoPrevViewSettings()
{
    forward([&] { mLogic->showSettingsViewNoPrevViewSettings(); });
}

void QtMainWindow::showDiagnosticsView()
{
    forward([&] { mLogic->showDiagnosticsView(); });
}

void QtMainWindow::showPreviousView()
{
    // The logic chooses which view counts as previous; syncPages then shows its page or mNoPage.
    forward([&] { mLogic->showPreviousView(); });
}

void QtMainWindow::showPathovaAuthenticationView()
{
    forward([&] { mLogic->showPathovaAuthenticationView(); });
}

} // namespace Zembrin
