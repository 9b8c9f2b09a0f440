#pragma once

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <string>

namespace Util {

// Clock records as devices report them. Plain values, fields in device order.
struct Date {
    uint16_t year = 0;  // 1400..9999 when converted
    uint8_t month = 0;  // 1..12
    uint8_t day = 0;    // 1..31
};

struct TimeHM {
    uint8_t hour = 0;
    uint8_t minute = 0;
};

struct TimeHMS {
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
};

struct TimeHMMSec {
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint32_t millisecond = 0;  // from the start of the minute: seconds * 1000 + ms
};

// Text written when a device date or time cannot be converted.
constexpr const char* kInvalidDateTimeText = "1980-01-01T00:00:00";

// "%Y-%m-%dT%H:%M:%S"; with `withMilliseconds` and a sub-second part, "." and
// the milliseconds rounded to the nearest (at least three digits). A part that
// rounds up to a whole second is carried into the seconds.
std::string TimeToString(const boost::posix_time::ptime& time, bool withMilliseconds);

// Reads "<date>T<time>": date fields separated by any of ",-./ " (year, month
// as a number or English name, day), time fields by any of "-:,." (hours,
// minutes, seconds, fraction). Throws boost::bad_lexical_cast for a field that
// is not a number (zone designators and offsets included), the calendar's
// std::out_of_range exceptions for a date outside it, and std::out_of_range
// when the time part is missing.
boost::posix_time::ptime StringToTime(const std::string& text);

// Time point of a device date and clock. The date is range-checked as in
// StringToTime (throws); hours and minutes are not, and run into the next day.
boost::posix_time::ptime DeviceTimeToTime(const Date& date, const TimeHM& time);
boost::posix_time::ptime DeviceTimeToTime(const Date& date, const TimeHMS& time);
boost::posix_time::ptime DeviceTimeToTime(const Date& date, const TimeHMMSec& time);

// TimeToString (with milliseconds) of DeviceTimeToTime. On failure `out` is
// kInvalidDateTimeText and the result false.
bool DateTimeToString(std::string& out, const Date& date, const TimeHM& time);
bool DateTimeToString(std::string& out, const Date& date, const TimeHMS& time);
bool DateTimeToString(std::string& out, const Date& date, const TimeHMMSec& time);

// StringToTime split into device records; the sub-second part is dropped (the
// millisecond field is always a multiple of 1000). On failure the outputs are
// 1980-01-01 00:00 (millisecond 0) and the result false.
bool StringToDateTime(const std::string& text, Date& date, TimeHM& time);
bool StringToDateTime(const std::string& text, Date& date, TimeHMS& time);
bool StringToDateTime(const std::string& text, Date& date, TimeHMMSec& time);

// A date text in the form of StringToTime's date part; throws as it does.
Date StringToDeviceDate(const std::string& text);

// Today (local date when `local`, else the UTC date) moved by `months`
// calendar months, as "YYYY-MM-DD". A day missing in the target month becomes
// its last day, and the last day of a month stays the last day.
std::string DateStringByMonth(int32_t months, bool local);

// Days from the first date text to the second; negative when the second is
// earlier. Throws as StringToDeviceDate.
int32_t DateOffset(const std::string& first, const std::string& second);

// "YYYY-MM-DDTHH:MM:SS[.ffffff]" of `local` followed by the offset local - UTC
// as sign, hours and minutes ("+0300", "-0330"). The offset is rounded to the
// nearest minute, so two clock reads a moment apart still give the zone's.
std::string ISO8601ExtendedLocalTime(const boost::posix_time::ptime& local,
                                     const boost::posix_time::ptime& utc);

// Keeps only ASCII letters, digits and '+': "2016-10-12T14:49:45+0300" becomes
// "20161012T144945+0300".
std::string ISO8601NonDashed(const std::string& text);

namespace detail {
// DateStringByMonth for a given today; the clock read is kept out so the
// month arithmetic can be checked on fixed dates.
std::string dateStringByMonthFrom(const boost::gregorian::date& today, int32_t months);
} // namespace detail

} // namespace Util
