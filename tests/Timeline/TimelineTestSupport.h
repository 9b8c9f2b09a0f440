#pragma once

// The timeline store is one instance per process over "timeline.db" in the
// log library's data directory. The tests give the process one temporary
// data directory, and look at the rows through a second connection.

#include "Tarvo/SQLservices/TimelineSQLService.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace TimelineTest {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// A second connection to a database file.
class Peek {
public:
    explicit Peek(const std::string& path)
    {
        if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << path;
    }
    ~Peek() { sqlite3_close(m_db); }
    Peek(const Peek&) = delete;
    Peek& operator=(const Peek&) = delete;

    // Every value as text ("NULL" for NULL).
    Rows query(const std::string& sql)
    {
        Rows rows;
        char* error = nullptr;
        const int rc = sqlite3_exec(
            m_db, sql.c_str(),
            [](void* data, int n, char** values, char**) {
                std::vector<std::string> row;
                for (int i = 0; i < n; ++i)
                    row.push_back(values[i] ? values[i] : "NULL");
                static_cast<Rows*>(data)->push_back(row);
                return 0;
            },
            &rows, &error);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
        sqlite3_free(error);
        return rows;
    }

private:
    sqlite3* m_db = nullptr;
};

// The data directory of this process, made on first use and set into the
// log library; removed when the tests end.
inline const std::string& dataDirectory()
{
    static const std::string dir = [] {
        const fs::path path =
            fs::temp_directory_path() / ("tarvo_timeline_" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
        Tarvo::LogLibrary::appInstance().setDataDirectory(path.string());
        static struct Cleanup {
            fs::path p;
            ~Cleanup() { fs::remove_all(p); }
        } cleanup{path};
        return path.string();
    }();
    return dir;
}

inline std::string databasePath() { return (fs::path(dataDirectory()) / "timeline.db").string(); }

inline const char* const kTables[] = {"ActivityPerformanceEstimated", "DailyActivity", "RecoveryTime",
                                      "SleepQualityEstimated", "StateOfRecoveryEstimated", "Unknown"};

// Opens the store in this process's data directory and empties its tables.
inline TimelineSQLService::TimelineSqlService& freshStore()
{
    dataDirectory();
    auto& store = TimelineSQLService::TimelineSqlService::appInstance();
    Peek peek(databasePath());
    for (const char* table : kTables)
        peek.query(std::string("delete from ") + table);
    return store;
}

} // namespace TimelineTest
