// The option set, the "HTTP" error category, the URL parser and the URL
// reader (against files and the stand-in's raw replies).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Tarvo/urdl/http.h"
#include "Tarvo/urdl/istreambuf.h"
#include "Tarvo/urdl/option_set.h"
#include "Tarvo/urdl/read_stream.h"
#include "Tarvo/urdl/url.h"
#include "support/WebStandIn.h"

namespace tests_Web_test_urdl {
using TestSupport::StandInReply;
using TestSupport::WebStandIn;

namespace {

// Options are keyed by type. Reading one that was never set gives its default (GET, empty user
// agent, empty content), and setting the same type again replaces it. Copies are independent,
// set_options overlays another set, and clear_option removes one type.
TEST(OptionSet, SetReplaceCopyClear)
{
    urdl::option_set set;
    EXPECT_EQ(set.get_option<urdl::http::request_method>().value(), "GET");
    EXPECT_EQ(set.get_option<urdl::http::user_agent>().value(), "");
    EXPECT_EQ(set.get_option<urdl::http::request_content>().value(), "");

    set.set_option(urdl::http::user_agent("first"));
    set.set_option(urdl::http::max_redirects(5));
    set.set_option(urdl::http::user_agent("second"));
    // Three calls but only two option types, so two entries.
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.get_option<urdl::http::user_agent>().value(), "second");
    EXPECT_EQ(set.get_option<urdl::http::max_redirects>().value(), 5u);

    urdl::option_set copy(set);
    copy.set_option(urdl::http::user_agent("changed"));
    // Changing the copy leaves the original's value alone.
    EXPECT_EQ(set.get_option<urdl::http::user_agent>().value(), "second");

    urdl::option_set other;
    other.set_option(urdl::http::request_content("body"));
    other.set_option(urdl::http::user_agent("merged"));
    set.set_options(other);
    // The merge overwrites user_agent, adds request_content and keeps max_redirects: 2 entries
    // plus 1 new one gives 3.
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(set.get_option<urdl::http::user_agent>().value(), "merged");
    EXPECT_EQ(set.get_option<urdl::http::request_content>().value(), "body");

    set.clear_option<urdl::http::max_redirects>();
    EXPECT_EQ(set.size(), 2u);
    // Clearing a type that is no longer there is a no-op and leaves the other options in place.
    set.clear_option<urdl::http::max_redirects>();
    EXPECT_EQ(set.get_option<urdl::http::request_content>().value(), "body");

    // Assignment drops the copy's earlier "changed" agent in favour of the merged set.
    copy = set;
    EXPECT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy.get_option<urdl::http::user_agent>().value(), "merged");
}

TEST(HttpCategory, NamesMessagesAndConditions)
{
    // The category is a single object: each call returns the same address.
    const std::error_category& cat = urdl::http::error_category();
    EXPECT_STREQ(cat.name(), "HTTP");
    EXPECT_EQ(&cat, &urdl::http::error_category());
    // Codes 1 and 2 are the reader's own parse failures. Any code without a text, inside or
    // outside the status range, gives the unknown message.
    const std::pair<int, const char*> messages[] = {
        {1, "Malformed status line"}, {2, "Malformed response headers"}, {100, "Continue"},
        {200, "OK"}, {201, "Created"}, {204, "No content"}, {302, "Found"}, {307, "Temporary redirect"},
        {401, "Unauthorized"}, {404, "Not found"}, {409, "Conflict"}, {417, "Expectation failed"},
        {500, "Internal server error"}, {504, "Gateway time-out"}, {505, "HTTP version not supported"},
        {0, "Unknown HTTP error"}, {306, "Unknown HTTP error"}, {600, "Unknown HTTP error"},
    };
    for (const auto& m : messages)
        EXPECT_EQ(cat.message(m.first), m.second) << m.first;
    // 404 maps to the generic no-such-file condition, and 401 and 403 map to permission denied, so
    // callers can test for them without knowing HTTP. Other codes stay in this category with their
    // own number, as 500 does.
    EXPECT_EQ(cat.default_error_condition(404), std::errc::no_such_file_or_directory);
    EXPECT_EQ(cat.default_error_condition(404).value(), 2);
    EXPECT_EQ(cat.default_error_condition(401), std::errc::permission_denied);
    EXPECT_EQ(cat.default_error_condition(403), std::errc::permission_denied);
    EXPECT_EQ(&cat.default_error_condition(500).category(), &cat);
    EXPECT_EQ(cat.default_error_condition(500).value(), 500);
}

TEST(Url, ParseTable)
{
    struct Case {
        const char* text;
        const char* protocol;
        const char* userInfo;
        const char* host;
        uint16_t port;
        const char* path;
        const char* query;
        const char* fragment;
        bool ipv6;
    };
    // The scheme is lower-cased while the host keeps its case. The port defaults by scheme (80,
    // 21, otherwise 0) unless one is given. The path is percent-decoded and becomes / when absent,
    // and an IPv6 host is stored without brackets and flagged.
    const Case cases[] = {
        {"HTTP://Example.COM", "http", "", "Example.COM", 80, "/", "", "", false},
        {"https://u:p@h.example:8443/a%20b/c?x=1&y=2#frag", "https", "u:p", "h.example", 8443, "/a b/c",
         "x=1&y=2", "frag", false},
        {"http://[::1]:8080/p?q#f", "http", "", "::1", 8080, "/p", "q", "f", true},
        {"ftp://files.example", "ftp", "", "files.example", 21, "/", "", "", false},
        {"gopher://h", "gopher", "", "h", 0, "/", "", "", false},
        {"file:///tmp/x%41", "file", "", "", 0, "/tmp/xA", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::error_code ec;
        const urdl::url u = urdl::url::from_string(c.text, ec);
        ASSERT_FALSE(ec);
        EXPECT_EQ(u.protocol(), c.protocol);
        EXPECT_EQ(u.user_info(), c.userInfo);
        EXPECT_EQ(u.host(), c.host);
        EXPECT_EQ(u.port(), c.port);
        EXPECT_EQ(u.path(), c.path);
        EXPECT_EQ(u.query(), c.query);
        EXPECT_EQ(u.fragment(), c.fragment);
        EXPECT_EQ(u.ipv6_host(), c.ipv6);
    }
    // Each entry is rejected: an empty or non-numeric port, a short or non-hex escape, a raw
    // space, a single slash after the scheme, no scheme, an unclosed bracket, or text after a
    // closing bracket. The error-code form returns an empty url with invalid_argument; the other
    // form throws.
    for (const char* bad : {"http://h:/x", "http://h:8a/x", "http://h/x%4", "http://h/x%zz", "http://h/a b",
                            "http:/h", "nothing", "http://[::1/x", "http://[::1]x/"}) {
        SCOPED_TRACE(bad);
        std::error_code ec;
        EXPECT_EQ(urdl::url::from_string(bad, ec), urdl::url());
        EXPECT_EQ(ec, std::errc::invalid_argument);
        EXPECT_THROW(urdl::url::from_string(bad), std::system_error);
    }
    const urdl::url v6("http://[::1]:8080/p?q#f");
    // Writing the url back puts the brackets around the IPv6 host again. A component mask writes
    // only the chosen parts.
    EXPECT_EQ(v6.to_string(), "http://[::1]:8080/p?q#f");
    EXPECT_EQ(v6.to_string(urdl::url::host_component | urdl::url::port_component), "[::1]:8080");
    // Equality sees the lower-cased scheme, so HTTP and http agree, while the case of the host
    // still counts.
    EXPECT_EQ(urdl::url("http://a/b"), urdl::url("HTTP://a/b"));
    EXPECT_NE(urdl::url("http://a/b"), urdl::url("http://A/b"));
    EXPECT_TRUE(urdl::url("http://a/b") < urdl::url("https://a/b"));
}

// Decoding stops at the first bad escape: it returns false with the text decoded so far left in
// out, so /ab%4 leaves /ab. A double quote is refused outright.
TEST(Url, UnescapePath)
{
    std::string out;
    EXPECT_TRUE(urdl::url::unescape_path("/%41%6a~", out));
    EXPECT_EQ(out, "/Aj~");
    EXPECT_FALSE(urdl::url::unescape_path("/ab%4", out));
    EXPECT_EQ(out, "/ab");
    EXPECT_FALSE(urdl::url::unescape_path("/%g1", out));
    EXPECT_FALSE(urdl::url::unescape_path("/a\"b", out));
}

TEST(ResponseParsers, StatusLineAndHeaders)
{
    int major = 0, minor = 0, status = 0;
    std::string reason;
    // A status line needs the CRLF ending, HTTP/ with major.minor, single spaces and a non-empty
    // printable reason. Each bad entry breaks one of these.
    EXPECT_TRUE(urdl::detail::parse_status_line("HTTP/1.1 200 OK\r\n", major, minor, status, reason));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reason, "OK");
    for (const char* bad : {"HTTP/1.1 200 OK\n", "HTTP/1 200 OK\r\n", "HTTP/1.1  200 OK\r\n", "HTTX/1.1 200 OK\r\n",
                            "HTTP/1.1 200 O\x01K\r\n", "HTTP/1.1 200\r\n"})
        EXPECT_FALSE(urdl::detail::parse_status_line(bad, major, minor, status, reason)) << bad;

    std::string type, location;
    std::size_t length = 0;
    // Header names match in any case, and a line starting with a blank continues the one before
    // it. Only type, length and location are returned. A block of just CRLF is empty but valid.
    EXPECT_TRUE(urdl::detail::parse_headers("content-type: text/plain\r\nContent-Length: 42\r\n"
                                            "X-Long: a\r\n \t b\r\nLOCATION: http://x/\r\n\r\n",
                                            type, length, location));
    EXPECT_EQ(type, "text/plain");
    EXPECT_EQ(length, 42u);
    EXPECT_EQ(location, "http://x/");
    EXPECT_TRUE(urdl::detail::parse_headers("\r\n", type, length, location));
    // Each of these is refused: no blank after the colon, a blank inside a name, a continuation
    // with nothing to continue, no closing empty line, a control byte in a value, or bytes after
    // the block.
    for (const char* bad : {"Name:value\r\n\r\n", "Na me: v\r\n\r\n", " lead: v\r\n\r\n", "Name: v\r\n",
                            "Name: v\x01\r\n\r\n", "Name: v\r\n\r\nextra"})
        EXPECT_FALSE(urdl::detail::parse_headers(bad, type, length, location)) << bad;
}

// Reads through an istream until end of file. The iterator keeps NUL bytes, which the file test
// relies on.
std::string readAll(urdl::istreambuf& buf)
{
    std::istream in(&buf);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Reader, FileUrl)
{
    // The process id keeps parallel runs apart, and the blank in the name makes the url need an
    // escape.
    const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) / ("urdl reader-" + std::to_string(::getpid()) + ".txt");
    // The length form of the constructor keeps the embedded NUL, so the read must be byte exact.
    const std::string content = std::string(2000, 'f') + std::string("\0end", 4);
    std::ofstream(file, std::ios::binary) << content;
    urdl::istreambuf buf;
    // The first blank in the path is written as %20, which the url decodes back to the real file
    // name on open.
    ASSERT_NE(buf.open(urdl::url("file://" + std::string(file.string()).replace(
                                                  file.string().find(' '), 1, "%20"))),
              nullptr)
        << buf.puberror().message();
    EXPECT_EQ(readAll(buf), content);
    // A file read reports no length, shown as the largest size_t.
    EXPECT_EQ(buf.content_length(), static_cast<std::size_t>(-1));
    EXPECT_NE(buf.close(), nullptr);

    // A failed open returns nullptr and leaves the reason in puberror. A missing file gives
    // no_such_file_or_directory, and an unknown scheme gives operation_not_supported.
    urdl::istreambuf missing;
    EXPECT_EQ(missing.open(urdl::url("file:///no/such/file")), nullptr);
    EXPECT_EQ(missing.puberror(), std::errc::no_such_file_or_directory);
    urdl::istreambuf other;
    EXPECT_EQ(other.open(urdl::url("gopher://127.0.0.1/")), nullptr);
    EXPECT_EQ(other.puberror(), std::errc::operation_not_supported);
    std::filesystem::remove(file);
}

TEST(Reader, HttpAnswers)
{
    WebStandIn server;
    server.on("GET", "/plain", StandInReply::text(200, "hello", "text/plain"));
    // The interim 100 reply is skipped, and the second response is the one read.
    server.on("GET", "/continue",
              StandInReply::rawBytes("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: a/b\r\n\r\nbody"));
    server.on("GET", "/bad-header", StandInReply::rawBytes("HTTP/1.1 200 OK\r\nName:value\r\n\r\nbody"));
    server.on("GET", "/bad-status", StandInReply::rawBytes("HTTP/1.1 two hundred\r\n\r\n"));
    // A 70000-byte header line is refused as malformed headers (code 2).
    server.on("GET", "/huge-head", StandInReply::rawBytes("HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'h') +
                                                          "\r\n\r\n"));
    server.on("GET", "/to-file", StandInReply::redirect(302, "file:///etc/passwd"));
    server.on("GET", "/gone", StandInReply::text(404, "gone"));
    // hop0 to hop6 each redirect to the next, and hop7 answers. Opening hop2 takes five redirects
    // and succeeds; hop0 takes seven and fails with 301.
    for (int i = 0; i < 7; ++i)
        server.on("GET", "/hop" + std::to_string(i), StandInReply::redirect(301, "http://127.0.0.1:" +
                                                                               std::to_string(server.port()) +
                                                                               "/hop" + std::to_string(i + 1)));
    server.on("GET", "/hop7", StandInReply::text(200, "end of hops"));
    const std::string base = server.baseUrl();

    urdl::istreambuf plain;
    urdl::option_set options;
    options.set_option(urdl::http::user_agent("reader-test"));
    plain.set_options(options);
    ASSERT_NE(plain.open(urdl::url(base + "/plain?q=1")), nullptr) << plain.puberror().message();
    EXPECT_EQ(readAll(plain), "hello");
    EXPECT_EQ(plain.content_type(), "text/plain");
    EXPECT_EQ(plain.content_length(), 5u);
    // The last recorded request shows the query kept in the target, the user agent from the
    // options, and a Host header carrying the port.
    const TestSupport::RecordedRequest request = server.requests().back();
    EXPECT_EQ(request.version, 10);
    EXPECT_EQ(request.target, "/plain?q=1");
    EXPECT_EQ(request.header("User-Agent"), "reader-test");
    EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));

    urdl::istreambuf cont;
    ASSERT_NE(cont.open(urdl::url(base + "/continue")), nullptr) << cont.puberror().message();
    EXPECT_EQ(readAll(cont), "body");

    urdl::istreambuf hops;
    ASSERT_NE(hops.open(urdl::url(base + "/hop2")), nullptr) << hops.puberror().message();
    EXPECT_EQ(readAll(hops), "end of hops");

    struct Failure {
        const char* path;
        int code;
    };
    // The error value is the HTTP category code: 1 or 2 for replies that do not parse, otherwise
    // the status that ended the open. That includes the 302 whose target is a file url. The buffer
    // is not left open.
    for (const Failure f : {Failure{"/bad-header", 2}, Failure{"/bad-status", 1}, Failure{"/huge-head", 2},
                            Failure{"/to-file", 302}, Failure{"/gone", 404}, Failure{"/hop0", 301}}) {
        SCOPED_TRACE(f.path);
        urdl::istreambuf buf;
        EXPECT_EQ(buf.open(urdl::url(base + f.path)), nullptr);
        EXPECT_EQ(buf.puberror().value(), f.code);
        EXPECT_STREQ(buf.puberror().category().name(), "HTTP");
        EXPECT_FALSE(buf.is_open());
    }
}

// Both limits are far below the 10 s stalls, so each one must fire.
TEST(Reader, TimeOuts)
{
    WebStandIn server;
    StandInReply late = StandInReply::text(200, "late");
    late.stallBeforeHeader = std::chrono::seconds(10);
    StandInReply slowBody = StandInReply::text(200, "slow body");
    slowBody.stallAfterHeader = std::chrono::seconds(10);
    server.on("GET", "/late", late);
    server.on("GET", "/slow-body", slowBody);

    urdl::istreambuf open;
    // The open timeout covers the wait for the status line and headers.
    open.open_timeout(200);
    EXPECT_EQ(open.open(urdl::url(server.baseUrl() + "/late")), nullptr);
    EXPECT_EQ(open.puberror(), std::errc::timed_out);

    urdl::istreambuf read;
    read.read_timeout(200);
    ASSERT_NE(read.open(urdl::url(server.baseUrl() + "/slow-body")), nullptr);
    // A read timeout surfaces on the first read as a system_error thrown out of sgetc, and
    // puberror still holds timed_out afterwards.
    EXPECT_THROW(read.sgetc(), std::system_error);
    EXPECT_EQ(read.puberror(), std::errc::timed_out);
}

} // namespace
} // namespace tests_Web_test_urdl
