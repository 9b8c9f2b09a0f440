// The event-log reader on arbitrary bytes: the first four bytes give the
// area's device address, the rest is the area. It must end, never read
// outside the area and never throw.
#include "FuzzTarget.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/PMEM/PMemEventLogParser.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzz_pmem_event_area {
TARVO_FUZZ_TARGET(pmem_event_area)
{
    Tarvo::setDebugLevel(LOG_ERROR + 1);
    uint32_t areaAddress = 0;
    if (size >= 4) {
        std::memcpy(&areaAddress, data, 4);
        data += 4;
        size -= 4;
    }
    // An exact copy, so that any read past the end is caught.
    std::vector<uint8_t> area(data, data + size);
    boost::property_tree::ptree out;
    Logging::PMemEventLogParser::parseArea(out, areaAddress, area.data(), static_cast<uint32_t>(area.size()), "");
    return 0;
}
} // namespace fuzz_pmem_event_area
