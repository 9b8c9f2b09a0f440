#include "Tarvo/Adapter/JSONAdapter.h"

#include "Tarvo/Adapter/ValueText.h"
#include "Tarvo/Common/JsonTree.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <deque>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace Ridodu {

std::mutex json_adapter_mtx_;

using boost::property_tree::ptree;
using json = nlohmann::json;
using namespace ValueText;

namespace {

// The library's own DOM builder, refusing documents nested deeper than the
// limit as it goes: the conversions to and from trees recurse per level.
class BoundedDomParser : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    using Base = nlohmann::detail::json_sax_dom_parser<json>;
    explicit BoundedDomParser(json& root) : Base(root, false) {}

    bool start_object(std::size_t elements)
    {
        return enter() && Base::start_object(elements);
    }
    bool end_object()
    {
        --m_depth;
        return Base::end_object();
    }
    bool start_array(std::size_t elements)
    {
        return enter() && Base::start_array(elements);
    }
    bool end_array()
    {
        --m_depth;
        return Base::end_array();
    }

private:
    bool enter() { return ++m_depth <= Util::kMaxJsonDepth; }

    std::size_t m_depth = 0;
};

json readBounded(const std::string& text);

[[noreturn]] void tooDeep()
{
    throw std::runtime_error("JSONAdapter: document nested deeper than " +
                             std::to_string(Util::kMaxJsonDepth) + " levels");
}

// Both fill the given node in place: a data tree cannot be moved, and
// copying each level into the one above would cost the square of the depth.
// With a document that is not const they consume it: texts move into the
// tree and each value is freed once it is there, so that the document and
// its tree, each many times the size of the text, are never whole at once.
template <typename J>
void objectToTree(J& object, ptree& into, bool keepNulls, std::size_t depth);

template <typename J>
void arrayToTree(const std::string& name, J& array, ptree& into, bool keepNulls, std::size_t depth);

std::string scalarText(const json& value)
{
    switch (value.type()) {
    case json::value_t::string:
        return value.get_ref<const std::string&>();
    case json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
        return std::to_string(value.get<int64_t>());
    case json::value_t::number_unsigned:
        // Written as the unsigned number it is: as a signed 64-bit number a
        // value above 2^63 - 1 would turn negative.
        return std::to_string(value.get<uint64_t>());
    case json::value_t::number_float:
        return formatDouble17(value.get<double>());
    default:
        return std::string();
    }
}

template <typename J>
std::string takeScalar(J& value)
{
    if constexpr (!std::is_const_v<J>) {
        if (value.is_string())
            return std::move(value.template get_ref<std::string&>());
    }
    return scalarText(value);
}

template <typename J>
void release(J& value)
{
    if constexpr (!std::is_const_v<J>)
        json().swap(value);
}

// The member puts its value at a path of its own name: "a.b" nests.
ptree& memberNode(ptree& tree, const std::string& name, std::size_t depth)
{
    const std::size_t steps = splitPath(name).size();
    if (depth + steps > Util::kMaxJsonDepth)
        tooDeep();
    return forcePath(tree, name);
}

template <typename J>
void objectToTree(J& object, ptree& into, bool keepNulls, std::size_t depth)
{
    if (!object.is_object())
        return;
    for (auto it = object.begin(); it != object.end(); ++it) {
        J& value = it.value();
        const std::string& name = it.key();
        const std::size_t steps = splitPath(name).size();
        // Checked before descending: a value built in code is not bounded by
        // the reader's limit.
        if (depth + steps > Util::kMaxJsonDepth)
            tooDeep();
        if (value.is_null()) {
            if (keepNulls)
                memberNode(into, name, depth).data() = "null";
            continue;
        }
        if (value.is_binary() || value.is_discarded())
            continue;
        ptree& node = memberNode(into, name, depth);
        if (!value.is_object() && !value.is_array()) {
            node.data() = takeScalar(value);
            continue;
        }
        // A subtree replaces the whole node the path held.
        node.clear();
        node.data().clear();
        if (value.is_object())
            objectToTree(value, node, keepNulls, depth + steps);
        else
            arrayToTree(lastStep(name), value, node, keepNulls, depth + steps);
        release(value);
    }
}

template <typename J>
void arrayToTree(const std::string& name, J& array, ptree& into, bool keepNulls, std::size_t depth)
{
    if (!array.is_array())
        return;
    if (depth + 1 > Util::kMaxJsonDepth)
        tooDeep();
    for (auto& element : array) {
        if (element.is_null() || element.is_binary() || element.is_discarded())
            continue;
        ptree& child = into.push_back(ptree::value_type(name, ptree()))->second;
        if (element.is_object())
            objectToTree(element, child, keepNulls, depth + 1);
        else if (element.is_array())
            arrayToTree(name, element, child, keepNulls, depth + 1);
        else
            child.data() = takeScalar(element);
        release(element);
    }
}

void writeString(std::string& out, const std::string& text)
{
    // Printable ASCII other than the quote and the backslash is written as
    // it is; anything else goes through the library's escaping and UTF-8
    // check. Member names and most texts are of the first kind.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
    });
    if (plain) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    out += json(text).dump(-1, ' ', false, json::error_handler_t::strict);
}

void writeValue(std::string& out, const json& value)
{
    switch (value.type()) {
    case json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        break;
    case json::value_t::number_integer:
        out += std::to_string(value.get<int64_t>());
        break;
    case json::value_t::number_unsigned:
        out += std::to_string(value.get<uint64_t>());
        break;
    case json::value_t::number_float: {
        // JSON has no form for infinities and not-a-number.
        const double real = value.get<double>();
        out += std::isfinite(real) ? formatDouble16(real) : "null";
        break;
    }
    case json::value_t::string:
        writeString(out, value.get_ref<const std::string&>());
        break;
    case json::value_t::array: {
        out += '[';
        bool first = true;
        for (const json& element : value) {
            if (!first)
                out += ',';
            first = false;
            writeValue(out, element);
        }
        out += ']';
        break;
    }
    case json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            writeString(out, it.key());
            out += ':';
            writeValue(out, it.value());
        }
        out += '}';
        break;
    }
    default:
        out += "null";
        break;
    }
}

std::string arrayText(const ptree& node, const std::string& name, const std::string& type,
                      std::size_t depth)
{
    if (depth > Util::kMaxJsonDepth)
        tooDeep();
    std::string out = "[";
    bool first = true;
    for (const auto& child : node) {
        if (child.first != name)
            continue;
        if (!first)
            out += ',';
        first = false;
        if (child.second.find(name) != child.second.not_found())
            out += arrayText(child.second, name, type, depth + 1);
        else if (type == "string")
            writeString(out, child.second.data());
        else
            out += child.second.data();
    }
    out += ']';
    return out;
}

// Low bits of a rounded number, as the unsigned types keep them.
std::optional<int64_t> roundedLowBits(const std::string& text, int64_t mask)
{
    std::optional<double> real = parseDouble(text);
    if (!real)
        return std::nullopt;
    std::optional<int64_t> whole = roundToInt64(*real);
    if (!whole)
        return std::nullopt;
    return *whole & mask;
}

json unsignedSmall(const std::string& text, uint64_t maximum)
{
    if (std::optional<uint64_t> exact = parseUnsigned(text, maximum))
        return json(static_cast<int64_t>(*exact));
    if (std::optional<int64_t> low = roundedLowBits(text, static_cast<int64_t>(maximum)))
        return json(*low);
    return json();
}

template <typename Signed>
json signedSmall(const std::string& text)
{
    constexpr int64_t minimum = std::numeric_limits<Signed>::min();
    constexpr int64_t maximum = std::numeric_limits<Signed>::max();
    if (std::optional<int64_t> exact = parseSigned(text, minimum, maximum))
        return json(*exact);
    std::optional<double> real = parseDouble(text);
    if (!real)
        return json();
    std::optional<int64_t> whole = roundToInt64(*real);
    if (!whole)
        return json();
    using Unsigned = std::make_unsigned_t<Signed>;
    return json(static_cast<int64_t>(static_cast<Signed>(static_cast<Unsigned>(*whole))));
}

json unsignedWide(const std::string& text)
{
    if (std::optional<uint64_t> exact = parseUnsigned(text))
        return json(*exact);
    std::optional<double> real = parseDouble(text);
    if (!real)
        return json();
    const double rounded = std::round(*real);
    if (rounded >= 0 && rounded < 18446744073709551616.0)
        return json(static_cast<uint64_t>(rounded));
    // Below zero the low 64 bits are kept, as the narrower unsigned types do.
    if (std::optional<int64_t> whole = roundToInt64(*real))
        return json(static_cast<uint64_t>(*whole));
    return json();
}

json typedValue(const ptree& data, const std::string& target, const std::string& type)
{
    boost::optional<const ptree&> node;
    // A one-step target is a plain key lookup (a move's samples go through
    // here by the thousand); the general walk parses the path first.
    if (!target.empty() && target.find('.') == std::string::npos) {
        const auto it = data.find(target);
        if (it != data.not_found())
            node = it->second;
    } else {
        node = data.get_child_optional(target);
    }
    if (type == "array") {
        const std::string text = node ? node->data() : std::string();
        std::string arrayJson;
        if (!text.empty() && text[0] == '[') {
            arrayJson = text;
        } else if (node) {
            try {
                arrayJson = JSONAdapter::convertArray(*node, JSONAdapter::getNameFromPath(target),
                                                      "array");
            } catch (const std::exception&) {
                return json();
            }
        } else {
            return json();
        }
        // Text that is not JSON (an element text that is no JSON value) gives
        // null rather than whatever the reader built before it stopped.
        json value = readBounded(arrayJson);
        if (value.is_discarded())
            return json();
        return value;
    }
    if (!node)
        return json();
    return JSONAdapter::typedText(node->data(), type);
}

} // namespace

json JSONAdapter::typedText(const std::string& text, const std::string& type)
{
    if (type == "string")
        return json(text);
    if (type == "uint8")
        return unsignedSmall(text, 0xFF);
    if (type == "bool") {
        json value = unsignedSmall(text, 0xFF);
        return value.is_null() ? json() : json(value.get<int64_t>() != 0);
    }
    if (type == "uint16")
        return unsignedSmall(text, 0xFFFF);
    if (type == "uint32")
        return unsignedWide(text);
    if (type == "int8")
        return signedSmall<int8_t>(text);
    if (type == "int16")
        return signedSmall<int16_t>(text);
    if (type == "int32")
        return signedSmall<int32_t>(text);
    if (type == "float") {
        std::optional<double> real = parseDouble(text);
        if (!real || std::fabs(*real) > FLT_MAX)
            return json();
        return json(static_cast<double>(static_cast<float>(*real)));
    }
    if (type == "double") {
        std::optional<double> real = parseDouble(text);
        return real ? json(*real) : json();
    }
    return json();
}

ptree JSONAdapter::convert(const json& object, bool keepNulls)
{
    ptree tree;
    objectToTree<const json>(object, tree, keepNulls, 0);
    return tree;
}

ptree JSONAdapter::convertArray(const std::string& name, const json& array, bool keepNulls)
{
    ptree tree;
    arrayToTree<const json>(name, array, tree, keepNulls, 0);
    return tree;
}

json JSONAdapter::convert(const ptree& data, const ptree& definitions, json* object, bool keepNulls)
{
    return convert(data, readRules(definitions), object, keepNulls);
}

std::vector<JSONAdapter::Rule> JSONAdapter::readRules(const ptree& definitions)
{
    std::vector<Rule> rules;
    for (const auto& child : definitions) {
        if (child.first != "node")
            continue;
        Rule rule;
        rule.target = child.second.get<std::string>("<xmlattr>.target");
        rule.type = child.second.get<std::string>("<xmlattr>.type");
        rule.name = getNameFromPath(rule.target);
        rules.push_back(std::move(rule));
    }
    return rules;
}

json JSONAdapter::convert(const ptree& data, const std::vector<Rule>& rules, json* object, bool keepNulls)
{
    json result = object ? *object : json::object();
    for (const Rule& rule : rules) {
        json value = typedValue(data, rule.target, rule.type);
        if (value.is_null() && !keepNulls)
            continue;
        json& parent = getOrCreateParent(result, rule.target);
        parent[rule.name] = std::move(value);
    }
    if (object)
        *object = result;
    return result;
}

std::string JSONAdapter::convertArray(const ptree& node, const std::string& name,
                                      const std::string& type)
{
    return arrayText(node, name, type, 1);
}

json& JSONAdapter::getOrCreateParent(json& object, const std::string& path)
{
    json* current = &object;
    json* parent = &object;
    for (const std::string& piece : splitPath(path)) {
        if (piece.empty())
            continue;
        if (!current->is_object() && !current->is_null())
            throw std::runtime_error("JSONAdapter: \"" + path + "\" passes through a value that is not an object");
        parent = current;
        const bool existed = current->is_object() && current->find(piece) != current->end();
        json& member = (*current)[piece];
        if (!existed)
            member = json::object();
        if (!member.is_object())
            throw std::runtime_error("JSONAdapter: member \"" + piece + "\" of \"" + path +
                                     "\" holds a value that is not an object");
        current = &member;
    }
    return *parent;
}

std::string JSONAdapter::getNameFromPath(const std::string& path)
{
    return lastStep(path);
}

std::size_t JSONAdapter::arrayToBuffer(const json& value, uint8_t** buffer)
{
    if (!value.is_array())
        throw std::runtime_error("JSONAdapter::arrayToBuffer: the value is not an array");
    if (value.empty())
        return 0;
    for (const json& element : value)
        if (!element.is_number_integer())
            throw std::runtime_error("JSONAdapter::arrayToBuffer: an element is not an integer");
    uint8_t* bytes = new uint8_t[value.size()];
    std::size_t i = 0;
    for (const json& element : value) {
        bytes[i++] = element.is_number_unsigned()
                         ? static_cast<uint8_t>(element.get<uint64_t>())
                         : static_cast<uint8_t>(element.get<int64_t>());
    }
    *buffer = bytes;
    return value.size();
}

std::string JSONAdapter::serialize(const json& value)
{
    std::lock_guard<std::mutex> lock(json_adapter_mtx_);
    std::string out;
    writeValue(out, value);
    return out;
}

void JSONAdapter::appendValue(std::string& out, const json& value)
{
    writeValue(out, value);
}

json JSONAdapter::read(const std::string& text)
{
    return readBounded(text);
}

namespace {

using Util::heapBytesOf;
using Util::kTreeNodeBytes;

// What placing a member of this name builds: a node for every step of the
// path that the "." in it make, each with its own name. A name of many dots
// builds a tree level per dot from a few bytes of text.
std::size_t pathBytes(const std::string& name)
{
    std::size_t bytes = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = name.find('.', start);
        const std::size_t end = dot == std::string::npos ? name.size() : dot;
        bytes += kTreeNodeBytes + Util::heapBytesOfLength(end - start);
        if (dot == std::string::npos)
            return bytes;
        start = dot + 1;
    }
}

// Builds the data tree straight from the reader's events, so that the parsed
// document is never held beside its tree. The result is the one objectToTree
// and arrayToTree give for the parsed document: an object's members are held
// until the object ends and then placed in byte order of their names, the
// last of equal names taking the place (as the document's ordered map would
// keep them); the nesting that "." in names adds is refused only where the
// conversion of that document would refuse it. A tree that would outgrow
// what is left of `budget` ends the read.
class TreeBuilder {
public:
    // An object root fills `root`; with `arrayName`, an array root does,
    // with elements of that name.
    TreeBuilder(ptree& root, bool keepNulls, const std::string* arrayName, Util::TreeBudget& budget)
        : m_root(root), m_keepNulls(keepNulls), m_arrayName(arrayName), m_budget(budget)
    {
    }

    bool null()
    {
        if (m_stack.empty())
            return wrongRoot();
        if (skipping())
            return true;
        Frame& top = m_stack.back();
        if (top.object)
            addMember(Member::Null);
        // Null elements are always left out.
        return !overBudget();
    }
    bool boolean(bool value) { return scalar(value ? "true" : "false"); }
    bool number_integer(json::number_integer_t value) { return scalar(std::to_string(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(std::to_string(value)); }
    bool number_float(json::number_float_t value, const std::string&) { return scalar(formatDouble17(value)); }
    bool string(std::string& value) { return scalar(std::move(value)); }
    bool binary(json::binary_t&) { return false; }

    bool key(std::string& name)
    {
        m_key = std::move(name);
        return true;
    }

    bool start_object(std::size_t)
    {
        if (++m_nesting > Util::kMaxJsonDepth)
            return false;
        if (skipping())
            return true;
        if (m_stack.empty()) {
            if (m_arrayName)
                return wrongRoot();
            m_stack.emplace_back(true, &m_root, std::string(), 0);
            return true;
        }
        return open(true);
    }
    bool end_object() { return close(); }

    bool start_array(std::size_t)
    {
        if (++m_nesting > Util::kMaxJsonDepth)
            return false;
        if (skipping())
            return true;
        if (m_stack.empty()) {
            if (!m_arrayName)
                return wrongRoot();
            m_stack.emplace_back(false, &m_root, *m_arrayName, 0);
            m_stack.back().deep = 1 > Util::kMaxJsonDepth;
            return true;
        }
        return open(false);
    }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // After a read that went to its end.
    bool rootWasWrong() const { return m_wrongRoot; }
    bool tooDeep() const { return m_deep; }
    bool overBudget() const { return m_budget.exceeded(); }

private:
    struct Member {
        enum Kind { Null, Scalar, Tree };
        explicit Member(std::string n, Kind k) : name(std::move(n)), kind(k)
        {
            if (kind == Tree)
                tree = std::make_unique<ptree>();
        }
        std::string name;
        Kind kind;
        std::string text;
        // Only a member that holds a subtree gets one: an empty data tree
        // allocates its child container at once.
        std::unique_ptr<ptree> tree;
        bool deep = false;
    };
    // What a member takes while its object is read, beside the node it
    // becomes: its place in the frame, its name and its slot in place()'s
    // order.
    static std::size_t heldBytesOf(const Member& member)
    {
        return sizeof(Member) + heapBytesOf(member.name) + sizeof(std::size_t) +
               (member.tree ? kTreeNodeBytes : 0);
    }
    struct Frame {
        Frame(bool isObject, ptree* node, std::string elementName, std::size_t treeDepth)
            : object(isObject), into(node), name(std::move(elementName)), depth(treeDepth)
        {
        }
        bool object;
        // An array's elements go straight in; an object's members at its end.
        ptree* into;
        std::string name; // of an array's elements
        std::size_t depth; // as objectToTree and arrayToTree count it
        bool deep = false;
        std::deque<Member> members; // stable addresses: a frame above fills one
        std::size_t held = 0;       // heldBytesOf the members
    };

    // A root that is neither what was asked for: read on to tell a wrong
    // root from unreadable text, building nothing.
    bool wrongRoot()
    {
        m_wrongRoot = true;
        return true;
    }
    bool skipping() const { return m_wrongRoot; }

    bool spend(std::size_t bytes) { return m_budget.spend(bytes); }

    // Counts the nodes the member becomes at once, every level its name
    // adds included, and what it takes until then; an object of many short
    // members costs twice what an array of as many elements does.
    Member& addMember(Member::Kind kind)
    {
        Frame& top = m_stack.back();
        spend(pathBytes(m_key));
        Member& member = top.members.emplace_back(std::move(m_key), kind);
        m_key.clear();
        const std::size_t held = heldBytesOf(member);
        top.held += held;
        spend(held);
        return member;
    }

    ptree& addElement(Frame& top)
    {
        spend(kTreeNodeBytes + heapBytesOf(top.name));
        return top.into->push_back(ptree::value_type(top.name, ptree()))->second;
    }

    bool scalar(std::string text)
    {
        if (m_stack.empty())
            return wrongRoot();
        if (skipping())
            return true;
        Frame& top = m_stack.back();
        const std::size_t heap = heapBytesOf(text);
        if (top.object)
            addMember(Member::Scalar).text = std::move(text);
        else
            addElement(top).data() = std::move(text);
        return spend(heap);
    }

    bool open(bool object)
    {
        Frame& top = m_stack.back();
        ptree* node = nullptr;
        std::size_t depth = 0;
        std::string name = top.name;
        if (top.object) {
            Member& member = addMember(Member::Tree);
            node = member.tree.get();
            depth = top.depth + splitPath(member.name).size();
            if (!object)
                name = lastStep(member.name);
        } else {
            node = &addElement(top);
            depth = top.depth + 1;
        }
        if (overBudget())
            return false;
        m_stack.emplace_back(object, node, std::move(name), depth);
        if (!object)
            m_stack.back().deep = depth + 1 > Util::kMaxJsonDepth;
        return true;
    }

    bool close()
    {
        --m_nesting;
        if (skipping())
            return true;
        Frame& frame = m_stack.back();
        if (frame.object && !frame.deep)
            place(frame);
        const bool deep = frame.deep;
        m_stack.pop_back();
        if (m_stack.empty()) {
            m_deep = deep;
            return true;
        }
        Frame& parent = m_stack.back();
        if (parent.object)
            parent.members.back().deep = deep;
        else
            parent.deep = parent.deep || deep;
        return true;
    }

    // The members in the order the document's map keeps them.
    void place(Frame& frame)
    {
        std::vector<std::size_t> order(frame.members.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return frame.members[a].name < frame.members[b].name;
        });
        for (std::size_t i = 0; i < order.size(); ++i) {
            // Of equal names only the last one read stays.
            if (i + 1 < order.size() && frame.members[order[i + 1]].name == frame.members[order[i]].name)
                continue;
            Member& member = frame.members[order[i]];
            const std::size_t steps = splitPath(member.name).size();
            if (frame.depth + steps > Util::kMaxJsonDepth || member.deep) {
                frame.deep = true;
                return;
            }
            switch (member.kind) {
            case Member::Null:
                if (m_keepNulls)
                    forcePath(*frame.into, member.name).data() = "null";
                break;
            case Member::Scalar:
                forcePath(*frame.into, member.name).data() = std::move(member.text);
                break;
            case Member::Tree: {
                // A subtree replaces the whole node the path held.
                ptree& node = forcePath(*frame.into, member.name);
                node.clear();
                node.data().clear();
                node.swap(*member.tree);
                break;
            }
            }
        }
        frame.members.clear();
        // Freed: what the object's members held no longer weighs.
        m_budget.refund(frame.held);
        frame.held = 0;
    }

    ptree& m_root;
    const bool m_keepNulls;
    const std::string* m_arrayName;
    Util::TreeBudget& m_budget;
    std::size_t m_nesting = 0;
    std::string m_key;
    std::deque<Frame> m_stack;
    bool m_wrongRoot = false;
    bool m_deep = false;
};

enum class Read { Done, Unreadable, WrongRoot, TooDeep, OverBudget };

Read readIntoTree(const std::string& text, ptree& tree, bool keepNulls, const std::string* arrayName,
                  Util::TreeBudget* budget)
{
    Util::TreeBudget own(text.size());
    TreeBuilder builder(tree, keepNulls, arrayName, budget ? *budget : own);
    bool ok = false;
    try {
        ok = json::sax_parse(text, &builder, json::input_format_t::json, true);
    } catch (const json::exception&) {
        ok = false;
    }
    if (builder.overBudget())
        return Read::OverBudget;
    if (!ok)
        return Read::Unreadable;
    if (builder.rootWasWrong())
        return Read::WrongRoot;
    if (builder.tooDeep())
        return Read::TooDeep;
    return Read::Done;
}

json readBounded(const std::string& text)
{
    json root;
    BoundedDomParser parser(root);
    bool ok = false;
    try {
        ok = json::sax_parse(text, &parser, json::input_format_t::json, true);
    } catch (const json::exception&) {
        ok = false;
    }
    if (!ok)
        return json(json::value_t::discarded);
    return root;
}

} // namespace

json JSONAdapter::deserialize(const std::string& text)
{
    json root = read(text);
    if (root.is_discarded())
        throw std::runtime_error(
            "JSONAdapter::deserialize: unreadable JSON (malformed, not UTF-8 or nested deeper than " +
            std::to_string(Util::kMaxJsonDepth) + " levels)");
    if (!root.is_object())
        throw std::runtime_error("JSONAdapter::deserialize: the JSON text is not an object");
    return root;
}

namespace {

// The failure of a read that did not give its tree; `root` names what the
// top value had to be. With a budget of the caller's, the text may be one
// of many that its answer carries: the limit is the answer's, not this text's.
[[noreturn]] void refuseRead(Read read, std::size_t size, const char* root, bool answersBudget)
{
    switch (read) {
    case Read::Done:
    case Read::Unreadable:
        throw std::runtime_error(
            "JSONAdapter::deserialize: unreadable JSON (malformed, not UTF-8 or nested deeper than " +
            std::to_string(Util::kMaxJsonDepth) + " levels)");
    case Read::WrongRoot:
        throw std::runtime_error(std::string("JSONAdapter::deserialize: the JSON text is not ") + root);
    case Read::TooDeep:
        tooDeep();
    case Read::OverBudget:
        break;
    }
    throw std::runtime_error("JSONAdapter::deserialize: the " + std::string(answersBudget ? "text" : "answer") +
                             " of " + std::to_string(size) + " bytes would take its answer's data trees past " +
                             std::to_string(JSONAdapter::kMaxTreeBytesPerAnswerByte) +
                             " bytes of memory per byte of the answer");
}

} // namespace

ptree JSONAdapter::deserializeToPtree(const std::string& text, bool keepNulls, Util::TreeBudget* budget)
{
    std::lock_guard<std::mutex> lock(json_adapter_mtx_);
    ptree tree;
    const Read read = readIntoTree(text, tree, keepNulls, nullptr, budget);
    if (read != Read::Done)
        refuseRead(read, text.size(), "an object", budget != nullptr);
    return tree;
}

ptree JSONAdapter::deserializeArrayToPtree(const std::string& text, const std::string& name,
                                           Util::TreeBudget* budget)
{
    std::lock_guard<std::mutex> lock(json_adapter_mtx_);
    ptree tree;
    // An answer that is no list says nothing of the list: read as an empty
    // one it would empty what the caller writes from it. Unreadable, nested
    // too deep once the names' "." are counted, or too costly: no list either.
    const Read read = readIntoTree(text, tree, false, &name, budget);
    if (read != Read::Done)
        refuseRead(read, text.size(), "an array", budget != nullptr);
    return tree;
}

bool JSONAdapter::isListNode(const ptree& node, const std::string& name)
{
    if (!node.data().empty())
        return false;
    for (const auto& child : node)
        if (child.first != name)
            return false;
    return true;
}

} // namespace Ridodu
