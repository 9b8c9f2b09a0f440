// Timeline samples come from devices and the web service as JSON. Whatever
// the text holds, storing it as samples must end without a crash and without
// an exception: a bad sample fails alone with its log line.
#include "FuzzTarget.h"
#include "Tarvo/Common/JsonTree.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/SQLservices/TimelineSQLService.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fuzz_timeline_samples {
namespace {

// One temporary data directory per process, so "timeline.db" is a real file.
TimelineSQLService::TimelineSqlService& store()
{
    static TimelineSQLService::TimelineSqlService* instance = [] {
        namespace fs = std::filesystem;
        static const fs::path dir =
            fs::temp_directory_path() / ("tarvo_fuzz_timeline_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::atexit([] { fs::remove_all(dir); });
        Tarvo::LogLibrary::appInstance().setDataDirectory(dir.string());
        return &TimelineSQLService::TimelineSqlService::appInstance();
    }();
    return *instance;
}

} // namespace

TARVO_FUZZ_TARGET(timeline_samples)
{
    boost::property_tree::ptree tree;
    try {
        tree = Util::jsonStringToTree(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const Tarvo::TarvoException&) {
        return 0;
    }
    auto& timeline = store();
    const auto samples = tree.get_child_optional("Samples");
    const boost::property_tree::ptree& list = samples ? *samples : tree;
    timeline.saveTimelinePart(list, "", "", true);
    timeline.saveTimelinePart(list, "", "fuzz", false);
    TimelineSQLService::EventList events;
    timeline.getPendingTimelineEvents("fuzz", &events);
    return 0;
}
} // namespace fuzz_timeline_samples
