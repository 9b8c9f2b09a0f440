// The setting and history records of the CSP dive computers as functions of
// their bytes: tables of record bytes and the values they stand for.

#include "Tarvo/Device/DiveCsp/DiveRecords.h"

#include <gtest/gtest.h>

#include <cmath>

#include <vector>

namespace tests_Dive_test_dive_records {
namespace {

using namespace DiveRecords;
using Bytes = std::vector<uint8_t>;

// Checks the CSP dive computers' setting and history records as byte-to-value functions. Each
// decoder takes a pointer and a length, fills a record struct and returns whether it accepted the
// bytes. Each encoder fills a fixed-size std::array and refuses values that do not fit. Literal
// byte tables are paired with the values they must yield, including failing inputs. Round trips
// check that an encoder rebuilds the bytes its decoder read, and the last test pins down how
// planField turns a double into an integer field.
TEST(DiveRecords, HistoryCheckByteAndValues)
{
    // One history record per case: the bytes, the start value the check byte depends on, whether
    // decoding succeeds, and the depth, minutes and dive count expected afterwards, all zero when
    // it fails.
    struct Case {
        const char* name;
        Bytes bytes;
        uint8_t start;
        bool ok;
        double depth;
        int32_t minutes, dives;
    };
    // The first six bytes hold three values read low byte first, as {1, 0, 2, 0, 3, 0} gives 1, 2
    // and 3. The same data passes with check byte 0 at start 0 and with 6 at start 6, but fails
    // with 0 at start 6, so the check byte is tied to start. Seven 0xFF bytes are rejected, while
    // six 0xFF bytes followed by 6 decode as 65535 each, and six bytes are too short.
    const Case cases[] = {
        {"upgrade record", {0xE8, 0x03, 0x3C, 0x00, 0x0C, 0x00, 0xDD}, 6, true, 1000, 60, 12},
        {"upgrade, other check byte", {0xE8, 0x03, 0x3C, 0x00, 0x0C, 0x00, 0xDC}, 6, false, 0, 0, 0},
        {"first generation, check 0", {1, 0, 2, 0, 3, 0, 0x00, 0xAA}, 0, true, 1, 2, 3},
        {"Nerith, check 6", {1, 0, 2, 0, 3, 0, 0x06, 0xAA}, 6, true, 1, 2, 3},
        {"Nerith with the first generation's byte", {1, 0, 2, 0, 3, 0, 0x00}, 6, false, 0, 0, 0},
        {"erased", Bytes(7, 0xFF), 6, false, 0, 0, 0},
        {"short", {0xE8, 0x03, 0x3C, 0x00, 0x0C, 0x00}, 6, false, 0, 0, 0},
        {"largest", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x06}, 6, true, 65535, 65535, 65535},
    };
    for (const Case& c : cases) {
        DiveComputer::DiveHistory h;
        // Seeded with a value other than zero, so the failing cases prove decodeHistory clears the
        // field instead of leaving it.
        h.totalDiveTime = 99;
        EXPECT_EQ(c.ok, decodeHistory(c.bytes.data(), c.bytes.size(), c.start, h)) << c.name;
        EXPECT_EQ(c.depth, h.maxDepth) << c.name;
        EXPECT_EQ(c.minutes, h.totalDiveTime) << c.name;
        EXPECT_EQ(c.dives, h.diveCount) << c.name;
    }
}

// The free-dive history has two layouts with the same fields: the upgrade one puts 0xEE between
// field groups and ends in a check byte, the Rimo one packs the fields into 17 bytes.
TEST(DiveRecords, FreeDiveLayouts)
{
    // Deepest 30.50 m in 0:01:30, longest 12.34 m in 1:02:03, total 5000,
    // 7 dives.
    Bytes upgrade = {0xEA, 0x0B, 0, 1, 30, 0xEE, 0xD2, 0x04, 1, 2, 3, 0xEE,
                     0x88, 0x13, 0, 0, 7, 0, 0xEE, 0xEE};
    // The check byte is computed over the 20 record bytes and appended as byte 20, making the
    // 21-byte record the decoder expects.
    upgrade.push_back(checkValue(upgrade.data(), 20, 20));
    DiveComputer::FreeDiveHistory h;
    ASSERT_TRUE(decodeUpgradeFreeHistory(upgrade.data(), upgrade.size(), h));
    // Depth is two bytes low first in hundredths of a metre: 0x0BEA is 3050, giving 30.5. Times
    // are hour, minute and second bytes, so 1, 2, 3 becomes 3600 + 120 + 3 = 3723 seconds.
    EXPECT_EQ(30.5, h.deepestDiveDepth);
    EXPECT_EQ(90, h.deepestDiveTime);
    EXPECT_EQ(12.34, h.longestDiveDepth);
    EXPECT_EQ(3723, h.longestDiveTime);
    // The total is four bytes low first: 0x88, 0x13, 0, 0 is 0x1388, which is 5000.
    EXPECT_EQ(5000, h.total);
    EXPECT_EQ(7, h.diveCount);

    // Flipping one bit of the check byte must fail and zero the fields, as must an erased record.
    upgrade[20] ^= 1;
    EXPECT_FALSE(decodeUpgradeFreeHistory(upgrade.data(), upgrade.size(), h));
    EXPECT_EQ(0, h.deepestDiveDepth);
    EXPECT_EQ(0, h.longestDiveTime);
    EXPECT_EQ(0, h.diveCount);
    const Bytes erased(21, 0xFF);
    EXPECT_FALSE(decodeUpgradeFreeHistory(erased.data(), erased.size(), h));
    EXPECT_EQ(0, h.total);

    const Bytes rimo = {0xEA, 0x0B, 0, 1, 30, 0xD2, 0x04, 1, 2, 3, 0x88, 0x13, 0, 0, 7, 0, 0xEE};
    ASSERT_TRUE(decodeRimoFreeHistory(rimo.data(), rimo.size(), h));
    EXPECT_EQ(30.5, h.deepestDiveDepth);
    EXPECT_EQ(90, h.deepestDiveTime);
    EXPECT_EQ(12.34, h.longestDiveDepth);
    EXPECT_EQ(3723, h.longestDiveTime);
    EXPECT_EQ(5000, h.total);
    EXPECT_EQ(7, h.diveCount);
    // One byte short of the 17-byte Rimo layout is rejected and clears the result.
    EXPECT_FALSE(decodeRimoFreeHistory(rimo.data(), 16, h));
    EXPECT_EQ(0, h.diveCount);
}

TEST(DiveRecords, PersonalText)
{
    struct Case {
        const char* name;
        Bytes bytes;
        std::string text;
    };
    // The personal text field is 40 bytes. Text ends at the first 0 or 0xFF, and the last byte is
    // never text, so forty letters with no end yield 39.
    Bytes forty(40, 'a');
    Bytes fiveThenErased = {'A', 'n', 'n', 'a', 'K'};
    fiveThenErased.resize(40, 0xFF);
    // Bytes are copied as they stand, so 0xC4 stays a single byte in the string.
    const Case cases[] = {
        {"erased", Bytes(40, 0xFF), ""},
        {"five letters, then erased", fiveThenErased, "AnnaK"},
        {"forty letters, no end", forty, std::string(39, 'a')},
        {"ends at 0", {'a', 'b', 0, 'c'}, "ab"},
        {"ends at 0xFF", {'a', 0xFF, 'c'}, "a"},
        {"Latin-1 bytes as they are", {0xC4, 'r', 'n', 0}, "\xC4rn"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, personalBytes(c.bytes.data(), c.bytes.size())) << c.name;

    // Encoding cuts the text to 39 bytes and puts a 0 terminator in byte 39, the last of the
    // field.
    const auto record = encodePersonal(std::string(45, 'x'));
    EXPECT_EQ(Bytes(39, 'x'), Bytes(record.begin(), record.begin() + 39));
    EXPECT_EQ(0, record[39]);
    // The bytes after the terminator are zeros, and a 0xFF ends the text.
    const auto cut = encodePersonal("ab\xFFzz");
    EXPECT_EQ(Bytes({'a', 'b'}), Bytes(cut.begin(), cut.begin() + 2));
    EXPECT_EQ(Bytes(38, 0), Bytes(cut.begin() + 2, cut.end()));
}

TEST(DiveRecords, GasTissueAlarmSetPoint)
{
    Mixture m;
    // A gas record is six bytes: state, oxygen, helium, po2, then a two-byte extra value read low
    // byte first (0x34, 0x12 is 0x1234).
    const Bytes gas = {1, 32, 0, 14, 0x34, 0x12};
    ASSERT_TRUE(decodeGas(gas.data(), gas.size(), m));
    EXPECT_EQ(1, m.state);
    EXPECT_EQ(32, m.oxygen);
    EXPECT_EQ(0, m.helium);
    EXPECT_EQ(14, m.po2);
    EXPECT_EQ(0x1234, m.extra);
    const auto again = encodeGas(m);
    EXPECT_EQ(gas, Bytes(again.begin(), again.end()));
    // Five bytes are too few, and the Mixture keeps its default oxygen of 21, so a failing
    // decodeGas does not write to it.
    Mixture untouched;
    EXPECT_FALSE(decodeGas(gas.data(), 5, untouched));
    EXPECT_EQ(21, untouched.oxygen);
    EXPECT_STREQ("Primary", gasStateText(1));
    EXPECT_STREQ("Air", gasStateText(4));
    // State 5 is out of range and maps to an empty string. gasStateOf matches names by exact case,
    // so "primary" gives -1.
    EXPECT_STREQ("", gasStateText(5));
    EXPECT_EQ(3, gasStateOf("Diluent"));
    EXPECT_EQ(-1, gasStateOf("primary"));

    DiveComputer::TissueCalcSetting t;
    // The conservatism byte is stored 2 higher than the value: 4 decodes to 2, 0 to -2, and -1
    // encodes as 1.
    const Bytes tissue = {0, 1, 4};
    ASSERT_TRUE(decodeTissue(tissue.data(), 3, t));
    EXPECT_EQ(1, t.altitude);
    EXPECT_EQ(2, t.conservatism);
    const Bytes lowest = {0, 0, 0};
    ASSERT_TRUE(decodeTissue(lowest.data(), 3, t));
    EXPECT_EQ(-2, t.conservatism);
    std::array<uint8_t, kTissueSize> tissueOut{};
    t.altitude = 2, t.conservatism = -1;
    ASSERT_TRUE(encodeTissue(t, tissueOut));
    EXPECT_EQ(Bytes({0, 2, 1}), Bytes(tissueOut.begin(), tissueOut.end()));
    // 256 does not fit the altitude byte, and -3 would fall below stored 0, so both encodes fail.
    t.altitude = 256;
    EXPECT_FALSE(encodeTissue(t, tissueOut));
    t.altitude = 0, t.conservatism = -3;
    EXPECT_FALSE(encodeTissue(t, tissueOut));

    DiveComputer::AlarmData a;
    // Unlike the gas record, the alarm value is high byte first: 0x0B, 0xB8 is 3000, and 3050
    // encodes as 0x0B, 0xEA.
    const Bytes alarm = {9, 1, 0x0B, 0xB8};
    ASSERT_TRUE(decodeAlarm(alarm.data(), 4, a));
    EXPECT_TRUE(a.enabled);
    EXPECT_EQ(3000, a.value);
    std::array<uint8_t, kAlarmSize> alarmOut{};
    a.value = 3050;
    ASSERT_TRUE(encodeAlarm(9, a, alarmOut));
    EXPECT_EQ(Bytes({9, 1, 0x0B, 0xEA}), Bytes(alarmOut.begin(), alarmOut.end()));
    // 70000 does not fit 16 bits and -1 is not a usable alarm id, so encodeAlarm refuses both.
    a.value = 70000;
    EXPECT_FALSE(encodeAlarm(9, a, alarmOut));
    a.value = 1;
    EXPECT_FALSE(encodeAlarm(-1, a, alarmOut));

    DiveComputer::SetPoint s;
    // Set points are one byte each, then one flag byte per switch, then two depths read low byte
    // first: 65, 0 is 65 and 0x2C, 0x01 is 300.
    const Bytes setPoint = {7, 11, 1, 0, 65, 0, 0x2C, 0x01};
    ASSERT_TRUE(decodeSetPoint(setPoint.data(), 8, s));
    EXPECT_EQ(7u, s.lowSetPoint);
    EXPECT_EQ(11u, s.highSetPoint);
    EXPECT_TRUE(s.switchLowEnabled);
    EXPECT_FALSE(s.switchHighEnabled);
    EXPECT_EQ(65u, s.switchLowDepth);
    EXPECT_EQ(300u, s.switchHighDepth);
    std::array<uint8_t, kSetPointSize> setPointOut{};
    ASSERT_TRUE(encodeSetPoint(s, setPointOut));
    EXPECT_EQ(setPoint, Bytes(setPointOut.begin(), setPointOut.end()));
    // A set point above 255 cannot fit its byte.
    s.highSetPoint = 256;
    EXPECT_FALSE(encodeSetPoint(s, setPointOut));
}

// planField nudges the value slightly upward and then truncates toward zero. It fails for NaN and
// for any value outside low..high.
TEST(DiveRecords, PlanFieldTruncatesAfterANudge)
{
    struct Case {
        double value;
        long low, high;
        bool ok;
        long field;
    };
    // 0.29 * 100.0 is just below 29 in binary floating point, so plain truncation would give 28,
    // and the nudge restores 29. The nudge is small enough that 21.5 still gives 21 and 14.9999
    // gives 14. -0.5 truncates to 0 within a range starting at -2.
    const Case cases[] = {
        {0.29 * 100.0, 0, 100, true, 29}, {0.32 * 100.0, 0, 100, true, 32},
        {0.215 * 100.0, 0, 100, true, 21}, {149999 / 10000.0, 0, 255, true, 14},
        {-1 + 2.0, 0, 255, true, 1},      {-0.5, -2, 255, true, 0},
        {256, 0, 255, false, 0},          {-3, -2, 255, false, 0},
        {101, 0, 100, false, 0},          {std::nan(""), 0, 255, false, 0},
        {1e300, 0, 255, false, 0},
    };
    for (const Case& c : cases) {
        // -99 marks the field, which is compared only when the call succeeds.
        long field = -99;
        EXPECT_EQ(c.ok, planField(c.value, c.low, c.high, field)) << c.value;
        if (c.ok) {
            EXPECT_EQ(c.field, field) << c.value;
        }
    }
}

} // namespace
} // namespace tests_Dive_test_dive_records
