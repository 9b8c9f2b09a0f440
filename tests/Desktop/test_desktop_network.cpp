// The online check (routing tables) and the HEAD probe against the
// stand-in web service.

#include "src/GUI/Zembrin2/NetworkUtilities.h"

#include <gtest/gtest.h>

#include "DesktopTestSupport.h"
#include "Tarvo/REST/WebConnection.h"
#include "support/WebStandIn.h"

namespace tests_Desktop_test_desktop_network {
using namespace Zembrin;
using namespace std::chrono_literals;

namespace {

// Header row naming the IPv4 columns. In the "IPv6 only" case it is the whole IPv4 file, and it
// adds no route there.
const std::string kIpv4Header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
// A route to a local network with no default destination. The "local network only" case shows that
// this row alone leaves hasRoute() false.
const std::string kIpv4Lan = "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
// kIpv4Default and kIpv4DefaultDown differ only in the Flags field (0003 against 0002). The test
// expects only the first to count as a route.
const std::string kIpv4Default = "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
const std::string kIpv4DefaultDown = "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n";
// IPv6 rows are whitespace-separated, with the interface name last. Paired only with kIpv4Lan,
// this loopback row still leaves the machine offline.
const std::string kIpv6Loopback =
    "00000000000000000000000000000001 80 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000000 00000002 00000000 80200001       lo\n";
// In the "IPv4 default" and "both down" cases this row sits beside other rows, and it never makes
// the table count as online by itself.
const std::string kIpv6Unreachable =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
// kIpv6Default and kIpv6DefaultDown differ only in their flags field (00450003 against 00450002).
// That one field decides whether the IPv6 default counts.
const std::string kIpv6Default =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fe800000000000000000000000000001 00000400 00000001 00000000 00450003     eth0\n";
const std::string kIpv6DefaultDown =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fe800000000000000000000000000001 00000400 00000001 00000000 00450002     eth0\n";

} // namespace

TEST(DesktopReachability, RouteTables)
{
    // The tables are written under a temporary home and their paths are handed to
    // RouteReachability, so each row controls exactly what is read.
    DesktopTest::TempHome home;
    const std::string v4 = home.path + "/route";
    const std::string v6 = home.path + "/ipv6_route";
    const struct {
        const char* what;
        std::string ipv4;
        std::string ipv6;
        bool online;
    } rows[] = {
        {"IPv4 default", kIpv4Header + kIpv4Lan + kIpv4Default, kIpv6Loopback + kIpv6Unreachable, true},
        {"IPv6 only", kIpv4Header, kIpv6Loopback + kIpv6Default, true},
        {"both down", kIpv4Header + kIpv4DefaultDown, kIpv6DefaultDown + kIpv6Unreachable, false},
        {"local network only", kIpv4Header + kIpv4Lan, kIpv6Loopback, false},
        {"no tables", "", "", false},
    };
    // Both files are removed first so that no row sees the previous row's tables. An empty string
    // leaves its file absent, and the "no tables" case expects absent files to mean offline.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove(v4);
        std::filesystem::remove(v6);
        if (!row.ipv4.empty())
            DesktopTest::writeText(v4, row.ipv4);
        if (!row.ipv6.empty())
            DesktopTest::writeText(v6, row.ipv6);
        RouteReachability reachability(v4, v6);
        EXPECT_EQ(reachability.hasRoute(), row.online);
        // A site on this machine needs no route.
        EXPECT_TRUE(canReachSite(reachability, "http://127.0.0.1:5555/auth"));
        EXPECT_EQ(canReachSite(reachability, "https://www.pathova.invalid/auth"), row.online);
    }
}

TEST(DesktopReachability, LoopbackAddresses)
{
    for (const char* yes : {"http://127.0.0.1:5555/x", "http://127.1.2.3", "http://localhost/", "http://LOCALHOST:80",
                            "http://[::1]:8080/a", "http://user@127.0.0.1/"})
        EXPECT_TRUE(isLoopbackUrl(yes)) << yes;
    for (const char* no : {"https://www.pathova.invalid", "http://127.0.0.1.evil.invalid/", "http://10.0.0.1",
                           "http://localhost.invalid", "", "http://[::2]/"})
        EXPECT_FALSE(isLoopbackUrl(no)) << no;
}

namespace {

// Runs the dispatcher until the probe's one answer arrives.
int answerOf(DesktopTest::QueueDispatcher& dispatcher, std::vector<int>& answers)
{
    // At most 300 rounds of 100 ms, a cap of about 30 s. The loop stops as soon as one answer has
    // been recorded.
    for (int i = 0; i < 300 && answers.empty(); ++i)
        dispatcher.runFor(100ms);
    // A missing or doubled answer fails here. With none, -1 is returned, which matches no expected
    // status.
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? -1 : answers.front();
}

} // namespace

TEST(DesktopHeadProbe, StatusOrZero)
{
    TestSupport::WebStandIn server;
    // Only /auth and /moved are registered; the table expects /missing to come back as 404 from
    // the server.
    server.on("HEAD", "/auth", TestSupport::StandInReply::text(200, "page"));
    // The redirect points back to /auth, so the probe follows it and answers 200 for /moved rather
    // than 302.
    server.on("HEAD", "/moved", TestSupport::StandInReply::redirect(302, server.baseUrl() + "/auth"));
    TestSupport::RefusedPort refused;
    DesktopTest::QueueDispatcher dispatcher;
    WebHeadProbe probe(dispatcher);
    // A refused connection, an unresolvable name and text that is not a URL each give 0 instead of
    // an error.
    const struct {
        std::string url;
        int status;
    } rows[] = {
        {server.baseUrl() + "/auth", 200},
        {server.baseUrl() + "/moved", 200},
        {server.baseUrl() + "/missing", 404},
        {"http://127.0.0.1:" + std::to_string(refused.port()) + "/auth", 0},
        {"http://name.that.does.not.resolve.invalid/auth", 0},
        {"not a url", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        std::vector<int> answers;
        // The callback only records the status. Answers travel through the dispatcher, so nothing
        // arrives until answerOf runs it.
        probe.probe(row.url, [&answers](int status) { answers.push_back(status); });
        // The answer never comes before the call has returned.
        EXPECT_TRUE(answers.empty());
        EXPECT_EQ(answerOf(dispatcher, answers), row.status);
    }
    // The recorded requests show the probe sent HEAD, the only method registered on the server.
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().method, "HEAD");
}

TEST(DesktopHeadProbe, StallPastTheLimitIsZero)
{
    TestSupport::WebStandIn server;
    TestSupport::StandInReply stall = TestSupport::StandInReply::text(200, "late");
    stall.stallBeforeHeader = 30s;
    server.on("HEAD", "/auth", stall);
    DesktopTest::QueueDispatcher dispatcher;
    // The second argument is the probe's time limit. The server holds back its header for 30 s, so
    // the probe must give up after 300 ms and answer 0.
    WebHeadProbe probe(dispatcher, 300ms);
    std::vector<int> answers;
    const auto started = std::chrono::steady_clock::now();
    probe.probe(server.baseUrl() + "/auth", [&answers](int status) { answers.push_back(status); });
    EXPECT_EQ(answerOf(dispatcher, answers), 0);
    // Ending well under 20 s shows the limit, not the 30 s stall, ended the probe.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    server.stop();
}

TEST(DesktopHeadProbe, DestroyedProbeCancelsAndPostsNothing)
{
    TestSupport::WebStandIn server;
    TestSupport::StandInReply stall = TestSupport::StandInReply::text(200, "late");
    stall.stallBeforeHeader = 30s;
    server.on("HEAD", "/auth", stall);
    DesktopTest::QueueDispatcher dispatcher;
    const auto started = std::chrono::steady_clock::now();
    {
        WebHeadProbe probe(dispatcher);
        // If this callback ever runs after the probe is gone, the test fails.
        probe.probe(server.baseUrl() + "/auth", [](int) { ADD_FAILURE() << "answered after destruction"; });
        // Waiting until the server has the request makes sure the probe is in flight when it is
        // destroyed at the end of this block.
        ASSERT_TRUE(server.waitForRequests(1, 10s));
    }
    // Destruction must not wait out the 30 s stall.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // runFor(0ms) must report 0, so the destroyed probe left nothing queued on the dispatcher.
    EXPECT_EQ(dispatcher.runFor(0ms), 0u);
    server.stop();
}

TEST(DesktopHeadProbe, ConnectionHeadNeverThrows)
{
    TestSupport::WebStandIn server;
    server.on("HEAD", "/ok", TestSupport::StandInReply::text(204, ""));
    // head() returns the status as an int. An unregistered path gives 404 and an ftp base URL
    // gives 0, with no exception reaching the test.
    Ridodu::WebConnection connection(server.baseUrl());
    EXPECT_EQ(connection.head("/ok"), 204);
    EXPECT_EQ(connection.head("/nothing"), 404);
    Ridodu::WebConnection bad("ftp://127.0.0.1");
    EXPECT_EQ(bad.head("/x"), 0);
}
} // namespace tests_Desktop_test_desktop_network
