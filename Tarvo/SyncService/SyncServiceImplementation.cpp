#include "Tarvo/SyncService/SyncServiceImplementation.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"
#include "Tarvo/Device/DizVersion.h"
#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/Firmware/SettingsBackup.h"
#include "Tarvo/Main/Tarvo.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/SyncService/RecoveryTasks.h"
#include "Tarvo/SyncService/SyncServiceDeviceManager.h"
#include "Tarvo/Tasks/DizCommandTasks.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <ctime>

namespace fs = std::filesystem;

namespace Tarvo {
namespace {

constexpr const char* kLogFileName = "vaskelapp.log";
constexpr const char* kFirmwareUploadOption = "firmware.upload";
constexpr const char* kFirmwareVersionPath = "hardware.firmware.version";

uint64_t steadyMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Points the log at "vaskelapp.log" in the data directory, at INFO, with a
// header before the next line.
void pointLogAt(const fs::path& dataDirectory)
{
    setDebugOutput((dataDirectory / kLogFileName).string(), kLogRotationThreshold,
                   kLogRotationCopies);
    setDebugLevel(LOG_INFO);
    resetDebugOutput();
}

} // namespace

void SyncServiceImplementation::runGuarded(const char* name, const std::function<void()>& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        TLOG_ERROR("SyncServiceImplementation: %s thread ended by exception %s", name, e.what());
    } catch (...) {
        TLOG_ERROR("SyncServiceImplementation: %s thread ended by an unknown exception", name);
    }
}

// ---- thread slots ----------------------------------------------------------

void SyncServiceImplementation::ThreadSlot::reap()
{
    if (thread.joinable() && done && done->load())
        thread.join();
}

void SyncServiceImplementation::ThreadSlot::join()
{
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id()) {
        // An engine thread cannot wait for itself; it is on its way out.
        TLOG_ERROR("SyncServiceImplementation: a thread cannot join itself");
        thread.detach();
        return;
    }
    thread.join();
}

void SyncServiceImplementation::ThreadSlot::start(std::function<void()> body)
{
    auto flag = std::make_shared<std::atomic<bool>>(false);
    thread = std::thread([body = std::move(body), flag]() {
        body();
        flag->store(true);
    });
    done = flag;
}

// ---- construction, start, shutdown --------------------------------------------

SyncServiceImplementation::SyncServiceImplementation(const fs::path& dataDirectory,
                                                     const fs::path& configDirectory,
                                                     const fs::path& tmpDirectory)
    : m_dataDirectory(dataDirectory),
      m_configDirectory(configDirectory),
      m_tmpDirectory(tmpDirectory)
{
}

SyncServiceImplementation::~SyncServiceImplementation()
{
    clearCurrentDevice();
    stopThreads();
}

void SyncServiceImplementation::setTiming(const Timing& timing)
{
    std::lock_guard<std::mutex> lock(m_timingLock);
    m_timing = timing;
}

void SyncServiceImplementation::setFacadeFactory(FacadeFactory factory)
{
    m_facadeFactory = std::move(factory);
}

bool SyncServiceImplementation::init(ISyncClient* client, const std::string& appKey,
                                     Pathova::ServiceType type)
{
    if (m_running.load()) {
        TLOG_ERROR("SyncServiceImplementation: already initialized");
        return false;
    }

    fillRecoveryList();

    try {
        // The log goes to the data directory, which may not exist yet on a
        // fresh machine: the log is then pointed there once the directory
        // check has made it (until then its lines go where the log went
        // before, instead of an error about a file that cannot open).
        std::error_code error;
        const bool hadDataDirectory = fs::is_directory(m_dataDirectory, error);
        if (hadDataDirectory)
            pointLogAt(m_dataDirectory);
        else
            setDebugLevel(LOG_INFO);

        setDataDirectory(m_dataDirectory);
        setConfigDirectory(m_configDirectory);
        setTmpDirectory(m_tmpDirectory);
        Tarvo::init(INIT_DIRECTORIES_ONLY);
        if (!hadDataDirectory)
            pointLogAt(m_dataDirectory);
        Tarvo::init(INIT_FULL);

        installDeviceManagerCallbacks(this);
    } catch (const TarvoException& e) {
        TLOG_ERROR("SyncServiceImplementation: Failed to initialize: %s", e.what());
        return false;
    }

    m_client = client;

    // The addresses a user set replace the environment's own.
    Pathova::loadServiceAddresses(m_configDirectory.string());
    m_facade.reset();
    m_appKey = appKey;
    m_serviceType = type;
    if (m_facadeFactory) {
        m_facade = m_facadeFactory(type);
        if (m_facade)
            m_facade->setAppkey(m_appKey);
    } else {
        // The engine talks to the web service itself, never through the relay.
        m_facade = Ridodu::WebService::create(m_appKey, type, false);
    }
    if (m_facade) {
        m_facade->setSettingsTakenObserver([this](const std::string& serial) { noteSettingsTaken(serial); });
        m_facade->setSettingsUnansweredObserver([this](const std::string& serial) { noteSettingsUnanswered(serial); });
        m_facade->setPartLeftOutObserver([this](const std::string& serial) { notePartLeftOut(serial); });
        m_facade->setHandedOverSettingsSource([this](const std::string& serial, boost::property_tree::ptree& settings) {
            return handedOverSettingsFor(serial, settings);
        });
        m_facade->setUnansweredSettingsSource([this](const std::string& serial, boost::property_tree::ptree& settings) {
            return unansweredSettingsFor(serial, settings);
        });
    }

    clearCurrentDevice();

    m_running.store(true);
    m_serviceThread = std::thread([this]() { runGuarded("service", [this]() { serviceThread(); }); });

    startDeviceManager();
    m_deviceManagerStarted = true;
    return true;
}

void SyncServiceImplementation::stopThreads()
{
    m_stopping.store(true);
    m_running.store(false);
    m_progressRunning.store(false);
    {
        std::lock_guard<std::mutex> lock(m_wakeLock);
    }
    m_wake.notify_all();
    {
        std::lock_guard<std::mutex> lock(m_restartLock);
    }
    m_restartCondition.notify_all();

    if (m_serviceThread.joinable()) {
        if (m_serviceThread.get_id() == std::this_thread::get_id()) {
            TLOG_ERROR("SyncServiceImplementation::~SyncServiceImplementation: Thread::join() "
                       "threw exception %s",
                       "the service thread cannot join itself");
            m_serviceThread.detach();
        } else {
            m_serviceThread.join();
        }
    }
    m_restartWait.store(false);

    if (m_deviceManagerStarted) {
        stopDeviceManager();
        removeDeviceManagerCallbacks(this);
        m_deviceManagerStarted = false;
    }

    // The operations on the engine's other threads use the facade, the client
    // and the engine's state: all of them end before any of that goes. Their
    // handles are taken out under the slot locks and joined without them: a
    // worker that starts a recovery check or a settings check on its way out
    // takes those locks, and would wait for ever on a joiner holding them.
    // m_stopping, read under the same locks, keeps every later start out.
    ThreadSlot worker;
    ThreadSlot recovery[2];
    {
        std::lock_guard<std::mutex> lock(m_slotLock);
        worker = std::move(m_worker);
        recovery[0] = std::move(m_recoverySlots[0]);
        recovery[1] = std::move(m_recoverySlots[1]);
    }
    worker.join();
    recovery[0].join();
    recovery[1].join();
    // Each settings check gives up its request after settingsCheckLimit, so
    // these joins are bounded by it.
    std::list<ThreadSlot> settingsChecks;
    {
        std::lock_guard<std::mutex> lock(m_settingsChecksLock);
        settingsChecks.swap(m_settingsChecks);
    }
    for (ThreadSlot& slot : settingsChecks)
        slot.join();
    {
        std::lock_guard<std::mutex> lock(m_progressControlLock);
        if (m_progressThread.joinable()) {
            if (m_progressThread.get_id() == std::this_thread::get_id())
                m_progressThread.detach();
            else
                m_progressThread.join();
        }
    }

    // A sync leaves its last changes (sync times, the device's marks) to the
    // next save of the index: with every thread ended, this is it.
    if (!LogLibrary::appInstance().savePending())
        TLOG_ERROR("SyncServiceImplementation: the log library could not be saved at shutdown");

    m_facade.reset();
}

bool SyncServiceImplementation::pause(std::chrono::milliseconds period,
                                      const std::function<bool()>& wakeWhen)
{
    std::unique_lock<std::mutex> lock(m_wakeLock);
    m_wake.wait_for(lock, period, [&]() { return m_stopping.load() || (wakeWhen && wakeWhen()); });
    return !m_stopping.load();
}

uint64_t SyncServiceImplementation::nowMs() const
{
    return timing().clock ? timing().clock() : steadyMs();
}

// ---- service thread ------------------------------------------------------------

void SyncServiceImplementation::serviceThread()
{
    TLOG_INFO("SyncServiceImplementation: started");
    checkSgeeDownload();
    while (m_running.load()) {
        // Events from here on lead to another cycle: whatever changes while
        // this one runs is looked at again.
        uint64_t eventsSeen = 0;
        {
            std::lock_guard<std::mutex> lock(m_wakeLock);
            eventsSeen = m_serviceEvents;
        }
        // One bad device or answer must not end the thread that every later
        // device depends on.
        try {
            if (isDeviceConnected())
                checkSgeeDownload();
            takeFoundDevices();
            checkRestartedDevice();
        } catch (const std::exception& e) {
            TLOG_ERROR("SyncServiceImplementation: service cycle failed: %s", e.what());
        }
        sleepUntilDue(eventsSeen);
    }
    TLOG_INFO("SyncServiceImplementation: exiting");
}

void SyncServiceImplementation::wakeServiceThread()
{
    {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        ++m_serviceEvents;
    }
    m_wake.notify_all();
}

void SyncServiceImplementation::sleepUntilDue(uint64_t eventsSeen)
{
    using namespace std::chrono;
    // A restarted device is examined every cycle until it is handed over:
    // its settling time runs on the engine's clock, which need not be the
    // one this thread sleeps on, and its first answer comes as no event.
    bool poll = false;
    {
        std::lock_guard<std::mutex> lock(m_restartLock);
        poll = static_cast<bool>(m_restartedDevice);
    }
    // The satellite files are fetched only while a device is current.
    std::optional<boost::posix_time::ptime> nextDownload;
    if (!poll && isDeviceConnected()) {
        std::lock_guard<std::mutex> lock(m_sgeeScheduleLock);
        if (m_nextGpsDownload.is_special() || m_nextGlonassDownload.is_special())
            poll = true; // never scheduled: due now
        else
            nextDownload = std::min(m_nextGpsDownload, m_nextGlonassDownload);
    }
    // Read before the wake lock: an injected clock is the caller's code.
    std::optional<boost::posix_time::ptime> now;
    if (nextDownload && timing().wallClock)
        now = sgeeNow();

    auto woken = [&]() { return m_stopping.load() || m_serviceEvents != eventsSeen; };
    std::unique_lock<std::mutex> lock(m_wakeLock);
    if (poll) {
        m_lastServiceSleepMs.store(timing().serviceCycle.count());
        m_wake.wait_for(lock, timing().serviceCycle, woken);
    } else if (nextDownload && now) {
        // An injected clock cannot be slept on: sleep its distance to the
        // next download on the steady clock.
        const milliseconds remaining(
            std::max<int64_t>((*nextDownload - *now).total_milliseconds(),
                              static_cast<int64_t>(timing().serviceCycle.count())));
        m_lastServiceSleepMs.store(remaining.count());
        m_wake.wait_for(lock, remaining, woken);
    } else if (nextDownload) {
        // The schedule is kept in UTC: sleeping on the system clock keeps
        // the download on time across clock changes and a suspended machine.
        static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
        const system_clock::time_point due =
            system_clock::time_point(microseconds((*nextDownload - epoch).total_microseconds()));
        m_lastServiceSleepMs.store(std::max<int64_t>(
            0, duration_cast<milliseconds>(due - system_clock::now()).count()));
        m_wake.wait_until(lock, due, woken);
    } else {
        m_lastServiceSleepMs.store(-1);
        m_wake.wait(lock, woken);
    }
    ++m_serviceWakeups;
}

std::optional<std::chrono::milliseconds> SyncServiceImplementation::lastServiceSleep() const
{
    const int64_t ms = m_lastServiceSleepMs.load();
    if (ms < 0)
        return std::nullopt;
    return std::chrono::milliseconds(ms);
}

void SyncServiceImplementation::takeFoundDevices()
{
    std::lock_guard<std::mutex> foundLock(m_foundDeviceLock);
    std::deque<DevicePtr> waiting;
    waiting.swap(m_foundDevices);
    std::deque<DevicePtr> keep;

    for (DevicePtr& device : waiting) {
        if (m_restartWait.load()) {
            std::lock_guard<std::mutex> restartLock(m_restartLock);
            if (!m_awaitedSerial.empty() && device->getSerialNumber() == m_awaitedSerial) {
                m_restartedDevice = device;
                m_restartedFoundMs = nowMs();
            } else {
                keep.push_back(device);
            }
        } else if (isDeviceConnected()) {
            keep.push_back(device);
        } else if (device->hasOption(kFirmwareUploadOption)) {
            TLOG_INFO("SyncServiceImplementation: found device in recovery mode, needs forced "
                      "firmware update");
            setCurrentDevice(device);
            if (m_client)
                m_client->startFirmwareUpdateNow(device->getFriendlyName(),
                                                 device->getSerialNumber());
        } else {
            adoptDevice(device);
        }
    }
    m_foundDevices.swap(keep);
}

void SyncServiceImplementation::adoptDevice(const DevicePtr& device)
{
    setCurrentDevice(device);
    if (m_client)
        m_client->deviceConnectingSoon(device->getFriendlyName());
    noteRestoreBaseOnArrival(device);

    syncDeviceTime(false);

    std::string version;
    std::vector<std::string> notes;
    checkFirmwareUpdate(version, notes);

    if (auto* mirel = dynamic_cast<MirelDevice*>(device.get()))
        mirel->writePendingMoveStatus();

    // The device may have been lost while the web service answered; the
    // client has then been told of the loss and hears nothing more of it.
    DevicePtr current = getCurrentDevice();
    if (current && m_client)
        m_client->deviceConnected(current->getFriendlyName(), getCurrentSerial(), version, notes);
}

void SyncServiceImplementation::checkRestartedDevice()
{
    std::lock_guard<std::mutex> lock(m_restartLock);
    if (!m_restartedDevice)
        return;
    const uint64_t now = nowMs();
    const uint64_t elapsed = now > m_restartedFoundMs ? now - m_restartedFoundMs : 0;
    if (elapsed <= static_cast<uint64_t>(timing().restartSettle.count()))
        return;
    if (!m_restartedDevice->isAlive())
        return;
    TLOG_DEBUG("SyncServiceImplementation: Setting boot device");
    setCurrentDevice(m_restartedDevice);
    m_restartedDevice.reset();
    ++m_handOvers;
    m_restartCondition.notify_all();
}

// ---- device-manager callbacks --------------------------------------------------

void SyncServiceImplementation::deviceFoundCB(void* user, DevicePtr device)
{
    if (user && device)
        static_cast<SyncServiceImplementation*>(user)->deviceFound(device);
}

void SyncServiceImplementation::deviceLostCB(void* user, DevicePtr device)
{
    if (user && device)
        static_cast<SyncServiceImplementation*>(user)->deviceLost(device);
}

void SyncServiceImplementation::deviceFound(const DevicePtr& device)
{
    {
        std::lock_guard<std::mutex> lock(m_foundDeviceLock);
        if (!device->isValid())
            return;
        m_foundDevices.push_back(device);
    }
    wakeServiceThread();
}

void SyncServiceImplementation::deviceLost(const DevicePtr& device)
{
    forgetRestartedDevice(device);
    if (releaseIfCurrent(device))
        return;

    std::lock_guard<std::mutex> lock(m_foundDeviceLock);
    for (auto it = m_foundDevices.begin(); it != m_foundDevices.end();) {
        if (*it == device)
            it = m_foundDevices.erase(it);
        else
            ++it;
    }
    // A queue pass of the service thread may have taken this device out of
    // the queue just before the loss and made it the current or the
    // restarted device after the check above. That pass has ended now that
    // the found-device lock is held: look again, or a device that is gone
    // would stay current and keep every later device waiting.
    forgetRestartedDevice(device);
    releaseIfCurrent(device);
}

void SyncServiceImplementation::forgetRestartedDevice(const DevicePtr& device)
{
    std::lock_guard<std::mutex> lock(m_restartLock);
    if (m_restartedDevice == device)
        m_restartedDevice.reset();
}

bool SyncServiceImplementation::releaseIfCurrent(const DevicePtr& device)
{
    std::string serial;
    {
        std::lock_guard<std::mutex> lock(m_currentDeviceLock);
        if (!m_currentDevice || m_currentDevice != device)
            return false;
        serial = m_currentSerial;
    }
    if (!m_restartWait.load() && m_client)
        m_client->deviceDisconnected(serial);
    // Only this device is let go: a restarted device handed over in the
    // meantime stays current.
    {
        std::lock_guard<std::mutex> lock(m_currentDeviceLock);
        if (m_currentDevice == device) {
            m_currentDevice.reset();
            m_currentSerial.clear();
        }
    }
    // A queued device may become current now.
    wakeServiceThread();
    return true;
}

// ---- current device -------------------------------------------------------------

SyncServiceImplementation::DevicePtr SyncServiceImplementation::getCurrentDevice() const
{
    std::lock_guard<std::mutex> lock(m_currentDeviceLock);
    return m_currentDevice;
}

void SyncServiceImplementation::setCurrentDevice(const DevicePtr& device)
{
    // The serial number is read before the lock: it may be a device query.
    std::string serial = device ? device->getSerialNumber() : std::string();
    {
        std::lock_guard<std::mutex> lock(m_currentDeviceLock);
        m_currentDevice = device;
        m_currentSerial = serial;
        // A completed firmware update counts only for the device it updated.
        if (m_recoveryFirmwareTask)
            m_recoveryFirmwareTask->setDone(false);
    }
    // The satellite schedule runs while a device is current; without one a
    // queued device may become current.
    wakeServiceThread();
}

void SyncServiceImplementation::clearCurrentDevice()
{
    {
        std::lock_guard<std::mutex> lock(m_currentDeviceLock);
        m_currentDevice.reset();
        m_currentSerial.clear();
    }
    wakeServiceThread();
}

std::string SyncServiceImplementation::getCurrentSerial() const
{
    std::lock_guard<std::mutex> lock(m_currentDeviceLock);
    return m_currentSerial;
}

bool SyncServiceImplementation::isDeviceConnected() const
{
    std::lock_guard<std::mutex> lock(m_currentDeviceLock);
    return static_cast<bool>(m_currentDevice);
}

void SyncServiceImplementation::disconnectCurrentDevice()
{
    clearCurrentDevice();
}

// ---- restart hand-over ------------------------------------------------------------

void SyncServiceImplementation::setAwaitedSerial(const std::string& serial)
{
    {
        std::lock_guard<std::mutex> lock(m_restartLock);
        m_awaitedSerial = serial;
        // The restart is awaited from here on: a device that comes back
        // before the caller reaches waitForDeviceRestart still counts.
        m_handOversAtAwait = m_handOvers;
    }
    // A device already queued may be the one awaited.
    wakeServiceThread();
}

void SyncServiceImplementation::setRestartWait(bool on)
{
    m_restartWait.store(on);
    wakeServiceThread();
}

void SyncServiceImplementation::clearRestartedDevice()
{
    std::lock_guard<std::mutex> lock(m_restartLock);
    m_restartedDevice.reset();
}

bool SyncServiceImplementation::waitForDeviceRestart()
{
    m_restartWait.store(true);
    std::unique_lock<std::mutex> lock(m_restartLock);
    const uint64_t handOversBefore = m_handOversAtAwait;
    m_restartCondition.wait_for(lock, timing().restartWaitLimit, [&]() {
        return m_handOvers != handOversBefore || m_stopping.load();
    });
    const bool handedOver = m_handOvers != handOversBefore;
    m_handOversAtAwait = m_handOvers;
    m_awaitedSerial.clear();
    m_restartWait.store(false);
    lock.unlock();
    // Devices held back by the wait may become current now.
    wakeServiceThread();
    return handedOver;
}

bool SyncServiceImplementation::restartDevice()
{
    DevicePtr device = getCurrentDevice();
    if (!device)
        return false;
    // Let go first: the device leaves the link as it restarts, and comes back
    // through discovery (and the hand-over, when a restart is awaited).
    clearCurrentDevice();
    try {
        Task::DIZ::SystemReset task(device.get());
        return task.runTask() == Task::TASK_RESULT_OK;
    } catch (const std::exception& e) {
        // A device without a DIZ host cannot take the command.
        TLOG_ERROR("SyncServiceImplementation::restartDevice: %s", e.what());
        return false;
    }
}

// ---- clock and firmware check -------------------------------------------------------

SyncResultCode SyncServiceImplementation::syncDeviceTime(bool force)
{
    tzset();
    DevicePtr device = getCurrentDevice();
    if (!device)
        return SYNC_RESULT_NO_DEVICE;
    if (!m_setDeviceTime.load() && !force)
        return SYNC_RESULT_OK;

    return Util::syncDeviceTime(device);
}

bool SyncServiceImplementation::checkFirmwareUpdate(std::string& version,
                                                    std::vector<std::string>& notes)
{
    DevicePtr device = getCurrentDevice();
    if (!device)
        return false;

    int32_t major = 0, minor = 0, build = 0;
    device->getSoftwareVersion(major, minor, build);
    TLOG_INFO("Device firmware version: %d.%d.%d", major, minor, build);
    TLOG_INFO("SyncServiceImplementation: checking for firmware update");

    Ridodu::WebService* service = facade();
    if (!service) {
        TLOG_ERROR("SyncServiceImplementation: failed to contact server");
        return false;
    }

    boost::property_tree::ptree request;
    request.add_child("device", device->getDeviceInfoTree());
    boost::property_tree::ptree response;
    int32_t code = 0;
    try {
        code = service->getFirmwareVersion(response, request, timing().firmwareCheckLimit);
    } catch (const std::exception& e) {
        TLOG_ERROR("SyncServiceImplementation: firmware request failed: %s", e.what());
        code = Ridodu::WebService::kGeneralFailure;
    }
    if (code != 0) {
        TLOG_ERROR("SyncServiceImplementation: failed to contact server");
        if (code == 2)
            TLOG_ERROR("SyncServiceImplementation: User not authorized");
        return false;
    }

    // An answer without a usable version counts as "no update": the device
    // must still connect.
    const std::string text = response.get<std::string>(kFirmwareVersionPath, std::string());
    DizVersion server;
    try {
        if (text.empty())
            throw std::invalid_argument("missing");
        server.fromString(text);
    } catch (const std::exception&) {
        TLOG_ERROR("SyncServiceImplementation: firmware answer has no valid %s",
                   kFirmwareVersionPath);
        return false;
    }

    const uint32_t serverPacked = server.packed();
    const uint32_t devicePacked = (static_cast<uint32_t>(major) << 24) |
                                  ((static_cast<uint32_t>(minor) << 16) & 0x00FF0000u) |
                                  (static_cast<uint32_t>(build) & 0xFFFFu);
    if (serverPacked <= devicePacked)
        return false;

    version = text;
    notes.clear();
    TLOG_INFO("SyncServiceImplementation: firmware update v%d.%d.%d is available", server.major,
              server.minor, server.build);
    return true;
}

SyncResultCode SyncServiceImplementation::translateErrorResult(DeviceResult result)
{
    return result == DEVICE_RESULT_DEVICE_LOST ? SYNC_RESULT_NO_DEVICE : SYNC_RESULT_FAILED;
}

} // namespace Tarvo
