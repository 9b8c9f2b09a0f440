#pragma once

#include "Tarvo/Vuduzudad/Protocol/CspPacket.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolBase.h"

#include <deque>
#include <mutex>

namespace Vuduzudad {

// The CSP message layer ("CSP"), directly on a serial port. Sends one
// record as one frame; reassembles received frames byte by byte (across
// reads) and queues every frame with a good checksum until the host takes
// it. Damaged frames vanish silently: the waiting task re-sends.
//
// Threads: transmit on the sending task's thread, receive on the polling
// thread (the same task thread in practice); the queue has its own lock.
class CspProtocol : public ProtocolBase {
public:
    // Frames the host has not taken yet; beyond this the oldest goes.
    static constexpr size_t kMaxQueuedPackets = 64;

    CspProtocol();

    // Sends one frame; the lower layer's result, or -1 without one.
    int32_t transmitPacket(CspPacket* packet);
    // Raw bytes cannot go down through this layer: -1.
    int32_t transmitPacket(ProtocolPacket* packet) override;
    // Consumes the received bytes; always 0.
    int32_t receivePacket(ProtocolPacket* packet) override;
    void resetReceive() override;

    // Moves the oldest received record into `packet`; false when none.
    bool getReceivedPacket(CspPacket& packet);
    // One received byte into the frame being reassembled.
    void addData(unsigned char byte);

private:
    std::mutex m_receiveLock; // receive state and queue
    CspFrameReceiver m_receiver;
    CspPacket m_completed;
    std::deque<CspPacket> m_queue;
};

} // namespace Vuduzudad
