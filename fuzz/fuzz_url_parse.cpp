// URL texts from anywhere (redirect locations, configuration) through the
// parser, the path decoder and the printer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Tarvo/urdl/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::error_code ec;
    const urdl::url u = urdl::url::from_string(text, ec);
    if (ec)
        return 0;
    (void)u.path();
    (void)u.port();
    // What the printer writes must parse again to the same URL.
    std::error_code again;
    const urdl::url v = urdl::url::from_string(u.to_string(), again);
    if (!again && !(u == v) && !u.ipv6_host() && !u.host().empty() && u.user_info().empty())
        __builtin_trap();
    return 0;
}
