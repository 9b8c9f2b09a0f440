#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// DIZ message classes (header byte 0).
enum DizMsgId : uint8_t {
    DIZ_MSG_ID_QUERY = 0,
    DIZ_MSG_ID_LOGIN = 1,
    DIZ_MSG_ID_SYSTEM = 2,
    DIZ_MSG_ID_SET = 3,
    DIZ_MSG_ID_FLASH = 4,
    DIZ_MSG_ID_RAM = 5,
    DIZ_MSG_ID_EEPROM = 6,
    DIZ_MSG_ID_EXT_FLASH = 7,
    DIZ_MSG_ID_LOG = 8,
    DIZ_MSG_ID_DIAGNOSTICS = 9,
    DIZ_MSG_ID_DEBUG = 10,
    DIZ_MSG_ID_APP_CUSTOM = 11,
    DIZ_MSG_ID_SYSTEM_TESTS = 13,
    DIZ_MSG_ID_FIRMWARE = 14,
    DIZ_MSG_ID_FILESYSTEM = 15,
    DIZ_MSG_ID_FILE = 16,
    DIZ_MSG_ID_SETTINGS = 17,
};

// Sub-ids (header byte 1); their meaning depends on the class, so several
// names share a value.
enum DizMsgSubId : uint8_t {
    DIZ_MSG_SUBID_QUERY = 0,
    DIZ_MSG_SUBID_QUERY_RESPONSE = 1,
    DIZ_MSG_SUBID_EXTENDED_QUERY_RESPONSE = 2,

    DIZ_MSG_SUBID_LOGIN = 0,
    DIZ_MSG_SUBID_LOGOUT = 1,
    DIZ_MSG_SUBID_IS_ALIVE = 2,
    DIZ_MSG_SUBID_ALIVE = 3,

    DIZ_MSG_SUBID_RESET = 0,
    DIZ_MSG_SUBID_SLEEP = 1,
    DIZ_MSG_SUBID_UPDATE_MODE = 2,
    DIZ_MSG_SUBID_START_APP = 3,
    DIZ_MSG_SUBID_POWEROFF = 4,

    DIZ_MSG_SUBID_SET_TIME = 0,
    DIZ_MSG_SUBID_GET_TIME = 1,
    DIZ_MSG_SUBID_SET_DATE = 2,
    DIZ_MSG_SUBID_GET_DATE = 3,
    DIZ_MSG_SUBID_SET_ALTITUDE = 4,
    DIZ_MSG_SUBID_GET_BATTERY_STATUS = 6,

    DIZ_MSG_SUBID_READ = 0,
    DIZ_MSG_SUBID_WRITE = 1,
    DIZ_MSG_SUBID_ERASE = 2,
    DIZ_MSG_SUBID_CHECKSUM = 3,

    DIZ_MSG_SUBID_DISPLAY_CAPTURE_START = 0,
    DIZ_MSG_SUBID_DISPLAY_CAPTURE_STOP = 1,
    DIZ_MSG_SUBID_DISPLAY_SET = 2,
    DIZ_MSG_SUBID_DISPLAY_TOGGLE_REVERSE = 3,
    DIZ_MSG_SUBID_DISPLAY_TOGGLE_BACKLIGHT = 4,
    DIZ_MSG_SUBID_EVENT_LOG_GET = 5,

    DIZ_MSG_SUBID_SYSTEM_TESTS_PARAM_GET = 0,
    DIZ_MSG_SUBID_SYSTEM_TESTS_PARAM_SET = 1,
    DIZ_MSG_SUBID_SYSTEM_TESTS_ACCESS_QUERY = 2,
    DIZ_MSG_SUBID_SYSTEM_TESTS_VIEW_QUERY = 3,

    DIZ_MSG_SUBID_FIRMWARE_UPLOAD_START = 0,
    DIZ_MSG_SUBID_FIRMWARE_UPLOAD_DATA = 1,

    DIZ_MSG_SUBID_FILESYSTEM_MOUNT = 0,
    DIZ_MSG_SUBID_FILESYSTEM_UNMOUNT = 1,
    DIZ_MSG_SUBID_FILESYSTEM_SECTOR_READ = 2,
    DIZ_MSG_SUBID_FILESYSTEM_SECTOR_WRITE = 3,
    DIZ_MSG_SUBID_FILESYSTEM_IOCTL = 4,
    DIZ_MSG_SUBID_FILESYSTEM_SPARSE_SECTOR_READ = 5,

    DIZ_MSG_SUBID_FILE_OPEN = 0,
    DIZ_MSG_SUBID_FILE_READ = 1,
    DIZ_MSG_SUBID_FILE_WRITE = 2,
    DIZ_MSG_SUBID_FILE_SEEK = 3,
    DIZ_MSG_SUBID_FILE_DELETE = 4,
    DIZ_MSG_SUBID_FILE_CLOSE = 5,
    DIZ_MSG_SUBID_FILE_COPY = 6,
    DIZ_MSG_SUBID_FILE_SIZE = 7,
    DIZ_MSG_SUBID_FILE_DIRECTORY_OPEN = 8,
    DIZ_MSG_SUBID_FILE_DIRECTORY_READ = 9,
    DIZ_MSG_SUBID_FILE_DIRECTORY_CLOSE = 10,

    DIZ_MSG_SUBID_SETTINGS_LOAD = 0,
    DIZ_MSG_SUBID_SETTINGS_SAVE = 1,
    DIZ_MSG_SUBID_SETTINGS_LOAD_FROM_FILE = 2,
    DIZ_MSG_SUBID_SETTINGS_SAVE_TO_FILE = 3,
};

// Header flags (byte 2).
constexpr uint8_t DIZ_FLAG_PC = 0x01;
constexpr uint8_t DIZ_FLAG_DEVICE = 0x02;
constexpr uint8_t DIZ_FLAG_REQUIRE_ACK = 0x04;
constexpr uint8_t DIZ_FLAG_ACK = 0x08;
constexpr uint8_t DIZ_FLAG_ENCRYPTED = 0x10;
constexpr uint8_t DIZ_FLAG_DATA_CONTINUE = 0x20;

// Error flags (byte 3).
constexpr uint8_t DIZ_ERROR_FLAG_FAILED = 0x01;
constexpr uint8_t DIZ_ERROR_FLAG_NOT_SUPPORTED = 0x02;
constexpr uint8_t DIZ_ERROR_FLAG_RETRY = 0x04;

constexpr std::size_t kDizHeaderSize = 12;
// Largest data area of one message; a header announcing more is corrupt.
constexpr std::size_t kDizMaxDataSize = 1044;
constexpr std::size_t kDizMaxMessageSize = kDizHeaderSize + kDizMaxDataSize;

// The 12-byte message header. Held with native integers; serialize and parse
// convert from and to the little-endian wire order.
struct DizHeader {
    uint8_t id = 0;
    uint8_t subId = 0;
    uint8_t flags = 0;
    uint8_t errorFlags = 0;
    uint16_t connectionId = 0;
    uint16_t packetNumber = 0;
    uint32_t dataSize = 0;

    void serialize(uint8_t* out) const; // writes kDizHeaderSize bytes
    static DizHeader parse(const uint8_t* in); // reads kDizHeaderSize bytes
};

// One message: header and a data area of which the first header.dataSize
// bytes count.
struct DizPacket {
    DizHeader header;
    std::array<uint8_t, kDizMaxDataSize> data{};

    // Sets the data area and the data size; false (nothing changed) when the
    // bytes do not fit.
    bool setData(const uint8_t* bytes, std::size_t size);
    bool setData(const std::vector<uint8_t>& bytes) { return setData(bytes.data(), bytes.size()); }
    // The meaningful data bytes (none when the size is out of range).
    std::vector<uint8_t> dataBytes() const;

    // The wire form: header and exactly dataSize data bytes. False when the
    // data size exceeds the data area, so a bad size never reads past it.
    bool serialize(std::vector<uint8_t>& out) const;

    enum class ParseResult { Ok, TooShort, InvalidSize, SizeMismatch };
    // Parses exactly one message in wire form.
    static ParseResult parse(const uint8_t* bytes, std::size_t size, DizPacket& out);
};

// Names for the header dump: "ACK DEVICE " ... or "NONE ".
std::string dizFlagsText(uint8_t flags);
std::string dizErrorFlagsText(uint8_t errorFlags);
// "DIZ_MSG_ID_SET, DIZ_MSG_SUBID_GET_TIME", "... DIZ_MSG_SUBID_UNKNOWN" or "UNKNOWN!".
std::string dizMessageName(uint8_t id, uint8_t subId);

namespace Vuduzudad {

// Parses DIZ messages out of a byte stream that arrives in chunks of any size.
// Not thread-safe: the owner serialises calls.
class DizReceiver {
public:
    using PacketSink = std::function<void(DizPacket& packet)>;
    // Called with the announced size when a header claims more than
    // kDizMaxDataSize bytes; the receiver has already reset itself.
    using ErrorSink = std::function<void(uint32_t announcedSize)>;
    using HeaderSink = std::function<void(const DizHeader& header)>;

    void feed(const uint8_t* data, std::size_t size, const PacketSink& onPacket,
              const ErrorSink& onError, const HeaderSink& onHeader = HeaderSink());
    void reset() { m_state = WaitHeader; m_count = 0; }
    bool idle() const { return m_state == WaitHeader; }

private:
    enum State { WaitHeader, Header, Data };
    State m_state = WaitHeader;
    uint8_t m_headerBytes[kDizHeaderSize] = {};
    std::size_t m_count = 0;
    DizPacket m_packet;
};

} // namespace Vuduzudad
