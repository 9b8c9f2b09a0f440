// The older dive SDK's error log, on real files in a temporary directory.
// The log is one per process: each test first moves it to a file of its
// own and looks at what it adds there. The cases that need the log as a
// fresh process has it (the default name in the current directory) run in
// a child: this program started again with TARVO_OLDSDK_CHILD set, which
// does its part before main and exits.

#include "Tarvo/Device/DiveCsp/oldsdk/Debugold.h"
#include "Tarvo/Device/DiveCsp/oldsdk/OsMutex.h"
#include "support/SyncTestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tests_Dive_test_oldsdk_errorlog {
namespace fs = std::filesystem;
using SyncTest::readFile;
using SyncTest::TempDir;
using SyncTest::writeFile;
using Vaskel::ErrorLogger;

namespace {

constexpr const char* kChildVariable = "TARVO_OLDSDK_CHILD";

// ---- the child's part -------------------------------------------------------------
// "<case>:<directory>". The child changes into the directory and runs the
// case with the log's defaults; its exit code says whether the calls
// answered as they must, the files say the rest.
int runChildCase(const std::string& which)
{
    if (which == "default")
        return ErrorLogger::assert_failed("depth >= 0", "C:\\dive\\src\\RuzProfile.cpp", 210) ? 1 : 0;
    if (which == "append") {
        if (ErrorLogger::setAppendMode(true) != false || ErrorLogger::setAppendMode(true) != true)
            return 2;
        ErrorLogger::debug_trace("appended\n");
        return 0;
    }
    if (which == "disabled") {
        ErrorLogger::enable(false);
        return ErrorLogger::assert_failed("x", "y.cpp", 1) ? 1 : 0;
    }
    if (which == "move") {
        // What sits at the default name was not written by this log.
        ErrorLogger::setErrorLogPath("moved/ErrorLog.txt");
        ErrorLogger::debug_trace("after the move\n");
        return 0;
    }
    return 3;
}

struct ChildCase {
    ChildCase()
    {
        const char* value = std::getenv(kChildVariable);
        if (!value)
            return;
        const std::string text = value;
        const std::size_t colon = text.find(':');
        if (colon == std::string::npos || ::chdir(text.substr(colon + 1).c_str()) != 0)
            ::_exit(4);
        ::_exit(runChildCase(text.substr(0, colon)));
    }
} g_childCase;

// Runs this program again as the child for `which` in `directory`; its
// exit code, or -1 when it did not end normally.
int runChild(const std::string& which, const fs::path& directory)
{
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        environment.push_back(*e);
    environment.push_back(std::string(kChildVariable) + "=" + which + ":" + directory.string());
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
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- line shapes --------------------------------------------------------------------

const std::string kHeader =
    R"(------------------- Error Log \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} -------------------\n)";
const std::string kStamp = R"(\[\d+\.\d{3}\] )";

bool matches(const std::string& text, const std::string& pattern)
{
    return std::regex_match(text, std::regex(pattern));
}

std::string quoted(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// ---- the fixture ----------------------------------------------------------------------

std::atomic<uint32_t> g_now{0};

struct ErrorLog : ::testing::Test {
    TempDir dir;
    fs::path path = dir.path() / "ErrorLog.txt";
    std::size_t seen = 0;

    void SetUp() override
    {
        ErrorLogger::enable(true);
        ErrorLogger::setAppendMode(false);
        g_now = 1000;
        ErrorLogger::setMonotonicClock([] { return g_now.load(); });
        ErrorLogger::setErrorLogPath(path.c_str());
        seen = readFile(path).size();
    }
    void TearDown() override
    {
        ErrorLogger::enable(true);
        ErrorLogger::setAppendMode(false);
        ErrorLogger::setMonotonicClock(nullptr);
    }

    // What the log file gained since the last look.
    std::string added()
    {
        const std::string text = readFile(path);
        const std::string gained = text.size() >= seen ? text.substr(seen) : "<file shrank>";
        seen = text.size();
        return gained;
    }
};

TEST_F(ErrorLog, MovingTheLogStartsTheNewFileWithAHeaderThenItsOldLinesThenTheChange)
{
    // The fixture's move made a new file: its header, then the change line.
    const std::string start = readFile(path);
    EXPECT_TRUE(matches(start, kHeader + R"([\s\S]*)" + kStamp + "ErrorLogFile changed '.*' -> '" +
                                   quoted(path.string()) + "'\n"))
        << start;

    g_now = 3500;
    ErrorLogger::debug_trace("before\n");
    const std::string old = readFile(path);
    const fs::path next = dir.path() / "next.txt";
    writeFile(next, "left by someone\n");
    g_now = 4000;
    ErrorLogger::setErrorLogPath(next.c_str());
    ErrorLogger::debug_trace("after\n");

    const std::string moved = readFile(next);
    ASSERT_TRUE(matches(moved, kHeader + R"([\s\S]*)")) << moved;
    const std::size_t headerEnd = moved.find('\n') + 1;
    EXPECT_EQ(moved.substr(headerEnd), old + "[3.000] ErrorLogFile changed '" + path.string() +
                                           "' -> '" + next.string() + "'\n[3.000] after\n");
    EXPECT_EQ(readFile(path), old) << "the old file gets nothing more";

    // None, "" or the current path: nothing happens, not even a line.
    const std::string before = readFile(next);
    ErrorLogger::setErrorLogPath(nullptr);
    ErrorLogger::setErrorLogPath("");
    ErrorLogger::setErrorLogPath(next.c_str());
    EXPECT_EQ(readFile(next), before);
}

// A long log is carried over whole, piece by piece.
TEST_F(ErrorLog, ALongLogIsCarriedOverWhole)
{
    std::string line(2500, 'x');
    line += "\n";
    for (int i = 0; i < 3; ++i)
        ErrorLogger::debug_trace(line.c_str());
    const std::string old = readFile(path);
    const fs::path next = dir.path() / "next.txt";
    ErrorLogger::setErrorLogPath(next.c_str());
    const std::string moved = readFile(next);
    // The header line alone: the library's regex recurses once a character,
    // and the whole log is deeper than a sanitizer's stack allows.
    ASSERT_TRUE(matches(moved.substr(0, moved.find('\n') + 1), kHeader));
    EXPECT_EQ(moved.substr(moved.find('\n') + 1),
              old + "[0.000] ErrorLogFile changed '" + path.string() + "' -> '" + next.string() + "'\n");
}

// The same file under another name is not a move: reopening it would empty
// it, and copying it into itself would never end.
TEST_F(ErrorLog, MovingToAnotherNameOfTheSameFileKeepsItsContent)
{
    ErrorLogger::debug_trace("kept\n");
    const std::string old = readFile(path);
    fs::create_directory(dir.path() / "sub");
    const fs::path sameFile = dir.path() / "sub" / ".." / "ErrorLog.txt";
    ErrorLogger::setErrorLogPath(sameFile.c_str());
    ErrorLogger::debug_trace("still here\n");
    EXPECT_EQ(readFile(path), old + "[0.000] still here\n");
}

TEST_F(ErrorLog, FailedCheckLineNamesTheSourceFileAfterItsLastBackslash)
{
    struct Case {
        const char* file;
        const char* written;
    };
    const Case cases[] = {
        {"C:\\dive\\src\\RuzProfile.cpp", "RuzProfile.cpp"},
        {"/home/build/src/RuzProfile.cpp", "/home/build/src/RuzProfile.cpp"},
        {"RuzProfile.cpp", "RuzProfile.cpp"},
        {"C:\\dive/src\\mixed/Ruz.cpp", "mixed/Ruz.cpp"},
        {"ends\\", ""},
        {nullptr, ""},
    };
    g_now = 2234;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "none");
        EXPECT_FALSE(ErrorLogger::assert_failed("index < count", c.file, 210));
        EXPECT_EQ(added(), std::string("[1.234] VERIFY(index < count) failed: file: ") + c.written +
                               ", line: 210\n");
    }
}

// The caller's text is written as it is: never used as a format.
TEST_F(ErrorLog, TraceTextsAreWrittenAsTheyAre)
{
    ErrorLogger::debug_trace("100% %s %n %d\n");
    EXPECT_EQ(added(), "[0.000] 100% %s %n %d\n");
    EXPECT_FALSE(ErrorLogger::assert_failed("%s%n", "%n.cpp", -1));
    EXPECT_EQ(added(), "[0.000] VERIFY(%s%n) failed: file: %n.cpp, line: -1\n");

    ErrorLogger::debug_trace(nullptr);
    EXPECT_EQ(added(), "");
    // Without a newline the next line runs on.
    ErrorLogger::debug_trace("depth ");
    ErrorLogger::debug_trace("12\n");
    EXPECT_EQ(added(), "[0.000] depth [0.000] 12\n");

    {
        Vaskel::DebugTrace trace;
        trace << "profile " << 7 << " of " << -3 << (const char*)nullptr << "\n";
        EXPECT_EQ(added(), "") << "written when the stream ends";
    }
    EXPECT_EQ(added(), "[0.000] profile 7 of -3\n");
    Vaskel::TraceMark mark("mark\n");
    EXPECT_EQ(added(), "[0.000] mark\n");
    Vaskel::TraceMark none(nullptr);
    EXPECT_EQ(added(), "");
}

TEST_F(ErrorLog, TimeStampsCountFromTheTimerOriginAndWrapAt32Bits)
{
    g_now = 1000 + 61234;
    ErrorLogger::debug_trace("a\n");
    EXPECT_EQ(added(), "[61.234] a\n");

    // The reset line is still measured against the old origin.
    g_now = 1000 + 70000;
    ErrorLogger::resetTimer();
    ErrorLogger::debug_trace("b\n");
    g_now = 1000 + 70000 + 999;
    ErrorLogger::debug_trace("c\n");
    EXPECT_EQ(added(), "[70.000] reset time\n[0.000] b\n[0.999] c\n");

    // The clock passes 2^32 milliseconds.
    g_now = 0xFFFFFFFFu - 499;
    ErrorLogger::resetTimer();
    g_now = 250;
    ErrorLogger::debug_trace("d\n");
    EXPECT_TRUE(matches(added(), kStamp + "reset time\n\\[0\\.750\\] d\n"));
    g_now = 0xFFFFFFFFu - 500;
    ErrorLogger::debug_trace("e\n");
    EXPECT_EQ(added(), "[4294967.295] e\n");
}

TEST_F(ErrorLog, AppendModeContinuesAnExistingFileOtherwiseItStartsAfresh)
{
    EXPECT_FALSE(ErrorLogger::setAppendMode(true));
    EXPECT_TRUE(ErrorLogger::setAppendMode(true));
    const fs::path kept = dir.path() / "kept.txt";
    writeFile(kept, "earlier run\n");
    ErrorLogger::setErrorLogPath(kept.c_str());
    const std::string continued = readFile(kept);
    EXPECT_TRUE(matches(continued, "earlier run\n" + kHeader + R"([\s\S]*)")) << continued;

    EXPECT_TRUE(ErrorLogger::setAppendMode(false));
    const fs::path fresh = dir.path() / "fresh.txt";
    writeFile(fresh, "earlier run\n");
    ErrorLogger::setErrorLogPath(fresh.c_str());
    const std::string started = readFile(fresh);
    EXPECT_TRUE(matches(started, kHeader + R"([\s\S]*)")) << started;
    EXPECT_EQ(started.find("earlier run\n"), started.find('\n') + 1)
        << "only as the carried-over content of kept.txt";
}

// While the log is off nothing is written anywhere, a move included; the
// file appears with the first line after it is on again.
TEST_F(ErrorLog, ADisabledLogWritesNothingAndCreatesNoFile)
{
    ErrorLogger::enable(false);
    EXPECT_FALSE(ErrorLogger::assert_failed("a", "b.cpp", 1));
    ErrorLogger::debug_trace("c\n");
    EXPECT_EQ(added(), "");
    const fs::path quiet = dir.path() / "quiet.txt";
    ErrorLogger::setErrorLogPath(quiet.c_str());
    EXPECT_FALSE(ErrorLogger::assert_failed("a", "b.cpp", 2));
    EXPECT_FALSE(fs::exists(quiet));

    ErrorLogger::enable(true);
    EXPECT_FALSE(ErrorLogger::assert_failed("a", "b.cpp", 3));
    EXPECT_TRUE(matches(readFile(quiet), kHeader + kStamp + R"(VERIFY\(a\) failed: file: b.cpp, line: 3\n)"));
}

// A file that cannot be opened loses the line; the next line tries again.
TEST_F(ErrorLog, AFileThatCannotBeOpenedIsTriedAgainOnTheNextLine)
{
    const fs::path later = dir.path() / "later" / "ErrorLog.txt";
    ErrorLogger::setErrorLogPath(later.c_str());
    EXPECT_FALSE(ErrorLogger::assert_failed("lost", "a.cpp", 1));
    EXPECT_FALSE(fs::exists(later));
    fs::create_directory(later.parent_path());
    EXPECT_FALSE(ErrorLogger::assert_failed("kept", "a.cpp", 2));
    EXPECT_TRUE(matches(readFile(later), kHeader + R"(\[0\.000\] VERIFY\(kept\) failed: file: a.cpp, line: 2\n)"))
        << readFile(later);
}

// Writers on several threads while the log moves twice and the timer is
// reset: every line arrives whole and exactly once in the last file.
TEST_F(ErrorLog, ConcurrentWritersKeepEveryLineWhole)
{
    ErrorLogger::setMonotonicClock(nullptr);
    constexpr int kWriters = 4;
    constexpr int kLines = 300;
    const fs::path second = dir.path() / "second.txt";
    const fs::path third = dir.path() / "third.txt";
    std::atomic<int> written{0};
    // Every thread starts at once, so that the writers really overlap.
    std::atomic<bool> go{false};
    const auto waitFor = [](const auto& ready) {
        while (!ready())
            std::this_thread::yield();
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([w, &written, &go, &waitFor] {
            waitFor([&] { return go.load(); });
            for (int i = 0; i < kLines; ++i) {
                const std::string text = "w" + std::to_string(w) + " n" + std::to_string(i);
                if (i % 3 == 0) {
                    ErrorLogger::assert_failed(text.c_str(), "C:\\src\\writer.cpp", i);
                } else if (i % 3 == 1) {
                    ErrorLogger::debug_trace((text + "\n").c_str());
                } else {
                    Vaskel::DebugTrace trace;
                    trace << "w" << w << " n" << i << "\n";
                }
                ++written;
            }
        });
    }
    threads.emplace_back([&] {
        waitFor([&] { return written >= kWriters * kLines / 3; });
        ErrorLogger::setErrorLogPath(second.c_str());
        ErrorLogger::resetTimer();
        ErrorLogger::setAppendMode(true);
        waitFor([&] { return written >= 2 * kWriters * kLines / 3; });
        ErrorLogger::setErrorLogPath(third.c_str());
        ErrorLogger::setAppendMode(false);
    });
    go = true;
    for (std::thread& t : threads)
        t.join();

    std::istringstream lines(readFile(third));
    const std::regex header(kHeader.substr(0, kHeader.size() - 2));
    const std::regex check(kStamp + R"(VERIFY\((w\d n\d+)\) failed: file: writer.cpp, line: \d+)");
    const std::regex trace(kStamp + R"((w\d n\d+))");
    const std::regex other(kStamp + R"((reset time|ErrorLogFile changed '.*' -> '.*'))");
    std::map<std::string, int> seen;
    int headers = 0;
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, check) || std::regex_match(line, m, trace))
            ++seen[m[1]];
        else if (std::regex_match(line, header))
            ++headers;
        else
            EXPECT_TRUE(std::regex_match(line, other)) << "broken line: " << line;
    }
    EXPECT_EQ(headers, 3);
    EXPECT_EQ(seen.size(), std::size_t(kWriters * kLines));
    for (const auto& entry : seen)
        EXPECT_EQ(entry.second, 1) << entry.first;
}

// ---- a fresh process: the default file in the current directory ---------------------

TEST(ErrorLogDefaults, AFailedCheckTruncatesErrorLogTxtInTheCurrentDirectory)
{
    TempDir dir;
    writeFile(dir.path() / "ErrorLog.txt", "an older run's lines\n");
    ASSERT_EQ(runChild("default", dir.path()), 0);
    const std::string text = readFile(dir.path() / "ErrorLog.txt");
    EXPECT_TRUE(matches(text, kHeader + kStamp +
                                  R"(VERIFY\(depth >= 0\) failed: file: RuzProfile.cpp, line: 210\n)"))
        << text;
}

TEST(ErrorLogDefaults, AppendModeContinuesTheExistingFile)
{
    TempDir dir;
    writeFile(dir.path() / "ErrorLog.txt", "an older run's lines\n");
    ASSERT_EQ(runChild("append", dir.path()), 0);
    const std::string text = readFile(dir.path() / "ErrorLog.txt");
    EXPECT_TRUE(matches(text, "an older run's lines\n" + kHeader + kStamp + "appended\n")) << text;
}

TEST(ErrorLogDefaults, ADisabledLogCreatesNoFile)
{
    TempDir dir;
    ASSERT_EQ(runChild("disabled", dir.path()), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "ErrorLog.txt"));
}

// Moving a log that has written nothing yet: a file that sits at the
// default name belongs to someone else; it is neither copied nor touched.
TEST(ErrorLogDefaults, MovingAnUnwrittenLogLeavesAFileAtTheOldNameAlone)
{
    TempDir dir;
    writeFile(dir.path() / "ErrorLog.txt", "not this log's\n");
    fs::create_directory(dir.path() / "moved");
    ASSERT_EQ(runChild("move", dir.path()), 0);
    EXPECT_EQ(readFile(dir.path() / "ErrorLog.txt"), "not this log's\n");
    const std::string text = readFile(dir.path() / "moved" / "ErrorLog.txt");
    EXPECT_TRUE(matches(text, kHeader + kStamp +
                                  "ErrorLogFile changed 'ErrorLog.txt' -> 'moved/ErrorLog.txt'\n" +
                                  kStamp + "after the move\n"))
        << text;
}

TEST(ErrorLogMutex, AFailingMutexFunctionIsReportedOnStandardError)
{
    ::testing::internal::CaptureStderr();
    Vaskel::Os::reportMutexFailure("pthread_mutex_lock()", EINVAL);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "pthread_mutex_lock() failed: " + std::string(std::strerror(EINVAL)) + " (" +
                  std::to_string(EINVAL) + ")\n");
}

} // namespace
} // namespace tests_Dive_test_oldsdk_errorlog
