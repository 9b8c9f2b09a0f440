/*
 * Turns a user's exercise-mode display settings into the device's display tree, and builds the
 * fixed displays that the converter adds by itself. A user display maps web field ids to device
 * field types through a sorted constant table searched by binary search. Its numeric "type" picks
 * a panel and a list of numbered slots. The fixed displays come from one constant table indexed by
 * a row enum, which static_asserts check at compile time. Every display node is written the same
 * way: the display setting first, then one field element per slot in slot order. The add* methods
 * choose which fixed displays to append, and in what order, from device options, the device model
 * and the version conditions that matchCustomModeConfig checks.
 */
#include "Tarvo/Device/Dravik/Corvane/CorvaneCustomModeDisplay.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DizEndDevice.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneCustomMode.h"
#include "Tarvo/Device/Dravik/Corvane/CustomModeValues.h"
#include "Tarvo/Device/DizVersion.h"
#include "Tarvo/Device/Matcher/MatchTree.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace Vuduzudad {
namespace Corvane {

namespace {

// One row of the web-to-device field table, which is searched by webFieldId.
struct FieldPair {
    int32_t webFieldId;
    int32_t deviceFieldType;
};

// Sorted by web field id for the binary search below. Web field ids without a
// pair: 18, 24, 26-30, 43-47, 55, 72-99, and every id above 104 or below 0.
constexpr FieldPair kFieldPairs[] = {
    {0, 6},     {1, 33},    {2, 9},     {3, 12},    {4, 7},     {5, 23},    {6, 17},    {7, 5},
    {8, 10},    {9, 34},    {10, 27},   {11, 21},   {12, 45},   {13, 46},   {14, 47},   {15, 49},
    {16, 28},   {17, 11},   {19, 13},   {20, 1},    {21, 31},   {22, 44},   {23, 0xFFFE}, {25, 29},
    {31, 48},   {32, 68},   {33, 70},   {34, 71},   {35, 72},   {36, 73},   {37, 83},   {38, 88},
    {39, 84},   {40, 87},   {41, 89},   {42, 82},   {48, 101},  {49, 100},  {50, 104},  {51, 102},
    {52, 103},  {53, 105},  {54, 90},   {56, 93},   {57, 91},   {58, 92},   {59, 94},   {60, 67},
    {61, 74},   {62, 75},   {63, 76},   {64, 77},   {65, 78},   {66, 79},   {67, 80},   {68, 106},
    {69, 86},   {70, 85},   {71, 173},  {100, 51},  {101, 52},  {102, 53},  {103, 107}, {104, 108},
};

// Fixes the row count, so adding or dropping a pair without editing this check fails the build.
static_assert(std::size(kFieldPairs) == 64, "field table pairs");

// Uses >= rather than >, so a duplicate web id counts as unsorted as well as a descending one.
constexpr bool sortedByWebId()
{
    for (std::size_t i = 1; i < std::size(kFieldPairs); ++i)
        if (kFieldPairs[i - 1].webFieldId >= kFieldPairs[i].webFieldId)
            return false;
    return true;
}
// lower_bound below needs ascending order, so an out-of-order or duplicate row becomes a build
// error instead of a lookup that misses.
static_assert(sortedByWebId(), "field table must be sorted by web field id");

} // namespace

// lower_bound finds the first pair whose web id is not below the one asked for, and only an exact
// hit returns its device type. For example, 24 lands on {25, 29}, which does not match, so the
// result is kNoDeviceFieldType. A negative id lands on {0, 6} and misses the same way, and 105
// runs off the end. Id 23 does hit, and its pair carries 0xFFFE.
int32_t FieldMapping::getDeviceType(int32_t webFieldId) const
{
    const auto it = std::lower_bound(std::begin(kFieldPairs), std::end(kFieldPairs), webFieldId,
                                     [](const FieldPair& p, int32_t id) { return p.webFieldId < id; });
    // The end check has to come first, because dereferencing the end iterator is undefined.
    if (it == std::end(kFieldPairs) || it->webFieldId != webFieldId)
        return kNoDeviceFieldType;
    return it->deviceFieldType;
}

namespace {

using Tree = CorvaneCustomModeConverter::Tree;

// Display types (VaskelDisplayType) a user display can carry.
constexpr int kDisplayTypeNormal = 10;
// Used only on devices with the ridgel display option, and only when the display asks for a
// heart-rate belt.
constexpr int kDisplayTypeHeartRateBelt = 33;

// Field types the layouts write as constants.
constexpr int32_t FT_SHORTCUT = 0;
constexpr int32_t FT_TIME = 1;
constexpr int32_t FT_TIMER = 5;
constexpr int32_t FT_ALTI = 6;
constexpr int32_t FT_BARO = 7;
constexpr int32_t FT_DISTANCE = 10;
constexpr int32_t FT_TEMPERATURE = 13;
constexpr int32_t FT_BARO_GRAPH = 14;
constexpr int32_t FT_REF_ALTI = 18;
constexpr int32_t FT_HEART_RATE_CURR = 21;
constexpr int32_t FT_HEART_RATE_GRAPH = 22;
constexpr int32_t FT_EXERCISE_ALTI_GRAPH = 32;

// Pairs a template's numeric id with its name, so that putDisplaySetting can write whichever form
// the device takes.
struct Panel {
    int32_t id;
    const char* name; // the legacy form carries the name only
};
constexpr Panel kPanel1GGraph = {257, "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH"};
constexpr Panel kPanel4 = {260, "PID_RUNNER_GPS_TEMPLATE_4"};
constexpr Panel kPanel5 = {261, "PID_RUNNER_GPS_TEMPLATE_5"};
constexpr Panel kPanel6 = {262, "PID_RUNNER_GPS_TEMPLATE_6"};

// The graph that goes with a field type in the type-1 layout.
std::optional<int32_t> graphPartner(int32_t fieldType)
{
    // Only these field types have a graph. Any other row1 type in a type-1 display drops slots 0
    // and 1 and leaves just the timer in slot 2.
    switch (fieldType) {
    case FT_ALTI:
        return FT_EXERCISE_ALTI_GRAPH;
    case FT_HEART_RATE_CURR:
        return FT_HEART_RATE_GRAPH;
    case 51:
        return 109;
    case 52:
        return 110;
    case 53:
        return 111;
    case 107:
        return 112;
    case 108:
        return 113;
    default:
        return std::nullopt;
    }
}

// Every leaf is typed "uint16" whatever its value, and the value is written as decimal text. For
// example, 0xFFFE becomes "65534".
void appendLeaf(Tree& element, int index, const char* leafName, int64_t value)
{
    Tree leaf;
    leaf.put("INDEX", index);
    leaf.put("NAME", leafName);
    leaf.put("TYPE", "uint16");
    leaf.put("VALUE", std::to_string(value));
    // push_back keeps the insertion order and allows repeated "DATA" keys, so the leaves stay in
    // the order they were appended.
    element.push_back({"DATA", leaf});
}

// The display setting comes first in every display node. Devices with
// "legacy.no_exercise_display_type" take the template's name alone and no
// display type.
void putDisplaySetting(Tree& display, bool legacyForm, int32_t templateId, const char* templateName,
                       int32_t displayType)
{
    if (legacyForm) {
        display.push_back({"EXERCISE_MODES_DISP_SETTING", Tree(templateName)});
        return;
    }
    Tree setting;
    // Both leaves carry INDEX 0 and are told apart only by NAME.
    appendLeaf(setting, 0, "TEMPLATE", templateId);
    appendLeaf(setting, 0, "TYPE", displayType);
    display.push_back({"EXERCISE_MODES_DISP_SETTING", setting});
}

// One field element: the slot's setting, then its shortcuts in order.
void appendField(Tree& display, int32_t slotIndex, int32_t fieldType, const int32_t* shortcuts,
                 std::size_t shortcutCount)
{
    // The slot number goes into a leaf at INDEX 0 and the field type into one at INDEX 1. Both
    // must precede the shortcut entries.
    Tree field;
    Tree fieldSetting;
    appendLeaf(fieldSetting, 0, "INDEX", slotIndex);
    appendLeaf(fieldSetting, 1, "TYPE", fieldType);
    field.push_back({"EXERCISE_MODES_DISP_FIELD_SETTING", fieldSetting});
    // Each shortcut gets its own element, in array order. A count of zero writes the field setting
    // alone.
    for (std::size_t i = 0; i < shortcutCount; ++i) {
        Tree entry;
        appendLeaf(entry, 0, "TYPE", shortcuts[i]);
        field.push_back({"EXERCISE_MODES_DISP_FIELD_SHORTCUT", entry});
    }
    display.push_back({"EXERCISE_MODES_DISP_FIELD", field});
}

// A slot's content: its field type and, for a shortcut slot, the shortcut field types in order.
struct Slot {
    int32_t fieldType;
    std::vector<int32_t> shortcuts;
};

// The bounds passed are the full int32 range, so the value integerAt returns within them fits the
// cast back to int32_t.
int32_t readInteger32(const Tree& display, const char* key, int32_t fallback)
{
    return static_cast<int32_t>(CustomModeValues::integerAt(display, key, INT32_MIN, INT32_MAX, fallback));
}

} // namespace

// First picks the display type, then a panel and slots from "type", and then writes the setting
// followed by the fields into element. It returns true on every path.
bool CorvaneCustomModeConverter::convertSubTreeCustomModeDisplaysDisplay(const Tree& display, Tree& element)
{
    // FieldMapping holds no state, so a local instance is enough.
    const FieldMapping fields;
    int displayType = kDisplayTypeNormal;
    // On devices without the ridgel option, the display type stays normal even when requiresHRBelt
    // is set.
    if (hasDeviceOption("custommodeconfig.ridgelDisplays") &&
        readInteger32(display, "requiresHRBelt", 0) != 0)
        displayType = kDisplayTypeHeartRateBelt;

    // A row that falls back to 0 maps through the pair {0, 6} to device type 6, not to
    // kNoDeviceFieldType.
    const auto rowType = [&](const char* row) { return fields.getDeviceType(readInteger32(display, row, 0)); };
    // Evaluated only in the cases that have a shortcut slot. A missing "views" child gives an
    // empty list and therefore a shortcut slot with no entries.
    const auto shortcuts = [&]() {
        std::vector<int32_t> types;
        const auto views = display.get_child_optional("views");
        if (!views)
            return types;
        // Only each child's value counts. The keys are ignored, so the order of the entries sets
        // the order of the shortcuts.
        for (const auto& [key, view] : *views) {
            (void)key;
            const auto id = CustomModeValues::readInteger(view.data(), INT32_MIN, INT32_MAX);
            if (!id) {
                // One bad entry costs its shortcut, not the user's whole
                // configuration.
                TLOG_ERROR("[%s] %s: view \"%s\" is not a field id", name.c_str(),
                           "convertSubTreeCustomModeDisplaysDisplay", view.data().c_str());
                // The placeholder keeps the later shortcuts in their positions.
                types.push_back(kNoDeviceFieldType);
                continue;
            }
            types.push_back(fields.getDeviceType(static_cast<int32_t>(*id)));
        }
        return types;
    };

    // The panel is set again in every case, so this start value is never what gets written.
    Panel panel = kPanel6;
    // The slots are written in the vector's order, which is slot-number order in every case below.
    std::vector<std::pair<int, Slot>> slots; // slot number, content
    // A missing "type" reads as 0 and, like any other unlisted value, takes the default branch.
    switch (readInteger32(display, "type", 0)) {
    // For example, if row1 is web id 0, it maps to 6 (FT_ALTI), whose graph is 32. That gives
    // slots 0:6, 1:32 and 2:FT_TIMER. If row1 is web id 6, it maps to 17, which has no graph, so
    // only slot 2 is written.
    case 1: {
        panel = kPanel1GGraph;
        const int32_t t = rowType("row1");
        if (const auto graph = graphPartner(t)) {
            slots.push_back({0, {t, {}}});
            slots.push_back({1, {*graph, {}}});
        }
        slots.push_back({2, {FT_TIMER, {}}});
        break;
    }
    // A single-field display: only row1 is used, on panel 6.
    case 4:
        panel = kPanel6;
        slots.push_back({0, {rowType("row1"), {}}});
        break;
    case 5: {
        panel = kPanel4;
        const int32_t row1 = rowType("row1");
        const int32_t row2 = rowType("row2");
        slots.push_back({0, {row1, {}}});
        slots.push_back({1, {row2, {}}});
        // The user's shortcut list goes in the third slot. The two rows take slots 0 and 1.
        slots.push_back({2, {FT_SHORTCUT, shortcuts()}});
        break;
    }
    case 6: {
        panel = kPanel5;
        const int32_t row1 = rowType("row1");
        slots.push_back({0, {row1, {}}});
        slots.push_back({1, {FT_SHORTCUT, shortcuts()}});
        break;
    }
    // A fixed barometer layout that ignores every row and view in the input.
    case 8:
        panel = kPanel1GGraph;
        slots.push_back({0, {FT_BARO, {}}});
        slots.push_back({1, {FT_BARO_GRAPH, {}}});
        slots.push_back({2, {FT_SHORTCUT, {FT_TEMPERATURE, FT_TIME, FT_REF_ALTI}}});
        break;
    // Fixed field types, written as numbers because they have no named constant in this file.
    case 9:
        panel = kPanel1GGraph;
        slots.push_back({0, {173, {}}});
        slots.push_back({1, {176, {}}});
        slots.push_back({2, {FT_DISTANCE, {}}});
        break;
    // Any unknown type still produces a display: panel 6 with one empty field.
    default:
        panel = kPanel6;
        slots.push_back({0, {kNoDeviceFieldType, {}}});
        break;
    }

    // The display setting must precede the field elements, so it is written before the loop.
    putDisplaySetting(element, hasDeviceOption("legacy.no_exercise_display_type"), panel.id, panel.name,
                      displayType);
    for (const auto& [number, slot] : slots)
        appendField(element, number, slot.fieldType, slot.shortcuts.data(), slot.shortcuts.size());
    return true;
}

// ---- Fixed displays ---------------------------------------------------------

namespace {

// Field types of the fixed displays that carry a name in the id table; the
// others are written by number.
constexpr int32_t FT_COMPASS = 8;
constexpr int32_t FT_TIME_SEC = 2;
constexpr int32_t FT_VELOCITY = 11;
constexpr int32_t FT_ALTI_GRAPH = 15;
constexpr int32_t FT_COMPASSCARDINAL = 16;
constexpr int32_t FT_NAVI_ARROW = 24;
constexpr int32_t FT_NAVI_DISTANCE = 25;
constexpr int32_t FT_NAVI_DIRECTION = 26;
constexpr int32_t FT_DUAL_TIME = 27;
constexpr int32_t FT_PACE = 28;
constexpr int32_t FT_INTERVAL_VALUE = 61;
constexpr int32_t FT_INTERVAL_TITLE = 62;
constexpr int32_t FT_SWIM_STYLE_TITLE = 64;
constexpr int32_t FT_DRILL_TITLE = 66;
constexpr int32_t FT_BATTERY_CHARGE = 68;
constexpr int32_t FT_SWIM_STYLE = 82;
constexpr int32_t FT_SWIM_STROKES = 84;
// Closes the compass displays' shortcut lists.
constexpr int32_t FT_NONE = 0xFFFE;

// These bounds size the arrays inside every table row. A display with more slots or shortcuts
// needs them raised, and fixedTableSound enforces them.
constexpr std::size_t kMaxFixedSlots = 3;
constexpr std::size_t kMaxFixedShortcuts = 8;

// Only the first shortcutCount entries of shortcuts are written. The rest are zero-filled by
// aggregate initialisation.
struct FixedSlot {
    int32_t index; // position on the template; several displays count from 1
    int32_t fieldType;
    std::size_t shortcutCount;
    int32_t shortcuts[kMaxFixedShortcuts];
};

// Only the first slotCount slots are written. The map row has slotCount 0, so its display node
// holds only the display setting.
struct FixedDisplay {
    const char* what; // names the row for a reader of the table
    int32_t templateId;
    const char* templateName; // the legacy form; not every name has an id
    int32_t displayType;
    std::size_t slotCount;
    FixedSlot slots[kMaxFixedSlots];
};

// Rows of the table, in its order.
enum FixedDisplayRow : int {
    ROW_INTERVAL,
    ROW_SWIMMING_DRILL,
    ROW_GUIDANCE,
    ROW_MAP,
    ROW_COMPASS_0,
    ROW_COMPASS_1,
    ROW_COMPASS_2,
    ROW_COMPASS_3,
    ROW_CLOCK,
    ROW_BARO,
    ROW_BARO_GRAPH,
    ROW_ALTI,
    ROW_ALTI_GRAPH,
    ROW_NAVI,
    ROW_HUNT,
    ROW_CATCH,
    ROW_ALTIGRAPH,
    ROW_MOON_PHASE,
    ROW_MOON_SHAPE,
    ROW_DEVELOPER,
    ROW_DEV_ENGINE,
    ROW_SWIMMING_STYLE,
    ROW_NAVI_INFO,
    // Sizes kFixedDisplays. It must stay the last enumerator.
    ROW_COUNT
};

// Template names shared by several rows. The rows with other templates write their names inline.
constexpr const char* kTemplate4 = "PID_RUNNER_GPS_TEMPLATE_4";
constexpr const char* kTemplate1GGraph = "PID_RUNNER_GPS_TEMPLATE_1G_GRAPH";
constexpr const char* kTemplateCompass = "PID_RUNNER_GPS_TEMPLATE_11_COMPASS_NAVIGATE";
constexpr const char* kTemplateMilsCompass = "PID_RUNNER_GPS_TEMPLATE_11_MILS_COMPASS_NAVIGATE";

// The twenty fixed displays, the compass display in its four kinds. Slot
// indexes are written as the templates number them.
constexpr FixedDisplay kFixedDisplays[ROW_COUNT] = {
    {"interval", 260, kTemplate4, 50, 3,
     {{0, FT_INTERVAL_TITLE, 0, {}},
      {1, FT_INTERVAL_VALUE, 0, {}},
      {2, FT_SHORTCUT, 5, {FT_TIMER, FT_DISTANCE, FT_HEART_RATE_CURR, FT_VELOCITY, FT_PACE}}}},
    {"swimming drill", 292, "PID_RUNNER_GPS_TEMPLATE_23_DRILL", 70, 3,
     {{0, FT_DRILL_TITLE, 0, {}}, {1, 83, 0, {}}, {2, 81, 0, {}}}},
    {"guidance", 295, "PID_RUNNER_GPS_TEMPLATE_GUIDANCE", 15, 3,
     {{0, 162, 0, {}}, {1, 161, 0, {}}, {2, 160, 0, {}}}},
    {"map", 336, "PID_RUNNER_GPS_TEMPLATE_50_MAP_DRAW", 7, 0, {}},
    {"compass 0", 273, kTemplateCompass, 4, 3,
     {{0, FT_COMPASS, 0, {}},
      {1, FT_COMPASS, 0, {}},
      {2, FT_SHORTCUT, 3, {FT_COMPASSCARDINAL, FT_TIME, FT_NONE}}}},
    {"compass 1", 291, kTemplateMilsCompass, 5, 3,
     {{0, FT_COMPASS, 0, {}},
      {1, 40, 0, {}},
      {2, FT_SHORTCUT, 4, {FT_COMPASSCARDINAL, FT_COMPASS, FT_TIME, FT_NONE}}}},
    {"compass 2", 291, kTemplateMilsCompass, 5, 3,
     {{0, FT_COMPASS, 0, {}},
      {1, 40, 0, {}},
      {2, FT_SHORTCUT, 3, {FT_COMPASSCARDINAL, FT_TIME, FT_NONE}}}},
    {"compass 3", 273, kTemplateCompass, 34, 3,
     {{0, FT_COMPASS, 0, {}},
      {1, FT_COMPASSCARDINAL, 0, {}},
      {2, FT_SHORTCUT, 3, {FT_COMPASS, FT_TIME, FT_NONE}}}},
    {"clock", 305, "PID_RUNNER_GPS_TEMPLATE_OB_T", 19, 3,
     {{1, 189, 0, {}},
      {2, FT_TIME, 0, {}},
      {3, FT_SHORTCUT, 8, {132, FT_TIME_SEC, FT_ALTI, 133, 167, FT_BATTERY_CHARGE, FT_DUAL_TIME, 156}}}},
    {"barometer", 260, kTemplate4, 32, 3,
     {{1, 184, 0, {}}, {2, FT_BARO, 0, {}}, {3, FT_SHORTCUT, 3, {FT_TEMPERATURE, 132, FT_REF_ALTI}}}},
    {"barometer graph", 257, kTemplate1GGraph, 18, 3,
     {{1, 184, 0, {}}, {2, FT_BARO_GRAPH, 0, {}}, {3, FT_BARO, 0, {}}}},
    {"altimeter", 260, kTemplate4, 31, 3,
     {{1, 183, 0, {}}, {2, FT_ALTI, 0, {}}, {3, FT_SHORTCUT, 3, {FT_TEMPERATURE, 132, 134}}}},
    {"altimeter graph", 257, kTemplate1GGraph, 17, 3,
     {{1, 183, 0, {}}, {2, FT_ALTI_GRAPH, 0, {}}, {3, FT_ALTI, 0, {}}}},
    {"navigation", 290, "PID_RUNNER_GPS_TEMPLATE_22_NAVIGATION", 6, 3,
     {{0, FT_NAVI_ARROW, 0, {}},
      {1, FT_NAVI_DISTANCE, 0, {}},
      {2, FT_SHORTCUT, 3, {50, FT_NAVI_DIRECTION, FT_COMPASSCARDINAL}}}},
    {"hunting", 260, kTemplate4, 46, 3, {{1, 222, 0, {}}, {2, 218, 0, {}}, {3, 221, 0, {}}}},
    {"fishing", 260, kTemplate4, 47, 3, {{1, 219, 0, {}}, {2, 220, 0, {}}, {3, 221, 0, {}}}},
    {"altitude graph", 257, kTemplate1GGraph, 65, 3, {{1, 195, 0, {}}, {2, 196, 0, {}}, {3, 197, 0, {}}}},
    {"moon phase", 307, "PID_RUNNER_GPS_TEMPLATE_MOON_PHASE", 39, 3,
     {{1, 214, 0, {}}, {2, 215, 0, {}}, {3, 132, 0, {}}}},
    {"moon shape", 308, "PID_RUNNER_GPS_TEMPLATE_MOON_SHAPE", 45, 3,
     {{1, 214, 0, {}}, {2, 216, 0, {}}, {3, 217, 0, {}}}},
    {"developer", 512, "PID_RUNNER_GPS_TEMPLATE_100_DEBUG", 9, 2, {{0, FT_TIME_SEC, 0, {}}, {1, FT_TIME, 0, {}}}},
    {"developer engine", 260, kTemplate4, 10, 3,
     {{0, FT_SWIM_STYLE, 0, {}},
      {1, 95, 0, {}},
      {2, FT_SHORTCUT, 5, {FT_SWIM_STROKES, FT_TIME, FT_TIMER, FT_DISTANCE, FT_VELOCITY}}}},
    {"swimming style", 272, "PID_RUNNER_GPS_TEMPLATE_10_INPUT", 60, 3,
     {{0, FT_SWIM_STYLE_TITLE, 0, {}}, {1, 65, 0, {}}, {2, FT_SWIM_STYLE, 0, {}}}},
    {"navigation info", 306, "PID_RUNNER_GPS_TEMPLATE_26_NAVIGATION_INFO", 25, 3,
     {{1, 50, 0, {}}, {2, FT_NAVI_DISTANCE, 0, {}}, {3, 193, 0, {}}}},
};

// Shortcuts hang only on a shortcut slot, and no count runs past its array.
constexpr bool fixedTableSound()
{
    // Walks every row at compile time and checks each bound before the slot loop reads any array.
    for (const auto& display : kFixedDisplays) {
        if (display.slotCount > kMaxFixedSlots)
            return false;
        for (std::size_t i = 0; i < display.slotCount; ++i) {
            const FixedSlot& slot = display.slots[i];
            if (slot.shortcutCount > kMaxFixedShortcuts)
                return false;
            // A shortcut list on a non-shortcut slot would be written under a field that is not a
            // shortcut field, so the table may not hold one.
            if (slot.shortcutCount != 0 && slot.fieldType != FT_SHORTCUT)
                return false;
        }
    }
    return true;
}
static_assert(fixedTableSound(), "fixed display table");

// Serves only as the prefix of the trace messages from the selection methods.
constexpr const char* kStandardSelection = "CorvaneCustomModeConverter::addCustomModeFixedDisplays";

} // namespace

// Without a device, every option reads as absent, so each selection falls back to its branch for
// an absent option.
bool CorvaneCustomModeConverter::hasDeviceOption(const std::string& path) const
{
    return device && device->hasOption(path);
}

// row must be below ROW_COUNT. Every caller in this file passes an enumerator. The method always
// returns true.
bool CorvaneCustomModeConverter::buildFixedDisplay(Tree& display, int row)
{
    const FixedDisplay& d = kFixedDisplays[row];
    // The device's legacy option decides between the name-only setting and the id-and-type
    // setting, the same way it does for user displays.
    putDisplaySetting(display, hasDeviceOption("legacy.no_exercise_display_type"), d.templateId, d.templateName,
                      d.displayType);
    for (std::size_t i = 0; i < d.slotCount; ++i)
        appendField(display, d.slots[i].index, d.slots[i].fieldType, d.slots[i].shortcuts, d.slots[i].shortcutCount);
    return true;
}

bool CorvaneCustomModeConverter::createCustomModeIntervalDisplay(Tree& display)
{
    return buildFixedDisplay(display, ROW_INTERVAL);
}

bool CorvaneCustomModeConverter::createCustomModeSwimmingDrillDisplay(Tree& display)
{
    return buildFixedDisplay(display, ROW_SWIMMING_DRILL);
}

bool CorvaneCustomModeConverter::createCustomModeGuidanceDisplay(Tree& display)
{
    return buildFixedDisplay(display, ROW_GUIDANCE);
}

bool CorvaneCustomModeConverter::createCustomModeMapDisplay(Tree& display)
{
    return buildFixedDisplay(display, ROW_MAP);
}

// Each compass kind selects one of the four compass rows. Kinds 1 and 2 share a template and
// differ only in the length of their shortcut list.
bool CorvaneCustomModeConverter::createCustomModeCompassDisplay(Tree& display, CompassDisplayType kind)
{
    switch (kind) {
    case COMPASS_DISPLAY_NAVIGATE:
        return buildFixedDisplay(display, ROW_COMPASS_0);
    case COMPASS_DISPLAY_MILS:
        return buildFixedDisplay(display, ROW_COMPASS_1);
    case COMPASS_DISPLAY_MILS_SHORT:
        return buildFixedDisplay(display, ROW_COMPASS_2);
    case COMPASS_DISPLAY_CARDINAL:
        return buildFixedDisplay(display, ROW_COMPASS_3);
    }
    // Reached only by a kind outside the four cases, which writes nothing into display and still
    // reports true.
    return true;
}

// The flag is ignored, so every call builds the same navigation row.
bool CorvaneCustomModeConverter::createCustomModeNaviDisplay(Tree& display, bool)
{
    return buildFixedDisplay(display, ROW_NAVI);
}

bool CorvaneCustomModeConverter::createCustomModesClockOBDisplay(Tree& display)
{
    return buildFixedDisplay(display, ROW_CLOCK);
}

bool CorvaneCustomModeConverter::createCustomModesBaroOBDisplay(Tree& display)
{
    return buildFixedDisplay(display, ROW_BARO);
}

bool CorvaneCustomModeConverter::createCustomModeBaroGraphOBDisplay(Tree& display)
{
    return buildFixedDisplay(display, ROW_BARO_GRAPH);
}

bool CorvaneCustomModeConverter::createCustomModesAltiOBDisplay(Tree& display)
{
    return buildFixedDisplay(display, ROW_ALTI);
}

bool CorvaneCustomModeConverter::createCustomModeAltiGraphOBDisplay(Tree& display)
{
    return buildFixedDisplay(display, ROW_ALTI_GRAPH);
}

bool CorvaneCustomModeConverter::createCustomModeAltigraphDisplay(Tree& display)
{
    return buildFixedDisplay(display, ROW_ALTIGRAPH);
}

bool CorvaneCustomModeConverter::createCustomModeHuntDisplay(Tree& display)
{
    return buildFixedDisplay(display, ROW_HUNT);
}

bool CorvaneCustomModeConverter::createCustomModeCatchDisplay(Tree& display)
{
    return buildFixedDisplay(display, ROW_CATCH);
}

bool CorvaneCustomModeConverter::createCustomModeMoonPhaseDisplay(Tree& display)
{
    return buildFixedDisplay(display, ROW_MOON_PHASE);
}

bool CorvaneCustomModeConverter::createCustomModeMoonShapeDisplay(Tree& display)
{
    return buildFixedDisplay(display, ROW_MOON_SHAPE);
}

bool CorvaneCustomModeConverter::createCustomModeDeveloperDisplay(Tree& display)
{
    return buildFixedDisplay(display, ROW_DEVELOPER);
}

bool CorvaneCustomModeConverter::createCustomModeDevEngineDisplay1(Tree& display)
{
    return buildFixedDisplay(display, ROW_DEV_ENGINE);
}

bool CorvaneCustomModeConverter::createCustomModeSwimmingStyleDisplay(Tree& display)
{
    return buildFixedDisplay(display, ROW_SWIMMING_STYLE);
}

bool CorvaneCustomModeConverter::createCustomModesNaviInfoDisplay(Tree& display)
{
    return buildFixedDisplay(display, ROW_NAVI_INFO);
}

// Builds into a fresh tree, then appends it as one EXERCISE_MODES_DISPLAY. The builder's return
// value is not looked at.
template <typename Builder>
void CorvaneCustomModeConverter::appendFixedDisplay(Tree& displays, Builder build)
{
    Tree display;
    build(display);
    displays.push_back({"EXERCISE_MODES_DISPLAY", display});
}

// The order of the appends below is the order of the displays in the tree. A ridgel device takes
// its own selection in place of this whole one.
bool CorvaneCustomModeConverter::addCustomModeFixedDisplays(Tree& displays)
{
    if (hasDeviceOption("custommodeconfig.ridgelDisplays"))
        return addCustomModeFixedDisplaysForRidgel(displays);

    // Used only in trace messages. Without a device it is empty.
    const std::string className = device ? device->getClassName() : std::string();
    // This one option suppresses the compass, the mils compass, navigation and the altigraph
    // together.
    if (hasDeviceOption("legacy.no_exercise_compass")) {
        TLOG_TRACE("%s: did not add exercise compass for legacy support (%s)", kStandardSelection, className.c_str());
    } else {
        appendFixedDisplay(displays, [&](Tree& d) { createCustomModeCompassDisplay(d, COMPASS_DISPLAY_NAVIGATE); });
        appendFixedDisplay(displays, [&](Tree& d) { createCustomModeCompassDisplay(d, COMPASS_DISPLAY_MILS); });
        appendFixedDisplay(displays, [&](Tree& d) { createCustomModeNaviDisplay(d, false); });
        // Exact words: the mapping document writes the models this way.
        const std::string model = device ? device->getModel() : std::string();
        // Any other model, or an empty one when there is no device, gets no altigraph here.
        if (model == "Solvek" || model == "Parrin" || model == "Vaduna" || model == "Mirel")
            appendFixedDisplay(displays, [&](Tree& d) { createCustomModeAltigraphDisplay(d); });
    }
    if (hasDeviceOption("legacy.no_exercise_map"))
        TLOG_TRACE("%s: did not add exercise map for legacy support (%s)", kStandardSelection, className.c_str());
    else
        appendFixedDisplay(displays, [&](Tree& d) { createCustomModeMapDisplay(d); });
    // The interval display is opt-in here: without the option it is left out and only traced.
    if (hasDeviceOption("custommodeconfig.intervaltimer"))
        appendFixedDisplay(displays, [&](Tree& d) { createCustomModeIntervalDisplay(d); });
    else
        TLOG_TRACE("%s: did not add interval display for legacy support (%s)", kStandardSelection, className.c_str());
    // Guidance is added only with its option, and its absence is not logged.
    if (hasDeviceOption("custommodeconfig.guidance"))
        appendFixedDisplay(displays, [&](Tree& d) { createCustomModeGuidanceDisplay(d); });
    return true;
}

// The swimming selection: interval, then drill, then guidance. Each is gated by its own option,
// and the drill is added unless the legacy option is set.
bool CorvaneCustomModeConverter::addCustomModeFixedDisplaysForSwimming(Tree& displays)
{
    if (hasDeviceOption("custommodeconfig.intervaltimer")) {
        appendFixedDisplay(displays, [&](Tree& d) { createCustomModeIntervalDisplay(d); });
    } else {
        const std::string className = device ? device->getClassName() : std::string();
        TLOG_TRACE("%s: did not add interval display for legacy support (%s)", kStandardSelection, className.c_str());
    }
    // An opt-out, unlike the interval and guidance options beside it.
    if (!hasDeviceOption("legacy.no_swimming"))
        appendFixedDisplay(displays, [&](Tree& d) { createCustomModeSwimmingDrillDisplay(d); });
    if (hasDeviceOption("custommodeconfig.guidance"))
        appendFixedDisplay(displays, [&](Tree& d) { createCustomModeGuidanceDisplay(d); });
    return true;
}

// Map, both navigate and short mils compasses, clock, barometer, barometer graph, altimeter,
// altimeter graph and navigation are added on every call. Hunting and fishing, the cardinal
// compass, the altigraph and the moon displays depend on matchCustomModeConfig.
bool CorvaneCustomModeConverter::addCustomModeFixedDisplaysForRidgel(Tree& displays)
{
    // When matched, hunting and fishing come before the map, so they lead the list.
    if (matchCustomModeConfig("custommodeconfig.ridgelDisplays.huntingFishing")) {
        appendFixedDisplay(displays, [&](Tree& d) { createCustomModeHuntDisplay(d); });
        appendFixedDisplay(displays, [&](Tree& d) { createCustomModeCatchDisplay(d); });
    }
    appendFixedDisplay(displays, [&](Tree& d) { createCustomModeMapDisplay(d); });
    appendFixedDisplay(displays, [&](Tree& d) { createCustomModeCompassDisplay(d, COMPASS_DISPLAY_NAVIGATE); });
    appendFixedDisplay(displays, [&](Tree& d) { createCustomModeCompassDisplay(d, COMPASS_DISPLAY_MILS_SHORT); });
    if (matchCustomModeConfig("custommodeconfig.ridgelDisplays.cardinalCompass"))
        appendFixedDisplay(displays, [&](Tree& d) { createCustomModeCompassDisplay(d, COMPASS_DISPLAY_CARDINAL); });
    appendFixedDisplay(displays, [&](Tree& d) { createCustomModesClockOBDisplay(d); });
    appendFixedDisplay(displays, [&](Tree& d) { createCustomModesBaroOBDisplay(d); });
    appendFixedDisplay(displays, [&](Tree& d) { createCustomModeBaroGraphOBDisplay(d); });
    appendFixedDisplay(displays, [&](Tree& d) { createCustomModesAltiOBDisplay(d); });
    appendFixedDisplay(displays, [&](Tree& d) { createCustomModeAltiGraphOBDisplay(d); });
    appendFixedDisplay(displays, [&](Tree& d) { createCustomModeNaviDisplay(d, false); });
    if (matchCustomModeConfig("custommodeconfig.ridgelDisplays.altiGraph"))
        appendFixedDisplay(displays, [&](Tree& d) { createCustomModeAltigraphDisplay(d); });
    if (matchCustomModeConfig("custommodeconfig.ridgelDisplays.moonCalendar")) {
        appendFixedDisplay(displays, [&](Tree& d) { createCustomModeMoonPhaseDisplay(d); });
        appendFixedDisplay(displays, [&](Tree& d) { createCustomModeMoonShapeDisplay(d); });
    }
    return true;
}

// An absent option gives false, and an option without a ".match" child gives true. Otherwise every
// child of match must be a satisfied swVersion condition. An empty match also gives true.
bool CorvaneCustomModeConverter::matchCustomModeConfig(const std::string& optionPath)
{
    if (!hasDeviceOption(optionPath))
        return false;
    const std::string matchPath = optionPath + ".match";
    if (!hasDeviceOption(matchPath))
        return true;
    // hasDeviceOption returned true just above, so device is non-null here.
    const Tree& match = device->getOptions().get_child(Tree::path_type(matchPath, '.'));
    int32_t major = 0;
    int32_t minor = 0;
    int32_t build = 0;
    // The version string is built even when none is known, from the zero start values. It is used
    // only after versionKnown has been checked.
    const bool versionKnown = device->getSoftwareVersion(major, minor, build);
    const std::string deviceVersion =
        DizVersion(static_cast<uint8_t>(major), static_cast<uint8_t>(minor), static_cast<uint16_t>(build)).toString();
    for (const auto& [key, condition] : match) {
        // Any key other than swVersion rejects the whole match. An unknown condition never passes.
        if (key != "swVersion")
            return false;
        // A value that is no version raises the parser's error whatever the
        // device reports.
        DizVersion::parse(condition.data());
        // No version to compare: the display is for firmware we cannot tell.
        if (!versionKnown)
            return false;
        // An unknown operator fails here (logged): a stray operator in the
        // mapping document must never widen which firmware gets a display.
        if (Vuduzudad::doesntMatchVersion(condition.get<std::string>("<xmlattr>.op", "eq"), deviceVersion,
                                          condition.data()))
            return false;
    }
    // Reached only when every condition held, or when there were none.
    return true;
}

} // namespace Corvane
} // namespace Vuduzudad
