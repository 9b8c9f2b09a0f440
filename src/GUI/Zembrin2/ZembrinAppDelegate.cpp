#include "src/GUI/Zembrin2/ZembrinAppDelegate.h"

#include "src/GUI/Zembrin2/Utils.h"
#include "Tarvo/REST/Pathova.h"

#include <algorithm>
#include <chrono>

namespace Zembrin {

namespace {
constexpr int kStepLoad = 1;
constexpr int kStepSettings = 2;
constexpr int kStepMoves = 3;
constexpr int kStepSgee = 4;
constexpr int kResultOk = 0;
constexpr int kResultUnauthorized = 1;
constexpr int kResultFailed = 2;
constexpr int kResultDeviceLost = 4;
constexpr int kResultServiceDown = 5;
constexpr const char* kTransferView = "TransferView";
constexpr const char* kSettingsView = "SettingsView";
constexpr const char* kDiagnosticsView = "DiagnosticsView";

// Not an engine code: a start the engine turned down, most often because
// its worker is still winding down the sync before. The engine reports no
// finish for it, so the delegate answers it as one of its own.
constexpr int kStartRefused = -1;

// How long a sync the engine turned down waits before it is asked for again,
// when no sync of ours is left to end first: the engine is then finishing
// work that has already reported its end.
constexpr std::chrono::milliseconds kSyncRetry{1000};

// Finish codes with which no firmware reached the device.
// The engine's finish of an update whose firmware is in but whose restore
// of the user's settings is not.
constexpr int kSettingsNotRestored = 9;

bool noFirmwareWritten(int code)
{
    return code == 1 || code == 3 || code == 4 || code == 5 || code == 6 || code == kStartRefused;
}
} // namespace

const std::vector<std::string>& ZembrinAppDelegate::allowedDevices()
{
    static const std::vector<std::string> names = {""};
    return names;
}

bool ZembrinAppDelegate::isAllowed(const std::string& name)
{
    const auto& names = allowedDevices();
    return std::find(names.begin(), names.end(), name) != names.end();
}

ZembrinAppDelegate::ZembrinAppDelegate(Settings& settings, Localization& localization,
                                       const Platform& platform, const DelegateWindows& windows,
                                       BackgroundJobs& jobs)
    : mSettings(settings), mLocalization(localization), mPlatform(platform), mWindows(windows), mJobs(jobs)
{
}

ZembrinAppDelegate::~ZembrinAppDelegate()
{
    *mAlive = false;
    if (mSyncRetry != 0 && mPlatform.timers)
        mPlatform.timers->stop(mSyncRetry);
}

void ZembrinAppDelegate::postBack(std::function<void()> work)
{
    mPlatform.dispatcher->post([alive = std::weak_ptr<bool>(mAlive), work = std::move(work)] {
        const auto token = alive.lock();
        if (token && *token)
            work();
    });
}

void ZembrinAppDelegate::setCurrentSync(std::optional<Synchronization> record)
{
    {
        std::lock_guard<std::mutex> lock(mSerialLock);
        mCurrentSerial = record ? record->deviceId : std::string();
    }
    mCurrentSync = std::move(record);
}

const Synchronization* ZembrinAppDelegate::transferSync() const
{
    if (leftSyncRunning() && mLeftSync)
        return &*mLeftSync;
    return mCurrentSync ? &*mCurrentSync : nullptr;
}

void ZembrinAppDelegate::setMenus(bool enabled)
{
    mWindows.mainMenu->updateSyncronizeMenuItem(enabled);
    mWindows.mainMenu->updateForceFwUpdateMenuItem(enabled);
}

void ZembrinAppDelegate::copyUser(Synchronization& record, const User& user)
{
    record.userEmail = user.email;
    record.userKey = user.userKey;
    record.userName = user.userName.empty() && mBridge ? mBridge->getUsername(user.email, user.userKey)
                                                       : user.userName;
}

// ---- bridge messages ----

void ZembrinAppDelegate::deviceConnectingSoon(const std::string& name)
{
    mWindows.notificationWindow->showNotification(
        replacePlaceholder(mLocalization.localizedString("BALLOON_DEVICE_FOUND"), name));
}

void ZembrinAppDelegate::deviceConnected(const std::vector<std::string>& args)
{
    if (args.size() != 3)
        return;
    mAbortSync = false;
    mWindows.mainMenu->updateForceFwUpdateMenuItem(true);

    Synchronization record;
    record.deviceName = args[0];
    record.deviceId = args[1];
    record.firmwareVersion = args[2];
    record.firmwareUpdateAvailable = !args[2].empty();
    mDisableChargingIndicator = false;

    const std::optional<User> user = mSettings.getUserForDevice(record.deviceId);
    if (isAllowed(record.deviceName)) {
        if (user)
            copyUser(record, *user);
        setCurrentSync(record);
        startSync(true);
    } else if (!user) {
        setCurrentSync(record);
        mWindows.mainWindow->showConnectToPathovaView(false);
    } else {
        copyUser(record, *user);
        setCurrentSync(record);
        startSync(false);
    }
    mWindows.mainWindow->updateChargingIndicator();
    mWindows.mainWindow->enableChargingUpdateTimer();
}

void ZembrinAppDelegate::startSync(bool force)
{
    ++mSyncStarts;
    mAbortSync = false;
    if (!force && (!mCurrentSync || mCurrentSync->userEmail.empty() || mCurrentSync->userKey.empty())) {
        showEmailAddressView();
        return;
    }
    setMenus(false);
    // The engine runs one sync at a time: one asked for meanwhile runs after
    // it, and the page goes on showing the running one until then.
    if (!mStartedSyncs.empty()) {
        wantSync(force);
        return;
    }
    const std::string email = mCurrentSync ? mCurrentSync->userEmail : std::string();
    const std::string key = mCurrentSync ? mCurrentSync->userKey : std::string();
    if (mBridge && !mBridge->syncDevice(email, key)) {
        wantSync(force);
        return;
    }
    if (mBridge)
        mStartedSyncs.push_back(SyncKind::Device);
    mServiceDownInSync = false;
    mSignInOwed = false;
    mLastStep = 0;
    mLastResult = kResultOk;
    mLoadNotStored = false;
    if (mCurrentSync)
        mCurrentSync->storedMoveCount = 0;
    mWindows.mainWindow->showTransferStep(0, true, false);
    mWindows.mainWindow->updateChargingIndicator();
    if (mCurrentSync)
        mSettings.updateLastSyncDate(mCurrentSync->deviceId);
    if (mBridge)
        mBridge->recoveryCheck();
}

void ZembrinAppDelegate::wantSync(bool force)
{
    mSyncWanted = true;
    mSyncWantedForce = force;
    // A sync of ours that is still running starts the wanted one when it
    // ends; otherwise the engine is finishing something it has already
    // reported, and is asked again shortly.
    if (mStartedSyncs.empty() && mPlatform.timers && mSyncRetry == 0)
        mSyncRetry = mPlatform.timers->start(kSyncRetry, false, [this] {
            mSyncRetry = 0;
            startWantedSync();
        });
}

void ZembrinAppDelegate::startWantedSync()
{
    if (!mSyncWanted || !mStartedSyncs.empty() || mFirmwareUpdateOngoing)
        return;
    mSyncWanted = false;
    if (mCurrentSync)
        startSync(mSyncWantedForce);
}

void ZembrinAppDelegate::startSyncWithEmailAddressAndUserKey(const std::string& email, const std::string& userKey)
{
    if (!mCurrentSync)
        return;
    mSettings.addUserDevice(mCurrentSync->deviceId, mCurrentSync->deviceName, email, std::string(), userKey, true);
    mCurrentSync->userEmail = email;
    mCurrentSync->userKey = userKey;
    mCurrentSync->keyRefused = false;
    mSettings.serialize();
    startSync(false);
}

void ZembrinAppDelegate::userRequested(const std::string& serial)
{
    std::string wanted = serial;
    if (wanted.empty()) {
        std::lock_guard<std::mutex> lock(mSerialLock);
        wanted = mCurrentSerial;
    }
    const std::optional<User> user = mSettings.getUserForDevice(wanted);
    if (!mBridge)
        return;
    if (user)
        mBridge->setUser(user->email, user->userKey);
    else
        mBridge->setUser(std::nullopt, std::nullopt);
}

void ZembrinAppDelegate::transferStepProgress(int percent)
{
    // A failed step no longer ends every sync: the steps after it report
    // their progress too.
    if (mFirmwareUpdateOngoing || mAbortSync)
        return;
    if ((mCurrentSync && syncRunning()) || (mLeftSync && leftSyncRunning()))
        mWindows.mainWindow->showTransferStepProgress(percent);
}

void ZembrinAppDelegate::transferStepCompleted(const std::vector<int>& args)
{
    // The sync that closes a firmware update is not shown, but the result
    // page tells the moves it stored.
    if (mFirmwareUpdateOngoing) {
        if (mCurrentSync && args.size() == 3 && args[0] == kStepMoves)
            mCurrentSync->storedMoveCount = args[2];
        return;
    }
    if (mWindows.mainWindow->activeViewName() != kTransferView) {
        mAbortSync = true;
        return;
    }
    if (mAbortSync || args.size() != 3 || mFirmwareUpdateOngoing)
        return;
    // The steps of a sync whose device left are that sync's, not those of a
    // device connected since.
    const bool deviceLeft = leftSyncRunning();
    if (!deviceLeft && !mStartedSyncs.empty() && mStartedSyncs.front() != SyncKind::Device)
        return;
    Synchronization* const record = deviceLeft ? (mLeftSync ? &*mLeftSync : nullptr)
                                               : (mCurrentSync ? &*mCurrentSync : nullptr);
    if (!record)
        return;
    const int step = args[0], result = args[1], value = args[2];
    mLastStep = step;
    mLastResult = result;
    if (result == kResultUnauthorized)
        mNonAuthorized = true;
    if (result == kResultServiceDown) {
        record->syncFailed = true;
        mServiceDownInSync = true;
        setMenus(false);
        serverIsDown();
        return;
    }
    // A failed load that names the logs it left out stored the others: the
    // sync goes on, and its value is no moves count.
    if (step == kStepLoad && result == kResultFailed && value > 0) {
        if (mLoadNotStored)
            mWindows.mainWindow->showTransferLoadNotStored(value);
        else
            mWindows.mainWindow->showTransferLoadIncomplete(value);
        return;
    }
    record->storedMoveCount = value;
    // The menus come back when the sync has ended (transferFinished): a
    // failed step no longer tells that nothing comes after it.
    if (step >= 1 && step <= 3 && result != kResultOk)
        record->syncFailed = true;
    // A firmware update is offered only for a device that is there.
    if (step == kStepSgee && record->firmwareUpdateAvailable && !deviceLeft)
        showFirmwareUpdateIntro(false);
    else
        mWindows.mainWindow->showTransferStep(step, result == kResultOk, mNonAuthorized);
    // A lost device ends the sync there: no step of it comes after this.
    if (result == kResultDeviceLost)
        mWindows.mainWindow->showTransferEnded(false);

    if (value > 0 && !record->scoreboardOpened && mSettings.openPathovaWhenMovesSent()) {
        mPlatform.urls->open(scoreboardUrl(mSettings.server(), mLocalization.currentLanguagePathovaName()));
        record->scoreboardOpened = true;
        return;
    }
    if (step == kStepSgee && mNonAuthorized && !deviceLeft) {
        mNonAuthorized = false;
        record->keyRefused = true;
        showEmailAddressView();
    }
}

void ZembrinAppDelegate::transferFinished(int result)
{
    DeviceSyncOutcome outcome;
    outcome.result = result;
    transferEnded(outcome);
}

void ZembrinAppDelegate::transferEnded(const DeviceSyncOutcome& outcome)
{
    if (mStartedSyncs.empty())
        return;
    const SyncKind kind = mStartedSyncs.front();
    mStartedSyncs.pop_front();
    if (kind == SyncKind::DeviceLeft) {
        mLeftSync.reset();
        // The page learnt of a lost device's end from its step already.
        if (mLastResult != kResultDeviceLost && !mFirmwareUpdateOngoing) {
            TransferEnd end;
            end.logsStayLocal = mLastStep == kStepSettings && mLastResult == kResultFailed;
            mWindows.mainWindow->showTransferEnded(end);
        }
        mNonAuthorized = false;
    } else if (kind == SyncKind::Device && mCurrentSync) {
        if (!mServiceDownInSync && !mFirmwareUpdateOngoing)
            setMenus(true);
        // A sync that ends at a failed settings step is that of a device
        // whose class writes no settings back, a dive computer: every other
        // device goes on to its moves and satellite file unless it was lost.
        // Its logs stay in the library on this computer; none is uploaded.
        // The engine says so where it can; an end without that word is read
        // from the last step.
        const bool endedAtSettings = mLastStep == kStepSettings && mLastResult == kResultFailed;
        TransferEnd end;
        end.logsStayLocal = endedAtSettings;
        // Ended there by design, not by a fault: the step is not shown as
        // failed, and the page counts what the load stored.
        end.settingsNotWritable = endedAtSettings && outcome.settingsNotWritable;
        end.loadNotImplemented =
            mLastStep == kStepLoad && mLastResult == kResultFailed && outcome.loadNotImplemented;
        // Other devices' logs are told as the moves their sync sent.
        end.logsStored = endedAtSettings ? outcome.logsStored : 0;
        // The page knew of a lost device's end from its step already.
        if (!mFirmwareUpdateOngoing && mLastResult != kResultDeviceLost)
            mWindows.mainWindow->showTransferEnded(end);
        // The web service refused the user's key somewhere in the sync,
        // where the step could only say that it failed: the user signs in
        // again as after a sync that was not authorized. Not over a page the
        // user turned to (it comes when the user leaves that page), nor
        // twice when the last step brought it already.
        if (outcome.credentialsRefused && !mFirmwareUpdateOngoing) {
            const std::string active = mWindows.mainWindow->activeViewName();
            mCurrentSync->keyRefused = true;
            if (active == kTransferView) {
                mNonAuthorized = false;
                showEmailAddressView();
            } else if (active == kSettingsView || active == kDiagnosticsView) {
                mSignInOwed = true;
            }
        }
    }
    startWantedSync();
}

void ZembrinAppDelegate::serverIsDown()
{
    // The engine reports the service's gateway answer and a connection
    // nobody took alike. Only an answer from the service means maintenance:
    // without a network, or with nothing answering at its address, the
    // user is told that it cannot be reached, which a local fault explains.
    if (mPlatform.reachability && !mPlatform.reachability->hasRoute()) {
        mWindows.mainWindow->showPathovaUnreachable();
        return;
    }
    if (!mPlatform.headProbe) {
        mWindows.mainWindow->showPathovaUnderMaintenance();
        return;
    }
    // The service itself is asked, not the web site: the site may well
    // answer while the service refuses every connection.
    const unsigned sync = mSyncStarts;
    mPlatform.headProbe->probe(
        Pathova::getServerUrl(static_cast<Pathova::ServiceType>(mSettings.server())),
        [this, alive = std::weak_ptr<bool>(mAlive), sync](int status) {
            const std::shared_ptr<bool> living = alive.lock();
            // A later sync has the window now.
            if (!living || !*living || sync != mSyncStarts)
                return;
            if (status == 0)
                mWindows.mainWindow->showPathovaUnreachable();
            else
                mWindows.mainWindow->showPathovaUnderMaintenance();
        });
}

void ZembrinAppDelegate::deviceDisconnected()
{
    mAbortSync = false;
    mSignInOwed = false;
    if (mCurrentSync && !mCurrentSync->deviceId.empty() && !mCurrentSync->deviceName.empty() &&
        !mCurrentSync->userEmail.empty() && !mCurrentSync->userKey.empty()) {
        mDisconnectedDeviceName = mCurrentSync->deviceName;
        if (mBridge)
            mBridge->checkSettingsChangedInServer(mCurrentSync->deviceId, mCurrentSync->userEmail,
                                                  mCurrentSync->userKey);
    }
    // The sync the transfer page shows goes on with what needs no device
    // (the moves go up from this computer's library): the page keeps it and
    // shows its steps to the end. The engine still ends the other syncs it
    // ran for the device that left; they are nobody's now.
    const bool pageSync = syncRunning() && mCurrentSync && !mFirmwareUpdateOngoing;
    if (pageSync)
        mLeftSync = mCurrentSync;
    for (SyncKind& kind : mStartedSyncs)
        kind = SyncKind::Orphan;
    if (pageSync)
        mStartedSyncs.front() = SyncKind::DeviceLeft;
    setCurrentSync(std::nullopt);
    setMenus(false);
    mSyncWanted = false;
    if (mSyncRetry != 0 && mPlatform.timers)
        mPlatform.timers->stop(mSyncRetry);
    mSyncRetry = 0;
    mWindows.mainWindow->deviceDisconnected();
    mWindows.mainWindow->updateChargingIndicator();
    mWindows.mainWindow->disableChargingUpdateTimer();
}

void ZembrinAppDelegate::settingsChangedInServer()
{
    if (!mCurrentSync && !mDisconnectedDeviceName.empty())
        mWindows.mainWindow->showSettingsChangedInServer(mDisconnectedDeviceName);
}

void ZembrinAppDelegate::deviceRecoveryStep(int step)
{
    if (step >= 1 && step <= 4)
        mWindows.mainWindow->showDeviceRecoveryView(step);
}

void ZembrinAppDelegate::firmwareUpdateNeeded(const std::vector<std::string>& args)
{
    if (args.size() != 2)
        return;
    Synchronization record;
    record.deviceName = args[0];
    record.deviceId = args[1];
    if (const std::optional<User> user = mSettings.getUserForDevice(record.deviceId))
        copyUser(record, *user);
    setCurrentSync(record);
    startFirmwareUpdate(true);
}

void ZembrinAppDelegate::startFirmwareUpdate(bool force)
{
    if (!mCurrentSync)
        return;
    mFirmwareUpdateOngoing = true;
    mCurrentSync->firmwareUpdateAvailable = false;
    mCurrentSync->syncFailed = false;
    // The result page tells the moves of the sync that closes this update,
    // not those of a sync before it.
    mCurrentSync->storedMoveCount = 0;
    const bool refused = mBridge && !mBridge->updateFirmware(force);
    mWindows.mainWindow->showFirmwareUpdateView();
    setMenus(false);
    mDisableChargingIndicator = true;
    // Left alone, the progress page would wait for a finish that never
    // comes. The refusal arrives the way an engine finish would, after what
    // the start has shown, and ends like an update that did not reach the
    // device: the failure page, or the recovery page's next check.
    if (refused)
        postBack([this] { firmwareUpdateFinished(kStartRefused); });
}

void ZembrinAppDelegate::firmwareUpdateProgress(int percent)
{
    if (mCurrentSync)
        mWindows.mainWindow->showFirmwareUpdateProgress(percent);
}

void ZembrinAppDelegate::firmwareUpdateFinished(int code)
{
    mFirmwareUpdateOngoing = false;
    setMenus(true);
    if (code == 7 && mCurrentSync)
        mCurrentSync->syncFailed = true;
    if (mCurrentSync)
        mCurrentSync->firmwareSettingsRestorePending = code == kSettingsNotRestored;
    mFirmwareUpdatedSuccesfully = noFirmwareWritten(code);
    // An update the recovery page started shows its result like any other,
    // and a new check follows: a device that still needs recovery brings the
    // recovery page back over the result, while a device in order reports
    // no step at all, so without the result page the window would stay on
    // the finished progress bar.
    const bool fromRecovery = mWindows.mainWindow->isFirmwareUpdateStartedFromDeviceRecoveryView();
    // 7 is a failed upload: the device did not take the firmware.
    if (noFirmwareWritten(code) || code == 7)
        mWindows.mainWindow->showFirmwareUpdateFailedView();
    else if (!mCurrentSync || isAllowed(mCurrentSync->deviceName) || !mCurrentSync->userEmail.empty())
        mWindows.mainWindow->showFirmwareUpdateSucceededView();
    else
        mWindows.mainWindow->showConnectToPathovaView(true);
    if (fromRecovery)
        deviceRecovery();
    startWantedSync();
}

// ---- actions ----

void ZembrinAppDelegate::startSgeeSync()
{
    setMenus(false);
    mWindows.mainWindow->showSgeeSync();
    if (mBridge && mBridge->syncDevice(std::string(), std::string()))
        mStartedSyncs.push_back(SyncKind::Quiet);
    mSgeeSyncWasCompleted = false;
    BLLWrapper* bridge = mBridge;
    mJobs.run([this, bridge] {
        const int status = bridge ? bridge->updateSgee() : 4;
        postBack([this, status] {
            mSgeeSyncStatus = status;
            mSgeeSyncWasCompleted = true;
        });
    });
}

void ZembrinAppDelegate::sendLogs()
{
    if (mStillSendingLogs)
        return;
    mStillSendingLogs = true;
    BLLWrapper* bridge = mBridge;
    mJobs.run([this, bridge] {
        const bool sent = bridge && bridge->sendLogs();
        postBack([this, sent] {
            mStillSendingLogs = false;
            if (sent)
                mPlatform.alerts->show(mLocalization.localizedString("BALLOON_LOGS_SENT"), std::string());
            else
                mPlatform.alerts->show(mLocalization.localizedString("BALLOON_LOGS_SENT_FAILED"),
                                       mLocalization.localizedString("SENDING_LOGS_INFORMATIVE_ERROR_TEXT"));
        });
    });
}

bool ZembrinAppDelegate::getCharging(std::function<void(int)> answer)
{
    if (!mCurrentSync && mDisableChargingIndicator) {
        answer(0);
        return true;
    }
    if (mChargingReadRunning)
        return false;
    mChargingReadRunning = true;
    BLLWrapper* bridge = mBridge;
    // The read waits for the device while a sync's task holds it.
    const bool started = mJobs.run([this, bridge, answer] {
        const int level = bridge ? bridge->getDeviceCharging() : 0;
        postBack([this, answer, level] {
            mChargingReadRunning = false;
            answer(level);
        });
    });
    if (!started)
        mChargingReadRunning = false;
    return started;
}

int ZembrinAppDelegate::getPendingMoveCount() { return mBridge ? mBridge->getPendingMoveCount() : 0; }

void ZembrinAppDelegate::setSyncDeviceTime(bool on)
{
    if (mBridge)
        mBridge->setSyncDeviceTime(on);
}

void ZembrinAppDelegate::removeUserDevice(const std::string& serial)
{
    mSettings.removeUserDevice(serial);
    mSettings.serialize();
    if (mSettings.getDevicesCount() == 0)
        setMenus(false);
}

void ZembrinAppDelegate::deviceRecovery()
{
    if (mBridge)
        mBridge->recoveryCheck();
}

void ZembrinAppDelegate::showInstructions(bool withPendingMoves)
{
    mWindows.mainWindow->setNormalLevel();
    const int moves = withPendingMoves ? getPendingMoveCount() : 0;
    mWindows.mainWindow->showInstructionsView(moves, false, mUpdateAvailable && mUpdateAvailable());
}

void ZembrinAppDelegate::showSettings() { mWindows.mainWindow->showSettingsView(); }
void ZembrinAppDelegate::showSettingsNoPrev() { mWindows.mainWindow->showSettingsViewNoPrevViewSettings(); }
void ZembrinAppDelegate::showDiagnostics() { mWindows.mainWindow->showDiagnosticsView(); }
void ZembrinAppDelegate::showPreviousView()
{
    if (mSignInOwed && mCurrentSync) {
        mSignInOwed = false;
        mNonAuthorized = false;
        showEmailAddressView();
        return;
    }
    mWindows.mainWindow->showPreviousView();
}
void ZembrinAppDelegate::showUpdateAvailable() { mWindows.mainWindow->showUpdateAvailable(getPendingMoveCount()); }
void ZembrinAppDelegate::showFirmwareUpdateConfirmation() { mWindows.mainWindow->showFirmwareUpdateConfirmationView(); }
void ZembrinAppDelegate::showFirmwareUpdateIntro(bool forced) { mWindows.mainWindow->showFirmwareUpdateIntroView(forced); }
void ZembrinAppDelegate::showEmailAddressView() { mWindows.mainWindow->showConnectToPathovaView(false); }
void ZembrinAppDelegate::showPathovaAuthenticationView() { mWindows.mainWindow->showPathovaAuthenticationView(); }

void ZembrinAppDelegate::showHelp()
{
    mWindows.helpWindow->show(mWindows.mainWindow->originX(), mWindows.mainWindow->originY());
}

void ZembrinAppDelegate::changeLanguage(const std::string& name)
{
    mLocalization.setCurrentLanguage(name);
    // The settings file is written later, with the rest of the settings.
    mSettings.setLanguage(mLocalization.current());
    if (mPlatform.notifications)
        mPlatform.notifications->post(kLanguageChanged);
    mWindows.helpWindow->setTitle(mLocalization.localizedString("BUTTON_HELP"));
    mWindows.helpWindow->refreshContent();
}

} // namespace Zembrin
