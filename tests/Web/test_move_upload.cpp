// The move upload's rules, table by table, on log trees built here: where
// the log is, the answers of the moves resource, sample times, R-R texts,
// marks, the application header, the track, bad input and the archive.
#include "MoveTestSupport.h"
#include "SettingsChainSupport.h"

#include <chrono>
#include <cmath>
#include <filesystem>

#include <minizip/unzip.h>

#include "Tarvo/Adapter/ValueText.h"
#include "Tarvo/REST/CompressedText.h"
#include "Tarvo/REST/PVConn.h"

namespace tests_Web_test_move_upload {
using namespace MoveTest;
using namespace std::chrono_literals;

namespace {

// Converts degrees to radians. The track test writes latitude and longitude in radians, for
// example 60.1 * kDegree ≈ 1.0489, and expects the uploaded point to read 60.1 again, so the
// upload turns radians back into degrees.
constexpr double kDegree = M_PI / 180;

// The document text: every line of each compressed member at most 72
// characters, a line feed at the end.
void expectBase64Lines(const json& document)
{
    // Each pair is a document member and the text field inside it that holds the compressed data.
    // Members absent from the document are skipped, so a move without a track or R-R data still
    // passes.
    const std::pair<const char*, const char*> members[] = {
        {"Samples", "CompressedSampleSets"}, {"Track", "CompressedTrackPoints"}, {"IBIData", "CompressedValues"}};
    for (const auto& m : members) {
        if (!document.contains(m.first))
            continue;
        const std::string text = document[m.first][m.second].get<std::string>();
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            ASSERT_NE(end, std::string::npos);
            EXPECT_LE(end - start, 72u);
            // A line feed that is not the last character means another line follows, so the
            // current line is not the last one.
            if (end + 1 < text.size()) {
                EXPECT_EQ(end - start, 72u) << "only the last line may be short";
            }
            start = end + 1;
        }
    }
}

// The one entry of a zip archive: its name and text.
std::pair<std::string, std::string> onlyEntry(const std::string& path)
{
    std::pair<std::string, std::string> entry;
    unzFile zip = unzOpen(path.c_str());
    EXPECT_NE(zip, nullptr) << path;
    if (!zip)
        return entry;
    EXPECT_EQ(unzGoToFirstFile(zip), UNZ_OK);
    // The buffer is zero-filled and holds entry names of up to 255 characters.
    char name[256] = {};
    unz_file_info info{};
    EXPECT_EQ(unzGetCurrentFileInfo(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0), UNZ_OK);
    entry.first = name;
    EXPECT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
    char buffer[4096];
    int got;
    // Reads in chunks of 4096 bytes until the read returns 0 at the end of the entry, or a
    // negative value on error; either one ends the loop.
    while ((got = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0)
        entry.second.append(buffer, static_cast<std::size_t>(got));
    unzCloseCurrentFile(zip);
    // Moving past the first entry must report the end of the list, which proves the archive holds
    // exactly one entry.
    EXPECT_EQ(unzGoToNextFile(zip), UNZ_END_OF_LIST_OF_FILE);
    unzClose(zip);
    return entry;
}

} // namespace

TEST_F(MoveUploadTest, WhereTheLogIsAndWhatIsWrittenBack)
{
    // None of the three: nothing sent, nothing written, and a failure, so
    // that the stored log is not taken for sent.
    ptree empty;
    empty.put("device.model", "Tessal");
    Outcome o = upload(empty, 5);
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.count, 5);
    EXPECT_EQ(o.posts, 0u);
    // Nothing was posted, so no status is written into the caller's tree.
    EXPECT_FALSE(o.tree.get_child_optional("PVStatusCode"));
    EXPECT_EQ(WebTest::LogCapture::instance().count("[ERROR]"), 1u);
    EXPECT_EQ(WebTest::LogCapture::instance().count("Empty Move."), 1u);

    // "logs.Log" without its "header": a bad request, nothing sent.
    ptree noHeader;
    noHeader.put("logs.Log.Samples", "");
    noHeader.put("device.model", "Tessal");
    noHeader.put("device.serial", "1");
    o = upload(noHeader, 5);
    // A log with "logs.Log" but no header fails with 6, not with the 3 that a tree with no log at
    // all gets.
    EXPECT_EQ(o.code, 6);
    EXPECT_EQ(o.count, 5);
    EXPECT_EQ(o.posts, 0u);
    EXPECT_FALSE(o.tree.get_child_optional("logs.Log.PVStatusCode"));

    // A ZML log reads "Header"; another log "header".
    ptree zml = bareLog({});
    zml.put_child("zml.DeviceLog.Header", zml.get_child("header"));
    zml.get_child("zml.DeviceLog.Header").put("DateTime", "2015-02-03T04:05:06");
    o = upload(zml, 1);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.count, 2);
    EXPECT_EQ(o.tree.get<int>("zml.DeviceLog.PVStatusCode"), 200);
    EXPECT_FALSE(o.tree.get_child_optional("PVStatusCode"));
    EXPECT_EQ(store.last().document["LocalStartTime"], "2015-02-03T04:05:06");

    // Builds the "logs.Log" form by hand. The device model and serial become DeviceName and
    // DeviceSerialNumber in the sent document.
    ptree logs;
    logs.put_child("logs.Log.header", bareLog({}).get_child("header"));
    logs.put("logs.Log.header.DateTime", "2015-02-03T07:00:00");
    logs.put("device.model", "Tessal");
    logs.put("device.serial", "2");
    o = upload(logs);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.tree.get<int>("logs.Log.PVStatusCode"), 200);
    const json doc = store.last().document;
    EXPECT_EQ(doc["LocalStartTime"], "2015-02-03T07:00:00");
    EXPECT_EQ(doc["DeviceName"], "Tessal");
    EXPECT_EQ(doc["DeviceSerialNumber"], "2");
    EXPECT_EQ(doc["Duration"], 60.0);
    // Members the header lacks stay, as null; no sample member without
    // samples.
    ASSERT_TRUE(doc.contains("HrMax"));
    // HrMax is present but null, so the server always receives the full set of header members.
    EXPECT_TRUE(doc["HrMax"].is_null());
    // With no samples, UTC, marks, R-R text or apps, none of these members appears at all, not
    // even as null.
    for (const char* absent : {"UTCStartTime", "Marks", "Samples", "Track", "IBIData", "DisplayedRuleIDs",
                               "LoggedRuleIDs"})
        EXPECT_FALSE(doc.contains(absent)) << absent;
}

TEST_F(MoveUploadTest, AnswersOfTheMovesResource)
{
    // One row per HTTP status: the service code expected, and the count after an upload that
    // starts from 0. A 409 gives code 0 but count 0, so a move the server already holds counts as
    // no error, yet not as newly sent.
    struct Row {
        int status;
        int32_t code;
        int count;
    };
    const Row rows[] = {{200, 0, 1}, {409, 0, 0}, {401, 2, 0}, {400, 6, 0}, {503, 3, 0}, {404, 3, 0}, {403, 3, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        // Scripts the reply the server gives to the next move POST.
        store.script(StandInReply::text(row.status, "{}"));
        const Outcome o = upload(bareLog({sample("1", {{"HR", "2"}})}));
        EXPECT_EQ(o.code, row.code);
        EXPECT_EQ(o.count, row.count);
        // PVStatusCode records the raw HTTP status whatever service code it turns into, and every
        // row makes exactly one POST.
        EXPECT_EQ(o.tree.get<int>("PVStatusCode"), row.status);
        EXPECT_EQ(o.posts, 1u);
    }

    // No answer at all: the status stays 0.
    store.script([] {
        StandInReply r;
        r.mode = StandInReply::Mode::Close;
        return r;
    }());
    Outcome o = upload(bareLog({}));
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.tree.get<int>("PVStatusCode"), 0);
    // The connection to this port is expected to fail before any answer arrives. The code is 3,
    // the status stays 0 and the count passed in (4) comes back unchanged.
    TestSupport::RefusedPort refused;
    // Replaces the facade, so the later uploads in this test go to the refusing address.
    facade = makeFacade("http://127.0.0.1:" + std::to_string(refused.port()));
    o = upload(bareLog({}), 4);
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.count, 4);
    EXPECT_EQ(o.tree.get<int>("PVStatusCode"), 0);
}

TEST_F(MoveUploadTest, TheMovePostOutwaitsTheTransportsSilenceLimit)
{
    // A long move is answered only after the service has stored it: the POST
    // allows far more silence than the transport's own limit.
    Ridodu::TransportLimits limits;
    // The limit of 500 ms is five times shorter than the reply's 2500 ms stall, so only a longer
    // wait meant for the move POST lets this upload succeed.
    limits.inactivity = 500ms;
    Ridodu::WebConnection::setLimits(limits);
    StandInReply slow = StandInReply::text(200, "{}");
    // The transport looks at the silence about once a second.
    slow.stallBeforeHeader = 2500ms;
    // The slow reply answers the move POST; the upload still gets code 0 and count 1.
    store.script(slow);
    const Outcome o = upload(bareLog({sample("1", {{"HR", "2"}})}));
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.count, 1);

    // Other requests keep the transport's limit.
    server.on("GET", "/slow", slow);
    Ridodu::PVConn conn(server.baseUrl());
    std::string body;
    // An ordinary request keeps the 500 ms silence limit and ends in TIMEOUT.
    EXPECT_EQ(conn.getRoute("/slow", body), Ridodu::TIMEOUT);
}

TEST_F(MoveUploadTest, ASecondUploadOfOneMoveIsAConflict)
{
    const ptree log = bareLog({sample("1", {{"HR", "2"}})});
    Outcome o = upload(log);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.count, 1);
    // The second upload passes the count of 1 from the first and gets 1 back. The 409 it meets
    // gives code 0 but does not count the move again.
    o = upload(log, o.count);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.count, 1);
    EXPECT_EQ(o.tree.get<int>("PVStatusCode"), 409);
    // The server holds only one copy of the move.
    EXPECT_EQ(store.heldCount(), 1u);
}

TEST_F(MoveUploadTest, SampleTimesRiseStrictly)
{
    struct Row {
        std::vector<std::string> times;
        std::vector<std::string> expected;
    };
    // Times are cut down to 10 ms steps and each must exceed the one before by at least 10 ms.
    // Example: 10.004, 10.006 and 10.009 all cut to 10.000, so the second moves up to 10.010 and
    // the third to 10.020. The value 0.29 becomes .280 and not .290. The times 5, 4, 4 become 5,
    // 5.010, 5.020, and 3600.5 adds an hour to the start at 10:00.
    const Row rows[] = {
        {{"10.004", "10.006", "10.009"},
         {"2014-05-01T10:00:10", "2014-05-01T10:00:10.010", "2014-05-01T10:00:10.020"}},
        {{"0.29"}, {"2014-05-01T10:00:00.280"}},
        {{"5", "4", "4"}, {"2014-05-01T10:00:05", "2014-05-01T10:00:05.010", "2014-05-01T10:00:05.020"}},
        {{"3600.5"}, {"2014-05-01T11:00:00.500"}},
    };
    for (const Row& row : rows) {
        std::vector<ptree> samples;
        for (const std::string& t : row.times)
            samples.push_back(sample(t, {{"HR", "2.5"}}));
        const ReceivedMove m = sent(bareLog(samples));
        EXPECT_EQ(localTimes(m.sampleSets), row.expected) << row.times.front();
    }

    // Events-only samples: the lap of 20.0 s after a set at 20.0 s takes the
    // set's time; a set of one member is not sent and does not move the time.
    const ReceivedMove m = sent(bareLog({
        sample("20", {{"HR", "2"}}),
        sample("20.0004", {{"Events.Lap.Type", "Manual"}}),
        sample("21.5", {{"Events.Lap.Type", "Manual"}}),
        sample("21.5"),
        sample("21.5", {{"HR", "2"}}),
    }));
    // Events-only samples move the clock too. The lap at 21.5 takes 21.500, so the HR set at 21.5
    // moves up to 21.510. The time-only sample at 21.5 neither becomes a set nor advances the
    // time.
    EXPECT_EQ(localTimes(m.sampleSets),
              (std::vector<std::string>{"2014-05-01T10:00:20", "2014-05-01T10:00:21.510"}));
    EXPECT_EQ(localTimes(m.document["Marks"]),
              (std::vector<std::string>{"2014-05-01T10:00:20", "2014-05-01T10:00:21.500"}));
    // A reading of "2" goes out as the number 2.0.
    EXPECT_EQ(m.sampleSets[0]["HR"], 2.0);
}

TEST_F(MoveUploadTest, EverySampleLeavesTheCallersTree)
{
    ptree log = bareLog({sample("1", {{"HR", "2"}}), sample("2", {{"Latitude", "1"}, {"Longitude", "0.4"}}),
                         sample("3")});
    const Outcome o = upload(log);
    EXPECT_EQ(o.code, 0);
    // The "Samples" child remains in the caller's tree but is emptied by the upload.
    ASSERT_TRUE(o.tree.get_child_optional("Samples"));
    EXPECT_TRUE(o.tree.get_child("Samples").empty());
    // A GPS sample gives no set, however much else it carries.
    const ReceivedMove m = store.last();
    // Only the HR sample gives a set. The GPS sample and the time-only sample give none.
    EXPECT_EQ(m.sampleSets.size(), 1u);
    expectBase64Lines(m.document);
}

TEST_F(MoveUploadTest, RRTexts)
{
    struct Row {
        const char* text;
        std::vector<int> values;
    };
    // Spaces, line feeds and commas all separate values. "-5" comes out as 5, an empty text gives
    // an empty array, and the largest 32-bit value is taken even with spaces around it.
    const Row rows[] = {{"812 790\n801", {812, 790, 801}}, {"812,790", {812, 790}}, {"-5", {5}}, {"", {}},
                        {" 2147483647 ", {2147483647}}};
    for (const Row& row : rows) {
        ptree log = bareLog({});
        log.put("IBI", row.text);
        const ReceivedMove m = sent(log);
        EXPECT_EQ(m.ibiValues, json(row.values)) << row.text;
    }
    // "R-R.Data" when there is no "IBI"; no "IBIData" without either.
    ptree zml;
    zml.put("zml.DeviceLog.Header.DateTime", "2014-05-01T10:00:00");
    zml.put("zml.DeviceLog.R-R.Data", "700 710");
    zml.put("device.model", "Mirel");
    zml.put("device.serial", "7");
    // Without an "IBI" member, a ZML log's "R-R.Data" supplies the values.
    EXPECT_EQ(sent(zml).ibiValues, json({700, 710}));
    EXPECT_FALSE(sent(bareLog({}, "2014-05-01T11:00:00")).document.contains("IBIData"));

    // A letter, a value one past the 32-bit maximum, and a full-width digit each fail the whole
    // move with 6 before anything is posted.
    for (const char* bad : {"12a", "800 2147483648", "800 ９"}) {
        ptree log = bareLog({sample("1", {{"HR", "2"}})});
        log.put("IBI", bad);
        const Outcome o = upload(log);
        EXPECT_EQ(o.code, 6) << bad;
        EXPECT_EQ(o.posts, 0u);
        EXPECT_FALSE(o.tree.get_child_optional("PVStatusCode"));
    }
}

TEST_F(MoveUploadTest, MarksFromEvents)
{
    struct Row {
        const char* name;
        std::vector<ptree> samples;
        json marks; // without "LocalTime"
    };
    // Only forwards to sample(), so that the rows read as event samples.
    auto events = [](const std::string& time, std::initializer_list<std::pair<const char*, std::string>> values) {
        return sample(time, values);
    };
    // Expected marks per row. A lap during a pause first ends the pause (Type 1), then marks the
    // lap (Type 0). Lap names match in either case ("DISTANCE", "interval"), and an unknown one
    // such as "Fartlek" gives no mark. Unreadable values such as "x", "high", a half location or a
    // bad longitude are dropped one by one while the mark stays. An unknown sport or swimming
    // style gives 1 and 0. Repeated "V" children become the calibration array [10,20], and a
    // missing stroke count becomes 0.
    const Row rows[] = {
        {"pause then pause end",
         {events("100", {{"Events.Pause.State", "True"}}), events("160", {{"Events.Pause.State", "False"}})},
         json::parse(R"([{"Type":2},{"Type":1}])")},
        {"pause then manual lap",
         {events("100", {{"Events.Pause.State", "True"}}), events("160", {{"Events.Lap.Type", "Manual"}})},
         json::parse(R"([{"Type":2},{"Type":1},{"Type":0}])")},
        {"lap kinds",
         {events("1", {{"Events.Lap.Type", "DISTANCE"}}), events("2", {{"Events.Lap.Type", "High Interval"}}),
          events("3", {{"Events.Lap.Type", "interval"}}), events("4", {{"Events.Lap.Type", "Fartlek"}})},
         json::parse(R"([{"Type":5},{"Type":3},{"Type":0}])")},
        {"a pause event that neither starts nor ends a pause",
         {events("1", {{"Events.Pause.State", "False"}})},
         json::array()},
        {"sport change",
         {events("1", {{"Events.Activity.Type", "No such sport"}})},
         json::parse(R"([{"NextActivityID":1,"Type":8}])")},
        {"storm alarm and turn",
         {events("1", {{"Events.StormAlarm", ""}, {"Events.Swimming.Type", "Turn"}})},
         json::parse(R"([{"Attributes":[{"Name":"type","Value":"stormalarm"}],"Type":6},
                         {"Attributes":[{"Name":"type","Value":"swimmingturn"}],"Type":5}])")},
        {"interval with a minimum only",
         {events("1", {{"Events.Interval.MinValue", "3.5"}})},
         json::parse(R"([{"Attributes":[{"Name":"minvalue","Value":3.5}],"Type":10}])")},
        {"interval, read as double",
         {events("1", {{"Events.Interval.Type", "Warmup"}, {"Events.Interval.Target", "HR"},
                       {"Events.Interval.MaxValue", "1.1"}, {"Events.Interval.MinValue", "x"},
                       {"Events.Interval.TextValue", "Go"}})},
         json::parse(R"([{"Attributes":[{"Name":"guidancetype","Value":"warmup"},
                                        {"Name":"guidancetargettype","Value":"hr"},
                                        {"Name":"maxvalue","Value":1.1},{"Name":"textvalue","Value":"Go"}],
                          "Type":10}])")},
        {"catch with half a location",
         {events("1", {{"Events.Catch.Type", "2"}, {"Events.Catch.Count", "3"},
                       {"Events.Catch.Location.Latitude", "1"}})},
         json::parse(R"([{"Attributes":[{"Name":"type","Value":2},{"Name":"count","Value":3}],"Type":12}])")},
        {"shot with a bad location",
         {events("1", {{"Events.Shot.Location.Latitude", "1"}, {"Events.Shot.Location.Longitude", "east"}})},
         json::parse(R"([{"Attributes":[],"Type":11}])")},
        {"performance, one level unreadable",
         {events("1", {{"Events.ActivityPerformanceEstimated.PerformanceLevel", "high"},
                       {"Events.ActivityPerformanceEstimated.AvgPerformanceLevel", "2.5"},
                       {"Events.ActivityPerformanceEstimated.Activity", "No such sport"}})},
         json::parse(R"([{"Attributes":[{"Name":"type","Value":"activityperformanceestimate"},
                                        {"Name":"activityid","Value":1}],
                          "AvgPerformanceLevel":2.5,"Type":6}])")},
        {"style change without calibration, unknown style",
         {events("1", {{"Events.Swimming.Type", "StyleChange"}, {"Events.Swimming.PrevPoolLengthStrokes", "14"},
                       {"Events.Swimming.PrevPoolLengthStyle", "Doggy"}})},
         json::parse(R"([{"SwimmingStrokeCount":14,"SwimmingStyle":0,"Type":7}])")},
        {"style change with calibration",
         {events("1", {{"Events.Swimming.Type", "StyleChange"}, {"Events.Swimming.PrevPoolLengthStyle", "Breaststroke"},
                       {"Events.Swimming.ClassificationVector.V", "10"},
                       {"Events.Swimming.ClassificationVector.V", "20"}})},
         json::parse(R"([{"SwimmingStrokeCount":0,"SwimmingStyle":3,"SwimmingStyleCalibration":[10,20],"Type":7}])")},
        {"ignored events",
         {events("1", {{"Events.AppStatus", ""}, {"Events.Distance", ""}, {"Events.Altitude", ""},
                       {"Events.Unheard", ""}, {"Events.Swimming.Type", "Glide"}})},
         json::array()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ReceivedMove m = sent(bareLog(row.samples));
        // A move without marks has no "Marks" member, which is compared here as an empty array.
        json marks = m.document.contains("Marks") ? m.document["Marks"] : json::array();
        // Each mark must carry LocalTime. It is then removed, because its value follows the time
        // rules checked in SampleTimesRiseStrictly.
        for (json& mark : marks) {
            EXPECT_TRUE(mark.contains("LocalTime"));
            mark.erase("LocalTime");
        }
        EXPECT_EQ(marks, row.marks);
    }

    // Two strokes in one sample: the set is marked once, no mark.
    WebTest::LogCapture::instance().start();
    ptree strokes = sample("1");
    // The sample is built by hand: put() on the same path would overwrite the first "Swimming"
    // child, while add_child appends a second one with the same key.
    ptree stroke;
    stroke.put("Type", "Stroke");
    strokes.put_child("Events", ptree());
    strokes.get_child("Events").add_child("Swimming", stroke);
    strokes.get_child("Events").add_child("Swimming", stroke);
    const ReceivedMove m = sent(bareLog({strokes}));
    EXPECT_FALSE(m.document.contains("Marks"));
    ASSERT_EQ(m.sampleSets.size(), 1u);
    // Both strokes mark the set once with stroke type 0, and the duplicate is logged, not sent.
    EXPECT_EQ(m.sampleSets[0]["SwimmingStrokeType"], 0);
    EXPECT_EQ(WebTest::LogCapture::instance().count("got multiple Stroke -events inside single sample set."), 1u);
    // The unknown lap still says so.
    sent(bareLog({events("1", {{"Events.Lap.Type", "Fartlek"}})}, "2014-05-01T12:00:00"));
    EXPECT_EQ(WebTest::LogCapture::instance().count("Unknown Lap mark \"Fartlek\""), 1u);
}

TEST_F(MoveUploadTest, ApplicationHeaderAndRuleOutputs)
{
    // AppNumber n refers to the nth app in the "Apps" list, and its value goes into the slot of
    // that app's ID in LoggedRuleIDs. Example: AppNumber 3 is the third app, 4712, which is slot
    // 1, so 7.5 appears as [null,7.5]. AppNumber 2 is 4711 in slot 0, and its unreadable "x" is
    // sent as 0.0. AppNumber 0 names no app.
    ptree log = bareLog({sample("1", {{"HR", "2"},
                                      {"AppsData.AppData.AppNumber", "3"},
                                      {"AppsData.AppData.Value", "7.5"}}),
                         sample("2", {{"AppsData.AppData.AppNumber", "2"}, {"AppsData.AppData.Value", "x"}}),
                         sample("3", {{"AppsData.AppData.AppNumber", "257"}, {"AppsData.AppData.Value", "9"}}),
                         sample("4", {{"AppsData.AppData.AppNumber", "0"}, {"AppsData.AppData.Value", "9"}})});
    ptree apps;
    ptree first;
    // The first app has no AppId, so it is left out of LoggedRuleIDs although it is logged.
    first.put("Logged", "True");
    first.put("Displayed", "False");
    ptree second;
    second.put("AppId", "4711");
    second.put("Logged", "True");
    ptree third;
    third.put("AppId", "4712");
    third.put("Logged", "True");
    third.put("Displayed", "true"); // only "True" counts
    apps.add_child("App", first);
    apps.add_child("App", second);
    apps.add_child("App", third);
    log.put_child("Apps", apps);

    const ReceivedMove m = sent(log);
    EXPECT_EQ(m.document["LoggedRuleIDs"], json({4711, 4712}));
    EXPECT_FALSE(m.document.contains("DisplayedRuleIDs"));
    ASSERT_EQ(m.sampleSets.size(), 4u);
    EXPECT_EQ(m.sampleSets[0]["RuleOutputs"], json::parse("[null,7.5]"));
    EXPECT_EQ(m.sampleSets[1]["RuleOutputs"], json::parse("[0.0,null]"));
    // 257 is no app of this move, never the first one.
    EXPECT_EQ(m.sampleSets[2]["RuleOutputs"], json::parse("[null,null]"));
    EXPECT_EQ(m.sampleSets[3]["RuleOutputs"], json::parse("[null,null]"));

    // Displayed ones get their member; an app beyond position 255 names no
    // sample value.
    ptree many = bareLog({sample("1", {{"AppsData.AppData.AppNumber", "1"}, {"AppsData.AppData.Value", "1"}})},
                         "2014-05-01T12:00:00");
    // put_child returns a reference to the child it inserted, so the loop appends apps in place.
    ptree& list = many.put_child("Apps", ptree());
    for (int i = 1; i <= 257; ++i) {
        ptree app;
        app.put("AppId", std::to_string(1000 + i));
        // Only apps 1 and 257 are logged, so RuleOutputs has two slots. Slot 1, for app 1257, can
        // never be filled from a sample.
        app.put("Logged", i == 1 || i == 257 ? "True" : "False");
        app.put("Displayed", i == 2 ? "True" : "False");
        list.add_child("App", app);
    }
    const ReceivedMove n = sent(many);
    EXPECT_EQ(n.document["LoggedRuleIDs"], json({1001, 1257}));
    EXPECT_EQ(n.document["DisplayedRuleIDs"], json({1002}));
    EXPECT_EQ(n.sampleSets[0]["RuleOutputs"], json::parse("[1.0,null]"));
}

TEST_F(MoveUploadTest, TrackPoints)
{
    auto fix = [](const std::string& time, const std::string& utc, double latDeg, double lonDeg) {
        // Latitude and longitude are written in radians, as device logs hold them.
        ptree s = sample(time, {{"Latitude", Ridodu::ValueText::formatDouble17(latDeg * kDegree)},
                                {"Longitude", Ridodu::ValueText::formatDouble17(lonDeg * kDegree)}});
        if (!utc.empty())
            s.put("UTC", utc);
        return s;
    };
    // The first fix's UTC is unreadable: the second fixes the offset and
    // the start time. A fix without UTC leaves the track; equal times are
    // sent once; the points come sorted.
    ptree log = bareLog({fix("1", "garbageZ", 60, 25), fix("2", "2014-05-01T08:00:02.000Z", 60.1, 25.1),
                         fix("4", "2014-05-01T08:00:04.5Z", 60.3, 25.3), fix("3", "", 60.2, 25.2),
                         fix("3.9", "2014-05-01T08:00:03.2Z", 60.25, 25.25),
                         fix("4.5", "2014-05-01T08:00:04.5004Z", 60.4, 25.4)});
    log.get_child("Samples").back().second.put("GPSAltitude", "123.5");
    log.get_child("Samples").back().second.put("EHPE", "4");
    WebTest::LogCapture::instance().start();
    const ReceivedMove m = sent(log);
    // The 2 s fix has local time 10:00:02 and UTC 08:00:02, which gives an offset of two hours.
    // Taking that from the local start 10:00:00 gives 08:00:00.
    EXPECT_EQ(m.document["UTCStartTime"], "2014-05-01T08:00:00");
    EXPECT_EQ(localTimes(m.trackPoints),
              (std::vector<std::string>{"2014-05-01T10:00:02", "2014-05-01T10:00:03.200", "2014-05-01T10:00:04.500"}));
    EXPECT_NEAR(m.trackPoints[0]["Latitude"].get<double>(), 60.1, 1e-9);
    EXPECT_NEAR(m.trackPoints[0]["Longitude"].get<double>(), 25.1, 1e-9);
    EXPECT_EQ(m.trackPoints[0]["Altitude"], 0.0);
    EXPECT_EQ(m.trackPoints[0]["EHPE"], 0.0);
    EXPECT_NEAR(m.trackPoints[2]["Latitude"].get<double>(), 60.3, 1e-9);
    EXPECT_EQ(WebTest::LogCapture::instance().count("UTC element not found"), 1u);
    EXPECT_EQ(WebTest::LogCapture::instance().count("Could not parse UTC"), 1u);
    // The two left out are the fix with the unreadable UTC and the fix with no UTC.
    EXPECT_EQ(WebTest::LogCapture::instance().count("2 track points without local time left out"), 1u);
    // GPS samples give no sets, so no sample array is sent.
    EXPECT_FALSE(m.sampleSets.is_array());
}

TEST_F(MoveUploadTest, BadInputFailsTheMoveBeforeAnythingIsSent)
{
    // Each log breaks one rule: no start time, an unreadable start time, the sample time "one", a
    // bad latitude, a bad longitude, the time 1e300, or no "device" subtree.
    std::vector<ptree> logs;
    logs.push_back(bareLog({sample("1", {{"HR", "2"}})}));
    logs.back().get_child("header").erase("DateTime");
    logs.push_back(bareLog({}, "yesterday"));
    logs.push_back(bareLog({sample("one", {{"HR", "2"}})}));
    logs.push_back(bareLog({sample("1", {{"Latitude", "north"}, {"Longitude", "0.4"}})}));
    logs.push_back(bareLog({sample("1", {{"Latitude", "1"}, {"Longitude", "west"}})}));
    logs.push_back(bareLog({sample("1e300", {{"HR", "2"}})}));
    logs.push_back(bareLog({sample("1", {{"HR", "2"}})}));
    logs.back().erase("device");
    for (std::size_t i = 0; i < logs.size(); ++i) {
        const Outcome o = upload(logs[i], 3);
        EXPECT_EQ(o.code, 6) << i;
        EXPECT_EQ(o.count, 3);
        EXPECT_EQ(o.posts, 0u) << i;
        EXPECT_FALSE(o.tree.get_child_optional("PVStatusCode"));
    }
    // No request of any kind reached the server.
    EXPECT_EQ(server.requestCount(), 0u);

    // The call's blackboard records the failure as HTTP 400.
    WebTest::ChainRunner runner(server.baseUrl());
    ptree bad = bareLog({sample("one")});
    // The lambda makes the board point at the local tree, so "bad" must live until run() returns.
    const WebTest::CallOutcome outcome =
        runner.run("SyncDeviceMovesContext", [&](Ridodu::PSContextData& board) { board.deviceTree = &bad; });
    EXPECT_EQ(outcome.serviceCode, 6);
    // The same failure that returns code 6 is recorded on the board as HTTP 400 in the HTTP error
    // category.
    EXPECT_EQ(outcome.httpError.value(), 400);
    EXPECT_TRUE(urdl::http::is_http_category(outcome.httpError.category()));
}

TEST_F(MoveUploadTest, MissingDefinitionsAreNoFaultOfTheLog)
{
    // An adapter list that defines a "move" tree and nothing else. The upload then fails with 3,
    // not with the 6 of bad input, and posts nothing.
    ASSERT_TRUE(ServiceAdapterFactory::appInstance().init(
        std::string("<adapters><adapter name=\"Pathova\"><tree name=\"move\"/></adapter></adapters>")));
    const Outcome o = upload(bareLog({}));
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.posts, 0u);
}

TEST_F(MoveUploadTest, ArchiveOnlyWithTheFlag)
{
    TempDir dir;
    Ridodu::SyncDeviceMoves::setArchiveDirectory(dir.str());
    ptree log = bareLog({sample("1", {{"HR", "2"}})}, "2016-10-12T14:49:45.25");
    log.put("IBI", "800 810");
    // With the flag off, no archive appears, whatever the upload's outcome.
    upload(log, 0, false);
    EXPECT_FALSE(std::filesystem::exists(dir.file("log-2016-10-12T14_49_45.zip")));
    // The second upload meets a 409, yet it returns 0 and writes the archive.
    store.script(StandInReply::text(409, "{}"));
    const Outcome o = upload(log, 0, true);
    EXPECT_EQ(o.code, 0);
    // The name comes from the start time "2016-10-12T14:49:45.25": the colons become underscores
    // and the fraction is dropped.
    EXPECT_TRUE(std::filesystem::exists(dir.file("log-2016-10-12T14_49_45.zip")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("log-2016-10-12T14_49_45.json")));
    // Exactly one file is written; the JSON exists only inside the zip.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.str()), std::filesystem::directory_iterator()), 1);
    // The header part, then the arrays uncompressed.
    const auto [name, text] = onlyEntry(dir.file("log-2016-10-12T14_49_45.zip"));
    EXPECT_EQ(name, "log-2016-10-12T14_49_45.json");
    // find returns the position of the brace that closes the header, so the header text is taken
    // up to and including it.
    const std::size_t headerEnd = text.find("}\"Samples:\"[");
    ASSERT_NE(headerEnd, std::string::npos) << text;
    const json header = json::parse(text.substr(0, headerEnd + 1));
    EXPECT_EQ(header["LocalStartTime"], "2016-10-12T14:49:45.25");
    EXPECT_FALSE(header.contains("Samples"));
    // The sample at 1 s after 45.25 reads 46.250. HR is written with 15 decimals, and the R-R
    // values follow the samples as a plain array with a final line feed.
    EXPECT_EQ(text.substr(headerEnd + 1),
              "\"Samples:\"[{\"HR\":2.000000000000000,\"LocalTime\":\"2016-10-12T14:49:46.250\"}]"
              "\"IBIData\":[800,810]\n");

    // No archive without a document.
    ptree bad = log;
    bad.put("IBI", "x");
    // An unreadable R-R text fails with 6 before any document exists, so the directory still holds
    // only the earlier archive.
    EXPECT_EQ(upload(bad, 0, true).code, 6);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.str()), std::filesystem::directory_iterator()), 1);
}
} // namespace tests_Web_test_move_upload
