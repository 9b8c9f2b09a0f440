/*
 * Implements the proxied slave port. Writes are split into slave-data reports and sent through the
 * host under m_hostLock. Reads drain a bounded queue that the host thread fills. close or
 * detachHost cuts the host link, so later reads and writes fail.
 */
#include "Tarvo/Device/FactoryProgrammer/FAPPort.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/FactoryProgrammer/FAPHost.h"
#include "Tarvo/Device/FactoryProgrammer/FAPPacket.h"

#include <algorithm>

namespace Vuduzudad {

FAPPort::FAPPort(const PortInfo* description, FAPHost* host)
    : PortBase(description), m_host(host)
{
}

// The host holds its current port until the port is closed or the host goes
// (which detaches it first), so a port is never destroyed while linked.
FAPPort::~FAPPort() = default;

void FAPPort::close()
{
    FAPHost* host = nullptr;
    {
        // Cleared under the lock, so any later write or read sees no host; forgetPort is called
        // only after the lock is released.
        std::lock_guard<std::mutex> guard(m_hostLock);
        host = m_host;
        m_host = nullptr;
    }
    if (host)
        host->forgetPort(this);
}

void FAPPort::detachHost()
{
    std::lock_guard<std::mutex> guard(m_hostLock);
    m_host = nullptr;
}

bool FAPPort::write(const unsigned char* data, unsigned length, unsigned* written)
{
    if (m_disconnected)
        return false;
    // The lock is held across all sends, so detachHost waits for this write to end and the host
    // stays reachable meanwhile.
    std::lock_guard<std::mutex> guard(m_hostLock);
    if (m_host == nullptr)
        return false;
    // One report carries at most 62 bytes: a longer write goes as several.
    for (const auto& report : slaveDataReports(data, length)) {
        if (!m_host->addSendPacket(FAP_CMD_SLAVE_DATA, report.data(),
                                   static_cast<unsigned>(report.size())))
            return false;
    }
    // Set only when every report was sent; a send failing part-way returns false even though
    // earlier reports already went out.
    if (written)
        *written = length;
    return true;
}

bool FAPPort::read(unsigned char* buffer, unsigned length, unsigned* got)
{
    if (m_disconnected)
        return false;
    {
        // This only checks the link. The queue has its own lock, so addData on the host thread is
        // not held up by a write.
        std::lock_guard<std::mutex> guard(m_hostLock);
        if (m_host == nullptr)
            return false;
    }
    std::lock_guard<std::mutex> guard(m_queueLock);
    const unsigned n = static_cast<unsigned>(std::min<size_t>(length, m_queue.size()));
    std::copy(m_queue.begin(), m_queue.begin() + n, buffer);
    m_queue.erase(m_queue.begin(), m_queue.begin() + n);
    if (got)
        *got = n;
    return true;
}

void FAPPort::addData(const unsigned char* data, unsigned length)
{
    std::lock_guard<std::mutex> guard(m_queueLock);
    // Room never goes below zero; for example, with 65,500 bytes queued and 100 arriving, 36 are
    // kept.
    const size_t room = kMaxQueuedBytes - std::min(kMaxQueuedBytes, m_queue.size());
    const size_t kept = std::min<size_t>(room, length);
    if (kept < length)
        TLOG_ERROR("FAPPort: receive queue full, %zu bytes dropped", length - kept);
    m_queue.insert(m_queue.end(), data, data + kept);
}

} // namespace Vuduzudad
