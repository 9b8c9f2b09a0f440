#pragma once

// Temporary data and configuration directories and a log recorder for the
// engine's tests. Header-only.

#include "Tarvo/Common/Logging.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace SyncTest {

// A fresh directory under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tarvo-sync-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()))
            m_path = buffer.data();
    }
    ~TempDir()
    {
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A configuration directory with a devices mapping document that names no
// device and the service adapter definitions the project ships.
inline void writeMinimalConfig(const std::filesystem::path& config)
{
    writeFile(config / "Devices.xml", "<?xml version=\"1.0\"?>\n<devices>\n</devices>\n");
    writeFile(config / "ServiceAdapter.xml",
              readFile(std::filesystem::path(TARVO_SOURCE_DIR) / "config" / "ServiceAdapter.xml"));
}

// Sees every log line (the lines still reach the log file).
class LogRecorder {
public:
    LogRecorder()
    {
        clear();
        Tarvo::setDebugLogCallback(&LogRecorder::keep);
    }
    ~LogRecorder() { Tarvo::setDebugLogCallback(nullptr); }

    static void clear()
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
    }
    static bool contains(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (const std::string& line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    static std::string text()
    {
        std::lock_guard<std::mutex> lock(mutex());
        std::string all;
        for (const std::string& line : lines())
            if (line.find("[TRACE]") == std::string::npos)
                all += line + "\n";
        return all;
    }

private:
    static bool keep(LogLevel, const char* line)
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(line);
        return true;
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
};

// Puts the log back on the standard output, so that no later test writes
// into a directory that is gone.
inline void resetLog()
{
    Tarvo::setDebugOutput("", Tarvo::kLogRotationThreshold, Tarvo::kLogRotationCopies);
    Tarvo::setDebugLevel(LOG_INFO);
}

} // namespace SyncTest
