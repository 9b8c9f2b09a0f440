/*
 * Checks how LogLibrary keeps the per-device log index: entering logs, finding them by time,
 * counting and listing them by status, updating and deleting entries and their files, recording
 * sync times, and serving several threads at once. Each test builds a fresh Fixture over a
 * temporary directory and drives the library only through its public calls. Persistence is checked
 * by loading a second LogLibrary on the same directory. Some calls save at once
 * (updateDeviceLogInfo with its last flag set, deleteLog, removeDeviceLog, setLastSyncStatus) and
 * addDeviceLog does not, so these reload checks pin down which calls write library.xml.
 */
#include "LibraryTestSupport.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace tests_Storage_test_log_library_logs {
using namespace LibraryTest;
using Tarvo::LogLibrary;
namespace bpt = boost::posix_time;

namespace {

// A library with one device "1234" and one log per given extra key set.
struct Fixture {
    // Declared before lib so the directory exists when lib is built from its path; members are
    // destroyed in reverse order, so lib goes before the directory is removed.
    TempDir dir;
    LogLibrary lib{dir.str()};

    void add(const std::string& logTime, const std::vector<std::pair<std::string, std::string>>& keys,
             const std::string& serial = "1234")
    {
        // put overwrites a key of the same path, so a key passed in replaces one logEntry already
        // set instead of adding a second copy.
        ptree entry = logEntry(logTime);
        for (const auto& kv : keys)
            entry.put(kv.first, kv.second);
        lib.addDeviceLog(identity(serial), entry);
    }
};

} // namespace

TEST(LogLibraryLogs, AddDeviceLogEntersDeviceAndKeepsEntryWhole)
{
    Fixture f;
    ptree entry = logEntry("2015-06-01T10:00:00", "binlog_1.bin");
    entry.put("LogType", "dive");
    entry.put("SwVersion", "0.0.1");
    f.lib.addDeviceLog(identity("1234", "2.4.31"), entry);

    EXPECT_TRUE(f.lib.hasDevice("1234"));
    const ptree logs = f.lib.getDeviceLogs("1234");
    ASSERT_EQ(logs.size(), 1u);
    const ptree& first = logs.begin()->second;
    EXPECT_EQ(first.get<std::string>("LogType"), "dive");
    // The identity's version replaces the entry's own SwVersion ("0.0.1" becomes "2.4.31"), and
    // the count check shows it is not kept twice.
    EXPECT_EQ(first.get<std::string>("SwVersion"), "2.4.31");
    EXPECT_EQ(first.count("SwVersion"), 1u);
    // Without a devices mapping document the binary log cannot be read: it
    // stays unconverted and unmarked, the file still named.
    EXPECT_EQ(first.get<std::string>("Filename"), "binlog_1.bin");
    EXPECT_FALSE(first.get_child_optional("ZmlFilename"));
    EXPECT_FALSE(first.get_child_optional("ContentStatus"));

    // A name ending in .zml is entered as ZmlFilename, as the check below shows.
    f.lib.addDeviceLog(identity("1234"), logEntry("2015-06-01T11:00:00", "42-x-0.zml"));
    EXPECT_EQ(f.lib.getDeviceLog("1234", "2015-06-01T11:00:00").get<std::string>("ZmlFilename"),
              "42-x-0.zml");
    // Entering does not save; the caller saves once after a download.
    EXPECT_FALSE(fs::exists(f.dir.file("library.xml")));
}

TEST(LogLibraryLogs, AddDeviceLogRefusesIncompleteIdentity)
{
    Fixture f;
    ptree noVersion = identity("1234");
    noVersion.erase("version");
    // Reading the missing version throws ptree_bad_path before anything is entered, so the device
    // does not appear.
    EXPECT_THROW(f.lib.addDeviceLog(noVersion, logEntry("t")), boost::property_tree::ptree_bad_path);
    EXPECT_FALSE(f.lib.hasDevice("1234"));
    // An empty serial is ignored without an exception: no device at all is entered.
    f.lib.addDeviceLog(identity(""), logEntry("t"));
    EXPECT_TRUE(f.lib.getDevicesTree().empty());
}

TEST(LogLibraryLogs, TextsThatWouldBreakTheIndexAreMadeSafe)
{
    Fixture f;
    ptree entry = logEntry("2015-06-01T10:00:00", "a.bin");
    // The explicit length keeps the NUL bytes in the string; the saved text is cut at the first
    // NUL, so "LOG\0\0\0" reloads as "LOG".
    entry.put("DeviceFilename", std::string("LOG\0\0\0", 6));
    // Keys that cannot stand as XML element names ("1bad", an empty key, "bad key") are dropped on
    // save while the other fields of the same log survive.
    entry.push_back(ptree::value_type("1bad", ptree("x")));
    entry.push_back(ptree::value_type("", ptree("y")));
    f.lib.addDeviceLog(identity("1234"), entry);
    ptree set;
    set.put("PVUrl", std::string("http://a\0b", 10));
    set.push_back(ptree::value_type("bad key", ptree("z")));
    // The last argument true makes this call save, which is what the reload below reads.
    EXPECT_TRUE(f.lib.updateDeviceLogInfo("1234", "2015-06-01T10:00:00", set, ptree(), true));

    LogLibrary reloaded(f.dir.str());
    reloaded.load();
    const ptree log = reloaded.getDeviceLog("1234", "2015-06-01T10:00:00");
    EXPECT_EQ(log.get<std::string>("DeviceFilename"), "LOG");
    EXPECT_EQ(log.get<std::string>("PVUrl"), "http://a");
    EXPECT_FALSE(log.get_child_optional("1bad"));
    EXPECT_EQ(log.get<std::string>("Filename"), "a.bin");
}

TEST(LogLibraryLogs, HasLogUsesMillisecondsOnlyWhenPresent)
{
    Fixture f;
    // Stored with milliseconds, this log matches only a time carrying the same 250 ms; the
    // whole-second time 10:00:00 does not find it.
    f.add("2015-06-01T10:00:00.250", {});
    f.add("2015-06-01T11:00:00", {});
    const bpt::ptime base(boost::gregorian::date(2015, 6, 1));
    EXPECT_TRUE(f.lib.hasLog(identity("1234"), base + bpt::hours(10) + bpt::milliseconds(250)));
    EXPECT_FALSE(f.lib.hasLog(identity("1234"), base + bpt::hours(10)));
    EXPECT_TRUE(f.lib.hasLog(identity("1234"), base + bpt::hours(11)));
    EXPECT_FALSE(f.lib.hasLog(identity("9999"), base + bpt::hours(11)));
    EXPECT_FALSE(f.lib.hasLog("1234", "2015-06-01T12:00:00"));
}

// The logs of one start: the one entered under it and those entered under it
// with "#2", "#3", also in a list long enough to be looked up by time.
TEST(LogLibraryLogs, LogsAtATimeAreTheFirstAndItsNumberedTwins)
{
    for (const int others : {0, 40}) {
        SCOPED_TRACE(others);
        Fixture f;
        for (int i = 0; i < others; ++i)
            f.lib.addDeviceLog(identity("1234"), logEntry("2015-07-01T10:00:" + std::to_string(10 + i),
                                                          "o" + std::to_string(i) + ".zml"));
        const std::string time = "2015-06-01T10:00:00";
        for (const char* file : {"a.zml", "b.zml", "c.zml"})
            f.lib.addDeviceLog(identity("1234"), logEntry(time, file));
        // One second later, so it is not one of the logs at the looked-up time; the "5678" entry
        // below matches the time but belongs to another device.
        f.lib.addDeviceLog(identity("1234"), logEntry("2015-06-01T10:00:01", "d.zml"));
        f.lib.addDeviceLog(identity("5678"), logEntry(time, "e.zml"));

        std::vector<std::string> found;
        for (const auto& child : f.lib.getDeviceLogsAt("1234", time))
            found.push_back(child.first + " " + child.second.get<std::string>("LogTime") + " " +
                            child.second.get<std::string>("Filename"));
        // Later logs at the same time keep the child key "Log" but get "#2" and "#3" appended to
        // their LogTime, in the order they were entered.
        EXPECT_EQ(found, (std::vector<std::string>{"Log " + time + " a.zml", "Log " + time + "#2 b.zml",
                                                   "Log " + time + "#3 c.zml"}));
        EXPECT_TRUE(f.lib.getDeviceLogsAt("1234", "2015-06-01T10:00:02").empty());
        EXPECT_TRUE(f.lib.getDeviceLogsAt("9", time).empty());
    }
}

TEST(LogLibraryLogs, DeviceInfoForLogTakesTheLogsSoftwareVersion)
{
    Fixture f;
    f.lib.addDeviceLog(identity("1234", "1.0.0"), logEntry("a"));
    f.lib.addDeviceLog(identity("1234", "2.0.0"), logEntry("b"));
    // Each log keeps the software version it was entered with, so two logs of one device give
    // different versions while the other device fields are shared.
    EXPECT_EQ(f.lib.getDeviceInfoForLog("1234", "a").get<std::string>("version.software"), "1.0.0");
    EXPECT_EQ(f.lib.getDeviceInfoForLog("1234", "b").get<std::string>("version.software"), "2.0.0");
    EXPECT_EQ(f.lib.getDeviceInfoForLog("1234", "b").get<std::string>("name"), "Watch 1234");
    // An unknown log time or serial gives an empty tree rather than an exception.
    EXPECT_TRUE(f.lib.getDeviceInfoForLog("1234", "c").empty());
    EXPECT_TRUE(f.lib.getDeviceInfoForLog("9", "a").empty());
    EXPECT_TRUE(f.lib.getDeviceLog("9", "a").empty());
    EXPECT_TRUE(f.lib.getDeviceLogs("9").empty());
}

TEST(LogLibraryLogs, StatusMasksCountEachStateOnce)
{
    Fixture f;
    f.add("none", {});
    f.add("empty", {{"ContentStatus", ""}});
    f.add("valid", {{"ContentStatus", "valid"}});
    f.add("suspicious", {{"ContentStatus", "suspicious"}});
    f.add("invalid", {{"ContentStatus", "invalid"}});
    f.add("unknown", {{"ContentStatus", "unknown"}});
    f.add("syncedInvalid", {{"PVSyncTime", "2015-06-01T10:00:00"}, {"ContentStatus", "invalid"}});
    f.add("synced", {{"PVSyncTime", ""}});

    struct Case { int mask; int count; };
    // The counts of the single bits add up to mask 15 (3+2+1+1 = 7 of the 8 logs), and combined
    // masks equal the sum of their bits (5: 3+1 = 4, 12: 1+1 = 2), so no log is counted under two
    // bits; one of the eight logs falls under none.
    const Case cases[] = {
        {0, 0}, {1, 3}, {2, 2}, {4, 1}, {8, 1}, {5, 4}, {12, 2}, {15, 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.lib.getNumberOfLogsByStatus(c.mask), c.count) << "mask " << c.mask;
        const ptree listed = f.lib.getDeviceLogsByStatus(c.mask);
        const std::size_t listedCount =
            listed.empty() ? 0 : listed.get_child("Device.Logs").size();
        EXPECT_EQ(listedCount, static_cast<std::size_t>(c.count)) << "mask " << c.mask;
    }
    // Gives the same 3 as mask 1.
    EXPECT_EQ(f.lib.getNumberOfPendingLogs(), 3);
}

TEST(LogLibraryLogs, ListingByStatusKeepsDevicesWithoutMatches)
{
    Fixture f;
    f.add("a", {{"PVSyncTime", "2015-06-01T10:00:00"}}, "1111");
    // With no pending log anywhere the result is empty, not a list of devices.
    EXPECT_TRUE(f.lib.getPendingDeviceLogs().empty());
    f.add("b", {}, "2222");
    const ptree listed = f.lib.getPendingDeviceLogs();
    // Once any device matches, every device is listed in the order entered, and those without
    // matches get an empty Logs.
    ASSERT_EQ(listed.size(), 2u);
    auto it = listed.begin();
    EXPECT_EQ(it->second.get<std::string>("Serial"), "1111");
    EXPECT_EQ(it->second.get<std::string>("Model"), "Corvane");
    EXPECT_TRUE(it->second.get_child("Logs").empty());
    ++it;
    EXPECT_EQ(it->second.get<std::string>("Serial"), "2222");
    EXPECT_EQ(it->second.get_child("Logs").size(), 1u);
}

TEST(LogLibraryLogs, UpdateDeviceLogInfoSetsAndRemoves)
{
    using Keys = std::vector<std::pair<std::string, std::string>>;
    // An empty value means the key must be absent; count is the number of direct children with
    // that key.
    struct Expect { const char* key; boost::optional<std::string> value; std::size_t count; };
    struct Case {
        const char* what;
        Keys initial;
        Keys set;
        std::vector<std::string> remove;
        std::vector<Expect> expect;
    };
    const Case cases[] = {
        {"upload turns suspicious valid", {{"ContentStatus", "suspicious"}},
         {{"PVSyncUser", "a@b"}, {"PVStatusCode", "0"}, {"PVSyncTime", "2015-06-01T10:00:00"}},
         {},
         {{"ContentStatus", std::string("valid"), 1}, {"PVSyncUser", std::string("a@b"), 1},
          {"PVSyncTime", std::string("2015-06-01T10:00:00"), 1}}},
        {"upload adds no status", {}, {{"PVSyncTime", "2015-06-01T10:00:00"}}, {},
         {{"ContentStatus", boost::none, 0}}},
        {"empty sync time leaves status", {{"ContentStatus", "invalid"}}, {{"PVSyncTime", ""}}, {},
         {{"ContentStatus", std::string("invalid"), 1}}},
        {"log time is never changed", {}, {{"LogTime", "other"}}, {"LogTime"},
         {{"LogTime", std::string("t"), 1}}},
        {"existing key replaced in place", {{"PVStatusCode", "6"}}, {{"PVStatusCode", "0"}}, {},
         {{"PVStatusCode", std::string("0"), 1}}},
        {"dotted key adds a level", {}, {{"Extra.Inner", "v"}}, {},
         {{"Extra.Inner", std::string("v"), 1}}},
        {"removal takes every copy", {{"MarkedToDevice", "false"}, {"MarkedToDevice", "x"}}, {}, {"MarkedToDevice"},
         {{"MarkedToDevice", boost::none, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        ptree entry = logEntry("t");
        for (const auto& kv : c.initial)
            entry.add(kv.first, kv.second);
        f.lib.addDeviceLog(identity("1234"), entry);
        ptree set, remove;
        for (const auto& kv : c.set)
            set.push_back(ptree::value_type(kv.first, ptree(kv.second)));
        for (const auto& key : c.remove)
            remove.push_back(ptree::value_type(key, ptree()));
        // false: the change stays in memory only, which is all this test reads.
        ASSERT_TRUE(f.lib.updateDeviceLogInfo("1234", "t", set, remove, false));
        const ptree log = f.lib.getDeviceLog("1234", "t");
        for (const auto& e : c.expect) {
            EXPECT_EQ(log.get_optional<std::string>(e.key), e.value) << e.key;
            // ptree::count looks only at direct children by plain key, so the count is checked
            // only for undotted keys.
            if (std::string(e.key).find('.') == std::string::npos) {
                EXPECT_EQ(log.count(e.key), e.count) << e.key;
            }
        }
    }
}

TEST(LogLibraryLogs, UpdateDeviceLogInfoOfUnknownEntryChangesNothing)
{
    Fixture f;
    f.add("t", {});
    ptree set;
    set.put("PVSyncTime", "2015-06-01T10:00:00");
    // A serial or log time that is not present gives false.
    EXPECT_FALSE(f.lib.updateDeviceLogInfo("9999", "t", set, ptree(), true));
    EXPECT_FALSE(f.lib.updateDeviceLogInfo("1234", "other", set, ptree(), true));
    // The identity overload finds the log through the LogTime inside the set tree; without one it
    // fails.
    EXPECT_FALSE(f.lib.updateDeviceLogInfo(identity("1234"), set, true)); // no LogTime
    // None of the failed calls saved, even with saving asked for.
    EXPECT_FALSE(fs::exists(f.dir.file("library.xml")));
    EXPECT_EQ(f.lib.getNumberOfLogsByStatus(LogLibrary::LOG_STATUS_SYNCED), 0);

    set.put("LogTime", "t");
    // Same set with its LogTime added: it matches and, saving, persists the sync time.
    EXPECT_TRUE(f.lib.updateDeviceLogInfo(identity("1234"), set, true));
    EXPECT_EQ(f.lib.getNumberOfLogsByStatus(LogLibrary::LOG_STATUS_SYNCED), 1);
    LogLibrary reloaded(f.dir.str());
    reloaded.load();
    EXPECT_EQ(reloaded.getNumberOfLogsByStatus(LogLibrary::LOG_STATUS_SYNCED), 1);
}

TEST(LogLibraryLogs, DeleteLogRemovesFileAndItsZmlDocument)
{
    Fixture f;
    writeFile(f.dir.file("a.xml"), "<x/>");
    writeFile(f.dir.file("a-0.zml"), "<zml/>");
    ptree entry = logEntry("t", "a.xml");
    entry.put("ZmlFilename", "a-0.zml");
    f.lib.addDeviceLog(identity("1234"), entry);

    // Deleting by the raw Filename also removes the document named by ZmlFilename and clears that
    // field.
    EXPECT_TRUE(f.lib.deleteLog("a.xml"));
    EXPECT_FALSE(fs::exists(f.dir.file("a.xml")));
    EXPECT_FALSE(fs::exists(f.dir.file("a-0.zml")));
    LogLibrary reloaded(f.dir.str());
    reloaded.load();
    const ptree log = reloaded.getDeviceLog("1234", "t");
    EXPECT_FALSE(log.get_child_optional("ZmlFilename"));
    EXPECT_EQ(log.get<std::string>("Filename"), "a.xml"); // entry and name stay
    // The file is already gone, yet this still returns true.
    EXPECT_TRUE(f.lib.deleteLog("a.xml"));                  // already gone counts as deleted
}

// A kill or a failed save between removing a file and saving the index
// leaves an entry that names a file no longer there: it is cleared all the
// same, and the clearing is saved.
TEST(LogLibraryLogs, FilesAlreadyGoneCountAsDeletedAndTheirEntriesAreCleared)
{
    Fixture f;
    f.add("zml", {{"ZmlFilename", "gone-0.zml"}, {"PVSyncTime", "2000-01-01T00:00:00"}});
    f.add("raw", {{"Filename", "gone.bin"}, {"PVSyncTime", "2000-01-01T00:00:00"}});
    // Saved first, so the reload below reads only what the deletions saved.
    ASSERT_TRUE(f.lib.save());

    EXPECT_TRUE(f.lib.deleteLog("gone-0.zml"));
    // The entry synced in 2000 names a raw file that does not exist; it is cleared all the same.
    f.lib.deleteSyncedLogFiles(0);

    LogLibrary reloaded(f.dir.str());
    ASSERT_TRUE(reloaded.load());
    EXPECT_FALSE(reloaded.getDeviceLog("1234", "zml").get_child_optional("ZmlFilename"));
    EXPECT_FALSE(reloaded.getDeviceLog("1234", "raw").get_child_optional("Filename"));
    // Mask 15 still counts both logs: only their file names were cleared.
    EXPECT_EQ(reloaded.getNumberOfLogsByStatus(15), 2) << "the entries themselves stay";
}

TEST(LogLibraryLogs, DeleteLogRefusesNamesOutsideTheDataDirectory)
{
    TempDir outside;
    writeFile(outside.file("victim.xml"), "keep");
    Fixture f;
    // A relative name that climbs out of the data directory through ".." to the other temporary
    // directory's file.
    const std::string escape = "../" + fs::path(outside.str()).filename().string() + "/victim.xml";
    f.add("t", {{"Filename", escape}});
    for (const std::string& name : {escape, std::string(".."), std::string(""), outside.file("victim.xml")})
        EXPECT_FALSE(f.lib.deleteLog(name)) << name;
    // The entry naming the escaping file is still removed, but the file outside is left as it was.
    f.lib.removeDeviceLog("1234", "t");
    EXPECT_EQ(readFile(outside.file("victim.xml")), "keep");
    EXPECT_FALSE(f.lib.hasLog("1234", "t"));
}

TEST(LogLibraryLogs, RemoveDeviceLogDeletesFileAndEntry)
{
    Fixture f;
    writeFile(f.dir.file("a-0.zml"), "<zml/>");
    f.add("a", {{"ZmlFilename", "a-0.zml"}});
    f.add("b", {});
    f.lib.removeDeviceLog("1234", "a");
    // An unknown time such as "c" below changes nothing and does not throw.
    f.lib.removeDeviceLog("1234", "b"); // no file names: the entry still goes
    f.lib.removeDeviceLog("1234", "c");
    EXPECT_FALSE(fs::exists(f.dir.file("a-0.zml")));
    LogLibrary reloaded(f.dir.str());
    reloaded.load();
    EXPECT_TRUE(reloaded.getDeviceLogs("1234").empty());
    // Removing a device's last log keeps the device, and the removals were saved.
    EXPECT_TRUE(reloaded.hasDevice("1234"));
}

TEST(LogLibraryLogs, DeleteSyncedLogFilesSkipsBadEntriesAndGoesOn)
{
    Fixture f;
    for (const char* name : {"old.bin", "new.bin", "bad.bin", "open.bin", "kept-0.zml"})
        writeFile(f.dir.file(name), "data");
    // A file that cannot be removed: a directory with content.
    fs::create_directories(f.dir.file("stuck.bin/inner"));
    f.add("old", {{"Filename", "old.bin"}, {"PVSyncTime", "2000-01-01T00:00:00"}});
    f.add("new", {{"Filename", "new.bin"}, {"PVSyncTime", "2999-01-01T00:00:00"}});
    f.add("bad", {{"Filename", "bad.bin"}, {"PVSyncTime", "yesterday"}});
    f.add("stuck", {{"Filename", "stuck.bin"}, {"PVSyncTime", "2000-01-01T00:00:00"}});
    f.add("open", {{"Filename", "open.bin"}});
    f.add("converted", {{"ZmlFilename", "kept-0.zml"}, {"PVSyncTime", "2000-01-01T00:00:00"}});

    // The purge must neither throw at the file it cannot remove nor stop before the other entries.
    EXPECT_NO_THROW(f.lib.deleteSyncedLogFiles(0));

    // Only "old" is both synced long enough ago and removable: "new" is synced in 2999, "bad" has
    // an unreadable time, "stuck" cannot be removed, "open" was never synced, and "kept-0.zml" is
    // a ZmlFilename, which the purge leaves.
    EXPECT_FALSE(fs::exists(f.dir.file("old.bin")));
    EXPECT_FALSE(f.lib.getDeviceLog("1234", "old").get_child_optional("Filename"));
    for (const char* name : {"new.bin", "bad.bin", "open.bin", "kept-0.zml", "stuck.bin"})
        EXPECT_TRUE(fs::exists(f.dir.file(name))) << name;
    for (const char* time : {"new", "bad", "stuck", "open"})
        EXPECT_TRUE(f.lib.getDeviceLog("1234", time).get_child_optional("Filename")) << time;
    EXPECT_EQ(f.lib.getNumberOfLogsByStatus(15), 6); // no entry lost

    LogLibrary reloaded(f.dir.str());
    reloaded.load();
    EXPECT_FALSE(reloaded.getDeviceLog("1234", "old").get_child_optional("Filename"));
}

TEST(LogLibraryLogs, SyncTimesPerGroup)
{
    Fixture f;
    f.lib.addDevice(identity("1234"));
    // With no time given, the current time is recorded for the groups in mask 3; both MOVE and
    // SETTINGS read it back below.
    f.lib.setLastSyncStatus("1234", 3, false);
    std::string move, settings, sgee = "untouched";
    f.lib.getLastSyncStatus("1234", LogLibrary::SYNC_GROUP_MOVE, false, move);
    f.lib.getLastSyncStatus("1234", LogLibrary::SYNC_GROUP_SETTINGS, false, settings);
    // SGEE was not recorded, so the out string is overwritten with an empty one.
    f.lib.getLastSyncStatus("1234", LogLibrary::SYNC_GROUP_SGEE, false, sgee);
    EXPECT_TRUE(std::regex_match(move, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << move;
    EXPECT_EQ(move, settings);
    EXPECT_EQ(sgee, "");

    // The two bits 8|16 write to Glonass and Timeline, as the checks below show.
    f.lib.setLastSyncStatus("1234", 8 | 16, true, "2015-06-01T10:00:00");
    // Named by string as "Glonass" and not recorded as a failure, so no LastFailedTime is written.
    f.lib.setLastSyncStatus("1234", "Glonass", false, "2016-01-01T00:00:00"); // not a named group
    f.lib.setLastSyncStatus("1234", "Sgee", true, "2017-01-01T00:00:00");
    LogLibrary reloaded(f.dir.str());
    reloaded.load(); // recording a sync time always saves
    const ptree device = reloaded.getDeviceData("1234");
    EXPECT_EQ(device.get<std::string>("PvSync.Glonass.LastSuccessfulTime"), "2015-06-01T10:00:00");
    EXPECT_EQ(device.get<std::string>("PvSync.Timeline.LastSuccessfulTime"), "2015-06-01T10:00:00");
    EXPECT_FALSE(device.get_optional<std::string>("PvSync.Glonass.LastFailedTime"));
    EXPECT_EQ(device.get<std::string>("PvSync.Sgee.LastSuccessfulTime"), "2017-01-01T00:00:00");

    // 0 and 3 are not a single group and 32 is none, so the out string is left untouched; so is it
    // for an unknown device below.
    for (int group : {0, 3, 32}) {
        std::string out = "untouched";
        reloaded.getLastSyncStatus("1234", group, true, out);
        EXPECT_EQ(out, "untouched") << group;
    }
    std::string out = "untouched";
    reloaded.getLastSyncStatus("9999", 1, true, out);
    EXPECT_EQ(out, "untouched");
}

TEST(LogLibraryThreads, CountUpdateAndAddAtOnce)
{
    Fixture f;
    constexpr int kExisting = 100;
    constexpr int kAdded = 300;
    for (int i = 0; i < kExisting; ++i)
        f.add("old" + std::to_string(i), {});

    // Set if a count of mask 3 ever falls below the previous one while logs are only being added
    // or synced.
    std::atomic<bool> counterSawDrop{false};
    std::thread adder([&] {
        for (int i = 0; i < kAdded; ++i)
            f.lib.addDeviceLog(identity("1234"), logEntry("new" + std::to_string(i)));
    });
    std::thread updater([&] {
        for (int i = 0; i < kExisting; ++i) {
            ptree set;
            set.put("PVSyncTime", "2015-06-01T10:00:00");
            // Saves on every tenth update (10 of 100), so saves run while the adder is still
            // adding.
            f.lib.updateDeviceLogInfo("1234", "old" + std::to_string(i), set, ptree(), i % 10 == 0);
        }
    });
    std::thread counter([&] {
        int last = 0;
        for (int i = 0; i < 300; ++i) {
            const int all = f.lib.getNumberOfLogsByStatus(3);
            if (all < last)
                counterSawDrop = true;
            last = all;
            f.lib.getDeviceLogsByStatus(1);
        }
    });
    adder.join();
    updater.join();
    counter.join();
    EXPECT_FALSE(counterSawDrop);
    EXPECT_EQ(f.lib.getNumberOfLogsByStatus(LogLibrary::LOG_STATUS_SYNCED), kExisting);
    EXPECT_EQ(f.lib.getNumberOfPendingLogs(), kAdded);
    // addDeviceLog never saves and the last saving update may come before later adds, so an
    // explicit save is needed before the reload counts all 400 logs.
    ASSERT_TRUE(f.lib.save());
    LogLibrary reloaded(f.dir.str());
    reloaded.load();
    EXPECT_EQ(reloaded.getNumberOfLogsByStatus(3), kExisting + kAdded);
}
} // namespace tests_Storage_test_log_library_logs
