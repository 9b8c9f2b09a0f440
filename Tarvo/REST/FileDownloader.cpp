/*
 * Parses Content-Length headers and implements two download sinks: FileDownloader streams the body
 * into a temporary file beside the target and renames it over the target only after a complete,
 * fully written, synced and optionally validated download, while StringDownloader collects the
 * body in memory. The transport pushes chunks through dataReceived and marks the end through
 * dataCompleted; download() resets the state, runs the transport and then judges the result. Any
 * failure removes the temporary file, leaving the target untouched.
 */
#include "Tarvo/REST/FileDownloader.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/REST/RidoduException.h"
#include "Tarvo/REST/WebConnection.h"

namespace Ridodu {

namespace Util {

uint32_t parseContentLength(const std::string& headers)
{
    static const char kName[] = "content-length:";
    std::size_t start = 0;
    while (start < headers.size()) {
        std::size_t end = headers.find('\n', start);
        if (end == std::string::npos)
            end = headers.size();
        // Lines split on '\n' keep a trailing '\r', which the digit loop stops at;
        // "Content-Length: 1234\r" gives 1234.
        const std::string line = headers.substr(start, end - start);
        // 15 is the length of "content-length:", compared case-insensitively with the line's first
        // characters.
        bool match = line.size() >= 15;
        for (std::size_t i = 0; match && i < 15; ++i)
            match = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
        if (match) {
            const std::size_t sep = line.find(": ");
            if (sep == std::string::npos)
                return 0;
            std::size_t i = sep + 2;
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            bool negative = false;
            if (i < line.size() && (line[i] == '-' || line[i] == '+')) {
                negative = line[i] == '-';
                ++i;
            }
            // Read as a signed 32-bit number; digits past its range stop
            // growing it rather than overflow.
            int64_t value = 0;
            while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
                value = value * 10 + (line[i] - '0');
                // For "99999999999" the value stops at 2147483647.
                if (value > INT32_MAX)
                    value = INT32_MAX;
                ++i;
            }
            return static_cast<uint32_t>(static_cast<int32_t>(negative ? -value : value));
        }
        start = end + 1;
    }
    return 0;
}

} // namespace Util

FileDownloader::FileDownloader(const std::string& url, const std::string& path)
    : mUrl(url), mPath(path)
{
}

FileDownloader::~FileDownloader()
{
    discardTemporary();
}

void FileDownloader::discardTemporary()
{
    if (mFd >= 0) {
        ::close(mFd);
        mFd = -1;
    }
    if (!mTempPath.empty()) {
        ::unlink(mTempPath.c_str());
        mTempPath.clear();
    }
}

void FileDownloader::dataReceived(const unsigned char* bytes, uint32_t count)
{
    // After a write failure later chunks are dropped, and an empty chunk creates no temporary
    // file.
    if (mWriteFailed || count == 0)
        return;
    if (mFd < 0) {
        // Named as every temporary of the data folder ("<name>.tmp.<pid>.<n>"):
        // a download killed part way leaves its file, and the next start
        // removes it once no process of that id runs.
        static std::atomic<unsigned> counter{0};
        std::string name;
        for (int tries = 0; mFd < 0 && tries < 100; ++tries) {
            name = mPath + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
            mFd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            // Only a name clash tries the next counter value; any other open error ends the
            // attempts at once.
            if (mFd < 0 && errno != EEXIST)
                break;
        }
        if (mFd < 0) {
            TLOG_ERROR("FileDownloader: cannot create a temporary file beside %s: %s",
                       Tarvo::maskSecrets(mPath).c_str(), std::strerror(errno));
            mWriteFailed = true;
            return;
        }
        mTempPath = name;
    }
    if (!::Util::writeAllToFd(mFd, bytes, count)) {
        TLOG_ERROR("FileDownloader: writing %s failed: %s", Tarvo::maskSecrets(mTempPath).c_str(),
                   std::strerror(errno));
        mWriteFailed = true;
    }
}

void FileDownloader::dataCompleted()
{
    mCompleted = true;
}

bool FileDownloader::download()
{
    // A downloader run twice starts from a clean state, dropping any temporary left by the run
    // before.
    discardTemporary();
    mCompleted = false;
    mWriteFailed = false;
    try {
        WebConnection::downloadFile(mUrl, urdl::option_set(), *this, mCancel);
    } catch (const RidoduException&) {
        discardTemporary();
        return false;
    }
    if (!mCompleted || mWriteFailed) {
        discardTemporary();
        return false;
    }
    // No bytes arrived, so no temporary exists; the target stays as it is, and having a validator
    // makes this a failure.
    if (mFd < 0)
        return !mValidator; // an empty 200: nothing to replace the target with
    const bool synced = ::fsync(mFd) == 0;
    const bool closed = ::close(mFd) == 0;
    mFd = -1;
    // The validator sees the temporary only once it is synced and closed, and a rejection leaves
    // the target unchanged.
    if (synced && closed && mValidator && !mValidator(mTempPath)) {
        discardTemporary();
        return false;
    }
    // The temporary lies in the target's folder, so rename replaces the target in one step and
    // readers see the old or the new file, never a partial one.
    if (!synced || !closed || ::rename(mTempPath.c_str(), mPath.c_str()) != 0) {
        TLOG_ERROR("FileDownloader: cannot put the download in place at %s: %s",
                   Tarvo::maskSecrets(mPath).c_str(), std::strerror(errno));
        discardTemporary();
        return false;
    }
    // Cleared so the destructor does not unlink the file now standing at the target.
    mTempPath.clear();
    ::Util::syncParentDirectory(mPath);
    return true;
}

void StringDownloader::dataReceived(const unsigned char* bytes, uint32_t count)
{
    mText.append(reinterpret_cast<const char*>(bytes), count);
}

std::string StringDownloader::download()
{
    mText.clear();
    mCompleted = false;
    try {
        WebConnection::downloadFile(mUrl, *this);
    } catch (const RidoduException&) {
        // A failed download and an empty body both yield an empty string.
        mText.clear();
        return std::string();
    }
    return mText;
}

} // namespace Ridodu
