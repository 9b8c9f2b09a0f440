#include "Tarvo/Device/DiveCsp/oldsdk/Debugold.h"

#include "Tarvo/Common/Singleton.h"
#include "Tarvo/Device/DiveCsp/oldsdk/OsMutex.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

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
// slashes only is kept whole.
const char* baseName(const char* file)
{
    if (!file)
        return "";
    const char* slash = std::strrchr(file, '\\');
    return slash ? slash + 1 : file;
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
        m_file = std::fopen(m_path.c_str(), m_appendMode ? "ae" : "we");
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
