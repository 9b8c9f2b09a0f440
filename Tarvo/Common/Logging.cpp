// The one process-wide log: leveled lines with a local time stamp, a header
// line naming the library and the machine, and size-based rotation of the
// log file into numbered copies.
#include "Tarvo/Common/Logging.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kDefaultLogFileName = "vaskelapp.log";

enum class Sink { StandardOutput, File, StandardErrorFallback };

// Lives for the whole process (never destroyed), so a thread or a static
// destructor that logs late still finds it.
struct LogState {
    std::mutex lock;  // serialises every setting and every whole line
    std::atomic<int> level{LOG_TRACE};
    Sink sink = Sink::StandardOutput;
    std::FILE* file = nullptr;
    // Bytes written to a standard stream since its last header: these cannot
    // be rotated, so crossing the threshold only repeats the header.
    unsigned long long streamBytes = 0;
    unsigned long long threshold = Tarvo::kLogRotationThreshold;
    unsigned long long copies = 0;
    Tarvo::LogCallback callback = nullptr;
    bool headerWritten = false;
    int headerYear = -1, headerYday = -1;
    Tarvo::LogClock clock = nullptr;

    // The file name has a lock of its own: the query that fills in the
    // default name may run anywhere, even inside the log callback.
    std::mutex nameLock;
    std::string fileName;
};

LogState& state()
{
    static LogState* s = new LogState;
    return *s;
}

// Set while this thread holds the log lock inside debugOut; a line logged
// from the callback then is dropped instead of deadlocking on the lock.
thread_local bool t_insideLog = false;

const char* levelTag(int level)
{
    switch (level) {
    case LOG_TRACE: return "[TRACE] ";
    case LOG_DEBUG: return "[DEBUG] ";
    case LOG_INFO: return "[INFO] ";
    case LOG_SUCCESS: return "[SUCCESS] ";
    case LOG_ERROR: return "[ERROR] ";
    }
    return "";
}

struct Stamp {
    std::tm local{};
    char text[48] = {};  // "2016-Oct-12 14:49:45 +0300"
};

// Month names are fixed English: the support staff who read these files
// expect the same text whatever the user's locale.
Stamp takeStamp(const LogState& s)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    Stamp stamp;
    const std::time_t now = s.clock ? s.clock() : std::time(nullptr);
    localtime_r(&now, &stamp.local);
    const long offset = stamp.local.tm_gmtoff;  // local minus UTC, seconds
    const long magnitude = offset < 0 ? -offset : offset;
    const std::tm& t = stamp.local;
    std::snprintf(stamp.text, sizeof stamp.text, "%04d-%s-%02d %02d:%02d:%02d %c%02ld%02ld",
                  t.tm_year + 1900, kMonths[t.tm_mon % 12], t.tm_mday, t.tm_hour, t.tm_min,
                  t.tm_sec, offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
    return stamp;
}

std::FILE* outputStream(const LogState& s)
{
    switch (s.sink) {
    case Sink::File: return s.file;
    case Sink::StandardErrorFallback: return stderr;
    case Sink::StandardOutput: break;
    }
    return stdout;
}

void writeLine(LogState& s, const std::string& line)
{
    std::FILE* out = outputStream(s);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
    if (s.sink != Sink::File)
        s.streamBytes += line.size() + 1;
}

std::string fileNameOf(LogState& s)
{
    std::lock_guard<std::mutex> guard(s.nameLock);
    return s.fileName;
}

void closeFile(LogState& s)
{
    if (s.file)
        std::fclose(s.file);
    s.file = nullptr;
}

// Opens the log file for appending (or afresh when `truncate`). When that
// fails the lines go to the standard error, and one line there says why, so
// nothing is lost without a trace. Caller holds the log lock.
void openFile(LogState& s, const std::string& path, bool truncate)
{
    closeFile(s);
    // The log tells what the user's devices and syncs did: the owner's
    // alone, also when an older version left the file readable by others.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        s.file = ::fdopen(fd, truncate ? "w" : "a");
        if (!s.file)
            ::close(fd);
    }
    if (s.file) {
        s.sink = Sink::File;
        return;
    }
    const int error = errno;
    s.sink = Sink::StandardErrorFallback;
    s.streamBytes = 0;
    const Stamp stamp = takeStamp(s);
    std::string notice = std::string("[") + stamp.text + "] " + levelTag(LOG_ERROR) +
                         "Logging: cannot open log file \"" + path + "\": " +
                         std::strerror(error) + "; writing the log to standard error";
    writeLine(s, notice);
}

void writeHeader(LogState& s, const Stamp& stamp)
{
    std::string model, osVersion, cpu;
    Tarvo::getSystemInfo(model, osVersion, cpu);
    std::string header = std::string("[") + stamp.text + "] " + levelTag(LOG_INFO) + "Tarvo v" +
                         Tarvo::getVersionString() + " Environment: MM=" + model +
                         " SW=" + osVersion + " HWEXT=" + cpu;
    writeLine(s, header);
    s.headerWritten = true;
    s.headerYear = stamp.local.tm_year;
    s.headerYday = stamp.local.tm_yday;
}

// Copies are named by number before the extension: for "vaskelapp.log",
// vaskelapp.1.log (newest) to vaskelapp.<copies>.log (oldest).
std::string copyName(const std::filesystem::path& path, unsigned long long number)
{
    std::filesystem::path name = path.parent_path() / path.stem();
    return name.string() + "." + std::to_string(number) + path.extension().string();
}

void rotateIfDue(LogState& s)
{
    if (s.sink != Sink::File) {
        // A standard stream cannot be rotated; its position is often unknown
        // (a terminal or a pipe), so count what was written since the header.
        if (s.streamBytes >= s.threshold) {
            s.headerWritten = false;
            s.streamBytes = 0;
        }
        return;
    }
    const long position = std::ftell(s.file);
    if (position < 0 || static_cast<unsigned long long>(position) < s.threshold)
        return;

    closeFile(s);
    const std::string name = fileNameOf(s);
    const std::filesystem::path path(name);
    // Failed renames and deletions are not fatal: at worst a copy is lost,
    // and the log goes on in a fresh file.
    if (s.copies > 0) {
        std::remove(copyName(path, s.copies).c_str());
        for (unsigned long long k = s.copies - 1; k >= 1; --k)
            std::rename(copyName(path, k).c_str(), copyName(path, k + 1).c_str());
        std::rename(name.c_str(), copyName(path, 1).c_str());
    }
    // With no copies kept the file starts afresh; appending to it would leave
    // it above the threshold and repeat the rotation after every line.
    openFile(s, name, s.copies == 0);
    s.headerWritten = false;
}

} // namespace

void debugOut(LogLevel level, const char*, int, const char* format, ...)
{
    if (!Tarvo::isLogLevelEnabled(level) || t_insideLog)
        return;

    // Formatting needs no lock; only the time stamp and the writes do.
    char message[Tarvo::kMaxLogMessage + 1];
    va_list args;
    va_start(args, format);
    const int needed = std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    const bool cut = needed > static_cast<int>(Tarvo::kMaxLogMessage);
    if (needed < 0)
        message[0] = '\0';
    // Names, serials and USB strings come from devices and reach the log as
    // they are: a line break or escape in them would let a device forge log
    // lines. One message is one line of printable text.
    for (char* c = message; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7F)
            *c = '?';
    }

    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    struct InsideLog {
        InsideLog() { t_insideLog = true; }
        ~InsideLog() { t_insideLog = false; }
    } inside;

    const Stamp stamp = takeStamp(s);
    if (!s.callback && (!s.headerWritten || stamp.local.tm_year != s.headerYear ||
                        stamp.local.tm_yday != s.headerYday))
        writeHeader(s, stamp);

    std::string line;
    line.reserve(std::strlen(message) + 64);
    line.append("[").append(stamp.text).append("] ").append(levelTag(level)).append(message);
    if (cut)
        line.append("...");

    if (!s.callback || s.callback(level, line.c_str()))
        writeLine(s, line);
    rotateIfDue(s);
}

namespace Tarvo {

void setDebugLevel(int level)
{
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.level.store(level, std::memory_order_relaxed);
}

int getDebugLevel()
{
    return state().level.load(std::memory_order_relaxed);
}

bool isLogLevelEnabled(int level)
{
    return level >= state().level.load(std::memory_order_relaxed);
}

void setDebugOutput(const std::string& path, unsigned long threshold, unsigned long copies)
{
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    closeFile(s);
    {
        std::lock_guard<std::mutex> nameGuard(s.nameLock);
        s.fileName = path;
    }
    if (path.empty()) {
        s.sink = Sink::StandardOutput;
        s.streamBytes = 0;
        return;
    }
    s.threshold = threshold;
    s.copies = copies;
    openFile(s, path, false);
}

std::string getDebugOutputFilePath()
{
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.nameLock);
    if (s.fileName.empty())
        s.fileName = (std::filesystem::current_path() / kDefaultLogFileName).string();
    return s.fileName;
}

void setDebugLogCallback(LogCallback callback)
{
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.callback = callback;
}

void resetDebugOutput()
{
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.headerWritten = false;
}

void setRotationThreshosld(const unsigned long& threshold)
{
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.threshold = threshold;
}

void setRotationAge(const unsigned long& copies)
{
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.copies = copies;
}

void setPipeToOSLogging(bool)
{
    // There is no system log to pipe to here; the lock is still taken so the
    // call orders with the other settings.
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
}

void setLogClock(LogClock clock)
{
    LogState& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.clock = clock;
}

} // namespace Tarvo
