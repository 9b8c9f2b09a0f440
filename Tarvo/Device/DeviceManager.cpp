/*
 * Discovers devices on one worker thread: each cycle lets the port manager find and clean up
 * ports, turns the ports queued by portDiscovered into devices through the device matcher, runs a
 * watchdog over idle serial devices, and then waits. Found and lost callbacks report real devices
 * to the caller. The active-device list, the queued ports and the callbacks share a recursive list
 * lock; the event flag and the cycle interval share the event lock; start and stop are serialized
 * by a control lock.
 */
#include "Tarvo/Device/DeviceManager.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/DeviceMatcher.h"
#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/Device/Matcher/DevicesDocument.h"
#include "Tarvo/Vuduzudad/Port/IPort.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "Tarvo/Vuduzudad/Port/PortType.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolHost.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

#include <poll.h>

namespace {

// Named creators of protocol hosts, holding a plain ProtocolHost under "ProtocolHost" from the
// start; the mutex guards the map.
struct HostTypes {
    std::mutex lock;
    std::map<std::string, DeviceManager::HostCreateFunction> creators{
        {"ProtocolHost", [] { return std::make_shared<Vuduzudad::ProtocolHost>(); }},
    };
};

HostTypes& hostTypes()
{
    // Allocated once and never deleted, so the registry stays usable even from code that runs
    // during static destruction.
    static HostTypes* types = new HostTypes();
    return *types;
}

} // namespace

DeviceManager::~DeviceManager()
{
    stop();
}

// ---- Protocol hosts -----------------------------------------------------------

void DeviceManager::addProtocolHostType(const std::string& name, HostCreateFunction create)
{
    auto& types = hostTypes();
    std::lock_guard<std::mutex> lock(types.lock);
    // emplace keeps an existing entry, so a name already registered, the built-in "ProtocolHost"
    // included, is not replaced.
    types.creators.emplace(name, std::move(create));
}

bool DeviceManager::hasProtocolHostType(const std::string& name)
{
    auto& types = hostTypes();
    std::lock_guard<std::mutex> lock(types.lock);
    return types.creators.count(name) != 0;
}

std::shared_ptr<Vuduzudad::ProtocolHost> DeviceManager::createProtocolHost(const std::string& name)
{
    TLOG_DEBUG("DeviceManager: createProtocolHost(): %s", name.c_str());
    HostCreateFunction create;
    {
        auto& types = hostTypes();
        std::lock_guard<std::mutex> lock(types.lock);
        auto it = types.creators.find(name);
        if (it == types.creators.end())
            return nullptr;
        // The creator is copied out so the host is built without the registry lock held; an
        // unknown name gives nullptr.
        create = it->second;
    }
    return create();
}

// ---- Start-up -----------------------------------------------------------------

void DeviceManager::init(std::istream& stream)
{
    DeviceMatcher::appInstance().init(Vuduzudad::readDevicesXml(stream));
    // Serial ports are listed whether or not the document names them.
    Vuduzudad::PortManager::appInstance().addPortHost(Vuduzudad::PORT_TYPE_SERIAL);
}

void DeviceManager::init(const std::string& path)
{
    try {
        if (path.empty())
            throw Tarvo::FatalError("no devices mapping document named");
        TLOG_INFO("DeviceManager: using mapping file '%s'", path.c_str());
        std::ifstream stream(path);
        if (!stream)
            throw Tarvo::FatalError("cannot open the devices mapping document");
        init(stream);
    } catch (const std::exception& e) {
        TLOG_ERROR("DeviceManager: Exception catched when reading device mapping: %s", e.what());
        throw Tarvo::FatalError(e.what(), 0);
    }
}

void DeviceManager::setDeviceFoundCallback(DeviceCallback callback, void* user)
{
    // Taken under the list lock, which portLost and createDevicesForDiscoveredPorts hold while
    // they call the callbacks, so a callback and its user pointer change together between those
    // calls.
    std::lock_guard<std::recursive_mutex> lock(m_listLock);
    m_foundCallback = callback;
    m_foundUser = user;
}

void DeviceManager::setDeviceLostCallback(DeviceCallback callback, void* user)
{
    std::lock_guard<std::recursive_mutex> lock(m_listLock);
    m_lostCallback = callback;
    m_lostUser = user;
}

void DeviceManager::setCycleInterval(std::chrono::milliseconds interval)
{
    std::lock_guard<std::mutex> lock(m_eventLock);
    m_cycleInterval = interval;
}

void DeviceManager::start()
{
    std::lock_guard<std::mutex> control(m_controlLock);
    if (m_running.load())
        return;
    if (m_thread.joinable()) {
        // A stop from the worker itself left the thread unjoined (it ends
        // after its cycle). From that same worker, keep it running; from
        // elsewhere, let it end first: a joinable handle must never be
        // overwritten.
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_running.store(true);
            return;
        }
        m_thread.join();
    }
    TLOG_DEBUG("DeviceManager: starting worker thread");
    auto& ports = Vuduzudad::PortManager::appInstance();
    // The port manager's callbacks get this manager as their user pointer, and are set before the
    // worker runs its first discovery.
    ports.discoveredPortCallback = &DeviceManager::portDiscoveredCB;
    ports.lostPortCallback = &DeviceManager::portLostCB;
    ports.callbackUserPointer = this;
    m_running.store(true);
    m_thread = std::thread(&DeviceManager::workerThread, this);
}

void DeviceManager::stop()
{
    std::lock_guard<std::mutex> control(m_controlLock);
    // Nothing to do when neither running nor holding an unjoined worker; a stop from the worker
    // itself leaves m_running false with the thread still joinable, so a later stop from another
    // thread still joins it.
    if (!m_running.load() && !m_thread.joinable())
        return;
    TLOG_DEBUG("DeviceManager: stopping worker thread");
    {
        // m_running changes under the event lock, so a worker that has checked its wait predicate
        // but not yet blocked cannot miss the notification below.
        std::lock_guard<std::mutex> lock(m_eventLock);
        m_running.store(false);
    }
    m_eventCondition.notify_all();
    // The condition wakes runCycle and sleepFor; the wake descriptor ends a poll in
    // waitForNextCycle.
    m_wake.notify();
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) {
            // A callback stopping the manager from its own worker: joining
            // would wait for ourselves. The worker ends after this cycle.
            TLOG_ERROR("DeviceManager::stop: Thread::join() threw exception %s",
                       std::make_error_code(std::errc::resource_deadlock_would_occur).message().c_str());
            return;
        }
        m_thread.join();
    }
    // Cleared only after the worker has ended: no cycle runs without them.
    auto& ports = Vuduzudad::PortManager::appInstance();
    ports.discoveredPortCallback = nullptr;
    ports.lostPortCallback = nullptr;
    ports.callbackUserPointer = nullptr;
}

void DeviceManager::reset()
{
    stop();
    DeviceMatcher::appInstance().reset();
    {
        std::lock_guard<std::mutex> lock(m_eventLock);
        // A pending event is dropped, so a later start does not begin with a cycle that passes its
        // event wait at once.
        m_event = false;
    }
    std::list<std::shared_ptr<EndDevice>> devices;
    {
        std::lock_guard<std::recursive_mutex> lock(m_listLock);
        // Swapping the list out lets each device's teardown, which waits for its exchange lock,
        // run without the list lock held; the queued ports are only dropped from the queue.
        devices.swap(m_activeDevices);
        m_discoveredPorts.clear();
    }
    // A port and its layers hold each other: each stack is unlinked here, or
    // it would outlive its device. The host's poll thread ends first, and an
    // exchange in flight finishes before the layers go.
    for (const auto& device : devices) {
        try {
            EndDevice::ExchangeLock exchange = device->lockExchange();
            auto host = device->getProtocolHost();
            // The port is held here before the host releases it, so deleteProtocols can still
            // reach it.
            auto port = host ? host->getPort() : nullptr;
            if (host)
                host->releasePort();
            if (port)
                port->deleteProtocols();
        } catch (const std::exception& e) {
            TLOG_ERROR("DeviceManager: failed to take down a device: %s", e.what());
        }
    }
    devices.clear();
    Vuduzudad::PortManager::appInstance().reset();
}

// ---- Worker -------------------------------------------------------------------

void DeviceManager::workerThread()
{
    TLOG_DEBUG("DeviceManager: worker thread started");
    // m_running is checked once per cycle; stop wakes both kinds of wait, so the loop ends after
    // the cycle in progress.
    while (m_running.load()) {
        runCycle();
        waitForNextCycle();
    }
    TLOG_DEBUG("DeviceManager: worker thread stopped");
}

void DeviceManager::runCycle()
{
    // A failure here must never end discovery: log it and go on with the
    // next step or cycle.
    try {
        Vuduzudad::PortManager::appInstance().performPortDiscoveryAndCleanup();
    } catch (const std::exception& e) {
        TLOG_ERROR("DeviceManager: port discovery failed: %s", e.what());
    }
    // Ports queued by portDiscovered are turned into devices here; this step and the watchdog
    // catch their failures per port or per device themselves.
    createDevicesForDiscoveredPorts();
    watchSerialDevices();

    // Where the port manager reports eventing, a cycle also waits for deviceEvent or stop; m_event
    // is consumed, so events that arrive together release a single cycle.
    if (Vuduzudad::PortManager::appInstance().isEventingSupported()) {
        std::unique_lock<std::mutex> lock(m_eventLock);
        m_eventCondition.wait(lock, [this] { return m_event || !m_running.load(); });
        m_event = false;
    }
}

void DeviceManager::waitForNextCycle()
{
    std::chrono::milliseconds interval;
    {
        std::lock_guard<std::mutex> lock(m_eventLock);
        interval = m_cycleInterval;
    }
    std::vector<pollfd> sources;
    // Without a serial device the wake hint is clamped between the interval and the longer of the
    // interval and kLongestSleep; the max keeps the upper bound at or above the lower one, as
    // std::clamp requires. With an interval of 1000 ms, a hint of 200 ms gives 1000 and a plain
    // sleep.
    auto wait = interval;
    try {
        // With a serial device present the wait stays at the interval, so the watchdog checks it
        // every interval.
        if (!hasSerialDevice())
            wait = std::clamp(Vuduzudad::PortManager::appInstance().wakeSources(sources), interval,
                              std::max(interval, kLongestSleep));
    } catch (const std::exception& e) {
        TLOG_ERROR("DeviceManager: collecting wake sources failed: %s", e.what());
        wait = interval;
    }
    // A wait no longer than the interval, or no wake descriptor to poll, means a plain sleep that
    // only stop cuts short.
    if (wait <= interval || m_wake.descriptor() < 0) {
        sleepFor(interval);
        return;
    }
    const size_t hostSources = sources.size();
    // The wake descriptor goes last, so the first hostSources entries are exactly the host's
    // sources.
    sources.push_back(pollfd{m_wake.descriptor(), POLLIN, 0});
    const int ready = poll(sources.data(), sources.size(), int(wait.count()));
    // An interrupted poll counts as a wake; any other error falls back to a plain sleep of the
    // interval.
    if (ready < 0 && errno != EINTR) {
        TLOG_ERROR("DeviceManager: waiting for device events failed: %s", std::strerror(errno));
        sleepFor(interval);
        return;
    }
    m_wake.clear();
    // Only host sources count as an event; a wake from stop or deviceEvent goes on to the next
    // cycle without the pause.
    const bool hostEvent = std::any_of(sources.begin(), sources.begin() + ptrdiff_t(hostSources),
                                       [](const pollfd& source) { return source.revents != 0; });
    // A plugged device makes several nodes in a row: list once they are
    // there. The pause also keeps a source that stays ready from making
    // the worker spin.
    if (hostEvent)
        sleepFor(interval / 10);
}

void DeviceManager::sleepFor(std::chrono::milliseconds time)
{
    std::unique_lock<std::mutex> lock(m_eventLock);
    // The predicate is only !m_running, so a notify from deviceEvent does not end this sleep; stop
    // does.
    m_eventCondition.wait_for(lock, time, [this] { return !m_running.load(); });
}

bool DeviceManager::hasSerialDevice()
{
    for (const auto& device : getActiveDevices()) {
        auto host = device->getProtocolHost();
        auto port = host ? host->getPort() : nullptr;
        if (port && port->getPortType() == Vuduzudad::PORT_TYPE_SERIAL)
            return true;
    }
    return false;
}

void DeviceManager::createDevicesForDiscoveredPorts()
{
    // The list lock is held throughout, matching included, so portDiscovered on another thread
    // waits until the batch is done; being recursive, it lets the found callback re-enter list
    // methods on this thread.
    std::lock_guard<std::recursive_mutex> lock(m_listLock);
    for (const auto& port : m_discoveredPorts) {
        std::shared_ptr<EndDevice> device;
        try {
            device = createDeviceForPort(port);
            if (device) {
                // The device is listed before start and the found callback; if either throws, the
                // catch takes it out again and the port is closed below.
                m_activeDevices.push_back(device);
                device->start();
                bool real = device->isRealDevice();
                // Runs under the list lock; the engine's found callback takes
                // its found-device lock next (lock order in the header).
                if (real && m_foundCallback)
                    m_foundCallback(m_foundUser, device);
                TLOG_DEBUG("DeviceManager: New device found! type=%s", real ? "real" : "internal ");
                continue;
            }
        } catch (const std::exception& e) {
            TLOG_ERROR("DeviceManager: failed to create a device for a port: %s", e.what());
            if (device)
                m_activeDevices.remove(device);
        }
        // Reached when no device matched or creation failed: the port's layers are unlinked and
        // the port is closed.
        TLOG_DEBUG("DeviceManager: Could not create device for port 0x%0lx",
                   static_cast<unsigned long>(reinterpret_cast<uintptr_t>(port.get())));
        try {
            port->deleteProtocols();
            Vuduzudad::PortManager::appInstance().closePort(port);
        } catch (const std::exception& e) {
            TLOG_ERROR("DeviceManager: failed to close a port: %s", e.what());
        }
    }
    m_discoveredPorts.clear();
}

void DeviceManager::watchSerialDevices()
{
    for (const auto& device : getActiveDevices()) {
        try {
            auto host = device->getProtocolHost();
            auto port = host ? host->getPort() : nullptr;
            if (!port || port->getPortType() != Vuduzudad::PORT_TYPE_SERIAL)
                continue;
            // A sync talking to the device keeps it alive by itself; the
            // watchdog waits for a quiet moment.
            EndDevice::ExchangeLock exchange = device->tryLockExchange();
            if (!exchange.owns_lock())
                continue;
            // A device that has not timed out, or that still answers, is left alone; only a silent
            // one is taken down.
            if (!device->isTimeouted() || device->isAlive())
                continue;

            // The engine's lost callback takes the engine's locks, which its
            // threads hold while they wait for the exchange lock: call it
            // with the exchange lock released, then take the stack down
            // under it.
            exchange.unlock();
            // Unlike portLost, this call runs without the list lock.
            if (device->isRealDevice() && m_lostCallback)
                m_lostCallback(m_lostUser, device);
            {
                EndDevice::ExchangeLock takedown = device->lockExchange();
                port->deleteProtocols();
                Vuduzudad::PortManager::appInstance().closePort(port);
                // The port is closed before the host releases it, all under the exchange lock, so
                // no exchange runs on a half-removed stack.
                host->releasePort();
            }
            removeActiveDevice(device);
            break; // at most one device per cycle
        } catch (const std::exception& e) {
            TLOG_ERROR("DeviceManager: serial watchdog failed: %s", e.what());
        }
    }
}

std::shared_ptr<EndDevice> DeviceManager::createDeviceForPort(const std::shared_ptr<Vuduzudad::IPort>& port)
{
    TLOG_DEBUG("DeviceManager: createDeviceForPort()");
    return std::shared_ptr<EndDevice>(DeviceMatcher::appInstance().matchDevice(port));
}

// ---- Port manager callbacks ----------------------------------------------------

void DeviceManager::portDiscoveredCB(const std::shared_ptr<Vuduzudad::PortInfo>& description, void* user)
{
    TLOG_DEBUG("DeviceManager: portDiscoveredCB()");
    // The user pointer is the manager set by start and cleared by stop; a null one drops the
    // report.
    if (user)
        static_cast<DeviceManager*>(user)->portDiscovered(description);
}

void DeviceManager::portLostCB(const std::shared_ptr<Vuduzudad::IPort>& port, void* user)
{
    TLOG_DEBUG("DeviceManager: portLostCB()");
    if (user)
        static_cast<DeviceManager*>(user)->portLost(port);
}

void DeviceManager::portDiscovered(const std::shared_ptr<Vuduzudad::PortInfo>& description)
{
    TLOG_DEBUG("DeviceManager: portDiscovered()");
    std::shared_ptr<Vuduzudad::IPort> port;
    // A port that fails to open, by throwing or by returning none, is logged and dropped.
    try {
        port = Vuduzudad::PortManager::appInstance().openPort(description);
    } catch (const std::exception& e) {
        TLOG_ERROR("DeviceManager: opening a port failed: %s", e.what());
    }
    if (!port) {
        TLOG_DEBUG("port.get() failed");
        return;
    }
    TLOG_DEBUG("DeviceManager: discovered port of type %s", Vuduzudad::portTypeToString(description->getPortType()));
    std::lock_guard<std::recursive_mutex> lock(m_listLock);
    // Queued under the list lock; the next createDevicesForDiscoveredPorts gives it a device or
    // closes it.
    m_discoveredPorts.push_back(port);
}

void DeviceManager::portLost(const std::shared_ptr<Vuduzudad::IPort>& port)
{
    TLOG_DEBUG("DeviceManager: portLost()");
    std::shared_ptr<EndDevice> lost;
    {
        std::lock_guard<std::recursive_mutex> lock(m_listLock);
        // Devices are matched by their host's port pointer; only the first device on that port is
        // taken.
        for (auto it = m_activeDevices.begin(); it != m_activeDevices.end(); ++it) {
            auto host = (*it)->getProtocolHost();
            if (host && host->getPort() == port) {
                lost = *it;
                // The device leaves the list before the lost callback, so the callback no longer
                // finds it among the active devices.
                m_activeDevices.erase(it);
                break;
            }
        }
        if (lost) {
            TLOG_DEBUG("DeviceManager: connection lost for device %s, closing", lost->getName().c_str());
            // Under the list lock, as the found callback (lock order in the
            // header).
            if (lost->isRealDevice() && m_lostCallback)
                m_lostCallback(m_lostUser, lost);
        }
    }
    // The stack comes down only when no exchange is using it: a task in
    // flight ends (its port is gone) before its layers are unlinked.
    if (lost) {
        EndDevice::ExchangeLock exchange = lost->lockExchange();
        port->deleteProtocols();
    } else {
        // With no device on the port, the layers come down at once.
        port->deleteProtocols();
    }
}

// ---- Active devices -------------------------------------------------------------

void DeviceManager::addActiveDevice(const std::shared_ptr<EndDevice>& device)
{
    TLOG_DEBUG("DeviceManager: addActiveDevice()");
    std::lock_guard<std::recursive_mutex> lock(m_listLock);
    m_activeDevices.push_back(device);
}

void DeviceManager::removeActiveDevice(const std::shared_ptr<EndDevice>& device)
{
    TLOG_DEBUG("DeviceManager: removeActiveDevice()");
    std::lock_guard<std::recursive_mutex> lock(m_listLock);
    for (auto it = m_activeDevices.begin(); it != m_activeDevices.end(); ++it) {
        if (*it == device) {
            m_activeDevices.erase(it);
            return;
        }
    }
}

bool DeviceManager::hasActiveDevice(const std::shared_ptr<EndDevice>& device)
{
    TLOG_DEBUG("DeviceManager: hasActiveDevice()");
    std::lock_guard<std::recursive_mutex> lock(m_listLock);
    for (const auto& active : m_activeDevices) {
        if (active == device)
            return true;
    }
    return false;
}

void DeviceManager::closeDevice(const std::shared_ptr<EndDevice>& device)
{
    TLOG_DEBUG("DeviceManager: closing device %s", device ? device->getName().c_str() : "");
    // Only drops the device from the list; its port and protocol layers are left as they are.
    removeActiveDevice(device);
}

std::list<std::shared_ptr<EndDevice>> DeviceManager::getActiveDevices()
{
    std::lock_guard<std::recursive_mutex> lock(m_listLock);
    return m_activeDevices;
}

void DeviceManager::deviceEvent()
{
    TLOG_DEBUG("DeviceManager: deviceEvent()");
    {
        std::lock_guard<std::mutex> lock(m_eventLock);
        // Set under the event lock so runCycle's wait cannot miss it; it stays set until a cycle
        // that waits for events, or reset, clears it.
        m_event = true;
    }
    m_eventCondition.notify_all();
    m_wake.notify();
}
