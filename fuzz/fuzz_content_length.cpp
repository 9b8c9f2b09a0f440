// Response header blocks through parseContentLength.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzTarget.h"
#include "Tarvo/REST/DownloadCallback.h"

namespace fuzz_content_length {
TARVO_FUZZ_TARGET(content_length)
{
    // The whole input is one header block, NUL bytes included; the parsed length is discarded, so
    // only a crash or hang fails.
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)Ridodu::Util::parseContentLength(text);
    return 0;
}
} // namespace fuzz_content_length
