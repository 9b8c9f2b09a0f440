#include "Tarvo/Storage/FolderLock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <set>
#include <signal.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tarvo {
namespace FolderLock {

namespace {

std::atomic<FlockCall> gFlockCall{nullptr};
std::atomic<unsigned> gTemporaryCounter{0};

// The owner files this process holds, so that a second library of this
// very process finds the directory held, and so that a normal exit removes
// them (the process-wide library is never destroyed).
std::mutex gHeldLock;
std::set<std::string>& heldFiles()
{
    static auto* held = new std::set<std::string>();
    return *held;
}

std::string systemWords(int error) { return std::strerror(error); }

std::string hostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "unknown-host";
    // One word in the file.
    std::string host = name;
    for (char& c : host)
        if (c == ' ' || c == '\n' || c == '\t')
            c = '_';
    return host;
}

// The start time of a process in clock ticks since boot (field 22 of its
// stat file); empty when it cannot be read. A process id may be given again
// (in a pid namespace, to this very program restarted): with the start
// time, a file names one process only.
std::string startTimeOf(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name in field 2 may hold blanks and parentheses: fields
    // are counted after its closing parenthesis.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return std::string();
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int n = 3; n <= 22 && fields >> field; ++n)
        if (n == 22)
            return field;
    return std::string();
}

// Made anew each time: a child forked from a holder is another process.
std::string ownContent()
{
    return hostName() + " " + std::to_string(::getpid()) + " " + startTimeOf(::getpid()) + "\n";
}

int readSmallFile(const std::string& path, std::string& text);

// Removes the file when it still names this process.
void removeIfOwn(const std::string& path)
{
    std::string text;
    if (readSmallFile(path, text) == 0 && text == ownContent())
        ::unlink(path.c_str());
}

void removeHeldFilesAtExit()
{
    std::lock_guard<std::mutex> guard(gHeldLock);
    for (const std::string& path : heldFiles())
        removeIfOwn(path);
    heldFiles().clear();
}

int readSmallFile(const std::string& path, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    const int error = errno;
    ::close(fd);
    if (n < 0)
        return error;
    text.assign(buffer, std::size_t(n));
    return 0;
}

std::string temporaryBeside(const std::string& path)
{
    return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(gTemporaryCounter++);
}

// 0, or the errno of the step that failed.
int writeWhole(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno;
    int error = 0;
    if (::write(fd, text.data(), text.size()) != ssize_t(text.size()))
        error = errno ? errno : EIO;
    else if (::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && !error)
        error = errno;
    if (error)
        ::unlink(path.c_str());
    return error;
}

enum class Holder { Live, Stale };

// Whether the holder a file names still holds it. Text this program never
// writes (a cut or emptied file) holds nothing: the file is only ever
// published whole.
Holder judge(const std::string& path, const std::string& text, std::string& holder)
{
    OwnerText owner;
    if (!readOwnerText(text, owner))
        return Holder::Stale;
    const std::string& host = owner.host;
    const long pid = owner.pid;
    const std::string& start = owner.startTime;
    holder = host + " " + std::to_string(pid);
    if (host != hostName())
        return Holder::Live;
    if (pid == ::getpid()) {
        std::lock_guard<std::mutex> guard(gHeldLock);
        return heldFiles().count(path) && text == ownContent() ? Holder::Live : Holder::Stale;
    }
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
        return Holder::Stale;
    // Alive: the same process only if it started when the file says.
    const std::string now = startTimeOf(pid);
    return !now.empty() && !start.empty() && now != start ? Holder::Stale : Holder::Live;
}

// Moves a stale file out of the way. Another start may have judged it
// stale as well and already put its own in its place: the file moved is
// looked at, and one that is no longer the stale one is put back.
bool removeStale(const std::string& path, const std::string& staleText)
{
    const std::string aside = temporaryBeside(path);
    if (::rename(path.c_str(), aside.c_str()) != 0)
        return errno == ENOENT;
    std::string moved;
    const bool same = readSmallFile(aside, moved) == 0 && moved == staleText;
    if (!same)
        (void)::link(aside.c_str(), path.c_str());
    ::unlink(aside.c_str());
    return same;
}

} // namespace

bool readOwnerText(const std::string& text, OwnerText& out)
{
    out = OwnerText();
    if (text.empty() || text.back() != '\n')
        return false;
    std::istringstream in(text);
    std::string pid;
    if (!(in >> out.host >> pid) || pid.empty() || pid.size() > 10 ||
        pid.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out.pid = std::stol(pid);
    if (out.pid <= 0 || out.pid > 0x7fffffff)
        return false;
    if (!(in >> out.startTime))
        out.startTime.clear();
    else if (out.startTime.find_first_not_of("0123456789") != std::string::npos)
        return false;
    std::string rest;
    return !(in >> rest);
}

int flock(int fd, int operation)
{
    const FlockCall call = gFlockCall.load();
    int rc;
    while ((rc = call ? call(fd, operation) : ::flock(fd, operation)) != 0 && errno == EINTR) {
    }
    return rc;
}

void setFlockCall(FlockCall call) { gFlockCall.store(call); }

bool lockingUnsupported(int error)
{
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS || error == EINVAL;
}

OwnerFileClaim takeOwnerFile(const std::string& path)
{
    OwnerFileClaim claim;
    const std::string content = ownContent();
    // A few rounds: a holder that lets go, or a stale file taken away,
    // between two steps of this one.
    for (int round = 0; round < 4; ++round) {
        const std::string temporary = temporaryBeside(path);
        if (const int error = writeWhole(temporary, content)) {
            claim.failure = "cannot create " + temporary + ": " + systemWords(error);
            return claim;
        }
        // link() over NFS may report a failure of a call that worked: the
        // link count of the temporary tells.
        const int linked = ::link(temporary.c_str(), path.c_str());
        const int linkError = linked == 0 ? 0 : errno;
        struct stat info {};
        const bool taken = ::stat(temporary.c_str(), &info) == 0 && info.st_nlink == 2;
        ::unlink(temporary.c_str());
        if (taken) {
            std::lock_guard<std::mutex> guard(gHeldLock);
            static std::once_flag atExit;
            std::call_once(atExit, [] { std::atexit(removeHeldFilesAtExit); });
            heldFiles().insert(path);
            claim.outcome = OwnerFileClaim::Outcome::Taken;
            return claim;
        }
        if (linkError == EPERM || linkError == EOPNOTSUPP || linkError == ENOTSUP || linkError == ENOSYS) {
            claim.outcome = OwnerFileClaim::Outcome::NoLinks;
            claim.failure = "cannot link " + temporary + " to " + path + ": " + systemWords(linkError);
            return claim;
        }
        if (linkError != EEXIST) {
            claim.failure = "cannot create " + path + ": " + systemWords(linkError ? linkError : EIO);
            return claim;
        }
        std::string text;
        if (const int error = readSmallFile(path, text)) {
            if (error == ENOENT)
                continue;
            claim.failure = "cannot read " + path + ": " + systemWords(error);
            return claim;
        }
        if (judge(path, text, claim.holder) == Holder::Live) {
            claim.outcome = OwnerFileClaim::Outcome::HeldByOther;
            return claim;
        }
        if (!removeStale(path, text)) {
            claim.outcome = OwnerFileClaim::Outcome::HeldByOther;
            claim.holder = "another start";
            return claim;
        }
    }
    claim.outcome = OwnerFileClaim::Outcome::HeldByOther;
    claim.holder = "another start";
    return claim;
}

void releaseOwnerFile(const std::string& path)
{
    std::lock_guard<std::mutex> guard(gHeldLock);
    removeIfOwn(path);
    heldFiles().erase(path);
}

int probeWrite(const std::string& directory)
{
    const std::string probe = temporaryBeside(directory + "/write-probe");
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno;
    ::close(fd);
    return ::unlink(probe.c_str()) == 0 ? 0 : errno;
}

} // namespace FolderLock
} // namespace Tarvo
