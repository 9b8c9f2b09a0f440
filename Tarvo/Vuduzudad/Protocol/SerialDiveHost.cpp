/*
 * Defines the members of the host template that both serial families share, and instantiates it
 * for the CSP and RUZ hosts. initForPort finds the message layer at the top of the stack above the
 * port. poll then reads the port, drains that layer's queue, and hands each record to routePacket,
 * which looks up a handler by Derived::routeId. m_lock is a recursive mutex guarding both the
 * handler map and the layer pointer, so a handler running under it may add or remove handlers.
 */
#include "Tarvo/Vuduzudad/Protocol/SerialDiveHost.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Vuduzudad/Port/IPort.h"
#include "Tarvo/Vuduzudad/Protocol/CspHost.h"
#include "Tarvo/Vuduzudad/Protocol/RuzHost.h"

namespace Vuduzudad {

namespace {
// Walks getUpperLayer from the port up to the highest layer. It returns nullptr for a null port,
// or when 32 steps do not reach a layer without an upper one.
std::shared_ptr<ProtocolBase> topOfStack(const std::shared_ptr<IPort>& port)
{
    std::shared_ptr<ProtocolBase> layer = port;
    // A stack is a handful of layers; the bound only guards against a loop.
    for (int depth = 0; layer && depth < 32; ++depth) {
        std::shared_ptr<ProtocolBase> upper = layer->getUpperLayer();
        if (!upper)
            return layer;
        layer = std::move(upper);
    }
    return nullptr;
}
} // namespace

template <class Derived, class Protocol, class Packet>
SerialDiveHost<Derived, Protocol, Packet>::SerialDiveHost(Clock clock) : ProtocolHost(std::move(clock))
{
}

template <class Derived, class Protocol, class Packet>
SerialDiveHost<Derived, Protocol, Packet>::~SerialDiveHost()
{
    // The call is qualified, so this class's release runs, dropping the layer before the base
    // releases the port.
    SerialDiveHost::releasePort();
}

template <class Derived, class Protocol, class Packet>
void SerialDiveHost<Derived, Protocol, Packet>::initForPort(const std::shared_ptr<IPort>& port)
{
    ProtocolHost::initForPort(port);
    // If the top of the stack is another type, the cast yields null, so m_protocol stays empty and
    // poll routes nothing.
    auto layer = port ? std::dynamic_pointer_cast<Protocol>(topOfStack(port)) : nullptr;
    if (port && !layer)
        TLOG_ERROR("%s: the top of the stack is not %s", Derived::kName, Derived::kLayerText);
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_protocol = std::move(layer);
    }
    TLOG_DEBUG("%s: initialized for port %p", Derived::kName, static_cast<void*>(port.get()));
}

template <class Derived, class Protocol, class Packet>
void SerialDiveHost<Derived, Protocol, Packet>::releasePort()
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_protocol.reset();
    }
    ProtocolHost::releasePort();
}

template <class Derived, class Protocol, class Packet>
std::shared_ptr<Protocol> SerialDiveHost<Derived, Protocol, Packet>::getProtocol() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_protocol;
}

template <class Derived, class Protocol, class Packet>
int32_t SerialDiveHost<Derived, Protocol, Packet>::poll(unsigned int)
{
    std::shared_ptr<IPort> port = getPort();
    // With no port set, -3 is returned before any read.
    if (!port)
        return -3;
    // A port whose read failed is gone; what it gave before is still routed.
    const bool alive = port->poll();
    {
        // The local shared_ptr keeps the layer alive for the whole loop, even if releasePort
        // resets m_protocol while a handler runs.
        if (std::shared_ptr<Protocol> layer = getProtocol()) {
            Packet packet;
            bool routed = false;
            // Records are routed oldest first, including every record queued by the time the read
            // ended.
            while (layer->getReceivedPacket(packet)) {
                routePacket(packet);
                routed = true;
            }
            // packet still holds the last record as its handler left it, because handlers get the
            // record by reference.
            if (routed)
                endOfBurst(packet);
        }
    }
    // A failed read still returns -3, but only after routing; touchActivity is reached only after
    // a good read.
    if (!alive)
        return -3;
    touchActivity();
    return 0;
}

template <class Derived, class Protocol, class Packet>
bool SerialDiveHost<Derived, Protocol, Packet>::waitReadable(unsigned timeoutMs)
{
    std::shared_ptr<IPort> port = getPort();
    return port && port->waitReadable(-1, timeoutMs);
}

template <class Derived, class Protocol, class Packet>
void SerialDiveHost<Derived, Protocol, Packet>::endOfBurst(Packet& /*last*/)
{
}

template <class Derived, class Protocol, class Packet>
bool SerialDiveHost<Derived, Protocol, Packet>::routePacket(Packet& packet)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const uint8_t id = Derived::routeId(packet);
    auto it = m_handlers.find(id);
    if (it == m_handlers.end()) {
        TLOG_DEBUG("%s: Cannot find handler for packet with id %d", Derived::kName, id);
        return false;
    }
    // A copy: the handler may remove itself.
    Handler handler = it->second;
    // m_lock stays held during the call. weak_from_this().lock() gives an empty pointer when the
    // host is not owned by a shared_ptr.
    return handler.function(handler.user, packet, this->weak_from_this().lock());
}

template <class Derived, class Protocol, class Packet>
void SerialDiveHost<Derived, Protocol, Packet>::addHandler(uint8_t id, HandlerFunction function, void* user)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // emplace keeps the existing entry when the id is already registered.
    m_handlers.emplace(id, Handler{std::move(function), user});
}

template <class Derived, class Protocol, class Packet>
void SerialDiveHost<Derived, Protocol, Packet>::removeHandler(uint8_t id)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Erasing an id that has no handler does nothing.
    m_handlers.erase(id);
}

// The explicit instantiations let the template members live in this file; the RUZ one matches the
// extern declaration in RuzHost.h.
template class SerialDiveHost<CspHost, CspProtocol, CspPacket>;
template class SerialDiveHost<RuzHost, RuzProtocol, RuzPacket>;

} // namespace Vuduzudad
