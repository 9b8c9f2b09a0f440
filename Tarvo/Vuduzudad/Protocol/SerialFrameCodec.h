#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace Vuduzudad {

// Byte-stuffed serial frame: 0x7E, payload with 0x7D and 0x7E sent as 0x7D
// followed by the byte XOR 0x20, 0x7E. No checksum at this level.
constexpr uint8_t kSerialFrameFlag = 0x7E;
constexpr uint8_t kSerialFrameEscape = 0x7D;
constexpr uint8_t kSerialFrameEscapeXor = 0x20;
// Longest payload gathered while waiting for a closing flag. A link that never
// sends one must not grow the buffer without end; the largest DIZ message with
// its CRC-32 trailer is 1060 bytes.
constexpr std::size_t kSerialFrameMaxPayload = 4096;

std::vector<uint8_t> encodeSerialFrame(const uint8_t* data, std::size_t size);

// Collects frames from bytes arriving in chunks of any size. Not thread-safe.
class SerialFrameDecoder {
public:
    using Sink = std::function<void(std::vector<uint8_t>& payload)>;

    explicit SerialFrameDecoder(std::size_t reserve = 1024) { m_buffer.reserve(reserve); }
    void feed(const uint8_t* data, std::size_t size, const Sink& sink);
    void reset();

private:
    enum State { Idle, InFrame, Escaped, Discarding };
    State m_state = Idle;
    std::vector<uint8_t> m_buffer;
};

// Fixed frame: 0x7A, length L (1 to 60), L bytes, CRC-16/CCITT-FALSE of the
// length byte and the data, little-endian.
constexpr uint8_t kFixedFrameStart = 0x7A;
constexpr std::size_t kFixedFrameMaxData = 60;

// Cuts a message into fixed frames of at most 60 data bytes each.
std::vector<std::vector<uint8_t>> encodeFixedFrames(const uint8_t* data, std::size_t size);

class FixedFrameDecoder {
public:
    using Sink = std::function<void(std::vector<uint8_t>& payload)>;

    explicit FixedFrameDecoder(std::size_t reserve = 64) { m_buffer.reserve(reserve); }
    void feed(const uint8_t* data, std::size_t size, const Sink& sink);
    void reset() { m_state = WaitStart; m_buffer.clear(); }

private:
    enum State { WaitStart, Length, Payload, Checksum };
    State m_state = WaitStart;
    std::size_t m_length = 0;
    uint16_t m_crc = 0;
    uint8_t m_received[2] = {};
    std::size_t m_receivedCount = 0;
    std::vector<uint8_t> m_buffer;
};

} // namespace Vuduzudad
