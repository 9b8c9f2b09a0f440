#pragma once

#include "Tarvo/Common/JsonTree.h"

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Ridodu {

// Serialises the JSON text operations that every web request and answer
// passes through (serialize, deserializeToPtree, deserializeArrayToPtree).
// Not recursive: no operation that holds it calls another that takes it.
extern std::mutex json_adapter_mtx_;

// Converts between the web service's JSON documents and data trees.
//
// JSON to tree decides nothing about types: every value becomes text, object
// members come out in byte order of their names (a "." in a name nests), an
// array under the name k becomes repeated children k. Tree to JSON is driven
// by typed node definitions (the "node" children of a tree adapter's rules,
// each with the attributes "target" and "type").
//
// JSON text that does not parse, is nested deeper than Util::kMaxJsonDepth
// (counting the levels that "." in member names add) or is not UTF-8 counts
// as unreadable: the conversion would otherwise recurse without bound.
//
// Stateless; only the three operations named above take the lock.
class JSONAdapter {
public:
    using ptree = boost::property_tree::ptree;
    using json = nlohmann::json;

    // JSON object to tree. Nulls become the text "null" with keepNulls and
    // are left out otherwise. Throws std::runtime_error for a document nested
    // too deep.
    static ptree convert(const json& object, bool keepNulls);
    // JSON array to a tree of children all named `name`; null elements are
    // always left out.
    static ptree convertArray(const std::string& name, const json& array, bool keepNulls);

    // Tree to JSON by the "node" children of `definitions`: fills `object`
    // (a new one when null) and returns a copy of it. A node without "target"
    // or "type" raises the data tree's bad-path error; a path that already
    // holds a value that is not an object raises std::runtime_error. On an
    // error `object` is left as it was.
    static json convert(const ptree& data, const ptree& definitions, json* object, bool keepNulls);
    // The same conversion with the definitions read beforehand, for callers
    // that convert many trees by one set of rules (a move's samples).
    // readRules raises what convert would for a node without "target" or
    // "type".
    struct Rule {
        std::string target;
        std::string type;
        std::string name;
    };
    static std::vector<Rule> readRules(const ptree& definitions);
    // The value convert gives a node of this text and `type` (any type but
    // "array"); null when the text is no such value.
    static json typedText(const std::string& text, const std::string& type);
    static json convert(const ptree& data, const std::vector<Rule>& rules, json* object, bool keepNulls);
    // JSON array text built from the children named `name` of `node`; nested
    // arrays are children that have children of that name. Element texts are
    // copied unchanged unless `type` is "string", which quotes them.
    static std::string convertArray(const ptree& node, const std::string& name,
                                    const std::string& type);

    // The object that holds the last member of `path`, creating empty objects
    // on the way (the last member included, which the caller then replaces).
    static json& getOrCreateParent(json& object, const std::string& path);
    static std::string getNameFromPath(const std::string& path);

    // One byte per element of an array of integers (low 8 bits) in a new
    // buffer that the caller releases with delete[]; 0 and the buffer pointer
    // untouched for an empty array. Throws std::runtime_error for a value
    // that is not such an array.
    static std::size_t arrayToBuffer(const json& value, uint8_t** buffer);

    // Compact JSON text of an object or array: members in byte order of their
    // names, integers as integers, reals with 16 significant digits and their
    // trailing zeros (3.5 -> 3.500000000000000), a real that is not finite as
    // null. A string that is not UTF-8 throws nlohmann::json::type_error.
    static std::string serialize(const json& value);
    // serialize's text of `value`, appended to `out`.
    static void appendValue(std::string& out, const json& value);
    // Reads JSON text whose top value must be an object; unreadable text or
    // any other top value throws std::runtime_error.
    static json deserialize(const std::string& text);
    // The tree that deserialize, then convert give, read straight into the
    // tree under the lock. An answer whose tree would take more than
    // kMaxTreeBytesPerAnswerByte bytes per byte of text (counted from
    // kTreeBudgetFloorBytes of text up) is refused as unreadable: short
    // values cost a data tree node each, some 280 bytes, and a "." in a
    // member name a node more. Every answer of the web service and the
    // relay is read here (or, where the relay's trees must keep duplicate
    // names, by Util::jsonStringToTree on the same kind of budget). A text
    // that an answer carries is read on the answer's `budget`, so that all
    // the trees of one answer stay within one limit.
    static constexpr std::size_t kMaxTreeBytesPerAnswerByte = ::Util::kMaxTreeBytesPerTextByte;
    static constexpr std::size_t kTreeBudgetFloorBytes = ::Util::kTreeBudgetFloorBytes;
    static ptree deserializeToPtree(const std::string& text, bool keepNulls,
                                    ::Util::TreeBudget* budget = nullptr);
    // An array text as convertArray(name, ...); any other top value, or a
    // text deserializeToPtree would refuse, throws std::runtime_error.
    static ptree deserializeArrayToPtree(const std::string& text, const std::string& name,
                                         ::Util::TreeBudget* budget = nullptr);
    // Whether a member `name` read into a tree was a list: every element of
    // an array carries the array's name and the node holds no text, where an
    // object's members carry their own names and a scalar is text. An empty
    // object reads as an empty list.
    static bool isListNode(const ptree& node, const std::string& name);

private:
    // The parsed text, or a discarded value when it is unreadable.
    static json read(const std::string& text);
};

} // namespace Ridodu
