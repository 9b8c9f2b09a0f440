#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// Log levels of the one process-wide logging function.
enum LogLevel : int32_t {
    LOG_TRACE = 0,
    LOG_DEBUG = 1,
    LOG_INFO = 2,
    LOG_SUCCESS = 3,
    LOG_ERROR = 4,
};

// Writes one line when `level` reaches the current level. Prefer the TLOG
// macros, which skip formatting when the level is off. A line logged from
// inside the log callback is dropped: the callback runs under the log lock.
void debugOut(LogLevel level, const char* sourceFile, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

namespace Tarvo {

// Longest message written; a longer one is cut here and "..." appended.
constexpr std::size_t kMaxLogMessage = 8188;
// Size at which "vaskelapp.log" is rotated, and the copies kept.
constexpr unsigned long kLogRotationThreshold = 1056784;
constexpr unsigned long kLogRotationCopies = 3;

// Lines go to the standard output until setDebugOutput names a file. A file
// that cannot be opened sends the lines to the standard error instead, with
// one line saying so.
void setDebugLevel(int level);
int getDebugLevel();
// True when a line of this level would be written; lock-free.
bool isLogLevelEnabled(int level);
void setDebugOutput(const std::string& path, unsigned long threshold, unsigned long copies);
std::string getDebugOutputFilePath();
// Sees every line (without its newline) before it is written; returning false
// keeps the line out of the output. With a callback set no header line is
// written. It runs under the log lock, so it must not call the settings here;
// a line it logs is dropped.
using LogCallback = bool (*)(LogLevel, const char*);
void setDebugLogCallback(LogCallback callback);
void resetDebugOutput();
void setRotationThreshosld(const unsigned long& threshold);
void setRotationAge(const unsigned long& copies);
void setPipeToOSLogging(bool on);
// Machine model, OS version and processor for the log header; a text that
// cannot be read is left as it was.
void getSystemInfo(std::string& model, std::string& osVersion, std::string& cpu);
// The same, reading the system files under `root` instead of "/" (tests).
void getSystemInfoFrom(const std::string& root, std::string& model, std::string& osVersion,
                       std::string& cpu);

// Time source of the log lines (seconds since the epoch); nullptr restores
// the system clock. Lets tests cross midnight without waiting.
using LogClock = std::time_t (*)();
void setLogClock(LogClock clock);

std::string getVersionString();
int getVersionMajor();
int getVersionMinor();
int getVersionPatch();
std::string getBuildDate();
double getBuildNumber();

} // namespace Tarvo

#define TLOG(level, ...)                                                   \
    do {                                                                   \
        if (::Tarvo::isLogLevelEnabled(level))                             \
            ::debugOut((level), __FILE__, __LINE__, __VA_ARGS__);          \
    } while (0)

#define TLOG_TRACE(...) TLOG(LOG_TRACE, __VA_ARGS__)
#define TLOG_DEBUG(...) TLOG(LOG_DEBUG, __VA_ARGS__)
#define TLOG_INFO(...) TLOG(LOG_INFO, __VA_ARGS__)
#define TLOG_SUCCESS(...) TLOG(LOG_SUCCESS, __VA_ARGS__)
#define TLOG_ERROR(...) TLOG(LOG_ERROR, __VA_ARGS__)
