// Format-2 node conversion: list steps, named converters, value maps and the
// generic typed value with arrays.
#include "Tarvo/Adapter/TreeAdapter.h"

#include "Tarvo/Adapter/ValueText.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/Sports.h"
#include "Tarvo/Common/Units.h"

#include <cmath>
#include <stdexcept>

using boost::property_tree::ptree;
using namespace Ridodu::ValueText;

namespace {

// Marks a list step inside a path. splitListStep cuts its three characters out of the path, and
// convertNode2 sends any path that holds it to listStep.
constexpr const char* kListStep = "[].";

// Built once, on first use, as a function-local static. Every list conversion then shares the same
// sport table instead of building one per node.
const Sports::SportType& sportTypes()
{
    static const Sports::SportType types;
    return types;
}

// Tells a node with empty data (which gives "") apart from a node that is absent (which gives
// nullopt). Callers use this to decide whether a default applies or nothing is written.
std::optional<std::string> textAt(const ptree& source, const std::string& path)
{
    boost::optional<const ptree&> node = source.get_child_optional(path);
    if (!node)
        return std::nullopt;
    return node->data();
}

// The rule's `key` attribute, used only in log lines. It is empty when the rule has no key.
std::string nodeKey(const ptree& attributes)
{
    return attributes.get<std::string>("key", "");
}

// The list step of a key: "Settings.Waypoints.Waypoint[].Name" has the list
// path "Settings.Waypoints", the item name "Waypoint" and the element path
// "Name".
struct ListStep {
    std::string listPath;
    std::string itemName;
    std::string elementPath;
};

// Only the first "[]." is split off. The element path keeps any later list step, so convertNode2
// meets it again when it recurses. "Waypoint[].Name" has no dot before the step and gives nullopt.
// Its list would sit at the root with no path above it.
std::optional<ListStep> splitListStep(const std::string& path)
{
    const std::size_t at = path.find(kListStep);
    if (at == std::string::npos)
        return std::nullopt;
    const std::string before = path.substr(0, at);
    const std::size_t dot = before.rfind('.');
    if (dot == std::string::npos)
        return std::nullopt;
    return ListStep{before.substr(0, dot), before.substr(dot + 1), path.substr(at + 3)};
}

// Forward, one element of the source list is picked by `index` and/or the `ref` field and value,
// and the node is converted from that element. Reverse, the node is converted into a fresh
// element, which is then merged into a matching list item or appended as a new one.
void listStep(ptree& target, const ptree& source, const ptree& node, bool reverse,
              const std::string& readPath, const std::string& writePath, const std::string& tag)
{
    const ptree& attributes = node.get_child("<xmlattr>");
    // The key carries the list step: the write path in reverse, the read path
    // forward. A list in the web side's path, or a list with no path above it,
    // has no meaning the conversion could give it.
    const std::string& keyPath = reverse ? writePath : readPath;
    if (keyPath.find(kListStep) == std::string::npos) {
        TLOG_ERROR("[%s] %s: list step in target %s of node %s is not supported, node skipped",
                   tag.c_str(), "convertNode2", (reverse ? readPath : writePath).c_str(),
                   nodeKey(attributes).c_str());
        return;
    }
    std::optional<ListStep> step = splitListStep(keyPath);
    if (!step) {
        TLOG_ERROR("[%s] %s: list step in %s has no list path, node skipped", tag.c_str(),
                   "convertNode2", keyPath.c_str());
        return;
    }

    try {
        // -1 means no `index` attribute. An index that does not parse in the int8 range drops the
        // node silently. Any other negative index never equals a position, which start at 0, so it
        // selects nothing.
        int index = -1;
        if (boost::optional<std::string> text = attributes.get_optional<std::string>("index")) {
            std::optional<int64_t> parsed = parseSigned(*text, INT8_MIN, INT8_MAX);
            if (!parsed)
                return;
            index = static_cast<int>(*parsed);
        }
        // Without a `ref` field every element matches. With one, an element matches only when its
        // text at that field equals the ref value exactly.
        const std::string refField = node.get<std::string>("ref.<xmlattr>.field", "");
        const std::string refValue = node.get<std::string>("ref.<xmlattr>.value", "");
        auto matchesRef = [&](const ptree& element) {
            return refField.empty() || element.get<std::string>(refField, "") == refValue;
        };

        if (!reverse) {
            boost::optional<const ptree&> list = source.get_child_optional(step->listPath);
            if (!list)
                return;
            const ptree* selected = nullptr;
            int position = 0;
            // Positions count every child of the list, whatever its name. With neither index nor
            // ref, the loop stops at once and nothing is selected. With an index, only the element
            // at that position is tried, and it is dropped if it fails the ref test.
            for (const auto& child : *list) {
                if (index == -1) {
                    if (refField.empty())
                        break;
                    if (matchesRef(child.second)) {
                        selected = &child.second;
                        break;
                    }
                } else if (position == index) {
                    if (matchesRef(child.second))
                        selected = &child.second;
                    break;
                }
                ++position;
            }
            if (selected)
                TreeAdapter::convertNode2(target, *selected, node, false, step->elementPath,
                                          writePath, tag);
            return;
        }

        // The element starts with the ref field when there is one. The conversion must then add
        // exactly one more top-level child. For example, ref Type=Home plus a written Name gives a
        // size of 2. An element that is empty or larger is not stored.
        ptree element;
        std::size_t expected = 1;
        if (!refField.empty()) {
            putText(element, refField, refValue);
            expected = 2;
        }
        TreeAdapter::convertNode2(element, source, node, true, readPath, step->elementPath, tag);
        if (element.size() != expected)
            return;
        // When the target has no list yet, a new list holding just this element is hung under the
        // parent of the list path. A one-step list path hangs it straight under the target.
        boost::optional<ptree&> list = target.get_child_optional(step->listPath);
        if (!list) {
            ptree holder;
            holder.push_back(ptree::value_type(step->itemName, element));
            ptree& parent = step->listPath.find('.') == std::string::npos
                                ? target
                                : forcePath(target, parentPath(step->listPath));
            parent.push_back(ptree::value_type(lastStep(step->listPath), holder));
            return;
        }
        // Selects the existing item to merge into. An item at the index that fails the ref test
        // ends the step without writing. Finding no item, including an index past the end or no
        // index and no ref, appends the element as a new item.
        ptree* match = nullptr;
        int position = 0;
        for (auto& child : *list) {
            if (index == -1) {
                if (refField.empty())
                    break;
                if (matchesRef(child.second)) {
                    match = &child.second;
                    break;
                }
            } else if (position == index) {
                if (!matchesRef(child.second))
                    return;
                match = &child.second;
                break;
            }
            ++position;
        }
        // Each child of the element, the ref field included, is written into the matched item by
        // putChild. Its other children stay.
        if (match) {
            for (const auto& child : element)
                putChild(*match, child.first, child.second);
            return;
        }
        list->push_back(ptree::value_type(step->itemName, element));
    } catch (...) {
        // A list step that fails writes nothing more; what it wrote stays.
    }
}

// Reverse, a year number becomes a date on 1 January. Forward, a date becomes a year, optionally
// passed through the unit and then clamped by `min` and `max`. Every failure writes nothing.
void yearConversion(ptree& target, const ptree& source, const ptree& attributes, bool reverse,
                    const std::string& readPath, const std::string& writePath)
{
    try {
        if (reverse) {
            std::optional<int64_t> year;
            if (std::optional<std::string> text = textAt(source, readPath))
                year = parseSigned(*text, INT16_MIN, INT16_MAX);
            if (!year) {
                boost::optional<std::string> fallback = attributes.get_optional<std::string>("default");
                if (!fallback)
                    return;
                year = parseSigned(*fallback, INT16_MIN, INT16_MAX);
                if (!year)
                    return;
            }
            putText(target, writePath,
                    Converters::yearToDate(static_cast<uint16_t>(static_cast<int16_t>(*year))));
            return;
        }
        // A missing source value reaches dateToYear as "", which throws. The catch below then
        // leaves the target untouched.
        uint16_t year = Converters::dateToYear(textAt(source, readPath).value_or(""));
        const std::string unit = attributes.get<std::string>("unit", "none");
        if (unit != "none") {
            Unit::UnitType u = Unit::TypeFromString(unit);
            double converted = Unit::Convert(u, Unit::InternalTypeForUnit(u), year);
            // The converted value must fit a uint16 before it is truncated. For example, 2020.7
            // becomes 2020, while NaN, a negative value or 65536 writes nothing.
            if (!std::isfinite(converted) || converted < 0 || converted >= 65536)
                return;
            year = static_cast<uint16_t>(std::trunc(converted));
        }
        if (boost::optional<std::string> text = attributes.get_optional<std::string>("min")) {
            std::optional<uint64_t> minimum = parseUnsigned(*text, UINT16_MAX);
            if (!minimum)
                return;
            // A year below the minimum is written as the minimum straight away, so `max` is not
            // checked for it. An unparsable `min` or `max` writes nothing at all.
            if (year < *minimum) {
                year = static_cast<uint16_t>(*minimum);
                putText(target, writePath, std::to_string(year));
                return;
            }
        }
        if (boost::optional<std::string> text = attributes.get_optional<std::string>("max")) {
            std::optional<uint64_t> maximum = parseUnsigned(*text, UINT16_MAX);
            if (!maximum)
                return;
            if (year > *maximum)
                year = static_cast<uint16_t>(*maximum);
        }
        putText(target, writePath, std::to_string(year));
    } catch (...) {
        // A date that is no date, a missing value, a unit error: no year.
    }
}

// Gives false when the read path is absent, so convertNode2 goes on to the value maps and the
// typed value. Forward, the sport id is written as a uint16, so an id of -1 would be written as
// 65535. Reverse, a non-numeric id throws ptree_bad_data, which convertNode2 does not catch.
bool activityMap(ptree& target, const ptree& source, bool reverse, const std::string& readPath,
                 const std::string& writePath)
{
    std::optional<std::string> text = textAt(source, readPath);
    if (!text)
        return false;
    if (!reverse) {
        const int32_t id = sportTypes().getActivityIdByStr(*text);
        putText(target, writePath, std::to_string(static_cast<uint16_t>(id)));
        return true;
    }
    std::optional<uint64_t> id = parseUnsigned(*text, UINT16_MAX);
    if (!id)
        throw boost::property_tree::ptree_bad_data("activity id is not a 16-bit number: " + *text,
                                                   *text);
    putText(target, writePath, sportTypes().getActivityStrById(static_cast<int32_t>(*id)));
    return true;
}

// The node's `value` entries: the first whose device-side (forward) or
// web-side (reverse) value equals the source value gives the written value.
bool mappedValue(ptree& target, const ptree& source, const ptree& node, bool reverse,
                 const std::string& readPath, const std::string& writePath, const std::string& tag)
{
    // An absent source value is reported as no match, so the caller falls through to setValue.
    if (!source.get_child_optional(readPath))
        return false;
    const ptree& attributes = node.get_child("<xmlattr>");
    const std::string key = nodeKey(attributes);
    const std::string nodeType = attributes.get<std::string>("type", "");
    for (const auto& child : node) {
        if (child.first != "value")
            continue;
        // A `value` without attributes is a broken rule, not a non-matching one.
        const ptree& entry = child.second.get_child("<xmlattr>");
        const std::string entryType = entry.get<std::string>("type", "string");
        // Forward, the source value is compared as the entry's type and written as the node's
        // type. Reverse, the node's type is compared and the entry's type is written.
        const std::string& from = reverse ? nodeType : entryType;
        const std::string& to = reverse ? entryType : nodeType;
        try {
            bool match = false;
            if (TreeAdapter::isNumeralType(from)) {
                // The comparison is exact double equality. In reverse, get may return the node's
                // `default` when the source text is unreadable, and a default can itself match an
                // entry.
                double value = TreeAdapter::get<double>(source, readPath, attributes, reverse);
                double expected = reverse ? TreeAdapter::getTargetValue<double>(entry)
                                          : TreeAdapter::getSourceValue<double>(entry);
                match = value == expected;
            } else if (from == "string") {
                std::string expected = reverse ? TreeAdapter::getTargetValue<std::string>(entry)
                                               : TreeAdapter::getSourceValue<std::string>(entry);
                // The string comparison reads the source text directly, with no default applied.
                match = source.get<std::string>(readPath) == expected;
            } else if (from == "bool") {
                uint8_t value = TreeAdapter::get<uint8_t>(source, readPath, attributes, reverse);
                uint8_t expected = reverse ? TreeAdapter::getTargetValue<uint8_t>(entry)
                                           : TreeAdapter::getSourceValue<uint8_t>(entry);
                match = value == expected;
            } else {
                TLOG_ERROR("[%s] %s: unknown (from) type %s for node %s", tag.c_str(),
                           "convertMappedValue", from.c_str(), key.c_str());
                // An entry with an unknown compare type is logged and skipped, and the search goes
                // on. An unknown written type, by contrast, ends the search with false.
                continue;
            }
            if (!match)
                continue;

            if (TreeAdapter::isNumeralType(to)) {
                double value = reverse ? TreeAdapter::getSourceValue<double>(entry)
                                       : TreeAdapter::getTargetValue<double>(entry);
                // The mapped number still passes through convertValue with rounding. The node's
                // converter, unit and limits therefore apply to it, as they would to a read value.
                TreeAdapter::put(target, writePath,
                                 TreeAdapter::convertValue(value, attributes, reverse, true));
            } else if (to == "string") {
                putText(target, writePath,
                        reverse ? TreeAdapter::getSourceValue<std::string>(entry)
                                : TreeAdapter::getTargetValue<std::string>(entry));
            } else if (to == "bool") {
                uint8_t value = reverse ? TreeAdapter::getSourceValue<uint8_t>(entry)
                                        : TreeAdapter::getTargetValue<uint8_t>(entry);
                // Any non-zero mapped value is written as 1, so 5 becomes 1 before convertValue.
                value = value != 0 ? 1 : 0;
                TreeAdapter::put(target, writePath,
                                 TreeAdapter::convertValue(value, attributes, reverse));
            } else {
                TLOG_ERROR("[%s] %s: unknown (to) type %s for node %s", tag.c_str(),
                           "convertMappedValue", to.c_str(), key.c_str());
                return false;
            }
            // An entry missing its `source` or `target` attribute, or holding an unreadable value,
            // is skipped by the catches below. The next entry is then tried.
            return true;
        } catch (const NotFoundException&) {
        } catch (const boost::property_tree::ptree_error&) {
        }
    }
    // Returning false after this log line makes convertNode2 write the value through setValue
    // instead.
    TLOG_INFO("[%s] %s: No matching map value in node %s", tag.c_str(), "convertMappedValue",
              key.c_str());
    return false;
}

} // namespace

// The dispatch order matters. A list step comes first, so converters and maps apply to the list
// element once the recursion reaches it. Next come the named converters, then the value map, and
// finally the typed value. A NotFoundException from setValue skips the node. Other data tree
// errors propagate to the caller.
void TreeAdapter::convertNode2(ptree& target, const ptree& source, const ptree& node, bool reverse,
                               const std::string& readPath, const std::string& writePath,
                               const std::string& tag)
{
    if (readPath.find(kListStep) != std::string::npos ||
        writePath.find(kListStep) != std::string::npos) {
        listStep(target, source, node, reverse, readPath, writePath, tag);
        return;
    }
    const ptree& attributes = node.get_child("<xmlattr>");
    const std::string converter = attributes.get<std::string>("converter", "none");
    if (converter == "dateYear") {
        yearConversion(target, source, attributes, reverse, readPath, writePath);
        return;
    }
    // Applied in both directions. An absent read path makes source.get throw ptree_bad_path out of
    // convertNode2.
    if (converter == "dateOnly") {
        putText(target, writePath, Converters::dateOnly(source.get<std::string>(readPath)));
        return;
    }
    if (converter == "listOfLists") {
        if (source.get_child_optional(readPath))
            Converters::listOfLists(target, source, node, reverse, readPath, writePath, tag);
        return;
    }
    // When activityMap finds no value, conversion carries on as if no converter were named.
    if (converter == "activityMap" && activityMap(target, source, reverse, readPath, writePath))
        return;
    if (node.find("value") != node.not_found() &&
        mappedValue(target, source, node, reverse, readPath, writePath, tag))
        return;
    try {
        setValue(target, source, node, attributes, readPath, writePath, reverse, false, tag);
    } catch (const NotFoundException&) {
    }
}

// `append` adds a new node at the write key instead of overwriting the first one. The array branch
// uses it so that repeated items survive.
void TreeAdapter::setValue(ptree& target, const ptree& source, const ptree& ruleNode,
                           const ptree& attributes, const std::string& readKey,
                           const std::string& writeKey, bool reverse, bool append,
                           const std::string& tag)
{
    const std::string type = attributes.get<std::string>("type", "");
    if (type == "bool") {
        // Any non-zero read value becomes 1 before conversion.
        uint8_t value = get<uint8_t>(source, readKey, attributes, reverse) != 0 ? 1 : 0;
        put(target, writeKey, convertValue(value, attributes, reverse), append);
    } else if (isNumeralType(type)) {
        double value = get<double>(source, readKey, attributes, reverse);
        put(target, writeKey, convertValue(value, attributes, reverse, true), append);
    } else if (type == "string") {
        // A present node with empty data is written as "". Only a forward conversion falls back to
        // `default`, and with no value at all the string throws NotFoundException.
        std::string text;
        if (std::optional<std::string> found = textAt(source, readKey))
            text = *found;
        else if (!reverse && attributes.get_child_optional("default"))
            text = attributes.get<std::string>("default");
        else
            throw NotFoundException();
        if (append)
            addText(target, writeKey, text);
        else
            putText(target, writeKey, text);
    } else if (type == "array") {
        // An absent source list writes nothing. A rule without `listItem` attributes throws
        // ptree_bad_path.
        boost::optional<const ptree&> list = source.get_child_optional(readKey);
        if (!list)
            return;
        const ptree& item = ruleNode.get_child("listItem.<xmlattr>");
        const std::string deviceName = item.get<std::string>("key", "");
        const std::string webName = item.get<std::string>("target", "");
        const std::string& fromName = reverse ? webName : deviceName;
        const std::string& toName = reverse ? deviceName : webName;
        // Each child named after the listItem's side is wrapped alone in a one-entry tree.
        // setValue then reads it with the listItem's attributes and appends it under the other
        // side's name. For example, two `Day` children become two appended items, and children
        // with other names are skipped.
        ptree& elements = replaceWithEmpty(target, writeKey);
        for (const auto& child : *list) {
            if (child.first != fromName)
                continue;
            ptree single;
            single.push_back(ptree::value_type(fromName, ptree(child.second.data())));
            setValue(elements, single, ruleNode, item, fromName, toName, reverse, true, tag);
        }
    } else {
        // Reading `key` here without a default throws ptree_bad_path when the rule has none.
        TLOG_ERROR("[%s] %s: unknown type %s for node %s", tag.c_str(), "setValue", type.c_str(),
                   attributes.get<std::string>("key").c_str());
    }
}

namespace Converters {

namespace {

// Names are matched lowercase, either in full or by their first three letters. "may" is the same
// both ways, and an abbreviation such as "sept" does not match.
const char* const kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                               "july",    "august",   "september", "october", "november", "december"};

// Gives 0 for no month. Numbers are accepted only in 1..12 and written with digits alone, so "0"
// gives 0. "13" fails the parse, is then tried as a name, and also gives 0. Only ASCII letters are
// lowercased.
int monthNumber(const std::string& text)
{
    if (std::optional<uint64_t> number = parseUnsigned(text, 12)) {
        if (*number >= 1 && text.find_first_not_of("0123456789") == std::string::npos)
            return static_cast<int>(*number);
        return 0;
    }
    std::string lower;
    for (char c : text)
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (int i = 0; i < 12; ++i) {
        const std::string name = kMonths[i];
        if (lower == name || lower == name.substr(0, 3))
            return i + 1;
    }
    return 0;
}

bool isLeap(int year)
{
    // The Gregorian rule: 2000 and 2024 are leap years, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

} // namespace

uint16_t dateToYear(const std::string& text)
{
    // Runs of separators yield no empty fields, so "2020--03--05" still gives three fields. A
    // trailing time such as " 10:00" adds a fourth field and is rejected.
    std::vector<std::string> fields;
    std::string current;
    for (char c : text) {
        if (c == '-' || c == '/' || c == '.' || c == ',' || c == ' ') {
            if (!current.empty())
                fields.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        fields.push_back(current);
    if (fields.size() != 3)
        throw std::invalid_argument("not a date: " + text);
    auto digitsOnly = [](const std::string& field) {
        // The limit of nine digits keeps std::stoi from overflowing. Digits-only fields also
        // reject a glued time, as in "05T10:00".
        return !field.empty() && field.size() <= 9 &&
               field.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digitsOnly(fields[0]) || !digitsOnly(fields[2]))
        throw std::invalid_argument("not a date: " + text);
    const int year = std::stoi(fields[0]);
    const int month = monthNumber(fields[1]);
    const int day = std::stoi(fields[2]);
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The year must come first. "12 Mar 2021" reads 12 as the year and is rejected as below 1400.
    if (year < 1400 || year > 10000 || month == 0 || day < 1)
        throw std::invalid_argument("not a date: " + text);
    // The day is checked against the month's length. "2020/Feb/29" gives 2020, while "2019-02-29"
    // throws.
    const int days = kDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0);
    if (day > days)
        throw std::invalid_argument("not a date: " + text);
    return static_cast<uint16_t>(year);
}

std::string yearToDate(uint16_t year)
{
    if (year < 1400 || year > 10000)
        return "1900-01-01";
    char text[16];
    // Years of 1400..9999 give four digits. 10000 gives "10000-01-01", which still fits the
    // buffer.
    std::snprintf(text, sizeof text, "%04u-01-01", static_cast<unsigned>(year));
    return text;
}

std::string dateOnly(const std::string& text)
{
    // Text without a "T" comes back whole, because npos as the length takes the rest of the
    // string. For example, "2021-03-04T12:00:00Z" gives "2021-03-04".
    return text.substr(0, text.find('T'));
}

} // namespace Converters
