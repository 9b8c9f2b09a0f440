// Response header blocks through parseContentLength.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Tarvo/REST/DownloadCallback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)Ridodu::Util::parseContentLength(text);
    return 0;
}
