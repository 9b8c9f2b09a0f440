// The exercise-configuration image encoder: records, DATA values, the room
// limit, bad widths and the hardview text form.
#include <gtest/gtest.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/BXmlImageReader.h"
#include "BXmlTreeBuilder.h"
#include "Device/LogCapture.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/Dravik/Corvane/BXmlConverter.h"

namespace tests_Wrist_test_bxml_encoder {
using namespace Vuduzudad::Corvane;
using namespace WristTest;
using BXmlTest::fromHex;
using BXmlTest::toHex;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kCanary = 0xA5;
constexpr std::size_t kCanaryBytes = 32;

struct Encoded {
    Bytes bytes;
    BXmlEncodeReport report;
};

// Encodes into a buffer of `room` bytes followed by canary bytes, and checks
// that nothing past the returned count was touched.
Encoded encode(const Tree& tree, uint32_t room = 10240, bool utf8 = false)
{
    const BXmlTagMapping tags;
    const BXmlIdMapping ids;
    const BXmlConverter converter(tags, ids);
    Bytes buffer(room + kCanaryBytes, kCanary);
    Encoded out;
    const uint32_t count = converter.convertTreeToBinary(tree, buffer.data(), room, utf8, &out.report);
    EXPECT_LE(count, room);
    for (std::size_t i = count; i < buffer.size(); ++i)
        if (buffer[i] != kCanary) {
            ADD_FAILURE() << "byte " << i << " past the count " << count << " was written";
            break;
        }
    out.bytes.assign(buffer.begin(), buffer.begin() + count);
    return out;
}

std::string hexOf(const Tree& tree, uint32_t room = 10240, bool utf8 = false)
{
    return toHex(encode(tree, room, utf8).bytes);
}

std::string norm(const std::string& hex)
{
    return toHex(fromHex(hex));
}

Tree root(const std::string& element, const Tree& content)
{
    Tree t;
    t.push_back({element, content});
    return t;
}

Tree leafElement(const std::string& type, const std::optional<std::string>& value)
{
    Tree e;
    addData(e, type, value);
    return root("EXERCISE_MODES_SETTING", e);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(BXmlEncoder, ExamplesFromTheFormat)
{
    Tree setting;
    addData(setting, "uint8", "5");
    addData(setting, "uint16", "300");
    addData(setting, "string16", "Run");
    EXPECT_EQ(hexOf(root("EXERCISE_MODES_SETTING", setting)),
              norm("02 01 13 00 05 2C 01 52 75 6E 00 00 00 00 00 00 00 00 00 00 00 00 00"));

    EXPECT_EQ(hexOf(root("EXERCISE_MODES_TYPE", Tree("MT_EXERCISE"))), norm("0B 01 02 00 02 00"));

    // A symbolic value is the whole payload; the children are not encoded.
    Tree symbolic("PID_RUNNER_GPS_TEMPLATE_4");
    addData(symbolic, "uint16", "7");
    addElement(symbolic, "EXERCISE_MODES_DISP_FIELD");
    EXPECT_EQ(hexOf(root("EXERCISE_MODES_DISP_SETTING", symbolic)), norm("07 01 02 00 04 01"));

    // No children and no symbolic value: an empty record. A legacy display
    // name that the id table lacks is such a value.
    EXPECT_EQ(hexOf(root("EXERCISE_MODES_DISPLAYS", Tree())), norm("05 01 00 00"));
    EXPECT_EQ(hexOf(root("EXERCISE_MODES_DISP_SETTING", Tree("PID_RUNNER_GPS_TEMPLATE_23_DRILL"))),
              norm("07 01 00 00"));

    // The root has no record; a root without children and without a symbolic
    // value is nothing; a symbolic root is its id.
    EXPECT_EQ(hexOf(Tree("not symbolic")), "");
    EXPECT_EQ(hexOf(Tree("MT_MAIN")), norm("01 00"));
}

TEST(BXmlEncoder, GoldenImageOfANestedTree)
{
    // A device tree as the converter builds it, and its image written by hand
    // from the record format.
    Tree tree;
    boost::property_tree::read_xml(TARVO_TEST_DATA "/bxml_nested_tree.xml", tree,
                                   boost::property_tree::xml_parser::trim_whitespace);
    const Bytes expected = fromHex(readFile(TARVO_TEST_DATA "/bxml_nested_tree.hex"));
    const Encoded image = encode(tree);
    EXPECT_EQ(toHex(image.bytes), toHex(expected));
    EXPECT_FALSE(image.report.contentLeftOut);
    EXPECT_EQ(image.report.bytesNeeded, expected.size());

    const auto records = BXmlTest::walkImage(image.bytes.data(), image.bytes.size());
    ASSERT_EQ(records.size(), 1u);
    const auto& modes = records[0].children.at(0);
    EXPECT_EQ(modes.tag, BXmlTest::EXERCISE_MODES);
    EXPECT_EQ(modes.all(BXmlTest::EXERCISE_MODES_MODE).size(), 1u);
    EXPECT_EQ(records[0].children.at(1).tag, BXmlTest::SPORT_MODES);
}

TEST(BXmlEncoder, DataValues)
{
    struct Row {
        const char* type;
        std::optional<std::string> value;
        const char* payload; // the value bytes inside an EXERCISE_MODES_SETTING record
    };
    const Row rows[] = {
        {"uint8", "5", "05"},
        {"uint8", "300", "2C"},
        {"uint8", "-1", "FF"},
        {"uint16", "-1", "FF FF"},
        {"uint16", "70000", "70 11"},
        {"uint16", std::nullopt, "00 00"},
        {"uint16", "12abc", "00 00"},
        {"uint16", "", "00 00"},
        {"uint16", " 42 ", "2A 00"},
        {"uint16", "4294967296", "00 00"},
        {"uint32", "4294967295", "FF FF FF FF"},
        {"uint32", "65537", "01 00 01 00"},
        {"uint32", "-1", "00 00 00 00"},
        {"uint32", "4294967296", "00 00 00 00"},
        {"string16", "ABCDEFGHIJKLMNOPQRST", "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50"},
        {"string16", "", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"string16", std::nullopt, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"string16", "M\xC3\xBCller", "4D FC 6C 6C 65 72 00 00 00 00 00 00 00 00 00 00"},
        {"string4", "a{b}", "61 62 00 00"}, // ISO-8859-1 conversion drops the braces
        {"string0", "abc", ""},
        {"uint64", "5", ""},
        {"string", "abc", ""},
        {"", "5", ""},
        {"UINT8", "5", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.type) + " " + row.value.value_or("<none>"));
        const Bytes payload = fromHex(row.payload);
        Bytes expected = {0x02, 0x01, static_cast<uint8_t>(payload.size()), 0x00};
        expected.insert(expected.end(), payload.begin(), payload.end());
        EXPECT_EQ(hexOf(leafElement(row.type, row.value)), toHex(expected));
    }

    // A DATA leaf without TYPE writes nothing and the walk goes on.
    Tree e;
    Tree noType;
    noType.put("VALUE", "7");
    e.push_back({"DATA", noType});
    addData(e, "uint8", "9");
    EXPECT_EQ(hexOf(root("EXERCISE_MODES_SETTING", e)), norm("02 01 01 00 09"));
}

TEST(BXmlEncoder, StringsInUtf8)
{
    struct Row {
        const char* type;
        const char* text;
        const char* utf8Payload;
    };
    const Row rows[] = {
        {"string16", "M\xC3\xBCller", "4D C3 BC 6C 6C 65 72 00 00 00 00 00 00 00 00 00"},
        // A cut that would split a character stops before it.
        {"string4", "abc\xC3\xA9", "61 62 63 00"},
        {"string4", "a\xE2\x82\xAC\xC3\xA9", "61 E2 82 AC"},
        {"string4", "ab\xE2\x82\xAC", "61 62 00 00"},
        {"string4", "\xF0\x9F\x98\x80x", "F0 9F 98 80"},
        {"string3", "\xF0\x9F\x98\x80", "00 00 00"},
        // No character split: the same bytes as a plain cut.
        {"string4", "ab\xC3\xA9xyz", "61 62 C3 A9"},
        // Not UTF-8 at all: cut at the width as before.
        {"string4", "abc\x80\x80\x80", "61 62 63 80"},
        {"string2", "a\xC3", "61 C3"},
        {"string2", "a\xC3\x41", "61 C3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const Bytes payload = fromHex(row.utf8Payload);
        Bytes expected = {0x02, 0x01, static_cast<uint8_t>(payload.size()), 0x00};
        expected.insert(expected.end(), payload.begin(), payload.end());
        EXPECT_EQ(hexOf(leafElement(row.type, std::string(row.text)), 10240, true), toHex(expected));
    }
}

TEST(BXmlEncoder, UnknownElementIsLoggedOnceAndLeftOut)
{
    DeviceTest::LogCapture log;
    Tree tree;
    addElement(tree, "EXERCISE_MODES_TYPE", "MT_EXERCISE");
    Tree& unknown = addElement(tree, "EXERCISE_MODES_WHATEVER");
    addData(unknown, "uint16", "1");
    addElement(unknown, "EXERCISE_MODES_DISPLAY"); // part of the subtree: left out too
    addElement(tree, "SPORT_MODES");
    EXPECT_EQ(hexOf(tree), norm("0B 01 02 00 02 00 00 02 00 00"));
    EXPECT_EQ(log.count("Unknown node <EXERCISE_MODES_WHATEVER> in bxml conversion tree"), 1u);
    EXPECT_EQ(log.count("Unknown node"), 1u);
}

TEST(BXmlEncoder, RoomEndsTheElementThatHoldsTheChild)
{
    Tree twoStrings;
    addData(twoStrings, "string16", "first");
    addData(twoStrings, "string16", "second");
    const Tree tree = root("EXERCISE_MODES_SETTING", twoStrings);

    // Neither leaf fits in 10 - 4 bytes: the header alone, length 0.
    Encoded e = encode(tree, 10);
    EXPECT_EQ(toHex(e.bytes), norm("02 01 00 00"));
    EXPECT_TRUE(e.report.contentLeftOut);
    EXPECT_EQ(e.report.bytesNeeded, 36u);

    e = encode(tree, 30);
    EXPECT_EQ(toHex(e.bytes), norm("02 01 10 00 66 69 72 73 74 00 00 00 00 00 00 00 00 00 00 00"));
    EXPECT_TRUE(e.report.contentLeftOut);

    e = encode(tree, 36);
    EXPECT_EQ(e.bytes.size(), 36u);
    EXPECT_FALSE(e.report.contentLeftOut);
    EXPECT_EQ(e.report.bytesNeeded, 36u);

    // One known child, no room for its header.
    EXPECT_EQ(encode(root("SPORT_MODES", Tree()), 3).bytes.size(), 0u);
    // A symbolic root that finds 1 byte, and a symbolic element that finds
    // fewer than 2: empty, and reported.
    e = encode(Tree("MT_MAIN"), 1);
    EXPECT_EQ(e.bytes.size(), 0u);
    EXPECT_TRUE(e.report.contentLeftOut);
    EXPECT_EQ(e.report.bytesNeeded, 2u);
    EXPECT_EQ(toHex(encode(root("EXERCISE_MODES_TYPE", Tree("MT_EXERCISE")), 5).bytes), norm("0B 01 00 00"));
}

TEST(BXmlEncoder, LaterSiblingsStillTryAfterACutChild)
{
    // root: A { string16, string16 }, B {}, C { uint8 }
    Tree tree;
    Tree& a = addElement(tree, "EXERCISE_MODES_SETTING");
    addData(a, "string16", "x");
    addData(a, "string16", "y");
    addElement(tree, "EXERCISE_MODES_DISPLAYS");
    Tree& c = addElement(tree, "SPORT_MODE_ACTIVITY_ID");
    addData(c, "uint8", "3");

    // Room 30: A takes 4 + 16 (second leaf cut), B 4, C needs 5 of 6 left.
    const Encoded e = encode(tree, 30);
    EXPECT_EQ(toHex(e.bytes), norm("02 01 10 00 78 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                                   " 05 01 00 00 13 02 01 00 03"));
    EXPECT_TRUE(e.report.contentLeftOut);
    EXPECT_EQ(e.report.bytesNeeded, 36u + 4 + 5);
    // Room 28: C's header fits, its leaf does not.
    EXPECT_EQ(toHex(encode(tree, 28).bytes),
              norm("02 01 10 00 78 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05 01 00 00 13 02 00 00"));

    // Every cut image still walks with agreeing lengths.
    Tree nested;
    Tree& modes = addElement(addElement(nested, "DEVICE_CUSTOM"), "EXERCISE_MODES");
    addElement(modes, "EXERCISE_MODES_TYPE", "MT_EXERCISE");
    for (int i = 0; i < 3; ++i) {
        Tree& mode = addElement(modes, "EXERCISE_MODES_MODE");
        Tree& s = addElement(mode, "EXERCISE_MODES_SETTING");
        addData(s, "string16", "mode");
        addData(s, "uint16", std::to_string(i));
        addElement(mode, "EXERCISE_MODES_DISPLAYS");
    }
    const std::size_t full = encode(nested).bytes.size();
    for (uint32_t room = 0; room <= full; ++room) {
        SCOPED_TRACE(room);
        const Encoded cut = encode(nested, room);
        EXPECT_NO_THROW(BXmlTest::walkImage(cut.bytes.data(), cut.bytes.size()));
        EXPECT_EQ(cut.report.contentLeftOut, room < full);
        EXPECT_EQ(cut.report.bytesNeeded, full);
    }
}

TEST(BXmlEncoder, RoomAboveWhatLengthFieldsTellIsRefused)
{
    const BXmlTagMapping tags;
    const BXmlIdMapping ids;
    const BXmlConverter converter(tags, ids);
    Bytes buffer(kMaxBXmlRoom + 1);
    Tree tree = root("EXERCISE_MODES_TYPE", Tree("MT_EXERCISE"));
    EXPECT_THROW(converter.convertTreeToBinary(tree, buffer.data(), kMaxBXmlRoom + 1, false),
                 Tarvo::AssertException);
    EXPECT_EQ(converter.convertTreeToBinary(tree, buffer.data(), kMaxBXmlRoom, false), 6u);

    // The largest payload a record can carry, at the largest room.
    Tree big;
    addData(big, "string65535", "");
    const Encoded e = encode(root("SPORT_MODE_SETTING_NAME", big), kMaxBXmlRoom);
    ASSERT_EQ(e.bytes.size(), kMaxBXmlRoom);
    EXPECT_EQ(e.bytes[2], 0xFF);
    EXPECT_EQ(e.bytes[3], 0xFF);
    EXPECT_FALSE(e.report.contentLeftOut);
}

TEST(BXmlEncoder, BadStringWidthIsABadConversion)
{
    const BXmlTagMapping tags;
    const BXmlIdMapping ids;
    const BXmlConverter converter(tags, ids);
    for (const char* type : {"stringx", "string16 ", "string 16", "string+16", "string-1", "string1a",
                             "string65536", "string99999999999999999999", "strings"}) {
        SCOPED_TRACE(type);
        const Tree tree = leafElement(type, std::string("abc"));
        Bytes buffer(64, kCanary);
        EXPECT_THROW(converter.convertTreeToBinary(tree, buffer.data(), 64, false), boost::bad_lexical_cast);
        Tree copy = tree;
        EXPECT_THROW(converter.convertTreeToHardviewXml(copy), boost::bad_lexical_cast);
    }
    // A width that only does not fit is no error.
    EXPECT_EQ(encode(leafElement("string65535", std::string("abc")), 64).bytes.size(), 4u);
}

TEST(BXmlHardview, ItemsOfDataLeaves)
{
    struct Row {
        std::vector<std::pair<std::string, std::string>> leaves; // TYPE, VALUE
        const char* text;
    };
    const Row rows[] = {
        {{{"uint8", "1"}, {"uint8", "2"}, {"uint16", "300"}}, "513; 300;"},
        {{{"uint8", "1"}, {"uint16", "300"}}, "1; 300;"},
        {{{"uint8", "1"}, {"uint8", "2"}, {"uint8", "3"}}, "513; 3;"},
        {{{"uint8", "abc"}}, "0;"},
        {{{"uint16", "-1"}}, "-1;"},
        {{{"uint32", "65537"}}, "1; 1;"},
        {{{"uint32", "-5"}}, "0; 0;"},
        {{{"string16", "Run"}}, "BXML_STRING_16:\"Run\";"},
        // ISO-8859-1 whatever the flag, and never cut.
        {{{"string4", "M\xC3\xBCller!"}}, "BXML_STRING_4:\"M\xFCller!\";"},
        {{{"uint64", "1"}, {"uint16", "2"}}, "2;"},
    };
    const BXmlTagMapping tags;
    const BXmlIdMapping ids;
    const BXmlConverter converter(tags, ids);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        Tree e;
        for (const auto& [type, value] : row.leaves)
            addData(e, type, value);
        Tree tree = root("EXERCISE_MODES_SETTING", e);
        converter.convertTreeToHardviewXml(tree);
        const Tree& out = tree.get_child("EXERCISE_MODES_SETTING");
        EXPECT_EQ(out.data(), row.text);
        EXPECT_TRUE(out.empty());
    }
}

TEST(BXmlHardview, ElementsSymbolicValuesAndUnknownNames)
{
    DeviceTest::LogCapture log;
    Tree tree;
    Tree& modes = addElement(tree, "EXERCISE_MODES");
    Tree& type = addElement(modes, "EXERCISE_MODES_TYPE", "MT_EXERCISE");
    addData(type, "uint16", "9"); // kept: a symbolic node is left as it is
    Tree& mixed = addElement(modes, "EXERCISE_MODES_MODE");
    addData(mixed, "uint16", "7");
    addElement(mixed, "EXERCISE_MODES_DISPLAYS");
    Tree& unknown = addElement(modes, "NOT_A_TAG");
    addData(unknown, "uint16", "5");
    Tree& empty = addElement(modes, "EXERCISE_MODES_DISPLAYS");
    addElement(empty, "EXERCISE_MODES_DISPLAY", "kept");

    const BXmlTagMapping tags;
    const BXmlIdMapping ids;
    BXmlConverter(tags, ids).convertTreeToHardviewXml(tree);

    const Tree& outModes = tree.get_child("EXERCISE_MODES");
    ASSERT_EQ(outModes.size(), 4u);
    auto it = outModes.begin();
    EXPECT_EQ(it->second.data(), "MT_EXERCISE");
    EXPECT_EQ(it->second.get<std::string>("DATA.VALUE"), "9");
    ++it;
    // DATA and elements: a leaf of its DATA text only.
    EXPECT_EQ(it->second.data(), "7;");
    EXPECT_TRUE(it->second.empty());
    ++it;
    EXPECT_EQ(it->first, "NOT_A_TAG");
    EXPECT_EQ(it->second.get<std::string>("DATA.VALUE"), "5");
    ++it;
    // No DATA anywhere: unchanged.
    EXPECT_EQ(it->second.get<std::string>("EXERCISE_MODES_DISPLAY"), "kept");
    EXPECT_EQ(log.count("Unknown node <NOT_A_TAG> in bxml conversion tree"), 1u);
}

TEST(BXmlHardview, ExportSwitchStaysOnOnceActivated)
{
    // The switch lives for the process, so it is turned on in a child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool wasOff = !exportHardviewXml;
        activateExportHardview();
        activateExportHardview();
        _exit(wasOff && exportHardviewXml ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(exportHardviewXml.load());
}
} // namespace tests_Wrist_test_bxml_encoder
