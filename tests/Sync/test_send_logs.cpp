// The diagnostic log upload through the engine: the relay client posts to
// the stand-in relay over https with the test CA; the test unzips what the
// relay received. Only the log files go, masked; the data directory stays as
// it was whatever the relay answers.

#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/REST/OrbelService.h"
#include "Tarvo/REST/WebConnection.h"
#include "Tarvo/SyncService/DiagnosticArchive.h"
#include "Tarvo/SyncService/SyncServiceImplementation.h"
#include "support/SyncTestEnv.h"
#include "support/SyncTestPeers.h"
#include "support/WebStandIn.h"

#include "support/ZipEntries.h"

#include "support/MirelOnLink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace tests_Sync_test_send_logs {
namespace fs = std::filesystem;
using namespace SyncTest;
using Tarvo::SyncServiceImplementation;
using TestSupport::RecordedRequest;
using TestSupport::StandInReply;
using TestSupport::WebStandIn;

namespace {

using Files = std::map<std::string, std::string>;

const std::string kAppKey = "AppKeyLq2w8Xc5Vb7Nm1Kj4Hg6Fd3Sa9Pz0Ox2Iy5Ut8Re1Wq4Ty7Ui0Op3As6Df9G";
const std::string kUserKey = "UserKeyRt5Yu8Io2Pa4Sd";
const std::string kEmail = "diag.user+x@example.org";

// Every entry under `root` with its content (links as their target text).
Files snapshot(const fs::path& root)
{
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        if (entry.is_symlink())
            files[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            files[name] = readFile(entry.path());
        else
            files[name] = "<dir>";
    }
    return files;
}

struct DiagnosticsLogs : ::testing::Test {
    TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path config = dir.path() / "config";
    fs::path tmp = dir.path() / "tmp";
    std::shared_ptr<ScriptedPathovaService::Script> web =
        std::make_shared<ScriptedPathovaService::Script>();
    RecordingSyncClient client;
    WebStandIn relay{WebStandIn::Tls::Good};
    std::string relayUrl = relay.baseUrl();
    std::unique_ptr<SyncServiceImplementation> engine;

    void SetUp() override
    {
        writeMinimalConfig(config);
        fs::create_directories(tmp);
        Ridodu::WebConnection::setCaFile(WebStandIn::caFile());
        relay.setCredentials(kAppKey, "", kEmail);
        client.email = kEmail;
        client.userkey = kUserKey;
    }
    void TearDown() override
    {
        engine.reset();
        Ridodu::WebConnection::setCaFile("");
        Tarvo::clearRegisteredSecrets();
        resetLog();
    }

    void start()
    {
        engine = std::make_unique<SyncServiceImplementation>(data, config, tmp);
        engine->setFacadeFactory(
            [this](Pathova::ServiceType) { return std::make_unique<ScriptedPathovaService>(web); });
        engine->setRelayFactory([this](const std::string& appKey, Pathova::ServiceType type) {
            auto service = std::make_unique<Ridodu::OrbelService>(appKey, type);
            service->setUrl(relayUrl);
            return service;
        });
        ASSERT_TRUE(engine->init(&client, kAppKey, Pathova::Testing));
        // The engine's own log is not under test here: it stays out of the
        // data directory, so the directory holds only what the test put there.
        resetLog();
    }

    void acceptUploads(int status = 200)
    {
        relay.on("POST", "/FileUpload",
                 [status](const RecordedRequest&) {
                     return StandInReply::text(status, "OK", "text/plain");
                 },
                 WebStandIn::kAppKey | WebStandIn::kEmail);
    }

    // A data directory as the application leaves it, with secrets in the
    // logs that the log itself should never have held.
    void fillDataDirectory()
    {
        writeFile(data / "vaskelapp.log",
                  "[INFO] user " + kEmail + " key " + kUserKey + "\n[INFO] app " + kAppKey +
                      "\n[INFO] query email=diag.user%2Bx%40example.org\n");
        writeFile(data / "vaskelapp.1.log", "older log\n");
        writeFile(data / "library.xml", "<library><user>" + kEmail + "</user></library>");
        writeFile(data / "Settings.xml", "<settings><userkey>" + kUserKey + "</userkey></settings>");
        writeFile(data / "EventLog_SN1.txt", "left over");
        writeFile(data / "sub" / "vaskelapp.log", "not entered");
        fs::create_symlink(data / "library.xml", data / "vaskelapp.2.log");
    }

    std::vector<std::string> uploads() const
    {
        std::vector<std::string> bodies;
        for (const RecordedRequest& r : relay.requests())
            if (r.path == "/FileUpload")
                bodies.push_back(r.body);
        return bodies;
    }
};

TEST_F(DiagnosticsLogs, OnlyTheMaskedLogFilesAndTheExtraFilesGoUp)
{
    ASSERT_NO_FATAL_FAILURE(start());
    fillDataDirectory();
    acceptUploads();
    const Files before = snapshot(data);

    Tarvo::SyncService::ExtraFiles extra{{"notes.txt", {'h', 'i'}}, {"empty.txt", {}}};
    EXPECT_TRUE(engine->sendLogs(&extra));

    const auto bodies = uploads();
    ASSERT_EQ(bodies.size(), 1u);
    const Files entries = TestSupport::readZipEntries(bodies[0], dir.path());
    std::vector<std::string> names;
    for (const auto& entry : entries)
        names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "vaskelapp.1.log", "vaskelapp.log"}));
    const std::string log = entries.at("vaskelapp.log");
    for (const std::string& secret :
         {kEmail, kUserKey, kAppKey, std::string("diag.user%2Bx%40example.org")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
    EXPECT_NE(log.find("[INFO] user *** key ***"), std::string::npos) << log;
    EXPECT_EQ(entries.at("vaskelapp.1.log"), "older log\n");
    EXPECT_EQ(entries.at("notes.txt"), "hi");

    EXPECT_EQ(snapshot(data), before) << "the data directory is left as it was";
    EXPECT_TRUE(fs::is_empty(tmp)) << "nothing staged is left behind";
    EXPECT_EQ(client.log.count("getUser"), 1u);
}

// The logs name local paths; the home directory in them carries the user's
// login name, which leaves the machine no more than the keys do.
TEST_F(DiagnosticsLogs, TheHomeDirectoryIsMaskedInTheLogCopies)
{
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    // Set before the engine's threads start, put back after they end.
    ::setenv("HOME", "/home/diag-login-q7/", 1);
    const std::vector<std::string> homes = Tarvo::homeDirectories();
    ASSERT_NO_FATAL_FAILURE(start());
    writeFile(data / "vaskelapp.log",
              "[DEBUG] data directory /home/diag-login-q7/.local/share/vaskel\n"
              "[DEBUG] config /home/diag-login-q7\n"
              "[DEBUG] query dir=%2Fhome%2Fdiag-login-q7%2Fx\n");
    acceptUploads();
    const bool sent = engine->sendLogs(nullptr);
    engine.reset();
    if (oldHome)
        ::setenv("HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("HOME");

    ASSERT_FALSE(homes.empty());
    EXPECT_EQ(homes.end(), std::find(homes.begin(), homes.end(), "/home/diag-login-q7/"))
        << "kept without its trailing slash";
    EXPECT_NE(homes.end(), std::find(homes.begin(), homes.end(), "/home/diag-login-q7"));
    ASSERT_TRUE(sent);
    const auto bodies = uploads();
    ASSERT_EQ(bodies.size(), 1u);
    const std::string log = TestSupport::readZipEntries(bodies[0], dir.path()).at("vaskelapp.log");
    EXPECT_EQ(log.find("diag-login-q7"), std::string::npos) << log;
    EXPECT_EQ(log,
              "[DEBUG] data directory ***/.local/share/vaskel\n"
              "[DEBUG] config ***\n"
              "[DEBUG] query dir=***%2Fx\n");
}

struct Refusal {
    const char* name;
    bool reachable;
    int status;
};

struct DiagnosticsRefusedLogs : DiagnosticsLogs, ::testing::WithParamInterface<Refusal> {};

TEST_P(DiagnosticsRefusedLogs, FalseAndTheDataDirectoryUnchanged)
{
    TestSupport::RefusedPort refused;
    if (!GetParam().reachable)
        relayUrl = "https://127.0.0.1:" + std::to_string(refused.port());
    ASSERT_NO_FATAL_FAILURE(start());
    fillDataDirectory();
    acceptUploads(GetParam().status);
    const Files before = snapshot(data);
    EXPECT_FALSE(engine->sendLogs(nullptr));
    EXPECT_EQ(snapshot(data), before);
    EXPECT_TRUE(fs::is_empty(tmp));
}

INSTANTIATE_TEST_SUITE_P(Cases, DiagnosticsRefusedLogs,
                         ::testing::Values(Refusal{"Unauthorized", true, 401},
                                           Refusal{"Unreachable", false, 200}),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(DiagnosticsLogs, WithoutAUserTheRelayRefuses)
{
    client.email.clear();
    client.userkey.clear();
    ASSERT_NO_FATAL_FAILURE(start());
    fillDataDirectory();
    acceptUploads();
    EXPECT_FALSE(engine->sendLogs(nullptr));
    EXPECT_TRUE(relay.handlerCalls() == 0u);
}

// A third-generation wrist computer on the DIZ simulator over the local TCP
// link, made current by discovery: its event log is read from its
// "EventLog" area.
struct DiagnosticsMirel : DiagnosticsLogs, TestSupport::MirelOnLink {
    static constexpr uint16_t kConnectionId = 0x3456;
    const std::string serial = "MIREL00000000042";
    std::shared_ptr<MirelDevice> device;

    void SetUp() override
    {
        DiagnosticsLogs::SetUp();
        ASSERT_NO_FATAL_FAILURE(plugIn(serial, kConnectionId));
        device = makeDevice();
    }
    void TearDown() override
    {
        engine.reset();
        device.reset();
        unplug();
        DiagnosticsLogs::TearDown();
    }

    Files sendWithTheDevice()
    {
        engine->deviceFound(device);
        EXPECT_TRUE(client.log.waitFor("deviceConnected"));
        EXPECT_TRUE(engine->sendLogs(nullptr));
        const auto bodies = uploads();
        if (bodies.size() != 1u) {
            ADD_FAILURE() << bodies.size() << " uploads";
            return Files();
        }
        return TestSupport::readZipEntries(bodies[0], dir.path());
    }
};

TEST_F(DiagnosticsMirel, TheDevicesEventLogGoesUpAsXml)
{
    auto event = [](uint8_t kind, uint32_t ticks) {
        return std::vector<uint8_t>{kind, uint8_t(ticks), uint8_t(ticks >> 8), 0, 0};
    };
    areas->writeEventLog({{event(6, 1), event(6, 2)}, {event(7, 3)}});
    ASSERT_NO_FATAL_FAILURE(start());
    fillDataDirectory();
    acceptUploads();
    const Files entries = sendWithTheDevice();
    ASSERT_EQ(entries.size(), 3u);
    const std::string name = "EventLog_" + serial + ".txt";
    ASSERT_EQ(entries.count(name), 1u);
    // The device's log as the event-log reader gives it, as a document.
    boost::property_tree::ptree expected;
    ASSERT_EQ(device->loadEventLog(expected), DEVICE_RESULT_OK);
    EXPECT_EQ(entries.at(name), Tarvo::eventLogDocument(expected));
    EXPECT_NE(entries.at(name).find("<EventLog>"), std::string::npos);
    EXPECT_NE(entries.at(name).find("AntNotify"), std::string::npos);
}

TEST_F(DiagnosticsMirel, AnEventLogThatCannotBeReadLeavesTheRestToBeSent)
{
    // The area holds erased memory: no event log there.
    ASSERT_NO_FATAL_FAILURE(start());
    fillDataDirectory();
    acceptUploads();
    const Files entries = sendWithTheDevice();
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.count("EventLog_" + serial + ".txt"), 0u);
    EXPECT_EQ(entries.count("vaskelapp.log"), 1u);
}

TEST(DiagnosticsArchive, EventLogNameAndDocument)
{
    EXPECT_EQ(Tarvo::eventLogFileName("SN-1"), "EventLog_SN-1.txt");
    EXPECT_EQ(Tarvo::eventLogFileName("../etc/x"), "EventLog_.._etc_x.txt");
    boost::property_tree::ptree log;
    log.put("EventLog.Event.Time", "2016-10-12T14:49:45");
    EXPECT_EQ(Tarvo::eventLogDocument(log),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<EventLog>\n  <Event>\n"
              "    <Time>2016-10-12T14:49:45</Time>\n  </Event>\n</EventLog>\n");
}

TEST(DiagnosticsArchive, MaskingTable)
{
    const std::vector<std::string> secrets{"user+1@mail.example", "KeyOfUser123", "abc"};
    const std::pair<std::string, std::string> rows[] = {
        {"plain line\n", "plain line\n"},
        {"key KeyOfUser123 end", "key *** end"},
        {"email=user%2B1%40mail.example&x", "email=***&x"},
        {"lower user%2b1%40mail.example", "lower ***"},
        {"short abc stays", "short abc stays"},
        {"someone@else.example wrote", "*** wrote"},
        {"no newline at end KeyOfUser123", "no newline at end ***"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Tarvo::maskLogText(row.first, secrets), row.second) << row.first;
}

TEST(DiagnosticsArchive, EveryCredentialFormIsMaskedWhoeverItBelongsTo)
{
    // None of these values is the signed-in user's.
    const std::vector<std::string> secrets{"user+1@mail.example", "KeyOfUser123"};
    const std::pair<std::string, std::string> rows[] = {
        // The settings file's own elements.
        {"<UserKey>OtherKey987</UserKey>", "<UserKey>***</UserKey>"},
        {"<User>\n\t<Email>other.person</Email>\n\t<Username>Runner</Username>\n\t<UserKey>Abc123Def"
         "</UserKey>\n</User>",
         "<User>\n\t<Email>***</Email>\n\t<Username>Runner</Username>\n\t<UserKey>***</UserKey>\n</User>"},
        {"<ns:userKey type=\"t\">Abc\n123</ns:userKey><Email/><Password>x y</Password>",
         "<ns:userKey type=\"t\">***</ns:userKey><Email/><Password>***</Password>"},
        // "name: value" and "name=value".
        {"userkey:OtherKey987 rest", "userkey:***"},
        {"UserKey: OtherKey987", "UserKey: ***"},
        {"Password: correct horse battery\nnext", "Password: ***\nnext"},
        {"refresh_token: 8f9e7d6c", "refresh_token: ***"},
        {"user_key=OtherKey987&serial=1", "user_key=***&serial=1"},
        {"pwd=hunter22&x=1 passwd=hunter22", "pwd=***&x=1 passwd=***"},
        {"pwd = hunter22", "pwd = ***"},
        {"<input userkey=\"OtherKey987\">", "<input userkey=\"***\">"},
        // JSON members, string or not.
        {"{\"refresh_token\": \"8f9e\", \"expires_in\": 3600}", "{\"refresh_token\": \"***\", \"expires_in\": 3600}"},
        {"{\"password\":12345,\"n\":1}", "{\"password\":***,\"n\":1}"},
        // Addresses encoded twice or more.
        {"email=other%2540mail.example&x", "email=***&x"},
        {"sent to other%2540mail.example today", "sent to *** today"},
        {"triple other%252540mail.example", "triple ***"},
        {"the user's user%252B1%2540mail.example", "the user's ***"},
        // A JSON value on a later line, a CDATA section, an address inside
        // another, request headers.
        {"{\"userkey\":\n  \"OtherKey987\",\n \"Email\" :\r\n\t\"other.person\"}",
         "{\"userkey\":\n  \"***\",\n \"Email\" :\r\n\t\"***\"}"},
        {"<UserKey><![CDATA[Other<Key>987]]></UserKey>", "<UserKey><![CDATA[***]]></UserKey>"},
        {"next=https%3A%2F%2Fh%2Fp%3Fuserkey%3DOtherKey987%26serial%3D1",
         "next=https%3A%2F%2Fh%2Fp%3Fuserkey%3D***%26serial%3D1"},
        {"r=%2Fp%253Fx%253D1%2526userkey%253DOtherKey987%2526y", "r=%2Fp%253Fx%253D1%2526userkey%253D***%2526y"},
        {"X-User-Key: OtherKey987\r\nx-app-key:AppKey42\r\nHost: h", "X-User-Key: ***\r\nx-app-key:***\r\nHost: h"},
        {"{\"pwd\":\nX-User-Key: OtherKey987", "{\"pwd\":\nX-User-Key: ***"},
        // Addresses in any script, or with the "@" as a character reference.
        {"sent to other.person@b\xc3\xbc" "cher.example now", "sent to *** now"},
        {"to other.person&#64;mail.example and o&#X40;mail.example", "to *** and ***"},
        // Words that only look alike stay.
        {"Token::refresh() userkeys=3 tokenizer: x <Tokens/> 100%25 of %2540", "Token::refresh() userkeys=3 "
                                                                              "tokenizer: x <Tokens/> 100%25 of %2540"},
        {"Password:\n", "Password:\n"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Tarvo::maskLogText(row.first, secrets), row.second) << row.first;
        // A log line masks them alike.
        EXPECT_EQ(Tarvo::maskSecrets(row.first), row.second) << row.first;
    }
}

// Forms that hide a credential from a reader of the plain ones: a token
// known by its shape alone, a value a writer broke after its first half,
// an address's user and password (an escaped "@" in the password), and a
// name or a separator written with a look-alike or an invisible character.
// What identifies nothing stays, the mapping document's keys among it.
TEST(DiagnosticsArchive, CredentialsAreKnownByTheirFormNotTheirSpelling)
{
    // {"alg":"HS256","typ":"JWT"} . {"sub":"runner-42","email":"r@mail.example"} . a signature
    const std::string jwt = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
                            "eyJzdWIiOiJydW5uZXItNDIiLCJlbWFpbCI6InJAbWFpbC5leGFtcGxlIn0."
                            "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
    // {"alg":"none"} . {"sub":"runner-42"} . (unsigned)
    const std::string unsignedJwt = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJydW5uZXItNDIifQ.";
    const std::string zeroWidthSpace = "\xE2\x80\x8B";
    const std::string wordJoiner = "\xE2\x81\xA0";
    const std::string noBreakSpace = "\xC2\xA0";
    const std::string fullwidthEquals = "\xEF\xBC\x9D";
    const std::string fullwidthColon = "\xEF\xBC\x9A";
    const std::string fullwidthUserkey = "\xEF\xBD\x95\xEF\xBD\x93\xEF\xBD\x85\xEF\xBD\x92\xEF\xBD\x8B\xEF\xBD\x85\xEF\xBD\x99";
    const std::pair<std::string, std::string> rows[] = {
        // A bare token, in a server's answer, a sentence or a query.
        {"{\"error\":\"expired\",\"detail\":\"" + jwt + "\"}", "{\"error\":\"expired\",\"detail\":\"***\"}"},
        {"token " + jwt + ". Next", "token ***. Next"},
        {"GET /p?t=" + jwt + "&x=1", "GET /p?t=***&x=1"},
        {"unsigned " + unsignedJwt + " end", "unsigned *** end"},
        // A header value broken after its first half, the rest on the
        // lines below (wrapped more than once, or with "\r\n").
        {"X-User-Key: SplitHdr56\n78cd\nHost: h", "X-User-Key: ***\nHost: h"},
        {"X-User-Key: SplitHdr56\r\n78cd\r\nHost: h", "X-User-Key: ***\r\nHost: h"},
        {"X-User-Key: Split\nHdr56\n  78cd\n}", "X-User-Key: ***\n}"},
        {"X-User-Key:\n  SplitHdr56\n78cd\n", "X-User-Key:\n  ***\n"},
        {"Authorization: Bearer T0ken\nValue9\nnext line here", "Authorization: ***\nnext line here"},
        {"Bearer T0ken\nValue9==\n", "Bearer ***\n"},
        // An address's user and password, an "@" escaped in the password,
        // raw, or in an address carried inside another.
        {"proxy http://bob:p%40ssW0rd99x@proxy:3128/ used", "proxy http://***@proxy:3128/ used"},
        {"proxy http://bob:p@ssW0rd99x@proxy.example:3128", "proxy http://***@proxy.example:3128"},
        {"https_proxy=https://T0kenOnly99@proxy:8443", "https_proxy=https://***@proxy:8443"},
        {"next=https%3A%2F%2Fbob%3Ap%2540ssW0rd%40proxy%3A3128%2Fx",
         "next=https%3A%2F%2F***%40proxy%3A3128%2Fx"},
        // A scheme or a name set off from its value by a character that is
        // no blank, or written with look-alikes of its letters.
        {"Bearer" + zeroWidthSpace + "T0kenValue9 sent", "Bearer" + zeroWidthSpace + "***"},
        {"Authorization: Bearer" + noBreakSpace + "T0kenValue9", "Authorization: ***"},
        {"userkey" + fullwidthEquals + "K3yValue9&x=1", "userkey" + fullwidthEquals + "***&x=1"},
        {"X-User-Key" + fullwidthColon + " K3yValue9", "X-User-Key" + fullwidthColon + " ***"},
        {"user" + wordJoiner + "key=K3yValue9&x=1", "user" + wordJoiner + "key=***&x=1"},
        {fullwidthUserkey + "=K3yValue9 done", fullwidthUserkey + "=*** done"},
        {"mail other.person\xEF\xBC\xA0mail.example now", "mail *** now"},
        // The same look-alikes escaped: written as the characters they are.
        {"{\"userkey\\uFF1DK3yValue9\", \"n\": 1}", "{\"userkey" + fullwidthEquals + "***\", \"n\": 1}"},
        {"GET /p?userkey%EF%BC%9DK3yValue9&x=1", "GET /p?userkey" + fullwidthEquals + "***&x=1"},
        {"Bearer%E2%80%8BT0kenValue9 sent", "Bearer" + zeroWidthSpace + "***"},
        {"caf%C3%A9 costs 5 %E2%82%AC, 100%25", "caf%C3%A9 costs 5 %E2%82%AC, 100%25"},
        // What identifies nothing stays as it is.
        {"<node key=\"device.serial\" target=\"SerialNumber\" type=\"string\"/>",
         "<node key=\"device.serial\" target=\"SerialNumber\" type=\"string\"/>"},
        {"version 2.4.89 at www.example.com, file a.b.c and http://proxy:3128/p?q=1",
         "version 2.4.89 at www.example.com, file a.b.c and http://proxy:3128/p?q=1"},
        {"Status: 500\nRetry\n", "Status: 500\nRetry\n"},
        {"Password: correct horse battery\nnext", "Password: ***\nnext"},
        {"\xE3\x83\xA9\xE3\x83\xB3\xEF\xBC\x88\xE6\x9C\x9D\xEF\xBC\x89 ok",
         "\xE3\x83\xA9\xE3\x83\xB3\xEF\xBC\x88\xE6\x9C\x9D\xEF\xBC\x89 ok"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(Tarvo::maskLogText(row.first, {}), row.second) << row.first;
        EXPECT_EQ(Tarvo::maskSecrets(row.first), row.second) << row.first;
    }
}

} // namespace
} // namespace tests_Sync_test_send_logs
