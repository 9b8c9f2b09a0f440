// The desktop application's update feed: network input.
#include "src/GUI/Zembrin2/UpdateCheck.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto entry = Zembrin::readUpdateFeed(text)) {
        if (entry->page.rfind("https://", 0) != 0)
            __builtin_trap();
    }
    Zembrin::parseVersion(text);
    return 0;
}
