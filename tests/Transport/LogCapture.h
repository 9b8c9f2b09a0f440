#pragma once

#include "Tarvo/Common/Logging.h"

#include <mutex>
#include <string>

// Collects the log lines written while it lives (from any thread), for tests
// that check a message text. One capture at a time.
class LogCapture {
public:
    LogCapture()
    {
        {
            std::lock_guard<std::mutex> guard(lock());
            buffer().clear();
        }
        // Not under our lock: the callback runs under the log's lock.
        Tarvo::setDebugLogCallback(&record);
    }
    ~LogCapture() { Tarvo::setDebugLogCallback(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const
    {
        std::lock_guard<std::mutex> guard(lock());
        return buffer();
    }
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

private:
    static std::mutex& lock()
    {
        static std::mutex m;
        return m;
    }
    static std::string& buffer()
    {
        static std::string b;
        return b;
    }
    static bool record(LogLevel, const char* line)
    {
        std::lock_guard<std::mutex> guard(lock());
        buffer().append(line).append("\n");
        return true; // still written as usual
    }
};
