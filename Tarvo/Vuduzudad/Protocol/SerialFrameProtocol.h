#pragma once

#include <cstdint>

#include "Tarvo/Vuduzudad/Protocol/ProtocolBase.h"
#include "Tarvo/Vuduzudad/Protocol/SerialFrameCodec.h"

namespace Vuduzudad {

// Key "SerialFrame": byte-stuffed frames between 0x7E flags. Takes no lock:
// transmission keeps no state, and only the polling thread receives.
class SerialFrameProtocol : public ProtocolBase {
public:
    explicit SerialFrameProtocol(unsigned maxFrameSize = 1024);

    // -1 with ERROR for an empty packet, a missing lower layer or a failing
    // lower layer; else 0.
    int32_t transmitPacket(ProtocolPacket* packet) override;
    // Each complete frame goes up as one packet; -1 for an empty packet.
    int32_t receivePacket(ProtocolPacket* packet) override;

private:
    unsigned m_maxFrameSize;
    SerialFrameDecoder m_decoder;
};

// Key "FixedFrame": 0x7A, length, up to 60 data bytes, CRC-16. Each frame is
// delivered on its own; the layer does not join frames into messages.
class FixedFrameProtocol : public ProtocolBase {
public:
    explicit FixedFrameProtocol(unsigned maxFrameSize = 64);

    // Sends the packet in frames of at most 60 bytes; 0 (the lower layer's
    // results are not examined), -1 without a lower layer.
    int32_t transmitPacket(ProtocolPacket* packet) override;
    // Frames with a wrong checksum are dropped with ERROR; always 0 with an
    // upper layer.
    int32_t receivePacket(ProtocolPacket* packet) override;

private:
    FixedFrameDecoder m_decoder;
};

// Key "BleFrame": no framing; a message goes down in chunks of at most the
// maximum frame size (20 as registered), and received bytes go up unchanged
// for the serial frame layer above to reassemble.
class BleFrameProtocol : public ProtocolBase {
public:
    // Larger frames than this are not BLE packets.
    static constexpr unsigned kMaxFrameSizeLimit = 1024;

    explicit BleFrameProtocol(unsigned maxFrameSize = 20);

    // Throws Tarvo::AssertException when the maximum frame size is not below
    // kMaxFrameSizeLimit (or is 0, which could never make progress).
    int32_t transmitPacket(ProtocolPacket* packet) override;
    int32_t receivePacket(ProtocolPacket* packet) override;
    void resetReceive() override;

private:
    unsigned mMaxFrameSize;
};

// Key "CRC32Protocol": a 4-byte little-endian CRC-32 after each message. No
// state between calls.
class CRC32Protocol : public ProtocolBase {
public:
    CRC32Protocol();

    // Appends the CRC-32 of the unread bytes to the packet and passes that
    // same packet down; -1 for an empty packet.
    int32_t transmitPacket(ProtocolPacket* packet) override;
    // Passes the message without its trailer up when the CRC matches; a bad
    // CRC is dropped silently (0); -1 for 4 bytes or fewer.
    int32_t receivePacket(ProtocolPacket* packet) override;
};

} // namespace Vuduzudad
