// Date-time text comes from devices, stored libraries and server answers. Bad
// text must end in the documented exceptions, never a crash; text that parses
// must survive being written and read again.
#include "FuzzTarget.h"
#include "Tarvo/Common/DateTimeUtils.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

namespace fuzz_string_to_time {
TARVO_FUZZ_TARGET(string_to_time)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    Util::Date date;
    Util::TimeHMMSec hmm;
    Util::TimeHMS hms;
    Util::TimeHM hm;
    const bool parsed = Util::StringToDateTime(text, date, hmm);
    if (!parsed && (date.year != 1980 || date.month != 1 || date.day != 1 || hmm.millisecond != 0))
        std::abort();
    Util::StringToDateTime(text, date, hms);
    Util::StringToDateTime(text, date, hm);

    try {
        const boost::posix_time::ptime time = Util::StringToTime(text);
        const std::string written = Util::TimeToString(time, false);
        // A time of day outside 0..24 h can move the date out of the calendar;
        // only times that stay inside it must read back unchanged.
        try {
            const boost::posix_time::ptime back = Util::StringToTime(written);
            if (back.date() != time.date() || back.time_of_day().total_seconds() !=
                                                  time.time_of_day().total_seconds())
                std::abort();
        } catch (const std::out_of_range&) {
        }
        Util::TimeToString(time, true);
    } catch (const std::exception&) {
    }

    try {
        Util::StringToDeviceDate(text);
    } catch (const std::exception&) {
    }
    std::string out;
    Util::DateTimeToString(out, date, hmm);
    return 0;
}
} // namespace fuzz_string_to_time
