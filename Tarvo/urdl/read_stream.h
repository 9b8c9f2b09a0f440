#pragma once

// A blocking-free reader of "file" and "http" URLs: a small HTTP/1.0 client of
// its own over TCP. It runs on the caller's io_context; istreambuf wraps it
// with open and read time-outs.
//
// Redirects (301, 302) are followed at most kMaxRedirects times and only to
// "http" URLs: a server must not be able to turn a web request into a read of
// a local file. The status line and header block together are capped at
// kMaxResponseHead bytes, so a peer cannot grow the reply buffer without end.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/io_context.hpp>

#include "Tarvo/urdl/option_set.h"
#include "Tarvo/urdl/url.h"

namespace urdl {

constexpr std::size_t kMaxRedirects = 5;
constexpr std::size_t kMaxResponseHead = 64 * 1024;

namespace detail {

// "HTTP/" digits "." digits " " status " " printable reason "\r\n".
bool parse_status_line(const std::string& line, int& major, int& minor, int& status,
                       std::string& reason);

// Header lines, each ended by "\r\n", then an empty line. Continuation lines
// (leading blank or tab) extend the previous value. Names are compared
// ignoring case; Content-Type, Content-Length and Location are picked out.
bool parse_headers(const std::string& block, std::string& content_type,
                   std::size_t& content_length, std::string& location);

} // namespace detail

class read_stream {
public:
    using open_handler = std::function<void(const std::error_code&)>;
    // `eof` is true when the data ended (no bytes, no error).
    using read_handler = std::function<void(const std::error_code&, std::size_t, bool eof)>;

    explicit read_stream(boost::asio::io_context& io);
    ~read_stream();
    read_stream(const read_stream&) = delete;
    read_stream& operator=(const read_stream&) = delete;

    void set_options(const option_set& options) { options_.set_options(options); }
    const option_set& get_options() const { return options_; }

    void async_open(const url& u, open_handler handler);
    void async_read_some(char* buffer, std::size_t size, read_handler handler);
    std::error_code close();
    bool is_open() const;

    std::string content_type() const;
    std::size_t content_length() const;
    std::string headers() const;
    // The URL after redirects.
    const url& location() const { return url_; }

private:
    struct http_stream;
    void open_step(open_handler handler);

    boost::asio::io_context& io_;
    option_set options_;
    url url_;
    std::size_t redirects_ = 0;
    std::unique_ptr<std::ifstream> file_;
    std::shared_ptr<http_stream> http_;
    int in_use_ = 0; // 0 none, 1 file, 2 HTTP
};

} // namespace urdl
