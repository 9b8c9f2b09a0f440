// Moves from the log library without a device: the count of moves waiting
// with the clean-up of old uploaded files, the pending-move sync with the
// registration of the devices whose logs wait, and the timeline step; the
// real engine and log library, the stand-in web service behind the facade.

#include "DeviceSyncSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tests_Sync_test_pending_moves {
using namespace DeviceSyncTest;
using SyncTest::LogRecorder;
using TestSupport::StandInReply;

namespace {

const std::string kOther = "0987654321";

class PendingMoves : public SyncRig {
public:
    std::string fileOf(const std::string& serial, const std::string& start)
    {
        const ptree entry = entryOf(serial, start);
        const std::string zml = entry.get<std::string>("ZmlFilename", "");
        return zml.empty() ? entry.get<std::string>("Filename", "") : zml;
    }

    // A log of `start` entered under the key `key`, as the library keys a
    // second log of one time or a dive by its bytes.
    void storeLogAs(const std::string& key, const std::string& start)
    {
        std::string name = "keyed-" + kSerial + "-" + key + ".zml";
        std::replace(name.begin(), name.end(), ':', '_');
        SyncTest::writeFile(data / name, zmlLog(start));
        ptree entry;
        entry.put("LogTime", key);
        entry.put("Filename", name);
        Tarvo::LogLibrary::appInstance().addDeviceLog(identityOf(kSerial), entry);
    }
};

TEST_F(PendingMoves, OldUploadedFilesGoAfterThirtyDaysAndTheCountComesFirst)
{
    setNow("2016-03-10 12:00:00");
    start();
    struct Row {
        const char* start;
        std::map<std::string, std::string> keys;
        bool fileKept;
    };
    const std::vector<Row> rows = {
        {"2016-01-01T08:00:00", {{"PVSyncTime", "2016-02-09T12:00:00"}}, true},  // exactly 30 days
        {"2016-01-02T08:00:00", {{"PVSyncTime", "2016-02-09T11:59:59"}}, false}, // 30 days and 1 s
        {"2016-01-03T08:00:00", {{"PVSyncTime", "2015-01-01T00:00:00"}, {"ZmlFilename", ""}}, true},
        {"2016-01-04T08:00:00", {{"PVSyncTime", "yesterday"}}, true},            // unreadable: skipped
        {"2016-01-05T08:00:00", {{"PVSyncTime", ""}}, true},                     // empty: skipped
        {"2016-01-06T08:00:00", {{"PVSyncTime", "2015-12-01T10:00:00"}}, false}, // after the bad ones
        {"2016-01-07T08:00:00", {}, true},                                       // pending
        {"2016-01-08T08:00:00", {{"ContentStatus", "valid"}}, true},             // pending
    };
    std::vector<std::string> files;
    for (const Row& row : rows) {
        storeLog(kSerial, row.start, row.keys);
        files.push_back(fileOf(kSerial, row.start));
        ASSERT_FALSE(files.back().empty());
        ASSERT_TRUE(std::filesystem::exists(data / files.back())) << row.start;
    }
    LogRecorder recorder;

    EXPECT_EQ(engine->getNumberOfPendingMoves(), 2);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].start);
        EXPECT_EQ(std::filesystem::exists(data / files[i]), rows[i].fileKept);
        const ptree entry = entryOf(kSerial, rows[i].start);
        if (!rows[i].fileKept) {
            EXPECT_FALSE(entry.get_child_optional("Filename"));
            EXPECT_FALSE(entry.get_child_optional("ZmlFilename"));
            EXPECT_FALSE(entry.get<std::string>("PVSyncTime").empty()) << "the upload mark stays";
        }
    }
    EXPECT_TRUE(LogRecorder::contains("[ERROR] SyncServiceImplementation::getNumberOfPendingMoves: skipped log "
                                      "2016-01-04T08:00:00"));
    EXPECT_TRUE(LogRecorder::contains("skipped log 2016-01-05T08:00:00"));
    // The index on disk no longer names the removed files.
    const std::string index = SyncTest::readFile(data / "library.xml");
    EXPECT_EQ(index.find(files[1]), std::string::npos);
    EXPECT_EQ(index.find(files[5]), std::string::npos);

    // A day later the exactly-30-days file goes too; the count is unchanged.
    setNow("2016-03-11 12:00:00");
    EXPECT_EQ(engine->getNumberOfPendingMoves(), 2);
    EXPECT_FALSE(std::filesystem::exists(data / files[0]));
}

TEST_F(PendingMoves, PendingSyncRegistersTheDevicesAndUploadsEveryWaitingLog)
{
    store.registerDevice(kEmail, userDevice());
    start();
    storeLog(kSerial, "2016-03-01T10:00:00");
    storeLog(kOther, "2016-03-02T10:00:00");
    storeLog(kSerial, "2016-03-03T10:00:00", {{"ContentStatus", "suspicious"}});
    storeLog(kOther, "2016-03-04T10:00:00", {{"PVSyncTime", "2016-03-05T10:00:00"}});
    LogRecorder recorder;

    EXPECT_EQ(engine->syncPendingMoves(), 0);
    // The unknown device is registered for the user, the known one stays.
    EXPECT_TRUE(store.isRegistered(kOther));
    EXPECT_EQ(store.owner(kOther), kEmail);
    EXPECT_TRUE(LogRecorder::contains("[INFO] SyncServiceImplementation: created pending device " + kOther));
    // Two pending logs, then the suspicious one once a pending one went up.
    EXPECT_EQ(posts("/moves/"), 3u);
    EXPECT_EQ(client.log.count("pendingMoveSendingProgress"), 3u);
    EXPECT_EQ(client.log.names().back(), "pendingMoveSendingFinished(0|3)");
    EXPECT_EQ(entryOf(kSerial, "2016-03-03T10:00:00").get<std::string>("ContentStatus"), "valid");
    EXPECT_EQ(entryOf(kOther, "2016-03-02T10:00:00").get<std::string>("PVSyncUser"), kEmail);

    // Nothing waits any more: no upload, no user asked for.
    client.log.clear();
    server.clearRequests();
    EXPECT_EQ(engine->syncPendingMoves(), 0);
    EXPECT_EQ(client.log.names(), (std::vector<std::string>{"pendingMoveSendingFinished(0|0)"}));
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(PendingMoves, ADeviceWithoutUserAndARejectedLogStayAsTheyAre)
{
    start();
    storeLog(kSerial, "2016-03-01T10:00:00");
    client.refuse = true;
    LogRecorder recorder;
    EXPECT_EQ(engine->syncPendingMoves(), 0);
    EXPECT_TRUE(LogRecorder::contains(
        "[ERROR] SyncServiceImplementation: failed to get username and/or key, skipping..."));
    EXPECT_EQ(posts("/moves/"), 0u);
    EXPECT_EQ(client.log.names().back(), "pendingMoveSendingFinished(0|0)");
    EXPECT_FALSE(entryOf(kSerial, "2016-03-01T10:00:00").get_child_optional("PVSyncUser"));

    // A suspicious log rejected once more is never offered again; without a
    // pending upload that went through, the suspicious pass does not run.
    client.refuse = false;
    storeLog(kSerial, "2016-03-02T10:00:00", {{"ContentStatus", "suspicious"}});
    moves.script(StandInReply::text(500, ""));
    EXPECT_EQ(engine->syncPendingMoves(), 0);
    EXPECT_EQ(posts("/moves/"), 1u);
    EXPECT_EQ(entryOf(kSerial, "2016-03-02T10:00:00").get<std::string>("ContentStatus"), "suspicious");
    EXPECT_TRUE(LogRecorder::contains("syncing pending move failed for move 2016-03-01T10:00:00: error code 3"));

    int32_t count = -1;
    moves.script(StandInReply::text(400, ""));
    engine->syncMovesFromLibrary(Tarvo::LogLibrary::LOG_STATUS_SUSPICIOUS, count, false);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(entryOf(kSerial, "2016-03-02T10:00:00").get<std::string>("ContentStatus"), "invalid");
    engine->syncMovesFromLibrary(Tarvo::LogLibrary::LOG_STATUS_SUSPICIOUS, count, false);
    EXPECT_EQ(posts("/moves/"), 2u);
}

// Two logs of one start time with content of their own are two moves: both
// go up and are counted.
TEST_F(PendingMoves, TwoMovesOfOneStartBothGoUp)
{
    store.registerDevice(kEmail, userDevice());
    start();
    storeLog(kSerial, "2016-03-01T10:00:00");
    const std::string second = storeSecondLog(kSerial, "2016-03-01T10:00:00", 95);
    engine->syncPendingMoves();
    EXPECT_EQ(posts("/moves/"), 2u);
    EXPECT_EQ(moves.heldCount(), 2u);
    EXPECT_EQ(client.log.names().back(), "pendingMoveSendingFinished(0|2)");
    for (const std::string& key : {std::string("2016-03-01T10:00:00"), second}) {
        const ptree entry = entryOf(kSerial, key);
        EXPECT_FALSE(entry.get<std::string>("PVSyncTime", "").empty()) << key;
        EXPECT_EQ(entry.get<int>("PVStatusCode", 0), 200) << key;
    }
}

// The second of two logs of one start time, the first's content again, is
// refused by the web, which holds the first: it is not counted as sent, is
// marked, and is not offered again.
TEST_F(PendingMoves, AMoveTheWebRefusesAsADuplicateIsNotCountedAsSent)
{
    store.registerDevice(kEmail, userDevice());
    start();
    storeLog(kSerial, "2016-03-01T10:00:00");
    const std::string second = storeSecondLog(kSerial, "2016-03-01T10:00:00");
    LogRecorder recorder;
    engine->syncPendingMoves();
    EXPECT_EQ(posts("/moves/"), 2u);
    EXPECT_EQ(client.log.names().back(), "pendingMoveSendingFinished(0|1)");
    EXPECT_FALSE(entryOf(kSerial, "2016-03-01T10:00:00").get<std::string>("PVSyncTime", "").empty());
    const ptree entry = entryOf(kSerial, second);
    EXPECT_FALSE(entry.get_child_optional("PVSyncTime"));
    EXPECT_EQ(entry.get<int>("PVStatusCode", 0), 409);
    EXPECT_EQ(entry.get<std::string>("ContentStatus", ""), "invalid");
    EXPECT_TRUE(LogRecorder::contains("[ERROR] SyncServiceImplementation: the web service refused pending move " +
                                      second + " of " + kSerial + " as a duplicate"));
    // Not offered again.
    engine->syncPendingMoves();
    EXPECT_EQ(posts("/moves/"), 2u);
}

// A 409 for a move of its own start time is the web holding that very move
// (sent before, its answer lost): it counts as sent.
TEST_F(PendingMoves, AMoveTheWebAlreadyHoldsCountsAsSent)
{
    store.registerDevice(kEmail, userDevice());
    start();
    storeLog(kSerial, "2016-03-01T10:00:00");
    moves.script(StandInReply::text(409, "{}"));
    engine->syncPendingMoves();
    EXPECT_EQ(client.log.names().back(), "pendingMoveSendingFinished(0|1)");
    EXPECT_FALSE(entryOf(kSerial, "2016-03-01T10:00:00").get<std::string>("PVSyncTime", "").empty());
}

// A 409 says the web holds a move of that start. It is this move's own only
// when the library holds no other log of the start; beside a twin, whatever
// the shape of either key, the web may hold the twin, and the move is neither
// counted as sent nor offered again.
TEST_F(PendingMoves, A409CountsAsSentOnlyWithoutATwinOfItsStart)
{
    store.registerDevice(kEmail, userDevice());
    start();
    struct Row {
        const char* name;
        std::vector<std::string> suffixes; // each a log of the row's start, its key the start and this
        std::size_t refused;               // the one answered 409
        bool sent;
    };
    const Row rows[] = {
        {"a plain key alone", {""}, 0, true},
        {"a dive keyed by its bytes alone", {"-0a1b2c3d"}, 0, true},
        {"a plain key beside its #2 twin", {"", "#2"}, 0, false},
        {"a #2 twin", {"", "#2"}, 1, false},
        {"a dive beside another of its start", {"-0a1b2c3d", "-4e5f6071"}, 1, false},
        {"a dive keyed by its start beside one keyed by its bytes", {"", "-4e5f6071"}, 0, false},
    };
    int day = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string start = "2016-04-0" + std::to_string(day++) + "T10:00:00";
        for (std::size_t i = 0; i < row.suffixes.size(); ++i) {
            storeLogAs(start + row.suffixes[i], start);
            moves.script(i == row.refused ? StandInReply::text(409, "{}")
                                          : StandInReply::text(200, "{\"MoveID\":" + std::to_string(day) + "}"));
        }
        engine->syncPendingMoves();
        const ptree entry = entryOf(kSerial, start + row.suffixes[row.refused]);
        EXPECT_EQ(entry.get<std::string>("PVSyncTime", "").empty(), !row.sent);
        EXPECT_EQ(entry.get<std::string>("ContentStatus", "") == "invalid", !row.sent);
        EXPECT_EQ(client.log.names().back(),
                  "pendingMoveSendingFinished(0|" + std::to_string(row.suffixes.size() - (row.sent ? 0 : 1)) + ")");
    }
}

// A web that holds one move per start. One of two logs of one start goes
// out, but its POST is never taken and its answer lost; the body it sent
// tells nothing once its twin may be what the web holds: the twin taken
// after it in the same pass, or before it. Each row ends with the library
// recording uploaded exactly as many moves of the start as the web holds.
TEST_F(PendingMoves, AMoveSentUnansweredIsUpOnlyWhileNoTwinOfItsStartMayBeWhatTheWebHolds)
{
    store.registerDevice(kEmail, userDevice());
    start();
    moves.conflictOnStart(true);
    StandInReply lost;
    lost.mode = StandInReply::Mode::Close;
    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    const auto setStatus = [&](const std::string& key, const std::string& status) {
        ptree put;
        put.put("ContentStatus", status);
        library.updateDeviceLogInfo(kSerial, key, put, ptree(), true);
    };
    struct Row {
        const char* name;
        bool twinFirst;
    };
    const Row rows[] = {{"the twin offered after it", false}, {"the twin taken before it went out", true}};
    int day = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string start = "2016-05-0" + std::to_string(day++) + "T10:00:00";
        storeLog(kSerial, start);
        const std::string twin = storeSecondLog(kSerial, start, 95);
        const std::size_t heldBefore = moves.heldCount();
        if (row.twinFirst) {
            setStatus(start, "invalid");
            engine->syncPendingMoves();
            setStatus(start, "");
        }
        moves.script(lost);
        engine->syncPendingMoves();
        engine->syncPendingMoves();
        std::size_t uploaded = 0;
        for (const std::string& key : {start, twin})
            uploaded += !entryOf(kSerial, key).get<std::string>("PVSyncTime", "").empty();
        EXPECT_EQ(moves.heldCount() - heldBefore, 1u);
        EXPECT_EQ(uploaded, 1u);
    }
}

TEST_F(PendingMoves, PvStatusCodeIsReadWhereTheUploadLeftIt)
{
    ptree tree;
    EXPECT_EQ(Tarvo::SyncServiceImplementation::getPvStatusCode(tree), 0);
    tree.put("PVStatusCode", "409");
    EXPECT_EQ(Tarvo::SyncServiceImplementation::getPvStatusCode(tree), 409);
    tree.put("logs.Log.PVStatusCode", "not a number");
    EXPECT_EQ(Tarvo::SyncServiceImplementation::getPvStatusCode(tree), 409);
    tree.put("zml.DeviceLog.PVStatusCode", "201");
    EXPECT_EQ(Tarvo::SyncServiceImplementation::getPvStatusCode(tree), 201);
}

TEST_F(PendingMoves, TimelineStepReportsTheFacadesResult)
{
    start();
    // No user key yet: the facade's timeline sync refuses.
    EXPECT_EQ(engine->syncTimeline(kSerial), 2);
    EXPECT_EQ(client.log.names().back(), "transferStepCompleted(4|2|0)");

    // With a user (the pending-move sync sets it) and no device to sync, it
    // succeeds.
    storeLog(kSerial, "2016-03-01T10:00:00");
    engine->syncPendingMoves();
    EXPECT_EQ(engine->syncTimeline("unknown-serial"), 0);
    EXPECT_EQ(client.log.names().back(), "transferStepCompleted(4|0|0)");
}

TEST_F(PendingMoves, ATimelineStoreThatCannotBeOpenedFailsTheTimelineStep)
{
    start();
    storeLog(kSerial, "2016-03-01T10:00:00");
    engine->syncPendingMoves();
    SyncTest::writeFile(data / Tarvo::LogLibrary::kIndexFileName,
                        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Devices><Device><Serial>" + kSerial +
                            "</Serial><RealSerial>" + kSerial + "</RealSerial></Device></Devices>\n");
    ASSERT_TRUE(Tarvo::LogLibrary::appInstance().load());
    // A directory where the store's file belongs: SQLite cannot open it.
    std::filesystem::create_directories(data / "timeline.db" / "x");
    LogRecorder recorder;
    Tarvo::SyncResultCode result = Tarvo::SYNC_RESULT_OK;
    EXPECT_NO_THROW(result = engine->syncTimeline(kSerial));
    EXPECT_EQ(result, Tarvo::SYNC_RESULT_FAILED);
    EXPECT_EQ(client.log.names().back(), "transferStepCompleted(4|2|0)");
    EXPECT_TRUE(LogRecorder::contains("[ERROR] WebService::postPendingTimeline: cannot read the timeline store"));
}

} // namespace
} // namespace tests_Sync_test_pending_moves
