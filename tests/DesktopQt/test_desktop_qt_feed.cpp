// The update feed fetched over https with Qt Network, from the stand-in web
// service on 127.0.0.1.

#include "src/GUI/Qt/QtFeedFetcher.h"
#include "support/WebStandIn.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tests_DesktopQt_test_desktop_qt_feed {
using namespace Zembrin;
using namespace TestSupport;
using namespace std::chrono_literals;

namespace {

// Records what the fetch callback delivered: came turns true on the first call, count counts every
// call so that a doubled answer shows up, and body holds what the last call gave, nullopt when the
// fetcher answered without a body.
struct Answer {
    bool came = false;
    int count = 0;
    std::optional<std::string> body;
};

// Fetches and runs the event loop until the answer (or the limit).
Answer fetchOnce(QtFeedFetcher& fetcher, const std::string& url, int limitMs = 20000)
{
    Answer answer;
    // The callback moves the body in and bumps count. The tests expect exactly one call per fetch,
    // whether a body came or not.
    fetcher.fetch(url, [&answer](std::optional<std::string> body) {
        ++answer.count;
        answer.came = true;
        answer.body = std::move(body);
    });
    // This is checked right after fetch returns: an answer already set here would mean the
    // callback ran synchronously inside fetch, which these tests count as a failure.
    EXPECT_FALSE(answer.came) << "the answer never comes inside fetch";
    QElapsedTimer clock;
    clock.start();
    // Spins the event loop in slices of up to 20 ms until the callback runs or limitMs passes. At
    // the limit the answer comes back with came false and count 0.
    while (!answer.came && clock.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // A second answer would arrive here.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return answer;
}

// The tests only compare the fetched body with this text byte for byte.
const std::string kFeed = R"({"version": "9.0.0", "page": "https://example.invalid/get"})";

} // namespace

// Each row is one fetch and expects exactly one answer. Only a 200 reached over https, directly or
// through a redirect that stays on https, yields the body; every other row answers nullopt.
TEST(DesktopQtFeed, AnswersTheBodyOnlyForA200OverHttps)
{
    // tls presents a certificate from the CA in caFile, while plain speaks no TLS, so any request
    // plain handles has gone out unencrypted.
    WebStandIn tls(WebStandIn::Tls::Good);
    WebStandIn plain(WebStandIn::Tls::None);
    tls.on("GET", "/feed.json", StandInReply::text(200, kFeed));
    tls.on("GET", "/gone.json", StandInReply::text(404, "{}"));
    // kMaxBody + 1 spaces is the smallest body over the limit, so the fetcher's bound is checked
    // right at its edge.
    tls.on("GET", "/big.json", StandInReply::text(200, std::string(QtFeedFetcher::kMaxBody + 1, ' ')));
    // The redirect's target serves a good body, so this row can only answer nullopt if the fetcher
    // refuses the step down to plain http.
    tls.on("GET", "/away.json", StandInReply::redirect(302, plain.baseUrl() + "/feed.json"));
    tls.on("GET", "/moved.json", StandInReply::redirect(301, tls.baseUrl() + "/feed.json"));
    plain.on("GET", "/feed.json", StandInReply::text(200, kFeed));
    QtFeedFetcher fetcher(WebStandIn::caFile());

    const struct {
        std::string url;
        std::optional<std::string> body;
    } cases[] = {
        {tls.baseUrl() + "/feed.json", kFeed},
        {tls.baseUrl() + "/moved.json", kFeed}, // a redirect that stays on https
        {tls.baseUrl() + "/gone.json", std::nullopt},
        {tls.baseUrl() + "/big.json", std::nullopt},
        {tls.baseUrl() + "/away.json", std::nullopt}, // to plain http
        {plain.baseUrl() + "/feed.json", std::nullopt}, // never asked
        {"not an address", std::nullopt},
    };
    for (const auto& c : cases) {
        const Answer answer = fetchOnce(fetcher, c.url);
        EXPECT_EQ(answer.count, 1) << c.url;
        EXPECT_EQ(answer.body, c.body) << c.url;
    }
    // handlerCalls counts the requests the plain server handled. Zero shows that neither the
    // direct http address nor the redirect reached it.
    EXPECT_EQ(plain.handlerCalls(), 0u) << "nothing goes out over plain http";
}

TEST(DesktopQtFeed, AServerOfAnotherCaIsNotBelieved)
{
    // This server's certificate chains to a CA other than the one in caFile, so the handshake
    // fails before any handler runs and handlerCalls stays 0.
    WebStandIn other(WebStandIn::Tls::OtherCa);
    other.on("GET", "/feed.json", StandInReply::text(200, kFeed));
    QtFeedFetcher fetcher(WebStandIn::caFile());
    const Answer answer = fetchOnce(fetcher, other.baseUrl() + "/feed.json");
    EXPECT_EQ(answer.count, 1);
    EXPECT_FALSE(answer.body);
    EXPECT_EQ(other.handlerCalls(), 0u);
}

TEST(DesktopQtFeed, AServerThatNeverAnswersEndsAtTheLimit)
{
    // A socket that listens but never accepts: the connection is made by the
    // kernel, the TLS handshake never ends.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port is left at 0, so bind lets the kernel pick a free loopback port; getsockname then
    // reads it back into address to build the URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/feed.json";

    // An empty CA path and a 300 ms limit: the handshake never completes, so the single answer can
    // only come from the fetcher's own timeout, well inside fetchOnce's 20 s loop.
    QtFeedFetcher fetcher(std::string(), 300ms);
    const Answer answer = fetchOnce(fetcher, url);
    EXPECT_EQ(answer.count, 1);
    EXPECT_FALSE(answer.body);
    ::close(listener);
}

// The fetcher is destroyed with one request on the wire and one refused address queued. answers
// stays 0 only if neither callback runs after the fetcher has gone.
TEST(DesktopQtFeed, ARequestInFlightWhenTheFetcherGoesIsNeverAnswered)
{
    WebStandIn tls(WebStandIn::Tls::Good);
    StandInReply slow = StandInReply::text(200, kFeed);
    // The server waits 300 ms before sending its header, so the request is still in flight when
    // the fetcher's scope ends.
    slow.stallBeforeHeader = 300ms;
    tls.on("GET", "/feed.json", slow);
    int answers = 0;
    {
        QtFeedFetcher fetcher(WebStandIn::caFile());
        fetcher.fetch(tls.baseUrl() + "/feed.json", [&answers](std::optional<std::string>) { ++answers; });
        // The request leaves from the event loop.
        QElapsedTimer sending;
        sending.start();
        // Polls the server in 10 ms steps while the event loop sends the request, for up to 20 s.
        while (!tls.waitForRequests(1, 10ms) && sending.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // A zero-wait recheck stops the test here if the request never arrived, so destruction is
        // never tested before anything was sent.
        ASSERT_TRUE(tls.waitForRequests(1, 0ms));
        // A refusal is answered from the event loop too, never inside fetch.
        fetcher.fetch("http://127.0.0.1:1/refused", [&answers](std::optional<std::string>) { ++answers; });
    }
    QElapsedTimer clock;
    clock.start();
    // 600 ms covers the 300 ms stall and the reply, so a callback arriving late would have had
    // time to run.
    while (clock.elapsed() < 600)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(answers, 0);
}
} // namespace tests_DesktopQt_test_desktop_qt_feed
