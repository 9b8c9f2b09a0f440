// Device name fields are one-byte text of any content. Conversion must never
// read past the text, and device bytes must survive a trip through UTF-8.
#include "FuzzTarget.h"
#include "Tarvo/Common/StringUtils.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz_iso8859 {
TARVO_FUZZ_TARGET(iso8859)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Util::ConvertToISO8859(text);

    std::string expected;
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b == 0)
            break;
        if ((b >= 32 && b <= 122) || b >= 128)
            expected += c;
    }
    if (Util::ConvertToISO8859(Util::ConvertFromISO8859(text)) != expected)
        std::abort();
    Util::convertUnicodeEscapes(text);
    return 0;
}
} // namespace fuzz_iso8859
