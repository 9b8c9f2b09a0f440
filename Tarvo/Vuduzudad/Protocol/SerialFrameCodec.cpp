/*
 * Encodes and decodes two serial framings. The byte-stuffed form wraps a payload in flags and
 * escapes any flag or escape byte inside it. Its decoder is a four-state machine that keeps a
 * partial payload in m_buffer across feed calls and hands each closed frame to the sink. The fixed
 * form cuts a message into frames of at most 60 data bytes, each with a length byte and a CRC. Its
 * decoder updates that CRC as bytes arrive and passes on only payloads whose checksum matches.
 */
#include "Tarvo/Vuduzudad/Protocol/SerialFrameCodec.h"

#include <algorithm>

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Vuduzudad/Protocol/Crc.h"

namespace Vuduzudad {

std::vector<uint8_t> encodeSerialFrame(const uint8_t* data, std::size_t size)
{
    std::vector<uint8_t> frame;
    // The reserve is only an estimate: one escape per eight bytes plus two flags, and more escapes
    // simply grow the vector. For example, payload {01, 7E} becomes 7E 01 7D 5E 7E.
    frame.reserve(size + size / 8 + 2);
    frame.push_back(kSerialFrameFlag);
    for (std::size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        if (byte == kSerialFrameFlag || byte == kSerialFrameEscape) {
            frame.push_back(kSerialFrameEscape);
            frame.push_back(static_cast<uint8_t>(byte ^ kSerialFrameEscapeXor));
        } else {
            frame.push_back(byte);
        }
    }
    frame.push_back(kSerialFrameFlag);
    return frame;
}

void SerialFrameDecoder::reset()
{
    m_state = Idle;
    m_buffer.clear();
}

void SerialFrameDecoder::feed(const uint8_t* data, std::size_t size, const Sink& sink)
{
    for (std::size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        switch (m_state) {
        case Idle:
            // A frame starts on the first non-flag byte, which falls through to be handled as
            // content. Because of this, back-to-back flags 7E 7E never give the sink an empty
            // payload.
            m_buffer.clear();
            // Opening and repeated flags carry nothing.
            if (byte == kSerialFrameFlag)
                break;
            m_state = InFrame;
            [[fallthrough]];
        case InFrame:
            if (byte == kSerialFrameEscape) {
                m_state = Escaped;
            } else if (byte == kSerialFrameFlag) {
                m_state = Idle;
                // The sink gets the buffer by reference and may take its contents; the buffer is
                // cleared afterwards either way.
                sink(m_buffer);
                m_buffer.clear();
            } else if (m_buffer.size() < kSerialFrameMaxPayload) {
                m_buffer.push_back(byte);
            } else {
                TLOG_ERROR("SerialFrame: frame longer than %u bytes, discarding",
                           static_cast<unsigned>(kSerialFrameMaxPayload));
                m_buffer.clear();
                m_state = Discarding;
            }
            break;
        case Escaped:
            // An escape directly followed by a flag leaves no byte to restore, so the frame is
            // dropped and the flag ends it.
            if (byte == kSerialFrameFlag) {
                TLOG_INFO("%s: Discarding incomplete packet", "SerialFrame");
                m_buffer.clear();
                m_state = Idle;
            } else if (m_buffer.size() < kSerialFrameMaxPayload) {
                // 7D 5E restores 7E, and 7D 5D restores 7D.
                m_buffer.push_back(static_cast<uint8_t>(byte ^ kSerialFrameEscapeXor));
                m_state = InFrame;
            } else {
                TLOG_ERROR("SerialFrame: frame longer than %u bytes, discarding",
                           static_cast<unsigned>(kSerialFrameMaxPayload));
                m_buffer.clear();
                m_state = Discarding;
            }
            break;
        case Discarding:
            // Resynchronise on the next flag, which closes the oversized frame.
            if (byte == kSerialFrameFlag)
                m_state = Idle;
            break;
        }
    }
}

std::vector<std::vector<uint8_t>> encodeFixedFrames(const uint8_t* data, std::size_t size)
{
    std::vector<std::vector<uint8_t>> frames;
    // An empty message gives no frames; 130 bytes give frames of 60, 60 and 10 data bytes.
    for (std::size_t offset = 0; offset < size;) {
        const std::size_t length = std::min(kFixedFrameMaxData, size - offset);
        std::vector<uint8_t> frame;
        frame.reserve(length + 4);
        frame.push_back(kFixedFrameStart);
        frame.push_back(static_cast<uint8_t>(length));
        frame.insert(frame.end(), data + offset, data + offset + length);
        // The CRC runs over the length byte and the data, skipping the start byte, and is written
        // low byte first; each frame is length + 4 bytes.
        const uint16_t crc = crc16CcittFalse(frame.data() + 1, length + 1);
        frame.push_back(static_cast<uint8_t>(crc & 0xFF));
        frame.push_back(static_cast<uint8_t>(crc >> 8));
        frames.push_back(std::move(frame));
        offset += length;
    }
    return frames;
}

void FixedFrameDecoder::feed(const uint8_t* data, std::size_t size, const Sink& sink)
{
    for (std::size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        switch (m_state) {
        case WaitStart:
            // Bytes outside a frame, noise included, are skipped until a start byte.
            if (byte == kFixedFrameStart)
                m_state = Length;
            break;
        case Length:
            // No sender produces an empty frame; taking one would read the
            // next start byte as a checksum byte.
            if (byte == 0) {
                TLOG_DEBUG("FixedFrameProtocol: frame length 0, ignoring");
                m_state = WaitStart;
                break;
            }
            // Any length from 1 to 255 is taken here.
            m_length = byte;
            // The CRC starts on the length byte and is carried through each data byte by passing
            // the running value back in as the third argument.
            m_crc = crc16CcittFalse(&byte, 1);
            m_buffer.clear();
            m_state = Payload;
            break;
        case Payload:
            // A start byte inside the payload is taken as data; the decoder does not resynchronise
            // until the length and both checksum bytes are in.
            m_buffer.push_back(byte);
            m_crc = crc16CcittFalse(&byte, 1, m_crc);
            if (m_buffer.size() == m_length) {
                m_receivedCount = 0;
                m_state = Checksum;
            }
            break;
        case Checksum:
            m_received[m_receivedCount++] = byte;
            if (m_receivedCount == 2) {
                // The first checksum byte received is the low one.
                const uint16_t received = static_cast<uint16_t>(m_received[0] | (m_received[1] << 8));
                // Whether the checksum is good or bad, the decoder then waits for the next start
                // byte; a bad frame is only logged.
                m_state = WaitStart;
                if (received == m_crc)
                    sink(m_buffer);
                else
                    TLOG_ERROR("FixedFrameProtocol: invalid checksum received %04x != %04x", received, m_crc);
            }
            break;
        }
    }
}

} // namespace Vuduzudad
