#include "Tarvo/Vuduzudad/Protocol/CspProtocol.h"

namespace Vuduzudad {

CspProtocol::CspProtocol() : SerialDiveLayer("CSP") {}

int32_t CspProtocol::transmitPacket(CspPacket* packet)
{
    if (packet == nullptr)
        return -1;
    const std::vector<uint8_t> frame = encodeCspFrame(*packet);
    // The device answers the request it is given: an answer begun before it
    // and never finished would swallow the new answer's first bytes.
    beginRequest();
    ProtocolPacket out(frame.data(), static_cast<unsigned>(frame.size()));
    return sendDown(&out);
}

void CspProtocol::addData(unsigned char byte)
{
    std::lock_guard<std::mutex> guard(m_receiveLock);
    const bool complete = m_receiver.addData(byte, m_completed);
    countByte(complete);
    if (complete)
        queueCompleted();
}

} // namespace Vuduzudad
