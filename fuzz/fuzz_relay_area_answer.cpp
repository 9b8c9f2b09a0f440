// The relay client's area answer (handleBinaryAreaResponse with its
// storeBinaryData) over arbitrary answers, in a data directory of its own:
// whatever the relay sends, only the areas' own files appear, directly in
// the area folder of the data directory and never larger than their area,
// and no exception leaves the call.
#include "FuzzTarget.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/REST/OrbelService.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace fuzz_relay_area_answer {
namespace fs = std::filesystem;
using boost::property_tree::ptree;

namespace {

const fs::path& root()
{
    // Built once per process: the folder name carries the process id so that parallel runs do not
    // share it, leftovers from an earlier run are removed, and the library's data directory points
    // into it before any answer is handled.
    static const fs::path path = [] {
        Tarvo::setDebugLevel(LOG_ERROR + 1);
        const fs::path p = fs::temp_directory_path() / ("fuzz_relay_area_" + std::to_string(::getpid()));
        fs::remove_all(p);
        fs::create_directories(p / "data");
        Tarvo::LogLibrary::appInstance().setDataDirectory((p / "data").string());
        // The static object's destructor removes the folder when the process exits.
        static struct Cleanup {
            fs::path p;
            ~Cleanup() { fs::remove_all(p); }
        } cleanup{p};
        return p;
    }();
    return path;
}

// A null name leaves out the Name child, for an area without a name.
void addArea(ptree& areas, const char* name, const char* address, const char* size)
{
    ptree area;
    if (name)
        area.put("Name", name);
    area.put("Address", address);
    area.put("Size", size);
    area.put("Checksum", "C");
    areas.add_child("BinaryDataArea", area);
}

} // namespace

TARVO_FUZZ_TARGET(relay_area_answer)
{
    const fs::path& base = root();
    const std::string answer(reinterpret_cast<const char*>(data), size);

    ptree device;
    device.put("device.serial", "SN");
    device.put("zml.DeviceSettings.Rules.Id", "1");
    ptree& areas = device.put_child("zml.BinaryDataAreas", ptree());
    // The unnamed area may only appear as NoName.bin; the two names with ".." and "/" must produce
    // no file at all, since only Apps.bin and NoName.bin are allowed in the area folder.
    addArea(areas, "Apps", "1", "64");
    addArea(areas, nullptr, "2", "16");
    addArea(areas, "../escape", "3", "64");
    addArea(areas, "sub/escape", "4", "64");

    // One relay object is kept for all inputs; its key and host are fixed.
    static Ridodu::OrbelService relay("fuzz-key", Pathova::Localhost);
    relay.handleBinaryAreaResponse(device, answer);
    // Writes the raw answer to Direct.bin with 32 as the limit, the size the check below allows
    // for it.
    relay.storeBinaryData((base / "data" / "Direct.bin").string(), answer, 32);

    const std::map<std::string, std::uintmax_t> allowed = {{"Direct.bin", 32}, {"library.xml", UINTMAX_MAX}};
    const std::map<std::string, std::uintmax_t> allowedAreas = {{"Apps.bin", 64}, {"NoName.bin", 16}};
    // Any entry besides "data" here means a write landed outside the data directory.
    for (const auto& entry : fs::directory_iterator(base)) {
        if (entry.path().filename() != "data")
            std::abort();
    }
    for (const auto& entry : fs::directory_iterator(base / "data")) {
        // The area folder is checked on its own below.
        if (entry.path().filename() == "BinaryAreas" && entry.is_directory())
            continue;
        const auto limit = allowed.find(entry.path().filename().string());
        if (limit == allowed.end() || !entry.is_regular_file() || entry.file_size() > limit->second)
            std::abort();
    }
    // The folder may be missing when no area was written.
    if (fs::exists(base / "data" / "BinaryAreas")) {
        for (const auto& entry : fs::directory_iterator(base / "data" / "BinaryAreas")) {
            const auto limit = allowedAreas.find(entry.path().filename().string());
            if (limit == allowedAreas.end() || !entry.is_regular_file() || entry.file_size() > limit->second)
                std::abort();
        }
    }
    return 0;
}
} // namespace fuzz_relay_area_answer
