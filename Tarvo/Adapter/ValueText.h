#pragma once

// Numbers as text and "."-separated tree paths, shared by the tree and JSON
// adapters. Every number that the adapters read or write goes through here,
// so the forms stay the same in both directions and do not follow the
// process locale (a desktop front end may set one whose decimal mark is ",").

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Ridodu {
namespace ValueText {

// An unsigned decimal number, blanks around it allowed, at most `maximum`.
std::optional<uint64_t> parseUnsigned(const std::string& text, uint64_t maximum = UINT64_MAX);
// A signed decimal number, blanks around it allowed, within [minimum, maximum].
std::optional<int64_t> parseSigned(const std::string& text, int64_t minimum, int64_t maximum);
// A decimal number ("12", "-2.5", ".5", "1e20"), blanks around it allowed; no
// "inf", "nan" or hexadecimal, and nothing beyond the range of a double.
std::optional<double> parseDouble(const std::string& text);

// The data tree's form of a double: 17 significant digits, trailing zeros
// dropped, exponent form below 1e-4 and from 1e17 (0.1 -> 0.10000000000000001).
std::string formatDouble17(double value);
// The form of reals in JSON text sent to the web service: 16 significant
// digits with trailing zeros kept (3.5 -> 3.500000000000000).
std::string formatDouble16(double value);

// The value rounded half away from zero as a 64-bit integer; nothing when it
// is not a number or lies outside the 64-bit range.
std::optional<int64_t> roundToInt64(double value);

// The path split at every "."; empty steps are kept ("" is one empty step).
std::vector<std::string> splitPath(const std::string& path);
// Text before the last "." (empty when there is none) and after it.
std::string parentPath(const std::string& path);
std::string lastStep(const std::string& path);

// The data tree's put and add, walking the path step by step: missing nodes
// on the way are created; putText overwrites the text of the first node at
// the path (creating it when absent), addText always appends a new last node.
// Unlike the tree's own put, an empty path or empty step is an ordinary key.
void putText(boost::property_tree::ptree& tree, const std::string& path, const std::string& text);
void addText(boost::property_tree::ptree& tree, const std::string& path, const std::string& text);
// The node at the path, created (with the nodes on the way) when absent.
boost::property_tree::ptree& forcePath(boost::property_tree::ptree& tree, const std::string& path);
// Replaces the first node at the path by an empty one (or adds one) and
// returns it, as the tree's put_child with an empty tree does.
boost::property_tree::ptree& replaceWithEmpty(boost::property_tree::ptree& tree,
                                              const std::string& path);
// Replaces the first direct child named `key` by `child`, or appends it.
void putChild(boost::property_tree::ptree& tree, const std::string& key,
              const boost::property_tree::ptree& child);

} // namespace ValueText
} // namespace Ridodu
