#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace Vuduzudad {

// A USB frame: marker, data length L, frame count (first frame) or sequence
// number (following frames), CRC-16 of those 4 bytes, L data bytes and a CRC-16
// continued over the data. Every field little-endian. One frame fits the
// payload of a 64-byte HID report.
constexpr std::size_t kUsbFrameHeaderSize = 6;
constexpr std::size_t kUsbFrameMaxData = 54;
constexpr std::size_t kUsbFrameMaxSize = kUsbFrameHeaderSize + kUsbFrameMaxData + 2;
constexpr uint8_t kUsbFrameFirstMarker = 0x5D;
constexpr uint8_t kUsbFrameNextMarker = 0x5E;
// Most frames one received message may announce. The frame count arrives from
// the device before any checksum over data, so it must not size a table on
// its own; 128 frames hold 6912 bytes, far above the largest DIZ message.
constexpr uint32_t kUsbFrameMaxFramesPerMessage = 128;
// Longest message that can be sent: its frame count must fit 16 bits.
constexpr std::size_t kUsbFrameMaxMessage = 0xFFFF * kUsbFrameMaxData;

// Cuts a message into frames. A message longer than kUsbFrameMaxMessage gives
// no frames (callers reject it); an empty message gives no frames either.
std::vector<std::vector<uint8_t>> encodeUsbFrames(const uint8_t* data, std::size_t size);

// Reassembles messages from received bytes that arrive in chunks of any size.
// Only a message whose every frame passed both checksums is delivered; any
// failed check drops the whole message and the decoder waits for a new first
// frame. Not thread-safe: the owning layer serialises calls.
class UsbFrameDecoder {
public:
    using Sink = std::function<void(std::vector<uint8_t>& message)>;

    // `reserve`: the frame buffer's initial capacity (the maximum frame size).
    explicit UsbFrameDecoder(std::size_t reserve = 64) { m_frameData.reserve(reserve); }
    void feed(const uint8_t* data, std::size_t size, const Sink& sink);
    void reset();
    // True when no message is partly received.
    bool idle() const { return m_state == WaitFirst; }

private:
    enum State { WaitFirst, FirstHeader, WaitNext, NextHeader, Data, Trailer };

    void startHeader(uint8_t marker, State next);
    void headerComplete();
    void frameComplete(const Sink& sink);
    void abandon();

    State m_state = WaitFirst;
    uint8_t m_header[kUsbFrameHeaderSize] = {};
    std::size_t m_headerCount = 0;
    uint8_t m_trailer[2] = {};
    std::size_t m_trailerCount = 0;
    std::size_t m_remaining = 0;
    uint16_t m_crc = 0xFFFF;
    uint32_t m_framesExpected = 0;
    uint32_t m_framesReceived = 0;
    uint32_t m_currentIndex = 0;
    std::vector<uint8_t> m_frameData;
    std::vector<std::vector<uint8_t>> m_frames;
    std::vector<bool> m_present;
};

} // namespace Vuduzudad
