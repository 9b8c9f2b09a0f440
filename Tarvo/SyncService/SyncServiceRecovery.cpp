// The recovery check: whether the current device's own application runs,
// and, when it does not, one rung along the recovery ladder (reset, forced
// firmware update, customer service) with the client told the step reached.

#include "Tarvo/SyncService/SyncServiceImplementation.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/SyncService/RecoveryTasks.h"
#include "Tarvo/Tasks/DizCommandTasks.h"

namespace Tarvo {

bool RecoveryRestartTask::run()
{
    if (m_engine.resetCurrentDevice() != SYNC_RESULT_OK)
        return false;
    // The clock of a restarted device may have gone back; whether it could
    // be set does not decide the step.
    m_engine.syncDeviceTime(true);
    return true;
}

void SyncServiceImplementation::fillRecoveryList()
{
    // init runs once per engine, but a failed init may be retried.
    if (m_recoveryList.stepCount() != 0)
        return;
    auto firmware = std::make_unique<RecoveryFirmwareUpdateTask>();
    m_recoveryFirmwareTask = firmware.get();
    m_recoveryList.addStep(RECOVERY_STEP_RESET, std::make_unique<RecoveryRestartTask>(*this),
                           false);
    m_recoveryList.addStep(RECOVERY_STEP_FORCED_FIRMWARE, std::move(firmware), true);
    m_recoveryList.addStep(RECOVERY_STEP_CONTACT_CENTER, nullptr, false);
}

SyncResultCode SyncServiceImplementation::deviceRecoveryCheck()
{
    std::lock_guard<std::recursive_mutex> syncLock(m_syncLock);
    TLOG_DEBUG("SyncServiceImplementation::deviceRecoveryCheck: Device diagnosis");

    std::string serial;
    bool running = false;
    uint32_t errorCode = 0;
    DeviceResult result = DEVICE_RESULT_ERROR;
    {
        // The actions below take the current device again: a reset replaces
        // the device object.
        DevicePtr device = getCurrentDevice();
        if (!device)
            return SYNC_RESULT_NO_DEVICE;
        try {
            serial = device->getSerialNumber();
            result = device->appStatus(running, errorCode);
        } catch (const std::exception& e) {
            TLOG_ERROR("SyncServiceImplementation::deviceRecoveryCheck: Status detection failed: %s",
                       e.what());
            return SYNC_RESULT_FAILED;
        }
    }

    switch (result) {
    case DEVICE_RESULT_OK:
        if (running) {
            TLOG_DEBUG("SyncServiceImplementation::deviceRecoveryCheck: Device OK");
            m_recoveryList.clearDevice(serial);
            return SYNC_RESULT_OK;
        }
        TLOG_INFO("SyncServiceImplementation::deviceRecoveryCheck: Device application not running, "
                  "error code: %u",
                  errorCode);
        return deviceRecoveryMeasure(serial);
    case DEVICE_RESULT_NOT_IMPLEMENTED:
    case DEVICE_RESULT_NOT_SUPPORTED:
        TLOG_DEBUG("SyncServiceImplementation::deviceRecoveryCheck: Device doesn't return "
                   "application status.");
        TLOG_DEBUG("SyncServiceImplementation::deviceRecoveryCheck: Device OK");
        m_recoveryList.clearDevice(serial);
        return SYNC_RESULT_OK;
    default:
        TLOG_ERROR("SyncServiceImplementation::deviceRecoveryCheck: Status detection failed: %s",
                   EndDevice::getResultStr(result));
        return SYNC_RESULT_FAILED;
    }
}

SyncResultCode SyncServiceImplementation::deviceRecoveryMeasure(const std::string& serial)
{
    bool notify = false;
    RecoverySteps step = static_cast<RecoverySteps>(m_recoveryList.advanceDeviceStep(serial, notify));
    const std::string text = recoveryStepToStr(step);
    if (notify) {
        TLOG_DEBUG("SyncServiceImplementation::deviceRecoveryMeasure: notify step %s", text.c_str());
        if (m_client)
            m_client->deviceRecoveryStep(serial, step);
        return SYNC_RESULT_OK;
    }
    if (step != RECOVERY_STEP_INVALID) {
        TLOG_ERROR("SyncServiceImplementation::deviceRecoveryMeasure: Recovery task failed for "
                   "step: %s",
                   text.c_str());
        return SYNC_RESULT_FAILED;
    }
    TLOG_ERROR("SyncServiceImplementation::deviceRecoveryMeasure: Invalid recovery step(s).");
    return SYNC_RESULT_FAILED;
}

SyncResultCode SyncServiceImplementation::resetCurrentDevice()
{
    TLOG_INFO("SyncServiceImplementation::resetCurrentDevice");
    DevicePtr device = getCurrentDevice();
    if (!device)
        return SYNC_RESULT_NO_DEVICE;

    // The hand-over is prepared before the command, as for a firmware
    // update: the device may be gone and back before the wait begins, and
    // its loss must not be reported to the client as an unplug.
    const std::string serial = device->getSerialNumber();
    setRestartWait(true);
    clearRestartedDevice();
    setAwaitedSerial(serial);

    Task::TaskResult result = Task::TASK_RESULT_ERROR;
    std::string failure;
    try {
        Task::DIZ::SystemReset reset(device.get());
        result = reset.runTask();
        failure = Task::DeviceTask::taskResultStr(result);
    } catch (const std::exception& e) {
        // A device without a DIZ host cannot take the command.
        failure = e.what();
    }
    device.reset();
    if (result != Task::TASK_RESULT_OK) {
        TLOG_ERROR("SyncServiceImplementation: Error: %s", failure.c_str());
        cancelRestartHandOver();
        return SYNC_RESULT_FAILED;
    }
    if (!waitForDeviceRestart())
        return SYNC_RESULT_FAILED;
    // The hand-over makes the device current without adopting it as a
    // device plugged in. A device reset out of its boot loader comes back on
    // the firmware an unfinished update left, with that firmware's defaults:
    // a restore that waits must know them, or it takes what the user sets
    // after this reset for the update's and writes the backup over it.
    if (DevicePtr back = getCurrentDevice())
        noteRestoreBaseOnArrival(back);
    return SYNC_RESULT_OK;
}

void SyncServiceImplementation::cancelRestartHandOver()
{
    {
        std::lock_guard<std::mutex> lock(m_restartLock);
        m_awaitedSerial.clear();
        m_handOversAtAwait = m_handOvers;
    }
    m_restartWait.store(false);
    // Devices held back by the hand-over may become current now.
    wakeServiceThread();
}

} // namespace Tarvo
