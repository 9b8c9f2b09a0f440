#pragma once

#include <cstdint>
#include <mutex>

#include "Tarvo/Vuduzudad/Protocol/ProtocolBase.h"
#include "Tarvo/Vuduzudad/Protocol/UsbFrameCodec.h"

namespace Vuduzudad {

// Key "UsbFrame": cuts each message into CRC-16 protected frames of at most
// 54 data bytes (one HID report each) and reassembles received frames.
//
// Threads: transmission (a task's thread) and reception (the poll thread)
// share one recursive lock, held for a whole outgoing message and for each
// received chunk; recursive because the layer above may reset this one from
// inside a delivery.
class UsbFrameProtocol : public ProtocolBase {
public:
    explicit UsbFrameProtocol(unsigned maxFrameSize = 64);

    // Sends the packet's stored bytes as frames; 0, the first non-zero result
    // of the lower layer, or -1 without a lower layer or for a message too
    // long to number its frames.
    int32_t transmitPacket(ProtocolPacket* packet) override;
    // Consumes received bytes; each complete message goes up as one packet.
    // 0, or -1 without an upper layer.
    int32_t receivePacket(ProtocolPacket* packet) override;
    // Abandons a partly received message and resets the layer below.
    void resetReceive() override;

private:
    std::recursive_mutex m_lock;
    UsbFrameDecoder m_decoder;
};

} // namespace Vuduzudad
