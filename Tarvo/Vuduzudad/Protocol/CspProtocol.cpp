#include "Tarvo/Vuduzudad/Protocol/CspProtocol.h"

#include "Tarvo/Common/Logging.h"

namespace Vuduzudad {

CspProtocol::CspProtocol() : ProtocolBase("CSP") {}

int32_t CspProtocol::transmitPacket(CspPacket* packet)
{
    if (packet == nullptr)
        return -1;
    const std::vector<uint8_t> frame = encodeCspFrame(*packet);
    ProtocolPacket out(frame.data(), static_cast<unsigned>(frame.size()));
    return sendDown(&out);
}

int32_t CspProtocol::transmitPacket(ProtocolPacket*)
{
    return -1;
}

int32_t CspProtocol::receivePacket(ProtocolPacket* packet)
{
    if (packet == nullptr)
        return 0;
    while (packet->hasData())
        addData(packet->get());
    return 0;
}

void CspProtocol::resetReceive()
{
    std::lock_guard<std::mutex> guard(m_receiveLock);
    m_receiver.reset();
}

void CspProtocol::addData(unsigned char byte)
{
    std::lock_guard<std::mutex> guard(m_receiveLock);
    if (!m_receiver.addData(byte, m_completed))
        return;
    if (m_queue.size() >= kMaxQueuedPackets) {
        TLOG_ERROR("CSP: receive queue full, oldest frame dropped");
        m_queue.pop_front();
    }
    m_queue.push_back(m_completed);
}

bool CspProtocol::getReceivedPacket(CspPacket& packet)
{
    std::lock_guard<std::mutex> guard(m_receiveLock);
    if (m_queue.empty())
        return false;
    packet = m_queue.front();
    m_queue.pop_front();
    return true;
}

} // namespace Vuduzudad
