// Web service answers converted into device trees by every tree of the
// shipped definitions, then written back as a request body by the same
// rules. Bad values may fail a conversion with its own error; none may crash.
#include "FuzzTarget.h"
#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Common/Logging.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

namespace fuzz_tree_adapter_reverse {
namespace {

struct Definitions : ServiceAdapterFactory {
    Definitions()
    {
        Tarvo::setDebugLevel(LOG_ERROR + 1);
        std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/config/ServiceAdapter.xml");
        init(in);
    }
};

const ServiceAdapter& pathova()
{
    static Definitions definitions;
    static std::shared_ptr<ServiceAdapter> adapter = definitions.getAdapter(ServiceAdapterFactory::kPathova);
    if (!adapter)
        std::abort();
    return *adapter;
}

} // namespace

TARVO_FUZZ_TARGET(tree_adapter_reverse)
{
    const ServiceAdapter& adapters = pathova();
    const std::string text(reinterpret_cast<const char*>(data), size);
    boost::property_tree::ptree answer;
    try {
        answer = Ridodu::JSONAdapter::deserializeToPtree(text, false);
    } catch (const std::runtime_error&) {
        return 0;
    }
    for (const std::string& name : ServiceAdapterFactory::requiredTreeNames()) {
        std::shared_ptr<const TreeAdapter> tree = adapters.getAdapter(name);
        if (!tree)
            std::abort();
        boost::property_tree::ptree device;
        try {
            tree->convert(device, answer, true, "fuzz");
            boost::property_tree::ptree web;
            tree->convert(web, device, false, "fuzz");
            Ridodu::JSONAdapter::serialize(Ridodu::JSONAdapter::convert(web, tree->rules(), nullptr, true));
        } catch (const std::exception&) {
        }
    }
    return 0;
}
} // namespace fuzz_tree_adapter_reverse
