/*
 * Frames outgoing messages for four link layers and passes received messages upward. Each
 * transmitPacket copies the packet's unread bytes through the file-local helper and sends one or
 * more new packets down. The serial and fixed-frame layers keep a decoder member that
 * receivePacket feeds with each received chunk. The decoder hands every complete frame to a
 * callback, which wraps it in a fresh packet for the layer above. The chunking and CRC-32 layers
 * keep no state between calls.
 */
#include "Tarvo/Vuduzudad/Protocol/SerialFrameProtocol.h"

#include <algorithm>
#include <vector>

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Vuduzudad/Protocol/Crc.h"

namespace Vuduzudad {

namespace {

// The unread bytes of a packet.
std::vector<uint8_t> unread(ProtocolPacket* packet)
{
    // An empty packet returns an empty vector without asking for a data pointer. Otherwise it
    // copies exactly getDataAvailable bytes, starting from getDataPtr(0).
    const unsigned available = packet->getDataAvailable();
    if (available == 0)
        return {};
    const uint8_t* data = packet->getDataPtr(0);
    return std::vector<uint8_t>(data, data + available);
}

} // namespace

SerialFrameProtocol::SerialFrameProtocol(unsigned maxFrameSize)
    : ProtocolBase("SerialFrame")
    , m_maxFrameSize(maxFrameSize)
    , m_decoder(maxFrameSize)
{
}

int32_t SerialFrameProtocol::transmitPacket(ProtocolPacket* packet)
{
    if (!packet->hasData()) {
        TLOG_ERROR("%s: empty packet", getLayerName().c_str());
        return -1;
    }
    // The read position is rewound before copying, so bytes already consumed by an earlier read
    // are framed as well.
    packet->resetRead();
    const std::vector<uint8_t> payload = unread(packet);
    const std::vector<uint8_t> frame = encodeSerialFrame(payload.data(), payload.size());
    // The frame may be longer than m_maxFrameSize once bytes are stuffed. The capacity takes the
    // larger of the two so the whole frame fits in the packet.
    ProtocolPacket out(std::max<unsigned>(m_maxFrameSize, static_cast<unsigned>(frame.size())));
    out.put(frame.data(), static_cast<unsigned>(frame.size()));
    const int32_t result = sendDown(&out);
    // Any non-zero result from below becomes -1, so the caller never sees the lower layer's own
    // code.
    if (result != 0) {
        TLOG_ERROR("%s: lower layer returned %d", getLayerName().c_str(), result);
        return -1;
    }
    return 0;
}

int32_t SerialFrameProtocol::receivePacket(ProtocolPacket* packet)
{
    if (!packet->hasData()) {
        TLOG_ERROR("%s: empty packet", getLayerName().c_str());
        return -1;
    }
    const std::vector<uint8_t> bytes = unread(packet);
    int32_t result = 0;
    // One chunk may complete several frames, or none. A failing upper layer sets the result to -1
    // but does not stop the frames that follow from going up.
    m_decoder.feed(bytes.data(), bytes.size(), [&](std::vector<uint8_t>& frame) {
        ProtocolPacket up(frame.data(), static_cast<unsigned>(frame.size()));
        if (sendUp(&up) != 0)
            result = -1;
    });
    return result;
}

FixedFrameProtocol::FixedFrameProtocol(unsigned maxFrameSize)
    : ProtocolBase("FixedFrame")
    , m_decoder(maxFrameSize)
{
}

int32_t FixedFrameProtocol::transmitPacket(ProtocolPacket* packet)
{
    if (!getLowerLayer()) {
        TLOG_ERROR("%s: missing lower layer", getLayerName().c_str());
        return -1;
    }
    packet->resetRead();
    const std::vector<uint8_t> payload = unread(packet);
    // The results of sendDown are discarded, so a failure partway still returns 0 and the later
    // frames are still sent.
    for (const auto& frame : encodeFixedFrames(payload.data(), payload.size())) {
        ProtocolPacket out(frame.data(), static_cast<unsigned>(frame.size()));
        sendDown(&out);
    }
    return 0;
}

int32_t FixedFrameProtocol::receivePacket(ProtocolPacket* packet)
{
    if (!getUpperLayer()) {
        TLOG_ERROR("%s: missing upper layer", getLayerName().c_str());
        return -1;
    }
    const std::vector<uint8_t> bytes = unread(packet);
    m_decoder.feed(bytes.data(), bytes.size(), [&](std::vector<uint8_t>& frame) {
        ProtocolPacket up(frame.data(), static_cast<unsigned>(frame.size()));
        sendUp(&up);
    });
    return 0;
}

BleFrameProtocol::BleFrameProtocol(unsigned maxFrameSize)
    : ProtocolBase("BleFrame")
    , mMaxFrameSize(maxFrameSize)
{
}

int32_t BleFrameProtocol::transmitPacket(ProtocolPacket* packet)
{
    // A size of 0 would leave the offset stuck at 0 and loop forever. The check runs on every
    // transmit, not in the constructor.
    if (mMaxFrameSize >= kMaxFrameSizeLimit || mMaxFrameSize == 0)
        throw Tarvo::AssertException("mMaxFrameSize < 1024");
    if (!getLowerLayer()) {
        TLOG_ERROR("%s: missing lower layer", getLayerName().c_str());
        return -1;
    }
    packet->resetRead();
    const std::vector<uint8_t> payload = unread(packet);
    int32_t result = 0;
    // Example with a maximum of 20 and a 45-byte payload: chunks of 20, 20 and 5 bytes. The loop
    // stops after the first non-zero result, which is returned. An empty payload sends nothing and
    // returns 0.
    for (std::size_t offset = 0; offset < payload.size() && result == 0; offset += mMaxFrameSize) {
        const std::size_t length = std::min<std::size_t>(mMaxFrameSize, payload.size() - offset);
        ProtocolPacket out(payload.data() + offset, static_cast<unsigned>(length));
        result = sendDown(&out);
    }
    return result;
}

int32_t BleFrameProtocol::receivePacket(ProtocolPacket* packet)
{
    return sendUp(packet);
}

void BleFrameProtocol::resetReceive()
{
    // The layer has no receive state of its own, so a reset only passes down.
    if (auto lower = getLowerLayer())
        lower->resetReceive();
}

CRC32Protocol::CRC32Protocol()
    : ProtocolBase("CRC32Protocol")
{
}

int32_t CRC32Protocol::transmitPacket(ProtocolPacket* packet)
{
    if (!packet->hasData()) {
        TLOG_ERROR("%s: empty packet", getLayerName().c_str());
        return -1;
    }
    // The packet is not rewound here, so the CRC covers only the bytes not yet read.
    const std::vector<uint8_t> body = unread(packet);
    const uint32_t crc = crc32(body.data(), body.size());
    // The low byte goes first. Example: CRC 0x11223344 appends 0x44, 0x33, 0x22, 0x11.
    for (int shift = 0; shift < 32; shift += 8)
        packet->put(static_cast<unsigned char>(crc >> shift));
    return sendDown(packet);
}

int32_t CRC32Protocol::receivePacket(ProtocolPacket* packet)
{
    if (!getUpperLayer()) {
        TLOG_ERROR("%s: missing upper layer", getLayerName().c_str());
        return -1;
    }
    std::vector<uint8_t> bytes = unread(packet);
    // stripCrc32Trailer is handed the copy and, on Ok, leaves it as the message without the
    // trailer. That copy is what goes up.
    switch (stripCrc32Trailer(bytes)) {
    case Crc32Check::TooShort:
        TLOG_ERROR("%s: too short packet", getLayerName().c_str());
        return -1;
    case Crc32Check::Mismatch:
        // A damaged message is dropped without an error, so the lower layer does not treat it as a
        // failure.
        return 0;
    case Crc32Check::Ok:
        break;
    }
    ProtocolPacket up(bytes.data(), static_cast<unsigned>(bytes.size()));
    return sendUp(&up);
}

} // namespace Vuduzudad
