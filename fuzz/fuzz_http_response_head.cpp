// A reply head as a web server sends it: the status line, then the header
// block, through the reader's two parsers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzTarget.h"
#include "Tarvo/urdl/read_stream.h"

namespace fuzz_http_response_head {
TARVO_FUZZ_TARGET(http_response_head)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t lineEnd = text.find("\r\n");
    const std::string line = lineEnd == std::string::npos ? text : text.substr(0, lineEnd + 2);
    int major = 0, minor = 0, status = 0;
    std::string reason;
    urdl::detail::parse_status_line(line, major, minor, status, reason);
    const std::string block = lineEnd == std::string::npos ? std::string() : text.substr(lineEnd + 2);
    std::string type, location;
    std::size_t length = 0;
    urdl::detail::parse_headers(block, type, length, location);
    return 0;
}
} // namespace fuzz_http_response_head
