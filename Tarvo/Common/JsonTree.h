#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <string>

namespace Util {

// Deepest nesting of arrays and objects that jsonStringToTree accepts. The data
// tree is built and destroyed recursively, so unbounded nesting from a server
// answer or a stored document would exhaust the stack.
constexpr std::size_t kMaxJsonDepth = 512;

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
// Tarvo::TarvoException "jsonStringToTree: Invalid json" (code 0).
boost::property_tree::ptree jsonStringToTree(const std::string& text);

} // namespace Util
