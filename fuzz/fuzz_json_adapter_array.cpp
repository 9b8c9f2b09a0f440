// Web service answers read as a JSON array. Any text gives a tree or, when
// it is not a readable array, std::runtime_error and nothing else; every
// child carries the element name.
#include "FuzzTarget.h"
#include "Tarvo/Adapter/JSONAdapter.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace fuzz_json_adapter_array {
TARVO_FUZZ_TARGET(json_adapter_array)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    boost::property_tree::ptree tree;
    try {
        tree = Ridodu::JSONAdapter::deserializeArrayToPtree(text, "item");
    } catch (const std::runtime_error&) {
        return 0;
    }
    for (const auto& child : tree)
        if (child.first != "item")
            std::abort();
    if (!tree.empty() && (text.empty() || text.find('[') == std::string::npos))
        std::abort();
    return 0;
}
} // namespace fuzz_json_adapter_array
