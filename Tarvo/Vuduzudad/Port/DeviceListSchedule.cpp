/*
 * Decides at each look whether the device list is read again and when a poll loop should next
 * wake. It combines node-watch events, a short settling window after each event and a periodic
 * rescan.
 */
#include "Tarvo/Vuduzudad/Port/DeviceListSchedule.h"

#include "Tarvo/Vuduzudad/Port/PortHost.h"

namespace Vuduzudad {

DeviceListSchedule::DeviceListSchedule(const std::vector<std::string>& directories)
    : m_watch(directories)
{
}

bool DeviceListSchedule::due()
{
    const auto now = this->now();
    if (m_watch.changed())
        m_settledAt = now + kSettleTime;
    const bool settling = m_settledAt && now < *m_settledAt;
    if (!settling)
        m_settledAt.reset();
    // Example: an event at 0 s makes the looks at 1 s and 2 s list. From 3 s on, the next listing
    // waits until 2 s plus 30 s.
    if (!settling && m_nextRescan && now < *m_nextRescan)
        return false;
    m_nextRescan = now + kRescanInterval;
    ++m_listings;
    return true;
}

std::chrono::milliseconds DeviceListSchedule::wakeSources(std::vector<pollfd>& sources) const
{
    if (!m_watch.isWatching() || m_settledAt || !m_nextRescan)
        return std::chrono::milliseconds::zero();
    sources.push_back(pollfd{m_watch.descriptor(), POLLIN, 0});
    return timeUntil(*m_nextRescan, now());
}

} // namespace Vuduzudad
