/*
 * Converts DIZ message headers and packets to and from their little-endian wire form and names
 * message classes, flags and error bits for logs. DizReceiver rebuilds packets from a byte stream
 * fed in chunks of any size, keeping its state between calls, and hands each complete packet to
 * the caller's sink.
 */
#include "Tarvo/Vuduzudad/Protocol/DizPacket.h"

#include <algorithm>
#include <cstring>

// Writes 12 bytes, multi-byte fields low byte first, so out must hold at least that many; for
// example, connectionId 0x1234 gives out[4] = 0x34 and out[5] = 0x12.
void DizHeader::serialize(uint8_t* out) const
{
    out[0] = id;
    out[1] = subId;
    out[2] = flags;
    out[3] = errorFlags;
    out[4] = static_cast<uint8_t>(connectionId & 0xFF);
    out[5] = static_cast<uint8_t>(connectionId >> 8);
    out[6] = static_cast<uint8_t>(packetNumber & 0xFF);
    out[7] = static_cast<uint8_t>(packetNumber >> 8);
    for (int i = 0; i < 4; ++i)
        out[8 + i] = static_cast<uint8_t>(dataSize >> (8 * i));
}

// Reads the 12 bytes as serialize writes them, without any bounds or value check.
DizHeader DizHeader::parse(const uint8_t* in)
{
    DizHeader header;
    header.id = in[0];
    header.subId = in[1];
    header.flags = in[2];
    header.errorFlags = in[3];
    header.connectionId = static_cast<uint16_t>(in[4] | (in[5] << 8));
    header.packetNumber = static_cast<uint16_t>(in[6] | (in[7] << 8));
    header.dataSize = static_cast<uint32_t>(in[8]) | (static_cast<uint32_t>(in[9]) << 8)
        | (static_cast<uint32_t>(in[10]) << 16) | (static_cast<uint32_t>(in[11]) << 24);
    return header;
}

// An oversize request leaves the packet unchanged, and with size 0 bytes is never read.
bool DizPacket::setData(const uint8_t* bytes, std::size_t size)
{
    if (size > kDizMaxDataSize)
        return false;
    if (size > 0)
        std::memcpy(data.data(), bytes, size);
    header.dataSize = static_cast<uint32_t>(size);
    return true;
}

// A header claiming more than the buffer holds yields an empty vector instead of reading past it.
std::vector<uint8_t> DizPacket::dataBytes() const
{
    if (header.dataSize > kDizMaxDataSize)
        return {};
    return std::vector<uint8_t>(data.begin(), data.begin() + header.dataSize);
}

// On failure out is left as it was; on success it is resized to exactly header plus payload.
bool DizPacket::serialize(std::vector<uint8_t>& out) const
{
    if (header.dataSize > kDizMaxDataSize)
        return false;
    out.resize(kDizHeaderSize + header.dataSize);
    header.serialize(out.data());
    std::copy(data.begin(), data.begin() + header.dataSize, out.begin() + kDizHeaderSize);
    return true;
}

// Checks run in order: at least a full header, a payload size the buffer can hold, then an exact
// total length. For example, 14 bytes with dataSize 2 gives Ok, and 14 bytes with dataSize 4 gives
// SizeMismatch; out is changed only on Ok.
DizPacket::ParseResult DizPacket::parse(const uint8_t* bytes, std::size_t size, DizPacket& out)
{
    if (size < kDizHeaderSize)
        return ParseResult::TooShort;
    const DizHeader header = DizHeader::parse(bytes);
    if (header.dataSize > kDizMaxDataSize)
        return ParseResult::InvalidSize;
    if (size != kDizHeaderSize + header.dataSize)
        return ParseResult::SizeMismatch;
    out.header = header;
    std::copy(bytes + kDizHeaderSize, bytes + size, out.data.begin());
    return ParseResult::Ok;
}

namespace {

// Only bits 0 to 5 that have a name are printed, so a non-zero value made only of unnamed bits
// gives an empty string, unlike the "NONE " printed for 0.
std::string bitsText(uint8_t value, const char* const names[6])
{
    if (value == 0)
        return "NONE ";
    std::string text;
    for (int bit = 0; bit < 6; ++bit) {
        if (names[bit] != nullptr && (value & (1u << bit)) != 0) {
            text += names[bit];
            text += ' ';
        }
    }
    return text;
}

struct ClassNames {
    const char* name;
    std::vector<const char*> subIds; // indexed by sub-id; null: unnamed
};

// The table is indexed by class id; id 12 is a gap, and it returns null like any id past the end.
const ClassNames* classNames(uint8_t id)
{
    static const ClassNames table[] = {
        {"QUERY", {"QUERY", "QUERY_RESPONSE", "EXTENDED_QUERY_RESPONSE"}},
        {"LOGIN", {"LOGIN", "LOGOUT", "IS_ALIVE", "ALIVE"}},
        {"SYSTEM", {"RESET", "SLEEP", "UPDATE_MODE", "START_APP", "POWEROFF"}},
        {"SET", {"SET_TIME", "GET_TIME", "SET_DATE", "GET_DATE", "SET_ALTITUDE", nullptr,
                 "GET_BATTERY_STATUS"}},
        {"FLASH", {"READ", "WRITE", "ERASE", "CHECKSUM"}},
        {"RAM", {"READ", "WRITE", "ERASE", "CHECKSUM"}},
        {"EEPROM", {"READ", "WRITE", "ERASE", "CHECKSUM"}},
        {"EXT_FLASH", {"READ", "WRITE", "ERASE", "CHECKSUM"}},
        {"LOG", {}},
        {"DIAGNOSTICS", {}},
        {"DEBUG", {"DISPLAY_CAPTURE_START", "DISPLAY_CAPTURE_STOP", "DISPLAY_SET",
                   "DISPLAY_TOGGLE_REVERSE", "DISPLAY_TOGGLE_BACKLIGHT", "EVENT_LOG_GET"}},
        {"APP_CUSTOM", {}},
        {nullptr, {}},
        {"SYSTEM_TESTS", {"SYSTEM_TESTS_PARAM_GET", "SYSTEM_TESTS_PARAM_SET",
                          "SYSTEM_TESTS_ACCESS_QUERY", "SYSTEM_TESTS_VIEW_QUERY"}},
        {"FIRMWARE", {"FIRMWARE_UPLOAD_START", "FIRMWARE_UPLOAD_DATA"}},
        {"FILESYSTEM", {"FILESYSTEM_MOUNT", "FILESYSTEM_UNMOUNT", "FILESYSTEM_SECTOR_READ",
                        "FILESYSTEM_SECTOR_WRITE", "FILESYSTEM_IOCTL",
                        "FILESYSTEM_SPARSE_SECTOR_READ"}},
        {"FILE", {"FILE_OPEN", "FILE_READ", "FILE_WRITE", "FILE_SEEK", "FILE_DELETE",
                  "FILE_CLOSE", "FILE_COPY", "FILE_SIZE", "FILE_DIRECTORY_OPEN",
                  "FILE_DIRECTORY_READ", "FILE_DIRECTORY_CLOSE"}},
        {"SETTINGS", {"SETTINGS_LOAD", "SETTINGS_SAVE", "SETTINGS_LOAD_FROM_FILE",
                      "SETTINGS_SAVE_TO_FILE"}},
    };
    if (id >= sizeof table / sizeof table[0] || table[id].name == nullptr)
        return nullptr;
    return &table[id];
}

} // namespace

// Each order[i] is paired with names[i].
std::string dizFlagsText(uint8_t flags)
{
    // Printed in this order, not in bit order.
    static const uint8_t order[] = {DIZ_FLAG_ACK, DIZ_FLAG_DEVICE, DIZ_FLAG_PC,
                                    DIZ_FLAG_REQUIRE_ACK, DIZ_FLAG_ENCRYPTED,
                                    DIZ_FLAG_DATA_CONTINUE};
    static const char* const names[] = {"ACK", "DEVICE", "PC", "REQUIRE_ACK", "ENCRYPTED",
                                        "DATA_CONTINUE"};
    if (flags == 0)
        return "NONE ";
    std::string text;
    for (int i = 0; i < 6; ++i) {
        if ((flags & order[i]) != 0) {
            text += names[i];
            text += ' ';
        }
    }
    return text;
}

std::string dizErrorFlagsText(uint8_t errorFlags)
{
    static const char* const names[6] = {"FAILED", "NOT_SUPPORTED", "RETRY", nullptr, nullptr,
                                         nullptr};
    return bitsText(errorFlags, names);
}

// For example, id 4 with subId 2 gives "DIZ_MSG_ID_FLASH, DIZ_MSG_SUBID_ERASE", while subId 5 in
// class 3 hits a null entry and gives the UNKNOWN suffix.
std::string dizMessageName(uint8_t id, uint8_t subId)
{
    const ClassNames* names = classNames(id);
    if (names == nullptr)
        return "UNKNOWN!";
    std::string text = std::string("DIZ_MSG_ID_") + names->name + ", DIZ_MSG_SUBID_";
    if (subId < names->subIds.size() && names->subIds[subId] != nullptr)
        text += names->subIds[subId];
    else
        text += "UNKNOWN";
    return text;
}

namespace Vuduzudad {

void DizReceiver::feed(const uint8_t* data, std::size_t size, const PacketSink& onPacket,
                       const ErrorSink& onError, const HeaderSink& onHeader)
{
    std::size_t i = 0;
    while (i < size) {
        switch (m_state) {
        case WaitHeader:
            m_headerBytes[0] = data[i++];
            m_count = 1;
            m_state = Header;
            break;
        case Header:
            m_headerBytes[m_count++] = data[i++];
            if (m_count < kDizHeaderSize)
                break;
            m_packet.header = DizHeader::parse(m_headerBytes);
            if (onHeader)
                onHeader(m_packet.header);
            // onHeader has already seen the oversize header; after the reset the loop carries on
            // with the next byte of the chunk.
            if (m_packet.header.dataSize > kDizMaxDataSize) {
                reset();
                onError(m_packet.header.dataSize);
                break;
            }
            m_count = 0;
            // A message with no payload is complete with its header and is delivered at once.
            if (m_packet.header.dataSize == 0) {
                m_state = WaitHeader;
                onPacket(m_packet);
            } else {
                m_state = Data;
            }
            break;
        case Data: {
            // Copies no further than the message or the chunk ends; for example, with dataSize
            // 100, 60 bytes held and 25 left in the chunk, it takes 25 and stays in Data at 85.
            const std::size_t take = std::min<std::size_t>(m_packet.header.dataSize - m_count, size - i);
            std::memcpy(m_packet.data.data() + m_count, data + i, take);
            m_count += take;
            i += take;
            if (m_count == m_packet.header.dataSize) {
                m_state = WaitHeader;
                m_count = 0;
                // The sink gets the member packet, which the next message's header and data
                // overwrite.
                onPacket(m_packet);
            }
            break;
        }
        }
    }
}

} // namespace Vuduzudad
