// The HTTP transport against the stand-in web service: headers per request
// kind, statuses, every failure outcome, limits, redirects and TLS. Every
// test runs at TRACE with credentials in its URLs (see TracedTest).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Tarvo/REST/RidoduException.h"
#include "Tarvo/REST/WebConnection.h"
#include "Tarvo/urdl/http.h"
#include "WebTestSupport.h"
#include "support/WebStandIn.h"

namespace tests_Web_test_web_transport {
using namespace std::chrono_literals;
using Ridodu::RidoduException;
using Ridodu::TransportLimits;
using Ridodu::WebConnection;
using TestSupport::RecordedRequest;
using TestSupport::RefusedPort;
using TestSupport::StandInReply;
using TestSupport::WebStandIn;
using WebTest::credentialQuery;

namespace {

std::string withCreds(const std::string& path)
{
    return path + "?" + credentialQuery();
}

// Runs f and returns the code it throws; a normal return fails the test.
template <typename F>
std::error_code thrownCode(F&& f, std::string* body = nullptr)
{
    try {
        f();
    } catch (const RidoduException& e) {
        if (body)
            *body = e.body();
        return e.code();
    }
    ADD_FAILURE() << "no exception";
    return {};
}

std::error_code generic(std::errc e)
{
    return std::make_error_code(e);
}

class TransportTest : public WebTest::TracedTest {
protected:
    void SetUp() override
    {
        TracedTest::SetUp();
        TransportLimits limits;
        limits.inactivity = 1s;
        limits.connect = 2s;
        limits.textCap = kCap;
        limits.binaryCap = kCap;
        limits.downloadCap = kCap;
        WebConnection::setLimits(limits);
        WebConnection::resumeAfterShutDown();
    }
    void TearDown() override
    {
        WebConnection::resumeAfterShutDown();
        TracedTest::TearDown();
    }
    static constexpr std::size_t kCap = 64 * 1024;
    WebStandIn server;
};

TEST_F(TransportTest, HeadersPerRequestKind)
{
    server.setFallback([](const RecordedRequest&) { return StandInReply::text(200, "ok"); });
    const std::string agent = WebConnection::getUserAgent();
    ASSERT_EQ(agent.rfind("Tarvo/", 0), 0u);
    EXPECT_NE(agent.find(" (OSX="), std::string::npos);
    EXPECT_NE(agent.find(") RiDODU/1.0"), std::string::npos);

    const std::string file = ::testing::TempDir() + "/web_post_file_" + std::to_string(::getpid()) + ".bin";
    {
        std::ofstream out(file, std::ios::binary);
        out << "file-bytes";
    }

    struct Case {
        const char* name;
        std::function<void(WebConnection&)> run;
        const char* method;
        bool fixed;         // User-Agent, Cache-Control, Pragma, Connection
        const char* accept; // nullptr: absent
        const char* type;   // nullptr: absent
        const char* body;
    };
    unsigned char* buffer = nullptr;
    uint32_t length = 0;
    const std::vector<Case> cases = {
        {"get", [](WebConnection& c) { c.get(withCreds("/r")); }, "GET", true, "application/json",
         "application/json", ""},
        {"post", [](WebConnection& c) { c.post(withCreds("/r"), "{\"a\":1}"); }, "POST", true, "*/*",
         "application/json", "{\"a\":1}"},
        {"put", [](WebConnection& c) { c.update(withCreds("/r"), "{\"b\":2}"); }, "PUT", true, "*/*",
         "application/json", "{\"b\":2}"},
        {"delete", [](WebConnection& c) { c.del(withCreds("/r")); }, "DELETE", true, "*/*", "application/json",
         ""},
        {"search", [](WebConnection& c) { c.requestWithPayload(withCreds("/r"), "[1]", "application/json", "SEARCH"); },
         "SEARCH", true, "*/*", "application/json", "[1]"},
        {"binary get", [&](WebConnection& c) { c.getBinary(withCreds("/r"), &buffer, &length); delete[] buffer; },
         "GET", true, "*/*", "application/json", ""},
        {"binary search",
         [&](WebConnection& c) {
             c.binaryRequestWithPayload(withCreds("/r"), &buffer, &length, "[2]", "application/json", "SEARCH");
             delete[] buffer;
         },
         "SEARCH", true, "*/*", "application/json", "[2]"},
        {"file post", [&](WebConnection& c) { c.postFile(withCreds("/r"), file); }, "POST", false, nullptr,
         nullptr, "file-bytes"},
        {"download",
         [&](WebConnection&) {
             struct Sink : Ridodu::DownloadCallback {
                 void dataReceived(const unsigned char*, uint32_t) override {}
                 void dataCompleted() override {}
             } sink;
             WebConnection::downloadFile(server.baseUrl() + withCreds("/r"), sink);
         },
         "GET", false, nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        WebConnection connection(server.baseUrl());
        connection.setContentType("application/json");
        c.run(connection);
        const std::vector<RecordedRequest> seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        const RecordedRequest& r = seen[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.version, 11);
        EXPECT_EQ(r.path, "/r");
        EXPECT_EQ(r.queryValue("email"), WebTest::kEmail);
        EXPECT_EQ(r.body, c.body);
        EXPECT_FALSE(r.hasHeader("Expect"));
        EXPECT_FALSE(r.hasHeader("Transfer-Encoding"));
        if (c.fixed) {
            EXPECT_EQ(r.header("User-Agent"), agent + " " + agent);
            EXPECT_EQ(r.header("Cache-Control"), "no-cache");
            EXPECT_EQ(r.header("Pragma"), "no-cache");
            EXPECT_EQ(r.header("Connection"), "close");
        } else {
            EXPECT_FALSE(r.hasHeader("User-Agent"));
            EXPECT_FALSE(r.hasHeader("Cache-Control"));
            EXPECT_FALSE(r.hasHeader("Pragma"));
            EXPECT_FALSE(r.hasHeader("Connection"));
        }
        EXPECT_EQ(r.hasHeader("Accept"), c.accept != nullptr);
        if (c.accept) {
            EXPECT_EQ(r.header("Accept"), c.accept);
        }
        EXPECT_EQ(r.hasHeader("Content-Type"), c.type != nullptr);
        if (c.type) {
            EXPECT_EQ(r.header("Content-Type"), c.type);
        }
        EXPECT_EQ(r.headerCount("User-Agent"), c.fixed ? 1u : 0u);
    }
    std::remove(file.c_str());
}

TEST_F(TransportTest, NoContentTypeBeforeSetContentType)
{
    server.setFallback([](const RecordedRequest&) { return StandInReply::text(200, "ok"); });
    WebConnection connection(server.baseUrl());
    connection.get("/plain");
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_FALSE(server.requests()[0].hasHeader("Content-Type"));
}

// The stand-in's fault sees each request with its number from the moment it
// is set, may let the route answer or answer in its place, and is gone when
// cleared.
TEST_F(TransportTest, StandInFaultNumbersRequestsAndTakesTheirPlace)
{
    std::size_t routed = 0;
    server.on("GET", "/n", [&routed](const RecordedRequest&) {
        ++routed;
        return StandInReply::text(200, "{\"Waypoints\":[]}");
    });
    WebConnection connection(server.baseUrl());
    EXPECT_EQ(connection.get(withCreds("/n")), "{\"Waypoints\":[]}");

    std::vector<std::size_t> numbers;
    server.setFault([&numbers](const RecordedRequest&, std::size_t n, const WebStandIn::RoutedAnswer& answer) {
        numbers.push_back(n);
        if (n != 1)
            return answer();
        StandInReply changed = answer();
        changed.body = "null";
        return changed;
    });
    EXPECT_EQ(connection.get(withCreds("/n")), "{\"Waypoints\":[]}");
    EXPECT_EQ(connection.get(withCreds("/n")), "null");
    server.setFault([](const RecordedRequest&, std::size_t, const WebStandIn::RoutedAnswer&) {
        return StandInReply::text(503, "busy");
    });
    EXPECT_EQ(thrownCode([&] { connection.get(withCreds("/n")); }).value(), 503);
    server.setFault(nullptr);
    EXPECT_EQ(connection.get(withCreds("/n")), "{\"Waypoints\":[]}");
    EXPECT_EQ(numbers, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(routed, 4u);
}

TEST_F(TransportTest, OnlyStatus200Returns)
{
    for (int status : {201, 202, 204, 400, 404, 500, 503}) {
        SCOPED_TRACE(status);
        const std::string body = status == 204 ? "" : "{\"why\":\"status " + std::to_string(status) + "\"}";
        server.on("POST", "/s" + std::to_string(status), StandInReply::text(status, body));
        WebConnection connection(server.baseUrl());
        std::string thrownBody;
        const std::error_code code =
            thrownCode([&] { connection.post(withCreds("/s" + std::to_string(status)), "{}"); }, &thrownBody);
        EXPECT_EQ(code.value(), status);
        EXPECT_STREQ(code.category().name(), "HTTP");
        EXPECT_EQ(thrownBody, body);
    }
    server.on("GET", "/fine", StandInReply::text(200, "fine"));
    WebConnection connection(server.baseUrl());
    EXPECT_EQ(connection.get(withCreds("/fine")), "fine");
}

TEST_F(TransportTest, ComplaintIsLoggedMaskedAndShort)
{
    const std::string body = "{\"email\":\"" + WebTest::kEmail + "\",\"detail\":\"" + std::string(400, 'x') + "\"}";
    server.on("GET", "/bad", StandInReply::text(500, body));
    WebConnection connection(server.baseUrl());
    thrownCode([&] { connection.get(withCreds("/bad")); });
    const std::vector<std::string> lines = WebTest::LogCapture::instance().lines();
    const auto it = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Ridodu: server complained: 500 ") != std::string::npos;
    });
    ASSERT_NE(it, lines.end());
    const std::string shown = it->substr(it->find("complained: 500 ") + 16);
    EXPECT_EQ(shown.size(), WebConnection::kLoggedBodyBytes);
    EXPECT_EQ(shown.find("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"), std::string::npos);
    EXPECT_NE(shown.find("\"email\":\"***\""), std::string::npos);
}

// A server's complaint that holds a credential by its form alone (a bare
// token, a proxy address with its password) shows none of it.
TEST_F(TransportTest, ComplaintShowsNoCredentialKnownByItsForm)
{
    const std::string token = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJydW5uZXItNDIifQ."
                              "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
    const std::string body =
        "{\"error\":\"expired\",\"detail\":\"" + token + "\",\"via\":\"http://bob:p%40ssW0rd99x@proxy:3128/\"}";
    server.on("GET", "/bad", StandInReply::text(500, body));
    WebConnection connection(server.baseUrl());
    thrownCode([&] { connection.get(withCreds("/bad")); });
    const std::vector<std::string> lines = WebTest::LogCapture::instance().lines();
    const auto it = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Ridodu: server complained: 500 ") != std::string::npos;
    });
    ASSERT_NE(it, lines.end());
    EXPECT_NE(it->find("{\"error\":\"expired\",\"detail\":\"***\",\"via\":\"http://***@proxy:3128/\"}"),
              std::string::npos)
        << *it;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c"), std::string::npos) << line;
        EXPECT_EQ(line.find("W0rd99x"), std::string::npos) << line;
    }
}

TEST_F(TransportTest, TransportFailures)
{
    RefusedPort refused;
    StandInReply stallBefore = StandInReply::text(200, "late");
    stallBefore.stallBeforeHeader = 10s;
    StandInReply stallAfter = StandInReply::text(200, "partial body that stalls");
    stallAfter.stallAfterHeader = 10s;
    StandInReply cut = StandInReply::text(200, std::string(1000, 'c'));
    cut.mode = StandInReply::Mode::Cut;
    cut.cutAfter = 100;
    StandInReply closeAtOnce;
    closeAtOnce.mode = StandInReply::Mode::Close;
    server.on("GET", "/stall-before", stallBefore);
    server.on("GET", "/stall-after", stallAfter);
    server.on("GET", "/cut", cut);
    server.on("GET", "/close", closeAtOnce);
    server.on("GET", "/garbage", StandInReply::rawBytes("this is not HTTP at all\r\n\r\n"));
    server.on("GET", "/cap", StandInReply::text(200, std::string(kCap, 'a')));
    server.on("GET", "/cap1", StandInReply::text(200, std::string(kCap + 1, 'a')));
    StandInReply capChunked = StandInReply::text(200, std::string(kCap + 1, 'a'));
    capChunked.mode = StandInReply::Mode::Chunked;
    capChunked.chunkSize = 4000;
    server.on("GET", "/cap1-chunked", capChunked);

    struct Case {
        std::string url;
        std::errc expected;
    };
    const std::vector<Case> cases = {
        {server.baseUrl() + withCreds("/stall-before"), std::errc::timed_out},
        {server.baseUrl() + withCreds("/stall-after"), std::errc::timed_out},
        {server.baseUrl() + withCreds("/cut"), std::errc::protocol_error},
        {server.baseUrl() + withCreds("/close"), std::errc::protocol_error},
        {server.baseUrl() + withCreds("/garbage"), std::errc::protocol_error},
        {server.baseUrl() + withCreds("/cap1"), std::errc::message_size},
        {server.baseUrl() + withCreds("/cap1-chunked"), std::errc::message_size},
        {"http://127.0.0.1:" + std::to_string(refused.port()) + withCreds("/x"), std::errc::connection_refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        WebConnection text;
        EXPECT_EQ(thrownCode([&] { text.get(c.url); }), generic(c.expected));
        WebConnection binary;
        unsigned char* buffer = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(thrownCode([&] { binary.getBinary(c.url, &buffer, &length); }), generic(c.expected));
        EXPECT_EQ(buffer, nullptr);
    }
    WebConnection connection(server.baseUrl());
    EXPECT_EQ(connection.get(withCreds("/cap")).size(), kCap);
}

TEST_F(TransportTest, UnsendableUrlsFailBeforeAnythingIsSent)
{
    const std::string port = std::to_string(server.port());
    for (const std::string& url : {std::string("http://a b/"), "ftp://127.0.0.1:" + port + "/",
                                  std::string("file:///etc/passwd"), "http://127.0.0.1:" + port + "/a b", std::string("no url"),
                                  std::string("")}) {
        SCOPED_TRACE(url);
        WebConnection connection;
        std::string body;
        EXPECT_EQ(thrownCode([&] { connection.get(url); }, &body), generic(std::errc::invalid_argument));
        EXPECT_EQ(body, "invalid url");
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(TransportTest, TimeoutOverrideAppliesToOneRequestOnly)
{
    StandInReply slow = StandInReply::text(200, "slow");
    slow.stallBeforeHeader = 1500ms;
    server.on("GET", "/slow", slow);
    WebConnection connection(server.baseUrl());
    connection.setTimeoutOverride(5);
    EXPECT_EQ(connection.get(withCreds("/slow")), "slow");
    EXPECT_EQ(connection.timeoutOverride(), 0);
    EXPECT_EQ(thrownCode([&] { connection.get(withCreds("/slow")); }), generic(std::errc::timed_out));
}

TEST_F(TransportTest, TrickleWithinInactivityLimitButNotPastTotal)
{
    StandInReply trickle = StandInReply::text(200, std::string(6, 't'));
    trickle.mode = StandInReply::Mode::Trickle;
    trickle.chunkSize = 1;
    trickle.trickleDelay = 300ms; // 1.5 s in all, never 1 s without a byte
    server.on("GET", "/trickle", trickle);
    WebConnection connection(server.baseUrl());
    EXPECT_EQ(connection.get(withCreds("/trickle")), "tttttt");

    TransportLimits limits = WebConnection::limits();
    limits.binaryTotal = 800ms;
    WebConnection::setLimits(limits);
    unsigned char* buffer = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(thrownCode([&] { connection.getBinary(withCreds("/trickle"), &buffer, &length); }),
              generic(std::errc::timed_out));
}

TEST_F(TransportTest, CancelFromAnotherThread)
{
    StandInReply stall = StandInReply::text(200, "never");
    stall.stallBeforeHeader = 20s;
    server.on("GET", "/wait", stall);
    TransportLimits limits = WebConnection::limits();
    limits.inactivity = 30s;
    WebConnection::setLimits(limits);
    std::atomic<bool> cancel{false};
    WebConnection connection(server.baseUrl());
    connection.setCancelFlag(&cancel);
    std::thread canceller([&] {
        server.waitForRequests(1, 5s);
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(thrownCode([&] { connection.get(withCreds("/wait")); }), generic(std::errc::operation_canceled));
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(TransportTest, RequestBodyTakenSlowlyIsActivity)
{
    // The server takes the first 12 MiB of the body at about 2.6 MB/s: more
    // than the inactivity limit in all (at least 4.8 s), but never a pause
    // near it, with room for a loaded or instrumented build. The rest it
    // takes at full speed: the client's socket buffer may hold up to 4 MiB
    // unseen on loopback, and the time that drains after the last write is
    // no activity, however slowly a loaded machine would drain it. The body
    // is no larger than that needs: what the server does with it after the
    // last byte (and before it answers) is silence too.
    TransportLimits limits = WebConnection::limits();
    limits.inactivity = 4s;
    WebConnection::setLimits(limits);
    const std::string body(16 << 20, 'u');
    const std::string file = ::testing::TempDir() + "/web_slow_upload_" + std::to_string(::getpid()) + ".bin";
    std::ofstream(file, std::ios::binary) << body;
    // Removed however the test leaves: a failed upload throws past the end.
    const std::unique_ptr<const std::string, void (*)(const std::string*)> removeFile(
        &file, [](const std::string* f) { std::remove(f->c_str()); });
    server.on("POST", "/slow-reader",
              [](const RecordedRequest& r) { return StandInReply::text(200, std::to_string(r.body.size())); });
    server.setReadRate(64 * 1024, 25ms, 12 << 20);
    WebConnection connection(server.baseUrl());
    // Each upload must end with the server's count of the whole body; one
    // that fails says which limit ended it and when. Returns its duration.
    const auto expectWholeBodyTaken = [&](const char* what, const std::function<std::string()>& upload) {
        const auto start = std::chrono::steady_clock::now();
        try {
            EXPECT_EQ(upload(), std::to_string(body.size())) << what;
        } catch (const RidoduException& e) {
            ADD_FAILURE() << what << ": " << e.code().message() << " after "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
                          << " ms, server got " << server.requestCount();
        }
        return std::chrono::steady_clock::now() - start;
    };
    EXPECT_GT(expectWholeBodyTaken("post", [&] { return connection.post(withCreds("/slow-reader"), body); }),
              limits.inactivity);
    expectWholeBodyTaken("postFile", [&] { return connection.postFile(withCreds("/slow-reader"), file); });
}

TEST_F(TransportTest, ServerReadingTheBufferedTailIsActivity)
{
    // The kernel takes megabytes of a body at once on loopback and the
    // client has nothing left to write while the server still reads them:
    // that tail (megabytes), read at about 650 kB/s (a pause of 25 ms at most, far below
    // the limit), must count as the server's progress, not as silence.
    TransportLimits limits = WebConnection::limits();
    limits.inactivity = 2s;
    WebConnection::setLimits(limits);
    const std::string body(4 << 20, 't');
    server.on("POST", "/slow-tail",
              [](const RecordedRequest& r) { return StandInReply::text(200, std::to_string(r.body.size())); });
    server.setReadRate(16 * 1024, 25ms);
    WebConnection connection(server.baseUrl());
    const auto start = std::chrono::steady_clock::now();
    try {
        EXPECT_EQ(connection.post(withCreds("/slow-tail"), body), std::to_string(body.size()));
    } catch (const RidoduException& e) {
        ADD_FAILURE() << e.code().message() << " after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 start)
                             .count()
                      << " ms";
    }

    // A server that never reads is silent, however much is still queued: a
    // socket that listens and never accepts.
    limits.inactivity = 1s;
    WebConnection::setLimits(limits);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    WebConnection deaf("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    EXPECT_EQ(thrownCode([&] { deaf.post("/never-read", body); }), generic(std::errc::timed_out));
    ::close(listener);
}

TEST_F(TransportTest, EveryRequestKindHasATotalLimit)
{
    const TransportLimits defaults;
    EXPECT_GT(defaults.textTotal.count(), 0);
    EXPECT_GT(defaults.binaryTotal.count(), 0);
    EXPECT_GT(defaults.downloadTotal.count(), 0);

    // A byte every 200 ms keeps the inactivity limit from ever passing.
    StandInReply trickle = StandInReply::text(200, std::string(40, 't'));
    trickle.mode = StandInReply::Mode::Trickle;
    trickle.chunkSize = 1;
    trickle.trickleDelay = 200ms;
    server.on("GET", "/trickle", trickle);
    server.on("POST", "/trickle", trickle);
    TransportLimits limits = WebConnection::limits();
    limits.textTotal = 1s;
    limits.downloadTotal = 1s;
    WebConnection::setLimits(limits);
    struct Sink : Ridodu::DownloadCallback {
        void dataReceived(const unsigned char*, uint32_t) override {}
        void dataCompleted() override {}
    } sink;
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"get", [&] { WebConnection(server.baseUrl()).get(withCreds("/trickle")); }},
        {"post", [&] { WebConnection(server.baseUrl()).post(withCreds("/trickle"), "{}"); }},
        {"download", [&] { WebConnection::downloadFile(server.baseUrl() + withCreds("/trickle"), sink); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.first);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(thrownCode(call.second), generic(std::errc::timed_out));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    }
}

TEST_F(TransportTest, ShutDownEndsCallsInFlightAndRefusesLaterOnes)
{
    StandInReply trickle = StandInReply::text(200, std::string(200, 't'));
    trickle.mode = StandInReply::Mode::Trickle;
    trickle.chunkSize = 1;
    trickle.trickleDelay = 100ms;
    server.on("GET", "/trickle", trickle);
    StandInReply silent = StandInReply::text(200, "never");
    silent.stallBeforeHeader = 60s;
    server.on("POST", "/silent", silent);
    TransportLimits limits = WebConnection::limits();
    limits.inactivity = 60s;
    WebConnection::setLimits(limits);

    struct Sink : Ridodu::DownloadCallback {
        void dataReceived(const unsigned char*, uint32_t) override {}
        void dataCompleted() override {}
    };
    std::vector<std::error_code> codes(3);
    std::vector<std::thread> calls;
    calls.emplace_back([&] { codes[0] = thrownCode([&] { WebConnection(server.baseUrl()).get(withCreds("/trickle")); }); });
    calls.emplace_back([&] {
        codes[1] = thrownCode([&] { WebConnection(server.baseUrl()).post(withCreds("/silent"), "{\"move\":1}"); });
    });
    calls.emplace_back([&] {
        Sink sink;
        codes[2] = thrownCode([&] { WebConnection::downloadFile(server.baseUrl() + withCreds("/trickle"), sink); });
    });
    ASSERT_TRUE(server.waitForRequests(3, 5s));
    const auto start = std::chrono::steady_clock::now();
    WebConnection::shutDown();
    for (std::thread& t : calls)
        t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    for (const std::error_code& code : codes)
        EXPECT_EQ(code, generic(std::errc::operation_canceled));

    // Nothing more goes out until the shutdown is lifted.
    const std::size_t sent = server.requestCount();
    EXPECT_EQ(thrownCode([&] { WebConnection(server.baseUrl()).get(withCreds("/trickle")); }),
              generic(std::errc::operation_canceled));
    EXPECT_EQ(server.requestCount(), sent);
    WebConnection::resumeAfterShutDown();
    server.on("GET", "/fine", StandInReply::text(200, "fine"));
    EXPECT_EQ(WebConnection(server.baseUrl()).get(withCreds("/fine")), "fine");
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : mName(name)
    {
        const char* old = std::getenv(name);
        mHad = old != nullptr;
        if (old)
            mOld = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (mHad)
            ::setenv(mName.c_str(), mOld.c_str(), 1);
        else
            ::unsetenv(mName.c_str());
    }

private:
    std::string mName;
    std::string mOld;
    bool mHad = false;
};

TEST_F(TransportTest, DownloadsTakeTheEnvironmentsProxyLikeEveryRequest)
{
    // The stand-in is the proxy: a request through it names the whole URL.
    // The host itself does not resolve, so only a request that went through
    // the proxy arrives anywhere.
    server.setFallback([](const RecordedRequest& r) { return StandInReply::text(200, "via proxy " + r.target); });
    const ScopedEnv proxy("http_proxy", server.baseUrl().c_str());
    const ScopedEnv noProxy("no_proxy", nullptr);
    const ScopedEnv noProxyUpper("NO_PROXY", nullptr);
    const std::string url = "http://satellite.example.invalid/devices/gpsorbit/binary?appkey=K";

    struct Text : Ridodu::DownloadCallback {
        std::string text;
        void dataReceived(const unsigned char* bytes, uint32_t count) override
        {
            text.append(reinterpret_cast<const char*>(bytes), count);
        }
        void dataCompleted() override {}
    } receiver;
    WebConnection::downloadFile(url, receiver);
    EXPECT_EQ(receiver.text, "via proxy " + url);

    WebConnection rest("http://services.example.invalid");
    EXPECT_EQ(rest.get("/r"), "via proxy http://services.example.invalid/r");
    ASSERT_EQ(server.requestCount(), 2u);
}

TEST_F(TransportTest, BytesPassUnchanged)
{
    const std::string withZero = std::string("abc\0def", 7) + std::string(10000, 'z') + std::string("\0", 1);
    server.on("GET", "/zero", StandInReply::text(200, withZero, "application/octet-stream"));
    server.on("POST", "/echo", [](const RecordedRequest& r) { return StandInReply::text(200, r.body); });
    WebConnection connection(server.baseUrl());
    EXPECT_EQ(connection.get(withCreds("/zero")), withZero);
    const std::string notUtf8 = std::string("\xff\xfe\xc3(\x80", 5) + std::string("\0tail", 5);
    EXPECT_EQ(connection.post(withCreds("/echo"), notUtf8), notUtf8);
    ASSERT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(server.requests()[1].body, notUtf8);
}

TEST_F(TransportTest, Redirects)
{
    for (int i = 0; i < 6; ++i)
        server.on("GET", "/hop" + std::to_string(i),
                  StandInReply::redirect(302, "/hop" + std::to_string(i + 1) + "?" + credentialQuery()));
    server.on("GET", "/hop6", StandInReply::text(200, "arrived"));
    server.on("GET", "/loop", StandInReply::redirect(301, "/loop"));
    server.on("GET", "/to-file", StandInReply::redirect(302, "file:///etc/passwd"));
    WebConnection connection(server.baseUrl());
    EXPECT_EQ(connection.get(withCreds("/hop1")), "arrived"); // five redirects
    server.clearRequests();
    EXPECT_EQ(thrownCode([&] { connection.get(withCreds("/hop0")); }), generic(std::errc::protocol_error));
    EXPECT_EQ(server.requestCount(), 6u); // the sixth redirect is not followed
    EXPECT_EQ(thrownCode([&] { connection.get(withCreds("/loop")); }), generic(std::errc::protocol_error));
    EXPECT_EQ(thrownCode([&] { connection.get(withCreds("/to-file")); }), generic(std::errc::protocol_error));

    // A file post follows nothing.
    const std::string file = ::testing::TempDir() + "/web_redirect_post_" + std::to_string(::getpid()) + ".bin";
    std::ofstream(file) << "x";
    server.on("POST", "/moved", StandInReply::redirect(302, "/hop6"));
    EXPECT_EQ(thrownCode([&] { connection.postFile(withCreds("/moved"), file); }).value(), 302);
    std::remove(file.c_str());
}

class TlsTest : public WebTest::TracedTest {};

TEST_F(TlsTest, TestCaAcceptedAndHttpsToHttpRefused)
{
    WebStandIn secure(WebStandIn::Tls::Good);
    WebStandIn plain;
    secure.on("GET", "/ok", StandInReply::text(200, "secure"));
    // However the target writes its scheme, the transport reads it as http.
    const std::string plainAuthority = "127.0.0.1:" + std::to_string(plain.port()) + "/ok";
    const std::vector<std::string> targets = {plain.baseUrl() + "/ok", "HTTP://" + plainAuthority,
                                              "http:/" + plainAuthority};
    for (std::size_t i = 0; i < targets.size(); ++i)
        secure.on("GET", "/down" + std::to_string(i), StandInReply::redirect(302, targets[i]));
    plain.on("GET", "/ok", StandInReply::text(200, "plain"));
    WebConnection::setCaFile(WebStandIn::caFile());
    WebConnection connection(secure.baseUrl());
    EXPECT_EQ(connection.get(withCreds("/ok")), "secure");
    EXPECT_TRUE(secure.requests()[0].tls);
    for (std::size_t i = 0; i < targets.size(); ++i)
        EXPECT_EQ(thrownCode([&] { connection.get(withCreds("/down" + std::to_string(i))); }),
                  generic(std::errc::protocol_error))
            << targets[i];
    EXPECT_EQ(plain.requestCount(), 0u);

    // localhost is a name the certificate holds too.
    WebConnection byName("https://localhost:" + std::to_string(secure.port()));
    EXPECT_EQ(byName.get(withCreds("/ok")), "secure");
}

TEST_F(TlsTest, BadCertificatesRefusedBeforeAnyHandler)
{
    struct Case {
        WebStandIn::Tls tls;
        bool withCa;
    };
    for (const Case c : {Case{WebStandIn::Tls::OtherCa, true}, Case{WebStandIn::Tls::Expired, true},
                         Case{WebStandIn::Tls::WrongName, true}, Case{WebStandIn::Tls::Good, false}}) {
        SCOPED_TRACE(static_cast<int>(c.tls));
        WebStandIn secure(c.tls);
        secure.setFallback([](const RecordedRequest&) { return StandInReply::text(200, "must not run"); });
        WebConnection::setCaFile(c.withCa ? WebStandIn::caFile() : std::string());
        const char* const line = "the certificate of 127.0.0.1 was not accepted";
        const std::size_t errorsBefore = WebTest::LogCapture::instance().count(line);
        WebConnection connection(secure.baseUrl());
        std::string body;
        EXPECT_EQ(thrownCode([&] { connection.get(withCreds("/x")); }, &body), generic(std::errc::protocol_error));
        EXPECT_EQ(body, WebConnection::kCertificateRefused);
        struct Sink : Ridodu::DownloadCallback {
            void dataReceived(const unsigned char*, uint32_t) override {}
            void dataCompleted() override {}
        } sink;
        EXPECT_EQ(thrownCode([&] { WebConnection::downloadFile(secure.baseUrl() + withCreds("/x"), sink); }),
                  generic(std::errc::protocol_error));
        EXPECT_EQ(secure.requestCount(), 0u);
        EXPECT_EQ(secure.handlerCalls(), 0u);
        EXPECT_EQ(WebTest::LogCapture::instance().count(line), errorsBefore + 2);
        EXPECT_EQ(WebTest::LogCapture::instance().count("The server was reached and is not down"), errorsBefore + 2);
    }
}

} // namespace
} // namespace tests_Web_test_web_transport
