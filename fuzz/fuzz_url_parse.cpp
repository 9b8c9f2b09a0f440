// URL texts from anywhere (redirect locations, configuration) through the
// parser, the path decoder and the printer.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzTarget.h"
#include "Tarvo/urdl/url.h"

namespace fuzz_url_parse {
TARVO_FUZZ_TARGET(url_parse)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::error_code ec;
    const urdl::url u = urdl::url::from_string(text, ec);
    if (ec)
        return 0;
    (void)u.path();
    (void)u.port();
    // A plain URL (protocol, a host name, no user info) that the printer
    // writes must parse again to the same URL. Others cannot always come back:
    // an empty protocol or user info is not printed.
    bool plainHost = !u.host().empty();
    for (char c : u.host())
        plainHost = plainHost && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-');
    std::error_code again;
    const urdl::url v = urdl::url::from_string(u.to_string(), again);
    if (plainHost && !u.protocol().empty() && u.user_info().empty() && !u.ipv6_host() && (again || !(u == v)))
        __builtin_trap();
    return 0;
}
} // namespace fuzz_url_parse
