// Received HID reports of any size and content: the driver must take only the
// data bytes a report really carries.
#include "FuzzTarget.h"
#include "Tarvo/Vuduzudad/Port/HidReportDriver.h"

#include <cstdlib>

namespace fuzz_hid_report {
TARVO_FUZZ_TARGET(hid_report)
{
    using Vuduzudad::HidReportDriver;
    // The input is a run of reports, each preceded by its size (0..64).
    while (size > 0) {
        const std::size_t reportSize = std::min<std::size_t>(data[0] % (HidReportDriver::kReportSize + 1), size - 1);
        const uint8_t* report = data + 1;
        const std::size_t count = HidReportDriver::carriedDataLength(report, reportSize);
        if (count > HidReportDriver::kMaxReportData || (count > 0 && 2 + count > reportSize))
            std::abort();
        if (reportSize >= 2 && count != std::min<std::size_t>(report[1], reportSize - 2))
            std::abort();
        data += 1 + reportSize;
        size -= 1 + reportSize;
    }
    return 0;
}
} // namespace fuzz_hid_report
