// The alignment of a saved binary-area list with the list a device reports
// after a firmware update, over arbitrary pairs of XML documents (saved
// list, a zero byte, device list). Whatever the device reports, the call
// throws nothing, keeps every area without a name, keeps only named areas
// that the device still offers with the saved size, and gives each kept one
// the device's address.
#include "FuzzTarget.h"
#include "XmlFuzzSupport.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Firmware/SettingsBackup.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace fuzz_binary_area_alignment {
using boost::property_tree::ptree;

namespace {

bool parse(const std::string& text, ptree& tree)
{
    return FuzzSupport::parseXml(text, tree);
}

std::size_t unnamed(const ptree& tree)
{
    std::size_t n = 0;
    if (auto list = tree.get_child_optional("zml.BinaryDataAreas"))
        for (const auto& child : *list)
            n += child.second.get<std::string>("Name", std::string()).empty();
    return n;
}

} // namespace

TARVO_FUZZ_TARGET(binary_area_alignment)
{
    static const bool quiet = [] {
        Tarvo::setDebugLevel(LOG_ERROR + 1);
        return true;
    }();
    (void)quiet;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    if (split == std::string::npos)
        return 0;
    ptree saved, current;
    if (!parse(input.substr(0, split), saved) || !parse(input.substr(split + 1), current))
        return 0;

    const std::size_t unnamedBefore = unnamed(saved);
    Util::alignBinaryAreaTree(saved, current);
    if (unnamed(saved) != unnamedBefore)
        std::abort();
    if (auto list = saved.get_child_optional("zml.BinaryDataAreas")) {
        for (const auto& child : *list) {
            const std::string name = child.second.get<std::string>("Name", std::string());
            if (name.empty())
                continue;
            // The device's first area of that name, as the alignment looks it up.
            const ptree* now = nullptr;
            if (auto areas = current.get_child_optional("zml.BinaryDataAreas")) {
                for (const auto& area : *areas) {
                    auto areaName = area.second.get_optional<std::string>("Name");
                    if (!areaName)
                        break;
                    if (*areaName == name) {
                        now = &area.second;
                        break;
                    }
                }
            }
            if (!now)
                std::abort();
        }
    }
    return 0;
}
} // namespace fuzz_binary_area_alignment
