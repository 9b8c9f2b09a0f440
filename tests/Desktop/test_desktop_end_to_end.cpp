// The desktop interface over the whole core: the delegate and the real
// bridge in front of the application object, which runs the real engine
// against the simulated wrist computer on the device link (see
// support/MirelSyncRig.h) and the stand-in web service with the relay
// beside it. Windows, menu, alerts and browser record what they are asked
// to do; the test thread is the main thread and runs what is posted to it.

#include "Desktop/DesktopTestSupport.h"
#include "Desktop/RecordingWindows.h"
#include "Tarvo/REST/Pathova.h"
#include "Tarvo/REST/WebConnection.h"
#include "Tarvo/Storage/FolderLock.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "src/GUI/Zembrin2/ZembrinAppDelegate.h"
#include "support/MirelSyncRig.h"
#include "support/RelayResources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

namespace tests_Desktop_test_desktop_end_to_end {
using namespace DesktopTest;
using MirelFullSyncTest::kEmail;
using MirelFullSyncTest::kSerial;
using MirelFullSyncTest::kUserKey;
using TestSupport::RecordedRequest;
using TestSupport::StandInReply;
using TestSupport::WebStandIn;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRelayPrefix = "/orbel-e2e";

// Bounds for what the engine does on its own threads. Each is far above what
// the step takes on a loaded machine under a sanitizer; none is the subject
// of a test.
constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kSyncLimit = std::chrono::seconds(90);
// Bytes a second over the device link that make its load step last.
constexpr std::size_t kSlowLink = 2000;

std::string joined(const std::vector<std::string>& parts) { return SyncTest::join(parts); }

std::string joined(const std::vector<int>& parts)
{
    std::vector<std::string> texts;
    for (int p : parts)
        texts.push_back(std::to_string(p));
    return SyncTest::join(texts);
}

// The delegate as the program has it, with every bridge message recorded
// (name, arguments, thread) before the delegate handles it.
class ObservedDelegate : public Zembrin::ZembrinAppDelegate {
public:
    using ZembrinAppDelegate::ZembrinAppDelegate;
    SyncTest::CallLog messages;

    void deviceConnected(const std::vector<std::string>& a) override
    {
        messages.record("deviceConnected", joined(a));
        ZembrinAppDelegate::deviceConnected(a);
    }
    void deviceDisconnected() override
    {
        messages.record("deviceDisconnected");
        ZembrinAppDelegate::deviceDisconnected();
    }
    void deviceConnectingSoon(const std::string& name) override
    {
        messages.record("deviceConnectingSoon", name);
        ZembrinAppDelegate::deviceConnectingSoon(name);
    }
    void firmwareUpdateNeeded(const std::vector<std::string>& a) override
    {
        messages.record("firmwareUpdateNeeded", joined(a));
        ZembrinAppDelegate::firmwareUpdateNeeded(a);
    }
    void firmwareUpdateProgress(int p) override
    {
        messages.record("firmwareUpdateProgress", std::to_string(p));
        ZembrinAppDelegate::firmwareUpdateProgress(p);
    }
    void firmwareUpdateFinished(int c) override
    {
        messages.record("firmwareUpdateFinished", std::to_string(c));
        ZembrinAppDelegate::firmwareUpdateFinished(c);
    }
    void transferStepCompleted(const std::vector<int>& a) override
    {
        messages.record("transferStepCompleted", joined(a));
        ZembrinAppDelegate::transferStepCompleted(a);
    }
    void transferStepProgress(int p) override
    {
        messages.record("transferStepProgress", std::to_string(p));
        ZembrinAppDelegate::transferStepProgress(p);
    }
    void userRequested(const std::string& serial) override
    {
        messages.record("userRequested", serial);
        ZembrinAppDelegate::userRequested(serial);
    }
    void settingsChangedInServer() override
    {
        messages.record("settingsChangedInServer");
        ZembrinAppDelegate::settingsChangedInServer();
    }
    void serverIsDown() override
    {
        messages.record("serverIsDown");
        ZembrinAppDelegate::serverIsDown();
    }
    void deviceRecoveryStep(int step) override
    {
        messages.record("deviceRecoveryStep", std::to_string(step));
        ZembrinAppDelegate::deviceRecoveryStep(step);
    }
};

MirelFullSyncTest::MirelSetup buildKeySetup()
{
    MirelFullSyncTest::MirelSetup setup;
    // The application object starts the engine with the build's key.
    setup.appKey = TARVO_APP_KEY;
    return setup;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

struct DesktopEndToEnd : ::testing::Test {
    // Outlives the application object, whose engine runs against it.
    MirelFullSyncTest::MirelSyncRig rig{buildKeySetup()};
    TestSupport::RelayResources relay{rig.server, WebStandIn::kAppKey | WebStandIn::kEmail, kRelayPrefix};
    TempHome home;
    QueueDispatcher dispatcher;
    RecordingUrlOpener urls;
    RecordingAlerts alerts;
    RecordingWindows windows;
    Zembrin::Localization texts;
    std::unique_ptr<Zembrin::Settings> settings;
    Zembrin::BackgroundJobs jobs;
    std::unique_ptr<ObservedDelegate> delegate;
    std::unique_ptr<Zembrin::BLLWrapper> bridge;
    const std::thread::id mainThread = std::this_thread::get_id();

    void SetUp() override
    {
        texts.loadFile(std::string(TARVO_SOURCE_DIR) + "/src/GUI/resources/Localization.xml");
        // The relay is found as the program finds it: by its address.
        ::setenv(Pathova::kRelayUrlVariable, relay.baseUrl().c_str(), 1);
        settings = std::make_unique<Zembrin::Settings>(home.path + "/Settings.xml");
        rig.mirel->setAreas(MirelFullSyncTest::kSyncAreas);
        ASSERT_NO_FATAL_FAILURE(rig.prepare());
    }

    void TearDown() override
    {
        if (bridge) {
            jobs.endAll();
            bridge->terminate();
        }
        ::unsetenv(Pathova::kRelayUrlVariable);
    }

    // The program's start: the delegate, then the bridge, whose application
    // object starts the engine; the device on the link is found from then.
    void start()
    {
        Zembrin::Platform platform;
        platform.dispatcher = &dispatcher;
        platform.urls = &urls;
        platform.alerts = &alerts;
        delegate = std::make_unique<ObservedDelegate>(
            *settings, texts, platform, Zembrin::DelegateWindows{&windows, &windows, &windows, &windows}, jobs);
        bridge = std::make_unique<Zembrin::BLLWrapper>(delegate.get(), &dispatcher, [this](Zembrin::IGui* gui) {
            return std::make_unique<Zembrin::MainApp>(gui, std::move(rig.engine), Pathova::Testing);
        });
        delegate->setBridge(bridge.get());
    }

    // The program's end, as its shutdown does it: the program's jobs first,
    // then the bridge, which drops later messages and deletes the
    // application object (joining the engine's threads).
    void shutDown()
    {
        jobs.endAll();
        bridge->terminate();
    }

    // Runs the main thread until `done` holds; false when it did not within
    // `limit`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        return runMainThreadUntil(done, limit, [this] { dispatcher.runFor(std::chrono::milliseconds(50)); });
    }

    bool windowShows(const std::string& prefix)
    {
        const auto calls = windows.snapshot();
        return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return startsWith(c, prefix); });
    }

    std::vector<std::string> windowCalls(const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const std::string& c : windows.snapshot())
            if (startsWith(c, prefix))
                out.push_back(c);
        return out;
    }

    // The stand-in's requests that carried the user's e-mail or user key.
    std::size_t userRequests() const
    {
        std::size_t n = 0;
        for (const RecordedRequest& r : rig.server.requests())
            n += r.queryValue("email") == kEmail || r.queryValue("userkey") == kUserKey;
        return n;
    }

    // Every bridge message but userRequested ran on the main thread, and
    // userRequested never did (the engine's worker waits for it).
    void expectMessageThreads()
    {
        std::size_t asked = 0;
        for (const SyncTest::Call& call : delegate->messages.calls()) {
            if (call.name == "userRequested") {
                ++asked;
                EXPECT_NE(call.thread, mainThread) << call.name;
            } else {
                EXPECT_EQ(call.thread, mainThread) << call.name << "(" << call.args << ")";
            }
        }
        EXPECT_GT(asked, 0u);
        EXPECT_EQ(windows.foreignCalls.load(), 0);
    }

    std::string logText() const { return SyncTest::readFile(rig.data / "vaskelapp.log"); }
};

TEST_F(DesktopEndToEnd, AStoredUsersDeviceShowsStepsZeroToFourInOrderOnTheMainThread)
{
    settings->addUserDevice(kSerial, "Mirel", kEmail, "", kUserKey, true);
    start();
    // The satellite file is where the last step takes it from.
    ASSERT_FALSE(bridge->downloadSgee()) << logText();

    // The engine's word that the sync has ended comes after its last step.
    ASSERT_TRUE(runUntil([&] { return windowShows("showTransferEnded("); }, kSyncLimit)) << logText();
    EXPECT_EQ(windowCalls("showTransferStep("),
              (std::vector<std::string>{"showTransferStep(0,1,0)", "showTransferStep(1,1,0)", "showTransferStep(2,1,0)",
                                        "showTransferStep(3,1,0)", "showTransferStep(4,1,0)"}));
    EXPECT_EQ(windowCalls("showTransferEnded("), std::vector<std::string>{"showTransferEnded(0)"});
    expectMessageThreads();
    const std::size_t exercises = rig.exerciseTimes.size();
    ASSERT_TRUE(delegate->currentSync());
    EXPECT_EQ(delegate->currentSync()->deviceId, kSerial);
    EXPECT_EQ(delegate->currentSync()->userEmail, kEmail);
    EXPECT_EQ(delegate->currentSync()->storedMoveCount, int(exercises));
    EXPECT_FALSE(delegate->currentSync()->syncFailed);
    EXPECT_TRUE(windows.syncMenu && windows.forceMenu) << "the sync has ended";
    // The moves went up once each under the stored user; the scoreboard
    // opened once for them.
    EXPECT_EQ(rig.movePosts(), exercises);
    EXPECT_EQ(rig.moves.heldCount(), exercises);
    ASSERT_EQ(urls.opened.size(), 1u);
    EXPECT_NE(urls.opened[0].find("/go?u=scoreboard"), std::string::npos) << urls.opened[0];
}

namespace {
// A home on NFS without a lock service.
int flockUnsupported(int, int)
{
    errno = ENOLCK;
    return -1;
}
} // namespace

// Where the data folder's file system refuses flock, the folder is held by
// a file that names the program, and a stored user's device syncs as
// anywhere else; another program is still kept out.
TEST_F(DesktopEndToEnd, AFolderWithoutFlockStillSyncsAStoredUsersDevice)
{
    Tarvo::FolderLock::setFlockCall(&flockUnsupported);
    struct PutBack {
        ~PutBack() { Tarvo::FolderLock::setFlockCall(nullptr); }
    } putBack;
    settings->addUserDevice(kSerial, "Mirel", kEmail, "", kUserKey, true);
    start();
    ASSERT_TRUE(runUntil([&] { return windowShows("showTransferEnded("); }, kSyncLimit)) << logText();
    EXPECT_EQ(windowCalls("showTransferStep(").size(), 5u);
    EXPECT_EQ(windowCalls("showTransferEnded("), std::vector<std::string>{"showTransferEnded(0)"});
    EXPECT_EQ(rig.movePosts(), rig.exerciseTimes.size());
    EXPECT_TRUE(std::filesystem::exists(rig.data / Tarvo::LogLibrary::kOwnerFileName));
    EXPECT_EQ(Tarvo::LogLibrary(rig.data.string()).claimDataDirectory(), Tarvo::LogLibrary::Claim::OtherProgram);
    shutDown();
}

TEST_F(DesktopEndToEnd, ADeviceWithoutUserWaitsForTheSignInAndSendsNothingOfTheUser)
{
    start();
    ASSERT_TRUE(runUntil([&] { return windowShows("showConnectToPathovaView(0)"); }, kConnectLimit)) << logText();
    // Whatever the engine still had under way at connection ends meanwhile;
    // the interface starts nothing, so nothing of a sync follows.
    for (int i = 0; i < 10; ++i)
        dispatcher.runFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(windowCalls("showTransferStep(").empty());
    EXPECT_EQ(delegate->messages.count("userRequested"), 0u) << "no sync asked for the user";
    EXPECT_EQ(rig.client.log.count("syncDone"), 0u);
    EXPECT_EQ(userRequests(), 0u);
    EXPECT_EQ(rig.movePosts(), 0u);
    ASSERT_TRUE(delegate->currentSync());
    EXPECT_TRUE(delegate->currentSync()->userEmail.empty());

    // Signed in: the same device syncs under the new user.
    delegate->startSyncWithEmailAddressAndUserKey(kEmail, kUserKey);
    ASSERT_TRUE(runUntil([&] { return windowShows("showTransferStep(4,"); }, kSyncLimit)) << logText();
    EXPECT_EQ(windowCalls("showTransferStep(").size(), 5u);
    EXPECT_GT(userRequests(), 0u);
    EXPECT_EQ(rig.movePosts(), rig.exerciseTimes.size());
    expectMessageThreads();
}

TEST_F(DesktopEndToEnd, DiagnosticLogsGoToTheRelayAndTheAlertTellsTheOutcome)
{
    settings->addUserDevice(kSerial, "Mirel", kEmail, "", kUserKey, true);
    start();
    ASSERT_FALSE(bridge->downloadSgee()) << logText();
    ASSERT_TRUE(runUntil([&] { return windowShows("showTransferStep(4,"); }, kSyncLimit)) << logText();

    struct Case {
        const char* what;
        int status;
        std::string message, informative;
    } cases[] = {
        {"taken", 200, texts.localizedString("BALLOON_LOGS_SENT"), ""},
        {"refused", 401, texts.localizedString("BALLOON_LOGS_SENT_FAILED"),
         texts.localizedString("SENDING_LOGS_INFORMATIVE_ERROR_TEXT")},
    };
    ASSERT_NE(cases[0].message, "BALLOON_LOGS_SENT") << "the shipped table has the text";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.status != 200)
            relay.script("POST", "/FileUpload", StandInReply::text(c.status, "{}"));
        const std::size_t before = alerts.shown.size();
        delegate->sendLogs();
        EXPECT_TRUE(delegate->stillSendingLogs());
        ASSERT_TRUE(runUntil([&] { return !delegate->stillSendingLogs(); }, kSyncLimit));
        ASSERT_EQ(alerts.shown.size(), before + 1) << logText();
        EXPECT_EQ(alerts.shown.back(), std::make_pair(c.message, c.informative)) << logText();
    }
    // Each upload reached the relay under the connected device's user.
    std::vector<std::string> uploaders;
    for (const RecordedRequest& r : rig.server.requests())
        if (r.method == "POST" && r.path == std::string(kRelayPrefix) + "/FileUpload")
            uploaders.push_back(r.queryValue("email"));
    EXPECT_EQ(uploaders, (std::vector<std::string>{kEmail, kEmail}));
    expectMessageThreads();
}

// The program quits while the sync is at `midway`: its end waits for the
// engine's threads, which end within `bound`; no bridge message reaches the
// delegate after it, nor runs anything of what was posted before.
void quitMidSync(DesktopEndToEnd& t, const std::function<bool()>& midway, std::chrono::seconds bound)
{
    t.settings->addUserDevice(kSerial, "Mirel", kEmail, "", kUserKey, true);
    t.start();
    ASSERT_TRUE(t.runUntil(midway, kSyncLimit)) << t.logText();
    ASSERT_FALSE(t.windowShows("showTransferStep(4,")) << "still syncing";

    const auto begun = Clock::now();
    t.shutDown();
    const auto took = Clock::now() - begun;
    EXPECT_LT(took, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // The worker ended its sync: it was joined, not left behind.
    EXPECT_EQ(t.rig.client.log.count("syncDone"), 1u);

    const std::size_t messages = t.delegate->messages.calls().size();
    const std::vector<std::string> calls = t.windows.snapshot();
    while (t.dispatcher.runFor(std::chrono::milliseconds(200)) > 0) {
    }
    EXPECT_EQ(t.delegate->messages.calls().size(), messages);
    EXPECT_EQ(t.windows.snapshot(), calls);
    EXPECT_EQ(t.windows.foreignCalls.load(), 0);
}

// Transport limits lowered for a test and put back after it.
struct LoweredLimits {
    explicit LoweredLimits(const std::function<void(Ridodu::TransportLimits&)>& lower)
        : saved(Ridodu::WebConnection::limits())
    {
        Ridodu::TransportLimits limits = saved;
        lower(limits);
        Ridodu::WebConnection::setLimits(limits);
    }
    ~LoweredLimits() { Ridodu::WebConnection::setLimits(saved); }
    const Ridodu::TransportLimits saved;
};

TEST_F(DesktopEndToEnd, QuitInADeviceExchangeEndsWithTheSyncAndNothingArrivesAfter)
{
    // A link slow enough that the load step is still reading the device
    // when its progress is first shown: the engine ends the sync after that
    // step, each exchange within the link's limits, and the quit waits for
    // that and no more: no move goes up after it.
    rig.sim->setThrottle(kSlowLink);
    quitMidSync(
        *this, [&] { return windowShows("showTransferStepProgress("); }, std::chrono::seconds(60));
    for (const RecordedRequest& r : rig.server.requests())
        EXPECT_FALSE(r.method == "POST" && r.path == "/moves/") << "a move was sent after the quit";
    EXPECT_NE(logText().find("syncDevice ends early: the engine is stopping"), std::string::npos);
}

TEST_F(DesktopEndToEnd, QuitInAnUnansweredUploadEndsWithinTheRequestLimitAndNothingArrivesAfter)
{
    // A move upload waits up to half an hour for a slow uplink; lowered here
    // to a span the test can wait for, and far above what any other request
    // of the sync takes from the stand-in.
    LoweredLimits limits([](Ridodu::TransportLimits& l) { l.textTotal = std::chrono::seconds(10); });
    StandInReply never = StandInReply::text(200, "{}");
    never.stallBeforeHeader = std::chrono::minutes(10);
    rig.moves.script(never);
    quitMidSync(
        *this,
        [&] {
            for (const RecordedRequest& r : rig.server.requests())
                if (r.method == "POST" && r.path == "/moves/")
                    return true;
            return false;
        },
        std::chrono::seconds(60));
}

} // namespace
} // namespace tests_Desktop_test_desktop_end_to_end
