// The start-up moves the dive SDK's error log into the data directory; the
// diagnostic archive still takes only the library's own log files.

#include "Tarvo/Device/DiveCsp/oldsdk/Debugold.h"
#include "Tarvo/Main/Tarvo.h"
#include "Tarvo/SyncService/DiagnosticArchive.h"
#include "support/SyncTestEnv.h"

#include <gtest/gtest.h>

#include <regex>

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

} // namespace
