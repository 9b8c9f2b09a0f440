// The relay hosts, one table like the web service's installations. Every
// environment but the local server is reached over https: the upload carries
// the application key, the user's e-mail and the user's logs. Hosts whose
// address is not settled are names under the reserved ".invalid" domain, so
// a request to them fails at name lookup and reaches no one else. A user
// points the application at a real relay with the address setting
// (Pathova.h).
#include "Tarvo/REST/OrbelService.h"

#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/Common/Zipper.h"
#include "Tarvo/REST/PVConn.h"

#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace Ridodu {

namespace {

// relayUrl returns this for an environment whose row has no address, so a base URL is still set,
// and it stays distinct from the empty result for a type with no row.
constexpr const char* kInvalidUrl = "INVALID URL";
// Stem of the names isLogFileName accepts: the stem plus ".log", or the stem, a dot, digits and
// ".log".
constexpr const char* kLogFileStem = "vaskelapp";
// The archive gets this name inside the new private directory that sendLogs makes, so the full
// path is new for each upload.
constexpr const char* kArchiveName = "vaskel.zip";

// One row of kRelays; relayUrl scans the rows in order, and the row of the requested type decides.
struct RelayEnvironment {
    Pathova::ServiceType type;
    const char* baseUrl; // nullptr: the environment has no relay
};

// Each listed type has one row, and only Localhost is plain http. The rows' addresses, Partner's
// nullptr included, are also what isRefusedPlainAddress checks a configured address against.
constexpr RelayEnvironment kRelays[] = {
    {Pathova::Nightly, "https://relay-dev.orbel.invalid/orbel-nightly"},
    {Pathova::Testing, "https://relay-dev.orbel.invalid/orbel-testing"},
    {Pathova::Production, "https://relay.orbel.invalid/orbel-prod"},
    {Pathova::Partner, nullptr},
    {Pathova::Preprod, "https://relay-preprod.orbel.invalid/orbel-prod"},
    {Pathova::Localhost, "http://127.0.0.1:1417"},
    {Pathova::ExternalTest, "https://relay-dev.orbel.invalid/orbel-exttest"},
    {Pathova::Development, "https://relay-dev.orbel.invalid/orbel-dev"},
    {Pathova::FieldTest, "https://relay-dev.orbel.invalid/orbel-fieldtest"},
    {Pathova::China, "https://relay.china.orbel.invalid"},
};

// A private directory (mode 0700) made from `pattern`, whose last six
// characters must be "XXXXXX"; empty with errno set when it cannot be made.
fs::path makePrivateDirectory(const fs::path& pattern)
{
    // mkdtemp rewrites the "XXXXXX" suffix of its argument in place, so the pattern is copied into
    // a mutable string and the rewritten name is returned.
    std::string name = pattern.string();
    // On failure mkdtemp returns null and sets errno, which the callers log right after the call.
    if (!mkdtemp(name.data()))
        return fs::path();
    return fs::path(name);
}

// Deletes the directory and everything under it; an empty path is a no-op, so a staging path that
// was never made can be passed. The error_code overload of remove_all logs failures instead of
// throwing.
void removeTree(const fs::path& directory)
{
    if (directory.empty())
        return;
    std::error_code error;
    fs::remove_all(directory, error);
    if (error)
        TLOG_ERROR("OrbelService::makeZipFile: Exception %s", error.message().c_str());
}

bool isDigits(const std::string& text)
{
    // An empty text is false, so a rotated name with nothing between the dots never counts; the
    // unsigned char cast keeps std::isdigit defined for bytes above 127.
    if (text.empty())
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

} // namespace

// Builds the facade for `type`, then points it at the relay's base URL instead of the web
// service's.
OrbelService::OrbelService(const std::string& appKey, Pathova::ServiceType type) : PathovaService(type)
{
    // The relay table is in force while the object is being made.
    setUrl(OrbelService::getServerUrl());
    setAppkey(appKey);
}

std::string OrbelService::relayUrl(Pathova::ServiceType type)
{
    // A configured relay address takes precedence over the table only when it passes both checks;
    // a refused one is logged and the table row for the environment is used instead.
    const std::string set = Pathova::serviceAddresses().relay;
    if (!set.empty()) {
        std::vector<const char*> builtIn;
        for (const RelayEnvironment& relay : kRelays)
            builtIn.push_back(relay.baseUrl);
        if (Pathova::isRefusedPlainAddress(set, builtIn))
            TLOG_ERROR("OrbelService::getServerUrl: the relay address %s is refused: that relay is reached over "
                       "https only",
                       Pathova::loggableAddress(set).c_str());
        else if (!Pathova::isUsableAddress(set))
            TLOG_ERROR("OrbelService::getServerUrl: the relay address %s is refused: nothing can be sent to it "
                       "(it is written http:// or https:// and a host)",
                       Pathova::loggableAddress(set).c_str());
        else
            return set;
    }
    // Example: with no setting and type Production, the loop returns the third row's address; with
    // Partner it logs an error and returns kInvalidUrl on every call.
    for (const RelayEnvironment& relay : kRelays) {
        if (relay.type != type)
            continue;
        if (!relay.baseUrl) {
            TLOG_ERROR("OrbelService::getServerUrl: undefined Orbel server address");
            return kInvalidUrl;
        }
        return relay.baseUrl;
    }
    // Reached only for a type with no row in kRelays.
    return std::string();
}

std::string OrbelService::getServerUrl()
{
    // Reads the address setting afresh on each call.
    return relayUrl(serviceType());
}

int32_t OrbelService::translateReturnCodeToServiceCode(ReturnCode code)
{
    // Used for relay operations other than the upload. CONFLICT counts as success (0), NOT_FOUND
    // gives 10 and BAD_REQUEST 6, and any code not listed gives kGeneralFailure.
    switch (code) {
    case OK: return 0;
    case NOT_FOUND: return 10;
    case UNAUTHORIZED: return 2;
    case TIMEOUT: return 4;
    case CONFLICT: return 0;
    case BAD_REQUEST: return 6;
    case UNAVAILABLE: return 8;
    default: return kGeneralFailure;
    }
}

int32_t OrbelService::sendLogsServiceCode(ReturnCode code)
{
    // Narrower than translateReturnCodeToServiceCode: NOT_FOUND, CONFLICT and BAD_REQUEST all give
    // kGeneralFailure for the upload.
    switch (code) {
    case OK: return 0;
    case UNAUTHORIZED: return 2;
    case TIMEOUT: return 4;
    case UNAVAILABLE: return 8;
    default: return kGeneralFailure;
    }
}

bool OrbelService::isLogFileName(const std::string& name)
{
    const std::string stem = kLogFileStem;
    const std::string extension = ".log";
    // The live log file matches exactly; any other name must have the rotated form.
    if (name == stem + extension)
        return true;
    // vaskelapp.<number>.log
    if (name.size() <= stem.size() + 1 + extension.size() || name.compare(0, stem.size() + 1, stem + ".") != 0 ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
        return false;
    // Example: "vaskelapp.12.log" has 16 characters, more than the 14 of stem, dot and extension.
    // It starts with "vaskelapp." and ends with ".log", so the middle is substr(10, 2) = "12", all
    // digits, and the result is true. "vaskelapp..log" has exactly 14 characters and fails the
    // length test.
    return isDigits(name.substr(stem.size() + 1, name.size() - stem.size() - 1 - extension.size()));
}

int32_t OrbelService::sendLogs(const std::string& temporaryDirectory, const std::string& dataDirectory,
                               const ExtraFiles* extraFiles)
{
    // The archive goes into a new directory of its own under the temporary directory, so its path
    // cannot exist yet and only this user can reach it.
    const fs::path privateDirectory = makePrivateDirectory(fs::path(temporaryDirectory) / "vaskel.zip.XXXXXX");
    if (privateDirectory.empty()) {
        TLOG_ERROR("OrbelService::sendLogs: cannot make a directory in %s: %s", temporaryDirectory.c_str(),
                   std::strerror(errno));
        // Nothing was made, so there is nothing to remove.
        return kGeneralFailure;
    }
    const std::string archive = (privateDirectory / kArchiveName).string();
    TLOG_INFO("Starting to make zipped log file named %s", archive.c_str());

    // Starts as failure, so any path that does not reach the upload returns kGeneralFailure.
    int32_t code = kGeneralFailure;
    try {
        if (!makeZipFile(archive, dataDirectory, extraFiles)) {
            TLOG_ERROR("OrbelService::sendLogs: makeZippedLogs failed");
        } else {
            std::error_code error;
            // The size is only logged; a failed stat logs 0 and does not stop the upload.
            const auto size = fs::file_size(archive, error);
            TLOG_DEBUG("Sending unsigned file %s of size %lu", archive.c_str(),
                       static_cast<unsigned long>(error ? 0 : size));
            // A connection is made for each upload from the service's settings; only the return
            // code of the post is turned into the result.
            std::shared_ptr<PVConn> connection = makeConnection(settings());
            std::string response;
            code = sendLogsServiceCode(connection->uploadFile("/FileUpload", archive, response));
        }
    } catch (const std::exception& e) {
        // Exception texts pass through maskSecrets before they are logged.
        TLOG_ERROR("OrbelService::sendLogs: %s", Tarvo::maskSecrets(e.what()).c_str());
        code = kGeneralFailure;
    }
    // Runs after success, failure and a caught std::exception alike, removing the archive together
    // with its directory.
    removeTree(privateDirectory);
    return code;
}

bool OrbelService::makeZipFile(const std::string& archivePath, const std::string& directory,
                               const ExtraFiles* extraFiles)
{
    {
        std::error_code error;
        // symlink_status does not follow a link, so any link at the path also counts as taken; a
        // missing file is the expected case and is not treated as an error.
        const fs::file_status status = fs::symlink_status(archivePath, error);
        if (error && error != std::errc::no_such_file_or_directory) {
            TLOG_ERROR("OrbelService::makeZipFile: Exception %s", error.message().c_str());
            return false;
        }
        if (fs::exists(status)) {
            TLOG_ERROR("OrbelService::makeZip: refused to create zipfile %s, cause filepath exists already.",
                       archivePath.c_str());
            return false;
        }
    }

    // Extra file names come from device serials: only a plain name may be
    // written, and only into the staging directory.
    std::set<std::string> extraNames;
    // All names are checked before anything is written, so one bad name rejects the whole set with
    // nothing staged.
    if (extraFiles) {
        for (const auto& extra : *extraFiles) {
            if (!::Util::isSafeFileName(extra.first)) {
                TLOG_ERROR("OrbelService::makeZipFile: refused the extra file name \"%s\"",
                           ::Util::makeSafeFileName(extra.first).c_str());
                return false;
            }
            // Only extra files with content are staged; an empty one is dropped and does not
            // shadow a log file of the same name.
            if (!extra.second.empty())
                extraNames.insert(extra.first);
        }
    }

    fs::path staging;
    try {
        std::vector<fs::path> files;
        std::error_code error;
        // A missing path, or one that is not a directory, leaves the list empty, and the archive
        // can still be made from extra files alone.
        if (fs::is_directory(directory, error)) {
            fs::directory_iterator it(directory, error);
            // increment(error) keeps an iteration failure from throwing; the failure ends the loop
            // and is reported below.
            for (; !error && it != fs::directory_iterator(); it.increment(error)) {
                // Example: an extra file named "vaskelapp.log" with content replaces the data
                // directory's own vaskelapp.log in the archive instead of adding a second entry
                // with that name.
                const std::string name = it->path().filename().string();
                // typeError is not reported: when a test cannot read the entry it returns false,
                // and the entry is skipped.
                std::error_code typeError;
                // A link is not followed: only the log files themselves go.
                if (!it->is_symlink(typeError) && it->is_regular_file(typeError) && isLogFileName(name) &&
                    !extraNames.count(name))
                    files.push_back(it->path());
            }
            if (error) {
                TLOG_ERROR("OrbelService::makeZipFile: Exception %s", error.message().c_str());
                return false;
            }
        }

        if (!extraNames.empty()) {
            // The staging directory sits beside the archive, which is inside sendLogs' private
            // directory when called from there, so the data directory itself is never written.
            staging = makePrivateDirectory(fs::path(archivePath).parent_path() / "vaskel.extra.XXXXXX");
            if (staging.empty()) {
                TLOG_ERROR("OrbelService::makeZipFile: Exception %s", std::strerror(errno));
                return false;
            }
            for (const auto& extra : *extraFiles) {
                if (extra.second.empty())
                    continue;
                const fs::path path = staging / extra.first;
                if (!::Util::writeFileFromBuffer(path, extra.second.data(), extra.second.size())) {
                    TLOG_ERROR("OrbelService::makeZipFile: cannot write %s", path.string().c_str());
                    // A failed write removes what was staged so far before returning.
                    removeTree(staging);
                    return false;
                }
                files.push_back(path);
            }
        }

        // Staging exists only once an extra file has been pushed, so nothing needs removing here.
        if (files.empty()) {
            TLOG_ERROR("OrbelService::makeZipFile: no log file in %s and no extra file: nothing to zip",
                       directory.c_str());
            return false;
        }

        Zipper::Zipper zipper(archivePath);
        bool zipped = true;
        for (const fs::path& file : files) {
            // A non-zero return counts as failure and stops at that file, leaving the later files
            // out.
            if (zipper.addFileToArchive(file.string()) != 0) {
                zipped = false;
                break;
            }
        }
        // The staged copies are needed only until they are in the archive.
        removeTree(staging);
        return zipped;
    } catch (const std::exception& e) {
        TLOG_ERROR("OrbelService::makeZip: std::exception . %s", e.what());
        // staging may still be empty here, and removeTree then does nothing.
        removeTree(staging);
        return false;
    }
}

} // namespace Ridodu
