// The exercise header record: three layouts by firmware generation, chosen
// by the log definition's version text.
#include "Tarvo/Device/Logging/PMEM/PMemExerciseParser.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/StringUtils.h"
#include "Tarvo/Common/Units.h"
#include "Tarvo/Device/Serialization/Serialization.h"

#include <algorithm>
#include <type_traits>
#include <vector>

using Vuduzudad::Serialization::StructMap;

namespace Logging {

namespace {

using namespace Vuduzudad::Serialization;
using namespace Unit;

// The current layout.
const StructMap logHeaderMap[] = {
    {"time.start.year", 0, FIELD_U16, 2, UNIT_NONE},
    {"time.start.month", 2, FIELD_U8, 1, UNIT_NONE},
    {"time.start.day", 3, FIELD_U8, 1, UNIT_NONE},
    {"time.start.hour", 4, FIELD_U8, 1, UNIT_NONE},
    {"time.start.minute", 5, FIELD_U8, 1, UNIT_NONE},
    {"time.start.second", 6, FIELD_U8, 1, UNIT_NONE},
    {"Duration", 12, FIELD_U32, 4, UNIT_SECOND_TENTHS},
    {"Ascent", 16, FIELD_U16, 2, UNIT_NONE},
    {"Descent", 18, FIELD_U16, 2, UNIT_NONE},
    {"AscentTime", 20, FIELD_U32, 4, UNIT_NONE},
    {"DescentTime", 24, FIELD_U32, 4, UNIT_NONE},
    {"RecoveryTime", 28, FIELD_U16, 2, UNIT_MINUTE},
    {"Speed.Avg", 30, FIELD_U16, 2, UNIT_KM_PER_HOUR_HUNDREDTHS},
    {"Speed.Max", 32, FIELD_U16, 2, UNIT_KM_PER_HOUR_HUNDREDTHS},
    {"Cadence.Avg", 123, FIELD_U8, 1, UNIT_RPM},
    {"Cadence.Max", 122, FIELD_U8, 1, UNIT_RPM},
    {"Altitude.Max", 34, FIELD_S16, 2, UNIT_NONE},
    {"Altitude.Min", 36, FIELD_S16, 2, UNIT_NONE},
    {"HR.Avg", 38, FIELD_U8, 1, UNIT_BPM},
    {"HR.Max", 39, FIELD_U8, 1, UNIT_BPM},
    {"HR.Min", 106, FIELD_U8, 1, UNIT_BPM},
    {"PeakTrainingEffect", 40, FIELD_U8, 1, UNIT_COEFFICIENT_TENTHS},
    {"ActivityType", 41, FIELD_U8, 1, UNIT_NONE},
    {"Activity", 42, FIELD_TEXT, 64, UNIT_NONE},
    {"Temperature.Max", 108, FIELD_S16, 2, UNIT_CELSIUS_TENTHS},
    {"Temperature.Min", 110, FIELD_S16, 2, UNIT_CELSIUS_TENTHS},
    {"Distance", 112, FIELD_U32, 4, UNIT_NONE},
    {"LogItemCount", 116, FIELD_U32, 4, UNIT_NONE},
    {"Energy", 120, FIELD_U16, 2, UNIT_KILOCALORIE},
    {"TimeToFirstFix", 168, FIELD_U16, 2, UNIT_NONE},
    {"BatteryChargeAtStart", 170, FIELD_U8, 1, UNIT_PERCENT},
    {"BatteryCharge", 171, FIELD_U8, 1, UNIT_PERCENT},
    {"DistanceBeforeCalibrationChange", 176, FIELD_U32, 4, UNIT_NONE},
    {"Speed.MaxTime", 128, FIELD_U32, 4, UNIT_MILLISECOND},
    {"Altitude.MaxTime", 132, FIELD_U32, 4, UNIT_MILLISECOND},
    {"Altitude.MinTime", 136, FIELD_U32, 4, UNIT_MILLISECOND},
    {"HR.MaxTime", 140, FIELD_U32, 4, UNIT_MILLISECOND},
    {"HR.MinTime", 144, FIELD_U32, 4, UNIT_MILLISECOND},
    {"Temperature.MaxTime", 148, FIELD_U32, 4, UNIT_MILLISECOND},
    {"Temperature.MinTime", 152, FIELD_U32, 4, UNIT_MILLISECOND},
    {"Cadence.MaxTime", 156, FIELD_U32, 4, UNIT_MILLISECOND},
    {"PoolLengthValue", 160, FIELD_U16, 2, UNIT_NONE},
    {"PoolLengthUnit", 162, FIELD_U8, 1, UNIT_NONE},
    {nullptr, 0, FIELD_END, 0, UNIT_NONE},
};

// Decodes the exercise header record into a tree stored under "header" in the parser output,
// choosing one of three field maps by the definition's version text. A record shorter than its
// layout is zero-filled first. The start date and time are then folded into one DateTime text, and
// fields whose raw bytes mark missing data are removed. The rest of the tree goes through, in this
// order, text conversion for older layouts, limit checks, min/avg/max consistency and pool-length
// normalisation. Only then are the start time, the seen flag and the item count set from it.
const StructMap Legacy_2_0_logHeaderMap[] = {
    {"time.start.year", 0, FIELD_U16, 2, UNIT_NONE},
    {"time.start.month", 2, FIELD_U8, 1, UNIT_NONE},
    {"time.start.day", 3, FIELD_U8, 1, UNIT_NONE},
    {"time.start.hour", 4, FIELD_U8, 1, UNIT_NONE},
    {"time.start.minute", 5, FIELD_U8, 1, UNIT_NONE},
    {"time.start.second", 6, FIELD_U8, 1, UNIT_NONE},
    {"Duration", 12, FIELD_U32, 4, UNIT_SECOND_TENTHS},
    {"Ascent", 16, FIELD_U16, 2, UNIT_NONE},
    {"Descent", 18, FIELD_U16, 2, UNIT_NONE},
    {"AscentTime", 20, FIELD_U32, 4, UNIT_NONE},
    {"DescentTime", 24, FIELD_U32, 4, UNIT_NONE},
    {"RecoveryTime", 28, FIELD_U16, 2, UNIT_MINUTE},
    {"Speed.Avg", 30, FIELD_U16, 2, UNIT_KM_PER_HOUR_HUNDREDTHS},
    {"Speed.Max", 32, FIELD_U16, 2, UNIT_KM_PER_HOUR_HUNDREDTHS},
    {"Cadence.Avg", 75, FIELD_U8, 1, UNIT_RPM},
    {"Cadence.Max", 74, FIELD_U8, 1, UNIT_RPM},
    {"Altitude.Max", 34, FIELD_S16, 2, UNIT_NONE},
    {"Altitude.Min", 36, FIELD_S16, 2, UNIT_NONE},
    {"HR.Avg", 38, FIELD_U8, 1, UNIT_BPM},
    {"HR.Max", 39, FIELD_U8, 1, UNIT_BPM},
    {"HR.Min", 58, FIELD_U8, 1, UNIT_BPM},
    {"PeakTrainingEffect", 40, FIELD_U8, 1, UNIT_COEFFICIENT_TENTHS},
    {"ActivityType", 41, FIELD_U8, 1, UNIT_NONE},
    {"Activity", 42, FIELD_TEXT, 16, UNIT_NONE},
    {"Temperature.Max", 60, FIELD_S16, 2, UNIT_CELSIUS_TENTHS},
    {"Temperature.Min", 62, FIELD_S16, 2, UNIT_CELSIUS_TENTHS},
    {"Distance", 64, FIELD_U32, 4, UNIT_NONE},
    {"LogItemCount", 68, FIELD_U32, 4, UNIT_NONE},
    {"Energy", 72, FIELD_U16, 2, UNIT_KILOCALORIE},
    {"TimeToFirstFix", 116, FIELD_U16, 2, UNIT_NONE},
    {"BatteryChargeAtStart", 118, FIELD_U8, 1, UNIT_PERCENT},
    {"BatteryCharge", 119, FIELD_U8, 1, UNIT_PERCENT},
    {"DistanceBeforeCalibrationChange", 124, FIELD_U32, 4, UNIT_NONE},
    {"Speed.MaxTime", 80, FIELD_U32, 4, UNIT_MILLISECOND},
    {"Altitude.MaxTime", 84, FIELD_U32, 4, UNIT_MILLISECOND},
    {"Altitude.MinTime", 88, FIELD_U32, 4, UNIT_MILLISECOND},
    {"HR.MaxTime", 92, FIELD_U32, 4, UNIT_MILLISECOND},
    {"HR.MinTime", 96, FIELD_U32, 4, UNIT_MILLISECOND},
    {"Temperature.MaxTime", 100, FIELD_U32, 4, UNIT_MILLISECOND},
    {"Temperature.MinTime", 104, FIELD_U32, 4, UNIT_MILLISECOND},
    {"Cadence.MaxTime", 108, FIELD_U32, 4, UNIT_MILLISECOND},
    {"PoolLengthValue", 112, FIELD_U16, 2, UNIT_NONE},
    {"PoolLengthUnit", 114, FIELD_U8, 1, UNIT_NONE},
    {nullptr, 0, FIELD_END, 0, UNIT_NONE},
};

// Oldest layout: nothing sits between the start time and PeriodicInterval at byte 7, so the shared
// fields lie 3 bytes before their 2.0 offsets. Temperatures are single signed bytes in whole
// degrees, and no field lies past the cadence bytes at 68 and 69.
const StructMap Legacy_1_8_logHeaderMap[] = {
    {"time.start.year", 0, FIELD_U16, 2, UNIT_NONE},
    {"time.start.month", 2, FIELD_U8, 1, UNIT_NONE},
    {"time.start.day", 3, FIELD_U8, 1, UNIT_NONE},
    {"time.start.hour", 4, FIELD_U8, 1, UNIT_NONE},
    {"time.start.minute", 5, FIELD_U8, 1, UNIT_NONE},
    {"time.start.second", 6, FIELD_U8, 1, UNIT_NONE},
    {"PeriodicInterval", 7, FIELD_U16, 2, UNIT_NONE},
    {"Duration", 9, FIELD_U32, 4, UNIT_SECOND_TENTHS},
    {"Ascent", 13, FIELD_U16, 2, UNIT_NONE},
    {"Descent", 15, FIELD_U16, 2, UNIT_NONE},
    {"AscentTime", 17, FIELD_U32, 4, UNIT_NONE},
    {"DescentTime", 21, FIELD_U32, 4, UNIT_NONE},
    {"RecoveryTime", 25, FIELD_U16, 2, UNIT_MINUTE},
    {"Speed.Avg", 27, FIELD_U16, 2, UNIT_KM_PER_HOUR_HUNDREDTHS},
    {"Speed.Max", 29, FIELD_U16, 2, UNIT_KM_PER_HOUR_HUNDREDTHS},
    {"Cadence.Avg", 69, FIELD_U8, 1, UNIT_RPM},
    {"Cadence.Max", 68, FIELD_U8, 1, UNIT_RPM},
    {"Altitude.Max", 31, FIELD_S16, 2, UNIT_NONE},
    {"Altitude.Min", 33, FIELD_S16, 2, UNIT_NONE},
    {"HR.Avg", 35, FIELD_U8, 1, UNIT_BPM},
    {"HR.Max", 36, FIELD_U8, 1, UNIT_BPM},
    {"HR.Min", 55, FIELD_U8, 1, UNIT_BPM},
    {"PeakTrainingEffect", 37, FIELD_U8, 1, UNIT_COEFFICIENT_TENTHS},
    {"ActivityType", 38, FIELD_U8, 1, UNIT_NONE},
    {"Activity", 39, FIELD_TEXT, 16, UNIT_NONE},
    {"Temperature.Max", 56, FIELD_S8, 1, UNIT_CELSIUS},
    {"Temperature.Min", 57, FIELD_S8, 1, UNIT_CELSIUS},
    {"Distance", 58, FIELD_U32, 4, UNIT_NONE},
    {"LogItemCount", 62, FIELD_U32, 4, UNIT_NONE},
    {"Energy", 66, FIELD_U16, 2, UNIT_KILOCALORIE},
    {nullptr, 0, FIELD_END, 0, UNIT_NONE},
};

// Raw offsets of the values a device marks as missing, and the record
// extent, per layout.
struct Layout {
    const char* name;
    const StructMap* map;
    // Bytes the layout's rows reach. For the current map, DistanceBeforeCalibrationChange ends at
    // 176 + 4 = 180; for 2.0 it ends at 124 + 4 = 128; for 1.8 the cadence byte at 69 ends it at
    // 70.
    uint32_t extent;
    // Raw byte offsets of the same fields as the map rows. They are read directly because the tree
    // holds unit-converted values.
    uint32_t cadenceAvg, cadenceMax, speedAvg, speedMax, trainingEffect, hrMax, hrAvg, energy;
    // Only the current layout has its RecoveryTime sentinel checked.
    bool current;
    // Older layouts store Activity as ISO 8859 text, which is converted.
    bool legacyText;
};

const Layout kCurrent{"current", logHeaderMap, 180, 123, 122, 30, 32, 40, 39, 38, 120, true, false};
const Layout k20{"2.0", Legacy_2_0_logHeaderMap, 128, 75, 74, 30, 32, 40, 39, 38, 72, false, true};
const Layout k18{"1.8", Legacy_1_8_logHeaderMap, 70, 69, 68, 27, 29, 37, 36, 35, 66, false, true};

// Little-endian 16-bit read, so the bytes 0xFF 0xFF give the 65535 sentinel.
uint16_t u16At(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Does nothing when the parent group is absent.
void erasePath(PMemParser::Tree& tree, const std::string& parent, const char* child)
{
    if (auto node = tree.get_child_optional(parent))
        node->erase(child);
}

// empty() looks at children only, so a group is removed once all its fields are gone.
void eraseIfEmpty(PMemParser::Tree& tree, const char* name)
{
    const auto it = tree.find(name);
    if (it != tree.not_found() && it->second.empty())
        tree.erase(tree.to_iterator(it));
}

// Floating values go through formatFloat and integers through std::to_string.
template <typename T> std::string writeValue(T value)
{
    if constexpr (std::is_floating_point<T>::value)
        return formatFloat(value);
    else
        return std::to_string(value);
}

} // namespace

// Makes Max, Min and Avg of one group agree, using Avg, or Min when Avg is absent, as the
// reference a. With both Max and Min present, Max below Min sets both to a, and an Avg outside
// them is replaced by the midpoint. With only one bound present, Avg is pulled to that bound.
// Nothing happens when Avg and Min are both absent.
template <typename T>
void validateMinMax(PMemParser::Tree& tree, const std::string& name, const std::string& context)
{
    static_assert(std::is_same<T, int32_t>::value || std::is_same<T, float>::value, "int32_t or float");
    const boost::optional<T> max = tree.get_optional<T>(name + ".Max");
    const boost::optional<T> min = tree.get_optional<T>(name + ".Min");
    const boost::optional<T> avg = tree.get_optional<T>(name + ".Avg");
    if (!avg && !min)
        return;
    const T a = avg ? *avg : *min;
    const char* ctx = context.c_str();
    if (!max) {
        if (min && a < *min) {
            TLOG_INFO("%s %s min > avg", ctx, name.c_str());
            tree.put(name + ".Avg", writeValue(*min));
        }
        return;
    }
    if (min) {
        if (*max < *min) {
            TLOG_INFO("%s %s max < min", ctx, name.c_str());
            tree.put(name + ".Max", writeValue(a));
            tree.put(name + ".Min", writeValue(a));
        } else if (a < *min || a > *max) {
            TLOG_ERROR("%s %s avg not between min and max", ctx, name.c_str());
            // The difference is taken in 64 bits so a wide int32 range cannot overflow: Min 60 and
            // Max 100 give Avg 80.
            T middle;
            if constexpr (std::is_floating_point<T>::value)
                middle = *min + (*max - *min) * 0.5f;
            else
                middle = static_cast<T>(*min + (int64_t(*max) - *min) / 2);
            tree.put(name + ".Avg", writeValue(middle));
        }
        return;
    }
    if (*max < a) {
        TLOG_INFO("%s %s max < avg", ctx, name.c_str());
        tree.put(name + ".Avg", writeValue(*max));
    }
}

// Explicit instantiations for the two types the header checks use.
template void validateMinMax<int32_t>(PMemParser::Tree&, const std::string&, const std::string&);
template void validateMinMax<float>(PMemParser::Tree&, const std::string&, const std::string&);

void PMemExerciseParser::processHeader(const uint8_t* data, uint32_t length)
{
    const char* tag = m_tag.c_str();
    // A missing attribute reads as "1.0", which selects the 1.8 layout. Because the comparison is
    // on text, "2.1" picks the current layout, while "2.0" and even "1.8" pick the 2.0 layout
    // because both sort above "1.0".
    const std::string version = m_definition.get<std::string>("<xmlattr>.version", "1.0");
    TLOG_TRACE("[%s] PMemExerciseParser::%s: using header version %s", tag, "processHeader", version.c_str());
    // An empty record leaves any earlier header and state untouched.
    if (length == 0) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: size == 0", tag, "processHeader");
        return;
    }
    // Plain text comparison, as the firmware generations were told apart:
    // "10.0" sorts below "2.0".
    const Layout& layout = version > "2.0" ? kCurrent : version > "1.0" ? k20 : k18;

    // A short record is read as if zero-filled to its layout's extent, so
    // no row reaches past what the device wrote.
    std::vector<uint8_t> padded;
    const uint8_t* record = data;
    if (length < layout.extent) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: header record of %u bytes is shorter than the %u bytes of its "
                   "layout, the rest is read as 0",
                   tag, "processHeader", length, layout.extent);
        padded.assign(layout.extent, 0);
        std::copy(data, data + length, padded.begin());
        record = padded.data();
    }
    // After padding, at least extent bytes are readable, so the larger size is passed.
    Tree header = Vuduzudad::Serialization::StructToTree(layout.map, record, std::max(length, layout.extent));

    Util::Date date{header.get<uint16_t>("time.start.year"), header.get<uint8_t>("time.start.month"),
                    header.get<uint8_t>("time.start.day")};
    Util::TimeHMS time{header.get<uint8_t>("time.start.hour"), header.get<uint8_t>("time.start.minute"),
                       header.get<uint8_t>("time.start.second")};
    TLOG_DEBUG("[%s] PMemExerciseParser::%s: Header year = %d.", tag, "processHeader", date.year);
    TLOG_DEBUG("[%s] PMemExerciseParser::%s: Header month = %d.", tag, "processHeader", date.month);
    TLOG_DEBUG("[%s] PMemExerciseParser::%s: Header day = %d.", tag, "processHeader", date.day);
    TLOG_DEBUG("[%s] PMemExerciseParser::%s: Header hour = %d.", tag, "processHeader", time.hour);
    TLOG_DEBUG("[%s] PMemExerciseParser::%s: Header minute = %d.", tag, "processHeader", time.minute);
    TLOG_DEBUG("[%s] PMemExerciseParser::%s: Header second = %d.", tag, "processHeader", time.second);

    // Out-of-range parts fall back to 1980-01-01 and 01:00:00. A day such as 31 in a 30-day month
    // passes this check and is left to DateTimeToString, whose result decides whether a start time
    // is set.
    if (date.year < 1980 || date.year > 2100 || date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31)
        date = Util::Date{1980, 1, 1};
    if (time.hour > 23 || time.minute > 59 || time.second > 59)
        time = Util::TimeHMS{1, 0, 0};
    std::string dateTime;
    const bool validStart = Util::DateTimeToString(dateTime, date, time);
    header.put("DateTime", dateTime);
    TLOG_DEBUG("[%s] PMemExerciseParser::%s: Header duration = %f s.", tag, "processHeader",
               header.get<double>("Duration", 0.0));
    // The whole time.start subtree is dropped once DateTime holds it.
    header.erase("time");

    // 0 and 255 mark a missing cadence and 0 and 65535 a missing speed. Each group is removed once
    // both of its parts are gone.
    const uint8_t cadenceAvg = record[layout.cadenceAvg];
    const uint8_t cadenceMax = record[layout.cadenceMax];
    if (cadenceAvg == 0 || cadenceAvg == 255)
        erasePath(header, "Cadence", "Avg");
    if (cadenceMax == 0 || cadenceMax == 255)
        erasePath(header, "Cadence", "Max");
    eraseIfEmpty(header, "Cadence");
    const uint16_t speedAvg = u16At(record + layout.speedAvg);
    const uint16_t speedMax = u16At(record + layout.speedMax);
    if (speedAvg == 0 || speedAvg == 65535)
        erasePath(header, "Speed", "Avg");
    if (speedMax == 0 || speedMax == 65535)
        erasePath(header, "Speed", "Max");
    eraseIfEmpty(header, "Speed");
    const uint8_t trainingEffect = record[layout.trainingEffect];
    if (trainingEffect == 0)
        header.erase("PeakTrainingEffect");
    const uint16_t energy = u16At(record + layout.energy);
    // With HR maximum and average both 0, energy 0 or above 30000, and training effect at most 10,
    // the HR group, Energy and the training effect are removed together.
    if (record[layout.hrMax] == 0 && record[layout.hrAvg] == 0 && (energy == 0 || energy > 30000) &&
        trainingEffect <= 10) {
        header.erase("PeakTrainingEffect");
        header.erase("Energy");
        header.erase("HR");
    }
    // 65535 at byte 28 marks no recovery time.
    if (layout.current && u16At(record + 28) == 65535)
        header.erase("RecoveryTime");

    if (layout.legacyText)
        convertHeaderStringsToUnicode(header);
    // Limits run before the min/max check so that sentinel extremes never enter the comparison.
    checkHeaderLimits(header);
    checkHeaderMinMaxValues(header);
    normalizeHeaderPoolLength(header);

    // An existing header is replaced in place, so the output keeps only one.
    const auto old = m_out.find("header");
    if (old != m_out.not_found())
        old->second = std::move(header);
    else
        m_out.push_back(Tree::value_type("header", std::move(header)));

    // m_logStartTime keeps its earlier value when the start date and time do not form a valid
    // time.
    if (validStart)
        m_logStartTime = Util::DeviceTimeToTime(date, time);
    else
        TLOG_ERROR("[%s] PMemExerciseParser::%s: invalid log start time in log: %04d-%02d-%02d %02d:%02d:%02d", tag,
                   "processHeader", date.year, date.month, date.day, time.hour, time.minute, time.second);
    m_headerSeen = true;
    // Read back from the stored tree, and 0 when LogItemCount is absent.
    m_logItemCount = m_out.get<uint32_t>("header.LogItemCount", 0);
}

void PMemExerciseParser::convertHeaderStringsToUnicode(Tree& header) const
{
    // Only Activity is converted.
    if (auto activity = header.get_child_optional("Activity"))
        activity->data() = Util::ConvertFromISO8859(activity->data());
}

void PMemExerciseParser::checkHeaderLimits(Tree& header) const
{
    // Altitude has no unit, so these are the raw 16-bit extremes that mark no value. Removing an
    // extreme also removes its time.
    if (header.get_optional<int32_t>("Altitude.Max") == 32767) {
        erasePath(header, "Altitude", "Max");
        erasePath(header, "Altitude", "MaxTime");
    }
    if (header.get_optional<int32_t>("Altitude.Min") == -32768) {
        erasePath(header, "Altitude", "Min");
        erasePath(header, "Altitude", "MinTime");
    }
    eraseIfEmpty(header, "Altitude");
    const boost::optional<float> tMax = header.get_optional<float>("Temperature.Max");
    // The limits lie 99 above and 99 below 273.15, so a converted temperature over 372.15 or under
    // 174.15 is removed together with its time.
    if (tMax && static_cast<double>(*tMax) > 372.15) {
        erasePath(header, "Temperature", "Max");
        erasePath(header, "Temperature", "MaxTime");
    }
    const boost::optional<float> tMin = header.get_optional<float>("Temperature.Min");
    if (tMin && static_cast<double>(*tMin) < 273.15 - 99) {
        erasePath(header, "Temperature", "Min");
        erasePath(header, "Temperature", "MinTime");
    }
    eraseIfEmpty(header, "Temperature");
}

void PMemExerciseParser::checkHeaderMinMaxValues(Tree& header) const
{
    char context[512];
    // Every correction message is prefixed with the tag and the DateTime that processHeader set
    // before this runs.
    std::snprintf(context, sizeof context, "[%s] PMemExerciseParser::%s: (%s)", m_tag.c_str(),
                  "checkHeaderMinMaxValues", header.get<std::string>("DateTime", "").c_str());
    // Altitude is compared as int32, the other groups as float.
    validateMinMax<int32_t>(header, "Altitude", context);
    validateMinMax<float>(header, "Temperature", context);
    validateMinMax<float>(header, "Cadence", context);
    validateMinMax<float>(header, "HR", context);
    validateMinMax<float>(header, "Speed", context);
}

void PMemExerciseParser::normalizeHeaderPoolLength(Tree& header) const
{
    // A zero or missing value adds no PoolLength. A non-zero unit means yards, so 25 becomes about
    // 22.86 in metres. The raw fields are removed in every case.
    const boost::optional<uint16_t> value = header.get_optional<uint16_t>("PoolLengthValue");
    if (value && *value != 0) {
        double length = *value;
        const boost::optional<uint8_t> unit = header.get_optional<uint8_t>("PoolLengthUnit");
        if (unit && *unit != 0)
            length = Unit::Convert(Unit::UNIT_METER, Unit::UNIT_YARD, length);
        header.put("PoolLength", formatDouble(length));
    }
    header.erase("PoolLengthValue");
    header.erase("PoolLengthUnit");
}

} // namespace Logging
