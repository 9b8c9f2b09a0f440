/*
 * Parses incoming stream bytes into DIZ messages through m_receiver, drops echoes whose low two
 * flag bits match the own flag, and keeps the rest in a bounded queue that hasReceivedPackets and
 * getReceivedPacket drain. The transmit side stamps the connection id, DIZ_FLAG_PC and, when
 * asked, a packet number, then serializes and hands the wire bytes to the lower layer.
 * Acknowledgements and error replies copy the request's class, sub-id and packet number, so they
 * bypass numbering. m_lock covers the receiver and the queue; resetReceive holds it only for the
 * receiver reset.
 */
#include "Tarvo/Vuduzudad/Protocol/DizProtocol.h"

#include <vector>

#include "Tarvo/Common/Logging.h"

namespace Vuduzudad {

DizProtocol::DizProtocol()
    : ProtocolBase("DIZ")
{
}

void DizProtocol::debugHeader(const DizHeader& header)
{
    // Returning early avoids building the flag and name strings when TRACE is off.
    if (!Tarvo::isLogLevelEnabled(LOG_TRACE))
        return;
    TLOG_TRACE("DizHeader:");
    TLOG_TRACE("Flags: 0x%02x ( %s)", header.flags, dizFlagsText(header.flags).c_str());
    TLOG_TRACE("Errorflags: 0x%02x ( %s)", header.errorFlags, dizErrorFlagsText(header.errorFlags).c_str());
    TLOG_TRACE("PacketNumber: 0x%02x", header.packetNumber);
    TLOG_TRACE("ConnectionId: %d", header.connectionId);
    TLOG_TRACE("Id: 0x%02x, subId: 0x%02x (%s)", header.id, header.subId,
               dizMessageName(header.id, header.subId).c_str());
    TLOG_TRACE("Data size: %d bytes", static_cast<int>(header.dataSize));
}

int32_t DizProtocol::receivePacket(ProtocolPacket* packet)
{
    // The feed callbacks run under this lock on the same thread, so processPacket's queue push and
    // the error path's resetReceive, which locks again, need the mutex to be recursive.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const unsigned available = packet->getDataAvailable();
    TLOG_TRACE("DizProtocol:receivePacket, %d bytes", static_cast<int>(available));
    if (available == 0)
        return 0;
    // The packet belongs to the caller and is not changed while we parse.
    const uint8_t* data = packet->getDataPtr(0);
    // One chunk can yield no message, one message or several; a partly received message stays in
    // m_receiver until the next call.
    m_receiver.feed(
        data, available, [this](DizPacket& message) { processPacket(message); },
        [this](uint32_t size) {
            TLOG_ERROR("DizProtocol: received packet has invalid data size in header, ignoring %d bytes.",
                       static_cast<int>(size));
            // The receiver has already reset itself; this also resets every layer below so they
            // drop their partial frames too.
            resetReceive();
        },
        [](const DizHeader& header) { debugHeader(header); });
    // Reports 0 even after an invalid header size.
    return 0;
}

void DizProtocol::processPacket(const DizPacket& packet)
{
    TLOG_TRACE("DizProtocol: processPacket");
    // Masking with 3 keeps only PC and DEVICE. With the own flag PC (1), flags 0x05 give 1 and are
    // dropped as an echo, while a device reply with 0x0A gives 2 and is kept.
    if ((packet.header.flags & 3) == getOwnFlag()) {
        TLOG_DEBUG("DizProtocol: Packet is from us, ignoring");
        return;
    }
    // The oldest message is dropped before the push, so the queue never holds more than
    // kMaxReceivedQueue messages.
    if (m_queue.size() >= kMaxReceivedQueue) {
        TLOG_ERROR("DizProtocol: received queue full (%u messages), dropping the oldest",
                   static_cast<unsigned>(m_queue.size()));
        m_queue.pop_front();
    }
    // Copies the whole message, including its full data area.
    m_queue.push_back(packet);
}

bool DizProtocol::hasReceivedPackets()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return !m_queue.empty();
}

bool DizProtocol::getReceivedPacket(DizPacket& packet)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_queue.empty())
        return false;
    packet = m_queue.front();
    m_queue.pop_front();
    return true;
}

// When called from the error callback, receivePacket still holds m_lock, and the recursive mutex
// lets this lock it again. The lower layers are reset after this scope ends.
void DizProtocol::resetReceive()
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_receiver.reset();
    }
    if (auto lower = getLowerLayer())
        lower->resetReceive();
}

int32_t DizProtocol::send(const DizPacket& packet)
{
    if (!getLowerLayer()) {
        TLOG_ERROR("%s: missing lower layer", getLayerName().c_str());
        return -1;
    }
    // This check matches serialize's own refusal, so its result can be ignored below. For example,
    // a dataSize of 1045 returns -1 and nothing is sent.
    if (packet.header.dataSize > kDizMaxDataSize) {
        TLOG_ERROR("DizProtocol: data size %u exceeds %u bytes, not sent",
                   static_cast<unsigned>(packet.header.dataSize), static_cast<unsigned>(kDizMaxDataSize));
        return -1;
    }
    debugHeader(packet.header);
    std::vector<uint8_t> wire;
    // The wire size is 12 + dataSize bytes, for example 12 for an acknowledgement.
    packet.serialize(wire);
    ProtocolPacket out(static_cast<unsigned>(wire.size()));
    out.put(wire.data(), static_cast<unsigned>(wire.size()));
    // sendDown looks up the link again in case it was removed meanwhile, and returns the lower
    // layer's transmit result.
    return sendDown(&out);
}

int32_t DizProtocol::transmitPacket(DizPacket* packet, bool numbered)
{
    if (!getLowerLayer()) {
        TLOG_ERROR("%s: missing lower layer", getLayerName().c_str());
        return -1;
    }
    // This overwrites any connection id the caller set.
    packet->header.connectionId = getConnectionId();
    // Every message this layer sends says it comes from the computer, its
    // acknowledgements and error replies too, also across a bridge whose own
    // direction flag is cleared: that flag only decides what counts as an
    // echo.
    packet->header.flags |= DIZ_FLAG_PC;
    // fetch_add returns the current counter and advances it. A counter of 0xFFFF numbers the
    // message 0xFFFF and wraps to 0. Unnumbered calls keep the caller's number.
    if (numbered)
        packet->header.packetNumber = takePacketNumber();
    return send(*packet);
}

int32_t DizProtocol::transmitPacket(ProtocolPacket*)
{
    TLOG_ERROR("DizProtocol: transmitPacket of raw bytes is not supported");
    return -1;
}

int32_t DizProtocol::transmitRawPacket(DizPacket* packet)
{
    // The header is not stamped here, but send still refuses an oversized data size.
    return send(*packet);
}

int32_t DizProtocol::transmitAckFor(const DizPacket* request)
{
    DizPacket ack;
    ack.header.id = request->header.id;
    ack.header.subId = request->header.subId;
    ack.header.packetNumber = request->header.packetNumber;
    // The mask keeps the request's bits 0x10 and up and clears its PC, DEVICE, REQUIRE_ACK and ACK
    // bits. For example, request flags 0x36 become 0x30 | 0x09 = 0x39.
    ack.header.flags = static_cast<uint8_t>((request->header.flags & 0xF0) | DIZ_FLAG_PC | DIZ_FLAG_ACK);
    ack.header.errorFlags = 0;
    ack.header.dataSize = 0;
    return transmitPacket(&ack, false);
}

int32_t DizProtocol::transmitErrorFor(const DizPacket* request, unsigned char errorFlags)
{
    DizPacket reply;
    reply.header.id = request->header.id;
    reply.header.subId = request->header.subId;
    reply.header.packetNumber = request->header.packetNumber;
    // Mask 0xF8 keeps the request's ACK bit along with the high bits and clears PC, DEVICE and
    // REQUIRE_ACK. For example, 0x0E becomes 0x08 | 0x01 = 0x09.
    reply.header.flags = static_cast<uint8_t>((request->header.flags & 0xF8) | DIZ_FLAG_PC);
    reply.header.errorFlags = errorFlags;
    reply.header.dataSize = 0;
    return transmitPacket(&reply, false);
}

} // namespace Vuduzudad
