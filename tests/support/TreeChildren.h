#pragma once

// The children of a tree's member, or none when the member is missing.
// get_child(path, ptree()) hands back its default by reference: a loop over
// it outlives the temporary, so a missing member means reading a tree that
// is gone. The empty tree here lives for the whole program.

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace TestSupport {

inline const boost::property_tree::ptree& childrenOf(const boost::property_tree::ptree& tree,
                                                     const std::string& path)
{
    static const boost::property_tree::ptree none;
    const auto child = tree.get_child_optional(path);
    return child ? *child : none;
}

} // namespace TestSupport
