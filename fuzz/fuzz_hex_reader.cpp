// Hexadecimal text comes from configuration and device descriptions. Bad text
// must end in bad_lexical_cast, and no call may write past its buffer.
#include "FuzzTarget.h"
#include "Tarvo/Common/StringUtils.h"

#include <boost/lexical_cast.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz_hex_reader {
TARVO_FUZZ_TARGET(hex_reader)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const uint32_t capacity = size > 0 ? data[0] % 16 : 0;

    try {
        const uint32_t value = Util::StringToHex(text);
        if (Util::StringToHex(Util::HexToString(value)) != value)
            std::abort();
    } catch (const boost::bad_lexical_cast&) {
    }

    // Exact-size heap buffers let the sanitizer see any write past the end.
    std::vector<uint8_t> bytes(capacity);
    try {
        const int32_t stored = Util::StringToHexBuffer(text, bytes.data(), capacity);
        if (stored < -1 || stored > static_cast<int32_t>(capacity))
            std::abort();
    } catch (const boost::bad_lexical_cast&) {
    }

    const uint32_t touched = Util::asciiStringToHexBuffer(bytes.data(), capacity, text.data(),
                                                          static_cast<uint32_t>(size));
    if (touched > capacity)
        std::abort();

    std::vector<char> chars(capacity);
    const uint32_t written = Util::hexBufferToAsciiString(chars.data(), capacity, data,
                                                          static_cast<uint32_t>(size));
    if (written > capacity || written % 2 != 0)
        std::abort();
    std::vector<uint8_t> back(written / 2);
    Util::asciiStringToHexBuffer(back.data(), static_cast<uint32_t>(back.size()), chars.data(), written);
    if (!back.empty() && std::memcmp(back.data(), data, back.size()) != 0)
        std::abort();

    Util::BufferToHexString(data, static_cast<uint32_t>(size));
    return 0;
}
} // namespace fuzz_hex_reader
