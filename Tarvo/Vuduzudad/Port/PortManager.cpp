/*
 * Keeps the port hosts and the record of open ports, and runs discovery over them. A discovery
 * cycle lists every host's ports and attaches the matcher's results. It then splits the listing
 * into descriptions not yet open and ones already open, closes each open port whose description no
 * longer appears, and only after that reports the new descriptions. Opening goes through the
 * host's createPort, then open, then configure, and records the description with the port. Closing
 * drops the record before handing the port to its host, or closes the port directly when no host
 * of its type remains.
 */
#include "Tarvo/Vuduzudad/Port/PortManager.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Vuduzudad/Port/CdcHost.h"
#include "Tarvo/Vuduzudad/Port/HidHost.h"
#include "Tarvo/Vuduzudad/Port/NetworkPort.h"
#include "Tarvo/Vuduzudad/Port/SerialPortHost.h"
#include "Tarvo/Vuduzudad/Port/UsbPort.h"

#include <algorithm>

namespace Vuduzudad {

PortManager::~PortManager()
{
    // Ports are closed while their hosts still exist, because reset hands each port to its host's
    // deletePort.
    reset();
    m_hosts.clear();
}

PortType PortManager::portHostNameToType(const std::string& name)
{
    static const struct {
        const char* name;
        PortType type;
    } names[] = {
        {"HID", PORT_TYPE_USB_HID},
        {"CDC", PORT_TYPE_USB_CDC},
        {"SERIAL", PORT_TYPE_SERIAL},
        {"NETWORK", PORT_TYPE_NETWORK},
        {"NETWORK_SERVER", PORT_TYPE_NETWORK_SERVER},
        {"PROXY", PORT_TYPE_PROXY},
        {"BLE_CENTRAL", PORT_TYPE_BLE_CENTRAL},
        {"BLE_PERIPHERAL", PORT_TYPE_BLE_PERIPHERAL},
    };
    // The comparison is exact and case-sensitive: "hid" gives PORT_TYPE_UNKNOWN.
    for (const auto& entry : names) {
        if (name == entry.name)
            return entry.type;
    }
    return PORT_TYPE_UNKNOWN;
}

PortHost* PortManager::createPortHost(PortType type)
{
    switch (type) {
    case PORT_TYPE_SERIAL:
        return new SerialPortHost();
    case PORT_TYPE_USB_CDC:
        return new UsbCdcHost();
    case PORT_TYPE_USB_HID:
        return UsbHidHost::create();
    case PORT_TYPE_NETWORK:
        return new NetworkPortHost();
    case PORT_TYPE_NETWORK_SERVER:
        return new NetworkServerPortHost();
    // The programming adapter adds its own type-6 host as an object, and no
    // host exists for the BLE types.
    default:
        return nullptr;
    }
}

void PortManager::addPortHost(PortType type)
{
    // At most one host per type is created this way; a second call for the same type does nothing.
    if (type == PORT_TYPE_UNKNOWN || getPortHost(type) != nullptr)
        return;
    PortHost* host = createPortHost(type);
    if (host == nullptr) {
        TLOG_DEBUG("PortManager::addPortHost: No port host for type %d", static_cast<int>(type));
        return;
    }
    m_hosts.emplace_back(host);
}

void PortManager::addPortHost(PortHost* host)
{
    // Unlike the type overload, this appends a second host of a type already present. Lookups by
    // type find only the first one, so the later host still lists ports but never creates or
    // deletes them.
    if (host != nullptr)
        m_hosts.emplace_back(host);
}

void PortManager::removePortHost(PortHost* host)
{
    // Erasing the unique_ptr deletes the host. Ports it opened stay recorded, and closePort later
    // closes them directly.
    auto it = std::find_if(m_hosts.begin(), m_hosts.end(),
                           [host](const std::unique_ptr<PortHost>& h) { return h.get() == host; });
    if (it != m_hosts.end())
        m_hosts.erase(it);
}

void PortManager::removePortHost(PortType type)
{
    auto it = std::find_if(m_hosts.begin(), m_hosts.end(), [type](const std::unique_ptr<PortHost>& h) {
        return h->getPortType() == type;
    });
    if (it != m_hosts.end())
        m_hosts.erase(it);
}

PortHost* PortManager::getPortHost(PortType type) const
{
    return hostForType(type);
}

PortHost* PortManager::hostForType(PortType type) const
{
    for (const auto& host : m_hosts) {
        if (host->getPortType() == type)
            return host.get();
    }
    return nullptr;
}

bool PortManager::isEventingSupported() const
{
    // With no host, the loop never runs and the result is true.
    for (const auto& host : m_hosts) {
        if (!host->isEventingSupported())
            return false;
    }
    return true;
}

std::chrono::milliseconds PortManager::wakeSources(std::vector<pollfd>& sources)
{
    auto wait = PortHost::kNoDeadline;
    // Every host is asked, even after one has returned zero, so all descriptors get appended. For
    // example, waits of 500 ms and kNoDeadline give 500 ms, and any host returning zero makes the
    // result zero.
    for (const auto& host : m_hosts)
        wait = std::min(wait, host->wakeSources(sources));
    return wait;
}

void PortManager::reset()
{
    // Swapping first empties m_openPorts before any deletePort runs. A host that calls back into
    // closePort or removeOpenPort then finds no record and cannot change the list being walked.
    std::list<std::shared_ptr<OpenPort>> records;
    records.swap(m_openPorts);
    for (const auto& record : records) {
        PortHost* host = hostForType(record->port->getPortType());
        if (host != nullptr)
            host->deletePort(record->port);
        else
            record->port->close();
    }
}

// ---------------------------------------------------------------- ports

std::shared_ptr<IPort> PortManager::openPort(const std::shared_ptr<PortInfo>& description)
{
    TLOG_DEBUG("PortManager:openPort() called");
    if (!description)
        return nullptr;
    PortHost* host = hostForType(description->getPortType());
    std::shared_ptr<IPort> port = host != nullptr ? host->createPort(description.get()) : nullptr;
    if (!port) {
        TLOG_ERROR("Could not create port");
        return nullptr;
    }
    TLOG_DEBUG("PortManager:openPort created %p", static_cast<void*>(port.get()));
    if (!port->open()) {
        TLOG_INFO("PortManager:openPort cannot open %p, skipping", static_cast<void*>(port.get()));
        return nullptr;
    }
    if (!port->configure()) {
        TLOG_ERROR("PortManager:port %p configure failed", static_cast<void*>(port.get()));
        return nullptr;
    }
    if (auto* usb = dynamic_cast<UsbPort*>(port.get())) {
        TLOG_INFO("Vendor name: %s", usb->getVendorName().c_str());
        TLOG_INFO("Product name: %s", usb->getProductName().c_str());
        TLOG_INFO("Serial: %s", usb->getSerialNumber().c_str());
        TLOG_DEBUG("VID: 0x%04x", usb->getVendorId());
        TLOG_DEBUG("PID: 0x%04x", usb->getProductId());
    }
    TLOG_DEBUG("PortManager:openPort returning %p", static_cast<void*>(port.get()));
    // The description is kept with the port so that later cycles recognise the connection through
    // hasPortInfo and filterRemovedPorts.
    m_openPorts.push_back(std::make_shared<OpenPort>(OpenPort{description, port}));
    return port;
}

void PortManager::closePort(std::shared_ptr<IPort> port)
{
    if (!port)
        return;
    // The host is looked up first, and the record is dropped before deletePort runs, so a later
    // hasPortInfo no longer counts the port as open.
    PortHost* host = hostForType(port->getPortType());
    removeOpenPort(port);
    if (host != nullptr) {
        host->deletePort(port);
    } else {
        // Its host is gone (the programming adapter removes its own): close
        // the port directly rather than call through a missing host.
        port->close();
    }
}

void PortManager::closePort(IPort* port)
{
    for (const auto& record : m_openPorts) {
        if (record->port.get() == port) {
            std::shared_ptr<IPort> shared = record->port;
            // The local copy holds the port for the whole call. Returning at once is required
            // because closePort has erased this record, so the loop's iterator is no longer valid.
            closePort(shared);
            return;
        }
    }
}

std::shared_ptr<PortManager::OpenPort>
PortManager::findOpenPort(const std::shared_ptr<IPort>& port) const
{
    for (const auto& record : m_openPorts) {
        if (record->port == port)
            return record;
    }
    return nullptr;
}

void PortManager::removeOpenPort(const std::shared_ptr<IPort>& port)
{
    for (auto it = m_openPorts.begin(); it != m_openPorts.end(); ++it) {
        if ((*it)->port == port) {
            m_openPorts.erase(it);
            return;
        }
    }
}

bool PortManager::hasPortInfo(const PortInfo* description) const
{
    if (description == nullptr)
        return false;
    for (const auto& record : m_openPorts) {
        // Calls the record's compare with the listed description. For example, an open USB port
        // and a listing with the same ids but another location compare unequal, so that listing
        // counts as new.
        if (*record->portInfo == *description)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------- discovery

void PortManager::performPortDiscoveryAndCleanup()
{
    PortInfoArray listed;
    getAvailablePorts(listed);
    PortInfoArray discovered = filterDiscoveredPorts(listed);
    PortInfoArray existing = filterExistingPorts(listed);
    // Lost ports are reported and closed before any new description is reported.
    closePorts(filterRemovedPorts(existing));
    for (const auto& description : discovered)
        callDiscoveredPortCallback(description);
}

void PortManager::getAvailablePorts(PortInfoArray& ports)
{
    // Cleared first so the result holds only this cycle's listing, in host order.
    ports.clear();
    for (const auto& host : m_hosts)
        host->getAvailablePorts(ports);
    if (!m_matcher)
        return;
    for (const auto& description : ports) {
        std::shared_ptr<MatchPort> match;
        // When the matcher returns false, the description keeps whatever match it already had,
        // which is empty for a freshly listed one.
        if (m_matcher(*description, match))
            description->setPortMatch(std::move(match));
    }
}

PortInfoArray PortManager::filterDiscoveredPorts(const PortInfoArray& ports) const
{
    PortInfoArray result;
    for (const auto& description : ports) {
        if (!hasPortInfo(description.get()))
            result.push_back(description);
    }
    return result;
}

PortInfoArray PortManager::filterExistingPorts(const PortInfoArray& ports) const
{
    PortInfoArray result;
    for (const auto& description : ports) {
        if (hasPortInfo(description.get()))
            result.push_back(description);
    }
    return result;
}

std::vector<std::shared_ptr<IPort>>
PortManager::filterRemovedPorts(const PortInfoArray& existing) const
{
    std::vector<std::shared_ptr<IPort>> removed;
    for (const auto& record : m_openPorts) {
        // Uses the same compare direction as hasPortInfo, so a record survives exactly when some
        // listed description was sorted into the existing ports.
        bool listed = std::any_of(existing.begin(), existing.end(),
                                  [&record](const std::shared_ptr<PortInfo>& description) {
                                      return record->portInfo->compare(description.get());
                                  });
        if (listed)
            continue;
        PortType type = record->port->getPortType();
        // A BLE port that no longer matches any listing is kept for as long as isAlive reports
        // true.
        if ((type == PORT_TYPE_BLE_CENTRAL || type == PORT_TYPE_BLE_PERIPHERAL) &&
            record->port->isAlive())
            continue;
        removed.push_back(record->port);
    }
    return removed;
}

void PortManager::closePorts(const std::vector<std::shared_ptr<IPort>>& ports)
{
    for (const auto& port : ports) {
        // The lost callback runs while the port is still recorded and not yet closed.
        callLostPortCallback(port);
        closePort(port);
    }
}

void PortManager::callDiscoveredPortCallback(const std::shared_ptr<PortInfo>& description)
{
    if (discoveredPortCallback)
        discoveredPortCallback(description, callbackUserPointer);
}

void PortManager::callLostPortCallback(const std::shared_ptr<IPort>& port)
{
    if (lostPortCallback)
        lostPortCallback(port, callbackUserPointer);
}

} // namespace Vuduzudad
