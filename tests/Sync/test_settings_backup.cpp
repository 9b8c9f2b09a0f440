// The settings backup helpers of a firmware update: reading the backup from
// a device, aligning a Mirel device's saved binary data areas with those the
// new firmware offers, and writing the backup back, each write reported.

#include "Tarvo/Firmware/SettingsBackup.h"
#include "support/SyncTestEnv.h"
#include "support/SyncTestPeers.h"

#include "Tarvo/Device/Dravik/DravikDevice.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"

#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include <array>
#include <sstream>

namespace tests_Sync_test_settings_backup {
using namespace SyncTest;
using Tree = boost::property_tree::ptree;

namespace {

// A Dravik-family device without a link whose markup and settings
// operations answer from a script and record what they were given.
class ScriptedDravik : public DravikDevice {
public:
    // Each scripted call adds an entry here; the tests compare log.names() with entries written as
    // name(argument), for example loadSettings(DRAVIK1).
    CallLog log;
    // Handed back by getZmlData for any query, so one answer serves every node the code under test
    // asks for.
    std::string zmlAnswer;
    // Returned by getZmlData after the response is already filled, which lets a test show that a
    // failed read discards even a complete answer.
    DeviceResult readResult = DEVICE_RESULT_OK;
    // Shared by loadSettings and saveSettings, so setting it makes reading and writing the
    // settings fail alike.
    DeviceResult settingsResult = DEVICE_RESULT_OK;
    // Results of the markup writes, in order (OK once they run out).
    std::vector<DeviceResult> writeResults;
    // saveDevice records its call before it consults this result or throws, so the log shows the
    // attempt even when it fails.
    DeviceResult saveDeviceResult = DEVICE_RESULT_OK;
    bool saveDeviceThrows = false;

    std::string getSerialNumber() override { return "DRAVIK1"; }
    // Carries the same serial as getSerialNumber; Util::saveSettings is expected to copy this
    // identity into the settings tree under device.
    Tree getDeviceInfoTree() override
    {
        Tree t;
        t.put("serial", "DRAVIK1");
        return t;
    }
    DeviceResult getZmlData(const std::string& query, std::string& response) override
    {
        log.record("getZmlData", query);
        response = zmlAnswer;
        return readResult;
    }
    DeviceResult setZmlData(const std::string& document) override
    {
        log.record("setZmlData", document);
        if (writeResults.empty())
            return DEVICE_RESULT_OK;
        // Results are consumed front first; with writeResults holding one timeout, the first
        // markup write fails and the second gets OK.
        const DeviceResult r = writeResults.front();
        writeResults.erase(writeResults.begin());
        return r;
    }
    DeviceResult loadSettings(Tree& settings) override
    {
        // Logs the serial it finds in the tree, or ? when there is none; BackupRead expects
        // DRAVIK1, which shows the identity is placed before the load.
        log.record("loadSettings", settings.get<std::string>("device.serial", "?"));
        // Added whatever settingsResult says, so even a failed load leaves a child in the tree.
        settings.put("zml.DeviceSettings.Units", "metric");
        return settingsResult;
    }
    DeviceResult saveSettings(const Tree& settings) override
    {
        // The logged units name the tree that reached the device, such as imperial in the restore
        // cases.
        log.record("saveSettings", settings.get<std::string>("zml.DeviceSettings.Units", ""));
        return settingsResult;
    }
    DeviceResult saveDevice() override
    {
        // Reads the device's own tree, not an argument: seeing nautical here shows
        // restoreBinaryAreas put the given tree on the device before saving it.
        log.record("saveDevice", getTree().get<std::string>("zml.DeviceSettings.Units", ""));
        if (saveDeviceThrows)
            throw std::runtime_error("link gone");
        return saveDeviceResult;
    }
};

// A Mirel device whose area list cannot be read.
class NoMirelAreas : public MirelDevice {
public:
    int reads = 0;
    // Fails on every call and counts the calls, so a test can check the list was asked for exactly
    // once and nothing was taken from it.
    DeviceResult getBinaryAreas(Tree&) override
    {
        ++reads;
        return DEVICE_RESULT_ERROR;
    }
};

Tree json(const std::string& text)
{
    std::istringstream in(text);
    Tree tree;
    // read_json throws on malformed text, which fails the test instead of yielding an empty tree.
    boost::property_tree::read_json(in, tree);
    return tree;
}

std::string compact(const Tree& tree)
{
    std::ostringstream out;
    // The false flag writes one line without indentation; a ptree keeps child order and repeated
    // keys, so equal strings mean the same children in the same order.
    boost::property_tree::write_json(out, tree, false);
    return out.str();
}

// A list of areas: {name, size, address}, "-" for an absent field.
Tree areas(const std::vector<std::array<const char*, 3>>& rows)
{
    Tree list;
    for (const auto& row : rows) {
        Tree area;
        // Fields are always added in Name, Size, Address order, so saved and expected trees built
        // from rows serialize alike.
        const char* keys[] = {"Name", "Size", "Address"};
        for (int i = 0; i < 3; ++i)
            if (std::string(row[i]) != "-")
                area.put(keys[i], row[i]);
        // add_child appends, so rows with a repeated name stay separate children.
        list.add_child("BinaryDataArea", area);
    }
    Tree tree;
    // Even with no rows the path is created, so an expected list of {} means an area list that
    // remains but holds nothing.
    tree.put_child("zml.BinaryDataAreas", list);
    return tree;
}

struct AlignmentCase {
    const char* name;
    // saved is the backup, current the list the device offers, expected the backup after
    // alignment.
    std::vector<std::array<const char*, 3>> saved;
    std::vector<std::array<const char*, 3>> current;
    std::vector<std::array<const char*, 3>> expected;
};

struct BackupAlignment : ::testing::TestWithParam<AlignmentCase> {};

TEST_P(BackupAlignment, SavedAreasFollowTheDevice)
{
    Tree saved = areas(GetParam().saved);
    // The unrelated setting is added on both sides to show that alignment rewrites only the area
    // list.
    saved.put("zml.DeviceSettings.Units", "metric");
    Util::alignBinaryAreaTree(saved, areas(GetParam().current));
    Tree expected = areas(GetParam().expected);
    expected.put("zml.DeviceSettings.Units", "metric");
    EXPECT_EQ(compact(saved), compact(expected));
}

// Areas match by name; a match with an equal size keeps its place in the backup and takes the
// device's address, while one of another size, or one the device lacks, is removed. In
// MovedTakesTheNewAddress, Routes goes from 8192 to 9000 yet stays second. An absent or unreadable
// size compares as zero, and the lookup in the device's list stops at its first unnamed area, so
// Apps behind it is not found and is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackupAlignment,
    ::testing::Values(
        AlignmentCase{"Unchanged", {{"Apps", "100", "4096"}}, {{"Apps", "100", "4096"}},
                      {{"Apps", "100", "4096"}}},
        AlignmentCase{"MovedTakesTheNewAddress",
                      {{"Apps", "100", "4096"}, {"Routes", "50", "8192"}},
                      {{"Routes", "50", "9000"}, {"Apps", "100", "4096"}},
                      {{"Apps", "100", "4096"}, {"Routes", "50", "9000"}}},
        AlignmentCase{"ResizedIsDropped", {{"Apps", "100", "4096"}, {"Routes", "50", "8192"}},
                      {{"Apps", "200", "4096"}, {"Routes", "50", "8192"}},
                      {{"Routes", "50", "8192"}}},
        AlignmentCase{"GoneIsDropped", {{"Apps", "100", "4096"}, {"Old", "5", "1"}},
                      {{"Apps", "100", "4096"}}, {{"Apps", "100", "4096"}}},
        AlignmentCase{"EmptyNameIsLeftAlone", {{"", "1", "2"}, {"Apps", "100", "4096"}},
                      {{"Apps", "100", "4096"}}, {{"", "1", "2"}, {"Apps", "100", "4096"}}},
        AlignmentCase{"AbsentSizeMatchesZero", {{"Apps", "-", "4096"}, {"Logs", "-", "1"}},
                      {{"Apps", "0", "5000"}, {"Logs", "-", "1"}},
                      {{"Apps", "-", "5000"}, {"Logs", "-", "1"}}},
        AlignmentCase{"UnreadableSizeCountsAsZero", {{"Apps", "big", "4096"}},
                      {{"Apps", "0", "4096"}}, {{"Apps", "big", "4096"}}},
        AlignmentCase{"TwoChildrenOfADroppedNameBothGo",
                      {{"Apps", "100", "4096"}, {"Keep", "1", "1"}, {"Apps", "100", "4096"}},
                      {{"Apps", "300", "4096"}, {"Keep", "1", "1"}}, {{"Keep", "1", "1"}}},
        AlignmentCase{"AnUnnamedCurrentAreaEndsTheLookup", {{"Apps", "100", "4096"}},
                      {{"-", "1", "1"}, {"Apps", "100", "4096"}}, {}}),
    [](const ::testing::TestParamInfo<AlignmentCase>& info) { return std::string(info.param.name); });

TEST(BackupAlignmentTree, WithoutTheAreaListOrAMirelDeviceNothingChanges)
{
    // Settings with no zml.BinaryDataAreas node come back as they were, whatever the device
    // offers.
    Tree settings = json(R"({"zml":{"DeviceSettings":{"Units":"metric"}}})");
    const std::string before = compact(settings);
    Util::alignBinaryAreaTree(settings, areas({{"Apps", "1", "1"}}));
    EXPECT_EQ(compact(settings), before);

    Tree saved = areas({{"Apps", "100", "4096"}});
    const std::string savedBefore = compact(saved);
    auto dravik = std::make_shared<ScriptedDravik>();
    // A Dravik device that is not of the Mirel type leaves the backup untouched.
    Util::updateBinaryAreaTree(dravik, saved);
    EXPECT_EQ(compact(saved), savedBefore);

    // A Mirel device whose area list cannot be read: the backup stays as
    // it was.
    auto mirel = std::make_shared<NoMirelAreas>();
    Util::updateBinaryAreaTree(mirel, saved);
    EXPECT_EQ(compact(saved), savedBefore);
    // One read is attempted, and its failure ends the update.
    EXPECT_EQ(mirel->reads, 1);
}

TEST(BackupRead, SettingsCarryTheIdentityAndNodesAreCutFromTheAnswer)
{
    auto device = std::make_shared<ScriptedDravik>();
    Tree settings;
    // The result is the one loadSettings gives, and the serial lands under device.serial.
    EXPECT_EQ(Util::saveSettings(device, settings), DEVICE_RESULT_OK);
    EXPECT_EQ(settings.get<std::string>("device.serial"), "DRAVIK1");
    EXPECT_EQ(device->log.names(), (std::vector<std::string>{"loadSettings(DRAVIK1)"}));
    device->settingsResult = DEVICE_RESULT_ERROR_TIMEOUT;
    // A failing load is passed through unchanged rather than mapped to a general error.
    EXPECT_EQ(Util::saveSettings(device, settings), DEVICE_RESULT_ERROR_TIMEOUT);

    device->log.clear();
    device->zmlAnswer = "<zml><TimelinePart><Sample>1</Sample></TimelinePart><X/></zml>";
    // Only the named element is kept, wrapped in a zml root; the sibling X is cut.
    EXPECT_EQ(Util::getSettingsNode(device, "TimelinePart"),
              "<zml><TimelinePart><Sample>1</Sample></TimelinePart></zml>");
    // The query names the element as an empty zml.Name tag.
    EXPECT_EQ(device->log.names(), (std::vector<std::string>{"getZmlData(<zml.TimelinePart/>)"}));

    // An answer without the element, or a failed read, gives no node.
    EXPECT_EQ(Util::getSettingsNode(device, "DeviceHistory"), "");
    // A truncated answer, whose element is never closed, counts as not found.
    device->zmlAnswer = "<zml><DeviceHistory>cut";
    EXPECT_EQ(Util::getSettingsNode(device, "DeviceHistory"), "");
    device->zmlAnswer = "<zml><DeviceHistory>1</DeviceHistory></zml>";
    // The answer is complete but the read result is an error, so nothing is returned.
    device->readResult = DEVICE_RESULT_ERROR;
    EXPECT_EQ(Util::getSettingsNode(device, "DeviceHistory"), "");

    LogRecorder log;
    // A device of a class without markup reading gives no node and logs its class type, here
    // ScriptedDevice.
    EXPECT_EQ(Util::getSettingsNode(makeDevice("PLAIN"), "TimelinePart"), "");
    EXPECT_TRUE(LogRecorder::contains("SyncServiceImplementation::updateFirmware device class type "
                                      "ScriptedDevice does not support zml Reading."));
}

struct RestoreCase {
    const char* name;
    bool settings;            // the tree has children
    const char* timeline;     // node texts
    const char* history;
    DeviceResult settingsResult;
    std::vector<DeviceResult> writeResults;
    std::vector<std::string> calls;
    bool result;
};

struct BackupRestore : ::testing::TestWithParam<RestoreCase> {};

TEST_P(BackupRestore, EveryWriteIsTriedAndReported)
{
    const RestoreCase& c = GetParam();
    auto device = std::make_shared<ScriptedDravik>();
    device->settingsResult = c.settingsResult;
    device->writeResults = c.writeResults;
    Tree tree;
    if (c.settings)
        tree.put("zml.DeviceSettings.Units", "imperial");
    EXPECT_EQ(Util::restoreSettings(device, tree, c.timeline, c.history), c.result);
    // Order matters: the settings are saved first, then the timeline node, then the history node.
    EXPECT_EQ(device->log.names(), c.calls);
}

// An empty tree skips saveSettings and an empty node text skips its write, so NothingToWrite makes
// no call and succeeds. A failed step never stops the later ones; it only turns the result false,
// as FailedTimelineGoesOnWithHistory shows with a timeout on the first markup write.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackupRestore,
    ::testing::Values(
        RestoreCase{"Everything", true, "<zml><TimelinePart/></zml>", "<zml><DeviceHistory/></zml>",
                    DEVICE_RESULT_OK, {},
                    {"saveSettings(imperial)", "setZmlData(<zml><TimelinePart/></zml>)",
                     "setZmlData(<zml><DeviceHistory/></zml>)"},
                    true},
        RestoreCase{"EmptyTreeStillWritesTheNodes", false, "<zml><TimelinePart/></zml>", "",
                    DEVICE_RESULT_OK, {}, {"setZmlData(<zml><TimelinePart/></zml>)"}, true},
        RestoreCase{"FailedSettingsGoOnWithTheNodes", true, "", "<zml><DeviceHistory/></zml>",
                    DEVICE_RESULT_ERROR, {},
                    {"saveSettings(imperial)", "setZmlData(<zml><DeviceHistory/></zml>)"}, false},
        RestoreCase{"FailedTimelineGoesOnWithHistory", true, "<zml><TimelinePart/></zml>",
                    "<zml><DeviceHistory/></zml>", DEVICE_RESULT_OK, {DEVICE_RESULT_ERROR_TIMEOUT},
                    {"saveSettings(imperial)", "setZmlData(<zml><TimelinePart/></zml>)",
                     "setZmlData(<zml><DeviceHistory/></zml>)"},
                    false},
        RestoreCase{"NothingToWrite", false, "", "", DEVICE_RESULT_OK, {}, {}, true}),
    [](const ::testing::TestParamInfo<RestoreCase>& info) { return std::string(info.param.name); });

TEST(BackupRestoreOther, ADeviceWithoutMarkupLosesOnlyNodesItHad)
{
    std::shared_ptr<DeviceScript> script;
    auto plain = makeDevice("PLAIN", &script);
    Tree tree;
    LogRecorder log;
    // With nothing to write the plain device still succeeds, though its lack of markup writing is
    // logged.
    EXPECT_TRUE(Util::restoreSettings(plain, tree, "", ""));
    EXPECT_TRUE(LogRecorder::contains("does not support zml Writing."));
    // A node that cannot be written turns the result false.
    EXPECT_FALSE(Util::restoreSettings(plain, tree, "<zml><TimelinePart/></zml>", ""));
    tree.put("zml.DeviceSettings.Units", "metric");
    EXPECT_FALSE(Util::restoreSettings(plain, tree, "", "")) << "saveSettings is not implemented";
}

TEST(BackupRestoreAreas, TheTreeBecomesTheDeviceTreeAndAFailureIsNoSuccess)
{
    auto device = std::make_shared<ScriptedDravik>();
    Tree tree;
    tree.put("zml.DeviceSettings.Units", "nautical");
    // The result is the one saveDevice returns.
    EXPECT_EQ(Util::restoreBinaryAreas(device, tree), DEVICE_RESULT_OK);
    EXPECT_EQ(device->log.names(), (std::vector<std::string>{"saveDevice(nautical)"}));
    device->saveDeviceResult = DEVICE_RESULT_DEVICE_LOST;
    EXPECT_EQ(Util::restoreBinaryAreas(device, tree), DEVICE_RESULT_DEVICE_LOST);
    device->saveDeviceThrows = true;
    LogRecorder log;
    // An exception from saveDevice becomes DEVICE_RESULT_ERROR and its text is logged, so it does
    // not reach the caller here.
    EXPECT_EQ(Util::restoreBinaryAreas(device, tree), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(LogRecorder::contains(
        "[ERROR] SyncServiceImplementation: got exception during settings restore: link gone"));
}

TEST(BackupClock, ResultsOfTheClockSetting)
{
    EXPECT_EQ(Util::syncDeviceTime(nullptr), 4);
    std::shared_ptr<DeviceScript> script;
    auto device = makeDevice("CLOCK1", &script);
    // Each row sets the scripted clock result and the return it should map to: OK gives 0, while
    // NOT_SUPPORTED and ERROR both give 2 and differ only in the log line written.
    const std::pair<DeviceResult, int32_t> rows[] = {
        {DEVICE_RESULT_OK, 0}, {DEVICE_RESULT_NOT_SUPPORTED, 2}, {DEVICE_RESULT_ERROR, 2}};
    LogRecorder log;
    for (const auto& row : rows) {
        script->timeResult = row.first;
        EXPECT_EQ(Util::syncDeviceTime(device), row.second) << row.first;
    }
    // setDateAndTime is tried on every pass, including those that fail.
    EXPECT_EQ(script->log.count("setDateAndTime"), 3u);
    EXPECT_TRUE(LogRecorder::contains("Device (CLOCK1) does not support time setting."));
    EXPECT_TRUE(LogRecorder::contains("[ERROR] SyncServiceImplementation: Device (CLOCK1) time "
                                      "setting failed."));
}

// ---- a backup that waits for its restore ------------------------------------------

// Backup, device as read, base ("" none) and what is written back.
struct PendingMergeCase {
    const char* name;
    const char* backup;
    const char* device;
    const char* base;
    const char* expected;
};

struct BackupPendingMerge : ::testing::TestWithParam<PendingMergeCase> {};

TEST_P(BackupPendingMerge, TheDeviceKeepsWhatTheUserDidAndTheBackupGivesTheRest)
{
    const PendingMergeCase& c = GetParam();
    // An empty base text means no base: nullptr is passed, not a pointer to an empty tree.
    const Tree base = std::string(c.base).empty() ? Tree() : json(c.base);
    // The device's value stays where it differs from the base, and the backup's value is taken
    // where it does not; with no base the backup's settings stand. In the first case weight moved
    // from the base 60 to 75, so 75 stays, while hr still equals the base 0, so the backup's 185
    // returns. Repeated names pair by position: the first Slot is unchanged and takes a, while the
    // second changed and keeps y.
    const Tree merged =
        Util::mergePendingBackup(json(c.backup), json(c.device), std::string(c.base).empty() ? nullptr : &base);
    EXPECT_EQ(compact(merged), compact(json(c.expected)));
}

// Device nodes outside the settings, such as device in the first case, are not kept, while the
// device's settings node is kept when the backup has none. Device points marked new come first,
// followed by the backup's points the device lacks; in the last case delete becomes Flags 2 and
// new becomes Flags 1. When every backup point is on the device, matched here on the name's first
// 16 characters and the time without seconds, the device's list is returned as read.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackupPendingMerge,
    ::testing::Values(
        // Weight set by the user after the update; the heart rate as the
        // update left it; the areas only in the backup.
        PendingMergeCase{"ChangedSettingStaysTheRestComesBack",
                         R"({"settings":{"weight":"70","hr":"185"},"routes":{"route":"Ridge"}})",
                         R"({"settings":{"weight":"75","hr":"0"},"device":{"serial":"S"}})",
                         R"({"settings":{"weight":"60","hr":"0"}})",
                         R"({"settings":{"weight":"75","hr":"185"},"routes":{"route":"Ridge"}})"},
        PendingMergeCase{"WithoutABaseTheBackupsSettingsStand", R"({"settings":{"weight":"70"}})",
                         R"({"settings":{"weight":"75"}})", "", R"({"settings":{"weight":"70"}})"},
        // Nested, children of one name by their order, a value the backup
        // lacks.
        PendingMergeCase{"NestedAndRepeatedSettingsByOrder",
                         R"({"zml":{"DeviceSettings":{"Personal":{"Weight":"70"},"Slot":"a","Slot":"b"}}})",
                         R"({"zml":{"DeviceSettings":{"Personal":{"Weight":"60"},"Slot":"x","Slot":"y","Motto":"go"}}})",
                         R"({"zml":{"DeviceSettings":{"Personal":{"Weight":"60"},"Slot":"x","Slot":"x"}}})",
                         R"({"zml":{"DeviceSettings":{"Personal":{"Weight":"70"},"Slot":"a","Slot":"y","Motto":"go"}}})"},
        PendingMergeCase{"ABackupWithoutSettingsLeavesTheDevicesOwn", R"({"zml":{"Plans":"p"}})",
                         R"({"settings":{"weight":"75"}})", R"({"settings":{"weight":"60"}})",
                         R"({"zml":{"Plans":"p"},"settings":{"weight":"75"}})"},
        // A waypoint made on the device goes back marked new; the backup's
        // points come back behind it.
        PendingMergeCase{"WaypointsMadeOnTheDeviceStayMarkedNew",
                         R"({"waypoints":{"waypoint":{"name":"Spring","timestamp":"2016-04-09T03:30:00"},
                                          "waypoint":{"name":"Ridge A","timestamp":"2016-01-01T00:00:00","routename":"Ridge"}}})",
                         R"({"waypoints":{"waypoint":{"name":"Cairn","timestamp":"2016-05-01T10:00:00","action":"new"}}})",
                         "",
                         R"({"waypoints":{"waypoint":{"name":"Cairn","timestamp":"2016-05-01T10:00:00","action":"new","sync_to_pathova":""},
                                          "waypoint":{"name":"Spring","timestamp":"2016-04-09T03:30:00"},
                                          "waypoint":{"name":"Ridge A","timestamp":"2016-01-01T00:00:00","routename":"Ridge"}}})"},
        // Every point of the backup is on the device (a long name kept
        // shortened, a time without its seconds): the device's list as read,
        // so the store is not rewritten.
        PendingMergeCase{"ADeviceHoldingTheBackupsPointsKeepsItsList",
                         R"({"waypoints":{"waypoint":{"name":"Spring by the old mill","timestamp":"2016-04-09T03:30:42"}}})",
                         R"({"waypoints":{"waypoint":{"name":"Spring by the ol","timestamp":"2016-04-09T03:30:00"},
                                          "waypoint":{"name":"Cairn","timestamp":"2016-05-01T10:00:00","action":"new"}}})",
                         "",
                         R"({"waypoints":{"waypoint":{"name":"Spring by the ol","timestamp":"2016-04-09T03:30:00"},
                                          "waypoint":{"name":"Cairn","timestamp":"2016-05-01T10:00:00","action":"new"}}})"},
        // The third generation writes its list whole: the marks go as flags.
        PendingMergeCase{"PointsOfTheThirdGenerationCarryTheirFlags",
                         R"({"zml":{"WayPoints":{"WayPoint":{"Name":"Harbour","Timestamp":"2026-05-01T10:00:00","Flags":"0"},
                                                 "WayPoint":{"Name":"Mill","Timestamp":"2026-05-03T12:30:00","Flags":"0"}}}})",
                         R"({"zml":{"WayPoints":{"WayPoint":{"Name":"Mill","Timestamp":"2026-05-03T12:30:00","Flags":"0","action":"delete"},
                                                 "WayPoint":{"Name":"Cairn","Timestamp":"2026-06-02T08:15:00","Flags":"0","action":"new"}}}})",
                         "",
                         R"({"zml":{"WayPoints":{"WayPoint":{"Name":"Mill","Timestamp":"2026-05-03T12:30:00","Flags":"2","action":"delete"},
                                                 "WayPoint":{"Name":"Cairn","Timestamp":"2026-06-02T08:15:00","Flags":"1","action":"new"},
                                                 "WayPoint":{"Name":"Harbour","Timestamp":"2026-05-01T10:00:00","Flags":"0"}}}})"}),
    [](const ::testing::TestParamInfo<PendingMergeCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace tests_Sync_test_settings_backup
