// DIZ header wire form, the streaming receiver and the dump texts.
#include <gtest/gtest.h>

#include <vector>

#include "Tarvo/Vuduzudad/Protocol/DizPacket.h"

namespace tests_Transport_test_diz_packet {
using Bytes = std::vector<uint8_t>;

TEST(DizHeader, WireOrderIsLittleEndian)
{
    DizHeader h;
    h.id = 3;
    h.subId = 6;
    h.flags = DIZ_FLAG_PC | DIZ_FLAG_REQUIRE_ACK;
    h.errorFlags = DIZ_ERROR_FLAG_RETRY;
    h.connectionId = 0x1234;
    h.packetNumber = 0xBEEF;
    h.dataSize = 1044;
    uint8_t wire[12];
    h.serialize(wire);
    // Wire order is id, subId, flags, errorFlags, then connectionId and packetNumber as two
    // little-endian bytes each, then dataSize as four little-endian bytes: 1044 is 0x14 0x04 0 0.
    EXPECT_EQ(Bytes(wire, wire + 12), (Bytes{3, 6, 0x05, 0x04, 0x34, 0x12, 0xEF, 0xBE, 0x14, 0x04, 0, 0}));
    const DizHeader back = DizHeader::parse(wire);
    EXPECT_EQ(back.connectionId, 0x1234);
    EXPECT_EQ(back.packetNumber, 0xBEEF);
    EXPECT_EQ(back.dataSize, 1044u);
    EXPECT_EQ(back.errorFlags, DIZ_ERROR_FLAG_RETRY);
}

TEST(DizPacket, SerializeAndParse)
{
    DizPacket p;
    p.header.id = DIZ_MSG_ID_FLASH;
    ASSERT_TRUE(p.setData(Bytes{9, 8, 7}));
    Bytes wire;
    ASSERT_TRUE(p.serialize(wire));
    // 12 header bytes plus 3 data bytes gives 15.
    EXPECT_EQ(wire.size(), 15u);
    DizPacket q;
    EXPECT_EQ(DizPacket::parse(wire.data(), wire.size(), q), DizPacket::ParseResult::Ok);
    EXPECT_EQ(q.dataBytes(), (Bytes{9, 8, 7}));

    // Fewer than 12 bytes cannot hold a header. At 14 bytes the header promises 3 data bytes but
    // only 2 are present.
    EXPECT_EQ(DizPacket::parse(wire.data(), 11, q), DizPacket::ParseResult::TooShort);
    EXPECT_EQ(DizPacket::parse(wire.data(), 14, q), DizPacket::ParseResult::SizeMismatch);

    // A data size beyond the data area is never serialized or accepted.
    EXPECT_FALSE(p.setData(Bytes(kDizMaxDataSize + 1)));
    // dataSize is forced past the limit directly, bypassing setData. serialize then refuses, and
    // dataBytes gives an empty result rather than reading past the data area.
    p.header.dataSize = kDizMaxDataSize + 1;
    EXPECT_FALSE(p.serialize(wire));
    EXPECT_TRUE(p.dataBytes().empty());
    Bytes big(12, 0);
    big[8] = 0x15;
    big[9] = 0x04; // 1045
    EXPECT_EQ(DizPacket::parse(big.data(), big.size(), q), DizPacket::ParseResult::InvalidSize);
}

TEST(DizReceiver, SizesAndChunking)
{
    auto message = [](uint32_t size, uint8_t fill) {
        DizPacket p;
        p.header.id = 4;
        p.header.dataSize = size;
        p.data.fill(fill);
        Bytes wire;
        EXPECT_TRUE(p.serialize(wire));
        return wire;
    };
    Bytes stream = message(0, 0);
    const Bytes full = message(1044, 0x33);
    stream.insert(stream.end(), full.begin(), full.end());
    // The chunk sizes split the stream inside the header (1), exactly at the header boundary (12),
    // one byte past it (13), and across both messages (1024).
    for (std::size_t chunk : {1u, 12u, 13u, 1024u}) {
        Vuduzudad::DizReceiver receiver;
        std::vector<uint32_t> sizes;
        for (std::size_t i = 0; i < stream.size(); i += chunk)
            receiver.feed(stream.data() + i, std::min(chunk, stream.size() - i),
                          [&](DizPacket& p) {
                              sizes.push_back(p.header.dataSize);
                              if (p.header.dataSize == 1044) {
                                  EXPECT_EQ(p.data[0], 0x33);
                                  EXPECT_EQ(p.data[1043], 0x33);
                              }
                          },
                          [](uint32_t) { ADD_FAILURE(); });
        // Both messages must come out in order with no error callback. idle confirms that no
        // partial message is left buffered.
        EXPECT_EQ(sizes, (std::vector<uint32_t>{0, 1044}));
        EXPECT_TRUE(receiver.idle());
    }
}

TEST(DizReceiver, OversizeHeaderResetsAndNextHeaderParses)
{
    Bytes stream(12, 0);
    stream[8] = 0x15;
    stream[9] = 0x04; // 1045
    Bytes good(12, 0);
    good[0] = 2;
    stream.insert(stream.end(), good.begin(), good.end());
    Vuduzudad::DizReceiver receiver;
    std::vector<uint32_t> errors;
    int packets = 0;
    // The oversize header is reported to the error callback with its size, 1045. The next 12 bytes
    // are then read as a fresh header (id 2), so the bad header's data is not skipped.
    receiver.feed(stream.data(), stream.size(), [&](DizPacket& p) { ++packets; EXPECT_EQ(p.header.id, 2); },
                  [&](uint32_t size) { errors.push_back(size); });
    EXPECT_EQ(errors, (std::vector<uint32_t>{1045}));
    EXPECT_EQ(packets, 1);
}

TEST(DizNames, DumpTexts)
{
    const struct {
        uint8_t id, sub;
        const char* text;
    } names[] = {
        {0, 2, "DIZ_MSG_ID_QUERY, DIZ_MSG_SUBID_EXTENDED_QUERY_RESPONSE"},
        {3, 6, "DIZ_MSG_ID_SET, DIZ_MSG_SUBID_GET_BATTERY_STATUS"},
        {3, 5, "DIZ_MSG_ID_SET, DIZ_MSG_SUBID_UNKNOWN"},
        {8, 0, "DIZ_MSG_ID_LOG, DIZ_MSG_SUBID_UNKNOWN"},
        {16, 10, "DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_DIRECTORY_CLOSE"},
        {12, 0, "UNKNOWN!"},
        {18, 1, "UNKNOWN!"},
        {255, 0, "UNKNOWN!"},
    };
    for (const auto& n : names)
        EXPECT_EQ(dizMessageName(n.id, n.sub), n.text);
    // Flag texts end each name with a space, and zero flags give "NONE ".
    EXPECT_EQ(dizFlagsText(0), "NONE ");
    EXPECT_EQ(dizFlagsText(0x0F), "ACK DEVICE PC REQUIRE_ACK ");
    EXPECT_EQ(dizFlagsText(0x30), "ENCRYPTED DATA_CONTINUE ");
    EXPECT_EQ(dizErrorFlagsText(0x07), "FAILED NOT_SUPPORTED RETRY ");
    EXPECT_EQ(dizErrorFlagsText(0), "NONE ");
}
} // namespace tests_Transport_test_diz_packet
