/*
 * Wraps a Linux eventfd as a wake-up descriptor. notify adds one to its counter, which makes the
 * descriptor readable. clear reads the counter back to zero. The descriptor is non-blocking, so
 * clearing with nothing pending returns false instead of waiting.
 */
#include "Tarvo/Vuduzudad/Port/WakeSignal.h"

#include "Tarvo/Common/Logging.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <sys/eventfd.h>
#include <unistd.h>

namespace Vuduzudad {

WakeSignal::WakeSignal()
{
    // CLOEXEC keeps the descriptor out of child processes.
    m_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd < 0)
        TLOG_ERROR("WakeSignal: no eventfd (%s)", std::strerror(errno));
}

WakeSignal::~WakeSignal()
{
    if (m_fd >= 0)
        close(m_fd);
}

void WakeSignal::notify()
{
    if (m_fd < 0)
        return;
    const uint64_t one = 1;
    // A full counter (never in practice) is already readable.
    while (write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool WakeSignal::clear()
{
    if (m_fd < 0)
        return false;
    uint64_t count = 0;
    ssize_t got;
    // Retries only on EINTR; EAGAIN, meaning nothing is pending, falls through to false. One read
    // returns the whole count, so three notifies give a count of 3 and one clear.
    while ((got = read(m_fd, &count, sizeof count)) < 0 && errno == EINTR) {
    }
    return got == ssize_t(sizeof count) && count > 0;
}

} // namespace Vuduzudad
