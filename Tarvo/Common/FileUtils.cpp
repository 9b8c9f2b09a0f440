#include "Tarvo/Common/FileUtils.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <istream>
#include <new>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Util {

bool isSafeFileName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

std::string makeSafeFileName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return "_";
    std::string out = name;
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u == '/' || u == '\\' || u < 0x20 || u == 0x7f)
            c = '_';
    }
    return out;
}

namespace {

std::string directoryOf(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

} // namespace

namespace {

std::atomic<std::uint64_t> g_refusedForRoom{0};

// Counts a failure whose errno says the room ran out; keeps errno.
void noteWriteFailure()
{
    const int error = errno;
    if (error == ENOSPC || error == EDQUOT || error == EFBIG)
        g_refusedForRoom.fetch_add(1);
    errno = error;
}

} // namespace

std::uint64_t writesRefusedForRoom() { return g_refusedForRoom.load(); }

bool writeAllToFd(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t w = ::write(fd, p, size);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            noteWriteFailure();
            return false;
        }
        p += w;
        size -= static_cast<std::size_t>(w);
    }
    return true;
}

void syncParentDirectory(const std::string& path)
{
    int dfd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

bool writeFileAtomically(const std::string& path, const void* data, std::size_t size)
{
    return writeFileAtomically(path, data, size, kPrivateFileMode);
}

namespace {

// All parts in order, in as few calls as the system takes: a text made of
// many runs would otherwise cost a call per run.
bool writePartsToFd(int fd, const std::vector<std::string_view>& parts)
{
    constexpr std::size_t kBatch = 1024; // the least IOV_MAX a system may have
    std::vector<iovec> batch;
    std::size_t next = 0;
    std::size_t skip = 0; // bytes of parts[next] already written
    while (next < parts.size()) {
        batch.clear();
        for (std::size_t i = next; i < parts.size() && batch.size() < kBatch; ++i) {
            const std::size_t from = i == next ? skip : 0;
            if (parts[i].size() > from)
                batch.push_back(iovec{const_cast<char*>(parts[i].data() + from), parts[i].size() - from});
        }
        if (batch.empty())
            return true;
        ssize_t written = ::writev(fd, batch.data(), static_cast<int>(batch.size()));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            noteWriteFailure();
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        // Past the parts written whole; the rest of a part cut short next.
        auto left = static_cast<std::size_t>(written);
        while (next < parts.size() && left >= parts[next].size() - skip) {
            left -= parts[next].size() - skip;
            skip = 0;
            ++next;
        }
        skip += left;
    }
    return true;
}

bool writePartsAtomically(const std::string& path, const std::vector<std::string_view>& parts, unsigned mode)
{
    // pid and a counter keep two writers of one path from sharing a temporary.
    static std::atomic<unsigned> counter{0};
    const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." +
                            std::to_string(counter.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        noteWriteFailure();
        return false;
    }
    bool ok = writePartsToFd(fd, parts);
    // Some file systems report the room that ran out only at the flush or
    // the close.
    if (ok && ::fsync(fd) != 0) {
        noteWriteFailure();
        ok = false;
    }
    if (::close(fd) != 0) {
        if (ok)
            noteWriteFailure();
        ok = false;
    }
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    syncParentDirectory(path);
    return true;
}

} // namespace

bool writeFileAtomically(const std::string& path, const void* data, std::size_t size, unsigned mode)
{
    return writePartsAtomically(path, {std::string_view(static_cast<const char*>(data), size)}, mode);
}

bool writeFileAtomically(const std::string& path, const std::string& data)
{
    return writeFileAtomically(path, data.data(), data.size());
}

bool writeFileAtomically(const std::string& path, const std::vector<std::string_view>& parts)
{
    return writePartsAtomically(path, parts, kPrivateFileMode);
}

namespace {

// Closes the descriptor on every way out of readFileToBuffer.
struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

bool readFileToBuffer(const std::filesystem::path& path, std::vector<std::uint8_t>& data)
{
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return false;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || S_ISDIR(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxBufferFileSize)
        return false;

    std::vector<std::uint8_t> buffer;
    try {
        buffer.resize(static_cast<std::size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t got = ::read(file.fd, buffer.data() + done, buffer.size() - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return false; // fewer bytes than the size promised
        done += static_cast<std::size_t>(got);
    }
    data.swap(buffer);
    return true;
}

bool writeFileFromBuffer(const std::filesystem::path& path, const void* data, std::size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) {
        noteWriteFailure();
        return false;
    }
    const bool written = writeAllToFd(fd, data, size);
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) {
        if (written)
            noteWriteFailure();
        return false;
    }
    return written;
}

void streamNodeSlice(const std::string& name, std::istream& in, std::ostream& rest,
                     std::ostream& slice, bool stopAfterFirst)
{
    const std::string openTag = "<" + name + ">";
    const std::string closeTag = "</" + name + ">";
    slice << openTag;

    std::string candidate;
    bool inside = false;
    char c;
    while (in.get(c)) {
        // The start tag is taken once the character after it arrives, so the
        // empty element in `rest` closes right behind its start tag.
        if (candidate == openTag) {
            inside = true;
            candidate.clear();
            rest << closeTag;
        }
        const std::string& tag = inside ? closeTag : openTag;
        // candidate is always a proper prefix of tag here: a complete tag is
        // cleared either above (start) or below (end) before the next index.
        if (c == tag[candidate.size()])
            candidate.push_back(c);
        else
            candidate.clear();
        (inside ? slice : rest).put(c);

        if (inside && candidate == closeTag) {
            inside = false;
            candidate.clear();
            if (stopAfterFirst)
                return;
        }
    }
}

} // namespace Util
