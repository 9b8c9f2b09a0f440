// The waypoint image of the third-generation wrist computer (golden bytes of
// both formats, record order, the limits of the image) and the waypoint type
// mapping it shares with the first generation.

#include "Tarvo/Device/Dravik/Corvane/WaypointMapping.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace tests_Wrist_test_mirel_waypoints {
using Tree = boost::property_tree::ptree;
using Bytes = std::vector<uint8_t>;
using Vuduzudad::Corvane::WaypointMapping;

namespace {

// Fills every field the record reads except altitude and the route fields, so each test overrides
// just the one it checks. Type "12" and the trailing "12" of a name like "Hut 12" give both the
// mapped type and the name-derived type index.
Tree waypoint(const std::string& name, const std::string& timestamp = "2026-01-02T03:04:05")
{
    Tree w;
    w.put("name", name);
    w.put("latitude", "0.5");
    w.put("longitude", "-0.25");
    w.put("timestamp", timestamp);
    w.put("type", "12");
    return w;
}

// Every model and version checked here yields the same 16384-byte image, so the size checks sit in
// the helper and run on every call. The model and firmware version choose the plain or altitude
// record format, the type mapping and the name encoding.
Bytes image(const Tree& waypoints, const std::string& model = "Mirel", const std::string& version = "1.6.10")
{
    std::vector<uint8_t> out;
    uint32_t size = 0;
    MirelDevice::waypointsTreeToBinArray(waypoints, out, size, model, version);
    EXPECT_EQ(size, 16384u);
    EXPECT_EQ(out.size(), 16384u);
    return out;
}

uint16_t u16(const Bytes& b, std::size_t at)
{
    // Little-endian: the low byte comes first, as in every multi-byte field of the image.
    return uint16_t(b[at] | (b[at + 1] << 8));
}

std::string nameAt(const Bytes& b, std::size_t recordStart, std::size_t nameOffset)
{
    const char* p = reinterpret_cast<const char*>(b.data() + recordStart + nameOffset);
    // strnlen caps the read at the 16-byte name field, so a name that fills the field with no
    // terminator does not run into the next field.
    return std::string(p, strnlen(p, 16));
}

} // namespace

TEST(MirelWaypointImage, OneWaypointInThePlainFormat)
{
    Tree list;
    list.add_child("waypoint", waypoint("Hut 12"));
    const Bytes b = image(list);
    // Header: format 820, one record, its CRC, then 0xFF.
    EXPECT_EQ(u16(b, 0), 820);
    EXPECT_EQ(u16(b, 2), 1);
    EXPECT_EQ(u16(b, 4), 0xA3BA);
    for (int i = 6; i < 32; ++i)
        EXPECT_EQ(b[i], 0xFF) << i;
    // Plain record layout: latitude 0-3, longitude 4-7, name 8-23, route name 24-39, timestamp
    // 40-46 (little-endian year, then month, day, hour, minute, second), route index 47, mapped
    // type 48-49, name type index 50, zero 51. Coordinates truncate toward zero: 0.5 rad is
    // 286478897.56 in 1e-7 degree and is stored as 286478897 (0x11135231).
    Bytes record = {
        0x31, 0x52, 0x13, 0x11,                // latitude 0.5 rad in 1e-7 degree
        0xE8, 0x56, 0x76, 0xF7,                // longitude -0.25 rad
        'H', 'u', 't', ' ', '1', '2', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // name
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,             // no route
        0xEA, 0x07, 1, 2, 3, 4, 5,             // 2026-01-02 03:04:05
        0,                                     // route index
        16, 0,                                 // waypoint type 12 mapped
        12,                                    // type index from the name
        0,
    };
    ASSERT_EQ(record.size(), 52u);
    EXPECT_EQ(Bytes(b.begin() + 32, b.begin() + 84), record);
    // The space after the last record keeps the 0xFF fill.
    for (std::size_t i = 84; i < b.size(); ++i)
        ASSERT_EQ(b[i], 0xFF) << i;
}

TEST(MirelWaypointImage, AltitudeFormatWithoutMapping)
{
    Tree list;
    list.add_child("waypoint", waypoint("Hut 12"));
    // This model and version switch to format 822, whose 54-byte record puts a 16-bit altitude at
    // 8-9 and shifts every later field by two bytes. So the raw type is at 50 and the name type
    // index at 52.
    const Bytes b = image(list, "Ostrel", "1.6.0");
    EXPECT_EQ(u16(b, 0), 822);
    EXPECT_EQ(u16(b, 4), 0xEA06);
    EXPECT_EQ(u16(b, 32 + 8), 30000); // no altitude given
    EXPECT_EQ(b[32 + 50], 12);        // the type as given
    EXPECT_EQ(b[32 + 51], 0);
    EXPECT_EQ(b[32 + 52], 12);

    Tree withAltitude = waypoint("A");
    withAltitude.put("altitude", "-12");
    withAltitude.erase("type");
    Tree one;
    one.add_child("waypoint", withAltitude);
    // A second altitude-format model, here without a type, so byte 50 shows the 255 "no type"
    // value.
    const Bytes c = image(one, "Varn", "1.0.0");
    EXPECT_EQ(int16_t(u16(c, 32 + 8)), -12);
    EXPECT_EQ(c[32 + 50], 255); // no type
    EXPECT_EQ(c[32 + 51], 0);
}

TEST(MirelWaypointImage, AnEmptyListGivesAHeaderOnly)
{
    // With no waypoint children, the count is 0 and the CRC field reads 0xFFFF, the same as the
    // fill.
    const Bytes b = image(Tree());
    EXPECT_EQ(u16(b, 0), 820);
    EXPECT_EQ(u16(b, 2), 0);
    EXPECT_EQ(u16(b, 4), 0xFFFF);
    for (std::size_t i = 6; i < b.size(); ++i)
        ASSERT_EQ(b[i], 0xFF);
}

TEST(MirelWaypointImage, FieldsFromTheTree)
{
    struct Row {
        const char* field;
        const char* value;
        std::size_t offset; // in a plain record
        std::vector<uint8_t> expected;
    };
    // Each row overrides one field of a fresh "Hut" waypoint and compares the bytes at that
    // field's plain-record offset. A 20-letter name keeps 15 letters so the 16-byte field ends in
    // a zero. A timestamp that does not parse falls back to the fixed year/month/day shown. An
    // unmapped type writes 255 to both type bytes.
    const Row rows[] = {
        {"name", "Camp 101", 50, {0}},                    // above 100: no type index
        {"name", "Camp", 50, {0}},                        // no digits
        {"name", "Camp 100", 50, {100}},
        {"name", "ABCDEFGHIJKLMNOPQRST", 8, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 0}},
        {"timestamp", "not a time", 40, {0xBC, 0x07, 1, 1, 0, 0, 0}}, // 1980-01-01
        {"type", "99", 48, {255, 255}},                   // no row
        {"type", "26", 48, {17, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.field) + "=" + row.value);
        Tree w = waypoint("Hut");
        w.put(row.field, row.value);
        Tree list;
        list.add_child("waypoint", w);
        const Bytes b = image(list);
        EXPECT_EQ(Bytes(b.begin() + 32 + row.offset, b.begin() + 32 + row.offset + row.expected.size()), row.expected);
    }
    // A route name and index.
    Tree w = waypoint("Hut");
    w.put("routename", "Ridge");
    w.put("routeindex", "7");
    Tree list;
    list.add_child("waypoint", w);
    const Bytes b = image(list);
    // The route name gets its own 16-byte field at 24, and the route index is a single byte at 47.
    EXPECT_EQ(nameAt(b, 32, 24), "Ridge");
    EXPECT_EQ(b[32 + 47], 7);
}

TEST(MirelWaypointImage, UnicodeNamesAreCutBetweenCharacters)
{
    // 7 two-byte letters and one more: 16 bytes; the cut keeps 7 letters.
    const std::string name = "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84";
    Tree list;
    list.add_child("waypoint", waypoint(name));
    const Bytes utf8 = image(list, "Mirel", "1.6.10");
    // Sixteen bytes of two-byte sequences do not fit the 16-byte field with a terminator. The cut
    // falls back to 14 bytes rather than splitting a sequence at byte 15.
    EXPECT_EQ(nameAt(utf8, 32, 8), name.substr(0, 14));
    // A device without UTF-8 gets single bytes: all 8 letters fit.
    const Bytes latin = image(list, "Mirel", "1.3.0");
    EXPECT_EQ(nameAt(latin, 32, 8), std::string(8, '\xC4'));
}

TEST(MirelWaypointImage, RecordsAreOrderedByRouteIndexNameDownAndMinute)
{
    struct In {
        const char* name;
        const char* route;
        int index;
        const char* time;
    };
    // Waypoints without a route have route index 0 and sort ahead of route members. Among them,
    // names sort downward. Equal names sort by minute, with seconds ignored, so 10:04 comes before
    // 10:05:59. Route members then follow by index: Yak (1) before Zed (2).
    const In in[] = {
        {"Alpha", "", 0, "2026-01-01T10:00:00"},
        {"Beta", "", 0, "2026-01-01T10:00:00"},
        {"Same", "", 0, "2026-01-01T10:05:59"},
        {"Same", "", 0, "2026-01-01T10:04:00"},
        {"Zed", "Ridge", 2, "2026-01-01T10:00:00"},
        {"Yak", "Ridge", 1, "2026-01-01T10:00:00"},
        {"Ab", "", 0, "2026-01-01T10:00:00"},
    };
    Tree list;
    for (const In& w : in) {
        Tree t = waypoint(w.name, w.time);
        if (*w.route) {
            t.put("routename", w.route);
            t.put("routeindex", w.index);
        }
        list.add_child("waypoint", t);
    }
    const Bytes b = image(list);
    std::vector<std::string> order;
    for (std::size_t i = 0; i < u16(b, 2); ++i)
        order.push_back(nameAt(b, 32 + i * 52, 8) + "@" + std::to_string(b[32 + i * 52 + 45]));
    EXPECT_EQ(order, (std::vector<std::string>{"Same@4", "Same@5", "Beta@0", "Alpha@0", "Ab@0", "Yak@0", "Zed@0"}));
}

TEST(MirelWaypointImage, MoreWaypointsThanTheImageHoldsAreCutInOrder)
{
    for (const bool altitude : {false, true}) {
        SCOPED_TRACE(altitude);
        // These values follow from the 32-byte header: (16384 - 32) / 52 = 314 plain records, and
        // (16384 - 32) / 54 = 302 altitude records, rounded down.
        const uint32_t fits = MirelDevice::maxWaypointRecords(altitude);
        EXPECT_EQ(fits, altitude ? 302u : 314u);
        Tree list;
        for (uint32_t i = 0; i < fits + 5; ++i) {
            char name[16];
            // Descending names "P9999", "P9998", … make name order the reverse of insertion order.
            // The five extra records are therefore the lowest names.
            std::snprintf(name, sizeof name, "P%04u", 9999 - i);
            list.add_child("waypoint", waypoint(name));
        }
        const Bytes b = image(list, altitude ? "Varn" : "Mirel", "1.6.10");
        EXPECT_EQ(u16(b, 2), fits);
        const std::size_t record = altitude ? 54 : 52;
        // Names sort down: the highest names are the ones kept.
        EXPECT_EQ(nameAt(b, 32, altitude ? 10 : 8), "P9999");
        // The last kept record is fits - 1 places below P9999, for example P9686 for 314 plain
        // records.
        EXPECT_EQ(nameAt(b, 32 + (fits - 1) * record, altitude ? 10 : 8),
                  "P" + std::to_string(9999 - fits + 1));
        for (std::size_t i = 32 + fits * record; i < b.size(); ++i)
            ASSERT_EQ(b[i], 0xFF);
    }
}

// ---- Type mapping ----------------------------------------------------------------------

TEST(WaypointMapping, EveryTypeMapsToItsPairAndBack)
{
    // Row t is the (type, subtype) pair for input type t. Rows 26 and 32-35 all map to 17/0.
    const uint8_t table[36][2] = {{0, 0},  {0, 1},  {3, 0},  {3, 1},  {2, 0},  {2, 1},  {7, 0},  {7, 1},  {7, 2},
                                  {10, 0}, {10, 1}, {10, 2}, {16, 0}, {16, 1}, {16, 2}, {16, 3}, {12, 0}, {12, 1},
                                  {12, 2}, {12, 3}, {8, 0},  {4, 0},  {13, 0}, {5, 0},  {6, 0},  {9, 0},  {17, 0},
                                  {14, 0}, {14, 1}, {15, 0}, {11, 0}, {1, 0},  {17, 0}, {17, 0}, {17, 0}, {17, 0}};
    for (int t = 0; t < 36; ++t) {
        SCOPED_TRACE(t);
        uint8_t type = 0, subtype = 0;
        WaypointMapping::mapWaypointTypeToCorvane(t, type, subtype);
        EXPECT_EQ(type, table[t][0]);
        EXPECT_EQ(subtype, table[t][1]);
        uint8_t back = 99;
        WaypointMapping::mapWaypointTypeFromCorvane(type, subtype, back);
        // The four types that share 17/0 read back as the first of them.
        EXPECT_EQ(back, t >= 32 ? 26 : t);
    }
    uint8_t type = 0, subtype = 0, back = 99;
    // Inputs outside 0-35, including negative ones, give 255/255. An unknown pair on the way back
    // gives 0.
    WaypointMapping::mapWaypointTypeToCorvane(99, type, subtype);
    EXPECT_EQ(type, 255);
    EXPECT_EQ(subtype, 255);
    WaypointMapping::mapWaypointTypeToCorvane(-1, type, subtype);
    EXPECT_EQ(type, 255);
    WaypointMapping::mapWaypointTypeFromCorvane(99, 0, back);
    EXPECT_EQ(back, 0);
    WaypointMapping::mapWaypointTypeFromCorvane(17, 0, back);
    EXPECT_EQ(back, 26);
}

TEST(WaypointMapping, TypeIndexIsTheNumberThatEndsTheName)
{
    struct Row {
        const char* name;
        uint32_t maximum;
        int index;
    };
    // The index is the run of digits that ends the name, read with leading zeros. It is 0 when
    // there are no trailing digits, when a letter follows the digits, or when the value exceeds
    // the maximum. Overlong digit runs give 0 unless the value is small, so the 42 with many
    // leading zeros survives.
    const Row rows[] = {
        {"Camp 12", 100, 12}, {"Camp0", 100, 0},    {"Camp 101", 100, 0}, {"Camp 100", 100, 100},
        {"Camp", 100, 0},     {"", 100, 0},         {"7", 100, 7},        {"Camp 250", 250, 250},
        {"Camp 251", 250, 0}, {"Camp 007", 100, 7}, {"Camp 12a", 100, 0},
        {"Camp 99999999999999999999999999999999", 250, 0},
        {"Camp 000000000000000000000000000000042", 250, 42},
    };
    for (const Row& row : rows)
        EXPECT_EQ(WaypointMapping::guessWaypointTypeIndex(row.name, row.maximum), row.index) << row.name;
    // Without an explicit maximum, 55 is still accepted.
    EXPECT_EQ(WaypointMapping::guessWaypointTypeIndex("Hut 55"), 55);
}
} // namespace tests_Wrist_test_mirel_waypoints
