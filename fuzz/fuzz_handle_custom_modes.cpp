// The custom-mode step over whatever user-device document the web service
// sends: it ends with 0 or 3, no exception leaves it, and "custom_modes"
// never comes without its "rules". Every displayed rule URI gets a stored
// answer (the document's own "Rule" member when it has one), so the rule
// fields are built from outside input too.
#include "FuzzTarget.h"
#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/REST/PSContextData.h"
#include "Tarvo/REST/PathovaServiceCustomModes.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace fuzz_handle_custom_modes {
namespace {

using boost::property_tree::ptree;

void loadDefinitions()
{
    static const bool loaded = [] {
        Tarvo::setDebugLevel(LOG_ERROR + 1);
        return ServiceAdapterFactory::appInstance().initFromFile(std::string(TARVO_SOURCE_DIR) +
                                                                 "/config/ServiceAdapter.xml");
    }();
    if (!loaded)
        std::abort();
}

} // namespace

TARVO_FUZZ_TARGET(handle_custom_modes)
{
    loadDefinitions();
    const std::string text(reinterpret_cast<const char*>(data), size);
    ptree web;
    try {
        web = Ridodu::JSONAdapter::deserializeToPtree(text, false);
    } catch (const std::exception&) {
        return 0; // the fetch step refuses it before this step runs
    }

    auto board = std::make_shared<Ridodu::PSContextData>();
    board->answerTree = web;
    ptree rule;
    if (auto own = web.get_child_optional("Rule"))
        rule = *own;
    else
        rule.put("Binary", "AA==");
    if (auto modes = web.get_child_optional("Settings.CustomModes"))
        for (const auto& mode : *modes)
            for (const std::string& uri : Ridodu::splitUriList(mode.second.get<std::string>("DisplayedRuleURIs", "")))
                board->addRuleResponse(uri, rule);
    ptree device;
    device.put("device.serial", "1");
    board->deviceTree = &device;

    Ridodu::HandleCustomModes step;
    const Ridodu::ReturnCode code = step.run(board);
    if (code != Ridodu::OK && code != Ridodu::GENERAL_ERROR)
        std::abort();
    if (device.get_child_optional("custom_modes").has_value() != device.get_child_optional("rules").has_value())
        std::abort();
    if (code == Ridodu::GENERAL_ERROR && board->serviceCode != 3)
        std::abort();
    return 0;
}
} // namespace fuzz_handle_custom_modes
