/*
 * Checks Util's date and time conversions: ptime to ISO-style text and back, device Date/Time
 * structs to ptime and text and back, day offsets between date strings, month arithmetic, and ISO
 * 8601 offset forms. Each test runs a table of cases through the function under test. A Throws tag
 * or an ok flag in each case decides whether a value, boost::bad_lexical_cast or std::out_of_range
 * is expected. The DateTimeInZone fixture sets TZ before every test and restores it afterwards.
 * INSTANTIATE_TEST_SUITE_P runs the whole suite once per zone in its value list.
 */
#include "Tarvo/Common/DateTimeUtils.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

namespace tests_Common_test_conversions_datetime {
namespace bg = boost::gregorian;
namespace bpt = boost::posix_time;

namespace {

// Builds a ptime from calendar fields and an optional microsecond count, so each table row is one
// call; at(2016, 10, 12, 14, 49, 45, 7400) is 14:49:45.0074.
bpt::ptime at(int y, int mo, int d, int h, int mi, int s, int64_t us = 0)
{
    return bpt::ptime(bg::date(y, mo, d), bpt::hours(h) + bpt::minutes(mi) + bpt::seconds(s) +
                                              bpt::microseconds(us));
}

// Tells the StringToTime loop which exception a case expects; None means the parsed ptime is
// compared instead.
enum class Throws { None, BadCast, OutOfRange };

// Every conversion here is zone-free except today's date; each suite runs once
// in UTC and once in a zone with a half-hour offset to show nothing depends on
// the process's zone unless it should.
class DateTimeInZone : public ::testing::TestWithParam<const char*> {
protected:
    // tzset makes the C library reread TZ, so localtime_r and c_local_adjustor later see the zone
    // named by the test parameter.
    void SetUp() override
    {
        const char* old = std::getenv("TZ");
        // The old value is copied into m_oldTz before setenv runs, because setenv may invalidate
        // the pointer getenv returned.
        m_hadTz = old != nullptr;
        if (m_hadTz)
            m_oldTz = old;
        setenv("TZ", GetParam(), 1);
        tzset();
    }
    // Puts TZ back exactly as it was, unsetting it if it had been unset, so later tests in the
    // process keep the original zone.
    void TearDown() override
    {
        if (m_hadTz)
            setenv("TZ", m_oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Records whether TZ existed, since an empty m_oldTz cannot tell unset from set-to-empty.
    bool m_hadTz = false;
    std::string m_oldTz;
};

} // namespace

TEST_P(DateTimeInZone, TimeToString)
{
    // With ms true, microseconds are rounded half-up to milliseconds: 400 us prints .000 and 500
    // us prints .001. A fraction of exactly zero prints none at all.
    struct Case { bpt::ptime time; bool ms; const char* text; };
    const Case cases[] = {
        {at(2016, 10, 12, 14, 49, 45, 7400), true, "2016-10-12T14:49:45.007"},
        {at(2016, 10, 12, 14, 49, 45, 7400), false, "2016-10-12T14:49:45"},
        {at(2016, 10, 12, 14, 49, 45), true, "2016-10-12T14:49:45"},
        {at(2016, 10, 12, 14, 49, 45, 400), true, "2016-10-12T14:49:45.000"},
        {at(2016, 10, 12, 14, 49, 45, 500), true, "2016-10-12T14:49:45.001"},
        {at(2016, 10, 12, 14, 49, 45, 999499), true, "2016-10-12T14:49:45.999"},
        // 999.5 ms and more carry into the seconds, through to the next year.
        {at(2016, 10, 12, 14, 49, 45, 999500), true, "2016-10-12T14:49:46.000"},
        {at(2016, 12, 31, 23, 59, 59, 999900), true, "2017-01-01T00:00:00.000"},
        {at(1400, 1, 1, 0, 0, 0), false, "1400-01-01T00:00:00"},
    };
    // The expected text alone is the failure message, so a failing row is identified by its
    // output.
    for (const auto& c : cases)
        EXPECT_EQ(Util::TimeToString(c.time, c.ms), c.text);
}

TEST_P(DateTimeInZone, StringToTime)
{
    // The table shows what StringToTime accepts. Dates may be separated by '-', '/', '.' or
    // blanks, and months may be numbers, short names or full names. A fraction may follow '.' or
    // ','. Fraction digits past six are cut, not rounded: .1234567 gives 123456 us. Missing
    // minutes or seconds become zero, and hour 25 rolls into the next day. No time part, an
    // impossible date or a year before 1400 throws out_of_range. Any zone suffix, or a field that
    // is too long or not digits, throws bad_lexical_cast.
    struct Case { const char* text; Throws throws; bpt::ptime time; };
    const Case cases[] = {
        {"2016-10-12T14:49:45", Throws::None, at(2016, 10, 12, 14, 49, 45)},
        {"2016-Oct-12T14:49:45", Throws::None, at(2016, 10, 12, 14, 49, 45)},
        {"2016 October 12T14:49:45", Throws::None, at(2016, 10, 12, 14, 49, 45)},
        {"2016/10/12T14:49:45.5", Throws::None, at(2016, 10, 12, 14, 49, 45, 500000)},
        {"2016.10.12T14:49:45,007", Throws::None, at(2016, 10, 12, 14, 49, 45, 7000)},
        {"2016-10-12T14:49:45.1234567", Throws::None, at(2016, 10, 12, 14, 49, 45, 123456)},
        {"2016-10-12T14:49", Throws::None, at(2016, 10, 12, 14, 49, 0)},
        {"2016-10-12T14", Throws::None, at(2016, 10, 12, 14, 0, 0)},
        {"2016-10-12T25:00:00", Throws::None, at(2016, 10, 13, 1, 0, 0)},
        {"2016-10-12", Throws::OutOfRange, {}},
        {"2016-10-12T", Throws::OutOfRange, {}},
        {"2016-10-12T14:49:45Z", Throws::BadCast, {}},
        {"2016-10-12T14:49:45+02:00", Throws::BadCast, {}},
        {"2016-10-12T14:49:45-02:00", Throws::BadCast, {}},
        {"2016-10-12T14:49:45.5-0200", Throws::BadCast, {}},
        {"2016-10-12T14:49:45-0200", Throws::BadCast, {}},
        {"2016-02-30T10:00:00", Throws::OutOfRange, {}},
        {"2016-13-01T10:00:00", Throws::OutOfRange, {}},
        {"1399-12-31T10:00:00", Throws::OutOfRange, {}},
        {"30 FebT10:00", Throws::OutOfRange, {}},  // year 30, day missing
        {"30 Feb", Throws::OutOfRange, {}},
        {"abcT10:00", Throws::BadCast, {}},
        {"2016-10-12Tab:cd", Throws::BadCast, {}},
        // Fields are checked before Boost reads them: digits only, and no
        // longer than their type holds (a non-digit in a long field made
        // Boost's reader overflow a signed int).
        {"&00000-10-12T10:00:00", Throws::BadCast, {}},
        {"2016-&0000-12T10:00:00", Throws::BadCast, {}},
        {"2016-10-&00000T10:00:00", Throws::BadCast, {}},
        {"+2016-10-12T10:00:00", Throws::BadCast, {}},
        {"002016-10-12T10:00:00", Throws::BadCast, {}},
        {"2016-10-12T&00000:00:00", Throws::BadCast, {}},
        {"2016-10-12T10:&0000:00", Throws::BadCast, {}},
        {"2016-10-12T10:00:+5", Throws::BadCast, {}},
        {"2016-10-12T10:00:00.5x", Throws::BadCast, {}},
        {"2016-10-12T100000:00:00", Throws::BadCast, {}},
        {"2016-Octobers-12T10:00", Throws::OutOfRange, {}},
        {"2016-0ct-12T10:00", Throws::BadCast, {}},
        {"2016-10-12T10:00:00.12345678901234567890", Throws::None, at(2016, 10, 12, 10, 0, 0, 123456)},
        {"02016-September-012T10:00", Throws::None, at(2016, 9, 12, 10, 0, 0)},
    };
    for (const auto& c : cases) {
        // Each expectation streams the case text so a failure names the input that caused it.
        switch (c.throws) {
        case Throws::None:
            EXPECT_EQ(Util::StringToTime(c.text), c.time) << c.text;
            break;
        case Throws::BadCast:
            EXPECT_THROW(Util::StringToTime(c.text), boost::bad_lexical_cast) << c.text;
            break;
        case Throws::OutOfRange:
            EXPECT_THROW(Util::StringToTime(c.text), std::out_of_range) << c.text;
            break;
        }
    }
}

// TimeHMMSec carries seconds and milliseconds in one field as seconds * 1000 + ms, so 45007 is 45
// s 7 ms. Hour 24 rolls into the next day, and an impossible date, including month 0 or year 0,
// throws out_of_range.
TEST_P(DateTimeInZone, DeviceTimeToTimeAndText)
{
    const Util::Date day{2016, 10, 12};
    EXPECT_EQ(Util::DeviceTimeToTime(day, Util::TimeHM{14, 49}), at(2016, 10, 12, 14, 49, 0));
    EXPECT_EQ(Util::DeviceTimeToTime(day, Util::TimeHMS{14, 49, 45}), at(2016, 10, 12, 14, 49, 45));
    EXPECT_EQ(Util::DeviceTimeToTime(day, Util::TimeHMMSec{14, 49, 45007}),
              at(2016, 10, 12, 14, 49, 45, 7000));
    EXPECT_EQ(Util::DeviceTimeToTime(day, Util::TimeHM{24, 5}), at(2016, 10, 13, 0, 5, 0));
    EXPECT_THROW(Util::DeviceTimeToTime(Util::Date{2016, 2, 30}, Util::TimeHM{}), std::out_of_range);
    EXPECT_THROW(Util::DeviceTimeToTime(Util::Date{2016, 0, 1}, Util::TimeHM{}), std::out_of_range);
    EXPECT_THROW(Util::DeviceTimeToTime(Util::Date{0, 1, 1}, Util::TimeHM{}), std::out_of_range);

    // On an impossible date, including 29 Feb 2015 and year 10000, DateTimeToString returns false
    // and writes the fallback 1980-01-01T00:00:00. A zero millisecond part prints no fraction.
    struct Case { Util::Date date; Util::TimeHMMSec time; bool ok; const char* text; };
    const Case cases[] = {
        {{2016, 10, 12}, {14, 49, 45007}, true, "2016-10-12T14:49:45.007"},
        {{2016, 10, 12}, {14, 49, 45000}, true, "2016-10-12T14:49:45"},
        {{2016, 2, 29}, {0, 0, 0}, true, "2016-02-29T00:00:00"},
        {{2016, 2, 30}, {14, 49, 45007}, false, "1980-01-01T00:00:00"},
        {{2015, 2, 29}, {1, 2, 3}, false, "1980-01-01T00:00:00"},
        {{10000, 1, 1}, {1, 2, 3}, false, "1980-01-01T00:00:00"},
    };
    for (const auto& c : cases) {
        // Seeding text with "unchanged" shows that the output is overwritten on failure as well as
        // on success.
        std::string text = "unchanged";
        EXPECT_EQ(Util::DateTimeToString(text, c.date, c.time), c.ok) << c.text;
        EXPECT_EQ(text, c.text);
    }
    std::string text;
    EXPECT_TRUE(Util::DateTimeToString(text, day, Util::TimeHMS{14, 49, 45}));
    EXPECT_EQ(text, "2016-10-12T14:49:45");
    // The TimeHM overload prints seconds as :00.
    EXPECT_TRUE(Util::DateTimeToString(text, day, Util::TimeHM{14, 49}));
    EXPECT_EQ(text, "2016-10-12T14:49:00");
    EXPECT_FALSE(Util::DateTimeToString(text, Util::Date{2016, 2, 30}, Util::TimeHM{1, 2}));
    EXPECT_EQ(text, "1980-01-01T00:00:00");
    EXPECT_FALSE(Util::DateTimeToString(text, Util::Date{2016, 13, 1}, Util::TimeHMS{1, 2, 3}));
    EXPECT_EQ(text, "1980-01-01T00:00:00");
}

TEST_P(DateTimeInZone, StringToDateTime)
{
    // ms is the expected millisecond field. The .750 fraction does not reach it (45000 expected),
    // so only whole seconds are carried. Failed parses must reset the outputs to 1980-01-01 00:00.
    struct Case { const char* text; bool ok; uint16_t y; uint8_t mo, d, h, mi; uint32_t ms; };
    const Case cases[] = {
        {"2016-10-12T14:49:45.750", true, 2016, 10, 12, 14, 49, 45000},
        {"2016-Oct-12T23:59:59", true, 2016, 10, 12, 23, 59, 59000},
        {"no digits", false, 1980, 1, 1, 0, 0, 0},
        {"2016-10-12", false, 1980, 1, 1, 0, 0, 0},
        {"2016-02-30T10:00:00", false, 1980, 1, 1, 0, 0, 0},
        {"2016-10-12T14:49:45Z", false, 1980, 1, 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Outputs start as arbitrary values so that both success and failure are seen to overwrite
        // them.
        Util::Date date{1, 2, 3};
        Util::TimeHMMSec hmm{9, 9, 9};
        Util::TimeHMS hms{9, 9, 9};
        Util::TimeHM hm{9, 9};
        EXPECT_EQ(Util::StringToDateTime(c.text, date, hmm), c.ok) << c.text;
        EXPECT_EQ(date.year, c.y) << c.text;
        EXPECT_EQ(date.month, c.mo) << c.text;
        EXPECT_EQ(date.day, c.d) << c.text;
        EXPECT_EQ(hmm.hour, c.h) << c.text;
        EXPECT_EQ(hmm.minute, c.mi) << c.text;
        EXPECT_EQ(hmm.millisecond, c.ms) << c.text;

        date = Util::Date{1, 2, 3};
        EXPECT_EQ(Util::StringToDateTime(c.text, date, hms), c.ok) << c.text;
        EXPECT_EQ(date.year, c.y);
        EXPECT_EQ(hms.hour, c.h);
        EXPECT_EQ(hms.minute, c.mi);
        // TimeHMS holds whole seconds, so the expectation divides: 45000 / 1000 = 45.
        EXPECT_EQ(hms.second, c.ms / 1000);

        date = Util::Date{1, 2, 3};
        EXPECT_EQ(Util::StringToDateTime(c.text, date, hm), c.ok) << c.text;
        EXPECT_EQ(date.day, c.d);
        EXPECT_EQ(hm.hour, c.h);
        EXPECT_EQ(hm.minute, c.mi);
    }
}

TEST_P(DateTimeInZone, DeviceDatesAndOffsets)
{
    // StringToDeviceDate accepts month names. It throws out_of_range for a date that does not
    // exist. It throws bad_lexical_cast for a non-digit, an overlong field or a control character.
    const Util::Date date = Util::StringToDeviceDate("2016-Feb-29");
    EXPECT_EQ(date.year, 2016);
    EXPECT_EQ(date.month, 2);
    EXPECT_EQ(date.day, 29);
    EXPECT_THROW(Util::StringToDeviceDate("2015-02-29"), std::out_of_range);
    EXPECT_THROW(Util::StringToDeviceDate("20x6-01-01"), boost::bad_lexical_cast);
    for (const char* text : {"&00000-01-01", "2016-01-&0000", "2016-01-000001", "2016-1\x01-01"})
        EXPECT_THROW(Util::StringToDeviceDate(text), boost::bad_lexical_cast) << text;
    // Fields after the day are not read, as before.
    EXPECT_EQ(Util::StringToDeviceDate("2016-02-29-&00000").day, 29);

    // DateOffset returns the days from first to second. 2016-01-01 to 2016-03-01 is 31 + 29 = 60,
    // the same span in 2015 is 31 + 28 = 59, and swapping the dates negates the result.
    struct Case { const char* first; const char* second; int32_t days; };
    const Case cases[] = {
        {"2016-01-01", "2016-03-01", 60}, {"2016-03-01", "2016-01-01", -60},
        {"2015-01-01", "2015-03-01", 59}, {"2016-10-12", "2016-10-12", 0},
        {"2016-12-31", "2017-01-01", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::DateOffset(c.first, c.second), c.days) << c.first << " " << c.second;
    // Only std::exception is required here, so the exact type for an unparseable second date is
    // left open.
    EXPECT_THROW(Util::DateOffset("2016-01-01", "bad"), std::exception);
    EXPECT_THROW(Util::DateOffset("&00000-01-01", "2016-01-01"), boost::bad_lexical_cast);
    EXPECT_THROW(Util::DateOffset("2016-01-01", "2016-01-&0000"), boost::bad_lexical_cast);
}

// Adding months clamps the day to the target month's length: 31 Jan + 1 gives 29 Feb in 2016 and
// 28 Feb in 2015. A start on a month's last day lands on the target month's last day, so 30 Apr +
// 1 gives 31 May.
TEST_P(DateTimeInZone, MonthArithmetic)
{
    struct Case { bg::date today; int32_t months; const char* text; };
    const Case cases[] = {
        {bg::date(2016, 10, 12), 0, "2016-10-12"},
        {bg::date(2016, 10, 12), 6, "2017-04-12"},
        {bg::date(2016, 10, 12), -10, "2015-12-12"},
        {bg::date(2016, 1, 31), 1, "2016-02-29"},
        {bg::date(2015, 1, 31), 1, "2015-02-28"},
        {bg::date(2016, 4, 30), 1, "2016-05-31"},
        {bg::date(2016, 1, 30), 1, "2016-02-29"},
        {bg::date(2016, 3, 31), -1, "2016-02-29"},
        {bg::date(2016, 2, 29), 12, "2017-02-28"},
        {bg::date(2016, 5, 1), 1, "2016-06-01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Util::detail::dateStringByMonthFrom(c.today, c.months), c.text)
            << bg::to_iso_extended_string(c.today) << " + " << c.months;
}

TEST_P(DateTimeInZone, TodayFollowsTheRequestedClock)
{
    // Read the C clock around the call so a midnight between reads is seen.
    for (bool local : {true, false}) {
        // The date is read before and after the call, and either reading is accepted, so a date
        // change between the two reads does not fail the test.
        std::string expected[2];
        std::string got;
        for (int i = 0; i < 2; ++i) {
            const std::time_t now = std::time(nullptr);
            std::tm parts{};
            if (local)
                localtime_r(&now, &parts);
            else
                gmtime_r(&now, &parts);
            // "YYYY-MM-DD" needs 10 characters plus NUL, which fits in 16.
            char text[16];
            std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
            expected[i] = text;
            if (i == 0)
                got = Util::DateStringByMonth(0, local);
        }
        EXPECT_TRUE(got == expected[0] || got == expected[1]) << got;
    }
    // The two calls read the clock separately. Six months ahead must fall between 178 and 184 days
    // later.
    const bg::date six = bg::from_string(Util::DateStringByMonth(6, true));
    const bg::date today = bg::from_string(Util::DateStringByMonth(0, true));
    EXPECT_GE((six - today).days(), 181 - 3);
    EXPECT_LE((six - today).days(), 184);
}

TEST_P(DateTimeInZone, ISO8601Forms)
{
    // The offset comes from local minus utc. Local 08:49:45 against UTC 12:19:45 gives -0330.
    // ISO8601NonDashed drops the '-', leaving 0849450330. A one-second mismatch (11:49:46) still
    // yields +0300. Nonzero microseconds print as six digits.
    struct Case { bpt::ptime local; bpt::ptime utc; const char* text; const char* nonDashed; };
    const Case cases[] = {
        {at(2016, 10, 12, 14, 49, 45), at(2016, 10, 12, 11, 49, 45),
         "2016-10-12T14:49:45+0300", "20161012T144945+0300"},
        {at(2016, 10, 12, 8, 49, 45), at(2016, 10, 12, 12, 19, 45),
         "2016-10-12T08:49:45-0330", "20161012T0849450330"},
        {at(2016, 10, 12, 8, 49, 45), at(2016, 10, 12, 8, 49, 45), "2016-10-12T08:49:45+0000",
         "20161012T084945+0000"},
        {at(2016, 10, 12, 14, 49, 45, 7), at(2016, 10, 12, 11, 49, 45, 7),
         "2016-10-12T14:49:45.000007+0300", "20161012T144945000007+0300"},
        // Two clock reads a moment apart still give the zone's offset.
        {at(2016, 10, 12, 14, 49, 45), at(2016, 10, 12, 11, 49, 46),
         "2016-10-12T14:49:45+0300", "20161012T144945+0300"},
        {at(2016, 10, 12, 1, 0, 0), at(2016, 10, 11, 11, 0, 0), "2016-10-12T01:00:00+1400",
         "20161012T010000+1400"},
    };
    for (const auto& c : cases) {
        const std::string text = Util::ISO8601ExtendedLocalTime(c.local, c.utc);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(Util::ISO8601NonDashed(text), c.nonDashed);
    }
    // ISO8601NonDashed removes '-', '_', blanks, ':', '.', '/' and the non-ASCII bytes, and keeps
    // letters, digits and '+'.
    EXPECT_EQ(Util::ISO8601NonDashed("a-b_c d:e.f/g+h\xC3\xA4"), "abcdefg+h");
}

TEST_P(DateTimeInZone, ISO8601OfTheProcessZone)
{
    const bpt::ptime utc = at(2016, 10, 12, 11, 49, 45);
    // c_local_adjustor uses the C library's zone, which is the TZ set in SetUp. In the +3:30 zone,
    // 11:49:45 UTC becomes 15:19:45.
    const bpt::ptime local = boost::date_time::c_local_adjustor<bpt::ptime>::utc_to_local(utc);
    const std::string expected = std::string(GetParam()) == "UTC0" ? "2016-10-12T11:49:45+0000"
                                                                     : "2016-10-12T15:19:45+0330";
    EXPECT_EQ(Util::ISO8601ExtendedLocalTime(local, utc), expected);
}

// These are POSIX TZ strings, where the sign is inverted, so XST-03:30 is three and a half hours
// east of UTC.
INSTANTIATE_TEST_SUITE_P(Zones, DateTimeInZone, ::testing::Values("UTC0", "XST-03:30"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Gives each instantiation a readable name suffix, since the raw TZ
                             // strings contain characters gtest does not allow in test names.
                             return info.index == 0 ? std::string("UTC") : std::string("Plus0330");
                         });
} // namespace tests_Common_test_conversions_datetime
