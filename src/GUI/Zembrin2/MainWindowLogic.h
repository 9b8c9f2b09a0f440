#pragma once

// What the main window decides, free of any window system: which page is
// active, the show operations with their guards and whether they bring the
// window forward, the one previous view the settings page returns to, what
// a disconnection does to each page, the 30 s charging refresh and where
// the window opens. The Qt window draws the active page and forwards the
// delegate's calls here.
//
// Pages register by class name. Showing a page this build lacks logs
// ERROR "MainWindow: page <name> is not in this build" and keeps the
// active view.
//
// Main thread only; timers and battery answers arrive on the main thread.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "src/GUI/Zembrin2/ProgressBar.h"
#include "src/GUI/Zembrin2/Synchronization.h"

namespace Zembrin {

class RepeatingTimers;
class TransferView;

// The operations the window calls on pages that need more than a refresh.
class InstructionsPage : public BaseView {
public:
    using BaseView::BaseView;
    std::string className() const override { return "InstructionsView"; }
    virtual void showMovesPending(int pendingMoves, bool noInternetConnection, bool updateAvailable) = 0;
    virtual void showServerDown() = 0;
    // The web service could not be reached at all (no network, nothing
    // answering): not its maintenance.
    virtual void showServerUnreachable() {}
    // A new version of the application was found while another page was
    // in view: the next showing of this page announces it.
    virtual void noteUpdateAvailable() {}
    virtual void showSettingsChangedNotification(const std::string& deviceName) = 0;
};

class ConnectPage : public BaseView {
public:
    using BaseView::BaseView;
    std::string className() const override { return "ConnectToPathovaView"; }
    virtual void show(bool firmwareUpdated) = 0;
};

class FirmwareUpdatePage : public BaseView {
public:
    using BaseView::BaseView;
    std::string className() const override { return "FirmwareUpdateView"; }
    virtual void showFirmwareUpdateIntro(bool forced) = 0;
    virtual void showFirmwareUpdateStarted() = 0;
    virtual void showFirmwareUpdateProgress(int percent) = 0;
};

class DeviceRecoveryPage : public BaseView {
public:
    using BaseView::BaseView;
    std::string className() const override { return "DeviceRecoveryView"; }
    virtual void showIntro(bool on) = 0;
    virtual void setDeviceRecoveryStep(int step) = 0;
    // Asked when a firmware update finishes: whether it is one this page
    // started. Yes once per update started here, so an update started
    // elsewhere later is never taken for it.
    virtual bool takeFirmwareUpdateStartedHere() = 0;
    // The device went away: nothing started here goes on.
    virtual void deviceUnplugged() {}
    // A sync starts (with a recovery check of its own): the check that
    // followed an update started here is over, whatever it reported.
    virtual void syncStarted() {}
};

// What the window asks of the delegate and of the window system.
class MainWindowHost {
public:
    virtual ~MainWindowHost() = default;
    // The current sync record, none without a device.
    virtual const Synchronization* currentSync() = 0;
    // The record the transfer page shows: that of a device that left while
    // its sync goes on without it, else the current one.
    virtual const Synchronization* transferSync() { return currentSync(); }
    // Reads the battery level in the background; the answer comes later.
    virtual void getCharging(std::function<void(int)> answer) = 0;
    // Make the window key and order it to the front.
    virtual void setWindowVisible() = 0;
};

struct ScreenSize {
    int width = 0;
    int height = 0;
};

struct WindowPoint {
    double x = 0;
    double y = 0;
    bool operator==(const WindowPoint& o) const { return x == o.x && y == o.y; }
};

class MainWindowLogic {
public:
    static constexpr double kChargingInterval = 30.0;
    static constexpr int kWidth = 370;
    static constexpr int kHeaderHeight = 85;
    static constexpr int kBodyHeight = 340;
    static constexpr int kFooterHeight = 25;

    MainWindowLogic(MainWindowHost& host, RepeatingTimers& timers);
    ~MainWindowLogic();
    MainWindowLogic(const MainWindowLogic&) = delete;
    MainWindowLogic& operator=(const MainWindowLogic&) = delete;

    // The page must outlive the window.
    void registerPage(BaseView& page);

    // The start: the instructions page, when this build has it, becomes
    // active without a refresh; the charging timer starts.
    void start();

    // Where the window opens for a stored position; none keeps the
    // layout's. No screen counts as a 0 × 0 screen.
    static std::optional<WindowPoint> restoredPosition(std::optional<ScreenSize> screen, double x, double y);

    // ---- the show table ----
    void showInstructionsView(int pendingMoves, bool noInternetConnection, bool updateAvailable);
    void showUpdateAvailable(int pendingMoves);
    void showPathovaUnderMaintenance();
    void showPathovaUnreachable();
    void showSettingsChangedInServer(const std::string& deviceName);
    void showSettingsView();
    void showSettingsViewNoPrevViewSettings();
    void showDiagnosticsView();
    void showPreviousView();
    void showConnectToPathovaView(bool firmwareUpdated);
    void showPathovaAuthenticationView();
    void showFirmwareUpdateIntroView(bool forced);
    void showFirmwareUpdateView();
    void showFirmwareUpdateProgress(int percent);
    void showFirmwareUpdateFailedView();
    void showFirmwareUpdateSucceededView();
    void showFirmwareUpdateConfirmationView();
    void showTransferStep(int step, bool succeeded, bool unauthorized);
    void showTransferStepProgress(int percent);
    void showTransferLoadIncomplete(int logsLeftOut, bool diskFull = false);
    // Refreshes the transfer page only when it is the active view: the end
    // of a sync does not take the window from the page that replaced it.
    void showTransferEnded(const TransferEnd& end);
    void showSgeeSync();
    void showDeviceRecoveryView(int step);

    void setActiveView(BaseView* view);
    void deviceDisconnected();
    void updateChargingIndicator();
    void enableChargingUpdateTimer();
    void disableChargingUpdateTimer();
    bool chargingTimerRunning() const { return mChargingTimer != 0; }
    bool isFirmwareUpdateStartedFromDeviceRecoveryView();
    void languageChanged();

    // Empty when no page is active (or none was set as previous).
    std::string getActiveViewName() const;
    std::string getPreviousViewName() const;
    BaseView* activeView() const { return mActive; }

private:
    BaseView* page(const std::string& name);
    template <class Page> Page* pageAs(const std::string& name);
    // Shows the named page; false (with the ERROR) when it is missing.
    bool activate(const std::string& name, bool front);

    MainWindowHost& mHost;
    RepeatingTimers& mTimers;
    std::map<std::string, BaseView*> mPages;
    BaseView* mActive = nullptr;
    BaseView* mPrevious = nullptr;
    int mChargingTimer = 0;
    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);
};

} // namespace Zembrin
