// The device-rule steps over whatever rule list the web service sends: the
// answer's handling and the tree step each end with 0 or 3, no exception
// leaves them, and the device gets one identifier per rule, or keeps its
// rules as they were when the list did not read.
#include "FuzzTarget.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/REST/PSContextData.h"
#include "Tarvo/REST/PathovaServiceCustomModes.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace fuzz_handle_user_device_rules {
namespace {

using boost::property_tree::ptree;

bool endsWell(Ridodu::ReturnCode code)
{
    return code == Ridodu::OK || code == Ridodu::GENERAL_ERROR;
}

} // namespace

TARVO_FUZZ_TARGET(handle_user_device_rules)
{
    static const bool quiet = [] {
        Tarvo::setDebugLevel(LOG_ERROR + 1);
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto board = std::make_shared<Ridodu::PSContextData>();
    board->answerTree.put("Settings.RuleIDs.RuleIDs", "5");
    board->answerTree.put("Settings.RulesURI", "/rules/list");
    ptree device;
    device.put("zml.DeviceSettings.Rules.Id", "41");
    board->deviceTree = &device;

    Ridodu::GetUserDeviceRules download;
    const Ridodu::ReturnCode answered = download.response(board, Ridodu::OK, "/rules/list", text);
    if (!endsWell(answered))
        std::abort();
    if (answered != Ridodu::OK)
        return 0;
    const ptree before = device;
    Ridodu::HandleUserDeviceRules handle;
    const Ridodu::ReturnCode handled = handle.run(board);
    if (!endsWell(handled))
        std::abort();
    // A list that did not read leaves the device's rules as they were.
    if (board->deviceRulesLeftOut) {
        if (device != before)
            std::abort();
        return 0;
    }
    if (handled == Ridodu::OK &&
        device.get_child("userdevicerules").size() != device.get_child("zml.DeviceSettings.Rules").size())
        std::abort();
    return 0;
}
} // namespace fuzz_handle_user_device_rules
