#include "Tarvo/Vuduzudad/Protocol/RuzProtocol.h"

#include "Tarvo/Common/Logging.h"

#include <chrono>
#include <thread>

namespace Vuduzudad {

RuzProtocol::RuzProtocol()
    : ProtocolBase("RUZProt"),
      m_sleep([](unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); })
{
}

int32_t RuzProtocol::transmitPacket(RuzPacket* packet)
{
    if (packet == nullptr)
        return -1;
    std::vector<uint8_t> frame;
    if (!encodeRuzFrame(*packet, frame))
        return -1;
    ProtocolPacket out(frame.data(), static_cast<unsigned>(frame.size()));
    return sendDown(&out);
}

int32_t RuzProtocol::transmitPacket(ProtocolPacket*)
{
    return -1;
}

int32_t RuzProtocol::receivePacket(ProtocolPacket* packet)
{
    if (packet == nullptr)
        return 0;
    while (packet->hasData())
        addData(packet->get());
    return 0;
}

void RuzProtocol::resetReceive()
{
    std::lock_guard<std::mutex> guard(m_receiveLock);
    m_receiver.reset();
}

void RuzProtocol::addData(unsigned char byte)
{
    RuzFrameReceiver::Result result;
    {
        std::lock_guard<std::mutex> guard(m_receiveLock);
        result = m_receiver.addData(byte, m_completed);
        if (result == RuzFrameReceiver::DELIVERED) {
            if (m_queue.size() >= kMaxQueuedPackets) {
                TLOG_ERROR("RUZProt: receive queue full, oldest frame dropped");
                m_queue.pop_front();
                ++m_lostFrames;
            }
            m_queue.push_back(m_completed);
        } else if (result == RuzFrameReceiver::DROPPED) {
            ++m_lostFrames;
        }
    }
    if (result != RuzFrameReceiver::NONE)
        m_sleep(kFramePauseMs);
}

bool RuzProtocol::getReceivedPacket(RuzPacket& packet)
{
    std::lock_guard<std::mutex> guard(m_receiveLock);
    if (m_queue.empty())
        return false;
    packet = m_queue.front();
    m_queue.pop_front();
    return true;
}

} // namespace Vuduzudad
