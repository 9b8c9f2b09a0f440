#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace Vuduzudad {

class IPort;

// The owner of one device's connection: holds the port at the bottom of the
// stack and the time of the device's last activity. Base of the DIZ, CSP and
// RUZ hosts, and a host type of its own ("ProtocolHost").
//
// Times are milliseconds of a monotonic clock, so a wall-clock change can
// neither time a device out nor keep a dead one alive. The clock is injected
// for tests; the default is std::chrono::steady_clock.
//
// Threads: initForPort/releasePort run on the device manager's thread; the
// activity time is written by a poll thread and read by task threads, so it
// is atomic.
class ProtocolHost {
public:
    // Returns monotonic milliseconds.
    using Clock = std::function<uint64_t()>;

    static constexpr uint32_t kDefaultTimeoutMs = 60000;

    static uint64_t monotonicMilliseconds();

    // An empty clock means monotonicMilliseconds. Last activity := now.
    explicit ProtocolHost(Clock clock = Clock());
    virtual ~ProtocolHost();

    ProtocolHost(const ProtocolHost&) = delete;
    ProtocolHost& operator=(const ProtocolHost&) = delete;

    // Stores the port. Derived hosts extend this (find their message layer,
    // start a poll thread) and must call the base.
    virtual void initForPort(const std::shared_ptr<IPort>& port);
    // Drops the host's reference to the port; the port is neither closed nor
    // unlinked here. Derived hosts stop their threads first.
    virtual void releasePort();

    std::shared_ptr<IPort> getPort() const;

    uint64_t now() const { return m_clock(); }
    uint64_t getLastActivity() const { return m_lastActivity.load(); }
    void setLastActivity(uint64_t milliseconds) { m_lastActivity.store(milliseconds); }
    // Last activity := now (a received message, a poll, a device's
    // resetTimeout).
    void touchActivity() { m_lastActivity.store(now()); }

    uint32_t getTimeout() const { return m_timeoutMs.load(); }
    void setTimeout(uint32_t milliseconds) { m_timeoutMs.store(milliseconds); }

    // Milliseconds since the last activity (0 if the clock reads earlier).
    uint64_t millisecondsSinceActivity() const;
    // True once at least the time-out has passed since the last activity
    // (exactly at the limit counts as timed out).
    bool isTimedOut() const { return millisecondsSinceActivity() >= getTimeout(); }

private:
    Clock m_clock;
    mutable std::mutex m_portLock;
    std::shared_ptr<IPort> m_port;
    std::atomic<uint64_t> m_lastActivity{0};
    std::atomic<uint32_t> m_timeoutMs{kDefaultTimeoutMs};
};

} // namespace Vuduzudad
