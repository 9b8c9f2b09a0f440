// Web service answers read as one JSON object into a data tree. Anything that
// is not a readable object (malformed, not UTF-8, nested too deeply, another
// top value) must end in the reader's std::runtime_error; nothing else may
// escape. A tree that was read converts back into a request body.
#include "FuzzTarget.h"
#include "Tarvo/Adapter/JSONAdapter.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace fuzz_json_adapter_object {
TARVO_FUZZ_TARGET(json_adapter_object)
{
    if (size == 0)
        return 0;
    const bool keepNulls = data[0] & 1;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    boost::property_tree::ptree tree;
    try {
        tree = Ridodu::JSONAdapter::deserializeToPtree(text, keepNulls);
    } catch (const std::runtime_error&) {
        return 0;
    }
    // Every top-level member as an array node: exercises the array builder on
    // whatever shape was read.
    boost::property_tree::ptree rules;
    for (const auto& child : tree) {
        boost::property_tree::ptree& node = rules.add_child("node", boost::property_tree::ptree());
        node.put("<xmlattr>.target", child.first);
        node.put("<xmlattr>.type", "array");
    }
    try {
        Ridodu::JSONAdapter::serialize(Ridodu::JSONAdapter::convert(tree, rules, nullptr, keepNulls));
    } catch (const std::runtime_error&) {
        // Two members whose paths cross ("a" and "a.b" once nested).
    }
    return 0;
}
} // namespace fuzz_json_adapter_object
