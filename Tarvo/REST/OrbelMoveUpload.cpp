// The relay's move upload: every move of a device's log book that the book
// marks as not synced goes up, one entry at a time, and an upload that the
// relay accepts for later is followed at its status address until it has a
// final outcome.
#include "Tarvo/REST/OrbelService.h"

#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/JsonTree.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/REST/CompressedText.h"
#include "Tarvo/REST/PVConn.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/urdl/http.h"
#include "Tarvo/urdl/url.h"

#include <boost/optional.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace Ridodu {

namespace {

using ptree = boost::property_tree::ptree;
using Clock = std::chrono::steady_clock;

// Path of the log book's entry list in the device tree; only its children named "Entry" are read.
constexpr const char* kEntriesPath = "zml.DeviceLogBook.Summary.Entries";
constexpr const char* kMoveFilePrefix = "binlog_";
constexpr int32_t kNoLogBook = 6;

// Lower-cases byte by byte through unsigned char, so bytes above 127 never reach std::tolower as
// negative values; used for the case-blind scheme and host comparison.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "a/b/" and "a/b/c/.." alike as "a/b".
fs::path normalDirectory(const fs::path& path)
{
    // lexically_normal turns "a/b/c/.." into "a/b/", whose filename is empty, so taking the parent
    // drops the trailing separator.
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path())
        normal = normal.parent_path();
    return normal;
}

// The move file an entry names, when it is a plain "binlog_" file directly in
// the data directory (given bare or with that directory); none otherwise.
// The name comes from the device, so nothing else is ever read or sent.
boost::optional<fs::path> moveFilePath(const std::string& fileName, const std::string& dataDirectory)
{
    // Without a data directory there is no place to confine the file to, so every name is refused.
    if (dataDirectory.empty())
        return boost::none;
    const fs::path given(fileName);
    const std::string name = given.filename().string();
    // Only the last component is judged: "binlog_7.bin" passes, while "notes.txt" or a name that
    // ::Util::isSafeFileName rejects does not.
    if (!::Util::isSafeFileName(name) || name.compare(0, std::char_traits<char>::length(kMoveFilePrefix),
                                                      kMoveFilePrefix) != 0)
        return boost::none;
    const fs::path directory(dataDirectory);
    // A directory part is accepted only when it names the data directory, compared lexically first
    // and then through fs::equivalent; with the error_code overload, a comparison that fails
    // counts as a mismatch.
    if (given.has_parent_path()) {
        std::error_code error;
        if (normalDirectory(given.parent_path()) != normalDirectory(directory) &&
            !fs::equivalent(given.parent_path(), directory, error))
            return boost::none;
    }
    // Always the file directly in the data directory, whatever the path said.
    return directory / name;
}

// The gzip and Base64 form of the move's bytes.
std::string compressMove(const std::vector<uint8_t>& bytes)
{
    CompressedTextWriter writer;
    writer.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return writer.finish();
}

} // namespace

// Both URL and ETC must be present and convertible, and the outputs are assigned only after both
// reads succeed, so on failure url and etc keep the caller's values.
bool OrbelService::readAcceptedAnswer(const std::string& body, std::string& url, int& etc, const std::string& tag)
{
    try {
        const ptree accepted = JSONAdapter::deserializeToPtree(body, false);
        const std::string address = accepted.get<std::string>("URL");
        const int seconds = accepted.get<int>("ETC");
        url = address;
        etc = seconds;
        return true;
    } catch (const std::exception& e) {
        TLOG_ERROR("[%s] OrbelService::syncDeviceMoves: unreadable accepted answer: %s", tag.c_str(),
                   Tarvo::maskSecrets(e.what()).c_str());
        return false;
    }
}

// The relay's PV_HTTP_Status number is read as an HTTP error code and turned into a ReturnCode by
// PVConn::makeReturnCode; a missing or non-numeric field logs and returns false with code
// untouched.
bool OrbelService::readStatusAnswer(const std::string& body, ReturnCode& code, const std::string& tag)
{
    try {
        const int status = JSONAdapter::deserializeToPtree(body, false).get<int>("PV_HTTP_Status");
        code = PVConn::makeReturnCode(std::error_code(status, urdl::http::error_category()));
        return true;
    } catch (const std::exception& e) {
        TLOG_ERROR("[%s] OrbelService::syncDeviceMoves: unreadable status answer: %s", tag.c_str(),
                   Tarvo::maskSecrets(e.what()).c_str());
        return false;
    }
}

// True only for a URL with a non-empty host whose scheme and host match the relay base ignoring
// case and whose port is equal; a URL that either parser throws on counts as foreign.
bool OrbelService::isRelayAddress(const std::string& url, const std::string& relayBase)
{
    try {
        const urdl::url address(url);
        const urdl::url relay(relayBase);
        return !address.host().empty() && lower(address.protocol()) == lower(relay.protocol()) &&
               lower(address.host()) == lower(relay.host()) && address.port() == relay.port();
    } catch (const std::exception&) {
        return false;
    }
}

// Polls the status address from the relay's accepted answer until the status is no longer
// ACCEPTED, a round fails, or the time bound would be passed; the last code goes back to the
// upload loop.
ReturnCode OrbelService::followAcceptedRequest(const std::string& body, const std::string& relayBase,
                                               const std::string& tag)
{
    std::string url;
    int etc = 0;
    if (!readAcceptedAnswer(body, url, etc, tag))
        return GENERAL_ERROR;
    // The status address is the relay's answer: it is followed only on the
    // relay itself, so that nothing of the upload goes to another host.
    if (!isRelayAddress(url, relayBase)) {
        TLOG_ERROR("[%s] OrbelService::syncDeviceMoves: refused the status address %s: not on the relay",
                   tag.c_str(), Tarvo::maskSecrets(url).c_str());
        return GENERAL_ERROR;
    }

    const auto now = [this] { return mPolling.now ? mPolling.now() : Clock::now(); };
    const auto sleep = [this](std::chrono::milliseconds wait) {
        if (mPolling.sleep)
            mPolling.sleep(wait);
        else
            std::this_thread::sleep_for(wait);
    };
    // Each round waits ETC seconds, with a negative value taken as 0, but never less than
    // minimumRound: ETC 3 with a 5 s minimum waits 5 s, and ETC 30 waits 30 s.
    const std::chrono::milliseconds wait =
        std::max<std::chrono::milliseconds>(std::chrono::seconds(std::max(etc, 0)), mPolling.minimumRound);
    const Clock::time_point start = now();
    for (;;) {
        // The bound is checked before each sleep against the end of the coming round: with a 60 s
        // bound, a 20 s wait and instant polls, the checks at 0, 20 and 40 s each lead to a poll,
        // and the one at 60 s returns TIMEOUT.
        if (now() - start + wait > mPolling.totalBound) {
            TLOG_ERROR("[%s] OrbelService::syncDeviceMoves: no final status within %lld s", tag.c_str(),
                       static_cast<long long>(
                           std::chrono::duration_cast<std::chrono::seconds>(mPolling.totalBound).count()));
            return TIMEOUT;
        }
        sleep(wait);

        // A client of its own: no base URL, no query.
        PVConn status;
        status.setLogTag(tag);
        std::string answer;
        // A failed round ends the follow with the connection's code, without another try.
        const ReturnCode rc = status.getAcceptedRequestStatus(url, answer);
        if (rc != OK)
            return rc;
        ReturnCode code = GENERAL_ERROR;
        if (!readStatusAnswer(answer, code, tag))
            return GENERAL_ERROR;
        if (code != ACCEPTED)
            return code;
    }
}

// Uploads each unsynced move, as a file in binary mode or else as a JSON document with the encoded
// body, and returns 0, 2 for UNAUTHORIZED, 4 for TIMEOUT, 6 when the entry list is missing or a
// document cannot be written, or kGeneralFailure; the unnamed bool is unused.
int32_t OrbelService::syncDeviceMoves(ptree& device, int* movesSynced, bool, bool binaryMode)
{
    const std::string model = device.get<std::string>("device.model", "");
    const std::string softwareVersion = device.get<std::string>("device.version.software", "");
    const std::string hardwareVersion = device.get<std::string>("device.version.hardware", "");
    const std::string serialNumber = device.get<std::string>("device.serial", "");

    boost::optional<ptree&> entries = device.get_child_optional(kEntriesPath);
    if (!entries) {
        TLOG_DEBUG("OrbelService: logbooks not found from zml");
        return kNoLogBook;
    }

    const Settings s = settings();
    const std::string tag = tagOf(s.email);
    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    const std::string dataDirectory = library.getDataDirectory();
    int uploaded = 0;
    int rejected = 0;

    try {
        for (auto& child : *entries) {
            if (child.first != "Entry")
                continue;
            ptree& entry = child.second;
            const boost::optional<bool> synced = entry.get_optional<bool>("IsPvSynced");
            const std::string fileName = entry.get<std::string>("FileName", "");
            // An entry with no IsPvSynced flag, one already synced, or one without a file name is
            // left as it is, without any mark.
            if (!synced || *synced || fileName.empty())
                continue;

            const boost::optional<fs::path> path = moveFilePath(fileName, dataDirectory);
            if (!path) {
                TLOG_ERROR("syncDeviceMoves: failed to read file: %s (not a move file of the data directory)",
                           fileName.c_str());
                entry.put("ValidContent", false);
                continue;
            }

            ReturnCode rc = GENERAL_ERROR;
            std::string response;
            if (binaryMode) {
                std::error_code error;
                // symlink_status does not follow links; a missing file gives a not-found status
                // rather than an error, so it is skipped quietly, while any other error is logged
                // and the entry left unmarked.
                const fs::file_status status = fs::symlink_status(*path, error);
                if (error && error != std::errc::no_such_file_or_directory) {
                    TLOG_ERROR("OrbelService::syncDeviceMoves: Exception %s", error.message().c_str());
                    continue;
                }
                if (!fs::exists(status))
                    continue;
                // A link could lead out of the data directory.
                if (!fs::is_regular_file(status)) {
                    TLOG_ERROR("syncDeviceMoves: failed to read file: %s (not a regular file)", fileName.c_str());
                    entry.put("ValidContent", false);
                    continue;
                }
                // Each value passes PVConn::encodeParameter; swversion is added only when the
                // device reported one.
                std::string query = "model=" + PVConn::encodeParameter(model) + "&serial=" +
                                    PVConn::encodeParameter(serialNumber);
                if (!softwareVersion.empty())
                    query += "&swversion=" + PVConn::encodeParameter(softwareVersion);
                rc = makeConnection(s)->uploadFile("/MovesBinary", query, path->string(), response);
            } else {
                std::vector<uint8_t> bytes;
                std::error_code error;
                // A link is refused here too; with the error_code overload, a failed check counts
                // as no link and the read decides.
                if (fs::is_symlink(*path, error) || !::Util::readFileToBuffer(*path, bytes)) {
                    TLOG_ERROR("syncDeviceMoves: failed to read file: %s", fileName.c_str());
                    entry.put("ValidContent", false);
                    continue;
                }
                ptree document;
                document.put("Data.device.model", model);
                document.put("Data.device.version.software", softwareVersion);
                document.put("Data.device.version.hardware", hardwareVersion);
                std::string text;
                try {
                    document.put("Data.move.bin", compressMove(bytes));
                    document.put("Data.move.len", std::to_string(bytes.size()));
                    text = ::Util::toJsonString(document);
                } catch (const std::exception& e) {
                    TLOG_ERROR("[%s] OrbelService::syncDeviceMoves: cannot write the move document: %s", tag.c_str(),
                               e.what());
                    return kNoLogBook;
                }
                // The serial goes with this one request only.
                std::shared_ptr<PVConn> connection = makeConnection(s);
                connection->setSerial(serialNumber);
                rc = connection->postJson("/Moves", text, response);
                connection->setSerial(std::string());
            }

            // An upload the relay accepts for later is settled by following its status address,
            // and that final code replaces rc.
            if (rc == ACCEPTED)
                rc = followAcceptedRequest(response, s.baseUrl, tag);

            // CONFLICT counts as synced just like OK, and the outcome is recorded in the library
            // for every attempt that got this far, including ones that end the run below.
            const bool success = rc == OK || rc == CONFLICT;
            library.setLastSyncStatus(serialNumber, Tarvo::LogLibrary::SYNC_GROUP_MOVE, success, "");

            switch (rc) {
            case OK:
            case CONFLICT:
                TLOG_DEBUG("OrbelService: %s synced", fileName.c_str());
                entry.put("IsPvSynced", true);
                if (movesSynced)
                    ++*movesSynced;
                ++uploaded;
                break;
            // A refused move is marked invalid and the loop goes on with the next entry.
            case BAD_REQUEST:
                entry.put("ValidContent", false);
                ++rejected;
                break;
            // The remaining cases end the whole run at once; entries handled earlier keep their
            // marks.
            case UNAUTHORIZED: return 2;
            case TIMEOUT: return 4;
            default: return kGeneralFailure;
            }
        }
    } catch (const std::exception& e) {
        // The marks and records made so far stay.
        TLOG_ERROR("[%s] OrbelService::syncDeviceMoves: failed: %s", tag.c_str(), Tarvo::maskSecrets(e.what()).c_str());
        return kGeneralFailure;
    }
    // Failure only when every attempted upload was refused: 2 refused and 1 uploaded gives 0, 2
    // refused and none uploaded gives kGeneralFailure, and no attempts at all gives 0.
    return rejected > 0 && uploaded == 0 ? kGeneralFailure : 0;
}

} // namespace Ridodu
