#pragma once

// Temporary data and configuration directories, a log recorder and an empty
// log library for the engine's tests. Header-only.

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Storage/LogLibrary.h"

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

// The log library is one per process, and pointed at a data directory
// without an index it keeps the one it holds: a test that leaves it filled
// hands its devices, logs and firmware backups to the next test in the same
// program. `directory` gets an empty index, which the library loads; it
// stays pointed there.
inline void loadEmptyLibrary(const std::filesystem::path& directory)
{
    writeFile(directory / Tarvo::LogLibrary::kIndexFileName,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Devices/>\n");
    Tarvo::LogLibrary::appInstance().setDataDirectory(directory.string());
    Tarvo::LogLibrary::appInstance().load();
}

// The library emptied through `scratch` and then pointed nowhere, so that
// nothing saves into a directory a finished test removes.
inline void leaveLibraryEmpty(const std::filesystem::path& scratch)
{
    loadEmptyLibrary(scratch);
    Tarvo::LogLibrary::appInstance().setDataDirectory("");
}

// Puts the log back on the standard output, so that no later test writes
// into a directory that is gone.
inline void resetLog()
{
    Tarvo::setDebugOutput("", Tarvo::kLogRotationThreshold, Tarvo::kLogRotationCopies);
    Tarvo::setDebugLevel(LOG_INFO);
}

} // namespace SyncTest
