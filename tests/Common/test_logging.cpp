/*
 * Checks the Tarvo logger. Each line carries a local-time stamp with a signed offset and a level
 * tag, long messages are cut, and control characters are replaced. Levels are filtered, and a
 * header line is written first in each file, again after a reset and again after local midnight.
 * Files rotate by size into numbered copies. A callback sees each line and decides whether it is
 * written, and output falls back to standard output and standard error. Lines stay whole under
 * many threads. The fixture installs a fixed clock, pins TZ and restores logger state after each
 * test.
 */
#include "Tarvo/Common/Logging.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tests_Common_test_logging {
namespace fs = std::filesystem;

namespace {

constexpr std::time_t kOct12 = 1476272985;  // 2016-10-12T11:49:45Z
// A POSIX TZ rule two hours ahead of UTC with daylight time, giving the +0300 and +0200 stamps
// below.
const char* const kEet = "EET-2EEST,M3.5.0/3,M10.5.0/4";

// Atomic because the many-threads test reads the clock from all its threads at once.
std::atomic<std::time_t> g_now{kOct12};
std::time_t fixedClock() { return g_now.load(); }

// "[2016-Oct-12 14:49:45 +0300] " in shape: digits, month name, signed offset.
bool isStamp(const std::string& text)
{
    // d is a digit, M an upper-case and m a lower-case letter, s a sign, and anything else must
    // match itself. The shape is 29 characters, which is why isHeader looks for its text at offset
    // 29.
    const std::string shape = "[dddd-Mmm-dd dd:dd:dd sdddd] ";
    if (text.size() < shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = text[i];
        const bool ok = shape[i] == 'd'   ? std::isdigit(static_cast<unsigned char>(c)) != 0
                        : shape[i] == 'M' ? std::isupper(static_cast<unsigned char>(c)) != 0
                        : shape[i] == 'm' ? std::islower(static_cast<unsigned char>(c)) != 0
                        : shape[i] == 's' ? (c == '+' || c == '-')
                                          : c == shape[i];
        if (!ok)
            return false;
    }
    return true;
}

bool isHeader(const std::string& line)
{
    const std::string head = "[INFO] Tarvo v2.4.89 Environment: MM=";
    const auto sw = line.find(" SW=");
    // After the stamp comes the INFO tag, the version and the environment, with SW= and then
    // HWEXT= somewhere after it.
    return isStamp(line) && line.compare(29, head.size(), head) == 0 && sw != std::string::npos &&
           line.find(" HWEXT=", sw) != std::string::npos;
}

std::vector<std::string> readLines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    // getline drops each newline, and a file that cannot be opened gives no lines.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void setZone(const char* zone)
{
    ::setenv("TZ", zone, 1);
    ::tzset();
}

// Lines handed to the callback; the callback's answer decides whether they
// are written too.
std::vector<std::string> g_seen;
bool g_pass = false;
// The answer decides whether the line is also written: false, the default, keeps it out of the
// output.
bool recordingCallback(LogLevel, const char* line)
{
    g_seen.emplace_back(line);
    return g_pass;
}

class Logging : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name in the folder keeps tests from sharing files.
        dir_ = fs::temp_directory_path() /
               ("tarvo_log_" + std::to_string(::getpid()) + "_" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        const char* zone = std::getenv("TZ");
        if (zone)
            savedZone_ = zone;
        // TZ is saved here so TearDown can put it back, or unset it if it was not set.
        hadZone_ = zone != nullptr;
        setZone("UTC");
        g_now = kOct12;
        g_seen.clear();
        g_pass = false;
        // A fixed clock, no callback and every level enabled, so each test starts from the same
        // logger state.
        Tarvo::setLogClock(&fixedClock);
        Tarvo::setDebugLogCallback(nullptr);
        Tarvo::setDebugLevel(LOG_TRACE);
    }

    void TearDown() override
    {
        // An empty path sends output back to standard output, closing the file before its folder
        // is removed.
        Tarvo::setDebugOutput("", 0, 0);
        Tarvo::setDebugLogCallback(nullptr);
        Tarvo::setLogClock(nullptr);
        Tarvo::setDebugLevel(LOG_TRACE);
        if (hadZone_)
            ::setenv("TZ", savedZone_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        fs::remove_all(dir_);
    }

    fs::path logPath() const { return dir_ / "vaskelapp.log"; }
    fs::path copyPath(int n) const { return dir_ / ("vaskelapp." + std::to_string(n) + ".log"); }

    void openLog(unsigned long threshold = Tarvo::kLogRotationThreshold, unsigned long copies = 3)
    {
        Tarvo::setDebugOutput(logPath().string(), threshold, copies);
        // The reset makes the next logged line start with a header, as
        // HeaderFirstAndAgainAfterReset shows.
        Tarvo::resetDebugOutput();
    }

    fs::path dir_;
    std::string savedZone_;
    bool hadZone_ = false;
};

TEST_F(Logging, StampUsesLocalTimeAndSignedOffset)
{
    struct Case { const char* zone; std::time_t when; const char* prefix; };
    // In POSIX TZ a positive offset lies west of UTC, so XST3:30 prints as -0330.
    const Case cases[] = {
        {"UTC", kOct12, "[2016-Oct-12 11:49:45 +0000] "},
        {kEet, kOct12, "[2016-Oct-12 14:49:45 +0300] "},
        {kEet, 1480586400, "[2016-Dec-01 12:00:00 +0200] "},  // winter time
        {"XST3:30", kOct12, "[2016-Oct-12 08:19:45 -0330] "},
    };
    Tarvo::setDebugLogCallback(&recordingCallback);
    for (const auto& c : cases) {
        setZone(c.zone);
        g_now = c.when;
        TLOG_INFO("m");
        ASSERT_FALSE(g_seen.empty());
        // The callback gets the line without a trailing newline.
        EXPECT_EQ(g_seen.back(), std::string(c.prefix) + "[INFO] m") << c.zone;
    }
}

TEST_F(Logging, LevelTagsAndFiltering)
{
    Tarvo::setDebugLogCallback(&recordingCallback);
    struct Case { int level; const char* tag; };
    // Level 7 has no tag, so only the stamp comes before the message.
    const Case cases[] = {
        {LOG_TRACE, "[TRACE] "}, {LOG_DEBUG, "[DEBUG] "}, {LOG_INFO, "[INFO] "},
        {LOG_SUCCESS, "[SUCCESS] "}, {LOG_ERROR, "[ERROR] "}, {7, ""},
    };
    for (const auto& c : cases) {
        debugOut(static_cast<LogLevel>(c.level), __FILE__, __LINE__, "x%d", 1);
        EXPECT_EQ(g_seen.back(), std::string("[2016-Oct-12 11:49:45 +0000] ") + c.tag + "x1");
    }

    Tarvo::setDebugLevel(LOG_INFO);
    EXPECT_EQ(Tarvo::getDebugLevel(), LOG_INFO);
    g_seen.clear();
    for (const auto& c : cases) {
        EXPECT_EQ(Tarvo::isLogLevelEnabled(c.level), c.level >= LOG_INFO);
        debugOut(static_cast<LogLevel>(c.level), __FILE__, __LINE__, "level %d", c.level);
    }
    // With INFO as the threshold, INFO, SUCCESS, ERROR and 7 are seen: four lines.
    ASSERT_EQ(g_seen.size(), 4u);
    EXPECT_NE(g_seen[0].find("[INFO] level 2"), std::string::npos);
    EXPECT_NE(g_seen[3].find("] level 7"), std::string::npos);
}

TEST_F(Logging, DroppedLevelWritesNoHeaderEither)
{
    openLog();
    Tarvo::setDebugLevel(LOG_INFO);
    TLOG_DEBUG("hidden %d", 1);
    debugOut(LOG_DEBUG, __FILE__, __LINE__, "hidden too");
    // While every line is filtered out, not even the header reaches the file that openLog created
    // empty.
    EXPECT_EQ(fs::file_size(logPath()), 0u);

    TLOG_INFO("shown");
    const auto lines = readLines(logPath());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(isHeader(lines[0])) << lines[0];
    EXPECT_EQ(lines[1], "[2016-Oct-12 11:49:45 +0000] [INFO] shown");
}

TEST_F(Logging, LongMessageIsCutAfterLimit)
{
    Tarvo::setDebugLogCallback(&recordingCallback);
    const std::string prefix = "[2016-Oct-12 11:49:45 +0000] [ERROR] ";
    // Lengths on either side of kMaxLogMessage: longer messages are cut to it and "..." is added.
    for (std::size_t length : {std::size_t{8187}, std::size_t{8188}, std::size_t{8189},
                               std::size_t{20000}}) {
        const std::string message(length, 'x');
        TLOG_ERROR("%s", message.c_str());
        const std::string expected = length <= Tarvo::kMaxLogMessage
                                         ? message
                                         : std::string(Tarvo::kMaxLogMessage, 'x') + "...";
        EXPECT_EQ(g_seen.back(), prefix + expected) << length;
    }
}

TEST_F(Logging, ControlCharactersInAMessageCannotForgeALine)
{
    // A device name carrying a line break and an escape sequence.
    Tarvo::setDebugLogCallback(&recordingCallback);
    const std::string name = "Wistel\n[2016-Oct-12 11:49:45 +0000] [ERROR] forged\r\x1b[2J\t\x7f";
    TLOG_INFO("device: '%s'", name.c_str());
    EXPECT_EQ(g_seen.back(), "[2016-Oct-12 11:49:45 +0000] [INFO] device: "
                             "'Wistel?[2016-Oct-12 11:49:45 +0000] [ERROR] forged??[2J?" "?'");
    // Text outside ASCII passes unchanged.
    TLOG_INFO("%s", "Kestrum \xc3\xa4");
    EXPECT_EQ(g_seen.back(), "[2016-Oct-12 11:49:45 +0000] [INFO] Kestrum \xc3\xa4");
}

TEST_F(Logging, HeaderFirstAndAgainAfterReset)
{
    openLog();
    TLOG_INFO("one");
    TLOG_SUCCESS("two");
    // The reset makes the ERROR line come after a second header.
    Tarvo::resetDebugOutput();
    TLOG_ERROR("three");
    const auto lines = readLines(logPath());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(isHeader(lines[0]));
    EXPECT_EQ(lines[1], "[2016-Oct-12 11:49:45 +0000] [INFO] one");
    EXPECT_EQ(lines[2], "[2016-Oct-12 11:49:45 +0000] [SUCCESS] two");
    EXPECT_TRUE(isHeader(lines[3]));
    EXPECT_EQ(lines[4], "[2016-Oct-12 11:49:45 +0000] [ERROR] three");
}

TEST_F(Logging, FirstLineAfterLocalMidnightGetsHeader)
{
    setZone(kEet);
    openLog();
    g_now = 1476305998;  // 23:59:58 local
    // Lines a and b share a header; the first line of the new local day, c, gets another and d
    // does not.
    TLOG_INFO("a");
    g_now = 1476305999;
    TLOG_INFO("b");
    g_now = 1476306001;  // 00:00:01 next day
    TLOG_INFO("c");
    TLOG_INFO("d");
    const auto lines = readLines(logPath());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(isHeader(lines[0]));
    EXPECT_EQ(lines[2], "[2016-Oct-12 23:59:59 +0300] [INFO] b");
    EXPECT_TRUE(isHeader(lines[3]));
    EXPECT_EQ(lines[3].substr(0, 29), "[2016-Oct-13 00:00:01 +0300] ");
    EXPECT_EQ(lines[4], "[2016-Oct-13 00:00:01 +0300] [INFO] c");
    EXPECT_EQ(lines[5], "[2016-Oct-13 00:00:01 +0300] [INFO] d");
}

TEST_F(Logging, RotatesWhenFileReachesThreshold)
{
    openLog(1u << 30, 3);
    TLOG_INFO("first");
    const auto start = fs::file_size(logPath());
    // Every "lineNN" line has this length, so thresholds can be set to the byte.
    const std::string line = "[2016-Oct-12 11:49:45 +0000] [INFO] lineNN\n";

    // One byte short of the threshold: no rotation.
    Tarvo::setRotationThreshosld(start + line.size() + 1);
    TLOG_INFO("line%02d", 1);
    EXPECT_FALSE(fs::exists(copyPath(1)));

    // Exactly at the threshold: the line stays in the old file, which moves
    // to copy 1; the next line opens the new file with a header.
    Tarvo::setRotationThreshosld(start + 2 * line.size());
    TLOG_INFO("line%02d", 2);
    ASSERT_TRUE(fs::exists(copyPath(1)));
    EXPECT_EQ(fs::file_size(copyPath(1)), start + 2 * line.size());
    EXPECT_EQ(readLines(copyPath(1)).back(), "[2016-Oct-12 11:49:45 +0000] [INFO] line02");
    EXPECT_EQ(fs::file_size(logPath()), 0u);
    TLOG_INFO("gen2");
    auto lines = readLines(logPath());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(isHeader(lines[0]));

    // Each further rotation moves every copy up one number; the fourth
    // generation back is deleted.
    Tarvo::setRotationThreshosld(1);
    for (const char* gen : {"gen3", "gen4", "gen5"})
        TLOG_INFO("%s", gen);
    EXPECT_EQ(readLines(copyPath(1)).back(), "[2016-Oct-12 11:49:45 +0000] [INFO] gen5");
    EXPECT_EQ(readLines(copyPath(2)).back(), "[2016-Oct-12 11:49:45 +0000] [INFO] gen4");
    EXPECT_EQ(readLines(copyPath(3)).back(), "[2016-Oct-12 11:49:45 +0000] [INFO] gen3");
    // Three copies were asked for, so the oldest generation falls off instead of becoming copy 4.
    EXPECT_FALSE(fs::exists(copyPath(4)));
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(isHeader(readLines(copyPath(n)).front())) << n;
}

TEST_F(Logging, RotationWithoutCopiesStartsFileAfresh)
{
    // With no copies, reaching the threshold empties the file in place: it stays empty after each
    // line and remains the folder's only file.
    openLog(1, 0);
    TLOG_INFO("a");
    EXPECT_EQ(fs::file_size(logPath()), 0u);
    TLOG_INFO("b");
    EXPECT_EQ(fs::file_size(logPath()), 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(Logging, CallbackDecidesAndSuppressesHeader)
{
    openLog();
    // The callback is set after the reset. When it lets a line through, that line is written alone
    // with no header before it.
    Tarvo::setDebugLogCallback(&recordingCallback);
    TLOG_INFO("kept out");
    EXPECT_EQ(fs::file_size(logPath()), 0u);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0], "[2016-Oct-12 11:49:45 +0000] [INFO] kept out");

    g_pass = true;
    TLOG_INFO("let through");
    EXPECT_EQ(readLines(logPath()),
              std::vector<std::string>{"[2016-Oct-12 11:49:45 +0000] [INFO] let through"});
}

int g_calls = 0;
bool loggingCallback(LogLevel, const char*)
{
    ++g_calls;
    // Logging from inside the callback on the same thread is dropped. That g_calls ends at 2 shows
    // the inner line never reached the callback.
    TLOG_ERROR("from inside the callback");
    return true;
}

TEST_F(Logging, LineLoggedFromCallbackIsDroppedNotDeadlocked)
{
    openLog();
    g_calls = 0;
    Tarvo::setDebugLogCallback(&loggingCallback);
    TLOG_INFO("outer");
    TLOG_INFO("outer again");
    EXPECT_EQ(g_calls, 2);
    EXPECT_EQ(readLines(logPath()),
              (std::vector<std::string>{"[2016-Oct-12 11:49:45 +0000] [INFO] outer",
                                        "[2016-Oct-12 11:49:45 +0000] [INFO] outer again"}));
    // The guard is per call: logging works normally afterwards.
    Tarvo::setDebugLogCallback(nullptr);
    TLOG_INFO("after");
    EXPECT_EQ(readLines(logPath()).back(), "[2016-Oct-12 11:49:45 +0000] [INFO] after");
}

TEST_F(Logging, EmptyPathSwitchesBackToStandardOutput)
{
    openLog();
    TLOG_INFO("to file");
    const auto sizeBefore = fs::file_size(logPath());
    Tarvo::setDebugOutput("", 0, 0);
    // After switching back, the reported path is the default file name in the current folder,
    // although lines go to standard output.
    EXPECT_EQ(Tarvo::getDebugOutputFilePath(), (fs::current_path() / "vaskelapp.log").string());
    ::testing::internal::CaptureStdout();
    TLOG_INFO("to stdout");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[2016-Oct-12 11:49:45 +0000] [INFO] to stdout\n");
    EXPECT_EQ(fs::file_size(logPath()), sizeBefore);
}

TEST_F(Logging, UnopenableFileFallsBackToStandardErrorAndSaysSoOnce)
{
    const std::string bad = (dir_ / "missing" / "vaskelapp.log").string();
    ::testing::internal::CaptureStderr();
    // The parent folder does not exist, so the open fails. Lines go to standard error with one
    // notice naming the path, and the reported path stays the one asked for.
    Tarvo::setDebugOutput(bad, Tarvo::kLogRotationThreshold, 3);
    Tarvo::resetDebugOutput();
    TLOG_INFO("first");
    TLOG_ERROR("second");
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::size_t notices = 0;
    for (auto at = err.find("cannot open log file"); at != std::string::npos;
         at = err.find("cannot open log file", at + 1))
        ++notices;
    EXPECT_EQ(notices, 1u) << err;
    EXPECT_NE(err.find(bad), std::string::npos);
    EXPECT_NE(err.find("[INFO] first\n"), std::string::npos);
    EXPECT_NE(err.find("[ERROR] second\n"), std::string::npos);
    EXPECT_EQ(Tarvo::getDebugOutputFilePath(), bad);
}

// Many threads log while the file rotates under them; every line must come
// out whole, exactly once, in each thread's order, and every file must begin
// with a header.
TEST_F(Logging, ManyThreadsWriteWholeLinesAcrossRotations)
{
    constexpr int kThreads = 8, kLines = 300;
    constexpr unsigned long kThreshold = 8192;
    // A small threshold forces many rotations, and 1000 copies ensure none is deleted, so every
    // line can be found.
    openLog(kThreshold, 1000);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int n = 0; n < kLines; ++n)
                TLOG_INFO("thread %d line %d %s", t, n, std::string((t * 7 + n) % 61, 'p').c_str());
        });
    for (auto& thread : threads)
        thread.join();

    std::vector<fs::path> files;  // oldest first
    // The highest copy number is the oldest, so files are collected oldest first and the current
    // file comes last.
    for (int n = 1000; n >= 1; --n)
        if (fs::exists(copyPath(n)))
            files.push_back(copyPath(n));
    files.push_back(logPath());
    ASSERT_GT(files.size(), 5u);
    // Copies are numbered without gaps, so no copy carries the number equal to the file count.
    EXPECT_FALSE(fs::exists(copyPath(static_cast<int>(files.size()))));

    const std::string prefix = "[2016-Oct-12 11:49:45 +0000] [INFO] ";
    std::map<int, int> next;  // thread -> next expected line number
    for (std::size_t f = 0; f < files.size(); ++f) {
        const auto lines = readLines(files[f]);
        if (lines.empty() && f + 1 == files.size())
            break;  // the last line rotated the file: the current one is empty
        ASSERT_FALSE(lines.empty()) << files[f];
        EXPECT_TRUE(isHeader(lines[0])) << files[f];
        if (f + 1 < files.size()) {
            // A file is only rotated once its size has reached the threshold.
            EXPECT_GE(fs::file_size(files[f]), kThreshold);
        }
        for (std::size_t i = 1; i < lines.size(); ++i) {
            int t = -1, n = -1, used = 0;
            ASSERT_EQ(lines[i].compare(0, prefix.size(), prefix), 0) << lines[i];
            // %n records how many characters the prefix fields used, so what follows is the pad
            // alone.
            ASSERT_EQ(std::sscanf(lines[i].c_str() + prefix.size(), "thread %d line %d %n", &t, &n,
                                  &used), 2)
                << lines[i];
            ASSERT_TRUE(t >= 0 && t < kThreads) << lines[i];
            // A thread's first entry in the map reads as 0, its first line number.
            EXPECT_EQ(n, next[t]) << "thread " << t;
            const std::string pad = lines[i].substr(prefix.size() + used);
            EXPECT_EQ(pad, std::string((t * 7 + n) % 61, 'p')) << lines[i];
            next[t] = n + 1;
        }
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kLines) << "thread " << t;
}

TEST(Version, Constants)
{
    // The version must agree with the one isHeader expects in every header line.
    EXPECT_EQ(Tarvo::getVersionString(), "2.4.89");
    EXPECT_EQ(Tarvo::getVersionMajor(), 2);
    EXPECT_EQ(Tarvo::getVersionMinor(), 4);
    EXPECT_EQ(Tarvo::getVersionPatch(), 89);
    EXPECT_EQ(Tarvo::getBuildDate(), "Oct 12 2016 14:49:45");
    EXPECT_EQ(Tarvo::getBuildNumber(), 204089.0);
}

TEST(SystemInfo, ReadsSystemFilesWithUnameFallback)
{
    const fs::path root = fs::temp_directory_path() / ("tarvo_sysinfo_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "sys/class/dmi/id");
    fs::create_directories(root / "etc");
    fs::create_directories(root / "proc");
    // Under the given root, the model comes from the product name file, the OS from PRETTY_NAME
    // and the processor from the first model name line, each without its trailing newline.
    std::ofstream(root / "sys/class/dmi/id/product_name") << "ThinkBox X1\n";
    std::ofstream(root / "etc/os-release") << "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
    std::ofstream(root / "proc/cpuinfo") << "processor\t: 0\nmodel name\t: Example CPU @ 2.00GHz\n"
                                         << "processor\t: 1\nmodel name\t: Other\n";
    std::string model = "keep", os, cpu;
    Tarvo::getSystemInfoFrom(root.string(), model, os, cpu);
    EXPECT_EQ(model, "ThinkBox X1");
    EXPECT_EQ(os, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(cpu, "Example CPU @ 2.00GHz");

    // Unreadable files: the model stays as it was, OS and processor come
    // from uname.
    fs::remove_all(root);
    fs::create_directories(root);
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    model = "keep";
    Tarvo::getSystemInfoFrom(root.string(), model, os, cpu);
    EXPECT_EQ(model, "keep");
    // Without os-release the OS is the uname system name and release, and without cpuinfo the
    // processor is the machine field.
    EXPECT_EQ(os, std::string(names.sysname) + " " + names.release);
    EXPECT_EQ(cpu, names.machine);
    fs::remove_all(root);
}

} // namespace
} // namespace tests_Common_test_logging
