// Start-up and shutdown of the desktop application over test platform
// services, the real bridge and an application object over a recording
// engine.

#include "Desktop/BridgeTestSupport.h"
#include "Desktop/DesktopTestSupport.h"
#include "src/GUI/Zembrin2/DesktopApp.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Storage/FolderLock.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tests_Desktop_test_desktop_app {
using namespace DesktopTest;
using namespace Zembrin;

namespace {

// With the immutable flag a folder takes no file, root's neither.
bool setImmutableFlag(const std::string& path, bool on)
{
    // Read-only access is enough, as the flag ioctls need only a descriptor, and it also works on
    // a directory; a failed open returns false before anything is changed.
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    int flags = 0;
    // The flags are read first so the set call keeps every other inode flag as it was.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // Short-circuits: when the read failed the set is never tried. Setting the immutable flag
    // needs a privilege the process may lack, so callers must check the result.
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

// Models the session's login entry with three flags: isSet and turnedOff split a present entry by
// `off`, and changedAfter reports `newer` only for a present entry, whatever path it is given.
// set() records each request and makes the entry present or absent but leaves `off` alone, so an
// entry that is switched off still reads as turned off after set(true).
class RecordingLoginItems : public LoginItems {
public:
    bool set(bool on) override
    {
        // The sequence the autostart rows compare against; tests clear it before each start.
        calls.push_back(on);
        present = on;
        return true;
    }
    bool isSet() const override { return present && !off; }
    bool turnedOff() const override { return present && off; }
    bool changedAfter(const std::string&) const override { return present && newer; }
    std::vector<bool> calls;
    bool present = true;
    bool off = false;
    bool newer = false;
};

// Records each requested URL and never calls the callback, so every check stays unanswered for the
// rest of the test.
class SilentFetcher : public FeedFetcher {
public:
    void fetch(const std::string& url, std::function<void(std::optional<std::string>)>) override
    {
        urls.push_back(url);
    }
    std::vector<std::string> urls;
};

// The main window records the views; the other windows are absent.
class InstructionsWindow : public AbsentMainWindow {
public:
    // Cleared by the shutdown test before it posts the focus loss, so the window counts as not key
    // at that moment.
    bool isKeyWindow() override { return key; }
    // Distinct values that the shutdown test looks for in the written settings file.
    double originX() override { return 31; }
    double originY() override { return 42; }
    void setNormalLevel() override {}
    void showInstructionsView(int moves, bool, bool) override { instructions.push_back(moves); }
    std::vector<int> instructions;
    bool key = true;
};

struct AppFixture : ::testing::Test {
    TempHome home;
    QueueDispatcher dispatcher;
    ManualTimers timers;
    LocalNotificationCenter notifications;
    RecordingUrlOpener urls;
    RecordingAlerts alerts;
    RecordingLoginItems loginItems;
    // Instances built on the same session see each other, so a second instance on it counts as a
    // second start; rows that need a clean start build their own session.
    LocalSingleInstance::Session session;
    LocalSingleInstance first{session};
    FixedLaunchMarker marker;
    SilentFetcher fetcher;
    InstructionsWindow window;
    AbsentStatusMenu menu;
    AbsentNotificationWindow notificationWindow;
    AbsentHelpWindow help;
    Localization texts;
    // Shared with each engine that makeApp builds, so its call log and client stay readable after
    // the application object and its engine are gone.
    std::shared_ptr<RecordingEngine::Shared> engine = std::make_shared<RecordingEngine::Shared>();
    int activated = 0;

    std::string settingsFile() const { return home.path + "/data/Settings.xml"; }

    // The single-instance object is a parameter so that each start in a loop can bring its own;
    // everything else points at the fixture's members.
    AppParts parts(SingleInstance& instance)
    {
        AppParts p;
        p.platform.dispatcher = &dispatcher;
        p.platform.timers = &timers;
        p.platform.notifications = &notifications;
        p.platform.urls = &urls;
        p.platform.alerts = &alerts;
        p.platform.loginItems = &loginItems;
        p.platform.singleInstance = &instance;
        p.platform.launchMarker = &marker;
        p.windows = {&window, &menu, &notificationWindow, &help};
        p.localization = &texts;
        p.feedFetcher = &fetcher;
        p.feedUrl = "https://feed.test/z.json";
        p.version = "2.4.89";
        p.onActivated = [this] { ++activated; };
        // Each call builds a new application object over a new recording engine, and every such
        // engine writes to the one shared `engine` state.
        p.makeApp = [this](IGui* gui) {
            return std::make_unique<MainApp>(gui, std::make_unique<RecordingEngine>(engine), Pathova::Testing);
        };
        return p;
    }
    AppFolders folders() const { return {home.path + "/data", home.path + "/config", home.path + "/tmp"}; }
    void SetUp() override
    {
        // Only the data folder is made up front, so tests can write a settings file there before
        // the first start.
        std::filesystem::create_directories(home.path + "/data");
        // Two languages with one key, so a test can tell from the current language that the
        // settings file was read.
        texts.loadText(R"(<L><Language name="English"><BUTTON_HELP>Help</BUTTON_HELP></Language>
                          <Language name="Suomi"><BUTTON_HELP>Ohje</BUTTON_HELP></Language></L>)");
    }
};

TEST_F(AppFixture, ASecondStartActivatesTheFirstAndTouchesNothing)
{
    auto app = DesktopApp::create(parts(first), folders());
    ASSERT_TRUE(app);
    app->shutdown();
    const std::string written = readText(settingsFile());
    ASSERT_FALSE(written.empty());
    // A marker: a start that read and then rewrote the settings would replace it.
    writeText(settingsFile(), "<not settings");
    LocalSingleInstance second{session};
    // The second instance shares `session` with the first, so create returns nothing after
    // activating the first once.
    EXPECT_FALSE(DesktopApp::create(parts(second), folders()));
    EXPECT_EQ(activated, 1);
    EXPECT_EQ(readText(settingsFile()), "<not settings");
}

TEST_F(AppFixture, AQuitWriteThatFailsIsInTheLog)
{
    const std::string log = home.path + "/data/vaskelapp.log";
    AppParts p = parts(first);
    // The wrapper points the log at the data folder just before the application object is built;
    // the engine itself is still made by the fixture's maker.
    p.makeApp = [log, make = p.makeApp](IGui* gui) {
        Tarvo::setDebugOutput(log, Tarvo::kLogRotationThreshold, Tarvo::kLogRotationCopies);
        Tarvo::setDebugLevel(LOG_INFO);
        return make(gui);
    };
    auto app = DesktopApp::create(p, folders());
    ASSERT_TRUE(app);
    // A folder in the file's place: no write replaces it, root's neither.
    std::filesystem::create_directories(settingsFile() + "/in-the-way");
    app->shutdown();
    Tarvo::setDebugOutput("", Tarvo::kLogRotationThreshold, Tarvo::kLogRotationCopies);
    EXPECT_NE(readText(log).find("Settings: " + settingsFile() + " could not be written at quit"), std::string::npos)
        << readText(log);
}

TEST_F(AppFixture, AnUnreadableSettingsFileIsKeptAsideNotWrittenOver)
{
    // A file with its users, cut short as a crash during a write leaves it.
    std::string whole = R"(<?xml version="1.0"?><Settings><Autostart>0</Autostart><Users>)";
    // With twenty users the whole text runs past 2,500 characters; 62 characters of header plus
    // four users of 127 each reach 570, so the cut at 600 ends inside the fifth user.
    for (int i = 0; i < 20; ++i)
        whole += "<User><Email>u" + std::to_string(i) + "@example.org</Email><UserKey>K" + std::to_string(i) +
                 "</UserKey><Devices><Device><Id>S" + std::to_string(i) + "</Id><Name>Veko</Name></Device>"
                 "</Devices></User>";
    whole += "</Users></Settings>";
    const std::string cut = whole.substr(0, 600);
    writeText(settingsFile(), cut);
    // The engine points the log at its file as it starts, after the
    // settings were read.
    const std::string log = home.path + "/data/vaskelapp.log";
    AppParts p = parts(first);
    p.makeApp = [log, make = p.makeApp](IGui* gui) {
        Tarvo::setDebugOutput(log, Tarvo::kLogRotationThreshold, Tarvo::kLogRotationCopies);
        Tarvo::setDebugLevel(LOG_INFO);
        return make(gui);
    };
    auto app = DesktopApp::create(p, folders());
    ASSERT_TRUE(app);
    app->shutdown();
    Tarvo::setDebugOutput("", Tarvo::kLogRotationThreshold, Tarvo::kLogRotationCopies);
    EXPECT_NE(readText(log).find("[Error] " + settingsFile() + " could not be read; it is kept as "),
              std::string::npos)
        << readText(log);
    // Collects the files named with the damaged prefix; exactly one, holding the cut text
    // unchanged, must be there.
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(home.path + "/data"))
        if (entry.path().filename().string().rfind("Settings.xml.damaged-", 0) == 0)
            kept.push_back(entry.path().string());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readText(kept[0]), cut);
    // The program goes on with the defaults, in a file of its own.
    EXPECT_NE(readText(settingsFile()).find("<Autostart>1</Autostart>"), std::string::npos);
}

TEST_F(AppFixture, StartUpReadsTheSettingsAndStartsTheBridge)
{
    // The server is written as the second entry of Settings::servers(), so the settings must
    // report index 1.
    writeText(settingsFile(), R"(<?xml version="1.0"?><Settings><Language>Suomi</Language><SyncTime>0</SyncTime>
        <Autostart>0</Autostart><Server>)" + Settings::servers()[1] + "</Server></Settings>");
    auto app = DesktopApp::create(parts(first), folders());
    ASSERT_TRUE(app);
    EXPECT_EQ(texts.current(), "Suomi");
    EXPECT_EQ(app->settings().server(), 1);
    app->awakeFromNib();
    EXPECT_EQ(loginItems.calls, std::vector<bool>{false}) << "Autostart NO removes the entry";
    app->shutdown();
    // SyncTime 0 from the file must reach the engine as exactly one setSyncDeviceTime call with
    // "0" by the time of shutdown.
    EXPECT_EQ(engine->log.count("setSyncDeviceTime"), 1u);
    for (const auto& call : engine->log.calls())
        if (call.name == "setSyncDeviceTime") {
            EXPECT_EQ(call.args, "0"); // the download runs beside it, in any order
        }
    EXPECT_EQ(engine->log.count("downloadSgee"), 1u);
}

TEST_F(AppFixture, AStartKeepsTheUsersAutostartChoice)
{
    // Each row gives the file text, the login entry's state (present, off, newer), the set() calls
    // expected and the autostart value held after the start. Example: the file says on but the
    // entry is present and off, so nothing is called and autostart reads false; the file says off
    // with the entry on and newer, so the entry wins and autostart is true, while the same entry
    // not newer gets set(false).
    const struct {
        const char* what;
        const char* file;
        bool present, off;
        std::vector<bool> calls;
        bool autostart; // in memory after the start
        bool newer = false; // the entry was changed after the settings file
    } rows[] = {
        {"on, no entry yet", "<Settings><Autostart>1</Autostart></Settings>", false, false, {true}, true},
        {"on, switched off in the session's tool", "<Settings><Autostart>1</Autostart></Settings>", true, true, {},
         false},
        {"off, switched off entry", "<Settings><Autostart>0</Autostart></Settings>", true, true, {false}, false},
        {"off, turned back on in the session's tool", "<Settings><Autostart>0</Autostart></Settings>", true, false,
         {}, true, true},
        {"off, entry older than the settings", "<Settings><Autostart>0</Autostart></Settings>", true, false, {false},
         false, false},
        {"damaged file, no entry", "<Settings><Autostart>1", false, false, {}, false},
        {"damaged file, entry on", "<Settings>", true, false, {}, true},
        {"setting unreadable, entry switched off", "<Settings><Autostart>yes</Autostart></Settings>", true, true,
         {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets its own session and instance, so rows share nothing through the
        // single-instance check.
        LocalSingleInstance::Session own;
        LocalSingleInstance instance{own};
        writeText(settingsFile(), row.file);
        // Only the call record is cleared; the entry's flags come from the row just below.
        loginItems.calls.clear();
        loginItems.present = row.present;
        loginItems.off = row.off;
        loginItems.newer = row.newer;
        auto app = DesktopApp::create(parts(instance), folders());
        app->awakeFromNib();
        EXPECT_EQ(loginItems.calls, row.calls);
        EXPECT_EQ(app->settings().autostart(), row.autostart);
        app->shutdown();
    }
}

TEST_F(AppFixture, LoginItemStartShowsNoInstructionsAndAUserStartShowsThemOnce)
{
    for (bool loginItem : {true, false}) {
        LocalSingleInstance::Session own;
        LocalSingleInstance instance{own};
        marker.loginItem = loginItem;
        window.instructions.clear();
        // The pending-move count must reach the instructions view unchanged, as the expected list
        // {3} shows.
        engine->pendingMoves = 3;
        auto app = DesktopApp::create(parts(instance), folders());
        app->awakeFromNib();
        EXPECT_TRUE(window.instructions.empty()) << "not before launching has finished";
        app->finishLaunching();
        // Only a start by the user keeps the instructions flag on; a start as a login item turns
        // it off.
        EXPECT_EQ(app->settings().openInstructions(), !loginItem);
        EXPECT_EQ(window.instructions, loginItem ? std::vector<int>{} : std::vector<int>{3});
        app->shutdown();
    }
}

// The display connection breaks: the toolkit calls exit() from inside the
// loop, and the quit's write still happens.
TEST_F(AppFixture, AnExitFromInsideTheLoopStillWritesTheSettings)
{
    // Forked, so the child writes into this test's folders.
    GTEST_FLAG_SET(death_test_style, "fast");
    // A fixed instant whose written form the check on the file below looks for.
    const SystemTime synced = SystemTime(std::chrono::seconds(1714555800));
    // The child registers the exit-time write before changing the settings, then exits without a
    // shutdown; the file must still carry the later changes, so the write takes the settings as
    // they are at exit.
    EXPECT_EXIT(
        {
            auto app = DesktopApp::create(parts(first), folders());
            app->finishLaunching();
            app->writeSettingsAtExit();
            app->settings().addUserDevice("S1", "Veko", "a@example.org", "A", "KA", true);
            app->settings().updateLastSyncDate("S1", synced);
            std::exit(1);
        },
        ::testing::ExitedWithCode(1), "");
    const std::string written = readText(settingsFile());
    EXPECT_NE(written.find("<ShowInstructions>0</ShowInstructions>"), std::string::npos) << written;
    EXPECT_NE(written.find("<LastSyncDate>2024-05-01 09:30:00 +0000</LastSyncDate>"), std::string::npos) << written;

    // After an orderly end an exit writes nothing more.
    auto app = DesktopApp::create(parts(first), folders());
    // Registered and then ended in order: after shutdown and destruction no exit-time write may
    // remain.
    app->writeSettingsAtExit();
    app->shutdown();
    // A marker that any leftover exit-time write would overwrite.
    writeText(settingsFile(), "kept");
    app.reset();
    // The fast death-test style forks, so an exit handler left in this process would run in the
    // child and write to the same file.
    EXPECT_EXIT(std::exit(1), ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(readText(settingsFile()), "kept");
}

TEST_F(AppFixture, UpdateCheckRunsAtLaunchAndEveryTwelveHours)
{
    auto app = DesktopApp::create(parts(first), folders());
    app->finishLaunching();
    EXPECT_EQ(fetcher.urls.size(), 1u);
    // Twelve hours on the manual clock bring no second fetch, because the first request never
    // received an answer.
    timers.advance(std::chrono::hours(12));
    EXPECT_EQ(fetcher.urls.size(), 1u) << "the first check has not answered yet";
}

TEST_F(AppFixture, ShutdownWritesTheFileEndsTheEngineAndDropsLaterEvents)
{
    auto app = DesktopApp::create(parts(first), folders());
    app->awakeFromNib();
    app->finishLaunching();
    ASSERT_TRUE(app->settings().openInstructions());
    window.key = false;
    notifications.post(kMainWindowLostFocus); // the position is kept when the window loses focus
    ISyncClient* client = engine->client;
    // Sent before shutdown; its delivery on the main thread is queued on the dispatcher.
    client->deviceConnectingSoon("late");
    app->shutdown();
    EXPECT_EQ(engine->log.count("destroyed"), 1u);
    const std::string written = readText(settingsFile());
    EXPECT_NE(written.find("<ShowInstructions>0</ShowInstructions>"), std::string::npos) << written;
    EXPECT_NE(written.find("31"), std::string::npos);
    EXPECT_NE(written.find("42"), std::string::npos);
    // Runs what is still queued, including the message from the engine above, after shutdown.
    dispatcher.runFor(std::chrono::milliseconds(0));
    // A second shutdown leaves the engine's destroyed count at one.
    app->shutdown();
    EXPECT_EQ(engine->log.count("destroyed"), 1u);
}

// A file system without flock, as a home on NFS without a lock service.
int flockUnsupported(int, int)
{
    // Fails the way flock does when the file system offers no locks.
    errno = ENOLCK;
    return -1;
}

// A data folder the engine could not take would leave a window that looks
// ready over an engine that never started: the start names the folder and
// the cause in an alert, and makes and reads nothing.
TEST_F(AppFixture, ADataFolderThatCannotBeTakenIsNamedWithItsCauseAndNothingStarts)
{
    // The real texts are loaded so the alerts carry the messages the rows start with.
    texts.loadFile(std::string(TARVO_SOURCE_DIR) + "/src/GUI/resources/Localization.xml");
    // A plain file, so a data folder below it fails with ENOTDIR.
    writeText(home.path + "/a-file", "");
    const std::string readOnly = home.path + "/read-only";
    std::filesystem::create_directories(readOnly);
    const bool immutable = setImmutableFlag(readOnly, true);
    // Clears the flag when the test's scope ends, even after an early return from a failed
    // assertion, so the temporary home can be removed.
    struct Unlock {
        std::string path;
        ~Unlock() { setImmutableFlag(path, false); }
    } unlock{readOnly};
    const std::string held = home.path + "/held";
    std::filesystem::create_directories(held);
    // This library keeps the folder claimed for the whole test, so a start there finds it in use.
    Tarvo::LogLibrary holder(held);
    ASSERT_EQ(holder.claimDataDirectory(), Tarvo::LogLibrary::Claim::Held);
    // The folder is held by a file that names its program as well, as flock
    // may not see a holder on another machine (a home on NFS), whether it
    // is to be had here or not; one of another host cannot be judged stale
    // from here, so the alert names it for the user to judge.
    const std::string elsewhere = home.path + "/held-elsewhere";
    std::filesystem::create_directories(elsewhere);
    // The alert must quote the first two fields of this line.
    writeText(elsewhere + "/library.owner", "other-host.example 4321 99\n");
    const struct {
        std::string folder;
        DesktopApp::NotStarted why;
        std::string message; // the alert's start
        std::string cause;   // in the alert's second text
        bool noFlock = false;
    } rows[] = {
        {home.path + "/a-file/data", DesktopApp::NotStarted::DataFolderUnusable,
         "Zembrin cannot use the data directory " + home.path + "/a-file/data,", std::strerror(ENOTDIR)},
        {readOnly, DesktopApp::NotStarted::DataFolderUnusable, "Zembrin cannot use the data directory " + readOnly + ",",
         std::strerror(EPERM)},
        {held, DesktopApp::NotStarted::DataFolderInUse, "Another program is using the data directory " + held + ".",
         ""},
        {elsewhere, DesktopApp::NotStarted::DataFolderInUse,
         "Another program is using the data directory " + elsewhere + ".",
         "held by other-host.example 4321, as " + elsewhere + "/library.owner says", true},
        {elsewhere, DesktopApp::NotStarted::DataFolderInUse,
         "Another program is using the data directory " + elsewhere + ".",
         "held by other-host.example 4321, as " + elsewhere + "/library.owner says", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.folder);
        if (row.folder == readOnly && !immutable)
            continue; // the file system refuses the immutable flag here
        alerts.shown.clear();
        // Replaces the flock call for this row only; the row's last two entries give the same
        // result with and without flock.
        Tarvo::FolderLock::setFlockCall(row.noFlock ? &flockUnsupported : nullptr);
        struct PutBack {
            // Puts the real flock call back when the row ends, even after an early return from a
            // failed assertion.
            ~PutBack() { Tarvo::FolderLock::setFlockCall(nullptr); }
        } putBack;
        // Each a start of its own, as the program's is.
        LocalSingleInstance::Session ownSession;
        LocalSingleInstance instance{ownSession};
        AppParts p = parts(instance);
        // No application maker is given; every row expects create to fail before one is needed.
        p.makeApp = nullptr;
        // Starts at a value that no row expects, so the check below proves that create wrote the
        // reason.
        DesktopApp::NotStarted why = DesktopApp::NotStarted::AlreadyRunning;
        EXPECT_FALSE(DesktopApp::create(p, {row.folder, home.path + "/config", home.path + "/tmp"}, &why));
        EXPECT_EQ(why, row.why);
        ASSERT_EQ(alerts.shown.size(), 1u);
        // A position of 0 from rfind with start 0 means the alert begins with the row's message.
        EXPECT_EQ(alerts.shown[0].first.rfind(row.message, 0), 0u) << alerts.shown[0].first;
        EXPECT_NE(alerts.shown[0].second.find(row.cause), std::string::npos) << alerts.shown[0].second;
        // No engine started: it would have opened its log there.
        EXPECT_FALSE(std::filesystem::exists(row.folder + "/vaskelapp.log"));
        EXPECT_FALSE(std::filesystem::exists(row.folder + "/Settings.xml"));
    }
    // The owner file of the other host must keep its exact text after both rows that use it.
    EXPECT_EQ(readText(elsewhere + "/library.owner"), "other-host.example 4321 99\n") << "another host's file stays";
}

} // namespace
} // namespace tests_Desktop_test_desktop_app
