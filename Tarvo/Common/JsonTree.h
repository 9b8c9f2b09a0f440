#pragma once

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstddef>
#include <string>

namespace Util {

// Deepest nesting of arrays and objects that jsonStringToTree accepts. The data
// tree is built and destroyed recursively, so unbounded nesting from a server
// answer or a stored document would exhaust the stack.
constexpr std::size_t kMaxJsonDepth = 512;

// Memory that a text read into a data tree may take: short values cost a tree
// node each, so an answer of them ("[0,0,0,...]") would become a tree of some
// 140 times its size. A reader stops once its tree would take more than
// kMaxTreeBytesPerTextByte bytes per byte of text, counted from
// kTreeBudgetFloorBytes of text up.
constexpr std::size_t kMaxTreeBytesPerTextByte = 40;
constexpr std::size_t kTreeBudgetFloorBytes = 1u << 20;
std::size_t treeBudgetFor(std::size_t textBytes);

// The memory that the data trees read from one answer may take together,
// treeBudgetFor the answer's size. An answer that carries JSON texts of its
// own (a timeline sample's "Attributes") reads them on the same budget: each
// with a budget of its own, many small texts would together take hundreds of
// times the answer's size. A reader spends what a node will take before it
// builds the node.
class TreeBudget {
public:
    explicit TreeBudget(std::size_t answerBytes) : m_limit(treeBudgetFor(answerBytes)) {}

    // False once the trees would take more than the limit; from then on the
    // budget stays exceeded, and every read on it fails.
    bool spend(std::size_t bytes)
    {
        m_spent += bytes;
        if (m_spent > m_limit)
            m_exceeded = true;
        return !m_exceeded;
    }
    // What a reader freed again (members held until their object ends).
    void refund(std::size_t bytes) { m_spent -= std::min(bytes, m_spent); }
    bool exceeded() const { return m_exceeded; }

private:
    std::size_t m_limit;
    std::size_t m_spent = 0;
    bool m_exceeded = false;
};
// What one node of the data tree takes on the heap, at most: its entry in the
// parent and a child container of its own (some 260 bytes measured).
constexpr std::size_t kTreeNodeBytes = 288;
// The heap that a string of this text, or of this many bytes, takes beside
// its own object.
std::size_t heapBytesOf(const std::string& text);
std::size_t heapBytesOfLength(std::size_t length);

// Writes the tree as compact JSON (no indentation, no trailing newline). Every
// value is a JSON string; a node whose children all have empty keys is an
// array, any other node with children is an object (duplicate keys are kept),
// and the root is always an object. Throws Tarvo::TarvoException
// "toJsonString: Failed to convert" (code 0) when the tree cannot be written:
// a node with both a value and children, a root with a value, or text that is
// not valid UTF-8.
std::string toJsonString(const boost::property_tree::ptree& tree);

// Reads JSON text into a new tree: strings as they are, numbers as written,
// true/false/null as those words; array elements become children with empty
// keys; duplicate object keys are kept in order. An empty text gives an empty
// tree. Parses run one at a time under a process-wide lock. Invalid JSON throws
// Tarvo::TarvoException "jsonStringToTree: Invalid json" (code 0); a text whose
// tree would pass treeBudgetFor its size throws Tarvo::TarvoException (code 0)
// saying so.
boost::property_tree::ptree jsonStringToTree(const std::string& text);

} // namespace Util
