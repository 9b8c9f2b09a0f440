// The REST resource client against the stand-in: what each operation sends,
// how each status and failure becomes a ReturnCode and the outputs, and the
// query encoding of awkward values.

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Tarvo/REST/CredentialRefusals.h"
#include "Tarvo/REST/PVConn.h"
#include "Tarvo/urdl/http.h"
#include "WebTestSupport.h"
#include "support/WebStandIn.h"

namespace tests_Web_test_pvconn {
using namespace std::chrono_literals;
using Ridodu::PVConn;
using Ridodu::ReturnCode;
using TestSupport::RecordedRequest;
using TestSupport::StandInReply;
using TestSupport::WebStandIn;

namespace {

class PVConnTest : public WebTest::TracedTest {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        Ridodu::TransportLimits limits;
        limits.inactivity = 1s;
        Ridodu::WebConnection::setLimits(limits);
        server.setCredentials(WebTest::kAppKey, WebTest::kUserKey, WebTest::kEmail);
        conn = std::make_unique<PVConn>(server.baseUrl());
        conn->setAppkey(WebTest::kAppKey);
        conn->setUserkey(WebTest::kUserKey);
        conn->setUser(WebTest::kEmail);
        conn->setLogTag("***");
    }
    WebStandIn server;
    std::unique_ptr<PVConn> conn;
};

TEST_F(PVConnTest, EveryOperationSendsItsRequest)
{
    // Every route answers 200 with a body naming the method, so each operation below sees a
    // success and returns OK.
    server.setFallback([](const RecordedRequest& r) { return StandInReply::text(200, "answer:" + r.method); });
    // all is the full credential query that user-scoped operations send; app holds only the app
    // key, which firmware operations send alone (buildParameters(true) gives just "?appkey=K").
    const std::string all = WebTest::credentialQuery();
    const std::string app = "appkey=" + WebTest::kAppKey;
    // The process id keeps the upload file of parallel test processes apart.
    const std::string file = ::testing::TempDir() + "/pvconn_upload_" + std::to_string(::getpid()) + ".bin";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes it,
    // so the file holds "zipped" before uploadFile reads it.
    std::ofstream(file, std::ios::binary) << "zipped";

    std::string out;
    int32_t status = 0;
    std::error_code code;
    unsigned char* buffer = nullptr;
    uint32_t length = 0;
    struct Case {
        const char* name;
        std::function<ReturnCode()> run;
        const char* method;
        std::string target;
        std::string body;
    };
    // Read the userdevice rows together: with the fifth argument false, "onlychangedsettings=true"
    // is added; with it true it is left out; empty model and version drop their parameters, while
    // getTrainingPlan keeps an empty "maxcount=" but drops an empty language. getRoutePoints gets
    // its leading slash added, "S 1" becomes "S%201", and getAcceptedRequestStatus sends its
    // target exactly as given, with no keys.
    const std::vector<Case> cases = {
        {"getUserdevice", [&] { return conn->getUserdevice("SN1", "Mirel", "1.2.3", out, false, true); }, "GET",
         "/userdevices/SN1?" + all + "&onlychangedsettings=true&includeallcustommodes=true&model=Mirel&eswversion=1.2.3", ""},
        {"getUserdevice all", [&] { return conn->getUserdevice("SN1", "", "", out, true, false); }, "GET",
         "/userdevices/SN1?" + all + "&includeallcustommodes=false", ""},
        {"postUserdevice", [&] { return conn->postUserdevice("{\"d\":1}", out); }, "POST", "/userdevices/?" + all,
         "{\"d\":1}"},
        {"updateUserdevice", [&] { return conn->updateUserdevice("SN1", "{\"u\":1}", out); }, "PUT",
         "/userdevices/SN1?" + all + "&resetchangedsettings=true", "{\"u\":1}"},
        {"getFirmwareVersion", [&] { return conn->getFirmwareVersion("Mirel", "B", out); }, "GET",
         "/devices/Mirel/B?" + app + "&maxfirmwareversion=9", ""},
        {"getFirmwareInfo", [&] { return conn->getFirmwareInfo("Mirel/B/2.0", out); }, "GET",
         "/devices/Mirel/B/2.0?" + app, ""},
        {"downloadFirmwareImage",
         [&] {
             // The caller owns the returned buffer and frees it with delete[].
             const ReturnCode rc = conn->downloadFirmwareImage("/firmware/image/7", &buffer, &length);
             delete[] buffer;
             return rc;
         },
         "GET", "/firmware/image/7?" + app, ""},
        {"postMove", [&] { return conn->postMove("{\"m\":1}", status); }, "POST", "/moves/?" + all, "{\"m\":1}"},
        {"getRoute", [&] { return conn->getRoute("/routes/5", out); }, "GET", "/routes/5?" + all, ""},
        {"getRoutePoints", [&] { return conn->getRoutePoints("routes/5", out); }, "GET",
         "/routes/5?" + all + "&compressdata=true&type=routepoints&maxpoints=1000", ""},
        {"getRule", [&] { return conn->getRule("/rules/9", out); }, "GET", "/rules/9?" + all, ""},
        {"getRules", [&] { return conn->getRules(out, "app"); }, "GET", "/rules/private?" + all + "&type=app", ""},
        {"postRule", [&] { return conn->postRule("{\"r\":1}", status, out); }, "POST", "/rules/?" + all, "{\"r\":1}"},
        {"getTrainingPlan", [&] { return conn->getTrainingPlan("2024-01-01", "2024-02-01", "", "", out); }, "GET",
         "/training/plannedtrainingprogram/plannedtrainingprogrammoves?" + all +
             "&startdate=2024-01-01&enddate=2024-02-01&maxcount=",
         ""},
        {"getTrainingPlan language", [&] { return conn->getTrainingPlan("a", "b", "5", "fi", out); }, "GET",
         "/training/plannedtrainingprogram/plannedtrainingprogrammoves?" + all +
             "&startdate=a&enddate=b&maxcount=5&activitynamelanguage=fi",
         ""},
        {"getMember", [&] { return conn->getMember(out); }, "GET", "/members/private?" + all, ""},
        {"deleteUri", [&] { return conn->deleteUri("/rules/9"); }, "DELETE", "/rules/9?" + all, ""},
        {"getStatus", [&] { return conn->getStatus("/status/1", out); }, "GET", "/status/1?" + all, ""},
        {"getBinarySettings", [&] { return conn->getBinarySettings("/ZmlSettings", "S 1", "{}", out); }, "SEARCH",
         "/ZmlSettings?" + all + "&serial=S%201", "{}"},
        {"getFirmwareService text", [&] { return conn->getFirmwareService("/fwservice", "{\"f\":1}", out); },
         "SEARCH", "/fwservice?" + all, "{\"f\":1}"},
        {"getFirmwareService binary",
         [&] {
             const ReturnCode rc = conn->getFirmwareService("/fwservice", "{\"f\":2}", &buffer, &length);
             delete[] buffer;
             return rc;
         },
         "SEARCH", "/fwservice?" + all, "{\"f\":2}"},
        {"updateWithJson", [&] { return conn->updateWithJson("/userdevices/x", "{}", out, "a=b"); }, "PUT",
         "/userdevices/x?" + all + "&a=b", "{}"},
        {"postJson", [&] { return conn->postJson("/Area", "[1]", out); }, "POST", "/Area?" + all, "[1]"},
        {"uploadFile", [&] { return conn->uploadFile("/FileUpload", file, out); }, "POST", "/FileUpload?" + all,
         "zipped"},
        {"uploadFile extra", [&] { return conn->uploadFile("/FileUpload", "x=1", file, out); }, "POST",
         "/FileUpload?" + all + "&x=1", "zipped"},
        {"postTimeline", [&] { return conn->postTimeline("{\"t\":1}", code, out); }, "POST", "/timeline/?" + all,
         "{\"t\":1}"},
        {"getTimeline", [&] { return conn->getTimeline("", "", "", code, out); }, "GET",
         "/timeline/private?" + all, ""},
        {"getTimeline args", [&] { return conn->getTimeline("app", "2024-01-01", "2024-01-02", code, out); }, "GET",
         "/timeline/private?" + all + "&source=app&startdate=2024-01-01&enddate=2024-01-02", ""},
        {"getAcceptedRequestStatus",
         [&] { return conn->getAcceptedRequestStatus("/status/accepted/77?token=abc", out); }, "GET",
         "/status/accepted/77?token=abc", ""},
    };
    // Each case starts from an empty record, so exactly one request must have been made by that
    // one call.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        EXPECT_EQ(c.run(), Ridodu::OK);
        const std::vector<RecordedRequest> seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, c.method);
        EXPECT_EQ(seen[0].target, c.target);
        EXPECT_EQ(seen[0].body, c.body);
    }
    EXPECT_EQ(status, 200);
    EXPECT_EQ(code, std::error_code(200, urdl::http::error_category()));
    conn->postTimeline("{}", code, out);
    EXPECT_EQ(code, std::error_code(201, urdl::http::error_category()));

    server.clearRequests();
    EXPECT_EQ(conn->getSgeeFile("/sgee", out), Ridodu::GENERAL_ERROR);
    EXPECT_EQ(server.requestCount(), 0u);
    // Removes the upload file written at the start of the test.
    std::remove(file.c_str());
}

// Maps each HTTP status to a ReturnCode through four operations and checks which outputs each one
// writes on success and on failure; then checks transport failures.
TEST_F(PVConnTest, StatusesAndFailuresBecomeReturnCodes)
{
    struct Case {
        int status;
        ReturnCode expected;
    };
    // Only 201 is OK here; 204 and 301 are GENERAL_ERROR, 500 is GENERAL_ERROR while 502 to 504
    // are UNAVAILABLE.
    const Case statuses[] = {
        {201, Ridodu::OK}, {202, Ridodu::ACCEPTED}, {204, Ridodu::GENERAL_ERROR}, {301, Ridodu::GENERAL_ERROR},
        {400, Ridodu::BAD_REQUEST}, {401, Ridodu::UNAUTHORIZED}, {403, Ridodu::FORBIDDEN},
        {404, Ridodu::NOT_FOUND}, {409, Ridodu::CONFLICT}, {500, Ridodu::GENERAL_ERROR},
        {502, Ridodu::UNAVAILABLE}, {503, Ridodu::UNAVAILABLE}, {504, Ridodu::UNAVAILABLE},
    };
    for (const Case& c : statuses) {
        SCOPED_TRACE(c.status);
        const std::string body = "{\"status\":" + std::to_string(c.status) + "}";
        // The reply lambda captures c and body by reference; both live until the end of this
        // iteration, after the last call that uses them.
        server.setFallback([&](const RecordedRequest&) { return StandInReply::text(c.status, body); });
        // A 201 is a success in every respect: its body is the answer and the
        // status stored for it is 200.
        const bool created = c.status == 201;
        std::string out = "before";
        EXPECT_EQ(conn->getMember(out), c.expected);
        // getMember writes out only on success; on any failure the caller's "before" stays.
        EXPECT_EQ(out, created ? body : "before");
        int32_t status = -1;
        std::string response;
        const std::size_t successLines = WebTest::LogCapture::instance().count("Success (200 - OK)");
        EXPECT_EQ(conn->postRule("{}", status, response), c.expected);
        EXPECT_EQ(status, created ? 200 : c.status);
        // postRule hands back the body whatever the status, except that a 204 gives an empty
        // response.
        EXPECT_EQ(response, c.status == 204 ? "" : body);
        status = -1;
        EXPECT_EQ(conn->postMove("{}", status), c.expected);
        EXPECT_EQ(status, created ? 200 : c.status);
        // Only the 201 case logs "Success (200 - OK)", once for postRule and once for postMove,
        // hence the 2.
        EXPECT_EQ(WebTest::LogCapture::instance().count("Success (200 - OK)"), successLines + (created ? 2 : 0));
        std::error_code code;
        EXPECT_EQ(conn->postTimeline("{}", code, response), c.expected);
        // postTimeline reports the raw status unchanged, 201 included, in the category named
        // "HTTP".
        EXPECT_EQ(code.value(), c.status);
        EXPECT_STREQ(code.category().name(), "HTTP");
    }

    // Transport failures: the status out-parameter keeps the caller's value.
    StandInReply stall = StandInReply::text(200, "late");
    // The stall is ten times the 1 s inactivity limit set in SetUp, so the client gives up long
    // before the reply.
    stall.stallBeforeHeader = 10s;
    // The cut reply sends 10 of its 100 body bytes and then closes, which must come back as
    // UNAVAILABLE.
    StandInReply cut = StandInReply::text(200, std::string(100, 'c'));
    cut.mode = StandInReply::Mode::Cut;
    cut.cutAfter = 10;
    // The route handler reads current while prepare() on the test thread replaces it; the mutex
    // keeps those two from overlapping.
    std::mutex replyMutex;
    StandInReply current = stall;
    server.on("POST", "/moves/", [&](const RecordedRequest&) {
        std::lock_guard<std::mutex> lock(replyMutex);
        return current;
    }, WebStandIn::kAllCredentials);
    // A local port that refuses the connection: the request never leaves, so mayHaveTaken must be
    // false.
    TestSupport::RefusedPort refused;
    WebStandIn badCertificate(WebStandIn::Tls::Expired);
    Ridodu::WebConnection::setCaFile(WebStandIn::caFile());
    struct Failure {
        std::string base;
        std::function<void()> prepare;
        ReturnCode expected;
        bool sent; // the request left: the service may have taken it
    };
    const std::vector<Failure> failures = {
        {server.baseUrl(), [&] {}, Ridodu::TIMEOUT, true},
        {server.baseUrl(),
         [&] {
             std::lock_guard<std::mutex> lock(replyMutex);
             current = cut;
         },
         Ridodu::UNAVAILABLE, true},
        {"http://127.0.0.1:" + std::to_string(refused.port()), [] {}, Ridodu::UNAVAILABLE, false},
        {badCertificate.baseUrl(), [] {}, Ridodu::UNAVAILABLE, false},
        {"http://a b", [] {}, Ridodu::GENERAL_ERROR, false},
    };
    const char* const certificateLine = "the server's certificate was not accepted";
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.base);
        f.prepare();
        conn->setBaseUrl(f.base);
        // 1234 is a value no call writes, so finding it afterwards shows that a transport failure
        // leaves the status untouched.
        int32_t status = 1234;
        const std::size_t before = WebTest::LogCapture::instance().count(certificateLine);
        const ReturnCode code = conn->postMove("{}", status);
        EXPECT_EQ(code, f.expected);
        EXPECT_EQ(status, 1234);
        // The cut and the refused port both return UNAVAILABLE yet differ here, so mayHaveTaken
        // answers from more than the code it is given.
        EXPECT_EQ(conn->mayHaveTaken(code), f.sent);
        // The same return code as a server that is down, but a line that
        // tells the two apart.
        EXPECT_EQ(WebTest::LogCapture::instance().count(certificateLine),
                  before + (f.base == badCertificate.baseUrl() ? 1 : 0));
    }
}

// For each resource, an answer of exactly its cap is accepted and one byte more is GENERAL_ERROR
// with the output left alone.
TEST_F(PVConnTest, EachResourcesAnswerIsCappedAtItsOwnSize)
{
    struct Case {
        const char* path;
        std::size_t cap;
        std::function<ReturnCode(std::string&)> call;
    };
    const std::vector<Case> cases = {
        {"/members/private", Ridodu::AnswerCaps::kRecord, [&](std::string& out) { return conn->getMember(out); }},
        {"/userdevices/SN1", Ridodu::AnswerCaps::kUserDevice,
         [&](std::string& out) { return conn->getUserdevice("SN1", "", "", out, true, false); }},
        {"/rules/private", Ridodu::AnswerCaps::kRules, [&](std::string& out) { return conn->getRules(out, ""); }},
    };
    // The stand-in may still be answering a request the client gave up on
    // when the test ends: the size it reads must outlive the test's stack.
    const auto answerSize = std::make_shared<std::atomic<std::size_t>>(0);
    // The body is built from the current size at request time, so one fallback serves both sizes
    // of every case.
    server.setFallback(
        [answerSize](const RecordedRequest&) { return StandInReply::text(200, std::string(answerSize->load(), ' ')); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Each case is tried at its cap and at cap + 1; "before" has 6 characters, which is the
        // size expected when the oversized answer is refused.
        for (std::size_t size : {c.cap, c.cap + 1}) {
            *answerSize = size;
            std::string out = "before";
            EXPECT_EQ(c.call(out), size == c.cap ? Ridodu::OK : Ridodu::GENERAL_ERROR) << size;
            EXPECT_EQ(out.size(), size == c.cap ? size : 6u);
        }
    }
    // Two requests per case: the oversized answer is still requested and read; it is refused only
    // afterwards.
    ASSERT_EQ(server.requestCount(), 2 * cases.size());
    // The first request of each pair shows the path the case's call went to.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(server.requests()[2 * i].path, cases[i].path);
}

// makeReturnCode goes by category as well as value: std::make_error_code(errc::timed_out) is in
// the generic category and gives TIMEOUT, while ETIMEDOUT in the system category gives
// GENERAL_ERROR.
TEST(PVConnMapping, MakeReturnCodeTable)
{
    const std::error_category& http = urdl::http::error_category();
    struct Case {
        std::error_code code;
        ReturnCode expected;
    };
    const Case cases[] = {
        {{200, http}, Ridodu::OK},
        {{201, http}, Ridodu::OK},
        {{202, http}, Ridodu::ACCEPTED},
        {{100, http}, Ridodu::GENERAL_ERROR},
        {{402, http}, Ridodu::GENERAL_ERROR},
        {{408, http}, Ridodu::GENERAL_ERROR},
        {{501, http}, Ridodu::GENERAL_ERROR},
        {{505, http}, Ridodu::GENERAL_ERROR},
        {std::make_error_code(std::errc::timed_out), Ridodu::TIMEOUT},
        {std::make_error_code(std::errc::connection_refused), Ridodu::UNAVAILABLE},
        {std::make_error_code(std::errc::protocol_error), Ridodu::UNAVAILABLE},
        {std::make_error_code(std::errc::invalid_argument), Ridodu::GENERAL_ERROR},
        {std::make_error_code(std::errc::not_a_stream), Ridodu::GENERAL_ERROR},
        {std::make_error_code(std::errc::message_size), Ridodu::GENERAL_ERROR},
        {std::make_error_code(std::errc::operation_canceled), Ridodu::GENERAL_ERROR},
        {std::error_code(ETIMEDOUT, std::system_category()), Ridodu::GENERAL_ERROR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PVConn::makeReturnCode(c.code), c.expected) << c.code.category().name() << " " << c.code.value();
}

// Query building without a server: the order of parameters and percent-encoding of values.
TEST(PVConnQuery, EncodingAndOrder)
{
    PVConn conn;
    // With no credentials set the query is just "?"; buildURI adds the leading slash, so even an
    // empty path becomes "/?".
    EXPECT_EQ(conn.buildParameters(false), "?");
    EXPECT_EQ(conn.buildURI("moves/", false), "/moves/?");
    EXPECT_EQ(conn.buildURI("", true), "/?");
    conn.setAppkey("K");
    conn.setUserkey("U");
    conn.setUser(std::string("a+b@c\xC3\xA4.fi"));
    // "+" and "@" are escaped, and each byte of the UTF-8 "ä" (C3 A4) is escaped on its own.
    EXPECT_EQ(conn.buildParameters(false), "?appkey=K&userkey=U&email=a%2Bb%40c%C3%A4.fi");
    EXPECT_EQ(conn.buildParameters(true), "?appkey=K");
    conn.setAppName("diag tool");
    conn.setSerial("S1");
    // appname goes first and serial last, around the credentials in their usual order.
    EXPECT_EQ(conn.buildParameters(false), "?appname=diag%20tool&appkey=K&userkey=U&email=a%2Bb%40c%C3%A4.fi&serial=S1");
    // Only letters, digits and "-._~" stay as they are; tab, "@", space and DEL become %09, %40,
    // %20 and %7F, with upper-case hex and no "+" for space.
    EXPECT_EQ(PVConn::encodeParameter("AZaz09-._~\t@ \x7f"), "AZaz09-._~%09%40%20%7F");
}

// Values holding "&", "#", "/", "?" or a space must stay inside their own path segment or query
// parameter.
TEST_F(PVConnTest, AwkwardValuesStayInTheirPlace)
{
    server.setFallback([](const RecordedRequest&) { return StandInReply::text(200, "{}"); });
    PVConn empty(server.baseUrl());
    std::string out;
    EXPECT_EQ(empty.getRules(out, "x"), Ridodu::OK);
    // With no credentials the "&type=x" still follows "?", giving "?&".
    EXPECT_EQ(server.requests().back().target, "/rules/private?&type=x");

    for (const std::string& awkward : std::vector<std::string>{"a&b=c", "a#b", "a/b", "a?b", "a b", "&userkey=evil"}) {
        SCOPED_TRACE(awkward);
        server.clearRequests();
        PVConn c(server.baseUrl());
        c.setAppkey(WebTest::kAppKey);
        // The user key carries the awkward value too, so the case "&userkey=evil" checks it cannot
        // add a second userkey parameter.
        c.setUserkey(awkward);
        c.setUser(WebTest::kEmail);
        EXPECT_EQ(c.getUserdevice(awkward, awkward, awkward, out, true, true), Ridodu::OK);
        EXPECT_EQ(c.getFirmwareVersion(awkward, awkward, out), Ridodu::OK);
        const std::vector<RecordedRequest> seen = server.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(TestSupport::decodeQueryComponent(seen[0].path), "/userdevices/" + awkward);
        // Two raw slashes show that the "/" in "a/b" was escaped inside the serial rather than
        // making a new segment.
        EXPECT_EQ(std::count(seen[0].path.begin(), seen[0].path.end(), '/'), 2);
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"appkey", WebTest::kAppKey}, {"userkey", awkward}, {"email", WebTest::kEmail},
            {"includeallcustommodes", "true"}, {"model", awkward}, {"eswversion", awkward}};
        // The parsed query holds exactly these six pairs in this order, each awkward value whole
        // under its own name.
        EXPECT_EQ(seen[0].query, expected);
        // Firmware paths have model and version as two segments, hence three slashes.
        EXPECT_EQ(std::count(seen[1].path.begin(), seen[1].path.end(), '/'), 3);
        const std::vector<std::pair<std::string, std::string>> firmware = {{"appkey", WebTest::kAppKey},
                                                                           {"maxfirmwareversion", "9"}};
        // Only the app key and the version cap: the awkward user key is not sent to the firmware
        // resource.
        EXPECT_EQ(seen[1].query, firmware);
    }
}

TEST_F(PVConnTest, CredentialsCheckedByTheStandIn)
{
    // The route's handler runs only for requests carrying all three credentials.
    server.on("GET", "/members/private", StandInReply::text(200, "{\"member\":1}"), WebStandIn::kAllCredentials);
    std::string out;
    EXPECT_EQ(conn->getMember(out), Ridodu::OK);
    EXPECT_EQ(out, "{\"member\":1}");
    conn->setUserkey("wrong");
    EXPECT_EQ(conn->getMember(out), Ridodu::UNAUTHORIZED);
    EXPECT_EQ(server.handlerCalls(), 1u);
}

// A 401 or 403 to a request that carried the user's key is noted for that
// key (the sync asks afterwards whether its user must sign in again); an
// app-only request (firmware, satellite files) refused so says nothing of
// the user, and neither does any other failure. The note is taken once.
TEST_F(PVConnTest, ARefusedUserKeyIsNoted)
{
    const struct {
        int status;
        bool appOnly;
        bool noted;
    } cases[] = {
        {401, false, true}, {403, false, true}, {400, false, false}, {500, false, false},
        {401, true, false}, {403, true, false},
    };
    // Drains any note an earlier test left for this key, so the first case starts clean.
    Ridodu::takeCredentialsRefused(WebTest::kUserKey);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.appOnly ? " app-only" : ""));
        server.setFallback([&](const RecordedRequest&) { return StandInReply::text(c.status, "{}"); });
        std::string out;
        if (c.appOnly)
            EXPECT_NE(conn->getFirmwareVersion("Model", "1.0.0", out), Ridodu::OK);
        else
            EXPECT_NE(conn->getMember(out), Ridodu::OK);
        EXPECT_EQ(Ridodu::takeCredentialsRefused(WebTest::kUserKey), c.noted);
        // The note is cleared on taking, so a second take always gives false.
        EXPECT_FALSE(Ridodu::takeCredentialsRefused(WebTest::kUserKey)) << "taken once";
    }
}

} // namespace
} // namespace tests_Web_test_pvconn
