#pragma once

#include <string>
#include <system_error>

namespace Ridodu {

// Every outcome of a web request other than HTTP 200: an HTTP status in the
// "HTTP" category, or a transport failure as a std::errc value in the generic
// category, with the response body where one was read (text requests only).
// Thrown by value, caught by reference.
class RidoduException {
public:
    RidoduException(std::error_code code, std::string body = std::string())
        : mCode(code), mBody(std::move(body)) {}
    virtual ~RidoduException() = default;

    const std::error_code& code() const { return mCode; }
    const std::string& body() const { return mBody; }

private:
    std::error_code mCode;
    std::string mBody;
};

} // namespace Ridodu
