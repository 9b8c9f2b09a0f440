#pragma once

#include "Tarvo/Vuduzudad/Protocol/RuzProtocol.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolHost.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace Vuduzudad {

// The protocol host of an RUZ dive computer ("RuzHost"). It has no thread:
// the task waiting for an answer calls poll(), which reads the port on the
// task's thread and routes every complete frame at once to the handler
// registered for the frame's first byte.
class RuzHost : public ProtocolHost, public std::enable_shared_from_this<RuzHost> {
public:
    // Returns true when the record was consumed.
    using HandlerFunction =
        std::function<bool(void* user, RuzPacket& packet, std::shared_ptr<RuzHost> host)>;

    explicit RuzHost(Clock clock = Clock());
    ~RuzHost() override;

    // Stores the port and takes the top of the stack above it as the RUZ
    // layer (none when the top is another kind of layer).
    void initForPort(const std::shared_ptr<IPort>& port) override;
    // Drops the message layer, then the port.
    void releasePort() override;
    // One read-and-deliver pass over the port, then routes every received
    // record and, after at least one, a copy of the last with count 0 and
    // its command in data byte 0; does not wait. -3 without a port, else 0 (also when the read
    // failed: the waiting task runs into its time-out).
    virtual int32_t poll(unsigned int unused = 0);
    // Calls the handler of the record's id; false without one.
    virtual bool routePacket(RuzPacket& packet);

    // At most one handler per id: a second registration is ignored.
    void addHandler(uint8_t id, HandlerFunction function, void* user);
    void removeHandler(uint8_t id);

    std::shared_ptr<RuzProtocol> getProtocol() const;

private:
    struct Handler {
        HandlerFunction function;
        void* user;
    };

    mutable std::recursive_mutex m_lock; // handler map and message layer
    std::map<uint8_t, Handler> m_handlers;
    std::shared_ptr<RuzProtocol> m_protocol;
};

} // namespace Vuduzudad
