// The heart-rate belt's configuration answer as arbitrary text. Reading it
// either throws the XML parser's error (which the belt logs) or gives a table
// whose every type is a non-empty text; nothing else may escape.
#include "FuzzTarget.h"
#include "Tarvo/Device/Dravik/Brekko/BrekkoDevice.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz_brekko_configuration {
TARVO_FUZZ_TARGET(brekko_configuration)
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
} // namespace fuzz_brekko_configuration
