/*
 * Builds the DEVICE_CUSTOM device tree from a device's data tree and encodes it into the
 * fixed-size image buffer. convertTreeToDevice resets the per-conversion state, walks custom modes
 * first and sport modes second, then calls convertDeviceTreeToBinary. That order matters because
 * each sport mode's "exercise" is resolved through customModeIndex, which only the custom-mode
 * walk fills. Every value becomes a DATA leaf through appendData or Leaves. Since only TYPE and
 * VALUE reach the image, the order in which leaves are appended is the byte layout the device
 * reads. Device options, tested by presence, decide which leaves and displays are written.
 */
#include "Tarvo/Device/Dravik/Corvane/CorvaneCustomMode.h"

#include "Tarvo/Common/DebugDump.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DizEndDevice.h"
#include "Tarvo/Device/Dravik/Corvane/BXmlConverter.h"
#include "Tarvo/Device/Dravik/Corvane/CustomModeValues.h"
#include "Tarvo/Device/Dravik/DravikDevice.h"

#include <boost/property_tree/exceptions.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <typeinfo>

namespace Vuduzudad {
namespace Corvane {

using namespace CustomModeValues;
using Tree = CorvaneCustomModeConverter::Tree;

std::atomic<bool> addDeveloperDebugDisplays{false};

void activateDeveloperDebugDisplays()
{
    addDeveloperDebugDisplays = true;
}

namespace {

// The leaf is appended after the record's existing children, with index and value stored as given;
// the encoder later reads only its TYPE and VALUE.
void appendData(Tree& record, int index, const std::string& leafName, const char* type, const std::string& value)
{
    Tree leaf;
    leaf.put("INDEX", index);
    leaf.put("NAME", leafName);
    leaf.put("TYPE", type);
    leaf.put("VALUE", value);
    record.push_back({"DATA", leaf});
}

// Appends leaves with INDEX counting from 0 without gaps.
class Leaves {
public:
    // Holds a reference, so the record must outlive this helper; each record gets its own Leaves,
    // which makes INDEX restart at 0 per record.
    explicit Leaves(Tree& record) : m_record(record) {}
    void add(const std::string& leafName, const char* type, const std::string& value)
    {
        appendData(m_record, m_next++, leafName, type, value);
    }
    // Numbers are stored as decimal text, so a hardware mask of 0x0102 becomes the VALUE "258".
    void add(const std::string& leafName, const char* type, int64_t value)
    {
        add(leafName, type, std::to_string(value));
    }

private:
    Tree& m_record;
    int m_next = 0;
};

// A number the walk cannot do without: the data tree's bad-data error, as its
// own typed reading would raise, when the text is no number in range.
int64_t requiredInteger(const Tree& node, int64_t min, int64_t max, const char* typeName)
{
    // The thrown error copies the form of the data tree's own conversion error and carries the
    // offending text as its data, so callers meet one error type for a bad number.
    if (const auto value = readInteger(node.data(), min, max))
        return *value;
    throw boost::property_tree::ptree_bad_data(
        std::string("conversion of data to type \"") + typeName + "\" failed", node.data());
}

} // namespace

// The image is value-initialized, so its bytes are zero until a conversion writes them.
CorvaneCustomModeConverter::CorvaneCustomModeConverter(DizEndDevice* device_, std::string name_)
    : image(new uint8_t[kCustomModeImageSize]()), device(device_), name(std::move(name_))
{
}

CorvaneCustomModeConverter::~CorvaneCustomModeConverter() = default;

bool CorvaneCustomModeConverter::convertTreeToDevice(const Tree& tree)
{
    // Clearing all three makes a converter reusable. A second call starts from an empty device
    // tree, an empty id map and mode position 0 instead of appending to the previous result.
    customModeIndex.clear();
    deviceTree.clear();
    m_modesConverted = 0;
    // Written with put before any mode, so EXERCISE_MODES exists first. Each mode's add_child then
    // finds this same EXERCISE_MODES and appends after the type leaf, which keeps the type as its
    // first child.
    deviceTree.put("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_TYPE", "MT_EXERCISE");
    // An absent model or version falls back to empty text or "0.0.0". The result picks the
    // 64-character name elements below and is handed to the encoder to keep strings in UTF-8.
    useUtf8 = DravikDevice::supportsUtf8Encoding(tree.get<std::string>("device.model", ""),
                                                 tree.get<std::string>("device.version.software", "0.0.0"));
    convertSubTreeCustomMode(tree.get_child("custom_modes"), deviceTree, nullptr);
    // Runs after the custom modes because each sport mode's "exercise" is looked up in
    // customModeIndex; sport modes themselves are optional.
    if (const auto sportModes = tree.get_child_optional("sport_modes"))
        convertSubTreeSportMode(*sportModes, deviceTree);
    return convertDeviceTreeToBinary();
}

bool CorvaneCustomModeConverter::convertSubTreeCustomMode(const Tree& input, Tree& output, const Tree* settings)
{
    static const char* const kOperation = "convertSubTreeCustomMode";
    // Recursive: a custom_mode node is walked again with its own settings child, and a displays
    // node with the settings passed down. Keys of any other name are skipped at every level.
    for (const auto& [key, child] : input) {
        Tree element;
        if (key == "custom_mode") {
            const auto modeSettings = child.get_child_optional("settings");
            convertSubTreeCustomMode(child, element, modeSettings ? &*modeSettings : nullptr);
            if (device && device->hasOption("custommodeconfig.ruleconfig")) {
                TLOG_DEBUG("[%s] %s Adding custommodeconfig.ruleconfig", name.c_str(), kOperation);
                // The download writes no "rulelist" for a web mode without
                // displayed rules: that mode simply has none.
                if (const auto rules = child.get_child_optional("rulelist")) {
                    // Created at the first "rule" child only, so a rulelist with no rule entries
                    // leaves no empty EXERCISE_MODES_RULES group in the mode.
                    Tree* rulesElement = nullptr;
                    for (const auto& [ruleKey, rule] : *rules) {
                        if (ruleKey != "rule")
                            continue;
                        // A rule without an index gets -1, which createCustomModeRuleConf turns
                        // into RULEIDX 0 with USERULE and LOGRULE both 0.
                        const auto index =
                            static_cast<int32_t>(integerAt(rule, "index", INT32_MIN, INT32_MAX, -1));
                        const bool logged = booleanAt(rule, "logged", true);
                        // The download writes "displayed"; older trees say "shown".
                        const bool shown = rule.get_child_optional("shown") ? booleanAt(rule, "shown", true)
                                                                            : booleanAt(rule, "displayed", true);
                        Tree ruleElement;
                        createCustomModeRuleConf(ruleElement, index, logged, shown);
                        if (!rulesElement)
                            rulesElement = &element.push_back({"EXERCISE_MODES_RULES", Tree()})->second;
                        rulesElement->push_back({"EXERCISE_MODES_RULE", ruleElement});
                    }
                }
            }
            // The mode's position, also when an id repeats (the id then
            // names its last mode).
            const auto id = static_cast<uint32_t>(integerAt(child, "settings.custommodeid", 0, UINT32_MAX, 0));
            // Positions count every custom_mode of this conversion in walk order. For modes with
            // ids 7, 3 and 7, the map ends as 3 -> 1 and 7 -> 2.
            customModeIndex[id] = static_cast<uint16_t>(m_modesConverted++);
            output.add_child("DEVICE_CUSTOM.EXERCISE_MODES.EXERCISE_MODES_MODE", element);
        } else if (key == "settings") {
            convertSubTreeCustomModeSettings(child, element);
            output.push_back({useUtf8 ? "EXERCISE_MODES_SETTING_NAME_LEN64" : "EXERCISE_MODES_SETTING", element});
        } else if (key == "displays") {
            // The developer display is pushed before the recursion, so it comes ahead of the
            // user's displays, which in turn come ahead of the fixed displays appended below.
            if (addDeveloperDebugDisplays) {
                Tree developer;
                createCustomModeDeveloperDisplay(developer);
                element.push_back({"EXERCISE_MODES_DISPLAY", developer});
            }
            convertSubTreeCustomMode(child, element, settings);
            if (settings) {
                const auto activity = integerAt(*settings, "activityid", 0, UINT16_MAX, 0);
                TLOG_TRACE("[%s] %s mode %s is activity type %d", name.c_str(), kOperation,
                           settings->get<std::string>("name", "").c_str(), static_cast<int>(activity));
                // Activity id 6 gets the swimming selection unless the device has
                // legacy.no_swimming; with no device at all, the swimming selection is used.
                if (activity == 6 && !(device && device->hasOption("legacy.no_swimming")))
                    addCustomModeFixedDisplaysForSwimming(element);
                else
                    addCustomModeFixedDisplays(element);
            } else {
                // A displays group of a mode without a settings child gets the standard selection.
                addCustomModeFixedDisplays(element);
            }
            output.push_back({"EXERCISE_MODES_DISPLAYS", element});
        } else if (key == "display") {
            convertSubTreeCustomModeDisplaysDisplay(child, element);
            output.push_back({"EXERCISE_MODES_DISPLAY", element});
        }
    }
    return true;
}

bool CorvaneCustomModeConverter::convertSubTreeSportMode(const Tree& input, Tree& output)
{
    for (const auto& [key, child] : input) {
        Tree element;
        if (key == "sport_mode") {
            convertSubTreeSportMode(child, element);
            output.add_child("DEVICE_CUSTOM.SPORT_MODES.SPORT_MODE", element);
        } else if (key == "name") {
            // The element name and string width follow useUtf8: 64 characters when true, 24
            // otherwise. The text itself is passed through unchanged.
            const char* elementName = useUtf8 ? "SPORT_MODE_SETTING_NAME_LEN64" : "SPORT_MODE_SETTING_NAME";
            appendData(element, 0, elementName, useUtf8 ? "string64" : "string24", child.data());
            output.push_back({elementName, element});
        } else if (key == "activityid") {
            // Custom-mode settings fall back to defaults, but a sport mode's activity id must be a
            // number from 0 to 65535, or the whole conversion throws.
            const auto activity = requiredInteger(child, 0, UINT16_MAX, "unsigned short");
            appendData(element, 0, "SPORT_MODE_ACTIVITY_ID", "uint16", std::to_string(activity));
            output.push_back({"SPORT_MODE_ACTIVITY_ID", element});
        } else if (key == "exercise") {
            const auto id = static_cast<uint32_t>(requiredInteger(child, 0, UINT32_MAX, "unsigned int"));
            const auto found = customModeIndex.find(id);
            // An exercise that names no converted mode is logged and dropped. The sport mode is
            // still written, only without this SPORT_MODE_EXERCISE element.
            if (found == customModeIndex.end()) {
                TLOG_ERROR("[%s] %s: CustomModeId %u not found", name.c_str(), "convertSubTreeSportMode", id);
                continue;
            }
            // The device gets the mode's position, not its id. With modes 7 and 3 converted in
            // that order, exercise 3 is written as 1.
            appendData(element, 0, "SPORT_MODE_EXERCISE", "uint16", std::to_string(found->second));
            output.push_back({"SPORT_MODE_EXERCISE", element});
        }
    }
    return true;
}

bool CorvaneCustomModeConverter::createCustomModeRuleConf(Tree& output, int32_t index, bool logged, bool shown)
{
    const bool valid = index >= 0;
    // An index above 65535 keeps only its low 16 bits through the cast, so 70000 becomes 4464.
    appendData(output, 0, "RULEIDX", "uint16", std::to_string(valid ? static_cast<uint16_t>(index) : 0));
    appendData(output, 1, "USERULE", "uint16", valid && shown ? "1" : "0");
    appendData(output, 2, "LOGRULE", "uint16", valid && logged ? "1" : "0");
    return true;
}

bool CorvaneCustomModeConverter::convertDeviceTreeToBinary()
{
    // The tables are built anew for each image and live only for this call, which covers the
    // converter's references to them.
    const BXmlTagMapping tags;
    const BXmlIdMapping ids;
    const BXmlConverter converter(tags, ids);
    BXmlEncodeReport report;
    const uint32_t written =
        converter.convertTreeToBinary(deviceTree, image.get(), kCustomModeImageSize, useUtf8, &report);
    // imageLength drops to 0 even though the buffer already holds the partial bytes, so a caller
    // that reads imageLength takes nothing.
    if (report.contentLeftOut) {
        // The encoder stops at the buffer's end and leaves a well-formed but
        // cut image; a device must not receive modes without their displays.
        imageLength = 0;
        TLOG_ERROR("[%s] %s: exercise configuration needs %llu bytes, max %u bytes", name.c_str(),
                   "convertDeviceTreeToBinary", static_cast<unsigned long long>(report.bytesNeeded),
                   kCustomModeImageSize);
        return false;
    }
    imageLength = static_cast<int32_t>(written);
    if (exportHardviewXml) {
        // The hardview rewrite works in place, so it runs on a copy; deviceTree stays the tree the
        // image was built from.
        Tree copy = deviceTree;
        converter.convertTreeToHardviewXml(copy);
        // The file is truncated on every successful conversion, so it holds the last image built
        // while the switch is on.
        std::ofstream file("hardview.xml", std::ios::out | std::ios::trunc);
        Util::streamDumpTree(file, copy);
    }
    return true;
}

bool CorvaneCustomModeConverter::convertSubTreeCustomModeSettings(const Tree& settings, Tree& record)
{
    static const char* const kOperation = "convertSubTreeCustomModeSettings";
    // Options count by presence only; with no device, every option reads as absent.
    const auto has = [&](const char* option) { return device && device->hasOption(option); };
    const auto text = [&](const char* path, const char* fallback) {
        return textAt(settings, path).value_or(fallback);
    };
    const auto number = [&](const char* path, int64_t min, int64_t max, int64_t fallback) {
        return integerAt(settings, path, min, max, fallback);
    };

    // Derived values first, in the order the log line expects.
    const int64_t autolapUse = number("autolap.use", INT32_MIN, INT32_MAX, 0);
    // The distance is read only while autolap is in use; otherwise AUTOLAP is written as 0,
    // whatever distance the settings hold.
    const int64_t autolapDistance = autolapUse != 0 ? number("autolap.distance", INT32_MIN, INT32_MAX, 0) : 0;
    const int64_t hrUse = number("hrlimits.use", INT32_MIN, INT32_MAX, 0);
    int64_t hrLow = 0;
    int64_t hrHigh = 0;
    // Limits are read when either the settings use them or the device has the option; a missing
    // low or high then gets the fallback 255. With neither, both fields are 0.
    if (hrUse != 0 || has("custommodeconfig.usehrlimits")) {
        hrLow = number("hrlimits.low", INT32_MIN, INT32_MAX, 255);
        hrHigh = number("hrlimits.high", INT32_MIN, INT32_MAX, 255);
        TLOG_DEBUG("[%s] %s: Adding custommodeconfig.usehrlimits", name.c_str(), kOperation);
    }
    static const struct {
        const char* key;
        uint16_t bit;
    } kHardware[] = {
        {"usehw.hrbelt", 0x0001},    {"usehw.pods", 0x0002},      {"usehw.accelerometer", 0x0004},
        {"usehw.powerpod", 0x0040},  {"usehw.cadencepod", 0x0080}, {"usehw.footpod", 0x0100},
        {"usehw.bikepod1", 0x0800},  {"usehw.bikepod2", 0x1000},  {"usehw.bikepod3", 0x2000},
    };
    uint16_t hardware = 0;
    // Example: a footpod alone sets 0x0100, and the step below adds 0x0002, so USEHW is 0x0102.
    for (const auto& hw : kHardware)
        if (booleanAt(settings, hw.key, false))
            hardware |= hw.bit;
    if (hardware != 0)
        hardware |= 0x0002; // any pod or sensor in use means "pods" to the device
    const int autostart = booleanAt(settings, "autostart.use", false) ? 1 : 0;
    const int64_t autopauseMinutes = number("autopause.minutes", 0, 255, 0);
    int64_t autopauseSpeed = 0;
    // The speed is scaled by 100, truncated and wrapped into 16 bits, so "2.5" gives 250 and
    // "1.239" gives 123. Absent or unreadable text leaves 0.
    if (const auto speedText = textAt(settings, "autopause.speed"))
        if (const auto speed = readFraction(*speedText))
            autopauseSpeed = static_cast<int64_t>(std::fmod(std::trunc(double(*speed) * 100.0), 65536.0)) & 0xFFFF;

    // Leaves are written in exactly this order with INDEX 0, 1, 2 and so on. Only TYPE and VALUE
    // reach the image, so reordering or skipping a leaf moves every later field the device reads.
    Leaves leaves(record);
    leaves.add("EXERCISENAME", useUtf8 ? "string64" : "string16", text("name", "Default"));
    leaves.add("ACTIVITYID", "uint16", text("activityid", "0"));
    if (has("custommodeconfig.custommodeid")) {
        // The firmware reads the id from the low field alone and takes the
        // high field as reserved: it is written 0 whatever the id. An id that
        // does not fit 16 bits reaches the device cut to its low half, which
        // may name another mode; that is reported, not papered over.
        const std::string id = text("custommodeid", "0");
        if (const auto numeric = readInteger(id, 0, UINT32_MAX); numeric && *numeric > 0xFFFF)
            TLOG_ERROR("[%s] %s: custom mode id %s does not fit the device's 16-bit field", name.c_str(), kOperation,
                       id.c_str());
        leaves.add("CMIDLOW", "uint16", id);
        leaves.add("CMIDHIGH", "uint16", 0);
    }
    leaves.add("USEHW", "uint16", hardware);
    leaves.add("ALTIBAROMODE", "uint16", text("altibaromode", "2"));
    leaves.add("GPSPOWERMODE", "uint16", text("gpsinterval", "1"));
    leaves.add("RECORDINGINTERVAL", "uint16", text("recordinginterval", "1"));
    leaves.add("AUTOLAP", "uint16", autolapDistance);
    leaves.add("HRHIGH", "uint16", hrHigh);
    leaves.add("HRLOW", "uint16", hrLow);
    if (has("custommodeconfig.usehrlimits"))
        leaves.add("HRLIMITSUSE", "uint16", hrUse);

    // With the interval timer option, AUTOSTART is always 0 and AUTOPAUSE carries the scaled
    // speed. Without it, AUTOPAUSE carries minutes, so the same leaf name holds different units
    // depending on the device.
    if (has("custommodeconfig.intervaltimer")) {
        leaves.add("AUTOSTART", "uint16", 0);
        leaves.add("AUTOPAUSE", "uint16", autopauseSpeed);
        if (has("custommodeconfig.autoscrolling"))
            leaves.add("AUTOSCROLLING", "uint16", number("autoscrolling", 0, 65535, 0));
        leaves.add("INT_TIMER_FLAGS", "uint16", booleanAt(settings, "intervaltimer.use", false) ? 1 : 0);
        leaves.add("INT_TIMER_COUNT", "uint16", number("intervaltimer.repetitions", 0, 65535, 0));
        // Each of the three intervals writes the same six leaf names. The names serve only as
        // labels; by their TYPEs, each interval takes 1+1+2+2+2+4 = 12 value bytes in order.
        for (int n = 1; n <= 3; ++n) {
            int64_t time = 0;
            int64_t distance = 0;
            int type = 0;
            if (const auto interval = settings.get_child_optional("intervaltimer.interval" + std::to_string(n))) {
                time = integerAt(*interval, "time", 0, 65535, 0);
                distance = integerAt(*interval, "distance", 0, 65535, 0);
                // A nonzero time makes the interval time-based, with the time as its length;
                // otherwise the distance is the length. A missing interval writes all zeros.
                type = time != 0 ? 1 : 0;
                TLOG_TRACE("[%s] %s: found interval %d (%d s, %d m, type %d)", name.c_str(), kOperation, n - 1,
                           static_cast<int>(time), static_cast<int>(distance), type);
            }
            leaves.add("INT_TIMER_1_FLAGS", "uint8", 0);
            leaves.add("INT_TIMER_1_TYPE", "uint8", type);
            leaves.add("INT_TIMER_1_MAXLIMIT", "uint16", 0);
            leaves.add("INT_TIMER_1_MINLIMIT", "uint16", 0);
            leaves.add("INT_TIMER_1_PADDING", "uint16", 0);
            leaves.add("INT_TIMER_1_LEN", "uint32", type == 1 ? time : distance);
        }
    } else {
        leaves.add("INTERVALTIMER1", "uint16", 0);
        leaves.add("INTERVALTIMER2", "uint16", 0);
        leaves.add("INTERVALTIMER3", "uint16", 0);
        if (has("custommodeconfig.autostart"))
            leaves.add("AUTOSTART", "uint16", autostart);
        if (has("custommodeconfig.autopause"))
            leaves.add("AUTOPAUSE", "uint16", autopauseMinutes);
    }

    if (has("custommodeconfig.displaymode")) {
        // The fallback 255 is passed for a missing backlight or invert setting, while the
        // navigation selection falls back to 0.
        leaves.add("BACKLIGHT_MODE", "uint16", number("displaymode.backlightmode", 0, 65535, 255));
        leaves.add("DISPLAY_INVERT", "uint16", number("displaymode.displayinvert", 0, 65535, 255));
        if (has("custommodeconfig.navigationselection"))
            leaves.add("NAVIGATION_SELECTION", "uint16", number("navigationselection", 0, 255, 0));
    }
    return true;
}

std::ostream& operator<<(std::ostream& out, const CorvaneCustomModeConverter& converter)
{
    out << "CUSTOM MODE TREE IN DEVICE FORMAT: ------------------------------" << std::endl;
    Util::streamDumpTree(out, converter.deviceTree);
    out << "CUSTOM MODE TREE IN BINARY XML FORMAT: --------------------------" << std::endl;
    const uint32_t length =
        static_cast<uint32_t>(std::max<int32_t>(0, std::min<int32_t>(converter.imageLength, kCustomModeImageSize)));
    Util::streamDumpHex(out, converter.image.get(), length, 0);
    out << std::string(65, '-') << std::endl;
    return out;
}

} // namespace Corvane
} // namespace Vuduzudad
