#pragma once

// The main window over Qt Widgets: a frameless window 370 points wide with
// the header (85: help and settings buttons, language pop-up), the body
// (340: one stack of pages, one page shown at a time) and the footer (25).
// It is the delegate's MainWindowPort: every call goes to MainWindowLogic,
// which decides, and the window then shows and redraws the active page.
// Translucent where a compositor runs (opaque without one); dragged by its
// background.
//
// The window position handed to the delegate (originX, originY) and kept
// in the settings is the window's top-left corner, x from the screen's left
// and y upwards from the screen's bottom.
//
// Main thread only.

#include <QComboBox>
#include <QStackedWidget>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "src/GUI/Qt/QtControls.h"
#include "src/GUI/Zembrin2/MainWindowLogic.h"
#include "src/GUI/Zembrin2/Platform.h"
#include "src/GUI/Zembrin2/Settings.h"
#include "src/GUI/Zembrin2/TransferView.h"
#include "src/GUI/Zembrin2/WindowPorts.h"

namespace Zembrin {

class Localization;
class ZembrinAppDelegate;

// What the window and its pages ask of the application delegate.
class QtWindowDelegate {
public:
    virtual ~QtWindowDelegate() = default;
    virtual const Synchronization* currentSync() = 0;
    virtual const Synchronization* transferSync() { return currentSync(); }
    // False when the request was dropped (a read still runs).
    virtual bool getCharging(std::function<void(int)> answer) = 0;
    virtual int getPendingMoveCount() = 0;
    virtual bool sgeeSyncWasCompleted() = 0;
    virtual int sgeeSyncStatus() = 0;
    virtual std::string scoreboardUrl() = 0;
    virtual WindowPosition windowPos() = 0;
    virtual void showHelp() = 0;
    virtual void showSettings() = 0;
    virtual void changeLanguage(const std::string& name) = 0;
};

// The application delegate as the window sees it.
class DelegateLink : public QtWindowDelegate {
public:
    DelegateLink(ZembrinAppDelegate& delegate, const Localization& localization)
        : mDelegate(delegate), mLocalization(localization)
    {
    }
    const Synchronization* currentSync() override;
    const Synchronization* transferSync() override;
    bool getCharging(std::function<void(int)> answer) override;
    int getPendingMoveCount() override;
    bool sgeeSyncWasCompleted() override;
    int sgeeSyncStatus() override;
    std::string scoreboardUrl() override;
    WindowPosition windowPos() override;
    void showHelp() override;
    void showSettings() override;
    void changeLanguage(const std::string& name) override;

private:
    ZembrinAppDelegate& mDelegate;
    const Localization& mLocalization;
};

// Repeating timers on the event loop whose every tick is followed by a
// hook (the window redraws the page the tick changed).
class QtRepeatingTimers : public RepeatingTimers {
public:
    QtRepeatingTimers(Timers& timers, std::function<void()> afterTick);
    ~QtRepeatingTimers() override;
    int start(double seconds, std::function<void()> tick) override;
    void stop(int id) override;

private:
    Timers& mTimers;
    std::function<void()> mAfterTick;
    std::map<int, Timers::Id> mRunning;
    int mNext = 1;
};

// A page of the body: a widget drawing its neutral model.
class QtPage : public QWidget {
public:
    using QWidget::QWidget;
    virtual BaseView& model() = 0;
    // Redraws from the model after it changed.
    virtual void refresh() = 0;
};

// The header: its background, the help and settings buttons and the
// language pop-up, built once from the table's languages.
class QtTopView : public QWidget {
public:
    QtTopView(const Localization& localization, QWidget* parent);
    void setDelegate(QtWindowDelegate* delegate) { mDelegate = delegate; }
    // Retitles the buttons in the current language.
    void languageChanged();
    QtCustomButton& helpButton() { return *mHelp; }
    QtCustomButton& settingsButton() { return *mSettings; }
    QComboBox& languagePopup() { return *mLanguages; }
    // Over the logo: opens the application's menu once one is attached.
    QAbstractButton& menuButton() { return *mMenuButton; }
    void populateLanguageMenu();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const Localization& mLocalization;
    QtWindowDelegate* mDelegate = nullptr;
    QtCustomButton* mHelp;
    QtCustomButton* mSettings;
    QComboBox* mLanguages;
    QAbstractButton* mMenuButton;
};

class QtMainWindow : public QWidget, public MainWindowPort, private MainWindowHost, private TransferViewHost {
public:
    QtMainWindow(Localization& localization, Timers& timers, NotificationCenter& notifications, UrlOpener& urls);
    ~QtMainWindow() override;

    // The delegate exists: the window starts (its first page, the charging
    // timer) and goes where the settings put it. The delegate must stay
    // until detach().
    void attach(QtWindowDelegate& delegate);
    void detach();
    // The window owns the page from here on.
    void addPage(QtPage* page);

    // Whether the window draws with transparency (a compositor runs).
    bool translucent() const { return mTranslucent; }
    QtTopView& topView() { return *mTopView; }
    QtPage* page(const std::string& className);
    // The page the body shows now, none while no page is active.
    QtPage* shownPage();
    MainWindowLogic& logic() { return *mLogic; }
    // ---- MainWindowPort ----
    std::string activeViewName() override;
    bool isKeyWindow() override;
    double originX() override;
    double originY() override;
    void setNormalLevel() override;
    void showConnectToPathovaView(bool firmwareUpdated) override;
    void showTransferStep(int step, bool succeeded, bool unauthorized) override;
    void showTransferStepProgress(int percent) override;
    void showTransferLoadIncomplete(int logsLeftOut) override;
    void showTransferLoadNotStored(int logsLeftOut) override;
    void showTransferEnded(const TransferEnd& end) override;
    void showSgeeSync() override;
    void updateChargingIndicator() override;
    void enableChargingUpdateTimer() override;
    void disableChargingUpdateTimer() override;
    void showPathovaUnderMaintenance() override;
    void showPathovaUnreachable() override;
    void showFirmwareUpdateIntroView(bool forced) override;
    void showFirmwareUpdateView() override;
    void showFirmwareUpdateProgress(int percent) override;
    bool isFirmwareUpdateStartedFromDeviceRecoveryView() override;
    void showFirmwareUpdateFailedView() override;
    void showFirmwareUpdateSucceededView() override;
    void showFirmwareUpdateConfirmationView() override;
    void showDeviceRecoveryView(int step) override;
    void deviceDisconnected() override;
    void showSettingsChangedInServer(const std::string& deviceName) override;
    void showInstructionsView(int pendingMoves, bool noInternetConnection, bool updateAvailable) override;
    void showUpdateAvailable(int pendingMoves) override;
    void showSettingsView() override;
    void showSettingsViewNoPrevViewSettings() override;
    void showDiagnosticsView() override;
    void showPreviousView() override;
    void showPathovaAuthenticationView() override;

    // Shows the active page and redraws it from its model.
    void syncPages();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // ---- MainWindowHost ----
    const Synchronization* currentSync() override;
    const Synchronization* transferSync() override;
    void getCharging(std::function<void(int)> answer) override;
    void setWindowVisible() override;
    // ---- TransferViewHost ----
    int getPendingMoveCount() override;
    bool sgeeSyncWasCompleted() override;
    int sgeeSyncStatus() override;
    std::string scoreboardUrl() override;

    // Runs a call of the logic, then shows what it decided.
    template <class Call> void forward(Call call);
    void restorePosition();
    int screenHeight() const;

    NotificationCenter& mNotifications;
    QtWindowDelegate* mDelegate = nullptr;
    QtRepeatingTimers mTimers;
    std::unique_ptr<MainWindowLogic> mLogic;
    QtTopView* mTopView;
    QStackedWidget* mStack;
    QWidget* mNoPage;
    std::map<std::string, QtPage*> mPages;
    NotificationCenter::Token mLanguageToken = 0;
    bool mTranslucent = false;
    bool mStarted = false;
    // Dragging by hand where the window system does not move the window.
    bool mDragging = false;
    QPoint mDragOffset;
};

} // namespace Zembrin
