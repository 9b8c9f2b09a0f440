#pragma once

#include "Tarvo/Vuduzudad/Port/IPort.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace Vuduzudad {

class FAPHost;

// A slave device reached through the programming adapter (port type PROXY).
// Bytes written go to the adapter as slave-data packets, one per USB report;
// bytes the adapter relays from the slave are queued by the adapter host's
// thread until read() takes them.
//
// Threads: write() and read() on the slave's protocol thread(s); addData()
// and setDisconnected() on the adapter host's thread; close() on the device
// manager's thread. The queue and the link to the host have their own locks.
class FAPPort : public PortBase {
public:
    // Relayed bytes waiting for read(); beyond this the newest are dropped.
    static constexpr size_t kMaxQueuedBytes = 64 * 1024;

    FAPPort(const PortInfo* description, FAPHost* host);
    ~FAPPort() override;

    bool configure() override { return true; }
    // Cuts the link to the adapter host: reads and writes fail from now on.
    void close() override;
    // False once disconnected or closed; otherwise sends the bytes as
    // slave-data packets of at most 62 bytes each.
    bool write(const unsigned char* data, unsigned length, unsigned* written) override;
    // False once disconnected or closed; otherwise takes up to `length`
    // queued bytes without waiting.
    bool read(unsigned char* buffer, unsigned length, unsigned* got) override;
    std::string getName() override { return "FAPPort"; }
    bool isAlive() override { return !m_disconnected; }

    void addData(const unsigned char* data, unsigned length);
    // The adapter reported the slave gone.
    void setDisconnected() { m_disconnected = true; }
    bool isDisconnected() const { return m_disconnected; }

private:
    friend class FAPHost;
    // The host goes away: forget it (waits for a write in progress).
    void detachHost();

    std::atomic<bool> m_disconnected{false};
    std::mutex m_hostLock;
    FAPHost* m_host;
    std::mutex m_queueLock;
    std::deque<unsigned char> m_queue;
};

} // namespace Vuduzudad
