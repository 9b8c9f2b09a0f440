// A full device sync of the GPS pod end to end (see VekoSyncRig.h): the
// four steps with their results, every exercise stored as a ZML log and
// uploaded once, the pod's tone on the web, the web's custom modes
// (validated) and the satellite file (activated) on the pod, no marks; a
// second sync uploads nothing and reads no external flash.

#include "VekoSyncRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tests_Sync_test_veko_full_sync {
using namespace VekoFullSyncTest;

namespace {

TEST(SyncVekoFullSync, LogsGoUpOnceAndCustomModesAndSatelliteFileReachThePod)
{
    VekoSyncRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
    const std::size_t exercises = rig.exerciseTimes.size();
    const std::string n = std::to_string(exercises);

    ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|" + n, "3|0|" + n}));

    // The library: each exercise once, as a ZML document, uploaded.
    std::vector<std::string> times;
    for (const auto& [key, log] : rig.libraryLogs()) {
        if (key != "Log")
            continue;
        times.push_back(log.get<std::string>("LogTime", ""));
        const std::string zml = log.get<std::string>("ZmlFilename", "");
        EXPECT_FALSE(zml.empty());
        EXPECT_TRUE(fs::is_regular_file(rig.data / zml)) << zml;
        EXPECT_EQ(log.get<int>("PVStatusCode", 0), 200);
        EXPECT_EQ(log.get<std::string>("PVSyncUser", ""), kEmail);
    }
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, rig.exerciseTimes);
    EXPECT_TRUE(rig.leftovers().empty());
    EXPECT_EQ(rig.movePosts(), exercises);
    EXPECT_EQ(rig.moves.heldCount(), exercises);
    // The whole log area came from the external flash.
    const std::size_t extReads = rig.requestsOf(DIZ_MSG_ID_EXT_FLASH);
    EXPECT_GT(extReads, 3000u);

    // The web service: the pod's tone from its record.
    const json document = rig.store.document(kSerial);
    EXPECT_EQ(document["Settings"]["Audio"]["Tones"], kDeviceTone) << document["Settings"].dump();

    // The pod: the custom-mode image, validated, and the satellite file,
    // activated; its logs are not marked. The web's custom modes carry no
    // tone, so the record is left as it is.
    TestSupport::CorvaneModel& model = rig.pod->model();
    EXPECT_FALSE(model.customModeImage().empty());
    EXPECT_TRUE(model.customModesValidated());
    EXPECT_GT(model.sgeeImage().size(), 4096u);
    EXPECT_TRUE(model.sgeeActivated());
    EXPECT_EQ(model.settingsWrites(), 0u);
    EXPECT_EQ(model.settings()[26], kDeviceTone);
    EXPECT_EQ(model.markLogsSyncedCount(), 0u);

    // A second sync: nothing uploaded, no read of the external flash.
    rig.client.log.clear();
    ASSERT_EQ(rig.sync(), 0);
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|0", "3|0|0"}));
    EXPECT_EQ(rig.movePosts(), exercises);
    EXPECT_EQ(rig.requestsOf(DIZ_MSG_ID_EXT_FLASH), extReads);
}

// Two exercises of one start time, begun in one second or stamped alike by
// a pod that lost its clock, are two moves: both are stored, both go up, the
// moves step says OK, and the next sync sends neither again.
TEST(SyncVekoFullSync, TwoExercisesOfOneStartAreTwoMovesOnTheWeb)
{
    const uint16_t starts[][3] = {{2016, 3, 1}, {2000, 1, 1}};
    for (const auto& start : starts) {
        SCOPED_TRACE(start[0]);
        VekoSyncRig rig;
        rig.pod->setExercises(SyncTest::oneStartExercises(PMemTest::kHeader18, start, {8, 12}, rig.exerciseTimes));
        ASSERT_NO_FATAL_FAILURE(rig.start());
        ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
        ASSERT_EQ(rig.engine->downloadSgee(), 0);
        ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|2", "3|0|2"}));

        const std::string time = rig.exerciseTimes.at(0);
        EXPECT_EQ(rig.uploadedLogTimes(), (std::multiset<std::string>{time, time + "#2"}));
        EXPECT_EQ(rig.moves.heldStartTimes(), (std::multiset<std::string>{time, time}));

        rig.client.log.clear();
        ASSERT_EQ(rig.sync(), 0);
        EXPECT_EQ(rig.steps().at(2), "2|0|0");
        EXPECT_EQ(rig.movePosts(), 2u);
    }
}

// A pod that lost its clock makes up its starts (1980-01-01 08:00): an
// exercise of that start whose header equals a stored one's, byte for byte,
// with other samples, recorded before a later sync, is a log of its own: it
// is stored and goes up, and the load says OK.
TEST(SyncVekoFullSync, ATwinOfAStoredExerciseArrivingLaterIsStored)
{
    VekoSyncRig rig;
    const uint16_t start[3] = {1980, 1, 1};
    auto exercises = SyncTest::oneStartExercises(PMemTest::kHeader18, start, {20}, rig.exerciseTimes);
    rig.pod->setExercises(exercises);
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
    ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps().at(2), "2|0|1");

    // Recorded away from the computer: the pod comes back with both.
    exercises.push_back(SyncTest::sampleTwin(exercises.front()));
    rig.pod->setExercises(exercises);
    rig.sim->disconnect();
    ASSERT_TRUE(rig.replug()) << "the pod was not lost";
    ASSERT_TRUE(rig.connected(2)) << SyncTest::readFile(rig.data / "vaskelapp.log");
    rig.client.log.clear();
    ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|1", "3|0|1"}));
    const std::string time = rig.exerciseTimes.at(0);
    EXPECT_EQ(rig.uploadedLogTimes(), (std::multiset<std::string>{time, time + "#2"}));
    EXPECT_EQ(rig.moves.heldCount(), 2u);
}

// A stored log has left the pod (its memory cleared), and a new log came
// with the start and header the walk over the headers finds stored: a start
// the pod made up after losing its time, its header alike byte for byte;
// or, with a library an earlier version wrote (no header keys), any stored
// start. The walk cannot tell the new log from the stored one, so the log
// memory is read: the new log is stored and goes up beside the old one, and
// the load says OK.
TEST(SyncVekoFullSync, ANewLogWithAGoneLogsStartAndHeaderIsRead)
{
    struct Row {
        const char* name;
        uint16_t start[3];
        bool earlierLibrary;
    };
    const Row rows[] = {{"a made-up start", {2000, 1, 1}, false},
                        {"an earlier version's library", {2016, 3, 1}, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VekoSyncRig rig;
        std::vector<std::string> times;
        const auto stored = SyncTest::oneStartExercises(PMemTest::kHeader18, row.start, {20}, times);
        rig.pod->setExercises(stored);
        ASSERT_NO_FATAL_FAILURE(rig.start());
        ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
        ASSERT_EQ(rig.engine->downloadSgee(), 0);
        ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(rig.steps().at(2), "2|0|1");
        if (row.earlierLibrary)
            for (const auto& [key, log] : rig.libraryLogs()) {
                ptree remove;
                remove.put("HeaderKey", "");
                ASSERT_TRUE(Tarvo::LogLibrary::appInstance().updateDeviceLogInfo(
                    rig.account.serial, log.get<std::string>("LogTime", ""), ptree(), remove, true));
            }

        rig.pod->setExercises({row.earlierLibrary
                                   ? SyncTest::oneStartExercises(PMemTest::kHeader18, row.start, {12}, times)[0]
                                   : SyncTest::sampleTwin(stored[0])});
        rig.client.log.clear();
        ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|1", "3|0|1"}));
        const std::string time = times.at(0);
        EXPECT_EQ(rig.uploadedLogTimes(), (std::multiset<std::string>{time, time + "#2"}));
        EXPECT_EQ(rig.moves.heldCount(), 2u);
    }
}

// The pod refuses the custom modes' validation and the satellite file's
// activation once. The custom modes it never checked are erased and the
// settings step fails; the pod still answers, so the satellite file goes
// once more, whole, and is activated; the next sync writes the custom modes
// whole.
TEST(SyncVekoFullSync, RefusalsLeaveNoImageHalfDone)
{
    VekoSyncRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
    rig.sim->addFault(TestSupport::DizSimulator::Fault::refusedOnce(DIZ_MSG_ID_APP_CUSTOM, 17));
    rig.sim->addFault(TestSupport::DizSimulator::Fault::refusedOnce(DIZ_MSG_ID_APP_CUSTOM, 20));
    const std::string n = std::to_string(rig.exerciseTimes.size());

    EXPECT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|2|0", "2|0|" + n, "3|0|" + n}));
    TestSupport::CorvaneModel& model = rig.pod->model();
    EXPECT_TRUE(model.customModeImage().empty());
    EXPECT_FALSE(model.customModesValidated());
    EXPECT_GT(model.sgeeImage().size(), 4096u);
    EXPECT_TRUE(model.sgeeActivated());

    rig.client.log.clear();
    EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|0", "3|0|0"}));
    EXPECT_FALSE(model.customModeImage().empty());
    EXPECT_TRUE(model.customModesValidated());
}

// The pod refuses the satellite file's activation each time it is asked:
// the file it took is no file it uses, so the sync that wrote it is not OK
// though every other step was; the next sync, with the pod answering again,
// writes and activates the file and is.
TEST(SyncVekoFullSync, ASatelliteFileThePodWillNotActivateFailsTheSync)
{
    VekoSyncRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
    TestSupport::DizSimulator::Fault refused = TestSupport::DizSimulator::Fault::refusedOnce(DIZ_MSG_ID_APP_CUSTOM, 20);
    refused.count = -1;
    rig.sim->addFault(refused);
    const std::string n = std::to_string(rig.exerciseTimes.size());

    EXPECT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|" + n, "3|2|" + n}));
    TestSupport::CorvaneModel& model = rig.pod->model();
    EXPECT_FALSE(model.sgeeActivated());

    rig.sim->clearFaults();
    rig.client.log.clear();
    EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|0", "3|0|0"}));
    EXPECT_GT(model.sgeeImage().size(), 4096u);
    EXPECT_TRUE(model.sgeeActivated());
}

// The planned moves and the member record feed nothing the pod stores: one
// of them failing still brings the web's custom modes to the pod, the moves
// up and the satellite file down; the settings step says it did not do all
// its work, and the next sync, with the web whole again, is clean.
TEST(SyncVekoFullSync, APlanOrMemberDownloadThatFailsHoldsBackNothingOfThePod)
{
    using SyncTest::kPlansPath;
    const SyncTest::FailingDownload rows[] = {
        {"plans 503", kPlansPath, TestSupport::StandInReply::text(503, "{}")},
        {"plans unanswered", kPlansPath, SyncTest::unanswered()},
        {"plans empty", kPlansPath, TestSupport::StandInReply::text(200, "")},
        {"member 404", "/members/private", TestSupport::StandInReply::text(404, "{}")},
        {"member cut", "/members/private", TestSupport::StandInReply::text(200, "{\"HeartRa")},
        {"member a list", "/members/private", TestSupport::StandInReply::text(200, "[]")},
    };
    for (const SyncTest::FailingDownload& row : rows) {
        SCOPED_TRACE(row.name);
        VekoSyncRig rig;
        ASSERT_NO_FATAL_FAILURE(SyncTest::syncWithFailingDownload(rig, row));
        TestSupport::CorvaneModel& model = rig.pod->model();
        EXPECT_FALSE(model.customModeImage().empty());
        EXPECT_TRUE(model.customModesValidated());
        EXPECT_TRUE(model.sgeeActivated());
        EXPECT_EQ(rig.movePosts(), rig.exerciseTimes.size());

        rig.client.log.clear();
        EXPECT_EQ(rig.sync(), 0);
        EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|0", "3|0|0"}));
    }
}

} // namespace
} // namespace tests_Sync_test_veko_full_sync
