/*
 * Stores a layer's upper and lower links and forwards packets to them. The getters return a
 * shared_ptr copy taken under m_linkLock, so a neighbour stays alive through a forwarded call even
 * if the device manager unlinks it meanwhile.
 */
#include "Tarvo/Vuduzudad/Protocol/ProtocolBase.h"

#include "Tarvo/Common/Logging.h"

namespace Vuduzudad {

void ProtocolBase::setUpperLayer(std::shared_ptr<ProtocolBase> upper)
{
    std::lock_guard<std::mutex> guard(m_linkLock);
    m_upper = std::move(upper);
}

void ProtocolBase::setLowerLayer(std::shared_ptr<ProtocolBase> lower)
{
    std::lock_guard<std::mutex> guard(m_linkLock);
    m_lower = std::move(lower);
}

std::shared_ptr<ProtocolBase> ProtocolBase::getUpperLayer() const
{
    std::lock_guard<std::mutex> guard(m_linkLock);
    return m_upper;
}

std::shared_ptr<ProtocolBase> ProtocolBase::getLowerLayer() const
{
    std::lock_guard<std::mutex> guard(m_linkLock);
    return m_lower;
}

int32_t ProtocolBase::sendDown(ProtocolPacket* packet)
{
    // The link is copied and the lock released before the call, so the lower layer's
    // transmitPacket runs without this layer's non-recursive link lock held.
    std::shared_ptr<ProtocolBase> lower = getLowerLayer();
    if (!lower) {
        TLOG_ERROR("%s: missing lower layer", m_name.c_str());
        return -1;
    }
    return lower->transmitPacket(packet);
}

int32_t ProtocolBase::sendUp(ProtocolPacket* packet)
{
    // Mirrors sendDown for the receive path, calling the upper layer's receivePacket.
    std::shared_ptr<ProtocolBase> upper = getUpperLayer();
    if (!upper) {
        TLOG_ERROR("%s: missing upper layer", m_name.c_str());
        return -1;
    }
    return upper->receivePacket(packet);
}

} // namespace Vuduzudad
