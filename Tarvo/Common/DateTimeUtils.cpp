#include "Tarvo/Common/DateTimeUtils.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/date_time/time_parsing.hpp>
#include <boost/lexical_cast.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>
#include <vector>

namespace Util {

namespace bg = boost::gregorian;
namespace bpt = boost::posix_time;

namespace {

int64_t microsecondsOf(const bpt::time_duration& duration)
{
    return duration.fractional_seconds() * 1000000 / bpt::time_duration::ticks_per_second();
}

// "%Y-%m-%dT%H:%M:%S" without the sub-second part.
std::string wholeSeconds(const bpt::ptime& time)
{
    const bg::date::ymd_type ymd = time.date().year_month_day();
    const bpt::time_duration tod = time.time_of_day();
    const unsigned year = ymd.year;
    const long hours = tod.hours();
    // Logs write this text for every sample: the digits are placed directly
    // unless a field could be wider than its place.
    if (year <= 9999 && hours >= 0 && hours <= 99) {
        char text[20];
        const auto put = [&text](int at, unsigned value, int width) {
            for (int i = width - 1; i >= 0; --i, value /= 10)
                text[at + i] = static_cast<char>('0' + value % 10);
        };
        put(0, year, 4);
        text[4] = '-';
        put(5, static_cast<unsigned>(ymd.month), 2);
        text[7] = '-';
        put(8, static_cast<unsigned>(ymd.day), 2);
        text[10] = 'T';
        put(11, static_cast<unsigned>(hours), 2);
        text[13] = ':';
        put(14, static_cast<unsigned>(tod.minutes()), 2);
        text[16] = ':';
        put(17, static_cast<unsigned>(tod.seconds()), 2);
        return std::string(text, sizeof text - 1);
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02ld:%02ld:%02ld",
                  static_cast<unsigned>(ymd.year), static_cast<unsigned>(ymd.month),
                  static_cast<unsigned>(ymd.day), static_cast<long>(tod.hours()),
                  static_cast<long>(tod.minutes()), static_cast<long>(tod.seconds()));
    return text;
}

// The parser reads a fourth time field as the fraction and ignores any after
// it, so a negative UTC offset ("14:49:45-02:00" or "-0200") would pass as a
// fraction of a second. Offsets are not part of this format: refuse them as
// the parser refuses "Z" and "+02:00".
void rejectTrailingTimeFields(const std::string& text)
{
    const std::string::size_type t = text.find('T');
    if (t == std::string::npos)
        return;
    const std::string tod = text.substr(t + 1);
    int fields = 0;
    char separatorBefore = 0;
    char lastSeparator = 0;
    bool inField = false;
    for (std::size_t i = 0; i < tod.size(); ++i) {
        const char c = tod[i];
        const bool isSeparator = c == '-' || c == ':' || c == ',' || c == '.';
        if (isSeparator) {
            inField = false;
            // A leading '-' marks a negative duration, not a separator.
            if (i > 0)
                lastSeparator = c;
        } else if (!inField) {
            inField = true;
            ++fields;
            if (fields == 4)
                separatorBefore = lastSeparator;
        }
    }
    if (fields > 4 || (fields == 4 && separatorBefore == '-'))
        throw boost::bad_lexical_cast(typeid(std::string), typeid(bpt::time_duration));
}

// Boost's date and time readers hand each field to lexical_cast, whose
// unsigned reader in this Boost multiplies a non-digit's value into a signed
// int: a field such as "&00000" overflows it (undefined behaviour) before the
// cast throws. Date-time text comes from devices, files and the web service,
// so every field is checked here first, the way the readers split the text:
// a number field is digits only and short enough for its type, a month field
// may also be an English month name. Anything else fails as a field that is
// not a number.
constexpr std::size_t kMaxNumberField = 5;     // 65535 and 10000 fit
constexpr std::size_t kMaxMonthNameField = 9;  // "september"

[[noreturn]] void notANumber()
{
    throw boost::bad_lexical_cast(typeid(std::string), typeid(unsigned short));
}

bool isDigits(const std::string& field, std::size_t maxLength)
{
    return !field.empty() && field.size() <= maxLength &&
           field.find_first_not_of("0123456789") == std::string::npos;
}

bool isLetters(const std::string& field)
{
    for (const char c : field)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return !field.empty();
}

std::vector<std::string> fieldsOf(const std::string& text, const char* separators)
{
    std::vector<std::string> fields;
    std::string::size_type begin = 0;
    while (begin <= text.size()) {
        const auto end = text.find_first_of(separators, begin);
        const std::string field = text.substr(begin, end == std::string::npos ? end : end - begin);
        if (!field.empty())
            fields.push_back(field);
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    return fields;
}

// The date reader takes year, month and day from the first three fields and
// ignores the rest.
void checkDateFields(const std::string& text)
{
    const std::vector<std::string> fields = fieldsOf(text, ",-. /");
    for (std::size_t i = 0; i < fields.size() && i < 3; ++i) {
        const std::string& field = fields[i];
        if (i == 1 && !field.empty() && !(field[0] >= '0' && field[0] <= '9')) {
            if (!isLetters(field))
                notANumber();
            if (field.size() > kMaxMonthNameField)
                throw bg::bad_month();
            continue;
        }
        if (!isDigits(field, kMaxNumberField))
            notANumber();
    }
}

// Hours, minutes, seconds, then the fraction, which the reader cuts to six
// digits itself; more fields are refused by rejectTrailingTimeFields.
void checkTimeFields(const std::string& text)
{
    const std::vector<std::string> fields = fieldsOf(text, "-:,.");
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t maxLength = i < 3 ? kMaxNumberField : std::string::npos;
        if (!isDigits(fields[i], maxLength))
            notANumber();
    }
}

bg::date parseDate(const std::string& text)
{
    checkDateFields(text);
    return bg::from_string(text);
}

bpt::time_duration clockOf(const TimeHM& time, uint32_t milliseconds)
{
    return bpt::hours(time.hour) + bpt::minutes(time.minute) + bpt::milliseconds(milliseconds);
}

bpt::ptime deviceTime(const Date& date, const bpt::time_duration& clock)
{
    return bpt::ptime(bg::date(date.year, date.month, date.day), clock);
}

template <typename Time>
bool deviceTimeText(std::string& out, const Date& date, const Time& time)
{
    try {
        out = TimeToString(DeviceTimeToTime(date, time), true);
        return true;
    } catch (const std::exception&) {
        out = kInvalidDateTimeText;
        return false;
    }
}

// Splits a parsed text into a date and hour, minute and whole seconds.
bool splitText(const std::string& text, Date& date, TimeHM& hm, uint32_t& seconds)
{
    try {
        const bpt::ptime time = StringToTime(text);
        const bg::date::ymd_type ymd = time.date().year_month_day();
        const bpt::time_duration tod = time.time_of_day();
        date.year = static_cast<uint16_t>(ymd.year);
        date.month = static_cast<uint8_t>(ymd.month.as_number());
        date.day = static_cast<uint8_t>(ymd.day.as_number());
        hm.hour = static_cast<uint8_t>(tod.hours());
        hm.minute = static_cast<uint8_t>(tod.minutes());
        seconds = static_cast<uint32_t>(tod.seconds());
        return true;
    } catch (const std::exception&) {
        date = Date{1980, 1, 1};
        hm = TimeHM{0, 0};
        seconds = 0;
        return false;
    }
}

} // namespace

std::string TimeToString(const bpt::ptime& time, bool withMilliseconds)
{
    if (time.is_special())
        return bpt::to_simple_string(time);
    const int64_t micros = microsecondsOf(time.time_of_day());
    if (!withMilliseconds || micros == 0)
        return wholeSeconds(time);
    int64_t millis = (micros + 500) / 1000;
    bpt::ptime seconds = time - bpt::microseconds(micros);
    // 999.5 ms and more round to a whole second; writing ".1000" would break
    // every reader of this format.
    if (millis >= 1000) {
        seconds += bpt::seconds(1);
        millis -= 1000;
    }
    const char fraction[] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                             static_cast<char>('0' + millis % 10), '\0'};
    return wholeSeconds(seconds) + fraction;
}

bpt::ptime StringToTime(const std::string& text)
{
    rejectTrailingTimeFields(text);
    // In the reader's order: the date first, then the time of day.
    const auto t = text.find('T');
    const bg::date date = parseDate(text.substr(0, t));
    const std::string tod = t == std::string::npos ? std::string() : text.substr(t + 1);
    checkTimeFields(tod);
    return bpt::ptime(date, boost::date_time::parse_delimited_time_duration<bpt::time_duration>(tod));
}

bpt::ptime DeviceTimeToTime(const Date& date, const TimeHM& time)
{
    return deviceTime(date, clockOf(time, 0));
}

bpt::ptime DeviceTimeToTime(const Date& date, const TimeHMS& time)
{
    return deviceTime(date, clockOf(TimeHM{time.hour, time.minute}, time.second * 1000u));
}

bpt::ptime DeviceTimeToTime(const Date& date, const TimeHMMSec& time)
{
    return deviceTime(date, clockOf(TimeHM{time.hour, time.minute}, time.millisecond));
}

bool DateTimeToString(std::string& out, const Date& date, const TimeHM& time)
{
    return deviceTimeText(out, date, time);
}

bool DateTimeToString(std::string& out, const Date& date, const TimeHMS& time)
{
    return deviceTimeText(out, date, time);
}

bool DateTimeToString(std::string& out, const Date& date, const TimeHMMSec& time)
{
    return deviceTimeText(out, date, time);
}

bool StringToDateTime(const std::string& text, Date& date, TimeHM& time)
{
    uint32_t seconds = 0;
    return splitText(text, date, time, seconds);
}

bool StringToDateTime(const std::string& text, Date& date, TimeHMS& time)
{
    TimeHM hm;
    uint32_t seconds = 0;
    const bool ok = splitText(text, date, hm, seconds);
    time = TimeHMS{hm.hour, hm.minute, static_cast<uint8_t>(seconds)};
    return ok;
}

bool StringToDateTime(const std::string& text, Date& date, TimeHMMSec& time)
{
    TimeHM hm;
    uint32_t seconds = 0;
    const bool ok = splitText(text, date, hm, seconds);
    time = TimeHMMSec{hm.hour, hm.minute, seconds * 1000u};
    return ok;
}

Date StringToDeviceDate(const std::string& text)
{
    const bg::date::ymd_type ymd = parseDate(text).year_month_day();
    return Date{static_cast<uint16_t>(ymd.year), static_cast<uint8_t>(ymd.month.as_number()),
                static_cast<uint8_t>(ymd.day.as_number())};
}

namespace detail {
std::string dateStringByMonthFrom(const bg::date& today, int32_t months)
{
    bg::date day = today;
    if (months != 0)
        day += bg::months(months);
    return bg::to_iso_extended_string(day);
}
} // namespace detail

std::string DateStringByMonth(int32_t months, bool local)
{
    const bg::date today = local ? bg::day_clock::local_day() : bg::day_clock::universal_day();
    return detail::dateStringByMonthFrom(today, months);
}

int32_t DateOffset(const std::string& first, const std::string& second)
{
    const bg::date from = parseDate(first);
    return static_cast<int32_t>((parseDate(second) - from).days());
}

std::string ISO8601ExtendedLocalTime(const bpt::ptime& local, const bpt::ptime& utc)
{
    if (local.is_special() || utc.is_special())
        return bpt::to_simple_string(local);
    std::string text = wholeSeconds(local);
    const int64_t micros = microsecondsOf(local.time_of_day());
    if (micros != 0) {
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, ".%06ld", static_cast<long>(micros));
        text += fraction;
    }
    const int64_t offsetMicros = (local - utc).total_microseconds();
    const int64_t minuteMicros = 60LL * 1000000LL;
    int64_t offsetMinutes = offsetMicros >= 0 ? (offsetMicros + minuteMicros / 2) / minuteMicros
                                              : -((-offsetMicros + minuteMicros / 2) / minuteMicros);
    const char sign = offsetMinutes < 0 ? '-' : '+';
    offsetMinutes = std::llabs(offsetMinutes);
    char offset[32];
    std::snprintf(offset, sizeof offset, "%c%02lld%02lld", sign,
                  static_cast<long long>(offsetMinutes / 60), static_cast<long long>(offsetMinutes % 60));
    return text + offset;
}

std::string ISO8601NonDashed(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                          (c >= 'A' && c <= 'Z') || c == '+';
        if (keep)
            out += c;
    }
    return out;
}

} // namespace Util
