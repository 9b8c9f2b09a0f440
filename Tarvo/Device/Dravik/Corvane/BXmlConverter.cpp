/*
 * Turns a property tree of named tags and typed DATA leaves into a compact little-endian binary
 * image, or rewrites the same tree in place into a text form. Two name tables serve both paths.
 * Tag names map to 16-bit tag numbers, and a node whose text is an id name becomes that 16-bit
 * value on its own. encodeNode writes each known tag as a 2-byte tag and a 2-byte length followed
 * by its content, and it stops at the room the caller gives. neededBytes repeats the same walk
 * without a limit so that the size of a cut image can be reported. Both the encoder and the text
 * rewrite log and skip unknown keys.
 */
#include "Tarvo/Device/Dravik/Corvane/BXmlConverter.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/StringUtils.h"
#include "Tarvo/Common/TarvoException.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <cctype>
#include <cstring>
#include <iterator>
#include <typeinfo>

namespace Vuduzudad {
namespace Corvane {

using boost::property_tree::ptree;

// Set by activateExportHardview and never cleared here. Being atomic, it can be set on one thread
// and read on another without a lock.
std::atomic<bool> exportHardviewXml{false};

void activateExportHardview()
{
    exportHardviewXml = true;
}

namespace {

// Constructor order, which is not the tag order. No tree of the system
// carries the first six names; there is no tag 0x104 and no 0x211.
constexpr BXmlNameValue kTags[] = {
    {"DEVICE_DETAIL", 0x2},
    {"FIRMWARE", 0x10},
    {"FIRMWARE_DEVICE_INFO", 0x11},
    {"HW_DETAILS", 0x20},
    {"HW_DETAILS_SUPPORTED_DEVICES", 0x21},
    {"HW_DETAILS_DEVICE", 0x22},
    {"DEVICE_CUSTOM", 0x3},
    {"EXERCISE_MODES", 0x100},
    {"EXERCISE_MODES_MODE", 0x101},
    {"EXERCISE_MODES_SETTING", 0x102},
    {"EXERCISE_MODES_SETTING_NAME_LEN64", 0x103},
    {"EXERCISE_MODES_DISPLAYS", 0x105},
    {"EXERCISE_MODES_DISPLAY", 0x106},
    {"EXERCISE_MODES_DISP_SETTING", 0x107},
    {"EXERCISE_MODES_DISP_FIELD", 0x108},
    {"EXERCISE_MODES_DISP_FIELD_SETTING", 0x109},
    {"EXERCISE_MODES_DISP_FIELD_SHORTCUT", 0x10A},
    {"EXERCISE_MODES_TYPE", 0x10B},
    {"EXERCISE_MODES_RULES", 0x10C},
    {"EXERCISE_MODES_RULE", 0x10D},
    {"SPORT_MODES", 0x200},
    {"SPORT_MODE", 0x210},
    {"SPORT_MODE_SETTING_NAME", 0x212},
    {"SPORT_MODE_SETTING_NAME_LEN64", 0x215},
    {"SPORT_MODE_ACTIVITY_ID", 0x213},
    {"SPORT_MODE_EXERCISE", 0x214},
};

// Exercise-mode types, then field types (VaskelFieldType), then display
// templates (VaskelPanelID). Three values occur twice (1, 2 and 0xFFFE); each
// name keeps its own. Field types and templates that the display builders
// write by number only (40, 292, ...) have no name here, and neither have the
// legacy display names such as "PID_RUNNER_GPS_TEMPLATE_23_DRILL".
constexpr BXmlNameValue kIds[] = {
    {"MT_MAIN", 1},
    {"MT_EXERCISE", 2},
    {"MT_NONE", 0xFFFE},

    {"FT_SHORTCUT", 0},
    {"FT_TIME", 1},
    {"FT_TIME_SEC", 2},
    {"FT_DATE", 3},
    {"FT_WEEKDAY", 4},
    {"FT_TIMER", 5},
    {"FT_ALTI", 6},
    {"FT_BARO", 7},
    {"FT_COMPASS", 8},
    {"FT_HEART_RATE_AVG", 9},
    {"FT_DISTANCE", 10},
    {"FT_VELOCITY", 11},
    {"FT_AVGSPEED", 12},
    {"FT_TEMPERATURE", 13},
    {"FT_BARO_GRAPH", 14},
    {"FT_ALTI_GRAPH", 15},
    {"FT_COMPASSCARDINAL", 16},
    {"FT_TOTAL_CALORIES", 17},
    {"FT_REF_ALTI", 18},
    {"FT_ENERGY_SYMBOL", 19},
    {"FT_HEART_RATE_PEAK", 20},
    {"FT_HEART_RATE_CURR", 21},
    {"FT_HEART_RATE_GRAPH", 22},
    {"FT_CADENCE", 23},
    {"FT_NAVI_ARROW", 24},
    {"FT_NAVI_DISTANCE", 25},
    {"FT_NAVI_DIRECTION", 26},
    {"FT_DUAL_TIME", 27},
    {"FT_PACE", 28},
    {"FT_AVG_PACE", 29},
    {"FT_RECOVERY_TIME", 30},
    {"FT_TE", 31},
    {"FT_EXERCISE_ALTI_GRAPH", 32},
    {"FT_RULE_ENGINE_0", 51},
    {"FT_RULE_ENGINE_1", 52},
    {"FT_RULE_ENGINE_2", 53},
    {"FT_STOPWATCH_ABC", 54},
    {"FT_SW_ABC_LAP_TIME", 55},
    {"FT_SW_ABC_LAP", 56},
    {"FT_SW_TIME", 57},
    {"FT_DEVELOPER_TITLE", 58},
    {"FT_TEXT_ADJUST", 59},
    {"FT_CALIBRATED_DISTANCE", 60},
    {"FT_INTERVAL_VALUE", 61},
    {"FT_INTERVAL_TITLE", 62},
    {"FT_SPLIT_LAP_DISTANCE", 63},
    {"FT_SWIM_STYLE_TITLE", 64},
    {"FT_DRILL_TITLE", 66},
    {"FT_BATTERY_CHARGE", 68},
    {"FT_SPORT_LAP_STOPWATCH", 70},
    {"FT_SPORT_LAP_AVGSPEED", 72},
    {"FT_BIKE_POWER_AVG", 74},
    {"FT_BIKE_POWER_10S", 76},
    {"FT_BIKE_POWER_LAP", 78},
    {"FT_BIKE_POWER_LAP_MAX", 80},
    {"FT_SWIM_STYLE", 82},
    {"FT_SWIM_STROKES", 84},
    {"FT_SWIM_PACE", 86},
    {"FT_SWIM_AVG_PACE", 88},
    {"FT_SWIM_LAP_DISTANCE", 90},
    {"FT_SWIM_LAP_RATE", 92},
    {"FT_SWIM_LAP_SWOLF", 94},
    {"FT_SWIM_POOL_STROKES", 96},
    {"FT_SWIM_POOL_PACE", 98},
    {"FT_SWIM_INT_TIME", 100},
    {"FT_SWIM_INT_STROKES", 102},
    {"FT_SWIM_INT_PACE", 104},
    {"FT_SWIM_REST_TIME", 106},

    {"PID_RUNNER_GPS_TEMPLATE_1", 0x100},
    {"PID_RUNNER_GPS_TEMPLATE_1G_GRAPH", 0x101},
    {"PID_RUNNER_GPS_TEMPLATE_2", 0x102},
    {"PID_RUNNER_GPS_TEMPLATE_3", 0x103},
    {"PID_RUNNER_GPS_TEMPLATE_4", 0x104},
    {"PID_RUNNER_GPS_TEMPLATE_5", 0x105},
    {"PID_RUNNER_GPS_TEMPLATE_6", 0x106},
    {"PID_RUNNER_GPS_TEMPLATE_7_WAYPOINT", 0x107},
    {"PID_RUNNER_GPS_TEMPLATE_8_LOCATION", 0x108},
    {"PID_RUNNER_GPS_TEMPLATE_9_WAYPOINT_NAME", 0x109},
    {"PID_RUNNER_GPS_TEMPLATE_10_INPUT", 0x110},
    {"PID_RUNNER_GPS_TEMPLATE_11_COMPASS_NAVIGATE", 0x111},
    {"PID_RUNNER_GPS_TEMPLATE_12_SETTINGS", 0x112},
    {"PID_RUNNER_GPS_TEMPLATE_13_TWOWAY_CHOICE", 0x113},
    {"PID_RUNNER_GPS_TEMPLATE_14_ONEWAY_CHOICE", 0x114},
    {"PID_RUNNER_GPS_TEMPLATE_15_ADJUST", 0x115},
    {"PID_RUNNER_GPS_TEMPLATE_16_LOADING", 0x116},
    {"PID_RUNNER_GPS_TEMPLATE_17_POPUP", 0x117},
    {"PID_RUNNER_GPS_TEMPLATE_18_MEMORY", 0x118},
    {"PID_RUNNER_GPS_TEMPLATE_19_MODE_TITLE", 0x119},
    {"PID_RUNNER_GPS_TEMPLATE_20_CALIBRATION", 0x120},
    {"PID_RUNNER_GPS_TEMPLATE_21_UTMMGRS_LOCATION", 0x121},
    {"PID_RUNNER_GPS_TEMPLATE_22_NAVIGATION", 0x122},
    {"PID_RUNNER_GPS_TEMPLATE_11_MILS_COMPASS_NAVIGATE", 0x123},
    {"PID_RUNNER_GPS_TEMPLATE_50_MAP_DRAW", 0x150},
    {"PID_RUNNER_GPS_TEMPLATE_100_DEBUG", 0x200},
    {"PID_RUNNER_GPS_TEMPLATE_NONE", 0xFFFE},
};

// The counts pin the table sizes, so adding or removing a row without updating them stops the
// build.
static_assert(std::size(kTags) == 26, "tag table rows");
static_assert(std::size(kIds) == 98, "id table rows");

bool isBlank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// A whole decimal number, blanks around it allowed (the data tree's own
// reading). Anything else counts as no number.
std::optional<int64_t> readDecimal(const std::string& text, bool allowMinus, int64_t min, int64_t max)
{
    std::size_t i = 0;
    std::size_t end = text.size();
    while (i < end && isBlank(text[i]))
        ++i;
    while (end > i && isBlank(text[end - 1]))
        --end;
    bool negative = false;
    // A '+' is always accepted, a '-' only when allowMinus is set. A sign alone, an empty text or
    // any other character gives nullopt, for example "1e3" or "-" on its own.
    if (i < end && (text[i] == '+' || (allowMinus && text[i] == '-'))) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == end)
        return std::nullopt;
    int64_t value = 0;
    for (; i < end; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        // Stopping only above max + 1 lets the magnitude of INT32_MIN, 2147483648, through until
        // the sign is applied. So "-2147483648" reads as INT32_MIN, while "2147483648" fails the
        // range check.
        if (value > max + 1) // keeps the sum far from overflow; range checked below
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value < min || value > max)
        return std::nullopt;
    return value;
}

int32_t readSigned32(const std::string& text)
{
    // Text that is not a number is written as 0.
    return static_cast<int32_t>(readDecimal(text, true, INT32_MIN, INT32_MAX).value_or(0));
}

uint32_t readUnsigned32(const std::string& text)
{
    // No minus sign is accepted for unsigned values, so "-1" gives 0.
    return static_cast<uint32_t>(readDecimal(text, false, 0, UINT32_MAX).value_or(0));
}

const std::string& childText(const ptree& node, const char* key)
{
    // The static empty string lets a missing child be returned by reference without a dangling
    // temporary.
    static const std::string empty;
    const auto child = node.get_child_optional(key);
    return child ? child->data() : empty;
}

constexpr std::string_view kStringType = "string";

// Width N of a "string<N>" TYPE. Only plain decimal digits up to
// kMaxBXmlStringWidth: a sign, blank or overflow would otherwise turn into a
// huge or wrapped width.
uint32_t stringWidth(const std::string& type)
{
    // This is reached only after isStringType, so the rest is never empty. "string32" and
    // "string032" both give 32, while "string 32" or "string+32" throws.
    const std::string_view rest = std::string_view(type).substr(kStringType.size());
    uint32_t width = 0;
    for (const char c : rest) {
        if (c < '0' || c > '9')
            throw boost::bad_lexical_cast(typeid(std::string), typeid(uint32_t));
        width = width * 10 + static_cast<uint32_t>(c - '0');
        if (width > kMaxBXmlStringWidth)
            throw boost::bad_lexical_cast(typeid(std::string), typeid(uint32_t));
    }
    return width;
}

bool isStringType(const std::string& type)
{
    // At least one character must follow "string", so a bare "string" is not a string type and
    // writes nothing.
    return type.size() > kStringType.size() && type.compare(0, kStringType.size(), kStringType) == 0;
}

// Bytes a DATA leaf's value takes, or nullopt for a TYPE that writes nothing.
std::optional<uint32_t> valueWidth(const std::string& type)
{
    if (type == "uint8")
        return 1;
    if (type == "uint16")
        return 2;
    if (type == "uint32")
        return 4;
    if (isStringType(type))
        return stringWidth(type);
    // Unknown types are skipped by the encoder and counted as 0 bytes by neededBytes.
    return std::nullopt;
}

void putLE(uint8_t* out, uint32_t value, uint32_t bytes)
{
    for (uint32_t i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Where to cut a UTF-8 text to at most `width` bytes without splitting a
// character. Only a cut that falls inside a well-formed sequence moves; any
// other text is cut at the width as before.
std::size_t utf8Cut(const std::string& text, std::size_t width)
{
    if (text.size() <= width)
        return text.size();
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t start = width;
    // Steps back over at most three continuation bytes, the most a UTF-8 character has after its
    // lead byte.
    while (start > 0 && width - start < 3 && (byte(start) & 0xC0) == 0x80)
        --start;
    if (start == width)
        return width; // the cut is at a character boundary
    const unsigned char lead = byte(start);
    std::size_t length = 0;
    if (lead >= 0xC0 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF7)
        length = 4;
    // The cut moves back only when a lead byte's sequence crosses the cut and is complete in the
    // text. "aé" (61 C3 A9) at width 2 backs up to 1, so only "a" is copied and the rest of the
    // field is zero-filled.
    if (length > width - start && start + length <= text.size()) {
        for (std::size_t i = start + 1; i < start + length; ++i)
            if ((byte(i) & 0xC0) != 0x80)
                return width;
        return start;
    }
    return width;
}

void writeValue(const std::string& type, uint32_t width, const std::string& value, bool utf8, uint8_t* out)
{
    if (type == "uint8" || type == "uint16") {
        // uint8 and uint16 values are read as signed 32-bit numbers and cut to their width, so
        // "-1" as uint8 writes FF and "300" writes 2C.
        putLE(out, static_cast<uint32_t>(readSigned32(value)), width);
        return;
    }
    if (type == "uint32") {
        putLE(out, readUnsigned32(value), 4);
        return;
    }
    // Without utf8 the text is converted to ISO-8859 first and cut bytewise. Either way the field
    // is zero-padded to its full width, with no terminator when the text fills it.
    const std::string text = utf8 ? value : Util::ConvertToISO8859(value);
    const std::size_t copied = utf8 ? utf8Cut(text, width) : std::min<std::size_t>(text.size(), width);
    std::memcpy(out, text.data(), copied);
    std::memset(out + copied, 0, width - copied);
}

void logUnknown(const std::string& name)
{
    TLOG_ERROR("Unknown node <%s> in bxml conversion tree", name.c_str());
}

} // namespace

BXmlNameTable::BXmlNameTable(const BXmlNameValue* rows, std::size_t count)
{
    // emplace keeps the first value of a repeated name.
    for (std::size_t i = 0; i < count; ++i)
        m_rows.emplace(rows[i].name, rows[i].value);
}

std::optional<int32_t> BXmlNameTable::find(std::string_view name) const
{
    const auto it = m_rows.find(name);
    if (it == m_rows.end())
        return std::nullopt;
    return it->second;
}

BXmlTagMapping::BXmlTagMapping() : BXmlNameTable(kTags, std::size(kTags)) {}

BXmlIdMapping::BXmlIdMapping() : BXmlNameTable(kIds, std::size(kIds)) {}

uint32_t BXmlConverter::convertTreeToBinary(const ptree& tree, uint8_t* buffer, uint32_t room, bool utf8,
                                            BXmlEncodeReport* report) const
{
    // room may not exceed kMaxBXmlRoom; a larger room throws an assertion before anything is
    // written.
    if (room > kMaxBXmlRoom)
        throw Tarvo::AssertException("BXmlConverter::convertTreeToBinary: room " + std::to_string(room) +
                                     " exceeds " + std::to_string(kMaxBXmlRoom));
    bool leftOut = false;
    // leftOut is shared by the whole recursion, so a cut at any depth is reported for the image.
    const uint32_t written = encodeNode(tree, buffer, room, utf8, leftOut);
    if (report) {
        report->contentLeftOut = leftOut;
        // A second walk only for an image that was cut: it costs nothing on
        // the normal path.
        report->bytesNeeded = leftOut ? neededBytes(tree) : written;
    }
    return written;
}

uint32_t BXmlConverter::encodeNode(const ptree& node, uint8_t* out, uint32_t room, bool utf8, bool& leftOut) const
{
    // A node whose text is an id name encodes as that 2-byte id only, and its children are not
    // looked at.
    if (const auto id = m_ids.find(node.data())) {
        if (room < 2) {
            leftOut = true;
            return 0;
        }
        putLE(out, static_cast<uint32_t>(*id), 2);
        return 2;
    }
    uint32_t w = 0;
    for (const auto& [key, child] : node) {
        if (key == "DATA") {
            const std::string& type = childText(child, "TYPE");
            const auto width = valueWidth(type);
            if (!width)
                continue;
            // room - w cannot wrap, because every write checks the space first and w never exceeds
            // room. A value that does not fit stops this node, and its later siblings are not
            // written.
            if (*width > room - w) {
                leftOut = true;
                break;
            }
            writeValue(type, *width, childText(child, "VALUE"), utf8, out + w);
            w += *width;
            continue;
        }
        const auto tag = m_tags.find(key);
        if (!tag) {
            logUnknown(key);
            continue;
        }
        // The 4 header bytes must fit before the child is encoded after them. The header is filled
        // in afterwards, once the content length k is known.
        if (room - w < 4) {
            leftOut = true;
            break;
        }
        // For example, a SPORT_MODE holding one uint16 DATA of 5 becomes 10 02 02 00 05 00: tag
        // 0x210, length 2, then the value.
        const uint32_t k = encodeNode(child, out + w + 4, room - w - 4, utf8, leftOut);
        putLE(out + w, static_cast<uint32_t>(*tag), 2);
        putLE(out + w + 2, k, 2);
        // After a cut inside the child, the walk at this level goes on. A later sibling that still
        // fits is written, and the cut child keeps its shorter length.
        w += 4 + k;
    }
    return w;
}

uint64_t BXmlConverter::neededBytes(const ptree& node) const
{
    // Mirrors encodeNode but without room checks or logging, and sums in 64 bits so that a large
    // tree cannot wrap.
    if (m_ids.contains(node.data()))
        return 2;
    uint64_t total = 0;
    for (const auto& [key, child] : node) {
        if (key == "DATA")
            total += valueWidth(childText(child, "TYPE")).value_or(0);
        else if (m_tags.contains(key))
            total += 4 + neededBytes(child);
    }
    return total;
}

void BXmlConverter::convertTreeToHardviewXml(ptree& node) const
{
    // Id nodes stay as they are, as in encodeNode.
    if (m_ids.contains(node.data()))
        return;
    std::string text;
    for (auto it = node.begin(); it != node.end(); ++it) {
        if (it->first != "DATA") {
            if (!m_tags.contains(it->first))
                logUnknown(it->first);
            else
                convertTreeToHardviewXml(it->second);
            continue;
        }
        const std::string& type = childText(it->second, "TYPE");
        const std::string& value = childText(it->second, "VALUE");
        std::string item;
        if (type == "uint8") {
            const uint32_t first = static_cast<uint32_t>(readSigned32(value));
            uint32_t second = 0;
            const auto next = std::next(it);
            // Two uint8 leaves in a row make one 16-bit number, with the first as the low byte: 3
            // then 1 gives 259. A lone uint8 gives its own value.
            if (next != node.end() && childText(next->second, "TYPE") == "uint8") {
                second = static_cast<uint32_t>(readSigned32(childText(next->second, "VALUE")));
                it = next;
            }
            item = std::to_string(((second << 8) | first) & 0xFFFF) + ";";
        } else if (type == "uint16") {
            // A uint16 is printed as read, without masking, so "-1" stays -1.
            item = std::to_string(readSigned32(value)) + ";";
        } else if (type == "uint32") {
            const uint32_t v = readUnsigned32(value);
            // A uint32 is split into its low and high 16-bit halves: 70000 gives "4464; 1;".
            item = std::to_string(v & 0xFFFF) + "; " + std::to_string(v >> 16) + ";";
        } else if (isStringType(type)) {
            // Strings are always converted to ISO-8859 and never cut here; the width only appears
            // in the label.
            item = "BXML_STRING_" + std::to_string(stringWidth(type)) + ":\"" + Util::ConvertToISO8859(value) +
                   "\";";
        }
        // Types with no text form add no item.
        if (item.empty())
            continue;
        if (!text.empty())
            text += ' ';
        text += item;
    }
    if (!text.empty()) {
        // Once there is any item, all of the node's children, tag children included, are replaced
        // by the joined text.
        node.clear();
        node.data() = text;
    }
}

} // namespace Corvane
} // namespace Vuduzudad
