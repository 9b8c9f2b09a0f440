/*
 * Converts between JSON text and boost property trees. jsonStringToTree feeds the JSON library's
 * event parser into TreeBuilder, which creates each node as its event arrives and first charges it
 * to a TreeBudget sized from the text. toJsonString walks the tree recursively through writeNode,
 * and writeString escapes each key and value. Parses run one at a time under jsonLock, and
 * failures in either direction surface as TarvoException with code 0.
 */
#include "Tarvo/Common/JsonTree.h"

#include "Tarvo/Common/TarvoException.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace Util {

using boost::property_tree::ptree;

namespace {

// Strings this long leave the string object for the heap.
constexpr std::size_t kInlineStringBytes = 15;

} // namespace

std::size_t treeBudgetFor(std::size_t textBytes)
{
    // Short texts get the floor budget: a 100-byte text may take 40 * 1 MiB, and a 10 MiB text may
    // take 400 MiB.
    return kMaxTreeBytesPerTextByte * std::max(textBytes, kTreeBudgetFloorBytes);
}

std::size_t heapBytesOf(const std::string& text)
{
    return heapBytesOfLength(text.size());
}

std::size_t heapBytesOfLength(std::size_t length)
{
    // One byte is added for the terminator and the total is rounded up to 16: a length of 16 costs
    // 32 bytes, 32 costs 48, and 15 or less costs nothing.
    return length > kInlineStringBytes ? (length + 16) & ~std::size_t(15) : 0;
}

namespace {

// Builds the data tree straight from the parser's events rather than from a
// parsed JSON value: a JSON object value cannot hold duplicate keys, and the
// tree must keep numbers exactly as they were written ("1.50" stays "1.50").
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    TreeBuilder(ptree& root, TreeBudget& budget) : m_root(root), m_budget(budget) {}

    bool overBudget() const { return m_budget.exceeded(); }

    bool null() override { return setValue("null"); }
    bool boolean(bool value) override { return setValue(value ? "true" : "false"); }
    bool number_integer(number_integer_t value) override { return setValue(std::to_string(value)); }
    bool number_unsigned(number_unsigned_t value) override { return setValue(std::to_string(value)); }
    bool number_float(number_float_t, const string_t& text) override { return setValue(text); }
    bool string(string_t& value) override { return setValue(value); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_array() override { return close(); }

    // The key is kept until the next value or container opens, where newNode reads it; array
    // levels ignore it.
    bool key(string_t& key) override
    {
        m_key = key;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        return false;
    }

private:
    struct Level {
        ptree* node;
        bool isArray;
    };

    // Null when the tree would pass its budget.
    ptree* newNode()
    {
        // The top-level value goes into the root itself, with no charge: the text "5" leaves the
        // root holding the data "5".
        if (m_stack.empty())
            return &m_root;
        Level& top = m_stack.back();
        const std::string key = top.isArray ? std::string() : m_key;
        // The charge comes before push_back, so a node over the budget is never created.
        if (!m_budget.spend(kTreeNodeBytes + heapBytesOf(key)))
            return nullptr;
        return &top.node->push_back(ptree::value_type(key, ptree()))->second;
    }

    bool setValue(const std::string& value)
    {
        // The result is ignored here, but an exceeded budget stays exceeded, so the spend in
        // newNode then fails.
        m_budget.spend(heapBytesOf(value));
        ptree* node = newNode();
        if (!node)
            return false;
        node->data() = value;
        return true;
    }

    bool open(bool isArray)
    {
        // The depth is checked before the node is created: 512 open containers are allowed, and
        // the next one stops the parse.
        if (m_stack.size() >= kMaxJsonDepth)
            return false;
        ptree* node = newNode();
        if (!node)
            return false;
        m_stack.push_back({node, isArray});
        return true;
    }

    bool close()
    {
        m_stack.pop_back();
        return true;
    }

    ptree& m_root;
    TreeBudget& m_budget;
    std::vector<Level> m_stack;
    std::string m_key;
};

// Keys and values are escaped by the JSON library so that the text is valid
// JSON; it refuses text that is not UTF-8 instead of writing unreadable JSON.
void writeString(std::string& out, const std::string& text)
{
    // The strict error handler throws on text that is not valid UTF-8, and toJsonString turns that
    // into its own exception.
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

bool allKeysEmpty(const ptree& node)
{
    for (const auto& child : node)
        if (!child.first.empty())
            return false;
    return true;
}

void writeNode(std::string& out, const ptree& node, bool isRoot)
{
    if (!node.data().empty() && (isRoot || !node.empty()))
        throw std::invalid_argument("tree node holds both a value and children");

    // Any non-root node without children is written as a string; an empty value gives "".
    if (!isRoot && node.empty()) {
        writeString(out, node.data());
        return;
    }
    // The root stays an object even when every key is empty, so "{}" is written for an empty tree.
    const bool isArray = !isRoot && allKeysEmpty(node);
    out += isArray ? '[' : '{';
    bool first = true;
    for (const auto& child : node) {
        if (!first)
            out += ',';
        first = false;
        if (!isArray) {
            writeString(out, child.first);
            out += ':';
        }
        writeNode(out, child.second, false);
    }
    out += isArray ? ']' : '}';
}

std::mutex& jsonLock()
{
    static std::mutex lock;
    return lock;
}

} // namespace

std::string toJsonString(const ptree& tree)
{
    try {
        std::string out;
        writeNode(out, tree, true);
        return out;
    } catch (...) {
        throw Tarvo::TarvoException("toJsonString: Failed to convert", 0);
    }
}

ptree jsonStringToTree(const std::string& text)
{
    ptree tree;
    if (text.empty())
        return tree;
    bool overBudget = false;
    try {
        // The lock covers only the parse; it is released before either exception is thrown.
        std::lock_guard<std::mutex> guard(jsonLock());
        TreeBudget budget(text.size());
        TreeBuilder builder(tree, budget);
        if (nlohmann::json::sax_parse(text.begin(), text.end(), &builder))
            return tree;
        // sax_parse returns false both for a syntax error and for a builder refusal; the budget
        // flag tells the two apart. An exception from the parser leaves the flag false and reports
        // invalid JSON.
        overBudget = builder.overBudget();
    } catch (...) {
    }
    if (overBudget)
        throw Tarvo::TarvoException("jsonStringToTree: the text of " + std::to_string(text.size()) +
                                        " bytes would take more than " + std::to_string(kMaxTreeBytesPerTextByte) +
                                        " bytes of memory per byte as a data tree",
                                    0);
    throw Tarvo::TarvoException("jsonStringToTree: Invalid json", 0);
}

} // namespace Util
