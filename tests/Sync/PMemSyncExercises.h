#pragma once

// The exercises the wrist and pod full-sync rigs put in their devices' log
// memory, and the start times the library must list for them.

#include "support/DravikFamilyScript.h"
#include "support/PMemRecordPacker.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace SyncTest {

// An exercise of the log `layout` starting 2016-03-<day> at 08:00:00: its
// descriptor, header and `samples` periodic records of a time and a value.
inline TestSupport::DravikFamilyScript::Exercise pmemExercise(const PMemTest::HeaderLayout& layout, uint8_t day,
                                                              uint32_t samples)
{
    using namespace PMemTest;
    TestSupport::DravikFamilyScript::Exercise records;
    records.push_back(descriptorRecord({{6, 0, 4}, {12, 4, 2}}));
    Packer header = headerPayload(layout, 2016, 3, day, 8, 0, 0);
    header.u32(layout.logItemCount, samples);
    records.push_back(header.record(1));
    for (uint32_t i = 0; i < samples; ++i)
        records.push_back(Packer().u32(0, 1000 * (i + 1)).u16(4, uint16_t(100 + i)).record(2));
    return records;
}

// Exercises that all start at `start` (year, month, day; 08:00:00), each of
// its own number of samples with values of its own: as a device with two
// exercises begun in one second, or stamped alike after losing its clock,
// holds them. `times` becomes their start times, all `start`'s text.
inline std::vector<TestSupport::DravikFamilyScript::Exercise>
oneStartExercises(const PMemTest::HeaderLayout& layout, const uint16_t (&start)[3],
                  const std::vector<uint32_t>& samples, std::vector<std::string>& times)
{
    using namespace PMemTest;
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT08:00:00", unsigned(start[0]), unsigned(start[1]),
                  unsigned(start[2]));
    std::vector<TestSupport::DravikFamilyScript::Exercise> exercises;
    times.clear();
    for (uint32_t count : samples) {
        TestSupport::DravikFamilyScript::Exercise records;
        records.push_back(descriptorRecord({{6, 0, 4}, {12, 4, 2}}));
        Packer header = headerPayload(layout, start[0], uint8_t(start[1]), uint8_t(start[2]), 8, 0, 0);
        header.u32(layout.logItemCount, count);
        records.push_back(header.record(1));
        for (uint32_t i = 0; i < count; ++i)
            records.push_back(Packer().u32(0, 1000 * (i + 1)).u16(4, uint16_t(100 + count + i)).record(2));
        exercises.push_back(std::move(records));
        times.push_back(text);
    }
    return exercises;
}

// `exercise` with the value of its last sample changed: its descriptor and
// header records byte for byte, the same number of samples, other content.
inline TestSupport::DravikFamilyScript::Exercise sampleTwin(TestSupport::DravikFamilyScript::Exercise exercise)
{
    exercise.back().back() ^= 0x5A;
    return exercise;
}

// The start time of pmemExercise's exercise of `day`.
inline std::string exerciseTime(uint8_t day)
{
    char text[32];
    std::snprintf(text, sizeof text, "2016-03-%02uT08:00:00", unsigned(day));
    return text;
}

// `count` exercises of `samples` each on days 1, 2, ...; `times` becomes
// their start times.
inline std::vector<TestSupport::DravikFamilyScript::Exercise> pmemExercises(const PMemTest::HeaderLayout& layout,
                                                                            std::size_t count, uint32_t samples,
                                                                            std::vector<std::string>& times)
{
    std::vector<TestSupport::DravikFamilyScript::Exercise> exercises;
    times.clear();
    for (std::size_t i = 0; i < count; ++i) {
        exercises.push_back(pmemExercise(layout, uint8_t(i + 1), samples));
        times.push_back(exerciseTime(uint8_t(i + 1)));
    }
    return exercises;
}

} // namespace SyncTest
