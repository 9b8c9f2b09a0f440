// The timeline download's handling of the web service's answer with the
// shipped definitions: whatever the text, the step ends with OK (service code
// 0) or GENERAL_ERROR (3), no exception leaves it, and exactly one "Samples"
// node holds only "Sample" children.
#include "FuzzTarget.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/REST/PSContextData.h"
#include "Tarvo/REST/PathovaServiceTimeline.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace fuzz_timeline_answer {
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

} // namespace

TARVO_FUZZ_TARGET(timeline_answer)
{
    loadDefinitions();
    const std::string body(reinterpret_cast<const char*>(data), size);
    auto board = std::make_shared<Ridodu::PSContextData>();
    Ridodu::GetTimeline step;
    const Ridodu::ReturnCode code = step.response(board, Ridodu::OK, "", body);
    if (!((code == Ridodu::OK && board->serviceCode == 0) ||
          (code == Ridodu::GENERAL_ERROR && board->serviceCode == 3)))
        std::abort();
    if (board->answerTree.size() != 1 || board->answerTree.count("Samples") != 1)
        std::abort();
    for (const auto& child : board->answerTree.get_child("Samples"))
        if (child.first != "Sample")
            std::abort();
    return 0;
}
} // namespace fuzz_timeline_answer
