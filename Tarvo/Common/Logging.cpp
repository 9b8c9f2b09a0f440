// Interim logging: lines to standard output with their level tag. The file
// output, rotation and header line replace this.
#include "Tarvo/Common/Logging.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::atomic<int> g_level{LOG_TRACE};
std::mutex g_lock;
const char* tag(LogLevel level)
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
} // namespace

void debugOut(LogLevel level, const char*, int, const char* format, ...)
{
    if (!Tarvo::isLogLevelEnabled(level))
        return;
    char buffer[Tarvo::kMaxLogMessage + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(g_lock);
    std::printf("%s%s\n", tag(level), buffer);
    std::fflush(stdout);
}

namespace Tarvo {
void setDebugLevel(int level) { g_level = level; }
int getDebugLevel() { return g_level; }
bool isLogLevelEnabled(int level) { return level >= g_level.load(std::memory_order_relaxed); }
} // namespace Tarvo
