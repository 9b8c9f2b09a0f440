/*
 * Builds RUZ dive records and a whole device script for the simulator from a model description,
 * and gives the values a test expects the library to decode from them. Dive::record lays out a
 * dive as a start part, its profile steps and an end part; sent() reverses it into the order the
 * simulator sends. script() writes the identity, part lengths and system bytes into EEPROM and
 * queues the profiles newest first. dateTime, depthsFeet and serialText derive the expected
 * decoded values.
 */
#include "support/RuzProfiles.h"

#include <algorithm>
#include <cstdio>

namespace TestSupport {
namespace RuzProfiles {

Bytes Dive::record(uint8_t startPart, uint8_t endPart) const
{
    // The start part is exactly startPart bytes: of the 14 fields, those that fit are copied and
    // any extra bytes stay zero. With startPart 16, endPart 5 and 11 steps the record is 32 bytes.
    Bytes out(startPart, 0);
    const uint8_t start[14] = {surfaceMinutes, surfaceHours, number, interval, flags, startPressure, oxygen, 0,
                               static_cast<uint8_t>(tempStart), year, month, day, hour, minute};
    std::copy(start, start + std::min<std::size_t>(14, startPart), out.begin());
    out.insert(out.end(), steps.begin(), steps.end());
    Bytes end(endPart, 0);
    const uint8_t closing[5] = {kEndMark, static_cast<uint8_t>(tempMax), static_cast<uint8_t>(tempEnd), endPressure,
                                olf};
    std::copy(closing, closing + std::min<std::size_t>(5, endPart), end.begin());
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

// The profile goes out last byte first, so the closing bytes come first and the start fields last.
Bytes Dive::sent(uint8_t startPart, uint8_t endPart) const
{
    Bytes out = record(startPart, endPart);
    std::reverse(out.begin(), out.end());
    return out;
}

std::string Dive::dateTime() const
{
    char text[32];
    // Two-digit years below 90 fall in the 2000s, others in the 1900s: year 5 gives 2005, year 95
    // gives 1995. Seconds are always 00.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:00", year < 90 ? 2000 + year : 1900 + year, month,
                  day, hour, minute);
    return text;
}

std::vector<int> Dive::depthsFeet() const
{
    std::vector<int> out;
    int depth = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const uint8_t step = steps[i];
        // 0x87 is a two-byte step: it and the byte after it add no depth.
        if (step == 0x87) {
            ++i;
            continue;
        }
        if ((step >= 0x79 && step <= 0x82) || step == kEndMark)
            continue;
        // Any other step is a signed change added to a running total. The even standard dive's
        // steps 10, 10, 8, 0x7A, 5, 0x7C, 2, 0, -3, 0x7E, -10, -10, -8 give 10, 20, 28, 33, 35,
        // 35, 32, 22, 12, 4.
        depth += static_cast<int8_t>(step);
        out.push_back(depth);
    }
    return out;
}

std::vector<Dive> standardDives(int count)
{
    std::vector<Dive> out;
    for (int i = 0; i < count; ++i) {
        Dive dive;
        // Numbers repeat after 121 dives, days after 28, months advance every 28 dives, hours run
        // 8 to 17 and minutes step by 7 modulo 60.
        dive.number = static_cast<uint8_t>(1 + i % 121);
        dive.day = static_cast<uint8_t>(1 + i % 28);
        dive.month = static_cast<uint8_t>(1 + (i / 28) % 12);
        dive.hour = static_cast<uint8_t>(8 + i % 10);
        dive.minute = static_cast<uint8_t>((7 * i) % 60);
        dive.oxygen = i % 2 ? 32 : 0;
        dive.steps = {10, 10, 8, 0x7A, 5, 0x7C, 2, 0, static_cast<uint8_t>(-3), 0x7E, static_cast<uint8_t>(-10)};
        // Odd dives carry oxygen 32 and the two-byte 0x87 step, so both step forms are exercised.
        if (dive.oxygen)
            dive.steps.insert(dive.steps.end(), {0x87, 50, static_cast<uint8_t>(-10), static_cast<uint8_t>(-8)});
        else
            dive.steps.insert(dive.steps.end(), {static_cast<uint8_t>(-10), static_cast<uint8_t>(-8)});
        // Zero to three extra +1, -1 pairs make dives of the same kind differ in length.
        for (int k = 0; k < i % 4; ++k)
            dive.steps.insert(dive.steps.end(), {1, static_cast<uint8_t>(-1)});
        out.push_back(dive);
    }
    return out;
}

DiveSimulator::Script script(const Model& model)
{
    DiveSimulator::Script s;
    s.setRuzIdentity(model.code, model.software, model.serial);
    // System data: 11 bytes at 81, the part lengths at 85 and 86.
    s.eeprom[81 + 4] = model.startPart;
    s.eeprom[81 + 5] = model.endPart;
    std::copy(model.history, model.history + 6, s.eeprom.begin() + 30);
    // The personal text fills addresses 44 to 73: cut at 30 characters, zero-padded when shorter.
    for (std::size_t i = 0; i < 30; ++i)
        s.eeprom[44 + i] = i < model.personalText.size() ? static_cast<uint8_t>(model.personalText[i]) : 0;
    s.eeprom[83] = model.interval;
    for (int i = 0; i < 4; ++i)
        s.eeprom[92 + i] = static_cast<uint8_t>(0x11 * (i + 1));
    // Profiles are queued from the last dive back, so the first profile request answers the last
    // entry of model.dives.
    for (auto it = model.dives.rbegin(); it != model.dives.rend(); ++it)
        s.profiles.push_back(it->sent(model.startPart, model.endPart));
    return s;
}

std::string serialText(const Model& model)
{
    char text[16];
    // Only the first serial byte goes unpadded: serial {1, 2, 3, 4} gives "1020304".
    std::snprintf(text, sizeof text, "%d%02d%02d%02d", model.serial[0], model.serial[1], model.serial[2],
                  model.serial[3]);
    return text;
}

} // namespace RuzProfiles
} // namespace TestSupport
