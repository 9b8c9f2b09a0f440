/*
 * Decides which page of the main window is active and prepares each page before it is shown. Pages
 * register under their class names. Each show operation looks its page up, sets the page's state
 * through its interface and then activates it. Activation refreshes the page with the host's sync
 * record (the transfer record for the transfer page, the current one otherwise), can bring the
 * window forward and asks for the charging level. A previous-page pointer gives the settings page
 * its way back, and a repeating timer refreshes the charging level. Pages must be registered
 * before start(), which makes the home page active.
 */
#include "src/GUI/Zembrin2/MainWindowLogic.h"

#include "Tarvo/Common/Logging.h"
#include "src/GUI/Zembrin2/TransferView.h"

namespace Zembrin {

namespace {
// Each name must equal the className() its page registers under, or lookups by it find nothing.
const char* const kInstructions = "InstructionsView";
const char* const kTransfer = "TransferView";
const char* const kSettings = "SettingsView";
const char* const kDiagnostics = "DiagnosticsView";
const char* const kConnect = "ConnectToPathovaView";
const char* const kAuthentication = "PathovaAuthenticationView";
const char* const kFirmwareUpdate = "FirmwareUpdateView";
const char* const kFirmwareFailed = "FirmwareUpdateFailedView";
const char* const kFirmwareSucceeded = "FirmwareUpdateSucceededView";
const char* const kWithoutSaving = "UpdateWithoutSavingView";
const char* const kRecovery = "DeviceRecoveryView";

// A page missing from the registry, or not of the type asked for, is logged and the request is
// dropped without other effect.
void notInThisBuild(const std::string& name)
{
    TLOG_ERROR("MainWindow: page %s is not in this build", name.c_str());
}
} // namespace

MainWindowLogic::MainWindowLogic(MainWindowHost& host, RepeatingTimers& timers) : mHost(host), mTimers(timers) {}

// The flag is cleared before the timer stops, so a charging reply that arrives later finds it
// false and touches no page.
MainWindowLogic::~MainWindowLogic()
{
    *mAlive = false;
    disableChargingUpdateTimer();
}

void MainWindowLogic::registerPage(BaseView& page)
{
    // A second page with the same class name replaces the first.
    mPages[page.className()] = &page;
}

BaseView* MainWindowLogic::page(const std::string& name)
{
    auto it = mPages.find(name);
    return it == mPages.end() ? nullptr : it->second;
}

template <class Page> Page* MainWindowLogic::pageAs(const std::string& name)
{
    // Null both when no page has the name and when the page is not of type Page; both cases are
    // logged.
    Page* found = dynamic_cast<Page*>(page(name));
    if (!found)
        notInThisBuild(name);
    return found;
}

void MainWindowLogic::start()
{
    // Sets the home page active without refreshing it, then starts the charging poll; mActive
    // stays null if the home page was not registered.
    mActive = page(kInstructions);
    enableChargingUpdateTimer();
}

std::optional<WindowPoint> MainWindowLogic::restoredPosition(std::optional<ScreenSize> screen, double x, double y)
{
    // A saved point past the screen's width or height is moved to the lower left: on a 1920×1080
    // screen, (2500, 300) becomes (5, 1075). A point within the screen with both coordinates
    // positive is kept; otherwise no position is restored.
    const ScreenSize size = screen.value_or(ScreenSize{});
    if (y > size.height || x > size.width)
        return WindowPoint{5, static_cast<double>(size.height) - 5};
    if (x > 0 && y > 0)
        return WindowPoint{x, y};
    return std::nullopt;
}

bool MainWindowLogic::activate(const std::string& name, bool front)
{
    BaseView* target = page(name);
    if (!target) {
        notInThisBuild(name);
        return false;
    }
    setActiveView(target);
    if (front)
        mHost.setWindowVisible();
    return true;
}

void MainWindowLogic::setActiveView(BaseView* view)
{
    // Computed before mActive changes: reactivating the page already shown, with a record, skips
    // the charging request.
    const bool already = view != nullptr && view == mActive;
    // Hiding and showing are the painter's: it draws only the active page.
    mActive = view;
    if (!view)
        return;
    // The transfer page shows the transfer's record; every other page gets the current one, which
    // may be null.
    const Synchronization* record = view == page(kTransfer) ? mHost.transferSync() : mHost.currentSync();
    view->updateView(record);
    if (already && record)
        return;
    updateChargingIndicator();
}

void MainWindowLogic::showInstructionsView(int pendingMoves, bool noInternetConnection, bool updateAvailable)
{
    if (auto* instructions = pageAs<InstructionsPage>(kInstructions)) {
        instructions->showMovesPending(pendingMoves, noInternetConnection, updateAvailable);
        activate(kInstructions, true);
    }
}

void MainWindowLogic::showUpdateAvailable(int pendingMoves)
{
    // Only the home page takes the note at once: any other page is showing
    // the user something (a sync's steps, an offer) that must stay. The home
    // page keeps it for its next showing.
    auto* instructions = pageAs<InstructionsPage>(kInstructions);
    if (instructions && getActiveViewName() != kInstructions) {
        instructions->noteUpdateAvailable();
        return;
    }
    if (instructions) {
        instructions->showMovesPending(pendingMoves, false, true);
        activate(kInstructions, true);
    }
}

void MainWindowLogic::showPathovaUnreachable()
{
    if (auto* instructions = pageAs<InstructionsPage>(kInstructions)) {
        instructions->showServerUnreachable();
        activate(kInstructions, true);
    }
}

void MainWindowLogic::showPathovaUnderMaintenance()
{
    if (auto* instructions = pageAs<InstructionsPage>(kInstructions)) {
        instructions->showServerDown();
        activate(kInstructions, true);
    }
}

void MainWindowLogic::showSettingsChangedInServer(const std::string& deviceName)
{
    if (auto* instructions = pageAs<InstructionsPage>(kInstructions)) {
        instructions->showSettingsChangedNotification(deviceName);
        activate(kInstructions, true);
    }
}

void MainWindowLogic::showSettingsView()
{
    // Returning early keeps mPrevious from being set to the settings page itself, which would
    // leave Back on settings.
    if (getActiveViewName() == kSettings)
        return;
    if (!page(kSettings)) {
        notInThisBuild(kSettings);
        return;
    }
    // Recorded only once the page is known to exist, so a failed switch keeps the old way back.
    mPrevious = mActive;
    activate(kSettings, true);
}

void MainWindowLogic::showSettingsViewNoPrevViewSettings()
{
    // mPrevious is left as it was, so Back goes to the page recorded earlier, or nowhere when none
    // was.
    if (getActiveViewName() == kSettings)
        return;
    activate(kSettings, true);
}

void MainWindowLogic::showDiagnosticsView()
{
    if (getActiveViewName() == kDiagnostics)
        return;
    activate(kDiagnostics, true);
}

void MainWindowLogic::showPreviousView()
{
    // Without a previous view the page in place stays rather than leaving
    // an empty window.
    if (mPrevious)
        setActiveView(mPrevious);
}

void MainWindowLogic::showConnectToPathovaView(bool firmwareUpdated)
{
    // Without a current sync record these pages are not shown and nothing changes.
    if (!mHost.currentSync())
        return;
    if (auto* connect = pageAs<ConnectPage>(kConnect)) {
        connect->show(firmwareUpdated);
        activate(kConnect, true);
    }
}

void MainWindowLogic::showPathovaAuthenticationView()
{
    activate(kAuthentication, true);
}

void MainWindowLogic::showFirmwareUpdateIntroView(bool forced)
{
    if (!mHost.currentSync())
        return;
    if (auto* firmware = pageAs<FirmwareUpdatePage>(kFirmwareUpdate)) {
        firmware->showFirmwareUpdateIntro(forced);
        activate(kFirmwareUpdate, true);
    }
}

void MainWindowLogic::showFirmwareUpdateView()
{
    if (!mHost.currentSync())
        return;
    if (auto* firmware = pageAs<FirmwareUpdatePage>(kFirmwareUpdate)) {
        firmware->showFirmwareUpdateStarted();
        activate(kFirmwareUpdate, true);
    }
}

void MainWindowLogic::showFirmwareUpdateProgress(int percent)
{
    if (auto* firmware = pageAs<FirmwareUpdatePage>(kFirmwareUpdate)) {
        firmware->showFirmwareUpdateProgress(percent);
        // Progress updates activate the page without raising the window.
        activate(kFirmwareUpdate, false);
    }
}

void MainWindowLogic::showFirmwareUpdateFailedView()
{
    activate(kFirmwareFailed, true);
}

void MainWindowLogic::showFirmwareUpdateSucceededView()
{
    activate(kFirmwareSucceeded, true);
}

void MainWindowLogic::showFirmwareUpdateConfirmationView()
{
    activate(kWithoutSaving, false);
}

void MainWindowLogic::showTransferStep(int step, bool succeeded, bool unauthorized)
{
    // Only step 0 tells the recovery page a sync started, and that page is optional with no log
    // when absent. A negative step skips the step display but still activates the transfer page,
    // and only step 0 raises the window.
    if (step == 0)
        if (auto* recovery = dynamic_cast<DeviceRecoveryPage*>(page(kRecovery)))
            recovery->syncStarted();
    if (auto* transfer = pageAs<TransferView>(kTransfer)) {
        if (step >= 0)
            transfer->showSyncStep(static_cast<unsigned>(step), succeeded, unauthorized);
        activate(kTransfer, step == 0);
    }
}

void MainWindowLogic::showTransferLoadIncomplete(int logsLeftOut, bool diskFull)
{
    if (auto* transfer = pageAs<TransferView>(kTransfer)) {
        transfer->showLoadIncomplete(logsLeftOut, diskFull);
        activate(kTransfer, false);
    }
}

void MainWindowLogic::showTransferEnded(const TransferEnd& end)
{
    if (auto* transfer = pageAs<TransferView>(kTransfer)) {
        transfer->showSyncEnded(end);
        // The end is always given to the page, but the page is refreshed only when it is the one
        // shown, and it is not activated.
        if (mActive == transfer)
            transfer->updateView(mHost.transferSync());
    }
}

void MainWindowLogic::showTransferStepProgress(int percent)
{
    if (auto* transfer = pageAs<TransferView>(kTransfer)) {
        transfer->showSyncStepProgress(percent);
        activate(kTransfer, false);
    }
}

void MainWindowLogic::showSgeeSync()
{
    if (auto* transfer = pageAs<TransferView>(kTransfer)) {
        transfer->showSgeeSync();
        activate(kTransfer, false);
    }
}

void MainWindowLogic::showDeviceRecoveryView(int step)
{
    if (auto* recovery = pageAs<DeviceRecoveryPage>(kRecovery)) {
        recovery->showIntro(true);
        recovery->setDeviceRecoveryStep(step);
        activate(kRecovery, true);
    }
}

void MainWindowLogic::deviceDisconnected()
{
    // The recovery page hears of the unplugging whichever page is active.
    if (auto* recovery = dynamic_cast<DeviceRecoveryPage*>(page(kRecovery)))
        recovery->deviceUnplugged();
    const std::string name = getActiveViewName();
    // Pages that work with the device give way to the home page, without raising the window.
    if (name == kConnect || name == kWithoutSaving || name == kFirmwareUpdate || name == kRecovery ||
        name == kAuthentication) {
        activate(kInstructions, false);
    } else if (name == kFirmwareSucceeded || name == kInstructions) {
        // These pages stay and are refreshed with the current record.
        mActive->updateView(mHost.currentSync());
    } else if (name == kTransfer) {
        // The transfer page is told first, then refreshed with the transfer record.
        if (auto* transfer = dynamic_cast<TransferView*>(mActive))
            transfer->showDeviceDisconnected();
        mActive->updateView(mHost.transferSync());
    } else if ((name == kSettings || name == kDiagnostics) && mPrevious) {
        // The settings page stays in place, but its Back must not return to
        // a page about the device that went (a finished sync saying the
        // device may be removed, an offer to sign it in): without a device
        // the home page is what is true.
        if (BaseView* home = page(kInstructions))
            mPrevious = home;
    }
}

void MainWindowLogic::updateChargingIndicator()
{
    // Only a page that shows charging is asked about; with no active page, or another page, the
    // poll does nothing.
    if (!mActive || !mActive->showsCharging())
        return;
    BaseView* asked = mActive;
    // The page pointer is captured at request time, and the weak flag lets the reply tell whether
    // this object still lives; a reply after destruction, or after the flag was cleared, is
    // dropped.
    std::weak_ptr<bool> alive = mAlive;
    // The level is drawn on the page that asked, when it arrives.
    mHost.getCharging([alive, asked](int percent) {
        auto living = alive.lock();
        if (!living || !*living)
            return;
        // The first argument is true only for a positive percent, so 0 or a negative reading
        // passes false.
        asked->updateChargingIndicator(percent > 0, percent);
    });
}

void MainWindowLogic::enableChargingUpdateTimer()
{
    // Stopping first keeps repeated calls from leaving two timers running; 0 marks that no timer
    // is running.
    disableChargingUpdateTimer();
    mChargingTimer = mTimers.start(kChargingInterval, [this] { updateChargingIndicator(); });
}

void MainWindowLogic::disableChargingUpdateTimer()
{
    if (mChargingTimer != 0) {
        mTimers.stop(mChargingTimer);
        mChargingTimer = 0;
    }
}

bool MainWindowLogic::isFirmwareUpdateStartedFromDeviceRecoveryView()
{
    auto* recovery = dynamic_cast<DeviceRecoveryPage*>(page(kRecovery));
    // False when no recovery page is registered.
    return recovery && recovery->takeFirmwareUpdateStartedHere();
}

void MainWindowLogic::languageChanged()
{
    // Only the active page is redrawn; other pages pick up the language on their next activation,
    // which refreshes them.
    if (mActive)
        mActive->updateView(mHost.currentSync());
}

std::string MainWindowLogic::getActiveViewName() const
{
    // Empty when no page is active, which matches none of the page names.
    return mActive ? mActive->className() : std::string();
}

std::string MainWindowLogic::getPreviousViewName() const
{
    return mPrevious ? mPrevious->className() : std::string();
}

} // namespace Zembrin
