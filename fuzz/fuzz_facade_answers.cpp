// The facade's readers of the firmware and settings-check answers with the
// shipped definitions: whatever the web service sends, each ends with its
// code (0 or 3, true or false) and no exception leaves it; a failed answer
// leaves the caller's tree as it was.
#include "FuzzTarget.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/REST/PathovaService.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz_facade_answers {
namespace {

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

void check(int32_t code, const boost::property_tree::ptree& output)
{
    if (code != 0 && code != 3)
        std::abort();
    if (code != 0 && output.get<std::string>("kept", "") != "yes")
        std::abort();
}

} // namespace

TARVO_FUZZ_TARGET(facade_answers)
{
    loadDefinitions();
    const std::string body(reinterpret_cast<const char*>(data), size);
    using Ridodu::PathovaService;
    boost::property_tree::ptree output;
    output.put("kept", "yes");
    check(PathovaService::readFirmwareVersionAnswer(body, output, "fuzz"), output);
    boost::property_tree::ptree info;
    info.put("kept", "yes");
    check(PathovaService::readFirmwareInfoAnswer(body, info, "fuzz"), info);
    PathovaService::readChangedSettingsAnswer(body, "fuzz");
    return 0;
}
} // namespace fuzz_facade_answers
