// The start operations that run the engine's long operations on its own
// threads, the progress reports, and the client's small queries.

#include "Tarvo/SyncService/SyncServiceImplementation.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/EndDevice.h"

#include <algorithm>

namespace Tarvo {

bool SyncServiceImplementation::startInWorker(const char* name, std::function<void()> body)
{
    std::lock_guard<std::mutex> lock(m_slotLock);
    if (m_stopping.load() || m_worker.busy())
        return false;
    m_worker.reap();
    try {
        m_worker.start([name, body = std::move(body)]() { runGuarded(name, body); });
    } catch (const std::exception&) {
        TLOG_ERROR("SyncServiceImplementation: Failed to start %s thread.", name);
        return false;
    }
    return true;
}

bool SyncServiceImplementation::startSyncDevice()
{
    // Only one of the sync, pending-moves and firmware operations can run at a time, because all
    // three share m_worker. A call made while one is running returns false and is not queued.
    return startInWorker("syncDevice", [this]() {
        const SyncResultCode result = syncDevice();
        // The outcome gathered while syncDevice ran is taken only after syncDevice returns. Its
        // result is then set from the return value, so the client gets both in a single
        // deviceSyncEnded report.
        DeviceSyncOutcome outcome = takeSyncOutcome();
        outcome.result = result;
        if (m_client)
            m_client->deviceSyncEnded(outcome);
    });
}

bool SyncServiceImplementation::startSyncPendingMoves()
{
    return startInWorker("syncPendingMoves", [this]() { syncPendingMoves(); });
}

bool SyncServiceImplementation::startUpdateFirmware(bool forced)
{
    return startInWorker("updateFirmware", [this, forced]() { updateFirmware(forced); });
}

bool SyncServiceImplementation::startDeviceRecoveryCheck()
{
    std::lock_guard<std::mutex> lock(m_slotLock);
    if (m_stopping.load())
        return false;
    // Two recovery slots let a second check start while the first still runs. If slot 0 is busy
    // and slot 1 is free, slot 1 is used; if both are busy, the call returns false.
    ThreadSlot& slot = m_recoverySlots[0].busy() ? m_recoverySlots[1] : m_recoverySlots[0];
    if (slot.busy())
        return false;
    slot.reap();
    try {
        // This thread runs outside m_worker, so it can overlap a sync. deviceRecoveryCheck
        // serialises itself by taking m_syncLock.
        slot.start([this]() { runGuarded("deviceRecoveryCheck", [this]() { deviceRecoveryCheck(); }); });
    } catch (const std::exception&) {
        TLOG_ERROR("SyncServiceImplementation: Failed to start deviceRecoveryCheck thread.");
        return false;
    }
    return true;
}

void SyncServiceImplementation::startCheckSettingsChangedInServer(const std::string& serial,
                                                                  const std::string& email,
                                                                  const std::string& userkey)
{
    std::lock_guard<std::mutex> lock(m_settingsChecksLock);
    if (m_stopping.load())
        return;
    // Checks that have ended are joined here; those still waiting for the web
    // service are joined at shutdown.
    for (auto it = m_settingsChecks.begin(); it != m_settingsChecks.end();) {
        if (it->busy()) {
            ++it;
        } else {
            it->reap();
            it = m_settingsChecks.erase(it);
        }
    }
    // The slot is added before its thread starts and removed again if the start throws. That way
    // the list holds only slots that really started.
    m_settingsChecks.emplace_back();
    try {
        // The strings are captured by value because the thread outlives the caller's arguments.
        // The inner lambda's references point at these copies, which live until runGuarded
        // returns.
        m_settingsChecks.back().start([this, serial, email, userkey]() {
            runGuarded("checkSettingsChangedInServer",
                       [&]() { checkSettingsChangedInServer(serial, email, userkey); });
        });
    } catch (const std::exception& e) {
        m_settingsChecks.pop_back();
        TLOG_ERROR("SyncServiceImplementation: Failed to start checkSettingsChangedInServer "
                   "thread: %s",
                   e.what());
    }
}

void SyncServiceImplementation::checkSettingsChangedInServer(const std::string& serial,
                                                             const std::string& email,
                                                             const std::string& userkey)
{
    // Without a facade, that is before the engine has started, no check is made and nothing is
    // reported.
    Ridodu::WebService* service = facade();
    if (!service)
        return;
    // The user goes with this one request: a device sync may be running under
    // another user on the same facade.
    const Ridodu::UserCredentials user{email, userkey};
    if (service->settingsChangedInServer(user, serial, std::string(), std::string(),
                                         timing().settingsCheckLimit) &&
        m_client)
        m_client->notifySettingsChangedInServer();
}

// ---- progress ----------------------------------------------------------------------

int SyncServiceImplementation::progressPercent(float start, float scale, float duration,
                                               float& accumulated, float deviceProgress)
{
    float value;
    if (duration > 0.0f) {
        // Each call adds 1/(2*duration), so the bar fills after 2*duration calls. For example,
        // with duration 10 each call adds 0.05. With start 0.65 and scale 0.3, a full accumulator
        // gives 0.95, which shows as 95.
        accumulated = std::min(1.0f, accumulated + 1.0f / (2.0f * duration));
        value = accumulated * scale + start;
    } else {
        // With no duration, the device's own progress drives the value. For example, start 0.2,
        // scale 0.6 and device progress 0.5 give 0.5, which shows as 50.
        value = start + deviceProgress * scale;
    }
    // Kept in single precision: 0.65 + 0.3 must show as 95, not 94.
    return static_cast<int>(std::min(value, 1.0f) * 100.0f);
}

void SyncServiceImplementation::startProgressUpdate(float start, float scale,
                                                    std::function<void(int)> percentCallback,
                                                    float duration)
{
    std::lock_guard<std::mutex> control(m_progressControlLock);
    const bool onProgressThread = m_progressThread.get_id() == std::this_thread::get_id();
    if (onProgressThread) {
        // The reporting thread cannot wait for itself; it carries on with the
        // new parameters instead.
        TLOG_ERROR("SyncServiceImplementation::startProgressUpdate: Thread::join() threw "
                   "exception %s",
                   "the progress thread cannot join itself");
    } else {
        // The old thread is stopped first so that only one thread reads the parameters. notify_all
        // wakes it from its pause so the join does not wait out a whole tick.
        m_progressRunning.store(false);
        m_wake.notify_all();
        if (m_progressThread.joinable())
            m_progressThread.join();
    }

    {
        std::lock_guard<std::mutex> lock(m_progressParamsLock);
        m_progressStart = start;
        m_progressScale = scale;
        m_progressDuration = duration;
        m_progressAccumulated = 0.0f;
        m_progressCallback = std::move(percentCallback);
    }
    // Durations below 0.1, zero included, zero the device's progress before reporting starts. A
    // zero duration makes the percentage follow that device value.
    if (duration < 0.1f) {
        if (DevicePtr device = getCurrentDevice())
            device->setProgress(0.0f);
    }
    // Once shutdown has begun, the parameters are stored but no thread is started.
    if (m_stopping.load())
        return;
    m_progressRunning.store(true);
    // When called from the progress thread itself, its loop simply keeps running with the new
    // parameters, because m_progressRunning is true again.
    if (!onProgressThread)
        m_progressThread = std::thread([this]() { runGuarded("progress", [this]() { progressUpdateThread(); }); });
}

void SyncServiceImplementation::stopProgressUpdate()
{
    std::lock_guard<std::mutex> control(m_progressControlLock);
    m_progressRunning.store(false);
    m_wake.notify_all();
    if (!m_progressThread.joinable())
        return;
    // Called from the progress thread, this cannot join. The thread leaves its loop at the next
    // check of m_progressRunning instead.
    if (m_progressThread.get_id() == std::this_thread::get_id()) {
        TLOG_ERROR("SyncServiceImplementation::stopProgressUpdate: Thread::join() threw "
                   "exception %s",
                   "the progress thread cannot join itself");
        return;
    }
    m_progressThread.join();
}

void SyncServiceImplementation::progressUpdateThread()
{
    // Ticks without a current device report nothing but keep the loop alive.
    while (m_progressRunning.load() && !m_stopping.load()) {
        if (DevicePtr device = getCurrentDevice()) {
            int percent = 0;
            std::function<void(int)> callback;
            {
                std::lock_guard<std::mutex> lock(m_progressParamsLock);
                percent = progressPercent(m_progressStart, m_progressScale, m_progressDuration,
                                          m_progressAccumulated, device->getProgress());
                // The callback is copied under the lock and called outside it. A callback that
                // calls startProgressUpdate would otherwise block on m_progressParamsLock, which
                // this thread would still hold.
                callback = m_progressCallback;
            }
            if (callback)
                callback(percent);
        }
        // The pause ends early as soon as m_progressRunning is cleared.
        pause(timing().progressTick, [this]() { return !m_progressRunning.load(); });
    }
}

// ---- queries and settings ---------------------------------------------------------------

uint8_t SyncServiceImplementation::getBatteryLevel()
{
    DevicePtr device = getCurrentDevice();
    // Without a device, 0 is returned, the same value as an empty battery.
    return device ? device->getBatteryLevel() : 0;
}

void SyncServiceImplementation::setSyncDeviceTime(bool on)
{
    m_setDeviceTime.store(on);
}

std::string SyncServiceImplementation::generateUserkey(const std::string& text)
{
    Ridodu::WebService* service = facade();
    // Without a facade, the result is an empty string.
    return service ? service->createUserkey(text) : std::string();
}

bool SyncServiceImplementation::firmwareUpdateAvailable()
{
    std::string version;
    std::vector<std::string> notes;
    // The version and notes are discarded; only whether an update exists is returned.
    return checkFirmwareUpdate(version, notes);
}

} // namespace Tarvo
