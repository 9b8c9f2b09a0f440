#include "Tarvo/Device/DiveCsp/oldsdk/Debugold.h"

#include "Tarvo/Common/Singleton.h"
#include "Tarvo/Device/DiveCsp/oldsdk/OsMutex.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vaskel {

namespace SwToolkit {
template <typename T>
using TSingleton = Util::Singleton<T>;
} // namespace SwToolkit

bool ErrorLogger::s_isEnabled = true;

namespace {

constexpr const char* kDefaultPath = "ErrorLog.txt";
// The old log is carried into the new file in pieces of this size.
constexpr std::size_t kCopyPieceSize = 999;

uint32_t systemMilliseconds()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// The part of a source path after its last backslash; a path with forward
// slashes only is kept whole, less the source tree's own folder: a line
// names the file within the tree, never where the build machine kept it.
const char* baseName(const char* file)
{
    if (!file)
        return "";
    const char* slash = std::strrchr(file, '\\');
    if (slash)
        return slash + 1;
    // This file's own path tells where the tree lies for this build.
    static const std::string root = [] {
        const std::string self = __FILE__;
        const std::string within = "Tarvo/Device/DiveCsp/oldsdk/Debugold.cpp";
        if (self.size() > within.size() && self.compare(self.size() - within.size(), within.size(), within) == 0)
            return self.substr(0, self.size() - within.size());
        return std::string();
    }();
    if (!root.empty() && std::strncmp(file, root.c_str(), root.size()) == 0 && file[root.size()] != '\0')
        return file + root.size();
    return file;
}

// Opens `path` for writing at its end, or afresh, for its owner alone (also
// a file that an older version made readable by others).
std::FILE* openPrivate(const std::string& path, bool append)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd < 0)
        return nullptr;
    ::fchmod(fd, 0600);
    std::FILE* file = ::fdopen(fd, append ? "a" : "w");
    if (!file)
        ::close(fd);
    return file;
}

// Cuts a log that outgrew `bound` to its newest lines, at most half the
// bound, so that it does not need cutting again at once. Through a copy
// that replaces it: a crash on the way leaves the file as it was.
void keepNewest(const std::string& path, std::size_t bound)
{
    struct stat st {};
    if (bound == 0 || ::stat(path.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) <= bound)
        return;
    std::FILE* in = std::fopen(path.c_str(), "re");
    if (!in)
        return;
    const std::size_t keep = bound / 2;
    std::string tail(keep, '\0');
    std::size_t got = 0;
    if (std::fseek(in, -static_cast<long>(keep), SEEK_END) == 0)
        got = std::fread(&tail[0], 1, keep, in);
    std::fclose(in);
    tail.resize(got);
    const std::size_t lineStart = tail.find('\n');
    tail.erase(0, lineStart == std::string::npos ? tail.size() : lineStart + 1);
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    std::FILE* out = openPrivate(temporary, false);
    if (!out)
        return;
    const bool written = std::fwrite(tail.data(), 1, tail.size(), out) == tail.size();
    if (std::fclose(out) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0)
        std::remove(temporary.c_str());
}

} // namespace

// The log's state. The single instance lives until the process ends (never
// destroyed, so a thread still reporting at exit never meets a dead lock);
// every line is flushed as it is written, so nothing waits for a close.
class ErrorFile {
public:
    ErrorFile() : m_clock(&systemMilliseconds), m_origin(m_clock()) {}

    static ErrorFile& instance() { return SwToolkit::TSingleton<ErrorFile>::instance(); }

    Os::TMutex& mutex() { return m_mutex; }

    // ---- everything below runs with the mutex held ----------------------

    bool enabled() const { return ErrorLogger::s_isEnabled; }
    void setEnabled(bool enabled) { ErrorLogger::s_isEnabled = enabled; }

    bool swapAppendMode(bool append)
    {
        const bool previous = m_appendMode;
        m_appendMode = append;
        return previous;
    }

    void setClock(ErrorLogger::MonotonicClock clock)
    {
        m_clock = clock ? std::move(clock) : ErrorLogger::MonotonicClock(&systemMilliseconds);
        resetOrigin();
    }
    void resetOrigin() { m_origin = m_clock(); }

    // The open file, opening it (with its header) when none is; none when it
    // cannot be opened.
    std::FILE* open()
    {
        if (m_file)
            return m_file;
        if (m_keepBound > 0)
            keepNewest(m_path, m_keepBound);
        m_file = openPrivate(m_path, m_appendMode || m_keepBound > 0);
        if (!m_file)
            return nullptr;
        std::time_t now = std::time(nullptr);
        std::tm local{};
        char date[64] = {};
        if (localtime_r(&now, &local) && asctime_r(&local, date)) {
            if (char* newline = std::strchr(date, '\n'))
                *newline = '\0';
        }
        std::fprintf(m_file, "------------------- Error Log %s -------------------\n", date);
        return m_file;
    }

    // A log kept across runs is cut back when a line takes it past its
    // bound: the next line reopens it, and the opening cuts it.
    void lineWritten()
    {
        if (m_keepBound > 0 && m_file && std::ftell(m_file) > static_cast<long>(m_keepBound))
            close();
    }

    // From now on the file keeps what it holds when it is opened (cut to
    // its newest lines past `bound`). When this process has written
    // nothing yet, moving there opens nothing: a start without a failure
    // leaves the file as it is.
    void continueAt(const std::string& newPath, std::size_t bound)
    {
        m_keepBound = bound;
        if (m_file || newPath == m_path) {
            moveTo(newPath);
            return;
        }
        m_path = newPath;
        struct stat st {};
        if (::lstat(m_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
            ::chmod(m_path.c_str(), 0600);
    }

    void close()
    {
        if (m_file)
            std::fclose(m_file);
        m_file = nullptr;
    }

    // "[s.mmm] ", milliseconds since the origin, wrapping at 2^32.
    void writeStamp(std::FILE* file)
    {
        const uint32_t elapsed = m_clock() - m_origin;
        std::fprintf(file, "[%u.%03u] ", elapsed / 1000, elapsed % 1000);
    }

    void moveTo(const std::string& newPath)
    {
        if (newPath == m_path)
            return;
        std::error_code error;
        if (std::filesystem::equivalent(m_path, newPath, error)) {
            // The same file under another name: reopening would truncate it
            // and copying would read what is being written.
            m_path = newPath;
            return;
        }
        // What the log holds so far: the file this process has been
        // writing, or in append mode the file it would have continued. A
        // file that merely sits at the old path (the default name in the
        // current directory) is someone else's and is left alone.
        const bool carryContent = m_file != nullptr || m_appendMode;
        const std::string oldPath = m_path;
        m_path = newPath;
        close();
        if (!enabled())
            return;
        std::FILE* file = open();
        if (!file)
            return;
        if (carryContent)
            copyFrom(oldPath, file);
        writeStamp(file);
        std::fprintf(file, "ErrorLogFile changed '%s' -> '%s'\n", oldPath.c_str(), newPath.c_str());
        std::fflush(file);
    }

private:
    static void copyFrom(const std::string& path, std::FILE* to)
    {
        std::FILE* from = std::fopen(path.c_str(), "re");
        if (!from)
            return;
        char piece[kCopyPieceSize];
        std::size_t got;
        while ((got = std::fread(piece, 1, sizeof piece, from)) > 0)
            std::fwrite(piece, 1, got, to);
        std::fclose(from);
    }

    Os::TMutex m_mutex;
    std::string m_path = kDefaultPath;
    std::FILE* m_file = nullptr;
    bool m_appendMode = false;
    // 0: the SDK's own ways (truncate unless append mode); else the bound
    // of a log kept across runs.
    std::size_t m_keepBound = 0;
    ErrorLogger::MonotonicClock m_clock;
    uint32_t m_origin;
};

namespace {
// The log exists, and its timer runs, from the start of the program.
[[maybe_unused]] ErrorFile& g_errorFileAtStart = ErrorFile::instance();
} // namespace

void ErrorLogger::enable(bool enabled)
{
    ErrorFile& log = ErrorFile::instance();
    Os::TMutexLock lock(log.mutex());
    log.setEnabled(enabled);
}

bool ErrorLogger::setAppendMode(bool append)
{
    ErrorFile& log = ErrorFile::instance();
    Os::TMutexLock lock(log.mutex());
    return log.swapAppendMode(append);
}

void ErrorLogger::resetTimer()
{
    debug_trace("reset time\n");
    ErrorFile& log = ErrorFile::instance();
    Os::TMutexLock lock(log.mutex());
    log.resetOrigin();
}

void ErrorLogger::debug_trace(const char* text)
{
    if (!text)
        return;
    ErrorFile& log = ErrorFile::instance();
    Os::TMutexLock lock(log.mutex());
    if (!log.enabled())
        return;
    if (std::FILE* file = log.open()) {
        log.writeStamp(file);
        // Written as data: a "%" in the caller's text stays what it is.
        std::fputs(text, file);
        std::fflush(file);
        log.lineWritten();
    }
}

bool ErrorLogger::assert_failed(const char* condition, const char* file, int line)
{
    ErrorFile& log = ErrorFile::instance();
    Os::TMutexLock lock(log.mutex());
    if (!log.enabled())
        return false;
    if (std::FILE* out = log.open()) {
        log.writeStamp(out);
        std::fprintf(out, "VERIFY(%s) failed: file: %s, line: %d\n", condition ? condition : "",
                     baseName(file), line);
        std::fflush(out);
        log.lineWritten();
    }
    return false;
}

void ErrorLogger::setErrorLogPath(const char* path)
{
    if (!path || !*path)
        return;
    ErrorFile& log = ErrorFile::instance();
    Os::TMutexLock lock(log.mutex());
    try {
        log.moveTo(path);
    } catch (...) {
        // Out of memory for a path: the log stays where it was.
    }
}

void ErrorLogger::continueErrorLogAt(const char* path, std::size_t bound)
{
    if (!path || !*path)
        return;
    ErrorFile& log = ErrorFile::instance();
    Os::TMutexLock lock(log.mutex());
    try {
        log.continueAt(path, bound);
    } catch (...) {
        // Out of memory for a path: the log stays where it was.
    }
}

void ErrorLogger::setMonotonicClock(MonotonicClock clock)
{
    ErrorFile& log = ErrorFile::instance();
    Os::TMutexLock lock(log.mutex());
    log.setClock(std::move(clock));
}

DebugTrace::~DebugTrace()
{
    ErrorLogger::debug_trace(m_text.c_str());
}

DebugTrace& DebugTrace::operator<<(const char* text)
{
    if (text) {
        try {
            m_text += text;
        } catch (...) {
            // Out of memory: the trace line goes out with what it has.
        }
    }
    return *this;
}

DebugTrace& DebugTrace::operator<<(int value)
{
    try {
        m_text += std::to_string(value);
    } catch (...) {
    }
    return *this;
}

TraceMark::TraceMark(const char* text)
{
    if (text)
        DebugTrace() << text;
}

} // namespace Vaskel
