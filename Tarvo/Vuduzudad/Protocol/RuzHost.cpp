#include "Tarvo/Vuduzudad/Protocol/RuzHost.h"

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

RuzHost::RuzHost(Clock clock) : ProtocolHost(std::move(clock)) {}

RuzHost::~RuzHost()
{
    RuzHost::releasePort();
}

void RuzHost::initForPort(const std::shared_ptr<IPort>& port)
{
    ProtocolHost::initForPort(port);
    auto layer = port ? std::dynamic_pointer_cast<RuzProtocol>(topOfStack(port)) : nullptr;
    if (port && !layer)
        TLOG_ERROR("RuzHost: the top of the stack is not an RUZ layer");
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_protocol = std::move(layer);
    }
    TLOG_DEBUG("RuzHost: initialized for port %p", static_cast<void*>(port.get()));
}

void RuzHost::releasePort()
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_protocol.reset();
    }
    ProtocolHost::releasePort();
}

std::shared_ptr<RuzProtocol> RuzHost::getProtocol() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_protocol;
}

int32_t RuzHost::poll(unsigned int)
{
    std::shared_ptr<IPort> port = getPort();
    if (!port)
        return -3;
    if (port->poll()) {
        if (std::shared_ptr<RuzProtocol> layer = getProtocol()) {
            RuzPacket packet;
            bool routed = false;
            while (layer->getReceivedPacket(packet)) {
                routePacket(packet);
                routed = true;
            }
            if (routed) {
                // Closes the burst this poll collected: a task that ends on a
                // short count (the profile read) ends on this record.
                packet.count = 0;
                packet.data[0] = packet.command;
                routePacket(packet);
            }
        }
    }
    touchActivity();
    return 0;
}

bool RuzHost::routePacket(RuzPacket& packet)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto it = m_handlers.find(packet.command);
    if (it == m_handlers.end()) {
        TLOG_DEBUG("RuzHost: Cannot find handler for packet with id %d", packet.command);
        return false;
    }
    // A copy: the handler may remove itself.
    Handler handler = it->second;
    return handler.function(handler.user, packet, weak_from_this().lock());
}

void RuzHost::addHandler(uint8_t id, HandlerFunction function, void* user)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_handlers.emplace(id, Handler{std::move(function), user});
}

void RuzHost::removeHandler(uint8_t id)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_handlers.erase(id);
}

} // namespace Vuduzudad
