// The bridge between the desktop interface and the application object: every
// engine event posted to the main thread in order, the user answered on the
// engine's thread, and each request passed to the engine unchanged.

#include "Desktop/BridgeTestSupport.h"
#include "Desktop/DesktopTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tests_Desktop_test_desktop_bridge {
using namespace DesktopTest;

namespace {

// Each test gets a fresh wrapper whose factory builds a MainApp over a RecordingEngine. The
// engine's Shared record is kept here, so the test can still read its log, reach the ISyncClient
// it was given and set its answers after the wrapper owns the engine.
struct BridgeFixture : ::testing::Test {
    QueueDispatcher dispatcher;
    RecordingDelegate delegate;
    std::shared_ptr<RecordingEngine::Shared> engine = std::make_shared<RecordingEngine::Shared>();
    std::unique_ptr<Zembrin::BLLWrapper> bridge;

    void SetUp() override
    {
        // The factory receives the IGui that the wrapper offers and must return the application.
        // The RecordingEngine gets the shared record, so client() works only after this
        // construction has run.
        bridge = std::make_unique<Zembrin::BLLWrapper>(&delegate, &dispatcher, [this](Zembrin::IGui* gui) {
            return std::make_unique<Zembrin::MainApp>(gui, std::make_unique<RecordingEngine>(engine),
                                                      Pathova::Testing);
        });
    }
    // Dereferences without a check, so it is valid only once the engine has been handed its client
    // during SetUp.
    ISyncClient& client() { return *engine->client; }
};

TEST_F(BridgeFixture, EngineEventsReachTheDelegateOnlyOnTheMainThreadWithTheirArguments)
{
    // The events come from a thread other than the test's, as engine callbacks would. The thread
    // is joined before anything is dispatched, which shows that the delegate sees nothing until
    // the queue is run here.
    std::thread worker([this] {
        client().deviceConnectingSoon("Vela");
        client().deviceConnected("Vela", "1234", "", {"note"});
        client().deviceConnected("Vela", "1234", "2.1.0", {});
        client().transferStepCompleted(0, 0, 0); // engine LOAD_DEVICE -> 1
        client().transferStepCompleted(2, 0, 3); // MOVES keeps the count
        client().transferStepProgress(40);
        client().startFirmwareUpdateNow("Vela", "1234");
        client().firmwareUpdateProgress(55);
        client().firmwareUpdateFinished(7);
        client().notifySettingsChangedInServer();
        client().deviceRecoveryStep("1234", 3);
        client().deviceDisconnected("1234");
        // The two pending-move calls have no entry in the expected list below, so neither may
        // reach the delegate.
        client().pendingMoveSendingProgress();
        client().pendingMoveSendingFinished(0, 2);
    });
    worker.join();
    EXPECT_TRUE(delegate.log.calls().empty()) << "nothing runs before the main thread takes it";

    // A pass with no time allowed returns how many items it ran; looping until a pass runs none
    // leaves the queue empty before the log is read.
    while (dispatcher.runFor(std::chrono::milliseconds(0)) > 0) {
    }
    const std::vector<std::string> expected = {
        "deviceConnectingSoon(Vela)",
        "deviceConnected(3:Vela|1234|)",
        "deviceConnected(3:Vela|1234|2.1.0)",
        "transferStepCompleted(1|0|0)",
        "transferStepCompleted(3|0|3)",
        "transferStepProgress(40)",
        "firmwareUpdateNeeded(Vela|1234)",
        "firmwareUpdateProgress(55)",
        "firmwareUpdateFinished(7)",
        "settingsChangedInServer()",
        "deviceRecoveryStep(3)",
        "deviceDisconnected()",
    };
    EXPECT_EQ(delegate.log.names(), expected);
    // Each logged call records the thread it ran on, and all must be the test's thread, the one
    // that drained the dispatcher.
    for (const auto& call : delegate.log.calls())
        EXPECT_EQ(call.thread, std::this_thread::get_id()) << call.name;
}

TEST_F(BridgeFixture, TransferStartedAndServerDownArePostedToo)
{
    // Captures the IGui the factory is given, so the test can call it directly as the application
    // would.
    Zembrin::IGui* gui = nullptr;
    Zembrin::BLLWrapper other(&delegate, &dispatcher, [&](Zembrin::IGui* g) {
        gui = g;
        return std::make_unique<Zembrin::MainApp>(g, std::make_unique<RecordingEngine>(engine), Pathova::Testing);
    });
    // The factory runs inside the wrapper's constructor, so gui is already set here.
    ASSERT_NE(gui, nullptr);
    gui->transferStarted();
    gui->serverIsDown();
    EXPECT_TRUE(delegate.log.calls().empty());
    dispatcher.runFor(std::chrono::milliseconds(0));
    // transferStarted reaches the delegate as transferStepCompleted with 0|1|0, and both calls
    // stay queued until the dispatcher runs.
    EXPECT_EQ(delegate.log.names(), (std::vector<std::string>{"transferStepCompleted(0|1|0)", "serverIsDown()"}));
}

TEST_F(BridgeFixture, EachThreadsEventsArriveInItsOwnOrder)
{
    // Two threads each post 200 numbered events. Any interleaving of the two threads passes, but
    // each thread's numbers must arrive in rising order with none lost.
    constexpr int kEach = 200;
    std::thread a([this] {
        for (int i = 0; i < kEach; ++i)
            client().transferStepProgress(i);
    });
    std::thread b([this] {
        for (int i = 0; i < kEach; ++i)
            client().firmwareUpdateProgress(i);
    });
    a.join();
    b.join();
    while (dispatcher.runFor(std::chrono::milliseconds(0)) > 0) {
    }
    int nextA = 0, nextB = 0;
    // Any call not named transferStepProgress is counted as thread b's, so an unexpected extra
    // call would show up as a mismatch in b's sequence.
    for (const auto& call : delegate.log.calls()) {
        if (call.name == "transferStepProgress")
            EXPECT_EQ(call.args, std::to_string(nextA++));
        else
            EXPECT_EQ(call.args, std::to_string(nextB++));
    }
    EXPECT_EQ(nextA, kEach);
    EXPECT_EQ(nextB, kEach);
}

TEST_F(BridgeFixture, TheUserIsAskedOnTheEnginesThreadAndAnsweredInsideTheCall)
{
    // Only the row with both email and key reports found and fills the outputs. A missing email, a
    // missing key or both missing give false and empty strings.
    struct Case {
        std::optional<std::string> email, key;
        bool found;
        std::string outEmail, outKey;
    } cases[] = {
        {std::string("a@b.c"), std::string("k1"), true, "a@b.c", "k1"},
        {std::nullopt, std::string("k1"), false, "", ""},
        {std::string("a@b.c"), std::nullopt, false, "", ""},
        {std::nullopt, std::nullopt, false, "", ""},
    };
    for (const Case& c : cases) {
        // The handler answers through setUser while getUser is still blocked on the worker, so
        // getUser must pick up the answer within the same call.
        delegate.onUserRequested = [&](const std::string&) { bridge->setUser(c.email, c.key); };
        // The outputs start as "stale" to show that a not-found answer clears them to empty rather
        // than leaving them.
        std::string email = "stale", key = "stale";
        bool found = false;
        std::thread::id askedOn;
        std::thread worker([&] {
            found = client().getUser(email, key, "1234");
            askedOn = std::this_thread::get_id();
        });
        worker.join();
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(email, c.outEmail);
        EXPECT_EQ(key, c.outKey);
        ASSERT_FALSE(delegate.log.calls().empty());
        // The request reaches the delegate on the asking thread itself; the pending check after
        // the loop confirms that nothing went through the queue.
        EXPECT_EQ(delegate.log.calls().back().thread, askedOn);
        EXPECT_EQ(delegate.log.calls().back().args, "1234");
    }
    EXPECT_EQ(dispatcher.pending(), 0u);
}

TEST_F(BridgeFixture, RequestsReachTheEngineUnchanged)
{
    // A stored battery of 230 is read back as 100 below, so the charge is capped on its way out.
    engine->battery = 230;
    engine->pendingMoves = 6;
    // The email and key passed here do not appear in the engine's entry, which is a bare
    // startSyncDevice().
    bridge->syncDevice("ignored@x", "ignored");
    bridge->updateFirmware(true);
    bridge->setSyncDeviceTime(false);
    bridge->checkSettingsChangedInServer("1234", "a@b.c", "k");
    EXPECT_TRUE(bridge->recoveryCheck());
    EXPECT_EQ(bridge->getDeviceCharging(), 100);
    EXPECT_EQ(bridge->getPendingMoveCount(), 6);
    EXPECT_EQ(bridge->getUsername("a@b.c", "k"), "");
    EXPECT_TRUE(bridge->sendLogs());
    engine->sendLogsResult = false;
    EXPECT_FALSE(bridge->sendLogs());
    engine->sgeeResult = 0;
    EXPECT_FALSE(bridge->downloadSgee()) << "true means the download failed";
    EXPECT_EQ(bridge->updateSgee(), 0);
    engine->sgeeResult = 4;
    EXPECT_TRUE(bridge->downloadSgee());
    EXPECT_EQ(bridge->updateSgee(), 4);
    const std::vector<std::string> expected = {
        "startSyncDevice()", "startUpdateFirmware(1)", "setSyncDeviceTime(0)",
        "startCheckSettingsChangedInServer(1234|a@b.c|k)", "startDeviceRecoveryCheck()",
        "sendLogs()", "sendLogs()", "downloadSgee()", "updateSgeeToDevice()", "downloadSgee()",
        "updateSgeeToDevice()",
    };
    // Each request appears once, in call order, with bools logged as 1 or 0 and the settings-check
    // arguments joined by |.
    EXPECT_EQ(engine->log.names(), expected);
}

TEST_F(BridgeFixture, TerminateEndsTheDownloadDeletesTheEngineAndDropsLaterMessages)
{
    bridge->startSgeeDownload();
    client().deviceConnectingSoon("posted before");
    ISyncClient* c = &client();
    // terminate must wait for the download job, destroy the engine exactly once and discard the
    // event that was already posted.
    bridge->terminate();
    EXPECT_EQ(engine->log.count("downloadSgee"), 1u) << "the job was joined before the engine went";
    EXPECT_EQ(engine->log.count("destroyed"), 1u);
    dispatcher.runFor(std::chrono::milliseconds(0));
    EXPECT_TRUE(delegate.log.calls().empty());
    (void)c;
    // Requests after terminate change nothing and answer "none".
    bridge->syncDevice("", "");
    EXPECT_EQ(bridge->getDeviceCharging(), 0);
    EXPECT_EQ(bridge->updateSgee(), 4);
    // A second terminate is accepted and destroys nothing more.
    bridge->terminate();
    EXPECT_EQ(engine->log.count("destroyed"), 1u);
}

} // namespace
} // namespace tests_Desktop_test_desktop_bridge
