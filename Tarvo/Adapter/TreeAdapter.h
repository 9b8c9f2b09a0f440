#pragma once

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

// A node has no value to convert: its source is missing or unreadable and no
// default stands in. The node conversions catch it and skip the node.
class NotFoundException : public std::exception {
public:
    const char* what() const noexcept override { return "no value for the node"; }
};

// One named rule set of the service adapter definitions: converts between a
// device tree and a web-service tree. Forward (reverse false) reads the rules'
// `key` paths in the source and writes their `target` paths; reverse the
// other way round. A `format` of "" selects the default node rules, "2" the
// extended ones (list steps, named converters, value maps, arrays, lists of
// lists); any other format converts nothing.
//
// Immutable once built; conversions take no lock, so several threads may
// convert with one adapter into different target trees.
//
// The tag starts the conversion's log lines. Callers pass the masked form of
// the user's e-mail address, never the address itself.
class TreeAdapter {
public:
    using ptree = boost::property_tree::ptree;

    // The path a source tree never holds: a forward node without `key` reads
    // it, so that its `default` applies.
    static constexpr const char* kMissingValue = "___missing_value";

    TreeAdapter(std::string name, ptree rules, std::string format);
    virtual ~TreeAdapter() = default;

    const std::string& name() const { return m_name; }
    const std::string& format() const { return m_format; }
    // The whole `tree` element: its attributes and its `node` children.
    const ptree& rules() const { return m_rules; }

    // Applies every `node` rule in document order. Values already written stay
    // when a rule raises: a `node` without attributes or `target` (the data
    // tree's bad-path error), a unit pair without conversion
    // (Tarvo::TarvoException), a malformed format-2 rule.
    void convert(ptree& target, const ptree& source, bool reverse, const std::string& tag) const;
    // Forward conversion straight to the JSON object that convert followed
    // by JSONAdapter::convert by these rules (nulls left out) gives, without
    // the tree between them: for a move's thousands of samples. Only for
    // rules where the two agree by construction: default-format value rules
    // from one-step keys to distinct one-step targets, without defaults,
    // converters, units or limits. Gives false and leaves `out` alone for any
    // other rules; the caller then takes the two steps.
    bool convertToJson(nlohmann::json& out, const ptree& source) const;
    // The members of the object convertToJson gives, written as JSON text
    // (without braces) straight into `out` in the order of their names, and
    // with `extra` (when not null) a member of that name, written by
    // `writeExtra`, in its place among them (it replaces a rule's member of
    // the same name). Returns the number of members; -1, writing nothing,
    // where convertToJson gives false.
    int appendJsonMembers(std::string& out, const ptree& source, const std::string* extra,
                          const std::function<void(std::string&)>& writeExtra) const;

    // --- Typed value rules, shared by both formats and the list converters.
    // `attributes` is a rule's attribute set (`type`, `default`, `converter`,
    // `unit`, `min`, `max`, `decimals`).

    // The value at `path`. Reverse with a `default`: the value when readable,
    // else the default. Otherwise the readable value, or forward the default;
    // NotFoundException when there is neither. The default is returned as it
    // is written: the caller's convertValue passes it once, like any value.
    template <typename T>
    static T get(const ptree& source, const std::string& path, const ptree& attributes, bool reverse);

    // Reverse clamps first; then the converter ("invert", "complement") and
    // the unit (forward from the unit's internal unit to `unit`, reverse back);
    // forward with `round`: `decimals` places, or whole numbers for types
    // whose name holds "int"; forward clamps last.
    static uint8_t convertValue(uint8_t value, const ptree& attributes, bool reverse);
    static double convertValue(double value, const ptree& attributes, bool reverse, bool round);
    static uint8_t fixValueMinMax(uint8_t value, const ptree& attributes);
    static double fixValueMinMax(double value, const ptree& attributes);
    // Write the value as text at `path` (put overwrites the first node there,
    // append adds a new one). Doubles with 17 significant digits.
    static void put(ptree& target, const std::string& path, uint8_t value, bool append = false);
    static void put(ptree& target, const std::string& path, double value, bool append = false);
    static bool isNumeralType(const std::string& type);

    // --- Format 2.

    // Converts one node from the read path of `source` to the write path of
    // `target`.
    static void convertNode2(ptree& target, const ptree& source, const ptree& node, bool reverse,
                             const std::string& readPath, const std::string& writePath,
                             const std::string& tag);
    // Converts one typed value ("bool", the numeric types, "string", "array"
    // through the rule node's `listItem`).
    static void setValue(ptree& target, const ptree& source, const ptree& ruleNode,
                         const ptree& attributes, const std::string& readKey,
                         const std::string& writeKey, bool reverse, bool append,
                         const std::string& tag);
    // The `source` or `target` attribute of a value map entry (std::string,
    // uint8_t or double); NotFoundException when missing or unreadable.
    template <typename T>
    static T getSourceValue(const ptree& attributes);
    template <typename T>
    static T getTargetValue(const ptree& attributes);

private:
    void convertNode(ptree& target, const ptree& source, const ptree& node, bool reverse,
                     const std::string& tag) const;
    void convertFormat2(ptree& target, const ptree& source, const ptree& node, bool reverse,
                        const std::string& tag) const;

    // A default-format rule read once when the adapter is built: a move
    // converts every sample with the same rules, and reading the attributes
    // again for each sample costs more than the values themselves. A rule
    // whose attributes are incomplete or unusual is not plain and takes the
    // general path, which reports it as before.
    struct PlainRule {
        bool plain = false;
        std::string target;
        std::string key;
        enum Kind { BOOL, NUMBER, STRING } kind = STRING;
        bool hasDefault = false;
        // No converter, unit, min or max: a value passes unchanged.
        bool unchanged = false;
        std::string type;
        // For convertToJson's rules: the target as a JSON member name with
        // its ':'.
        std::string member;
    };
    void convertPlain(ptree& target, const ptree& source, const ptree& node, const PlainRule& rule,
                      bool reverse) const;
    // The value of each plain rule in `source` (null where it has none),
    // into `values`, one per rule, all null on entry.
    void findPlainValues(const ptree& source, const ptree** values) const;
    // What convertToJson makes of one rule's value; null for none.
    static nlohmann::json plainJsonValue(const PlainRule& rule, const ptree& node);

    std::string m_name;
    ptree m_rules;
    std::string m_format;
    // One entry per `node` child of m_rules, in order.
    std::vector<PlainRule> m_plainRules;
    // Every rule suits convertToJson.
    bool m_jsonDirect = false;
    // The plain rules of each key, so convertToJson finds a sample's values
    // in one pass over its children instead of one search per rule.
    std::unordered_map<std::string, std::vector<std::size_t>> m_rulesByKey;
    // The plain rules in the order of their targets.
    std::vector<std::size_t> m_targetOrder;
};

template <>
uint8_t TreeAdapter::get<uint8_t>(const ptree&, const std::string&, const ptree&, bool);
template <>
double TreeAdapter::get<double>(const ptree&, const std::string&, const ptree&, bool);
template <>
std::string TreeAdapter::getSourceValue<std::string>(const ptree&);
template <>
uint8_t TreeAdapter::getSourceValue<uint8_t>(const ptree&);
template <>
double TreeAdapter::getSourceValue<double>(const ptree&);
template <>
std::string TreeAdapter::getTargetValue<std::string>(const ptree&);
template <>
uint8_t TreeAdapter::getTargetValue<uint8_t>(const ptree&);
template <>
double TreeAdapter::getTargetValue<double>(const ptree&);

namespace Converters {

// The year of a date written year, month, day (separated by "-", "/", ".",
// "," or blanks; the month as a number or an English name or abbreviation).
// Throws std::invalid_argument for anything else, a time part included.
uint16_t dateToYear(const std::string& text);
// 1 January of the year ("1980-01-01"); "1900-01-01" outside 1400..10000.
std::string yearToDate(uint16_t year);
// The text before the first "T".
std::string dateOnly(const std::string& text);

// A table of rows on the device side (repeated rows holding repeated items)
// against an array of arrays on the web side, by the node's `keyList` and
// `fieldMatch` rules. Data tree errors end the table with an ERROR line and
// keep the rows already written.
void listOfLists(boost::property_tree::ptree& target, const boost::property_tree::ptree& source,
                 const boost::property_tree::ptree& node, bool reverse,
                 const std::string& readPath, const std::string& writePath,
                 const std::string& tag);

namespace Helpers {
// The row of `list` named `rowName` that the node's `fieldMatch` rules name
// for the row index; null when none does.
const boost::property_tree::ptree* getMatchingListNode(const boost::property_tree::ptree& node,
                                                       const boost::property_tree::ptree& list,
                                                       const std::string& rowName, int rowIndex);
boost::property_tree::ptree* getMatchingListNode(const boost::property_tree::ptree& node,
                                                 boost::property_tree::ptree& list,
                                                 const std::string& rowName, int rowIndex);
} // namespace Helpers

} // namespace Converters
