#pragma once

// The interface's decisions about the connected device: whether it is synced
// at once, waits for the user to sign in, or goes straight into a firmware
// update; how the steps of a sync, a firmware update and a recovery check
// are shown; and the actions the views and the menu call.
//
// Main thread, except userRequested (the engine's worker, which waits for
// the answer). Work that would hold the main thread (the diagnostic upload,
// the satellite-only update, the battery read) runs as a background job and
// posts its outcome back.

#include "src/GUI/Zembrin2/BLLWrapper.h"
#include "src/GUI/Zembrin2/BackgroundJobs.h"
#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/Platform.h"
#include "src/GUI/Zembrin2/Settings.h"
#include "src/GUI/Zembrin2/Synchronization.h"
#include "src/GUI/Zembrin2/WindowPorts.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Zembrin {

struct DelegateWindows {
    MainWindowPort* mainWindow = nullptr;
    StatusMenuPort* mainMenu = nullptr;
    NotificationWindowPort* notificationWindow = nullptr;
    HelpWindowPort* helpWindow = nullptr;
};

class ZembrinAppDelegate : public BridgeDelegate {
public:
    // The device names synced even when no user is known for the device.
    static const std::vector<std::string>& allowedDevices();

    // `jobs` outlives the delegate's use of it: the owner ends the jobs
    // before the delegate goes.
    ZembrinAppDelegate(Settings& settings, Localization& localization, const Platform& platform,
                       const DelegateWindows& windows, BackgroundJobs& jobs);
    ~ZembrinAppDelegate() override;

    const Platform& platform() const { return mPlatform; }
    // The bridge is made for the delegate, so it is handed in afterwards.
    void setBridge(BLLWrapper* bridge) { mBridge = bridge; }
    // Whether the update check found a newer version.
    void setUpdateAvailableSource(std::function<bool()> source) { mUpdateAvailable = std::move(source); }

    // ---- bridge messages ----
    void deviceConnected(const std::vector<std::string>& nameSerialVersion) override;
    void deviceDisconnected() override;
    void deviceConnectingSoon(const std::string& name) override;
    void firmwareUpdateNeeded(const std::vector<std::string>& nameSerial) override;
    void firmwareUpdateProgress(int percent) override;
    void firmwareUpdateFinished(int code) override;
    void transferStepCompleted(const std::vector<int>& stepResultValue) override;
    void transferStepProgress(int percent) override;
    void transferLoadNotStored() override { mLoadNotStored = true; }
    void transferFinished(int result) override;
    void transferEnded(const DeviceSyncOutcome& outcome) override;
    void userRequested(const std::string& serial) override;
    void settingsChangedInServer() override;
    void serverIsDown() override;
    void deviceRecoveryStep(int step) override;

    // ---- actions of the views and the menu ----
    void startSync(bool force);
    void startSyncWithEmailAddressAndUserKey(const std::string& email, const std::string& userKey);
    void startSgeeSync();
    void startFirmwareUpdate(bool force);
    void DeviceRecoveryStartFirmwareUpdate(bool force) { startFirmwareUpdate(force); }
    void sendLogs();
    // The battery level is read in the background, one read at a time; the
    // answer arrives on the main thread. False when a read is still running
    // (this request is dropped).
    bool getCharging(std::function<void(int)> answer);
    int getPendingMoveCount();
    void setSyncDeviceTime(bool on);
    void removeUserDevice(const std::string& serial);
    void deviceRecovery();
    void showInstructions(bool withPendingMoves);
    void showSettings();
    void showSettingsNoPrev();
    void showDiagnostics();
    void showPreviousView();
    void showUpdateAvailable();
    void showFirmwareUpdateConfirmation();
    void showFirmwareUpdateIntro(bool forced);
    void showEmailAddressView();
    void showPathovaAuthenticationView();
    void showHelp();
    // The language menus' choice: an unknown name makes English current.
    void changeLanguage(const std::string& name);

    // ---- for the views ----
    const std::optional<Synchronization>& currentSync() const { return mCurrentSync; }
    // The record the transfer page shows: that of a device that left while
    // its sync still runs without it, else the current one.
    const Synchronization* transferSync() const;
    Settings& settings() { return mSettings; }
    BLLWrapper* bllWrapper() const { return mBridge; }
    const std::string& disconnectedDeviceName() const { return mDisconnectedDeviceName; }
    bool nonAuthorized() const { return mNonAuthorized; }
    void setNonAuthorized(bool on) { mNonAuthorized = on; }
    bool stillSendingLogs() const { return mStillSendingLogs; }
    int sgeeSyncStatus() const { return mSgeeSyncStatus; }
    bool sgeeSyncWasCompleted() const { return mSgeeSyncWasCompleted; }
    bool getFirmwareUpdatedSuccesfully() const { return mFirmwareUpdatedSuccesfully; }
    bool firmwareUpdateOngoing() const { return mFirmwareUpdateOngoing; }
    bool abortSync() const { return mAbortSync; }
    // A device sync this delegate started is still running in the engine.
    bool syncRunning() const { return !mStartedSyncs.empty() && mStartedSyncs.front() == SyncKind::Device; }
    // The device left during a sync of ours, which goes on with the steps
    // that need no device; the transfer page still shows it.
    bool leftSyncRunning() const { return !mStartedSyncs.empty() && mStartedSyncs.front() == SyncKind::DeviceLeft; }
    // A sync was asked for while the engine could not take it; it starts
    // once the engine is free.
    bool syncWanted() const { return mSyncWanted; }

private:
    static bool isAllowed(const std::string& name);
    void setMenus(bool enabled);
    void copyUser(Synchronization& record, const User& user);
    // Runs `work` on the main thread unless the delegate has gone by then.
    void postBack(std::function<void()> work);
    // Starts the sync asked for while another ran, once nothing of ours runs.
    void startWantedSync();
    // The engine turned a start down: try again when it is free.
    void wantSync(bool force);

    Settings& mSettings;
    Localization& mLocalization;
    Platform mPlatform;
    DelegateWindows mWindows;
    BackgroundJobs& mJobs;
    BLLWrapper* mBridge = nullptr;
    std::function<bool()> mUpdateAvailable;

    std::optional<Synchronization> mCurrentSync;
    std::string mDisconnectedDeviceName;
    bool mFirmwareUpdateOngoing = false;
    bool mDisableChargingIndicator = false;
    bool mStillSendingLogs = false;
    bool mSgeeSyncWasCompleted = false;
    int mSgeeSyncStatus = 0;
    // YES for the codes with which no firmware reached the device; the
    // recovery page reads it under this name and with this meaning.
    bool mFirmwareUpdatedSuccesfully = false;
    bool mNonAuthorized = false;
    bool mAbortSync = false;
    bool mChargingReadRunning = false;
    // The record's serial number, for userRequested on the engine's worker.
    std::mutex mSerialLock;
    std::string mCurrentSerial;
    void setCurrentSync(std::optional<Synchronization> record);
    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);
    // Counts sync starts: a late answer about an earlier sync's service
    // failure must not take the window from a later one.
    unsigned mSyncStarts = 0;
    // The engine's device syncs this delegate started, oldest first: each
    // ends with one transferFinished. A satellite-only update's sync reports
    // no steps; a sync whose device left is nobody's any more, except the
    // one the transfer page was showing (DeviceLeft): the steps that need no
    // device go on, and the page shows what they did.
    enum class SyncKind { Device, Quiet, Orphan, DeviceLeft };
    std::deque<SyncKind> mStartedSyncs;
    // The record of the DeviceLeft sync, while it runs.
    std::optional<Synchronization> mLeftSync;
    bool mSyncWanted = false;
    bool mSyncWantedForce = false;
    Timers::Id mSyncRetry = 0;
    // The running sync met a service that is down: the menus stay off.
    bool mServiceDownInSync = false;
    // The web refused the user's key while the user was on the settings or
    // diagnostics page: the sign-in comes when the user leaves it, unless
    // the device has gone or another sync started meanwhile.
    bool mSignInOwed = false;
    // The last step the running sync reported, and its result.
    int mLastStep = 0;
    int mLastResult = 0;
    // The running sync's load could not store what it read: a full disk.
    bool mLoadNotStored = false;
};

} // namespace Zembrin
