#pragma once

#include "Tarvo/SyncService/ISyncClient.h"

#include <string>
#include <vector>

namespace Zembrin {

// The user interface as the application object sees it. The desktop front end
// posts each call to its main thread without waiting, except userRequested,
// which it answers synchronously on the calling (engine) thread by calling
// MainApp::setUser before it returns.
class IGui {
public:
    virtual ~IGui() = default;

    virtual void deviceConnected(const std::string& name, const std::string& serial,
                                 const std::string& version,
                                 const std::vector<std::string>& notes) = 0;
    virtual void deviceDisconnected() = 0;
    virtual void deviceConnectingSoon(const std::string& name) = 0;
    virtual void firmwareUpdateNeeded(const std::string& name, const std::string& serial) = 0;
    virtual void firmwareUpdateProgress(int percent) = 0;
    virtual void firmwareUpdateFinished(int result) = 0;
    virtual void transferStepCompleted(int step, int result, int value) = 0;
    virtual void transferStepProgress(int percent) = 0;
    virtual void pendingMoveSendingProgress() = 0;
    virtual void pendingMoveSendingFinished(int result, int count) = 0;
    virtual void userRequested(const std::string& serial) = 0;
    virtual void settingsChangedInServer() = 0;
    virtual void serverIsDown() = 0;
    virtual void deviceRecoveryStep(const std::string& serial, int step) = 0;
    virtual void transferStarted() = 0;
    // The load read logs that it could not store for want of room on this
    // computer (a full disk): the load's failed step report, which counts
    // the logs it left out, follows.
    virtual void transferLoadNotStored() {}
    // A device sync that syncDevice started has ended; no step of it comes
    // after this. `result` is the engine's SyncResultCode of the sync.
    virtual void transferFinished(int /*result*/) {}
    // The same end with what the sync did; by default only its result.
    virtual void transferEnded(const DeviceSyncOutcome& outcome) { transferFinished(outcome.result); }
};

} // namespace Zembrin
