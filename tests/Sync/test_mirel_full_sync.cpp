// A full device sync of a third-generation wrist computer end to end (see
// MirelSyncRig.h): the four steps with their results, every exercise stored
// as a ZML log, uploaded once and marked in the library and on the device,
// the binary areas written and finalized, the run-time flag back as it was;
// a second sync uploads nothing.

#include "support/MirelSyncRig.h"
#include "support/RouteResources.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Device/Dravik/Mirel/MirelTasks.h"
#include "Tarvo/Tasks/DizPathTasks.h"
#include "Tarvo/Tasks/DizPmemTasks.h"
#include "support/TreeChildren.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>

namespace tests_Sync_test_mirel_full_sync {
using namespace MirelFullSyncTest;
using nlohmann::json;

namespace {

// The flag words the device was asked to store, in order.
std::vector<uint32_t> flagWrites(const TestSupport::DizSimulator& sim)
{
    std::vector<uint32_t> out;
    for (const DizPacket& p : sim.requests())
        if (p.header.id == DIZ_MSG_ID_APP_CUSTOM && p.header.subId == 26 && p.data.size() >= 4)
            out.push_back(uint32_t(p.data[0]) | uint32_t(p.data[1]) << 8 | uint32_t(p.data[2]) << 16 |
                          uint32_t(p.data[3]) << 24);
    return out;
}

// The settings records the device was sent.
std::size_t settingsWrites(const TestSupport::DizSimulator& sim)
{
    std::size_t writes = 0;
    for (const DizPacket& p : sim.requests())
        writes += p.header.id == DIZ_MSG_ID_SETTINGS && p.header.subId == DIZ_MSG_SUBID_SETTINGS_SAVE;
    return writes;
}

TEST(SyncMirelFullSync, EveryExerciseGoesUpOnceMarkedInTheLibraryAndOnTheDevice)
{
    MirelSyncRig rig;
    rig.mirel->setAreas(kSyncAreas);
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    // The satellite file is where the satellite step takes it from.
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
    const std::size_t exercises = rig.exerciseTimes.size();
    const std::string n = std::to_string(exercises);

    ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|" + n, "3|0|" + n}));

    // The library: each exercise once, as a ZML file on disk, marked
    // uploaded by this user, the device mark done.
    std::vector<std::string> times;
    for (const auto& [key, log] : rig.libraryLogs()) {
        if (key != "Log")
            continue;
        times.push_back(log.get<std::string>("LogTime", ""));
        const std::string zml = log.get<std::string>("ZmlFilename", "");
        EXPECT_FALSE(zml.empty());
        EXPECT_TRUE(fs::is_regular_file(rig.data / zml)) << zml;
        EXPECT_FALSE(log.get<std::string>("PVSyncTime", "").empty());
        EXPECT_EQ(log.get<int>("PVStatusCode", 0), 200);
        EXPECT_EQ(log.get<std::string>("PVSyncUser", ""), kEmail);
        EXPECT_FALSE(log.get_child_optional("MarkedToDevice")) << times.back();
    }
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, rig.exerciseTimes);
    EXPECT_TRUE(rig.leftovers().empty());

    // The web service: one move per exercise.
    EXPECT_EQ(rig.movePosts(), exercises);
    EXPECT_EQ(rig.moves.heldCount(), exercises);

    // The device: every log-book entry flagged synced, one mark each.
    for (const auto& entry : rig.book->entries())
        EXPECT_TRUE(entry.synced.value_or(false)) << entry.time;
    EXPECT_EQ(rig.book->marks().size(), exercises);

    // The settings save wrote the waypoint area whole and finalized it: the
    // device's digest is that of what it holds now.
    const auto waypoints = rig.mirel->areaBytes("Waypoints");
    EXPECT_EQ(rig.mirel->areaDigest("Waypoints"), TestSupport::MirelFamilyScript::sha256(waypoints));
    EXPECT_NE(rig.mirel->areaDigest("Waypoints"), TestSupport::MirelFamilyScript::sha256({}));
    // The satellite step asked the device for the age of its file.
    std::size_t ageQueries = 0;
    for (const DizPacket& p : rig.sim->requests())
        ageQueries += p.header.id == DIZ_MSG_ID_APP_CUSTOM && p.header.subId == Task::DIZ::kSubIdSgeeAge;
    EXPECT_GE(ageQueries, 1u);

    // Bit 0 of the run-time flag was set for the sync and cleared after it.
    EXPECT_EQ(flagWrites(*rig.sim), (std::vector<uint32_t>{kRunTimeFlag | 1, kRunTimeFlag}));
    EXPECT_EQ(rig.identity->runTimeFlag(), kRunTimeFlag);

    // A second sync finds nothing new: nothing is loaded or uploaded.
    rig.client.log.clear();
    ASSERT_EQ(rig.sync(), 0);
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|0", "3|0|0"}));
    EXPECT_EQ(rig.movePosts(), exercises);
    EXPECT_EQ(rig.book->marks().size(), exercises);
    EXPECT_EQ(rig.identity->runTimeFlag(), kRunTimeFlag);
}

json pathovaFixture(const std::string& name)
{
    return json::parse(SyncTest::readFile(fs::path(TARVO_SOURCE_DIR) / "tests/support/data/pathova" / name));
}

// The user device `device` on the web, with custom modes, the rules they
// name, the device's rule list, a planned move and the member record: what
// the settings step writes into the custom-mode, apps and training-program
// areas.
void fillWeb(MirelSyncRig& rig, const json& device)
{
    rig.store.registerDevice(kEmail, device);
    const json modes = pathovaFixture("custom_modes.json");
    rig.store.setCustomModes(kSerial, modes["CustomModeGroups"], modes["CustomModes"]);
    for (const char* id : {"1001", "1002"}) {
        json rule = pathovaFixture(std::string("rules_") + id + ".json");
        rule["Binary"] = json::array({1, 2, 3});
        rig.store.putDocument(std::string("/rules/") + id, rule);
    }
    json deviceRule = pathovaFixture("rules_1001.json");
    deviceRule["Binary"] = json::array({4, 5});
    rig.store.setDeviceRules(kSerial, json{1001}, "/rules/userdevice/" + kSerial);
    rig.store.putDocument("/rules/userdevice/" + kSerial, json::array({deviceRule}));
    rig.store.setPlans(kEmail, json::array({{{"PlannedMoveID", 11}, {"Date", Util::DateStringByMonth(0, true)},
                                             {"Intensity", "Hard"}, {"ActivityID", 3}, {"Duration", 2700}}}));
    rig.store.setMember(kEmail, pathovaFixture("members_private.json"));
}

// The web's one route, "/routes/1" with its two points.
void offerOneRoute(TestSupport::RouteResources& routes)
{
    routes.addRoute("/routes/1", {{"Name", "Ridge"}, {"Distance", 2400}, {"RoutePointsURI", "/routes/p/1"}});
    routes.addPoints("/routes/p/1",
                     json::array({{{"Latitude", 60.0}, {"Longitude", 25.0}}, {{"Latitude", 60.01}, {"Longitude", 25.02}}}),
                     false);
}

// Starts the rig and syncs once: the settings step fails, the others run.
void firstSyncFailsOnlyTheSettingsStep(MirelSyncRig& rig)
{
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
    const std::string n = std::to_string(rig.exerciseTimes.size());
    EXPECT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|2|0", "2|0|" + n, "3|0|" + n}));
}

// One download of the settings step fails: a rule a custom mode names, the
// planned moves, the member record or the device's rule list. The areas it
// feeds stay as the device holds them (the apps area when either kind of
// rule is missing); the other areas are written; the step says it did not do all its work, and the
// moves and satellite steps run.
TEST(SyncMirelFullSync, AFailingDownloadHoldsBackOnlyTheAreasItFeeds)
{
    const std::string& plans = SyncTest::kPlansPath;
    struct Row {
        SyncTest::FailingDownload fault;
        std::set<std::string> unwritten;
    };
    const Row rows[] = {
        // One apps area holds the custom modes' rules and the device's: the
        // device's alone would take the custom modes' off it.
        {{"a rule 500", "/rules/1001", TestSupport::StandInReply::text(500, "{}")}, {"CustomModes", "Apps"}},
        {{"a rule null", "/rules/1002", TestSupport::StandInReply::text(200, "null")}, {"CustomModes", "Apps"}},
        {{"plans 503", plans, TestSupport::StandInReply::text(503, "{}")}, {"TrainingProgram"}},
        {{"plans unanswered", plans, SyncTest::unanswered()}, {"TrainingProgram"}},
        // Without the member's zones, and none of the device's own, the plans
        // stay out as well.
        {{"member cut", "/members/private", TestSupport::StandInReply::text(200, "{\"Hear")}, {"TrainingProgram"}},
        // And the custom modes' alone would take the device's off it.
        {{"rule list 503", "/rules/userdevice/" + kSerial, TestSupport::StandInReply::text(503, "{}")},
         {"CustomModes", "Apps"}},
        // A listed rule without the identifier the settings name it by.
        {{"rule list without an id", "/rules/userdevice/" + kSerial,
          TestSupport::StandInReply::text(200, R"([{"Name":"Pace","ActivityID":3,"Binary":[4,5]}])")},
         {"CustomModes", "Apps"}},
    };
    const std::vector<TestSupport::MirelFamilyScript::Area> areas = {
        {"Waypoints", 200000, 16384}, {"GpsSGEE", 300000, 70 * 1024},   {"CustomModes", 100000, 32768},
        {"Apps", 150000, 32768},      {"TrainingProgram", 190000, 8192},
    };
    const std::string empty = TestSupport::MirelFamilyScript::sha256({});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault.name);
        MirelSyncRig rig;
        rig.mirel->setAreas(areas);
        fillWeb(rig, json{{"SerialNumber", kSerial}, {"Model", "Mirel"}, {"Settings", json::object()}});
        ASSERT_NO_FATAL_FAILURE(SyncTest::syncWithFailingDownload(rig, row.fault));
        EXPECT_EQ(rig.movePosts(), rig.exerciseTimes.size());
        for (const char* area : {"Waypoints", "CustomModes", "Apps", "TrainingProgram"})
            EXPECT_EQ(rig.mirel->areaDigest(area) == empty, row.unwritten.count(area) == 1) << area;
    }
}

// The settings record as the sync leaves it: one the web changed nothing in
// is not sent again, so a sync whose downloads fail leaves the device's
// record as it was; one the web changed is written whole.
TEST(SyncMirelFullSync, TheSettingsRecordIsWrittenOnlyWhenTheWebChangedIt)
{
    struct Row {
        const char* name;
        int heldRuleId;
        std::size_t writes;
    };
    const Row rows[] = {
        {"the device holds the web's rule", 1001, 0},
        {"the web selects another rule", 7, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MirelSyncRig rig;
        rig.mirel->setAreas(kSyncAreas);
        ptree settings;
        settings.put("zml.DeviceSettings.Name", "Trail watch");
        settings.put("zml.DeviceSettings.Volume", 2);
        settings.put("zml.DeviceSettings.Rules.Id", row.heldRuleId);
        rig.mirel->setSettings(settings);
        fillWeb(rig, json{{"SerialNumber", kSerial}, {"Model", "Mirel"}, {"Settings", json::object()}});
        ASSERT_NO_FATAL_FAILURE(rig.start());
        ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
        ASSERT_EQ(rig.engine->downloadSgee(), 0);
        EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(rig.steps().at(1), "1|0|0");
        EXPECT_EQ(settingsWrites(*rig.sim), row.writes);
        if (row.writes != 0) {
            const auto written = rig.mirel->markup().write(DIZ_MSG_ID_SETTINGS, DIZ_MSG_SUBID_SETTINGS_SAVE);
            ASSERT_TRUE(written.decoded);
            EXPECT_EQ(written.tree.get("zml.DeviceSettings.Rules.Id", ""), "1001");
            EXPECT_EQ(written.tree.get("zml.DeviceSettings.Name", ""), "Trail watch");
        }
    }
}

// The web's route store is larger than the route area the device lists: it
// would stop the area writes at Routes and keep the areas after it from the
// device. Nothing is offered for Routes, which the device keeps as it holds
// them; the areas after it are written; the step says it did not do all its
// work; the moves and satellite steps run.
TEST(SyncMirelFullSync, ARouteStoreLargerThanItsAreaHoldsBackOnlyTheRoutes)
{
    MirelSyncRig rig;
    rig.mirel->setAreas({{"Waypoints", 200000, 16384},
                         {"GpsSGEE", 300000, 70 * 1024},
                         {"Routes", 400000, 32768},
                         {"CustomModes", 100000, 32768},
                         {"Apps", 150000, 32768},
                         {"TrainingProgram", 190000, 8192}});
    TestSupport::RouteResources routes(rig.server);
    offerOneRoute(routes);
    fillWeb(rig, json{{"SerialNumber", kSerial},
                      {"Model", "Mirel"},
                      {"Settings", json::object()},
                      {"RouteURIs", "/routes/1"}});
    ASSERT_NO_FATAL_FAILURE(firstSyncFailsOnlyTheSettingsStep(rig));
    const std::string empty = TestSupport::MirelFamilyScript::sha256({});
    EXPECT_EQ(rig.mirel->areaDigest("Routes"), empty);
    for (const char* area : {"Waypoints", "CustomModes", "Apps", "TrainingProgram"})
        EXPECT_NE(rig.mirel->areaDigest(area), empty) << area;
    EXPECT_TRUE(SyncTest::readFile(rig.data / "vaskelapp.log").find("does not fit the Routes area") !=
                std::string::npos);
    // The engine goes before the route resources its sync may still ask.
    rig.stopEngine();
}

// A full disk: the waypoint area's staging file cannot be written (a folder
// with something in it lies in its place). The settings step fails, the
// other steps still run, and once the disk has room the next sync writes
// the area.
TEST(SyncMirelFullSync, AnAreaThatCannotBeStagedFailsTheSettingsStepUntilItIsWritten)
{
    MirelSyncRig rig;
    rig.mirel->setAreas(kSyncAreas);
    const fs::path blocked = rig.data / "BinaryAreas" / "Waypoints.bin";
    fs::create_directories(blocked / "held");
    ASSERT_NO_FATAL_FAILURE(firstSyncFailsOnlyTheSettingsStep(rig));
    const std::string empty = TestSupport::MirelFamilyScript::sha256({});
    EXPECT_EQ(rig.mirel->areaDigest("Waypoints"), empty);

    fs::remove_all(blocked);
    rig.client.log.clear();
    EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|0", "3|0|0"}));
    EXPECT_NE(rig.mirel->areaDigest("Waypoints"), empty);
    EXPECT_EQ(rig.mirel->areaDigest("Waypoints"),
              TestSupport::MirelFamilyScript::sha256(rig.mirel->areaBytes("Waypoints")));
}

// The same full disk with a setting changed on the web: the web forgets what
// changed there as it takes the device's settings, so it must not take them
// in a sync that cannot stage the areas. The next sync with room takes the
// web's change again, writes the areas and hands the settings over.
TEST(SyncMirelFullSync, TheWebTakesNoSettingsInASyncWhoseAreasCannotBeStaged)
{
    MirelSyncRig rig;
    rig.mirel->setAreas(kSyncAreas);
    rig.store.registerDevice(
        kEmail, nlohmann::json{{"SerialNumber", kSerial}, {"Model", "Mirel"}, {"Settings", nlohmann::json::object()}});
    rig.store.changeOnWeb(kSerial, "Weight", 80);
    const fs::path blocked = rig.data / "BinaryAreas" / "Waypoints.bin";
    fs::create_directories(blocked / "held");
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
    const auto handOvers = [&rig] {
        std::size_t n = 0;
        for (const TestSupport::RecordedRequest& r : rig.server.requests())
            n += r.method == "PUT" && r.queryValue("resetchangedsettings") == "true";
        return n;
    };
    const std::string empty = TestSupport::MirelFamilyScript::sha256({});

    EXPECT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps().at(1), "1|2|0");
    EXPECT_EQ(handOvers(), 0u);
    EXPECT_EQ(rig.store.changedSettings(kSerial).count("Weight"), 1u);
    EXPECT_EQ(rig.mirel->areaDigest("Waypoints"), empty);
    EXPECT_TRUE(fs::is_directory(blocked / "held"));

    fs::remove_all(blocked);
    rig.client.log.clear();
    EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps().at(1), "1|0|0");
    EXPECT_NE(rig.mirel->areaDigest("Waypoints"), empty);
    EXPECT_EQ(rig.store.document(kSerial)["Settings"].value("Weight", 0.0), 80.0);
    EXPECT_GE(handOvers(), 1u);
    EXPECT_TRUE(rig.store.changedSettings(kSerial).empty());
}

// A markup reply carrying `message` whole as its last piece, in place of the
// bytes the device gave (`data`, whose continuation it keeps).
std::vector<uint8_t> lastPieceOf(const std::vector<uint8_t>& data, const std::vector<uint8_t>& message)
{
    constexpr std::size_t prefix = Task::DIZ::ContinuationReader::kReplyPrefixSize;
    std::vector<uint8_t> reply(data.begin(), data.begin() + std::ptrdiff_t(std::min(prefix, data.size())));
    reply.resize(prefix, 0);
    reply[4] = 1;
    reply[5] = 0;
    reply.insert(reply.end(), message.begin(), message.end());
    return reply;
}

// Two moves that started in one second, the second's read refused through
// one sync.
// The device flags moves by their time, so the first's flag would flag the
// second too, which the device would then never offer again: no flag is
// written until both are stored, and the next sync stores the second.
TEST(SyncMirelFullSync, TwoMovesOfOneSecondAreBothStoredBeforeEitherIsFlagged)
{
    MirelSyncRig::Setup setup;
    setup.exercises = 0;
    MirelSyncRig rig(setup);
    // With its areas, the device takes the satellite file: the second sync
    // does all its work.
    rig.mirel->setAreas(kSyncAreas);
    const std::string time = "2016-03-05T09:00:00";
    rig.book->addExercise(time, TestSupport::MirelLogBook::exercise(time, 10));
    const std::size_t index = rig.book->addExercise(time, TestSupport::MirelLogBook::exercise(time, 30));
    const auto second = rig.book->entries()[index];
    auto refused = std::make_shared<std::atomic<bool>>(true);
    rig.mirel->family().setRawReadFault([refused, second](uint32_t address, uint32_t length) {
        const bool inSecond = int64_t(address) < second.end1 && int64_t(address) + length > second.start1;
        return inSecond && refused->load();
    });
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");

    EXPECT_NE(rig.sync(), 0);
    EXPECT_EQ(rig.movePosts(), 1u);
    // The move left unread is a move of this device not sent: the moves
    // step does not say OK.
    EXPECT_EQ(rig.steps().at(2), "2|2|1");
    EXPECT_TRUE(rig.book->marks().empty());
    for (const auto& entry : rig.book->entries())
        EXPECT_EQ(entry.synced, std::optional<bool>(false));

    // The second is stored beside the first and goes up as a move of its
    // own; both are then flagged.
    refused->store(false);
    rig.client.log.clear();
    EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps().at(0), "0|0|0");
    EXPECT_EQ(rig.steps().at(2), "2|0|1");
    EXPECT_EQ(rig.moves.heldStartTimes(), (std::multiset<std::string>{time, time}));
    for (const auto& entry : rig.book->entries())
        EXPECT_EQ(entry.synced, std::optional<bool>(true));
    std::multiset<std::string> stored;
    for (const auto& [key, log] : rig.libraryLogs())
        if (key == "Log") {
            stored.insert(log.get<std::string>("LogTime", ""));
            const std::string zml = log.get<std::string>("ZmlFilename", "");
            EXPECT_TRUE(!zml.empty() && fs::is_regular_file(rig.data / zml)) << stored.size();
        }
    EXPECT_EQ(stored, (std::multiset<std::string>{time, time + "#2"}));
    EXPECT_TRUE(rig.leftovers().empty());
}

// Two moves of one start time, begun in one second or stamped alike by a
// device that lost its clock, are two moves on the web: both go up in one
// sync that says OK, both are flagged, and the next sync sends neither again.
TEST(SyncMirelFullSync, TwoMovesOfOneStartAreTwoMovesOnTheWeb)
{
    for (const std::string time : {"2016-03-05T09:00:00", "2000-01-01T00:00:00"}) {
        SCOPED_TRACE(time);
        MirelSyncRig::Setup setup;
        setup.exercises = 0;
        MirelSyncRig rig(setup);
        rig.mirel->setAreas(kSyncAreas);
        rig.book->addExercise(time, TestSupport::MirelLogBook::exercise(time, 8));
        rig.book->addExercise(time, TestSupport::MirelLogBook::exercise(time, 12));
        ASSERT_NO_FATAL_FAILURE(rig.start());
        ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
        ASSERT_EQ(rig.engine->downloadSgee(), 0);

        EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|2", "3|0|2"}));
        EXPECT_EQ(rig.uploadedLogTimes(), (std::multiset<std::string>{time, time + "#2"}));
        EXPECT_EQ(rig.moves.heldStartTimes(), (std::multiset<std::string>{time, time}));
        for (const auto& entry : rig.book->entries())
            EXPECT_EQ(entry.synced, std::optional<bool>(true));

        rig.client.log.clear();
        EXPECT_EQ(rig.sync(), 0);
        EXPECT_EQ(rig.steps().at(2), "2|0|0");
        EXPECT_EQ(rig.movePosts(), 2u);
    }
}

// Two moves of one start; the web takes the first POST but its answer is
// lost, and the second waits for it. At the next sync the web answers 409
// for the first: its own content went out (the same log builds the same
// body) and no twin went up since, so it is an upload, not a refused
// duplicate. A service that answers 409 for any move of a start it holds
// then refuses the second for the first's content: that 409 is no upload
// of the second, which its content never reached, and that sync says so.
TEST(SyncMirelFullSync, A409ForAMoveWhoseOwnContentWentOutIsAnUpload)
{
    const std::string time = "2016-03-05T09:00:00";
    const struct {
        const char* service;
        bool conflictOnStart;
        std::multiset<std::string> uploaded;
        std::multiset<std::string> held;
        int second; // what the second sync returns
    } rows[] = {
        {"a move is its content", false, {time, time + "#2"}, {time, time}, 0},
        {"a move is its start", true, {time}, {time}, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.service);
        MirelSyncRig::Setup setup;
        setup.exercises = 0;
        MirelSyncRig rig(setup);
        rig.mirel->setAreas(kSyncAreas);
        rig.book->addExercise(time, TestSupport::MirelLogBook::exercise(time, 8));
        rig.book->addExercise(time, TestSupport::MirelLogBook::exercise(time, 12));
        rig.moves.conflictOnStart(row.conflictOnStart);
        TestSupport::StandInReply lost;
        lost.mode = TestSupport::StandInReply::Mode::Close;
        rig.moves.loseAnswer(lost);
        ASSERT_NO_FATAL_FAILURE(rig.start());
        ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
        ASSERT_EQ(rig.engine->downloadSgee(), 0);

        EXPECT_NE(rig.sync(), 0);
        rig.client.log.clear();
        EXPECT_EQ(rig.sync(), row.second) << SyncTest::readFile(rig.data / "vaskelapp.log");
        rig.client.log.clear();
        EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(rig.uploadedLogTimes(), row.uploaded);
        EXPECT_EQ(rig.moves.heldStartTimes(), row.held);
        for (const auto& [key, log] : rig.libraryLogs()) {
            if (key == "Log") {
                EXPECT_EQ(log.get<std::string>("ContentStatus", "valid") == "invalid",
                          row.uploaded.count(log.get<std::string>("LogTime", "")) == 0)
                    << log.get<std::string>("LogTime", "");
            }
        }
    }
}

// The log book refused, or answered without a book at every read: how many
// moves wait is not known, so the load and the moves step say a move was
// left out, and the settings and satellite steps still run. The next sync
// sends them.
TEST(SyncMirelFullSync, ALogBookNotReadLeavesTheMovesOutAndTheRestRuns)
{
    using TestSupport::DizSimulator;
    DizSimulator::Fault noBook;
    noBook.id = Task::DIZ::kDizMsgIdMarkupPath;
    noBook.subId = Task::DIZ::kSubIdPathGet;
    noBook.count = -1;
    noBook.rewrite = [](const DizPacket&, const std::vector<uint8_t>& data) {
        return lastPieceOf(data, {'Z', 'B', 'E', 'M', '0', '1', '0', '2'});
    };
    const struct {
        const char* what;
        DizSimulator::Fault fault;
    } rows[] = {
        {"refused", DizSimulator::Fault::refusedOnce(Task::DIZ::kDizMsgIdMarkupPath, Task::DIZ::kSubIdPathGet)},
        {"without a book", noBook},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        MirelSyncRig rig;
        rig.mirel->setAreas(kSyncAreas);
        ASSERT_NO_FATAL_FAILURE(rig.start());
        ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
        ASSERT_EQ(rig.engine->downloadSgee(), 0);
        rig.sim->addFault(row.fault);
        EXPECT_NE(rig.sync(), 0);
        EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|2|1", "1|0|0", "2|2|0", "3|0|0"}));
        EXPECT_EQ(rig.movePosts(), 0u);

        rig.sim->clearFaults();
        rig.client.log.clear();
        EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(rig.uploadedLogTimes().size(), rig.exerciseTimes.size());
    }
}

// A device the web does not hold is registered with what it holds: the web's
// new record has nothing of its own to give, so the device keeps its rule
// selection, its points (the one deleted on it gone), its custom modes and
// apps, and the web takes the device's points.
TEST(SyncMirelFullSync, ADeviceTheWebDoesNotHoldKeepsItsOwnContentAndTheWebTakesIt)
{
    MirelSyncRig rig;
    rig.mirel->setAreas({{"Waypoints", 200000, 16384},
                         {"GpsSGEE", 300000, 70 * 1024},
                         {"CustomModes", 100000, 32768},
                         {"Apps", 150000, 32768}});
    const TestSupport::MirelFamilyScript::Bytes modes(600, 0x5A), apps(300, 0xA5);
    rig.mirel->setAreaContent("CustomModes", modes);
    rig.mirel->setAreaContent("Apps", apps);
    ptree settings;
    settings.put("zml.DeviceSettings.Name", "Trail watch");
    settings.put("zml.DeviceSettings.Volume", 2);
    settings.put("zml.DeviceSettings.Rules.Id", 7);
    rig.mirel->setSettings(settings);
    using Script = TestSupport::MirelFamilyScript;
    rig.mirel->setPois({Script::point("Harbour", "2016-02-01T10:00:00", 60.1, 24.5, 0),
                        Script::point("Spring", "2016-03-04T09:30:00", 61.0, 24.5, 1),
                        Script::point("Old mill", "2016-01-03T12:30:00", 60.2, 24.5, 2)});
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
    ASSERT_FALSE(rig.store.isRegistered(kSerial));

    EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps().at(1), "1|0|0");
    ASSERT_TRUE(rig.store.isRegistered(kSerial));

    // The web's new record names nothing but what the device holds: the
    // device's settings (its own rule among them) are not sent again.
    EXPECT_EQ(settingsWrites(*rig.sim), 0u);
    const auto pois = rig.mirel->markup().write(DIZ_MSG_ID_APP_CUSTOM, 37);
    std::set<std::string> onDevice;
    if (pois.decoded)
        for (const auto& [key, point] : TestSupport::childrenOf(pois.tree, "zml"))
            onDevice.insert(point.get<std::string>("Name", "?"));
    EXPECT_EQ(onDevice, (std::set<std::string>{"Harbour", "Spring"}));
    std::set<std::string> onWeb;
    for (const json& point : rig.store.document(kSerial).value("Waypoints", json::array()))
        onWeb.insert(point.value("Name", "?"));
    EXPECT_EQ(onWeb, (std::set<std::string>{"Harbour", "Spring"}));
    EXPECT_EQ(rig.mirel->areaDigest("CustomModes"), Script::sha256(modes));
    EXPECT_EQ(rig.mirel->areaDigest("Apps"), Script::sha256(apps));
}

// A sync whose settings upload the web answered 503, after the weight was
// changed on the web (70 kg, then 75 kg after that sync) or on the watch
// (66 kg), then a forced update whose merge with the web ended early (no
// image to fetch). Whether or not the web took that upload, the merge must
// not turn back the watch's change, and the web forgets its changes as it
// takes the merge: the next sync must not take the unanswered upload's
// 70 kg as the web's change over the 75. So too when the merge's own answer
// was lost or its request never reached the web: what it sent, not the older
// upload, tells the web's changes then.
TEST(SyncMirelFullSync, AnUpdatesMergeAfterAnUnansweredUploadKeepsWhatEitherSideChanged)
{
    enum class Merge { Answered, AnswerLost, NeverArrived };
    struct Row {
        const char* name;
        bool onWatch;
        Merge merge;
        int weight;
    };
    const Row rows[] = {
        {"web, the merge answered", false, Merge::Answered, 75},
        {"web, the merge's answer lost", false, Merge::AnswerLost, 75},
        {"watch, the merge answered", true, Merge::Answered, 66},
        {"watch, the merge's answer lost", true, Merge::AnswerLost, 66},
        {"watch, the merge never reached the web", true, Merge::NeverArrived, 66},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MirelSyncRig rig;
        rig.mirel->setAreas(kSyncAreas);
        ptree settings;
        settings.put("zml.DeviceSettings.Name", "Trail watch");
        settings.put("zml.DeviceSettings.Volume", 2);
        settings.put("zml.DeviceSettings.Personal.Weight", 64);
        rig.mirel->setSettings(settings);
        fillWeb(rig, json{{"SerialNumber", kSerial}, {"Model", "Mirel"}, {"Settings", json{{"Weight", 64}}}});
        ASSERT_NO_FATAL_FAILURE(rig.start());
        ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
        ASSERT_EQ(rig.engine->downloadSgee(), 0);
        EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");

        if (row.onWatch) {
            settings.put("zml.DeviceSettings.Personal.Weight", 66);
            rig.mirel->setSettings(settings);
        } else {
            rig.store.changeOnWeb(kSerial, "Weight", 70);
        }
        rig.store.script("PUT", TestSupport::StandInReply::text(503, R"({"Error":"busy"})"));
        rig.client.log.clear();
        EXPECT_EQ(rig.sync(), 2);
        EXPECT_EQ(rig.steps().at(1), "1|5|0");
        if (!row.onWatch)
            rig.store.changeOnWeb(kSerial, "Weight", 75);
        TestSupport::StandInReply lost;
        lost.mode = TestSupport::StandInReply::Mode::Close;
        if (row.merge == Merge::AnswerLost)
            rig.store.loseAnswer("PUT", lost);
        if (row.merge == Merge::NeverArrived)
            rig.store.script("PUT", lost);
        EXPECT_EQ(rig.engine->updateFirmware(true), 2);
        if (row.merge != Merge::NeverArrived) {
            EXPECT_EQ(rig.store.document(kSerial)["Settings"]["Weight"], row.weight);
            EXPECT_TRUE(rig.store.changedSettings(kSerial).empty());
        }

        rig.client.log.clear();
        EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(rig.store.document(kSerial)["Settings"]["Weight"], row.weight);
        // The watch holds its last settings write, or its own when none came.
        const auto written = rig.mirel->markup().write(DIZ_MSG_ID_SETTINGS, DIZ_MSG_SUBID_SETTINGS_SAVE);
        const std::string held = written.decoded ? written.tree.get("zml.DeviceSettings.Personal.Weight", "")
                                                 : settings.get<std::string>("zml.DeviceSettings.Personal.Weight");
        EXPECT_EQ(held, std::to_string(row.weight));
        if (written.decoded)
            EXPECT_EQ(written.tree.get("zml.DeviceSettings.Volume", ""), "2");
    }
}

// The points on the device as its last whole write left them.
std::set<std::string> devicePoints(TestSupport::MirelFamilyScript& mirel)
{
    std::set<std::string> names;
    const auto pois = mirel.markup().write(DIZ_MSG_ID_APP_CUSTOM, 37);
    if (pois.decoded)
        for (const auto& [key, point] : TestSupport::childrenOf(pois.tree, "zml"))
            names.insert(point.get<std::string>("Name", "?"));
    return names;
}

std::set<std::string> webPoints(const TestSupport::UserDeviceStore& store)
{
    std::set<std::string> names;
    for (const json& point : store.document(kSerial).value("Waypoints", json::array()))
        names.insert(point.value("Name", "?"));
    return names;
}

// Two points on each side, "Harbour view" on both: "Old mill" is the
// device's own, "Ferry pier" the web's (webWaypoints, for the user device
// on the web).
void givePoints(MirelSyncRig& rig)
{
    using Script = TestSupport::MirelFamilyScript;
    rig.mirel->setPois({Script::point("Harbour view", "2016-05-01T10:00:00", 60.5, 25.0, 0),
                        Script::point("Old mill", "2016-05-03T12:30:00", 60.5, 25.0, 1)});
}

json webWaypoints()
{
    return json::array({{{"Name", "Harbour view"}, {"Latitude", 60.5}, {"Longitude", 25.0}, {"Type", 5},
                         {"CreationLocalTime", "2016-05-01T10:00:00"}},
                        {{"Name", "Ferry pier"}, {"Latitude", 60.3}, {"Longitude", 25.1}, {"Type", 5},
                         {"CreationLocalTime", "2016-07-01T07:00:00"}}});
}

// A device with an area for every store the settings step writes, and a web
// that has something for each: the points (givePoints) and one route, which
// `routes` serves. The engine must stop before `routes` goes.
void stockEveryArea(MirelSyncRig& rig, TestSupport::RouteResources& routes)
{
    rig.mirel->setAreas({{"Waypoints", 200000, 16384},
                         {"GpsSGEE", 300000, 70 * 1024},
                         {"Routes", 400000, 130000},
                         {"CustomModes", 100000, 32768},
                         {"Apps", 150000, 32768},
                         {"TrainingProgram", 190000, 8192}});
    givePoints(rig);
    offerOneRoute(routes);
    fillWeb(rig, json{{"SerialNumber", kSerial},
                      {"Model", "Mirel"},
                      {"Settings", json::object()},
                      {"RouteURIs", "/routes/1"},
                      {"Waypoints", webWaypoints()}});
}

// Faults of the points' read or write in the first sync, none in the
// second: a count of none from a device that holds points is a failed read
// (nothing erased or written, the step not OK), and so it stays when the
// list read to check that count is refused or cut (a check that was not
// read confirms nothing), and when points are counted but the list gives
// none; a write refused behind its erase is made once more whole. A device
// that lists no binary area fails the step too (no area, the points' own
// among them, can be placed), but its points reach both sides. The second
// sync leaves both sides with every point.
TEST(SyncMirelFullSync, PointsThatDoNotReadOrWriteWholeAreNeitherLostNorHalfWritten)
{
    TestSupport::DizSimulator::Fault zeroCount;
    zeroCount.id = DIZ_MSG_ID_APP_CUSTOM;
    zeroCount.subId = Task::DIZ::kSubIdGetWaypointAmount;
    zeroCount.count = 1;
    zeroCount.rewrite = [](const DizPacket&, const std::vector<uint8_t>& data) {
        return std::vector<uint8_t>(data.size(), 0);
    };
    TestSupport::DizSimulator::Fault cutList;
    cutList.id = DIZ_MSG_ID_APP_CUSTOM;
    cutList.subId = Task::DIZ::kSubIdPoisLoad;
    cutList.count = 1;
    cutList.rewrite = [](const DizPacket&, const std::vector<uint8_t>& data) {
        return lastPieceOf(data, {'Z', 'B', 'E', 'M'});
    };
    // The whole message, its header without a point.
    TestSupport::DizSimulator::Fault emptyList = cutList;
    emptyList.rewrite = [](const DizPacket&, const std::vector<uint8_t>& data) {
        return lastPieceOf(data, {'Z', 'B', 'E', 'M', '0', '1', '0', '2'});
    };
    TestSupport::DizSimulator::Fault noAreas = emptyList;
    noAreas.subId = Task::DIZ::kSubIdGetBinaryAreas;
    const struct {
        const char* what;
        std::vector<TestSupport::DizSimulator::Fault> faults;
        std::string settingsStep;
        std::set<std::string> onDevice;
        std::set<std::string> onWeb;
    } rows[] = {
        {"a count of none", {zeroCount}, "1|2|0", {}, {"Ferry pier", "Harbour view"}},
        {"a count of none, its check refused",
         {zeroCount, TestSupport::DizSimulator::Fault::refusedOnce(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPoisLoad)},
         "1|2|0",
         {},
         {"Ferry pier", "Harbour view"}},
        {"a count of none, its check cut", {zeroCount, cutList}, "1|2|0", {}, {"Ferry pier", "Harbour view"}},
        {"points counted, a list of none", {emptyList}, "1|2|0", {}, {"Ferry pier", "Harbour view"}},
        {"an area list of none",
         {noAreas},
         "1|2|0",
         {"Ferry pier", "Harbour view", "Old mill"},
         {"Ferry pier", "Harbour view", "Old mill"}},
        {"a write refused",
         {TestSupport::DizSimulator::Fault::refusedOnce(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPoisSave)},
         "1|0|0",
         {"Ferry pier", "Harbour view", "Old mill"},
         {"Ferry pier", "Harbour view", "Old mill"}},
    };
    const std::set<std::string> all = {"Ferry pier", "Harbour view", "Old mill"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        MirelSyncRig rig;
        rig.mirel->setAreas(kSyncAreas);
        givePoints(rig);
        rig.store.registerDevice(kEmail, json{{"SerialNumber", kSerial},
                                              {"Model", "Mirel"},
                                              {"Settings", json::object()},
                                              {"Waypoints", webWaypoints()}});
        ASSERT_NO_FATAL_FAILURE(rig.start());
        ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
        ASSERT_EQ(rig.engine->downloadSgee(), 0);

        for (const auto& fault : row.faults)
            rig.sim->addFault(fault);
        rig.sync();
        EXPECT_EQ(rig.steps().at(1), row.settingsStep);
        EXPECT_EQ(devicePoints(*rig.mirel), row.onDevice);
        EXPECT_EQ(webPoints(rig.store), row.onWeb);

        rig.sim->clearFaults();
        rig.client.log.clear();
        EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(devicePoints(*rig.mirel), all);
        EXPECT_EQ(webPoints(rig.store), all);
    }
}

// The device's points refused at every read while the fault lasts, their
// count or their list: the points alone are left out of the settings step.
// The settings, custom modes, apps, route and training program go to the
// device as in a clean sync, while the device's points are neither erased
// nor written and the web's stay as they were; the step says it did not do
// all its work. The sync after the fault brings both sides every point.
TEST(SyncMirelFullSync, PointsThatDoNotReadHoldBackOnlyThePoints)
{
    const struct {
        const char* what;
        uint8_t subId;
    } rows[] = {
        {"the count refused", Task::DIZ::kSubIdGetWaypointAmount},
        {"the list refused", Task::DIZ::kSubIdPoisLoad},
    };
    const std::string empty = TestSupport::MirelFamilyScript::sha256({});
    const std::set<std::string> all = {"Ferry pier", "Harbour view", "Old mill"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        MirelSyncRig rig;
        TestSupport::RouteResources routes(rig.server);
        stockEveryArea(rig, routes);
        ASSERT_NO_FATAL_FAILURE(rig.start());
        ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
        ASSERT_EQ(rig.engine->downloadSgee(), 0);

        TestSupport::DizSimulator::Fault refused =
            TestSupport::DizSimulator::Fault::refusedOnce(DIZ_MSG_ID_APP_CUSTOM, row.subId);
        refused.count = -1;
        rig.sim->addFault(refused);
        const std::string n = std::to_string(rig.exerciseTimes.size());
        EXPECT_NE(rig.sync(), 0);
        EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|2|0", "2|0|" + n, "3|0|" + n}))
            << SyncTest::readFile(rig.data / "vaskelapp.log");
        for (const char* area : {"Waypoints", "Routes", "CustomModes", "Apps", "TrainingProgram"})
            EXPECT_NE(rig.mirel->areaDigest(area), empty) << area;
        std::size_t pointWrites = 0;
        for (const DizPacket& p : rig.sim->requests())
            pointWrites += p.header.id == DIZ_MSG_ID_APP_CUSTOM && (p.header.subId == Task::DIZ::kSubIdPoisSave ||
                                                                   p.header.subId == Task::DIZ::kSubIdEraseWaypoints);
        EXPECT_EQ(pointWrites, 0u);
        EXPECT_EQ(webPoints(rig.store), (std::set<std::string>{"Ferry pier", "Harbour view"}));
        EXPECT_EQ(rig.movePosts(), rig.exerciseTimes.size());

        rig.sim->clearFaults();
        rig.client.log.clear();
        EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(devicePoints(*rig.mirel), all);
        EXPECT_EQ(webPoints(rig.store), all);
        // The engine goes before the route resources its sync may still ask.
        rig.stopEngine();
    }
}

// The area list refused or listing no area at every read while the fault
// lasts: no area can be placed without it, so the areas alone are left out
// of the settings step. The settings record goes to the device with the
// web's change but with the rule the device holds, whose body lies in the
// apps area the save does not write; the points go to both sides; every
// area stays as the device holds it; the step says it did not do all its
// work. The sync after the fault writes the areas and the web's rule.
TEST(SyncMirelFullSync, AnAreaListThatDoesNotReadHoldsBackOnlyTheAreas)
{
    TestSupport::DizSimulator::Fault refused =
        TestSupport::DizSimulator::Fault::refusedOnce(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdGetBinaryAreas);
    refused.count = -1;
    // The whole message, its header without an area.
    TestSupport::DizSimulator::Fault none;
    none.id = DIZ_MSG_ID_APP_CUSTOM;
    none.subId = Task::DIZ::kSubIdGetBinaryAreas;
    none.count = -1;
    none.rewrite = [](const DizPacket&, const std::vector<uint8_t>& data) {
        return lastPieceOf(data, {'Z', 'B', 'E', 'M', '0', '1', '0', '2'});
    };
    const struct {
        const char* what;
        TestSupport::DizSimulator::Fault fault;
    } rows[] = {{"the list refused", refused}, {"a list of none", none}};
    const std::string empty = TestSupport::MirelFamilyScript::sha256({});
    const std::set<std::string> all = {"Ferry pier", "Harbour view", "Old mill"};
    const char* const areas[] = {"Waypoints", "Routes", "CustomModes", "Apps", "TrainingProgram"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        MirelSyncRig rig;
        TestSupport::RouteResources routes(rig.server);
        stockEveryArea(rig, routes);
        ptree settings;
        settings.put("zml.DeviceSettings.Name", "Trail watch");
        settings.put("zml.DeviceSettings.Volume", 2);
        settings.put("zml.DeviceSettings.Rules.Id", 7);
        rig.mirel->setSettings(settings);
        rig.mirel->markup().keepSettingsWrites();
        rig.store.changeOnWeb(kSerial, "Weight", 80);
        ASSERT_NO_FATAL_FAILURE(rig.start());
        ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
        ASSERT_EQ(rig.engine->downloadSgee(), 0);

        rig.sim->addFault(row.fault);
        const std::string n = std::to_string(rig.exerciseTimes.size());
        EXPECT_NE(rig.sync(), 0);
        const std::vector<std::string> steps = rig.steps();
        ASSERT_EQ(steps.size(), 4u) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 3),
                  (std::vector<std::string>{"0|0|0", "1|2|0", "2|0|" + n}))
            << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(settingsWrites(*rig.sim), 1u);
        const auto written = rig.mirel->markup().write(DIZ_MSG_ID_SETTINGS, DIZ_MSG_SUBID_SETTINGS_SAVE);
        ASSERT_TRUE(written.decoded);
        EXPECT_EQ(written.tree.get("zml.DeviceSettings.Personal.Weight", ""), "80");
        EXPECT_EQ(written.tree.get("zml.DeviceSettings.Rules.Id", ""), "7");
        EXPECT_EQ(written.tree.get_child("zml.DeviceSettings.Rules", ptree()).size(), 1u);
        EXPECT_EQ(written.tree.get("zml.DeviceSettings.Name", ""), "Trail watch");
        for (const char* area : areas)
            EXPECT_EQ(rig.mirel->areaDigest(area), empty) << area;
        EXPECT_EQ(devicePoints(*rig.mirel), all);
        EXPECT_EQ(webPoints(rig.store), all);
        EXPECT_EQ(rig.movePosts(), rig.exerciseTimes.size());

        rig.sim->clearFaults();
        rig.client.log.clear();
        EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(rig.steps().at(1), "1|0|0");
        for (const char* area : areas)
            EXPECT_NE(rig.mirel->areaDigest(area), empty) << area;
        const auto mended = rig.mirel->markup().write(DIZ_MSG_ID_SETTINGS, DIZ_MSG_SUBID_SETTINGS_SAVE);
        ASSERT_TRUE(mended.decoded);
        EXPECT_EQ(mended.tree.get("zml.DeviceSettings.Rules.Id", ""), "1001");
        EXPECT_EQ(mended.tree.get("zml.DeviceSettings.Personal.Weight", ""), "80");
        EXPECT_EQ(devicePoints(*rig.mirel), all);
        EXPECT_EQ(webPoints(rig.store), all);
        // The engine goes before the route resources its sync may still ask.
        rig.stopEngine();
    }
}

} // namespace
} // namespace tests_Sync_test_mirel_full_sync
