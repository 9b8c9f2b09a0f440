// Serial (byte-stuffed) and fixed frames, and the CRC-32 trailer.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "Tarvo/Vuduzudad/Protocol/Crc.h"
#include "Tarvo/Vuduzudad/Protocol/SerialFrameCodec.h"

namespace tests_Transport_test_serial_frame {
using namespace Vuduzudad;
using Bytes = std::vector<uint8_t>;

namespace {

// Feeds the stream in slices of chunk bytes, with the last slice possibly shorter; 7 bytes with
// chunk 3 go in as 3, 3 and 1. The decoder keeps its state across slices, so a frame cut at any
// point must still come out whole.
template <typename Decoder>
std::vector<Bytes> decodeAll(Decoder& decoder, const Bytes& stream, std::size_t chunk)
{
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < stream.size(); i += chunk)
        decoder.feed(stream.data() + i, std::min(chunk, stream.size() - i),
                     [&](Bytes& payload) { out.push_back(payload); });
    return out;
}

} // namespace

TEST(SerialFrame, EncodeTable)
{
    // Each payload 0x7E or 0x7D becomes 0x7D followed by the byte XOR 0x20 (giving 0x5E and 0x5D),
    // and the frame is wrapped in 0x7E flags. The bytes 0x5E, 0x5D and 0x20 pass through
    // unchanged.
    const struct {
        Bytes in, out;
    } rows[] = {
        {{0x01, 0x7E, 0x7D}, {0x7E, 0x01, 0x7D, 0x5E, 0x7D, 0x5D, 0x7E}},
        {{0x00, 0x5E, 0x5D, 0x20}, {0x7E, 0x00, 0x5E, 0x5D, 0x20, 0x7E}},
        {{0x7E, 0x7E}, {0x7E, 0x7D, 0x5E, 0x7D, 0x5E, 0x7E}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(encodeSerialFrame(row.in.data(), row.in.size()), row.out);
}

TEST(SerialFrame, DecodeTable)
{
    // Back-to-back flags produce no empty frame, and bytes before the first flag still form a
    // frame.
    const struct {
        Bytes stream;
        std::vector<Bytes> frames;
    } rows[] = {
        {{0x7E, 0x7E, 0x01, 0x7E}, {{0x01}}},
        {{0x7E, 0x01, 0x7D, 0x7E}, {}}, // escape before the close: discarded
        {{0x7E, 0x01, 0x7D, 0x5E, 0x7D, 0x5D, 0x7E}, {{0x01, 0x7E, 0x7D}}},
        {{0x01, 0x02, 0x7E, 0x7E, 0x03, 0x7E}, {{0x01, 0x02}, {0x03}}}, // no opening flag needed
        {{0x7E, 0x01, 0x7D, 0x7E, 0x02, 0x7E}, {{0x02}}}, // resumes after a discard
    };
    for (const auto& row : rows) {
        // Slices of 1, 3 and 100 bytes check that the result does not depend on where the stream
        // is cut.
        for (std::size_t chunk : {1u, 3u, 100u}) {
            SerialFrameDecoder decoder;
            EXPECT_EQ(decodeAll(decoder, row.stream, chunk), row.frames);
        }
    }
}

TEST(SerialFrame, OversizedFrameIsDiscardedAndLinkResynchronises)
{
    Bytes stream{0x7E};
    // A payload kSerialFrameMaxPayload + 10 bytes long is discarded. The decoder must then find
    // the next frame's opening flag.
    stream.insert(stream.end(), kSerialFrameMaxPayload + 10, 0x11);
    stream.push_back(0x7E);
    const Bytes good = encodeSerialFrame(Bytes{1, 2, 3}.data(), 3);
    stream.insert(stream.end(), good.begin(), good.end());
    SerialFrameDecoder decoder;
    const auto frames = decodeAll(decoder, stream, 500);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (Bytes{1, 2, 3}));
}

TEST(SerialFrame, RoundTripAllByteValues)
{
    // All 256 byte values, including both special bytes, must survive encoding and byte-at-a-time
    // decoding.
    Bytes payload(256);
    std::iota(payload.begin(), payload.end(), 0);
    const Bytes frame = encodeSerialFrame(payload.data(), payload.size());
    SerialFrameDecoder decoder;
    const auto frames = decodeAll(decoder, frame, 1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], payload);
}

// A fixed frame is start byte 0x7A, a length byte, at most 60 data bytes and a two-byte CRC. So 61
// bytes split into a 64-byte frame and a 5-byte frame (1 + 1 + 1 + 2).
TEST(FixedFrame, EncodeSplitsAtSixtyBytes)
{
    Bytes payload(61, 0xAB);
    const auto frames = encodeFixedFrames(payload.data(), payload.size());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0][0], 0x7A);
    EXPECT_EQ(frames[0][1], 60);
    EXPECT_EQ(frames[0].size(), 64u);
    EXPECT_EQ(frames[1][1], 1);
    EXPECT_EQ(frames[1].size(), 5u);
    // CRC over the length byte and the data, not over the start byte.
    const Bytes& f = frames[1];
    const uint16_t crc = crc16CcittFalse(f.data() + 1, 2);
    // The CRC is stored low byte first.
    EXPECT_EQ(f[3] | (f[4] << 8), crc);
}

TEST(FixedFrame, DecodeTable)
{
    const Bytes one = encodeFixedFrames(Bytes{0x42}.data(), 1)[0];
    Bytes bad = one;
    // Corrupts the data byte so the CRC check fails. The decoder must then resynchronise on the
    // good copy that follows.
    bad[2] ^= 0xFF;
    Bytes stream;
    const struct {
        const char* what;
        Bytes stream;
        std::vector<Bytes> frames;
    } rows[] = {
        {"plain", one, {{0x42}}},
        {"leading noise", [&] { Bytes s{0x00, 0x13}; s.insert(s.end(), one.begin(), one.end()); return s; }(), {{0x42}}},
        {"bad checksum then good", [&] { Bytes s = bad; s.insert(s.end(), one.begin(), one.end()); return s; }(), {{0x42}}},
        {"length 0 is rejected", [&] { Bytes s{0x7A, 0x00}; s.insert(s.end(), one.begin(), one.end()); return s; }(), {{0x42}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Chunk 1 splits every header and CRC, while 64 hands each frame over in one piece.
        for (std::size_t chunk : {1u, 64u}) {
            FixedFrameDecoder decoder;
            EXPECT_EQ(decodeAll(decoder, row.stream, chunk), row.frames);
        }
    }
}

TEST(Crc32Trailer, AppendAndStrip)
{
    Bytes message{1, 2, 3, 4, 5};
    Bytes framed = message;
    appendCrc32Trailer(framed);
    ASSERT_EQ(framed.size(), 9u);
    const uint32_t crc = crc32(message.data(), message.size());
    // The four trailer bytes are read back low byte first and must equal the CRC-32 of the message
    // alone.
    EXPECT_EQ(framed[5] | (framed[6] << 8) | (framed[7] << 16) | (static_cast<uint32_t>(framed[8]) << 24), crc);

    Bytes copy = framed;
    EXPECT_EQ(stripCrc32Trailer(copy), Crc32Check::Ok);
    EXPECT_EQ(copy, message);

    Bytes flipped = framed;
    flipped[2] ^= 0x10;
    // On a mismatch the buffer keeps its trailer and its 9-byte size. A four-byte buffer is
    // reported as too short to hold a trailer.
    EXPECT_EQ(stripCrc32Trailer(flipped), Crc32Check::Mismatch);
    EXPECT_EQ(flipped.size(), 9u);

    Bytes four{1, 2, 3, 4};
    EXPECT_EQ(stripCrc32Trailer(four), Crc32Check::TooShort);
}
} // namespace tests_Transport_test_serial_frame
