// The timeline store on a real "timeline.db", rows checked through a second
// connection. The store lives as long as its process, so the restart and the
// missing data directory run in child processes of this test program.
#include "TimelineTestSupport.h"

#include "Device/LogCapture.h"
#include "Tarvo/Common/JsonTree.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace tests_Timeline_test_timeline_store {
using namespace TimelineTest;
using namespace TimelineSQLService;
using boost::property_tree::ptree;
using DeviceTest::LogCapture;
using namespace std::chrono_literals;

namespace {

// Builds one sample with the keys TimeISO8601, Source and Events; an empty argument leaves its key
// out, which is how tests make a sample that lacks a time, a source or events. Event names are
// ptree paths, so "DailyActivity.Sum" becomes Events/DailyActivity/Sum.
ptree sampleWith(const std::string& time, const std::vector<std::pair<std::string, std::string>>& events,
                 const std::string& source = "")
{
    ptree s;
    if (!time.empty())
        s.put("TimeISO8601", time);
    if (!source.empty())
        s.put("Source", source);
    if (!events.empty()) {
        ptree& ev = s.put_child("Events", ptree());
        for (const auto& e : events)
            ev.put(e.first, e.second);
    }
    return s;
}

// Puts the samples, in order, under children named "Sample", the shape that saveTimelinePart takes
// as a part.
ptree samplesOf(const std::vector<ptree>& samples)
{
    ptree list;
    for (const ptree& s : samples)
        list.push_back(ptree::value_type("Sample", s));
    return list;
}

class TimelineStoreTest : public ::testing::Test {
protected:
    // Every test starts from the store that freshStore() gives; the fixture keeps only a pointer
    // and never deletes it.
    void SetUp() override { store = &freshStore(); }
    // Each call opens a new Peek connection, so the rows are those the store committed to the
    // file.
    Rows rows(const std::string& sql) { return Peek(databasePath()).query(sql); }
    TimelineSqlService* store = nullptr;
};

TEST_F(TimelineStoreTest, SamplesGoToTheTableOfTheirKind)
{
    // Times are read as UTC seconds: 10:00:00Z is 1433152800, and each further minute adds 60, up
    // to 1433153100 for 10:05.
    store->saveTimelinePart(
        samplesOf({
            sampleWith("2015-06-01T10:00:00Z", {{"DailyActivity.Sum", "100"}, {"RecoveryTime.RecoveryTime", "20"}}),
            sampleWith("2015-06-01T10:01:00Z", {{"Foo.Bar", "1"}}),
            sampleWith("2015-06-01T10:02:00Z", {{"ActivityPerformanceEstimated.PerformanceLevel", "2.5"}}),
            sampleWith("2015-06-01T10:03:00Z", {{"StateOfRecoveryEstimated.Percentage", "80"}}),
            sampleWith("2015-06-01T10:04:00Z", {{"SleepQualityEstimated.Percentage", "70"}}),
            sampleWith("2015-06-01T10:05:00Z", {{"DailyActivity.Sum", "5"}}),
        }),
        "", "S", true);
    // A sample with a DailyActivity and a RecoveryTime event is stored once, in RecoveryTime, and
    // its zml column holds the whole Events subtree as JSON; the only DailyActivity row is the
    // 10:05 sample.
    const std::string recoveryZml = Util::toJsonString(
        sampleWith("", {{"DailyActivity.Sum", "100"}, {"RecoveryTime.RecoveryTime", "20"}}).get_child("Events"));
    EXPECT_EQ(rows("select timestamp, isPendingUpload, source, value, zml from RecoveryTime"),
              (Rows{{"1433152800", "1", "S", "20", recoveryZml}}));
    // A kind the store does not know goes to Unknown with its events as nested JSON.
    EXPECT_EQ(rows("select timestamp, source, zml from Unknown"),
              (Rows{{"1433152860", "S", "{\"Foo\":{\"Bar\":\"1\"}}"}}));
    EXPECT_EQ(rows("select value from ActivityPerformanceEstimated"), (Rows{{"2.5"}}));
    EXPECT_EQ(rows("select value from StateOfRecoveryEstimated"), (Rows{{"80"}}));
    EXPECT_EQ(rows("select value from SleepQualityEstimated"), (Rows{{"70"}}));
    EXPECT_EQ(rows("select timestamp, value from DailyActivity"), (Rows{{"1433153100", "5"}}));
}

TEST_F(TimelineStoreTest, PendingKeepsTheFirstRowAndUploadedReplacesIt)
{
    const auto save = [&](const std::string& time, const std::string& value, bool pending) {
        store->saveTimelinePart(samplesOf({sampleWith(time, {{"RecoveryTime.RecoveryTime", value}})}), "", "S",
                                pending);
    };
    save("2015-06-01T10:00:00+03:00", "1", true);
    // 10:00+03:00 and 07:00Z are both 1433142000 (1433152800 − 3 × 3600), so the second pending
    // save meets the first row and keeps it with value 1.
    save("2015-06-01T07:00:00Z", "2", true);  // the same instant
    EXPECT_EQ(rows("select timestamp, isPendingUpload, value from RecoveryTime"),
              (Rows{{"1433142000", "1", "1"}}));
    // A save that is not pending replaces the row at that instant and clears its flag, whichever
    // offset the time text uses.
    save("2015-06-01T07:00:00Z", "3", false);
    EXPECT_EQ(rows("select isPendingUpload, value from RecoveryTime"), (Rows{{"0", "3"}}));
    save("2015-06-01T10:00:00+03:00", "4", false);
    EXPECT_EQ(rows("select isPendingUpload, value from RecoveryTime"), (Rows{{"0", "4"}}));
}

TEST_F(TimelineStoreTest, SourceAndSkippedSamples)
{
    LogCapture log;
    // The source argument wins over the sample's own. The sample with no time counts as missing
    // mandatory data; the one with no events is reported as missing events; neither is stored.
    store->saveTimelinePart(samplesOf({
                                sampleWith("2015-06-01T10:00:00Z", {{"Foo", "1"}}, "own"),
                                sampleWith("", {{"Foo", "2"}}, "own"),
                                sampleWith("2015-06-01T10:02:00Z", {}, "own"),
                            }),
                            "", "argument", true);
    EXPECT_EQ(rows("select source from Unknown"), (Rows{{"argument"}}));
    EXPECT_EQ(log.count("TimelineSqlService::saveTimelinePart: Skipping sample, missing mandatory data"), 1u);
    EXPECT_EQ(log.count("TimelineSqlService::saveTimelinePart: Skipping sample, missing events"), 1u);

    // With an empty argument the sample's own source is used; a sample with neither source also
    // counts as missing mandatory data, which makes the second such log line.
    store->saveTimelinePart(samplesOf({
                                sampleWith("2015-06-01T11:00:00Z", {{"Foo", "1"}}, "own"),
                                sampleWith("2015-06-01T11:01:00Z", {{"Foo", "1"}}),
                            }),
                            "", "", true);
    EXPECT_EQ(rows("select source from Unknown order by timestamp"), (Rows{{"argument"}, {"own"}}));
    EXPECT_EQ(log.count("missing mandatory data"), 2u);
}

TEST_F(TimelineStoreTest, ABadSampleFailsAloneAndTheNextIsStored)
{
    // Putting a child under the text of "Foo" leaves the Events tree with no JSON form, so this
    // sample fails when it is written.
    ptree unwritable = sampleWith("2015-06-01T10:01:00Z", {{"Foo", "1"}});
    unwritable.put("Events.Foo.Bar", "2");  // "Foo" holds a text and a child: no JSON for that
    LogCapture log;
    store->saveTimelinePart(samplesOf({
                                sampleWith("2015-06-01T10:00:00Z", {{"DailyActivity.Sum", "many"}}),
                                unwritable,
                                sampleWith("not a time", {{"DailyActivity.Sum", "1"}}),
                                sampleWith("2015-06-01T10:03:00Z", {{"DailyActivity.Sum", "7"}}),
                            }),
                            "", "S", false);
    // Three of the four samples fail, each logged on its own: "many", the tree without JSON and
    // "not a time"; the fourth is still stored at 1433152980 (10:03).
    EXPECT_EQ(log.count("TimelineSqlService::saveTimelinePart: Failed to save event"), 3u);
    EXPECT_TRUE(log.contains("error 19"));  // the NOT NULL constraint of the unreadable time
    EXPECT_EQ(rows("select timestamp, value from DailyActivity"), (Rows{{"1433152980", "7"}}));
    EXPECT_TRUE(rows("select * from Unknown").empty());
    // Pending: SQLite drops the row with the unreadable time without an
    // error; the store says so, once per such sample. A row kept because it
    // is already there is no failure.
    store->saveTimelinePart(samplesOf({sampleWith("not a time", {{"DailyActivity.Sum", "1"}}),
                                       sampleWith("2015-06-01T10:03:00Z", {{"DailyActivity.Sum", "8"}}),
                                       sampleWith("yesterday", {{"Foo", "1"}})}),
                            "", "S", true);
    // The second sample, value 8 at an instant already stored, keeps the row with 7 and logs no
    // failure; the two unreadable times log one error each.
    EXPECT_EQ(rows("select count(*) from DailyActivity"), (Rows{{"1"}}));
    EXPECT_EQ(log.count("[ERROR] TimelineSqlService::saveTimelinePart: Failed to save event, unreadable time"), 2u);
    EXPECT_TRUE(log.contains("unreadable time \"yesterday\""));
}

TEST_F(TimelineStoreTest, PendingEventsComeTableByTableAndUpdateWritesBack)
{
    int minute = 0;
    for (const auto& path : {"ActivityPerformanceEstimated.PerformanceLevel", "DailyActivity.Sum",
                             "RecoveryTime.RecoveryTime", "SleepQualityEstimated.Percentage",
                             "StateOfRecoveryEstimated.Percentage", "Other.Thing"}) {
        // Minutes 0 to 5, each with a fraction and +03:00; the ActivityPerformanceEstimated path,
        // the only one starting with 'A', takes 2.5, the others 42, and "Other.Thing" goes to
        // Unknown.
        const std::string time = "2015-06-01T10:0" + std::to_string(minute++) + ":00.250+03:00";
        store->saveTimelinePart(samplesOf({sampleWith(time, {{path, path[0] == 'A' ? "2.5" : "42"}})}), "",
                                "S", true);
    }
    // A pending row with another source, which a select for "S" must not return.
    store->saveTimelinePart(samplesOf({sampleWith("2015-06-01T10:00:00Z", {{"DailyActivity.Sum", "1"}})}), "",
                            "elsewhere", true);

    EventList events;
    auto earlier = std::make_shared<UnknownEvent>("2000-01-01T00:00:00", "x", "{}");
    events.push_back(earlier);
    // The events are appended after what the list already holds; the five known tables and Unknown
    // give six, plus the event put in first.
    store->getPendingTimelineEvents("S", &events);
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events.front(), earlier);
    std::vector<std::string> tables;
    for (auto it = std::next(events.begin()); it != events.end(); ++it) {
        tables.push_back((*it)->getTable()->name());
        EXPECT_EQ((*it)->source(), "S");
        EXPECT_FALSE((*it)->pendingUpload());
    }
    // One event per table, in the order of kTables.
    EXPECT_EQ(tables, (std::vector<std::string>{std::begin(kTables), std::end(kTables)}));

    auto activity = std::dynamic_pointer_cast<ActivityPerformanceEstimatedEvent>(*std::next(events.begin()));
    ASSERT_TRUE(activity);
    // The time is read back from the stored seconds: 10:00:00.250+03:00 comes back as
    // 07:00:00+00:00, without the fraction.
    EXPECT_EQ(activity->timeText(), "2015-06-01T07:00:00+00:00");
    // This kind keeps its value as a real, so the integer value() answers -1 and realValue() holds
    // the 2.5.
    EXPECT_EQ(activity->value(), -1);
    EXPECT_DOUBLE_EQ(activity->realValue(), 2.5);
    EXPECT_EQ(activity->toPtree().get<double>("ActivityPerformanceEstimated.PerformanceLevel"), 2.5);

    // The uploader marks each event and updates it: the read-back time finds the row.
    activity->setRealValue(3.75);
    // update finds each row by the read-back time and source, then writes the cleared flag and,
    // for the activity event, the new 3.75.
    for (auto it = std::next(events.begin()); it != events.end(); ++it) {
        (*it)->setPendingUpload(false);
        std::error_code ec;
        EXPECT_TRUE((*it)->update(ec)) << (*it)->getTable()->name();
        EXPECT_FALSE(ec);
    }
    for (const char* table : kTables)
        EXPECT_EQ(rows(std::string("select isPendingUpload from ") + table + " where source='S'"),
                  (Rows{{"0"}}))
            << table;
    EXPECT_EQ(rows("select value from ActivityPerformanceEstimated"), (Rows{{"3.75"}}));
    // The row of the other source is still pending, and a second select for "S" finds nothing
    // left.
    EXPECT_EQ(rows("select isPendingUpload from DailyActivity where source='elsewhere'"), (Rows{{"1"}}));
    EventList none;
    store->getPendingTimelineEvents("S", &none);
    EXPECT_TRUE(none.empty());
}

TEST_F(TimelineStoreTest, UpdatesWithAndWithoutTheFlag)
{
    // With an empty source argument the RecoveryTime sample has no source and is skipped; only the
    // Foo sample, source "U", is stored.
    store->saveTimelinePart(samplesOf({sampleWith("2015-06-01T10:00:00Z", {{"RecoveryTime.RecoveryTime", "5"}}),
                                       sampleWith("2015-06-01T10:00:00Z", {{"Foo", "1"}}, "U")}),
                            "", "", true);
    store->saveTimelinePart(samplesOf({sampleWith("2015-06-01T10:00:00Z", {{"RecoveryTime.RecoveryTime", "5"}})}),
                            "", "R", true);
    std::error_code ec;
    // Given the final flag argument, update writes both the flag and the value.
    auto withFlag = std::make_shared<RecoveryTimeEvent>("2015-06-01T10:00:00Z", "R", 6, "{}", false);
    EXPECT_TRUE(withFlag->update(ec));
    EXPECT_EQ(rows("select isPendingUpload, value from RecoveryTime"), (Rows{{"0", "6"}}));
    // Without the flag the other statement runs: the value changes, the flag stays.
    ASSERT_EQ(rows("update RecoveryTime set isPendingUpload=1").size(), 0u);
    auto noFlag = std::make_shared<RecoveryTimeEvent>("2015-06-01T10:00:00Z", "R", 7, "{}");
    EXPECT_TRUE(noFlag->update(ec));
    EXPECT_EQ(rows("select isPendingUpload, value from RecoveryTime"), (Rows{{"1", "7"}}));
    // A row that is not there: success, nothing changes.
    auto missing = std::make_shared<RecoveryTimeEvent>("2001-01-01T00:00:00Z", "R", 9, "{}", false);
    EXPECT_TRUE(missing->update(ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(rows("select isPendingUpload, value from RecoveryTime"), (Rows{{"1", "7"}}));
    // del leaves the row.
    EXPECT_TRUE(noFlag->del(ec));
    EXPECT_EQ(rows("select count(*) from RecoveryTime"), (Rows{{"1"}}));

    // Without the flag an Unknown update, an insert and a replace cannot be
    // written: refused with SQLITE_MISUSE.
    LogCapture log;
    auto unknown = std::make_shared<UnknownEvent>("2015-06-01T10:00:00Z", "U", "{}");
    ec.clear();
    // An Unknown event built without the flag cannot be updated: false, SQLITE_MISUSE and a log
    // line from _update.
    EXPECT_FALSE(unknown->update(ec));
    EXPECT_EQ(ec, SQLService::make_sql_error_code(SQLITE_MISUSE));
    EXPECT_TRUE(log.contains("TimelineSqlService::_update:"));
    // The same refusal holds for insert and replace on three kinds of events built without the
    // flag; the Unknown row keeps its flag of 1 throughout.
    const std::shared_ptr<TimelineEvent> unflagged[] = {
        unknown, noFlag,
        std::make_shared<ActivityPerformanceEstimatedEvent>("2015-06-01T10:00:00Z", "U", -1, "{}")};
    for (const auto& event : unflagged) {
        ec.clear();
        EXPECT_FALSE(event->insert(ec));
        EXPECT_EQ(ec.value(), SQLITE_MISUSE);
        ec.clear();
        EXPECT_FALSE(event->replace(ec));
        EXPECT_EQ(ec.value(), SQLITE_MISUSE);
    }
    EXPECT_EQ(rows("select isPendingUpload from Unknown"), (Rows{{"1"}}));
}

TEST_F(TimelineStoreTest, ALockedStoreIsWaitedForAndAPartItCannotTakeLeavesNothing)
{
    const ptree part = samplesOf({sampleWith("2015-06-01T10:00:00Z", {{"RecoveryTime.RecoveryTime", "5"}}),
                                  sampleWith("2015-06-01T10:01:00Z", {{"Foo", "1"}})});
    LogCapture log;
    // A 300 ms wait; the check below allows for 250 ms, a little less than the wait.
    store->setBusyTimeoutMs(300);
    {
        // Another connection holds the file for longer than the wait.
        Peek holder(databasePath());
        // An exclusive lock blocks reads as well as writes, so the select for pending events below
        // also returns nothing.
        holder.query("begin exclusive");
        const auto start = std::chrono::steady_clock::now();
        // The save fails once the wait runs out, and none of its samples are stored.
        EXPECT_FALSE(store->saveTimelinePart(part, "", "S", false));
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, 250ms) << "the lock is waited for";
        EXPECT_LT(waited, 5s);
        EventList events;
        store->getPendingTimelineEvents("S", &events);
        EXPECT_TRUE(events.empty());
        holder.query("rollback");
    }
    EXPECT_TRUE(log.contains("[ERROR] TimelineSqlService::saveTimelinePart: the store is not writable now"));
    EXPECT_EQ(rows("select count(*) from RecoveryTime"), (Rows{{"0"}}));
    EXPECT_EQ(rows("select count(*) from Unknown"), (Rows{{"0"}}));

    // A holder that lets go well within the wait (100 ms of 5 s): the part
    // is stored whole once the lock is free.
    store->setBusyTimeoutMs(TimelineSqlService::kDefaultBusyTimeoutMs);
    Peek holder(databasePath());
    holder.query("begin exclusive");
    // `holder` is declared before the thread and outlives it; the join below comes before it goes
    // out of scope.
    std::thread release([&] {
        std::this_thread::sleep_for(100ms);
        holder.query("commit");
    });
    EXPECT_TRUE(store->saveTimelinePart(part, "", "S", false));
    release.join();
    EXPECT_EQ(rows("select count(*) from RecoveryTime"), (Rows{{"1"}}));
    EXPECT_EQ(rows("select count(*) from Unknown"), (Rows{{"1"}}));
    // The selects that met the lock hold no read open: another connection
    // can write.
    EXPECT_EQ(Peek(databasePath()).query("delete from Unknown").size(), 0u);
}

TEST_F(TimelineStoreTest, AStoreFailureInThePartKeepsNothingOfIt)
{
    // A table that no statement can write any more (its trigger calls a
    // function this SQLite lacks): a failure of the store, not of a sample.
    Peek(databasePath()).query("create trigger broken before insert on Unknown begin select no_such_function(); end");
    const ptree part = samplesOf({sampleWith("2015-06-01T10:00:00Z", {{"RecoveryTime.RecoveryTime", "5"}}),
                                  sampleWith("2015-06-01T10:01:00Z", {{"Foo", "1"}}),
                                  sampleWith("2015-06-01T10:02:00Z", {{"DailyActivity.Sum", "5"}})});
    LogCapture log;
    // The failure in the second sample undoes the first sample too, and the third is never stored:
    // the part is kept whole or not at all.
    EXPECT_FALSE(store->saveTimelinePart(part, "", "S", false));
    EXPECT_EQ(rows("select count(*) from RecoveryTime"), (Rows{{"0"}})) << "the sample before it goes too";
    EXPECT_EQ(rows("select count(*) from DailyActivity"), (Rows{{"0"}}));
    EXPECT_TRUE(log.contains("[ERROR] TimelineSqlService::saveTimelinePart: the part is not stored"));
    Peek(databasePath()).query("drop trigger broken");
    // With the trigger gone the same part is stored.
    EXPECT_TRUE(store->saveTimelinePart(part, "", "S", false));
    EXPECT_EQ(rows("select count(*) from RecoveryTime"), (Rows{{"1"}}));
}

TEST_F(TimelineStoreTest, AFileDamagedWhileOpenIsSetAsideAtItsNextUse)
{
    const ptree part = samplesOf({sampleWith("2015-06-01T10:00:00Z", {{"RecoveryTime.RecoveryTime", "5"}})});
    ASSERT_TRUE(store->saveTimelinePart(part, "", "S", true));
    const auto size = fs::file_size(databasePath());
    // The open file is overwritten, byte for byte and at the same size, with text that is no
    // database.
    std::fstream(databasePath(), std::ios::binary | std::ios::in | std::ios::out) << std::string(size, 'x');
    LogCapture log;
    // This save fails; the damage is found at this use, and the file is set aside under a name
    // starting with "timeline.db.damaged-".
    EXPECT_FALSE(store->saveTimelinePart(part, "", "S", true));
    EXPECT_TRUE(log.contains("[ERROR] TimelineSqlService: damaged " + databasePath() + " kept as"));
    std::size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(dataDirectory())) {
        if (entry.path().filename().string().rfind("timeline.db.damaged-", 0) == 0) {
            ++aside;
            // Each set-aside file is removed so that the next test finds the directory without it.
            fs::remove(entry.path());
        }
    }
    EXPECT_EQ(aside, 1u);
    // The new store takes the next part.
    EXPECT_TRUE(store->saveTimelinePart(part, "", "S", true));
    EXPECT_EQ(rows("select count(*) from RecoveryTime"), (Rows{{"1"}}));
}

TEST_F(TimelineStoreTest, EmptySourceSelectsNothing)
{
    store->saveTimelinePart(samplesOf({sampleWith("2015-06-01T10:00:00Z", {{"Foo", "1"}})}), "", "S", true);
    LogCapture log;
    EventList events;
    store->getPendingTimelineEvents("", &events);
    EXPECT_TRUE(events.empty());
    // An empty source selects nothing and writes one log line naming getPendingTimelineEvents.
    EXPECT_EQ(log.count("TimelineSqlService::getPendingTimelineEvents"), 1u);
}

// ---- child processes -------------------------------------------------------------

// What a child does is given by TARVO_TIMELINE_CHILD: "store:<dir>",
// "check:<dir>", "nodir", "damaged:<dir>" or "readonly:<dir>". Without it
// this entry does nothing.
TEST(TimelineStoreChild, Run)
{
    // Run directly, without the variable, this entry is skipped.
    const char* role = std::getenv("TARVO_TIMELINE_CHILD");
    if (!role)
        GTEST_SKIP() << "runs only as a child of TimelineStoreRestart";
    const std::string what = role;
    if (what == "nodir") {
        // With no data directory set, every call throws; the second call throws as the first did,
        // and no timeline.db is made in the working directory.
        EXPECT_THROW(TimelineSqlService::appInstance(), SQLService::SqlServiceException);
        EXPECT_THROW(TimelineSqlService::appInstance(), SQLService::SqlServiceException);
        EXPECT_FALSE(fs::exists("timeline.db"));
        return;
    }
    // The directory is the text after the first ':'.
    const std::string dir = what.substr(what.find(':') + 1);
    // The data directory is set before the first appInstance call, since the store then stays open
    // in that directory for the rest of the process.
    Tarvo::LogLibrary::appInstance().setDataDirectory(dir);
    const ptree part = samplesOf({sampleWith("2016-01-01T10:00:00Z", {{"RecoveryTime.RecoveryTime", "9"}})});
    // The parent made a library.xml whose timeline was last downloaded up to 2016-02-01 and then
    // damaged timeline.db.
    if (what.rfind("damaged:", 0) == 0) {
        // The library knows one device whose timeline was downloaded up to
        // 2016; the damaged file is found on opening and set aside.
        ASSERT_TRUE(Tarvo::LogLibrary::appInstance().load());
        LogCapture log;
        auto& store = TimelineSqlService::appInstance();
        // The damaged file is set aside on opening and the save goes to a new store.
        EXPECT_TRUE(store.saveTimelinePart(part, "", "S", false));
        EXPECT_TRUE(log.contains("[ERROR] TimelineSqlService: damaged " + dir + "/timeline.db kept as " + dir +
                                 "/timeline.db.damaged-"));
        std::string last;
        Tarvo::LogLibrary::appInstance().getLastSyncStatus("LIB-A", Tarvo::LogLibrary::SYNC_GROUP_TIMELINE, true,
                                                           last);
        // The last timeline sync of LIB-A goes back to 2015-01-01, so the timeline is downloaded
        // again from the first day.
        EXPECT_EQ(last, "2015-01-01T00:00:00") << "the next download starts from the first day";
        return;
    }
    // The parent made the directory read-only, so SQLite cannot make its journal there.
    if (what.rfind("readonly:", 0) == 0) {
        // The rows can be read; nothing can be written, and that is no damage.
        LogCapture log;
        auto& store = TimelineSqlService::appInstance();
        EventList events;
        store.getPendingTimelineEvents("S", &events);
        ASSERT_EQ(events.size(), 1u);
        // The save and the update both fail, and the write failure is not taken for damage:
        // nothing is set aside.
        EXPECT_FALSE(store.saveTimelinePart(part, "", "S", true));
        events.front()->setPendingUpload(false);
        std::error_code ec;
        EXPECT_FALSE(events.front()->update(ec));
        EXPECT_TRUE(ec);
        EXPECT_FALSE(log.contains("damaged"));
        return;
    }
    auto& store = TimelineSqlService::appInstance();
    // The store role writes two pending rows; the check role, in a later process, finds both, the
    // RecoveryTime one first, with value 5.
    if (what.rfind("store:", 0) == 0) {
        store.saveTimelinePart(
            samplesOf({sampleWith("2015-06-01T10:00:00Z", {{"RecoveryTime.RecoveryTime", "5"}}),
                       sampleWith("2015-06-01T10:01:00Z", {{"Foo", "1"}})}),
            "", "S", true);
    } else {
        EventList events;
        store.getPendingTimelineEvents("S", &events);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events.front()->getTable()->name(), "RecoveryTime");
        EXPECT_EQ(events.front()->value(), 5);
    }
}

// `asUser`: a user id the child takes before it starts (-1: keeps this one).
int runChild(const std::string& role, const std::string& cwd, int asUser = -1)
{
    // The child runs this same program again with only TimelineStoreChild.Run selected; exit codes
    // 3, 4 and 127 show that chdir, the change of user or execl failed before the tests ran.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(3);
        // The group is changed before the user, since once the user id is given up, setgid would
        // be refused.
        if (asUser >= 0 && (::setgid(gid_t(asUser)) != 0 || ::setuid(uid_t(asUser)) != 0))
            ::_exit(4);
        ::setenv("TARVO_TIMELINE_CHILD", role.c_str(), 1);
        ::execl("/proc/self/exe", "test_timeline", "--gtest_filter=TimelineStoreChild.Run", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child's exit code, 0 when its gtest run passed; -1 if it ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The rows must outlive the first process: the second opens the file afresh and reads them.
TEST(TimelineStoreRestart, RowsSurviveARestart)
{
    const fs::path dir = fs::path(dataDirectory()) / "restart";
    fs::create_directories(dir);
    ASSERT_EQ(runChild("store:" + dir.string(), dir.string()), 0);
    ASSERT_TRUE(fs::exists(dir / "timeline.db"));
    ASSERT_EQ(runChild("check:" + dir.string(), dir.string()), 0);
    Peek peek((dir / "timeline.db").string());
    // The parent sees the Unknown row as well.
    EXPECT_EQ(peek.query("select count(*) from Unknown"), (Rows{{"1"}}));
}

TEST(TimelineStoreRestart, NoDataDirectoryNoDatabase)
{
    const fs::path cwd = fs::path(dataDirectory()) / "cwd";
    fs::create_directories(cwd);
    // The child runs in an empty directory with no data directory set.
    ASSERT_EQ(runChild("nodir", cwd.string()), 0);
    EXPECT_FALSE(fs::exists(cwd / "timeline.db"));
}

// A directory with a "library.xml" that knows device LIB-A (RealSerial S)
// with a timeline downloaded up to 2016-02-01.
fs::path directoryWithLibrary(const std::string& name)
{
    const fs::path dir = fs::path(dataDirectory()) / name;
    // Removed first, so each run starts from an empty directory.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "library.xml")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Devices><Device><Serial>LIB-A</Serial>"
           "<RealSerial>S</RealSerial><PvSync><Timeline><LastSuccessfulTime>2016-02-01T00:00:00"
           "</LastSuccessfulTime></Timeline></PvSync></Device></Devices>\n";
    return dir;
}

std::string fileText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // The whole file as bytes, used to compare a damaged file with its set-aside copy.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A store of a few hundred rows made by a child, so that its tables span
// many pages.
void fillStore(const fs::path& dir)
{
    // The schema is made through Peek; then 400 Unknown rows, timestamps 1433152801 to 1433153200,
    // each with a JSON text of 400 hex characters from 200 random bytes.
    Peek peek((dir / "timeline.db").string());
    peek.query(TimelineSQLService::kSchemaScript);
    peek.query("with recursive n(i) as (select 1 union all select i + 1 from n where i < 400) "
               "insert into Unknown select 1433152800 + i, 0, 'S', '{\"Foo\":\"' || hex(randomblob(200)) || '\"}' "
               "from n");
}

TEST(TimelineStoreDamage, ADamagedFileIsSetAsideAndANewStoreDownloadsAgain)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    // Three kinds of damage: the whole file replaced by 8192 bytes of text, the file cut to half
    // its size, and the four 4096-byte pages after the first filled with one byte value, which
    // leaves the first page as it was.
    const Case cases[] = {
        {"garbage", [](const fs::path& db) { std::ofstream(db, std::ios::binary) << std::string(8192, 'x'); }},
        {"cut", [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 2); }},
        {"overwritten pages", [](const fs::path& db) {
             std::fstream f(db, std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(4096);
             f << std::string(4096 * 4, '\xA5');
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = directoryWithLibrary(std::string("damaged-") + c.name);
        fillStore(dir);
        c.damage(dir / "timeline.db");
        // The damaged bytes are read before the child runs, to check that the set-aside copy is
        // unchanged.
        const std::string damaged = fileText(dir / "timeline.db");
        ASSERT_EQ(runChild("damaged:" + dir.string(), dir.string()), 0);

        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().rfind("timeline.db.damaged-", 0) == 0)
                aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(fileText(aside[0]), damaged) << "kept as it was";
        Peek fresh((dir / "timeline.db").string());
        // The new store holds only the child's row, 2016-01-01T10:00:00Z as 1451642400; none of
        // the 400 old Unknown rows come back.
        EXPECT_EQ(fresh.query("select timestamp, value from RecoveryTime"), (Rows{{"1451642400", "9"}}));
        EXPECT_EQ(fresh.query("select count(*) from Unknown"), (Rows{{"0"}}));
    }
}

TEST(TimelineStoreReadOnly, ADirectoryThatCannotBeWrittenFailsTheWriteAndKeepsTheFile)
{
    const fs::path dir = directoryWithLibrary("readonly");
    {
        Peek peek((dir / "timeline.db").string());
        peek.query(TimelineSQLService::kSchemaScript);
        // One pending row, which the child reads and fails to update.
        peek.query("insert into RecoveryTime values (1433152800, 1, 'S', 5, '{}')");
    }
    // The file itself stays writable: only the directory, where SQLite must
    // make its journal, refuses. Root writes to a read-only directory all
    // the same, so as root the child runs as the user "nobody".
    ::chmod((dir / "timeline.db").c_str(), 0666);
    ::chmod(dir.c_str(), 0555);
    // 65534 is the user id of "nobody"; a user that is not root keeps its own id.
    const int user = ::geteuid() == 0 ? 65534 : -1;
    const int status = runChild("readonly:" + dir.string(), dir.string(), user);
    ::chmod(dir.c_str(), 0755);
    EXPECT_EQ(status, 0);
    Peek peek((dir / "timeline.db").string());
    // The row is unchanged: the failed update wrote nothing.
    EXPECT_EQ(peek.query("select isPendingUpload, value from RecoveryTime"), (Rows{{"1", "5"}}));
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find("damaged"), std::string::npos);
}

} // namespace
} // namespace tests_Timeline_test_timeline_store
