// Event records of an exercise log: beat-to-beat intervals, laps and pauses,
// rules and apps with their output slots, and interval marks; and the event
// sample that every event handler builds on.
#include "Tarvo/Device/Logging/PMEM/PMemEventSupport.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/Units.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace Logging {

using namespace PMemEvent;
using Vuduzudad::Serialization::StructMap;

namespace PMemEvent {

const StructMap LoggedLapInformationMap[] = {
    {"Type", 0, Vuduzudad::Serialization::FIELD_U8, 1, 0},
    {"Duration", 8, Vuduzudad::Serialization::FIELD_U32, 4, Unit::UNIT_SECOND_TENTHS},
    {"Distance", 12, Vuduzudad::Serialization::FIELD_U32, 4, 0},
    {"", 0, Vuduzudad::Serialization::FIELD_END, 0, 0},
};

} // namespace PMemEvent

namespace {

// Minimum record sizes in bytes, checked against the episodic payload, which starts after the
// 5-byte head. The interval text starts at kIntervalTextOffset and runs to the record's end, so a
// minimal interval mark carries 60 text bytes.
constexpr uint32_t kLapSize = 26;
constexpr uint32_t kRuleSize = 9;
constexpr uint32_t kAppDataSize = 68;
constexpr uint32_t kIntervalMarkSize = 82;
constexpr std::size_t kIntervalTextOffset = 22;

// Values of a lap record's first byte. Codes not listed here reach the default case of
// processEpisodicLapMark and are still written as a "Lap" event, keeping the Type that the field
// map wrote.
enum LoggedLapType : uint8_t {
    LAP_DISTANCE = 0,
    LAP_MANUAL = 1,
    LAP_PAUSE = 2,
    LAP_INTERVAL = 3,
    LAP_STORM_ALARM = 6,
    LAP_HIGH_INTERVAL = 20,
    LAP_LOW_INTERVAL = 21,
    LAP_INTERVAL_2 = 22,
    LAP_PAUSE_START = 30,
    LAP_PAUSE_END = 31,
};

// Flags in app events are written with these two spellings, the same "True" and "False" literals
// used directly elsewhere in this file.
const char* boolText(bool value)
{
    return value ? "True" : "False";
}

// Returns true for an empty string and for one made only of whitespace. The cast to unsigned char
// keeps std::isspace defined for bytes above 127.
bool blank(const std::string& text)
{
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Codes 0 to 7 index the table directly, and 8 or more give nullptr. The caller logs nullptr and
// leaves the key out.
const char* intervalTypeName(uint16_t type)
{
    static const char* const names[] = {"Warmup",      "Interval",  "Recovery", "Rest",
                                        "Cooldown",    "RepeatStart", "RepeatEnd", "Finished"};
    return type < 8 ? names[type] : nullptr;
}

// The codes are sparse, so any code not listed gives nullptr and the Target key is left out.
const char* targetTypeName(uint16_t type)
{
    switch (type) {
    case 0: return "HR";
    case 1: return "Speed";
    case 2: return "Pace";
    case 3: return "Cadence";
    case 69: return "Power";
    default: return nullptr;
    }
}

// Works like targetTypeName: unlisted codes give nullptr and the Duration key is omitted.
const char* durationTypeName(uint16_t type)
{
    switch (type) {
    case 0: return "HR";
    case 10: return "Distance";
    case 11: return "Time";
    case 12: return "Energy";
    case 25: return "Manual";
    default: return nullptr;
    }
}

} // namespace

// Episodic times are millisecond offsets from the last periodic sample, which is held in seconds.
// For example, 2500 ms after a periodic time of 60 s gives 62.5.
double PMemExerciseParser::eventTime(uint32_t time) const
{
    return time / 1000.0 + m_lastPeriodicTime;
}

// Wall time is m_locationBaseTime plus (seconds - m_locationBaseOffset). Each operand is truncated
// toward zero to whole milliseconds separately. For example, with an offset of 10.0 and seconds of
// 12.3456, this is +12345 ms - 10000 ms, which is 2345 ms after the base.
std::string PMemExerciseParser::locationUtc(double seconds) const
{
    const auto millis = [](double s) {
        const double ms = std::trunc(s * 1000);
        // Times beyond the date library's range cannot come from a device
        // clock; they are pinned rather than overflowing.
        return boost::posix_time::milliseconds(
            static_cast<int64_t>(std::isfinite(ms) ? std::max(-1e15, std::min(1e15, ms)) : 0));
    };
    try {
        return Util::TimeToString(m_locationBaseTime + millis(seconds) - millis(m_locationBaseOffset), true) + "Z";
    } catch (const std::exception&) {
        return Util::kInvalidDateTimeText + std::string("Z");
    }
}

// Time is always written first. UTC follows only once a location base has been set; before that,
// samples carry only the relative time.
PMemParser::Tree PMemExerciseParser::makeSampleAt(double seconds) const
{
    Tree sample;
    addNumber(sample, "Time", seconds);
    if (m_locationBaseSet)
        add(sample, "UTC", locationUtc(seconds));
    return sample;
}

PMemParser::Tree PMemExerciseParser::makeSample(uint32_t time) const
{
    return makeSampleAt(eventTime(time));
}

// The swap moves the caller's tree into the freshly appended empty "Sample" without a deep copy,
// and leaves the caller's tree empty.
void PMemExerciseParser::appendSample(Tree& sample)
{
    startSample().swap(sample);
}

// noteSamples runs before the push, so the new, still empty sample is not noted. Callers fill in
// the returned reference in place.
PMemParser::Tree& PMemExerciseParser::startSample()
{
    static const Tree::value_type empty("Sample", Tree());
    Tree& list = samples();
    // The sample before it is complete and still in the cache.
    noteSamples();
    return list.push_back(empty)->second;
}

// The payload is a run of 16-bit intervals, collected into m_ibi; no sample is written. An odd
// trailing byte is dropped: a length of 5 gives two values.
void PMemExerciseParser::processEpisodicIBI(const uint8_t* data, uint32_t length)
{
    m_ibi.reserve(m_ibi.size() + length / 2);
    for (uint32_t at = 0; at + 2 <= length; at += 2)
        m_ibi.push_back(u16(data + at));
}

void PMemExerciseParser::processEpisodicLapMark(uint32_t time, const uint8_t* data, uint32_t length)
{
    const char* tag = m_tag.c_str();
    const char* function = "processEpisodicLapMark";
    if (length < kLapSize) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: Skipping a lap because of incompatible structs, size %d vs %d bytes",
                   tag, function, static_cast<int>(length), static_cast<int>(kLapSize));
        return;
    }
    Tree event;
    // The map reads only bytes 0, 8 and 12. Bytes 1 to 7 hold the record's own date and clock,
    // read below.
    appendFields(event, LoggedLapInformationMap, data);

    // Implausible clock fields are replaced part by part.
    Util::Date date{u16(data + 1), data[3], data[4]};
    Util::TimeHMS clock{data[5], data[6], data[7]};
    // The date and the clock are replaced independently. The day is checked without regard to the
    // month, so a date such as 31 February passes.
    if (date.year < 1980 || date.year > 2100 || date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31)
        date = Util::Date{1980, 1, 1};
    if (clock.hour > 23 || clock.minute > 59 || clock.second > 59)
        clock = Util::TimeHMS{1, 0, 0};
    std::string utc;
    Util::DateTimeToString(utc, date, clock);

    // Distance, manual and interval kinds overwrite Type with text. Pause and storm-alarm records
    // change the event kind instead, and keep the numeric Type.
    const uint8_t type = data[0];
    const char* kind = "Lap";
    switch (type) {
    case LAP_DISTANCE: event.get_child("Type").data() = "Distance"; break;
    case LAP_MANUAL: event.get_child("Type").data() = "Manual"; break;
    case LAP_INTERVAL:
    case LAP_INTERVAL_2: event.get_child("Type").data() = "Interval"; break;
    case LAP_HIGH_INTERVAL: event.get_child("Type").data() = "High Interval"; break;
    case LAP_LOW_INTERVAL: event.get_child("Type").data() = "Low Interval"; break;
    case LAP_PAUSE:
    case LAP_PAUSE_START:
        kind = "Pause";
        add(event, "State", "True");
        break;
    case LAP_PAUSE_END:
        kind = "Pause";
        add(event, "State", "False");
        break;
    case LAP_STORM_ALARM: kind = "StormAlarm"; break;
    default:
        TLOG_ERROR("[%s] PMemExerciseParser::%s: Unknown lap type/name %d", tag, function, type);
        break;
    }

    double seconds = eventTime(time);
    // A pause end earlier than 1 s is pinned to the start of the log. For example, 0.4 s becomes
    // 0.
    if (type == LAP_PAUSE_END && seconds < 1.0) {
        TLOG_DEBUG("[%s] PMemExerciseParser::%s: changed timestamp to 0 from %f", tag, function, seconds);
        seconds = 0;
    }
    // A pause start with zero Duration (the u32 at offset 8) after the first second writes nothing
    // at all. At or before 1 s, it is kept.
    if ((type == LAP_PAUSE || type == LAP_PAUSE_START) && u32(data + 8) == 0 && seconds > 1.0) {
        TLOG_DEBUG("[%s] PMemExerciseParser::%s: discarding Pause mark with duration == 0 at %fs", tag, function,
                   seconds);
        return;
    }
    Tree sample;
    // The UTC key is added before Time so that it stays first. It holds the record's own clock,
    // and is overwritten with the location-based time when a base exists.
    Tree& utcNode = add(sample, "UTC", std::move(utc));
    addNumber(sample, "Time", seconds);
    if (m_locationBaseSet)
        utcNode.data() = locationUtc(seconds);
    addEvent(sample, kind, event);
    appendSample(sample);
}

void PMemExerciseParser::processEpisodicRule(uint32_t time, const uint8_t* data, uint32_t length)
{
    const char* tag = m_tag.c_str();
    const char* function = "processEpisodicRule";
    if (length < kRuleSize) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: rule record of %u bytes is shorter than %u, skipped", tag, function,
                   length, kRuleSize);
        return;
    }
    // Layout: output slot as u16 at 2, rule id as u32 at 4, format byte at 8. Only the first
    // record for a rule id registers it; later ones return before any event is written.
    const uint16_t slot = u16(data + 2);
    const uint32_t ruleId = u32(data + 4);
    if (getAppDataById(ruleId) != nullptr) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: discarding subsequent episodic data for ruleId %d", tag, function,
                   static_cast<int>(ruleId));
        return;
    }
    auto app = std::make_unique<AppData>();
    app->displayed = true;
    app->running = true;
    app->logged = slot != 0;
    app->name = "Quillon app";
    app->appId = ruleId;
    app->format = data[8];
    // The pointer is taken before the move empties app. The object itself stays where it is while
    // m_apps owns it.
    AppData* stored = app.get();
    const uint8_t number = storeAppData(std::move(app));
    // storeAppData also returns 0 when the table is full or the pointer is null. In each case the
    // rule is dropped and no event is written.
    if (number == 0) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: duplicate instance of ruleId %d", tag, function,
                   static_cast<int>(ruleId));
        return;
    }
    TLOG_INFO("[%s] PMemExerciseParser::%s: put rule %d to slot %d app %d", tag, function, static_cast<int>(ruleId),
              slot, number);
    // Slots 1 to kRuleOutputSlots map to index slot - 1. Slot 0 means the rule is not logged and
    // takes no slot, and a larger slot is only logged. The event is still written in every case.
    if (slot > kRuleOutputSlots)
        TLOG_ERROR("[%s] PMemExerciseParser::%s: rule output slot %d of ruleId %d is not one of 1 to %d, ignored", tag,
                   function, slot, static_cast<int>(ruleId), static_cast<int>(kRuleOutputSlots));
    else if (slot != 0)
        m_ruleOutputSlots[slot - 1] = stored;

    Tree event;
    addInteger(event, "AppNumber", number);
    add(event, "Running", "True");
    add(event, "Displayed", "True");
    // For a rule, Running and Displayed are always True, and Logged mirrors whether a slot was
    // given.
    add(event, "Logged", boolText(slot != 0));
    Tree sample = makeSample(time);
    addEvent(sample, "AppStatus", event);
    appendSample(sample);
}

void PMemExerciseParser::processEpisodicAppData(uint32_t time, const uint8_t* data, uint32_t length)
{
    const char* tag = m_tag.c_str();
    const char* function = "processEpisodicAppData";
    if (length < kAppDataSize) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: app data record of %u bytes is shorter than %u, skipped", tag,
                   function, length, kAppDataSize);
        return;
    }
    // Layout: slot at 2, rule id at 4, prefix at 8 (8 bytes), postfix at 16 (8), name at 24 (40),
    // format at 64, then the running, displayed and logged bytes at 65 to 67.
    uint16_t slot = u16(data + 2);
    const uint32_t ruleId = u32(data + 4);
    const bool running = data[65] != 0;
    const bool displayed = data[66] != 0;
    const bool logged = data[67] != 0;
    // getAppDataById returns a const pointer. Writable access is needed because the pointer is
    // stored in m_ruleOutputSlots. A known app's stored fields are not updated from this record.
    AppData* app = const_cast<AppData*>(getAppDataById(ruleId));
    if (app != nullptr) {
        // A known app only reports its state; its running byte counts as
        // milliseconds of the record time.
        time += data[65];
    } else {
        auto fresh = std::make_unique<AppData>();
        fresh->displayed = displayed;
        fresh->logged = logged;
        fresh->running = running;
        fresh->name = textField(data + 24, 40);
        fresh->prefix = textField(data + 8, 8);
        fresh->postfix = textField(data + 16, 8);
        // An all-space prefix or postfix is stored as empty, so it adds nothing around the value.
        if (blank(fresh->prefix))
            fresh->prefix.clear();
        if (blank(fresh->postfix))
            fresh->postfix.clear();
        fresh->appId = ruleId;
        fresh->format = data[64];
        app = fresh.get();
        if (storeAppData(std::move(fresh)) == 0) {
            TLOG_ERROR("[%s] PMemExerciseParser::%s: duplicate instance of ruleId %d", tag, function,
                       static_cast<int>(ruleId));
            return;
        }
    }
    if (slot == 0) {
        TLOG_INFO("[%s] PMemExerciseParser::%s: Old incompatible version detected, ruleoutputs could be logged as "
                  "wrong rules.",
                  tag, function);
        // A zero slot is treated as slot 1, so a later app with slot 0 takes over the same slot.
        slot = 1;
    }
    if (slot > kRuleOutputSlots)
        TLOG_ERROR("[%s] PMemExerciseParser::%s: rule output slot %d of ruleId %d is not one of 1 to %d, ignored", tag,
                   function, slot, static_cast<int>(ruleId), static_cast<int>(kRuleOutputSlots));
    else
        m_ruleOutputSlots[slot - 1] = logged && running ? app : nullptr;

    Tree event;
    // appNumber comes from storeAppData, whether the app was stored just now or by an earlier
    // record.
    addInteger(event, "AppNumber", app->appNumber);
    add(event, "Running", boolText(running));
    add(event, "Displayed", boolText(displayed));
    add(event, "Logged", boolText(logged));
    Tree sample = makeSample(time);
    addEvent(sample, "AppStatus", event);
    appendSample(sample);
}

void PMemExerciseParser::processEpisodicAppRuleIntervalMark(uint32_t time, const uint8_t* data, uint32_t length)
{
    const char* tag = m_tag.c_str();
    const char* function = "processEpisodicAppRuleIntervalMark";
    if (length < kIntervalMarkSize) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: invalid data size %d", tag, function, static_cast<int>(length));
        return;
    }
    // The limits are copied with memcpy because the payload may be unaligned. They are read in
    // host byte order.
    float minimum, maximum;
    std::memcpy(&minimum, data, 4);
    std::memcpy(&maximum, data + 4, 4);
    const uint16_t durationValueType = u16(data + 12);
    const uint16_t intervalType = u16(data + 14);
    const uint16_t targetType = u16(data + 16);
    const uint16_t durationType = u16(data + 18);

    Tree event;
    // Each unknown code is logged and its key omitted, while the rest of the event is still
    // written.
    if (const char* name = intervalTypeName(intervalType))
        add(event, "Type", name);
    else
        TLOG_ERROR("[%s] PMemExerciseParser::%s: Unknown interval type %d", tag, function, intervalType);
    if (const char* name = targetTypeName(targetType))
        add(event, "Target", name);
    else
        TLOG_ERROR("[%s] PMemExerciseParser::%s: Unknown target type %d", tag, function, targetType);
    if (const char* name = durationTypeName(durationType))
        add(event, "Duration", name);
    else
        TLOG_ERROR("[%s] PMemExerciseParser::%s: Unknown duration type %d", tag, function, durationType);
    // This is only logged; the output does not change.
    if (durationType == 0 && durationValueType >= 2)
        TLOG_INFO("[%s] PMemExerciseParser::%s: Not supported duration value type %d", tag, function,
                  durationValueType);
    // formatFloat writes up to 8 significant digits; for example, 0.1f gives "0.1".
    add(event, "MinValue", formatFloat(minimum));
    add(event, "MaxValue", formatFloat(maximum));
    // The text ends at its NUL, or at the record's end when it has none.
    add(event, "TextValue", textField(data + kIntervalTextOffset, length - kIntervalTextOffset));
    Tree sample = makeSample(time);
    addEvent(sample, "Interval", event);
    appendSample(sample);
}

} // namespace Logging
