// The device sync through the real engine, facade and chains against the
// stand-in web service, with the real log library in a temporary directory:
// the callbacks of each outcome, which stored logs go up and how they are
// marked, the content ladder of rejected logs, the user of the library pass,
// and the settings that the web service took before the device stored them.

#include "DeviceSyncSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace tests_Sync_test_device_sync {
using namespace DeviceSyncTest;
using SyncTest::LogRecorder;
using TestSupport::StandInReply;
using Tarvo::LogLibrary;

namespace {

const std::string kStartA = "2016-03-01T10:00:00";
const std::string kStartB = "2016-03-02T10:00:00";
const std::string kStartC = "2016-03-03T10:00:00";
const std::string kStartD = "2016-03-04T10:00:00";
const std::string kStartE = "2016-03-05T10:00:00";
const std::string kStartF = "2016-03-06T10:00:00";

class DeviceSync : public SyncRig {
public:
    void SetUp() override
    {
        SyncRig::SetUp();
        store.registerDevice(kEmail, userDevice());
    }

    // A log that failed one sync and was marked: the next sync neither
    // tries it nor fails on it.
    void expectNotOfferedAgain(const std::string& start)
    {
        script->onLoad = nullptr;
        client.log.clear();
        LogRecorder::clear();
        server.clearRequests();
        EXPECT_EQ(engine->syncDevice(), 0);
        EXPECT_EQ(client.steps()[2], "2|0|0");
        EXPECT_EQ(posts("/moves/"), 0u);
        EXPECT_FALSE(LogRecorder::contains(start));
    }

    // The load notes `parts` read, then fails with an error or throws.
    void failLoadAfter(uint32_t parts, bool throws)
    {
        script->loadParts = parts;
        script->loadThrows = throws;
        script->loadResult = DEVICE_RESULT_ERROR;
    }

    std::unique_ptr<TestSupport::RefusedPort> refused;
};

TEST_F(DeviceSync, AFullSyncUploadsMarksAndReportsEachStepOnce)
{
    start();
    script->onLoad = [this]() { storeLog(kSerial, kStartA); };
    auto device = connect();
    engine->sgeeResult = 0;

    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|1", "3|0|1"}));
    EXPECT_EQ(script->log.count("saveDevice"), 1u);
    EXPECT_EQ(posts("/moves/"), 1u);
    EXPECT_EQ(moves.heldCount(), 1u);

    const ptree entry = entryOf(kSerial, kStartA);
    EXPECT_EQ(entry.get<std::string>("PVSyncTime"), "2016-03-10T12:00:00");
    EXPECT_EQ(entry.get<std::string>("PVSyncUser"), kEmail);
    EXPECT_EQ(entry.get<int>("PVStatusCode"), 200);
    Ridodu::PathovaService environment(Pathova::Testing);
    EXPECT_EQ(entry.get<std::string>("PVType"), environment.getServiceTypeStr());
    EXPECT_EQ(entry.get<std::string>("PVUrl"), environment.getServerUrl());
    EXPECT_FALSE(lastSync(kSerial, LogLibrary::SYNC_GROUP_MOVE, true).empty());
    EXPECT_FALSE(lastSync(kSerial, LogLibrary::SYNC_GROUP_SETTINGS, true).empty());
    EXPECT_EQ(engine->getCurrentUserEmail(), kEmail);

    // The index on disk holds the marks, and a second sync sends nothing.
    EXPECT_NE(SyncTest::readFile(data / "library.xml").find("<PVSyncTime>2016-03-10T12:00:00</PVSyncTime>"),
              std::string::npos);
    client.log.clear();
    script->onLoad = nullptr;
    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|0", "3|0|0"}));
    EXPECT_EQ(posts("/moves/"), 1u);
}

TEST_F(DeviceSync, StartedOnTheWorkerItReportsFromThere)
{
    start();
    script->onLoad = [this]() { storeLog(kSerial, kStartA); };
    connect();
    ASSERT_TRUE(engine->startSyncDevice());
    ASSERT_TRUE(client.log.waitFor("transferStepCompleted", 4));
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|1", "3|0|1"}));
    for (const SyncTest::Call& call : client.log.calls()) {
        if (call.name == "transferStepCompleted") {
            EXPECT_NE(call.thread, std::this_thread::get_id());
        }
    }
}

TEST_F(DeviceSync, AnUploadMarkThatCannotBeSavedIsReported)
{
    start();
    script->onLoad = [this]() { storeLog(kSerial, kStartA); };
    // From the upload on no index can be written: its name is taken by a
    // directory. (The download's save, with the settings hand-over mark,
    // went before.)
    uploadFaults->push_back([this]() {
        std::filesystem::remove(data / "library.xml");
        std::filesystem::create_directory(data / "library.xml");
    });
    connect();
    LogRecorder recorder;
    // The upload went through, but a mark that is not on disk would let the
    // next run send it again unawares: the step fails.
    EXPECT_EQ(engine->syncDevice(), 2);
    ASSERT_GE(client.steps().size(), 3u);
    EXPECT_EQ(client.steps()[2], "2|2|0");
    EXPECT_TRUE(LogRecorder::contains("[ERROR] SyncServiceImplementation: the upload marks could not be saved"));
}

TEST_F(DeviceSync, NoDeviceNoUserAndTheSatelliteOnlyAnswer)
{
    start();
    EXPECT_EQ(engine->syncDevice(), 4);
    EXPECT_TRUE(client.log.calls().empty());

    connect();
    client.refuse = true;
    EXPECT_EQ(engine->syncDevice(), 2);
    EXPECT_EQ(client.log.names(), (std::vector<std::string>{"getUser(" + kSerial + ")"}));

    // Both texts empty: only the satellite step, with its own result.
    client.refuse = false;
    client.users[kSerial] = {"", ""};
    client.log.clear();
    engine->sgeeResult = 7;
    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"3|7|0"}));
    EXPECT_EQ(script->log.count("loadDevice"), 0u);
    // The service thread's satellite schedule downloads on its own time;
    // the sync itself asks the web service nothing.
    std::string made;
    for (const auto& request : server.requests())
        if (request.path.find("orbit/binary") == std::string::npos)
            made += " " + request.method + " " + request.path;
    EXPECT_EQ(made, "");

    // One of the two empty is a user all the same.
    client.users[kSerial] = {kEmail, ""};
    client.log.clear();
    EXPECT_EQ(engine->syncDevice(), 1);
    EXPECT_EQ(script->log.count("loadDevice"), 1u);
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|0|0", "1|1|0", "2|1|0", "3|7|0"}));
}

// One row per outcome: what the client hears and what the sync returns.
TEST_F(DeviceSync, CallbackSequencesPerOutcome)
{
    struct Case {
        const char* name;
        std::function<void(DeviceSync&)> arrange;
        std::vector<std::string> steps;
        int result;
        std::size_t saves;
        // The facade is made at the engine's start: point it at a port that
        // refuses before that.
        bool refusedWeb = false;
        // The settings hand-over mark after the sync: only where the web
        // service took the settings and the device did not store them.
        bool awaiting = false;
    };
    const std::vector<Case> cases = {
        {"success", [](DeviceSync&) {}, {"0|0|0", "1|0|0", "2|0|1", "3|3|1"}, 0, 1},
        {"unauthorized user",
         [](DeviceSync& t) { t.client.users[kSerial] = {"stranger@example.org", "StrangerKey1"}; },
         {"0|0|0", "1|1|0", "2|1|0", "3|3|0"}, 1, 0},
        {"service unavailable",
         [](DeviceSync& t) { t.store.script("GET", StandInReply::text(503, "")); },
         {"0|0|0", "1|5|0", "2|0|1", "3|3|1"}, 2, 0},
        // Nothing reaches the service: the log waits for the next sync.
        {"connection refused", [](DeviceSync&) {}, {"0|0|0", "1|5|0", "2|2|0", "3|3|0"}, 2, 0, true},
        {"other web failure",
         [](DeviceSync& t) { t.store.script("GET", StandInReply::text(500, "")); },
         {"0|0|0", "1|2|0", "2|0|1", "3|3|1"}, 2, 0},
        // The service took the settings PUT, but its answer never came: the
        // web's changes now live only in the device tree that was not saved.
        {"lost settings answer",
         [](DeviceSync& t) {
             StandInReply lost;
             lost.mode = StandInReply::Mode::Close;
             t.store.loseAnswer("PUT", lost);
         },
         {"0|0|0", "1|5|0", "2|0|1", "3|3|1"}, 2, 0, false, true},
        {"failed load", [](DeviceSync& t) { t.script->loadResult = DEVICE_RESULT_ERROR; }, {"0|2|0"}, 2, 0},
        {"lost load", [](DeviceSync& t) { t.script->loadResult = DEVICE_RESULT_DEVICE_LOST; }, {"0|4|0"}, 2, 0},
        // The logs do not wait for the device to take its settings.
        {"failed save", [](DeviceSync& t) { t.script->saveResult = DEVICE_RESULT_ERROR; },
         {"0|0|0", "1|2|0", "2|0|1", "3|3|1"}, 2, 1, false, true},
        // A device class that writes no device tree back (a dive computer).
        {"save not implemented", [](DeviceSync& t) { t.script->saveResult = DEVICE_RESULT_NOT_IMPLEMENTED; },
         {"0|0|0", "1|2|0"}, 2, 1, false, true},
        {"lost save", [](DeviceSync& t) { t.script->saveResult = DEVICE_RESULT_DEVICE_LOST; },
         {"0|0|0", "1|4|0"}, 2, 1, false, true},
        // A half-read tree is never worked on, but the log stored before the
        // fault goes up.
        {"exception in load",
         [](DeviceSync& t) {
             t.script->loadThrows = true;
             t.script->loadParts = EndDevice::LOAD_PART_LOGS;
         },
         {"0|2|0", "1|2|0", "2|0|1", "3|3|1"}, 2, 0},
        // A load that fails part-way ends the same whether the fault comes
        // back as a result or as an exception: by what it read before it.
        // One that never had the device's logs cannot say how many wait:
        // one counts as left out, and the moves step does not say OK.
        {"failed load after the logs", [](DeviceSync& t) { t.failLoadAfter(EndDevice::LOAD_PART_LOGS, false); },
         {"0|2|0", "1|2|0", "2|0|1", "3|3|1"}, 2, 0},
        {"failed load after the settings",
         [](DeviceSync& t) { t.failLoadAfter(EndDevice::LOAD_PART_SETTINGS, false); },
         {"0|2|1", "1|0|0", "2|2|1", "3|3|1"}, 2, 1},
        {"exception after the settings",
         [](DeviceSync& t) { t.failLoadAfter(EndDevice::LOAD_PART_SETTINGS, true); },
         {"0|2|1", "1|0|0", "2|2|1", "3|3|1"}, 2, 1},
        {"exception that read nothing", [](DeviceSync& t) { t.failLoadAfter(0, true); }, {"0|2|0"}, 2, 0},
        {"lost load after the settings",
         [](DeviceSync& t) {
             t.failLoadAfter(EndDevice::LOAD_PART_SETTINGS | EndDevice::LOAD_PART_LOGS, false);
             t.script->loadResult = DEVICE_RESULT_DEVICE_LOST;
         },
         {"0|4|0"}, 2, 0},
        {"exception in settings",
         [](DeviceSync& t) { t.script->loadedTree.get_child("device").erase("model"); },
         {"0|0|0", "1|2|0", "2|0|1", "3|3|1"}, 2, 0},
        {"exception in save", [](DeviceSync& t) { t.script->saveThrows = true; },
         {"0|0|0", "1|2|0", "2|0|1", "3|3|1"}, 2, 0, false, true},
        // The moves step reads the identity to find the device's logs.
        {"exception in moves", [](DeviceSync& t) { t.script->infoThrowsFrom = 1; },
         {"0|0|0", "1|0|0", "2|2|0", "3|3|0"}, 2, 1},
        {"exception in satellite step", [](DeviceSync& t) { t.engine->sgeeThrows = true; },
         {"0|0|0", "1|0|0", "2|0|1", "3|2|0"}, 2, 1},
        // The steps before keep their results; the sync is not done.
        {"device lost in satellite step", [](DeviceSync& t) { t.engine->sgeeResult = 4; },
         {"0|0|0", "1|0|0", "2|0|1", "3|4|1"}, 2, 1},
    };

    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine, library and device for each row.
        engine.reset();
        LogLibrary::appInstance().setDataDirectory("");
        data = dir.path() / ("data" + std::to_string(++n));
        script = std::make_shared<SyncScript>();
        client.users.clear();
        client.log.clear();
        webUrl.clear();
        refused.reset();
        const std::string serial = kSerial;
        // A start of its own: the stand-in keeps the moves of every row.
        const std::string day = (n < 10 ? "0" : "") + std::to_string(n);
        script->onLoad = [this, serial, day]() { storeLog(serial, "2016-03-" + day + "T08:00:00"); };
        if (c.refusedWeb) {
            refused = std::make_unique<TestSupport::RefusedPort>();
            webUrl = "http://127.0.0.1:" + std::to_string(refused->port());
        }
        start();
        engine->sgeeResult = 3;
        connect();
        c.arrange(*this);

        EXPECT_EQ(engine->syncDevice(), c.result);
        EXPECT_EQ(client.steps(), c.steps);
        EXPECT_EQ(script->saved.size(), c.saves);
        EXPECT_EQ(LogLibrary::appInstance().isSettingsAwaitingDevice(kSerial), c.awaiting);
        if (c.steps.size() == 1) {
            EXPECT_FALSE(lastSync(kSerial, LogLibrary::SYNC_GROUP_MOVE, false).empty());
            EXPECT_FALSE(lastSync(kSerial, LogLibrary::SYNC_GROUP_SETTINGS, false).empty());
        }
    }
}

TEST_F(DeviceSync, WhichStoredLogsTheMovesStepSends)
{
    start();
    script->onLoad = [this]() {
        storeLog(kSerial, kStartA);                                    // pending
        storeLog(kSerial, kStartB, {{"PVSyncTime", ""}});              // sent before, time empty
        storeLog(kSerial, kStartC, {{"ContentStatus", "suspicious"}}); // the second pass's
        storeLog(kSerial, kStartD, {{"ContentStatus", "invalid"}});    // never again
        storeLog(kSerial, kStartE, {}, false);                         // its file is gone
        storeLog(kSerial, kStartF, {{"ContentStatus", "valid"}});      // pending
    };
    connect();
    LogRecorder recorder;

    // E's move is lost for good: the step cannot say OK.
    EXPECT_EQ(engine->syncDevice(), 2);
    // A and F in the step, C in the second pass.
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|2|3", "3|0|3"}));
    std::vector<std::string> sent;
    for (const TestSupport::ReceivedMove& m : moves.received())
        sent.push_back(m.document.value("LocalStartTime", std::string()));
    EXPECT_EQ(sent, (std::vector<std::string>{kStartA, kStartF, kStartC}));

    EXPECT_FALSE(entryOf(kSerial, kStartA).get<std::string>("PVSyncTime").empty());
    EXPECT_TRUE(entryOf(kSerial, kStartB).get<std::string>("PVSyncTime").empty());
    EXPECT_FALSE(entryOf(kSerial, kStartB).get_child_optional("PVSyncUser"));
    EXPECT_EQ(entryOf(kSerial, kStartC).get<std::string>("ContentStatus"), "valid");
    EXPECT_FALSE(entryOf(kSerial, kStartC).get<std::string>("PVSyncTime").empty());
    EXPECT_FALSE(entryOf(kSerial, kStartD).get_child_optional("PVSyncUser"));
    EXPECT_TRUE(LogRecorder::contains("[ERROR] SyncServiceImplementation: reading of log failed, skipping."));
    // The log whose file is gone failed alone and was never sent; gone for
    // good, it is marked once and never offered again.
    EXPECT_TRUE(LogRecorder::contains("is gone; the log is no longer offered for upload"));
    EXPECT_EQ(entryOf(kSerial, kStartE).get<std::string>("ContentStatus", ""), "invalid");
    EXPECT_FALSE(entryOf(kSerial, kStartE).get_child_optional("PVSyncTime"));

    // The step's progress walked over all six entries.
    std::vector<std::string> progress;
    for (const SyncTest::Call& call : client.log.calls())
        if (call.name == "transferStepProgress")
            progress.push_back(call.args);
    std::vector<std::string> movesProgress;
    for (int i = 0; i < 6; ++i)
        movesProgress.push_back(std::to_string(static_cast<int>(static_cast<float>(i) * (1.0f / 6.0f) * 100.0f)));
    EXPECT_NE(std::search(progress.begin(), progress.end(), movesProgress.begin(), movesProgress.end()),
              progress.end())
        << SyncTest::join(progress);
}

TEST_F(DeviceSync, AnUploadThatBreaksFailsThatLogAlone)
{
    start();
    script->onLoad = [this]() {
        storeLog(kSerial, kStartA);
        storeLog(kSerial, kStartB);
        storeLog(kSerial, kStartC);
    };
    connect();
    uploadFaults->push_back([]() { throw std::runtime_error("connection table full"); });
    uploadFaults->push_back(
        []() { throw boost::property_tree::ptree_bad_data("no such value", std::string("Samples")); });
    LogRecorder recorder;

    // Two uploads of the step failed: the step says so, with the moves that
    // went up as its value, and the satellite step still runs.
    EXPECT_EQ(engine->syncDevice(), 2);
    // C in the step, B once more in the pass C opened.
    EXPECT_EQ(client.steps()[2], "2|2|2");
    EXPECT_EQ(client.steps()[3], "3|0|2");
    EXPECT_TRUE(LogRecorder::contains("[ERROR] SyncServiceImplementation: move upload failed: connection table full"));
    EXPECT_TRUE(LogRecorder::contains(
        "[ERROR] SyncServiceImplementation: Move content error - Exception catched while syncing with PV: "));
    // A failed without a verdict on its content and waits as pending; B's
    // content counted as rejected, which made it the pass's.
    const ptree a = entryOf(kSerial, kStartA);
    EXPECT_FALSE(a.get_child_optional("PVSyncTime"));
    EXPECT_FALSE(a.get_child_optional("ContentStatus"));
    EXPECT_EQ(a.get<std::string>("PVSyncUser"), kEmail);
    EXPECT_EQ(entryOf(kSerial, kStartB).get<std::string>("ContentStatus"), "valid");
    EXPECT_FALSE(entryOf(kSerial, kStartB).get<std::string>("PVSyncTime").empty());
    EXPECT_FALSE(entryOf(kSerial, kStartC).get<std::string>("PVSyncTime").empty());
    EXPECT_EQ(posts("/moves/"), 2u) << "neither broken upload reached the service";
}

TEST_F(DeviceSync, RejectedContentBecomesSuspiciousThenInvalid)
{
    start();
    script->onLoad = [this]() {
        storeLog(kSerial, kStartA);
        storeLog(kSerial, kStartB);
    };
    connect();
    // A is rejected in the step.
    moves.script(StandInReply::text(400, ""));
    LogRecorder recorder;

    // A rejected upload is a failed one, whatever the pass sends after it.
    EXPECT_EQ(engine->syncDevice(), 2);
    // B's upload opened the second pass, which found A "suspicious" and sent
    // it once more; that time it went through.
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|2|2", "3|0|2"}));
    EXPECT_TRUE(LogRecorder::contains("[ERROR] SyncServiceImplementation: syncMove failed for move " + kStartA +
                                      ": error code 6"));
    EXPECT_EQ(posts("/moves/"), 3u);
    EXPECT_EQ(entryOf(kSerial, kStartA).get<std::string>("ContentStatus"), "valid");
    EXPECT_FALSE(entryOf(kSerial, kStartA).get<std::string>("PVSyncTime").empty());

    // Without a success nothing opens the pass: the rejected log waits as
    // "suspicious" with its user and status.
    script->onLoad = [this]() { storeLog(kSerial, kStartC); };
    moves.script(StandInReply::text(400, ""));
    client.log.clear();
    EXPECT_EQ(engine->syncDevice(), 2);
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|2|0", "3|0|0"}));
    ptree c = entryOf(kSerial, kStartC);
    EXPECT_EQ(c.get<std::string>("ContentStatus"), "suspicious");
    EXPECT_EQ(c.get<std::string>("PVSyncUser"), kEmail);
    EXPECT_EQ(c.get<int>("PVStatusCode"), 400);
    EXPECT_FALSE(c.get_child_optional("PVSyncTime"));
    EXPECT_FALSE(lastSync(kSerial, LogLibrary::SYNC_GROUP_MOVE, false).empty());

    // The next success sends it once more; rejected again it is "invalid"
    // and never offered again.
    script->onLoad = [this]() { storeLog(kSerial, kStartD); };
    moves.script(StandInReply::text(200, "{}"));
    moves.script(StandInReply::text(400, ""));
    client.log.clear();
    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_EQ(entryOf(kSerial, kStartC).get<std::string>("ContentStatus"), "invalid");
    const std::size_t sentBefore = posts("/moves/");
    script->onLoad = [this]() { storeLog(kSerial, kStartE); };
    engine->syncDevice();
    EXPECT_EQ(posts("/moves/"), sentBefore + 1) << "only E";
}

TEST_F(DeviceSync, TheSecondPassUsesEachDevicesUserAndGivesTheSyncItsUserBack)
{
    const std::string other = "0987654321";
    const std::string otherEmail = "other@example.org";
    store.addUser(otherEmail, "OtherKey42");
    client.users[other] = {otherEmail, "OtherKey42"};
    start();
    // This device's group comes first in the library, the other device's
    // last: the pass ends with the other device's user.
    storeLog(kSerial, kStartC, {{"PVSyncTime", "2016-03-03T11:00:00"}});
    storeLog(other, kStartA, {{"ContentStatus", "suspicious"}});
    script->onLoad = [this]() { storeLog(kSerial, kStartB); };
    connect();

    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|2", "3|0|2"}));
    EXPECT_EQ(entryOf(other, kStartA).get<std::string>("PVSyncUser"), otherEmail);
    EXPECT_EQ(entryOf(kSerial, kStartB).get<std::string>("PVSyncUser"), kEmail);
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.back().queryValue("email"), otherEmail) << "the pass went up as the other device's user";

    // Afterwards the engine and the facade are the sync's user's again.
    EXPECT_EQ(engine->getCurrentUserEmail(), kEmail);
    ASSERT_NE(madeFacade, nullptr);
    EXPECT_EQ(madeFacade->getUserkey(), kUserKey);
}

TEST_F(DeviceSync, ANonWristDeviceHasNoRunTimeFlagAndStillEnds)
{
    start();
    connect();
    LogRecorder recorder;
    Tarvo::setDebugLevel(LOG_DEBUG);
    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_TRUE(LogRecorder::contains("device class type ScriptedDevice does not support writig runtime flag."));
    EXPECT_TRUE(LogRecorder::contains("[INFO] SyncServiceImplementation: syncDevice done ("));
    // No logs: the Move group is recorded successful all the same.
    EXPECT_EQ(client.steps()[2], "2|0|0");
    EXPECT_FALSE(lastSync(kSerial, LogLibrary::SYNC_GROUP_MOVE, true).empty());
}

TEST_F(DeviceSync, AnUploadedMirelLogIsMarkedOnTheDevice)
{
    start();
    script->onLoad = [this]() { storeLog(kSerial, kStartA, {{"MarkedToDevice", "false"}}); };
    connect<SyncableMirelDevice>();

    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_EQ(client.steps()[2], "2|0|1");
    EXPECT_EQ(script->log.count("markLogSyncState"), 1u);
    EXPECT_EQ(script->log.calls().back().name, "markLogSyncState");
    EXPECT_EQ(script->log.calls().back().args, std::string(kStartA) + "|true");
    // The flag is on the device: the key goes with the upload's record.
    const ptree entry = entryOf(kSerial, kStartA);
    EXPECT_FALSE(entry.get<std::string>("PVSyncTime").empty());
    EXPECT_EQ(entry.count("MarkedToDevice"), 0u);
}

TEST_F(DeviceSync, AMirelLogWhoseMarkFailsIsLeftForTheDevicesPendingMarks)
{
    start();
    script->onLoad = [this]() { storeLog(kSerial, kStartA); };
    script->markResult = DEVICE_RESULT_DEVICE_LOST;
    connect<SyncableMirelDevice>();

    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_EQ(client.steps()[2], "2|0|1");
    EXPECT_EQ(script->log.count("markLogSyncState"), 1u);
    // The upload counts, and the key that the device's pass at its next
    // connection looks for is set.
    const ptree entry = entryOf(kSerial, kStartA);
    EXPECT_FALSE(entry.get<std::string>("PVSyncTime").empty());
    EXPECT_EQ(entry.get<std::string>("MarkedToDevice"), "false");
}

TEST_F(DeviceSync, AllMovesOfAMirelDeviceLoadWithFilterZero)
{
    start();
    connect<SyncableMirelDevice>();
    ::setenv("QUILLON3_ALL_MOVES", "1", 1);
    const int result = engine->syncDevice();
    ::unsetenv("QUILLON3_ALL_MOVES");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(script->log.count("loadDevice(filter)"), 1u);
    EXPECT_EQ(script->log.calls().front().args, "0");

    // Without the variable the device loads its new moves.
    script->log.clear();
    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_EQ(script->log.count("loadDevice(filter)"), 0u);
    EXPECT_EQ(script->log.count("loadDevice"), 1u);
}

TEST_F(DeviceSync, SettingsTheServiceTookBeforeAFailedSaveComeBackInFull)
{
    start();
    store.changeOnWeb(kSerial, "Weight", 80);
    script->saveResult = DEVICE_RESULT_DEVICE_LOST;
    connect();

    EXPECT_EQ(engine->syncDevice(), 2);
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|0|0", "1|4|0"}));
    ASSERT_EQ(script->saved.size(), 1u);
    EXPECT_EQ(script->saved[0].get<std::string>("settings.personal.weight"), "80");
    // The upload made the service forget what changed there.
    EXPECT_TRUE(store.changedSettings(kSerial).empty());

    // The device comes back with its old settings: the next sync takes all
    // of the service's settings, so the web's weight wins over the device's.
    server.clearRequests();
    client.log.clear();
    script->saveResult = DEVICE_RESULT_OK;
    EXPECT_EQ(engine->syncDevice(), 0);
    ASSERT_EQ(script->saved.size(), 2u);
    EXPECT_EQ(script->saved[1].get<std::string>("settings.personal.weight"), "80");
    EXPECT_EQ(store.document(kSerial)["Settings"]["Weight"], 80);
    ASSERT_FALSE(server.requests().empty());
    EXPECT_FALSE(server.requests()[0].hasQuery("onlychangedsettings"));

    // Stored: the sync after that asks for the changed settings only again.
    server.clearRequests();
    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_TRUE(server.requests()[0].hasQuery("onlychangedsettings"));
}

TEST_F(DeviceSync, AWebChangeTheServiceTookReachesTheDeviceAfterALaterStepFailed)
{
    start();
    store.changeOnWeb(kSerial, "Weight", 80);
    // The custom modes' fetch of the whole user device comes after the
    // settings upload, and nothing of the sync goes on without it.
    std::size_t userDeviceFetches = 0;
    server.setFault([&](const TestSupport::RecordedRequest& r, std::size_t, const TestSupport::WebStandIn::RoutedAnswer& routed) {
        if (r.method == "GET" && r.path == "/userdevices/" + kSerial && ++userDeviceFetches == 2)
            return StandInReply::text(503, "{\"Error\":\"scripted\"}");
        return routed();
    });
    connect();

    EXPECT_EQ(engine->syncDevice(), 2);
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|0|0", "1|5|0", "2|0|0", "3|0|0"}));
    EXPECT_TRUE(script->saved.empty());
    // The upload made the service forget that the weight changed there.
    EXPECT_TRUE(store.changedSettings(kSerial).empty());
    EXPECT_EQ(store.document(kSerial)["Settings"]["Weight"], 80);

    // The device still holds 72.5: the next sync brings the web's weight.
    server.setFault({});
    client.log.clear();
    EXPECT_EQ(engine->syncDevice(), 0);
    ASSERT_EQ(script->saved.size(), 1u);
    EXPECT_EQ(script->saved[0].get<std::string>("settings.personal.weight"), "80");
    EXPECT_EQ(store.document(kSerial)["Settings"]["Weight"], 80);
}

// The settings upload went out and its answer was lost: the service either
// took it (its changes no longer marked) or never saw it (its changes still
// marked, the device's weight unknown to it). Either way the next sync keeps
// the weight the user set on the device and brings the web's birth year, on
// both sides.
TEST_F(DeviceSync, AnUnansweredSettingsUploadTurnsBackNeitherSide)
{
    for (const bool took : {true, false}) {
        SCOPED_TRACE(took ? "the service took it" : "the service never saw it");
        engine.reset();
        LogLibrary::appInstance().setDataDirectory("");
        data = dir.path() / (took ? "took" : "never");
        script = std::make_shared<SyncScript>();
        script->loadedTree.put("settings.personal.weight", "75");
        start();
        store.registerDevice(kEmail, userDevice());
        store.changeOnWeb(kSerial, "BirthYear", 1990);
        StandInReply lost;
        lost.mode = StandInReply::Mode::Close;
        if (took)
            store.loseAnswer("PUT", lost);
        else
            store.script("PUT", lost);
        connect();

        EXPECT_EQ(engine->syncDevice(), 2);
        EXPECT_TRUE(script->saved.empty());
        EXPECT_EQ(store.document(kSerial)["Settings"]["Weight"], took ? 75 : 72.5);

        client.log.clear();
        EXPECT_EQ(engine->syncDevice(), 0);
        ASSERT_EQ(script->saved.size(), 1u);
        EXPECT_EQ(script->saved[0].get<std::string>("settings.personal.weight"), "75");
        EXPECT_EQ(script->saved[0].get<std::string>("settings.personal.birthyear"), "1990");
        EXPECT_EQ(store.document(kSerial)["Settings"]["Weight"], 75);
        EXPECT_EQ(store.document(kSerial)["Settings"]["BirthYear"], 1990);
        EXPECT_FALSE(LogLibrary::appInstance().isSettingsAwaitingDevice(kSerial));
    }
}

// A stored file that opens but holds no log fails the sync that meets it,
// named once, and is not offered again: it would fail every later sync.
TEST_F(DeviceSync, AStoredLogThatHoldsNoLogFailsOneSyncOnly)
{
    struct Row {
        std::string content;
        std::string good;
        std::string empty;
    };
    const Row rows[] = {
        {"", "2016-03-01T10:00:00", "2016-03-02T10:00:00"},
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<zml><DeviceInfo/></zml>\n", "2016-03-03T10:00:00",
         "2016-03-04T10:00:00"},
    };
    start();
    connect();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.empty);
        script->onLoad = [this, &row]() {
            storeLog(kSerial, row.good);
            storeLog(kSerial, row.empty);
            std::string name = "log-" + kSerial + "-" + row.empty + ".zml";
            std::replace(name.begin(), name.end(), ':', '_');
            SyncTest::writeFile(data / name, row.content);
        };
        client.log.clear();
        server.clearRequests();
        LogRecorder recorder;

        EXPECT_EQ(engine->syncDevice(), 2);
        EXPECT_EQ(client.steps()[2], "2|2|1");
        EXPECT_EQ(posts("/moves/"), 1u);
        EXPECT_FALSE(entryOf(kSerial, row.good).get<std::string>("PVSyncTime", "").empty());
        const ptree b = entryOf(kSerial, row.empty);
        EXPECT_FALSE(b.get_child_optional("PVSyncTime"));
        EXPECT_EQ(b.get<std::string>("ContentStatus", ""), "invalid");
        EXPECT_TRUE(LogRecorder::contains("[ERROR] SyncServiceImplementation: the stored move " + row.empty + " of " +
                                          kSerial + " holds no log"));
        EXPECT_FALSE(lastSync(kSerial, LogLibrary::SYNC_GROUP_MOVE, false).empty());
        expectNotOfferedAgain(row.empty);
    }
}

// Two logs of one start time, the second the first's content again: the web
// holds the first and refuses the second as a duplicate. The second is not this move sent: not marked as
// uploaded, it fails the sync that meets it, named once, and is not offered
// again.
TEST_F(DeviceSync, AMoveTheWebRefusedAsADuplicateIsNotUploaded)
{
    start();
    std::string second;
    script->onLoad = [this, &second]() {
        storeLog(kSerial, kStartA);
        second = storeSecondLog(kSerial, kStartA);
    };
    connect();
    LogRecorder recorder;

    EXPECT_EQ(engine->syncDevice(), 2);
    EXPECT_EQ(client.steps()[2], "2|2|1");
    EXPECT_EQ(posts("/moves/"), 2u);
    EXPECT_FALSE(entryOf(kSerial, kStartA).get<std::string>("PVSyncTime", "").empty());
    const ptree refused = entryOf(kSerial, second);
    EXPECT_FALSE(refused.get_child_optional("PVSyncTime"));
    EXPECT_EQ(refused.get<int>("PVStatusCode", 0), 409);
    EXPECT_EQ(refused.get<std::string>("ContentStatus", ""), "invalid");
    EXPECT_TRUE(LogRecorder::contains("[ERROR] SyncServiceImplementation: the web service refused move " + second +
                                      " of " + kSerial + " as a duplicate"));
    EXPECT_FALSE(lastSync(kSerial, LogLibrary::SYNC_GROUP_MOVE, false).empty());
    expectNotOfferedAgain(second);
}

// A move sent again after its answer was lost (a crash, a dropped link) is
// answered 409 because the web holds that very move: it is uploaded.
TEST_F(DeviceSync, AMoveTheWebAlreadyHoldsIsUploaded)
{
    start();
    script->onLoad = [this]() { storeLog(kSerial, kStartA); };
    connect();
    moves.script(StandInReply::text(409, "{}"));

    EXPECT_EQ(engine->syncDevice(), 0);
    // Sent before, it is not counted as sent by this sync.
    EXPECT_EQ(client.steps()[2], "2|0|0");
    const ptree entry = entryOf(kSerial, kStartA);
    EXPECT_FALSE(entry.get<std::string>("PVSyncTime", "").empty());
    EXPECT_EQ(entry.get<std::string>("ContentStatus", ""), "");
}

// The web service unavailable for one upload: the step fails with the
// moves that went up as its value, the log stays pending, the satellite
// step runs, and the next sync sends it.
TEST_F(DeviceSync, AnUploadTheServiceCouldNotTakeFailsTheStep)
{
    start();
    script->onLoad = [this]() {
        storeLog(kSerial, kStartA);
        storeLog(kSerial, kStartB);
    };
    connect();
    moves.script(StandInReply::text(503, ""));
    LogRecorder recorder;

    EXPECT_EQ(engine->syncDevice(), 2);
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|2|1", "3|0|1"}));
    EXPECT_TRUE(LogRecorder::contains("[ERROR] SyncServiceImplementation: 1 of 2 moves could not be sent"));
    const ptree a = entryOf(kSerial, kStartA);
    EXPECT_FALSE(a.get_child_optional("PVSyncTime"));
    EXPECT_FALSE(a.get_child_optional("ContentStatus"));
    EXPECT_FALSE(entryOf(kSerial, kStartB).get<std::string>("PVSyncTime", "").empty());

    script->onLoad = nullptr;
    client.log.clear();
    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_EQ(client.steps()[2], "2|0|1");
    EXPECT_FALSE(entryOf(kSerial, kStartA).get<std::string>("PVSyncTime", "").empty());
}

// A load that stored some logs and left others out: the load step fails
// with the number left out, the later steps run on what was stored, the
// moves' sync stays failed, and a load that stored everything is OK again.
TEST_F(DeviceSync, AnIncompleteLoadFailsItsStepAndTheSyncGoesOn)
{
    start();
    EndDevice* loading = nullptr;
    script->onLoad = [this, &loading]() {
        storeLog(kSerial, kStartA);
        loading->addLogsLeftOut(2);
    };
    auto device = connect();
    loading = device.get();
    // Left over from an earlier load: every sync counts afresh.
    device->addLogsLeftOut(5);
    LogRecorder recorder;

    EXPECT_EQ(engine->syncDevice(), 2);
    // The moves left out are moves of the device not sent: the moves step
    // fails too, with the one that went up.
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|2|2", "1|0|0", "2|2|1", "3|0|1"}));
    EXPECT_TRUE(LogRecorder::contains(
        "[ERROR] SyncServiceImplementation: 2 logs could not be read; they are tried again at the next sync"));
    EXPECT_TRUE(LogRecorder::contains(
        "[ERROR] SyncServiceImplementation: 2 moves of " + kSerial + " the load could not read are not sent"));
    EXPECT_FALSE(entryOf(kSerial, kStartA).get<std::string>("PVSyncTime", "").empty());
    const std::string failed = lastSync(kSerial, LogLibrary::SYNC_GROUP_MOVE, false);
    EXPECT_FALSE(failed.empty());
    EXPECT_GE(failed, lastSync(kSerial, LogLibrary::SYNC_GROUP_MOVE, true));

    script->onLoad = nullptr;
    client.log.clear();
    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|0", "3|0|0"}));

    // A load that read nothing still ends the sync.
    script->loadResult = DEVICE_RESULT_ERROR;
    script->onLoad = [&loading]() { loading->addLogsLeftOut(1); };
    client.log.clear();
    EXPECT_EQ(engine->syncDevice(), 2);
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|2|0"}));
}

// A stored move that cannot be read (a folder in its file's place) did not
// go up: the step fails with the moves that did, the move stays pending, and
// once its file reads it goes up.
TEST_F(DeviceSync, AStoredMoveThatCannotBeReadFailsTheStepAndStaysPending)
{
    start();
    const std::filesystem::path fileB = data / "log-1234567890-2016-03-02T10_00_00.zml";
    script->onLoad = [this, fileB]() {
        storeLog(kSerial, kStartA);
        storeLog(kSerial, kStartB, {}, false);
        std::filesystem::create_directory(fileB);
    };
    connect();

    EXPECT_EQ(engine->syncDevice(), 2);
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|2|1", "3|0|1"}));
    const ptree b = entryOf(kSerial, kStartB);
    EXPECT_FALSE(b.get_child_optional("PVSyncTime"));
    EXPECT_EQ(b.get<std::string>("ContentStatus", ""), "");
    EXPECT_FALSE(lastSync(kSerial, LogLibrary::SYNC_GROUP_MOVE, false).empty());

    std::filesystem::remove(fileB);
    SyncTest::writeFile(fileB, zmlLog(kStartB));
    script->onLoad = nullptr;
    client.log.clear();
    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_EQ(client.steps()[2], "2|0|1");
    EXPECT_FALSE(entryOf(kSerial, kStartB).get<std::string>("PVSyncTime", "").empty());
}

// A load that stored the logs but could not read the settings record: the
// load step fails, nothing of those settings goes to the web service or back
// to the device, and the logs still go up. The web's change waits for a
// sync that reads the settings.
TEST_F(DeviceSync, UnreadSettingsFailTheLoadAndSettingsStepsAndTheLogsStillGoUp)
{
    start();
    store.changeOnWeb(kSerial, "Weight", 80);
    EndDevice* loading = nullptr;
    script->onLoad = [this, &loading]() {
        storeLog(kSerial, kStartA);
        loading->markSettingsUnread();
    };
    auto device = connect();
    loading = device.get();
    LogRecorder recorder;

    EXPECT_EQ(engine->syncDevice(), 2);
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|2|0", "1|2|0", "2|0|1", "3|0|1"}));
    EXPECT_EQ(script->log.count("saveDevice"), 0u);
    std::vector<std::string> asked;
    for (const std::string& line : requestLines())
        if (line.find("orbit") == std::string::npos)
            asked.push_back(line);
    EXPECT_EQ(asked, (std::vector<std::string>{"POST /moves/"}));
    EXPECT_FALSE(entryOf(kSerial, kStartA).get<std::string>("PVSyncTime", "").empty());
    EXPECT_FALSE(lastSync(kSerial, LogLibrary::SYNC_GROUP_SETTINGS, false).empty());
    EXPECT_FALSE(LogLibrary::appInstance().isSettingsAwaitingDevice(kSerial));
    EXPECT_EQ(store.changedSettings(kSerial).size(), 1u);
    EXPECT_TRUE(LogRecorder::contains("[ERROR] SyncServiceImplementation: the settings of " + kSerial +
                                      " were not read; none are sent to Pathova or written to the device"));

    // Read again, they are merged and the web's change reaches the device.
    script->onLoad = nullptr;
    client.log.clear();
    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_EQ(client.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|0", "3|0|0"}));
    ASSERT_EQ(script->saved.size(), 1u);
    EXPECT_EQ(script->saved[0].get<std::string>("settings.personal.weight"), "80");
}

} // namespace
} // namespace tests_Sync_test_device_sync
