// Chunk bytes as the builder writes them, and the chunk length that the
// builder and the DIZ piece cutter compute for every header form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "BzmlTestUtil.h"
#include "Device/LogCapture.h"
#include "Tarvo/Device/Logging/BZML/BZmlBuilder.h"
#include "Tarvo/Device/Logging/BZML/ZmlDescriptor.h"
#include "Tarvo/Tasks/DizPathTasks.h"

namespace tests_Markup_test_bzml_builder {
using namespace BZML;
using namespace MarkupTest;
using DeviceTest::LogCapture;
using Tree = boost::property_tree::ptree;

namespace {

// Set owns a ZmlDescriptor; add() parses a payload (two-byte id, then text) and returns the set's
// own descriptor, valid as long as the Set lives.
struct Set {
    ZmlDescriptor set;
    const PathDescriptor* add(uint16_t id, const std::string& text)
    {
        const Bytes payload = descriptorPayload(id, text);
        set.parseDescriptor(payload.data(), payload.size());
        return set.getDescriptor(id);
    }
};

// Encodes one value through a new builder; with headers off only the record bytes come out,
// without chunk id and size.
Bytes written(const PathDescriptor* d, const std::string& value, bool headers = true)
{
    BZmlBuilder b(headers, 0);
    b.add(d, Tree(value));
    return b.data();
}

} // namespace

TEST(BzmlBuilder, HeadersAndChunkSizes)
{
    BZmlBuilder b;
    b.addMsgHeader(kMessageMagic, kMessageVersion);
    EXPECT_EQ(std::string(b.data().begin(), b.data().end()), "ZBEM0102");

    b.reset();
    // Id 300 is above 254, so it is written as escape 255 then 44, 1 (300 little-endian); size 2
    // takes one byte, and 0xBBAA follows as AA, BB.
    b.addValueChunk(300, 2, 0xBBAA);
    EXPECT_EQ(b.data(), (Bytes{255, 44, 1, 2, 0xAA, 0xBB}));
    b.reset();
    b.addStringChunk(5, std::string(299, 'x'));
    // The string chunk carries a terminating zero, so 299 characters make a size of 300: escape
    // 255, then 44, 1, 0, 0.
    EXPECT_EQ(Bytes(b.data().begin(), b.data().begin() + 6), (Bytes{5, 255, 44, 1, 0, 0}));
    b.reset();
    b.addByteChunk(255, 7);
    // Id 255 itself needs the escaped form 255, 255, 0.
    EXPECT_EQ(b.data(), (Bytes{255, 255, 0, 1, 7}));

    // Size is id bytes (1, or 3 from 255 up) plus size bytes (1, or 5 from 255 up) plus payload:
    // 5/10 gives 1+1+10 = 12, 300/300 gives 3+5+300 = 308, 255/255 gives 3+5+255 = 263.
    EXPECT_EQ(calcChunkSize(5, 10), 12u);
    EXPECT_EQ(calcChunkSize(300, 10), 14u);
    EXPECT_EQ(calcChunkSize(5, 300), 306u);
    EXPECT_EQ(calcChunkSize(300, 300), 308u);
    EXPECT_EQ(calcChunkSize(254, 254), 256u);
    EXPECT_EQ(calcChunkSize(255, 255), 263u);
}

TEST(BzmlBuilder, ChunkSizeAgreesWithThePieceCutter)
{
    // Every header form, written by the builder and measured by the DIZ
    // path request's chunk walker.
    for (uint16_t id : {1, 254, 255, 300, 65535}) {
        // Sizes lie on both sides of the 255 escape and beyond 65535, where all four size bytes
        // are needed.
        for (std::size_t size : {0, 1, 254, 255, 256, 70000}) {
            SCOPED_TRACE(std::to_string(id) + "/" + std::to_string(size));
            BZmlBuilder b;
            ASSERT_TRUE(b.addChunkHeader(id, size));
            Bytes bytes = b.data();
            // Padding the header with the payload bytes gives a buffer as long as the whole chunk,
            // which the DIZ walker must measure the same way.
            bytes.resize(bytes.size() + size, 0xEE);
            EXPECT_EQ(Task::DIZ::getChunkSize(bytes.data(), bytes.size()), calcChunkSize(id, size));
            EXPECT_EQ(bytes.size(), calcChunkSize(id, size));
        }
    }
}

// headed is chunk id 3, size, payload; record is the payload alone. Values round half away from
// zero (2.5 to 3, -2.5 to 253), saturate (int64 1e300 to the maximum), and unparsable text becomes
// 0.
TEST(BzmlBuilder, ValueTable)
{
    Set s;
    struct Row {
        const char* descriptor;
        const char* value;
        Bytes headed;
        Bytes record;
    };
    // MOD's second expression is applied on write: 12.3 times 10 gives 123, and 5e18 times 2 gives
    // the same bytes as 1e19; division by zero and the square root of -4 give 0.
    const Row rows[] = {
        {"<FRM>uint8\n", "2.5", {3, 1, 3}, {3}},
        {"<FRM>uint8\n", "-2.5", {3, 1, 253}, {253}},
        {"<FRM>uint8\n", " 7 ", {3, 1, 7}, {7}},
        {"<FRM>uint8\n", "seven", {3, 1, 0}, {0}},
        {"<FRM>int16\n", "-1", {3, 2, 255, 255}, {255, 255}},
        {"<FRM>uint16\n", "", {3, 0}, {0, 0}},
        {"<FRM>uint16\n", "___PLACEHOLDER____", {}, {0, 0}},
        {"<FRM>uint32\n", "305419896", {3, 4, 0x78, 0x56, 0x34, 0x12}, {0x78, 0x56, 0x34, 0x12}},
        {"<FRM>int64\n", "1e300", {3, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"<FRM>uint64\n", "18446744073709551615", {3, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"<FRM>uint64\n", " 9223372036854775809 ", {3, 8, 1, 0, 0, 0, 0, 0, 0, 0x80},
         {1, 0, 0, 0, 0, 0, 0, 0x80}},
        {"<FRM>uint64\n", "1e19", {3, 8, 0, 0, 0xE8, 0x89, 0x04, 0x23, 0xC7, 0x8A},
         {0, 0, 0xE8, 0x89, 0x04, 0x23, 0xC7, 0x8A}},
        {"<FRM>uint64\n", "1e300", {3, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"<FRM>uint64\n", "-1", {3, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"<FRM>uint64\n<MOD>x,y*2\n", "5e18", {3, 8, 0, 0, 0xE8, 0x89, 0x04, 0x23, 0xC7, 0x8A},
         {0, 0, 0xE8, 0x89, 0x04, 0x23, 0xC7, 0x8A}},
        {"<FRM>bool\n", "0", {3, 1, 0}, {0}},
        {"<FRM>bool\n", "false", {3, 1, 0}, {0}},
        {"<FRM>bool\n", "true", {3, 1, 1}, {1}},
        {"<FRM>bool\n", "yes", {3, 1, 1}, {1}},
        {"<FRM>enum:0=Off,1=On\n", "On", {3, 1, 1}, {1}},
        {"<FRM>enum:0=Off,1=On\n", " 200 ", {3, 1, 200}, {200}},
        {"<FRM>enum:0=Off,1=On\n", "256", {3, 1, 0}, {0}},
        {"<FRM>enum:0=Off,1=On\n", "0001", {3, 1, 1}, {1}},
        {"<FRM>enum:0=Off,1=On\n", " 000255", {3, 1, 255}, {255}},
        {"<FRM>enum:0=Off,1=On\n", "0000000000000000000257", {3, 1, 0}, {0}},
        {"<FRM>enum:0=Off,1=On\n", "4294967297", {3, 1, 0}, {0}},
        {"<FRM>enum:0=Off,1=On\n", "Maybe", {3, 1, 0}, {0}},
        {"<FRM>utf8\n", "Jo", {3, 3, 'J', 'o', 0}, {'J', 'o', 0}},
        {"<FRM>utf8\n", "", {3, 1, 0}, {0}},
        {"<FRM>float32\n", "1.5", {3, 4, 0, 0, 0xC0, 0x3F}, {0, 0, 0xC0, 0x3F}},
        {"<FRM>float64\n", "-2", {3, 8, 0, 0, 0, 0, 0, 0, 0, 0xC0}, {0, 0, 0, 0, 0, 0, 0, 0xC0}},
        {"<FRM>none\n", "x", {}, {}},
        {"<FRM>none\n", "", {3, 0}, {}},
        {"<QRY>\n", "anything", {3, 0}, {}},
        {"<FRM>uint16\n<MOD>x/10,y*10\n", "12.3", {3, 2, 123, 0}, {123, 0}},
        {"<FRM>int8\n<MOD>x,y/0\n", "4", {3, 1, 0}, {0}},
        {"<FRM>int8\n<MOD>x,sqrt(y)\n", "-4", {3, 1, 0}, {0}},
    };
    // A fresh Set and LogCapture per row keep descriptors and logged lines from leaking between
    // rows.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.descriptor) + row.value);
        LogCapture log;
        Set s;
        const PathDescriptor* d = s.add(3, row.descriptor);
        EXPECT_EQ(written(d, row.value, true), row.headed);
        EXPECT_EQ(written(d, row.value, false), row.record);
    }
    // Without a descriptor nothing is written.
    EXPECT_TRUE(written(nullptr, "1").empty());
}

TEST(BzmlBuilder, NaNAndOversizeChunks)
{
    LogCapture log;
    Set s;
    // sqrt(-4) is not a number; the builder writes 0 and logs it once.
    const PathDescriptor* d = s.add(3, "<FRM>int8\n<MOD>x,sqrt(y)\n");
    written(d, "-4");
    EXPECT_EQ(LogCapture::count("ZmlEncoder::BZmlBuilder: value of chunk (3) is not a number, written as 0"), 1u);

    const PathDescriptor* t = s.add(4, "<FRM>utf8\n");
    // With a limit of 10, the first text chunk (2 + 13 = 15 bytes) is dropped and logged, and the
    // second, exactly 10, is kept.
    BZmlBuilder b(true, 10);
    b.add(t, Tree("123456789012")); // 2 + 13 = 15 bytes
    b.add(t, Tree("1234567"));      // 2 + 8 = 10 bytes
    EXPECT_EQ(b.data(), (Bytes{4, 8, '1', '2', '3', '4', '5', '6', '7', 0}));
    EXPECT_EQ(LogCapture::count("ZmlEncoder::BZmlBuilder: Chunk (4) size (15) exceeds max (10)"), 1u);
    // Raw appends are not limited.
    b.addData(Bytes(20, 1));
    EXPECT_EQ(b.size(), 30u);
}
} // namespace tests_Markup_test_bzml_builder
