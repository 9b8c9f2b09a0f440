#pragma once

// The windows the delegate drives, each seen through an interface of its
// own: the main window with its views, the status-bar menu, the
// notification window and the help window. Main thread only.
//
// The Absent* forms stand where a window is not part of this build: every
// call logs an ERROR naming what is missing and changes nothing.

#include "src/GUI/Zembrin2/Synchronization.h"

#include <string>

namespace Zembrin {

class MainWindowPort {
public:
    virtual ~MainWindowPort() = default;
    // The class name of the active view ("TransferView" for the transfer view).
    virtual std::string activeViewName() = 0;
    virtual bool isKeyWindow() = 0;
    virtual double originX() = 0;
    virtual double originY() = 0;
    virtual void setNormalLevel() = 0;
    virtual void showConnectToPathovaView(bool firmwareUpdated) = 0;
    virtual void showTransferStep(int step, bool succeeded, bool unauthorized) = 0;
    virtual void showTransferStepProgress(int percent) = 0;
    // The load step stored what it could and left `logsLeftOut` logs for the
    // next sync; the later steps follow with their own results.
    virtual void showTransferLoadIncomplete(int logsLeftOut) = 0;
    // The same, the logs left out read but not stored for want of room on
    // this computer (a full disk).
    virtual void showTransferLoadNotStored(int logsLeftOut) { showTransferLoadIncomplete(logsLeftOut); }
    // The sync has ended, whatever step it reported last. `logsStayLocal`:
    // it ended at its settings step, as a dive computer's does, and the
    // device's logs stay on this computer without going up.
    virtual void showTransferEnded(const TransferEnd& end) = 0;
    virtual void showSgeeSync() = 0;
    virtual void updateChargingIndicator() = 0;
    virtual void enableChargingUpdateTimer() = 0;
    virtual void disableChargingUpdateTimer() = 0;
    virtual void showPathovaUnderMaintenance() = 0;
    virtual void showPathovaUnreachable() = 0;
    virtual void showFirmwareUpdateIntroView(bool forced) = 0;
    virtual void showFirmwareUpdateView() = 0;
    virtual void showFirmwareUpdateProgress(int percent) = 0;
    // Asked once when an update finishes: whether the recovery page started
    // that update. The page answers yes once for each update it started.
    virtual bool isFirmwareUpdateStartedFromDeviceRecoveryView() = 0;
    virtual void showFirmwareUpdateFailedView() = 0;
    virtual void showFirmwareUpdateSucceededView() = 0;
    virtual void showFirmwareUpdateConfirmationView() = 0;
    virtual void showDeviceRecoveryView(int step) = 0;
    virtual void deviceDisconnected() = 0;
    virtual void showSettingsChangedInServer(const std::string& deviceName) = 0;
    virtual void showInstructionsView(int pendingMoves, bool noInternetConnection, bool updateAvailable) = 0;
    virtual void showUpdateAvailable(int pendingMoves) = 0;
    virtual void showSettingsView() = 0;
    virtual void showSettingsViewNoPrevViewSettings() = 0;
    virtual void showDiagnosticsView() = 0;
    virtual void showPreviousView() = 0;
    virtual void showPathovaAuthenticationView() = 0;
};

class StatusMenuPort {
public:
    virtual ~StatusMenuPort() = default;
    virtual void updateSyncronizeMenuItem(bool enabled) = 0;
    virtual void updateForceFwUpdateMenuItem(bool enabled) = 0;
};

class NotificationWindowPort {
public:
    virtual ~NotificationWindowPort() = default;
    virtual void showNotification(const std::string& text) = 0;
};

class HelpWindowPort {
public:
    virtual ~HelpWindowPort() = default;
    virtual void setTitle(const std::string& title) = 0;
    virtual void show(double x, double y) = 0;
    // Loads the current language's page again, in place.
    virtual void refreshContent() = 0;
};

class AbsentMainWindow : public MainWindowPort {
public:
    std::string activeViewName() override;
    bool isKeyWindow() override;
    double originX() override;
    double originY() override;
    void setNormalLevel() override;
    void showConnectToPathovaView(bool) override;
    void showTransferStep(int, bool, bool) override;
    void showTransferLoadIncomplete(int) override;
    void showTransferEnded(const TransferEnd&) override;
    void showTransferStepProgress(int) override;
    void showSgeeSync() override;
    void updateChargingIndicator() override;
    void enableChargingUpdateTimer() override;
    void disableChargingUpdateTimer() override;
    void showPathovaUnderMaintenance() override;
    void showPathovaUnreachable() override;
    void showFirmwareUpdateIntroView(bool) override;
    void showFirmwareUpdateView() override;
    void showFirmwareUpdateProgress(int) override;
    bool isFirmwareUpdateStartedFromDeviceRecoveryView() override;
    void showFirmwareUpdateFailedView() override;
    void showFirmwareUpdateSucceededView() override;
    void showFirmwareUpdateConfirmationView() override;
    void showDeviceRecoveryView(int) override;
    void deviceDisconnected() override;
    void showSettingsChangedInServer(const std::string&) override;
    void showInstructionsView(int, bool, bool) override;
    void showUpdateAvailable(int) override;
    void showSettingsView() override;
    void showSettingsViewNoPrevViewSettings() override;
    void showDiagnosticsView() override;
    void showPreviousView() override;
    void showPathovaAuthenticationView() override;
};

class AbsentStatusMenu : public StatusMenuPort {
public:
    void updateSyncronizeMenuItem(bool) override;
    void updateForceFwUpdateMenuItem(bool) override;
};

class AbsentNotificationWindow : public NotificationWindowPort {
public:
    void showNotification(const std::string&) override;
};

class AbsentHelpWindow : public HelpWindowPort {
public:
    void setTitle(const std::string&) override;
    void show(double, double) override;
    void refreshContent() override;
};

} // namespace Zembrin
