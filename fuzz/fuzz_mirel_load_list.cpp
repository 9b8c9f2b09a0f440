// The load list of a third-generation wrist computer over arbitrary log
// books: the first byte chooses the filter (3 is no filter the device
// knows), the rest is the "Summary.Entries" subtree as XML. Whatever the
// device lists, the list holds only entries with positive sizes, area 2 only
// behind area 1, totals that add up, and file names that are plain names in
// the data directory; nothing escapes as an exception.

#include "FuzzTarget.h"
#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

namespace fuzz_mirel_load_list {
namespace {

using Tree = boost::property_tree::ptree;

const std::filesystem::path& dataDirectory()
{
    static const std::filesystem::path directory = [] {
        auto path = std::filesystem::temp_directory_path() / "tarvo-fuzz-mirel-load-list";
        std::filesystem::create_directories(path);
        Tarvo::LogLibrary::appInstance().setDataDirectory(path.string());
        return path;
    }();
    return directory;
}

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

TARVO_FUZZ_TARGET(mirel_load_list)
{
    if (size < 1)
        return 0;
    const auto filter = static_cast<MirelDevice::MoveLoadFilter>(data[0] % 4);
    Tree entries;
    try {
        std::istringstream in(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
        Tree document;
        boost::property_tree::read_xml(in, document);
        entries = document.get_child("Entries", document);
    } catch (const std::exception&) {
        return 0;
    }
    const std::filesystem::path& directory = dataDirectory();
    static MirelDevice device;
    const Tree list = device.getLogsToLoad(entries, filter);

    int64_t count = 0;
    uint64_t total = 0;
    std::set<std::string> names;
    std::set<std::string> times;
    for (const auto& child : list) {
        if (child.first != "Entry")
            continue;
        const Tree& item = child.second;
        ++count;
        times.insert(item.get<std::string>("Time"));
        if (item.count("Size1")) {
            check(item.get<int64_t>("Size1") > 0 && item.get<int64_t>("StartAddress1") >= 0);
            total += item.get<uint64_t>("Size1");
        } else {
            check(!item.count("Size2") && !item.count("StartAddress1"));
        }
        if (item.count("Size2")) {
            check(item.get<int64_t>("Size2") > 0 && item.get<int64_t>("StartAddress2") >= 0);
            total += item.get<uint64_t>("Size2");
        }
        const std::filesystem::path path = item.get<std::string>("FileName");
        check(path.parent_path() == directory);
        const std::string name = path.filename().string();
        check(Util::isSafeFileName(name) && name.rfind("binlog_", 0) == 0);
        check(name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0);
        // No two chosen moves share a file.
        check(names.insert(name).second);
    }
    check(list.get<int64_t>("TotalCount") == count);
    check(list.get<uint64_t>("TotalSize") == total);
    if (filter == MirelDevice::MOVE_LOAD_LATEST_UNSYNCED)
        check(times.size() <= 1);
    if (data[0] % 4 == 3)
        check(count == 0);
    return 0;
}
} // namespace fuzz_mirel_load_list
