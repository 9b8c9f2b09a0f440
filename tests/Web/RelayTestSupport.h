#pragma once

// The relay client against the stand-in's relay resources, with a real data
// directory: the log library's index "library.xml" and the timeline store
// "timeline.db" live there. Both are process-wide, so the test program gets
// one data directory, emptied before each test.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "Tarvo/REST/OrbelService.h"
#include "Tarvo/SQLservices/TimelineSQLService.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "WebTestSupport.h"
#include "support/RelayResources.h"
#include "support/WebStandIn.h"

namespace RelayTest {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

inline void writeFile(const fs::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process's data directory, set into the log library on first use.
inline const fs::path& dataDirectory()
{
    static const fs::path dir = [] {
        const fs::path path = fs::temp_directory_path() / ("tarvo_relay_" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path / "data");
        Tarvo::LogLibrary::appInstance().setDataDirectory((path / "data").string());
        static struct Cleanup {
            fs::path p;
            ~Cleanup() { fs::remove_all(p); }
        } cleanup{path};
        return path / "data";
    }();
    return dir;
}

// Rows of a query on "timeline.db" through a connection of the test's own.
inline Rows timelineRows(const std::string& sql)
{
    Rows rows;
    sqlite3* db = nullptr;
    if (sqlite3_open((dataDirectory() / "timeline.db").c_str(), &db) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open timeline.db";
        sqlite3_close(db);
        return rows;
    }
    char* error = nullptr;
    const int rc = sqlite3_exec(
        db, sql.c_str(),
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
    sqlite3_close(db);
    return rows;
}

class RelayFixture : public WebTest::TracedTest {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        Ridodu::TransportLimits limits;
        limits.inactivity = std::chrono::seconds(2);
        Ridodu::WebConnection::setLimits(limits);
        data = dataDirectory();
        // Everything but the open timeline store goes; its rows are emptied.
        for (const auto& entry : fs::directory_iterator(data))
            if (entry.path().filename() != "timeline.db")
                fs::remove_all(entry.path());
        loadLibrary("");
        TimelineSQLService::TimelineSqlService::appInstance();
        for (const char* table : {"ActivityPerformanceEstimated", "DailyActivity", "RecoveryTime",
                                  "SleepQualityEstimated", "StateOfRecoveryEstimated", "Unknown"})
            timelineRows(std::string("delete from ") + table);

        server.setCredentials(WebTest::kAppKey, WebTest::kUserKey, WebTest::kEmail);
        orbel = std::make_unique<Ridodu::OrbelService>(WebTest::kAppKey, Pathova::Testing);
        orbel->setUrl(server.baseUrl());
        orbel->setUser(WebTest::kEmail);
        orbel->setUserkey(WebTest::kUserKey);
        Ridodu::OrbelService::StatusPolling polling;
        polling.now = [this] { return clock; };
        polling.sleep = [this](std::chrono::milliseconds wait) {
            sleeps.push_back(wait);
            clock += wait;
        };
        orbel->setStatusPolling(polling);
    }

    // A "library.xml" with these device entries, loaded into the library.
    void loadLibrary(const std::string& devices)
    {
        writeFile(data / "library.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Devices>" + devices +
                                            "</Devices>\n");
        ASSERT_TRUE(Tarvo::LogLibrary::appInstance().load());
    }

    // Requests of one path, in order.
    std::vector<TestSupport::RecordedRequest> requestsTo(const std::string& path) const
    {
        std::vector<TestSupport::RecordedRequest> found;
        for (const auto& r : server.requests())
            if (r.path == path)
                found.push_back(r);
        return found;
    }

    fs::path data;
    TestSupport::WebStandIn server;
    TestSupport::RelayResources relay{server, TestSupport::WebStandIn::kAllCredentials};
    std::unique_ptr<Ridodu::OrbelService> orbel;
    std::chrono::steady_clock::time_point clock{};
    std::vector<std::chrono::milliseconds> sleeps;
};

} // namespace RelayTest
