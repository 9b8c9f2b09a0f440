/*
 * Gathers what a diagnostic upload takes from this machine. homeDirectories lists the home paths
 * to hide. stageMaskedLogFiles copies each log file of the data directory into a staging directory
 * after maskLogText has masked the given secrets in it. The event log gets its file name from
 * eventLogFileName and its XML text from eventLogDocument.
 */
#include "Tarvo/SyncService/DiagnosticArchive.h"

#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/REST/OrbelService.h"

#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <pwd.h>
#include <sstream>
#include <string_view>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Tarvo {
namespace {

// Trailing slashes are trimmed first, so "/home/u//" becomes "/home/u" and "/" stays "/", which is
// then dropped for being shorter than 2 characters. Relative paths and duplicates are skipped, and
// first-seen order is kept.
void addHome(std::vector<std::string>& homes, std::string home)
{
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    if (home.size() < 2 || home[0] != '/')
        return;
    if (std::find(homes.begin(), homes.end(), home) == homes.end())
        homes.push_back(home);
}

} // namespace

std::vector<std::string> homeDirectories()
{
    std::vector<std::string> named;
    if (const char* home = std::getenv("HOME"))
        addHome(named, home);
    // sysconf returns -1 when it has no limit, so 16384 bytes is used instead.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        addHome(named, found->pw_dir);

    std::vector<std::string> homes = named;
    // The loop reads `named` and appends to `homes`, so the vector being iterated never grows.
    for (const std::string& home : named) {
        std::error_code error;
        const fs::path real = fs::canonical(home, error);
        if (!error)
            addHome(homes, real.string());
    }
    // A home inside another is masked whole before the shorter one cuts it.
    std::stable_sort(homes.begin(), homes.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return homes;
}

std::string maskLogText(const std::string& text, const std::vector<std::string>& secrets)
{
    return maskSecrets(text, secrets);
}

bool stageMaskedLogFiles(const fs::path& dataDirectory, const fs::path& staging,
                         const std::vector<std::string>& secrets, std::size_t& copied)
{
    // `copied` is reset even when nothing is found. A missing data directory counts as success
    // with zero copies.
    copied = 0;
    std::error_code error;
    if (!fs::is_directory(dataDirectory, error))
        return true;
    fs::directory_iterator it(dataDirectory, error);
    // A listing error ends the loop and is reported after it. Copies already staged are kept.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!Ridodu::OrbelService::isLogFileName(name))
            continue;
        // The entry itself, not what a link points at.
        std::error_code statusError;
        const fs::file_status status = fs::symlink_status(it->path(), statusError);
        if (statusError || !fs::is_regular_file(status))
            continue;
        std::vector<uint8_t> bytes;
        if (!Util::readFileToBuffer(it->path(), bytes)) {
            TLOG_ERROR("SyncServiceImplementation::sendLogs: cannot read %s",
                       it->path().string().c_str());
            // Stops at the first failure, and `copied` then holds only the files written before
            // it.
            return false;
        }
        // The whole file is held in memory as text, and the copy keeps the source's file name
        // inside `staging`.
        const std::string masked =
            maskLogText(std::string(bytes.begin(), bytes.end()), secrets);
        if (!Util::writeFileFromBuffer(staging / name, masked.data(), masked.size())) {
            TLOG_ERROR("SyncServiceImplementation::sendLogs: cannot write %s",
                       (staging / name).string().c_str());
            return false;
        }
        ++copied;
    }
    if (error) {
        TLOG_ERROR("SyncServiceImplementation::sendLogs: cannot list %s: %s",
                   dataDirectory.string().c_str(), error.message().c_str());
        return false;
    }
    return true;
}

std::string eventLogFileName(const std::string& serial)
{
    return "EventLog_" + Util::makeSafeFileName(serial) + ".txt";
}

std::string eventLogDocument(const boost::property_tree::ptree& log)
{
    std::ostringstream out;
    // The settings indent by two spaces per level and declare the encoding as "utf-8".
    boost::property_tree::write_xml(
        out, log, boost::property_tree::xml_writer_make_settings<std::string>(' ', 2, "utf-8"));
    return out.str();
}

} // namespace Tarvo
