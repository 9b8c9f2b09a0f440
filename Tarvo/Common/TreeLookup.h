#pragma once

// Fast forms of two data-tree reads that run once per sample or per log, on
// trees of many thousands of nodes. A dotted path ("Events.Lap.Type") makes
// a path object and a copy of every step per call, and get<double> reads the
// text through a string stream; these give the same answers without either.
// Use them in loops over large trees; elsewhere the tree's own calls are
// clearer.

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include <initializer_list>

namespace Util {

// The node that get_child_optional would give for the path of these steps
// (each step one key, the first child of that key at each level); null when
// a step is missing.
const boost::property_tree::ptree* childAt(const boost::property_tree::ptree& tree,
                                           std::initializer_list<const char*> steps);

// The node's text as get_value_optional<double>() reads it: plain decimal
// numbers are converted directly, anything else (blanks, signs, words,
// values beyond the double range) goes through the tree's own translator.
boost::optional<double> doubleValueOf(const boost::property_tree::ptree& node);

// Appends an empty child `key` to `parent` and returns it, as
// parent.push_back(value_type(key, ptree())) does but without the two
// temporary trees that form makes and frees (a tree allocates even when
// empty): the child is copied from an empty node of that name kept per
// thread. For loops that build large trees; `key` is a text that stays put
// (a literal).
boost::property_tree::ptree& appendChild(boost::property_tree::ptree& parent, const char* key);

} // namespace Util
