// Reading "library.xml": any bytes at all where the index should be. A file
// that parses becomes the index (and is left as it is); one that does not is
// damaged: moved aside byte for byte, never lost, never a crash. Either way
// the library answers its queries and can save afterwards.

#include "FuzzTarget.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Storage/LogLibraryDetail.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fuzz_library_xml {
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One data directory for the whole run, emptied before each input and
// removed at exit. Kept on the heap: it must outlive the static objects that
// go before the exit handlers run.
fs::path* g_dataDirectory = nullptr;

void removeDataDirectory()
{
    std::error_code ec;
    fs::remove_all(*g_dataDirectory, ec);
}

const fs::path& dataDirectory()
{
    if (!g_dataDirectory) {
        Tarvo::setDebugLevel(LOG_ERROR + 1);
        g_dataDirectory = new fs::path(fs::temp_directory_path() /
                                       ("tarvo-fuzz-library-" + std::to_string(::getpid())));
        fs::create_directories(*g_dataDirectory);
        std::atexit(removeDataDirectory);
    }
    return *g_dataDirectory;
}

} // namespace

TARVO_FUZZ_TARGET(library_xml)
{
    const fs::path& dir = dataDirectory();
    for (const auto& entry : fs::directory_iterator(dir))
        fs::remove_all(entry.path());
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The library's reader builds exactly the tree of the data tree's own
    // XML reader, and fails where that one fails.
    {
        boost::property_tree::ptree ours, theirs;
        bool oursFailed = false, theirsFailed = false;
        try {
            Tarvo::LibraryDetail::xmlToTree(input, ours);
        } catch (const boost::property_tree::xml_parser_error&) {
            oursFailed = true;
        }
        try {
            std::istringstream in(input);
            boost::property_tree::read_xml(in, theirs, boost::property_tree::xml_parser::trim_whitespace);
        } catch (const boost::property_tree::xml_parser_error&) {
            theirsFailed = true;
        }
        if (oursFailed != theirsFailed || (!oursFailed && ours != theirs))
            std::abort();
        // And writes back the data tree's own writer's text.
        if (!oursFailed) {
            std::ostringstream out;
            boost::property_tree::write_xml(
                out, ours, boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
            if (Tarvo::LibraryDetail::treeToXml(ours) != out.str())
                std::abort();
        }
        // The index reader packs plain logs: written, and put in place as
        // trees, they are the same tree.
        boost::property_tree::ptree index;
        Tarvo::LibraryDetail::PackedLogs packed;
        bool indexFailed = false;
        try {
            Tarvo::LibraryDetail::xmlToIndex(input, index, packed);
        } catch (const boost::property_tree::xml_parser_error&) {
            indexFailed = true;
        }
        if (indexFailed != oursFailed)
            std::abort();
        if (!indexFailed) {
            if (Tarvo::LibraryDetail::treeToXml(index, 0, &packed) != Tarvo::LibraryDetail::treeToXml(ours))
                std::abort();
            for (auto& devices : index)
                if (devices.first == "Devices")
                    for (auto& device : devices.second)
                        if (device.first == "Device")
                            for (auto& child : device.second)
                                if (child.first == "Logs")
                                    packed.unpack(child.second);
            if (!packed.empty() || index != ours)
                std::abort();
        }
    }
    const fs::path index = dir / Tarvo::LogLibrary::kIndexFileName;
    std::ofstream(index, std::ios::binary) << input;

    Tarvo::LogLibrary library(dir.string());
    if (!library.load())
        std::abort(); // a readable file is never a read failure

    // Either the file stays as it was (it parsed), or it was moved aside
    // whole and nothing else holds its name.
    if (fs::exists(index)) {
        if (readFile(index) != input)
            std::abort();
    } else {
        int damaged = 0;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("library.xml.damaged-", 0) == 0) {
                ++damaged;
                if (readFile(entry.path()) != input)
                    std::abort();
            }
        }
        if (damaged != 1)
            std::abort();
    }

    // Whatever was loaded answers queries and saves.
    library.getNumberOfLogsByStatus(15);
    library.getDeviceLogsByStatus(1);
    library.getDevicesTree();
    for (const std::string& serial : library.getDevices())
        library.getDeviceLogs(serial);
    boost::property_tree::ptree identity;
    identity.put("serial", "FUZZ");
    identity.put("version.software", "1.0.0");
    boost::property_tree::ptree log;
    log.put("LogTime", "2016-10-12T14:49:45");
    library.addDeviceLog(identity, log);
    if (!library.save())
        std::abort();
    return 0;
}
} // namespace fuzz_library_xml
