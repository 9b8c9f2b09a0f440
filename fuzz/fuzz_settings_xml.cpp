// The settings file reader: users edit "Settings.xml" by hand. Whatever it
// reads must write out again, and the written text must read back to the
// same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/GUI/Zembrin2/Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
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
