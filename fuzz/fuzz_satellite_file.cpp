// Feeds arbitrary bytes as a downloaded satellite prediction file and as a
// device's age record. A date is accepted only from at least ten bytes and
// only when it is a calendar date; the device image is always the length
// prefix followed by the file; nothing throws.
#include "FuzzTarget.h"
#include "Tarvo/SyncService/SatelliteFile.h"

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <vector>

namespace fuzz_satellite_file {
TARVO_FUZZ_TARGET(satellite_file)
{
    using namespace Tarvo::SatelliteFile;
    boost::gregorian::date date;
    if (readFileDate(data, size, date)) {
        if (size < kMinFileBytes || date.is_special())
            std::abort();
        if (date.year() != ((unsigned(data[6]) << 8) | data[7]) || date.month() != data[8] || date.day() != data[9])
            std::abort();
    }
    if (size >= kAgeRecordBytes && readAgeDate(data, date)) {
        if (data[0] == 0 || date.is_special())
            std::abort();
    }
    const std::vector<uint8_t> file(data, data + size);
    const std::vector<uint8_t> image = deviceImage(file);
    if (image.size() != size + 4)
        std::abort();
    const uint32_t length = uint32_t(image[0]) | (uint32_t(image[1]) << 8) | (uint32_t(image[2]) << 16) |
                            (uint32_t(image[3]) << 24);
    if (length != size || !std::equal(file.begin(), file.end(), image.begin() + 4))
        std::abort();
    return 0;
}
} // namespace fuzz_satellite_file
