// USB frame encoding and reassembly, and the CRC-16/CRC-32 check values.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "Tarvo/Vuduzudad/Protocol/Crc.h"
#include "Tarvo/Vuduzudad/Protocol/UsbFrameCodec.h"

namespace tests_Transport_test_usb_frame {
using namespace Vuduzudad;
using Bytes = std::vector<uint8_t>;

namespace {

// Counting bytes from start; being uint8_t they wrap after 255, so a 1056-byte message repeats the
// pattern every 256 bytes.
Bytes sequence(std::size_t size, uint8_t start = 0)
{
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), start);
    return bytes;
}

// Concatenates frames into one stream, as they would arrive back to back from the device.
Bytes join(const std::vector<Bytes>& frames)
{
    Bytes all;
    for (const auto& f : frames)
        all.insert(all.end(), f.begin(), f.end());
    return all;
}

// Feeds the stream in slices of chunk bytes, the last one possibly shorter, so frame boundaries
// land anywhere inside a feed; each delivered message is copied out of the callback.
std::vector<Bytes> decodeInChunks(UsbFrameDecoder& decoder, const Bytes& stream, std::size_t chunk)
{
    std::vector<Bytes> messages;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
        const std::size_t n = std::min(chunk, stream.size() - i);
        decoder.feed(stream.data() + i, n, [&](Bytes& m) { messages.push_back(m); });
    }
    return messages;
}

} // namespace

TEST(Checksums, CheckValues)
{
    const std::string digits = "123456789";
    const auto* d = reinterpret_cast<const uint8_t*>(digits.data());
    // These are the standard check values for "123456789" under CRC-16/CCITT-FALSE and CRC-32.
    EXPECT_EQ(crc16CcittFalse(d, digits.size()), 0x29B1);
    EXPECT_EQ(crc32(d, digits.size()), 0xCBF43926u);
    // The header of a one-frame 12-byte message: first-frame marker, length 12, frame count 1 in
    // little-endian; its CRC appears low byte first as 0x2D 0x8E in TwelveByteMessageBytes.
    const uint8_t header[] = {0x5D, 0x0C, 0x01, 0x00};
    EXPECT_EQ(crc16CcittFalse(header, 4), 0x8E2D);
    // Continuing a running CRC equals one pass over the whole.
    EXPECT_EQ(crc16CcittFalse(d + 4, 5, crc16CcittFalse(d, 4)), 0x29B1);
}

TEST(UsbFrameEncode, FrameLayoutTable)
{
    // Expected payload length of each frame for a message of the given size; a frame carries at
    // most 54 payload bytes.
    struct Row {
        std::size_t size;
        std::vector<std::size_t> lengths;
    };
    const Row rows[] = {
        {1, {1}}, {12, {12}}, {54, {54}}, {55, {54, 1}}, {100, {54, 46}}, {1056, std::vector<std::size_t>(19, 54)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        std::vector<std::size_t> lengths = row.lengths;
        if (row.size == 1056)
            lengths.push_back(1056 - 19 * 54);
        const Bytes message = sequence(row.size);
        const auto frames = encodeUsbFrames(message.data(), message.size());
        ASSERT_EQ(frames.size(), lengths.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const Bytes& f = frames[i];
            // A frame is 6 header bytes, the payload, then 2 checksum bytes: 54 bytes of payload
            // give 62.
            ASSERT_EQ(f.size(), 6 + lengths[i] + 2);
            EXPECT_EQ(f[0], i == 0 ? 0x5D : 0x5E);
            EXPECT_EQ(f[1], lengths[i]);
            const uint16_t field = static_cast<uint16_t>(f[2] | (f[3] << 8));
            // Bytes 2 and 3, little-endian, hold the frame count in the first frame and the
            // frame's index in each continuation.
            EXPECT_EQ(field, i == 0 ? frames.size() : i);
            const uint16_t headerCrc = crc16CcittFalse(f.data(), 4);
            EXPECT_EQ(f[4] | (f[5] << 8), headerCrc);
            // The frame checksum continues from the header checksum over the payload, so it covers
            // the header as well.
            const uint16_t frameCrc = crc16CcittFalse(f.data() + 6, lengths[i], headerCrc);
            EXPECT_EQ(f[6 + lengths[i]] | (f[7 + lengths[i]] << 8), frameCrc);
        }
    }
}

TEST(UsbFrameEncode, TwelveByteMessageBytes)
{
    const Bytes message = sequence(12, 0xA0);
    const auto frames = encodeUsbFrames(message.data(), message.size());
    ASSERT_EQ(frames.size(), 1u);
    const Bytes head(frames[0].begin(), frames[0].begin() + 6);
    EXPECT_EQ(head, (Bytes{0x5D, 0x0C, 0x01, 0x00, 0x2D, 0x8E}));
    // A message of length zero yields no frames.
    EXPECT_TRUE(encodeUsbFrames(message.data(), 0).empty());
}

TEST(UsbFrameDecode, ReassemblesFromAnyChunking)
{
    for (std::size_t size : {1u, 12u, 54u, 55u, 100u, 1056u}) {
        const Bytes message = sequence(size, 7);
        const Bytes stream = join(encodeUsbFrames(message.data(), message.size()));
        // Chunks of 62 and 64 bytes put boundaries right at and just past the end of a full
        // 62-byte frame.
        for (std::size_t chunk : {1u, 2u, 5u, 62u, 64u, 1024u}) {
            SCOPED_TRACE(testing::Message() << size << " bytes in chunks of " << chunk);
            UsbFrameDecoder decoder;
            const auto got = decodeInChunks(decoder, stream, chunk);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], message);
            // idle after the message means no partial state is left behind for the next one.
            EXPECT_TRUE(decoder.idle());
        }
    }
}

// Each row damages one message; it must vanish entirely and a clean message
// sent right after must arrive intact.
TEST(UsbFrameDecode, DamagedMessageIsDroppedAndNextArrives)
{
    // 150 bytes split as 54, 54 and 42, giving three frames.
    const Bytes message = sequence(150, 1); // three frames
    const auto frames = encodeUsbFrames(message.data(), message.size());
    ASSERT_EQ(frames.size(), 3u);
    struct Row {
        const char* what;
        std::vector<Bytes> damaged;
    };
    // Flips the low bit of one byte, enough to break a checksum.
    auto flip = [](Bytes f, std::size_t at) { f[at] ^= 0x01; return f; };
    // Rewrites the count or sequence field and recomputes both checksums, so the frame passes
    // every checksum test and only the field itself is wrong.
    auto reframe = [](Bytes f, uint16_t field) {
        f[2] = static_cast<uint8_t>(field);
        f[3] = static_cast<uint8_t>(field >> 8);
        const uint16_t c = crc16CcittFalse(f.data(), 4);
        f[4] = static_cast<uint8_t>(c);
        f[5] = static_cast<uint8_t>(c >> 8);
        // Keep the frame checksum consistent with the new header.
        const std::size_t l = f[1];
        const uint16_t fc = crc16CcittFalse(f.data() + 6, l, c);
        f[6 + l] = static_cast<uint8_t>(fc);
        f[7 + l] = static_cast<uint8_t>(fc >> 8);
        return f;
    };
    const Row rows[] = {
        {"bad frame checksum of second frame", {frames[0], flip(frames[1], 20), frames[2]}},
        {"bad header checksum of second frame", {frames[0], flip(frames[1], 4), frames[2]}},
        {"bad first frame", {flip(frames[0], 10), frames[1], frames[2]}},
        {"sequence number out of range", {frames[0], reframe(frames[1], 3), frames[2]}},
        {"sequence number 0 in a continuation", {frames[0], reframe(frames[1], 0), frames[2]}},
        {"missing middle frame", {frames[0], frames[2]}},
        {"frame count 0", {reframe(frames[0], 0), frames[1], frames[2]}},
        {"frame count beyond the limit", {reframe(frames[0], kUsbFrameMaxFramesPerMessage + 1)}},
        {"continuations without first frame", {frames[1], frames[2]}},
        {"duplicate counted only once", {frames[0], frames[1], frames[1]}},
    };
    // The clean 30-byte message fits one frame and is fed both a byte at a time and in 64-byte
    // chunks.
    const Bytes next = sequence(30, 0x40);
    const Bytes nextStream = join(encodeUsbFrames(next.data(), next.size()));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        for (std::size_t chunk : {1u, 64u}) {
            UsbFrameDecoder decoder;
            Bytes stream = join(row.damaged);
            stream.insert(stream.end(), nextStream.begin(), nextStream.end());
            const auto got = decodeInChunks(decoder, stream, chunk);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], next);
        }
    }
}

TEST(UsbFrameDecode, DuplicateContinuationDoesNotCorruptMessage)
{
    const Bytes message = sequence(150, 1);
    const auto frames = encodeUsbFrames(message.data(), message.size());
    UsbFrameDecoder decoder;
    // Chunks of 7 bytes keep the duplicate frame split across feeds.
    const auto got = decodeInChunks(decoder, join({frames[0], frames[1], frames[1], frames[2]}), 7);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], message);
}

TEST(UsbFrameDecode, OutOfOrderContinuationsAreSortedBySequence)
{
    const Bytes message = sequence(150, 1);
    const auto frames = encodeUsbFrames(message.data(), message.size());
    UsbFrameDecoder decoder;
    const auto got = decodeInChunks(decoder, join({frames[0], frames[2], frames[1]}), 3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], message);
}

TEST(UsbFrameDecode, NewFirstFrameAbandonsPartialMessage)
{
    const Bytes first = sequence(100, 1);
    const Bytes second = sequence(20, 0x80);
    const auto a = encodeUsbFrames(first.data(), first.size());
    const auto b = encodeUsbFrames(second.data(), second.size());
    UsbFrameDecoder decoder;
    // The device dropped the continuation of the first message and answered anew.
    const auto got = decodeInChunks(decoder, join({a[0], b[0]}), 1);
    ASSERT_EQ(got.size(), 1u);
    // Only the second message is delivered; the first one's partial payload is thrown away.
    EXPECT_EQ(got[0], second);
}

TEST(UsbFrameDecode, ResetAbandonsPartialMessage)
{
    const Bytes message = sequence(100, 1);
    const auto frames = encodeUsbFrames(message.data(), message.size());
    UsbFrameDecoder decoder;
    std::size_t delivered = 0;
    // One frame of a two-frame message leaves the decoder not idle; after reset the lone
    // continuation is dropped and nothing is delivered.
    decoder.feed(frames[0].data(), frames[0].size(), [&](Bytes&) { ++delivered; });
    EXPECT_FALSE(decoder.idle());
    decoder.reset();
    decoder.feed(frames[1].data(), frames[1].size(), [&](Bytes&) { ++delivered; });
    EXPECT_EQ(delivered, 0u);
    EXPECT_TRUE(decoder.idle());
}
} // namespace tests_Transport_test_usb_frame
