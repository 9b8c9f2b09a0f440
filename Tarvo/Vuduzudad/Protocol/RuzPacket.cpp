/*
 * Turns RuzPacket records into request frames, and rebuilds reply records from the byte stream one
 * byte at a time. encodeRuzFrame picks the wire form by command and appends one checksum byte over
 * the whole frame. RuzFrameReceiver walks through its COMMAND, HEADER, DATA and CHECKSUM states,
 * keeping the record it is filling in m_current between calls. At the end it recomputes the
 * checksum with recordChecksum over the stored record rather than over the raw bytes.
 */
#include "Tarvo/Vuduzudad/Protocol/RuzPacket.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Vuduzudad/Protocol/XorChecksum.h"

namespace Vuduzudad {

namespace {
// The checksum of a received record is built in two calls. The first takes the four header bytes,
// and its result is passed to the second call along with the first dataBytes data bytes. Header
// fields rewritten on reception (count, byte2) therefore count as stored.
uint8_t recordChecksum(const RuzPacket& p, unsigned dataBytes)
{
    const uint8_t header[kRuzHeaderSize] = {p.command, p.byte1, p.byte2, p.count};
    return Util::xorChecksum(Util::xorChecksum(header, kRuzHeaderSize), p.data, dataBytes);
}
} // namespace

bool encodeRuzFrame(RuzPacket& packet, std::vector<uint8_t>& frame)
{
    frame.clear();
    switch (packet.command) {
    case RUZ_MSG_READ_EEPROM:
        frame = {packet.command, packet.byte1, packet.byte2, packet.count};
        break;
    case RUZ_MSG_WRITE_EEPROM:
        if (packet.count > kRuzDataSize) {
            TLOG_ERROR("RUZProt: write of %u bytes exceeds the record", packet.count);
            return false;
        }
        frame = {packet.command, packet.byte1, packet.byte2, packet.count};
        frame.insert(frame.end(), packet.data, packet.data + packet.count);
        break;
    case RUZ_MSG_WRITE_ENABLE:
        // The marker is written back into the caller's record, not only into the frame.
        packet.byte1 = kRuzMarker;
        frame = {packet.command, packet.byte1};
        break;
    case RUZ_MSG_READ_FIRST_PROFILE:
    case RUZ_MSG_READ_NEXT_PROFILE:
        packet.byte1 = kRuzMarker;
        // byte2 is kept in the record but not sent; for command 8 it is 0x08 ^ 0xA5 = 0xAD.
        packet.byte2 = packet.command ^ kRuzMarker;
        frame = {packet.command, packet.byte1};
        break;
    default:
        // No request form: the device gets the checksum of nothing.
        break;
    }
    // Every form ends with one byte over all bytes before it, so an EEPROM read is 5 bytes and a
    // write is 5 + count.
    frame.push_back(Util::xorChecksum(frame.data(), static_cast<unsigned>(frame.size())));
    return true;
}

void RuzFrameReceiver::reset()
{
    m_state = COMMAND;
    m_stored = 0;
    m_received = 0;
    m_oversize = false;
}

RuzFrameReceiver::Result RuzFrameReceiver::addData(uint8_t byte, RuzPacket& complete)
{
    switch (m_state) {
    case COMMAND:
        switch (byte) {
        case RUZ_MSG_WRITE_ENABLE:
        case RUZ_MSG_READ_FIRST_PROFILE:
        case RUZ_MSG_READ_NEXT_PROFILE:
            m_kind = PROFILE;
            break;
        case RUZ_MSG_READ_EEPROM:
        case RUZ_MSG_WRITE_EEPROM:
            m_kind = MEMORY;
            break;
        case RUZ_MSG_REPLY:
            m_kind = REPLY;
            break;
        default:
            return NONE; // not a frame start: wait for one
        }
        // A recognised command byte always starts a fresh record, discarding nothing pending,
        // since COMMAND is only reached after a frame ended or a reset.
        m_current = RuzPacket();
        m_current.command = byte;
        m_stored = 1;
        m_received = 0;
        m_oversize = false;
        if (m_kind == PROFILE) // these replies carry no address bytes
            m_stored = 3;
        m_state = HEADER;
        return NONE;

    case HEADER:
        if (m_stored == 1) {
            m_current.byte1 = byte;
            m_stored = 2;
            return NONE;
        }
        if (m_stored == 2) {
            m_current.byte2 = byte;
            m_stored = 3;
            return NONE;
        }
        m_current.count = byte;
        m_stored = kRuzHeaderSize;
        if (byte == kRuzMarker) {
            // A count byte of 0xA5 never announces data, whatever the frame:
            // [command][0xA5][checksum] is an echo or an empty answer, and a
            // memory frame read as 165 data bytes would swallow the replies
            // behind it.
            m_current.byte2 = kRuzMarker;
            // Setting byte2 to the marker keeps the 0xA5 from the wire in the checksum while count
            // reads 0; an echo 07 A5 cs is checked as the header {07, 00, A5, 00}.
            m_current.count = 0;
            m_state = CHECKSUM;
        } else if (m_current.command == RUZ_MSG_WRITE_EEPROM) {
            // A memory write reply has its count byte as the last header byte and no data after
            // it; the byte is copied to data[0], and the checksum then covers the header only.
            m_current.data[0] = byte;
            m_state = CHECKSUM;
        } else {
            // A count of 0 goes straight to the checksum byte, so DATA only ever sees counts from
            // 1 to 255 other than 0xA5.
            m_state = byte == 0 ? CHECKSUM : DATA;
        }
        return NONE;

    case DATA:
        // Bytes beyond the 34-byte area still count toward the announced count but are not stored;
        // the first extra byte logs 35.
        if (m_received < kRuzDataSize) {
            m_current.data[m_received] = byte;
        } else if (!m_oversize) {
            m_oversize = true;
            TLOG_ERROR("%d: RuzProtocol - Serial port errors !", m_received + 1);
        }
        if (++m_received == m_current.count)
            m_state = CHECKSUM;
        return NONE;

    case CHECKSUM: {
        // Back to COMMAND before any check, so the byte after a good, damaged or oversized record
        // can start a frame.
        m_state = COMMAND;
        // A record cut at the data area cannot be checked, let alone used.
        if (m_oversize)
            return DROPPED;
        const unsigned dataBytes =
            m_current.command == RUZ_MSG_WRITE_EEPROM ? 0u : m_current.count;
        if (recordChecksum(m_current, dataBytes) != byte)
            return DROPPED;
        // The caller gets a copy; m_current is overwritten at the next frame start.
        complete = m_current;
        return DELIVERED;
    }
    }
    return NONE;
}

} // namespace Vuduzudad
