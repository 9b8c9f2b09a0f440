// JSON text comes from the web service and stored documents. Invalid text must
// end in the reader's TarvoException; a tree that was read and can be written
// must read back as the same tree.
#include "FuzzTarget.h"
#include "Tarvo/Common/JsonTree.h"
#include "Tarvo/Common/TarvoException.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz_json_reader {
TARVO_FUZZ_TARGET(json_reader)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    boost::property_tree::ptree tree;
    try {
        tree = Util::jsonStringToTree(text);
    } catch (const Tarvo::TarvoException&) {
        return 0;
    }
    std::string written;
    try {
        written = Util::toJsonString(tree);
    } catch (const Tarvo::TarvoException&) {
        // A bare value at the root cannot be written as an object.
        if (tree.data().empty())
            std::abort();
        return 0;
    }
    if (Util::jsonStringToTree(written) != tree)
        std::abort();
    return 0;
}
} // namespace fuzz_json_reader
