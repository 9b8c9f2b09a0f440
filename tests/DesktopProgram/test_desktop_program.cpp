// The desktop program itself, run offscreen as a child process, each test in
// folders of its own (home, data, configuration, runtime, temporary).

#include "support/ChildProgram.h"
#include "support/VirtualDisplay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tests_DesktopProgram_test_desktop_program {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = ZEMBRIN2_PROGRAM;
const std::string kName = fs::path(kProgram).filename().string();

using TestSupport::readText;
using TestSupport::writeText;

std::size_t countOf(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The folders of one user session, drawn offscreen or on an X display.
struct Session {
    fs::path root;
    std::string display;
    Session()
    {
        std::string pattern = (fs::temp_directory_path() / "zembrin2-program-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        root = ::mkdtemp(name.data());
        for (const char* folder : {"home", "data", "config", "runtime", "tmp"})
            fs::create_directories(root / folder);
        fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    }
    ~Session()
    {
        std::error_code error;
        fs::remove_all(root, error);
    }
    fs::path dataFolder() const { return root / "data" / "Vaskel" / kName; }
    fs::path settingsFile() const { return dataFolder() / "Settings.xml"; }
    fs::path logFile() const { return dataFolder() / "vaskelapp.log"; }
    fs::path autostartEntry() const { return root / "config" / "autostart" / (kName + ".desktop"); }
    std::map<std::string, std::string> environment() const
    {
        return {{"HOME", (root / "home").string()},
                {"XDG_DATA_HOME", (root / "data").string()},
                {"XDG_CONFIG_HOME", (root / "config").string()},
                {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                {"TMPDIR", (root / "tmp").string()},
                {"DISPLAY", display},
                {"QT_QPA_PLATFORM", display.empty() ? "offscreen" : "xcb"}};
    }
};

// The program as a child; its standard output is read here, its standard
// error goes to the test's.
class Child : public TestSupport::ChildProgram {
public:
    Child(const Session& session, std::vector<std::string> args, bool withConfig = true)
        : ChildProgram(start(session, std::move(args), withConfig))
    {
    }

private:
    static Start start(const Session& session, std::vector<std::string> args, bool withConfig)
    {
        args.insert(args.begin(), kProgram);
        if (withConfig)
            args.push_back(TARVO_SOURCE_DIR "/config");
        std::vector<std::string> environment;
        const auto overrides = session.environment();
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string key = entry.substr(0, entry.find('='));
            if (!overrides.count(key) && key != "TARVO_SITE_URL" && key != "TARVO_WEB_URL")
                environment.push_back(entry);
        }
        for (const auto& [key, value] : overrides)
            environment.push_back(key + "=" + value);
        return {kProgram, std::move(args), std::move(environment), session.root};
    }
};

constexpr const char* kRunning = "running; SIGINT or SIGTERM ends it";
// The home page, once on screen, leaves this line in the log.
constexpr const char* kInstructionsShown = "MainWindow: home page shown";
constexpr const char* kNoHomePage = "MainWindow: page InstructionsView is not in this build";

// Runs the program until it reports running, then stops it with SIGTERM.
void runAndStop(const Session& session, const std::vector<std::string>& args)
{
    Child child(session, args);
    ASSERT_TRUE(child.waitFor(kRunning)) << child.output();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.output();
}

} // namespace

TEST(DesktopProgram, ASecondStartBringsTheFirstForwardAndTouchesNothing)
{
    Session session;
    Child first(session, {});
    ASSERT_TRUE(first.waitFor(kRunning)) << first.output();
    // Whatever the file holds now must still be there after the second start.
    const std::string planted = "<?xml version=\"1.0\"?><Settings><Language>Suomi</Language></Settings>\n";
    writeText(session.settingsFile(), planted);
    const auto before = fs::last_write_time(session.settingsFile());

    Child second(session, {});
    EXPECT_EQ(second.wait(), 0) << second.output();
    EXPECT_NE(second.output().find("already runs"), std::string::npos) << second.output();
    EXPECT_EQ(second.output().find(kRunning), std::string::npos) << "the second copy started nothing";
    EXPECT_TRUE(first.waitFor("another start brought this copy forward")) << first.output();
    EXPECT_EQ(readText(session.settingsFile()), planted);
    EXPECT_EQ(fs::last_write_time(session.settingsFile()), before);

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0) << first.output();
    const std::string written = readText(session.settingsFile());
    EXPECT_NE(written, planted) << "the first copy writes its settings at its end";
    EXPECT_NE(written.find("<ShowInstructions>0</ShowInstructions>"), std::string::npos) << written;
}

// Another program holds the data folder: its lock taken as the log library
// takes it (the way the console or a copy under another session holds it),
// or, where flock cannot see it (a home on NFS used from another machine),
// its owner file naming a program of another host. The start says so in an
// alert that waits for the user, and ends once it is closed, with nothing
// of the folder read or written.
TEST(DesktopProgram, AStartWhileAnotherProgramHoldsTheDataFolderSaysSoAndEnds)
{
    for (bool byOwnerFile : {false, true}) {
        SCOPED_TRACE(byOwnerFile ? "held by an owner file of another host" : "held by the lock");
        Session session;
        fs::create_directories(session.dataFolder());
        const std::string ownerText = "other-host.example 4321 99\n";
        int held = -1;
        if (byOwnerFile) {
            writeText(session.dataFolder() / "library.owner", ownerText);
        } else {
            held = ::open((session.dataFolder() / "library.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        }

        Child child(session, {});
        ASSERT_TRUE(
            child.waitFor("alert: Another program is using the data directory " + session.dataFolder().string()))
            << child.output();
        if (byOwnerFile)
            EXPECT_NE(child.output().find("held by other-host.example 4321"), std::string::npos) << child.output();
        // Closing the alert (a stop does it here) ends the program.
        child.signal(SIGTERM);
        EXPECT_EQ(child.wait(), 1) << child.output();
        EXPECT_EQ(child.output().find(kRunning), std::string::npos) << child.output();
        EXPECT_FALSE(fs::exists(session.settingsFile()));
        EXPECT_FALSE(fs::exists(session.logFile()));
        if (byOwnerFile)
            EXPECT_EQ(readText(session.dataFolder() / "library.owner"), ownerText);
        else
            ::close(held);
    }
}

// A data folder that takes no file (read-only; the immutable flag binds
// root too): the start names the folder and the cause in an alert, not in
// a log nobody reads, and ends once it is closed.
TEST(DesktopProgram, AStartOnADataFolderItCannotWriteInSaysWhyAndEnds)
{
    Session session;
    fs::create_directories(session.dataFolder());
    const auto setImmutable = [](const fs::path& path, bool on) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        int flags = 0;
        bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0)
            ::close(fd);
        return ok;
    };
    if (!setImmutable(session.dataFolder(), true))
        GTEST_SKIP() << "file system refuses the immutable flag here";
    struct Unlock {
        std::function<void()> undo;
        ~Unlock() { undo(); }
    } unlock{[&] { setImmutable(session.dataFolder(), false); }};

    Child child(session, {});
    ASSERT_TRUE(child.waitFor("alert: Zembrin cannot use the data directory " + session.dataFolder().string()))
        << child.output();
    ASSERT_TRUE(child.waitFor(std::strerror(EPERM))) << child.output();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 1) << child.output();
    EXPECT_EQ(child.output().find(kRunning), std::string::npos) << child.output();
    EXPECT_TRUE(fs::is_empty(session.dataFolder()));
}

TEST(DesktopProgram, EachStopSignalEndsInOrderWithStatusZero)
{
    for (int number : {SIGTERM, SIGINT}) {
        Session session;
        writeText(session.settingsFile(),
                  "<?xml version=\"1.0\"?><Settings><ShowInstructions>1</ShowInstructions></Settings>\n");
        Child child(session, {});
        ASSERT_TRUE(child.waitFor(kRunning)) << child.output();
        child.signal(number);
        EXPECT_EQ(child.wait(), 0) << "signal " << number << "\n" << child.output();
        EXPECT_NE(child.output().find("ended"), std::string::npos);
        const std::string written = readText(session.settingsFile());
        EXPECT_NE(written.find("<ShowInstructions>0</ShowInstructions>"), std::string::npos) << written;
        EXPECT_NE(written.find("<Language>"), std::string::npos) << written;
        struct stat info {};
        ASSERT_EQ(::stat(session.settingsFile().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

TEST(DesktopProgram, OnlyAStartByTheUserShowsTheInstructions)
{
    for (bool loginItem : {true, false}) {
        Session session;
        runAndStop(session, loginItem ? std::vector<std::string>{"--login-item"} : std::vector<std::string>{});
        const std::string log = readText(session.logFile());
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(countOf(log, kInstructionsShown), loginItem ? 0u : 1u) << "login item: " << loginItem << "\n" << log;
        EXPECT_EQ(countOf(log, kNoHomePage), 0u) << log;
    }
}

// The web engine (and Qt Quick under it) and the GL stack under it are
// mapped only once a web page is shown: a program left alone pays for none of
// it at each wake-up, offscreen or on a real display. The module waits beside
// the program.
TEST(DesktopProgram, TheWebEngineIsNotMappedBeforeAWebPage)
{
    EXPECT_TRUE(fs::is_regular_file(fs::path(kProgram).parent_path() / "zembrin2-web.so"));
    TestSupport::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "no X server (scripts/setup installs xvfb)";
    for (const std::string& screen : {std::string(), display.name()}) {
        SCOPED_TRACE(screen.empty() ? "offscreen" : "on " + screen);
        Session session;
        session.display = screen;
        Child child(session, {});
        ASSERT_TRUE(child.waitFor(kRunning)) << child.output();
        const std::string maps = readText("/proc/" + std::to_string(child.pid()) + "/maps");
        ASSERT_FALSE(maps.empty());
        for (const char* library : {"libQt6WebEngine", "libQt6Quick", "libQt6Qml", "zembrin2-web", "libGLX_mesa",
                                    "_dri.so", "libLLVM", "xcbglintegrations"})
            EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
        // Drawn where it was asked to.
        EXPECT_EQ(maps.find("libqxcb.so") != std::string::npos, !screen.empty());
        child.signal(SIGTERM);
        EXPECT_EQ(child.wait(), 0) << child.output();
    }
}

// A runtime folder that others may write into is not used: a folder planted
// where the claim's lock goes stops nothing, and the socket goes to the
// user's private folder in the temporary folder instead.
TEST(DesktopProgram, ARuntimeFolderOthersMayWriteIntoIsNotUsed)
{
    Session session;
    const fs::path runtime = session.root / "runtime";
    fs::permissions(runtime, fs::perms::all, fs::perm_options::replace);
    const std::string owner = kName + "-" + std::to_string(::geteuid());
    fs::create_directory(runtime / (owner + ".lock"));
    Child child(session, {});
    ASSERT_TRUE(child.waitFor(kRunning)) << child.output();
    EXPECT_TRUE(fs::is_socket(session.root / "tmp" / owner / kName));
    EXPECT_FALSE(fs::exists(runtime / owner));
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0) << child.output();
}

TEST(DesktopProgram, TheAutostartEntryFollowsTheSettings)
{
    for (bool autostart : {false, true}) {
        Session session;
        writeText(session.settingsFile(), std::string("<?xml version=\"1.0\"?><Settings><Autostart>") +
                                              (autostart ? "1" : "0") + "</Autostart></Settings>\n");
        if (!autostart) {
            // Left by an earlier copy, before the user turned it off in the
            // program: older than the settings that say so.
            writeText(session.autostartEntry(), "[Desktop Entry]\nType=Application\nExec=/old/zembrin2\n");
            fs::last_write_time(session.autostartEntry(),
                                fs::last_write_time(session.settingsFile()) - std::chrono::hours(1));
        }
        runAndStop(session, {});
        EXPECT_EQ(fs::exists(session.autostartEntry()), autostart);
        if (autostart) {
            const std::string entry = readText(session.autostartEntry());
            EXPECT_NE(entry.find("--login-item"), std::string::npos) << entry;
            EXPECT_NE(entry.find(fs::canonical(kProgram).string()), std::string::npos) << entry;
        }
    }
}

TEST(DesktopProgram, AFatalSignalLeavesACrashFile)
{
    Session session;
    Child child(session, {});
    ASSERT_TRUE(child.waitFor(kRunning)) << child.output();
    child.signal(SIGSEGV);
    EXPECT_EQ(child.wait(), -SIGSEGV);
    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(session.dataFolder()))
        if (entry.path().filename().string().rfind("crash-", 0) == 0)
            reports.push_back(entry.path());
    ASSERT_EQ(reports.size(), 1u);
    const std::string report = readText(reports[0]);
    EXPECT_NE(report.find("signal " + std::to_string(SIGSEGV)), std::string::npos) << report;
    EXPECT_NE(report.find("backtrace:"), std::string::npos) << report;
}

TEST(DesktopProgram, ACommandLineItDoesNotTakeEndsAtOnce)
{
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--web-ca", "/tmp/ca.pem"}, 2},      // a CA without an address
        {{"--web-url", "https:host"}, 2},       // nothing can be sent to it
        {{"--web-url", "ftp://host"}, 2},
        {{"--site-url", "ftp://host"}, 2},      // not a web site
        {{"--site-url", "https://a b"}, 2},
        {{"--no-such-option"}, 2},
        {{"/no/such/config"}, 2},               // a second folder
    };
    for (const auto& c : cases) {
        Session session;
        Child child(session, c.args);
        EXPECT_EQ(child.wait(), c.status) << c.args[0];
        EXPECT_FALSE(fs::exists(session.settingsFile())) << c.args[0];
    }
    // A configuration folder without the mapping document.
    Session session;
    Child child(session, {(session.root / "tmp").string()}, false);
    EXPECT_EQ(child.wait(), 1);
    EXPECT_FALSE(fs::exists(session.settingsFile()));
}
} // namespace tests_DesktopProgram_test_desktop_program
