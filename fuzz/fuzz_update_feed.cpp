// The desktop application's update feed: network input.
#include "FuzzTarget.h"
#include "src/GUI/Zembrin2/UpdateCheck.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_update_feed {
TARVO_FUZZ_TARGET(update_feed)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto entry = Zembrin::readUpdateFeed(text)) {
        // A parsed entry must link to an https page; rfind from position 0 tests only the prefix,
        // so any other page traps.
        if (entry->page.rfind("https://", 0) != 0)
            __builtin_trap();
    }
    // The version parser also gets the whole raw text, whether or not the feed parsed.
    Zembrin::parseVersion(text);
    return 0;
}
} // namespace fuzz_update_feed
