// Tables: device rows holding repeated items against the web side's array of
// arrays.
#include "Tarvo/Adapter/TreeAdapter.h"

#include "Tarvo/Adapter/ValueText.h"
#include "Tarvo/Common/Logging.h"

using boost::property_tree::ptree;
using namespace Ridodu::ValueText;

namespace {

// The keyList attributes of one rule node, held as a pointer into that node, so the node must
// outlive the rule; the item path is split into the steps above the items and the name the items
// carry.
struct ItemRule {
    const ptree* attributes;
    std::string type;
    std::string containerPath; // inside one device row; empty: the row itself
    std::string itemName;
};

// A rule without keyList, or a keyList without an item attribute, throws the data tree's bad-path
// error, which listOfLists catches and logs; a missing type becomes empty and is then treated as
// numeric by mergeRows.
ItemRule itemRule(const ptree& node)
{
    ItemRule rule;
    rule.attributes = &node.get_child("keyList.<xmlattr>");
    const std::string item = rule.attributes->get<std::string>("item");
    rule.type = rule.attributes->get<std::string>("type", "");
    rule.containerPath = parentPath(item);
    rule.itemName = lastStep(item);
    return rule;
}

// With at least one fieldMatch child, rows are paired by the value of a named field instead of by
// position.
bool hasFieldMatch(const ptree& node)
{
    return node.find("fieldMatch") != node.not_found();
}

// A template so that one body serves the const and the mutable list. It collects a field name and
// the value listed for rowIndex from the fieldMatch children. It then returns the first child
// named rowName whose child of that name holds that value. It returns null when either is empty or
// no row has the value.
template <typename Tree>
Tree* matchingRow(const ptree& node, Tree& list, const std::string& rowName, int rowIndex)
{
    std::string matchName;
    std::string matchValue;
    for (const auto& rule : node) {
        if (rule.first != "fieldMatch")
            continue;
        matchName = rule.second.get<std::string>("<xmlattr>.name", "");
        if (matchName.empty())
            continue;
        for (const auto& field : rule.second) {
            if (field.first != "field")
                continue;
            boost::optional<std::string> index = field.second.get_optional<std::string>("<xmlattr>.index");
            if (!index)
                continue;
            // An index attribute that does not parse as a signed 32-bit number never matches.
            std::optional<int64_t> parsed = parseSigned(*index, INT32_MIN, INT32_MAX);
            if (parsed && *parsed == rowIndex) {
                matchValue = field.second.get<std::string>("<xmlattr>.value", "");
                // The first field listed for the index wins within one fieldMatch.
                break;
            }
        }
    }
    // A row index with no listed value yields null, which is what ends buildList2D's fieldMatch
    // loop.
    if (matchName.empty() || matchValue.empty())
        return nullptr;
    for (auto& child : list)
        if (child.first == rowName && child.second.template get<std::string>(matchName, "") == matchValue)
            return &child.second;
    return nullptr;
}

// One table row: every item of the device row, converted by the keyList
// rules, as one more child named with the write leaf.
void buildList1D(ptree& table, const ptree& items, const ItemRule& rule, const ptree& node,
                 const std::string& writeLeaf)
{
    // The row is appended before any item is looked at, so a device row without matching items
    // still gives an empty table row.
    ptree& row = table.push_back(ptree::value_type(writeLeaf, ptree()))->second;
    for (const auto& item : items) {
        if (item.first != rule.itemName)
            continue;
        // Each item is wrapped in a one-child tree so that setValue finds it by itemName and
        // applies the keyList attributes to it.
        ptree single;
        single.push_back(ptree::value_type(rule.itemName, ptree(item.second.data())));
        TreeAdapter::setValue(row, single, node, *rule.attributes, rule.itemName, writeLeaf, false,
                              true, "");
    }
}

// Forward direction: device rows under readPath become rows of a table at writePath. With a
// one-step readPath, the rows are looked for among the children of that same node, under the same
// name.
void buildList2D(ptree& target, const ptree& source, const ptree& node, const ItemRule& rule,
                 const std::string& readPath, const std::string& writePath)
{
    const std::string readLeaf = lastStep(readPath);
    const std::string rowParentPath = readPath.find('.') == std::string::npos ? readPath : parentPath(readPath);
    // This runs before the target is touched, so a missing source path throws with the target
    // still unchanged.
    const ptree& rowParent = source.get_child(rowParentPath);
    const std::string writeLeaf = lastStep(writePath);
    ptree& table = replaceWithEmpty(target, writePath);

    // Rows are taken for index 0, 1, 2, and so on, until the first index with no matching row.
    // Rows never listed in a fieldMatch are not written.
    if (hasFieldMatch(node)) {
        for (int index = 0;; ++index) {
            const ptree* row = Converters::Helpers::getMatchingListNode(node, rowParent, readLeaf, index);
            if (!row)
                break;
            // Here a matched row without the item container throws, while the positional loop
            // below skips such a row.
            const ptree& items = rule.containerPath.empty() ? *row : row->get_child(rule.containerPath);
            buildList1D(table, items, rule, node, writeLeaf);
        }
        return;
    }
    // Without fieldMatch, every row named readLeaf is written, in document order.
    for (const auto& row : rowParent) {
        if (row.first != readLeaf)
            continue;
        if (rule.containerPath.empty()) {
            buildList1D(table, row.second, rule, node, writeLeaf);
        } else if (boost::optional<const ptree&> items = row.second.get_child_optional(rule.containerPath)) {
            buildList1D(table, *items, rule, node, writeLeaf);
        }
    }
}

// Reverse direction: each web row named readLeaf updates a device row or appends one. The cursor
// pairs the n-th web row with an existing row when there is no fieldMatch.
void mergeRows(ptree& target, const ptree& source, const ptree& node, const ItemRule& rule,
               const std::string& readPath, const std::string& writePath)
{
    const std::string readLeaf = lastStep(readPath);
    // A write path without "." names rows directly under the target's root.
    const bool atRoot = writePath.find('.') == std::string::npos;
    const std::string leaf = lastStep(writePath);
    ptree& container = atRoot ? target : forcePath(target, parentPath(writePath));
    const ptree& webRows = source.get_child(readPath);

    // The cursor starts at the first existing child named leaf; it then moves one child per web
    // row.
    auto cursor = container.begin();
    while (cursor != container.end() && cursor->first != leaf)
        ++cursor;
    // Counts only the web rows named readLeaf, so the first one has index 0, the number that
    // fieldMatch indexes are compared with.
    int index = -1;
    for (const auto& webRow : webRows) {
        if (webRow.first != readLeaf)
            continue;
        ++index;
        ptree* row = nullptr;
        if (hasFieldMatch(node))
            row = Converters::Helpers::getMatchingListNode(node, container, leaf, index);
        else if (cursor != container.end())
            row = &cursor->second;

        ptree* items = nullptr;
        // When no device row pairs with this web row, a new row is appended and its item container
        // is created empty.
        if (!row) {
            row = &container.push_back(ptree::value_type(leaf, ptree()))->second;
            items = rule.containerPath.empty() ? row : &forcePath(*row, rule.containerPath);
        } else {
            items = rule.containerPath.empty() ? row : &forcePath(*row, rule.containerPath);
            // On an existing row, the old items of that name are erased so that the web items
            // replace them, while the row's other children stay.
            items->erase(rule.itemName);
        }

        // The field value listed for this index is written into the row, so that a new row carries
        // the key a later match looks for.
        for (const auto& match : node) {
            if (match.first != "fieldMatch")
                continue;
            const std::string name = match.second.get<std::string>("<xmlattr>.name", "");
            if (name.empty())
                continue;
            for (const auto& field : match.second) {
                if (field.first != "field")
                    continue;
                boost::optional<std::string> fieldIndex =
                    field.second.get_optional<std::string>("<xmlattr>.index");
                std::optional<int64_t> parsed =
                    fieldIndex ? parseSigned(*fieldIndex, INT32_MIN, INT32_MAX) : std::nullopt;
                if (parsed && *parsed == index) {
                    putText(*row, name, field.second.get<std::string>("<xmlattr>.value", ""));
                    break;
                }
            }
        }

        for (const auto& webItem : webRow.second) {
            if (webItem.first != readLeaf)
                continue;
            std::string text = webItem.second.data();
            // Every type other than "string", an empty one included, must parse as a number. The
            // throw is logged by listOfLists, and the rows and items written so far stay in the
            // target.
            if (rule.type != "string") {
                std::optional<double> number = parseDouble(text);
                if (!number)
                    throw boost::property_tree::ptree_bad_data("table item is not a number: " + text, text);
                text = formatDouble17(*number);
            }
            items->push_back(ptree::value_type(rule.itemName, ptree(text)));
        }
        if (cursor != container.end())
            ++cursor;
    }
}

} // namespace

namespace Converters {

// Only the data tree's own error family is caught and logged. Any other exception passes to the
// caller.
void listOfLists(ptree& target, const ptree& source, const ptree& node, bool reverse,
                 const std::string& readPath, const std::string& writePath, const std::string& tag)
{
    try {
        const ItemRule rule = itemRule(node);
        if (reverse)
            mergeRows(target, source, node, rule, readPath, writePath);
        else
            buildList2D(target, source, node, rule, readPath, writePath);
    } catch (const boost::property_tree::ptree_error& e) {
        // The device side path stands first in both directions.
        if (reverse)
            TLOG_ERROR("[%s] TreeAdapter: listOfLists conversion (%s <- %s) failed with exception: %s",
                       tag.c_str(), writePath.c_str(), readPath.c_str(), e.what());
        else
            TLOG_ERROR("[%s] TreeAdapter: listOfLists conversion (%s -> %s) failed with exception: %s",
                       tag.c_str(), readPath.c_str(), writePath.c_str(), e.what());
    }
}

namespace Helpers {

// The const overload, used when reading device rows; the one below returns a mutable row for
// merging.
const ptree* getMatchingListNode(const ptree& node, const ptree& list, const std::string& rowName,
                                 int rowIndex)
{
    return matchingRow(node, list, rowName, rowIndex);
}

ptree* getMatchingListNode(const ptree& node, ptree& list, const std::string& rowName, int rowIndex)
{
    return matchingRow(node, list, rowName, rowIndex);
}

} // namespace Helpers
} // namespace Converters
