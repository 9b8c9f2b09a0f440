#pragma once

#include "Tarvo/Vuduzudad/Protocol/ProtocolHost.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace Vuduzudad {

// The protocol host both serial dive-computer families (CSP, RUZ) share. It
// has no thread: the task waiting for an answer calls poll(), which reads the
// port on the task's thread and routes every complete frame at once to the
// handler registered for the frame's first byte.
//
// Derived is the family's host (CspHost, RuzHost); it names itself in
// kName, its layer in kLayerText ("a CSP layer") and gives the routing byte
// of a record in routeId(packet). The members are defined in
// SerialDiveHost.cpp and instantiated there for the two families.
template <class Derived, class Protocol, class Packet>
class SerialDiveHost : public ProtocolHost, public std::enable_shared_from_this<Derived> {
public:
    // Returns true when the record was consumed.
    using HandlerFunction =
        std::function<bool(void* user, Packet& packet, std::shared_ptr<Derived> host)>;

    explicit SerialDiveHost(Clock clock = Clock());
    ~SerialDiveHost() override;

    // Stores the port and takes the top of the stack above it as the message
    // layer (none when the top is another kind of layer).
    void initForPort(const std::shared_ptr<IPort>& port) override;
    // Drops the message layer, then the port.
    void releasePort() override;
    // One read-and-deliver pass over the port, then routes every received
    // record and, when at least one came, hands the last to endOfBurst; does
    // not wait. -3 without a port, else 0 (also when the read failed: the
    // waiting task runs into its time-out).
    virtual int32_t poll(unsigned int unused = 0);
    // Blocks until the port has bytes to read (or its line ended), for at
    // most `timeoutMs`. False, at once, without a port or when the port
    // cannot wait: the caller then sleeps instead.
    virtual bool waitReadable(unsigned timeoutMs);
    // Calls the handler of the record's id; false without one.
    virtual bool routePacket(Packet& packet);

    // At most one handler per id: a second registration is ignored.
    void addHandler(uint8_t id, HandlerFunction function, void* user);
    void removeHandler(uint8_t id);

    std::shared_ptr<Protocol> getProtocol() const;

protected:
    // Called by poll after the last record of a poll that routed at least
    // one; the base does nothing.
    virtual void endOfBurst(Packet& last);

private:
    struct Handler {
        HandlerFunction function;
        void* user;
    };

    mutable std::recursive_mutex m_lock; // handler map and message layer
    std::map<uint8_t, Handler> m_handlers;
    std::shared_ptr<Protocol> m_protocol;
};

} // namespace Vuduzudad
