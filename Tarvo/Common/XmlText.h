#pragma once

// The XML text of a data tree, character for character what the tree
// library's own writer gives with these settings (declaration, indentation,
// attributes from "<xmlattr>", "<xmlcomment>" and "<xmltext>" children,
// entity encoding). Stored logs of many thousand samples are written through
// it: the library's writer goes through a stream and a fresh string per
// value and takes several times as long.

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace Util {

std::string xmlText(const boost::property_tree::ptree& tree, char indentChar, int indentCount,
                    const std::string& encoding);

} // namespace Util
