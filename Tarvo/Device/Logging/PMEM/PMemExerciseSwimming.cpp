// Event records of an exercise log: pool turns and strokes, multisport
// activity changes, the announced sources of distance, altitude and cadence,
// the firmware version, and performance, shot and catch marks.
#include "Tarvo/Device/Logging/PMEM/PMemEventSupport.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/Sports.h"
#include "Tarvo/Device/Logging/PMEM/PMemMarks.h"

#include <boost/property_tree/exceptions.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Logging {

using namespace PMemEvent;

namespace {

// Turn records shorter than this are dropped. It is also the byte count copied into
// m_previousTurn. The furthest field read is the 32-bit distance at byte 38, which ends exactly at
// byte 42.
constexpr uint32_t kTurnSize = 42;
// Records of a version below this give the time offset as one byte at byte 1. From this version
// on, it is a 16-bit value at byte 2.
constexpr uint8_t kTurnWideOffsetVersion = 6;
constexpr uint32_t kActivityChangeSize = 6;
constexpr uint32_t kSourceSize = 1;
constexpr uint32_t kAltitudeSourceSize = 5;
constexpr uint32_t kFwVersionSize = 12;
constexpr uint32_t kPerformanceSize = 16;
constexpr uint32_t kShotSize = 8;
constexpr uint32_t kCatchSize = 16;
// A catch record's location starts here, after its 16-bit type and count at bytes 0 to 3. Bytes 4
// to 7 are not read.
constexpr uint32_t kCatchLocationOffset = 8;
// When a performance record carries this level, the PerformanceLevel field is left out of the
// event.
constexpr uint32_t kNoPerformanceLevel = 0xFFFFFFFF;
// When a performance record carries this average, the AvgPerformanceLevel field is left out of the
// event.
constexpr int8_t kNoAveragePerformance = -127;

// A function-local static, built on first use and then shared by every parser for name lookups.
const Sports::SportType& sportTypes()
{
    static const Sports::SportType types;
    return types;
}

// The turn record's fields.
uint32_t turnDistance(const uint8_t* r)
{
    // The turn's distance in centimetres. Callers divide by 100 to compare in metres.
    return u32(r + 4);
}
uint8_t turnStyle(const uint8_t* r)
{
    // The pool length's style code. It is compared raw between turns and turned into a name by
    // Sports::SportType.
    return r[36];
}

// A whole integer text ("100", "-3"); none for "100.5" or "abc".
bool integerOf(const std::string& text, long long& value)
{
    // strtoll sets errno only on failure, so it is cleared first to tell an out-of-range value
    // apart from a stale error.
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(begin, &end, 10);
    // Accepts only text that is entirely one base-10 integer that fits. "" and "100.5" fail
    // because end stops at the start or at the '.', and an overflowing value fails through errno.
    // strtoll skips leading whitespace, so " 7" is accepted.
    return end != begin && *end == '\0' && errno == 0;
}

const char* cadenceSourceName(uint8_t code)
{
    // Each known code is a single bit. A combination such as 3 is not listed and yields "Invalid".
    switch (code) {
    case 0: return "Undefined";
    case 1: return "CadencePod";
    case 2: return "BikePod1";
    case 4: return "BikePod2";
    case 8: return "BikePod3";
    case 16: return "FootPod";
    case 32: return "PowerPod";
    case 64: return "Wrist";
    default: return "Invalid";
    }
}

} // namespace

// Decides from this record and the previous one whether a Turn mark is kept, and whether an
// earlier Turn or StyleChange sample is removed. The record is then remembered for the next call.
void PMemExerciseParser::processSwimmingTurn(uint32_t time, const uint8_t* data, uint32_t length)
{
    const char* tag = m_tag.c_str();
    const char* function = "processSwimmingTurn";
    // The version byte is logged only when there is one, so an empty record reads no data.
    if (length < kTurnSize) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: incompatible turn data, version %d, size %d vs %d", tag, function,
                   length > 0 ? data[0] : 0, static_cast<int>(length), static_cast<int>(kTurnSize));
        return;
    }
    const uint8_t version = data[0];
    // The offset is in tenths of a second before the event. For example, an event time of 120.0 s
    // with offset 15 gives a turn at 118.5 s, and negative results are clamped to 0.
    const uint32_t offset = version < kTurnWideOffsetVersion ? data[1] : u16(data + 2);
    double turnTime = eventTime(time) - offset / 10.0;
    if (turnTime <= 0)
        turnTime = 0;
    const uint32_t distance = turnDistance(data);
    const uint8_t style = turnStyle(data);
    // The previous record is read before m_previousTurn is overwritten at the end, so these values
    // describe the last turn processed.
    const uint32_t previousDistance = turnDistance(m_previousTurn.data());
    const uint8_t previousStyle = turnStyle(m_previousTurn.data());
    TLOG_DEBUG("[%s] PMemExerciseParser::%s: received turn at %f s, distance %d cm, style %d (prev %d, %d)", tag,
               function, turnTime, static_cast<int>(distance), style, static_cast<int>(previousDistance),
               previousStyle);

    // The branches are checked in order and the first match wins. A changed distance always stores
    // a Turn. With the distance unchanged, a nonzero style deletes the previous Turn at that
    // distance in metres without adding one, and m_firstLength forces a Turn. After that, a
    // nonzero previous style stores one, and otherwise the previous Turn is deleted.
    if (distance != previousDistance) {
        TLOG_DEBUG("[%s] PMemExerciseParser::%s: this is a turn candidate because distance differs (%d -> %d)", tag,
                   function, static_cast<int>(previousDistance), static_cast<int>(distance));
        storeSwimmingData(SWIM_TURN, turnTime, data);
    } else if (style != 0) {
        TLOG_DEBUG("[%s] PMemExerciseParser::%s: previous turn was actually false turn (just style change) because "
                   "distance matches (%d), delete it",
                   tag, function, static_cast<int>(distance));
        deletePreviousSwimEventAtDistance("Turn", "", previousDistance / 100.0);
    } else if (m_firstLength) {
        TLOG_DEBUG("[%s] PMemExerciseParser::%s: this is the first pool lenght, adding a turn mark", tag, function);
        storeSwimmingData(SWIM_TURN, turnTime, data);
    } else if (previousStyle != 0) {
        TLOG_DEBUG("[%s] PMemExerciseParser::%s: previous pool length was rest, save turn with unchanged distance so "
                   "that speed can be calculated",
                   tag, function);
        storeSwimmingData(SWIM_TURN, turnTime, data);
    } else {
        TLOG_DEBUG("[%s] PMemExerciseParser::%s: previous turn was rest and this turn is also rest, delete previous "
                   "(distance %d)",
                   tag, function, static_cast<int>(previousDistance));
        deletePreviousSwimEventAtDistance("Turn", "", previousDistance / 100.0);
    }

    // When the style is unchanged, the newest StyleChange naming that style is removed, and the
    // new one appended below takes its place. A changed style ends the first-length state set by
    // an activity change.
    if (style == previousStyle) {
        TLOG_DEBUG("[%s] PMemExerciseParser::%s: style not changed (%d), last change can be removed", tag, function,
                   style);
        deletePreviousSwimEventAtDistance("StyleChange", sportTypes().getSwimmingStrById(previousStyle), 0);
    } else {
        m_firstLength = false;
    }
    storeSwimmingData(SWIM_STYLE_CHANGE, turnTime, data);
    // This must come last, because every comparison above reads the record being replaced here.
    std::memcpy(m_previousTurn.data(), data, kTurnSize);
}

// Both kinds carry a ClassificationVector of four 16-bit items from bytes 28 to 35. A Turn adds
// the sample's Distance in metres from byte 38 and TotalLengths from byte 8. A StyleChange names
// the record's own style as PrevPoolLengthStyle.
void PMemExerciseParser::storeSwimmingData(SwimmingTurnType kind, double time, const uint8_t* record)
{
    Tree sample;
    Tree event;
    switch (kind) {
    case SWIM_TURN:
        addNumber(sample, "Distance", u32(record + 38) / 100.0);
        add(event, "Type", "Turn");
        addInteger(event, "TotalLengths", u16(record + 8));
        break;
    case SWIM_STYLE_CHANGE:
        add(event, "Type", "StyleChange");
        add(event, "PrevPoolLengthStyle", sportTypes().getSwimmingStrById(turnStyle(record)));
        break;
    default:
        // An unknown kind is logged, and the sample is still appended, with no Type.
        TLOG_ERROR("[%s] PMemExerciseParser::%s: unknown type %d", m_tag.c_str(), "storeSwimmingData",
                   static_cast<int>(kind));
        break;
    }
    // add returns the new child, so the Item entries are nested under ClassificationVector.
    Tree& vector = add(event, "ClassificationVector", std::string());
    for (int i = 0; i < 4; ++i)
        addInteger(vector, "Item", u16(record + 28 + 2 * i));
    addNumber(sample, "Time", time);
    // UTC is added only once a location base is set, so early samples carry Time alone.
    if (m_locationBaseSet)
        add(sample, "UTC", locationUtc(time));
    add(sample, "SampleType", "swimming");
    addEvent(sample, "Swimming", event);
    appendSample(sample);
}

// Removes at most one sample, the newest of the given Swimming type. The search does not go past
// an activity change or the first sample. An empty prevStyle matches any style, and a distance of
// 1.0 or less turns off the distance check.
void PMemExerciseParser::deletePreviousSwimEventAtDistance(const std::string& type, const std::string& prevStyle,
                                                           double distance)
{
    const char* tag = m_tag.c_str();
    const char* function = "deletePreviousSwimEventAtDistance";
    const auto list = m_out.find("Samples");
    if (list == m_out.not_found())
        return;
    Tree& samples = list->second;
    // From the newest back; the first sample is never a candidate.
    for (auto it = samples.end(); it != samples.begin() && std::prev(it) != samples.begin();) {
        --it;
        const Tree& sample = it->second;
        if (sample.get_child_optional("Events.Activity")) {
            TLOG_DEBUG("[%s] PMemExerciseParser::%s: found activity change before event to delete, not continuing to "
                       "previous activity",
                       tag, function);
            // Samples from before the latest activity change belong to another activity and are
            // never touched.
            break;
        }
        if (sample.get<std::string>("Events.Swimming.Type", "") != type)
            continue;
        if (!prevStyle.empty() && sample.get<std::string>("Events.Swimming.PrevPoolLengthStyle", "") != prevStyle)
            continue;
        // A sample without Distance reads as 0.0.
        const double found = sample.get<double>("Distance", 0.0);
        // The search stops at the newest sample of the type rather than searching further back.
        // For example, asking for 50.0 m finds 49.5 m and deletes it, but finding 25.0 m ends the
        // search.
        if (distance > 1.0 && std::fabs(found - distance) >= 1.0) {
            TLOG_DEBUG("[%s] PMemExerciseParser::%s: previous swimming event <%s> does not match: %f m != %f m. won't "
                       "delete.",
                       tag, function, type.c_str(), found, distance);
            break;
        }
        TLOG_DEBUG("[%s] PMemExerciseParser::%s: found matching swimming event <%s> at %f m (%f m), deleting it", tag,
                   function, type.c_str(), found, distance);
        // An altitude source noted with this sample is owed from the one
        // before it instead (there is one: the first is never erased).
        for (AltitudeShift& owed : m_altitudeShifts)
            if (owed.last == &it->second)
                owed.last = &std::prev(it)->second;
        // The notes no longer match the list: finalization walks the tree.
        m_notesValid = false;
        samples.erase(it);
        return;
    }
    TLOG_DEBUG("[%s] PMemExerciseParser::%s: did not find swimming event to delete", tag, function);
}

// Single-byte variant: byte 0 is the offset back from the event time, in tenths of a second,
// clamped at 0.
void PMemExerciseParser::processSwimmingStroke(uint32_t time, const uint8_t* data, uint32_t length)
{
    if (length < 1) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: stroke record of %u bytes is shorter than 1, skipped",
                   m_tag.c_str(), "processSwimmingStroke", length);
        return;
    }
    double seconds = eventTime(time) - data[0] / 10.0;
    if (seconds <= 0)
        seconds = 0;
    Tree sample;
    Tree event;
    add(event, "Type", "Stroke");
    addEvent(sample, "Swimming", event);
    addNumber(sample, "Time", seconds);
    if (m_locationBaseSet)
        add(sample, "UTC", locationUtc(seconds));
    appendSample(sample);
}

// The same as processSwimmingStroke, except the offset is a 16-bit value. Wider offsets go back
// further, e.g. 3000 tenths is 300 s.
void PMemExerciseParser::processSwimmingStroke2(uint32_t time, const uint8_t* data, uint32_t length)
{
    if (length < 2) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: stroke record of %u bytes is shorter than 2, skipped",
                   m_tag.c_str(), "processSwimmingStroke2", length);
        return;
    }
    double seconds = eventTime(time) - u16(data) / 10.0;
    if (seconds <= 0)
        seconds = 0;
    Tree sample;
    Tree event;
    add(event, "Type", "Stroke");
    addEvent(sample, "Swimming", event);
    addNumber(sample, "Time", seconds);
    if (m_locationBaseSet)
        add(sample, "UTC", locationUtc(seconds));
    appendSample(sample);
}

// The record holds a 16-bit activity id at byte 0 and a 32-bit custom mode id at byte 2. The
// activity name comes from Sports::SportType.
void PMemExerciseParser::processMultiSportActChange(uint32_t time, const uint8_t* data, uint32_t length)
{
    const char* tag = m_tag.c_str();
    const char* function = "processMultiSportActChange";
    if (length < kActivityChangeSize) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: activity change of %u bytes is shorter than %u, skipped", tag,
                   function, length, kActivityChangeSize);
        return;
    }
    const uint16_t activity = u16(data);
    const uint32_t customMode = u32(data + 2);
    Tree event;
    addInteger(event, "CustomModeId", customMode);
    const std::string& name = sportTypes().getActivityStrById(activity);
    add(event, "Type", name);
    TLOG_DEBUG("[%s] PMemExerciseParser::%s: CustomModeID:(%d) ActivityID:(%d) %s", tag, function,
               static_cast<int>(customMode), activity, name.c_str());
    double seconds = eventTime(time);
    // Times under one second are snapped to 0, so an activity change logged at start sits at the
    // exercise's beginning.
    if (seconds < 1.0) {
        TLOG_DEBUG("[%s] PMemExerciseParser::%s: changed timestamp to 0 from %f", tag, function, seconds);
        seconds = 0;
    }
    // The next turn is then treated as the first length of the new activity, so an unchanged
    // distance still yields a Turn mark.
    m_firstLength = true;
    Tree sample = makeSampleAt(seconds);
    addEvent(sample, "Activity", event);
    appendSample(sample);
}

// Scans every "source" child of the definition's distancesources and takes no early exit, so the
// last entry with a matching id wins. The result is "Other" when there is no section, no match, or
// a match without a name.
std::string PMemExerciseParser::getDistanceSourceStr(uint8_t id) const
{
    std::string name = "Other";
    const auto sources = m_definition.get_child_optional("distancesources");
    if (!sources)
        return name;
    for (const auto& source : *sources) {
        if (source.first != "source")
            continue;
        // A source without an id throws from get. An id over 255 throws ptree_bad_data, which
        // stops the parse instead of the entry being skipped.
        const unsigned sourceId = source.second.get<unsigned>("id");
        if (sourceId > 255)
            BOOST_PROPERTY_TREE_THROW(boost::property_tree::ptree_bad_data(
                "distance source id is not a number from 0 to 255", source.second.get<std::string>("id")));
        if (sourceId == id)
            name = source.second.get<std::string>("name", "Other");
    }
    return name;
}

void PMemExerciseParser::processEpisodicDistanceSource(uint32_t time, const uint8_t* data, uint32_t length)
{
    // Unlike the other records, source records must be exactly one byte. Longer records are
    // rejected as well.
    if (length != kSourceSize) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: invalid data size %d", m_tag.c_str(), "processEpisodicDistanceSource",
                   static_cast<int>(length));
        return;
    }
    addSourceEvent(time, "Distance", getDistanceSourceStr(data[0]));
}

void PMemExerciseParser::processEpisodicCadenceSource(uint32_t time, const uint8_t* data, uint32_t length)
{
    if (length != kSourceSize) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: invalid data size %d", m_tag.c_str(), "processEpisodicCadenceSource",
                   static_cast<int>(length));
        return;
    }
    addSourceEvent(time, "Cadence", cadenceSourceName(data[0]));
}

// A sample holding one "Events.<kind>" with the source's name.
void PMemExerciseParser::addSourceEvent(uint32_t time, const char* kind, const std::string& source)
{
    // Unlike the swimming samples, UTC goes inside the event, next to Source, not on the sample.
    const double seconds = eventTime(time);
    Tree event;
    add(event, "Source", source);
    if (m_locationBaseSet)
        add(event, "UTC", locationUtc(seconds));
    Tree sample;
    addNumber(sample, "Time", seconds);
    addEvent(sample, kind, event);
    appendSample(sample);
}

void PMemExerciseParser::processEpisodicAltitudeSource(uint32_t time, const uint8_t* data, uint32_t length)
{
    const char* tag = m_tag.c_str();
    if (length < kAltitudeSourceSize) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: altitude source of %u bytes is shorter than %u, skipped", tag,
                   "processEpisodicAltitudeSource", length, kAltitudeSourceSize);
        return;
    }
    // Byte 0 picks the source (nonzero means Pressure). The altitude offset is a signed 16-bit
    // value at byte 1, and the pressure offset a signed 16-bit value at byte 3.
    const int32_t altitudeOffset = s16(data + 1);
    // Decapascal to pascal; kept in 32 bits, as 16 would wrap offsets beyond
    // about 33 hPa.
    const int32_t pressureOffset = int32_t(s16(data + 3)) * 10;
    const double seconds = eventTime(time);
    Tree event;
    add(event, "Source", data[0] != 0 ? "Pressure" : "Gps");
    addInteger(event, "AltitudeOffset", altitudeOffset);
    addInteger(event, "PressureOffset", pressureOffset);
    if (m_locationBaseSet)
        add(event, "UTC", locationUtc(seconds));

    // The offsets apply to everything logged before they were known: noted
    // here with the newest sample, applied to all at once by
    // applyAltitudeShifts.
    if (altitudeOffset != 0 || pressureOffset != 0) {
        const auto list = m_out.find("Samples");
        if (list != m_out.not_found() && !list->second.empty())
            m_altitudeShifts.push_back({&list->second.back().second, altitudeOffset, pressureOffset});
    }
    Tree sample;
    addNumber(sample, "Time", seconds);
    addEvent(sample, "Altitude", event);
    appendSample(sample);
}

const PMemParser::Tree& PMemExerciseParser::getLog() const
{
    // Pending shifts are applied before the tree is returned. They are cleared once applied, so a
    // repeated call does no work.
    applyAltitudeShifts();
    return m_out;
}

// Notes are pushed in append order, so walking the samples back and taking notes from the end
// keeps both in step. For example, a +10 note at sample S5 and a +5 note at S8 leave samples after
// S8 untouched, give S6 to S8 +5, and give S5 and all earlier samples +15.
void PMemExerciseParser::applyAltitudeShifts() const
{
    if (m_altitudeShifts.empty())
        return;
    const auto list = m_out.find("Samples");
    if (list == m_out.not_found()) {
        m_altitudeShifts.clear();
        return;
    }
    static const std::string kAltitude("Altitude");
    static const std::string kPressure("SeaLevelPressure");
    // A value the sources touched is written anew even when their offsets
    // add up to 0.
    const auto shift = [](Tree& value, long long by) {
        // Values that are not whole integers, such as "12.5", are left as they are.
        long long v;
        if (integerOf(value.data(), v))
            value.data() = std::to_string(v + by);
    };
    // From the newest sample back: a sample owes the offsets of every
    // source that came after it, so the sums grow at each noted sample.
    std::size_t next = m_altitudeShifts.size();
    long long altitude = 0;
    long long pressure = 0;
    bool owed = false;
    Tree& samples = list->second;
    // The fast path needs the Samples child to be the tree m_samples points to, and noteSamples()
    // to succeed. Otherwise every value of every sample is checked by name.
    if (&samples == m_samples && noteSamples()) {
        // The same walk over the notes: only the values the offsets apply
        // to are touched.
        for (std::size_t i = m_notes.size(); i-- > 0;) {
            const SampleNote& note = m_notes[i];
            // A while loop, not an if, because several sources can be noted at the same sample.
            while (next > 0 && m_altitudeShifts[next - 1].last == note.sample) {
                --next;
                altitude += m_altitudeShifts[next].altitude;
                pressure += m_altitudeShifts[next].pressure;
                owed = true;
            }
            if (!owed)
                continue;
            // Note i owns the shift values from its shiftBegin up to the next note's shiftBegin.
            // The last note's range runs to the end of m_shiftValues.
            const std::size_t end = i + 1 < m_notes.size() ? m_notes[i + 1].shiftBegin : m_shiftValues.size();
            for (std::size_t v = note.shiftBegin; v < end; ++v)
                shift(*m_shiftValues[v].value, m_shiftValues[v].altitude ? altitude : pressure);
        }
        m_altitudeShifts.clear();
        return;
    }
    for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
        while (next > 0 && m_altitudeShifts[next - 1].last == &it->second) {
            --next;
            altitude += m_altitudeShifts[next].altitude;
            pressure += m_altitudeShifts[next].pressure;
            owed = true;
        }
        // One pass over the sample's few values: comparing names (their
        // lengths first) costs less than two searches of its name index.
        if (owed)
            for (auto& value : it->second) {
                if (value.first == kAltitude)
                    shift(value.second, altitude);
                else if (value.first == kPressure)
                    shift(value.second, pressure);
            }
    }
    // Clearing ensures each offset is applied once, even across later getLog calls.
    m_altitudeShifts.clear();
}

void PMemExerciseParser::processEpisodicFwVersion(const uint8_t* data, uint32_t length)
{
    if (length < kFwVersionSize) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: invalid data size %d", m_tag.c_str(), "processEpisodicFwVersion",
                   static_cast<int>(length));
        return;
    }
    // Five numbers of at most five digits each, plus separators, fit easily in 64 bytes.
    char text[64];
    // Bytes 0 to 2 give the version. For example, 2, 1 and 7 give "2.1.7".
    std::snprintf(text, sizeof text, "%u.%u.%u", data[0], data[1], data[2]);
    m_out.put("Device.Info.SW", std::string(text));
    // The build time is a 16-bit year at byte 4, then month, day, hour and minute in bytes 6 to 9,
    // with seconds always 00. Byte 3 is not read.
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:00", u16(data + 4), data[6], data[7], data[8],
                  data[9]);
    m_out.put("Device.Info.SWBuildDateTime", std::string(text));
}

void PMemExerciseParser::processEpisodicPerformanceSportMark(uint32_t time, const uint8_t* data, uint32_t length)
{
    if (length < kPerformanceSize) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: invalid data size %d", m_tag.c_str(),
                   "processEpisodicPerformanceSportMark", static_cast<int>(length));
        return;
    }
    // The level is fixed point with 16 fraction bits, scaled by 3.5. For example, 65536 gives 3.5
    // and 131072 gives 7.0.
    const uint32_t level = u32(data);
    // Byte 13 is a signed offset from 100, shown over 100. For example, 20 gives "1.20" and -50
    // gives "0.50".
    const int8_t average = static_cast<int8_t>(data[13]);
    Tree event;
    if (level != kNoPerformanceLevel)
        add(event, "PerformanceLevel", formatFloat(static_cast<float>(level) * (1.0f / 65536.0f) * 3.5f));
    if (average != kNoAveragePerformance) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", static_cast<double>((average + 100) / 100.0f));
        add(event, "AvgPerformanceLevel", text);
    }
    add(event, "Algorithm", kPerformanceAlgorithm);
    // The activity is fixed to "Run", whatever sport the exercise uses.
    add(event, "Activity", "Run");
    Tree sample = makeSample(time);
    addEvent(sample, "ActivityPerformanceEstimated", event);
    appendSample(sample);
}

// The location definition of a shot or catch mark, or none (with an ERROR
// line) when the record is too short or the log defines no such mark.
boost::optional<const Tree&> PMemExerciseParser::markDescriptor(const char* function, uint32_t id, uint32_t length,
                                                                 uint32_t minimum) const
{
    // The length check comes first, so a short record is reported as a size error and no
    // descriptor lookup is made.
    if (length < minimum) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: invalid data size %d", m_tag.c_str(), function,
                   static_cast<int>(length));
        return boost::none;
    }
    const auto descriptor = getEpisodicSampleDescriptor(id);
    if (!descriptor)
        TLOG_ERROR("[%s] PMemExerciseParser::%s: no descriptor found for episodic data id %d", m_tag.c_str(),
                   function, static_cast<int>(id));
    return descriptor;
}

// Appends a mark's location; a bad definition costs the location only.
void PMemExerciseParser::addMarkLocation(const char* function, const Tree& descriptor, const uint8_t* data,
                                         Tree& event)
{
    // Only std::exception is caught. The caller still appends the mark, just without a location.
    try {
        parseEpisodicLocation(descriptor, data, event);
    } catch (const std::exception& e) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: parseEpisodicLocation threw exception (%s)", m_tag.c_str(),
                   function, e.what());
    }
}

// A shot mark's location is parsed from the start of the record, which must be at least 8 bytes.
void PMemExerciseParser::processEpisodicShotMark(uint32_t time, const uint8_t* data, uint32_t length)
{
    const char* function = "processEpisodicShotMark";
    const auto descriptor = markDescriptor(function, EPISODIC_SHOT_MARK, length, kShotSize);
    if (!descriptor)
        return;
    Tree event;
    addMarkLocation(function, *descriptor, data, event);
    Tree sample = makeSample(time);
    addEvent(sample, "Shot", event);
    appendSample(sample);
}

void PMemExerciseParser::processEpisodicCatchMark(uint32_t time, const uint8_t* data, uint32_t length)
{
    const char* function = "processEpisodicCatchMark";
    const auto descriptor = markDescriptor(function, EPISODIC_CATCH_MARK, length, kCatchSize);
    if (!descriptor)
        return;
    // The signed 16-bit type at byte 0 is kept as a number even when catchTypeName knows no name
    // for it. In that case only the Description is left out.
    const auto type = static_cast<Vuduzudad::Corvane::CatchType>(s16(data));
    Tree event;
    addInteger(event, "Type", type);
    if (const char* name = Vuduzudad::Corvane::catchTypeName(type))
        add(event, "Description", name);
    // The catch count is a signed 16-bit value at byte 2.
    addInteger(event, "Count", s16(data + 2));
    addMarkLocation(function, *descriptor, data + kCatchLocationOffset, event);
    Tree sample = makeSample(time);
    addEvent(sample, "Catch", event);
    appendSample(sample);
}

} // namespace Logging
