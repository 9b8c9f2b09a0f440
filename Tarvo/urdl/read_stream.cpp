/*
 * Opens a URL and reads its bytes asynchronously on the caller's io_context. A "file" URL is
 * served by an ifstream, read synchronously, with each result posted to the context. An "http" URL
 * is served by an http_stream, which resolves, connects, writes an HTTP/1.0 request and reads the
 * response head before the open handler runs, then serves body bytes. open_step repeats for each
 * redirect with a new http_stream, and in_use_ selects which source answers reads and header
 * queries. Results reach handlers through the io_context, so the caller must run it.
 */
#include "Tarvo/urdl/read_stream.h"

#include <cctype>
#include <cstring>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "Tarvo/urdl/http.h"

namespace urdl {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace detail {

namespace {

// Token characters for a header name are printable ASCII other than the listed separators; the
// range check also keeps 0 away from strchr, which would otherwise match the string's terminator.
bool isToken(unsigned char c)
{
    if (c < 33 || c > 126)
        return false;
    return std::strchr("()<>@,;:\\\"/[]?={} \t", c) == nullptr;
}

// Case-insensitive ASCII comparison of a string with a C string; strings of different lengths
// never match.
bool iequals(const std::string& a, const char* b)
{
    const std::size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

// Example: "HTTP/1.1 404 Not Found\r\n" gives major 1, minor 1, status 404 and reason "Not Found".
// The line must end in exactly one "\r\n" with nothing after it, and the reason may be empty.
bool parse_status_line(const std::string& line, int& major, int& minor, int& status,
                       std::string& reason)
{
    std::size_t i = 0;
    const std::size_t n = line.size();
    if (line.compare(0, 5, "HTTP/") != 0)
        return false;
    i = 5;
    // Reads one run of digits and fails when there is none; the value stops growing once it
    // reaches 100000, so long runs cannot overflow int but are still consumed.
    auto digits = [&](int& value) {
        const std::size_t start = i;
        long v = 0;
        while (i < n && std::isdigit(static_cast<unsigned char>(line[i]))) {
            if (v < 100000)
                v = v * 10 + (line[i] - '0');
            ++i;
        }
        value = static_cast<int>(v);
        return i > start;
    };
    if (!digits(major) || i >= n || line[i] != '.')
        return false;
    ++i;
    if (!digits(minor) || i >= n || line[i] != ' ')
        return false;
    ++i;
    if (!digits(status) || i >= n || line[i] != ' ')
        return false;
    ++i;
    const std::size_t start = i;
    while (i < n && static_cast<unsigned char>(line[i]) >= 32 && static_cast<unsigned char>(line[i]) <= 126)
        ++i;
    reason = line.substr(start, i - start);
    return i + 2 == n && line[i] == '\r' && line[i + 1] == '\n';
}

// The block starts right after the status line and ends with the empty line, for example
// "Content-Length: 12\r\n\r\n"; a block of just "\r\n" means no headers. Any byte after the empty
// line fails the parse.
bool parse_headers(const std::string& block, std::string& content_type,
                   std::size_t& content_length, std::string& location)
{
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t i = 0;
    const std::size_t n = block.size();
    for (;;) {
        if (i + 1 < n && block[i] == '\r' && block[i + 1] == '\n') {
            i += 2;
            break; // end of block
        }
        if (i >= n)
            return false;
        const unsigned char first = static_cast<unsigned char>(block[i]);
        // A continuation's leading blanks and tabs are dropped and the rest is appended to the
        // previous value with no separator: "X: a\r\n  b\r\n" gives "ab". A continuation before
        // any header fails.
        if (first == ' ' || first == '\t') {
            if (headers.empty())
                return false;
            while (i < n && (block[i] == ' ' || block[i] == '\t'))
                ++i;
            std::string& value = headers.back().second;
            while (i < n && block[i] != '\r') {
                const unsigned char c = static_cast<unsigned char>(block[i]);
                // Control bytes, tab included, and DEL fail the parse; bytes above 127 are kept.
                if (c < 32 || c == 127)
                    return false;
                value.push_back(static_cast<char>(c));
                ++i;
            }
        } else {
            const std::size_t start = i;
            while (i < n && isToken(static_cast<unsigned char>(block[i])))
                ++i;
            // The name must be followed by exactly ":" and one space.
            if (i == start || i + 1 >= n || block[i] != ':' || block[i + 1] != ' ')
                return false;
            std::string name = block.substr(start, i - start);
            i += 2;
            std::string value;
            while (i < n && block[i] != '\r') {
                const unsigned char c = static_cast<unsigned char>(block[i]);
                if (c < 32 || c == 127)
                    return false;
                value.push_back(static_cast<char>(c));
                ++i;
            }
            headers.emplace_back(std::move(name), std::move(value));
        }
        if (i + 1 >= n || block[i] != '\r' || block[i + 1] != '\n')
            return false;
        i += 2;
    }
    if (i != n)
        return false;
    // Headers are scanned in order, so for a repeated name the last value wins; headers that are
    // absent leave their outputs as they were.
    for (const auto& h : headers) {
        if (iequals(h.first, "Content-Type")) {
            content_type = h.second;
        } else if (iequals(h.first, "Content-Length")) {
            std::size_t v = 0;
            // Only the leading digits count: "12abc" gives 12 and an empty value gives 0.
            for (char c : h.second) {
                if (!std::isdigit(static_cast<unsigned char>(c)))
                    break;
                // Rejects a value once v * 10 + 9 could exceed size_t.
                if (v > (static_cast<std::size_t>(-1) - 9) / 10)
                    return false;
                v = v * 10 + static_cast<std::size_t>(c - '0');
            }
            content_length = v;
        } else if (iequals(h.first, "Location")) {
            location = h.second;
        }
    }
    return true;
}

} // namespace detail

namespace {

// Maps Boost.Asio errors to std::error_code. A cancelled operation becomes operation_canceled,
// which istreambuf reports as a time-out; system and generic codes keep their value in the generic
// category; anything else becomes io_error.
std::error_code toStd(const boost::system::error_code& ec)
{
    if (!ec)
        return {};
    if (ec == asio::error::operation_aborted)
        return std::make_error_code(std::errc::operation_canceled);
    if (ec == asio::error::already_open)
        return std::make_error_code(std::errc::already_connected);
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return std::error_code(ec.value(), std::generic_category());
    return std::make_error_code(std::errc::io_error);
}

} // namespace

// Every asynchronous step captures a shared_ptr to the stream, so it stays alive until its last
// handler has run, even after read_stream has dropped it.
struct read_stream::http_stream : std::enable_shared_from_this<http_stream> {
    explicit http_stream(asio::io_context& io) : resolver(io), socket(io) {}

    tcp::resolver resolver;
    tcp::socket socket;
    // request must outlive async_write, which reads it in place; reply holds bytes read past the
    // head.
    std::string request;
    std::string reply;
    std::string content_type;
    std::size_t content_length = 0;
    std::string headers;
    std::string location;
    int status = 0;

    void open(const url& u, const option_set& options, open_handler handler)
    {
        if (socket.is_open()) {
            handler(std::make_error_code(std::errc::already_connected));
            return;
        }
        const std::string method = options.get_option<http::request_method>().value();
        const std::string content = options.get_option<http::request_content>().value();
        const std::string contentType = options.get_option<http::request_content_type>().value();
        const std::string agent = options.get_option<http::user_agent>().value();
        request = method + " " + u.to_string(url::path_component | url::query_component) +
                  " HTTP/1.0\r\n";
        request += "Host: " + u.to_string(url::host_component | url::port_component) + "\r\n";
        request += "Accept: */*\r\n";
        // Content-Length and Content-Type are sent only with a nonempty body.
        if (!content.empty()) {
            request += "Content-Length: " + std::to_string(content.size()) + "\r\n";
            if (!contentType.empty())
                request += "Content-Type: " + contentType + "\r\n";
        }
        if (!agent.empty())
            request += "User-Agent: " + agent + "\r\n";
        request += "Connection: close\r\n\r\n";
        request += content;

        auto self = shared_from_this();
        // The port is passed as a number, so numeric_service skips the service-name lookup.
        resolver.async_resolve(
            u.host(), std::to_string(u.port()), tcp::resolver::numeric_service,
            [self, handler](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                if (ec) {
                    handler(toStd(ec));
                    return;
                }
                // async_connect tries each resolved endpoint in turn.
                asio::async_connect(self->socket, results,
                    [self, handler](const boost::system::error_code& ec2, const tcp::endpoint&) {
                        if (ec2) {
                            boost::system::error_code ignored;
                            self->socket.close(ignored);
                            handler(toStd(ec2));
                            return;
                        }
                        boost::system::error_code ignored;
                        // A failure to disable Nagle's algorithm is ignored.
                        self->socket.set_option(tcp::no_delay(true), ignored);
                        asio::async_write(self->socket, asio::buffer(self->request),
                            [self, handler](const boost::system::error_code& ec3, std::size_t) {
                                if (ec3) {
                                    handler(toStd(ec3));
                                    return;
                                }
                                self->read_head(handler);
                            });
                    });
            });
    }

    void read_head(open_handler handler)
    {
        auto self = shared_from_this();
        // The dynamic buffer cannot grow past kMaxResponseHead, so a head that does not end within
        // 65536 bytes fails with not_found.
        asio::async_read_until(socket, asio::dynamic_buffer(reply, kMaxResponseHead), "\r\n\r\n",
            [self, handler](const boost::system::error_code& ec, std::size_t n) {
                if (ec) {
                    // A head that outgrows the cap cannot be a well-formed reply.
                    if (ec == asio::error::not_found) {
                        handler(http::make_error_code(http::errc::malformed_response_headers));
                        return;
                    }
                    // The connection closed before the blank line that ends the head.
                    if (ec == asio::error::eof) {
                        handler(http::make_error_code(http::errc::malformed_status_line));
                        return;
                    }
                    handler(toStd(ec));
                    return;
                }
                // n runs through the "\r\n\r\n"; any body bytes read along with the head stay in
                // reply for read_some.
                const std::string head = self->reply.substr(0, n);
                self->reply.erase(0, n);
                // The find always succeeds because head ends in "\r\n\r\n".
                const std::size_t lineEnd = head.find("\r\n") + 2;
                int major = 0, minor = 0;
                std::string reason;
                if (!detail::parse_status_line(head.substr(0, lineEnd), major, minor, self->status, reason)) {
                    handler(http::make_error_code(http::errc::malformed_status_line));
                    return;
                }
                // A 100 Continue head is dropped and the next head is read in its place.
                if (self->status == 100) {
                    self->read_head(handler);
                    return;
                }
                self->headers = head.substr(lineEnd);
                if (!detail::parse_headers(self->headers, self->content_type, self->content_length,
                                           self->location)) {
                    handler(http::make_error_code(http::errc::malformed_response_headers));
                    return;
                }
                // Only 200 opens successfully; every other status, 201 and 204 included, reaches
                // the handler as an error of the HTTP category whose value is the status.
                if (self->status == 200)
                    handler({});
                else
                    handler(std::error_code(self->status, http::error_category()));
            });
    }

    void read_some(char* buffer, std::size_t size, read_handler handler)
    {
        // Bytes left over from the head are served before the socket is read; the handler is
        // posted so it does not run inside this call.
        if (!reply.empty()) {
            const std::size_t n = std::min(size, reply.size());
            std::memcpy(buffer, reply.data(), n);
            reply.erase(0, n);
            asio::post(socket.get_executor(), [handler, n] { handler({}, n, false); });
            return;
        }
        auto self = shared_from_this();
        socket.async_read_some(asio::buffer(buffer, size),
            [self, handler](const boost::system::error_code& ec, std::size_t n) {
                // A closed connection is the normal end of an HTTP/1.0 body, so it is reported as
                // end of data rather than as an error.
                if (ec == asio::error::eof || ec == asio::error::shut_down)
                    handler({}, 0, true);
                else
                    handler(toStd(ec), n, false);
            });
    }

    std::error_code close()
    {
        boost::system::error_code ec;
        // Cancelling the resolver ends a lookup that is still pending.
        resolver.cancel();
        if (socket.is_open()) {
            socket.shutdown(tcp::socket::shutdown_both, ec);
            // A shutdown error is discarded; only the result of close is returned.
            ec.clear();
            socket.close(ec);
        }
        return toStd(ec);
    }
};

read_stream::read_stream(asio::io_context& io) : io_(io) {}

read_stream::~read_stream()
{
    close();
}

void read_stream::async_open(const url& u, open_handler handler)
{
    url_ = u;
    // The redirect count starts over for each new open.
    redirects_ = 0;
    open_step(std::move(handler));
}

void read_stream::open_step(open_handler handler)
{
    // A file is opened synchronously from the unescaped path; the result is still posted, so the
    // handler runs from the io_context as it does for HTTP.
    if (url_.protocol() == "file") {
        file_ = std::make_unique<std::ifstream>(url_.path(), std::ios::binary);
        std::error_code ec;
        if (!*file_) {
            file_.reset();
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
        } else {
            in_use_ = 1;
        }
        asio::post(io_, [handler, ec] { handler(ec); });
        return;
    }
    // Any other protocol, https included, is refused.
    if (url_.protocol() != "http") {
        asio::post(io_, [handler] { handler(std::make_error_code(std::errc::operation_not_supported)); });
        return;
    }
    // Each step gets a fresh http_stream; assigning it releases read_stream's hold on the previous
    // one.
    http_ = std::make_shared<http_stream>(io_);
    in_use_ = 2;
    std::shared_ptr<http_stream> stream = http_;
    // The handler uses this, so read_stream must stay alive until the handler runs.
    stream->open(url_, options_, [this, stream, handler](const std::error_code& ec) {
        // Example: with kMaxRedirects at 5, the redirect count goes from 0 to 5 over five followed
        // redirects, and a sixth 301 or 302 is handed to the caller as the error.
        if (ec && http::is_http_category(ec.category()) && (ec.value() == 301 || ec.value() == 302)) {
            std::error_code parseError;
            const url next = url::from_string(stream->location, parseError);
            stream->close();
            if (parseError) {
                handler(parseError);
                return;
            }
            // Only plain HTTP, and only a bounded number of times: a server
            // may neither loop the reader nor point it at a local file.
            if (redirects_ >= kMaxRedirects || next.protocol() != "http") {
                handler(ec);
                return;
            }
            ++redirects_;
            url_ = next;
            open_step(handler);
            return;
        }
        if (ec) {
            stream->close();
            // A failed stream resets in_use_ only if it is still the current one.
            if (http_ == stream)
                in_use_ = 0;
        }
        handler(ec);
    });
}

void read_stream::async_read_some(char* buffer, std::size_t size, read_handler handler)
{
    // The file is read synchronously. A short final read still reports eof false, and the next
    // read, which returns 0 bytes, reports eof true.
    if (in_use_ == 1 && file_) {
        file_->read(buffer, static_cast<std::streamsize>(size));
        const std::size_t n = static_cast<std::size_t>(file_->gcount());
        const bool eof = n == 0;
        asio::post(io_, [handler, n, eof] { handler({}, n, eof); });
        return;
    }
    if (in_use_ == 2 && http_) {
        http_->read_some(buffer, size, std::move(handler));
        return;
    }
    // With nothing open, every read fails with operation_not_supported.
    asio::post(io_, [handler] { handler(std::make_error_code(std::errc::operation_not_supported), 0, false); });
}

std::error_code read_stream::close()
{
    std::error_code ec;
    if (in_use_ == 1)
        file_.reset();
    else if (in_use_ == 2 && http_)
        ec = http_->close();
    // in_use_ is cleared even when closing the socket fails.
    in_use_ = 0;
    return ec;
}

bool read_stream::is_open() const
{
    if (in_use_ == 1)
        return file_ != nullptr;
    // HTTP counts as open only while its socket is, so a time-out that closes the socket makes
    // is_open false.
    if (in_use_ == 2)
        return http_ && http_->socket.is_open();
    return false;
}

std::string read_stream::content_type() const
{
    return in_use_ == 2 && http_ ? http_->content_type : std::string();
}

std::size_t read_stream::content_length() const
{
    // Outside HTTP the length is the largest size_t; for HTTP without a Content-Length header it
    // is 0.
    return in_use_ == 2 && http_ ? http_->content_length : static_cast<std::size_t>(-1);
}

std::string read_stream::headers() const
{
    return in_use_ == 2 && http_ ? http_->headers : std::string();
}

} // namespace urdl
