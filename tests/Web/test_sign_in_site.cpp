// The sign-in site on the stand-in: its page for the right client id only,
// over GET and HEAD, at "/auth" and "/<language>/auth"; Sign in hands over
// the configured user, Refuse refuses; and the stand-in program serving it
// beside the web service with --site.

#include <cstdio>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "support/SignInSite.h"
#include "support/WebStandIn.h"

// Drives the sign-in site over raw HTTP/1.1 on loopback. exchange opens one connection per
// request, sends it with Connection: close, reads until the server closes, and splits the bytes
// into a RawReply. Three tests start a WebStandIn, attach a SignInSite built from kClient, kEmail
// and kKey, and check each request in a table against its expected status, page or Location
// header. The last test spawns WEB_STANDIN_PROGRAM with posix_spawn, reads the first three lines
// of its standard output to learn the site's port, then closes its standard input and waits for it
// to exit. environ is declared so the child inherits this process's environment.
extern char** environ;

namespace tests_Web_test_sign_in_site {
namespace {

using TestSupport::SignInSite;

// A reply split at the first blank line: head keeps the status line and the headers, including the
// CRLF of the last header, and body keeps what follows. status stays 0 when 12 bytes or fewer
// arrived.
struct RawReply {
    int status = 0;
    std::string head;
    std::string body;
    std::string header(const std::string& name) const
    {
        // The leading CRLF skips the status line and anchors the name at a line start, so the
        // lookup is case-sensitive and "X-Location" cannot match "Location". Because head ends in
        // CRLF, the last header also finds its end: "Location: /x" yields "/x".
        const std::string key = "\r\n" + name + ": ";
        const std::size_t at = head.find(key);
        // An absent header reads as "", which the tables expect for replies that must not
        // redirect.
        if (at == std::string::npos)
            return std::string();
        const std::size_t start = at + key.size();
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

// One request over a fresh connection, read to the server's close; a
// redirect is shown, not followed.
RawReply exchange(unsigned short port, const std::string& method, const std::string& target,
                  const std::string& body = std::string())
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // Connection: close makes the server end the connection after one reply, which is how the read
    // loop below knows the reply is complete.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // Only POST carries a form body and its length; other methods send headers alone.
    if (method == "POST")
        request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string all;
    boost::system::error_code ec;
    char buffer[4096];
    for (;;) {
        // Reading stops at the first error, end of file included, and the bytes of that last call
        // are appended first.
        const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
        all.append(buffer, n);
        if (ec)
            break;
    }
    RawReply reply;
    const std::size_t end = all.find("\r\n\r\n");
    // end + 2 keeps the CRLF of the last header in head, which header() relies on to find the end
    // of that header.
    reply.head = all.substr(0, end == std::string::npos ? all.size() : end + 2);
    if (end != std::string::npos)
        reply.body = all.substr(end + 4);
    // The three status digits sit at bytes 9 to 11, right after "HTTP/1.1 ", so "HTTP/1.1 404 Not
    // Found" gives 404. Shorter input leaves status at 0.
    if (all.size() > 12)
        reply.status = std::stoi(all.substr(9, 3));
    return reply;
}

// A request of a page and what it answers: its status, and whether the
// page itself came.
struct PageRow {
    std::string method;
    std::string target;
    int status;
    // Whether the body must hold the page's marker elements, as checked in each test.
    bool page;
};

// The key is given already percent-encoded and appears unchanged in the hand-over address.
const char* const kClient = "ClientId0123456789";
const char* const kEmail = "ann+tag@example.org";
const char* const kKey = "Key%2F0001";

} // namespace

TEST(SignInSite, PagesForTheRightClientOnly)
{
    TestSupport::WebStandIn server;
    SignInSite site(server, kClient, kEmail, kKey);
    const std::string query = std::string("?client_id=") + kClient;
    // A language prefix must be two lowercase letters: "/fra" and "/Fr" give 404, as does any path
    // below /auth. A wrong or missing client id gives 401 without the page.
    const PageRow rows[] = {
        {"GET", "/auth" + query, 200, true},
        {"GET", "/fr/auth" + query, 200, true},
        {"HEAD", "/auth" + query, 200, false},
        {"HEAD", "/de/auth" + query, 200, false},
        {"GET", "/auth?client_id=other", 401, false},
        {"HEAD", "/auth", 401, false},
        {"GET", "/fra/auth" + query, 404, false},
        {"GET", "/Fr/auth" + query, 404, false},
        {"GET", "/auth/more" + query, 404, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method + " " + row.target);
        const RawReply reply = exchange(server.port(), row.method, row.target);
        EXPECT_EQ(reply.status, row.status);
        // Counts as the page only when both the signin and the refuse elements are present.
        const bool page = reply.body.find("id=\"signin\"") != std::string::npos &&
                          reply.body.find("id=\"refuse\"") != std::string::npos;
        EXPECT_EQ(page, row.page);
        // A HEAD answer carries no body but still states a Content-Length above zero.
        if (row.method == "HEAD" && row.status == 200) {
            EXPECT_TRUE(reply.body.empty());
            EXPECT_GT(std::stoul(reply.header("Content-Length")), 0u);
        }
    }
    // The page posts back to where it was served, with the client id.
    const RawReply french = exchange(server.port(), "GET", "/fr/auth" + query);
    // The form posts back to the path it was served from, language prefix included, and carries
    // the client id as a field value.
    EXPECT_NE(french.body.find("action=\"/fr/auth\""), std::string::npos);
    EXPECT_NE(french.body.find(std::string("value=\"") + kClient + "\""), std::string::npos);
    EXPECT_NE(french.header("Content-Type").find("text/html"), std::string::npos);
}

TEST(SignInSite, SignInAndRefuseRedirectToTheApplication)
{
    TestSupport::WebStandIn server;
    SignInSite site(server, kClient, kEmail, kKey);
    // The email is percent-encoded in the hand-over address, while the key is passed as given.
    const std::string expected = "pathova://authorized?email=ann%2Btag%40example.org&userkey=Key%2F0001";
    EXPECT_EQ(site.handOverAddress(), expected);
    const std::string client = std::string("client_id=") + kClient;
    // Client id and action may come in either order. A wrong or missing client id gives 401, a
    // missing action gives 400, and neither reply has a Location header.
    const struct {
        std::string path;
        std::string body;
        int status;
        std::string location;
    } rows[] = {
        {"/auth", client + "&action=signin", 302, expected},
        {"/sv/auth", "action=signin&" + client, 302, expected},
        {"/auth", client + "&action=refuse", 302, SignInSite::kRefusedAddress},
        {"/auth", "client_id=other&action=signin", 401, ""},
        {"/auth", "action=signin", 401, ""},
        {"/auth", client, 400, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        const RawReply reply = exchange(server.port(), "POST", row.path, row.body);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.header("Location"), row.location);
    }
}

TEST(SignInSite, ServesTheScoreboardTheProgramOpens)
{
    TestSupport::WebStandIn server;
    SignInSite site(server, kClient, kEmail, kKey);
    // Any language in c is accepted, even an empty one; another u, no query at all, or a POST
    // gives 404.
    const PageRow rows[] = {
        {"GET", "/go?u=scoreboard&c=en-us", 200, true},
        {"GET", "/go?u=scoreboard&c=", 200, true},
        {"HEAD", "/go?u=scoreboard&c=fi", 200, false},
        {"GET", "/go?u=other&c=en", 404, false},
        {"GET", "/go", 404, false},
        {"POST", "/go?u=scoreboard&c=en", 404, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method + " " + row.target);
        const RawReply reply = exchange(server.port(), row.method, row.target);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.body.find("id=\"scoreboard\"") != std::string::npos, row.page);
        if (row.page) {
            // The scoreboard page shows the configured email.
            EXPECT_NE(reply.body.find("ann+tag@example.org"), std::string::npos);
        }
    }
}

TEST(SignInSite, StandInProgramServesItWithSite)
{
    // out carries the child's standard output to the test. The test holds in[1] open, so the
    // child's standard input reaches end of file only when in[1] is closed.
    int out[2];
    int in[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(in), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, in[0] becomes stdin and out[1] becomes stdout, and the test's own ends of both
    // pipes are closed there.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args{WEB_STANDIN_PROGRAM, "--https", "--appkey", kClient, "--user", kEmail, kKey, "--site"};
    std::vector<char*> argv;
    // The non-const std::string::data() supplies the char* that argv needs, so args must outlive
    // the spawn.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, WEB_STANDIN_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The test closed its copies of the child's ends just before this, so fgets sees end of file
    // if the child exits, instead of blocking on a write end the test still holds.
    std::FILE* output = ::fdopen(out[0], "r");
    std::vector<std::string> lines;
    char buffer[4096];
    // Reads at most the three start-up lines (port, ca and site), with their newlines stripped.
    while (lines.size() < 3 && std::fgets(buffer, sizeof buffer, output)) {
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("port ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("ca ", 0), 0u);
    // On plain http although the web service is https.
    ASSERT_EQ(lines[2].rfind("site http://127.0.0.1:", 0), 0u) << lines[2];
    const auto port = static_cast<unsigned short>(std::stoi(lines[2].substr(22)));
    EXPECT_EQ(exchange(port, "HEAD", std::string("/auth?client_id=") + kClient).status, 200);
    const RawReply reply = exchange(port, "POST", "/auth", std::string("client_id=") + kClient + "&action=signin");
    EXPECT_EQ(reply.header("Location"), "pathova://authorized?email=ann%2Btag%40example.org&userkey=Key%2F0001");
    // Each request of the site shows as a "site" line.
    if (std::fgets(buffer, sizeof buffer, output)) {
        // The client id is the application key: masked.
        EXPECT_EQ(std::string(buffer).rfind("site HEAD /auth?client_id=*** -> 200", 0), 0u) << buffer;
    }
    ::close(in[1]);
    // Closing in[1] above gives the child end of file on stdin, and the test then expects it to
    // exit with status 0.
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
} // namespace tests_Web_test_sign_in_site
