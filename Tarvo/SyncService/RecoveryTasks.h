#pragma once

#include "Tarvo/Device/DeviceRecoveryList.h"

#include <atomic>

namespace Tarvo {

class SyncServiceImplementation;

// The RESET rung: restarts the current device and, once it is back, sets its
// clock. Done when the device came back.
class RecoveryRestartTask : public DeviceRecoveryTask {
public:
    explicit RecoveryRestartTask(SyncServiceImplementation& engine) : m_engine(engine) {}
    bool run() override;

private:
    SyncServiceImplementation& m_engine;
};

// The FORCED_FIRMWARE rung. It updates nothing itself: the client is told
// the step and decides; the ladder moves on once a firmware update of the
// current device has completed. The done flag describes the device that is
// current: the engine clears it whenever a device becomes current.
class RecoveryFirmwareUpdateTask : public DeviceRecoveryTask {
public:
    bool run() override { return m_done.load(); }
    void setDone(bool done) { m_done.store(done); }
    bool isDone() const { return m_done.load(); }

private:
    std::atomic<bool> m_done{false};
};

} // namespace Tarvo
