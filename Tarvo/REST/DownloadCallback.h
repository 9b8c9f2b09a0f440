#pragma once

#include <cstdint>
#include <string>

namespace Ridodu {

namespace Util {
// The length from a block of response headers: the first line that begins
// with "Content-Length:" (any case) gives the decimal number after its first
// ": "; 0 when there is no such line, or it has no ": ", or no number.
uint32_t parseContentLength(const std::string& headers);
} // namespace Util

// Receives the body of one download chunk by chunk, on the thread that runs
// the download. The transport calls only dataReceived and dataCompleted.
class DownloadCallback {
public:
    virtual ~DownloadCallback() = default;
    virtual void setContentLength(uint32_t) {}
    virtual void headersReceived(const std::string& headers)
    {
        setContentLength(Util::parseContentLength(headers));
    }
    virtual void dataReceived(const unsigned char* bytes, uint32_t count) = 0;
    // The body ended (the stream reached its end, whatever the status).
    virtual void dataCompleted() = 0;
};

} // namespace Ridodu
