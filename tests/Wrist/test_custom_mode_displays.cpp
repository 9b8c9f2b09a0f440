// User-defined displays: web display types to panel records and field slots.
#include <gtest/gtest.h>

#include <string>

#include "CustomModeRig.h"
#include "Device/LogCapture.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneCustomMode.h"

namespace tests_Wrist_test_custom_mode_displays {
using namespace WristTest;
using Vuduzudad::Corvane::CorvaneCustomModeConverter;

namespace {

// "P<template>/<type>" or "P=<legacy name>", then " | <slot>:<field>" and
// "[<shortcut>,...]" for shortcut slots.
std::string render(const Tree& display)
{
    std::string text;
    auto it = display.begin();
    // The panel record must come first; otherwise the returned marker text fails the caller's
    // comparison.
    if (it == display.end() || it->first != "EXERCISE_MODES_DISP_SETTING")
        return "no panel record first";
    const Tree& panel = it->second;
    // A panel with no children is the legacy form, whose data is the template name.
    if (panel.empty()) {
        text = "P=" + panel.data();
    } else {
        const auto l = leaves(panel, false);
        EXPECT_EQ(l.size(), 2u);
        EXPECT_EQ(l.at(0).rfind("TEMPLATE=", 0), 0u);
        EXPECT_EQ(l.at(1).rfind("TYPE=", 0), 0u);
        for (const auto& [key, leaf] : panel)
            EXPECT_EQ(leaf.get<std::string>("INDEX"), "0") << key;
        // A non-legacy panel reads as "P<template>/<type>", e.g. "P261/10".
        text = "P" + panel.get<std::string>("DATA.VALUE") + "/" + std::next(panel.begin())->second.get<std::string>("VALUE");
    }
    for (++it; it != display.end(); ++it) {
        EXPECT_EQ(it->first, "EXERCISE_MODES_DISP_FIELD");
        // Each following child is a field slot whose setting holds the slot number, then the field
        // id.
        const Tree& setting = it->second.get_child("EXERCISE_MODES_DISP_FIELD_SETTING");
        EXPECT_EQ(leaves(setting).size(), 2u);
        text += " | " + setting.begin()->second.get<std::string>("VALUE") + ":" +
                std::next(setting.begin())->second.get<std::string>("VALUE");
        std::string shortcuts;
        for (const auto& [key, entry] : it->second)
            if (key == "EXERCISE_MODES_DISP_FIELD_SHORTCUT")
                shortcuts += (shortcuts.empty() ? "" : ",") + entry.get<std::string>("DATA.VALUE");
        // Brackets appear when there are shortcuts or the field id is 0, so "[]" marks a shortcut
        // slot that got none.
        if (it->second.count("EXERCISE_MODES_DISP_FIELD_SHORTCUT") || setting.rbegin()->second.get<std::string>("VALUE") == "0")
            text += "[" + shortcuts + "]";
    }
    return text;
}

Tree convert(const std::string& device, const std::string& display)
{
    // A fresh converter for the named rig converts one display into `element`, and conversion must
    // succeed for each row.
    auto d = makeDevice(device);
    CorvaneCustomModeConverter converter(d.get(), "test");
    Tree element;
    EXPECT_TRUE(converter.convertSubTreeCustomModeDisplaysDisplay(json(display), element));
    return element;
}

} // namespace

TEST(CustomModeDisplays, LayoutsTable)
{
    struct Row {
        const char* device;
        const char* display;
        const char* expected;
    };
    // Per the rows, an unknown type, a non-numeric type, or a row field the layout cannot show
    // falls back to panel 262 with the single slot 65534. Only "AllOptions" turns "requiresHRBelt"
    // "1" into type 33, and "true" is not taken as set there. A "views" object is read like an
    // array.
    const Row rows[] = {
        {"Plain", R"({"type":"6","row1":"11","views":["0","20"]})", "P261/10 | 0:21 | 1:0[6,1]"},
        {"LegacyDisplays", R"({"type":"6","row1":"11","views":["0","20"]})",
         "P=PID_RUNNER_GPS_TEMPLATE_5 | 0:21 | 1:0[6,1]"},
        {"Plain", R"({"type":"1","row1":"5"})", "P257/10 | 2:5"},
        {"Plain", R"({"type":"1"})", "P257/10 | 0:6 | 1:32 | 2:5"},
        {"Plain", R"({"type":"1","row1":"11"})", "P257/10 | 0:21 | 1:22 | 2:5"},
        {"Plain", R"({"type":"1","row1":"100"})", "P257/10 | 0:51 | 1:109 | 2:5"},
        {"Plain", R"({"type":"1","row1":"104"})", "P257/10 | 0:108 | 1:113 | 2:5"},
        {"Plain", R"({"type":"1","row1":"23"})", "P257/10 | 2:5"},
        {"LegacyDisplays", R"({"type":"1"})", "P=PID_RUNNER_GPS_TEMPLATE_1G_GRAPH | 0:6 | 1:32 | 2:5"},
        {"Plain", R"({})", "P262/10 | 0:65534"},
        {"Plain", R"({"type":"0"})", "P262/10 | 0:65534"},
        {"Plain", R"({"type":"2","row1":"11"})", "P262/10 | 0:65534"},
        {"Plain", R"({"type":"3"})", "P262/10 | 0:65534"},
        {"Plain", R"({"type":"7"})", "P262/10 | 0:65534"},
        {"Plain", R"({"type":"10"})", "P262/10 | 0:65534"},
        {"Plain", R"({"type":"-1"})", "P262/10 | 0:65534"},
        {"Plain", R"({"type":"six"})", "P262/10 | 0:65534"},
        {"LegacyDisplays", R"({"type":"2"})", "P=PID_RUNNER_GPS_TEMPLATE_6 | 0:65534"},
        {"Plain", R"({"type":"4","row1":"99"})", "P262/10 | 0:65534"},
        {"Plain", R"({"type":"4","row1":"23"})", "P262/10 | 0:65534"},
        {"Plain", R"({"type":"4","row1":" 20 "})", "P262/10 | 0:1"},
        {"Plain", R"({"type":"4"})", "P262/10 | 0:6"},
        {"Plain", R"({"type":"5","row1":"8","row2":"16"})", "P260/10 | 0:10 | 1:28 | 2:0[]"},
        {"Plain", R"({"type":"5","row1":"8","row2":"16","views":[]})", "P260/10 | 0:10 | 1:28 | 2:0[]"},
        {"Plain", R"({"type":"5","row2":"x","views":{"a":"2","b":"99"}})", "P260/10 | 0:6 | 1:6 | 2:0[9,65534]"},
        {"Plain", R"({"type":"8","row1":"11","views":["5"]})", "P257/10 | 0:7 | 1:14 | 2:0[13,1,18]"},
        {"Plain", R"({"type":"9"})", "P257/10 | 0:173 | 1:176 | 2:10"},
        // Heart-rate belt displays only where the device knows them.
        {"AllOptions", R"({"type":"9","requiresHRBelt":"1"})", "P257/33 | 0:173 | 1:176 | 2:10"},
        {"AllOptions", R"({"requiresHRBelt":"1"})", "P262/33 | 0:65534"},
        {"AllOptions", R"({"type":"6","requiresHRBelt":"0","row1":"0"})", "P261/10 | 0:6 | 1:0[]"},
        {"AllOptions", R"({"type":"4","requiresHRBelt":"true"})", "P262/10 | 0:6"},
        {"Plain", R"({"type":"4","requiresHRBelt":"1"})", "P262/10 | 0:6"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.device) + " " + row.display);
        EXPECT_EQ(render(convert(row.device, row.display)), row.expected);
    }
}

TEST(CustomModeDisplays, BadViewCostsItsShortcutOnly)
{
    DeviceTest::LogCapture log;
    // The unreadable view keeps its place as 65534, and the other shortcuts stay.
    EXPECT_EQ(render(convert("Plain", R"({"type":"6","row1":"11","views":["0","abc","20"]})")),
              "P261/10 | 0:21 | 1:0[6,65534,1]");
    EXPECT_EQ(log.count("[test] convertSubTreeCustomModeDisplaysDisplay: view \"abc\" is not a field id"), 1u);
}

TEST(CustomModeDisplays, SizesInTheImage)
{
    const char* display = R"({"type":"6","row1":"11","views":["0","20"]})";
    // Panel 8 bytes (legacy 6), each slot 12 plus 6 per shortcut; the
    // display record's own header 4.
    EXPECT_EQ(encodeElement("EXERCISE_MODES_DISPLAY", convert("Plain", display)).size(), 4u + 8 + 12 + 12 + 2 * 6);
    EXPECT_EQ(encodeElement("EXERCISE_MODES_DISPLAY", convert("LegacyDisplays", display)).size(),
              4u + 6 + 12 + 12 + 2 * 6);
    const auto bytes = encodeElement("EXERCISE_MODES_DISPLAY", convert("LegacyDisplays", display));
    // The legacy display record's length field 0x2A = 42 covers everything after its own 4-byte
    // header.
    EXPECT_EQ(BXmlTest::toHex(bytes.data(), 10), "06 01 2A 00 07 01 02 00 05 01");
}
} // namespace tests_Wrist_test_custom_mode_displays
