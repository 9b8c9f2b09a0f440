#pragma once

#include <string>
#include <vector>

// The callbacks through which the sync engine reports to its client (the
// application object). Each runs on the engine thread named beside it and
// must not block for long: the service thread holds its found-device lock
// around the three connection callbacks, and device discovery waits meanwhile.
// What a device sync did beyond its result code: what its steps' results
// alone do not tell the client.
struct DeviceSyncOutcome {
    // syncDevice's result.
    int result = 0;
    // Logs of the device that the load entered in the log library and that
    // it did not hold before.
    int logsStored = 0;
    // The device class writes no device tree back: the settings step ended
    // at the save by design, not by a fault.
    bool settingsNotWritable = false;
    // The device class reads nothing (its load is not implemented): the
    // load step failed by design, not by a fault.
    bool loadNotImplemented = false;
    // The web service refused the user's key (401 or 403) at a request of
    // the sync: the user must sign in again.
    bool credentialsRefused = false;
};

class ISyncClient {
public:
    virtual ~ISyncClient() = default;

    // Caller's thread of sendLogs.
    virtual std::string getAppName() = 0;
    // Not called by the engine.
    virtual std::string getAppVersion() = 0;
    // Worker thread: the user of the device `serial` (the current device when
    // empty). True only with both e-mail and user key.
    virtual bool getUser(std::string& email, std::string& userkey, const std::string& serial) = 0;
    // Service thread: a device in update mode was found.
    virtual void startFirmwareUpdateNow(const std::string& name, const std::string& serial) = 0;
    // Service thread.
    virtual void deviceConnectingSoon(const std::string& name) = 0;
    // Service thread; `version` is set only when newer firmware exists.
    virtual void deviceConnected(const std::string& name, const std::string& serial,
                                 const std::string& version,
                                 const std::vector<std::string>& notes) = 0;
    // Device-manager thread.
    virtual void deviceDisconnected(const std::string& serial) = 0;
    // Worker and progress threads.
    virtual void firmwareUpdateProgress(int percent) = 0;
    virtual void firmwareUpdateFinished(int result) = 0;
    // Progress thread (load step) and worker thread (other steps).
    virtual void transferStepProgress(int percent) = 0;
    virtual void transferStepCompleted(int step, int result, int value) = 0;
    // Worker thread: a device sync that startSyncDevice began has ended,
    // after the last step it reported, whichever step that was; `result` is
    // syncDevice's. A sync ends early after some failed steps and goes on
    // after others, so this is the one sure sign that nothing more comes.
    // The sync that closes a firmware update ends with firmwareUpdateFinished.
    virtual void deviceSyncFinished(int /*result*/) {}
    // The same end with what the sync did; by default only its result.
    virtual void deviceSyncEnded(const DeviceSyncOutcome& outcome) { deviceSyncFinished(outcome.result); }
    virtual void pendingMoveSendingProgress() = 0;
    virtual void pendingMoveSendingFinished(int result, int count) = 0;
    // Settings-check thread.
    virtual void notifySettingsChangedInServer() = 0;
    // Recovery-check thread.
    virtual void deviceRecoveryStep(const std::string& serial, int step) = 0;
};
