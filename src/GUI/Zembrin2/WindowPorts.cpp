/*
 * Stub versions of the four window interfaces, for a build that lacks those windows. Every method
 * passes the window's description and its own name to one shared helper, which logs an ERROR, and
 * then returns without touching any window. Methods that must answer return a neutral value: an
 * empty string, false, or a zero coordinate. Nothing is stored, so calls may come in any order and
 * be repeated freely.
 */
#include "src/GUI/Zembrin2/WindowPorts.h"
#include "Tarvo/Common/Logging.h"

namespace Zembrin {

namespace {
// Shared by every stub. `what` names the absent window and `call` names the method asked for, so
// one log line tells both.
void missing(const char* what, const char* call)
{
    // For example, missing("help window", "show") logs "show: help window not in this build".
    TLOG_ERROR("%s: %s not in this build", call, what);
}
} // namespace

std::string AbsentMainWindow::activeViewName()
{
    missing("main window", "activeViewName");
    // An empty name never equals a view name such as "TransferView", so the delegate treats each
    // step report as arriving away from the transfer page and stops showing that sync.
    return std::string();
}

bool AbsentMainWindow::isKeyWindow()
{
    missing("main window", "isKeyWindow");
    // The window is reported as never being the key window.
    return false;
}

double AbsentMainWindow::originX()
{
    missing("main window", "originX");
    // Both originX and originY read as zero, so a position built from them is the point 0,0.
    return 0;
}

double AbsentMainWindow::originY()
{
    missing("main window", "originY");
    return 0;
}

void AbsentMainWindow::setNormalLevel()
{
    missing("main window", "setNormalLevel");
}

void AbsentMainWindow::showConnectToPathovaView(bool)
{
    missing("main window", "showConnectToPathovaView");
}

// The parameters are unnamed because the stub ignores them; only the method name reaches the log.
void AbsentMainWindow::showTransferStep(int, bool, bool)
{
    missing("main window", "showTransferStep");
}

void AbsentMainWindow::showTransferLoadIncomplete(int)
{
    missing("main window", "showTransferLoadIncomplete");
}

void AbsentMainWindow::showTransferEnded(const TransferEnd&)
{
    missing("main window", "showTransferEnded");
}

void AbsentMainWindow::showTransferStepProgress(int)
{
    missing("main window", "showTransferStepProgress");
}

void AbsentMainWindow::showSgeeSync()
{
    missing("main window", "showSgeeSync");
}

void AbsentMainWindow::updateChargingIndicator()
{
    missing("main window", "updateChargingIndicator");
}

void AbsentMainWindow::enableChargingUpdateTimer()
{
    missing("main window", "enableChargingUpdateTimer");
}

void AbsentMainWindow::disableChargingUpdateTimer()
{
    missing("main window", "disableChargingUpdateTimer");
}

void AbsentMainWindow::showPathovaUnreachable()
{
    missing("main window", "showPathovaUnreachable");
}

void AbsentMainWindow::showPathovaUnderMaintenance()
{
    missing("main window", "showPathovaUnderMaintenance");
}

void AbsentMainWindow::showFirmwareUpdateIntroView(bool)
{
    missing("main window", "showFirmwareUpdateIntroView");
}

void AbsentMainWindow::showFirmwareUpdateView()
{
    missing("main window", "showFirmwareUpdateView");
}

void AbsentMainWindow::showFirmwareUpdateProgress(int)
{
    missing("main window", "showFirmwareUpdateProgress");
}

bool AbsentMainWindow::isFirmwareUpdateStartedFromDeviceRecoveryView()
{
    missing("main window", "isFirmwareUpdateStartedFromDeviceRecoveryView");
    // The recovery page never claims an update here, so firmwareUpdateFinished never starts
    // another recovery check on this answer.
    return false;
}

void AbsentMainWindow::showFirmwareUpdateFailedView()
{
    missing("main window", "showFirmwareUpdateFailedView");
}

void AbsentMainWindow::showFirmwareUpdateSucceededView()
{
    missing("main window", "showFirmwareUpdateSucceededView");
}

void AbsentMainWindow::showFirmwareUpdateConfirmationView()
{
    missing("main window", "showFirmwareUpdateConfirmationView");
}

void AbsentMainWindow::showDeviceRecoveryView(int)
{
    missing("main window", "showDeviceRecoveryView");
}

void AbsentMainWindow::deviceDisconnected()
{
    missing("main window", "deviceDisconnected");
}

void AbsentMainWindow::showSettingsChangedInServer(const std::string&)
{
    missing("main window", "showSettingsChangedInServer");
}

void AbsentMainWindow::showInstructionsView(int, bool, bool)
{
    missing("main window", "showInstructionsView");
}

void AbsentMainWindow::showUpdateAvailable(int)
{
    missing("main window", "showUpdateAvailable");
}

void AbsentMainWindow::showSettingsView()
{
    missing("main window", "showSettingsView");
}

void AbsentMainWindow::showSettingsViewNoPrevViewSettings()
{
    missing("main window", "showSettingsViewNoPrevViewSettings");
}

void AbsentMainWindow::showDiagnosticsView()
{
    missing("main window", "showDiagnosticsView");
}

void AbsentMainWindow::showPreviousView()
{
    missing("main window", "showPreviousView");
}

void AbsentMainWindow::showPathovaAuthenticationView()
{
    missing("main window", "showPathovaAuthenticationView");
}

// The menu stubs log under their own window description, and enabling or disabling a menu item
// leaves no state behind.
void AbsentStatusMenu::updateSyncronizeMenuItem(bool)
{
    missing("status-bar menu", "updateSyncronizeMenuItem");
}

void AbsentStatusMenu::updateForceFwUpdateMenuItem(bool)
{
    missing("status-bar menu", "updateForceFwUpdateMenuItem");
}

// The notification text is dropped; only the method name is logged.
void AbsentNotificationWindow::showNotification(const std::string&)
{
    missing("notification window", "showNotification");
}

void AbsentHelpWindow::setTitle(const std::string&)
{
    missing("help window", "setTitle");
}

// The position passed in is dropped and is not logged.
void AbsentHelpWindow::show(double, double)
{
    missing("help window", "show");
}

void AbsentHelpWindow::refreshContent()
{
    // Nothing is reloaded. A language change through the delegate calls setTitle and then this
    // method, so it logs two lines.
    missing("help window", "refreshContent");
}

} // namespace Zembrin
