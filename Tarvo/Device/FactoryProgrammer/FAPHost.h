#pragma once

#include "Tarvo/Device/FactoryProgrammer/FAPPacket.h"
#include "Tarvo/Vuduzudad/Port/PortHost.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace Vuduzudad {

class FAPPort;

// The programming adapter's port host (port type PROXY). Its thread reads
// the adapter's own port: a slave-found packet makes the next discovery list
// the slave as a PROXY port; the port made for it (an FAPPort) receives the
// slave's bytes; a slave-lost packet fails that port and takes the slave off
// the list, so the port manager reports it lost.
//
// Threads: the host thread reads the adapter port and handles packets; the
// port-host operations run on the device manager's thread; addSendPacket on
// the proxied port's writer. The slave state has a lock of its own, writes
// to the adapter another. The thread is joined by stop() and the destructor.
class FAPHost : public PortHost {
public:
    // The adapter is read in pieces of at most this size.
    static constexpr unsigned kReadSize = 64;
    static constexpr unsigned kPollPauseMs = 1;

    // `parser` is the adapter port's packet parser, shared with the adapter
    // query that ran before; a new one when empty.
    explicit FAPHost(std::shared_ptr<IPort> adapterPort,
                     std::shared_ptr<FapPacketParser> parser = nullptr);
    ~FAPHost() override;

    // The slave's description, when the adapter announced one.
    void getAvailablePorts(PortInfoArray& ports) override;
    // A new FAPPort for a PROXY description; it becomes the current proxied
    // port. Empty for any other kind.
    std::shared_ptr<IPort> createPort(const PortInfo* description) override;
    // Closes the port and, when it is the current proxied port, drops it.
    void deletePort(std::shared_ptr<IPort> port) override;

    // Writes one adapter packet; at most kFapMaxData bytes of data.
    bool addSendPacket(uint8_t command, const uint8_t* data, unsigned length);

    // Starts / stops the host thread (stop joins it).
    void start();
    void stop();
    bool isRunning() const { return m_running; }

    // One pass of the host thread: one read of the adapter port, every
    // completed packet handled. False when the read failed.
    bool pollOnce();
    void handlePacket(const FapPacket& packet);

    std::shared_ptr<FAPPort> getProxiedPort() const;

private:
    friend class FAPPort;
    // A port being closed or destroyed leaves the host.
    void forgetPort(FAPPort* port);
    void threadBody();

    std::atomic<bool> m_running{false};
    std::thread m_thread;
    std::shared_ptr<IPort> m_adapterPort;
    std::shared_ptr<FapPacketParser> m_parser;
    std::mutex m_sendLock;
    mutable std::mutex m_slaveLock; // the two fields below
    std::shared_ptr<FAPPort> m_proxiedPort;
    std::shared_ptr<UsbPortInfo> m_slaveInfo;
};

// Forwards to host->addSendPacket.
bool addSendPacket(FAPHost* host, uint8_t command, const uint8_t* data, unsigned length);

} // namespace Vuduzudad
