/*
 * Implements the CSP host. initForPort walks from the port up through its upper layers and keeps
 * the top one if it is a CspProtocol. poll drains that layer's queue of complete packets and hands
 * each one to the handler registered for its id. One recursive mutex guards the layer pointer and
 * the handler map, so a handler that runs under it may add or remove handlers.
 */
#include "Tarvo/Vuduzudad/Protocol/CspHost.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Vuduzudad/Port/IPort.h"

namespace Vuduzudad {

namespace {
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

CspHost::CspHost(Clock clock) : ProtocolHost(std::move(clock)) {}

CspHost::~CspHost()
{
    // The qualified call runs this class's release directly rather than through the virtual table
    // during destruction.
    CspHost::releasePort();
}

void CspHost::initForPort(const std::shared_ptr<IPort>& port)
{
    ProtocolHost::initForPort(port);
    // A null port leaves m_protocol empty and logs no error.
    auto layer = port ? std::dynamic_pointer_cast<CspProtocol>(topOfStack(port)) : nullptr;
    if (port && !layer)
        TLOG_ERROR("CspHost: the top of the stack is not a CSP layer");
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_protocol = std::move(layer);
    }
    TLOG_DEBUG("CspHost: initialized for port %p", static_cast<void*>(port.get()));
}

void CspHost::releasePort()
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // The layer is cleared first, so getProtocol returns null before the base class lets go of
        // the port.
        m_protocol.reset();
    }
    ProtocolHost::releasePort();
}

std::shared_ptr<CspProtocol> CspHost::getProtocol() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_protocol;
}

int32_t CspHost::poll(unsigned int)
{
    std::shared_ptr<IPort> port = getPort();
    // Returns -3 without a port, otherwise 0 whether or not a packet was handled.
    if (!port)
        return -3;
    if (port->poll()) {
        // The copied pointer keeps the layer alive while it is being drained, even if releasePort
        // runs meanwhile.
        if (std::shared_ptr<CspProtocol> layer = getProtocol()) {
            CspPacket packet;
            // Every queued packet is routed in a single poll.
            while (layer->getReceivedPacket(packet))
                routePacket(packet);
        }
    }
    // Activity is recorded on every poll that has a port, even when nothing arrived.
    touchActivity();
    return 0;
}

bool CspHost::routePacket(CspPacket& packet)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto it = m_handlers.find(packet.id);
    if (it == m_handlers.end()) {
        TLOG_DEBUG("CspHost: Cannot find handler for packet with id %d", packet.id);
        return false;
    }
    // A copy: the handler may remove itself.
    Handler handler = it->second;
    // The handler runs with the lock still held, which the recursive mutex allows. weak_from_this
    // gives null if no shared_ptr owns the host.
    return handler.function(handler.user, packet, weak_from_this().lock());
}

void CspHost::addHandler(uint8_t id, HandlerFunction function, void* user)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // emplace keeps an existing handler, so a second registration for the same id is ignored.
    m_handlers.emplace(id, Handler{std::move(function), user});
}

void CspHost::removeHandler(uint8_t id)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_handlers.erase(id);
}

} // namespace Vuduzudad
