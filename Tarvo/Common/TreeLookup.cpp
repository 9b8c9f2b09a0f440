#include "Tarvo/Common/TreeLookup.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <memory>
#include <unordered_map>

namespace Util {

const boost::property_tree::ptree* childAt(const boost::property_tree::ptree& tree,
                                           std::initializer_list<const char*> steps)
{
    const boost::property_tree::ptree* node = &tree;
    for (const char* step : steps) {
        const auto child = node->find(step);
        if (child == node->not_found())
            return nullptr;
        node = &child->second;
    }
    return node;
}

boost::optional<double> doubleValueOf(const boost::property_tree::ptree& node)
{
    const std::string& text = node.data();
    const char* begin = text.data();
    const char* end = begin + text.size();
    const char* digits = begin != end && *begin == '-' ? begin + 1 : begin;
    // Only a text that starts with a digit or point (after an optional minus)
    // and is read whole: no blanks, "+", "inf" or "nan", whose stream reading
    // differs. Results beyond the normal range go to the stream too, which
    // judges overflow and underflow its own way.
    if (digits != end && ((*digits >= '0' && *digits <= '9') || *digits == '.')) {
        double value = 0;
        const auto result = std::from_chars(begin, end, value);
        if (result.ec == std::errc() && result.ptr == end && std::isfinite(value) &&
            (value == 0 || std::fabs(value) >= DBL_MIN))
            return value;
    }
    return node.get_value_optional<double>();
}

boost::property_tree::ptree& appendChild(boost::property_tree::ptree& parent, const char* key)
{
    using Node = boost::property_tree::ptree::value_type;
    // Looked up by the text's address, checked by its content, so a key
    // that is no literal still gets the right name; the table stays small.
    thread_local std::unordered_map<const char*, std::unique_ptr<Node>> prototypes;
    std::unique_ptr<Node>& proto = prototypes[key];
    if (!proto || proto->first != key) {
        if (prototypes.size() > 256) {
            prototypes.clear();
            return parent.push_back(Node(key, boost::property_tree::ptree()))->second;
        }
        proto = std::make_unique<Node>(key, boost::property_tree::ptree());
    }
    return parent.push_back(*proto)->second;
}

} // namespace Util
