// Fixed displays of the exercise modes: every display in both forms (node and
// image bytes), the selections per device, the firmware match test, and the
// whole image with its fixed displays.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CustomModeRig.h"
#include "Device/LogCapture.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneCustomMode.h"
#include "Tarvo/Device/Matcher/MatchTree.h"

namespace tests_Wrist_test_custom_mode_fixed_displays {
using namespace WristTest;
using BXmlTest::fromHex;
using BXmlTest::toHex;
using Vuduzudad::Corvane::CompassDisplayType;
using Vuduzudad::Corvane::CorvaneCustomModeConverter;

namespace {

using Bytes = std::vector<uint8_t>;
using Builder = std::function<bool(CorvaneCustomModeConverter&, Tree&)>;

// One field of a fixed display: the position it takes, the field type shown there, and the
// shortcut types listed under it in this order. Most slots have no shortcuts; in this table only
// the last slot has any, and only in some displays.
struct Slot {
    int index;
    int fieldType;
    std::vector<int> shortcuts;
};

// One fixed display as the tables give it. legacyId is the id the encoder
// finds for the legacy name, -1 where the name has none.
struct Display {
    // Key that display() looks the entry up by, and the label nameOf() returns when it recognises
    // a node.
    const char* name;
    // Calls the converter method that fills the given tree with this display and returns its
    // success flag.
    Builder build;
    // Written as the TEMPLATE leaf and as the first 16-bit value of the setting record in the
    // standard form.
    int templateId;
    // Written as the TYPE leaf and as the second 16-bit value of the setting record in the
    // standard form.
    int displayType;
    // In the legacy form this string becomes the data of EXERCISE_MODES_DISP_SETTING, with no
    // TEMPLATE or TYPE leaves under it.
    const char* legacyName;
    int legacyId;
    // Expanded in table order into one EXERCISE_MODES_DISP_FIELD each; an empty list, as for the
    // map, leaves only the setting.
    std::vector<Slot> slots;
};

// The kind is captured by value and cast without a range check, so kinds outside the enum, such as
// 4, -1 or 100 in CompassKindsAndNavigationFlag, still reach createCustomModeCompassDisplay.
Builder compass(int kind)
{
    // The same Builder shape as BUILDER gives, so compass entries sit in the table beside the
    // one-argument methods.
    return [kind](CorvaneCustomModeConverter& c, Tree& t) {
        return c.createCustomModeCompassDisplay(t, static_cast<CompassDisplayType>(kind));
    };
}

// Turns a converter method that takes only the tree into a Builder; the macro is undefined at the
// end of the file.
#define BUILDER(op) [](CorvaneCustomModeConverter& c, Tree& t) { return c.op(t); }

// Single table behind the tests, the name lookups and the signature matching; the order of entries
// also decides which name nameOf() tries first.
const std::vector<Display>& displays()
{
    // A function-local static is built once, on the first call, and then shared by every test in
    // the file.
    static const std::vector<Display> table = {
        {"interval", BUILDER(createCustomModeIntervalDisplay), 260, 50, "PID_RUNNER_GPS_TEMPLATE_4", 260,
         {{0, 62, {}}, {1, 61, {}}, {2, 0, {5, 10, 21, 11, 28}}}},
        {"swimming drill", BUILDER(createCustomModeSwimmingDrillDisplay), 292, 70, "PID_RUNNER_GPS_TEMPLATE_23_DRILL",
         -1, {{0, 66, {}}, {1, 83, {}}, {2, 81, {}}}},
        {"guidance", BUILDER(createCustomModeGuidanceDisplay), 295, 15, "PID_RUNNER_GPS_TEMPLATE_GUIDANCE", -1,
         {{0, 162, {}}, {1, 161, {}}, {2, 160, {}}}},
        {"map", BUILDER(createCustomModeMapDisplay), 336, 7, "PID_RUNNER_GPS_TEMPLATE_50_MAP_DRAW", 336, {}},
        {"compass 0", compass(0), 273, 4, "PID_RUNNER_GPS_TEMPLATE_11_COMPASS_NAVIGATE", 273,
         {{0, 8, {}}, {1, 8, {}}, {2, 0, {16, 1, 65534}}}},
        {"compass 1", compass(1), 291, 5, "PID_RUNNER_GPS_TEMPLATE_11_MILS_COMPASS_NAVIGATE", 291,
         {{0, 8, {}}, {1, 40, {}}, {2, 0, {16, 8, 1, 65534}}}},
        {"compass 2", compass(2), 291, 5, "PID_RUNNER_GPS_TEMPLATE_11_MILS_COMPASS_NAVIGATE", 291,
         {{0, 8, {}}, {1, 40, {}}, {2, 0, {16, 1, 65534}}}},
        {"compass 3", compass(3), 273, 34, "PID_RUNNER_GPS_TEMPLATE_11_COMPASS_NAVIGATE", 273,
         {{0, 8, {}}, {1, 16, {}}, {2, 0, {8, 1, 65534}}}},
        {"clock", BUILDER(createCustomModesClockOBDisplay), 305, 19, "PID_RUNNER_GPS_TEMPLATE_OB_T", -1,
         {{1, 189, {}}, {2, 1, {}}, {3, 0, {132, 2, 6, 133, 167, 68, 27, 156}}}},
        {"barometer", BUILDER(createCustomModesBaroOBDisplay), 260, 32, "PID_RUNNER_GPS_TEMPLATE_4", 260,
         {{1, 184, {}}, {2, 7, {}}, {3, 0, {13, 132, 18}}}},
        {"barometer graph", BUILDER(createCustomModeBaroGraphOBDisplay), 257, 18, "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH",
         257, {{1, 184, {}}, {2, 14, {}}, {3, 7, {}}}},
        {"altimeter", BUILDER(createCustomModesAltiOBDisplay), 260, 31, "PID_RUNNER_GPS_TEMPLATE_4", 260,
         {{1, 183, {}}, {2, 6, {}}, {3, 0, {13, 132, 134}}}},
        {"altimeter graph", BUILDER(createCustomModeAltiGraphOBDisplay), 257, 17, "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH",
         257, {{1, 183, {}}, {2, 15, {}}, {3, 6, {}}}},
        {"navigation", [](CorvaneCustomModeConverter& c, Tree& t) { return c.createCustomModeNaviDisplay(t, false); },
         290, 6, "PID_RUNNER_GPS_TEMPLATE_22_NAVIGATION", 290, {{0, 24, {}}, {1, 25, {}}, {2, 0, {50, 26, 16}}}},
        {"hunting", BUILDER(createCustomModeHuntDisplay), 260, 46, "PID_RUNNER_GPS_TEMPLATE_4", 260,
         {{1, 222, {}}, {2, 218, {}}, {3, 221, {}}}},
        {"fishing", BUILDER(createCustomModeCatchDisplay), 260, 47, "PID_RUNNER_GPS_TEMPLATE_4", 260,
         {{1, 219, {}}, {2, 220, {}}, {3, 221, {}}}},
        {"altitude graph", BUILDER(createCustomModeAltigraphDisplay), 257, 65, "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH",
         257, {{1, 195, {}}, {2, 196, {}}, {3, 197, {}}}},
        {"moon phase", BUILDER(createCustomModeMoonPhaseDisplay), 307, 39, "PID_RUNNER_GPS_TEMPLATE_MOON_PHASE", -1,
         {{1, 214, {}}, {2, 215, {}}, {3, 132, {}}}},
        {"moon shape", BUILDER(createCustomModeMoonShapeDisplay), 308, 45, "PID_RUNNER_GPS_TEMPLATE_MOON_SHAPE", -1,
         {{1, 214, {}}, {2, 216, {}}, {3, 217, {}}}},
        {"developer", BUILDER(createCustomModeDeveloperDisplay), 512, 9, "PID_RUNNER_GPS_TEMPLATE_100_DEBUG", 512,
         {{0, 2, {}}, {1, 1, {}}}},
        {"developer engine", BUILDER(createCustomModeDevEngineDisplay1), 260, 10, "PID_RUNNER_GPS_TEMPLATE_4", 260,
         {{0, 82, {}}, {1, 95, {}}, {2, 0, {84, 1, 5, 10, 11}}}},
        {"swimming style", BUILDER(createCustomModeSwimmingStyleDisplay), 272, 60, "PID_RUNNER_GPS_TEMPLATE_10_INPUT",
         272, {{0, 64, {}}, {1, 65, {}}, {2, 82, {}}}},
        {"navigation info", BUILDER(createCustomModesNaviInfoDisplay), 306, 25,
         "PID_RUNNER_GPS_TEMPLATE_26_NAVIGATION_INFO", -1, {{1, 50, {}}, {2, 25, {}}, {3, 193, {}}}},
    };
    // Returned by reference, so callers can keep references to entries for the whole run.
    return table;
}

// Finds an entry by its exact name and throws std::invalid_argument when none has it, so a
// mistyped name in a test fails loudly instead of testing nothing.
const Display& display(const std::string& name)
{
    for (const auto& d : displays())
        if (d.name == name)
            return d;
    throw std::invalid_argument("no display " + name);
}

// ---- Expected nodes, written out leaf by leaf ------------------------------

Tree leaf(const char* index, const char* name, int value)
{
    // A single DATA node with its INDEX, NAME, TYPE and VALUE children in that order; tree
    // equality compares order as well, so the order must stay as it is.
    Tree data;
    data.put("INDEX", index);
    data.put("NAME", name);
    data.put("TYPE", "uint16");
    data.put("VALUE", std::to_string(value));
    // The DATA node is wrapped in a holder so that callers can either use the holder as a whole
    // node or take .front() to append the DATA pair to another node.
    Tree holder;
    holder.push_back({"DATA", data});
    return holder;
}

// Builds the property tree the converter should produce, from the table alone, so the test does
// not depend on the converter's own code.
Tree expectedNode(const Display& d, bool legacy)
{
    Tree node;
    // The legacy form replaces the TEMPLATE and TYPE pair with the legacy name as plain data.
    if (legacy) {
        node.push_back({"EXERCISE_MODES_DISP_SETTING", Tree(d.legacyName)});
    } else {
        Tree setting = leaf("0", "TEMPLATE", d.templateId);
        // .front() takes the DATA pair out of the second holder, so one setting node holds two
        // DATA children: TEMPLATE at index 0, then TYPE.
        setting.push_back(leaf("0", "TYPE", d.displayType).front());
        node.push_back({"EXERCISE_MODES_DISP_SETTING", setting});
    }
    for (const auto& slot : d.slots) {
        Tree field;
        // In each field setting the slot index is the DATA with INDEX "0" and the field type the
        // DATA with INDEX "1", unlike the display setting, where both leaves carry INDEX "0".
        Tree fieldSetting = leaf("0", "INDEX", slot.index);
        fieldSetting.push_back(leaf("1", "TYPE", slot.fieldType).front());
        field.push_back({"EXERCISE_MODES_DISP_FIELD_SETTING", fieldSetting});
        for (const int shortcut : slot.shortcuts)
            field.push_back({"EXERCISE_MODES_DISP_FIELD_SHORTCUT", leaf("0", "TYPE", shortcut)});
        node.push_back({"EXERCISE_MODES_DISP_FIELD", field});
    }
    return node;
}

// Used only to print both trees when a comparison fails.
std::string xml(const Tree& node)
{
    std::ostringstream out;
    boost::property_tree::write_xml(out, node);
    return out.str();
}

// ---- Expected bytes ------------------------------------------------------------

Bytes u16(int value)
{
    // Little-endian, low byte first, with anything above 16 bits cut off. For example 336 (0x150)
    // gives 50 01 and 65534 gives FE FF.
    return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF)};
}

// Every record is a 16-bit tag, then a 16-bit byte count of the payload, then the payload itself.
// The count covers only the payload, not the four header bytes.
Bytes record(int tag, const Bytes& payload)
{
    Bytes out = u16(tag);
    const Bytes length = u16(static_cast<int>(payload.size()));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Takes the left side by value and appends the right to it, so chains such as u16(a) + u16(b)
// build new vectors and leave their operands unchanged.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Worked example for the map in the standard form: the setting payload is 50 01 07 00 (336, 7),
// which becomes a 4-byte setting record of 8 bytes in all. The outer display record then has
// length 8 and 12 bytes in all, as WrittenExamples spells out.
Bytes expectedBytes(const Display& d, bool legacy)
{
    Bytes setting;
    // The legacy form writes only the legacy id, and where legacyId is -1 it writes nothing, which
    // leaves a setting record of length zero.
    if (!legacy)
        setting = u16(d.templateId) + u16(d.displayType);
    else if (d.legacyId >= 0)
        setting = u16(d.legacyId);
    Bytes payload = record(BXmlTest::EXERCISE_MODES_DISP_SETTING, setting);
    for (const auto& slot : d.slots) {
        // Each field record nests a field setting record (index, type) followed by one 2-byte
        // shortcut record per shortcut.
        Bytes field = record(BXmlTest::EXERCISE_MODES_DISP_FIELD_SETTING, u16(slot.index) + u16(slot.fieldType));
        for (const int shortcut : slot.shortcuts)
            field = field + record(BXmlTest::EXERCISE_MODES_DISP_FIELD_SHORTCUT, u16(shortcut));
        payload = payload + record(BXmlTest::EXERCISE_MODES_DISP_FIELD, field);
    }
    // The outer tag wraps the setting record and all field records, so its length is the sum of
    // their full sizes, headers included.
    return record(BXmlTest::EXERCISE_MODES_DISPLAY, payload);
}

// Byte strings are compared as hex text so that a failure prints readable bytes.
std::string hex(const Bytes& bytes)
{
    return toHex(bytes.data(), bytes.size());
}

// Each call makes a new device and converter, so no state is carried between builds. The EXPECT
// reports a builder that returns false, but the tree it leaves behind is still returned for
// comparison.
Tree build(const std::string& device, const Builder& builder, DizVersion version = DizVersion(1, 4, 0))
{
    auto d = makeDevice(device, false, version);
    CorvaneCustomModeConverter converter(d.get(), "fixed");
    Tree node;
    EXPECT_TRUE(builder(converter, node));
    return node;
}

// ---- Naming displays in a list -------------------------------------------------

// Template, display type and shortcut count tell every fixed display apart.
std::string signature(int templateId, int displayType, std::size_t shortcuts)
{
    // For example compass 1 and compass 2 share template 291 and type 5, and only their shortcut
    // counts (4 against 3) tell them apart.
    return std::to_string(templateId) + "/" + std::to_string(displayType) + "/" + std::to_string(shortcuts);
}

// Reads the first two DATA children of the setting as template and type, and counts the shortcuts
// over all fields. It then returns the first table entry with the same signature, or "unknown "
// plus the signature.
std::string nameOf(const Tree& node)
{
    const Tree& setting = node.get_child("EXERCISE_MODES_DISP_SETTING");
    std::size_t shortcuts = 0;
    for (const auto& [key, field] : node)
        if (key == "EXERCISE_MODES_DISP_FIELD")
            shortcuts += field.count("EXERCISE_MODES_DISP_FIELD_SHORTCUT");
    // This relies on the standard form, with TEMPLATE first and TYPE second under the setting.
    const std::string sig = signature(setting.begin()->second.get<int>("VALUE"),
                                      std::next(setting.begin())->second.get<int>("VALUE"), shortcuts);
    for (const auto& d : displays()) {
        std::size_t count = 0;
        for (const auto& slot : d.slots)
            count += slot.shortcuts.size();
        if (signature(d.templateId, d.displayType, count) == sig)
            return d.name;
    }
    return "unknown " + sig;
}

// Each child must be an EXERCISE_MODES_DISPLAY. A node whose data is "user" is the marker a test
// placed there and is named as such without being read further.
std::vector<std::string> names(const Tree& list)
{
    std::vector<std::string> out;
    for (const auto& [key, node] : list) {
        EXPECT_EQ(key, "EXERCISE_MODES_DISPLAY");
        out.push_back(node.data() == "user" ? "user" : nameOf(node));
    }
    return out;
}

// The base selection, in the order the converter appends it; the other lists, and every device row
// that extends them, depend on this order.
const std::vector<std::string> kStandard = {"compass 0", "compass 1", "navigation", "map"};
// The base selection with the altitude graph placed before the map.
const std::vector<std::string> kStandardWithGraph = {"compass 0", "compass 1", "navigation", "altitude graph", "map"};
// The six displays shared by every Ridgel selection, in the order they are appended after the
// compass displays.
const std::vector<std::string> kRidgelCore = {"clock",    "barometer",       "barometer graph",
                                              "altimeter", "altimeter graph", "navigation"};

// Joins the parts in the order given, so expected lists can be written as a prefix, the shared
// core and a suffix.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The exact trace line the converter logs when it leaves a display out for legacy support; what
// names the display, such as "interval display" or "exercise map".
std::string trace(const char* what)
{
    return std::string("[TRACE] CorvaneCustomModeConverter::addCustomModeFixedDisplays: did not add ") + what +
           " for legacy support (TestWristDevice)";
}

// Used to load the expected image from the test data as hex text, which fromHex then turns back
// into bytes.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(FixedDisplays, EveryDisplayInBothForms)
{
    ASSERT_EQ(displays().size(), 23u); // twenty displays, the compass in four kinds
    for (const auto& d : displays()) {
        SCOPED_TRACE(d.name);
        for (const bool legacy : {false, true}) {
            // The "LegacyDisplays" device yields the legacy form of the setting and "Plain" the
            // standard one. The same builder has to produce either, depending on the device alone.
            const Tree node = build(legacy ? "LegacyDisplays" : "Plain", d.build);
            const Tree expected = expectedNode(d, legacy);
            EXPECT_TRUE(node == expected) << xml(node) << "\nexpected\n" << xml(expected);
            // Same device, same display.
            EXPECT_TRUE(build(legacy ? "LegacyDisplays" : "Plain", d.build) == node);
            // Checks the encoder's bytes against bytes assembled independently from the table, for
            // the same node.
            EXPECT_EQ(hex(encodeElement("EXERCISE_MODES_DISPLAY", node)), hex(expectedBytes(d, legacy)))
                << (legacy ? "legacy" : "standard");
        }
    }
}

TEST(FixedDisplays, WrittenExamples)
{
    // Standard map: the outer record has length 8, the setting record length 4, and its payload
    // holds 336 (50 01) and display type 7 (07 00).
    EXPECT_EQ(hex(encodeElement("EXERCISE_MODES_DISPLAY", build("Plain", display("map").build))),
              "06 01 08 00 07 01 04 00 50 01 07 00");
    // Legacy map: the setting carries only the legacy id 336, so its record has length 2 and the
    // outer record length 6.
    EXPECT_EQ(hex(encodeElement("EXERCISE_MODES_DISPLAY", build("LegacyDisplays", display("map").build))),
              "06 01 06 00 07 01 02 00 50 01");

    const Bytes interval = encodeElement("EXERCISE_MODES_DISPLAY", build("Plain", display("interval").build));
    // The first top-level record is the display. Its four children are the setting record followed
    // by the three field records of the interval's slots.
    const auto records = BXmlTest::walkImage(interval.data(), interval.size());
    ASSERT_EQ(records.at(0).children.size(), 4u);
    const auto& first = records[0].children[1];
    // First field: a record of length 8 holding a field setting record of length 4 with index 0
    // and field type 62 (3E 00).
    EXPECT_EQ(toHex(interval.data() + first.offset, 12), "08 01 08 00 09 01 04 00 00 00 3E 00");
    const auto& third = records[0].children[3];
    // The third field holds its field setting and then five shortcut records, for the types 5, 10,
    // 21, 11 and 28.
    ASSERT_EQ(third.children.size(), 6u);
    // Child 1 is the first shortcut (type 5) and child 5 the last (28, that is 1C 00); child 0 is
    // the field setting.
    EXPECT_EQ(toHex(interval.data() + third.children[1].offset, 6), "0A 01 02 00 05 00");
    EXPECT_EQ(toHex(interval.data() + third.children[5].offset, 6), "0A 01 02 00 1C 00");

    // Legacy names without an id: an empty setting, then the fields as usual.
    for (const char* name : {"swimming drill", "guidance", "clock", "moon phase", "moon shape", "navigation info"}) {
        SCOPED_TRACE(name);
        const Bytes bytes = encodeElement("EXERCISE_MODES_DISPLAY", build("LegacyDisplays", display(name).build));
        // Bytes 4 to 7 follow the outer record's header: the setting record's tag and a zero
        // length.
        EXPECT_EQ(toHex(bytes.data() + 4, 4), "07 01 00 00");
        // Four children: the empty setting and the three field records.
        EXPECT_EQ(BXmlTest::walkImage(bytes.data(), bytes.size()).at(0).children.size(), 4u);
    }
}

TEST(FixedDisplays, CompassKindsAndNavigationFlag)
{
    // Kind 1 is kind 2 with FT_COMPASS as second shortcut.
    Tree kind1 = build("Plain", compass(1));
    const Tree kind2 = build("Plain", compass(2));
    // The last child of the display is the third field (slot index 2); its first child is the
    // field setting, so begin() + 2 is the second shortcut.
    auto& shortcuts = std::prev(kind1.end())->second;
    auto second = std::next(shortcuts.begin(), 2);
    EXPECT_EQ(second->second.get<std::string>("DATA.VALUE"), "8");
    // Once that shortcut (type 8) is erased, kind 1 has the same shortcuts as kind 2, namely 16, 1
    // and 65534, and the whole trees must then be equal.
    shortcuts.erase(second);
    EXPECT_TRUE(kind1 == kind2);

    // Any other kind leaves the node empty, also on a legacy device.
    for (const int kind : {4, -1, 100})
        for (const char* device : {"Plain", "LegacyDisplays"})
            EXPECT_TRUE(build(device, compass(kind)).empty()) << kind << " " << device;

    // The boolean passed to createCustomModeNaviDisplay changes nothing in the output on either
    // device; both calls must still report success.
    for (const char* device : {"Plain", "LegacyDisplays"}) {
        auto d = makeDevice(device);
        CorvaneCustomModeConverter converter(d.get(), "");
        Tree withFlag;
        Tree without;
        EXPECT_TRUE(converter.createCustomModeNaviDisplay(withFlag, true));
        EXPECT_TRUE(converter.createCustomModeNaviDisplay(without, false));
        EXPECT_TRUE(withFlag == without);
    }
}

TEST(FixedDisplays, SelectionsPerDevice)
{
    // Picks which of the two add methods a row calls.
    enum Selection { STANDARD, SWIMMING };
    struct Row {
        const char* device;
        DizVersion version;
        Selection selection;
        std::vector<std::string> displays;
        // The exact "did not add" trace lines the row expects, each once.
        std::vector<std::string> traces;
    };
    const DizVersion v140(1, 4, 0);
    const std::vector<std::string> ridgelBare = concat({{"map", "compass 0", "compass 2"}, kRidgelCore});
    const std::vector<std::string> moon = {"moon phase", "moon shape"};
    // Each row names a device from the test data, the firmware version it reports, the selection
    // to call, the displays expected after the user marker, and the skip traces expected.
    const std::vector<Row> rows = {
        {"Plain", v140, STANDARD, kStandard, {trace("interval display")}},
        {"ModelMirel", v140, STANDARD, kStandardWithGraph, {trace("interval display")}},
        {"ModelSolvek", v140, STANDARD, kStandardWithGraph, {trace("interval display")}},
        {"ModelParrin", v140, STANDARD, kStandardWithGraph, {trace("interval display")}},
        {"ModelVaduna", v140, STANDARD, kStandardWithGraph, {trace("interval display")}},
        {"ModelMirelLower", v140, STANDARD, kStandard, {trace("interval display")}},
        {"ModelMirelBlank", v140, STANDARD, kStandard, {trace("interval display")}},
        {"ModelMirelLead", v140, STANDARD, kStandard, {trace("interval display")}},
        {"NoCompassMirel", v140, STANDARD, {"map"}, {trace("exercise compass"), trace("interval display")}},
        {"NoMapNoCompass", v140, STANDARD, {}, {trace("exercise compass"), trace("exercise map"), trace("interval display")}},
        {"IntervalGuidance", v140, STANDARD, concat({kStandardWithGraph, {"interval", "guidance"}}), {}},
        {"GuidanceOnly", v140, STANDARD, concat({kStandard, {"guidance"}}), {trace("interval display")}},
        // The Ridgel selection: no legacy switch, interval, guidance or model.
        {"RidgelBare", v140, STANDARD, ridgelBare, {}},
        {"AllOptions", v140, STANDARD, ridgelBare, {}},
        {"RidgelAll", v140, STANDARD,
         concat({{"hunting", "fishing", "map", "compass 0", "compass 2", "compass 3"}, kRidgelCore,
                 {"altitude graph"}, moon}),
         {}},
        {"RidgelMatch", DizVersion(1, 6, 7), STANDARD, concat({ridgelBare, moon}), {}},
        {"RidgelMatch", DizVersion(1, 6, 9), STANDARD,
         concat({{"map", "compass 0", "compass 2", "compass 3"}, kRidgelCore, moon}), {}},
        {"RidgelMatch", DizVersion(1, 6, 10), STANDARD, concat({{"hunting", "fishing"}, ridgelBare, moon}), {}},
        {"RidgelMatch", DizVersion(2, 0, 0), STANDARD, concat({{"hunting", "fishing"}, ridgelBare, moon}), {}},
        // Swimming: interval, drill, guidance by the same options.
        {"Plain", v140, SWIMMING, {"swimming drill"}, {trace("interval display")}},
        {"NoSwimming", v140, SWIMMING, {}, {trace("interval display")}},
        {"IntervalGuidance", v140, SWIMMING, {"interval", "swimming drill", "guidance"}, {}},
        {"RidgelAll", v140, SWIMMING, {"swimming drill"}, {trace("interval display")}},
        {"NoCompassMirel", v140, SWIMMING, {"swimming drill"}, {trace("interval display")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.device) + " " + row.version.toString() +
                     (row.selection == SWIMMING ? " swimming" : ""));
        auto device = makeDevice(row.device, false, row.version);
        CorvaneCustomModeConverter converter(device.get(), "sel");
        // What the list held before stays in front.
        Tree list;
        // A marker display is placed in the list beforehand, so that the test checks that the add
        // methods append and do not clear or reorder what is already there.
        list.push_back({"EXERCISE_MODES_DISPLAY", Tree("user")});
        DeviceTest::LogCapture log;
        // The add methods must report success even when they add nothing, as for NoMapNoCompass.
        EXPECT_TRUE(row.selection == SWIMMING ? converter.addCustomModeFixedDisplaysForSwimming(list)
                                              : converter.addCustomModeFixedDisplays(list));
        EXPECT_EQ(names(list), concat({{"user"}, row.displays}));
        // Counting every "did not add" line, and not just the expected ones, catches a display
        // that was skipped without the row listing it.
        EXPECT_EQ(log.count("addCustomModeFixedDisplays: did not add"), row.traces.size());
        for (const auto& line : row.traces)
            EXPECT_EQ(log.count(line), 1u) << line;
        // A skipped display is traced, never logged as an error.
        EXPECT_EQ(log.count("[ERROR]"), 0u);
    }
}

TEST(FixedDisplays, MatchTable)
{
    struct Row {
        const char* device;
        DizVersion version;
        const char* option;
        bool matches;
    };
    // Option paths handed to matchCustomModeConfig; each names an entry under the Ridgel displays
    // in the device options.
    const char* hunting = "custommodeconfig.ridgelDisplays.huntingFishing";
    const char* cardinal = "custommodeconfig.ridgelDisplays.cardinalCompass";
    const char* altiGraph = "custommodeconfig.ridgelDisplays.altiGraph";
    const char* moon = "custommodeconfig.ridgelDisplays.moonCalendar";
    const Row rows[] = {
        {"Plain", DizVersion(2, 0, 0), hunting, false},                // option absent
        {"RidgelBare", DizVersion(2, 0, 0), hunting, false},           // parent only
        {"RidgelAll", DizVersion(0, 0, 0), hunting, true},             // no match: "false" is set
        {"RidgelAll", DizVersion(0, 0, 0), cardinal, true},
        {"RidgelMatch", DizVersion(1, 6, 9), hunting, false},          // gte 1.6.10
        {"RidgelMatch", DizVersion(1, 6, 10), hunting, true},
        {"RidgelMatch", DizVersion(2, 0, 0), hunting, true},
        {"RidgelMatch", DizVersion(1, 7, 0), hunting, true},
        {"RidgelMatch", DizVersion(1, 6, 7), cardinal, false},         // lt 1.6.10 and gte 1.6.8
        {"RidgelMatch", DizVersion(1, 6, 8), cardinal, true},
        {"RidgelMatch", DizVersion(1, 6, 9), cardinal, true},
        {"RidgelMatch", DizVersion(1, 6, 10), cardinal, false},
        {"RidgelMatch", DizVersion(1, 6, 9), altiGraph, false},        // hwVersion is no condition here
        {"RidgelMatch", DizVersion(2, 0, 0), altiGraph, false},
        {"RidgelMatch", DizVersion(0, 0, 0), moon, true},              // empty match
        {"RidgelOddMatch", DizVersion(1, 6, 9), cardinal, true},       // "eq" when op is missing
        {"RidgelOddMatch", DizVersion(1, 6, 10), cardinal, false},
        {"RidgelOddMatch", DizVersion(1, 6, 9), altiGraph, false},     // ne
        {"RidgelOddMatch", DizVersion(1, 6, 8), altiGraph, true},
    };
    // Each row makes a new device reporting the row's version, and asks only whether that option's
    // condition holds.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.device) + " " + row.version.toString() + " " + row.option);
        auto device = makeDevice(row.device, false, row.version);
        CorvaneCustomModeConverter converter(device.get(), "");
        EXPECT_EQ(converter.matchCustomModeConfig(row.option), row.matches);
    }

    // An operator none of the six fails the condition and is logged.
    for (const auto& version : {DizVersion(1, 6, 9), DizVersion(0, 0, 0), DizVersion(9, 0, 0)}) {
        // The three versions span below, inside and above the version ranges of the other rows, so
        // the failure does not depend on the version compared against.
        auto device = makeDevice("RidgelOddMatch", false, version);
        CorvaneCustomModeConverter converter(device.get(), "");
        DeviceTest::LogCapture log;
        EXPECT_FALSE(converter.matchCustomModeConfig(hunting));
        // The unknown operator is reported exactly once per evaluation as an error from the
        // matcher.
        EXPECT_EQ(log.count("[ERROR] MatchPort::doesntMatch: unknown operand 'approx'"), 1u);
    }
}

namespace {

// A device that cannot tell its software version.
class VersionlessDevice : public TestWristDevice {
public:
    using TestWristDevice::TestWristDevice;
    // Reports failure through the return value alone, leaving the three version outputs untouched.
    bool getSoftwareVersion(int32_t&, int32_t&, int32_t&) override { return false; }
};

// Builds the device straight from the named entry of the custom mode device mapping, bypassing
// makeDevice. It returns nullptr when no entry has that name, which the tests assert against.
std::unique_ptr<VersionlessDevice> versionless(const std::string& name)
{
    for (const auto& entry : mappingDocument(std::string(TARVO_TEST_DATA) + "/custom_mode_devices.xml").entries)
        if (entry.name == name)
            return std::make_unique<VersionlessDevice>(entry);
    return nullptr;
}

} // namespace

TEST(FixedDisplays, UnknownSoftwareVersionFailsEveryVersionCondition)
{
    auto device = versionless("RidgelMatch");
    ASSERT_TRUE(device);
    CorvaneCustomModeConverter converter(device.get(), "");
    // With no version to compare, every condition that reads swVersion is false, so hunting and
    // fishing and the cardinal compass (compass 3) are left out.
    EXPECT_FALSE(converter.matchCustomModeConfig("custommodeconfig.ridgelDisplays.huntingFishing"));
    EXPECT_FALSE(converter.matchCustomModeConfig("custommodeconfig.ridgelDisplays.cardinalCompass"));
    // The moon calendar's match is empty, so it holds without any version.
    EXPECT_TRUE(converter.matchCustomModeConfig("custommodeconfig.ridgelDisplays.moonCalendar"));
    Tree list;
    converter.addCustomModeFixedDisplays(list);
    // The resulting selection has no hunting, fishing or compass 3, but still has the moon
    // displays, because their condition reads no version.
    EXPECT_EQ(names(list), concat({{"map", "compass 0", "compass 2"}, kRidgelCore, {"moon phase", "moon shape"}}));

    // A version that does not parse is still an error.
    auto odd = versionless("RidgelOddMatch");
    CorvaneCustomModeConverter oddConverter(odd.get(), "");
    // "ne" would hold for any version read as 0.0.0.
    EXPECT_FALSE(oddConverter.matchCustomModeConfig("custommodeconfig.ridgelDisplays.altiGraph"));
    // The moon calendar option of this entry holds a version string that does not parse, and the
    // lexical cast exception passes out of the match call.
    EXPECT_THROW(oddConverter.matchCustomModeConfig("custommodeconfig.ridgelDisplays.moonCalendar"),
                 boost::bad_lexical_cast);
}

TEST(FixedDisplays, VersionThatIsNoVersionEndsTheSelection)
{
    auto device = makeDevice("RidgelOddMatch", false, DizVersion(1, 6, 9));
    CorvaneCustomModeConverter converter(device.get(), "odd");
    Tree list;
    // The same exception passes through addCustomModeFixedDisplays, which stops at the moon
    // calendar's condition.
    EXPECT_THROW(converter.addCustomModeFixedDisplays(list), boost::bad_lexical_cast);
    // The displays before the moon calendar's condition stay.
    EXPECT_EQ(names(list), concat({{"map", "compass 0", "compass 2", "compass 3"}, kRidgelCore}));

    // Out of the whole conversion; the image stays as it was.
    ASSERT_TRUE(converter.convertTreeToDevice(json(R"({"custom_modes":""})")));
    EXPECT_THROW(converter.convertTreeToDevice(json(R"({"custom_modes":{"custom_mode":{"displays":""}}})")),
                 boost::bad_lexical_cast);
    // The exception leaves image and imageLength from the previous successful call in place.
    EXPECT_EQ(converter.imageLength, 14);
}

TEST(FixedDisplays, ConverterAddsThemToEveryDisplaysGroup)
{
    auto device = makeDevice("Plain");
    CorvaneCustomModeConverter converter(device.get(), "conv");
    DeviceTest::LogCapture log;
    ASSERT_TRUE(converter.convertTreeToDevice(json(R"({
        "custom_modes": {"custom_mode": {"settings": {"name": "Run", "activityid": "3", "custommodeid": "7"},
                                         "displays": ""}},
        "sport_modes": {"sport_mode": {"name": "Hike", "activityid": "3", "exercise": "7"}}})")));
    // One mode with empty displays, so only the fixed ones of the Plain standard selection, plus
    // one sport mode. The whole image is compared byte for byte against the stored hex file.
    EXPECT_EQ(converter.imageLength, 328);
    EXPECT_EQ(toHex(converter.image.get(), static_cast<std::size_t>(converter.imageLength)),
              toHex(fromHex(readFile(TARVO_TEST_DATA "/custom_mode_fixed_displays.hex"))));
    // The converter's name "conv" appears in brackets in its trace lines.
    EXPECT_EQ(log.count("[TRACE] [conv] convertSubTreeCustomMode mode Run is activity type 3"), 1u);

    // Swimming modes get the swimming selection unless the device has none;
    // a mode without settings the standard one.
    const char* input = R"({"custom_modes":{
        "custom_mode":{"settings":{"activityid":"6"},"displays":{"display":{"type":"4"}}},
        "custom_mode":{"displays":""}}})";
    // Converts the two-mode input on the named device and returns, per EXERCISE_MODES_MODE in the
    // device tree, the names of its displays in order.
    const auto groups = [&](const std::string& name) {
        auto d = makeDevice(name);
        CorvaneCustomModeConverter c(d.get(), "");
        EXPECT_TRUE(c.convertTreeToDevice(json(input)));
        std::vector<std::vector<std::string>> out;
        for (const auto& [key, mode] : c.deviceTree.get_child("DEVICE_CUSTOM.EXERCISE_MODES")) {
            if (key != "EXERCISE_MODES_MODE")
                continue;
            std::vector<std::string> list;
            for (const auto& [k, node] : mode.get_child("EXERCISE_MODES_DISPLAYS"))
                list.push_back(nameOf(node));
            out.push_back(list);
        }
        return out;
    };
    // The user display of type 4 comes out as template 262 with display type 10 and no shortcuts,
    // which matches no table entry, so nameOf names it "unknown 262/10/0".
    const std::string user = "unknown " + signature(262, 10, 0);
    EXPECT_EQ(groups("Plain"), (std::vector<std::vector<std::string>>{{user, "swimming drill"}, kStandard}));
    // On NoSwimming the swimming mode keeps its user display and gets the standard selection, the
    // same as the mode without settings.
    EXPECT_EQ(groups("NoSwimming"), (std::vector<std::vector<std::string>>{concat({{user}, kStandard}), kStandard}));
}

TEST(FixedDisplays, ImageOfAUserForShippedDevices)
{
    // What the settings sync leaves in the device tree for a user with three
    // custom modes in two sport modes (groups).
    const std::string modes = R"(
        "custom_modes": {
          "custom_mode": {"settings": {"name": "Trail", "activityid": "3", "custommodeid": "70001"},
                          "displays": {"display": {"type": "4", "row1": "11"}},
                          "rulelist": {"rule": {"index": "2", "logged": "false"}}},
          "custom_mode": {"settings": {"name": "Pool", "activityid": "6", "custommodeid": "12"},
                          "displays": "", "rulelist": ""},
          "custom_mode": {"settings": {"name": "Ride", "activityid": "4", "custommodeid": "13"},
                          "displays": {"display": {"type": "6", "row1": "0", "views": ["20"]}},
                          "rulelist": {"rule": {"index": "0"}, "rule": {"index": "1"}}}},
        "sport_modes": {
          "sport_mode": {"name": "Outdoor", "activityid": "3", "exercise": "70001", "exercise": "13"},
          "sport_mode": {"name": "Water", "activityid": "6", "exercise": "12"}}})";
    struct Shipped {
        const char* name;
        const char* model;
        bool utf8;
        bool customModeId;
        // Fixed displays expected after the user display in the Trail and Ride modes.
        std::vector<std::string> fixed;         // standard selection
        std::vector<std::string> swimmingFixed; // the pool mode's
    };
    const Shipped devices[] = {
        {"Tessal", "Tessal", false, true, concat({kStandard, {"interval"}}), {"interval", "swimming drill"}},
        {"Mirel", "Mirel", true, true, concat({kStandardWithGraph, {"interval"}}), {"interval", "swimming drill"}},
        // No swimming on the older firmware: the pool mode gets the standard ones.
        {"Corvane", "Corvane", false, false, concat({kStandard, {"interval"}}), concat({kStandard, {"interval"}})},
    };
    // Signatures of the user displays that the input's display types 4 and 6 turn into. Any other
    // unmatched signature is reported as "unknown" plus the signature.
    const std::map<std::string, std::string> templateNames = {
        {"262/10/0", "user 262"}, {"261/10/1", "user 261"}};
    for (const auto& shipped : devices) {
        SCOPED_TRACE(shipped.name);
        // true asks makeDevice for the shipped device configuration, and the device reports
        // version 2.0.0, the same as the software version in the tree.
        auto device = makeDevice(shipped.name, true, DizVersion(2, 0, 0));
        ASSERT_TRUE(device);
        CorvaneCustomModeConverter converter(device.get(), shipped.name);
        // The device block comes first and is followed by the shared modes text, whose closing
        // brace ends the whole JSON object.
        const std::string tree = std::string(R"({"device":{"model":")") + shipped.model +
                                 R"(","version":{"software":"2.0.0"}},)" + modes;
        ASSERT_TRUE(converter.convertTreeToDevice(json(tree)));
        ASSERT_GT(converter.imageLength, 0);
        const auto records =
            BXmlTest::walkImage(converter.image.get(), static_cast<std::size_t>(converter.imageLength));
        // The image holds one top-level record; its first child holds the exercise modes and its
        // second the sport modes.
        ASSERT_EQ(records.size(), 1u);
        const auto exerciseModes = records[0].children.at(0);
        const auto modeRecords = exerciseModes.all(BXmlTest::EXERCISE_MODES_MODE);
        // One record per custom mode, in input order.
        ASSERT_EQ(modeRecords.size(), 3u);

        struct Expected {
            const char* name;
            int activity;
            uint32_t id;
            std::vector<std::string> rules;
            std::vector<std::string> displays;
        };
        const Expected expected[] = {
            {"Trail", 3, 70001, {"02 00 01 00 00 00"}, concat({{"user 262"}, shipped.fixed})},
            {"Pool", 6, 12, {}, shipped.swimmingFixed},
            {"Ride", 4, 13, {"00 00 01 00 01 00", "01 00 01 00 01 00"}, concat({{"user 261"}, shipped.fixed})},
        };
        for (std::size_t m = 0; m < 3; ++m) {
            SCOPED_TRACE(expected[m].name);
            const auto& mode = *modeRecords[m];
            // UTF-8 devices use the settings record with a 64-byte name, the others the one with a
            // 16-byte name; exactly one of them must be present.
            const auto settings =
                mode.all(shipped.utf8 ? BXmlTest::EXERCISE_MODES_SETTING_NAME_LEN64 : BXmlTest::EXERCISE_MODES_SETTING);
            ASSERT_EQ(settings.size(), 1u);
            const auto& value = settings[0]->value;
            const std::size_t nameWidth = shipped.utf8 ? 64 : 16;
            // The name is read as a terminated string from the start of the settings value.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.data())), expected[m].name);
            // The activity id follows directly after the fixed-width name field.
            EXPECT_EQ(settings[0]->u16(nameWidth), static_cast<uint32_t>(expected[m].activity));
            if (shipped.customModeId) {
                // Only the low 16 bits of the custom mode id are stored: 70001 is 65536 + 4465, so
                // Trail's field holds 4465.
                EXPECT_EQ(settings[0]->u16(nameWidth + 2), expected[m].id & 0xFFFF);
                EXPECT_EQ(settings[0]->u16(nameWidth + 4), 0u) << "the high field is reserved";
            }
            std::vector<std::string> rules;
            // The raw value of every rule in every rules group, in order. Modes with an empty rule
            // list, such as Pool, must yield none.
            for (const auto* group : mode.all(BXmlTest::EXERCISE_MODES_RULES))
                for (const auto& rule : group->children)
                    rules.push_back(toHex(rule.value));
            EXPECT_EQ(rules, expected[m].rules);

            const auto groups = mode.all(BXmlTest::EXERCISE_MODES_DISPLAYS);
            ASSERT_EQ(groups.size(), 1u);
            std::vector<std::string> got;
            // Each shown display is named from its setting record's template and type (its first
            // two 16-bit values) and its total count of shortcut records.
            for (const auto& shown : groups[0]->children) {
                const auto& setting = shown.children.at(0);
                std::size_t shortcuts = 0;
                for (const auto& field : shown.children)
                    shortcuts += field.all(BXmlTest::EXERCISE_MODES_DISP_FIELD_SHORTCUT).size();
                const std::string sig = signature(setting.u16(0), setting.u16(2), shortcuts);
                const auto user = templateNames.find(sig);
                std::string name = user != templateNames.end() ? user->second : "unknown " + sig;
                // The loop does not break, so a later matching entry would replace an earlier one,
                // and a table match also replaces a name taken from templateNames.
                for (const auto& d : displays()) {
                    std::size_t count = 0;
                    for (const auto& slot : d.slots)
                        count += slot.shortcuts.size();
                    if (signature(d.templateId, d.displayType, count) == sig)
                        name = d.name;
                }
                got.push_back(name);
            }
            EXPECT_EQ(got, expected[m].displays);
        }

        // Sport modes point at the exercise modes by index.
        const auto sportModes = records[0].children.at(1).all(BXmlTest::SPORT_MODE);
        ASSERT_EQ(sportModes.size(), 2u);
        std::vector<std::vector<uint32_t>> exercises;
        for (const auto* sport : sportModes) {
            std::vector<uint32_t> indexes;
            for (const auto* e : sport->all(BXmlTest::SPORT_MODE_EXERCISE))
                indexes.push_back(e->u16(0));
            exercises.push_back(indexes);
        }
        // Each exercise is the index of its custom mode in the input: Outdoor's 70001 and 13 are
        // modes 0 and 2, and Water's 12 is mode 1.
        EXPECT_EQ(exercises, (std::vector<std::vector<uint32_t>>{{0, 2}, {1}}));
        // Water keeps its activity id of 6 in the image.
        EXPECT_EQ(sportModes[1]->all(BXmlTest::SPORT_MODE_ACTIVITY_ID).at(0)->u16(0), 6u);
    }
}

TEST(FixedDisplays, ModesPastTheImageSizeFailWhole)
{
    // Each mode: its record header, a 42-byte settings record and 220 bytes of
    // fixed displays.
    const auto input = [](int count) {
        Tree modes;
        for (int i = 0; i < count; ++i)
            modes.push_back({"custom_mode", json(R"({"settings":{"name":"Mode"},"displays":""})")});
        Tree tree;
        tree.put_child("custom_modes", modes);
        return tree;
    };
    auto device = makeDevice("Plain");
    CorvaneCustomModeConverter converter(device.get(), "size");
    // 38 modes come to 14 + 38 × 266 = 10122 bytes, below the 10240-byte limit.
    ASSERT_TRUE(converter.convertTreeToDevice(input(38)));
    EXPECT_EQ(converter.imageLength, 14 + 38 * 266);
    DeviceTest::LogCapture log;
    // 39 modes would need 14 + 39 × 266 = 10388 bytes, so the conversion fails, sets imageLength
    // to 0 and logs the needed size against the maximum.
    EXPECT_FALSE(converter.convertTreeToDevice(input(39)));
    EXPECT_EQ(converter.imageLength, 0);
    EXPECT_EQ(log.count("[size] convertDeviceTreeToBinary: exercise configuration needs 10388 bytes, max 10240 bytes"),
              1u);
}

TEST(FixedDisplays, ShippedMatchConditionsAreSound)
{
    // Reads the device configuration from the source tree rather than from test data, so every
    // entry's conditions are checked as they are used.
    std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/config/Devices.xml");
    ASSERT_TRUE(in.good());
    const auto document = Vuduzudad::loadDevicesDocument(Vuduzudad::readDevicesXml(in));
    // An empty document would let the loop below pass without checking anything.
    ASSERT_FALSE(document.entries.empty());
    // Every "match" among an entry's options is a list of software version
    // conditions that the display choice can read.
    std::function<void(const Tree&, const std::string&)> visit = [&](const Tree& node, const std::string& path) {
        for (const auto& [key, child] : node) {
            const std::string here = path.empty() ? key : path + "." + key;
            if (key == "match") {
                // An empty string from the validator means the pattern is accepted; anything else
                // is printed with the path.
                EXPECT_EQ(Vuduzudad::validateMatchPattern(child), "") << here;
                for (const auto& [condition, value] : child) {
                    // Every condition key under a match must be swVersion, and its value must
                    // parse as a version.
                    EXPECT_EQ(condition, "swVersion") << here;
                    EXPECT_NO_THROW(DizVersion::parse(value.data())) << here;
                }
            }
            // Recursion continues below match nodes as well, so nested options are checked too.
            visit(child, here);
        }
    };
    // Entries without options are skipped.
    for (const auto& entry : document.entries)
        if (entry.options)
            visit(*entry.options, entry.name);
}
} // namespace tests_Wrist_test_custom_mode_fixed_displays

// Batch neighbours must not see this file's macros.
#undef BUILDER
