// The start-up moves the dive SDK's error log into the data directory; the
// diagnostic archive still takes only the library's own log files.

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DiveCsp/oldsdk/Debugold.h"
#include "Tarvo/Main/Tarvo.h"
#include "Tarvo/SQLservices/SQLService.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/SyncService/DiagnosticArchive.h"
#include "support/SyncTestEnv.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tests_Sync_test_startup_errorlog {
namespace fs = std::filesystem;
using SyncTest::readFile;
using SyncTest::TempDir;

namespace {

TEST(StartUpErrorLog, TheDiveErrorLogLivesInTheDataDirectory)
{
    TempDir dir;
    const fs::path data = dir.path() / "data";
    Tarvo::setDataDirectory(data);
    Tarvo::setConfigDirectory(dir.path() / "config");
    Tarvo::init(Tarvo::INIT_DIRECTORIES_ONLY);
    EXPECT_FALSE(Vaskel::ErrorLogger::assert_failed("count <= 121", "C:\\ruz\\Profile.cpp", 88));

    const std::string text = readFile(data / "ErrorLog.txt");
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(^------------------- Error Log .* -------------------\n)")))
        << text;
    EXPECT_NE(text.find("] VERIFY(count <= 121) failed: file: Profile.cpp, line: 88\n"),
              std::string::npos)
        << text;

    // Not part of what a diagnostic upload sends.
    SyncTest::writeFile(data / "vaskelapp.log", "a log line\n");
    const fs::path staging = dir.path() / "staging";
    fs::create_directory(staging);
    std::size_t copied = 0;
    ASSERT_TRUE(Tarvo::stageMaskedLogFiles(data, staging, {}, copied));
    EXPECT_EQ(copied, 1u);
    EXPECT_TRUE(fs::exists(staging / "vaskelapp.log"));
    EXPECT_FALSE(fs::exists(staging / "ErrorLog.txt"));
}

// ---- a start in a fresh process (the error log's state is the process's) ----
constexpr const char* kStartVariable = "TARVO_STARTUP_CHILD";

// What the fresh process does after its start.
void runStartCase(const std::string& which, const fs::path& data)
{
    if (which == "check") {
        Vaskel::ErrorLogger::assert_failed("n < 4", __FILE__, 12);
    } else if (which == "late") {
        Vaskel::ErrorLogger::assert_failed("late", "a.cpp", 3);
    } else if (which == "files") {
        Tarvo::setDebugOutput((data / "vaskelapp.log").string(), 1 << 20, 2);
        TLOG_ERROR("a line of the log");
        Tarvo::resetDebugOutput();
        Vaskel::ErrorLogger::assert_failed("a", "b.cpp", 1);
        sqlite3* db = nullptr;
        SQLService::SqlService::init((data / "timeline.db").c_str(), "CREATE TABLE t(a);", &db);
        sqlite3_close(db);
        sqlite3* fresh = nullptr;
        SQLService::SqlService::init((data / "fresh.db").c_str(), "CREATE TABLE t(a);", &fresh);
        sqlite3_close(fresh);
        Tarvo::LogLibrary library(data.string());
        boost::property_tree::ptree identity;
        identity.put("serial", "77");
        identity.put("version.software", "1.0.0");
        library.addDevice(identity);
        const uint8_t bytes[] = {1, 2, 3};
        library.setDeviceDescriptors("77", "1.0.0", sizeof bytes, bytes);
        library.setFirmwareSettingsNode("77", "TimelinePart", std::string("abc"));
        boost::property_tree::ptree settings;
        settings.put("Name", "x");
        library.setFirmwareSettingsData("77", settings);
    }
}

// Runs, in the started process, once every static of the program is there.
struct StartCase : ::testing::Environment {
    void SetUp() override
    {
        const char* value = std::getenv(kStartVariable);
        if (!value)
            return;
        // "<case>\n<data>\n<config>"
        std::istringstream in(value);
        std::string which, data, config;
        std::getline(in, which);
        std::getline(in, data);
        std::getline(in, config);
        try {
            Tarvo::setDataDirectory(fs::path(data));
            Tarvo::setConfigDirectory(fs::path(config));
            Tarvo::init(Tarvo::INIT_DIRECTORIES_ONLY);
            runStartCase(which, data);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
};
[[maybe_unused]] ::testing::Environment* const g_startCase = ::testing::AddGlobalTestEnvironment(new StartCase);

// Starts this program again on `data`, running `which` after the start;
// its exit code, or -1.
int startInChild(const std::string& which, const fs::path& data, const fs::path& config)
{
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        environment.push_back(*e);
    environment.push_back(std::string(kStartVariable) + "=" + which + "\n" + data.string() + "\n" + config.string());
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    char program[] = "/proc/self/exe";
    char* argv[] = {program, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

mode_t modeOf(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The error log keeps its lines across starts (a start that writes nothing
// leaves it as it is), up to a bound past which the newest are kept; a
// failed check names its source file within the source tree.
TEST(StartUpErrorLog, LinesOfEarlierStartsAreKeptWithinABound)
{
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path config = dir.path() / "config";
    fs::create_directories(data);
    const fs::path log = data / "ErrorLog.txt";
    SyncTest::writeFile(log, "an earlier start's line\n");

    ASSERT_EQ(startInChild("none", data, config), 0);
    EXPECT_EQ(readFile(log), "an earlier start's line\n");

    ASSERT_EQ(startInChild("check", data, config), 0);
    const std::string text = readFile(log);
    EXPECT_TRUE(std::regex_match(text, std::regex("an earlier start's line\n-+ Error Log .* -+\n"
                                                  "\\[\\d+\\.\\d{3}\\] VERIFY\\(n < 4\\) failed: file: "
                                                  "tests/Sync/test_startup_errorlog.cpp, line: 12\n")))
        << text;

    // Past the bound only the newest lines stay, from a line's start.
    std::string many;
    for (int i = 0; many.size() <= Tarvo::kErrorLogBound; ++i)
        many += "line " + std::to_string(i) + "\n";
    SyncTest::writeFile(log, many);
    ASSERT_EQ(startInChild("late", data, config), 0);
    const std::string cut = readFile(log);
    EXPECT_LE(cut.size(), Tarvo::kErrorLogBound);
    EXPECT_GT(cut.size(), Tarvo::kErrorLogBound / 4);
    EXPECT_EQ(cut.compare(0, 5, "line "), 0) << cut.substr(0, 40);
    const std::string oldTail = many.substr(many.size() - 1000);
    EXPECT_NE(cut.find(oldTail), std::string::npos);
    EXPECT_NE(cut.find("VERIFY(late) failed: file: a.cpp, line: 3\n"), std::string::npos);
}

// Every file the application writes in its data directory is its owner's
// alone, and so is every folder; what an older version left wider is made
// so at the next start. A link is not followed.
TEST(StartUpDataFiles, EveryFileInTheDataDirectoryIsTheOwnersAlone)
{
    const mode_t mask = ::umask(022);
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path config = dir.path() / "config";
    fs::create_directories(data / "BinaryAreas");
    // Left by an older version with the default modes.
    for (const char* name : {"123-2015-06-01T10_00_00-0.zml", "vaskelapp.1.log", "BinaryAreas/a.bin", "timeline.db"}) {
        // An empty file is a database SQLite takes as new.
        SyncTest::writeFile(data / name, std::string(name) == "timeline.db" ? "" : "old");
        fs::permissions(data / name, fs::perms(0644));
    }
    fs::permissions(data / "BinaryAreas", fs::perms(0755));
    const fs::path outside = dir.path() / "outside.txt";
    SyncTest::writeFile(outside, "not ours");
    fs::permissions(outside, fs::perms(0644));
    fs::create_symlink(outside, data / "link");

    ASSERT_EQ(startInChild("files", data, config), 0);
    ::umask(mask);

    std::size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path path = it->path();
        const fs::file_status status = it->symlink_status();
        SCOPED_TRACE(path.string());
        if (fs::is_symlink(status))
            continue;
        ++files;
        EXPECT_EQ(modeOf(path), fs::is_directory(status) ? 0700u : 0600u);
    }
    EXPECT_GE(files, 12u);
    for (const char* name : {"vaskelapp.log", "ErrorLog.txt", "fresh.db", "descr+77+1.0.0",
                             "firmware_TimelinePart_node_settings_77.bin", "firmware_device_settings_77.xml"})
        EXPECT_TRUE(fs::exists(data / name)) << name;
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(outside), 0644u);
}

} // namespace
} // namespace tests_Sync_test_startup_errorlog
