// The older dive SDK's records: the personal text, the device records, the
// profile header with its mixtures, the record lists, the sample series,
// and the handle that has no implementation.

#include "Tarvo/Device/DiveCsp/oldsdk/DiveComputer.h"
#include "Tarvo/Device/DiveCsp/oldsdk/DiveParameter.h"
#include "Tarvo/Device/DiveCsp/oldsdk/DiveProfile.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace tests_Dive_test_oldsdk_records {
using Vaskel::DiveComputer;
using Vaskel::DiveParameter;
using Vaskel::DiveProfile;
} // namespace tests_Dive_test_oldsdk_records

// ---- allocation failure -------------------------------------------------------
// While set on a thread, allocations that ask for a null result on failure
// get one. Only those: the series and lists allocate their storage that way,
// and nothing else in the test program is disturbed. Clang's thread
// sanitizer links an operator new of its own into the program, where a
// second cannot be: that build leaves the failure out.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVO_SANITIZER_OWNS_NEW 1
#endif
#endif
namespace tests_Dive_test_oldsdk_records {
namespace {
// Thread-local, so allocations made by other threads, such as the test framework's own, never see
// the flag. It is set and cleared only through FailedAllocations below.
thread_local bool t_failNothrowAllocations = false;
}
} // namespace tests_Dive_test_oldsdk_records

#ifndef TARVO_SANITIZER_OWNS_NEW
// Replaces the program-wide nothrow operator new. While the flag is clear, it forwards to the
// ordinary throwing operator new and turns any exception into a null result, as the nothrow form
// must.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (tests_Dive_test_oldsdk_records::t_failNothrowAllocations)
        return nullptr;
    // The catch is needed because the function is noexcept: a std::bad_alloc, or anything a
    // new-handler throws, escaping from it would call std::terminate instead of giving the caller
    // its null.
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
#endif

namespace tests_Dive_test_oldsdk_records {
namespace {

// Scoped guard: allocations fail from construction to destruction. Clearing the flag in the
// destructor means an exception or early return inside the scope cannot leave later allocations in
// the test program failing.
struct FailedAllocations {
    FailedAllocations() { t_failNothrowAllocations = true; }
    ~FailedAllocations() { t_failNothrowAllocations = false; }
};

// ---- PersonalInfo ---------------------------------------------------------------

TEST(OldSdkPersonalInfo, KeepsAtMost39CharactersAndEndsAtErasedMemory)
{
    // Forty-five distinct letters make a cut at 39 visible in the result. The assertion stops the
    // cases from silently changing if the literal is edited.
    const std::string letters45 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRS";
    ASSERT_EQ(letters45.size(), 45u);
    struct Case {
        const char* name;
        bool none;
        std::string text;
        std::string expected;
    };
    // The text field is 40 bytes, so it holds at most 39 characters and a terminating 0. A 0xFF
    // byte ends the text as erased memory would. The "erased inside" literal is split into two
    // pieces so that "def" is not read as more hex digits of the \xFF escape. In "erased past 39"
    // the 0xFF sits at index 42, behind the cut, so the result is still the first 39 letters.
    const Case cases[] = {
        {"45 characters", false, letters45, letters45.substr(0, 39)},
        {"39 characters", false, letters45.substr(0, 39), letters45.substr(0, 39)},
        {"short", false, "Diver", "Diver"},
        {"none", true, "", ""},
        {"empty", false, "", ""},
        {"erased inside", false, "abc\xFF" "def", "abc"},
        {"erased first", false, "\xFF\xFF", ""},
        {"erased past 39", false, letters45.substr(0, 42) + "\xFF", letters45.substr(0, 39)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null pointer must give an empty text, the "none" case, rather than be read.
        const DiveComputer::PersonalInfo info(c.none ? nullptr : c.text.c_str());
        static_assert(sizeof info.text == 40, "40 bytes");
        // std::string reads up to the first 0, so this also proves that a terminator lies inside
        // the 40 bytes.
        EXPECT_EQ(std::string(info.text), c.expected);
        // Behind a text that ends by itself every byte is 0: the record
        // goes to the device as it is.
        if (c.text.find('\xFF') == std::string::npos) {
            // This check runs only for inputs without a 0xFF byte. With such a byte, the test pins
            // down the text before it but not the bytes that follow.
            for (std::size_t i = c.expected.size(); i < sizeof info.text; ++i)
                ASSERT_EQ(info.text[i], '\0') << "byte " << i;
        }
    }
}

// ---- Record layouts -------------------------------------------------------------

// Fields in the order and widths that the device code relies on.
#define EXPECT_FIELD(Type, field, width, after)                                            \
    do {                                                                                   \
        EXPECT_EQ(sizeof(Type::field), std::size_t(width)) << #Type "::" #field;           \
        EXPECT_GT(offsetof(Type, field), offsetof(Type, after)) << #Type "::" #field;      \
    } while (0)

// Each field is checked for its width and for starting after the field named before it, which
// chains the fields into an order. Padding between fields and exact offsets are not checked.
TEST(OldSdkRecords, FieldsInOrderWithTheirWidths)
{
    using C = DiveComputer;
    // The first field of each chain has no predecessor to compare with, so only its width is
    // checked.
    EXPECT_EQ(sizeof(C::DiveHistory::maxDepth), 8u);
    EXPECT_FIELD(C::DiveHistory, totalDiveTime, 4, maxDepth);
    EXPECT_FIELD(C::DiveHistory, diveCount, 4, totalDiveTime);
    EXPECT_FIELD(C::DiveHistory, extraValue, 8, diveCount);
    EXPECT_FIELD(C::DiveHistory, extraCount1, 4, extraValue);
    EXPECT_FIELD(C::DiveHistory, extraCount2, 4, extraCount1);

    EXPECT_EQ(sizeof(C::FreeDiveHistory::deepestDiveDepth), 8u);
    EXPECT_FIELD(C::FreeDiveHistory, deepestDiveTime, 4, deepestDiveDepth);
    EXPECT_FIELD(C::FreeDiveHistory, longestDiveDepth, 8, deepestDiveTime);
    EXPECT_FIELD(C::FreeDiveHistory, longestDiveTime, 4, longestDiveDepth);
    EXPECT_FIELD(C::FreeDiveHistory, total, 4, longestDiveTime);
    EXPECT_FIELD(C::FreeDiveHistory, diveCount, 4, total);

    // For these two records, the test fixes only that the second field follows the first and how
    // wide it is.
    EXPECT_FIELD(C::TissueCalcSetting, altitude, 4, conservatism);
    EXPECT_FIELD(C::AlarmData, value, 4, enabled);

    EXPECT_EQ(sizeof(C::SetPoint::lowSetPoint), 4u);
    EXPECT_FIELD(C::SetPoint, highSetPoint, 4, lowSetPoint);
    EXPECT_FIELD(C::SetPoint, switchLowEnabled, sizeof(bool), highSetPoint);
    EXPECT_FIELD(C::SetPoint, switchHighEnabled, sizeof(bool), switchLowEnabled);
    EXPECT_FIELD(C::SetPoint, switchLowDepth, 4, switchHighEnabled);
    EXPECT_FIELD(C::SetPoint, switchHighDepth, 4, switchLowDepth);

    EXPECT_FIELD(C::ProfileInfo, numberInSeries, 4, start);
    // These two types are checked by their whole size, not field by field.
    EXPECT_EQ(sizeof(C::DeviceInfo), 8u);
    EXPECT_EQ(sizeof(Vaskel::DiveTime), 24u);

    using H = DiveProfile::ProfileHeader;
    EXPECT_FIELD(H, maxDepth, 4, totalTime);
    EXPECT_FIELD(H, duration, 4, maxDepth);
    EXPECT_FIELD(H, year, 4, duration);
    EXPECT_FIELD(H, second, 4, year);
    EXPECT_FIELD(H, sampleInterval, 4, second);
    EXPECT_FIELD(H, diveMode, 4, sampleInterval);
    EXPECT_FIELD(H, numberInSeries, 4, diveMode);
    EXPECT_FIELD(H, surfaceTime, 8, numberInSeries);
    EXPECT_FIELD(H, adjustment, 4, surfaceTime);
    EXPECT_FIELD(H, altitude, 4, adjustment);
    // 11 mixtures, each of five values (state, oxygen, helium, po2 and extra, as read in
    // expectDefaultMixtures), at 4 bytes each gives 220 bytes.
    EXPECT_FIELD(H, mixtures, 11 * 5 * 4, altitude);
    EXPECT_FIELD(H, startPressure, 4, mixtures);
    EXPECT_FIELD(H, oxygenAtStart, 4, startPressure);
    EXPECT_FIELD(H, profileSetting, 4, oxygenAtStart);
    EXPECT_FIELD(H, tempAtStart, 4, profileSetting);
    EXPECT_FIELD(H, tempAtMaxDepth, 4, tempAtStart);
    EXPECT_FIELD(H, tempAtEnd, 4, tempAtMaxDepth);
    EXPECT_FIELD(H, endPressure, 4, tempAtEnd);
    EXPECT_FIELD(H, maxOlf, 4, endPressure);

    EXPECT_FIELD(DiveProfile::GasRecord, time, 4, oxygen);
    // Five 4-byte fields (oxygen, time and three reserved) in 20 bytes means the record has no
    // padding.
    EXPECT_EQ(sizeof(DiveProfile::GasRecord), 5 * 4u);
    EXPECT_FIELD(DiveProfile::AlarmRecord, time, 4, id);
    EXPECT_FIELD(DiveProfile::BookMarkRecord, value, 8, number);
    EXPECT_FIELD(DiveProfile::BookMarkRecord, time, 4, value);
}

// Default construction must zero every field. Integer fields are folded with | so that one
// comparison covers several: an OR is 0 only when every operand is 0.
TEST(OldSdkRecords, NewRecordsAreAllZero)
{
    const DiveComputer::DiveHistory history;
    EXPECT_EQ(history.maxDepth, 0.0);
    EXPECT_EQ(history.totalDiveTime + history.diveCount + history.extraCount1 + history.extraCount2, 0);
    EXPECT_EQ(history.extraValue, 0.0);
    const DiveComputer::FreeDiveHistory free;
    EXPECT_EQ(free.deepestDiveDepth + free.longestDiveDepth, 0.0);
    EXPECT_EQ(free.deepestDiveTime | free.longestDiveTime | free.total | free.diveCount, 0);
    const DiveComputer::TissueCalcSetting tissue;
    EXPECT_EQ(tissue.conservatism | tissue.altitude, 0);
    const DiveComputer::AlarmData alarm;
    EXPECT_FALSE(alarm.enabled);
    EXPECT_EQ(alarm.value, 0);
    const DiveComputer::SetPoint setPoint;
    EXPECT_EQ(setPoint.lowSetPoint | setPoint.highSetPoint | setPoint.switchLowDepth |
                  setPoint.switchHighDepth,
              0u);
    EXPECT_FALSE(setPoint.switchLowEnabled || setPoint.switchHighEnabled);
    const DiveComputer::ProfileInfo info;
    const Vaskel::DiveTime& t = info.start;
    EXPECT_EQ(t.year | t.month | t.day | t.hour | t.minute | t.second, 0);
    EXPECT_EQ(info.numberInSeries, 0u);
    EXPECT_EQ(DiveComputer::DeviceInfo().value, 0u);
    const DiveProfile::GasRecord gas;
    EXPECT_EQ(gas.oxygen | gas.time | gas.reserved1 | gas.reserved2 | gas.reserved3, 0);
    const DiveProfile::BookMarkRecord mark;
    EXPECT_EQ(mark.number | mark.time, 0);
    EXPECT_EQ(mark.value, 0.0);
}

// ---- Mixtures and the profile header ----------------------------------------------

void expectDefaultMixtures(const DiveProfile::MixtureSet& set)
{
    // Ties the count to 11 at compile time, so a changed constant fails the build and not just a
    // loop bound.
    static_assert(DiveProfile::kMixtureCount == 11, "8 gases and 3 diluents");
    // Every one of the 11 slots must carry the same default mixture, not just the first.
    for (unsigned i = 0; i < DiveProfile::kMixtureCount; ++i) {
        SCOPED_TRACE("mixture " + std::to_string(i));
        const DiveProfile::Mixture& m = set.mixtures[i];
        EXPECT_EQ(m.state, 0);
        EXPECT_EQ(m.oxygen, 21);
        EXPECT_EQ(m.helium, 0);
        EXPECT_EQ(m.po2, 14);
        EXPECT_EQ(m.extra, 0);
    }
}

// Widening every scalar to long long lets fields of different types compare as one vector. There
// are 23 entries, matching the 23 zeros expected below. The mixtures are left out because
// expectDefaultMixtures checks them.
std::vector<long long> scalarFields(const DiveProfile::ProfileHeader& h)
{
    return {h.totalTime,      h.maxDepth,      h.duration,       h.year,        h.month,
            h.day,            h.hour,          h.minute,         h.second,      h.sampleInterval,
            h.diveMode,       h.numberInSeries, h.surfaceTime,   h.adjustment,  h.altitude,
            h.startPressure,  h.oxygenAtStart, h.profileSetting, h.tempAtStart, h.tempAtMaxDepth,
            h.tempAtEnd,      h.endPressure,   h.maxOlf};
}

TEST(OldSdkProfileHeader, ANewHeaderIsZeroApartFromItsDefaultMixtures)
{
    expectDefaultMixtures(DiveProfile::MixtureSet());

    const DiveProfile::ProfileHeader header;
    EXPECT_EQ(scalarFields(header), std::vector<long long>(23, 0));
    expectDefaultMixtures(header.mixtures);

    // A header made from the process-wide template holds what the template
    // holds, and the template never changes.
    const DiveProfile::ProfileHeader& hdrTemplate = DiveProfile::ProfileHeader::equalizerTemplate();
    // Comparing field by field with a freshly built header shows that the template equals the
    // default header.
    EXPECT_EQ(scalarFields(hdrTemplate), scalarFields(header));
    expectDefaultMixtures(hdrTemplate.mixtures);
    // Two calls must return the same address, so there is one shared instance and not a fresh copy
    // each time.
    EXPECT_EQ(&hdrTemplate, &DiveProfile::ProfileHeader::equalizerTemplate());
}

// ---- Record lists --------------------------------------------------------------------

template <typename List, typename Record>
void checkRecordList(Record first, Record second)
{
    // A new list is empty, and indexing it returns null instead of failing.
    List list;
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.at(0), nullptr);
    list.push_back(first);
    // A copy: changing the caller's record afterwards leaves the list's.
    const Record kept = first;
    // Overwriting the caller's variable after push_back, then comparing bytes with the saved copy,
    // shows that the list stored its own copy.
    first = second;
    list.push_back(second);
    ASSERT_EQ(list.size(), 2u);
    ASSERT_NE(list.at(0), nullptr);
    EXPECT_EQ(std::memcmp(list.at(0), &kept, sizeof kept), 0);
    EXPECT_EQ(std::memcmp(list.at(1), &second, sizeof second), 0);
    EXPECT_EQ(list.at(2), nullptr);
    // ~0u is the largest unsigned index. It must still give null, with no wrap-around to a valid
    // slot.
    EXPECT_EQ(list.at(~0u), nullptr);

    // The copy is independent: a later push_back on the original leaves the copy at two records.
    List copy = list;
    list.push_back(second);
    EXPECT_EQ(copy.size(), 2u);
    EXPECT_EQ(list.size(), 3u);
}

// Every record kind goes through the same checks, with two distinguishable records each.
TEST(OldSdkRecordLists, SizeAtAndCopiesOnPushBack)
{
    {
        SCOPED_TRACE("gas");
        DiveProfile::GasRecord a, b;
        a.oxygen = 32;
        a.time = 600;
        b.oxygen = 50;
        b.time = 1800;
        checkRecordList<DiveProfile::GasRecordList>(a, b);
    }
    {
        SCOPED_TRACE("alarm");
        DiveProfile::AlarmRecord a, b;
        a.id = 7;
        a.time = 20;
        b.id = 9;
        b.time = 40;
        checkRecordList<DiveProfile::AlarmRecordList>(a, b);
    }
    {
        SCOPED_TRACE("bookmark");
        DiveProfile::BookMarkRecord a, b;
        a.number = 1;
        // Both bookmarks share a value of -1.0. They differ by number and time, which is enough
        // for the byte comparisons to tell them apart.
        a.value = -1.0;
        a.time = 30;
        b.number = 2;
        b.value = -1.0;
        b.time = 90;
        checkRecordList<DiveProfile::BookMarkList>(a, b);
    }
    {
        SCOPED_TRACE("state and device data");
        checkRecordList<DiveProfile::StateRecordList>(DiveProfile::StateRecord{1, 2},
                                                      DiveProfile::StateRecord{3, 4});
        checkRecordList<DiveProfile::DeviceDataList>(DiveProfile::DeviceData{1, 2},
                                                     DiveProfile::DeviceData{3, 4});
    }
}

TEST(OldSdkDiveProfile, ThreeSeriesWithTheirFactorsAndEmptyLists)
{
    // The three factors go to the three series in order. at() returns the stored sample times its
    // factor: 100 × 0.3048 = 30.48, 100 × 1 = 100 and 100 × 2 = 200.
    DiveProfile profile(0.3048, 1, 2);
    profile.parameter1.push_back(100);
    profile.parameter2.push_back(100);
    profile.parameter3.push_back(100);
    EXPECT_DOUBLE_EQ(profile.parameter1.at(0), 30.48);
    EXPECT_DOUBLE_EQ(profile.parameter2.at(0), 100.0);
    EXPECT_DOUBLE_EQ(profile.parameter3.at(0), 200.0);
    EXPECT_EQ(profile.stateRecords.size() + profile.gasRecords.size() + profile.alarmRecords.size() +
                  profile.bookMarks.size() + profile.deviceData.size(),
              0u);
    expectDefaultMixtures(profile.header.mixtures);
}

// ---- DiveParameter -------------------------------------------------------------------

TEST(OldSdkDiveParameter, ValuesAtSampleIndexAndAtTime)
{
    // atTime interpolates linearly between the samples around seconds / rate. It returns the last
    // sample at or past the end and 0 for an empty series, then applies the factor. For example,
    // rate 3 and one second is a third of the way from 0 to 30, giving 10, and factor 2 gives 20.
    // Even 4000000000 seconds clamps to the last sample.
    struct Case {
        const char* name;
        std::vector<int> samples;
        unsigned rate; // 0: left at its default
        bool setRate;
        double factor;
        unsigned seconds;
        double expected;
    };
    // Under rate 0 (treated as 1), {10, 20, 40} at one second lands exactly on index 1, giving 20.
    // At seven seconds it is past the end, giving 40.
    const Case cases[] = {
        {"on the first sample", {10, 20}, 10, true, 1, 0, 10.0},
        {"half way", {10, 20}, 10, true, 1, 5, 15.0},
        {"on the second sample", {10, 20}, 10, true, 1, 10, 20.0},
        {"past the end", {10, 20}, 10, true, 1, 25, 20.0},
        {"far past the end", {10, 20}, 10, true, 1, 4000000000u, 20.0},
        {"a third of the way, with a factor", {0, 30}, 3, true, 2, 1, 20.0},
        {"falling", {30, 0}, 3, true, 1, 2, 10.0},
        {"rate 0 counts as 1", {10, 20, 40}, 0, true, 1, 1, 20.0},
        {"rate 0, past the end", {10, 20, 40}, 0, true, 1, 7, 40.0},
        {"default rate 1", {10, 20, 40}, 0, false, 1, 2, 40.0},
        {"one sample", {7}, 10, true, 1, 5, 7.0},
        {"empty, at 0", {}, 10, true, 1, 0, 0.0},
        {"empty, later", {}, 10, true, 1, 35, 0.0},
        {"feet to metres", {100}, 1, true, 0.3048, 0, 30.48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiveParameter series(c.factor);
        // The rate is set only when a case asks, so "default rate 1" runs with the constructor's
        // rate.
        if (c.setRate)
            series.setSampleRate(c.rate);
        for (int sample : c.samples)
            series.push_back(sample);
        // EXPECT_DOUBLE_EQ allows the rounding in values such as 100 × 0.3048.
        EXPECT_DOUBLE_EQ(series.atTime(c.seconds), c.expected);
    }
}

TEST(OldSdkDiveParameter, SeriesOperations)
{
    DiveParameter series(1);
    // A new series is inactive until setActive is called.
    EXPECT_FALSE(series.isActive());
    series.setActive();
    EXPECT_TRUE(series.isActive());

    series.push_back(10);
    series.push_back(-20);
    EXPECT_EQ(series.size(), 2u);
    EXPECT_DOUBLE_EQ(series.at(1), -20.0);
    // An out-of-range index reads as 0.0 instead of failing.
    EXPECT_EQ(series.at(2), 0.0);
    EXPECT_EQ(series.at(~0u), 0.0);

    // The factor is applied when reading, not when storing: the stored 10 now reads as 5.
    series.setConversionFactor(0.5);
    EXPECT_DOUBLE_EQ(series.at(0), 5.0);

    // The copy keeps the samples, the factor and the active flag. Clearing the original leaves it
    // untouched, so copy.at(1) is -20 × 0.5 = -10.
    DiveParameter copy = series;
    series.clear();
    EXPECT_EQ(series.size(), 0u);
    EXPECT_EQ(series.at(0), 0.0);
    EXPECT_EQ(series.atTime(0), 0.0);
    EXPECT_EQ(copy.size(), 2u);
    EXPECT_TRUE(copy.isActive());
    EXPECT_DOUBLE_EQ(copy.at(1), -10.0);
}

// A series or list whose storage could not be allocated stays empty for
// ever and drops what it is given, instead of failing the caller.
TEST(OldSdkRecords, AFailedAllocationLeavesAnEmptyObject)
{
#ifdef TARVO_SANITIZER_OWNS_NEW
    // GTEST_SKIP returns from the test, so nothing below runs in that build.
    GTEST_SKIP() << "the sanitizer's own operator new cannot be replaced here";
#endif
    std::unique_ptr<DiveParameter> series;
    std::unique_ptr<DiveProfile::GasRecordList> list;
    std::unique_ptr<DiveProfile> profile;
    {
        FailedAllocations failing;
        series.reset(new DiveParameter(2.0));
        list.reset(new DiveProfile::GasRecordList);
        profile.reset(new DiveProfile(0.3048, 1, 1));
    }
    series->push_back(5);
    series->setSampleRate(10);
    series->setConversionFactor(3);
    series->setActive();
    EXPECT_EQ(series->size(), 0u);
    EXPECT_EQ(series->at(0), 0.0);
    EXPECT_EQ(series->atTime(0), 0.0);
    // Even setActive has no effect on a series without storage.
    EXPECT_FALSE(series->isActive());
    // Copying a series that failed gives another empty series.
    DiveParameter copy = *series;
    EXPECT_EQ(copy.size(), 0u);

    list->push_back(DiveProfile::GasRecord());
    EXPECT_EQ(list->size(), 0u);
    EXPECT_EQ(list->at(0), nullptr);

    // The profile's own series and lists failed in the same way. Its header still carries the
    // default mixtures.
    profile->parameter1.push_back(100);
    profile->alarmRecords.push_back(DiveProfile::AlarmRecord());
    EXPECT_EQ(profile->parameter1.at(0), 0.0);
    EXPECT_EQ(profile->alarmRecords.size(), 0u);
    expectDefaultMixtures(profile->header.mixtures);
}

// ---- The handle -------------------------------------------------------------------------

TEST(OldSdkDiveComputer, WithoutAnImplementationEveryOperationFailsAndTouchesNothing)
{
    // The port and name given here are not reflected: with no implementation, the port number
    // reads 0 and the name is empty.
    DiveComputer computer(3, "COM3");
    EXPECT_FALSE(computer.isConnected());
    EXPECT_EQ(computer.deviceName(), "");
    EXPECT_EQ(computer.getError(), 0);
    EXPECT_EQ(computer.portNumber(), 0);
    EXPECT_EQ(computer.getProfile(0), nullptr);

    // Each out-parameter is preset to a recognisable value, so the check after the failing call
    // shows that the call left it unchanged.
    Vaskel::DiveTime time;
    time.year = 2015;
    EXPECT_FALSE(computer.getProfileTime(time, 0));
    EXPECT_EQ(time.year, 2015);
    DiveComputer::ProfileInfo info;
    info.numberInSeries = 4;
    EXPECT_FALSE(computer.getProfileInfo(info, 1));
    EXPECT_EQ(info.numberInSeries, 4u);
    DiveComputer::DeviceInfo device;
    device.value = 77;
    EXPECT_FALSE(computer.getDeviceInfo(device));
    EXPECT_EQ(device.value, 77u);
    DiveComputer::PersonalInfo personal("Keep me");
    EXPECT_FALSE(computer.getPersonalInfo(personal));
    EXPECT_STREQ(personal.text, "Keep me");
    EXPECT_FALSE(computer.writePersonalInfo(personal));
    DiveComputer::DiveHistory history;
    history.maxDepth = 4210;
    history.diveCount = 12;
    EXPECT_FALSE(computer.getDiveHistory(history));
    EXPECT_EQ(history.maxDepth, 4210);
    EXPECT_EQ(history.diveCount, 12);
    DiveComputer::FreeDiveHistory free;
    free.diveCount = 3;
    EXPECT_FALSE(computer.getFreeDiveHistory(free));
    EXPECT_EQ(free.diveCount, 3);

    DiveProfile::MixtureSet mixtures;
    mixtures.mixtures[0].oxygen = 32;
    DiveComputer::AlarmData alarm;
    alarm.value = 5;
    DiveComputer::TissueCalcSetting tissue;
    tissue.conservatism = 2;
    DiveComputer::SetPoint setPoint;
    setPoint.highSetPoint = 13;
    unsigned char memory[4] = {1, 2, 3, 4};
    // Collecting the results in an array lets a failure report which operation it was. Elements of
    // a braced list are evaluated left to right, so the calls run in the order written.
    const bool results[] = {
        computer.resetDiveHistory(),        computer.resetFreeDiveHistory(1),
        computer.resetDiveHistoryMaxDepth(), computer.sleep(),
        computer.setDiveMode(2),            computer.getMixtures(mixtures),
        computer.setMixtures(mixtures),     computer.getAlarmData(8, alarm),
        computer.setAlarmData(8, alarm),    computer.getTissueCalcSetting(tissue),
        computer.setTissueCalcSetting(tissue), computer.getSetPoint(setPoint),
        computer.setSetPoint(setPoint),     computer.readMemory(memory, 0, sizeof memory),
        computer.writeMemory(0, memory, sizeof memory),
    };
    for (std::size_t i = 0; i < sizeof results / sizeof results[0]; ++i)
        EXPECT_FALSE(results[i]) << "operation " << i;
    EXPECT_EQ(mixtures.mixtures[0].oxygen, 32);
    EXPECT_EQ(alarm.value, 5);
    EXPECT_EQ(tissue.conservatism, 2);
    EXPECT_EQ(setPoint.highSetPoint, 13u);
    // 1 + 4 = 5 shows that the failed readMemory overwrote neither the first nor the last byte.
    EXPECT_EQ(memory[0] + memory[3], 5);
    // The failures set no error code: getError still reads 0 after every call above.
    EXPECT_EQ(computer.getError(), 0);
}

} // namespace
} // namespace tests_Dive_test_oldsdk_records

// Batch neighbours must not see this file's macros.
#undef TARVO_SANITIZER_OWNS_NEW
#undef EXPECT_FIELD
