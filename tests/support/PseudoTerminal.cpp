/*
 * Opens a pseudo-terminal pair, puts the slave side in raw mode and makes the master non-blocking,
 * so a test can write and poll bytes on the master while the code under test opens the slave path
 * as a serial device. Reads wait with poll, then drain whatever is queued; readMaster repeats
 * readAvailable until enough bytes came or one wait came back empty.
 */
#include "PseudoTerminal.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <unistd.h>

namespace TestSupport {

PseudoTerminal::PseudoTerminal()
{
    char name[256] = {};
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    m_slavePath = name;
    // Raw mode keeps the line discipline from echoing, editing or translating bytes, so what one
    // side writes arrives unchanged on the other.
    termios raw{};
    ::tcgetattr(m_slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(m_slave, TCSANOW, &raw);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
}

PseudoTerminal::~PseudoTerminal()
{
    closeMaster();
    if (m_slave >= 0)
        ::close(m_slave);
}

void PseudoTerminal::closeMaster()
{
    if (m_master >= 0)
        ::close(m_master);
    // Marking the descriptor -1 lets the destructor and readAvailable tell a closed master apart,
    // and makes a second close a no-op.
    m_master = -1;
}

bool PseudoTerminal::writeMaster(const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // On the non-blocking master, EAGAIN means the buffer is full: wait up to a second for
            // room, then try the rest again.
            pollfd p{m_master, POLLOUT, 0};
            ::poll(&p, 1, 1000);
        } else {
            return false;
        }
    }
    return true;
}

std::vector<uint8_t> PseudoTerminal::readAvailable(int timeoutMs)
{
    std::vector<uint8_t> out;
    pollfd p{m_master, POLLIN, 0};
    if (m_master < 0 || ::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN))
        return out;
    uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        // Because the master is non-blocking, read fails with EAGAIN once the queue is drained,
        // which ends the loop.
        if (n <= 0)
            break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

std::vector<uint8_t> PseudoTerminal::readMaster(size_t count, int timeoutMs)
{
    std::vector<uint8_t> out;
    // Each round may wait timeoutMs anew, and a batch can overshoot: count 10 with batches of 4
    // and 8 returns 12 bytes.
    while (out.size() < count) {
        const auto more = readAvailable(timeoutMs);
        if (more.empty())
            break;
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

termios PseudoTerminal::slaveSettings() const
{
    termios t{};
    ::tcgetattr(m_slave, &t);
    return t;
}

} // namespace TestSupport
