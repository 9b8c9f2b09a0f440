// The settings file reader: users edit "Settings.xml" by hand. Whatever it
// reads must write out again, and the written text must read back to the
// same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzTarget.h"
#include "src/GUI/Zembrin2/Settings.h"

namespace fuzz_settings_xml {
TARVO_FUZZ_TARGET(settings_xml)
{
    const auto now = [] { return Zembrin::SystemTime(std::chrono::seconds(1714555800)); };
    const auto quiet = [](const std::string&) {};
    Zembrin::Settings first("/nonexistent/Settings.xml", quiet, now);
    first.deserializeText(std::string(reinterpret_cast<const char*>(data), size));
    first.getUserForDevice("1234");
    const std::string text = first.serializeText();

    Zembrin::Settings second("/nonexistent/Settings.xml", quiet, now);
    second.deserializeText(text);
    if (second.serializeText() != text)
        std::abort();
    return 0;
}
} // namespace fuzz_settings_xml
