/*
 * Serves serial devices as a port host. getAvailablePorts merges a cached sysfs listing of the
 * lister's system ports with the lister's extra paths. wakeSources hands the event loop the watch
 * and extra-paths descriptors, plus the time left until the next rescan. createPort builds a
 * SerialPort carrying whatever hooks setLineHooks stored. The cached paths and m_nextRescan are
 * shared by listing and waking, and wakeSources reports no wait until a first listing has set the
 * deadline.
 */
#include "Tarvo/Vuduzudad/Port/SerialPortHost.h"

#include "Tarvo/Vuduzudad/Port/SerialPort.h"

namespace Vuduzudad {

SerialPortHost::SerialPortHost(SerialPortLister lister)
    : PortHost(PORT_TYPE_SERIAL),
      m_lister(std::move(lister)),
      m_watch({m_lister.deviceDirectory()})
{
}

void SerialPortHost::getAvailablePorts(PortInfoArray& ports)
{
    const auto now = this->now();
    // Cleared before extraPaths is read below, so a change made after that read leaves the signal
    // set for the next sleep.
    m_lister.extraPathsChanged().clear();
    // The watch is asked every time so that its events do not pile up.
    const bool changed = m_watch.changed();
    // For example, a listing at t=0 sets the deadline to 30 s, so a call at 29 s with no node
    // event reuses m_systemPaths.
    if (changed || !m_nextRescan || now >= *m_nextRescan) {
        m_systemPaths = m_lister.findSystemPorts();
        m_nextRescan = now + kRescanInterval;
        ++m_systemListings;
    }
    // Copied so the cache keeps only the system part.
    std::vector<std::string> paths = m_systemPaths;
    const std::vector<std::string> extra = m_lister.extraPaths();
    paths.insert(paths.end(), extra.begin(), extra.end());

    // Each device goes to the front of a local list, so the listing ends in
    // the reverse of the enumeration order.
    for (auto it = paths.rbegin(); it != paths.rend(); ++it)
        ports.push_back(std::make_shared<SerialPortInfo>(*it));
}

std::chrono::milliseconds SerialPortHost::wakeSources(std::vector<pollfd>& sources)
{
    // A zero wait makes discovery list again at once instead of sleeping.
    if (!m_watch.isWatching() || !m_nextRescan || !m_lister.extraPaths().empty() ||
        m_lister.extraPathsChanged().descriptor() < 0)
        return std::chrono::milliseconds::zero();
    sources.push_back(pollfd{m_watch.descriptor(), POLLIN, 0});
    sources.push_back(pollfd{m_lister.extraPathsChanged().descriptor(), POLLIN, 0});
    return timeUntil(*m_nextRescan, now());
}

std::shared_ptr<IPort> SerialPortHost::createPort(const PortInfo* description)
{
    // Any other kind of description yields an empty pointer and no port.
    const auto* serial = dynamic_cast<const SerialPortInfo*>(description);
    if (serial == nullptr)
        return nullptr;
    auto port = std::make_shared<SerialPort>(serial);
    if (m_modemControl)
        port->setModemControl(m_modemControl);
    if (m_sleep)
        port->setSleep(m_sleep);
    return port;
}

void SerialPortHost::deletePort(std::shared_ptr<IPort> port)
{
    if (port)
        port->close();
}

void SerialPortHost::setLineHooks(SerialLine::ModemControl control, SerialLine::Sleep sleep)
{
    m_modemControl = std::move(control);
    m_sleep = std::move(sleep);
}

} // namespace Vuduzudad
