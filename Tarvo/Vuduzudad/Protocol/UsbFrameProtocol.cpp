/*
 * Adapts the USB frame codec to the protocol stack. Transmission frames a packet's stored bytes
 * and sends each frame down. Reception feeds chunks to the decoder, and each complete message goes
 * up. A single recursive lock serialises both paths and the decoder reset.
 */
#include "Tarvo/Vuduzudad/Protocol/UsbFrameProtocol.h"

#include <vector>

#include "Tarvo/Common/Logging.h"

namespace Vuduzudad {

UsbFrameProtocol::UsbFrameProtocol(unsigned maxFrameSize)
    : ProtocolBase("UsbFrame")
    , m_decoder(maxFrameSize)
{
}

int32_t UsbFrameProtocol::transmitPacket(ProtocolPacket* packet)
{
    if (!getLowerLayer()) {
        TLOG_ERROR("%s: missing lower layer", getLayerName().c_str());
        return -1;
    }
    // The stored bytes make the message. The reserved capacity may be larger
    // than what was put in, and framing it would send stray bytes.
    packet->resetRead();
    const unsigned size = packet->getStoredSize();
    // With 0 stored bytes the pointer stays null. encodeUsbFrames then returns no frames, nothing
    // is sent, and the call returns 0.
    const uint8_t* data = size > 0 ? packet->getDataPtr(0) : nullptr;
    if (size > kUsbFrameMaxMessage) {
        TLOG_ERROR("UsbFrameProtocol: message of %u bytes is too long", size);
        return -1;
    }
    const auto frames = encodeUsbFrames(data, size);
    // The lock is held from the first frame to the last, so two messages sent through this layer
    // never interleave their frames.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    int32_t result = 0;
    for (const auto& frame : frames) {
        ProtocolPacket out(frame.data(), static_cast<unsigned>(frame.size()));
        result = sendDown(&out);
        if (result != 0)
            break;
    }
    return result;
}

int32_t UsbFrameProtocol::receivePacket(ProtocolPacket* packet)
{
    if (!getUpperLayer()) {
        TLOG_ERROR("%s: missing upper layer", getLayerName().c_str());
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const unsigned available = packet->getDataAvailable();
    if (available == 0)
        return 0;
    const uint8_t* data = packet->getDataPtr(0);
    int32_t result = 0;
    // result ends as the last non-zero sendUp result seen in this chunk. Deliveries after a
    // failure still take place.
    m_decoder.feed(data, available, [&](std::vector<uint8_t>& message) {
        ProtocolPacket up(message.data(), static_cast<unsigned>(message.size()));
        const int32_t r = sendUp(&up);
        if (r != 0)
            result = r;
    });
    return result;
}

void UsbFrameProtocol::resetReceive()
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_decoder.reset();
    }
    // The lower layer is reset after the guard's scope has closed, so this layer's lock is no
    // longer held.
    if (auto lower = getLowerLayer())
        lower->resetReceive();
}

} // namespace Vuduzudad
