#pragma once

#include <cstdint>
#include <vector>

namespace Vuduzudad {

// Commands of the RUZ dive computers; the first byte of every frame.
enum RuzMsgId : uint8_t {
    RUZ_MSG_REPLY = 0,
    RUZ_MSG_READ_RAM = 2,
    RUZ_MSG_READ_EEPROM = 5,
    RUZ_MSG_WRITE_EEPROM = 6,
    RUZ_MSG_WRITE_ENABLE = 7,
    RUZ_MSG_READ_FIRST_PROFILE = 8,
    RUZ_MSG_READ_NEXT_PROFILE = 9,
};

// The marker byte of the write-enable and profile commands.
constexpr uint8_t kRuzMarker = 0xA5;
// A record holds at most this many data bytes; a frame announcing more is
// damaged and is dropped.
constexpr unsigned kRuzDataSize = 34;
constexpr unsigned kRuzHeaderSize = 4;

// One RUZ request or reply record: [command][byte1][byte2][count][data...].
// On the wire the forms differ by command (see encodeRuzFrame and
// RuzFrameReceiver).
struct RuzPacket {
    uint8_t command = 0;
    uint8_t byte1 = 0;
    uint8_t byte2 = 0;
    uint8_t count = 0;
    uint8_t data[kRuzDataSize] = {};
};

// The wire form of a request. Commands 7, 8 and 9 get their marker written
// into the record as the device expects to see it echoed. Returns false (and
// nothing) for a memory write whose count exceeds the data area.
bool encodeRuzFrame(RuzPacket& packet, std::vector<uint8_t>& frame);

// Reassembles RUZ reply frames byte by byte, keeping partial frames across
// calls. Bytes that cannot start a frame are skipped.
class RuzFrameReceiver {
public:
    enum Result {
        NONE,      // the byte belongs to a frame still being received
        DELIVERED, // a frame ended with a good checksum: it is in `complete`
        DROPPED,   // a frame ended but was damaged (checksum, oversize count)
    };

    Result addData(uint8_t byte, RuzPacket& complete);
    void reset();
    // Some bytes of a frame are in, its end is not.
    bool inFrame() const { return m_state != COMMAND; }

private:
    enum State { COMMAND, HEADER, DATA, CHECKSUM };
    enum Kind { PROFILE, MEMORY, REPLY }; // commands 7-9, 5 and 6, 0
    State m_state = COMMAND;
    Kind m_kind = REPLY;
    unsigned m_stored = 0;   // header bytes stored so far
    unsigned m_received = 0; // data bytes received for this frame
    bool m_oversize = false;
    RuzPacket m_current;
};

} // namespace Vuduzudad
