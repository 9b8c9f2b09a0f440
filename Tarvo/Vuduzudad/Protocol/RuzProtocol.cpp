/*
 * Sends encoded RUZ requests down the stack and feeds each received byte, under m_receiveLock, to
 * the RuzFrameReceiver. Good records are queued for the host, while damaged or evicted ones are
 * counted in m_lostFrames.
 */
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
    // As on the CSP line: what was left of an unfinished answer belongs to
    // no request from here on.
    beginRequest();
    // The encoded bytes leave as one packet, and sendDown's result is returned.
    ProtocolPacket out(frame.data(), static_cast<unsigned>(frame.size()));
    return sendDown(&out);
}

bool RuzProtocol::takeByte(unsigned char byte)
{
    std::lock_guard<std::mutex> guard(m_receiveLock);
    const RuzFrameReceiver::Result result = m_receiver.addData(byte, m_completed);
    countByte(result == RuzFrameReceiver::DELIVERED);
    if (result == RuzFrameReceiver::DELIVERED) {
        // A frame pushed out of a full queue counts as lost, the same as a damaged one.
        if (!queueCompleted())
            ++m_lostFrames;
    } else if (result == RuzFrameReceiver::DROPPED) {
        ++m_lostFrames;
    }
    return result != RuzFrameReceiver::NONE;
}

bool RuzProtocol::frameUnfinished()
{
    std::lock_guard<std::mutex> guard(m_receiveLock);
    return m_receiver.inFrame();
}

void RuzProtocol::addData(unsigned char byte)
{
    // takeByte has released the lock before this pause, so the host can take queued frames
    // meanwhile.
    if (takeByte(byte))
        m_sleep(kFramePauseMs);
}

int32_t RuzProtocol::receivePacket(ProtocolPacket* packet)
{
    if (packet == nullptr)
        return 0;
    while (packet->hasData()) {
        // Within one chunk, the pause comes only after a frame that ends the chunk; a frame
        // followed by more bytes of the same chunk lets reception go on at once.
        if (takeByte(packet->get()) && !packet->hasData())
            m_sleep(kFramePauseMs);
    }
    return 0;
}

} // namespace Vuduzudad
