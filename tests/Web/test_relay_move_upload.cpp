// The relay's move upload with real "binlog_" files in the data directory and
// a log book as the device writes it: what goes up in each mode, how an
// accepted upload is followed to its final status (on an injected clock),
// how each outcome marks the entry and the log library, and what the device's
// file names and the relay's answers cannot make it do.

#include <nlohmann/json.hpp>

#include "RelayTestSupport.h"

namespace tests_Web_test_relay_move_upload {
using namespace std::chrono_literals;
using boost::property_tree::ptree;
using nlohmann::json;
using TestSupport::RecordedRequest;
using TestSupport::RelayResources;
using TestSupport::StandInReply;
using namespace RelayTest;

namespace {

// The serial used in the library, the device tree and every move file name.
const std::string kSerial = "SN-0042";

// Fixture holding a device tree as the sync receives it, with an empty log book whose entries the
// tests add and then read back.
class RelayMoveUploadTest : public RelayFixture {
protected:
    void SetUp() override
    {
        RelayFixture::SetUp();
        loadLibrary("<Device><Serial>" + kSerial + "</Serial><RealSerial>R-42</RealSerial></Device>");
        device.put("device.serial", kSerial);
        device.put("device.model", "Mirel");
        device.put("device.version.software", "1.2.3");
        device.put("device.version.hardware", "64.1.0");
        device.put("zml.DeviceLogBook.Summary.Count", "0");
        // entries points at the child stored inside device, so entries added through it are the
        // ones syncDeviceMoves walks and marks.
        entries = &device.put_child("zml.DeviceLogBook.Summary.Entries", ptree());
    }

    // A move file in the data directory and its log-book entry.
    ptree& addMove(const std::string& time, const std::string& content, const char* synced = "false")
    {
        // Colons become underscores in the file name: "2015-06-01T10:20:30" gives
        // "binlog_SN-0042-2015-06-01T10_20_30.bin", while the entry's Time keeps the colons.
        std::string name = "binlog_" + kSerial + "-" + time + ".bin";
        for (char& c : name)
            if (c == ':')
                c = '_';
        writeFile(data / name, content);
        // The entry records the full path of the file written.
        return addEntry(time, (data / name).string(), synced);
    }

    ptree& addEntry(const std::string& time, const std::string& fileName, const char* synced = "false")
    {
        ptree entry;
        entry.put("Time", time);
        // A null synced leaves "IsPvSynced" out, an entry that was never flagged.
        if (synced)
            entry.put("IsPvSynced", synced);
        entry.put("MemArea.StartAddress1", "0");
        entry.put("MemArea.EndAddress1", "100");
        // An empty fileName leaves "FileName" out of the entry.
        if (!fileName.empty())
            entry.put("FileName", fileName);
        // Returns a reference to the entry inside the tree, so a test can read the marks the sync
        // writes on it.
        return entries->add_child("Entry", entry);
    }

    // Empty when the library has no last sync time of that kind for the serial.
    std::string lastSync(bool successful)
    {
        std::string time;
        Tarvo::LogLibrary::appInstance().getLastSyncStatus(kSerial, 1, successful, time);
        return time;
    }

    ptree device;
    ptree* entries = nullptr;
};

// Two of the entries are sent: the one already synced, the one never flagged and the non-"Entry"
// child with "false" are all passed over.
TEST_F(RelayMoveUploadTest, JsonModeUploadsUnsyncedEntriesAndFollowsAcceptedOnes)
{
    std::string bigMove;
    // Bytes (i * 7919) % 251, e.g. 138 for i = 1, give a move large enough that its base64 spans
    // many lines.
    for (int i = 0; i < 3000; ++i)
        bigMove += static_cast<char>((i * 7919) % 251);
    ptree& first = addMove("2015-06-01T10:20:30", bigMove);
    addMove("2015-06-02T08:00:00", "already synced", "true");
    addMove("2015-06-03T08:00:00", "never flagged", nullptr);
    ptree& fourth = addMove("2015-06-04T08:00:00.250", std::string("\x00\x01small", 7));
    entries->add_child("Other", ptree()).put("IsPvSynced", "false");
    relay.scriptUpload(RelayResources::Upload::of(202, 0, 2, 200));
    relay.scriptUpload(RelayResources::Upload::of(202, 1, 0, 409));
    int counter = 5;

    // The counter starts at 5 to show it is added to rather than set.
    ASSERT_EQ(orbel->syncDeviceMoves(device, &counter, true, false), 0);

    const std::vector<RecordedRequest> moves = requestsTo("/Moves");
    ASSERT_EQ(moves.size(), 2u);
    for (const RecordedRequest& r : moves) {
        EXPECT_EQ(r.method, "POST");
        // Each move goes with the credentials and its serial in the query.
        EXPECT_EQ(r.rawQuery, WebTest::credentialQuery() + "&serial=SN-0042") << "the serial goes with the move";
    }
    const json document = json::parse(moves[0].body);
    EXPECT_EQ(document["Data"]["device"],
              json({{"model", "Mirel"}, {"version", {{"software", "1.2.3"}, {"hardware", "64.1.0"}}}}));
    // "len" is the length before compression, sent as a string.
    EXPECT_EQ(document["Data"]["move"]["len"], "3000");
    const std::string bin = document["Data"]["move"]["bin"];
    EXPECT_EQ(TestSupport::zlibGunzip(TestSupport::base64Decode(bin)), bigMove);
    // Lines of 72 characters, the last one ended too.
    ASSERT_FALSE(bin.empty());
    EXPECT_EQ(bin.back(), '\n');
    // Every line between newlines is at most 72 characters, and the first ends at exactly 72.
    for (std::size_t at = 0, end; (end = bin.find('\n', at)) != std::string::npos; at = end + 1)
        EXPECT_LE(end - at, 72u);
    EXPECT_EQ(bin.find('\n'), 72u);
    // The gzip header: deflate, level 6 ("no extra flags").
    EXPECT_EQ(TestSupport::base64Decode(bin).substr(0, 3), "\x1f\x8b\x08");
    EXPECT_EQ(TestSupport::zlibGunzip(TestSupport::base64Decode(json::parse(moves[1].body)["Data"]["move"]["bin"])),
              std::string("\x00\x01small", 7));

    // Two rounds pending and the final status for the first, the final one
    // at once for the second; each round waits at least a second.
    EXPECT_EQ(relay.statusRequests(), 4u);
    // Four waits of 1 s, recorded by the fixture's sleep instead of being slept.
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{1s, 1s, 1s, 1s}));
    for (const RecordedRequest& r : server.requests()) {
        if (r.path.rfind("/upload-status/", 0) == 0) {
            // A status request carries no query at all.
            EXPECT_EQ(r.rawQuery, "") << "the status address goes as given, without keys";
        }
    }

    EXPECT_EQ(first.get<std::string>("IsPvSynced"), "true");
    // Both sent entries are marked, so the counter goes from 5 to 7.
    EXPECT_EQ(fourth.get<std::string>("IsPvSynced"), "true") << "a conflict counts as uploaded";
    EXPECT_EQ(counter, 7);
    EXPECT_FALSE(lastSync(true).empty());
    EXPECT_TRUE(lastSync(false).empty());
    // A successful sync is also written to library.xml.
    EXPECT_NE(readFile(data / "library.xml").find("LastSuccessfulTime"), std::string::npos);
}

// Binary mode posts the file's raw bytes to "/MovesBinary", with model, serial and software
// version in the query.
TEST_F(RelayMoveUploadTest, BinaryModeSendsTheFileAndTheDeviceInTheQuery)
{
    // The raw move holds a NUL and a 0xff byte, which must reach the body unchanged.
    const std::string raw("\x10\x00\xff raw move", 11);
    ptree& entry = addMove("2015-06-01T10:20:30", raw);
    // This entry names a file that does not exist.
    addEntry("2015-06-05T00:00:00", (data / "binlog_SN-0042-missing.bin").string());
    relay.scriptUpload(RelayResources::Upload::of(200));

    ASSERT_EQ(orbel->syncDeviceMoves(device, nullptr, false, true), 0);
    std::vector<RecordedRequest> uploads = requestsTo("/MovesBinary");
    ASSERT_EQ(uploads.size(), 1u) << "a file that is not there is skipped";
    EXPECT_EQ(uploads[0].body, raw);
    EXPECT_EQ(uploads[0].rawQuery, WebTest::credentialQuery() + "&model=Mirel&serial=SN-0042&swversion=1.2.3");
    EXPECT_EQ(entry.get<std::string>("IsPvSynced"), "true");
    // In binary mode the missing file is skipped without a "ValidContent" mark, unlike JSON mode,
    // where it is marked false (see the end of FileNamesOutsideTheDataDirectoryAreNeverRead).
    EXPECT_FALSE(entries->back().second.get_child_optional("ValidContent"));

    // Without a software version there is no "swversion".
    device.erase("device");
    device.put("device.serial", kSerial);
    device.put("device.model", "Mirel X");
    // Resetting the flag makes the same entry due again on the next call.
    entry.put("IsPvSynced", false);
    relay.scriptUpload(RelayResources::Upload::of(200));
    ASSERT_EQ(orbel->syncDeviceMoves(device, nullptr, false, true), 0);
    uploads = requestsTo("/MovesBinary");
    ASSERT_EQ(uploads.size(), 2u);
    // The space in "Mirel X" is sent as %20, and with no software version "swversion" is left out.
    EXPECT_EQ(uploads[1].rawQuery, WebTest::credentialQuery() + "&model=Mirel%20X&serial=SN-0042");
}

// For each final status, whether reached at once or after a 202, the call's result, the entry's
// marks, the counter and which last-sync time is recorded.
TEST_F(RelayMoveUploadTest, OutcomeOfEachFinalCode)
{
    struct Row {
        const char* name;
        RelayResources::Upload upload;
        int32_t result;
        const char* synced;       // the entry's "IsPvSynced" afterwards
        const char* validContent; // "" when absent
        bool recordedSuccess;
    };
    // 200, 201 and 409 count as uploaded (0); 400 returns 3 and marks ValidContent false; 401
    // returns 2; 403, 404, 500 and 503 return 3 and leave no ValidContent mark.
    const std::vector<Row> rows = {
        {"200 at once", RelayResources::Upload::of(200), 0, "true", "", true},
        {"201 at once", RelayResources::Upload::of(201), 0, "true", "", true},
        {"409 at once", RelayResources::Upload::of(409), 0, "true", "", true},
        {"accepted, then 200", RelayResources::Upload::of(202, 0, 1, 200), 0, "true", "", true},
        {"accepted, then 409", RelayResources::Upload::of(202, 0, 1, 409), 0, "true", "", true},
        {"accepted, then 400", RelayResources::Upload::of(202, 0, 1, 400), 3, "false", "false", false},
        {"400 at once", RelayResources::Upload::of(400), 3, "false", "false", false},
        {"accepted, then 401", RelayResources::Upload::of(202, 0, 1, 401), 2, "false", "", false},
        {"401 at once", RelayResources::Upload::of(401), 2, "false", "", false},
        {"accepted, then 403", RelayResources::Upload::of(202, 0, 1, 403), 3, "false", "", false},
        {"accepted, then 404", RelayResources::Upload::of(202, 0, 1, 404), 3, "false", "", false},
        {"accepted, then 500", RelayResources::Upload::of(202, 0, 1, 500), 3, "false", "", false},
        {"accepted, then 503", RelayResources::Upload::of(202, 0, 1, 503), 3, "false", "", false},
        {"503 at once", RelayResources::Upload::of(503), 3, "false", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        entries->clear();
        // The library is loaded again on each row, so the last-sync times checked below come from
        // this row alone.
        loadLibrary("<Device><Serial>" + kSerial + "</Serial></Device>");
        ptree& entry = addMove("2015-06-01T10:20:30", "move");
        relay.scriptUpload(row.upload);
        int counter = 0;
        EXPECT_EQ(orbel->syncDeviceMoves(device, &counter, false, false), row.result);
        EXPECT_EQ(entry.get<std::string>("IsPvSynced"), row.synced);
        EXPECT_EQ(entry.get<std::string>("ValidContent", ""), row.validContent);
        // The counter counts only an entry that was marked as synced.
        EXPECT_EQ(counter, std::string(row.synced) == "true" ? 1 : 0);
        EXPECT_EQ(lastSync(true).empty(), !row.recordedSuccess);
        EXPECT_EQ(lastSync(false).empty(), row.recordedSuccess);
    }
}

// A rejected entry does not end the walk, while a 401 ends it with the marks already made kept.
TEST_F(RelayMoveUploadTest, RejectedAndUploadedTogetherAndAStopKeepsEarlierMarks)
{
    ptree& rejected = addMove("2015-06-01T10:00:00", "bad");
    ptree& uploaded = addMove("2015-06-02T10:00:00", "good");
    relay.scriptUpload(RelayResources::Upload::of(400));
    relay.scriptUpload(RelayResources::Upload::of(200));
    // The 400 for the first move still lets the second go up, and the call returns 0.
    EXPECT_EQ(orbel->syncDeviceMoves(device, nullptr, false, false), 0);
    EXPECT_EQ(rejected.get<std::string>("ValidContent"), "false");
    EXPECT_EQ(uploaded.get<std::string>("IsPvSynced"), "true");

    // The walk stops at an unauthorized entry; the one before keeps its
    // mark, the one after is untouched.
    entries->clear();
    ptree& before = addMove("2015-06-03T10:00:00", "one");
    ptree& stop = addMove("2015-06-04T10:00:00", "two");
    ptree& after = addMove("2015-06-05T10:00:00", "three");
    relay.scriptUpload(RelayResources::Upload::of(200));
    relay.scriptUpload(RelayResources::Upload::of(401));
    int counter = 0;
    // The 401 on the second move gives 2 and the third is never sent.
    EXPECT_EQ(orbel->syncDeviceMoves(device, &counter, false, false), 2);
    EXPECT_EQ(before.get<std::string>("IsPvSynced"), "true");
    EXPECT_EQ(stop.get<std::string>("IsPvSynced"), "false");
    EXPECT_EQ(after.get<std::string>("IsPvSynced"), "false");
    EXPECT_EQ(counter, 1);
    // Two requests from the first walk and two from the second: the third move of the second walk
    // was never posted.
    EXPECT_EQ(requestsTo("/Moves").size(), 4u);
}

// Entries already synced, never flagged, or without a file name cause no upload.
TEST_F(RelayMoveUploadTest, NothingToSendAndNoLogBook)
{
    addMove("2015-06-01T10:00:00", "x", "true");
    addMove("2015-06-02T10:00:00", "y", nullptr);
    addEntry("2015-06-03T10:00:00", "", "false");
    EXPECT_EQ(orbel->syncDeviceMoves(device, nullptr, false, false), 0);
    EXPECT_EQ(server.requestCount(), 0u);

    ptree bare;
    bare.put("device.serial", kSerial);
    // A tree without a log book returns 6 without any request.
    EXPECT_EQ(orbel->syncDeviceMoves(bare, nullptr, false, false), 6);
    EXPECT_EQ(server.requestCount(), 0u);
}

// Every name that is not a binlog file directly inside the data directory is marked unreadable and
// never sent, in either mode.
TEST_F(RelayMoveUploadTest, FileNamesOutsideTheDataDirectoryAreNeverRead)
{
    const fs::path root = data.parent_path();
    fs::create_directories(root / "elsewhere");
    writeFile(root / "elsewhere" / "binlog_SN-0042-x.bin", "secret");
    writeFile(root / "binlog_SN-0042-up.bin", "secret");
    writeFile(data / "Settings.xml", "<settings/>");
    fs::create_directories(data / "sub");
    writeFile(data / "sub" / "binlog_SN-0042-sub.bin", "secret");
    // A link inside the data directory whose target lies outside it.
    fs::create_symlink(root / "elsewhere" / "binlog_SN-0042-x.bin", data / "binlog_SN-0042-link.bin");
    // Names that escape the data directory by absolute path, by "..", by a subdirectory, by a name
    // without the binlog prefix, and by the link.
    const std::vector<std::string> names = {
        (root / "elsewhere" / "binlog_SN-0042-x.bin").string(),
        (data / ".." / "binlog_SN-0042-up.bin").string(),
        (data / "sub" / "binlog_SN-0042-sub.bin").string(),
        (data / "Settings.xml").string(),
        "/etc/passwd",
        (data / "binlog_SN-0042-link.bin").string(),
    };
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "json");
        entries->clear();
        for (const std::string& name : names)
            addEntry("2015-06-01T10:00:00", name);
        EXPECT_EQ(orbel->syncDeviceMoves(device, nullptr, false, binary), 0);
        for (const auto& entry : *entries) {
            SCOPED_TRACE(entry.second.get<std::string>("FileName"));
            EXPECT_EQ(entry.second.get<std::string>("ValidContent", ""), "false");
            EXPECT_EQ(entry.second.get<std::string>("IsPvSynced"), "false");
        }
    }
    // No request at all was made in either pass.
    EXPECT_EQ(server.requestCount(), 0u);

    // A bare name is the file of that name in the data directory; a file
    // that vanished is unreadable in JSON mode.
    entries->clear();
    writeFile(data / "binlog_SN-0042-bare.bin", "bare");
    // A bare file name is looked up in the data directory.
    ptree& bare = addEntry("2015-06-01T10:00:00", "binlog_SN-0042-bare.bin");
    ptree& gone = addEntry("2015-06-02T10:00:00", (data / "binlog_SN-0042-gone.bin").string());
    relay.scriptUpload(RelayResources::Upload::of(200));
    EXPECT_EQ(orbel->syncDeviceMoves(device, nullptr, false, false), 0);
    EXPECT_EQ(bare.get<std::string>("IsPvSynced"), "true");
    // The vanished file is marked ValidContent false while the bare name beside it still goes up.
    EXPECT_EQ(gone.get<std::string>("ValidContent"), "false");
}

// Each malformed 202 answer or status answer returns 3 after the earlier move was marked; no
// request goes anywhere but the upload and status paths.
TEST_F(RelayMoveUploadTest, BadAcceptedAndStatusAnswersEndTheUpload)
{
    RelayResources::Upload otherHost = RelayResources::Upload::of(202);
    otherHost.statusUrl = "http://127.0.0.2:" + std::to_string(server.port()) + "/upload-status/1";
    RelayResources::Upload otherPort = RelayResources::Upload::of(202);
    otherPort.statusUrl = "http://127.0.0.1:1/upload-status/1";
    RelayResources::Upload otherScheme = RelayResources::Upload::of(202);
    otherScheme.statusUrl = "https://127.0.0.1:" + std::to_string(server.port()) + "/upload-status/1";
    const auto accepted = [](const std::string& body) {
        RelayResources::Upload u = RelayResources::Upload::of(202);
        u.acceptedBody = body;
        return u;
    };
    const auto statusSays = [](const std::string& body) {
        RelayResources::Upload u = RelayResources::Upload::of(202);
        u.statusBody = body;
        return u;
    };
    struct Case {
        const char* name;
        RelayResources::Upload upload;
        int32_t result;
    };
    const std::vector<Case> cases = {
        {"status on another host", otherHost, 3},
        {"status on another port", otherPort, 3},
        {"status on another scheme", otherScheme, 3},
        {"accepted answer not json", accepted("not json"), 3},
        {"no URL", accepted("{\"ETC\":1}"), 3},
        {"no ETC", accepted("{\"URL\":\"" + server.baseUrl() + "/upload-status/1\"}"), 3},
        {"ETC not a number", accepted("{\"URL\":\"" + server.baseUrl() + "/upload-status/1\",\"ETC\":\"soon\"}"), 3},
        {"status not json", statusSays("<html/>"), 3},
        {"no PV_HTTP_Status", statusSays("{\"Status\":200}"), 3},
        {"status not a number", statusSays("{\"PV_HTTP_Status\":\"ok\"}"), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        entries->clear();
        ptree& done = addMove("2015-06-01T10:00:00", "first");
        ptree& failing = addMove("2015-06-02T10:00:00", "second");
        // The first move succeeds at once, so each case shows the marks made before the failure
        // stay.
        relay.scriptUpload(RelayResources::Upload::of(200));
        relay.scriptUpload(c.upload);
        server.clearRequests();
        EXPECT_EQ(orbel->syncDeviceMoves(device, nullptr, false, false), c.result);
        EXPECT_EQ(done.get<std::string>("IsPvSynced"), "true") << "the marks made before stay";
        EXPECT_EQ(failing.get<std::string>("IsPvSynced"), "false");
        for (const RecordedRequest& r : server.requests()) {
            // A status address on another host, port or scheme is never requested here.
            EXPECT_TRUE(r.path == "/Moves" || r.path.rfind("/upload-status/", 0) == 0) << r.path;
        }
    }
}

// An upload that stays accepted ends as a time-out, result 4, and is recorded as a failed sync.
TEST_F(RelayMoveUploadTest, AnUploadThatStaysAcceptedEndsInATimeOut)
{
    // For ever 202 with ETC 0: rounds of a second until the bound.
    Ridodu::OrbelService::StatusPolling polling;
    polling.totalBound = 5s;
    // The injected now and sleep run on the fixture's clock; each wait advances it, so the 5 s
    // bound is reached without real waiting.
    polling.now = [this] { return clock; };
    polling.sleep = [this](std::chrono::milliseconds wait) {
        sleeps.push_back(wait);
        clock += wait;
    };
    orbel->setStatusPolling(polling);
    RelayResources::Upload forever = RelayResources::Upload::of(202, 0);
    forever.forever = true;
    ptree& entry = addMove("2015-06-01T10:00:00", "x");
    relay.scriptUpload(forever);
    EXPECT_EQ(orbel->syncDeviceMoves(device, nullptr, false, false), 4);
    // Five status requests of 1 s each fill the 5 s bound.
    EXPECT_EQ(relay.statusRequests(), 5u);
    // The entry stays "false", so both later calls send it again.
    EXPECT_EQ(entry.get<std::string>("IsPvSynced"), "false");
    EXPECT_FALSE(lastSync(false).empty()) << "the time-out is recorded as a failed upload";

    // With the default bound of half an hour, an ETC past it is a time-out
    // at once, without any wait.
    polling.totalBound = Ridodu::OrbelService::StatusPolling().totalBound;
    orbel->setStatusPolling(polling);
    sleeps.clear();
    // An ETC of 3600 s is past the default bound, so no wait is made and, as the count staying at
    // 5 shows, no status is asked.
    relay.scriptUpload(RelayResources::Upload::of(202, 3600));
    EXPECT_EQ(orbel->syncDeviceMoves(device, nullptr, false, false), 4);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(relay.statusRequests(), 5u);

    // A status request answered 202 itself is a general failure.
    RelayResources::Upload answered202 = RelayResources::Upload::of(202);
    relay.scriptUpload(answered202);
    // The status address itself answers 202, which ends the upload with result 3.
    relay.script("GET", "/upload-status/3", StandInReply::text(202, "{}"));
    EXPECT_EQ(orbel->syncDeviceMoves(device, nullptr, false, false), 3);
}

} // namespace
} // namespace tests_Web_test_relay_move_upload
