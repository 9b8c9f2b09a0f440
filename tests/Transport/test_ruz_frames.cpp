/*
 * Tests the RUZ frame codec in both directions. encodeRuzFrame turns a RuzPacket into request
 * bytes, and RuzFrameReceiver rebuilds packets from a stream one byte at a time. The helpers
 * append an XOR checksum, flatten a delivered packet into comparable bytes, and push a whole
 * stream through a fresh receiver while counting deliveries and drops. Table cases cover each
 * request and reply form, the 0xA5 count marker, bad checksums, leading junk and an oversize
 * frame.
 */
#include "LogCapture.h"
#include "Tarvo/Vuduzudad/Protocol/RuzPacket.h"
#include "Tarvo/Vuduzudad/Protocol/XorChecksum.h"

#include <gtest/gtest.h>

#include <vector>

namespace tests_Transport_test_ruz_frames {
using namespace Vuduzudad;

namespace {
// Appends the XOR of every byte so far as the trailing checksum; for example, {9, 0} becomes {9,
// 0, 9}.
std::vector<uint8_t> withXor(std::vector<uint8_t> bytes)
{
    bytes.push_back(Util::xorChecksum(bytes.data(), static_cast<unsigned>(bytes.size())));
    return bytes;
}

// A write-EEPROM record always gets exactly one data byte whatever its count, so the memory write
// ack below flattens to five bytes.
std::vector<uint8_t> recordBytes(const RuzPacket& p)
{
    std::vector<uint8_t> r = {p.command, p.byte1, p.byte2, p.count};
    const unsigned n = p.command == RUZ_MSG_WRITE_EEPROM ? 1u : p.count;
    r.insert(r.end(), p.data, p.data + n);
    return r;
}

struct Fed {
    std::vector<std::vector<uint8_t>> records;
    int dropped = 0;
};

// Each call builds a new receiver, so no state leaks between cases. The single packet is reused
// and is flattened right after each DELIVERED, before the next byte can overwrite it.
Fed feed(const std::vector<uint8_t>& bytes)
{
    RuzFrameReceiver rx;
    Fed fed;
    RuzPacket p;
    for (uint8_t b : bytes) {
        const auto r = rx.addData(b, p);
        if (r == RuzFrameReceiver::DELIVERED)
            fed.records.push_back(recordBytes(p));
        else if (r == RuzFrameReceiver::DROPPED)
            ++fed.dropped;
    }
    return fed;
}
} // namespace

TEST(RuzFrame, EncodesEachRequestForm)
{
    // byte1 and byte2 are checked after encoding because the encoder writes them into the packet
    // for the fixed forms. For example, write enable ends with byte1 = 0xA5.
    struct Case { const char* name; RuzPacket in; std::vector<uint8_t> wire; uint8_t byte1, byte2; };
    RuzPacket read;
    read.command = 5; read.byte1 = 0x01; read.byte2 = 0x20; read.count = 27;
    RuzPacket write;
    write.command = 6; write.byte1 = 0; write.byte2 = 0x40; write.count = 2; write.data[0] = 0xAA; write.data[1] = 0x55;
    RuzPacket enable; enable.command = 7;
    RuzPacket first; first.command = 8;
    RuzPacket next; next.command = 9;
    RuzPacket other; other.command = 3;
    const Case cases[] = {
        {"read", read, {5, 0x01, 0x20, 27, 5 ^ 0x01 ^ 0x20 ^ 27}, 0x01, 0x20},
        {"write", write, withXor({6, 0, 0x40, 2, 0xAA, 0x55}), 0, 0x40},
        {"write enable", enable, {0x07, 0xA5, 0xA2}, 0xA5, 0},
        {"first profile", first, {0x08, 0xA5, 0x08 ^ 0xA5}, 0xA5, 0x08 ^ 0xA5},
        {"next profile", next, {0x09, 0xA5, 0x09 ^ 0xA5}, 0xA5, 0x09 ^ 0xA5},
        {"no request form", other, {0x00}, 0, 0},
    };
    // Each case is copied so that the encoder can fill in byte1 and byte2 on the copy rather than
    // on the const table.
    for (auto c : cases) {
        std::vector<uint8_t> wire;
        ASSERT_TRUE(encodeRuzFrame(c.in, wire)) << c.name;
        EXPECT_EQ(wire, c.wire) << c.name;
        EXPECT_EQ(c.in.byte1, c.byte1) << c.name;
        EXPECT_EQ(c.in.byte2, c.byte2) << c.name;
    }
}

TEST(RuzFrame, RefusesAWriteLargerThanTheRecord)
{
    RuzPacket p;
    p.command = 6;
    p.count = kRuzDataSize + 1;
    std::vector<uint8_t> wire = {1, 2};
    // The refused write also clears the output, so the {1, 2} left over from before must not
    // survive.
    EXPECT_FALSE(encodeRuzFrame(p, wire));
    EXPECT_TRUE(wire.empty());
}

TEST(RuzFrame, DeliversEachReplyForm)
{
    // For commands 7 to 9, the reply's second byte lands in count, or in byte2 for the 0xA5 echo.
    // In the bad checksum case the true XOR is 5^1^0x44 = 0x40, so the trailing 0x00 causes one
    // drop. Junk before a frame is skipped without counting a drop.
    struct Case { const char* name; std::vector<uint8_t> wire; std::vector<std::vector<uint8_t>> records; int dropped; };
    const Case cases[] = {
        {"write-enable echo", {0x07, 0xA5, 0xA2}, {{7, 0, 0xA5, 0}}, 0},
        {"profile data", withXor({8, 3, 0x10, 0x20, 0x30}), {{8, 0, 0, 3, 0x10, 0x20, 0x30}}, 0},
        {"profile empty", withXor({9, 0}), {{9, 0, 0, 0}}, 0},
        {"memory read", withXor({5, 0x01, 0x20, 2, 0xDE, 0xAD}), {{5, 0x01, 0x20, 2, 0xDE, 0xAD}}, 0},
        {"memory write ack", withXor({6, 0x00, 0x40, 0x02}), {{6, 0x00, 0x40, 0x02, 0x02}}, 0},
        {"plain reply", withXor({0, 1, 2, 1, 0x99}), {{0, 1, 2, 1, 0x99}}, 0},
        {"bad checksum", {5, 0, 0, 1, 0x44, 0x00}, {}, 1},
        {"junk before a frame", [] { auto w = withXor({5, 0, 0, 0}); w.insert(w.begin(), {0x03, 0xFF, 0x42}); return w; }(),
         {{5, 0, 0, 0}}, 0},
    };
    for (const auto& c : cases) {
        const Fed fed = feed(c.wire);
        EXPECT_EQ(fed.records, c.records) << c.name;
        EXPECT_EQ(fed.dropped, c.dropped) << c.name;
    }
}

TEST(RuzFrame, ACountOf0xA5MeansNoDataInEveryFrame)
{
    // Wherever 0xA5 stands in the count position (for 7 to 9 the byte after
    // the command), it moves to byte 2 and the count becomes 0; the checksum
    // is taken over the record as delivered. The valid reply behind each
    // frame must still arrive.
    struct Case { const char* name; std::vector<uint8_t> header; std::vector<uint8_t> record; };
    const Case cases[] = {
        {"write enable", {7, 0xA5}, {7, 0, 0xA5, 0}},
        {"first profile", {8, 0xA5}, {8, 0, 0xA5, 0}},
        {"next profile", {9, 0xA5}, {9, 0, 0xA5, 0}},
        {"memory read", {5, 0x01, 0x20, 0xA5}, {5, 0x01, 0xA5, 0}},
        {"memory write", {6, 0x01, 0x20, 0xA5}, {6, 0x01, 0xA5, 0, 0}},
        {"plain reply", {0, 0x02, 0x30, 0xA5}, {0, 0x02, 0xA5, 0}},
    };
    // A valid memory read placed after each marked frame shows the receiver is back in step once
    // that frame ends.
    const auto behind = withXor({5, 0, 8, 1, 0x77});
    for (const auto& c : cases) {
        std::vector<uint8_t> wire = c.header;
        // The checksum covers only the first four bytes of the delivered record, not the wire
        // header. Write enable gives 7^0^0xA5^0 = 0xA2.
        wire.push_back(Util::xorChecksum(c.record.data(), 4));
        wire.insert(wire.end(), behind.begin(), behind.end());
        const Fed fed = feed(wire);
        // The memory write record ends in 0 because recordBytes always adds its one data byte.
        EXPECT_EQ(fed.records, (std::vector<std::vector<uint8_t>>{c.record, {5, 0, 8, 1, 0x77}})) << c.name;
        EXPECT_EQ(fed.dropped, 0) << c.name;
    }
}

// A count of 40 is more than the receiver accepts, so the frame is dropped once even though its
// checksum matches. The good frame right after it must still be delivered.
TEST(RuzFrame, DropsAnOversizeFrameAndStaysInStep)
{
    std::vector<uint8_t> big = {5, 0, 0, 40};
    for (int i = 0; i < 40; ++i)
        big.push_back(static_cast<uint8_t>(i));
    big = withXor(big); // even a matching checksum cannot rescue it
    const auto good = withXor({5, 0, 8, 1, 0x77});
    big.insert(big.end(), good.begin(), good.end());

    LogCapture log;
    const Fed fed = feed(big);
    EXPECT_EQ(fed.dropped, 1);
    EXPECT_EQ(fed.records, (std::vector<std::vector<uint8_t>>{{5, 0, 8, 1, 0x77}}));
    // The drop is reported through the log as a serial port error.
    EXPECT_TRUE(log.contains("35: RuzProtocol - Serial port errors !")) << log.text();
}
} // namespace tests_Transport_test_ruz_frames
