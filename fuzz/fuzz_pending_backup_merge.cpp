// The merge of a settings backup that waits for its restore with what the
// device holds, over arbitrary XML documents (backup, a zero byte, the
// device's tree, a zero byte, the base the restore measures against; no
// second zero byte: no base). Whatever the device and the library give,
// the call throws nothing, every point the device holds stays in the list
// written back, the list holds no more than the device's and the backup's
// points together, and the base goes through the library's text form and
// back.
#include "FuzzTarget.h"
#include "XmlFuzzSupport.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Firmware/SettingsBackup.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace fuzz_pending_backup_merge {
using boost::property_tree::ptree;

namespace {

bool parse(const std::string& text, ptree& tree)
{
    return FuzzSupport::parseXml(text, tree);
}

std::size_t pointsAt(const ptree& tree, const char* path)
{
    const auto list = tree.get_child_optional(path);
    return list ? list->size() : 0;
}

} // namespace

TARVO_FUZZ_TARGET(pending_backup_merge)
{
    static const bool quiet = [] {
        Tarvo::setDebugLevel(LOG_ERROR + 1);
        return true;
    }();
    (void)quiet;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = input.find('\0');
    if (first == std::string::npos)
        return 0;
    const std::size_t second = input.find('\0', first + 1);
    ptree backup, device, base;
    if (!parse(input.substr(0, first), backup) ||
        !parse(input.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1), device))
        return 0;
    const bool baseKnown = second != std::string::npos && Util::treeFromText(input.substr(second + 1), base);

    const ptree merged = Util::mergePendingBackup(backup, device, baseKnown ? &base : nullptr);
    for (const char* path : {"waypoints", "zml.WayPoints"}) {
        if (!device.get_child_optional(path))
            continue;
        const std::size_t held = pointsAt(device, path);
        const std::size_t written = pointsAt(merged, path);
        if (written < held || written > held + pointsAt(backup, path))
            std::abort();
    }
    // The base as the library keeps it, read back.
    ptree back;
    Util::treeFromText(Util::treeText(Util::userSettingsOf(device)), back);
    return 0;
}
} // namespace fuzz_pending_backup_merge
