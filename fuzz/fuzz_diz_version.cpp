// Feeds arbitrary text through DizVersion::fromString (versions come from the
// devices mapping document and the web service). It must either give a
// version whose text form parses back to the same value, or throw a
// std::bad_cast; nothing else.
#include "FuzzTarget.h"
#include "Tarvo/Device/DizVersion.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <typeinfo>

namespace fuzz_diz_version {
TARVO_FUZZ_TARGET(diz_version)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    DizVersion version;
    try {
        version.fromString(text);
    } catch (const std::bad_cast&) {
        return 0;
    }
    if (DizVersion::parse(version.toString()) != version)
        std::abort();
    return 0;
}
} // namespace fuzz_diz_version
