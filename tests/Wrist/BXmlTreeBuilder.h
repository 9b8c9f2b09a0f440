#pragma once

// Small helpers that build device trees in the converter's form: elements
// holding elements or DATA leaves (INDEX, NAME, TYPE, VALUE).

#include <boost/property_tree/ptree.hpp>

#include <optional>
#include <string>

namespace WristTest {

using Tree = boost::property_tree::ptree;

inline Tree dataLeaf(const std::string& type, const std::optional<std::string>& value, int index = 0,
                     const std::string& name = "X")
{
    Tree leaf;
    leaf.put("INDEX", index);
    leaf.put("NAME", name);
    leaf.put("TYPE", type);
    if (value)
        leaf.put("VALUE", *value);
    return leaf;
}

inline Tree& addData(Tree& element, const std::string& type, const std::optional<std::string>& value)
{
    const int index = static_cast<int>(element.count("DATA"));
    element.push_back({"DATA", dataLeaf(type, value, index)});
    return element;
}

inline Tree& addElement(Tree& parent, const std::string& name, const std::string& value = "")
{
    return parent.push_back({name, Tree(value)})->second;
}

} // namespace WristTest
