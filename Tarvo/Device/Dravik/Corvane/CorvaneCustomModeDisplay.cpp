#include "Tarvo/Device/Dravik/Corvane/CorvaneCustomModeDisplay.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DizEndDevice.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneCustomMode.h"
#include "Tarvo/Device/Dravik/Corvane/CustomModeValues.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace Vuduzudad {
namespace Corvane {

namespace {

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

static_assert(std::size(kFieldPairs) == 64, "field table pairs");

constexpr bool sortedByWebId()
{
    for (std::size_t i = 1; i < std::size(kFieldPairs); ++i)
        if (kFieldPairs[i - 1].webFieldId >= kFieldPairs[i].webFieldId)
            return false;
    return true;
}
static_assert(sortedByWebId(), "field table must be sorted by web field id");

} // namespace

int32_t FieldMapping::getDeviceType(int32_t webFieldId) const
{
    const auto it = std::lower_bound(std::begin(kFieldPairs), std::end(kFieldPairs), webFieldId,
                                     [](const FieldPair& p, int32_t id) { return p.webFieldId < id; });
    if (it == std::end(kFieldPairs) || it->webFieldId != webFieldId)
        return kNoDeviceFieldType;
    return it->deviceFieldType;
}

namespace {

using Tree = CorvaneCustomModeConverter::Tree;

// Display types (VaskelDisplayType) a user display can carry.
constexpr int kDisplayTypeNormal = 10;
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

void appendLeaf(Tree& element, int index, const char* leafName, int64_t value)
{
    Tree leaf;
    leaf.put("INDEX", index);
    leaf.put("NAME", leafName);
    leaf.put("TYPE", "uint16");
    leaf.put("VALUE", std::to_string(value));
    element.push_back({"DATA", leaf});
}

struct Slot {
    int32_t fieldType;
    std::vector<int32_t> shortcuts;
};

int32_t readInteger32(const Tree& display, const char* key, int32_t fallback)
{
    return static_cast<int32_t>(CustomModeValues::integerAt(display, key, INT32_MIN, INT32_MAX, fallback));
}

} // namespace

bool CorvaneCustomModeConverter::convertSubTreeCustomModeDisplaysDisplay(const Tree& display, Tree& element)
{
    const FieldMapping fields;
    int displayType = kDisplayTypeNormal;
    if (device && device->hasOption("custommodeconfig.ridgelDisplays") &&
        readInteger32(display, "requiresHRBelt", 0) != 0)
        displayType = kDisplayTypeHeartRateBelt;

    const auto rowType = [&](const char* row) { return fields.getDeviceType(readInteger32(display, row, 0)); };
    const auto shortcuts = [&]() {
        std::vector<int32_t> types;
        const auto views = display.get_child_optional("views");
        if (!views)
            return types;
        for (const auto& [key, view] : *views) {
            (void)key;
            const auto id = CustomModeValues::readInteger(view.data(), INT32_MIN, INT32_MAX);
            if (!id) {
                // One bad entry costs its shortcut, not the user's whole
                // configuration.
                TLOG_ERROR("[%s] %s: view \"%s\" is not a field id", name.c_str(),
                           "convertSubTreeCustomModeDisplaysDisplay", view.data().c_str());
                types.push_back(kNoDeviceFieldType);
                continue;
            }
            types.push_back(fields.getDeviceType(static_cast<int32_t>(*id)));
        }
        return types;
    };

    Panel panel = kPanel6;
    std::vector<std::pair<int, Slot>> slots; // slot number, content
    switch (readInteger32(display, "type", 0)) {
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
    case 8:
        panel = kPanel1GGraph;
        slots.push_back({0, {FT_BARO, {}}});
        slots.push_back({1, {FT_BARO_GRAPH, {}}});
        slots.push_back({2, {FT_SHORTCUT, {FT_TEMPERATURE, FT_TIME, FT_REF_ALTI}}});
        break;
    case 9:
        panel = kPanel1GGraph;
        slots.push_back({0, {173, {}}});
        slots.push_back({1, {176, {}}});
        slots.push_back({2, {FT_DISTANCE, {}}});
        break;
    default:
        panel = kPanel6;
        slots.push_back({0, {kNoDeviceFieldType, {}}});
        break;
    }

    if (device && device->hasOption("legacy.no_exercise_display_type")) {
        element.put_child("EXERCISE_MODES_DISP_SETTING", Tree(panel.name));
    } else {
        Tree setting;
        appendLeaf(setting, 0, "TEMPLATE", panel.id);
        appendLeaf(setting, 0, "TYPE", displayType);
        element.put_child("EXERCISE_MODES_DISP_SETTING", setting);
    }
    for (const auto& [number, slot] : slots) {
        Tree field;
        Tree fieldSetting;
        appendLeaf(fieldSetting, 0, "INDEX", number);
        appendLeaf(fieldSetting, 1, "TYPE", slot.fieldType);
        field.push_back({"EXERCISE_MODES_DISP_FIELD_SETTING", fieldSetting});
        for (const int32_t shortcut : slot.shortcuts) {
            Tree entry;
            appendLeaf(entry, 0, "TYPE", shortcut);
            field.push_back({"EXERCISE_MODES_DISP_FIELD_SHORTCUT", entry});
        }
        element.push_back({"EXERCISE_MODES_DISP_FIELD", field});
    }
    return true;
}

} // namespace Corvane
} // namespace Vuduzudad
