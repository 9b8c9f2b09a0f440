#pragma once

#include "Tarvo/Vuduzudad/Port/SerialLineSettings.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace Vuduzudad {

// The operating-system side of a serial port: the device under Boost.Asio's
// serial_port (termios), the line settings, RTS switching, writes with the
// turn-around pauses and a reader thread that queues what arrives.
//
// The modem-control call and the sleep of the pauses are injectable: pseudo-
// terminals refuse the former, and tests must not wait the real pauses.
//
// Threads: one Asio serial_port object may not be used by two threads at
// once. While the reader thread runs, every other use of it (the line
// settings) is posted to the reader's io_context and waited for, so it runs
// on the reader thread beside its pending read; with no reader it runs
// inline under m_lineLock. Writes, the rate read before a write and RTS go
// to the descriptor taken at open with plain system calls. The reader signals an
// event descriptor whenever it queued bytes or stopped, so the polling
// thread can sleep until there is something to read (waitReadable).
class SerialLine {
public:
    // Sets the modem-control lines of `fd` to exactly `lines` (TIOCM_* bits).
    // Returns 0 on success, -1 with errno set on failure.
    using ModemControl = std::function<int(int fd, int lines)>;
    // Blocks the calling thread for `ms` milliseconds.
    using Sleep = std::function<void(unsigned ms)>;

    // Bytes received and not yet read are kept up to this bound; a reader
    // that stops polling cannot make the queue grow without limit.
    static constexpr size_t kMaxQueuedBytes = 64 * 1024;
    // One read of the reader thread, and the longest it waits before looking
    // at the running flag again.
    static constexpr size_t kReadChunk = 1024;
    static constexpr unsigned kReadCycleSeconds = 5;

    explicit SerialLine(std::string path);
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    void setModemControl(ModemControl control) { m_modemControl = std::move(control); }
    void setSleep(Sleep sleep) { m_sleep = std::move(sleep); }

    // Opens the device read-write in raw mode and starts the reader thread.
    bool open();
    // Stops the reader thread: the pending read and its timer are cancelled,
    // so this returns at once. The descriptor stays open until destruction.
    void close();

    // Applies the settings one at a time (stop bits, character size, parity,
    // flow control, baud rate); stops at the first that fails and logs it.
    bool applySettings(const SerialLineSettings& settings);

    // Writes all bytes with the turn-around of `duplexMode`.
    bool write(const uint8_t* data, unsigned length, unsigned* written, uint8_t duplexMode);
    // Takes up to `length` queued bytes without waiting. False only when the
    // line is not running.
    bool read(uint8_t* buffer, unsigned length, unsigned* got);
    // Blocks until bytes are queued, the line stopped (the next read reports
    // it), `wakeFd` (when not negative) turned readable, or `timeoutMs`
    // passed. False, at once, when the line has no event to wait on.
    bool waitReadable(int wakeFd, unsigned timeoutMs);
    // RTS on, or every modem-control line off.
    bool setRts(bool on);

    bool isAlive() const { return m_lastError.load() == 0; }
    bool isRunning() const { return m_running.load(); }
    int nativeHandle();

private:
    void readThread();
    // Runs `job` where it may touch m_serial (see the class comment).
    void onLine(const std::function<void()>& job);
    bool applySettingsOnLine(const SerialLineSettings& settings);
    void runPlan(const std::vector<TurnaroundStep>& steps);
    // 0, or the errno of the failure (ETIMEDOUT: the line took nothing for
    // as long as its rate allows).
    int writeAll(const uint8_t* data, unsigned length, unsigned rate);
    // Wakes a thread in waitReadable.
    void signalReadable();

    std::string m_path;
    std::atomic<bool> m_running{true};
    // Set by the reader when the line failed (hung up): reads fail from then.
    std::atomic<bool> m_lineFailed{false};
    std::thread m_reader;
    std::mutex m_receiveLock;
    std::deque<uint8_t> m_received;
    bool m_overflowLogged = false;
    boost::asio::io_context m_io;
    boost::asio::serial_port m_serial;
    std::atomic<int> m_fd{-1}; // the descriptor of m_serial while open
    std::mutex m_lineLock;     // guards m_readerActive; held while posting
    bool m_readerActive = false;
    boost::asio::steady_timer m_timer; // touched only on the reader thread
    std::atomic<int> m_lastError{0};
    ModemControl m_modemControl;
    Sleep m_sleep;
    // Counts the reader's signals (eventfd); -1 when none could be made.
    int m_readable = -1;
};

} // namespace Vuduzudad
