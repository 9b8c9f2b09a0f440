#include "Tarvo/Vuduzudad/Protocol/RuzProtocol.h"

#include <chrono>
#include <thread>

namespace Vuduzudad {

RuzProtocol::RuzProtocol()
    : SerialDiveLayer("RUZProt", kMaxQueuedFrames),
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

void RuzProtocol::addData(unsigned char byte)
{
    RuzFrameReceiver::Result result;
    {
        std::lock_guard<std::mutex> guard(m_receiveLock);
        result = m_receiver.addData(byte, m_completed);
        if (result == RuzFrameReceiver::DELIVERED) {
            if (!queueCompleted())
                ++m_lostFrames;
        } else if (result == RuzFrameReceiver::DROPPED) {
            ++m_lostFrames;
        }
    }
    if (result != RuzFrameReceiver::NONE)
        m_sleep(kFramePauseMs);
}

} // namespace Vuduzudad
