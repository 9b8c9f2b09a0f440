/*
 * Checks the FAP wire format piece by piece. Packets are a 0x11 start byte, a command and a
 * little-endian length, and the byte-at-a-time parser must resynchronise on them. Slave-found and
 * slave-data payloads are decoded and encoded. feed drives a parser one byte at a time and takes
 * each packet as soon as addByte reports it complete.
 */
#include "Tarvo/Device/FactoryProgrammer/FAPPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tests_Transport_test_fap_packets {
using namespace Vuduzudad;

namespace {
// Taking each packet right away matters: while a completed packet waits, the parser ignores
// further bytes, so later packets would be lost.
std::vector<FapPacket> feed(FapPacketParser& parser, const std::vector<uint8_t>& bytes)
{
    std::vector<FapPacket> out;
    for (uint8_t b : bytes) {
        if (parser.addByte(b)) {
            FapPacket p;
            EXPECT_TRUE(parser.take(p));
            out.push_back(p);
        }
    }
    return out;
}
} // namespace

TEST(FapPacket, EncodesHeaderLittleEndianLength)
{
    EXPECT_EQ(encodeFapPacket(FAP_CMD_QUERY, nullptr, 0), (std::vector<uint8_t>{0x11, 0, 0, 0}));
    std::vector<uint8_t> data(300, 0xAB);
    const auto wire = encodeFapPacket(3, data.data(), 300);
    ASSERT_EQ(wire.size(), 304u);
    // 300 is 0x012C, so 0x2C goes to index 2 and 0x01 to index 3.
    EXPECT_EQ(wire[2], 300 & 0xFF);
    EXPECT_EQ(wire[3], 300 >> 8);
}

TEST(FapPacket, ParserFramesPackets)
{
    struct Case { const char* name; std::vector<uint8_t> bytes; std::vector<std::pair<uint8_t, std::vector<uint8_t>>> packets; };
    // The length decides where a packet ends, so a 0x11 inside the data is plain data, and a 0x11
    // right after the start byte is taken as the command, not as a restart.
    const Case cases[] = {
        {"empty reply completes at its fourth byte", {0x11, 0, 0, 0}, {{0, {}}}},
        {"bytes before the start are ignored", {0x00, 0x42, 0xFF, 0x11, 5, 1, 0, 0x7E}, {{5, {0x7E}}}},
        {"a 0x11 inside data does not restart", {0x11, 3, 3, 0, 0x11, 0x11, 0x00}, {{3, {0x11, 0x11, 0x00}}}},
        {"two in a row", {0x11, 2, 0, 0, 0x11, 0, 1, 0, 9}, {{2, {}}, {0, {9}}}},
        {"header split", {0x11, 0x11, 0, 0}, {{0x11, {}}}},
    };
    for (const auto& c : cases) {
        FapPacketParser parser;
        const auto got = feed(parser, c.bytes);
        ASSERT_EQ(got.size(), c.packets.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].command, c.packets[i].first) << c.name;
            EXPECT_EQ(std::vector<uint8_t>(got[i].data, got[i].data + got[i].length), c.packets[i].second) << c.name;
        }
    }
}

TEST(FapPacket, DropsAPacketLongerThanTheDataArea)
{
    std::vector<uint8_t> bytes = {0x11, 3, 0x01, 0x04}; // 1025 bytes announced
    // The filler made of start bytes must not surface as packets either; only the trailing
    // command-2 packet comes out.
    bytes.insert(bytes.end(), 1025, 0x11);
    bytes.insert(bytes.end(), {0x11, 2, 0, 0});
    FapPacketParser parser;
    const auto got = feed(parser, bytes);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, 2);
}

TEST(FapPacket, CompletedPacketWaitsUntilTaken)
{
    FapPacketParser parser;
    for (uint8_t b : {0x11, 0, 0})
        EXPECT_FALSE(parser.addByte(b));
    EXPECT_TRUE(parser.addByte(0));
    EXPECT_FALSE(parser.addByte(0x11)); // ignored while the packet waits
    FapPacket p;
    EXPECT_TRUE(parser.take(p));
    // A second take fails, and the parser is idle again.
    EXPECT_FALSE(parser.take(p));
    EXPECT_FALSE(parser.isComplete());
}

TEST(FapPacket, SlaveFoundFieldsAreBoundedAndTerminated)
{
    FapPacket p;
    p.command = FAP_CMD_SLAVE_FOUND;
    p.length = kFapSlaveFoundSize;
    p.data[1] = 0x1A; p.data[2] = 0x00; // product id 0x001a
    p.data[3] = 0x00; p.data[4] = 0x10; // vendor id 0x1000
    std::memset(p.data + 5, 'P', 32);   // no terminator in the field
    std::strcpy(reinterpret_cast<char*>(p.data + 37), "Maker");
    std::strcpy(reinterpret_cast<char*>(p.data + 69), "SN123");
    const FapSlaveInfo info = parseSlaveFound(p);
    EXPECT_EQ(info.productId, 0x001A);
    EXPECT_EQ(info.vendorId, 0x1000);
    // The 32-byte product field has no terminator and still reads as exactly 32 characters.
    EXPECT_EQ(info.product, std::string(32, 'P'));
    EXPECT_EQ(info.manufacturer, "Maker");
    EXPECT_EQ(info.serial, "SN123");

    p.length = 40; // cut short: later fields empty, the cut one bounded
    const FapSlaveInfo cut = parseSlaveFound(p);
    EXPECT_EQ(cut.vendorId, 0x1000);
    // The manufacturer field starts at byte 37, so a length of 40 leaves three bytes, "Mak"; the
    // serial at 69 lies past the end and reads empty.
    EXPECT_EQ(cut.manufacturer, "Mak");
    EXPECT_EQ(cut.serial, "");
}

TEST(FapPacket, SlaveDataCountIsClampedToThePacket)
{
    struct Case { uint16_t length; uint8_t count; unsigned expected; };
    // The count is at data[2] and the bytes start at data[3]: a length of 8 leaves 5, so a count
    // of 200 clamps to 5, and a length of 3 leaves none. The pointer is set even when the result
    // is 0.
    for (const Case c : {Case{8, 5, 5u}, Case{8, 200, 5u}, Case{3, 4, 0u}, Case{0, 0, 0u}}) {
        FapPacket p;
        p.command = FAP_CMD_SLAVE_DATA;
        p.length = c.length;
        p.data[2] = c.count;
        const uint8_t* bytes = nullptr;
        EXPECT_EQ(slaveDataBytes(p, &bytes), c.expected);
        EXPECT_EQ(bytes, p.data + 3);
    }
}

TEST(FapPacket, SlaveWritesAreSplitIntoReports)
{
    std::vector<uint8_t> data(130);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    std::vector<std::vector<uint8_t>> packets;
    for (const auto& report : slaveDataReports(data.data(), 130))
        packets.push_back(encodeFapPacket(FAP_CMD_SLAVE_DATA, report.data(), static_cast<unsigned>(report.size())));
    ASSERT_EQ(packets.size(), 3u); // 62 + 62 + 6
    std::vector<uint8_t> joined;
    for (const auto& wire : packets) {
        FapPacketParser parser;
        const auto got = feed(parser, wire);
        ASSERT_EQ(got.size(), 1u);
        const FapPacket& p = got[0];
        EXPECT_EQ(p.command, FAP_CMD_SLAVE_DATA);
        // Each report keeps its own size k at data[4] and its bytes from data[5]; byte 2 holds k +
        // 2, which also counts the 0x3F byte and the size byte.
        const unsigned k = p.data[4];
        EXPECT_LE(k, kFapMaxReportData);
        EXPECT_EQ(p.data[2], k + 2);
        EXPECT_EQ(p.data[3], 0x3F);
        EXPECT_EQ(p.length, k + 5);
        joined.insert(joined.end(), p.data + 5, p.data + 5 + k);
    }
    EXPECT_EQ(joined, data);

    const auto one = slaveDataReports(data.data(), 3);
    ASSERT_EQ(one.size(), 1u);
    // Three bytes make one report: the count 5, 0x3F, the size 3, then the bytes.
    EXPECT_EQ(one[0], (std::vector<uint8_t>{0, 0, 5, 0x3F, 3, 0, 1, 2}));
}
} // namespace tests_Transport_test_fap_packets
