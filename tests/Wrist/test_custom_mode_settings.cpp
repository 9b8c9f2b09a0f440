// Settings records of the custom-mode converter: which leaves each device's
// options select, their order, INDEX and values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CustomModeRig.h"
#include "Device/LogCapture.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneCustomMode.h"

namespace tests_Wrist_test_custom_mode_settings {
using namespace WristTest;
using Vuduzudad::Corvane::CorvaneCustomModeConverter;
using Strings = std::vector<std::string>;

namespace {

// Builds the named device (the `shipped` flag goes to `makeDevice`) and runs the settings
// converter on the JSON text. It returns the record's leaves as `NAME=value/type` strings, in
// record order, which is the form every expectation below is written in.
Strings settingsLeaves(const std::string& device, const std::string& settings, bool utf8 = false,
                       bool shipped = false)
{
    auto d = makeDevice(device, shipped);
    // The "test" tag is what prefixes the converter's log lines, as in "[test]
    // convertSubTreeCustomModeSettings: ...", which the log tests below count.
    CorvaneCustomModeConverter converter(d.get(), "test");
    // Only widens the name leaf: `EXERCISENAME` becomes string64 instead of string16, as
    // `NameWidthFollowsUtf8` shows.
    converter.useUtf8 = utf8;
    Tree record;
    // `EXPECT_TRUE` rather than `ASSERT_TRUE`, so a failed conversion is reported and the leaves
    // it did write are still returned for comparison.
    EXPECT_TRUE(converter.convertSubTreeCustomModeSettings(json(settings), record));
    return leaves(record);
}

// The twelve leaves, in order, that a "Plain" device writes for empty settings. The fuller
// devices' expectations are built by appending to this list with `with`.
const Strings kPlainEmpty = {
    "EXERCISENAME=Default/string16", "ACTIVITYID=0/uint16",     "USEHW=0/uint16",  "ALTIBAROMODE=2/uint16",
    "GPSPOWERMODE=1/uint16",         "RECORDINGINTERVAL=1/uint16", "AUTOLAP=0/uint16", "HRHIGH=0/uint16",
    "HRLOW=0/uint16",                "INTERVALTIMER1=0/uint16", "INTERVALTIMER2=0/uint16", "INTERVALTIMER3=0/uint16",
};

// Takes `base` by value, so the shared constants are never changed. The extra leaves go after the
// base ones, keeping the order the record is compared in.
Strings with(Strings base, const Strings& more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// Eighteen leaves: one group of six per interval, three groups in all. Every group carries the
// `INT_TIMER_1_` names whatever interval it stands for, and only TYPE and LEN vary. For example,
// (1, 90, 0, 0, 0, 400) gives TYPE=1 LEN=90, then 0/0, then TYPE=0 LEN=400.
Strings intervalLeaves(int type1, int len1, int type2 = 0, int len2 = 0, int type3 = 0, int len3 = 0)
{
    Strings out;
    const int types[] = {type1, type2, type3};
    const int lengths[] = {len1, len2, len3};
    for (int i = 0; i < 3; ++i) {
        out.push_back("INT_TIMER_1_FLAGS=0/uint8");
        out.push_back("INT_TIMER_1_TYPE=" + std::to_string(types[i]) + "/uint8");
        out.push_back("INT_TIMER_1_MAXLIMIT=0/uint16");
        out.push_back("INT_TIMER_1_MINLIMIT=0/uint16");
        out.push_back("INT_TIMER_1_PADDING=0/uint16");
        out.push_back("INT_TIMER_1_LEN=" + std::to_string(lengths[i]) + "/uint32");
    }
    return out;
}

} // namespace

TEST(CustomModeSettings, EmptySettingsPerDevice)
{
    EXPECT_EQ(settingsLeaves("Plain", "{}"), kPlainEmpty);
    // "false" counts: an option is set by its presence.
    EXPECT_EQ(settingsLeaves("PodLegacy", "{}"), with(kPlainEmpty, {"AUTOSTART=0/uint16", "AUTOPAUSE=0/uint16"}));

    const Strings tessal = settingsLeaves("Tessal", "{}", false, true);
    // Seventeen leaves of the header, then the 18 interval leaves, then three display leaves: 38
    // in all. Unlike "Plain", Tessal's empty HR limits read 255.
    const Strings expected = with(
        with({"EXERCISENAME=Default/string16", "ACTIVITYID=0/uint16", "CMIDLOW=0/uint16", "CMIDHIGH=0/uint16",
              "USEHW=0/uint16", "ALTIBAROMODE=2/uint16", "GPSPOWERMODE=1/uint16", "RECORDINGINTERVAL=1/uint16",
              "AUTOLAP=0/uint16", "HRHIGH=255/uint16", "HRLOW=255/uint16", "HRLIMITSUSE=0/uint16",
              "AUTOSTART=0/uint16", "AUTOPAUSE=0/uint16", "AUTOSCROLLING=0/uint16", "INT_TIMER_FLAGS=0/uint16",
              "INT_TIMER_COUNT=0/uint16"},
             intervalLeaves(0, 0)),
        {"BACKLIGHT_MODE=255/uint16", "DISPLAY_INVERT=255/uint16", "NAVIGATION_SELECTION=0/uint16"});
    EXPECT_EQ(tessal, expected);
    // Checked on its own so that a wrong leaf count shows plainly next to the long list
    // comparison.
    EXPECT_EQ(tessal.size(), 38u);
}

// With uint8, uint16 and uint32 leaves taking 1, 2 and 4 bytes, both sizes leave 20 bytes for the
// string16 name. Plain: 11 × 2 + 20 = 42. Tessal: 16 × 2 + 3 × 12 for the intervals + 3 × 2 + 20 =
// 94.
TEST(CustomModeSettings, RecordSizesInTheImage)
{
    auto plain = makeDevice("Plain");
    auto tessal = makeDevice("Tessal", true);
    for (const auto& [device, bytes] : {std::pair{plain.get(), 42u}, std::pair{tessal.get(), 94u}}) {
        CorvaneCustomModeConverter converter(device, "");
        Tree record;
        // An empty tree instead of parsed "{}", and the result is not checked: only the encoded
        // size matters here.
        converter.convertSubTreeCustomModeSettings(Tree(), record);
        EXPECT_EQ(encodeElement("EXERCISE_MODES_SETTING", record).size(), bytes);
    }
}

TEST(CustomModeSettings, ValuesTable)
{
    struct Row {
        const char* device;
        const char* settings;
        Strings expected; // leaves that must be there with these values
        Strings absent;   // leaf names that must not be there
    };
    // Rows read together show where a value is dropped. Autolap takes its distance with "use":1
    // but not with "use":true. On "Plain", the hrlimits "use" string "1" keeps the 255 defaults.
    // Speed 1.25 encodes as 125. PodLegacy's autopause takes the minutes (256 becomes 0).
    // Navigation 300 and autoscrolling 65536 end as 0.
    const Row rows[] = {
        {"Plain", R"({"name":"Trail","activityid":"hiking","altibaromode":"x"})",
         {"EXERCISENAME=Trail/string16", "ACTIVITYID=hiking/uint16", "ALTIBAROMODE=x/uint16"}, {"CMIDLOW"}},
        {"Plain", R"({"hrlimits":{"use":"1"}})", {"HRHIGH=255/uint16", "HRLOW=255/uint16"}, {"HRLIMITSUSE"}},
        {"Plain", R"({"hrlimits":{"use":1,"low":100,"high":170}})", {"HRHIGH=170/uint16", "HRLOW=100/uint16"}, {}},
        {"Plain", R"({"hrlimits":{"use":0,"low":100,"high":170}})", {"HRHIGH=0/uint16", "HRLOW=0/uint16"}, {}},
        {"AllOptions", R"({"hrlimits":{"low":"90"}})", {"HRHIGH=255/uint16", "HRLOW=90/uint16", "HRLIMITSUSE=0/uint16"},
         {}},
        {"Plain", R"({"autolap":{"use":true,"distance":500}})", {"AUTOLAP=0/uint16"}, {}},
        {"Plain", R"({"autolap":{"use":1,"distance":500}})", {"AUTOLAP=500/uint16"}, {}},
        {"Plain", R"({"autolap":{"distance":500}})", {"AUTOLAP=0/uint16"}, {}},
        {"Plain", R"({"usehw":{"hrbelt":true}})", {"USEHW=3/uint16"}, {}},
        {"Plain", R"({"usehw":{"bikepod2":"1"}})", {"USEHW=4098/uint16"}, {}},
        {"Plain", R"({"usehw":{"pods":true,"hrbelt":"false","footpod":"maybe"}})", {"USEHW=2/uint16"}, {}},
        {"Plain", R"({"usehw":{"accelerometer":1,"powerpod":1,"cadencepod":1,"bikepod1":1,"bikepod3":1}})",
         {"USEHW=10438/uint16"}, {}},
        {"AllOptions", R"({"autopause":{"speed":1.25,"minutes":7}})", {"AUTOPAUSE=125/uint16"}, {}},
        {"AllOptions", R"({"autopause":{"speed":"fast"}})", {"AUTOPAUSE=0/uint16"}, {}},
        {"PodLegacy", R"({"autopause":{"speed":1.25,"minutes":7},"autostart":{"use":true}})",
         {"AUTOSTART=1/uint16", "AUTOPAUSE=7/uint16"}, {}},
        {"PodLegacy", R"({"autopause":{"minutes":256}})", {"AUTOPAUSE=0/uint16"}, {}},
        // The interval-timer form writes 0 whatever "autostart.use" says.
        {"AllOptions", R"({"autostart":{"use":true}})", {"AUTOSTART=0/uint16"}, {"INTERVALTIMER1"}},
        {"AllOptions", R"({"intervaltimer":{"use":"true","repetitions":4}})",
         {"INT_TIMER_FLAGS=1/uint16", "INT_TIMER_COUNT=4/uint16"}, {}},
        {"AllOptions", R"({"custommodeid":7})", {"CMIDLOW=7/uint16", "CMIDHIGH=0/uint16"}, {}},
        {"AllOptions", R"({"custommodeid":70000})", {"CMIDLOW=70000/uint16", "CMIDHIGH=0/uint16"}, {}},
        {"AllOptions", R"({"custommodeid":"abc"})", {"CMIDLOW=abc/uint16", "CMIDHIGH=0/uint16"}, {}},
        {"AllOptions", R"({"navigationselection":300,"displaymode":{"backlightmode":2}})",
         {"NAVIGATION_SELECTION=0/uint16", "BACKLIGHT_MODE=2/uint16", "DISPLAY_INVERT=255/uint16"}, {}},
        {"AllOptions", R"({"autoscrolling":65536})", {"AUTOSCROLLING=0/uint16"}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.device) + " " + row.settings);
        const Strings got = settingsLeaves(row.device, row.settings);
        // Checks presence only, not position, so each row lists just the leaves it is about.
        for (const auto& leaf : row.expected)
            EXPECT_NE(std::find(got.begin(), got.end(), leaf), got.end()) << leaf;
        // `rfind(name + "=", 0)` tests for a prefix, and the "=" keeps a longer name that merely
        // starts with the same letters from matching.
        for (const auto& name : row.absent)
            for (const auto& leaf : got)
                EXPECT_NE(leaf.rfind(name + "=", 0), 0u) << leaf;
    }
}

TEST(CustomModeSettings, AnIdBeyondSixteenBitsIsReportedAndTheHighFieldStaysZero)
{
    // The capture starts before both calls, so the zero after 65535 and the single line after
    // 65536 cover the whole test.
    DeviceTest::LogCapture log;
    settingsLeaves("AllOptions", R"({"custommodeid":65535})");
    EXPECT_EQ(log.count("does not fit the device's 16-bit field"), 0u);
    const Strings got = settingsLeaves("AllOptions", R"({"custommodeid":65536})");
    EXPECT_NE(std::find(got.begin(), got.end(), "CMIDHIGH=0/uint16"), got.end());
    EXPECT_EQ(log.count("[test] convertSubTreeCustomModeSettings: custom mode id 65536 does not fit the device's "
                        "16-bit field"),
              1u);
}

TEST(CustomModeSettings, IntervalsAndTheirLogLines)
{
    DeviceTest::LogCapture log;
    const Strings got = settingsLeaves(
        "AllOptions", R"({"intervaltimer":{"interval1":{"time":90,"distance":400},"interval3":{"time":0,"distance":400}}})");
    // The interval leaves sit just before the record's last three (display) leaves, so these are
    // the 18 between them.
    const Strings intervals(got.end() - 3 - 18, got.end() - 3);
    // In these two cases, interval 1 (90 s, 400 m) gets type 1 with LEN 90, and interval 3 (0 s,
    // 400 m) gets type 0 with LEN 400. The absent interval 2 stays all zero.
    EXPECT_EQ(intervals, intervalLeaves(1, 90, 0, 0, 0, 400));
    EXPECT_EQ(log.count("[test] convertSubTreeCustomModeSettings: found interval 0 (90 s, 400 m, type 1)"), 1u);
    EXPECT_EQ(log.count("[test] convertSubTreeCustomModeSettings: found interval 2 (0 s, 400 m, type 0)"), 1u);
    // The log numbers intervals from 0, and an interval absent from the JSON logs nothing.
    EXPECT_EQ(log.count("found interval"), 2u);
    EXPECT_EQ(log.count("[test] convertSubTreeCustomModeSettings: Adding custommodeconfig.usehrlimits"), 1u);
}

TEST(CustomModeSettings, NameWidthFollowsUtf8)
{
    EXPECT_EQ(settingsLeaves("Plain", R"({"name":"Müller"})", true).front(), "EXERCISENAME=Müller/string64");
    EXPECT_EQ(settingsLeaves("Plain", R"({"name":"Müller"})", false).front(), "EXERCISENAME=Müller/string16");
}
} // namespace tests_Wrist_test_custom_mode_settings
