// Web service answers read as a JSON array. Any text gives a tree (empty for
// everything that is not a readable array) and never an exception; every
// child carries the element name.
#include "FuzzTarget.h"
#include "Tarvo/Adapter/JSONAdapter.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz_json_adapter_array {
TARVO_FUZZ_TARGET(json_adapter_array)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    boost::property_tree::ptree tree = Ridodu::JSONAdapter::deserializeArrayToPtree(text, "item");
    for (const auto& child : tree)
        if (child.first != "item")
            std::abort();
    if (!tree.empty() && (text.empty() || text.find('[') == std::string::npos))
        std::abort();
    return 0;
}
} // namespace fuzz_json_adapter_array
