// Periodic records: one packed set of values per logging interval, placed by
// the log's descriptor record and described by the log definition.
#include "Tarvo/Device/Logging/PMEM/PMemExerciseParser.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/Units.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace Logging {

namespace {

// The value encodings a definition's "type" may name; readValue returns 0 for TYPE_NONE and for
// any other value outside the table's types.
enum ValueType { TYPE_NONE, TYPE_U8, TYPE_U16, TYPE_U32, TYPE_S8, TYPE_S16, TYPE_S32, TYPE_FLOAT, TYPE_DOUBLE };

// `size` is the encoded width in bytes; fillPeriodicSample compares it with the width the
// descriptor record gives the value.
struct TypeInfo {
    const char* name;
    ValueType type;
    uint16_t size;
};

// Maps each definition "type" text to its encoding and width: a definition saying "uint16" for a
// 4-byte slot is skipped with a debug line.
const TypeInfo kTypes[] = {
    {"uint8", TYPE_U8, 1},  {"uint16", TYPE_U16, 2}, {"uint32", TYPE_U32, 4},  {"int8", TYPE_S8, 1},
    {"int16", TYPE_S16, 2}, {"int32", TYPE_S32, 4},  {"float", TYPE_FLOAT, 4}, {"double", TYPE_DOUBLE, 8},
};

// Exact, case-sensitive match; a name not in the table gives nullptr, and fillPeriodicSample then
// skips that value without a log line.
const TypeInfo* typeOf(const std::string& name)
{
    for (const TypeInfo& t : kTypes)
        if (name == t.name)
            return &t;
    return nullptr;
}

// Decodes one little-endian value at `p` as a double. Bytes 0x34 0x12 give 4660 as either 16-bit
// type, while 0xFF 0xFF give 65535 as TYPE_U16 and -1 as TYPE_S16.
double readValue(ValueType type, const uint8_t* p)
{
    switch (type) {
    case TYPE_U8: return p[0];
    case TYPE_S8: return static_cast<int8_t>(p[0]);
    case TYPE_U16: return static_cast<uint16_t>(p[0] | (p[1] << 8));
    case TYPE_S16: return static_cast<int16_t>(p[0] | (p[1] << 8));
    case TYPE_U32:
    case TYPE_S32: {
        // Each byte is widened to uint32_t before shifting, so the shift into the top byte stays
        // unsigned; the signed case reinterprets the same 32 bits.
        const uint32_t v = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
        return type == TYPE_U32 ? double(v) : double(static_cast<int32_t>(v));
    }
    case TYPE_FLOAT: {
        float f;
        // memcpy reads the bytes without an alignment or aliasing requirement; unlike the
        // integers, floats and doubles are taken in host byte order.
        std::memcpy(&f, p, 4);
        return f;
    }
    case TYPE_DOUBLE: {
        double d;
        std::memcpy(&d, p, 8);
        return d;
    }
    default: return 0;
    }
}

// Values named "RuleOutput1" to "RuleOutput5" become app data; the length excludes the terminating
// null, so it is 10.
constexpr const char kRuleOutput[] = "RuleOutput";
constexpr std::size_t kRuleOutputLength = sizeof kRuleOutput - 1;

} // namespace

// Resolves into a local and assigns only at the end: if get<std::string>("type") or "name" throws
// for a missing key, m_resolved[index] stays unresolved and every later record meets the same
// exception.
void PMemExerciseParser::resolveDescriptor(std::size_t index)
{
    ResolvedDescriptor& r = m_resolved[index];
    const auto definition = getPeriodicSampleDescriptor(m_descriptors[index].sampleId);
    ResolvedDescriptor next;
    next.found = bool(definition);
    if (definition) {
        next.typeName = definition->get<std::string>("type");
        next.name = definition->get<std::string>("name");
        // Copied per value by push_back, so each value gets its name without building a temporary
        // node.
        next.proto = std::make_shared<const Tree::value_type>(next.name, Tree());
        next.typeInfo = typeOf(next.typeName);
        const auto value = definition->get_child_optional("value");
        next.hasValue = bool(value);
        if (value) {
            // A missing "unit" is read as "none", and a missing precision as -1, which
            // fillPeriodicSample treats like zero.
            next.unit = Unit::TypeFromString(value->get<std::string>("unit", "none"));
            next.precision = value->get<int>("precision", -1);
            next.offset = value->get<double>("offset", 0.0);
            next.scale = value->get<double>("scale", 1.0);
            // Each is none when its key is missing, and get_optional also gives none when the text
            // does not convert to a number.
            next.ignoreIf = value->get_optional<double>("ignoreif");
            next.limitMin = value->get_optional<double>("limit.min");
            next.limitMax = value->get_optional<double>("limit.max");
            next.saveMax = value->get_optional<std::string>("savemax");
        }
    }
    next.resolved = true;
    r = std::move(next);
}

// Records that come before any descriptor record are dropped without a log line; an empty record
// is logged and dropped.
void PMemExerciseParser::processPeriodic(const uint8_t* data, uint32_t length)
{
    const char* tag = m_tag.c_str();
    if (m_descriptors.empty())
        return;
    if (length == 0) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: size == 0", tag, "processPeriodic");
        return;
    }
    // The resolved list is rebuilt, all unresolved, whenever its size differs from the descriptor
    // list's size.
    if (m_resolved.size() != m_descriptors.size())
        m_resolved.assign(m_descriptors.size(), ResolvedDescriptor());

    // "Samples" already present in m_out before this reader counts as well, so only a log that
    // starts without a sample list takes the aside path.
    const bool hadSamples = m_samples != nullptr || m_out.find("Samples") != m_out.not_found();
    if (!hadSamples) {
        // The log's first sample is built aside, so that a maximum it saves
        // ("Summary...") takes its place in the log ahead of "Samples", as
        // readers of the log expect. Only this one sample is copied.
        Tree sample;
        fillPeriodicSample(sample, data, length);
        samples().push_back(Tree::value_type("Sample", std::move(sample)));
        return;
    }
    // Built in place: a tree node cannot be moved, so a sample built aside
    // would be copied whole into the log.
    Tree& list = samples();
    // The sample before it is complete and still in the cache.
    noteSamples();
    // One static empty "Sample" is copied per record; the reference to the copy inside the list is
    // what gets filled.
    static const Tree::value_type emptySample("Sample", Tree());
    Tree& sample = list.push_back(emptySample)->second;
    try {
        fillPeriodicSample(sample, data, length);
    } catch (...) {
        // A definition fault ends the record; the sample being built goes.
        // It is not noted yet, unless something read the notes meanwhile.
        if (m_notes.size() == list.size())
            m_notesValid = false;
        list.erase(std::prev(list.end()));
        throw;
    }
}

// Appends values in descriptor order, skipping any with an unknown or mismatched type, out of the
// record, without a "value" block, equal to the ignore value or outside a limit; then
// "SampleType", then the wrap-corrected time.
void PMemExerciseParser::fillPeriodicSample(Tree& sample, const uint8_t* data, uint32_t length)
{
    const char* tag = m_tag.c_str();
    Tree* time = nullptr;
    double timeValue = 0;
    for (std::size_t i = 0; i < m_descriptors.size(); ++i) {
        const PMEM::ParamDescriptor& d = m_descriptors[i];
        if (!m_resolved[i].resolved)
            resolveDescriptor(i);
        const ResolvedDescriptor& r = m_resolved[i];
        if (!r.found) {
            TLOG_ERROR("[%s] PMemExerciseParser::%s: no descriptor found for data id %d", tag, "processPeriodic",
                       d.sampleId);
            continue;
        }
        const auto* type = static_cast<const TypeInfo*>(r.typeInfo);
        if (type == nullptr)
            continue;
        if (type->size != d.size) {
            TLOG_DEBUG("PMem: Data type %s has invalid type/size (%s (%d), size should be %d)", r.name.c_str(),
                       r.typeName.c_str(), type->size, d.size);
            continue;
        }
        // A value at offset 10 of size 4 needs a record of at least 14 bytes.
        if (uint32_t(d.offset) + d.size > length) {
            TLOG_ERROR("[%s] PMemExerciseParser::%s: value %s at %u+%u lies outside the %u-byte record", tag,
                       "processPeriodic", r.name.c_str(), d.offset, d.size, length);
            continue;
        }
        const double raw = readValue(type->type, data + d.offset);
        if (!r.hasValue) {
            TLOG_ERROR("[%s] PMemExerciseParser::%s: did not get value for %s", tag, "processPeriodic",
                       r.name.c_str());
            continue;
        }
        // Compared on the raw decoded number, before offset and scale: an ignoreif of 65535 drops
        // a uint16 of 0xFFFF.
        if (r.ignoreIf && *r.ignoreIf == raw)
            continue;
        // The offset is added before scaling: raw 250, offset -50, scale 0.1 give 20. Limits test
        // this value, before unit conversion.
        double value = r.scale * (raw + r.offset);
        if (r.limitMin && value < *r.limitMin) {
            TLOG_ERROR("[%s] PMemExerciseParser::%s: value %s is outside unit type min limit (actual: %f, limit: %f)",
                       tag, "processPeriodic", r.name.c_str(), value, *r.limitMin);
            continue;
        }
        if (r.limitMax && value > *r.limitMax) {
            TLOG_ERROR("[%s] PMemExerciseParser::%s: value %s is outside unit type max limit (actual: %f, limit: %f)",
                       tag, "processPeriodic", r.name.c_str(), value, *r.limitMax);
            continue;
        }
        // Converts from the unit's internal type to the named unit; the saved maximum and the
        // written text both use the converted number.
        if (r.unit != Unit::UNIT_NONE) {
            const auto unit = static_cast<Unit::UnitType>(r.unit);
            value = Unit::Convert(Unit::InternalTypeForUnit(unit), unit, value);
        }
        // The running maximum lives as text at the `saveMax` path of the log root; the first value
        // seeds it with itself.
        if (r.saveMax) {
            const double kept = m_out.get<double>(*r.saveMax, value);
            m_out.put(*r.saveMax, formatDouble(std::max(kept, value)));
        }
        // Only 11-character names containing "RuleOutput" qualify; a last character from '1' to
        // '5' selects slots 0 to 4. Other characters are logged, and the value is then written as
        // an ordinary value.
        if (r.name.size() == kRuleOutputLength + 1 && r.name.find(kRuleOutput) != std::string::npos) {
            const char digit = r.name.back();
            if (digit < '0' || digit > '9') {
                TLOG_ERROR("[%s] PMemExerciseParser::%s: possibly invalid rule name: %s", tag, "processPeriodic",
                           r.name.c_str());
            } else if (digit < '1' || digit > char('0' + kRuleOutputSlots)) {
                TLOG_ERROR("[%s] PMemExerciseParser::%s: invalid rule slot: %s", tag, "processPeriodic",
                           r.name.c_str());
                TLOG_ERROR("[%s] PMemExerciseParser::%s: possibly invalid rule name: %s", tag, "processPeriodic",
                           r.name.c_str());
            } else {
                const AppData* app = m_ruleOutputSlots[digit - '1'];
                // An empty slot, or an app numbered 0, drops the value entirely.
                if (app == nullptr || app->appNumber == 0)
                    continue;
                Tree node;
                node.push_back(Tree::value_type("AppNumber", Tree(std::to_string(app->appNumber))));
                std::string text;
                char buffer[64];
                // A value the 32-bit integer cannot hold (a scaled definition,
                // a float NaN) has no defined conversion: it is clamped.
                const auto truncated = [&] {
                    // One past each int32 bound: conversion truncates toward zero, so
                    // -2147483648.9 becomes INT32_MIN, while 2147483648.0 and beyond are clamped.
                    constexpr double kBelowMin = -2147483649.0;
                    constexpr double kAboveMax = 2147483648.0;
                    if (value > kBelowMin && value < kAboveMax)
                        return static_cast<int32_t>(value);
                    const int32_t clamped = std::isnan(value) ? 0
                                            : value > 0      ? std::numeric_limits<int32_t>::max()
                                                             : std::numeric_limits<int32_t>::min();
                    TLOG_ERROR("[%s] PMemExerciseParser::%s: rule output %s of ruleid %d is outside the 32-bit "
                               "range (%f), written as %d",
                               tag, "processPeriodic", r.name.c_str(), static_cast<int>(app->appId), value,
                               static_cast<int>(clamped));
                    return clamped;
                };
                // Formats 1, 254 and 255 write the truncated integer; 10 and 100 divide and keep
                // one or two decimals, so 1234 with format 10 gives "123.4". Unknown formats are
                // logged and written as integers.
                switch (app->format) {
                case 1:
                case 254:
                case 255: text = std::to_string(truncated()); break;
                case 10: std::snprintf(buffer, sizeof buffer, "%.1f", value / 10); text = buffer; break;
                case 100: std::snprintf(buffer, sizeof buffer, "%.2f", value / 100); text = buffer; break;
                default:
                    TLOG_ERROR("[%s] PMemExerciseParser::%s: ruleid %d unknown scaler: %d", tag, "processPeriodic",
                               static_cast<int>(app->appId), app->format);
                    text = std::to_string(truncated());
                    break;
                }
                node.push_back(Tree::value_type("Value", Tree(text)));
                // All rule outputs of one sample go into a single "AppsData" node, created by the
                // first of them.
                auto apps = sample.find("AppsData");
                Tree& appsData = apps == sample.not_found()
                                     ? sample.push_back(Tree::value_type("AppsData", Tree()))->second
                                     : apps->second;
                appsData.push_back(Tree::value_type("AppData", std::move(node)));
                continue;
            }
        }
        std::string text;
        // A positive precision writes that many decimals, at most 300; zero or negative uses the
        // 17-digit general form.
        if (r.precision > 0) {
            char buffer[512];
            std::snprintf(buffer, sizeof buffer, "%.*f", std::min(r.precision, 300), value);
            text = buffer;
        } else {
            text = formatDouble(value);
        }
        // Appended from a ready node of the right name: no temporary tree
        // is made and freed per value.
        Tree& node = sample.push_back(*r.proto)->second;
        node.data() = std::move(text);
        // Only the first "Time" value is the sample time. With precision 1, a time of 12.34 is
        // written as "12.3", and 12.3 becomes the time.
        if (time == nullptr && r.name == "Time") {
            time = &node;
            // The general form reads back as the very value; a fixed
            // precision does not.
            timeValue = r.precision > 0 ? std::strtod(node.data().c_str(), nullptr) : value;
        }
    }
    // Copied into every periodic sample after its values.
    static const Tree::value_type sampleType("SampleType", Tree("periodic"));
    sample.push_back(sampleType);

    // The device's time counter wraps at 2^17 s; a time below the previous
    // one counts from the next wrap.
    // A time that is not finite is left as it is: no wrap can be counted
    // from it, and it must not become the base of later records.
    double t = time != nullptr ? timeValue : 0.0;
    // With last 131070 and t 5: wraps is 0, 131070 is above 5, so wraps becomes 1 and the time
    // becomes 131077. Next, with t 6: wraps is 1, 131077 - 131072 = 5 is not above 6, and the time
    // becomes 131078.
    const double last = m_lastPeriodicTime;
    // Only a time below the previous one is corrected; an equal or later time passes unchanged and
    // becomes the new base.
    if (std::isfinite(t) && last > t) {
        auto wraps = static_cast<uint32_t>(last / kPeriodicTimeWrap);
        if (last - wraps * kPeriodicTimeWrap > t) {
            ++wraps;
            TLOG_DEBUG("[%s] PMemExerciseParser::%s: New periodic timestamp overflow (%d.) detected at %f -> %f", tag,
                       "processPeriodic", static_cast<int>(wraps), last, t);
        }
        const double fixed = wraps * kPeriodicTimeWrap + t;
        // A sample without "Time" gets one only here, when a correction happens.
        if (time != nullptr)
            time->data() = formatDouble(fixed);
        else
            sample.push_back(Tree::value_type("Time", Tree(formatDouble(fixed))));
        TLOG_TRACE("[%s] PMemExerciseParser::%s: Fixed periodic timestamp overflow from %f to %f, %d overflows so far",
                   tag, "processPeriodic", t, fixed, static_cast<int>(wraps));
        // Set by the first correction; nothing here clears it.
        m_periodicTimeCorrected = true;
        t = fixed;
    }
    // A NaN or infinite time leaves the base for later records unchanged.
    if (std::isfinite(t))
        m_lastPeriodicTime = t;
}

} // namespace Logging
