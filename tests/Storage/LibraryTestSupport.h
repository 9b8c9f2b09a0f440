/*
 * Helpers for storage tests. TempDir gives each test its own empty directory under the system temp
 * path and deletes it when destroyed. identity and logEntry build the property trees the log
 * library takes for a device and for one of its logs. The file helpers read, overwrite and scan
 * files byte for byte.
 */
#pragma once

#include "Tarvo/Storage/LogLibrary.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace LibraryTest {

namespace fs = std::filesystem;
using boost::property_tree::ptree;

// A fresh data directory per test, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        // Shared by every TempDir in the process; together with the pid it keeps names apart
        // across parallel test processes, e.g. tarvo_library_4321_0, then tarvo_library_4321_1.
        static std::atomic<int> counter{0};
        m_path = fs::temp_directory_path() /
                 ("tarvo_library_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        // Clears anything left by an earlier process that had the same pid.
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~TempDir() { fs::remove_all(m_path); }
    std::string str() const { return m_path.string(); }
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    fs::path m_path;
};

inline ptree identity(const std::string& serial, const std::string& sw = "2.4.31")
{
    ptree t;
    t.put("serial", serial);
    t.put("name", "Watch " + serial);
    t.put("model", "Corvane");
    t.put("version.software", sw);
    t.put("version.hardware", "64.1.0");
    return t;
}

inline ptree logEntry(const std::string& logTime, const std::string& fileName = "")
{
    ptree t;
    t.put("LogTime", logTime);
    t.put("SyncedTime", "2015-06-02T08:00:00");
    // An empty name leaves Filename out, so the entry names no stored file.
    if (!fileName.empty())
        t.put("Filename", fileName);
    return t;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline int countFilesStartingWith(const std::string& dir, const std::string& prefix)
{
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            ++n;
    return n;
}

} // namespace LibraryTest
