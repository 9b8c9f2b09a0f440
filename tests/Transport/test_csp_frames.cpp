/*
 * Tests the XOR checksum and the CSP frame coder. Encoding writes the id, the second byte, the
 * length, the first length data bytes and then the XOR of all of them. The receiver takes one byte
 * per addData call and returns true only when a frame ends with a matching checksum. The tests
 * check exact encoded bytes, frames dropped for bad checksums, back-to-back frames, and round
 * trips at lengths up to 255.
 */
#include "Tarvo/Vuduzudad/Protocol/CspPacket.h"
#include "Tarvo/Vuduzudad/Protocol/XorChecksum.h"

#include <gtest/gtest.h>

#include <vector>

namespace tests_Transport_test_csp_frames {
using namespace Vuduzudad;

namespace {
// Collects every packet that addData completes. The same CspPacket is reused, so each push_back
// copies the packet as it stood when its frame ended.
std::vector<CspPacket> feed(CspFrameReceiver& rx, const std::vector<uint8_t>& bytes)
{
    std::vector<CspPacket> out;
    CspPacket p;
    for (uint8_t b : bytes)
        if (rx.addData(b, p))
            out.push_back(p);
    return out;
}
} // namespace

TEST(XorChecksum, PlainAndSeeded)
{
    const uint8_t bytes[] = {0x0F, 0x00, 0x03, 0xA5};
    EXPECT_EQ(Util::xorChecksum(bytes, 0), 0);
    EXPECT_EQ(Util::xorChecksum(bytes, 4), 0x0F ^ 0x03 ^ 0xA5);
    // Seeding with the checksum of the first two bytes (0x0F ^ 0x00) and continuing over 0x03,
    // 0xA5 must give the same value as one pass over all four bytes.
    EXPECT_EQ(Util::xorChecksum(Util::xorChecksum(bytes, 2), bytes + 2, 2), Util::xorChecksum(bytes, 4));
}

TEST(CspFrame, EncodesHeaderDataAndChecksum)
{
    CspPacket p;
    p.id = CSP_MSG_READ_EEPROM;
    p.second = 0;
    p.length = 3;
    p.data[0] = 0x01;
    p.data[1] = 0xF4;
    p.data[2] = 120;
    p.data[3] = 0xEE; // beyond the length: not sent
    // Zero bytes drop out of the XOR, so the checksum is 5 ^ 3 ^ data. The fourth data byte lies
    // past length 3 and is not sent.
    EXPECT_EQ(encodeCspFrame(p), (std::vector<uint8_t>{5, 0, 3, 0x01, 0xF4, 120, 5 ^ 3 ^ 0x01 ^ 0xF4 ^ 120}));

    CspPacket empty;
    empty.id = CSP_MSG_QUERY_DEVICE;
    // With no data and id 0x0F, the frame is 0x0F, 0, 0 and a checksum equal to the id.
    EXPECT_EQ(encodeCspFrame(empty), (std::vector<uint8_t>{0x0F, 0, 0, 0x0F}));
}

TEST(CspFrame, ReceivesGoodFramesAndDropsBadChecksums)
{
    struct Case { const char* name; std::vector<uint8_t> bytes; std::vector<uint8_t> ids; };
    const Case cases[] = {
        {"empty frame", {0x0F, 0x00, 0x00, 0x0F}, {0x0F}},
        {"bad checksum", {0x0F, 0x00, 0x00, 0x00}, {}},
        {"bad then good", {0x0F, 0x00, 0x00, 0x00, 0x10, 0x01, 0x01, 0x07, 0x10 ^ 0x01 ^ 0x01 ^ 0x07}, {0x10}},
        {"two in a row", {0x02, 0, 1, 9, 0x02 ^ 1 ^ 9, 0x05, 0, 0, 0x05}, {0x02, 0x05}},
    };
    for (const auto& c : cases) {
        CspFrameReceiver rx;
        std::vector<uint8_t> ids;
        for (const auto& p : feed(rx, c.bytes))
            ids.push_back(p.id);
        EXPECT_EQ(ids, c.ids) << c.name;
    }
}

TEST(CspFrame, RoundTripsEveryLengthAndKeepsStateAcrossCalls)
{
    // 255 is the largest value the uint8_t length can hold, and 0 checks a frame with no data.
    for (unsigned length : {0u, 1u, 4u, 120u, 240u, 255u}) {
        CspPacket p;
        p.id = 2;
        p.second = 0x5A;
        p.length = static_cast<uint8_t>(length);
        for (unsigned i = 0; i < length; ++i)
            p.data[i] = static_cast<uint8_t>(i * 7);
        const auto wire = encodeCspFrame(p);
        CspFrameReceiver rx;
        // One byte per call, as when each poll brings a single byte.
        std::vector<CspPacket> got;
        CspPacket out;
        for (uint8_t b : wire)
            if (rx.addData(b, out))
                got.push_back(out);
        ASSERT_EQ(got.size(), 1u) << length;
        EXPECT_EQ(got[0].second, 0x5A);
        EXPECT_EQ(got[0].length, length);
        EXPECT_TRUE(std::equal(p.data, p.data + length, got[0].data)) << length;
    }
}
} // namespace tests_Transport_test_csp_frames
