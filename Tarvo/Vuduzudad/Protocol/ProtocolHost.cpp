/*
 * Holds the device's port under m_portLock and measures inactivity with the injected clock.
 * m_lastActivity is stamped in the constructor and compared against now() when checking for a
 * time-out.
 */
#include "Tarvo/Vuduzudad/Protocol/ProtocolHost.h"

#include "Tarvo/Vuduzudad/Port/IPort.h"

#include <chrono>

namespace Vuduzudad {

uint64_t ProtocolHost::monotonicMilliseconds()
{
    using namespace std::chrono;
    // Steady-clock time since its own epoch. Only differences between readings mean anything.
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

ProtocolHost::ProtocolHost(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock(&ProtocolHost::monotonicMilliseconds))
{
    m_lastActivity.store(m_clock());
}

ProtocolHost::~ProtocolHost() = default;

void ProtocolHost::initForPort(const std::shared_ptr<IPort>& port)
{
    std::lock_guard<std::mutex> guard(m_portLock);
    m_port = port;
}

void ProtocolHost::releasePort()
{
    std::shared_ptr<IPort> dropped;
    {
        std::lock_guard<std::mutex> guard(m_portLock);
        // The swap empties m_port under the lock. The last reference to the port may then be
        // released when `dropped` goes out of scope, after the lock is freed.
        dropped.swap(m_port);
    }
    // The port may be destroyed here, outside the lock.
}

std::shared_ptr<IPort> ProtocolHost::getPort() const
{
    std::lock_guard<std::mutex> guard(m_portLock);
    return m_port;
}

uint64_t ProtocolHost::millisecondsSinceActivity() const
{
    uint64_t current = now();
    uint64_t last = m_lastActivity.load();
    // This keeps the result from wrapping. If last activity is 1500 and the clock reads 1000, the
    // result is 0 rather than a huge value that would count as timed out at once.
    return current > last ? current - last : 0;
}

} // namespace Vuduzudad
