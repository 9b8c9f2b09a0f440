// Encoding trees and XML text: what is kept, array placeholders, scopes,
// nil markers, explicit tags, group records and their splitting, and the
// parser's kept message.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <string>

#include "BzmlTestUtil.h"
#include "Device/LogCapture.h"
#include "Tarvo/Device/Logging/BZML/GroupEncoder.h"
#include "Tarvo/Device/Logging/BZML/ZmlEncoder.h"
#include "Tarvo/Device/Logging/BZML/ZmlParser.h"

namespace tests_Markup_test_bzml_encode {
using namespace BZML;
using namespace MarkupTest;
using DeviceTest::LogCapture;
using Tree = boost::property_tree::ptree;

namespace {

// A set from descriptor texts, loaded through a message.
void load(ZmlParser& parser, std::initializer_list<std::pair<uint16_t, std::string>> descriptors)
{
    Bytes msg = message({});
    for (const auto& [id, text] : descriptors) {
        const Bytes c = descriptorChunk(id, text);
        msg.insert(msg.end(), c.begin(), c.end());
    }
    parser.decode(msg.data(), msg.size());
}

// The chunks after the message header.
Bytes body(const ZmlParser& parser)
{
    const auto& data = parser.encodedData();
    EXPECT_EQ(data.size(), parser.encodedSize());
    EXPECT_GE(data.size(), 8u);
    return Bytes(data.begin() + 8, data.end());
}

} // namespace

TEST(BzmlEncode, KeepsOnlyDescribedLeaves)
{
    ZmlParser parser;
    load(parser, {{3, "<PTH>Device.Name\n<FRM>utf8\n"}, {4, "<PTH>Device.Age\n<FRM>uint8\n"}});
    Tree tree;
    tree.put("Device.Name", "Jo");
    tree.put("Device.Other", "x");
    tree.put("Device.Age", "42");
    tree.put("Else.Thing", "1");
    EXPECT_EQ(parser.encode(tree, "", 0), 8u + 5 + 3);
    EXPECT_EQ(std::string(parser.encodedData().begin(), parser.encodedData().begin() + 8), "ZBEM0102");
    EXPECT_EQ(body(parser), (Bytes{3, 3, 'J', 'o', 0, 4, 1, 42}));

    Tree nothing;
    nothing.put("No.Descriptor", "1");
    EXPECT_EQ(parser.encode(nothing, "", 0), 8u);
    EXPECT_EQ(parser.encode(tree, "Settings", 0), 8u);
    EXPECT_EQ(parser.encode(tree, "Device", 0), 16u);
}

TEST(BzmlEncode, ScopesNilAndPlaceholders)
{
    ZmlParser parser;
    load(parser, {{1, "<PTH>Settings.Lap{L\n"},
                                        {2, "<PTH>L.Time\n<FRM>uint8\n"},
                                        {3, "<PTH>}\n<FRM>uint8\n"},
                                        {4, "<PTH>Settings.Mode\n<FRM>uint8,nill=255\n"},
                                        {5, "<PTH>Values+Value\n<FRM>uint8\n"},
                                        {6, "<PTH>Values.Count\n<FRM>uint8\n"}});
    Tree tree;
    Tree lap;
    lap.put("Time", "5");
    tree.add_child("Settings.Lap", lap);
    lap.put("Time", "6");
    tree.add_child("Settings.Lap", lap);
    tree.put("Settings.Mode.<xmlattr>.xsi:nil", "true");
    parser.encode(tree, "", 0);
    EXPECT_EQ(body(parser), (Bytes{1, 0, 2, 1, 5, 3, 1, 1, 1, 0, 2, 1, 6, 3, 1, 1, 4, 1, 255}));

    Tree list;
    list.add("Values.Count", "2");
    list.add("Values.Value", "7");
    list.add("Values.Value", "8");
    parser.encode(list, "", 0);
    // The placeholder stands first and takes the first Value's text.
    EXPECT_EQ(body(parser), (Bytes{5, 1, 7, 6, 1, 2, 5, 1, 8}));
}

TEST(BzmlEncode, XmlTextAndExplicitTags)
{
    LogCapture log;
    ZmlParser parser;
    load(parser, {{1, "<PTH>a.\n<FRM>utf8\n"}, {2, "<PTH>a.b\n<FRM>uint8\n"},
                                        {3, "<PTH>c\n<FRM>utf8\n"}});
    EXPECT_GT(parser.encode(std::string("<a>x<b>4</b></a>"), "", 0), 8u);
    EXPECT_EQ(body(parser), (Bytes{1, 2, 'x', 0, 2, 1, 4}));

    std::string out;
    ASSERT_TRUE(ZmlEncoder::addExplicitTags("<r><a>1</a>tail<b/> more </r>", out));
    EXPECT_EQ(out, "<r><a>1</a><__TARVO_EXPLICIT_TAG__>tail</__TARVO_EXPLICIT_TAG__><b/>"
                   "<__TARVO_EXPLICIT_TAG__> more </__TARVO_EXPLICIT_TAG__></r>");
    ASSERT_TRUE(ZmlEncoder::addExplicitTags("<c>plain</c>", out));
    EXPECT_EQ(out, "<c>plain</c>");
    ASSERT_TRUE(ZmlEncoder::addExplicitTags("<c at=\"1/2\">plain</c>", out));
    EXPECT_EQ(out, "<c at=\"1/2\">plain</c>");

    const std::uint32_t before = parser.encode(std::string("<c>keep</c>"), "", 0);
    const Bytes kept = parser.encodedData();
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep += "<e>";
    for (const std::string& bad : {std::string("not xml"), std::string("<a><b></a>"),
                                   std::string("<a><!-- c --></a>"), std::string("<a><![CDATA[x]]></a>"),
                                   std::string("<a t=\"x>y\">z</a>"), deep}) {
        SCOPED_TRACE(bad.substr(0, 30));
        EXPECT_EQ(parser.encode(bad, "", 0), 0u);
        EXPECT_EQ(parser.encodedSize(), 0u);
        EXPECT_EQ(parser.encodedData(), kept); // the earlier message stays
    }
    EXPECT_GT(before, 8u);
    EXPECT_GE(LogCapture::count("ZmlEncoder::encode: Failed to parse"), 6u);
}

TEST(BzmlEncode, GroupRecords)
{
    LogCapture log;
    ZmlParser parser;
    load(parser, {{1, "<PTH>G.A\n<FRM>uint8\n"},
                                        {2, "<PTH>G.B\n<FRM>uint16\n"},
                                        {10, "<GRP>1,2\n"},
                                        {5, "<PTH>H.C\n<FRM>uint8\n"},
                                        {11, "<GRP>5\n"},
                                        {6, "<PTH>Z\n<FRM>uint8\n"}});
    auto tree = [](std::initializer_list<std::pair<const char*, const char*>> values) {
        Tree t;
        for (const auto& [path, value] : values)
            t.add(path, value);
        return t;
    };
    parser.encode(tree({{"G.A", "1"}, {"G.B", "2"}, {"G.A", "3"}, {"G.B", "4"}}), "", 0);
    EXPECT_EQ(body(parser), (Bytes{10, 6, 1, 2, 0, 3, 4, 0}));

    // Three records, 8 bytes per chunk: two records, then one.
    parser.encode(tree({{"G.A", "1"}, {"G.B", "2"}, {"G.A", "3"}, {"G.B", "4"}, {"G.A", "5"}, {"G.B", "6"}}), "", 8);
    EXPECT_EQ(body(parser), (Bytes{10, 6, 1, 2, 0, 3, 4, 0, 10, 3, 5, 6, 0}));

    // An open record at the flush is dropped; the complete one goes out.
    parser.encode(tree({{"G.A", "1"}, {"G.B", "2"}, {"G.A", "3"}, {"Z", "9"}}), "", 0);
    EXPECT_EQ(body(parser), (Bytes{10, 3, 1, 2, 0, 6, 1, 9}));
    EXPECT_EQ(LogCapture::count("group (10) ends with an incomplete record"), 1u);

    // Out of member order: nothing complete, nothing written.
    parser.encode(tree({{"G.A", "1"}, {"G.A", "2"}, {"G.B", "3"}}), "", 0);
    EXPECT_EQ(body(parser), Bytes{});

    // Another group's value flushes the first.
    parser.encode(tree({{"G.A", "1"}, {"G.B", "2"}, {"H.C", "7"}}), "", 0);
    EXPECT_EQ(body(parser), (Bytes{10, 3, 1, 2, 0, 11, 1, 7}));

    // A record larger than a chunk can hold.
    parser.encode(tree({{"G.A", "1"}, {"G.B", "2"}}), "", 4);
    EXPECT_EQ(body(parser), Bytes{});
    EXPECT_EQ(LogCapture::count("ZmlEncoder::GroupEncoder: Group (10) does not fit into chunk"), 1u);
}

TEST(BzmlEncode, EveryValueLeftOutIsNamed)
{
    ZmlParser parser;
    load(parser, {{1, "<PTH>G.A\n<FRM>uint8\n"}, {2, "<PTH>G.B\n<FRM>uint16\n"}, {10, "<GRP>1,2\n"},
                  {6, "<PTH>Z\n<FRM>uint8\n"}});
    using Values = std::vector<std::pair<const char*, const char*>>;
    auto tree = [](const Values& values) {
        Tree t;
        for (const auto& [path, value] : values)
            t.add(path, value);
        return t;
    };
    struct Row {
        Values values;
        uint32_t maxChunkSize;
        std::size_t leftOutA, leftOutB, leftOutZ;
    };
    const Row rows[] = {
        {{{"G.A", "1"}, {"G.B", "2"}, {"G.A", "3"}, {"G.B", "4"}, {"Z", "9"}}, 0, 0, 0, 0},
        // The open record at the flush.
        {{{"G.A", "1"}, {"G.B", "2"}, {"G.A", "3"}, {"Z", "9"}}, 0, 1, 0, 0},
        // Out of member order: the second A, the first (its record never
        // completes) and B (out of order in the group begun anew).
        {{{"G.A", "1"}, {"G.A", "2"}, {"G.B", "3"}}, 0, 2, 1, 0},
        // A record larger than a chunk, and a chunk longer than allowed.
        {{{"G.A", "1"}, {"G.B", "2"}}, 4, 1, 1, 0},
        {{{"Z", "9"}}, 2, 0, 0, 1},
    };
    for (const Row& row : rows) {
        LogCapture log;
        EXPECT_GE(parser.encode(tree(row.values), "", row.maxChunkSize), 8u);
        EXPECT_EQ(LogCapture::count("ZmlEncoder: value at G.A left out of the message"), row.leftOutA);
        EXPECT_EQ(LogCapture::count("ZmlEncoder: value at G.B left out of the message"), row.leftOutB);
        EXPECT_EQ(LogCapture::count("ZmlEncoder: value at Z left out of the message"), row.leftOutZ);
    }
}

TEST(BzmlEncode, FirstGroupChunkGetsTheRoomLeftInThePacket)
{
    ZmlParser parser;
    load(parser, {{1, "<PTH>G.A\n<FRM>uint8\n"}, {2, "<PTH>G.B\n<FRM>uint16\n"},
                                        {10, "<GRP>1,2\n"}, {6, "<PTH>Z\n<FRM>utf8\n"}});
    Tree t;
    t.add("Z", "abc"); // 6 bytes of the 10-byte packet
    for (const char* v : {"1", "3", "5"}) {
        t.add("G.A", v);
        t.add("G.B", v);
    }
    parser.encode(t, "", 10);
    // Only 4 bytes are left in the first packet: no record fits there, so
    // the records gather until they no longer fit one chunk; every chunk
    // stays within the limit and no record is lost.
    const Bytes b = body(parser);
    ASSERT_GE(b.size(), 6u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), (Bytes{6, 4, 'a', 'b', 'c', 0}));
    std::size_t records = 0;
    for (std::size_t pos = 6; pos < b.size();) {
        ASSERT_EQ(b[pos], 10);
        const std::size_t size = b[pos + 1];
        EXPECT_LE(size + 2, 10u);
        records += size / 3;
        pos += 2 + size;
    }
    EXPECT_EQ(records, 3u);
}

TEST(BzmlEncode, DescriptorSetsAreReplacedWhole)
{
    ZmlParser parser;
    load(parser, {{0, "<PTH>Zero.V\n<FRM>uint8\n"}, {7, "<PTH>Seven.V\n<FRM>uint8\n<GRP>0\n"}});
    // Id 0 among the descriptors: finding groups and arrays still ends.
    Tree tree;
    tree.put("Seven.V", "1");
    EXPECT_EQ(parser.encode(tree, "", 0), 8u);
    EXPECT_EQ(parser.descriptors().size(), 2u);

    ZmlParser other;
    load(other, {{3, "<PTH>Device.Name\n<FRM>utf8\n"}});
    parser.setDescs(other.descriptors());
    EXPECT_EQ(parser.descriptors().size(), 1u);
    EXPECT_NE(&parser.descriptors(), &other.descriptors());
    tree.put("Device.Name", "Jo");
    EXPECT_EQ(parser.encode(tree, "", 0), 13u);
    parser.clearDescs();
    EXPECT_EQ(parser.descriptors().size(), 0u);
    EXPECT_EQ(parser.encode(tree, "", 0), 8u);
    ZmlParser copied(other.descriptors());
    EXPECT_EQ(copied.encode(tree, "", 0), 13u);
}
} // namespace tests_Markup_test_bzml_encode
