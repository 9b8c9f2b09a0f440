/*
 * Cuts messages into USB frames and reassembles them from received bytes. encodeUsbFrames builds
 * each frame in one pass, using a header CRC and then a data CRC seeded with it. UsbFrameDecoder
 * is a byte-driven state machine. feed moves it through marker, header, data and trailer states.
 * headerComplete and frameComplete check the two CRCs and fill a per-message table of frames.
 * abandon returns everything to waiting for a first frame. The sink is called only after the
 * decoder has been cleared for the next message.
 */
#include "Tarvo/Vuduzudad/Protocol/UsbFrameCodec.h"

#include <algorithm>

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Vuduzudad/Protocol/Crc.h"

namespace Vuduzudad {

std::vector<std::vector<uint8_t>> encodeUsbFrames(const uint8_t* data, std::size_t size)
{
    std::vector<std::vector<uint8_t>> frames;
    // Both an empty message and one whose frame count would overflow 16 bits give an empty list.
    if (size == 0 || size > kUsbFrameMaxMessage)
        return frames;
    // The frame count is rounded up. Example: 120 bytes gives (120 + 53) / 54 = 3 frames, carrying
    // 54, 54 and 12 data bytes.
    const std::size_t count = (size + kUsbFrameMaxData - 1) / kUsbFrameMaxData;
    frames.reserve(count);
    std::size_t offset = 0;
    for (std::size_t index = 0; index < count; ++index) {
        const std::size_t length = std::min(kUsbFrameMaxData, size - offset);
        // The first frame announces the frame count, the others their number.
        const uint16_t field = static_cast<uint16_t>(index == 0 ? count : index);
        std::vector<uint8_t> frame;
        frame.reserve(kUsbFrameHeaderSize + length + 2);
        frame.push_back(index == 0 ? kUsbFrameFirstMarker : kUsbFrameNextMarker);
        frame.push_back(static_cast<uint8_t>(length));
        frame.push_back(static_cast<uint8_t>(field & 0xFF));
        frame.push_back(static_cast<uint8_t>(field >> 8));
        // The header CRC covers the marker, length and field bytes. The data CRC continues from
        // it, so one frame's data cannot be paired with another frame's header.
        const uint16_t headerCrc = crc16CcittFalse(frame.data(), 4);
        frame.push_back(static_cast<uint8_t>(headerCrc & 0xFF));
        frame.push_back(static_cast<uint8_t>(headerCrc >> 8));
        frame.insert(frame.end(), data + offset, data + offset + length);
        const uint16_t frameCrc = crc16CcittFalse(data + offset, length, headerCrc);
        frame.push_back(static_cast<uint8_t>(frameCrc & 0xFF));
        frame.push_back(static_cast<uint8_t>(frameCrc >> 8));
        frames.push_back(std::move(frame));
        offset += length;
    }
    return frames;
}

void UsbFrameDecoder::reset()
{
    abandon();
}

void UsbFrameDecoder::abandon()
{
    // Only the message-level state is cleared. The index and the counters for header and trailer
    // are set again when the next header starts or completes.
    m_state = WaitFirst;
    m_frames.clear();
    m_present.clear();
    m_frameData.clear();
    m_framesExpected = 0;
    m_framesReceived = 0;
}

void UsbFrameDecoder::startHeader(uint8_t marker, State next)
{
    m_header[0] = marker;
    m_headerCount = 1;
    // This seed is replaced by the computed header CRC in headerComplete before any data is
    // summed.
    m_crc = 0xFFFF;
    m_frameData.clear();
    m_state = next;
}

void UsbFrameDecoder::headerComplete()
{
    const uint16_t computed = crc16CcittFalse(m_header, 4);
    // Both checksums are stored little-endian, low byte first, as the encoder writes them.
    const uint16_t received = static_cast<uint16_t>(m_header[4] | (m_header[5] << 8));
    if (computed != received) {
        TLOG_DEBUG("UsbFrameProtocol: header checksum mismatch 0x%02x != 0x%02x", computed, received);
        abandon();
        return;
    }
    const uint32_t field = static_cast<uint32_t>(m_header[2] | (m_header[3] << 8));
    if (m_state == FirstHeader) {
        // A count of 0 would leave no table entry for the frame that follows;
        // a huge count would let one header claim megabytes.
        if (field == 0 || field > kUsbFrameMaxFramesPerMessage) {
            TLOG_DEBUG("UsbFrameProtocol: header frame count invalid %u", field);
            abandon();
            return;
        }
        m_framesExpected = field;
        m_framesReceived = 0;
        // Every slot starts empty and unmarked, so the frames of a message may arrive in any
        // order.
        m_frames.assign(field, std::vector<uint8_t>());
        m_present.assign(field, false);
        m_currentIndex = 0;
    } else {
        // Sequence 0 is the first frame's slot; only a new first frame may fill it.
        if (field == 0 || field >= m_framesExpected) {
            TLOG_DEBUG("UsbFrameProtocol: header packet num invalid %02d > %02d",
                       static_cast<int>(field), static_cast<int>(m_framesExpected));
            abandon();
            return;
        }
        m_currentIndex = field;
    }
    // The data CRC continues from the header CRC, matching the encoder's seeded call.
    m_crc = computed;
    m_remaining = m_header[1];
    m_trailerCount = 0;
    // A zero-length frame goes straight to its two-byte trailer.
    m_state = m_remaining == 0 ? Trailer : Data;
}

void UsbFrameDecoder::frameComplete(const Sink& sink)
{
    const uint16_t received = static_cast<uint16_t>(m_trailer[0] | (m_trailer[1] << 8));
    // A damaged frame drops the whole message, including frames already accepted.
    if (received != m_crc) {
        TLOG_DEBUG("frame checksum mismatch 0x%02x != 0x%02x", received, m_crc);
        abandon();
        return;
    }
    // A repeated continuation frame is kept once: the message is complete
    // only when every distinct frame is in, never by counting arrivals.
    if (!m_present[m_currentIndex]) {
        m_frames[m_currentIndex] = m_frameData;
        m_present[m_currentIndex] = true;
        ++m_framesReceived;
    } else {
        TLOG_DEBUG("UsbFrameProtocol: frame %u received twice, keeping the first", m_currentIndex);
    }
    m_frameData.clear();
    if (m_framesReceived < m_framesExpected) {
        m_state = WaitNext;
        return;
    }
    // Frames are joined in sequence order, not in arrival order.
    std::vector<uint8_t> message;
    for (const auto& frame : m_frames)
        message.insert(message.end(), frame.begin(), frame.end());
    // The decoder is cleared before the sink runs, so the sink may reset it or see it idle. The
    // message is a local copy and survives the clearing.
    abandon();
    sink(message);
}

void UsbFrameDecoder::feed(const uint8_t* data, std::size_t size, const Sink& sink)
{
    std::size_t i = 0;
    while (i < size) {
        const uint8_t byte = data[i];
        switch (m_state) {
        case WaitFirst:
            // Bytes before a first-frame marker are skipped one at a time.
            if (byte == kUsbFrameFirstMarker)
                startHeader(byte, FirstHeader);
            ++i;
            break;
        // While waiting for a continuation frame, bytes other than the two markers are ignored.
        case WaitNext:
            if (byte == kUsbFrameNextMarker) {
                startHeader(byte, NextHeader);
            } else if (byte == kUsbFrameFirstMarker) {
                // The device gave up on the last message and began another:
                // follow it, so its answer is not lost and the two are never
                // spliced together.
                TLOG_DEBUG("UsbFrameProtocol: new message before frame %u of %u, dropping the partial one",
                           m_framesReceived, m_framesExpected);
                abandon();
                startHeader(byte, FirstHeader);
            }
            ++i;
            break;
        case FirstHeader:
        case NextHeader:
            m_header[m_headerCount++] = byte;
            ++i;
            if (m_headerCount == kUsbFrameHeaderSize)
                headerComplete();
            break;
        case Data: {
            // The data state takes as many bytes as the chunk holds at once, so a frame may span
            // several feed calls. The CRC is updated incrementally as each part arrives.
            const std::size_t take = std::min(m_remaining, size - i);
            m_frameData.insert(m_frameData.end(), data + i, data + i + take);
            m_crc = crc16CcittFalse(data + i, take, m_crc);
            m_remaining -= take;
            i += take;
            if (m_remaining == 0)
                m_state = Trailer;
            break;
        }
        case Trailer:
            m_trailer[m_trailerCount++] = byte;
            ++i;
            if (m_trailerCount == 2)
                frameComplete(sink);
            break;
        }
    }
}

} // namespace Vuduzudad
