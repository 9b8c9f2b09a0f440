#include "Tarvo/Vuduzudad/Port/DeviceListSchedule.h"

namespace Vuduzudad {

DeviceListSchedule::DeviceListSchedule(const std::vector<std::string>& directories)
    : m_watch(directories)
{
}

bool DeviceListSchedule::due()
{
    const auto now = m_clock ? m_clock() : std::chrono::steady_clock::now();
    if (m_watch.changed())
        m_settledAt = now + kSettleTime;
    const bool settling = m_settledAt && now < *m_settledAt;
    if (!settling)
        m_settledAt.reset();
    if (!settling && m_nextRescan && now < *m_nextRescan)
        return false;
    m_nextRescan = now + kRescanInterval;
    ++m_listings;
    return true;
}

} // namespace Vuduzudad
