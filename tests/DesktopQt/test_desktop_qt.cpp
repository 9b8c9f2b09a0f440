// The Qt platform services, run offscreen: the main-thread dispatcher, the
// timers, the single-instance claim and the collator.

#include "src/GUI/Qt/QtPlatform.h"
#include "src/GUI/Qt/QtTsanSuppressions.h"
#include "src/GUI/Qt/QtWebModule.h"
#include "Tarvo/Common/Logging.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include <QDir>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tests_DesktopQt_test_desktop_qt {
using namespace Zembrin;
using namespace std::chrono_literals;

namespace {

// Runs the event loop until `done` or the limit.
bool spinUntil(const std::function<bool()>& done, int limitMs = 20000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace

TEST(DesktopQt, PostsFromThreeThreadsKeepEachThreadsOrder)
{
    QtMainThreadDispatcher dispatcher;
    constexpr int kThreads = 3;
    constexpr int kPosts = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> onWrongThread{0};
    const std::thread::id mainThread = std::this_thread::get_id();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i)
                dispatcher.post([&, t, i] {
                    if (std::this_thread::get_id() != mainThread)
                        ++onWrongThread;
                    seen[t].push_back(i);
                });
        });
    for (auto& thread : threads)
        thread.join();
    // Nothing ran inside post.
    for (const auto& s : seen)
        EXPECT_TRUE(s.size() < static_cast<std::size_t>(kPosts));
    ASSERT_TRUE(spinUntil([&] {
        for (const auto& s : seen)
            if (s.size() < static_cast<std::size_t>(kPosts))
                return false;
        return true;
    }));
    EXPECT_EQ(onWrongThread.load(), 0);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPosts; ++i)
            ASSERT_EQ(seen[t][static_cast<std::size_t>(i)], i) << "thread " << t;
}

TEST(DesktopQt, WorkQueuedToADestroyedDispatcherIsDropped)
{
    bool ran = false;
    {
        QtMainThreadDispatcher dispatcher;
        dispatcher.post([&ran] { ran = true; });
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

TEST(DesktopQt, TimersFireAndStop)
{
    QtTimers timers;
    int once = 0, repeated = 0;
    timers.start(10ms, false, [&] { ++once; });
    const Timers::Id every = timers.start(5ms, true, [&] { ++repeated; });
    ASSERT_TRUE(spinUntil([&] { return once == 1 && repeated >= 3; }));
    timers.stop(every);
    const int stoppedAt = repeated;
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < 60)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(repeated, stoppedAt);
    timers.stop(every); // a second stop does nothing
}

TEST(DesktopQt, SecondStartReachesTheFirst)
{
    const std::string program = "tarvo-desktop-test-" + std::to_string(QCoreApplication::applicationPid());
    QtSingleInstance first(program);
    int activations = 0;
    ASSERT_TRUE(first.claim([&activations] { ++activations; }));

    // The second copy runs in another thread here, as it would in another
    // process: it must not depend on the first one's event loop answering
    // while it waits.
    std::atomic<int> secondResult{-1};
    std::thread second([&] {
        QtSingleInstance other(program);
        secondResult = other.claim([] {}) ? 1 : 0;
    });
    ASSERT_TRUE(spinUntil([&] { return secondResult.load() != -1 && activations == 1; }));
    second.join();
    EXPECT_EQ(secondResult.load(), 0);
    EXPECT_EQ(activations, 1);
    std::filesystem::remove_all(
        QDir::temp().filePath(QString::fromStdString(program + "-" + std::to_string(::geteuid()))).toStdString());
}

namespace {

// The user the squatter runs as: anyone but the one who runs the tests.
constexpr uid_t kOtherUser = 65534;

// Another user listening at `path`: a child process that drops to
// kOtherUser, listens, and writes to `report` the first bytes a client
// sends (within two seconds; nothing when none come), then ends.
pid_t startSquatter(const std::string& path, int report, int ready)
{
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    // The child: system calls only.
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)
        ::_exit(2);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        ::_exit(3);
    // Anyone may connect, as a squatter would want.
    ::umask(0);
    std::copy(path.begin(), path.end(), address.sun_path);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0)
        ::_exit(4);
    (void)!::write(ready, "L", 1);
    pollfd wait{listener, POLLIN, 0};
    if (::poll(&wait, 1, 3000) > 0) {
        const int peer = ::accept(listener, nullptr, nullptr);
        pollfd words{peer, POLLIN, 0};
        char buffer[64];
        if (::poll(&words, 1, 2000) > 0) {
            const ssize_t n = ::read(peer, buffer, sizeof buffer);
            if (n > 0)
                (void)!::write(report, buffer, static_cast<size_t>(n));
        }
    }
    ::_exit(0);
}

std::string readAll(int fd)
{
    std::string text;
    char buffer[64];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

} // namespace

// Another user's program listening where the running copy's socket goes
// is not the running copy: it is told nothing, and this copy runs. Both
// where the session's runtime folder names the socket, and in the shared
// temporary folder without one (where the name "<program>-<uid>" is
// anyone's to take).
TEST(DesktopQt, AnotherUsersSocketIsNotTheRunningCopy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the squatter as another user";
    // A folder both users may write into, as the shared temporary folder is.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvo-squat-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    const std::string shared = pattern;
    ::chmod(shared.c_str(), 01777);
    // Put back as it was, unset included: an empty TMPDIR left behind
    // names no temporary folder for every later test of this process.
    const bool hadTemporary = qEnvironmentVariableIsSet("TMPDIR");
    const QByteArray temporary = qgetenv("TMPDIR");
    const auto restoreTemporary = [&] {
        if (hadTemporary)
            qputenv("TMPDIR", temporary);
        else
            qunsetenv("TMPDIR");
    };
    const std::string uid = std::to_string(::geteuid());

    const struct {
        const char* what;
        std::string program;
        std::string squatted;
    } rows[] = {
        {"in the runtime folder", shared + "/zembrin2", shared + "/zembrin2-" + uid},
        {"in the temporary folder", "zembrin2", shared + "/zembrin2-" + uid},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        int report[2], ready[2];
        ASSERT_EQ(::pipe(report), 0);
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t squatter = startSquatter(row.squatted, report[1], ready[1]);
        ASSERT_GT(squatter, 0);
        ::close(report[1]);
        ::close(ready[1]);
        char word = 0;
        ASSERT_EQ(::read(ready[0], &word, 1), 1) << "the squatter did not listen";

        qputenv("TMPDIR", QByteArray::fromStdString(shared));
        bool runs = false;
        {
            QtSingleInstance copy(row.program);
            runs = copy.claim([] {});
        }
        restoreTemporary();
        const std::string told = readAll(report[0]);
        int status = 0;
        ::waitpid(squatter, &status, 0);
        ::close(report[0]);
        ::close(ready[0]);
        EXPECT_TRUE(runs);
        EXPECT_EQ(told, "");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // The squatter's socket is left alone.
        EXPECT_TRUE(std::filesystem::is_socket(row.squatted));
        std::filesystem::remove(row.squatted);
    }
    std::filesystem::remove_all(shared);
}

// Without the session's runtime folder the socket and its lock go to a
// folder of the user's own in the temporary folder; a folder of that name
// that is not the user's own is not used at all.
TEST(DesktopQt, FallbackSocketLivesInAPrivateFolder)
{
    const std::string program = "tarvo-fallback-" + std::to_string(QCoreApplication::applicationPid());
    const std::string folder =
        QDir::temp().filePath(QString::fromStdString(program + "-" + std::to_string(::geteuid()))).toStdString();
    std::filesystem::remove_all(folder);
    {
        QtSingleInstance first(program);
        EXPECT_EQ(first.socketName(), folder + "/" + program);
        ASSERT_TRUE(first.claim([] {}));
        struct stat status {};
        ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0700u);
        EXPECT_EQ(status.st_uid, ::geteuid());
        EXPECT_TRUE(std::filesystem::is_socket(folder + "/" + program));
    }
    std::filesystem::remove_all(folder);

    // Someone else's folder, a folder others may enter, or a link in its
    // place.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
        QtSingleInstance copy(program);
        EXPECT_EQ(copy.socketName(), "");
        EXPECT_TRUE(copy.claim([] {}));
        std::filesystem::remove_all(folder);
    }
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    ::chmod(folder.c_str(), 0777);
    EXPECT_EQ(QtSingleInstance(program).socketName(), "");
    std::filesystem::remove_all(folder);
    const std::string target = folder + "-target";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(target.c_str(), folder.c_str()), 0);
    EXPECT_EQ(QtSingleInstance(program).socketName(), "");
    std::filesystem::remove(folder);
    std::filesystem::remove_all(target);
}

// The session's runtime folder holds the socket only when it is the user's
// own and no one else may enter it; otherwise the private folder in the
// temporary folder does.
TEST(DesktopQt, OnlyAPrivateRuntimeFolderHoldsTheSocket)
{
    const std::string uid = std::to_string(::geteuid());
    const std::string program = "tarvo-runtime-" + std::to_string(QCoreApplication::applicationPid());
    const std::string fallback = QDir::temp().filePath(QString::fromStdString(program + "-" + uid)).toStdString();
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvo-runtime-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    const std::string root = pattern;
    const std::string privateTarget = root + "/target";
    ASSERT_EQ(::mkdir(privateTarget.c_str(), 0700), 0);
    const struct {
        const char* what;
        mode_t mode;
        bool otherUser;
        bool link;
        bool used;
    } rows[] = {
        {"the user's own, private", 0700, false, false, true},
        {"others may write", 0777, false, false, false},
        {"shared with sticky bit", 01777, false, false, false},
        {"others may enter", 0711, false, false, false},
        {"another user's", 0700, true, false, false},
        {"a link to a private folder", 0700, false, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.otherUser && ::geteuid() != 0)
            continue; // only root can give a folder away
        const std::string runtime = root + "/runtime";
        if (row.link) {
            ASSERT_EQ(::symlink(privateTarget.c_str(), runtime.c_str()), 0);
        } else {
            ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(runtime.c_str(), row.mode), 0);
            if (row.otherUser) {
                ASSERT_EQ(::chown(runtime.c_str(), kOtherUser, kOtherUser), 0);
            }
        }
        std::filesystem::remove_all(fallback);
        EXPECT_EQ(QtSingleInstance(runtime + "/" + program).socketName(),
                  row.used ? runtime + "/" + program + "-" + uid : fallback + "/" + program);
        std::filesystem::remove(runtime);
    }
    std::filesystem::remove_all(fallback);
    std::filesystem::remove_all(root);
}

// A claim whose lock cannot be had (a folder in its place, as anything left
// there would be) gives up waiting and lets the program run.
TEST(DesktopQt, ALockThatCannotBeHadDoesNotStopTheStart)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvo-lock-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    const std::string runtime = pattern;
    const std::string program = runtime + "/zembrin2";
    const std::string socket = program + "-" + std::to_string(::geteuid());
    ASSERT_EQ(::mkdir((socket + ".lock").c_str(), 0700), 0);
    {
        QtSingleInstance copy(program, 50ms);
        ASSERT_EQ(copy.socketName(), socket);
        EXPECT_TRUE(copy.claim([] {}));
        EXPECT_TRUE(std::filesystem::is_socket(socket));
    }
    std::filesystem::remove_all(runtime);
}

TEST(DesktopQt, CollatorIgnoresCase)
{
    QtCollator collator;
    EXPECT_EQ(collator.compare("suomi", "SUOMI"), 0);
    EXPECT_LT(collator.compare("Deutsch", "english"), 0);
    EXPECT_GT(collator.compare("Svenska", "Dansk"), 0);
}

TEST(DesktopQt, LostFocusIsPosted)
{
    LocalNotificationCenter center;
    int lost = 0;
    center.observe(kMainWindowLostFocus, [&lost] { ++lost; });
    QWidget window;
    QtFocusWatcher watcher(&window, center);
    QEvent deactivate(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(&window, &deactivate);
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(&window, &activate);
    EXPECT_EQ(lost, 1);
}
TEST(DesktopQt, AMissingWebModuleIsInTheLog)
{
    // This program has no web module beside it, as a broken install.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string log = folder.filePath("vaskelapp.log").toStdString();
    Tarvo::setDebugOutput(log, Tarvo::kLogRotationThreshold, Tarvo::kLogRotationCopies);
    std::string error;
    EXPECT_EQ(makeWebWidget(nullptr, error), nullptr);
    Tarvo::setDebugOutput("", Tarvo::kLogRotationThreshold, Tarvo::kLogRotationCopies);
    EXPECT_FALSE(error.empty());
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("the web page cannot be shown: " + error), std::string::npos) << text.str();
}
} // namespace tests_DesktopQt_test_desktop_qt

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
