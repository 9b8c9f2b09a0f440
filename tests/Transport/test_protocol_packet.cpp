/*
 * Checks ProtocolPacket's read cursor and buffer: getData and getDataPtr are bounded by the bytes
 * left or stored, append copies a whole source even when it is partly read or the packet itself,
 * capacity is separate from free space, dumpPacket prints hex with optional bracketed groups, and
 * reads past the end or puts from a null pointer are refused. Most tests start from the five-byte
 * kBytes table.
 */
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolPacket.h"

#include <gtest/gtest.h>

namespace tests_Transport_test_protocol_packet {
using Vuduzudad::ProtocolPacket;

namespace {
const unsigned char kBytes[] = {1, 2, 3, 4, 5};
}

TEST(ProtocolPacket, GetDataCopiesOnlyWhatIsAvailable)
{
    ProtocolPacket packet(kBytes, 5);
    // One byte is consumed, so 4 of 5 remain for getData.
    packet.get();
    unsigned char out[16] = {};
    EXPECT_EQ(4u, packet.getData(out, sizeof out));
    EXPECT_EQ(2, out[0]);
    EXPECT_EQ(5, out[3]);
    EXPECT_FALSE(packet.hasData());
    EXPECT_EQ(0u, packet.getData(out, sizeof out));
    // The offset counts from the read position, which is at the end here.
    EXPECT_EQ(nullptr, packet.getDataPtr(0));  // fully read
    packet.resetRead();
    ASSERT_NE(nullptr, packet.getDataPtr(4));
    EXPECT_EQ(5, *packet.getDataPtr(4));
    // Offset 5 equals the stored size, one past the last byte.
    EXPECT_EQ(nullptr, packet.getDataPtr(5));
    EXPECT_EQ(nullptr, packet.getDataPtr(0xffffffffu));  // no wrap-around
}

TEST(ProtocolPacket, AppendTakesAllBytesOfAPartlyReadPacket)
{
    ProtocolPacket source(kBytes, 5);
    source.get();
    source.get();
    ProtocolPacket target;
    target.put(9);
    // All 5 stored bytes are appended though 2 were already read, and the source ends up with
    // nothing left to read.
    target.append(source);
    EXPECT_EQ(6u, target.getDataAvailable());
    EXPECT_EQ("0x09 0x01 0x02 0x03 0x04 0x05", target.dumpPacket());
    EXPECT_FALSE(source.hasData());

    // Appending a packet to itself copies its 6 stored bytes once: bytes 6 to 11 repeat bytes 0 to
    // 5.
    target.append(target);  // itself: doubled, not garbage
    EXPECT_EQ(12u, target.getStoredSize());
    target.resetRead();
    EXPECT_EQ(0x09, *target.getDataPtr(6));
    EXPECT_EQ(0x05, *target.getDataPtr(11));
}

TEST(ProtocolPacket, CapacityAndSpace)
{
    ProtocolPacket packet(64u);
    for (int i = 0; i < 10; ++i)
        packet.put(static_cast<unsigned char>(i));
    EXPECT_EQ(64u, packet.getSize());
    // Capacity 64 minus 10 bytes put leaves 54.
    EXPECT_EQ(54u, packet.getSpaceAvailable());
    // reset keeps the capacity and rewinds both the stored data and the read position.
    packet.reset();
    EXPECT_EQ(64u, packet.getSize());
    EXPECT_EQ(0u, packet.getDataAvailable());
    EXPECT_EQ(0u, packet.getReadPosition());
}

TEST(ProtocolPacket, DumpPacket)
{
    struct Case {
        std::vector<unsigned char> bytes;
        unsigned char split;
        const char* text;
    };
    const Case cases[] = {
        {{1, 2}, 0, "0x01 0x02"},
        {{1, 2}, 1, "[0x01] [0x02]"},
        {{0xab, 0, 0x10}, 2, "[0xab 0x00] [0x10]"},
        {{}, 0, ""},
    };
    for (const Case& c : cases) {
        ProtocolPacket packet(c.bytes.data(), static_cast<unsigned>(c.bytes.size()));
        EXPECT_EQ(c.text, packet.dumpPacket(c.split));
    }
}

TEST(ProtocolPacket, ReadingPastTheEndIsRefused)
{
    ProtocolPacket packet(kBytes, 1);
    EXPECT_EQ(1, packet.peek());
    EXPECT_EQ(1, packet.get());
#ifdef NDEBUG
    // Release builds throw on a read past the end; debug builds are expected to die, most likely
    // on an assertion.
    EXPECT_THROW(packet.get(), Tarvo::VuduzudadException);
    EXPECT_THROW(packet.peek(), Tarvo::VuduzudadException);
#else
    EXPECT_DEATH(packet.get(), "");
#endif
    // A null source is refused in both build types.
    EXPECT_THROW(packet.put(nullptr, 3), Tarvo::VuduzudadException);
}
} // namespace tests_Transport_test_protocol_packet
