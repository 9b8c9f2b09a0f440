// The timeline sync through the relay client against the stand-in's relay
// timeline resources, with a real "library.xml" and "timeline.db" in the data
// directory and an injected UTC clock: which devices are synced and from
// when, what is stored and recorded, and what becomes of pending events for
// each answer of the service.

#include <map>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "AdapterTestSupport.h"
#include "RelayTestSupport.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/JsonTree.h"
#include "Tarvo/REST/ChainRegistry.h"
#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/REST/WebSyncChain.h"

namespace tests_Web_test_timeline_sync {
using namespace std::chrono_literals;
using boost::posix_time::hours;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::property_tree::ptree;
using nlohmann::json;
using TestSupport::RecordedRequest;
using TestSupport::StandInReply;
using namespace RelayTest;

namespace {

// Tests the relay client's timeline sync and pending upload against the relay's timeline
// resources, with the RelayFixture's data directory holding library.xml and timeline.db.
// TimelineSyncTest loads three library devices and makes the client's UTC clock return the member
// now, so a test moves time by changing now. Results are read back from the SQLite store through
// timelineRows, from the library's last-sync records through lastSync, and from the server's
// recorded requests. FacadeTimelineTest repeats the upload through the web service facade and its
// operation chain, loading the shipped definitions and registering the chains around each test.
const ptime kNow = boost::posix_time::time_from_string("2016-03-01 12:00:00.700");
// Recorded sync times carry whole seconds, so the expectations use this value, which lacks the 700
// ms of kNow.
const ptime kNowWhole = boost::posix_time::time_from_string("2016-03-01 12:00:00");

// LIB-B has no RealSerial and is skipped, while LIB-A and LIB-C are asked for under REAL-A and
// REAL-C.
const std::string kDevices = "<Device><Serial>LIB-A</Serial><RealSerial>REAL-A</RealSerial></Device>"
                             "<Device><Serial>LIB-B</Serial></Device>"
                             "<Device><Serial>LIB-C</Serial><RealSerial>REAL-C</RealSerial></Device>";

std::string isoZ(const ptime& time)
{
    // Appends Z, the form in which the pending samples and the handlers below give times.
    return Util::TimeToString(time, false) + "Z";
}

class TimelineSyncTest : public RelayFixture {
protected:
    void SetUp() override
    {
        RelayFixture::SetUp();
        loadLibrary(kDevices);
        // Captures this, so each call reads now as it is at that moment rather than its value at
        // SetUp.
        orbel->setUtcClock([this] { return now; });
    }

    std::string lastSync(const std::string& serial, bool successful)
    {
        std::string time;
        // Returns "" when no sync of that kind was recorded for the serial.
        Tarvo::LogLibrary::appInstance().getLastSyncStatus(serial, 16, successful, time);
        return time;
    }

    // Events of REAL-A waiting for upload, one per time.
    void addPending(const std::vector<ptime>& times)
    {
        ptree samples;
        for (const ptime& time : times) {
            ptree sample;
            // Each event lands in the Unknown table, where pendingFlags reads it back, waiting for
            // upload under REAL-A.
            sample.put("TimeISO8601", isoZ(time));
            sample.put("Events.Foo.Bar", "1");
            samples.add_child("Sample", sample);
        }
        TimelineSQLService::TimelineSqlService::appInstance().saveTimelinePart(samples, "", "REAL-A", true);
    }

    // Time text to its pending flag.
    std::map<std::string, std::string> pendingFlags()
    {
        std::map<std::string, std::string> flags;
        // SQLite's datetime gives "YYYY-MM-DD HH:MM:SS", which is why the tests replace the T at
        // index 10 with a space to build matching keys.
        for (const auto& row : timelineRows("select datetime(timestamp, 'unixepoch'), isPendingUpload from Unknown"))
            flags[row[0]] = row[1];
        return flags;
    }

    ptime now = kNow;
};

TEST_F(TimelineSyncTest, DownloadsEachDeviceFromItsLastSuccessAndRecordsTheSync)
{
    relay.setTimelineSamples(json::array(
        {{{"TimeISO8601", "2016-02-01T10:00:00Z"}, {"Source", "REAL-A"}, {"Events", {{"RecoveryTime", {{"RecoveryTime", "20"}}}}}},
         {{"TimeISO8601", "2016-02-02T10:00:00Z"}, {"Source", "REAL-A"}, {"Events", {{"Foo", {{"Bar", "1"}}}}}}}));

    // An empty filter syncs every device that has a real serial: two GETs, in library order.
    ASSERT_EQ(orbel->syncTimeline(""), 0);
    std::vector<RecordedRequest> asked = requestsTo("/timeline/private");
    ASSERT_EQ(asked.size(), 2u);
    // A device that was never synced successfully is asked for from a fixed first start date up to
    // a fixed end date.
    EXPECT_EQ(asked[0].rawQuery,
              WebTest::credentialQuery() + "&source=REAL-A&startdate=2015-01-01&enddate=2032-01-01");
    EXPECT_EQ(asked[1].queryValue("source"), "REAL-C");
    EXPECT_EQ(WebTest::LogCapture::instance().count("WebService::postPendingTimeline: skipping device (LIB-B )"), 1u);
    EXPECT_TRUE(requestsTo("/timeline/").empty()) << "nothing pending, nothing posted";

    // The RecoveryTime event is stored as its own row, with its timestamp in Unix seconds and not
    // pending; the Foo event goes to Unknown.
    EXPECT_EQ(timelineRows("select timestamp, isPendingUpload, source, value from RecoveryTime"),
              (Rows{{"1454320800", "0", "REAL-A", "20"}}));
    EXPECT_EQ(timelineRows("select isPendingUpload from Unknown"), (Rows{{"0"}}));
    // Success is recorded at now, without its milliseconds, for both synced devices, and nothing
    // is recorded for LIB-B.
    EXPECT_EQ(lastSync("LIB-A", true), "2016-03-01T12:00:00");
    EXPECT_EQ(lastSync("LIB-C", true), "2016-03-01T12:00:00");
    EXPECT_EQ(lastSync("LIB-B", true), "");
    EXPECT_NE(readFile(data / "library.xml").find("<Timeline>"), std::string::npos);

    // The next sync starts at the recorded time; the filter picks one device;
    // a failed download is recorded as failed and keeps the last success.
    now += hours(1);
    // A scripted 500 for the download makes the filtered sync of LIB-C fail with 3.
    relay.script("GET", "/timeline/private", StandInReply::text(500, "{}"));
    server.clearRequests();
    EXPECT_EQ(orbel->syncTimeline("LIB-C"), 3);
    asked = requestsTo("/timeline/private");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].queryValue("source"), "REAL-C");
    // startdate is the last successful sync time, which stays recorded, while the failure is
    // recorded at the new now, one hour later.
    EXPECT_EQ(asked[0].queryValue("startdate"), "2016-03-01T12:00:00");
    EXPECT_EQ(lastSync("LIB-C", true), "2016-03-01T12:00:00");
    EXPECT_EQ(lastSync("LIB-C", false), "2016-03-01T13:00:00");

    // A filter that matches no device syncs nothing.
    server.clearRequests();
    // A filter that matches nothing returns 0 without any request.
    EXPECT_EQ(orbel->syncTimeline("LIB-X"), 0);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(TimelineSyncTest, WithoutAUserKeyNothingIsAsked)
{
    orbel->setUserkey("");
    // An empty user key gives 2 before any request is made.
    EXPECT_EQ(orbel->syncTimeline(""), 2);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(WebTest::LogCapture::instance().count("WebService::syncTimeline: missing userkey"), 1u);
}

TEST_F(TimelineSyncTest, PendingEventsGoUpInABatchOrOneByOne)
{
    // All ages count back from kNowWhole: one day, 365 days (8760 hours), 365 days and one second,
    // then two, three and four days.
    const ptime young = kNowWhole - hours(24);
    const ptime exactlyAYear = kNowWhole - hours(24 * 365);
    const ptime justOlder = exactlyAYear - seconds(1);
    const ptime badRequest = kNowWhole - hours(48);
    const ptime conflict = kNowWhole - hours(72);
    const ptime accepted = kNowWhole - hours(96);
    // Turns a time into the SQLite datetime text that pendingFlags uses as its key.
    const auto text = [](const ptime& t) { return Util::TimeToString(t, false).replace(10, 1, " "); };

    struct Case {
        const char* name;
        // Status for a batch of more than one sample; per time for single ones.
        int batchStatus;
        int32_t result;
        std::size_t posts;
        std::map<std::string, std::string> flags; // time -> isPendingUpload after
    };
    // A 200 batch clears every flag with one POST. A 500 batch is followed by six single posts,
    // seven in all: the 400, 409 and 200 events are no longer pending, the 500 event older than
    // 8760 hours is given up, the two not older than that stay pending, and the result is 3. A 401
    // batch returns 2 and keeps every event without trying single posts.
    const std::vector<Case> cases = {
        {"batch accepted", 200, 0, 1,
         {{text(young), "0"}, {text(exactlyAYear), "0"}, {text(justOlder), "0"}, {text(badRequest), "0"},
          {text(conflict), "0"}, {text(accepted), "0"}}},
        {"500, then one by one", 500, 3, 7,
         {{text(young), "1"}, {text(exactlyAYear), "1"}, {text(justOlder), "0"}, {text(badRequest), "0"},
          {text(conflict), "0"}, {text(accepted), "0"}}},
        {"401 keeps all", 401, 2, 1,
         {{text(young), "1"}, {text(exactlyAYear), "1"}, {text(justOlder), "1"}, {text(badRequest), "1"},
          {text(conflict), "1"}, {text(accepted), "1"}}},
    };
    // Answers for single posts, keyed by isoZ time; any time not listed gets 418.
    const std::map<std::string, int> single = {{isoZ(young), 500},         {isoZ(exactlyAYear), 500},
                                               {isoZ(justOlder), 500},     {isoZ(badRequest), 400},
                                               {isoZ(conflict), 409},      {isoZ(accepted), 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        timelineRows("delete from Unknown");
        // The batch carries the events in the order they were added, so accepted comes first
        // although justOlder is older.
        addPending({accepted, conflict, badRequest, young, exactlyAYear, justOlder});
        const int batchStatus = c.batchStatus;
        // batchStatus and single are captured by copy, so the stored handler keeps its own values
        // after this iteration.
        relay.handle("POST", "/timeline/", [batchStatus, single](const RecordedRequest& r) {
            // Read as the relay reads it: one "Sample" member per event.
            const ptree body = Util::jsonStringToTree(r.body);
            if (body.get_child("Samples").count("Sample") > 1)
                return StandInReply::text(batchStatus, "{}");
            // The store gives times back as "+00:00".
            const std::string time = body.get<std::string>("Samples.Sample.TimeISO8601").substr(0, 19) + "Z";
            auto found = single.find(time);
            return StandInReply::text(found == single.end() ? 418 : found->second, "{}");
        });
        server.clearRequests();
        EXPECT_EQ(orbel->postPendingTimeline("REAL-A", "LIB-A"), c.result);
        const std::vector<RecordedRequest> posts = requestsTo("/timeline/");
        EXPECT_EQ(posts.size(), c.posts);
        EXPECT_EQ(pendingFlags(), c.flags);
        // The first POST is the batch of all six events, with the library serial as Serial, the
        // real serial as Source and times in +00:00 form.
        if (!posts.empty()) {
            const ptree batch = Util::jsonStringToTree(posts[0].body);
            ASSERT_EQ(batch.get_child("Samples").count("Sample"), 6u);
            const ptree& first = batch.get_child("Samples.Sample");
            EXPECT_EQ(first.get<std::string>("Serial"), "LIB-A");
            EXPECT_EQ(first.get<std::string>("Source"), "REAL-A");
            EXPECT_EQ(first.get<std::string>("TimeISO8601"), Util::TimeToString(accepted, false) + "+00:00");
            EXPECT_EQ(first.get<std::string>("Events.Foo.Bar"), "1");
        }
    }
    // 8760 hours is 365 days; the give-up for justOlder is logged with that limit.
    EXPECT_GE(WebTest::LogCapture::instance().count("too much time elapsed (8760 hours)"), 1u);

    // Nothing pending: no request at all.
    timelineRows("delete from Unknown");
    server.clearRequests();
    // With nothing pending, the upload returns 0 and logs instead of posting.
    EXPECT_EQ(orbel->postPendingTimeline("REAL-A", "LIB-A"), 0);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(WebTest::LogCapture::instance().count("WebService::postPendingTimeline: no pending events"), 1u);
}

TEST_F(TimelineSyncTest, NoAnswerKeepsEveryEventPending)
{
    // 400 days old, which is old enough to be given up if the service refused it.
    addPending({kNowWhole - hours(24 * 400)});
    TestSupport::RefusedPort refused;
    orbel->setUrl("http://127.0.0.1:" + std::to_string(refused.port()));
    // A refused connection returns 8 and leaves the event pending, however old it is.
    EXPECT_EQ(orbel->postPendingTimeline("REAL-A", "LIB-A"), 8);
    EXPECT_EQ(timelineRows("select isPendingUpload from Unknown"), (Rows{{"1"}}));
}

TEST_F(TimelineSyncTest, OneByOneWithoutAnAnswerKeepsEveryEventPending)
{
    // Both are old enough to be given up once the service refuses them; an
    // event whose post got no answer was never refused.
    const ptime older = kNowWhole - hours(24 * 400);
    const ptime oldest = kNowWhole - hours(24 * 500);
    StandInReply closed;
    closed.mode = StandInReply::Mode::Close;
    StandInReply cut = StandInReply::text(500, std::string(200, ' ') + "{}");
    cut.mode = StandInReply::Mode::Cut;
    cut.cutAfter = 10;
    struct Case {
        const char* name;
        std::function<StandInReply()> single;
    };
    const Case cases[] = {
        {"no answer", [&] { return closed; }},
        {"cut answer", [&] { return cut; }},
        {"the application quitting",
         [] {
             // Shuts connections down while the single post is in flight; the 10 s stall before
             // the header keeps the reply from arriving first.
             Ridodu::WebConnection::shutDown();
             StandInReply late = StandInReply::text(500, "{}");
             late.stallBeforeHeader = 10s;
             return late;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebTest::LogCapture::instance().start();
        timelineRows("delete from Unknown");
        addPending({oldest, older});
        // Batches of more than one sample get 500, which forces single posts, and each single post
        // gets the case's reply.
        relay.handle("POST", "/timeline/", [&c](const RecordedRequest& r) {
            if (Util::jsonStringToTree(r.body).get_child("Samples").count("Sample") > 1)
                return StandInReply::text(500, "{}");
            return c.single();
        });
        server.clearRequests();
        // Any nonzero result will do; the point is what stays pending.
        EXPECT_NE(orbel->postPendingTimeline("REAL-A", "LIB-A"), 0);
        // Undoes shutDown so that the next case and later tests can connect again.
        Ridodu::WebConnection::resumeAfterShutDown();
        // The batch and the first event; the second waits with it.
        EXPECT_EQ(requestsTo("/timeline/").size(), 2u);
        EXPECT_EQ(timelineRows("select isPendingUpload from Unknown"), (Rows{{"1"}, {"1"}}));
        EXPECT_EQ(WebTest::LogCapture::instance().count("Give up on event"), 0u);
    }
}

// The same upload through the web service facade and its operation chain.
class FacadeTimelineTest : public TimelineSyncTest {
protected:
    void SetUp() override
    {
        TimelineSyncTest::SetUp();
        // The facade's upload runs through the registered chains and the timeline tree of these
        // definitions; TearDown unregisters each chain and reloads the file.
        ASSERT_TRUE(ServiceAdapterFactory::appInstance().initFromFile(WebTest::shippedDefinitionsPath()));
        Ridodu::registerWebSyncChains();
        facade.setUrl(server.baseUrl());
        facade.setAppkey(WebTest::kAppKey);
        facade.setUser(WebTest::kEmail);
        facade.setUserkey(WebTest::kUserKey);
        // The facade gets the same clock as the relay client, so both see the test's now.
        facade.setUtcClock([this] { return now; });
    }
    void TearDown() override
    {
        for (const std::string& name : Ridodu::registeredChains())
            Ridodu::registerChain(name, nullptr);
        ServiceAdapterFactory::appInstance().initFromFile(WebTest::shippedDefinitionsPath());
        TimelineSyncTest::TearDown();
    }

    Ridodu::PathovaService facade{Pathova::Testing};
};

TEST_F(FacadeTimelineTest, NoAnswerAndNoRequestKeepEveryEventPending)
{
    Ridodu::TransportLimits limits;
    // With a 300 ms inactivity limit, the reply stalled 3 s before its header times out quickly.
    limits.inactivity = 300ms;
    Ridodu::WebConnection::setLimits(limits);
    StandInReply stalled = StandInReply::text(201, "{}");
    stalled.stallBeforeHeader = 3s;
    StandInReply cut = StandInReply::text(201, std::string(200, ' ') + "{}");
    cut.mode = StandInReply::Mode::Cut;
    cut.cutAfter = 10;
    TestSupport::RefusedPort refused;
    const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(refused.port());

    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"refused port", [&] { facade.setUrl(refusedUrl); }},
        {"time-out", [&] { relay.script("POST", "/timeline/", stalled); }},
        {"cut answer", [&] { relay.script("POST", "/timeline/", cut); }},
        {"no timeline definitions",
         [&] {
             // Definitions with only a move tree leave the facade without a timeline tree.
             ASSERT_TRUE(ServiceAdapterFactory::appInstance().init(
                 R"(<adapters><adapter name="Pathova"><tree name="move"/></adapter></adapters>)"));
         }},
    };
    const ptime old = kNowWhole - hours(24 * 400);
    const ptime young = kNowWhole - hours(24);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebTest::LogCapture::instance().start();
        timelineRows("delete from Unknown");
        addPending({old, young});
        // Each case changes one thing, and the end of the loop reloads the definitions and the
        // URL, so the next case starts from the normal setup.
        c.arrange();
        EXPECT_NE(facade.postPendingTimeline("REAL-A", "LIB-A"), 0);
        EXPECT_EQ(timelineRows("select isPendingUpload from Unknown"), (Rows{{"1"}, {"1"}}));
        // None of these outcomes is a refusal by the service, so no single posts are tried and no
        // event is given up.
        EXPECT_EQ(WebTest::LogCapture::instance().count("try posting events one at a time"), 0u);
        EXPECT_EQ(WebTest::LogCapture::instance().count("Give up on event"), 0u);
        ASSERT_TRUE(ServiceAdapterFactory::appInstance().initFromFile(WebTest::shippedDefinitionsPath()));
        facade.setUrl(server.baseUrl());
    }
    EXPECT_EQ(WebTest::LogCapture::instance().count("PostTimeline run Exception no tree adapter"), 1u)
        << "the missing definitions are an error";

    // A real refusal by the service still goes one by one and gives the old
    // event up.
    timelineRows("delete from Unknown");
    addPending({old, young});
    // Every POST gets 500: the batch fails, then each single post. The 400-day event is given up,
    // the one-day event stays pending, and the result is 3.
    relay.handle("POST", "/timeline/", [](const RecordedRequest&) { return StandInReply::text(500, "{}"); });
    EXPECT_EQ(facade.postPendingTimeline("REAL-A", "LIB-A"), 3);
    EXPECT_EQ(pendingFlags(), (std::map<std::string, std::string>{
                                  {Util::TimeToString(old, false).replace(10, 1, " "), "0"},
                                  {Util::TimeToString(young, false).replace(10, 1, " "), "1"}}));
}

TEST_F(TimelineSyncTest, APartTheStoreCannotTakeIsAskedForAgain)
{
    relay.setTimelineSamples(json::array(
        {{{"TimeISO8601", "2016-02-01T10:00:00Z"}, {"Source", "REAL-A"}, {"Events", {{"RecoveryTime", {{"RecoveryTime", "20"}}}}}}}));
    auto& store = TimelineSQLService::TimelineSqlService::appInstance();
    // A short busy timeout makes the store give up on the locked file quickly instead of waiting
    // for the default time.
    store.setBusyTimeoutMs(200);
    {
        // Another connection holds the store's file for the whole sync.
        sqlite3* holder = nullptr;
        ASSERT_EQ(sqlite3_open((data / "timeline.db").c_str(), &holder), SQLITE_OK);
        // An exclusive transaction on a second connection keeps the store from writing for the
        // whole sync.
        ASSERT_EQ(sqlite3_exec(holder, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_NE(orbel->syncTimeline("LIB-A"), 0);
        sqlite3_exec(holder, "rollback", nullptr, nullptr, nullptr);
        sqlite3_close(holder);
    }
    // The default is restored so that later tests wait as usual.
    store.setBusyTimeoutMs(TimelineSQLService::TimelineSqlService::kDefaultBusyTimeoutMs);
    EXPECT_EQ(lastSync("LIB-A", true), "") << "nothing stored, nothing counted as downloaded";
    // The failure is recorded at now's whole second.
    EXPECT_EQ(lastSync("LIB-A", false), "2016-03-01T12:00:00");
    EXPECT_TRUE(timelineRows("select * from RecoveryTime").empty());

    // The next sync asks from the same start and stores the part.
    now += hours(1);
    server.clearRequests();
    EXPECT_EQ(orbel->syncTimeline("LIB-A"), 0);
    const std::vector<RecordedRequest> asked = requestsTo("/timeline/private");
    ASSERT_EQ(asked.size(), 1u);
    // With no success recorded, the next sync asks from the same first start date as before.
    EXPECT_EQ(asked[0].queryValue("startdate"), "2015-01-01");
    EXPECT_EQ(timelineRows("select value from RecoveryTime"), (Rows{{"20"}}));
    // Success is now recorded at the new now, one hour later.
    EXPECT_EQ(lastSync("LIB-A", true), "2016-03-01T13:00:00");
}

} // namespace
} // namespace tests_Web_test_timeline_sync
