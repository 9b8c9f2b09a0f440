/*
 * Encodes and parses the adapter's link packets. encodeFapPacket builds the 4-byte header plus
 * data, and slaveDataReports splits outgoing slave bytes into report-sized bodies. FapPacketParser
 * is a byte-at-a-time state machine that holds one completed packet until take. parseSlaveFound
 * and slaveDataBytes read fields from a received packet, with bounds checks against its length.
 */
#include "Tarvo/Device/FactoryProgrammer/FAPPacket.h"

#include <algorithm>
#include <cstring>

namespace Vuduzudad {

std::vector<uint8_t> encodeFapPacket(uint8_t command, const uint8_t* data, unsigned length)
{
    length = std::min(length, kFapMaxData);
    // The length goes low byte first: 300 bytes give 0x2C, then 0x01.
    std::vector<uint8_t> out = {kFapStartByte, command, static_cast<uint8_t>(length & 0xFF),
                                static_cast<uint8_t>(length >> 8)};
    if (length != 0)
        out.insert(out.end(), data, data + length);
    return out;
}

std::vector<std::vector<uint8_t>> slaveDataReports(const uint8_t* data, unsigned length)
{
    std::vector<std::vector<uint8_t>> reports;
    unsigned offset = 0;
    // A do-while, so zero bytes still produce one report [0][0][2][0x3F][0]. For example, 130
    // bytes give chunks of 62, 62 and 6.
    do {
        const unsigned chunk = std::min(length - offset, kFapMaxReportData);
        std::vector<uint8_t> body = {0, 0, static_cast<uint8_t>(chunk + 2), kFapReportId,
                                     static_cast<uint8_t>(chunk)};
        body.insert(body.end(), data + offset, data + offset + chunk);
        reports.push_back(std::move(body));
        offset += chunk;
    } while (offset < length);
    return reports;
}

void FapPacketParser::reset()
{
    m_state = IDLE;
    m_headerCount = 0;
    m_dataCount = 0;
}

bool FapPacketParser::addByte(uint8_t byte)
{
    switch (m_state) {
    case IDLE:
        // Bytes before a start byte are dropped, which brings the parser back in step after noise.
        if (byte == kFapStartByte) {
            m_header[0] = byte;
            m_headerCount = 1;
            m_state = HEADER;
        }
        return false;
    case HEADER:
        m_header[m_headerCount++] = byte;
        if (m_headerCount < kFapHeaderSize)
            return false;
        // Same low-byte-first order as encodeFapPacket.
        m_length = m_header[2] | (m_header[3] << 8);
        m_dataCount = 0;
        m_packet.command = m_header[1];
        m_packet.length = static_cast<uint16_t>(m_length);
        if (m_length == 0) {
            m_state = COMPLETE;
            return true;
        }
        // Too long for the data area: pass over its bytes and drop it.
        m_state = m_length > kFapMaxData ? SKIP : DATA;
        return false;
    case DATA:
        // m_length is at most kFapMaxData in this state, so the index stays inside data.
        m_packet.data[m_dataCount++] = byte;
        if (m_dataCount < m_length)
            return false;
        m_state = COMPLETE;
        return true;
    case SKIP:
        // Skipped bytes are counted up to m_length, and then the parser goes idle without
        // reporting any packet.
        if (++m_dataCount == m_length)
            m_state = IDLE;
        return false;
    // The packet waits here until take, and any byte arriving meanwhile is lost, so callers take
    // right after addByte returns true.
    case COMPLETE:
        return false;
    }
    return false;
}

bool FapPacketParser::take(FapPacket& packet)
{
    if (m_state != COMPLETE)
        return false;
    packet.command = m_packet.command;
    packet.length = m_packet.length;
    std::memcpy(packet.data, m_packet.data, m_packet.length);
    m_state = IDLE;
    return true;
}

namespace {
std::string fixedText(const FapPacket& packet, unsigned offset)
{
    if (offset >= packet.length)
        return std::string();
    // The text ends at the first zero inside its field or at the packet's end; for example, offset
    // 69 in an 80-byte packet allows 11 bytes.
    const unsigned room = std::min(kFapStringSize, packet.length - offset);
    const char* text = reinterpret_cast<const char*>(packet.data + offset);
    return std::string(text, strnlen(text, room));
}

uint16_t le16(const FapPacket& packet, unsigned offset)
{
    if (offset + 2 > packet.length)
        return 0;
    return static_cast<uint16_t>(packet.data[offset] | (packet.data[offset + 1] << 8));
}
} // namespace

FapSlaveInfo parseSlaveFound(const FapPacket& packet)
{
    FapSlaveInfo info;
    // Byte 0 is not read. The product id is at 1, the vendor id at 3, and the texts start at 5 in
    // 32-byte fields, ending at byte 101. A shorter packet leaves the later fields 0 or empty.
    info.productId = le16(packet, 1);
    info.vendorId = le16(packet, 3);
    info.product = fixedText(packet, 5);
    info.manufacturer = fixedText(packet, 5 + kFapStringSize);
    info.serial = fixedText(packet, 5 + 2 * kFapStringSize);
    return info;
}

unsigned slaveDataBytes(const FapPacket& packet, const uint8_t** bytes)
{
    *bytes = packet.data + 3;
    if (packet.length <= 3)
        return 0;
    // For example, a packet of length 10 with a count byte of 20 gives 7 bytes.
    return std::min<unsigned>(packet.data[2], packet.length - 3u);
}

} // namespace Vuduzudad
