#pragma once

#include <cstdint>
#include <vector>

namespace Vuduzudad {

// Message ids of the CSP dive computers; the first byte of every frame. A
// reply carries the id of its request.
enum CspMsgId : uint8_t {
    CSP_MSG_READ_RAM = 2,
    CSP_MSG_READ_EEPROM = 5,
    CSP_MSG_WRITE_EEPROM = 6,
    CSP_MSG_QUERY_DEVICE = 15,
    CSP_MSG_SET_DATE_AND_TIME = 16,
    CSP_MSG_CLEAR_HIST_MAX_DEP = 32,
    CSP_MSG_READ_OC_MIXTURES = 48,
    CSP_MSG_WRITE_OC_MIXTURES = 49,
    CSP_MSG_READ_ALARMS = 50,
    CSP_MSG_WRITE_ALARMS = 51,
    CSP_MSG_READ_TISSUE_CALC_SETTING = 52,
    CSP_MSG_WRITE_TISSUE_CALC_SETTING = 53,
    CSP_MSG_READ_SET_POINT = 54,
    CSP_MSG_WRITE_SET_POINT = 55,
    CSP_MSG_READ_CC_MIXTURES = 56,
    CSP_MSG_WRITE_CC_MIXTURES = 57,
    CSP_MSG_WRITE_DIVE_MODE = 58,
    CSP_MSG_CLEAR_HIST_FREE_DIVE = 64,
};

// The data area is larger than the one-byte length can address; a frame
// never carries more than 255 data bytes.
constexpr unsigned kCspDataSize = 1024;
constexpr unsigned kCspMaxFrameData = 255;
constexpr unsigned kCspHeaderSize = 3;

// One CSP request or reply: [id][second][length][data...] on the wire,
// followed by the XOR of those bytes.
struct CspPacket {
    uint8_t id = 0;
    uint8_t second = 0;
    uint8_t length = 0;
    uint8_t data[kCspDataSize] = {};
};

// The wire form of a record: header, `length` data bytes and the checksum.
std::vector<uint8_t> encodeCspFrame(const CspPacket& packet);

// Reassembles CSP frames from a byte stream, one byte at a time, keeping
// partial frames across calls. Frames with a wrong checksum vanish without a
// trace; the next byte is taken as the start of a new frame.
class CspFrameReceiver {
public:
    // True when `byte` completed a frame with a good checksum; the frame is
    // then in `complete`.
    bool addData(uint8_t byte, CspPacket& complete);
    void reset();

private:
    enum State { ID, HEADER, DATA, CHECKSUM };
    State m_state = ID;
    unsigned m_count = 0; // bytes of the current frame stored so far
    CspPacket m_current;
};

} // namespace Vuduzudad
