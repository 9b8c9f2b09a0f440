#pragma once

// Request option types and the "HTTP" error category. An HTTP status travels
// inside an std::error_code in this category; the web client recognises the
// category by its name.

#include <cstddef>
#include <string>
#include <system_error>

namespace urdl {
namespace http {

class user_agent {
public:
    user_agent() = default;
    explicit user_agent(std::string v) : value_(std::move(v)) {}
    const std::string& value() const { return value_; }
    void value(const std::string& v) { value_ = v; }

private:
    std::string value_;
};

// Kept for the connection's settings; the transport follows its own bound.
class max_redirects {
public:
    max_redirects() = default;
    explicit max_redirects(std::size_t v) : value_(v) {}
    std::size_t value() const { return value_; }
    void value(std::size_t v) { value_ = v; }

private:
    std::size_t value_ = 0;
};

class request_content_type {
public:
    request_content_type() = default;
    explicit request_content_type(std::string v) : value_(std::move(v)) {}
    const std::string& value() const { return value_; }
    void value(const std::string& v) { value_ = v; }

private:
    std::string value_;
};

// The request body: bytes, not necessarily UTF-8.
class request_content {
public:
    request_content() = default;
    explicit request_content(std::string v) : value_(std::move(v)) {}
    const std::string& value() const { return value_; }
    void value(const std::string& v) { value_ = v; }

private:
    std::string value_;
};

class request_method {
public:
    request_method() = default;
    explicit request_method(std::string v) : value_(std::move(v)) {}
    const std::string& value() const { return value_; }
    void value(const std::string& v) { value_ = v; }

private:
    std::string value_ = "GET";
};

// Codes 1 and 2 are the read stream's own parse failures; the rest are
// HTTP statuses.
namespace errc {
enum errc_t {
    malformed_status_line = 1,
    malformed_response_headers = 2,
    continue_request = 100,
    ok = 200,
    created = 201,
    accepted = 202,
    no_content = 204,
    moved_permanently = 301,
    found = 302,
    bad_request = 400,
    unauthorized = 401,
    forbidden = 403,
    not_found = 404,
    conflict = 409,
    internal_server_error = 500,
    bad_gateway = 502,
    service_unavailable = 503,
    gateway_timeout = 504,
};
} // namespace errc

namespace detail {
class error_category_impl : public std::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int code) const override;
    std::error_condition default_error_condition(int code) const noexcept override;
};
} // namespace detail

const std::error_category& error_category();

inline std::error_code make_error_code(errc::errc_t e)
{
    return std::error_code(static_cast<int>(e), error_category());
}

// True for a code of the "HTTP" category, recognised by identity or by name.
bool is_http_category(const std::error_category& category);

} // namespace http
} // namespace urdl
