// The tag, symbolic id and field tables of the exercise-configuration image.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Tarvo/Device/Dravik/Corvane/BXmlConverter.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneCustomModeDisplay.h"

namespace tests_Wrist_test_bxml_tables {
using namespace Vuduzudad::Corvane;

// Samples the tag table by name; the size check beside it makes any added or removed name fail
// here even when every sampled row still matches.
TEST(BXmlTagMapping, NamesAndTags)
{
    const BXmlTagMapping tags;
    EXPECT_EQ(tags.size(), 26u);
    const std::map<std::string, int32_t> rows = {
        {"DEVICE_DETAIL", 0x2},        {"HW_DETAILS_DEVICE", 0x22},          {"DEVICE_CUSTOM", 0x3},
        {"EXERCISE_MODES", 0x100},     {"EXERCISE_MODES_SETTING_NAME_LEN64", 0x103},
        {"EXERCISE_MODES_DISPLAYS", 0x105},                                  {"EXERCISE_MODES_TYPE", 0x10B},
        {"EXERCISE_MODES_RULE", 0x10D}, {"SPORT_MODE", 0x210},               {"SPORT_MODE_SETTING_NAME", 0x212},
        // Constructor order is not tag order.
        {"SPORT_MODE_SETTING_NAME_LEN64", 0x215},                            {"SPORT_MODE_ACTIVITY_ID", 0x213},
        {"SPORT_MODE_EXERCISE", 0x214},
    };
    // The ASSERT on contains ends the run before find is compared, so a missing name shows up once
    // rather than again as an empty optional against its tag.
    for (const auto& [name, tag] : rows) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(tags.contains(name));
        EXPECT_EQ(tags.find(name), tag);
    }
    // Lookup is exact: another case, a leading or trailing space, the DATA leaf name, the empty
    // string and a prefix of a real name all miss, and find then yields an empty optional, not a
    // default tag.
    for (const char* absent : {"exercise_modes", "EXERCISE_MODES ", " EXERCISE_MODES", "DATA", "", "EXERCISE_MODE"}) {
        SCOPED_TRACE(absent);
        EXPECT_FALSE(tags.contains(absent));
        EXPECT_FALSE(tags.find(absent).has_value());
    }
}

TEST(BXmlTagMapping, NoTag0x104Or0x211)
{
    // Every tag the converter's trees and the records the image reader knows
    // must stay distinct from the two gaps the devices reserve.
    const BXmlTagMapping tags;
    // These 26 names are as many as the table holds, so together with the size check they cover
    // the whole tag table.
    const char* names[] = {"DEVICE_DETAIL", "FIRMWARE", "FIRMWARE_DEVICE_INFO", "HW_DETAILS",
                           "HW_DETAILS_SUPPORTED_DEVICES", "HW_DETAILS_DEVICE", "DEVICE_CUSTOM", "EXERCISE_MODES",
                           "EXERCISE_MODES_MODE", "EXERCISE_MODES_SETTING", "EXERCISE_MODES_SETTING_NAME_LEN64",
                           "EXERCISE_MODES_DISPLAYS", "EXERCISE_MODES_DISPLAY", "EXERCISE_MODES_DISP_SETTING",
                           "EXERCISE_MODES_DISP_FIELD", "EXERCISE_MODES_DISP_FIELD_SETTING",
                           "EXERCISE_MODES_DISP_FIELD_SHORTCUT", "EXERCISE_MODES_TYPE", "EXERCISE_MODES_RULES",
                           "EXERCISE_MODES_RULE", "SPORT_MODES", "SPORT_MODE", "SPORT_MODE_SETTING_NAME",
                           "SPORT_MODE_SETTING_NAME_LEN64", "SPORT_MODE_ACTIVITY_ID", "SPORT_MODE_EXERCISE"};
    std::map<int32_t, std::string> byTag;
    for (const char* n : names) {
        ASSERT_TRUE(tags.contains(n)) << n;
        // emplace returns false when the tag is already a key, so two names that share a tag are
        // flagged here and the map ends up smaller than 26.
        EXPECT_TRUE(byTag.emplace(*tags.find(n), n).second) << "duplicate tag for " << n;
    }
    EXPECT_EQ(byTag.size(), 26u);
    // With every tag collected, finding neither 0x104 nor 0x211 among the keys proves no name maps
    // to either gap.
    EXPECT_EQ(byTag.count(0x104), 0u);
    EXPECT_EQ(byTag.count(0x211), 0u);
}

TEST(BXmlIdMapping, NamesAndIds)
{
    const BXmlIdMapping ids;
    // 98 ids in all; the rows sample each family of names (MT_, FT_ and PID_) at both ends and in
    // between.
    EXPECT_EQ(ids.size(), 98u);
    const std::map<std::string, int32_t> rows = {
        {"MT_MAIN", 1},
        {"MT_EXERCISE", 2},
        {"MT_NONE", 0xFFFE},
        {"FT_SHORTCUT", 0},
        {"FT_TIME", 1},
        {"FT_TIME_SEC", 2},
        {"FT_EXERCISE_ALTI_GRAPH", 32},
        {"FT_RULE_ENGINE_0", 51},
        {"FT_SPLIT_LAP_DISTANCE", 63},
        {"FT_SWIM_STYLE_TITLE", 64},
        {"FT_SWIM_REST_TIME", 106},
        {"PID_RUNNER_GPS_TEMPLATE_1", 0x100},
        {"PID_RUNNER_GPS_TEMPLATE_9_WAYPOINT_NAME", 0x109},
        {"PID_RUNNER_GPS_TEMPLATE_10_INPUT", 272},
        {"PID_RUNNER_GPS_TEMPLATE_11_MILS_COMPASS_NAVIGATE", 0x123},
        {"PID_RUNNER_GPS_TEMPLATE_100_DEBUG", 0x200},
        {"PID_RUNNER_GPS_TEMPLATE_NONE", 0xFFFE},
    };
    for (const auto& [name, id] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ids.find(name), id);
    }
    // Names that the display builders put into legacy display settings, and
    // values that are no names, are not symbolic.
    for (const char* absent :
         {"PID_RUNNER_GPS_TEMPLATE_23_DRILL", "PID_RUNNER_GPS_TEMPLATE_GUIDANCE", "PID_RUNNER_GPS_TEMPLATE_OB_T",
          "PID_RUNNER_GPS_TEMPLATE_MOON_PHASE", "PID_RUNNER_GPS_TEMPLATE_MOON_SHAPE",
          "PID_RUNNER_GPS_TEMPLATE_26_NAVIGATION_INFO", "", "2", "mt_exercise", "FT_TIME "}) {
        SCOPED_TRACE(absent);
        EXPECT_FALSE(ids.contains(absent));
    }
}

TEST(FieldMapping, EveryPairAndEveryGap)
{
    // Transcribed pair by pair from the display field table.
    const std::map<int32_t, int32_t> pairs = {
        {0, 6},    {1, 33},   {2, 9},    {3, 12},   {4, 7},     {5, 23},    {6, 17},    {7, 5},
        {8, 10},   {9, 34},   {10, 27},  {11, 21},  {12, 45},   {13, 46},   {14, 47},   {15, 49},
        {16, 28},  {17, 11},  {19, 13},  {20, 1},   {21, 31},   {22, 44},   {23, 65534}, {25, 29},
        {31, 48},  {32, 68},  {33, 70},  {34, 71},  {35, 72},   {36, 73},   {37, 83},   {38, 88},
        {39, 84},  {40, 87},  {41, 89},  {42, 82},  {48, 101},  {49, 100},  {50, 104},  {51, 102},
        {52, 103}, {53, 105}, {54, 90},  {56, 93},  {57, 91},   {58, 92},   {59, 94},   {60, 67},
        {61, 74},  {62, 75},  {63, 76},  {64, 77},  {65, 78},   {66, 79},   {67, 80},   {68, 106},
        {69, 86},  {70, 85},  {71, 173}, {100, 51}, {101, 52},  {102, 53},  {103, 107}, {104, 108},
    };
    // A duplicate key in the map literal would be dropped silently, so counting 64 pairs catches a
    // doubled key in the transcription.
    ASSERT_EQ(pairs.size(), 64u);
    const FieldMapping mapping;
    // The sweep from -3 to 110 means every gap between listed keys (18, 24, 26 to 30, 43 to 47,
    // 55, 72 to 99, 105 to 110) and every negative id must give 65534.
    for (int32_t id = -3; id <= 110; ++id) {
        SCOPED_TRACE(id);
        const auto it = pairs.find(id);
        EXPECT_EQ(mapping.getDeviceType(id), it == pairs.end() ? 65534 : it->second);
    }
    // Ids far outside the table, up to the limits of int32_t, give the same 0xFFFE that the sweep
    // expects for gaps.
    for (const int32_t far : {INT32_MIN, -1, 105, 1000, INT32_MAX})
        EXPECT_EQ(mapping.getDeviceType(far), 0xFFFE) << far;
}
} // namespace tests_Wrist_test_bxml_tables
