#pragma once

#include "Tarvo/Common/Singleton.h"
#include "Tarvo/Vuduzudad/Port/WakeSignal.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <istream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class EndDevice;

namespace Vuduzudad {
class IPort;
class PortInfo;
class ProtocolHost;
} // namespace Vuduzudad

// Device discovery. Its worker thread runs cycles: the port manager lists,
// reports lost and new ports (portLost / portDiscovered run inside that
// step); every newly opened port gets a device through the device matcher,
// which is started and reported through the device-found callback; a port
// without a device is closed in the same cycle; a serial device that went
// silent is dropped (at most one per cycle). It is the only place where
// devices come into being and are declared lost.
//
// Between cycles the worker sleeps on the port hosts' wake sources (device
// nodes coming or going, a link's hang-up, a waiting connection) and wakes
// within a tenth of a cycle of one, so an idle program costs next to
// nothing and a plugged device is still found within a cycle. It sleeps one
// cycle only while a host cannot tell (its wait is zero) or a serial device
// is connected (its watchdog looks every cycle), and at most kLongestSleep,
// for what no event reports.
//
// Locks, in this order (never the other way round):
//   1. the list lock (active devices, discovered ports);
//   2. the sync engine's locks, taken by the found and lost callbacks, which
//      run while the list lock is held (the found callback may wait for a
//      web request of the engine's service thread, which must therefore
//      never call into this manager while holding those locks);
//   3. a device's exchange lock, taken after the list lock is released.
// The event lock is separate and never held with the list lock.
class DeviceManager : public Util::Singleton<DeviceManager> {
public:
    // Plain callbacks with a user pointer; the device is handed over by
    // shared ownership and may be kept.
    using DeviceCallback = void (*)(void* user, std::shared_ptr<EndDevice> device);
    using HostCreateFunction = std::function<std::shared_ptr<Vuduzudad::ProtocolHost>()>;

    // One discovery cycle.
    static constexpr std::chrono::milliseconds kCycleInterval{1000};
    // The longest sleep between cycles when every host has wake sources.
    static constexpr std::chrono::milliseconds kLongestSleep{30000};

    DeviceManager() = default;
    // Stops the worker.
    virtual ~DeviceManager();

    static DeviceManager& appInstance() { return instance(); }

    // ---- Protocol hosts by name --------------------------------------------
    // "ProtocolHost" is built in; the DIZ, CSP and RUZ hosts are added by
    // their families' registration (Vuduzudad/Registration.h). A name added
    // twice keeps its first function.
    static void addProtocolHostType(const std::string& name, HostCreateFunction create);
    static bool hasProtocolHostType(const std::string& name);
    // A new host owned by the caller, or none for an unknown name.
    static std::shared_ptr<Vuduzudad::ProtocolHost> createProtocolHost(const std::string& name);

    // ---- Start-up ------------------------------------------------------------
    // Reads the mapping document, loads it into the device matcher and adds
    // the serial port host. Reading errors (not XML, no `devices`) pass to
    // the caller unchanged.
    void init(std::istream& stream);
    // Reads the file at `path`; any error is logged and thrown as
    // Tarvo::FatalError. An empty path is refused: this build carries no
    // built-in copy of the document.
    void init(const std::string& path);

    // Installs the port manager's callbacks and starts the worker; nothing
    // when running.
    void start();
    // Clears the running flag, wakes the worker, joins it, removes the
    // callbacks; nothing unless running. Returns at once when called from
    // the worker itself (logged).
    void stop();
    // Stops, resets the matcher, clears the lists and resets the port
    // manager.
    void reset();
    bool isRunning() const { return m_running.load(); }

    // Installed by the owner before start.
    void setDeviceFoundCallback(DeviceCallback callback, void* user);
    void setDeviceLostCallback(DeviceCallback callback, void* user);

    // Cycle length; tests shorten it so that discovery runs in milliseconds.
    void setCycleInterval(std::chrono::milliseconds interval);

    std::shared_ptr<EndDevice> createDeviceForPort(const std::shared_ptr<Vuduzudad::IPort>& port);

    // The port manager's callbacks (user = this manager).
    static void portDiscoveredCB(const std::shared_ptr<Vuduzudad::PortInfo>& description, void* user);
    static void portLostCB(const std::shared_ptr<Vuduzudad::IPort>& port, void* user);
    void portDiscovered(const std::shared_ptr<Vuduzudad::PortInfo>& description);
    void portLost(const std::shared_ptr<Vuduzudad::IPort>& port);

    void addActiveDevice(const std::shared_ptr<EndDevice>& device);
    void removeActiveDevice(const std::shared_ptr<EndDevice>& device);
    bool hasActiveDevice(const std::shared_ptr<EndDevice>& device);
    void closeDevice(const std::shared_ptr<EndDevice>& device);
    std::list<std::shared_ptr<EndDevice>> getActiveDevices();
    // Makes the worker run a cycle now (it may be asleep on the hosts'
    // wake sources).
    void deviceEvent();

    // One worker cycle, without the sleep (the worker's body; tests drive it
    // directly). Never throws.
    void runCycle();

private:
    void workerThread();
    void createDevicesForDiscoveredPorts();
    void watchSerialDevices();
    void waitForNextCycle();
    // Sleeps for `time` unless stopped.
    void sleepFor(std::chrono::milliseconds time);
    bool hasSerialDevice();

    DeviceCallback m_foundCallback = nullptr;
    DeviceCallback m_lostCallback = nullptr;
    void* m_foundUser = nullptr;
    void* m_lostUser = nullptr;

    std::mutex m_controlLock; // start / stop
    std::thread m_thread;

    std::recursive_mutex m_listLock;
    std::list<std::shared_ptr<EndDevice>> m_activeDevices;
    std::list<std::shared_ptr<Vuduzudad::IPort>> m_discoveredPorts;

    std::mutex m_eventLock;
    std::condition_variable m_eventCondition;
    bool m_event = false;
    std::atomic<bool> m_running{false};
    std::chrono::milliseconds m_cycleInterval{kCycleInterval};
    // Wakes the worker from its sleep on the hosts' descriptors.
    Vuduzudad::WakeSignal m_wake;
};
