/*
 * Defines the "HTTP" error category for std::error_code. It gives messages for two parse failures
 * and for standard status codes, and maps a few statuses to portable std::errc conditions.
 */
#include "Tarvo/urdl/http.h"

#include <cstring>

namespace urdl {
namespace http {
namespace detail {

const char* error_category_impl::name() const noexcept
{
    return "HTTP";
}

std::string error_category_impl::message(int code) const
{
    switch (code) {
    // Codes 1 and 2 are this category's own parse errors. The other codes are HTTP status codes.
    case 1: return "Malformed status line";
    case 2: return "Malformed response headers";
    case 100: return "Continue";
    case 101: return "Switching protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-authoritative information";
    case 204: return "No content";
    case 205: return "Reset content";
    case 206: return "Partial content";
    case 300: return "Multiple choices";
    case 301: return "Moved permanently";
    case 302: return "Found";
    case 303: return "See other";
    case 304: return "Not modified";
    case 305: return "Use proxy";
    case 307: return "Temporary redirect";
    case 400: return "Bad request";
    case 401: return "Unauthorized";
    case 402: return "Payment required";
    case 403: return "Forbidden";
    case 404: return "Not found";
    case 405: return "Method not allowed";
    case 406: return "Not acceptable";
    case 407: return "Proxy authentication required";
    case 408: return "Request time-out";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length required";
    case 412: return "Precondition failed";
    case 413: return "Request entity too large";
    case 414: return "Request URI too large";
    case 415: return "Unsupported media type";
    case 416: return "Requested range not satisfiable";
    case 417: return "Expectation failed";
    case 500: return "Internal server error";
    case 501: return "Not implemented";
    case 502: return "Bad gateway";
    case 503: return "Service unavailable";
    case 504: return "Gateway time-out";
    case 505: return "HTTP version not supported";
    // Any code not listed, including 306, falls through to this text.
    default: return "Unknown HTTP error";
    }
}

std::error_condition error_category_impl::default_error_condition(int code) const noexcept
{
    // 401 and 403 compare equal to std::errc::permission_denied, and 404 to
    // no_such_file_or_directory.
    switch (code) {
    case 401:
    case 403:
        return std::errc::permission_denied;
    case 404:
        return std::errc::no_such_file_or_directory;
    default:
        // Other codes keep a condition in this category only, so they match no std::errc value.
        return std::error_condition(code, *this);
    }
}

} // namespace detail

const std::error_category& error_category()
{
    // Created once, safely against concurrent first use, and never destroyed.
    static const detail::error_category_impl* instance = new detail::error_category_impl;
    return *instance;
}

bool is_http_category(const std::error_category& category)
{
    // A distinct category object whose name() is "HTTP" also counts. The address test alone would
    // reject it.
    return &category == &error_category() || std::strcmp(category.name(), "HTTP") == 0;
}

} // namespace http
} // namespace urdl
