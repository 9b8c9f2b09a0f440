// A full device sync of a first-generation wrist computer end to end (see
// CorvaneSyncRig.h): the four steps with their results, every exercise stored
// as a ZML log and uploaded once, the device's settings and new waypoint on
// the web, the web's waypoint, route, custom modes, rule and satellite file
// on the device, its logs marked; a second sync uploads nothing and reads
// no log memory. The same for a "Corvane" on firmware 1.8.

#include "CorvaneSyncRig.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneDevice.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneRecords.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneRouteStore.h"
#include "Tarvo/SyncService/SatelliteFile.h"
#include "Tarvo/Tasks/DizTask.h"
#include "support/DizSilenceClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <thread>

namespace tests_Sync_test_corvane_full_sync {
using namespace CorvaneFullSyncTest;

namespace {

uint32_t u32(const std::vector<uint8_t>& b, std::size_t at)
{
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

std::string nameOf(const std::vector<uint8_t>& record)
{
    const char* text = reinterpret_cast<const char*>(record.data());
    return std::string(text, strnlen(text, 16));
}

// The satellite file the engine fetched.
std::vector<uint8_t> satelliteFile(const CorvaneSyncRig& rig)
{
    const std::string text = SyncTest::readFile(rig.data / "sgee.7d");
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The device connected and a satellite file fetched.
void connectWithSatelliteFile(CorvaneSyncRig& rig)
{
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    ASSERT_EQ(rig.engine->downloadSgee(), 0);
}

// Then a first sync whose four steps all succeed, with every exercise in the
// last two.
void firstSync(CorvaneSyncRig& rig)
{
    ASSERT_NO_FATAL_FAILURE(connectWithSatelliteFile(rig));
    const std::string n = std::to_string(rig.exerciseTimes.size());
    ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|" + n, "3|0|" + n}));
}

// The library: each exercise once, as a ZML document, uploaded.
void expectEveryExerciseStoredAndUploaded(CorvaneSyncRig& rig)
{
    const std::size_t exercises = rig.exerciseTimes.size();
    std::vector<std::string> times;
    for (const auto& [key, log] : rig.libraryLogs()) {
        if (key != "Log")
            continue;
        // A second log of one start time is keyed "<start>#2".
        const std::string time = log.get<std::string>("LogTime", "");
        times.push_back(time.substr(0, time.find('#')));
        const std::string zml = log.get<std::string>("ZmlFilename", "");
        EXPECT_FALSE(zml.empty());
        EXPECT_TRUE(fs::is_regular_file(rig.data / zml)) << zml;
        EXPECT_FALSE(log.get<std::string>("PVSyncTime", "").empty()) << time;
        EXPECT_EQ(log.get<int>("PVStatusCode", 0), 200);
        EXPECT_EQ(log.get<std::string>("PVSyncUser", ""), kEmail);
    }
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, rig.exerciseTimes);
    EXPECT_TRUE(rig.leftovers().empty());
    EXPECT_EQ(rig.movePosts(), exercises);
    EXPECT_EQ(rig.moves.heldCount(), exercises);
    EXPECT_EQ(rig.moves.heldStartTimes(),
              std::multiset<std::string>(rig.exerciseTimes.begin(), rig.exerciseTimes.end()));
}

// A second sync: nothing uploaded and none of the messages `reads` counts.
void expectSecondSyncReadsNothing(CorvaneSyncRig& rig, const std::function<std::size_t()>& reads)
{
    const std::size_t before = reads();
    rig.client.log.clear();
    ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|0", "3|0|0"}));
    EXPECT_EQ(rig.movePosts(), rig.exerciseTimes.size());
    EXPECT_EQ(reads(), before);
}

// A second sync over logs whose starts and headers do not tell them apart
// (two of one start, or a start the device made up): the walk over the
// headers cannot tell a new log from a stored one, so the log memory is
// read again; nothing is stored or sent again, and every step says OK.
void expectSecondSyncRereadsAndSendsNothing(CorvaneSyncRig& rig)
{
    const std::size_t reads = rig.requestsOf(23);
    const std::size_t stored = rig.libraryLogs().size();
    rig.client.log.clear();
    ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|0", "3|0|0"}));
    EXPECT_EQ(rig.movePosts(), rig.exerciseTimes.size());
    EXPECT_GT(rig.requestsOf(23), reads);
    EXPECT_EQ(rig.libraryLogs().size(), stored);
}

TEST(SyncCorvaneFullSync, LogsGoUpOnceAndTheWebContentReachesTheDevice)
{
    CorvaneSyncRig rig;
    ASSERT_NO_FATAL_FAILURE(firstSync(rig));

    ASSERT_NO_FATAL_FAILURE(expectEveryExerciseStoredAndUploaded(rig));

    // The web service: the device's settings record and its new waypoint.
    const json document = rig.store.document(kSerial);
    const std::string settings = document["Settings"].dump();
    EXPECT_NE(settings.find("1985"), std::string::npos) << settings;
    std::vector<std::string> webNames;
    for (const json& point : document["Waypoints"])
        webNames.push_back(point.value("Name", "-"));
    EXPECT_NE(std::find(webNames.begin(), webNames.end(), "Spring"), webNames.end());

    // The device: the web's waypoint, its own kept, the route store, custom
    // modes, the rule, the satellite file and the training program, each
    // image finalized; the logs marked synced.
    std::vector<std::string> deviceNames;
    for (const auto& record : rig.model->waypoints())
        deviceNames.push_back(nameOf(record));
    EXPECT_NE(std::find(deviceNames.begin(), deviceNames.end(), "Web hut"), deviceNames.end());
    EXPECT_NE(std::find(deviceNames.begin(), deviceNames.end(), "Spring"), deviceNames.end());
    EXPECT_EQ(rig.model->settingsWrites(), 1u);
    const std::vector<uint8_t> pmem = rig.family->pmem();
    EXPECT_EQ(u32(pmem, 270000), Vuduzudad::Corvane::RouteStore::kPlainFormat);
    EXPECT_EQ(u32(pmem, 270004), 1u);
    EXPECT_EQ(u32(pmem, 270008), 2u);
    std::set<uint32_t> finalized;
    for (const auto& f : rig.family->finalizeRequests())
        finalized.insert(u32(f, 0));
    // Route store, custom modes, rules, satellite file, training program.
    EXPECT_EQ(finalized, (std::set<uint32_t>{270000, 8192, 600000, 460000, 4096}));
    EXPECT_GE(rig.model->markLogsSyncedCount(), 1u);
    EXPECT_EQ(rig.identity->runTimeFlag(), kRunTimeFlag);

    // A second sync: nothing uploaded, no read of the log memory.
    ASSERT_NO_FATAL_FAILURE(expectSecondSyncReadsNothing(rig, [&rig] { return rig.requestsOf(23); }));
}

// The web service refuses the user's key (401 or 403) at a request in the
// middle of the sync, where the step can only fail: the end of the sync
// says that the key was refused, so the user is asked to sign in again. An
// ordinary failure says nothing of the kind, and the next sync, with the
// key taken again, says it no more.
TEST(SyncCorvaneFullSync, AKeyRefusedMidSyncIsToldAtItsEnd)
{
    const struct {
        const char* what;
        const char* method;
        std::string path;
        int status;
        const char* end;
    } cases[] = {
        {"move upload 401", "POST", "/moves/", 401, "2|3|0|1|0"},
        {"rule list 403", "GET", "/rules/userdevice/" + kSerial, 403, "2|3|0|1|0"},
        {"move upload 500", "POST", "/moves/", 500, "2|3|0|0|0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CorvaneSyncRig rig;
        ASSERT_NO_FATAL_FAILURE(connectWithSatelliteFile(rig));
        ASSERT_EQ(rig.exerciseTimes.size(), 3u);
        rig.server.setFault([&c](const TestSupport::RecordedRequest& r, std::size_t,
                                 const TestSupport::WebStandIn::RoutedAnswer& routed) {
            if (r.method == c.method && r.path == c.path)
                return TestSupport::StandInReply::text(c.status, "{}");
            return routed();
        });
        EXPECT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(rig.lastSyncEnd(), c.end);

        rig.server.setFault({});
        rig.client.log.clear();
        EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(rig.lastSyncEnd(), "0|0|0|0|0");
    }
}

// Two exercises of one start time, begun in one second or stamped alike by
// a device that lost its clock, are two moves: both are stored, both go up,
// the moves step says OK, and the next sync, which cannot tell them by their
// starts and headers, reads them again and sends neither.
TEST(SyncCorvaneFullSync, TwoExercisesOfOneStartAreTwoMovesOnTheWeb)
{
    const uint16_t starts[][3] = {{2016, 3, 1}, {2000, 1, 1}};
    for (const auto& start : starts) {
        SCOPED_TRACE(start[0]);
        CorvaneSyncRig rig;
        rig.family->setExercises(SyncTest::oneStartExercises(PMemTest::kHeader20, start, {8, 12}, rig.exerciseTimes));
        ASSERT_NO_FATAL_FAILURE(firstSync(rig));
        ASSERT_NO_FATAL_FAILURE(expectEveryExerciseStoredAndUploaded(rig));
        ASSERT_NO_FATAL_FAILURE(expectSecondSyncRereadsAndSendsNothing(rig));
    }
}

// A device that lost its clock makes up its starts (1980-01-01 08:00): a
// second exercise of that start with a header equal to the stored one's,
// byte for byte, and other samples, arriving at a later sync, is a log of
// its own. It is stored and goes up, the load says OK, and only then is the
// device told that its logs are synced.
TEST(SyncCorvaneFullSync, ATwinOfAStoredExerciseArrivingLaterIsStored)
{
    CorvaneSyncRig rig;
    const uint16_t start[3] = {1980, 1, 1};
    auto exercises = SyncTest::oneStartExercises(PMemTest::kHeader20, start, {20}, rig.exerciseTimes);
    rig.family->setExercises(exercises);
    ASSERT_NO_FATAL_FAILURE(firstSync(rig));
    const uint32_t marks = rig.model->markLogsSyncedCount();

    exercises.push_back(SyncTest::sampleTwin(exercises.front()));
    rig.family->setExercises(exercises);
    rig.exerciseTimes.push_back(rig.exerciseTimes.front());
    rig.client.log.clear();
    ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|1", "3|0|1"}));
    ASSERT_NO_FATAL_FAILURE(expectEveryExerciseStoredAndUploaded(rig));
    EXPECT_GT(rig.model->markLogsSyncedCount(), marks);
    ASSERT_NO_FATAL_FAILURE(expectSecondSyncRereadsAndSendsNothing(rig));
}

// A stored log has left the watch (its memory cleared), and a new log came
// with the start and header the walk over the headers finds stored: a start
// the watch made up after losing its time, its header alike byte for byte;
// or, with a library an earlier version wrote (no header keys), any stored
// start. The walk cannot tell the new log from the stored one, so the log
// memory is read: the new log is stored and goes up beside the old one, the
// load says OK, and only then is the watch told its logs are synced. On the
// first generation's 2.0 and its older firmware 1.8.
TEST(SyncCorvaneFullSync, ANewLogWithAGoneLogsStartAndHeaderIsRead)
{
    struct Row {
        const char* name;
        bool legacy;
        uint16_t start[3];
        bool earlierLibrary;
    };
    const Row rows[] = {
        {"2.0, a made-up start", false, {2000, 1, 1}, false},
        {"1.8, a made-up start", true, {2000, 1, 1}, false},
        {"2.0, an earlier version's library", false, {2016, 3, 1}, true},
        {"1.8, an earlier version's library", true, {2016, 3, 1}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CorvaneSetup setup;
        setup.legacy = row.legacy;
        CorvaneSyncRig rig(setup);
        std::vector<std::string> times;
        const auto logsOnWatch = [&](const std::vector<TestSupport::DravikFamilyScript::Exercise>& exercises) {
            rig.family->setExercises(exercises);
            if (row.legacy)
                rig.family->setExtFlash(TestSupport::DravikFamilyScript::fatImage(
                    kLegacyLogAreaSize, "CVPMEM.DAT",
                    rig.family->pmemPrefix(TestSupport::DravikFamilyScript::kLogAreaStart + 0x10000)));
        };
        const auto stored = SyncTest::oneStartExercises(PMemTest::kHeader20, row.start, {20}, times);
        logsOnWatch(stored);
        rig.exerciseTimes = times;
        ASSERT_NO_FATAL_FAILURE(firstSync(rig));
        if (row.earlierLibrary)
            for (const auto& [key, log] : rig.libraryLogs()) {
                ptree remove;
                remove.put("HeaderKey", "");
                ASSERT_TRUE(Tarvo::LogLibrary::appInstance().updateDeviceLogInfo(
                    kSerial, log.get<std::string>("LogTime", ""), ptree(), remove, true));
            }
        const uint32_t marks = rig.model->markLogsSyncedCount();

        // The new log: the same header and other samples, or with a
        // stored start, a header of its own.
        logsOnWatch({row.earlierLibrary ? SyncTest::oneStartExercises(PMemTest::kHeader20, row.start, {12}, times)[0]
                                        : SyncTest::sampleTwin(stored[0])});
        rig.exerciseTimes.push_back(rig.exerciseTimes.front());
        rig.client.log.clear();
        ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|1", "3|0|1"}));
        ASSERT_NO_FATAL_FAILURE(expectEveryExerciseStoredAndUploaded(rig));
        EXPECT_GT(rig.model->markLogsSyncedCount(), marks);
    }
}

// A device read on firmware 1.8 and then, with the same log memory, on 2.0,
// whose log definition reads the headers otherwise: its logs are the ones
// stored, whether the library kept their content keys or an earlier version
// wrote it without them. Neither the library nor the web gets any of them
// twice, and every step says OK.
TEST(SyncCorvaneFullSync, LogsReadOnAnotherFirmwareAreTheStoredOnes)
{
    for (const bool withoutKeys : {false, true}) {
        SCOPED_TRACE(withoutKeys ? "library written without content keys" : "library with content keys");
        CorvaneSetup setup;
        setup.legacy = true;
        CorvaneSyncRig rig(setup);
        ASSERT_NO_FATAL_FAILURE(firstSync(rig));
        ASSERT_NO_FATAL_FAILURE(expectEveryExerciseStoredAndUploaded(rig));
        if (withoutKeys) {
            for (const auto& [key, log] : rig.libraryLogs()) {
                ptree remove;
                remove.put("ContentKey", "");
                ASSERT_TRUE(Tarvo::LogLibrary::appInstance().updateDeviceLogInfo(
                    kSerial, log.get<std::string>("LogTime", ""), ptree(), remove, true));
            }
        }

        TestSupport::DizDeviceScript::Identity id = rig.deviceIdentity("Corvane", 2, 0, 3);
        id.hardware[0] = 'G';
        rig.identity->setIdentity(id);
        rig.model->setFirmwareVersion(2, 0);
        rig.sim->disconnect();
        ASSERT_TRUE(rig.replug()) << "the device was not lost";
        ASSERT_TRUE(rig.connected(2)) << SyncTest::readFile(rig.data / "vaskelapp.log");
        const auto device = rig.engine->getCurrentDevice();
        ASSERT_TRUE(device);
        int32_t major = 0, minor = 0, build = 0;
        ASSERT_TRUE(device->getSoftwareVersion(major, minor, build));
        ASSERT_EQ(major * 100 + minor, 200);
        ASSERT_NO_FATAL_FAILURE(expectSecondSyncReadsNothing(rig, [] { return std::size_t(0); }));
        ASSERT_NO_FATAL_FAILURE(expectEveryExerciseStoredAndUploaded(rig));
        for (const auto& [key, log] : rig.libraryLogs()) {
            EXPECT_FALSE(log.get<std::string>("ContentKey", "").empty());
        }
    }
}

std::vector<std::string> deviceWaypointNames(CorvaneSyncRig& rig)
{
    std::vector<std::string> names;
    for (const auto& record : rig.model->waypoints())
        names.push_back(nameOf(record));
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> webWaypointNames(CorvaneSyncRig& rig)
{
    std::vector<std::string> names;
    const json document = rig.store.document(kSerial);
    for (const json& point : document.value("Waypoints", json::array()))
        names.push_back(point.value("Name", "-"));
    std::sort(names.begin(), names.end());
    return names;
}

// The web's changes-only answers leave the points and the routes out. Not
// known, they are not empty: the device's new waypoint goes up, the web's
// waypoint and route come down, and the list a later answer carries erases
// nothing.
TEST(SyncCorvaneFullSync, ListsTheChangesLeaveOutAreNeitherLostNorEmptied)
{
    CorvaneSyncRig rig;
    rig.store.leaveListsOutOfChanges(true);
    ASSERT_NO_FATAL_FAILURE(firstSync(rig));
    EXPECT_EQ(webWaypointNames(rig), (std::vector<std::string>{"Spring", "Web hut"}));
    EXPECT_EQ(deviceWaypointNames(rig), (std::vector<std::string>{"A", "B", "Spring", "Web hut"}));
    EXPECT_EQ(u32(rig.family->pmem(), 270004), 1u) << "routes in the store";

    // A point added on the web; the next answer carries the whole list.
    rig.store.leaveListsOutOfChanges(false);
    json document = rig.store.document(kSerial);
    document["Waypoints"].push_back(
        {{"Name", "Lean-to"}, {"Latitude", 60.7}, {"Longitude", 25.7}, {"Type", 5}, {"CreationLocalTime", "2016-02-02T10:00:00"}});
    rig.store.registerDevice(kEmail, document);
    ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(webWaypointNames(rig), (std::vector<std::string>{"Lean-to", "Spring", "Web hut"}));
    EXPECT_EQ(deviceWaypointNames(rig), (std::vector<std::string>{"A", "B", "Lean-to", "Spring", "Web hut"}));
    EXPECT_EQ(u32(rig.family->pmem(), 270004), 1u);
}

// The routes' own whole fetch (behind the changes-only answers that left
// the lists out) comes without its list, or not at all, or their
// changes-only fetch before it does not come. A whole answer
// always names the routes, so neither is "no routes": the device keeps its
// route store and the waypoints beside it, the points and the settings
// still reach both sides, the step says it did not do all its work, and
// the next sync brings the routes.
TEST(SyncCorvaneFullSync, TheRoutesOwnFetchFailingLeavesOnlyTheRoutesOut)
{
    using TestSupport::StandInReply;
    const auto withoutRoutes = [](const StandInReply& whole) {
        json document = json::parse(whole.body);
        document.erase("RouteURIs");
        return StandInReply::text(whole.status, document.dump());
    };
    const auto unavailable = [](const StandInReply&) { return StandInReply::text(503, "{}"); };
    const struct {
        const char* what;
        std::function<StandInReply(const StandInReply&)> answer;
        // The routes' changes-only GET instead of their whole one.
        bool atChanges;
    } rows[] = {
        {"without RouteURIs", withoutRoutes, false},
        {"503", unavailable, false},
        {"503 to the routes' changes-only fetch", unavailable, true},
    };
    const std::string device = "/userdevices/" + kSerial;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::atomic<int> stage{0};
        CorvaneSyncRig rig;
        rig.store.leaveListsOutOfChanges(true);
        ASSERT_NO_FATAL_FAILURE(firstSync(rig));
        const std::vector<uint8_t> routeStore = rig.family->pmemRange(270000, 16384);
        ASSERT_EQ(u32(routeStore, 4), 1u) << "the route in the store";
        const std::vector<std::vector<uint8_t>> waypoints = rig.model->waypoints();
        const std::size_t settingsWrites = rig.model->settingsWrites();
        // The routes' fetch is the whole GET right behind the changes-only
        // GET that follows the points' PUT.
        rig.server.setFault([&](const TestSupport::RecordedRequest& request, std::size_t,
                                const TestSupport::WebStandIn::RoutedAnswer& routed) {
            if (request.path != device)
                return routed();
            const bool whole = request.queryValue("onlychangedsettings") != "true";
            if (request.method == "PUT")
                stage = 1;
            else if (request.method == "GET" && !whole && stage == 1 && row.atChanges) {
                stage = 3;
                return row.answer(routed());
            } else if (request.method == "GET" && !whole && stage == 1)
                stage = 2;
            else if (request.method == "GET" && whole && stage == 2) {
                stage = 3;
                return row.answer(routed());
            } else if (stage < 3)
                stage = 0;
            return routed();
        });

        rig.client.log.clear();
        EXPECT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(stage, 3);
        EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|2|0", "2|0|0", "3|0|0"}));
        EXPECT_EQ(rig.family->pmemRange(270000, 16384), routeStore) << "the route store as it was";
        EXPECT_EQ(rig.model->waypoints(), waypoints) << "the waypoint store as it was";
        EXPECT_EQ(rig.model->settingsWrites(), settingsWrites + 1);
        EXPECT_EQ(webWaypointNames(rig), (std::vector<std::string>{"Spring", "Web hut"}));

        rig.server.setFault(nullptr);
        rig.client.log.clear();
        ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(u32(rig.family->pmem(), 270004), 1u);
        EXPECT_EQ(deviceWaypointNames(rig), (std::vector<std::string>{"A", "B", "Spring", "Web hut"}));
    }
}

// The names of the points the web holds for the watch.
std::vector<std::string> webPointNames(const CorvaneSyncRig& rig)
{
    std::vector<std::string> names;
    for (const json& point : rig.store.document(kSerial).value("Waypoints", json::array()))
        names.push_back(point.value("Name", "-"));
    return names;
}

// The web takes a point made on the watch whose list it has nothing to add
// to (a watch it did not hold yet, registered by the sync; a record without
// points or routes), or takes it in a sync whose routes did not come (the
// watch keeps its own list): the watch loses the point's mark all the same.
// Kept, the mark would take the point to the web again at every sync, back
// over its deletion there.
TEST(SyncCorvaneFullSync, APointTheWebTookLosesItsMarkEvenWhenTheListStaysTheWatchs)
{
    struct Case {
        const char* what;
        std::function<void(CorvaneSyncRig&)> web;
        int firstResult;
        std::vector<std::string> webAfterFirst;
    };
    const Case cases[] = {
        {"a watch the web does not hold", [](CorvaneSyncRig& rig) { rig.store.forgetDevice(kSerial); }, 0,
         {"Spring"}},
        {"a record without points or routes",
         [](CorvaneSyncRig& rig) {
             json document = rig.store.document(kSerial);
             document["Waypoints"] = json::array();
             document["RouteURIs"] = "";
             rig.store.registerDevice(kEmail, document);
         },
         0, {"Spring"}},
        {"the routes not coming",
         [](CorvaneSyncRig& rig) {
             rig.server.setFault([](const TestSupport::RecordedRequest& request, std::size_t,
                                    const TestSupport::WebStandIn::RoutedAnswer& routed) {
                 if (request.target.rfind("/routes/", 0) == 0)
                     return TestSupport::StandInReply::text(503, "{}");
                 return routed();
             });
         },
         2, {"Web hut", "Spring"}},
    };
    for (const Case& c : cases) {
        for (const bool legacy : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (legacy ? ", firmware 1.8" : ", firmware 2.0"));
            CorvaneSetup setup;
            setup.legacy = legacy;
            CorvaneSyncRig rig(setup);
            c.web(rig);
            ASSERT_NO_FATAL_FAILURE(connectWithSatelliteFile(rig));
            const std::vector<uint8_t> routeStore = rig.family->pmemRange(270000, 16384);
            ASSERT_EQ(rig.sync(), c.firstResult) << SyncTest::readFile(rig.data / "vaskelapp.log");
            ASSERT_TRUE(rig.store.isRegistered(kSerial));
            EXPECT_EQ(webPointNames(rig), c.webAfterFirst);
            std::vector<std::vector<uint8_t>> held = rig.model->waypoints();
            ASSERT_EQ(held.size(), 1u);
            EXPECT_EQ(nameOf(held[0]), "Spring");
            EXPECT_EQ(held[0][Vuduzudad::Corvane::WaypointRecord::kFlags] & Vuduzudad::Corvane::WaypointRecord::kFlagNew, 0)
                << "the point the web took is still marked new";
            if (c.firstResult != 0)
                EXPECT_EQ(rig.family->pmemRange(270000, 16384), routeStore) << "the route store as it was";

            // Deleted on the web before the next sync, it stays deleted on
            // both sides.
            rig.server.setFault({});
            json document = rig.store.document(kSerial);
            json kept = json::array();
            for (const json& point : document["Waypoints"])
                if (point.value("Name", "") != "Spring")
                    kept.push_back(point);
            document["Waypoints"] = kept;
            rig.store.registerDevice(kEmail, document);
            ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
            const std::vector<std::string> onWeb = webPointNames(rig);
            EXPECT_EQ(std::count(onWeb.begin(), onWeb.end(), "Spring"), 0);
            for (const std::vector<uint8_t>& record : rig.model->waypoints())
                EXPECT_NE(nameOf(record), "Spring");
        }
    }
}

// The waypoint count answered as zero on the way, and the read of the first
// waypoint that checks it refused: a refusal reads the same as a device
// without waypoints gives, so it confirms nothing until the device says it
// again. The device's waypoints (its new one with its mark) and the web's
// stay as they are, the step says so, and the next sync takes the new one
// up; on every firmware of the family that keeps marks.
TEST(SyncCorvaneFullSync, AZeroWaypointCountTheDeviceDoesNotConfirmChangesNoWaypoint)
{
    struct Firmware {
        const char* name;
        bool legacy;
        uint8_t minor;
    };
    const Firmware firmwares[] = {{"2.0", false, 0}, {"1.8", true, 8}};
    TestSupport::DizSimulator::Fault zeroCount;
    zeroCount.id = DIZ_MSG_ID_APP_CUSTOM;
    zeroCount.subId = 2;
    zeroCount.count = 1;
    zeroCount.rewrite = [](const DizPacket&, const std::vector<uint8_t>& data) {
        return std::vector<uint8_t>(data.size(), 0);
    };
    for (const Firmware& firmware : firmwares) {
        SCOPED_TRACE(firmware.name);
        CorvaneSetup setup;
        setup.legacy = firmware.legacy;
        if (firmware.legacy)
            setup.minor = firmware.minor;
        CorvaneSyncRig rig(setup);
        ASSERT_NO_FATAL_FAILURE(connectWithSatelliteFile(rig));
        const std::vector<std::vector<uint8_t>> waypoints = rig.model->waypoints();
        rig.sim->addFault(zeroCount);
        rig.sim->addFault(TestSupport::DizSimulator::Fault::refusedOnce(DIZ_MSG_ID_APP_CUSTOM, 3));

        EXPECT_NE(rig.sync(), 0);
        EXPECT_EQ(rig.steps().at(1), "1|2|0");
        EXPECT_EQ(rig.model->waypoints(), waypoints) << "the waypoint store and its marks as they were";
        EXPECT_EQ(webWaypointNames(rig), (std::vector<std::string>{"Web hut"}));

        rig.client.log.clear();
        ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(webWaypointNames(rig), (std::vector<std::string>{"Spring", "Web hut"}));
        EXPECT_EQ(deviceWaypointNames(rig), (std::vector<std::string>{"A", "B", "Spring", "Web hut"}));
    }
}

// One download of the settings step fails: a rule a custom mode names, the
// planned moves (or a planned move comes without what the image needs), the
// member record or the device's rule list. What it feeds stays as the device
// holds it; the rest of the settings step reaches both sides (the device's
// new waypoint goes up, the web's waypoint and route come down, the other
// images are written); the step says it did not do all its work, and the
// moves and satellite steps run.
TEST(SyncCorvaneFullSync, AFailingDownloadHoldsBackOnlyWhatItFeeds)
{
    const std::string& plans = SyncTest::kPlansPath;
    const auto member = std::filesystem::path(TARVO_SOURCE_DIR) / "tests/support/data/pathova/members_private.json";
    const TestSupport::StandInReply unanswered = SyncTest::unanswered();
    const auto answer = [](const std::string& body) { return TestSupport::StandInReply::text(200, body); };
    const json plan = {{"PlannedMoveID", 11}, {"Date", Util::DateStringByMonth(0, true)},
                       {"Intensity", "Hard"}, {"ActivityID", 3}, {"Duration", 2700}};
    const auto withoutMember = [&](const char* name) {
        json changed = plan;
        changed.erase(name);
        return answer(json::array({changed}).dump());
    };
    const auto withPlan = [&](const char* name, const char* value) {
        json changed = plan;
        changed[name] = value;
        return answer(json::array({changed}).dump());
    };
    // Route store, satellite file; custom modes, rules, training program.
    const std::set<uint32_t> always = {270000, 460000};
    const std::set<uint32_t> modes = {600000, 8192};
    const std::set<uint32_t> program = {4096};
    struct Row {
        std::string name;
        std::string path;
        TestSupport::StandInReply reply;
        std::vector<std::set<uint32_t>> written;
    };
    const Row rows[] = {
        {"a rule gone", "/rules/1002", TestSupport::StandInReply::text(404, "{}"), {program}},
        {"a rule 500", "/rules/1001", TestSupport::StandInReply::text(500, "{}"), {program}},
        {"a rule cut", "/rules/1002", answer("{\"RuleID\":10"), {program}},
        {"a rule null", "/rules/1001", answer("null"), {program}},
        {"plans 503", plans, TestSupport::StandInReply::text(503, "{}"), {modes}},
        {"plans unanswered", plans, unanswered, {modes}},
        {"plans an object", plans, answer("{\"Error\":\"busy\"}"), {modes}},
        // The plans would have no heart-rate zones beside them.
        {"member 404", "/members/private", TestSupport::StandInReply::text(404, "{}"), {modes}},
        {"member empty", "/members/private", answer(""), {modes}},
        // A planned move without what the image needs, or with a date that
        // does not read, is no plan to write.
        {"plans without a date", plans, withoutMember("Date"), {modes}},
        {"plans without an intensity", plans, withoutMember("Intensity"), {modes}},
        {"plans without an activity", plans, withoutMember("ActivityID"), {modes}},
        {"plans without a duration", plans, withoutMember("Duration"), {modes}},
        {"plans without an id", plans, withoutMember("PlannedMoveID"), {modes}},
        {"plans with a date that does not read", plans, withPlan("Date", "next Tuesday"), {modes}},
        // The device's rules and the custom modes' go together.
        {"rule list 503", "/rules/userdevice/" + kSerial, TestSupport::StandInReply::text(503, "{}"), {program}},
        {"rule list an object", "/rules/userdevice/" + kSerial, answer("{}"), {program}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CorvaneSyncRig rig;
        rig.store.setPlans(rig.account.email, json::array({plan}));
        rig.store.setMember(rig.account.email, json::parse(SyncTest::readFile(member)));
        rig.store.scriptPath("GET", row.path, row.reply);
        ASSERT_NO_FATAL_FAILURE(connectWithSatelliteFile(rig));
        const std::string n = std::to_string(rig.exerciseTimes.size());
        EXPECT_EQ(rig.sync(), 2);
        EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|2|0", "2|0|" + n, "3|0|" + n}));
        EXPECT_EQ(webWaypointNames(rig), (std::vector<std::string>{"Spring", "Web hut"}));
        EXPECT_EQ(deviceWaypointNames(rig), (std::vector<std::string>{"A", "B", "Spring", "Web hut"}));
        EXPECT_EQ(rig.model->settingsWrites(), 1u);
        std::set<uint32_t> finalized;
        for (const auto& f : rig.family->finalizeRequests())
            finalized.insert(u32(f, 0));
        std::set<uint32_t> expected = always;
        for (const auto& part : row.written)
            expected.insert(part.begin(), part.end());
        EXPECT_EQ(finalized, expected);
    }
}

// A route answer that fails, at the path it is given for.
struct RouteFault {
    const char* what;
    std::string path;
    TestSupport::StandInReply reply;
};

// A route that does not come, or comes without what makes it a route. The
// route's own waypoints share the store with the points, so the device keeps
// both stores as it holds them (records and marks alike); the settings,
// custom modes, rules and plan reach the device all the same; the step says
// it did not do all its work, and the next sync writes the whole store.
TEST(SyncCorvaneFullSync, ARouteThatDoesNotComeLeavesTheDevicesRoutesAsTheyAre)
{
    using TestSupport::StandInReply;
    const json ridge = {{"Name", "Ridge"}, {"Distance", 2400}, {"RoutePointsURI", "/routes/p/1"}};
    const auto without = [&](const char* member) {
        json document = ridge;
        document.erase(member);
        return StandInReply::text(200, document.dump());
    };
    const std::vector<RouteFault> rows = {
        {"route 500", "/routes/1", StandInReply::text(500, "{}")},
        {"route without its name", "/routes/1", without("Name")},
        {"route without its length", "/routes/1", without("Distance")},
        {"points without their list", "/routes/p/1", StandInReply::text(200, "{}")},
        {"points cut", "/routes/p/1", StandInReply::text(200, "{\"CompressedRoutePoints\":\"H4sI")},
    };
    for (const RouteFault& row : rows) {
        SCOPED_TRACE(row.what);
        CorvaneSyncRig rig;
        ASSERT_NO_FATAL_FAILURE(firstSync(rig));
        const std::vector<uint8_t> routeStore = rig.family->pmemRange(270000, 16384);
        ASSERT_EQ(u32(routeStore, 4), 1u) << "the route in the store";
        const std::vector<std::vector<uint8_t>> waypoints = rig.model->waypoints();
        // A point added on the web, and the route's fault.
        json document = rig.store.document(kSerial);
        document["Waypoints"].push_back({{"Name", "Lean-to"},
                                         {"Latitude", 60.7},
                                         {"Longitude", 25.7},
                                         {"Type", 5},
                                         {"CreationLocalTime", "2016-02-02T10:00:00"}});
        rig.store.registerDevice(kEmail, document);
        rig.routes.script(row.path, row.reply);
        const std::size_t settingsWrites = rig.model->settingsWrites();

        rig.client.log.clear();
        EXPECT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|2|0", "2|0|0", "3|0|0"}));
        EXPECT_EQ(rig.model->waypoints(), waypoints) << "the waypoint store as it was";
        EXPECT_EQ(rig.family->pmemRange(270000, 16384), routeStore) << "the route store as it was";
        EXPECT_EQ(rig.model->settingsWrites(), settingsWrites + 1);

        rig.client.log.clear();
        ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(deviceWaypointNames(rig), (std::vector<std::string>{"A", "B", "Lean-to", "Spring", "Web hut"}));
        EXPECT_EQ(u32(rig.family->pmem(), 270004), 1u);
    }
}

// The same on a device's first sync, on every firmware of the family: the
// device holds no route (its route memory blank) and a point of its own,
// marked new. The point goes up; the device keeps its own waypoints, the
// point's mark settled now that the web holds it, and no empty route store
// is written over the blank memory; the next sync brings the web's point
// and route.
TEST(SyncCorvaneFullSync, ARouteThatDoesNotComeOnTheFirstSyncLeavesBothStoresAsTheyAre)
{
    using TestSupport::StandInReply;
    struct Firmware {
        const char* name;
        bool legacy;
        uint8_t minor;
    };
    const Firmware firmwares[] = {{"2.0", false, 0}, {"1.8", true, 8}, {"1.5", true, 5}};
    const std::vector<RouteFault> faults = {
        {"route 404", "/routes/1", StandInReply::text(404, "{}")},
        {"points unanswered", "/routes/p/1", SyncTest::unanswered()},
    };
    for (const Firmware& firmware : firmwares) {
        for (const RouteFault& fault : faults) {
            SCOPED_TRACE(std::string(firmware.name) + ", " + fault.what);
            CorvaneSetup setup;
            setup.legacy = firmware.legacy;
            if (firmware.legacy)
                setup.minor = firmware.minor;
            CorvaneSyncRig rig(setup);
            rig.routes.script(fault.path, fault.reply);
            ASSERT_NO_FATAL_FAILURE(connectWithSatelliteFile(rig));
            std::vector<std::vector<uint8_t>> waypoints;
            using Record = Vuduzudad::Corvane::WaypointRecord;
            for (std::vector<uint8_t> record : rig.model->waypoints()) {
                if (record[Record::kFlags] & Record::kFlagDelete)
                    continue;
                record[Record::kFlags] = uint8_t(record[Record::kFlags] & ~Record::kFlagNew);
                waypoints.push_back(record);
            }
            const std::vector<uint8_t> routeMemory = rig.family->pmemRange(270000, 16384);
            const std::string n = std::to_string(rig.exerciseTimes.size());

            EXPECT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
            EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|2|0", "2|0|" + n, "3|0|" + n}));
            EXPECT_EQ(webWaypointNames(rig), (std::vector<std::string>{"Spring", "Web hut"}));
            EXPECT_EQ(rig.model->waypoints(), waypoints) << "the waypoint store as it was, the web's marks settled";
            EXPECT_EQ(rig.family->pmemRange(270000, 16384), routeMemory) << "the route memory as it was";

            rig.client.log.clear();
            ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
            EXPECT_EQ(webWaypointNames(rig), (std::vector<std::string>{"Spring", "Web hut"}));
            EXPECT_EQ(deviceWaypointNames(rig), (std::vector<std::string>{"A", "B", "Spring", "Web hut"}));
        }
    }
}

// Firmware 1.8 through the shipped "Corvane" entries: the 1.8 class reads
// the logs from the external flash's "CVPMEM.DAT"; the 70-byte settings
// record, the custom-mode image (validated) and the satellite file
// (activated) reach the device through the firmware's own commands, no rule
// is written; a second sync reads no external flash.
TEST(SyncCorvaneFullSync, Firmware1_8LogsGoUpOnceAndTheWebContentReachesTheDevice)
{
    CorvaneSetup setup;
    setup.legacy = true;
    CorvaneSyncRig rig(setup);
    const auto extFlashReads = [&rig] {
        std::size_t n = 0;
        for (const DizPacket& p : rig.sim->requests())
            n += p.header.id == DIZ_MSG_ID_EXT_FLASH;
        return n;
    };
    ASSERT_NO_FATAL_FAILURE(firstSync(rig));
    EXPECT_GT(extFlashReads(), 0u);
    ASSERT_NO_FATAL_FAILURE(expectEveryExerciseStoredAndUploaded(rig));

    const json document = rig.store.document(kSerial);
    EXPECT_NE(document["Settings"].dump().find("1985"), std::string::npos) << document["Settings"].dump();
    bool spring = false;
    for (const json& point : document["Waypoints"])
        spring = spring || point.value("Name", "") == "Spring";
    EXPECT_TRUE(spring);

    // The record written once (70 bytes, its weight kept), the custom modes
    // and the satellite file through the firmware's commands, the route
    // store as the current class writes it, no rule store.
    EXPECT_EQ(rig.model->settingsWrites(), 1u);
    const std::vector<uint8_t> settings = rig.model->settings();
    ASSERT_EQ(settings.size(), 70u);
    EXPECT_EQ(settings[31] | (settings[32] << 8), 7000);
    EXPECT_FALSE(rig.model->customModeImage().empty());
    EXPECT_TRUE(rig.model->customModesValidated());
    EXPECT_FALSE(rig.model->sgeeImage().empty());
    EXPECT_TRUE(rig.model->sgeeActivated());
    std::set<uint32_t> finalized;
    for (const auto& f : rig.family->finalizeRequests())
        finalized.insert(u32(f, 0));
    EXPECT_EQ(finalized, (std::set<uint32_t>{270000}));
    EXPECT_EQ(u32(rig.family->pmem(), 270000), Vuduzudad::Corvane::RouteStore::kPlainFormat);

    ASSERT_NO_FATAL_FAILURE(expectSecondSyncReadsNothing(rig, extFlashReads));
}

// A satellite file whose write the device refuses part way is not left cut
// on the device: the device still answers, so the file goes once more,
// whole, and the step did its work.
TEST(SyncCorvaneFullSync, ASatelliteFileRefusedPartWayGoesOnceMoreWhole)
{
    CorvaneSyncRig rig;
    rig.family->setRawWriteFault([refused = false](uint32_t address, uint32_t) mutable {
        const bool secondPiece = address > CorvaneDevice::kSgeeAddress && address < CorvaneDevice::kSgeeAddress + 65536;
        if (refused || !secondPiece)
            return false;
        refused = true;
        return true;
    });
    ASSERT_NO_FATAL_FAILURE(firstSync(rig));
    const std::vector<uint8_t> file = satelliteFile(rig);
    ASSERT_FALSE(file.empty());
    const std::vector<uint8_t> image = Tarvo::SatelliteFile::deviceImage(file);
    EXPECT_EQ(rig.family->pmemRange(CorvaneDevice::kSgeeAddress, uint32_t(image.size())), image);
    std::size_t finalized = 0;
    for (const auto& f : rig.family->finalizeRequests())
        finalized += u32(f, 0) == CorvaneDevice::kSgeeAddress;
    EXPECT_EQ(finalized, 1u);
}

// A satellite step that did not get the file onto the device fails the
// sync, whatever kept it from its work, when the device is not lost: the
// write refused both times it goes, or the file missing and its download
// failing. The next sync, with the fault gone, writes the file and is OK.
TEST(SyncCorvaneFullSync, ASatelliteStepThatDidNotDoItsWorkFailsTheSync)
{
    const std::string n = std::to_string(CorvaneSetup().exercises);
    const struct {
        const char* what;
        bool download;
    } cases[] = {
        {"the write refused", false},
        {"the download failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CorvaneSyncRig rig;
        // The file is a few kilobytes; the rule store lies within the area's
        // largest extent.
        const auto inSatelliteArea = [](uint32_t address, uint32_t) {
            return address >= CorvaneDevice::kSgeeAddress && address < CorvaneDevice::kSgeeAddress + 65536;
        };
        std::atomic<bool> refuse{!c.download};
        rig.family->setRawWriteFault(
            [&refuse, inSatelliteArea](uint32_t address, uint32_t length) {
                return refuse.load() && inSatelliteArea(address, length);
            });
        using File = TestSupport::SatelliteResources::File;
        if (c.download) {
            // The service thread's own download at the engine's start fails
            // first, so that the file is not there when the sync needs it.
            rig.satellite.script(File::Gps, TestSupport::StandInReply::text(500, ""));
            ASSERT_NO_FATAL_FAILURE(rig.start());
            ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (rig.satellite.requests(File::Gps) == 0 && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(rig.satellite.requests(File::Gps), 1u);
            ASSERT_FALSE(fs::exists(rig.data / "sgee.7d"));
            rig.satellite.script(File::Gps, TestSupport::StandInReply::text(500, ""));
        } else {
            ASSERT_NO_FATAL_FAILURE(connectWithSatelliteFile(rig));
        }

        EXPECT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|" + n, "3|2|" + n}));
        std::string sgeeSynced;
        Tarvo::LogLibrary::appInstance().getLastSyncStatus(kSerial, Tarvo::LogLibrary::SYNC_GROUP_SGEE, true,
                                                           sgeeSynced);
        EXPECT_TRUE(sgeeSynced.empty()) << sgeeSynced;

        refuse = false;
        rig.client.log.clear();
        EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|0", "3|0|0"}));
        const std::vector<uint8_t> image = Tarvo::SatelliteFile::deviceImage(satelliteFile(rig));
        ASSERT_GT(image.size(), 4u);
        EXPECT_EQ(rig.family->pmemRange(CorvaneDevice::kSgeeAddress, uint32_t(image.size())), image);
    }
}

// The offset of the first byte in which two memories differ, or -1.
long firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return at.first == a.end() && at.second == b.end() ? -1 : long(at.first - a.begin());
}

// The custom-mode image has no count and no end mark: the device reads it up
// to the erased memory behind it. Fewer modes after more (a group hidden
// again on the web) leave nothing of the longer image behind the shorter:
// the area is as a device that only ever got the shorter one holds it.
TEST(SyncCorvaneFullSync, FewerCustomModesLeaveNothingOfTheLongerImage)
{
    const json modes = CorvaneSyncRig::pathovaFixture("custom_modes.json");
    json allShown = modes["CustomModeGroups"];
    for (json& group : allShown)
        group["IsVisible"] = true;
    const auto area = [](CorvaneSyncRig& rig) {
        return rig.family->pmemRange(CorvaneDevice::kCustomModeAddress, CorvaneDevice::kMaxCustomModeLength);
    };
    std::vector<uint8_t> onlyShorter;
    {
        CorvaneSyncRig rig;
        ASSERT_NO_FATAL_FAILURE(firstSync(rig));
        onlyShorter = area(rig);
    }
    CorvaneSyncRig rig;
    rig.store.setCustomModes(kSerial, allShown, modes["CustomModes"]);
    ASSERT_NO_FATAL_FAILURE(firstSync(rig));
    const std::vector<uint8_t> longer = area(rig);
    ASSERT_NE(longer, onlyShorter);

    rig.store.setCustomModes(kSerial, modes["CustomModeGroups"], modes["CustomModes"]);
    ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(area(rig), onlyShorter);
}

// An image in the log memory whose write the device refuses part way (a
// piece after the first, or the only one) is not left part written: the
// device still answers, so the whole image goes once more and the step did
// its work. Refused in the second write too, the step says it failed and
// the next sync writes the image whole.
TEST(SyncCorvaneFullSync, AnImageRefusedPartWayGoesOnceMoreWhole)
{
    const struct {
        const char* what;
        uint32_t start;
        uint32_t end;
        // The piece at the image's start is refused, else one after it.
        bool firstPiece;
    } images[] = {
        {"custom modes", CorvaneDevice::kCustomModeAddress,
         CorvaneDevice::kCustomModeAddress + CorvaneDevice::kMaxCustomModeLength, false},
        {"route store", Vuduzudad::Corvane::RouteStore::kAddress,
         Vuduzudad::Corvane::RouteStore::kAddress + Vuduzudad::Corvane::RouteStore::kSize, false},
        {"rule store", 600000, 600001, true},
    };
    std::vector<uint8_t> clean;
    {
        CorvaneSyncRig rig;
        ASSERT_NO_FATAL_FAILURE(firstSync(rig));
        clean = rig.family->pmem();
    }
    const std::string n = std::to_string(CorvaneSetup().exercises);
    for (const auto& image : images) {
        for (int refusals : {1, 2}) {
            SCOPED_TRACE(std::string(image.what) + ", refused " + std::to_string(refusals) + " time(s)");
            CorvaneSyncRig rig;
            rig.family->setRawWriteFault([image, left = refusals](uint32_t address, uint32_t) mutable {
                const bool hit = image.firstPiece ? address == image.start
                                                  : address > image.start && address < image.end;
                if (!hit || left == 0)
                    return false;
                --left;
                return true;
            });
            ASSERT_NO_FATAL_FAILURE(connectWithSatelliteFile(rig));
            const int first = rig.sync();
            if (refusals == 1) {
                EXPECT_EQ(first, 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
                EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|" + n, "3|0|" + n}));
                EXPECT_EQ(firstDifference(rig.family->pmem(), clean), -1);
                continue;
            }
            EXPECT_EQ(first, 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
            ASSERT_FALSE(rig.steps().empty());
            EXPECT_NE(rig.steps()[1].rfind("1|0|", 0), 0u) << rig.steps()[1];
            rig.client.log.clear();
            EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
            EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|0", "3|0|0"}));
            EXPECT_EQ(firstDifference(rig.family->pmem(), clean), -1);
        }
    }
}

// A device gone while its settings are saved ends the sync as a lost device,
// whatever write it went at, and the next sync after it comes back writes
// everything whole: the current firmware at the rule store's finalize, 1.8
// at the custom modes' validation.
TEST(SyncCorvaneFullSync, ADeviceLostWhileSavingEndsTheSyncAsLost)
{
    const struct {
        const char* what;
        bool legacy;
        std::function<void(CorvaneSyncRig&)> unplug;
    } rows[] = {
        {"rule store", false,
         [](CorvaneSyncRig& rig) {
             TestSupport::DizSimulator* sim = rig.sim.get();
             rig.family->setRawWriteFault([sim, unplugged = false](uint32_t address, uint32_t) mutable {
                 if (address == 600000 && !unplugged)
                     sim->setDisconnectAfter(1);
                 unplugged = unplugged || address == 600000;
                 return false;
             });
         }},
        {"1.8 custom modes", true,
         [](CorvaneSyncRig& rig) {
             // The image goes in one piece; the link goes at the next message.
             TestSupport::DizSimulator* sim = rig.sim.get();
             TestSupport::DizSimulator::Fault unplug;
             unplug.id = DIZ_MSG_ID_APP_CUSTOM;
             unplug.subId = 16;
             unplug.count = 1;
             unplug.rewrite = [sim](const DizPacket&, const std::vector<uint8_t>& data) {
                 sim->setDisconnectAfter(1);
                 return data;
             };
             rig.sim->addFault(unplug);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CorvaneSetup setup;
        setup.legacy = row.legacy;
        CorvaneSyncRig rig(setup);
        ASSERT_NO_FATAL_FAILURE(connectWithSatelliteFile(rig));
        row.unplug(rig);
        EXPECT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|4|0"}));

        ASSERT_TRUE(rig.replug()) << "the device was not lost";
        ASSERT_TRUE(rig.connected(2)) << SyncTest::readFile(rig.data / "vaskelapp.log");
        rig.client.log.clear();
        const std::string n = std::to_string(rig.exerciseTimes.size());
        EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|" + n, "3|0|" + n}));
        if (row.legacy) {
            EXPECT_TRUE(rig.model->customModesValidated());
        }
    }
}

// Firmware 1.8 refuses the custom modes' validation and the first piece of
// the satellite file once. The custom modes it never checked are erased and
// the settings step fails; the satellite file goes once more, whole, and is
// activated; the next sync writes the custom modes whole.
TEST(SyncCorvaneFullSync, Firmware1_8RefusalsLeaveNoImageHalfDone)
{
    CorvaneSetup setup;
    setup.legacy = true;
    CorvaneSyncRig rig(setup);
    ASSERT_NO_FATAL_FAILURE(connectWithSatelliteFile(rig));
    rig.sim->addFault(TestSupport::DizSimulator::Fault::refusedOnce(DIZ_MSG_ID_APP_CUSTOM, 17));
    rig.sim->addFault(TestSupport::DizSimulator::Fault::refusedOnce(DIZ_MSG_ID_APP_CUSTOM, 18));
    const std::string n = std::to_string(rig.exerciseTimes.size());
    EXPECT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|2|0", "2|0|" + n, "3|0|" + n}));
    EXPECT_TRUE(rig.model->customModeImage().empty());
    EXPECT_FALSE(rig.model->customModesValidated());
    const std::vector<uint8_t> file = satelliteFile(rig);
    EXPECT_EQ(rig.model->sgeeImage(), Tarvo::SatelliteFile::deviceImage(file));
    EXPECT_TRUE(rig.model->sgeeActivated());

    rig.client.log.clear();
    EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|0|0", "2|0|0", "3|0|0"}));
    EXPECT_FALSE(rig.model->customModeImage().empty());
    EXPECT_TRUE(rig.model->customModesValidated());
}

// A waypoint the device will not give keeps the device's store from every
// save, at every sync while it lasts: the settings step fails each time, but
// the exercises still go up once and the satellite file still goes down.
TEST(SyncCorvaneFullSync, AWaypointThatWillNotReadFailsOnlyTheSettingsStep)
{
    CorvaneSyncRig rig;
    rig.model->setFailingWaypointReads({0});
    ASSERT_NO_FATAL_FAILURE(connectWithSatelliteFile(rig));
    const std::string n = std::to_string(rig.exerciseTimes.size());

    EXPECT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|2|0", "2|0|" + n, "3|0|" + n}));
    ASSERT_NO_FATAL_FAILURE(expectEveryExerciseStoredAndUploaded(rig));
    // The satellite file's image was finalized on the device.
    std::set<uint32_t> finalized;
    for (const auto& f : rig.family->finalizeRequests())
        finalized.insert(u32(f, 0));
    EXPECT_EQ(finalized.count(460000), 1u);
    EXPECT_EQ(rig.model->waypointErases(), 0u);
    EXPECT_EQ(rig.model->waypoints().size(), 1u);

    rig.client.log.clear();
    EXPECT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|2|0", "2|0|0", "3|0|0"}));
    EXPECT_EQ(rig.movePosts(), rig.exerciseTimes.size());
}

// The waypoint count refused at every try while the fault lasts: only the
// waypoints are left out of the settings step. The settings record, the
// route store, the custom modes, rules and training program reach the device
// as in a clean sync, while the device's waypoint store (its new waypoint
// with its mark) and the web's waypoints stay as they are; the step says it
// did not do all its work. The sync after the fault takes the new waypoint
// up and brings the web's down.
TEST(SyncCorvaneFullSync, AWaypointCountRefusedAtEveryTryHoldsBackOnlyTheWaypoints)
{
    const json plan = {{"PlannedMoveID", 11}, {"Date", Util::DateStringByMonth(0, true)},
                       {"Intensity", "Hard"}, {"ActivityID", 3}, {"Duration", 2700}};
    const auto member = std::filesystem::path(TARVO_SOURCE_DIR) / "tests/support/data/pathova/members_private.json";
    CorvaneSyncRig rig;
    rig.store.setPlans(rig.account.email, json::array({plan}));
    rig.store.setMember(rig.account.email, json::parse(SyncTest::readFile(member)));
    ASSERT_NO_FATAL_FAILURE(connectWithSatelliteFile(rig));
    const std::vector<std::vector<uint8_t>> waypoints = rig.model->waypoints();
    TestSupport::DizSimulator::Fault refused = TestSupport::DizSimulator::Fault::refusedOnce(DIZ_MSG_ID_APP_CUSTOM, 2);
    refused.count = -1;
    rig.sim->addFault(refused);
    const std::string n = std::to_string(rig.exerciseTimes.size());

    EXPECT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|2|0", "2|0|" + n, "3|0|" + n}));
    EXPECT_EQ(rig.model->settingsWrites(), 1u);
    // Route store and satellite file; custom modes and rules; training program.
    std::set<uint32_t> finalized;
    for (const auto& f : rig.family->finalizeRequests())
        finalized.insert(u32(f, 0));
    EXPECT_EQ(finalized, (std::set<uint32_t>{270000, 460000, 600000, 8192, 4096}));
    EXPECT_EQ(rig.model->waypointErases(), 0u);
    EXPECT_EQ(rig.model->waypoints(), waypoints) << "the waypoint store and its marks as they were";
    EXPECT_EQ(webWaypointNames(rig), (std::vector<std::string>{"Web hut"}));

    rig.sim->clearFaults();
    rig.client.log.clear();
    ASSERT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    EXPECT_EQ(webWaypointNames(rig), (std::vector<std::string>{"Spring", "Web hut"}));
    EXPECT_EQ(deviceWaypointNames(rig), (std::vector<std::string>{"A", "B", "Spring", "Web hut"}));
}

// A firmware update whose backup read missed one of the device's waypoints
// replaces no backup: the one stored before, with every waypoint, stays
// (each forced run ends after its backup, no image being on offer).
TEST(SyncCorvaneFullSync, AFirmwareBackupIsNotReplacedByAReadThatMissedAWaypoint)
{
    CorvaneSyncRig rig;
    rig.model->setWaypoints({newDeviceWaypoint(), newDeviceWaypoint("Cabin")});
    // The first generation keeps no markup: it describes none (an empty
    // descriptor message in one last piece), so the backup's markup reads
    // end at once.
    rig.sim->setReply(18, 2, {0, 0, 0, 0, 1, 0});
    ASSERT_NO_FATAL_FAILURE(rig.start());
    ASSERT_TRUE(rig.connected()) << SyncTest::readFile(rig.data / "vaskelapp.log");
    rig.engine->updateFirmware(true);
    const fs::path backup = rig.data / ("firmware_device_settings_" + kSerial + ".xml");
    ASSERT_TRUE(fs::exists(backup)) << SyncTest::readFile(rig.data / "vaskelapp.log");
    const std::string kept = SyncTest::readFile(backup);
    ASSERT_NE(kept.find("Cabin"), std::string::npos);

    rig.model->setFailingWaypointReads({1});
    SyncTest::LogRecorder log;
    rig.engine->updateFirmware(true);
    EXPECT_TRUE(SyncTest::LogRecorder::contains("firmwareUpdate: the settings read from " + kSerial +
                                                " are incomplete"));
    EXPECT_EQ(SyncTest::readFile(backup), kept);
}

// A firmware update whose restore failed leaves its backup waiting (the
// update ends 9, or 7 with the restore failed, and a sync after it meets a
// device that refuses its settings record once more). The update left the
// firmware's weight of 60 kg and no waypoints; the user then sets 75 kg on
// the watch and makes a waypoint. The next sync reads the device first: the
// weight and the waypoint stay and reach the web, the backup gives back the
// waypoints it held. On each older firmware of the first generation.
TEST(SyncCorvaneFullSync, AWaitingFirmwareBackupKeepsWhatTheUserMadeOnTheWatch)
{
    const std::pair<uint8_t, uint8_t> versions[] = {{2, 0}, {1, 8}, {1, 5}};
    for (const auto& [major, minor] : versions) {
        SCOPED_TRACE(std::to_string(major) + "." + std::to_string(minor));
        CorvaneSetup setup;
        setup.legacy = true;
        setup.major = major;
        setup.minor = minor;
        setup.exercises = 1;
        CorvaneSyncRig rig(setup);
        // No markup: the backup's markup reads end at once.
        rig.sim->setReply(18, 2, {0, 0, 0, 0, 1, 0});
        const std::vector<uint8_t> made = rig.model->settings();
        const std::size_t weightAt = made.size() == 69 ? 30 : made.size() == 70 ? 31 : 48;
        auto withWeight = [&](uint16_t hundredths) {
            std::vector<uint8_t> record = made;
            record[weightAt] = uint8_t(hundredths);
            record[weightAt + 1] = uint8_t(hundredths >> 8);
            return record;
        };
        ASSERT_NO_FATAL_FAILURE(firstSync(rig));
        // Forced, with no image on offer: the run ends after its backup.
        rig.engine->updateFirmware(true);
        ASSERT_TRUE(fs::exists(rig.data / ("firmware_device_settings_" + kSerial + ".xml")));

        // What the update left, its restore refused.
        rig.model->setSettings(withWeight(6000));
        rig.model->setWaypoints({});
        ASSERT_TRUE(Tarvo::LogLibrary::appInstance().setFirmwareSettingsRestored(kSerial, false));
        // Every write of the restore refused, not only the first.
        TestSupport::DizSimulator::Fault refused = TestSupport::DizSimulator::Fault::refusedOnce(DIZ_MSG_ID_APP_CUSTOM, 1);
        refused.count = -1;
        rig.sim->addFault(refused);
        rig.client.log.clear();
        EXPECT_EQ(rig.sync(), 2);
        EXPECT_TRUE(Tarvo::LogLibrary::appInstance().isFirmwareSettingsRestorePending(kSerial));
        rig.sim->clearFaults();

        // The user on the watch.
        rig.model->setSettings(withWeight(7500));
        rig.model->setWaypoints({newDeviceWaypoint("Cairn")});
        rig.client.log.clear();
        EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_FALSE(Tarvo::LogLibrary::appInstance().isFirmwareSettingsRestorePending(kSerial));

        const std::vector<uint8_t> held = rig.model->settings();
        ASSERT_EQ(held.size(), made.size());
        EXPECT_EQ(held[weightAt] | (held[weightAt + 1] << 8), 7500);
        const std::vector<std::string> device = deviceWaypointNames(rig);
        const std::vector<std::string> web = webWaypointNames(rig);
        for (const char* name : {"Cairn", "Spring", "Web hut"}) {
            EXPECT_NE(std::find(device.begin(), device.end(), name), device.end()) << name;
            EXPECT_NE(std::find(web.begin(), web.end(), name), web.end()) << name;
        }
        EXPECT_EQ(rig.store.document(kSerial)["Settings"].value("Weight", 0.0), 75.0);
    }
}

// The user's weight in the watch's settings record, in hundredths of a
// kilogram, where each firmware keeps it.
std::size_t weightAt(const std::vector<uint8_t>& record)
{
    return record.size() == 69 ? 30 : record.size() == 70 ? 31 : 48;
}

void setWatchWeight(CorvaneSyncRig& rig, unsigned hundredths)
{
    std::vector<uint8_t> record = rig.model->settings();
    record[weightAt(record)] = uint8_t(hundredths);
    record[weightAt(record) + 1] = uint8_t(hundredths >> 8);
    rig.model->setSettings(record);
}

unsigned watchWeight(CorvaneSyncRig& rig)
{
    const std::vector<uint8_t> record = rig.model->settings();
    return unsigned(record[weightAt(record)] | (record[weightAt(record) + 1] << 8));
}

double webWeight(CorvaneSyncRig& rig)
{
    return rig.store.document(kSerial)["Settings"].value("Weight", 0.0);
}

// The watch's settings and the web's agree on 70 kg after a sync; the user
// then sets 64 kg on the watch, and the next sync fails at the web's changed
// settings (503) before it carried the weight. A firmware update's backup
// takes all of the web's settings, and the web's 70 kg is the older: the
// backup, and the web it merged with, keep the watch's 64 kg. On firmware
// 2.0 and 1.8.
TEST(SyncCorvaneFullSync, AFirmwareBackupKeepsAWatchChangeNoSyncCarriedYet)
{
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "1.8" : "2.0");
        CorvaneSetup setup;
        setup.legacy = legacy;
        setup.exercises = 1;
        CorvaneSyncRig rig(setup);
        // No markup: the backup's markup reads end at once.
        rig.sim->setReply(18, 2, {0, 0, 0, 0, 1, 0});
        setWatchWeight(rig, 7000);
        ASSERT_NO_FATAL_FAILURE(firstSync(rig));
        ASSERT_EQ(webWeight(rig), 70.0);

        setWatchWeight(rig, 6400);
        rig.store.script("GET", TestSupport::StandInReply::text(503, "{}"));
        rig.client.log.clear();
        EXPECT_EQ(rig.sync(), 2);
        EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|5|0", "2|0|0", "3|0|0"}));
        ASSERT_EQ(webWeight(rig), 70.0);

        // Forced, with no image on offer: the run ends after its backup.
        rig.engine->updateFirmware(true);
        boost::property_tree::ptree backup;
        ASSERT_TRUE(Tarvo::LogLibrary::appInstance().getFirmwareSettingsData(kSerial, backup))
            << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(backup.get<double>("settings.personal.weight", 0.0), 64.0);
        EXPECT_EQ(webWeight(rig), 64.0);
        EXPECT_EQ(watchWeight(rig), 6400u);
    }
}

// A save that took the web's 65 kg into the watch's settings record and then
// lost the device at the next write (a waypoint's) leaves the watch holding
// the web's weight. The user sets the watch back to its earlier 70 kg: that
// is the user's change, and it stays on the watch and reaches the web. The
// web's own later change, when the watch keeps the web's, reaches both.
TEST(SyncCorvaneFullSync, AWeightWrittenByASaveThatLostTheDeviceIsNotTheUsers)
{
    const struct {
        const char* what;
        bool legacy;
        // Between the failed sync and the next: on the watch, or on the web.
        std::optional<unsigned> watch;
        std::optional<double> web;
        unsigned expected;
        // The settings record's write itself goes unanswered: the save
        // cannot tell whether the watch took it.
        bool recordUnanswered = false;
    } rows[] = {
        {"2.0, the watch set back", false, 7000, std::nullopt, 7000},
        {"1.8, the watch set back", true, 7000, std::nullopt, 7000},
        {"2.0, the web changed again", false, std::nullopt, 63.0, 6300},
        {"1.8, the web changed again", true, std::nullopt, 63.0, 6300},
        {"2.0, the record's write unanswered, the web changed again", false, std::nullopt, 63.0, 6300, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CorvaneSetup setup;
        setup.legacy = row.legacy;
        setup.exercises = 1;
        CorvaneSyncRig rig(setup);
        setWatchWeight(rig, 7000);
        ASSERT_NO_FATAL_FAILURE(firstSync(rig));

        rig.store.changeOnWeb(kSerial, "Weight", 65.0);
        TestSupport::DizSimulator* sim = rig.sim.get();
        TestSupport::DizSimulator::Fault fault;
        fault.id = DIZ_MSG_ID_APP_CUSTOM;
        if (row.recordUnanswered) {
            // Taken, never answered, at every try.
            fault.subId = 1;
            fault.silent = true;
        } else {
            // The link goes at the message after the first waypoint write.
            fault.subId = 24;
            fault.count = 1;
            fault.rewrite = [sim](const DizPacket&, const std::vector<uint8_t>& data) {
                sim->setDisconnectAfter(1);
                return data;
            };
        }
        rig.sim->addFault(fault);
        rig.client.log.clear();
        if (row.recordUnanswered) {
            // Only the unanswered writes are waited out, on the device's clock.
            const auto device = rig.engine->getCurrentDevice();
            ASSERT_TRUE(device);
            const auto recordWrite = [](const std::vector<DizPacket>& requests) {
                return !requests.empty() && requests.back().header.id == DIZ_MSG_ID_APP_CUSTOM &&
                       requests.back().header.subId == 1;
            };
            EXPECT_EQ(TestSupport::runThroughSilence(*device, *rig.sim, recordWrite, Task::DizTask::kDefaultTimeoutMs,
                                                     [&] { return rig.sync(); }),
                      2);
        } else {
            EXPECT_EQ(rig.sync(), 2) << SyncTest::readFile(rig.data / "vaskelapp.log");
        }
        ASSERT_EQ(watchWeight(rig), 6500u) << "the save did not write the settings record";
        rig.sim->clearFaults();
        if (!row.recordUnanswered) {
            EXPECT_EQ(rig.steps(), (std::vector<std::string>{"0|0|0", "1|4|0"}));
            // The log was cleared before the sync: this is its first connection.
            ASSERT_TRUE(rig.replug()) << "the device was not lost";
            ASSERT_TRUE(rig.connected(1)) << SyncTest::readFile(rig.data / "vaskelapp.log");
        }

        if (row.watch)
            setWatchWeight(rig, *row.watch);
        if (row.web)
            rig.store.changeOnWeb(kSerial, "Weight", *row.web);
        rig.client.log.clear();
        EXPECT_EQ(rig.sync(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(watchWeight(rig), row.expected);
        EXPECT_EQ(webWeight(rig), row.expected / 100.0);
    }
}

} // namespace
} // namespace tests_Sync_test_corvane_full_sync
