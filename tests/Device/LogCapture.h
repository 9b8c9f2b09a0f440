#pragma once

// Collects the log lines written while it lives (at every level), so tests
// can check that a faulty entry or candidate was reported.

#include "Tarvo/Common/Logging.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace DeviceTest {

class LogCapture {
public:
    LogCapture() : m_previousLevel(Tarvo::getDebugLevel())
    {
        {
            // Never held while the log lock is taken: record() runs under it.
            std::lock_guard<std::mutex> lock(mutex());
            lines().clear();
        }
        Tarvo::setDebugLevel(LOG_TRACE);
        Tarvo::setDebugLogCallback(&record);
    }
    ~LogCapture()
    {
        Tarvo::setDebugLogCallback(nullptr);
        Tarvo::setDebugLevel(m_previousLevel);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Number of lines that contain `text`.
    static std::size_t count(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex());
        return std::count_if(lines().begin(), lines().end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    static bool contains(const std::string& text) { return count(text) > 0; }
    static std::size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex());
        return lines().size();
    }
    static void clear()
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
    }

private:
    static bool record(LogLevel, const char* line)
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().emplace_back(line);
        return false;
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }

    int m_previousLevel;
};

} // namespace DeviceTest
