#pragma once

#include "Tarvo/Common/Singleton.h"
#include "Tarvo/Vuduzudad/Port/IPort.h"
#include "Tarvo/Vuduzudad/Port/PortHost.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"
#include "Tarvo/Vuduzudad/Port/PortType.h"

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Vuduzudad {

class MatchPort;

// Owner of every port host and every open port. One discovery cycle
// (performPortDiscoveryAndCleanup) lists every host's ports, lets the device
// matcher attach a port match to each description, reports and closes the
// ports that vanished, and then reports the new ones. Everything opened
// through openPort is recorded until closePort or reset.
//
// Threads: no lock of its own. Hosts are added at start-up before the device
// manager's thread runs; afterwards every call runs on that one thread, and
// both callbacks run on it inside performPortDiscoveryAndCleanup.
class PortManager : public Util::Singleton<PortManager> {
public:
    struct OpenPort {
        std::shared_ptr<PortInfo> portInfo;
        std::shared_ptr<IPort> port;
    };

    using DiscoveredPortCallback =
        std::function<void(const std::shared_ptr<PortInfo>& description, void* user)>;
    using LostPortCallback = std::function<void(const std::shared_ptr<IPort>& port, void* user)>;
    // The device matcher's matchPort: true with a new port match for the
    // first fitting mapping entry; false, leaving `match` untouched, when
    // none fits.
    using PortMatcher =
        std::function<bool(const PortInfo& description, std::shared_ptr<MatchPort>& match)>;

    // Public so that tests can run a manager of their own; the library uses
    // appInstance().
    PortManager() = default;
    // Closes every open port without callbacks (reset), then deletes every
    // host.
    ~PortManager();

    PortManager(const PortManager&) = delete;
    PortManager& operator=(const PortManager&) = delete;

    static PortManager& appInstance() { return instance(); }

    // Set by the device manager when it starts, cleared when it stops.
    DiscoveredPortCallback discoveredPortCallback;
    LostPortCallback lostPortCallback;
    void* callbackUserPointer = nullptr;

    // Installed by the device matcher at start-up. Without one, every
    // description keeps an empty port match.
    void setPortMatcher(PortMatcher matcher) { m_matcher = std::move(matcher); }

    // ---- hosts
    // "HID" 3, "CDC" 2, "SERIAL" 1, "NETWORK" 4, "NETWORK_SERVER" 5,
    // "PROXY" 6, "BLE_CENTRAL" 7, "BLE_PERIPHERAL" 8 (exact case); else 0.
    static PortType portHostNameToType(const std::string& name);
    // A new host of that type owned by the caller, or null when the manager
    // cannot make one.
    static PortHost* createPortHost(PortType type);
    // Nothing for type 0 or when a host of that type exists; otherwise
    // creates and appends one (DEBUG line when none can be created).
    void addPortHost(PortType type);
    void addPortHost(const std::string& name) { addPortHost(portHostNameToType(name)); }
    // Appends without any test; the manager owns `host` from then on.
    void addPortHost(PortHost* host);
    // Removes and deletes the first entry that is this host / of this type.
    void removePortHost(PortHost* host);
    void removePortHost(PortType type);
    PortHost* getPortHost(PortType type) const;
    // True when every host reports eventing (also with no host at all).
    bool isEventingSupported() const;
    size_t getPortHostCount() const { return m_hosts.size(); }
    // Every host's wake sources (PortHost::wakeSources) and the shortest of
    // their waits; PortHost::kNoDeadline without any host.
    std::chrono::milliseconds wakeSources(std::vector<pollfd>& sources);

    // Closes every open port through its host without any callback.
    void reset();

    // ---- ports
    // createPort, open, configure through the description's host; records
    // and returns the port, or empty (nothing recorded) on failure.
    std::shared_ptr<IPort> openPort(const std::shared_ptr<PortInfo>& description);
    // Drops the record (if any) and lets the port's host close it; without
    // a host the port is closed directly.
    void closePort(std::shared_ptr<IPort> port);
    void closePort(IPort* port);
    std::shared_ptr<OpenPort> findOpenPort(const std::shared_ptr<IPort>& port) const;
    void removeOpenPort(const std::shared_ptr<IPort>& port);
    bool hasPortInfo(const PortInfo* description) const;
    size_t getOpenPortCount() const { return m_openPorts.size(); }

    // ---- discovery
    void performPortDiscoveryAndCleanup();
    void getAvailablePorts(PortInfoArray& ports);
    PortInfoArray filterDiscoveredPorts(const PortInfoArray& ports) const;
    PortInfoArray filterExistingPorts(const PortInfoArray& ports) const;
    std::vector<std::shared_ptr<IPort>> filterRemovedPorts(const PortInfoArray& existing) const;
    void closePorts(const std::vector<std::shared_ptr<IPort>>& ports);
    void callDiscoveredPortCallback(const std::shared_ptr<PortInfo>& description);
    void callLostPortCallback(const std::shared_ptr<IPort>& port);

private:
    PortHost* hostForType(PortType type) const;

    std::vector<std::unique_ptr<PortHost>> m_hosts;
    std::list<std::shared_ptr<OpenPort>> m_openPorts;
    PortMatcher m_matcher;
};

} // namespace Vuduzudad
