// The relay client's log upload against the stand-in over https: what the
// archive holds (the test unzips every received body), what it leaves behind
// (nothing), and how each relay answer becomes the upload's service code.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/ZipEntries.h"
#include <unistd.h>

#include <gtest/gtest.h>

#include "Tarvo/REST/OrbelService.h"
#include "Tarvo/REST/PVConn.h"
#include "WebTestSupport.h"
#include "support/WebStandIn.h"

namespace tests_Web_test_orbel_service {
using namespace std::chrono_literals;
using Ridodu::OrbelService;
using TestSupport::RecordedRequest;
using TestSupport::StandInReply;
using TestSupport::WebStandIn;
namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

// The reply a route gives, changed by the test between requests. The server's
// threads copy it under the lock and never reach into the test's own data.
class ScriptedReply {
public:
    // Replaces the reply under the lock; later requests get the new one.
    void set(const StandInReply& reply)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mReply = reply;
    }
    static WebStandIn::Handler handler(const std::shared_ptr<ScriptedReply>& self)
    {
        // The handler holds a shared_ptr, so the object stays alive as long as the server keeps
        // the handler, even after the test's own pointer is gone.
        return [self](const RecordedRequest&) {
            std::lock_guard<std::mutex> lock(self->mLock);
            // Returns a copy made under the lock, so a concurrent set() cannot change it during
            // the reply.
            return self->mReply;
        };
    }

private:
    std::mutex mLock;
    StandInReply mReply;
};

void writeFile(const fs::path& path, const std::string& content)
{
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // call returns. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing file fails to open, and the iterators then yield an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every regular file under `root` (recursively) with its content.
Files snapshot(const fs::path& root)
{
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        files[fs::relative(entry.path(), root).string()] = entry.is_regular_file() ? readFile(entry.path()) : "<dir>";
    return files;
}

class OrbelTest : public WebTest::TracedTest {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        Ridodu::TransportLimits limits;
        // The limit is 2 s here; RelayAnswersBecomeServiceCodes lowers it to 400 ms for its
        // stalled case.
        limits.inactivity = 2s;
        Ridodu::WebConnection::setLimits(limits);
        // Trusts the test server's certificate authority, so the https upload can verify the
        // server.
        Ridodu::WebConnection::setCaFile(WebStandIn::caFile());
        // The process id and the test name keep concurrent runs and tests apart, and remove_all
        // clears leftovers from an earlier run before the directories are made.
        root = fs::path(::testing::TempDir()) /
               ("orbel_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        data = root / "data";
        tmp = root / "tmp";
        scratch = root / "scratch";
        fs::remove_all(root);
        fs::create_directories(data);
        fs::create_directories(tmp);
        fs::create_directories(scratch);
        // The credentials the server checks match the key and e-mail given to the relay just
        // below.
        server.setCredentials(WebTest::kAppKey, "", WebTest::kEmail);
        relay = std::make_unique<OrbelService>(WebTest::kAppKey, Pathova::Testing);
        relay->setUrl(server.baseUrl());
        relay->setUser(WebTest::kEmail);
        relay->setAppName("Vaskel Sync");
    }
    void TearDown() override
    {
        fs::remove_all(root);
        TracedTest::TearDown();
    }

    // A data directory as the application leaves it.
    void fillDataDirectory()
    {
        // Only vaskelapp.log, vaskelapp.1.log and vaskelapp.3.log are expected in the archive. The
        // rest are things the upload must pass over: other files, a ".bak" copy, a file in a
        // subdirectory, and an EventLog file on disk whose content must not replace the one passed
        // as an extra.
        writeFile(data / "Settings.xml", "<settings><userkey>secret</userkey></settings>");
        writeFile(data / "library.xml", "<library/>");
        writeFile(data / "vaskelapp.log", "current log");
        writeFile(data / "vaskelapp.1.log", "older log");
        writeFile(data / "vaskelapp.3.log", "oldest log");
        writeFile(data / "vaskelapp.log.bak", "not a rotated copy");
        writeFile(data / "EventLog_SN1.txt", "left over, not the extra file");
        writeFile(data / "log-SN1-1.xml", "<log/>");
        fs::create_directories(data / "subdir");
        writeFile(data / "subdir" / "vaskelapp.log", "not entered");
        // A symlink named like a rotated log and pointing at library.xml; the upload test expects
        // it to be left out of the archive.
        fs::create_symlink(data / "library.xml", data / "vaskelapp.2.log");
    }

    // The bodies the stand-in received at "/FileUpload".
    std::vector<std::string> uploads() const
    {
        std::vector<std::string> bodies;
        // Keeps the order the server received the bodies in, so index 1 is the second upload.
        for (const RecordedRequest& r : server.requests())
            if (r.path == "/FileUpload")
                bodies.push_back(r.body);
        return bodies;
    }

    void acceptUploads()
    {
        // The route accepts the POST only when the app key and e-mail are present in the request.
        server.on("POST", "/FileUpload",
                  [](const RecordedRequest&) { return StandInReply::text(200, "OK", "text/plain"); },
                  WebStandIn::kAppKey | WebStandIn::kEmail);
    }

    fs::path root;
    fs::path data;
    // Given to the relay as its working directory; every test expects it to be empty again after
    // an upload.
    fs::path tmp;
    // Where received zips are unpacked for reading, apart from the relay's own directories.
    fs::path scratch;
    WebStandIn server{WebStandIn::Tls::Good};
    std::unique_ptr<OrbelService> relay;
};

TEST_F(OrbelTest, RelayAddressesByEnvironment)
{
    // Only the local address is plain http; every other listed environment uses https with no
    // trailing slash.
    EXPECT_EQ(OrbelService::relayUrl(Pathova::Localhost), "http://127.0.0.1:1417");
    for (Pathova::ServiceType type : {Pathova::Nightly, Pathova::Testing, Pathova::Production, Pathova::Preprod,
                                      Pathova::ExternalTest, Pathova::Development, Pathova::FieldTest,
                                      Pathova::China}) {
        const std::string url = OrbelService::relayUrl(type);
        EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
        EXPECT_NE(url.back(), '/') << url;
    }
    EXPECT_NE(OrbelService::relayUrl(Pathova::Production).find("/orbel-prod"), std::string::npos);
    EXPECT_NE(OrbelService::relayUrl(Pathova::Nightly).find("/orbel-nightly"), std::string::npos);

    OrbelService production("K", Pathova::Production);
    EXPECT_EQ(production.getUrl(), OrbelService::relayUrl(Pathova::Production));
    EXPECT_EQ(production.getServiceTypeStr(), "production");

    // Counted before construction, so only the message from this construction is checked.
    const std::size_t before = WebTest::LogCapture::instance().count("undefined Orbel server address");
    OrbelService partner("K", Pathova::Partner);
    EXPECT_EQ(WebTest::LogCapture::instance().count("undefined Orbel server address"), before + 1)
        << "logged once at construction";
    EXPECT_EQ(partner.getUrl(), "INVALID URL");
    EXPECT_EQ(partner.getServerUrl(), "INVALID URL");

    OrbelService unknown("K", Pathova::Unknown);
    EXPECT_EQ(unknown.getUrl(), "");
}

TEST_F(OrbelTest, CodeTables)
{
    struct Row {
        Ridodu::ReturnCode code;
        int32_t translated;
        int32_t upload;
    };
    // Two tables. The upload table differs where a result counts as failure for a log upload:
    // NOT_FOUND (10 against 3), CONFLICT (0 against 3) and BAD_REQUEST (6 against 3). The
    // undefined value 11 falls to 3 in both.
    const std::vector<Row> rows = {
        {Ridodu::OK, 0, 0},          {Ridodu::FORBIDDEN, 3, 3},   {Ridodu::NOT_FOUND, 10, 3},
        {Ridodu::GENERAL_ERROR, 3, 3}, {Ridodu::UNAUTHORIZED, 2, 2}, {Ridodu::TIMEOUT, 4, 4},
        {Ridodu::CONFLICT, 0, 3},    {Ridodu::PENDING, 3, 3},     {Ridodu::BAD_REQUEST, 6, 3},
        {Ridodu::UNAVAILABLE, 8, 8}, {Ridodu::ACCEPTED, 3, 3},    {static_cast<Ridodu::ReturnCode>(11), 3, 3},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(OrbelService::translateReturnCodeToServiceCode(r.code), r.translated) << r.code;
        EXPECT_EQ(OrbelService::sendLogsServiceCode(r.code), r.upload) << r.code;
    }
}

TEST_F(OrbelTest, UploadTakesTheLogsAndExtraFilesOnlyAndLeavesNothingBehind)
{
    fillDataDirectory();
    const Files dataBefore = snapshot(data);
    acceptUploads();
    OrbelService::ExtraFiles extras;
    // The extra's bytes "event" go into the archive in place of the file of the same name on disk,
    // and the empty "Empty.txt" is left out.
    extras["EventLog_SN1.txt"] = {'e', 'v', 'e', 'n', 't'};
    extras["Empty.txt"] = {};

    ASSERT_EQ(relay->sendLogs(tmp.string(), data.string(), &extras), 0);

    std::vector<std::string> received = uploads();
    ASSERT_EQ(received.size(), 1u);
    const Files entries = TestSupport::readZipEntries(received[0], scratch);
    EXPECT_EQ(entries, (Files{{"EventLog_SN1.txt", "event"},
                              {"vaskelapp.1.log", "older log"},
                              {"vaskelapp.3.log", "oldest log"},
                              {"vaskelapp.log", "current log"}}));

    const RecordedRequest request = server.requests().at(0);
    EXPECT_TRUE(request.tls);
    // The query parameters come in the order app name, key, e-mail, with the space in the app name
    // encoded as %20.
    EXPECT_EQ(request.rawQuery, "appname=Vaskel%20Sync&appkey=" + WebTest::kAppKey + "&email=" +
                                    WebTest::kEmailEncoded);
    EXPECT_FALSE(request.hasHeader("Content-Type")) << "the file goes up without headers of its own";

    // The symlink is read through, so its target's content is compared too.
    EXPECT_EQ(snapshot(data), dataBefore) << "the data directory is never written";
    EXPECT_TRUE(fs::is_empty(tmp)) << "no archive or staging directory remains";

    // Without extra files: the logs alone.
    ASSERT_EQ(relay->sendLogs(tmp.string(), data.string(), nullptr), 0);
    received = uploads();
    ASSERT_EQ(received.size(), 2u);
    // Without extras, only the three rotated logs are sent.
    EXPECT_EQ(TestSupport::readZipEntries(received[1], scratch).size(), 3u);
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(OrbelTest, RelayAnswersBecomeServiceCodes)
{
    writeFile(data / "vaskelapp.log", "log");
    StandInReply stalled = StandInReply::text(200, "OK");
    stalled.stallBeforeHeader = 5s;
    struct Case {
        const char* name;
        StandInReply reply;
        int32_t code;
    };
    // The statuses 401 and 502/504 each have their own code, 2 and 8. 409, 404 and 500 fall to 3,
    // and a reply that stalls past the 400 ms silence limit gives 4.
    const std::vector<Case> cases = {
        {"401", StandInReply::text(401, "{}"), 2},     {"502", StandInReply::text(502, "{}"), 8},
        {"504", StandInReply::text(504, "{}"), 8},     {"409", StandInReply::text(409, "{}"), 3},
        {"404", StandInReply::text(404, "{}"), 3},     {"500", StandInReply::text(500, "{}"), 3},
        {"stalled", stalled, 4},
    };
    Ridodu::TransportLimits limits;
    limits.inactivity = 400ms;
    Ridodu::WebConnection::setLimits(limits);
    auto scripted = std::make_shared<ScriptedReply>();
    // Every route now answers with the scripted reply, so the path the relay posts to does not
    // matter here.
    server.setFallback(ScriptedReply::handler(scripted));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted->set(c.reply);
        EXPECT_EQ(relay->sendLogs(tmp.string(), data.string(), nullptr), c.code);
        EXPECT_TRUE(fs::is_empty(tmp));
    }

    TestSupport::RefusedPort refused;
    relay->setUrl("https://127.0.0.1:" + std::to_string(refused.port()));
    // A refused connection gives 8, the same code as the gateway statuses above.
    EXPECT_EQ(relay->sendLogs(tmp.string(), data.string(), nullptr), 8);
    EXPECT_TRUE(fs::is_empty(tmp));

    OrbelService partner(WebTest::kAppKey, Pathova::Partner);
    EXPECT_EQ(partner.sendLogs(tmp.string(), data.string(), nullptr), 3) << "no valid request address";
    EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(OrbelTest, NothingToZipOrABadNameSendsNothing)
{
    acceptUploads();
    writeFile(data / "Settings.xml", "<settings/>");
    writeFile(data / "library.xml", "<library/>");
    // No log file in the data directory gives 3 with nothing sent. An extra with no bytes does not
    // count as something to send either.
    EXPECT_EQ(relay->sendLogs(tmp.string(), data.string(), nullptr), 3);
    OrbelService::ExtraFiles onlyEmpty{{"EventLog_SN1.txt", {}}};
    EXPECT_EQ(relay->sendLogs(tmp.string(), data.string(), &onlyEmpty), 3);
    EXPECT_EQ(relay->sendLogs(tmp.string(), (root / "missing").string(), nullptr), 3);

    writeFile(data / "vaskelapp.log", "log");
    const Files before = snapshot(root);
    // Names with a path part, ".", "..", an empty name or an absolute path are refused. The
    // snapshot of the whole root shows that nothing was written anywhere under it.
    for (const std::string name : {"../EventLog_SN1.txt", "a/b.txt", "..", ".", "", "/etc/evil"}) {
        SCOPED_TRACE(name);
        OrbelService::ExtraFiles extras{{name, {'x'}}};
        EXPECT_EQ(relay->sendLogs(tmp.string(), data.string(), &extras), 3);
        EXPECT_EQ(snapshot(root), before);
    }
    EXPECT_EQ(server.requestCount(), 0u);

    // A missing working directory also gives 3 before any request.
    EXPECT_EQ(relay->sendLogs((root / "no-such-tmp").string(), data.string(), nullptr), 3);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(OrbelTest, MakeZipFileRefusesATakenPath)
{
    writeFile(data / "vaskelapp.log", "log");
    const fs::path taken = scratch / "taken.zip";
    writeFile(taken, "already here");
    // An existing path is refused: false is returned, the file keeps its content, and one message
    // is logged.
    EXPECT_FALSE(relay->makeZipFile(taken.string(), data.string(), nullptr));
    EXPECT_EQ(readFile(taken), "already here");
    EXPECT_EQ(WebTest::LogCapture::instance().count("refused to create zipfile"), 1u);

    const fs::path fresh = scratch / "fresh.zip";
    ASSERT_TRUE(relay->makeZipFile(fresh.string(), data.string(), nullptr));
    EXPECT_EQ(TestSupport::readZipEntries(readFile(fresh), scratch), (Files{{"vaskelapp.log", "log"}}));
}

TEST_F(OrbelTest, LogFileNames)
{
    // A name counts as a log when it is "vaskelapp", optionally a dot and one or more digits, then
    // ".log". Empty or non-digit middles, other suffixes and other prefixes are rejected.
    for (const char* name : {"vaskelapp.log", "vaskelapp.1.log", "vaskelapp.12.log"})
        EXPECT_TRUE(OrbelService::isLogFileName(name)) << name;
    for (const char* name : {"vaskelapp.log.1", "vaskelapp..log", "vaskelapp.x.log", "vaskelapp.1.txt",
                             "other.log", "Settings.xml", "vaskelapp", "xvaskelapp.log"})
        EXPECT_FALSE(OrbelService::isLogFileName(name)) << name;
}

} // namespace
} // namespace tests_Web_test_orbel_service
