// The heart-rate belt's configuration answer as arbitrary text. Reading it
// either throws the XML parser's error (which the belt logs) or gives a table
// whose every type is a non-empty text; nothing else may escape.
#include "Tarvo/Device/Dravik/Brekko/BrekkoDevice.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string answer(reinterpret_cast<const char*>(data), size);
    try {
        for (const auto& entry : BrekkoDevice::parseMemorySizes(answer))
            if (entry.first.empty())
                std::abort();
    } catch (const boost::property_tree::xml_parser::xml_parser_error&) {
    }
    return 0;
}
