// Reading a stored log document: any bytes at all in the file, read whole
// and with the samples cut out one at a time, and in the raw layout. It must
// end, never crash, and report a file it cannot read as false.

#include "FuzzTarget.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fuzz_load_raw_log {
namespace fs = std::filesystem;

namespace {

// One data directory for the whole run, removed at exit. On the heap: it
// must outlive the static objects destroyed before the exit handlers run.
fs::path* g_dataDirectory = nullptr;

void removeDataDirectory()
{
    std::error_code ec;
    fs::remove_all(*g_dataDirectory, ec);
}

Tarvo::LogLibrary& library()
{
    static Tarvo::LogLibrary* lib = [] {
        g_dataDirectory =
            new fs::path(fs::temp_directory_path() / ("tarvo_fuzz_raw_log_" + std::to_string(::getpid())));
        fs::create_directories(*g_dataDirectory);
        std::atexit(removeDataDirectory);
        // Never saved: the index stays empty and no data directory is kept.
        return new Tarvo::LogLibrary(g_dataDirectory->string());
    }();
    return *lib;
}

} // namespace

TARVO_FUZZ_TARGET(load_raw_log)
{
    Tarvo::setDebugLevel(LOG_ERROR + 1);
    Tarvo::LogLibrary& lib = library();
    const std::string path = (*g_dataDirectory / "log.zml").string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    boost::property_tree::ptree whole;
    boost::property_tree::ptree sliced;
    boost::property_tree::ptree raw;
    lib.loadRawLog(path, whole, false);
    lib.loadRawLog(path, sliced, true);
    lib.loadZmlLog(path, raw, false);
    raw.clear();
    lib.loadLog(std::string("log.zml"), raw);
    return 0;
}
} // namespace fuzz_load_raw_log
