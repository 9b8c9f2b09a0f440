/*
 * Converts between a device tree and the web-side tree by the node rules of one tree adapter, in
 * either direction. The constructor classifies each node child once into a PlainRule. When every
 * rule is a one-step, unchanged mapping with distinct targets and the format is empty, it also
 * marks the adapter for direct JSON. convert walks the node children in order and pairs the n-th
 * with the n-th PlainRule. It dispatches each one to convertFormat2, convertPlain or convertNode.
 * Numeric values pass through convertValue for clamping, invert or complement, and unit
 * conversion, and put writes them back as text.
 */
#include "Tarvo/Adapter/TreeAdapter.h"

#include "Tarvo/Adapter/JSONAdapter.h"

#include "Tarvo/Adapter/ValueText.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/Units.h"

#include <algorithm>
#include <cmath>
#include <set>

using boost::property_tree::ptree;
using namespace Ridodu::ValueText;

namespace {

// A malformed number in a rule (a `default`, `min`, `max` or `decimals` that
// is not one) is an error of the definitions, not of the converted data: it
// ends the conversion like the data tree's own errors.
[[noreturn]] void badRuleNumber(const ptree& attributes, const char* attribute)
{
    // A missing attribute gives an empty text in the message.
    const std::string text = attributes.get<std::string>(attribute, "");
    throw boost::property_tree::ptree_bad_data(
        std::string("rule attribute \"") + attribute + "\" is not a number: " + text, text);
}

// Accepts 0 to 255 only. For example, "256" or "-1" throws bad data, while a missing attribute
// throws the bad-path error from get.
uint8_t ruleUInt8(const ptree& attributes, const char* attribute)
{
    std::optional<uint64_t> value = parseUnsigned(attributes.get<std::string>(attribute), 0xFF);
    if (!value)
        badRuleNumber(attributes, attribute);
    return static_cast<uint8_t>(*value);
}

double ruleDouble(const ptree& attributes, const char* attribute)
{
    std::optional<double> value = parseDouble(attributes.get<std::string>(attribute));
    if (!value)
        badRuleNumber(attributes, attribute);
    return *value;
}

// Returns null when the path is not there.
const ptree* nodeAt(const ptree& source, const std::string& path)
{
    // A one-step path is a plain key lookup; the general walk parses the
    // path first.
    if (!path.empty() && path.find('.') == std::string::npos) {
        const auto it = source.find(path);
        return it == source.not_found() ? nullptr : &it->second;
    }
    boost::optional<const ptree&> node = source.get_child_optional(path);
    return node ? &*node : nullptr;
}

// A node that is present but empty gives an empty string, which is kept apart from a missing node.
std::optional<std::string> textAt(const ptree& source, const std::string& path)
{
    if (const ptree* node = nodeAt(source, path))
        return node->data();
    return std::nullopt;
}

// The value of `node` (nullptr: not there), or the rule's `default` when the
// value is missing or unreadable; nothing when there is neither. A sample
// converted by the move rules misses most of them, so this is the common case
// and costs no throw.
std::optional<uint8_t> uint8OrDefault(const ptree* node, const ptree& attributes)
{
    // An unreadable value falls back like a missing one. For example, "300" with default "1" gives
    // 1, because 300 is above 255.
    if (node != nullptr)
        if (std::optional<uint64_t> value = parseUnsigned(node->data(), 0xFF))
            return static_cast<uint8_t>(*value);
    // A default that is present but is not a number throws bad data rather than being skipped.
    if (!attributes.get_child_optional("default"))
        return std::nullopt;
    // Reverse and forward alike: the default as written. convertValue, which
    // the caller applies to every value it reads, passes it exactly once.
    return ruleUInt8(attributes, "default");
}

// For example, "abc" with no default gives nothing, and the caller then skips the node.
std::optional<double> doubleOrDefault(const ptree* node, const ptree& attributes)
{
    if (node != nullptr)
        if (std::optional<double> value = parseDouble(node->data()))
            return value;
    if (!attributes.get_child_optional("default"))
        return std::nullopt;
    return ruleDouble(attributes, "default");
}

Unit::UnitType unitOf(const std::string& name)
{
    return Unit::TypeFromString(name);
}

} // namespace

TreeAdapter::TreeAdapter(std::string name, ptree rules, std::string format)
    : m_name(std::move(name)), m_rules(std::move(rules)), m_format(std::move(format))
{
    // One PlainRule is stored for every node child, including the non-plain ones, so that convert
    // can find a child's rule by its position.
    for (const auto& child : m_rules) {
        if (child.first != "node")
            continue;
        PlainRule rule;
        const auto found = child.second.find("<xmlattr>");
        if (found != child.second.not_found()) {
            const ptree& attributes = found->second;
            const auto target = attributes.get_optional<std::string>("target");
            const auto type = attributes.get_optional<std::string>("type");
            // Only rules with both a target and a type of bool, string or one of the numeral types
            // take the fast path; the others keep plain false and go through convertNode.
            if (target && type && (*type == "bool" || *type == "string" || isNumeralType(*type))) {
                rule.plain = true;
                rule.type = *type;
                rule.target = *target;
                rule.key = attributes.get<std::string>("key", "");
                rule.kind = *type == "bool" ? PlainRule::BOOL
                                            : *type == "string" ? PlainRule::STRING : PlainRule::NUMBER;
                rule.hasDefault = attributes.get_child_optional("default").has_value();
                const std::string converter = attributes.get<std::string>("converter", "none");
                // With no converter, unit, min or max, convertValue would give back its input
                // unchanged, so convertPlain can skip it.
                rule.unchanged = converter != "invert" && converter != "complement" &&
                                 attributes.get<std::string>("unit", "none") == "none" &&
                                 !attributes.get_child_optional("min") && !attributes.get_child_optional("max");
            }
        }
        m_plainRules.push_back(std::move(rule));
    }

    std::set<std::string> targets;
    m_jsonDirect = m_format.empty();
    for (const PlainRule& rule : m_plainRules) {
        const auto oneStep = [](const std::string& path) {
            return !path.empty() && path.find('.') == std::string::npos;
        };
        // One failing rule turns off direct JSON for the whole adapter. For example, two rules
        // with target "a", or a key "x.y", turn it off.
        if (!rule.plain || !rule.unchanged || rule.hasDefault || !oneStep(rule.key) || !oneStep(rule.target) ||
            !targets.insert(rule.target).second)
            m_jsonDirect = false;
    }
    for (std::size_t i = 0; i < m_plainRules.size(); ++i)
        m_rulesByKey[m_plainRules[i].key].push_back(i);
    if (m_jsonDirect) {
        for (std::size_t i = 0; i < m_plainRules.size(); ++i) {
            m_targetOrder.push_back(i);
            // The serialized target with its colon, ready to begin a JSON member.
            m_plainRules[i].member = Ridodu::JSONAdapter::serialize(m_plainRules[i].target) + ":";
        }
        std::sort(m_targetOrder.begin(), m_targetOrder.end(),
                  [this](std::size_t a, std::size_t b) { return m_plainRules[a].target < m_plainRules[b].target; });
    }
}

void TreeAdapter::convert(ptree& target, const ptree& source, bool reverse,
                          const std::string& tag) const
{
    // A format other than empty or "2" converts nothing.
    if (!m_format.empty() && m_format != "2")
        return;
    std::size_t index = 0;
    for (const auto& child : m_rules) {
        if (child.first != "node")
            continue;
        // The index advances once per node child, in the same order as in the constructor, so the
        // rule belongs to this child.
        const PlainRule& rule = m_plainRules[index++];
        if (!m_format.empty())
            convertFormat2(target, source, child.second, reverse, tag);
        else if (rule.plain)
            convertPlain(target, source, child.second, rule, reverse);
        else
            convertNode(target, source, child.second, reverse, tag);
    }
}

void TreeAdapter::convertPlain(ptree& target, const ptree& source, const ptree& node, const PlainRule& rule,
                               bool reverse) const
{
    // The same steps as convertNode, with the rule's attributes read once.
    static const std::string missing = kMissingValue;
    const std::string* readPath;
    const std::string* writePath;
    if (!rule.key.empty()) {
        readPath = reverse ? &rule.target : &rule.key;
        writePath = reverse ? &rule.key : &rule.target;
    } else {
        // A keyless rule only writes its default, and only in the forward direction.
        if (reverse || !rule.hasDefault)
            return;
        readPath = &missing;
        writePath = &rule.target;
    }
    const ptree* value = nodeAt(source, *readPath);
    // In reverse, a missing source skips the node; forward, a missing source proceeds only when
    // there is a default.
    if (value == nullptr && (reverse || !rule.hasDefault))
        return;
    if (rule.kind == PlainRule::STRING) {
        // A missing source skips the node, in both directions.
        if (value != nullptr)
            putText(target, *writePath, value->data());
        return;
    }
    // The constructor marked this rule plain only after finding its attributes, so the find cannot
    // fail here.
    const ptree& attributes = node.find("<xmlattr>")->second;
    if (rule.kind == PlainRule::BOOL) {
        if (std::optional<uint8_t> read = uint8OrDefault(value, attributes)) {
            // Any nonzero value from 1 to 255 becomes 1; for example, "7" gives 1.
            const uint8_t flag = *read != 0 ? 1 : 0;
            put(target, *writePath, rule.unchanged ? flag : convertValue(flag, attributes, reverse));
        }
        return;
    }
    if (std::optional<double> read = doubleOrDefault(value, attributes))
        put(target, *writePath, rule.unchanged ? *read : convertValue(*read, attributes, reverse, false));
}

void TreeAdapter::convertNode(ptree& target, const ptree& source, const ptree& node, bool reverse,
                              const std::string& tag) const
{
    // A node without attributes or without target throws the data tree's bad-path error.
    const ptree& attributes = node.get_child("<xmlattr>");
    const std::string targetPath = attributes.get<std::string>("target");
    boost::optional<std::string> type = attributes.get_optional<std::string>("type");
    if (!type) {
        TLOG_ERROR("[%s] %s: Type missing for target key %s", tag.c_str(), "convertNode",
                   targetPath.c_str());
        return;
    }
    const std::string key = attributes.get<std::string>("key", "");
    std::string readPath;
    std::string writePath;
    if (!key.empty()) {
        readPath = reverse ? targetPath : key;
        writePath = reverse ? key : targetPath;
        // In reverse, a missing source returns here, so a default applies only to a value that is
        // present but unreadable.
        if (reverse && !source.get_child_optional(readPath))
            return;
    } else {
        if (reverse || !attributes.get_child_optional("default"))
            return;
        readPath = kMissingValue;
        writePath = targetPath;
    }

    // A value that is neither there nor defaulted skips the node.
    if (*type == "bool") {
        if (std::optional<uint8_t> value = uint8OrDefault(nodeAt(source, readPath), attributes))
            put(target, writePath, convertValue(uint8_t(*value != 0 ? 1 : 0), attributes, reverse));
    } else if (isNumeralType(*type)) {
        if (std::optional<double> value = doubleOrDefault(nodeAt(source, readPath), attributes))
            put(target, writePath, convertValue(*value, attributes, reverse, false));
    } else if (*type == "string") {
        // A missing source skips the node, in both directions.
        if (std::optional<std::string> text = textAt(source, readPath))
            putText(target, writePath, *text);
    } else {
        TLOG_ERROR("[%s] %s: Unknown type %s for node %s", tag.c_str(), "convertNode",
                   type->c_str(), attributes.get<std::string>("key").c_str());
    }
}

// Picks the read and write paths like convertNode, checking only that a type is present;
// convertNode2 does the conversion.
void TreeAdapter::convertFormat2(ptree& target, const ptree& source, const ptree& node,
                                 bool reverse, const std::string& tag) const
{
    const ptree& attributes = node.get_child("<xmlattr>");
    const std::string targetPath = attributes.get<std::string>("target");
    if (!attributes.get_child_optional("type")) {
        TLOG_ERROR("[%s] %s: Type missing for target key %s", tag.c_str(), "convertNode2",
                   targetPath.c_str());
        return;
    }
    const std::string key = attributes.get<std::string>("key", "");
    if (!key.empty()) {
        const std::string& readPath = reverse ? targetPath : key;
        const std::string& writePath = reverse ? key : targetPath;
        if (reverse && !source.get_child_optional(readPath))
            return;
        convertNode2(target, source, node, reverse, readPath, writePath, tag);
        return;
    }
    if (reverse || !attributes.get_child_optional("default"))
        return;
    convertNode2(target, source, node, reverse, kMissingValue, targetPath, tag);
}

// Throws NotFoundException when there is neither a readable value nor a default; the last argument
// is unused.
template <>
uint8_t TreeAdapter::get<uint8_t>(const ptree& source, const std::string& path,
                                  const ptree& attributes, bool)
{
    if (std::optional<uint8_t> value = uint8OrDefault(nodeAt(source, path), attributes))
        return *value;
    throw NotFoundException();
}

template <>
double TreeAdapter::get<double>(const ptree& source, const std::string& path,
                                const ptree& attributes, bool)
{
    if (std::optional<double> value = doubleOrDefault(nodeAt(source, path), attributes))
        return *value;
    throw NotFoundException();
}

// min is checked before max. For example, with min 10 and max 5, the value 3 gives 10.
uint8_t TreeAdapter::fixValueMinMax(uint8_t value, const ptree& attributes)
{
    if (attributes.get_child_optional("min")) {
        uint8_t minimum = ruleUInt8(attributes, "min");
        if (value < minimum)
            return minimum;
    }
    if (attributes.get_child_optional("max")) {
        uint8_t maximum = ruleUInt8(attributes, "max");
        if (value > maximum)
            return maximum;
    }
    return value;
}

double TreeAdapter::fixValueMinMax(double value, const ptree& attributes)
{
    if (attributes.get_child_optional("min")) {
        double minimum = ruleDouble(attributes, "min");
        if (value < minimum)
            return minimum;
    }
    if (attributes.get_child_optional("max")) {
        double maximum = ruleDouble(attributes, "max");
        if (value > maximum)
            return maximum;
    }
    return value;
}

// In reverse, the incoming web value is clamped first; forward, the result is clamped last.
uint8_t TreeAdapter::convertValue(uint8_t value, const ptree& attributes, bool reverse)
{
    const std::string converter = attributes.get<std::string>("converter", "none");
    const std::string unit = attributes.get<std::string>("unit", "none");
    if (reverse)
        value = fixValueMinMax(value, attributes);
    if (converter == "invert")
        value = value == 0 ? 1 : 0;
    else if (converter == "complement")
        value = static_cast<uint8_t>(-value);
    if (unit != "none") {
        Unit::UnitType u = unitOf(unit);
        Unit::UnitType internal = Unit::InternalTypeForUnit(u);
        double converted = reverse ? Unit::Convert(internal, u, value) : Unit::Convert(u, internal, value);
        // Truncated toward zero; the low eight bits are kept.
        std::optional<int64_t> whole;
        if (std::isfinite(converted))
            whole = roundToInt64(std::trunc(converted));
        // For example, 12.9 becomes 12, while -1.5 becomes -1 and then 255. A non-finite result,
        // or one that roundToInt64 rejects, becomes 0.
        value = whole ? static_cast<uint8_t>(*whole & 0xFF) : 0;
    }
    if (!reverse)
        value = fixValueMinMax(value, attributes);
    return value;
}

double TreeAdapter::convertValue(double value, const ptree& attributes, bool reverse, bool round)
{
    const std::string converter = attributes.get<std::string>("converter", "none");
    const std::string unit = attributes.get<std::string>("unit", "none");
    if (reverse)
        value = fixValueMinMax(value, attributes);
    if (converter == "invert")
        value = value == 0 ? 1 : 0;
    else if (converter == "complement")
        value = value != 0 ? -value : 0;
    if (unit != "none") {
        Unit::UnitType u = unitOf(unit);
        Unit::UnitType internal = Unit::InternalTypeForUnit(u);
        value = reverse ? Unit::Convert(internal, u, value) : Unit::Convert(u, internal, value);
    }
    // Rounding happens only forward, and only when round is set.
    if (!reverse && round) {
        // Left at -1, and also when decimals is negative, no decimal rounding is done; integer
        // types then fall to whole-number rounding.
        int decimals = -1;
        if (attributes.get_child_optional("decimals")) {
            std::optional<int64_t> parsed =
                parseSigned(attributes.get<std::string>("decimals"), INT8_MIN, INT8_MAX);
            if (!parsed)
                badRuleNumber(attributes, "decimals");
            decimals = static_cast<int>(*parsed);
        }
        if (decimals >= 0) {
            // For example, decimals 2 turns 3.14159 into 314.159, then 314, then 3.14. A scaled
            // value that overflows is left unrounded.
            const double scale = std::pow(10.0, decimals);
            const double scaled = value * scale;
            if (std::isfinite(scaled))
                value = std::round(scaled) / scale;
        } else if (attributes.get<std::string>("type", "").find("int") != std::string::npos) {
            // Through 64 bits: the same whole number as a 32-bit rounding for
            // every value that fits there, and large "uint32" values survive.
            // Beyond 2^63 a double holds whole numbers only anyway.
            std::optional<int64_t> whole;
            if (std::isfinite(value) && std::fabs(value) < 9223372036854775807.0)
                whole = static_cast<int64_t>(value >= 0 ? value + 0.5 : value - 0.5);
            if (whole)
                value = static_cast<double>(*whole);
        }
    }
    if (!reverse)
        value = fixValueMinMax(value, attributes);
    return value;
}

void TreeAdapter::put(ptree& target, const std::string& path, uint8_t value, bool append)
{
    // Written as an unsigned decimal, so 255 becomes "255"; append selects addText over putText.
    const std::string text = std::to_string(static_cast<unsigned>(value));
    if (append)
        addText(target, path, text);
    else
        putText(target, path, text);
}

void TreeAdapter::put(ptree& target, const std::string& path, double value, bool append)
{
    const std::string text = formatDouble17(value);
    if (append)
        addText(target, path, text);
    else
        putText(target, path, text);
}

// An exact, case-sensitive match; for example, "UINT8" or "int64" is not numeral.
bool TreeAdapter::isNumeralType(const std::string& type)
{
    static const char* const kNumeric[] = {"uint8", "uint16", "uint32", "int8",
                                           "int16", "int32",  "float",  "double"};
    for (const char* name : kNumeric)
        if (type == name)
            return true;
    return false;
}

template <>
std::string TreeAdapter::getSourceValue<std::string>(const ptree& attributes)
{
    boost::optional<std::string> text = attributes.get_optional<std::string>("source");
    if (!text)
        throw NotFoundException();
    return *text;
}

template <>
std::string TreeAdapter::getTargetValue<std::string>(const ptree& attributes)
{
    boost::optional<std::string> text = attributes.get_optional<std::string>("target");
    if (!text)
        throw NotFoundException();
    return *text;
}

template <>
uint8_t TreeAdapter::getSourceValue<uint8_t>(const ptree& attributes)
{
    // A value above 255, or text that is not a number, also throws NotFoundException, so callers
    // cannot tell it from a missing attribute.
    std::optional<uint64_t> value = parseUnsigned(getSourceValue<std::string>(attributes), 0xFF);
    if (!value)
        throw NotFoundException();
    return static_cast<uint8_t>(*value);
}

template <>
uint8_t TreeAdapter::getTargetValue<uint8_t>(const ptree& attributes)
{
    std::optional<uint64_t> value = parseUnsigned(getTargetValue<std::string>(attributes), 0xFF);
    if (!value)
        throw NotFoundException();
    return static_cast<uint8_t>(*value);
}

template <>
double TreeAdapter::getSourceValue<double>(const ptree& attributes)
{
    // Text that is not a number throws NotFoundException, the same as a missing source attribute.
    std::optional<double> value = parseDouble(getSourceValue<std::string>(attributes));
    if (!value)
        throw NotFoundException();
    return *value;
}

template <>
double TreeAdapter::getTargetValue<double>(const ptree& attributes)
{
    std::optional<double> value = parseDouble(getTargetValue<std::string>(attributes));
    if (!value)
        throw NotFoundException();
    return *value;
}
