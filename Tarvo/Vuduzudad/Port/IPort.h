#pragma once

#include "Tarvo/Vuduzudad/Port/PortInfo.h"
#include "Tarvo/Vuduzudad/Port/PortType.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolBase.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Vuduzudad {

class MatchPort;

// The port: the lowest layer of a protocol stack, the object that moves bytes
// to and from one attached device.
//
// Lifecycle: created (not opened) by its host's createPort -> open ->
// configure -> in use, with a stack linked above it -> deleteProtocols and
// close through the host's deletePort -> destroyed with its last reference.
//
// Threads: poll() and the whole receive path run on the one thread that
// polls the port; transmitPacket()/write() run on the sending thread,
// possibly at the same time. Each concrete port keeps the two paths apart.
class IPort : public ProtocolBase {
public:
    // Read size of one poll step.
    static constexpr unsigned kReadChunk = 1024;
    // Reads in one poll() at most, so a peer that streams without pause
    // cannot keep the polling thread in one poll forever.
    static constexpr unsigned kMaxReadsPerPoll = 16;

    // Port type and port match come from the description.
    explicit IPort(const PortInfo* description);
    explicit IPort(PortType type);
    ~IPort() override = default;

    // Reads up to kReadChunk bytes at a time and hands each non-empty read
    // up as one packet (through this port's receivePacket), until a read
    // yields nothing, a read fails, or kMaxReadsPerPoll reads were made.
    // Returns false when a read failed (bytes already handed up stay
    // delivered), true otherwise.
    virtual bool poll();
    // Apply settings (from the option tree). False when that fails.
    virtual bool configure() = 0;
    // Make the connection usable. False when it cannot be opened.
    virtual bool open() { return true; }
    // Stop using the connection; the object stays valid. Must not block for
    // long.
    virtual void close() {}
    // Hand `length` bytes to the device; true when they were accepted.
    // `written` (when not null) receives the count handed over.
    virtual bool write(const unsigned char* data, unsigned length, unsigned* written) = 0;
    // Take up to `length` bytes that have arrived, waiting no longer than the
    // kind's short read wait. true with *got = 0 when nothing is there; false
    // when the connection failed or ended.
    virtual bool read(unsigned char* buffer, unsigned length, unsigned* got) = 0;
    // Short fixed text naming the port or its driver, for messages.
    virtual std::string getName() = 0;
    // Whether the connection still works.
    virtual bool isAlive() { return true; }
    virtual unsigned getPortBus() const { return 0; }
    virtual uint32_t getPortBusLocation() const { return 0; }
    // Blocks the polling thread until data can be read (or the connection
    // ended or failed, which the next read reports), until `wakeFd` turns
    // readable, or for at most `timeoutMs`. The caller drains `wakeFd`.
    // False, at once, when this kind of port cannot wait: the caller then
    // polls at intervals.
    virtual bool waitReadable(int wakeFd, unsigned timeoutMs)
    {
        (void)wakeFd;
        (void)timeoutMs;
        return false;
    }
    // No port of this system notifies arriving data; hosts wait with
    // waitReadable or poll.
    virtual bool isDataEventingSupported() { return false; }
    virtual void setDataAvailableCallback(void (*callback)(void*), void* user)
    {
        (void)callback;
        (void)user;
    }

    // Unlinks the stack above this port from the bottom up, so that layers
    // nothing else references are released. The port stays and can be
    // closed.
    void deleteProtocols();

    const boost::property_tree::ptree& getOptions() const { return m_options; }
    // Replaces the option tree; call configure() afterwards to apply it.
    void setOptions(const boost::property_tree::ptree& options) { m_options = options; }
    const std::shared_ptr<MatchPort>& getPortMatch() const { return m_portMatch; }
    PortType getPortType() const { return m_portType; }

private:
    boost::property_tree::ptree m_options;
    std::shared_ptr<MatchPort> m_portMatch;
    PortType m_portType;
};

// Common base of the concrete ports: the transmit path that writes packets
// and the receive path that hands reads to the upper layer.
class PortBase : public IPort {
public:
    using IPort::IPort;

    // Writes the stored bytes of the packet (from the start); 0, or -1 as
    // soon as a write fails (the rest is not written). An empty packet
    // writes nothing and returns 0.
    int32_t transmitPacket(ProtocolPacket* packet) override;
    // Rewinds the packet and hands it to the upper layer; -1 with an ERROR
    // "<getName()>: missing upper layer" when there is none.
    int32_t receivePacket(ProtocolPacket* packet) override;
    std::string getName() override { return "PORTBASE"; }
    void setDataAvailableCallback(void (*callback)(void*), void* user) override;

private:
    std::mutex m_callbackLock;
    void (*m_dataAvailableCallback)(void*) = nullptr;
    void* m_callbackUser = nullptr;
};

} // namespace Vuduzudad
