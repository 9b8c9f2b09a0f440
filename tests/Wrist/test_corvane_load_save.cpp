// The first-generation wrist computer's load (identity, settings, waypoints,
// then new exercise logs stored as XML files in the real log library) and
// save (erase, record, waypoints, routes, custom modes, rules, training
// program; the first failure ends it), and its satellite-file write.

#include "CorvaneRig.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneTasks.h"
#include "Tarvo/Storage/LogLibraryDetail.h"
#include "Tarvo/Tasks/DizPmemTasks.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

namespace tests_Wrist_test_corvane_load_save {
namespace {

using namespace WristTest;
using DeviceTest::LogCapture;
namespace fs = boost::filesystem;

uint32_t u32(const Bytes& b, std::size_t at)
{
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

class CorvaneLoadSaveTest : public CorvaneRig {
protected:
    std::vector<std::string> xmlFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dataDirectory))
            if (entry.path().extension() == ".xml" && entry.path().filename() != "library.xml")
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    Tree libraryLogs() { return Tarvo::LogLibrary::appInstance().getDeviceLogs(corvane->getSerialNumber()); }
    std::string serial() { return corvane->getSerialNumber(); }
};

// ---- load -------------------------------------------------------------------------------------

TEST_F(CorvaneLoadSaveTest, LoadStoresNewLogsAndMarksThemSynced)
{
    LogCapture log;
    family->setExercises({exercise(1, 10), exercise(2, 11), exercise(3, 12)});
    knowLog(startTime(1, 10));
    Bytes record(188, 0);
    record[50] = 0xC4;
    record[51] = 0x07;
    model->setSettings(record);

    ASSERT_EQ(corvane->loadDevice(), DEVICE_RESULT_OK);
    const Tree& tree = corvane->getTree();
    EXPECT_EQ(tree.get<std::string>("device.serial"), serial());
    EXPECT_EQ(tree.get<int>("settings.personal.birthyear"), 1988);
    EXPECT_TRUE(tree.get_child_optional("waypoints"));
    EXPECT_FALSE(tree.get_child_optional("logs"));

    // Each new log went to its XML file, which the library turned into its
    // ZML document.
    const std::string prefix = dataDirectory.string() + "/log-" + serial() + "-2014-05-0";
    EXPECT_EQ(LogCapture::count("LogStore: saving log to " + prefix + "2T11_20_30-0.xml"), 1u);
    EXPECT_EQ(LogCapture::count("LogStore: saving log to " + prefix + "3T12_20_30-1.xml"), 1u);
    EXPECT_EQ(LogCapture::count("LogStore: log already in store, skipping"), 1u);
    EXPECT_TRUE(xmlFiles().empty());
    std::vector<std::string> times;
    for (const auto& [key, log] : libraryLogs()) {
        times.push_back(log.get<std::string>("LogTime"));
        if (times.back() == startTime(1, 10))
            continue;
        EXPECT_FALSE(log.get<std::string>("SyncedTime", "").empty());
        EXPECT_EQ(log.get<std::string>("device.serial", ""), serial());
        EXPECT_TRUE(fs::exists(dataDirectory / log.get<std::string>("ZmlFilename")));
    }
    EXPECT_EQ(times, (std::vector<std::string>{startTime(1, 10), startTime(2, 11), startTime(3, 12)}));
    EXPECT_TRUE(fs::exists(dataDirectory / "library.xml"));
    EXPECT_EQ(model->markLogsSyncedCount(), 1u);

    // Nothing new: the same files, no raw read.
    const std::size_t reads = requestsOf(DIZ_MSG_ID_APP_CUSTOM, 23).size();
    ASSERT_EQ(corvane->loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(libraryLogs().size(), 3u);
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_APP_CUSTOM, 23).size(), reads);
}

// Two logs of one start that differ (3 and 7 samples): each is a log of its
// own, stored, and only then is the device told its logs are synced;
// whether the first was stored by an earlier load or both are new.
TEST_F(CorvaneLoadSaveTest, TwoLogsOfOneStartAreBothStored)
{
    struct Row {
        const char* what;
        uint8_t day;
        bool firstStoredEarlier;
    };
    const Row rows[] = {{"one stored earlier", 3, true}, {"both new", 4, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string start = startTime(row.day, 10);
        if (row.firstStoredEarlier) {
            family->setExercises({exercise(row.day, 10, 3)});
            ASSERT_EQ(corvane->loadDevice(), DEVICE_RESULT_OK);
        }
        const std::size_t before = libraryLogs().size();
        const uint32_t marks = model->markLogsSyncedCount();
        family->setExercises({exercise(row.day, 10, 3), exercise(row.day, 10, 7)});
        ASSERT_EQ(corvane->loadDevice(), DEVICE_RESULT_OK);
        EXPECT_EQ(corvane->logsLeftOut(), 0u);
        EXPECT_EQ(libraryLogs().size(), before + (row.firstStoredEarlier ? 1u : 2u));
        for (const std::string& key : {start, start + "#2"}) {
            const Tree entry = Tarvo::LogLibrary::appInstance().getDeviceLog(serial(), key);
            EXPECT_FALSE(entry.get<std::string>("ZmlFilename", "").empty()) << key;
        }
        EXPECT_EQ(model->markLogsSyncedCount(), marks + 1);

        // Both known: nothing is stored again. Two logs of one start may
        // as well be one stored and one new that took a gone log's start,
        // so the memory is read again to tell.
        const std::size_t reads = requestsOf(DIZ_MSG_ID_APP_CUSTOM, 23).size();
        ASSERT_EQ(corvane->loadDevice(), DEVICE_RESULT_OK);
        EXPECT_EQ(libraryLogs().size(), before + (row.firstStoredEarlier ? 1u : 2u));
        EXPECT_GT(requestsOf(DIZ_MSG_ID_APP_CUSTOM, 23).size(), reads);
    }
}

// A library an earlier version wrote keeps no content key: each entry is
// settled once by the header key it kept, in the order the device gives its
// logs. The logs it holds are not stored again; a second log of a stored
// start with the very same header, which that version never stored, is.
TEST_F(CorvaneLoadSaveTest, EntriesWrittenWithoutContentKeysAreSettledOnce)
{
    std::vector<Bytes> sameHeader = exercise(6, 10, 3);
    sameHeader.back().back() ^= 0x5A;
    const std::string start = startTime(6, 10);
    family->setExercises({exercise(6, 10, 3), exercise(7, 9, 4)});
    ASSERT_EQ(corvane->loadDevice(), DEVICE_RESULT_OK);
    // As the earlier version wrote them.
    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    for (const auto& [key, log] : libraryLogs()) {
        ASSERT_FALSE(log.get<std::string>("ContentKey", "").empty());
        ASSERT_FALSE(log.get<std::string>("HeaderKey", "").empty());
        Tree remove;
        remove.put("ContentKey", "");
        ASSERT_TRUE(library.updateDeviceLogInfo(serial(), log.get<std::string>("LogTime"), Tree(), remove, true));
    }
    const uint32_t marks = model->markLogsSyncedCount();

    family->setExercises({exercise(6, 10, 3), sameHeader, exercise(7, 9, 4)});
    ASSERT_EQ(corvane->loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(corvane->logsLeftOut(), 0u);
    std::set<std::string> times;
    std::set<std::string> keys;
    for (const auto& [key, log] : libraryLogs()) {
        times.insert(log.get<std::string>("LogTime"));
        keys.insert(log.get<std::string>("ContentKey", ""));
    }
    EXPECT_EQ(times, (std::set<std::string>{start, start + "#2", startTime(7, 9)}));
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys.count(""), 0u);
    EXPECT_EQ(model->markLogsSyncedCount(), marks + 1);

    // Known, nothing is stored again; two logs of one start have the memory
    // read to tell.
    const std::size_t reads = requestsOf(DIZ_MSG_ID_APP_CUSTOM, 23).size();
    ASSERT_EQ(corvane->loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(libraryLogs().size(), 3u);
    EXPECT_GT(requestsOf(DIZ_MSG_ID_APP_CUSTOM, 23).size(), reads);
}

TEST_F(CorvaneLoadSaveTest, DeviceBeforeLetterGIsNotMarked)
{
    corvane = makeCorvane('F');
    family->setExercises({exercise(4, 10)});
    LogCapture log;
    ASSERT_EQ(corvane->loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(libraryLogs().size(), 1u);
    EXPECT_EQ(model->markLogsSyncedCount(), 0u);
    EXPECT_TRUE(LogCapture::contains("Legacy device, skipping mark logs synced"));
}

TEST_F(CorvaneLoadSaveTest, FailedLogReadStoresNothingAndMarksNothing)
{
    family->setExercises({exercise(5, 10)});
    family->setRawReadFault([](uint32_t address, uint32_t) { return address > 2000000; });
    LogCapture log;
    EXPECT_EQ(corvane->loadDevice(), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(LogCapture::contains("loadExerciseLogs: failed with exception"));
    EXPECT_TRUE(xmlFiles().empty());
    EXPECT_FALSE(fs::exists(dataDirectory / "library.xml"));
    EXPECT_EQ(model->markLogsSyncedCount(), 0u);
}

// The device refuses to open the records of its one log while the load asks
// whether it is new: the load fails and marks nothing, so the next load
// stores the log.
TEST_F(CorvaneLoadSaveTest, RefusedWalkFailsTheLoadAndMarksNothing)
{
    family->setExercises({exercise(7, 10)});
    TestSupport::DizSimulator::Reply refused;
    refused.data = {0, 0x01, 0, 0};
    sim->queueReply(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPMemDataBegin, refused);
    LogCapture log;
    EXPECT_EQ(corvane->loadDevice(), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(LogCapture::contains("DravikDevice::hasNewLogs: the device refused to open the records of log 1"));
    EXPECT_TRUE(LogCapture::contains("loadExerciseLogs: failed with exception"));
    EXPECT_EQ(model->markLogsSyncedCount(), 0u);
    EXPECT_TRUE(libraryLogs().empty());

    ASSERT_EQ(corvane->loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(libraryLogs().size(), 1u);
    EXPECT_EQ(model->markLogsSyncedCount(), 1u);
}

// The device's next log count answered as 0, whatever it holds.
TestSupport::DizSimulator::Fault zeroLogCountOnce()
{
    TestSupport::DizSimulator::Fault zero;
    zero.id = DIZ_MSG_ID_APP_CUSTOM;
    zero.subId = Task::DIZ::kSubIdPMemSliceCount;
    zero.count = 1;
    zero.rewrite = [](const DizPacket&, const Bytes& data) {
        Bytes out = data;
        std::fill(out.begin() + std::min<std::size_t>(2, out.size()), out.end(), 0);
        return out;
    };
    return zero;
}

// A count of 0 logs from a device that opens a first log all the same is no
// count: the load fails and marks nothing, and the next load stores the
// logs. A device that has no first log has none.
TEST_F(CorvaneLoadSaveTest, ZeroLogCountOfADeviceWithLogsFailsTheLoad)
{
    family->setExercises({exercise(7, 10)});
    sim->addFault(zeroLogCountOnce());
    EXPECT_EQ(corvane->loadDevice(), DEVICE_RESULT_ERROR);
    EXPECT_EQ(sim->faultedRequests(), 1u);
    EXPECT_EQ(model->markLogsSyncedCount(), 0u);
    EXPECT_TRUE(libraryLogs().empty());

    ASSERT_EQ(corvane->loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(libraryLogs().size(), 1u);
    EXPECT_EQ(model->markLogsSyncedCount(), 1u);

    family->setExercises({});
    ASSERT_EQ(corvane->loadDevice(), DEVICE_RESULT_OK);
}

// The same count of 0 with the device's answer to the opening of its first
// log refused on the way: a refusal reads the same whatever made it, so the
// device must say "none" again before its logs count as none. Unconfirmed,
// the load fails and marks nothing; the next load stores the log.
TEST_F(CorvaneLoadSaveTest, ZeroLogCountWithARefusalNotRepeatedFailsTheLoad)
{
    family->setExercises({exercise(7, 10)});
    sim->addFault(zeroLogCountOnce());
    sim->addFault(TestSupport::DizSimulator::Fault::refusedOnce(DIZ_MSG_ID_APP_CUSTOM,
                                                                Task::DIZ::kSubIdPMemSliceBegin));
    EXPECT_EQ(corvane->loadDevice(), DEVICE_RESULT_ERROR);
    EXPECT_EQ(model->markLogsSyncedCount(), 0u);
    EXPECT_TRUE(libraryLogs().empty());

    ASSERT_EQ(corvane->loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(libraryLogs().size(), 1u);
    EXPECT_EQ(model->markLogsSyncedCount(), 1u);
}

// The link goes at a command of the log reading (the count, a record of the
// walk, the step to the next log, a piece of the memory read) or at the mark
// of the stored logs: the load ends as a lost device, not as a failed read
// or a whole load the sync would go on from; nothing is marked, and nothing
// stored before the mark.
struct LinkLoss {
    uint8_t subId;
    std::size_t nth;
    bool stored;
};

class CorvaneLinkLossTest : public CorvaneLoadSaveTest, public ::testing::WithParamInterface<LinkLoss> {};

TEST_P(CorvaneLinkLossTest, LinkGoneDuringTheLogReadIsALostDevice)
{
    family->setExercises({exercise(7, 10), exercise(8, 11)});
    sim->clearRecording();
    ASSERT_EQ(corvane->loadDevice(), DEVICE_RESULT_OK);
    const std::size_t at = messagesThrough(DIZ_MSG_ID_APP_CUSTOM, GetParam().subId, GetParam().nth);
    ASSERT_GT(at, 0u);
    forgetLogs();
    const uint32_t marks = model->markLogsSyncedCount();

    corvane = makeCorvane('G');
    sim->setDisconnectAfter(at);
    EXPECT_EQ(corvane->loadDevice(), DEVICE_RESULT_DEVICE_LOST);
    EXPECT_EQ(model->markLogsSyncedCount(), marks);
    EXPECT_EQ(libraryLogs().size(), GetParam().stored ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(WalkAndRead, CorvaneLinkLossTest,
                         ::testing::Values(LinkLoss{Task::DIZ::kSubIdPMemSliceCount, 1, false},
                                           LinkLoss{Task::DIZ::kSubIdPMemDataNext, 2, false},
                                           LinkLoss{Task::DIZ::kSubIdPMemSliceNext, 1, false},
                                           LinkLoss{Task::DIZ::kSubIdPMemRawRead, 2, false},
                                           LinkLoss{Task::DIZ::kSubIdMarkLogsSynced, 1, true}));

// A settings record that does not read leaves the settings out, not the
// logs: they are stored and marked, and no save writes anything until a load
// has read the settings again. Only a lost device ends the load.
TEST_F(CorvaneLoadSaveTest, UnreadSettingsLeaveTheLogsReadAndTheSaveRefused)
{
    struct Row {
        const char* what;
        std::function<void()> fault;
    };
    const Row rows[] = {
        {"refused", [this] { refuseOnce(0); }},
        {"short", [this] { model->setSettingsAnswerSize(100); }},
    };
    stopClock(*corvane);
    uint8_t day = 6;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        family->setExercises({exercise(day, 10)});
        row.fault();
        const uint32_t marks = model->markLogsSyncedCount();
        ASSERT_EQ(corvane->loadDevice(), DEVICE_RESULT_OK);
        EXPECT_TRUE(corvane->settingsUnread());
        EXPECT_FALSE(corvane->getTree().get_child_optional("settings"));
        EXPECT_FALSE(corvane->getTree().get_child_optional("waypoints"));
        EXPECT_TRUE(corvane->getTree().get_child_optional("device"));
        EXPECT_TRUE(Tarvo::LogLibrary::appInstance().hasLog(corvane->getDeviceInfoTree(),
                                                            Util::StringToTime(startTime(day, 10))));
        EXPECT_EQ(model->markLogsSyncedCount(), marks + 1);

        corvane->getTree().put("settings.personal.weight", 70.0);
        corvane->getTree().put("custom_modes", "");
        sim->clearRecording();
        EXPECT_EQ(corvane->saveDevice(), DEVICE_RESULT_ERROR);
        EXPECT_TRUE(requestsOf(DIZ_MSG_ID_APP_CUSTOM).empty());
        EXPECT_EQ(model->settingsWrites(), 0u);

        // The next load that reads them clears the mark.
        sim->clearFaults();
        model->setSettingsAnswerSize(std::nullopt);
        ASSERT_EQ(corvane->loadDevice(), DEVICE_RESULT_OK);
        EXPECT_FALSE(corvane->settingsUnread());
        EXPECT_TRUE(corvane->getTree().get_child_optional("settings"));
        ++day;
    }

    port->close();
    EXPECT_EQ(corvane->loadDevice(), DEVICE_RESULT_DEVICE_LOST);
}

// Logs the memory reading cannot decode are counted as left out, and the
// device's logs stay unmarked for the next load.
TEST_F(CorvaneLoadSaveTest, LogsThatDoNotDecodeAreCountedAndNothingIsMarked)
{
    Tree options = testEntryOptions();
    options.get_child("log").erase("training");
    corvane->setOptions(options);
    family->setExercises({exercise(8, 10), exercise(9, 11)});
    LogCapture log;
    ASSERT_EQ(corvane->loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(corvane->logsLeftOut(), 2u);
    EXPECT_TRUE(libraryLogs().empty());
    EXPECT_EQ(model->markLogsSyncedCount(), 0u);
    EXPECT_TRUE(LogCapture::contains("the device's logs are not marked synced"));
}

TEST_F(CorvaneLoadSaveTest, LogWithoutStartIsSkippedAndTheRestStored)
{
    Tree logs;
    Tree good;
    good.put("header.DateTime", "2014-06-01T08:00:00");
    good.put("header.Duration", 10);
    Tree bad;
    bad.put("header.Duration", 20);
    logs.add_child("log", bad);
    logs.add_child("log", good);
    logs.add_child("log", good); // the same start again: skipped
    LogCapture log;
    EXPECT_FALSE(corvane->storeLogs(logs));
    EXPECT_TRUE(LogCapture::contains("has no start time"));
    // The load is incomplete by that one log.
    EXPECT_EQ(corvane->logsLeftOut(), 1u);
    EXPECT_TRUE(LogCapture::contains("LogStore: 1 logs could not be stored; they are tried again at the next sync"));
    EXPECT_TRUE(LogCapture::contains("LogStore: saving log to " + (dataDirectory / ("log-" + serial() +
                                                                  "-2014-06-01T08_00_00-0.xml")).string()));
    const Tree stored = libraryLogs();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().second.get<std::string>("LogTime"), "2014-06-01T08:00:00");
}

TEST_F(CorvaneLoadSaveTest, FileNamesAreSafeAndNeverOverwriteAnother)
{
    EXPECT_EQ(CorvaneDevice::logFileName("S1", "2014-05-01T10:20:30", 3), "log-S1-2014-05-01T10_20_30-3.xml");
    EXPECT_EQ(CorvaneDevice::logFileName("S1", "2014-05-01T10:20:30.500", 3), "log-S1-2014-05-01T10_20_30.xml");
    for (const std::string& evil : {std::string("../../x"), std::string("a/b"), std::string("..")}) {
        const std::string name = CorvaneDevice::logFileName(evil, "2014-05-01T10:20:30", 0);
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_TRUE(Util::isSafeFileName(name)) << name;
    }
    // A file of the log's name that no log names is what a crash left of
    // this very log: the fresh copy replaces it, and no second copy is made.
    const std::string left = "log-" + serial() + "-2014-06-30T08_00_00-0.xml";
    {
        std::ofstream other((dataDirectory / left).string());
        other << "left";
    }
    {
        const std::size_t before = libraryLogs().size();
        Tree leftover;
        leftover.put("log.header.DateTime", "2014-06-30T08:00:00");
        LogCapture log;
        EXPECT_TRUE(corvane->storeLogs(leftover));
        EXPECT_TRUE(LogCapture::contains("LogStore: saving log to " + (dataDirectory / left).string()));
        EXPECT_EQ(libraryLogs().size(), before + 1);
        EXPECT_FALSE(std::filesystem::exists((dataDirectory / ("log-" + serial() + "-2014-06-30T08_00_00-0-1.xml")).string()));
    }
    // A file of that name that a log names belongs to that log.
    const std::string taken = "log-" + serial() + "-2014-07-01T08_00_00-0.xml";
    {
        std::ofstream other((dataDirectory / taken).string());
        other << "other";
    }
    Tree owner;
    owner.put("LogTime", "2014-05-01T08:00:00");
    owner.put("Filename", taken);
    Tarvo::LogLibrary::appInstance().addDeviceLog(corvane->getDeviceInfoTree(), owner);
    Tree logs;
    logs.put("log.header.DateTime", "2014-07-01T08:00:00");
    LogCapture log;
    EXPECT_TRUE(corvane->storeLogs(logs));
    std::ifstream kept((dataDirectory / taken).string());
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "other");
    EXPECT_TRUE(LogCapture::contains("LogStore: saving log to " +
                                     (dataDirectory / ("log-" + serial() + "-2014-07-01T08_00_00-0-1.xml")).string()));
}

void exitAtEntry(const Tree&, const Tree&)
{
    ::_exit(0);
}

// A load killed after a log's file was written and before its entry: the
// next start enters that file, and the next store of the same logs makes
// no second copy and leaves no file that nothing names.
TEST_F(CorvaneLoadSaveTest, ALogKilledBeforeItsEntryIsTakenOverAtTheNextStart)
{
    Tree logs;
    for (const char* start : {"2014-06-01T08:00:00", "2014-06-02T08:00:00"})
        logs.add_child("log", Tree()).put("header.DateTime", start);
    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    const auto unnamedFiles = [&]() {
        std::set<std::string> named;
        for (const auto& [key, log] : libraryLogs())
            for (const char* name : {"Filename", "ZmlFilename"})
                if (auto file = log.get_optional<std::string>(name))
                    named.insert(*file);
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dataDirectory)) {
            const std::string name = entry.path().filename().string();
            if (name != Tarvo::LogLibrary::kIndexFileName && name != Tarvo::LogLibrary::kIndexBackupFileName &&
                !named.count(name))
                out.push_back(name);
        }
        return out;
    };
    ASSERT_TRUE(library.save());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(30);
        Tarvo::LibraryDetail::setEntryObserverForTesting(&exitAtEntry);
        corvane->storeLogs(logs);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_TRUE(library.load());
    EXPECT_EQ(unnamedFiles(), std::vector<std::string>());
    EXPECT_EQ(libraryLogs().size(), 1u);
    EXPECT_TRUE(corvane->storeLogs(logs));
    library.save();
    EXPECT_EQ(libraryLogs().size(), 2u);
    EXPECT_EQ(unnamedFiles(), std::vector<std::string>());
}

// ---- save ---------------------------------------------------------------------------------------

TEST_F(CorvaneLoadSaveTest, SaveWritesEverythingInOrder)
{
    Tree& tree = corvane->getTree();
    tree.put("settings.personal.weight", 70.0);
    Tree waypoint;
    waypoint.put("name", "Web");
    waypoint.put("latitude", 0.1);
    waypoint.put("longitude", 0.2);
    waypoint.put("type", 0);
    tree.add_child("waypoints.waypoint", waypoint);
    Tree route;
    route.put("name", "R");
    route.put("distance", 5);
    route.put("routepoints.p.latitude", 0.1);
    route.put("routepoints.p.longitude", 0.2);
    tree.add_child("routes.route", route);
    tree.put("custom_modes", "");
    Tree rule;
    rule.add("binarydata.b", 7);
    tree.add_child("rules.rule", rule);
    tree.put_child("zml.Plans", Tree());
    const Tree before = tree;

    ASSERT_EQ(corvane->saveDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(corvane->getTree(), before);
    EXPECT_EQ(model->settingsWrites(), 1u);
    ASSERT_EQ(model->waypoints().size(), 1u);
    EXPECT_EQ(model->waypointErases(), 1u); // the waypoint write's, behind the settings record
    std::vector<uint32_t> addresses;
    for (const auto& w : family->rawWrites())
        addresses.push_back(w.address);
    // Route store cleared, headers, points; the custom-mode area whole, in
    // pieces; rules; training program header.
    std::vector<uint32_t> expected{270000, 270000, 272432};
    for (uint32_t at = CorvaneDevice::kCustomModeAddress;
         at < CorvaneDevice::kCustomModeAddress + CorvaneDevice::kMaxCustomModeLength; at += 1024)
        expected.push_back(at);
    expected.insert(expected.end(), {600000, 4096});
    EXPECT_EQ(addresses, expected);
    std::vector<uint32_t> finals;
    for (const auto& f : family->finalizeRequests())
        finals.push_back(u32(f, 0));
    EXPECT_EQ(finals, (std::vector<uint32_t>{270000, 8192, 600000, 4096}));
    EXPECT_EQ(family->rawWrites().back().length, 12u);
    EXPECT_EQ(u32(pmemAt(270000, 12), 4), 1u);
}

TEST_F(CorvaneLoadSaveTest, FirstFailureEndsTheSave)
{
    Tree& tree = corvane->getTree();
    tree.put("settings.personal.weight", 70.0);
    tree.put("custom_modes", "");
    Tree rule;
    rule.add("binarydata.b", 7);
    tree.add_child("rules.rule", rule);
    tree.put_child("zml.Plans", Tree());

    sim->setReply(DIZ_MSG_ID_APP_CUSTOM, 4, {}, DIZ_ERROR_FLAG_FAILED); // the erase failure goes on
    sim->setReply(DIZ_MSG_ID_APP_CUSTOM, 1, {}, DIZ_ERROR_FLAG_FAILED);
    LogCapture log;
    EXPECT_EQ(corvane->saveDevice(), DEVICE_RESULT_ERROR);
    // The save stopped at the record, before the erase that comes last.
    EXPECT_FALSE(LogCapture::contains("Waypoints failed with code"));
    EXPECT_TRUE(requestsOf(DIZ_MSG_ID_APP_CUSTOM, 4).empty());
    EXPECT_TRUE(family->rawWrites().empty());
    // With the record taken, the erase that fails does not stop the save.
    sim->setReply(DIZ_MSG_ID_APP_CUSTOM, 1, {}, 0);
    tree.erase("rules");
    tree.erase("custom_modes");
    tree.erase("zml");
    EXPECT_EQ(corvane->saveDevice(), DEVICE_RESULT_OK);
    EXPECT_TRUE(LogCapture::contains("Waypoints failed with code"));

    // An invalid training program is found before anything goes: -7 and
    // nothing written.
    model.reset();
    model = std::make_unique<TestSupport::CorvaneModel>(*sim);
    tree.put("zml.Plans.Plan.Date", "2016-01-01");
    tree.put("zml.Plans.Plan.Intensity", "Easy");
    tree.put("zml.Plans.Plan.Distance", "nan");
    EXPECT_EQ(corvane->saveDevice(), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_TRUE(family->rawWrites().empty());
    EXPECT_EQ(model->waypointErases(), 0u);
}

TEST_F(CorvaneLoadSaveTest, EmptyTreeOnlyErasesTheWaypoints)
{
    ASSERT_EQ(corvane->saveDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(model->waypointErases(), 1u);
    EXPECT_TRUE(family->rawWrites().empty());
    EXPECT_EQ(model->settingsWrites(), 0u);
}

TEST_F(CorvaneLoadSaveTest, CustomModeImageLimit)
{
    const Bytes full(10240, 0x42);
    ASSERT_EQ(corvane->writeCustomModeImage(full.data(), uint32_t(full.size())), DEVICE_RESULT_OK);
    EXPECT_EQ(pmemAt(8192, 10240), full);
    const Bytes over(10241, 0x43);
    LogCapture log;
    EXPECT_EQ(corvane->writeCustomModeImage(over.data(), uint32_t(over.size())), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(LogCapture::contains("too long exercise config 10241 bytes, max 10240 bytes"));
    EXPECT_EQ(pmemAt(8192, 10240), full);
}

// ---- satellite file ---------------------------------------------------------------------------

TEST_F(CorvaneLoadSaveTest, SatelliteFileMustFitBeforeTheRuleStore)
{
    // The test entry puts the rule store at 600,000: 140,000 bytes room.
    EXPECT_EQ(corvane->sgeeCapacity(), 140000u);
    // The buffer is the file's u32 length and the file.
    Bytes file(140001, 0x5A);
    LogCapture log;
    EXPECT_EQ(corvane->updateSgee(file.data(), uint32_t(file.size())), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_TRUE(family->rawWrites().empty());
    EXPECT_TRUE(LogCapture::contains("CorvaneDevice::updateSgee: the satellite file of 139997 bytes is larger than "
                                     "the 139996 bytes the device holds for it; nothing written"));
    file.resize(140000);
    ASSERT_EQ(corvane->updateSgee(file.data(), uint32_t(file.size())), DEVICE_RESULT_OK);
    EXPECT_EQ(pmemAt(460000, 140000), file);
    ASSERT_EQ(family->finalizeRequests().size(), 1u);
    EXPECT_EQ(u32(family->finalizeRequests()[0], 0), 460000u);

    Tree options = testEntryOptions();
    options.erase("custommodeconfig");
    corvane->setOptions(options);
    EXPECT_EQ(corvane->sgeeCapacity(), 160000u);
    Bytes big(200000, 1);
    EXPECT_EQ(corvane->updateSgee(big.data(), uint32_t(big.size())), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_TRUE(LogCapture::contains("the satellite file of 199996 bytes is larger than the 159996 bytes"));
}

TEST_F(CorvaneLoadSaveTest, SatelliteWriteGivesUpAfterFiveRetryAnswers)
{
    speedUp(*corvane);
    sim->setReply(DIZ_MSG_ID_APP_CUSTOM, 22, {}, DIZ_ERROR_FLAG_RETRY);
    Bytes file(100, 1);
    EXPECT_EQ(corvane->updateSgee(file.data(), uint32_t(file.size())), DEVICE_RESULT_ERROR_TIMEOUT);
    // Each of the two whole writes (the second after the device answered its
    // age) gives up after the sixth answer.
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_APP_CUSTOM, 22).size(), 12u);
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_APP_CUSTOM, 21).size(), 1u);
    EXPECT_TRUE(family->finalizeRequests().empty());
}

} // namespace
} // namespace tests_Wrist_test_corvane_load_save
