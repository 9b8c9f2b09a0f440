// The RUZ profile record and its conversion into a dive log: a start part
// with the dive's settings and start, one byte a step (a depth change in
// feet or an event), the end mark and an end part with the closing values.

#include "Tarvo/Device/DiveCsp/RUZDevice/RUZDevice.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DiveCsp/DiveEvents.h"
#include "Tarvo/Device/DiveCsp/oldsdk/Debugold.h"
#include "Tarvo/Device/Serialization/Serialization.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using Tree = EndDevice::Tree;
using Vuduzudad::Serialization::FIELD_END;
using Vuduzudad::Serialization::FIELD_S16;
using Vuduzudad::Serialization::FIELD_S8;
using Vuduzudad::Serialization::FIELD_U16;
using Vuduzudad::Serialization::FIELD_U8;
using Vuduzudad::Serialization::StructMap;

// Unit codes carried in the last column of kHeaderMap entries and passed to StructToTree along
// with each field's offset and type.
constexpr uint32_t kCentimetres = 2;
constexpr uint32_t kMinutes = 21;
constexpr uint32_t kSeconds = 22;

// The numbers diveMode() returns and ParseLogHeader switches on to pick a name from DiveModes and
// the gases to list.
enum DiveMode : uint32_t { kModeAir = 0, kModeEan = 1, kModeGauge = 2, kModeFree = 3 };

// A step byte that switches gas; the byte after it is the new mixture's oxygen value.
constexpr uint8_t kGasSwitch = 0x87;
// Added to the signed temperature bytes when they are rewritten in the header tree.
constexpr double kKelvin = 273.15;

// The packed header the map reads.
constexpr std::size_t kHeaderSize = 41;
// Reads the 41-byte record that ParseLogHeader packs: offsets are byte positions in it, two-byte
// fields little-endian as put16 writes them. DateTime, the temperatures, SurfaceTime and DiveMode
// are read here and then overwritten in the tree, and the "time" branch is erased afterwards.
constexpr StructMap kHeaderMap[] = {
    {"time.start.year", 29, FIELD_U16, 2, 0},
    {"time.start.month", 31, FIELD_U8, 1, 0},
    {"time.start.day", 32, FIELD_U8, 1, 0},
    {"time.start.hour", 26, FIELD_U8, 1, 0},
    {"time.start.minute", 27, FIELD_U8, 1, 0},
    {"time.start.second", 28, FIELD_U8, 1, 0},
    {"DateTime", 29, FIELD_U16, 2, 0},
    {"Duration", 10, FIELD_U16, 2, kSeconds},
    {"SampleInterval", 33, FIELD_U8, 1, 0},
    {"Depth.Max", 8, FIELD_U16, 2, kCentimetres},
    {"Diving.O2PercentageAtStart", 16, FIELD_U8, 1, 0},
    {"Diving.TempAtStart", 17, FIELD_S8, 1, 0},
    {"Diving.TempAtMaxDepth", 18, FIELD_S8, 1, 0},
    {"Diving.TempAtEnd", 19, FIELD_S8, 1, 0},
    {"Diving.MaxOLF", 20, FIELD_S16, 2, 0},
    {"Diving.DiveMode", 34, FIELD_U8, 1, 0},
    {"Diving.Altitude", 40, FIELD_U8, 1, 0},
    {"Diving.SurfaceTime", 37, FIELD_U16, 2, kMinutes},
    {"Diving.NumberInSeries", 35, FIELD_U8, 1, 0},
    {nullptr, 0, FIELD_END, 0, 0},
};

// Writes the low byte first: 0x1234 at 6 puts 0x34 in byte 6 and 0x12 in byte 7.
void put16(uint8_t* record, std::size_t at, uint32_t value)
{
    record[at] = static_cast<uint8_t>(value);
    record[at + 1] = static_cast<uint8_t>(value >> 8);
}

// One event step: its alarm code (0 for a bookmark), the element below
// "Events" and its "Type".
struct EventStep {
    uint8_t step;
    int32_t alarm;
    const char* kind;
    const char* type;
    bool active;
};

// Steps 0x7A to 0x81 are events, not depth changes, because they are looked up before a step is
// added to the depth. An entry with no type gets an empty element below "Events".
constexpr EventStep kEvents[] = {
    {0x7A, 17, "Alarm", "Ascent Speed", true},
    {0x7B, 18, "Alarm", "Violated Deep Stop", true},
    {0x7C, 0, "Bookmark", nullptr, true},
    {0x7D, 19, "State", "Below Surface", false},
    {0x7E, 20, "Notify", "Deco", true},
    {0x7F, 21, "Alarm", "Ceiling Broken", true},
    {0x81, 22, "Alarm", "Mandatory Safety Stop Broken", true},
};

const EventStep* findEvent(uint8_t step)
{
    for (const auto& event : kEvents)
        if (event.step == step)
            return &event;
    return nullptr;
}

// A depth in metres from feet, as the device computes it: 32-bit floating
// point, written with the eight significant digits such a value carries.
std::string depthText(int32_t feet)
{
    // Feet times 0.3048 in float: 10 feet gives 30480 / 10000, and the text shows the float's
    // rounding rather than an exact 3.048.
    const float metres = static_cast<float>(feet * 3048) / 10000.0f;
    char text[32];
    std::snprintf(text, sizeof text, "%.8g", static_cast<double>(metres));
    return text;
}

// Bit 0x40 of the flags byte and the start oxygen choose the mode. Model 5 is gauge or free
// whatever the oxygen. Elsewhere a non-zero oxygen means EAN, no flag means air, and the flag
// means free on models 3 and 4 and gauge on the rest.
uint32_t diveMode(uint8_t modelCode, uint8_t flags, uint8_t oxygen)
{
    const bool flag = (flags & 0x40) != 0;
    if (modelCode == 5)
        return flag ? kModeFree : kModeGauge;
    if (oxygen != 0)
        return kModeEan;
    if (!flag)
        return kModeAir;
    return modelCode == 3 || modelCode == 4 ? kModeFree : kModeGauge;
}

bool check(bool condition, const char* text, int line)
{
    return condition || Vaskel::ErrorLogger::assert_failed(text, __FILE__, line);
}

} // namespace

// The record must already be in forward order; S and E come from the system data record read
// before the download.
bool RUZDevice::fillProfile(Vaskel::DiveProfile& profile, const SysData& sysData, const uint8_t* bytes,
                            uint32_t length, Tree& log)
{
    // Reset first so a rejected record never leaves the flags of the one before it.
    mLastMaybeTrash = false;
    mLastStartMadeUp = false;
    const uint32_t S = sysData.m_startProfileLen;
    const uint32_t E = sysData.m_endProfileLen;
    // Bytes 0 to 13 of the start part and e to e + 4 of the end part are
    // read whatever the system data says: shorter parts cannot be decoded.
    if (!check(S >= kMinStartPart && E >= kMinEndPart,
               "sysData.m_startProfileLen >= 14 && sysData.m_endProfileLen >= 5", __LINE__))
        return false;
    // The end mark must sit where the end part begins. For example, with S 14, E 5 and length 40,
    // e is 35, byte 35 must be 0x80 and the steps are bytes 14 to 34.
    if (!check(length >= S + E && bytes[length - E] == kDiveEndMark,
               "profileLen >= sysData.m_startProfileLen + sysData.m_endProfileLen && "
               "profileData[profileLen - sysData.m_endProfileLen] == DIVE_END_MARK",
               __LINE__))
        return false;
    const uint32_t e = length - E;
    auto& h = profile.header;

    const uint8_t yearByte = bytes[9];
    // Two-digit year: 5 gives 2005 and 95 gives 1995, so a byte of 201 or more yields a year past
    // 2100.
    h.year = yearByte < 90 ? 2000 + yearByte : 1900 + yearByte;
    h.month = bytes[10];
    h.day = bytes[11];
    h.hour = bytes[12];
    h.minute = bytes[13];
    h.second = 0;
    h.numberInSeries = bytes[2];

    const uint32_t interval = bytes[3];
    auto& depths = profile.parameter1;
    depths.setActive();
    depths.setConversionFactor(0.3048);
    depths.setSampleRate(interval);
    // The surface sample at time 0 counts as the first depth, so the time and total time below
    // include it.
    depths.push_back(0);

    {
        Tree first;
        first.put("Time", 0);
        first.put("Depth", 0);
        log.add_child("Samples.Sample", first);
    }
    // Taken after the first sample is added, so every later sample is appended after it.
    Tree& samples = log.get_child("Samples");

    int32_t depth = 0;
    int32_t deepest = 0;
    uint32_t bottom = 0;
    int32_t bookmark = 0;
    // Stops at the first end mark even if it comes before e, so bytes after an early mark are
    // ignored.
    for (uint32_t at = S; at < e && bytes[at] != kDiveEndMark; ++at) {
        const uint8_t step = bytes[at];
        // Only depth steps advance time; an event gets the time of the depth sample that follows
        // it. The first step is at one interval, so t is 0 only when the interval is 0, and then
        // no event sample is written.
        const uint32_t t = depths.size() * interval;
        // These two step values are dropped without a sample and without moving the time.
        if (step == 0x79 || step == 0x82)
            continue;
        if (step == kGasSwitch) {
            // Its data byte must lie in the sample part: the end mark as an
            // oxygen value would leave the rest of the record undefined.
            if (!check(at + 1 < e, "profileIndex + 1 < profileLen - sysData.m_endProfileLen", __LINE__))
                return false;
            const uint8_t oxygen = bytes[++at];
            // At most two switches are kept, matching mixtures 1 and 2; later ones are logged and
            // skipped, but their data byte is still consumed.
            if (profile.gasRecords.size() >= 2) {
                TLOG_ERROR("Broken log, more than 3 mixtures");
                continue;
            }
            Vaskel::DiveProfile::GasRecord gas;
            gas.oxygen = oxygen;
            gas.time = static_cast<int32_t>(t);
            profile.gasRecords.push_back(gas);
            if (t != 0) {
                Tree sample;
                sample.put("Time", t);
                // The start gas is number 1, so the first switch names gas 2.
                sample.put("Events.GasSwitch.GasNumber", profile.gasRecords.size() + 1);
                samples.add_child("Sample", sample);
            }
            continue;
        }
        if (const EventStep* event = findEvent(step)) {
            if (event->alarm == 0) {
                Vaskel::DiveProfile::BookMarkRecord record;
                record.number = ++bookmark;
                record.value = -1.0;
                record.time = static_cast<int32_t>(t);
                profile.bookMarks.push_back(record);
            } else {
                Vaskel::DiveProfile::AlarmRecord record;
                record.id = event->alarm;
                record.time = static_cast<int32_t>(t);
                profile.alarmRecords.push_back(record);
            }
            if (t != 0) {
                Tree sample;
                sample.put("Time", t);
                Tree element;
                if (event->type) {
                    element.put("Type", event->type);
                    element.put("Active", event->active ? "true" : "false");
                }
                sample.add_child(std::string("Events.") + event->kind, element);
                samples.add_child("Sample", sample);
            }
            continue;
        }
        // A signed change in feet: 0x05 goes 5 feet deeper and 0xFB 5 feet shallower.
        depth += static_cast<int8_t>(step);
        depths.push_back(depth);
        deepest = std::max(deepest, depth);
        Tree sample;
        sample.put("Time", t);
        sample.put("Depth", depthText(depth));
        samples.add_child("Sample", sample);
        // Bottom time counts the intervals spent below the surface; it becomes the duration.
        if (depth > 0)
            bottom += interval;
    }

    h.totalTime = static_cast<int32_t>(interval * depths.size());
    // Rounds feet to hundredths of a metre: 33 feet gives (100584 + 50) / 100 = 1006.
    h.maxDepth = (deepest * 3048 + 50) / 100;
    h.duration = bottom;
    h.sampleInterval = static_cast<int32_t>(interval);
    // Hours in byte 1 and minutes in byte 0, held as seconds: 2 and 15 give 8100.
    h.surfaceTime = int64_t(bytes[1]) * 3600 + int64_t(bytes[0]) * 60;
    // The low nibble packs two values, valid up to 8: 7 gives adjustment 2 and altitude 1. Above
    // 8, both are 0.
    const uint32_t n = bytes[4] & 0x0F;
    h.adjustment = n <= 8 ? n / 3 : 0;
    h.altitude = n <= 8 ? n % 3 : 0;
    h.diveMode = static_cast<int32_t>(diveMode(mModelCode, bytes[4], bytes[6]));
    h.startPressure = bytes[5] * 2;
    h.oxygenAtStart = bytes[6];
    h.tempAtStart = static_cast<int8_t>(bytes[8]);
    h.tempAtMaxDepth = static_cast<int8_t>(bytes[e + 1]);
    h.tempAtEnd = static_cast<int8_t>(bytes[e + 2]);
    h.endPressure = bytes[e + 3] * 2;
    // Seven bits of magnitude in steps of 2, with the top bit as the sign: 0x85 gives -10.
    const int32_t olf = (bytes[e + 4] & 0x7F) * 2;
    h.maxOlf = (bytes[e + 4] & 0x80) ? -olf : olf;

    // The device leaves such a record after its last profile; anywhere else
    // it is a dive whose start the device lost. Only the download knows
    // which.
    const bool startLost = h.month < 1 || h.month > 12 || h.day < 1 || h.day > 31 || h.hour > 23 || h.minute > 59;
    // An impossible date, time or number in series only marks the record; it is still decoded and
    // returned as accepted, and downloadOnce decides whether it is kept.
    mLastMaybeTrash = startLost || h.numberInSeries < 1 || h.numberInSeries > kMaxNumberInSeries;
    // A year past 2100 makes the start made up but not the record trash. ParseLogHeader, called
    // after this, can set the flag as well.
    mLastStartMadeUp = startLost || h.year > 2100;

    auto& mixtures = h.mixtures.mixtures;
    mixtures[0].state = 1;
    mixtures[0].oxygen = bytes[6];
    for (unsigned i = 0; i < 2; ++i) {
        // Slots 1 and 2 follow the recorded switches; a slot with no switch is marked off.
        const auto* gas = profile.gasRecords.at(i);
        mixtures[i + 1].state = gas ? 1 : 0;
        if (gas)
            mixtures[i + 1].oxygen = gas->oxygen;
    }
    ParseLogHeader(h, log);
    return true;
}

int RUZDevice::ParseLogHeader(const Vaskel::DiveProfile::ProfileHeader& h, Tree& log)
{
    const int32_t startPressure = h.startPressure;
    const int32_t endPressure = h.endPressure;
    // A tank that ends fuller than it started used nothing, not a wrapped
    // amount.
    const int32_t used = endPressure > startPressure ? 0 : startPressure - endPressure;
    const int64_t surfaceHours = h.surfaceTime / 3600;
    const int64_t surfaceMinutes = (h.surfaceTime % 3600) / 60;

    // Unset bytes stay zero, including 14, 15 and 38.
    uint8_t record[kHeaderSize] = {};
    put16(record, 6, static_cast<uint32_t>(h.totalTime));
    put16(record, 8, static_cast<uint32_t>(h.maxDepth));
    put16(record, 10, h.duration);
    put16(record, 12, static_cast<uint32_t>(used));
    record[16] = static_cast<uint8_t>(h.oxygenAtStart);
    record[17] = static_cast<uint8_t>(h.tempAtStart);
    record[18] = static_cast<uint8_t>(h.tempAtMaxDepth);
    record[19] = static_cast<uint8_t>(h.tempAtEnd);
    put16(record, 20, static_cast<uint32_t>(h.maxOlf));
    put16(record, 22, static_cast<uint32_t>(startPressure));
    put16(record, 24, static_cast<uint32_t>(endPressure));
    record[26] = static_cast<uint8_t>(h.hour);
    record[27] = static_cast<uint8_t>(h.minute);
    record[28] = static_cast<uint8_t>(h.second);
    put16(record, 29, static_cast<uint32_t>(h.year));
    record[31] = static_cast<uint8_t>(h.month);
    record[32] = static_cast<uint8_t>(h.day);
    record[33] = static_cast<uint8_t>(h.sampleInterval);
    record[34] = static_cast<uint8_t>(h.diveMode);
    record[35] = static_cast<uint8_t>(h.numberInSeries);
    // Hours and minutes are split back out of the seconds and packed separately. The map's
    // SurfaceTime reads from byte 37, so the value is rewritten in seconds below: 2 h 15 min gives
    // 8100.
    record[36] = static_cast<uint8_t>(surfaceHours);
    record[37] = static_cast<uint8_t>(surfaceMinutes);
    record[39] = static_cast<uint8_t>(h.adjustment);
    record[40] = static_cast<uint8_t>(h.altitude);

    Tree header = Vuduzudad::Serialization::StructToTree(kHeaderMap, record, sizeof record);

    Util::Date date{static_cast<uint16_t>(record[29] | (record[30] << 8)), record[31], record[32]};
    const Util::TimeHMS time{record[26], record[27], record[28]};
    // A date outside 1980 to 2100, or an impossible month or day, is replaced so the log still
    // gets a DateTime. The hour and minute are not checked here, which is why a failed string
    // marks the start as made up.
    if (date.year < 1980 || date.year > 2100 || date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31)
        date = Util::Date{1980, 1, 1};
    header.put("Diving.TempAtStart", int8_t(record[17]) + kKelvin);
    header.put("Diving.TempAtMaxDepth", int8_t(record[18]) + kKelvin);
    header.put("Diving.TempAtEnd", int8_t(record[19]) + kKelvin);
    std::string when;
    if (!Util::DateTimeToString(when, date, time))
        mLastStartMadeUp = true;
    header.put("DateTime", when);
    header.erase("time");
    header.put("Diving.SurfaceTime", (surfaceHours * 60 + surfaceMinutes) * 60);

    std::size_t modeIndex = 0;
    // An unknown mode keeps index 0.
    switch (h.diveMode) {
    case kModeAir: modeIndex = 3; break;
    case kModeEan: modeIndex = 4; break;
    case kModeGauge: modeIndex = 1; break;
    case kModeFree: modeIndex = 2; break;
    default: break;
    }
    header.put("Diving.DiveMode", DiveModes[modeIndex]);

    Tree first;
    first.put("Time", 0);
    first.put("Depth", 0);
    // The pressures are scaled by 100000 from the device's doubled values.
    const auto putPressures = [&](Tree& gas) {
        gas.put("UsedPressure", int64_t(used) * 100000);
        gas.put("StartPressure", int64_t(startPressure) * 100000);
        gas.put("EndPressure", int64_t(endPressure) * 100000);
    };
    Tree gases;
    // Free mode lists no gas, so Diving.Gases is left out of its header.
    if (h.diveMode == kModeGauge) {
        Tree gas;
        gas.put("State", "Off");
        gases.add_child("Gas", gas);
    } else if (h.diveMode == kModeAir) {
        header.put("Diving.Algorithm", "Vaskel BGM");
        Tree gas;
        gas.put("State", "Primary");
        gas.put("Oxygen", "0.210");
        putPressures(gas);
        gases.add_child("Gas", gas);
    } else if (h.diveMode == kModeEan) {
        header.put("Diving.Algorithm", "Vaskel BGM");
        first.put("Events.GasSwitch.GasNumber", 1);
        // Only the first mixture carries the tank pressures; a later one listed here is a recorded
        // gas switch.
        for (unsigned i = 0; i < 3; ++i) {
            const auto& mixture = h.mixtures.mixtures[i];
            if (!mixture.state)
                continue;
            Tree gas;
            gas.put("State", "Primary");
            gas.put("Oxygen", mixture.oxygen / 100.0);
            if (i == 0)
                putPressures(gas);
            gases.add_child("Gas", gas);
        }
    }
    if (!gases.empty())
        header.put_child("Diving.Gases", gases);
    header.put_child("Diving.StartTissue", Tree());

    log.put_child("Device", getDeviceInfoTree());
    log.put_child("header", header);
    // Replaces the first sample fillProfile wrote; in EAN mode it names gas 1 as the gas in use
    // from the start.
    log.put_child("Samples.Sample", first);
    return 0;
}
