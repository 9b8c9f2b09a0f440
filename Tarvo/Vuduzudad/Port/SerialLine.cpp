#include "Tarvo/Vuduzudad/Port/SerialLine.h"

#include "Tarvo/Common/Logging.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace Vuduzudad {

namespace asio = boost::asio;
using Base = asio::serial_port_base;

namespace {
int setModemLines(int fd, int lines)
{
    return ::ioctl(fd, TIOCMSET, &lines);
}

// A pseudo-terminal slave (UNIX98 majors 136 to 143) stands in for a cable in
// tests and simulators. It never generates parity, so asking it for parity
// changes nothing the second time, and tcsetattr reports that as EINVAL.
bool isPseudoTerminal(int fd)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}
} // namespace

SerialLine::SerialLine(std::string path)
    : m_path(std::move(path)),
      m_serial(m_io),
      m_timer(m_io),
      m_modemControl(setModemLines),
      m_sleep([](unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }),
      m_readable(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (m_readable < 0)
        TLOG_ERROR("SerialPort: no read event (%s); reads are polled", std::strerror(errno));
}

SerialLine::~SerialLine()
{
    close();
    m_fd = -1;
    boost::system::error_code ec;
    m_serial.close(ec);
    if (m_readable >= 0)
        ::close(m_readable);
}

int SerialLine::nativeHandle()
{
    return m_fd.load();
}

void SerialLine::onLine(const std::function<void()>& job)
{
    std::unique_lock<std::mutex> lock(m_lineLock);
    if (!m_readerActive || m_reader.get_id() == std::this_thread::get_id()) {
        job();
        return;
    }
    // Posted under the lock: a reader that is about to leave drains what
    // was posted before it marks itself inactive, so this never waits in vain.
    std::packaged_task<void()> task(job);
    auto done = task.get_future();
    asio::post(m_io, [&task] { task(); });
    lock.unlock();
    done.get();
}

bool SerialLine::open()
{
    m_lineFailed = false;
    std::lock_guard<std::mutex> lock(m_lineLock);
    boost::system::error_code ec;
    if (!m_serial.is_open())
        m_serial.open(m_path, ec);
    m_lastError = ec.value();
    if (ec)
        return false;
    m_fd = m_serial.native_handle();
    m_running = true;
    if (!m_reader.joinable()) {
        m_readerActive = true;
        m_reader = std::thread(&SerialLine::readThread, this);
    }
    return true;
}

void SerialLine::close()
{
    m_running = false;
    signalReadable();
    if (!m_reader.joinable())
        return;
    // Without this the reader would notice the cleared flag only when its
    // current 5-second cycle ran out. Posted work runs inside the reader's
    // io_context, after the cycle's read and timer were started.
    asio::post(m_io, [this] {
        boost::system::error_code ignored;
        m_serial.cancel(ignored);
        m_timer.cancel();
    });
    if (m_reader.get_id() == std::this_thread::get_id()) {
        TLOG_ERROR("SerialPort: close called from its own reader thread");
        m_reader.detach();
        return;
    }
    m_reader.join();
}

void SerialLine::readThread()
{
    uint8_t buffer[kReadChunk];
    while (m_running) {
        m_io.restart();
        bool gotData = false;
        size_t count = 0;
        boost::system::error_code failure;
        m_serial.async_read_some(asio::buffer(buffer), [&](const boost::system::error_code& ec,
                                                           size_t n) {
            if (!ec && n > 0) {
                gotData = true;
                count = n;
                m_timer.cancel();
            } else if (ec && ec != asio::error::operation_aborted) {
                failure = ec;
                m_timer.cancel();
            }
        });
        m_timer.expires_after(std::chrono::seconds(kReadCycleSeconds));
        m_timer.async_wait([this](const boost::system::error_code& ec) {
            if (ec != asio::error::operation_aborted) {
                boost::system::error_code ignored;
                m_serial.cancel(ignored);
            }
        });
        try {
            m_io.run();
        } catch (const std::exception& e) {
            TLOG_ERROR("SerialPort: reader stopped: %s", e.what());
            break;
        }
        if (failure) {
            // A line that hangs up (its device unplugged) fails every read
            // from then on: the reads of the line say so instead of waiting.
            TLOG_ERROR("SerialPort: the line failed: %s", failure.message().c_str());
            m_lineFailed = true;
            break;
        }
        if (!gotData)
            continue;
        {
            std::lock_guard<std::mutex> guard(m_receiveLock);
            const size_t room = kMaxQueuedBytes - std::min(kMaxQueuedBytes, m_received.size());
            const size_t kept = std::min(room, count);
            m_received.insert(m_received.end(), buffer, buffer + kept);
            if (kept < count && !m_overflowLogged) {
                m_overflowLogged = true;
                TLOG_ERROR("SerialPort: receive queue full, %zu bytes dropped", count - kept);
            } else if (kept == count) {
                m_overflowLogged = false;
            }
        }
        // After the bytes are queued: a waiter that wakes finds them.
        signalReadable();
    }
    signalReadable();
    // From here on uses of the line run inline; the ones posted before run
    // now, on this thread.
    std::lock_guard<std::mutex> lock(m_lineLock);
    m_readerActive = false;
    try {
        m_io.restart();
        m_io.poll();
    } catch (const std::exception& e) {
        TLOG_ERROR("SerialPort: reader stopped: %s", e.what());
    }
}

bool SerialLine::read(uint8_t* buffer, unsigned length, unsigned* got)
{
    if (!m_running)
        return false;
    std::lock_guard<std::mutex> guard(m_receiveLock);
    // What came before the line failed is handed over first.
    if (m_lineFailed && m_received.empty())
        return false;
    const unsigned n = static_cast<unsigned>(std::min<size_t>(length, m_received.size()));
    std::copy(m_received.begin(), m_received.begin() + n, buffer);
    m_received.erase(m_received.begin(), m_received.begin() + n);
    if (got)
        *got = n;
    return true;
}

void SerialLine::signalReadable()
{
    if (m_readable < 0)
        return;
    const uint64_t one = 1;
    // Fails only when the counter is saturated: a wake is pending anyway.
    [[maybe_unused]] const ssize_t written = ::write(m_readable, &one, sizeof one);
}

bool SerialLine::waitReadable(int wakeFd, unsigned timeoutMs)
{
    if (m_readable < 0)
        return false;
    // Cleared before the queue is looked at: bytes queued after the look
    // signal again, so none can arrive unnoticed while this thread sleeps.
    uint64_t signals = 0;
    [[maybe_unused]] const ssize_t got = ::read(m_readable, &signals, sizeof signals);
    if (!m_running)
        return true;
    {
        std::lock_guard<std::mutex> guard(m_receiveLock);
        if (!m_received.empty())
            return true;
    }
    pollfd fds[2] = {};
    fds[0].fd = m_readable;
    fds[0].events = POLLIN;
    fds[1].fd = wakeFd;
    fds[1].events = POLLIN;
    const nfds_t count = wakeFd >= 0 ? 2 : 1;
    // An interrupted wait simply returns and the caller looks once more.
    ::poll(fds, count, timeoutMs > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs));
    return true;
}

bool SerialLine::applySettings(const SerialLineSettings& s)
{
    bool applied = false;
    onLine([&] { applied = applySettingsOnLine(s); });
    return applied;
}

bool SerialLine::applySettingsOnLine(const SerialLineSettings& s)
{
    try {
        boost::system::error_code ec;
        const Base::stop_bits stop(s.stopBits == SerialLineSettings::STOP_TWO
                                       ? Base::stop_bits::two
                                       : Base::stop_bits::one);
        m_serial.set_option(stop, ec);
        if (ec) {
            TLOG_ERROR("SerialPort::configure failed: %s = %d", "serial_port::stop_bits",
                       static_cast<int>(stop.value()));
            return false;
        }
        // Throws std::out_of_range outside 5 to 8 bits.
        const Base::character_size size(s.bits);
        m_serial.set_option(size, ec);
        if (ec) {
            TLOG_ERROR("SerialPort::configure failed: %s = %d", "serial_port::character_size",
                       static_cast<int>(size.value()));
            return false;
        }
        const Base::parity parity(static_cast<Base::parity::type>(s.parity));
        m_serial.set_option(parity, ec);
        if (ec == boost::system::errc::invalid_argument && isPseudoTerminal(nativeHandle())) {
            TLOG_DEBUG("SerialPort: pseudo-terminal without parity generation");
            ec.clear();
        }
        if (ec) {
            TLOG_ERROR("SerialPort::configure failed: %s = %d", "serial_port::parity",
                       static_cast<int>(parity.value()));
            return false;
        }
        const Base::flow_control flow(static_cast<Base::flow_control::type>(s.flow));
        m_serial.set_option(flow, ec);
        if (ec) {
            TLOG_ERROR("SerialPort::configure failed: %s = %d", "serial_port::flow_control",
                       static_cast<int>(flow.value()));
            return false;
        }
        m_serial.set_option(Base::baud_rate(s.baudrate), ec);
        if (ec) {
            TLOG_ERROR("SerialPort::configure failed: baudrate = %d", static_cast<int>(s.baudrate));
            return false;
        }
    } catch (const std::exception&) {
        TLOG_ERROR("Failed to configure serialport");
        return false;
    }
    return true;
}

bool SerialLine::setRts(bool on)
{
    const int fd = nativeHandle();
    termios settings{};
    if (fd < 0 || ::tcgetattr(fd, &settings) != 0) {
        TLOG_ERROR("SerialPort::configure failed: RTS setting");
        return false;
    }
    // Pseudo-terminals and some adapters have no modem lines; the line still
    // works, so this is not a failure of the port.
    if (m_modemControl(fd, on ? TIOCM_RTS : 0) != 0)
        TLOG_DEBUG("SerialPort: modem-control call refused: %s", std::strerror(errno));
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        TLOG_ERROR("SerialPort::configure failed: RTS setting");
        return false;
    }
    return true;
}

void SerialLine::runPlan(const std::vector<TurnaroundStep>& steps)
{
    for (const auto& step : steps) {
        switch (step.kind) {
        case TurnaroundStep::SLEEP:
            m_sleep(step.ms);
            break;
        case TurnaroundStep::RTS_ON:
            setRts(true);
            break;
        case TurnaroundStep::RTS_OFF:
            setRts(false);
            break;
        }
    }
}

int SerialLine::writeAll(const uint8_t* data, unsigned length, unsigned rate)
{
    // Plain write(2) on the descriptor, waiting in poll(2) while the driver's
    // buffer is full, so the reader thread's Asio state is never touched here.
    const int fd = nativeHandle();
    if (fd < 0)
        return EBADF;
    // A device that stops taking bytes (its flow control held) must not hold
    // the sync for good: a wait for room ends once the line has had time
    // for a driver's buffer at its rate, and two seconds more, with nothing
    // taken. Only a wait without progress counts.
    constexpr std::uint64_t kBufferBits = 4096 * 10;
    const int waitMs = 2000 + static_cast<int>(std::min<std::uint64_t>(kBufferBits * 1000 / std::max(rate, 1u), 60000));
    unsigned done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<unsigned>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, waitMs);
            if (ready < 0 && errno != EINTR)
                return errno;
            if (ready == 0) {
                TLOG_ERROR("SerialPort: the device took no byte for %d ms; the write fails after %u of %u bytes",
                           waitMs, done, length);
                return ETIMEDOUT;
            }
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
                return EIO;
            continue;
        }
        return n < 0 ? errno : EIO;
    }
    return 0;
}

bool SerialLine::write(const uint8_t* data, unsigned length, unsigned* written, uint8_t duplexMode)
{
    // The rate is read from the descriptor here, not through the Asio
    // object on the reader thread: a hand-off to that thread and back for
    // every request cost a round trip on the line.
    boost::system::error_code ec;
    Base::baud_rate rate;
    termios settings{};
    const int fd = nativeHandle();
    if (fd < 0)
        ec = boost::system::error_code(EBADF, boost::system::system_category());
    else if (::tcgetattr(fd, &settings) != 0)
        ec = boost::system::error_code(errno, boost::system::system_category());
    else
        rate.load(settings, ec);
    if (ec) {
        TLOG_ERROR("Serial Port unavailable");
        // The device is gone (or its rate cannot be read): report it dead.
        m_lastError = ec.value() ? ec.value() : EIO;
        return false;
    }
    const TurnaroundPlan plan = turnaroundPlan(duplexMode, rate.value(), length);
    runPlan(plan.before);
    const int error = writeAll(data, length, rate.value());
    m_lastError = error;
    runPlan(plan.after);
    if (error == 0 && written)
        *written = length;
    return error == 0;
}

} // namespace Vuduzudad
