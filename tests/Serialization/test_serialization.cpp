/*
 * Exercises the conversion between fixed-layout binary device records and property trees, driven
 * by StructMap tables whose rows give a path, byte offset, field type, width and unit.
 * StructToTree reads each row's bytes into a tree node, converting numbers into internal units,
 * and TreeToStruct writes tree values back, rounding and saturating to the field's range. The
 * tests also check StructSize, that bytes no row covers are never changed, that malformed rows or
 * values are refused before any byte is written, and that DeviceSerialize writes a device tree
 * plus loaded settings as XML.
 */
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/Serialization/DeviceSerialize.h"
#include "Tarvo/Device/Serialization/Serialization.h"

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

namespace tests_Serialization_test_serialization {
using namespace Vuduzudad::Serialization;
using boost::property_tree::ptree;
using Bytes = std::vector<uint8_t>;

namespace {

// Table terminator: a row with a null path and type 0; either one alone stops the walk.
constexpr StructMap kEnd = {nullptr, 0, 0, 0, 0};

// The wrist devices' waypoint record: 51 bytes, with gaps.
const StructMap kWaypoint[] = {
    {"name", 0, FIELD_TEXT, 16, 0},
    {"latitude", 39, FIELD_S32, 4, 16},
    {"longitude", 43, FIELD_S32, 4, 16},
    {"type", 47, FIELD_U8, 1, 0},
    {"subtype", 48, FIELD_U8, 1, 0},
    {"flags", 50, FIELD_U8, 1, 0},
    kEnd,
};
// The last row, flags, sits at offset 50 with width 1, so a full record needs 51 bytes.
constexpr std::size_t kWaypointLength = 51;

// Little-endian encoding of the low width bytes of value, lowest byte first; for example
// le(0x8000, 2) gives {0x00, 0x80}.
Bytes le(uint64_t value, int width)
{
    Bytes out;
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

// Only the 8-bit and 16-bit integer types are narrower than 4 bytes; every other type, FIELD_FLOAT
// included, gets width 4.
uint32_t widthOf(uint32_t type)
{
    return type == FIELD_U8 || type == FIELD_S8 ? 1 : type == FIELD_U16 || type == FIELD_S16 ? 2 : 4;
}

// Through text: the tree's own number reader trips a false warning under
// the sanitizer builds.
double number(const ptree& tree, const char* path)
{
    return std::stod(tree.get<std::string>(path));
}

// Builds a tree holding a single value at the dotted path, for feeding one row of TreeToStruct.
ptree treeWith(const char* path, const std::string& value)
{
    ptree tree;
    tree.put(path, value);
    return tree;
}

} // namespace

// Each case reads one field and compares the node's text, so the expected values include full
// double precision; for example S8 byte 0xF6 is -10, and unit 4 turns it into 263.15.
TEST(StructToTree, NumericFieldsConvertIntoInternalUnits)
{
    struct Case { uint32_t type; uint32_t unit; Bytes raw; const char* expected; };
    const Case cases[] = {
        {FIELD_U8, 12, {180}, "3"},
        {FIELD_S32, 16, le(static_cast<uint32_t>(-900000000), 4), "-1.5707963267948966"},
        {FIELD_S8, 4, {0xF6}, "263.14999999999998"},
        {FIELD_U8, 0, {0xFF}, "255"},
        {FIELD_S8, 0, {0xFF}, "-1"},
        {FIELD_U16, 2, le(250, 2), "2.5"},
        {FIELD_S16, 0, le(0x8000, 2), "-32768"},
        {FIELD_U32, 0, le(0xFFFFFFFF, 4), "4294967295"},
        {FIELD_S32, 0, le(0x80000000, 4), "-2147483648"},
        {FIELD_U16, 23, le(15, 2), "1.5"},
        {FIELD_FLOAT, 0, le(0x3FC00000, 4), "1.5"},
        {FIELD_FLOAT, 0, le(0x3DCCCCCD, 4), "0.10000000149011612"},
    };
    for (const Case& c : cases) {
        // The dotted path "a.b" makes one top-level child "a", which is why the tree's size must
        // be 1.
        const StructMap table[] = {{"a.b", 1, c.type, widthOf(c.type), c.unit}, kEnd};
        // One 0xAA guard byte before the field and two after, so reading past either end of the
        // field would change the result.
        Bytes record(1 + c.raw.size() + 2, 0xAA);
        std::copy(c.raw.begin(), c.raw.end(), record.begin() + 1);
        const ptree tree = StructToTree(table, record.data(), record.size());
        EXPECT_EQ(tree.get<std::string>("a.b"), c.expected) << "type " << c.type;
        EXPECT_EQ(tree.size(), 1u);
    }
}

// Rounding is half away from zero: 2.5 becomes 3 and -2.5 becomes -3 (0xFD), while 2.4999 and
// -2.4999 go toward zero. A value of -1 stores all-ones even in unsigned fields, whereas other
// out-of-range values saturate; text that does not parse as a whole number stores 0, but
// surrounding spaces are accepted.
TEST(TreeToStruct, NumericFieldsConvertAndRoundHalfAwayFromZero)
{
    struct Case { uint32_t type; uint32_t unit; const char* value; Bytes expected; };
    const Case cases[] = {
        {FIELD_U8, 12, "3", {180}},
        {FIELD_S32, 16, "-1.5707963267948966", le(static_cast<uint32_t>(-900000000), 4)},
        {FIELD_U8, 0, "2.5", {3}},
        {FIELD_U8, 0, "2.4999", {2}},
        {FIELD_S8, 0, "-2.5", {0xFD}},
        {FIELD_S8, 0, "-2.4999", {0xFE}},
        {FIELD_U8, 0, "-0.4", {0}},
        {FIELD_U8, 0, "0.4999", {0}},
        {FIELD_U8, 0, "-1", {0xFF}}, // "unset" marker of device records
        {FIELD_U16, 0, "-1", {0xFF, 0xFF}},
        {FIELD_U32, 0, "4294967295", le(0xFFFFFFFF, 4)},
        {FIELD_U32, 0, "-1", le(0xFFFFFFFF, 4)},
        {FIELD_S16, 2, "-1.5", le(static_cast<uint16_t>(-150), 2)},
        {FIELD_U8, 0, "abc", {0}},
        {FIELD_U8, 0, " 7 ", {7}},
        {FIELD_U8, 0, "7x", {0}},
        {FIELD_U8, 0, "", {0}},
        {FIELD_FLOAT, 0, "0.1", le(0x3DCCCCCD, 4)},
        {FIELD_FLOAT, 0, "1.5", le(0x3FC00000, 4)},
        {FIELD_FLOAT, 0, "nan", le(0x7FC00000, 4)},
        // Saturated to the field's range (and logged).
        {FIELD_U8, 0, "300", {0xFF}},
        {FIELD_U8, 0, "-200", {0}},
        {FIELD_S8, 0, "200", {0x7F}},
        {FIELD_S8, 0, "-300", {0x80}},
        {FIELD_U16, 0, "70000", {0xFF, 0xFF}},
        {FIELD_S16, 0, "-40000", {0x00, 0x80}},
        {FIELD_U32, 0, "1e20", le(0xFFFFFFFF, 4)},
        {FIELD_S32, 0, "3e9", le(0x7FFFFFFF, 4)},
        {FIELD_S32, 0, "-1e300", le(0x80000000, 4)},
        {FIELD_S8, 4, "0", {0x80}}, // 0 K is -273 C
    };
    for (const Case& c : cases) {
        // Field at offset 2 with two 0x55 guard bytes before and one after; TreeToStruct still
        // returns true for saturated and unparsable values.
        const StructMap table[] = {{"a.b", 2, c.type, widthOf(c.type), c.unit}, kEnd};
        Bytes record(2 + c.expected.size() + 1, 0x55);
        EXPECT_TRUE(TreeToStruct(table, record.data(), record.size(), treeWith("a.b", c.value)));
        Bytes expected(record.size(), 0x55);
        std::copy(c.expected.begin(), c.expected.end(), expected.begin() + 2);
        EXPECT_EQ(record, expected) << "type " << c.type << " value \"" << c.value << '"';
    }
}

// On read, a text field stops at its first NUL or at its width, whichever comes first. On write, a
// longer string is cut to the width and a shorter one is zero-padded across the whole field.
TEST(TextFields, ReadUpToNulAndWritePaddedOrCut)
{
    const StructMap table[] = {{"name", 2, FIELD_TEXT, 16, 0}, kEnd};
    Bytes record(20, 0);
    std::memcpy(record.data() + 2, "ABC", 3);
    EXPECT_EQ(StructToTree(table, record.data(), record.size()).get<std::string>("name"), "ABC");
    std::memcpy(record.data() + 2, "ABCDEFGHIJKLMNOP", 16);
    // With all 16 bytes used there is no NUL inside the field, so this 'Q' shows the read stops at
    // the width.
    record[18] = 'Q'; // the byte after the field is not part of it
    EXPECT_EQ(StructToTree(table, record.data(), record.size()).get<std::string>("name"),
              "ABCDEFGHIJKLMNOP");

    // Filled with 0x77 so any write outside bytes 2 to 17 would show.
    Bytes written(20, 0x77);
    TreeToStruct(table, written.data(), written.size(), treeWith("name", "ABCDEFGHIJKLMNOPQRST"));
    EXPECT_EQ(std::string(written.begin() + 2, written.begin() + 18), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(written[18], 0x77);
    EXPECT_EQ(written[1], 0x77);

    TreeToStruct(table, written.data(), written.size(), treeWith("name", "Hi"));
    Bytes expected(20, 0x77);
    std::fill(expected.begin() + 2, expected.begin() + 18, 0);
    expected[2] = 'H';
    expected[3] = 'i';
    EXPECT_EQ(written, expected);
}

// An empty table yields an empty tree, writes nothing, and has size 0.
TEST(Tables, EmptyTableAndUnknownTypes)
{
    const StructMap empty[] = {kEnd};
    Bytes record(8, 0x12);
    EXPECT_TRUE(StructToTree(empty, record.data(), record.size()).empty());
    EXPECT_TRUE(TreeToStruct(empty, record.data(), record.size(), treeWith("x", "1")));
    EXPECT_EQ(record, Bytes(8, 0x12));
    EXPECT_EQ(StructSize(empty), 0u);

    // Type 9 is skipped both ways, even when it lies beyond the record; a null
    // path ends the table like type 0 does.
    const StructMap odd[] = {{"skip", 100, 9, 4, 0}, {"v", 0, FIELD_U8, 1, 0},
                             {nullptr, 1, FIELD_U8, 1, 0}, {"after", 2, FIELD_U8, 1, 0}, kEnd};
    // Only "v" is read: the type 9 row is skipped without a range check on offset 100, and the
    // null-path row ends the table before "after".
    const ptree tree = StructToTree(odd, record.data(), record.size());
    EXPECT_EQ(tree.size(), 1u);
    EXPECT_EQ(number(tree, "v"), 0x12);
    ptree values;
    values.put("skip", 1);
    values.put("v", 5);
    values.put("after", 6);
    TreeToStruct(odd, record.data(), record.size(), values);
    // Only byte 0 changes; the value for "after" is never written because the table ended before
    // its row.
    EXPECT_EQ(record, Bytes({5, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12, 0x12}));
    // StructSize sums the widths of the rows before the terminator, including the skipped type 9
    // row: 4 + 1 = 5.
    EXPECT_EQ(StructSize(odd), 5u);
}

TEST(Waypoint, RoundTripsAndLeavesGapsAlone)
{
    // The 0xC0 + i pattern makes every gap byte distinct, so a write into a gap would be caught by
    // the final compare.
    Bytes record(kWaypointLength);
    for (std::size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(0xC0 + i);
    std::memset(record.data(), 0, 16);
    std::memcpy(record.data(), "Summit", 6);
    const auto lat = le(603456789, 4);
    const auto lon = le(static_cast<uint32_t>(-249876543), 4);
    std::copy(lat.begin(), lat.end(), record.begin() + 39);
    std::copy(lon.begin(), lon.end(), record.begin() + 43);
    record[47] = 3;
    record[48] = 7;
    record[50] = 0x81;

    const ptree tree = StructToTree(kWaypoint, record.data(), record.size());
    EXPECT_EQ(tree.get<std::string>("name"), "Summit");
    // Raw 603456789 comes back as 60.3456789 degrees expressed in radians, which is what unit 16
    // yields.
    EXPECT_NEAR(number(tree, "latitude"), 60.3456789 / 180 * M_PI, 1e-15);
    EXPECT_NEAR(number(tree, "longitude"), -24.9876543 / 180 * M_PI, 1e-15);
    EXPECT_EQ(number(tree, "type"), 3);
    EXPECT_EQ(number(tree, "subtype"), 7);
    EXPECT_EQ(number(tree, "flags"), 0x81);

    // The field bytes are overwritten with junk, so equality after the write proves every field
    // was rewritten and each gap left alone.
    Bytes copy = record;
    std::memset(copy.data(), 0xEE, 16);
    copy[39] = copy[43] = copy[47] = copy[48] = copy[50] = 0;
    EXPECT_TRUE(TreeToStruct(kWaypoint, copy.data(), copy.size(), tree));
    EXPECT_EQ(copy, record);
    // 27 is the sum of the row widths (16 + 4 + 4 + 1 + 1 + 1), not the 51-byte span.
    EXPECT_EQ(StructSize(kWaypoint), 27u);
}

// Bounds are checked for every row before any byte is written, so a write that fails on the last
// row leaves the name and latitude bytes untouched as well.
TEST(Malformed, RowBeyondTheRecordIsRefused)
{
    Bytes record(kWaypointLength - 1, 0x33); // one byte short for "flags"
    EXPECT_THROW(StructToTree(kWaypoint, record.data(), record.size()), Tarvo::TarvoException);
    ptree tree;
    tree.put("name", "x");
    tree.put("latitude", 0.5);
    tree.put("flags", 1);
    EXPECT_THROW(TreeToStruct(kWaypoint, record.data(), record.size(), tree),
                 Tarvo::TarvoException);
    EXPECT_EQ(record, Bytes(kWaypointLength - 1, 0x33)) << "earlier rows were written";

    // Offsets near the top of the 32-bit range must not wrap into the record.
    const StructMap wrap[] = {{"v", 0xFFFFFFFE, FIELD_U32, 4, 0}, kEnd};
    const StructMap text[] = {{"t", 4, FIELD_TEXT, 0xFFFFFFFF, 0}, kEnd};
    EXPECT_THROW(StructToTree(wrap, record.data(), record.size()), Tarvo::TarvoException);
    EXPECT_THROW(StructToTree(text, record.data(), record.size()), Tarvo::TarvoException);
    EXPECT_THROW(TreeToStruct(text, record.data(), record.size(), treeWith("t", "x")),
                 Tarvo::TarvoException);
    // A null buffer with size 0 is refused rather than read.
    EXPECT_THROW(StructToTree(wrap, nullptr, 0), Tarvo::TarvoException);
}

// Every failing case must leave all ten bytes as they were, including the valid "first" value, so
// validation has to finish before any row is written.
TEST(Malformed, FailedWriteLeavesTheRecordUnchanged)
{
    const StructMap table[] = {
        {"first", 0, FIELD_U8, 1, 0},
        {"second", 1, FIELD_S32, 4, 16},
        {"name", 5, FIELD_TEXT, 4, 0},
        {"temp", 9, FIELD_U8, 1, 5}, // tenths of a degree: readable, not writable
        kEnd,
    };
    // Bytes 5 to 8 hold the text field; byte 9 is the temp field at unit 5.
    const Bytes original = {1, 2, 3, 4, 5, 'a', 'b', 0, 0, 9};

    struct Case { const char* second; bool withName; bool withTemp; };
    const Case cases[] = {
        {"nan", true, false},
        {"inf", true, false},
        {"-infinity", true, false},
        {"1e308", true, false}, // finite, but infinite once in 10^-7 degrees
        {"0.5", false, false},  // missing text node
        {"0.5", true, true},    // no conversion from kelvin to tenths of a degree
    };
    for (const Case& c : cases) {
        ptree tree;
        tree.put("first", 200);
        tree.put("second", c.second);
        if (c.withName)
            tree.put("name", "zz");
        if (c.withTemp)
            tree.put("temp", 300);
        Bytes record = original;
        // Any exception type is accepted here, because a missing text node surfaces as a
        // property-tree error rather than a TarvoException.
        EXPECT_ANY_THROW(TreeToStruct(table, record.data(), record.size(), tree)) << c.second;
        EXPECT_EQ(record, original) << c.second;
    }

    ptree tree;
    tree.put("second", "nan");
    tree.put("name", "zz");
    Bytes record = original;
    try {
        TreeToStruct(table, record.data(), record.size(), tree);
        FAIL() << "NaN stored in an integer field";
    } catch (const Tarvo::TarvoException& e) {
        // The error message has to name the path of the failing row.
        EXPECT_NE(std::string(e.what()).find("second"), std::string::npos) << e.what();
    }
    // With "second" valid and "name" missing, the failure comes from the tree lookup itself as
    // ptree_bad_path.
    tree.erase("name");
    tree.put("second", 0);
    EXPECT_THROW(TreeToStruct(table, record.data(), record.size(), tree),
                 boost::property_tree::ptree_bad_path);

    // Unit 5 can still be read: raw 9 becomes 274.05.
    const ptree read = StructToTree(table, original.data(), original.size());
    EXPECT_DOUBLE_EQ(number(read, "temp"), 274.05);
}

// A missing numeric node leaves the record's bytes as they were instead of writing 0, so a tree
// holding only some fields updates just those fields.
TEST(Malformed, MissingNumericNodeKeepsTheDeviceValue)
{
    const StructMap table[] = {{"t", 0, FIELD_S8, 1, 4}, {"n", 1, FIELD_U16, 2, 0}, kEnd};
    Bytes record = {0xF6, 0x34, 0x12};
    EXPECT_TRUE(TreeToStruct(table, record.data(), record.size(), treeWith("n", "7")));
    EXPECT_EQ(record, Bytes({0xF6, 7, 0}));
    // An empty tree changes nothing and still returns true.
    EXPECT_TRUE(TreeToStruct(table, record.data(), record.size(), ptree()));
    EXPECT_EQ(record, Bytes({0xF6, 7, 0}));
}

// Random records of every field type survive the trip through a tree and back;
// bytes no row covers are never touched.
TEST(Property, RandomRecordsRoundTrip)
{
    const StructMap table[] = {
        {"u8", 0, FIELD_U8, 1, 12},
        {"s8", 1, FIELD_S8, 1, 4},
        {"grp.u16", 3, FIELD_U16, 2, 2},
        {"grp.s16", 5, FIELD_S16, 2, 0},
        {"u32", 7, FIELD_U32, 4, 24},
        {"pos.lat", 11, FIELD_S32, 4, 16},
        {"f", 15, FIELD_FLOAT, 4, 0},
        {"s16t", 19, FIELD_S16, 2, 23},
        {"text", 22, FIELD_TEXT, 12, 0},
        {"u16p", 36, FIELD_U16, 2, 36},
        kEnd,
    };
    // Bytes covered by no row: 2, 21, 34, 35, 38 and 39, given the offsets and widths in the
    // table.
    const std::vector<int> gaps = {2, 21, 34, 35, 38, 39};
    // Fixed seed, so a failing round can be reproduced.
    std::mt19937 random(20161012);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> textLength(0, 12);
    for (int round = 0; round < 2000; ++round) {
        Bytes record(40);
        for (auto& b : record)
            b = static_cast<uint8_t>(byte(random));
        // A text field reads up to its first NUL, so only zero padding survives.
        const int length = textLength(random);
        // Setting the low bit makes each text byte nonzero, so the text ends exactly at length and
        // is followed only by zeros.
        for (int i = 0; i < 12; ++i)
            record[22 + i] = i < length ? static_cast<uint8_t>(byte(random) | 1) : 0;

        const ptree tree = StructToTree(table, record.data(), record.size());
        // The gaps start as the complement of the source bytes, so a gap that TreeToStruct wrote
        // would no longer match.
        Bytes back(40, 0);
        for (int gap : gaps)
            back[gap] = static_cast<uint8_t>(~record[gap]);
        ASSERT_TRUE(TreeToStruct(table, back.data(), back.size(), tree));

        float in, out;
        std::memcpy(&in, &record[15], 4);
        std::memcpy(&out, &back[15], 4);
        // Only NaN-ness must survive for the float; the source bytes are copied over so the final
        // compare ignores the NaN's exact bits.
        if (std::isnan(in)) {
            EXPECT_TRUE(std::isnan(out));
            std::copy(record.begin() + 15, record.begin() + 19, back.begin() + 15);
        }
        // Each gap must still hold its complement; it is then restored so the whole-record compare
        // checks only the field bytes.
        for (int gap : gaps) {
            ASSERT_EQ(back[gap], static_cast<uint8_t>(~record[gap])) << "gap " << gap;
            back[gap] = record[gap];
        }
        ASSERT_EQ(back, record) << "round " << round;
    }
}

namespace {
struct FakeDevice {
    ptree tree;
    // Return code of loadSettings; the test sets a nonzero value to make the export fail.
    int result = 0;
    const ptree& getTree() const { return tree; }
    int loadSettings(ptree& settings)
    {
        settings.put("settings.volume", 3);
        return result;
    }
};
} // namespace

TEST(DeviceSerialize, WritesDeviceTreeAndSettings)
{
    FakeDevice device;
    device.tree.put("serial", "1234");
    Vuduzudad::DeviceSerialize serializer;
    std::ostringstream out;
    // The XML is tab-indented with a utf-8 declaration; the device tree is written under "device"
    // and the loaded settings under "settings".
    ASSERT_TRUE(serializer.serializeToXml(device, out));
    EXPECT_NE(out.str().find("encoding=\"utf-8\""), std::string::npos);
    EXPECT_NE(out.str().find("\n\t<serial>1234</serial>"), std::string::npos) << out.str();
    std::istringstream in(out.str());
    ptree read;
    boost::property_tree::read_xml(in, read);
    EXPECT_EQ(read.get<std::string>("device.serial"), "1234");
    EXPECT_EQ(number(read, "settings.volume"), 3);

    // A second export starts afresh; a failed settings load writes nothing.
    device.result = -6;
    std::ostringstream none;
    // A failed settings load must return false and leave the stream empty, so output is built only
    // after loadSettings succeeds.
    EXPECT_FALSE(serializer.serializeToXml(device, none));
    EXPECT_TRUE(none.str().empty());
}

namespace {
std::vector<std::string> g_errorLines;
// Collects only error-level lines, so the test can count how many saturation messages were logged.
bool captureErrors(LogLevel level, const char* line)
{
    if (level == LOG_ERROR)
        g_errorLines.emplace_back(line);
    return false;
}
} // namespace

TEST(TreeToStruct, SaturationIsLoggedWithThePath)
{
    const StructMap table[] = {{"sensor.temp", 0, FIELD_U8, 1, 0}, kEnd};
    uint8_t record[1] = {0};
    g_errorLines.clear();
    const int oldLevel = Tarvo::getDebugLevel();
    // Trace level lets every message reach the callback; both settings are restored before any
    // assertion, so a failed ASSERT cannot leave the callback installed.
    Tarvo::setDebugLevel(LOG_TRACE);
    Tarvo::setDebugLogCallback(&captureErrors);
    const bool ok = TreeToStruct(table, record, sizeof record, treeWith("sensor.temp", "300"));
    const bool inRange = TreeToStruct(table, record + 0, sizeof record, treeWith("sensor.temp", "255"));
    Tarvo::setDebugLogCallback(nullptr);
    Tarvo::setDebugLevel(oldLevel);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(inRange);
    // Exactly one error: 300 saturates to 255 and is logged with its path, while an in-range 255
    // logs nothing.
    ASSERT_EQ(g_errorLines.size(), 1u);
    EXPECT_NE(g_errorLines[0].find("sensor.temp"), std::string::npos) << g_errorLines[0];
}
} // namespace tests_Serialization_test_serialization
