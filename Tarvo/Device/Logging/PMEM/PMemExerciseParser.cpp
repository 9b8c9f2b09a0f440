/*
 * Reads an exercise log record by record. processDataBuffer picks a handler from the first byte,
 * and processEpisodic picks again from a 5-byte head holding a millisecond offset and an id.
 * Output goes into the "Samples" list of the output tree, which is placed under zml.DeviceLog when
 * wrapping is asked for. samples() finds or creates that list once, and noteSamples keeps a cache
 * of per-sample pointers that startSample extends before each new sample. Apps from rule and
 * app-data records are kept by rule id and numbered from 1, and the number formatting used for
 * sample values lives here too.
 */
#include "Tarvo/Device/Logging/PMEM/PMemExerciseParser.h"

#include "Tarvo/Common/Logging.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace Logging {

namespace {


// Episodic head: 32-bit millisecond offset and the 8-bit id.
constexpr uint32_t kEpisodicHeadSize = 5;

// Little-endian from two bytes with no alignment needed; for example, {0x34, 0x12} gives 0x1234.
uint16_t u16At(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// put_child replaces any existing zml.DeviceLog child with an empty tree and returns it, and the
// parser then writes into that child. Without wrapping, the parser writes straight into out.
PMemParser::Tree& outputOf(PMemParser::Tree& out, bool wrap)
{
    return wrap ? out.put_child("zml.DeviceLog", PMemParser::Tree()) : out;
}

} // namespace

// Both time bases start as not_a_date_time until records supply them.
PMemExerciseParser::PMemExerciseParser(const Tree& logDefinition, Tree& out, bool wrapInDeviceLog,
                                       const std::string& tag)
    : PMemParser(logDefinition, outputOf(out, wrapInDeviceLog)),
      m_wrapInDeviceLog(wrapInDeviceLog),
      m_tag(tag),
      m_logStartTime(boost::posix_time::not_a_date_time),
      m_locationBaseTime(boost::posix_time::not_a_date_time)
{
}

// This form gets no output tree; parseDump's factory uses it.
PMemExerciseParser::PMemExerciseParser(const Tree& logDefinition, const std::string& tag)
    : PMemParser(logDefinition),
      m_wrapInDeviceLog(false),
      m_tag(tag),
      m_logStartTime(boost::posix_time::not_a_date_time),
      m_locationBaseTime(boost::posix_time::not_a_date_time)
{
}

PMemExerciseParser::~PMemExerciseParser() = default;

// The list is looked up or created once, and the pointer is cached for every later call. Notes
// index samples by position from the list's start, so samples already present would misalign them;
// that is why the cache is marked invalid.
PMemParser::Tree& PMemExerciseParser::samples()
{
    if (m_samples == nullptr) {
        auto it = m_out.find("Samples");
        m_samples = it == m_out.not_found() ? &m_out.push_back(Tree::value_type("Samples", Tree()))->second
                                            : &it->second;
        // Samples that were there before this reader are not noted.
        if (!m_samples->empty())
            m_notesValid = false;
    }
    return *m_samples;
}

// Notes mirror the sample list one to one from its start. If the list is shorter than the notes,
// samples were removed and the cache is dropped. Otherwise the walk starts at the first sample not
// yet noted; with 10 samples and 9 notes, it steps back once and notes only the last. shiftBegin
// marks where this sample's Altitude (true) and SeaLevelPressure (false) entries start in
// m_shiftValues. The stored pointers rely on tree nodes staying put as samples are appended.
bool PMemExerciseParser::noteSamples() const
{
    if (!m_notesValid || m_samples == nullptr)
        return false;
    Tree& list = *m_samples;
    if (m_notes.size() > list.size()) {
        m_notesValid = false;
        return false;
    }
    // The samples not noted yet are the last ones: usually one.
    auto it = list.end();
    for (std::size_t n = list.size() - m_notes.size(); n != 0; --n)
        --it;
    for (; it != list.end(); ++it) {
        SampleNote note;
        note.sample = &it->second;
        note.shiftBegin = static_cast<uint32_t>(m_shiftValues.size());
        // One pass over the values, names told apart by their length first.
        for (auto& value : it->second) {
            const std::string& key = value.first;
            switch (key.size()) {
            case 3:
                if (note.utc == nullptr && key == "UTC")
                    note.utc = &value.second;
                break;
            case 4:
                if (note.time == nullptr && key == "Time")
                    note.time = &value.second;
                break;
            case 6:
                if (key == "Events")
                    note.events = true;
                break;
            case 8:
                if (key == "Latitude")
                    note.latitude = true;
                else if (key == "Altitude")
                    m_shiftValues.push_back({&value.second, true});
                break;
            case 10:
                if (note.type == nullptr && key == "SampleType")
                    note.type = &value.second;
                break;
            case 13:
                if (key == "GPSTimeOffset")
                    note.gpsTimeOffset = true;
                break;
            case 16:
                if (key == "SeaLevelPressure")
                    m_shiftValues.push_back({&value.second, false});
                break;
            default:
                break;
            }
        }
        m_notes.push_back(note);
    }
    return true;
}

void PMemExerciseParser::processDataBuffer(const uint8_t* data, uint32_t length)
{
    // Since length is at least 1 here, length - 1 cannot wrap. Unknown record kinds are only
    // traced.
    if (length == 0 || data == nullptr)
        return;
    const uint8_t kind = data[0];
    try {
        switch (kind) {
        case RECORD_DESCRIPTORS:
            processDescriptors(data + 1, length - 1);
            break;
        case RECORD_HEADER:
            processHeader(data + 1, length - 1);
            break;
        case RECORD_PERIODIC:
            processPeriodic(data + 1, length - 1);
            break;
        case RECORD_EPISODIC:
            processEpisodic(data + 1, length - 1);
            break;
        default:
            TLOG_TRACE("[%s] PMemExerciseParser::%s: unhandled data block id %d", m_tag.c_str(), "processDataBuffer",
                       kind);
            break;
        }
    } catch (...) {
        // The tree that a failed record leaves behind holds every offset
        // owed so far, as it would without the failure.
        applyAltitudeShifts();
        throw;
    }
}

void PMemExerciseParser::processDescriptors(const uint8_t* data, uint32_t length)
{
    // Both lists are cleared first, so even an empty or one-byte record leaves no descriptors. A
    // one-byte record returns silently.
    m_descriptors.clear();
    m_resolved.clear();
    if (length == 0) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: size == 0", m_tag.c_str(), "processDescriptors");
        return;
    }
    if (length < 2)
        return;
    // Layout: a u16 count, then 6-byte entries of three u16 values. For example, with length 15
    // and count 3, entries at offsets 2 and 8 are read, and the third would end at 20, so it is
    // skipped.
    const uint16_t count = u16At(data);
    // Entries that do not lie wholly inside the record are not read.
    for (uint32_t i = 0, at = 2; i < count && at + 6 <= length; ++i, at += 6)
        m_descriptors.push_back({u16At(data + at), u16At(data + at + 2), u16At(data + at + 4)});
}

void PMemExerciseParser::processEpisodic(const uint8_t* data, uint32_t length)
{
    const char* tag = m_tag.c_str();
    if (length == 0) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: size == 0", tag, "processEpisodic");
        return;
    }
    if (length < kEpisodicHeadSize) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: record of %u bytes is shorter than its %u-byte head, skipped", tag,
                   "processEpisodic", length, kEpisodicHeadSize);
        return;
    }
    // A little-endian millisecond offset. The handlers receive only the payload after the head,
    // and some take no time at all.
    const uint32_t t = uint32_t(data[0]) | (uint32_t(data[1]) << 8) | (uint32_t(data[2]) << 16) |
                       (uint32_t(data[3]) << 24);
    const uint8_t id = data[4];
    const uint8_t* event = data + kEpisodicHeadSize;
    const uint32_t size = length - kEpisodicHeadSize;
    // Ids in the first group are dropped silently, and GPSBASE_2 is dropped with a debug line. Ids
    // with no case fall through to the error below.
    switch (id) {
    case EPISODIC_GPS_TEST:
    case EPISODIC_ACC:
    case EPISODIC_LOG_PAUSE:
    case EPISODIC_LOG_RESTART:
    case EPISODIC_TTFF:
    case EPISODIC_UNUSED_18:
        return;
    case EPISODIC_RAW_GPS: processEpisodicRawGpsData(t, event, size); return;
    case EPISODIC_IBI: processEpisodicIBI(event, size); return;
    case EPISODIC_DISTANCE_SOURCE: processEpisodicDistanceSource(t, event, size); return;
    case EPISODIC_LAP: processEpisodicLapMark(t, event, size); return;
    case EPISODIC_GPS_USER: processEpisodicGPS(event, size); return;
    case EPISODIC_GPS_TEST_DATA: processEpisodicGPSTestData(t, event, size); return;
    case EPISODIC_GPS_TIME_REFERENCE: processEpisodicTimeReference(event, size); return;
    case EPISODIC_ALTITUDE_SOURCE: processEpisodicAltitudeSource(t, event, size); return;
    case EPISODIC_GPS_DEBUG: processEpisodicGPSDebugData(); return;
    case EPISODIC_GPS_BASE:
    case EPISODIC_GPS_SMALL:
    case EPISODIC_GPS_TINY: processEpisodicGpsData(EpisodicDataId(id), t, event, size); return;
    case EPISODIC_RULE: processEpisodicRule(t, event, size); return;
    case EPISODIC_SWIM_TURN: processSwimmingTurn(t, event, size); return;
    case EPISODIC_SWIM_STROKE: processSwimmingStroke(t, event, size); return;
    case EPISODIC_ACTIVITY_CHANGE: processMultiSportActChange(t, event, size); return;
    case EPISODIC_APP_DATA: processEpisodicAppData(t, event, size); return;
    case EPISODIC_CADENCE_SOURCE: processEpisodicCadenceSource(t, event, size); return;
    case EPISODIC_GPSBASE_2:
        TLOG_DEBUG("[%s] PMemExerciseParser::%s: discarding EPISODIC_GPSBASE_2_DATA", tag, "processEpisodic");
        return;
    case EPISODIC_FW_VERSION: processEpisodicFwVersion(event, size); return;
    case EPISODIC_SWIM_STROKE_2: processSwimmingStroke2(t, event, size); return;
    case EPISODIC_INTERVAL_MARK: processEpisodicAppRuleIntervalMark(t, event, size); return;
    case EPISODIC_PERFORMANCE_MARK: processEpisodicPerformanceSportMark(t, event, size); return;
    case EPISODIC_SHOT_MARK: processEpisodicShotMark(t, event, size); return;
    case EPISODIC_CATCH_MARK: processEpisodicCatchMark(t, event, size); return;
    default:
        break;
    }
    TLOG_ERROR("[%s] PMemExerciseParser::%s: Unknown or invalid episodic data id: %d", tag, "processEpisodic", id);
}

// Apps are numbered in the order they are stored: the third one stored gets 3. A return of 0 means
// not stored, which happens for a null pointer, a rule id already present, or a table already
// holding kMaxApps apps; the passed app is then destroyed.
uint8_t PMemExerciseParser::storeAppData(std::unique_ptr<AppData> app)
{
    if (!app)
        return 0;
    if (m_apps.count(app->appId) != 0) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: ruleId %d is already stored!", m_tag.c_str(), "storeAppData",
                   static_cast<int>(app->appId));
        return 0;
    }
    if (m_apps.size() >= kMaxApps) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: ruleId %d not stored, the log already has %zu apps", m_tag.c_str(),
                   "storeAppData", static_cast<int>(app->appId), kMaxApps);
        return 0;
    }
    app->appNumber = static_cast<uint8_t>(m_apps.size() + 1);
    TLOG_DEBUG("[%s] PMemExerciseParser::%s: adding ruleId: %d as appNumber: %d (%s)", m_tag.c_str(), "storeAppData",
               static_cast<int>(app->appId), app->appNumber, app->name.c_str());
    const uint8_t number = app->appNumber;
    const uint32_t id = app->appId;
    m_apps.emplace(id, std::move(app));
    return number;
}

const PMemExerciseParser::AppData* PMemExerciseParser::getAppDataById(uint32_t ruleId) const
{
    const auto it = m_apps.find(ruleId);
    return it == m_apps.end() ? nullptr : it->second.get();
}

// A linear search that returns the first match. Tree::get without a default throws if a child
// lacks "id" or the value does not convert.
boost::optional<const PMemParser::Tree&> PMemExerciseParser::getSampleDescriptor(const Tree& definitions, uint32_t id)
{
    for (const auto& child : definitions)
        if (child.second.get<uint32_t>("id") == id)
            return child.second;
    return boost::none;
}

boost::optional<const PMemParser::Tree&> PMemExerciseParser::getSampleDescriptor(const Tree& definitions,
                                                                                const std::string& name)
{
    for (const auto& child : definitions)
        if (child.second.get<std::string>("name") == name)
            return child.second;
    return boost::none;
}

boost::optional<const PMemParser::Tree&> PMemExerciseParser::getPeriodicSampleDescriptor(uint32_t id) const
{
    // get_child throws if the definition has no training.periodic node; the same holds for
    // training.episodic below.
    return getSampleDescriptor(m_definition.get_child("training.periodic"), id);
}

boost::optional<const PMemParser::Tree&> PMemExerciseParser::getPeriodicSampleDescriptor(const std::string& name) const
{
    return getSampleDescriptor(m_definition.get_child("training.periodic"), name);
}

boost::optional<const PMemParser::Tree&> PMemExerciseParser::getEpisodicSampleDescriptor(uint32_t id) const
{
    return getSampleDescriptor(m_definition.get_child("training.episodic"), id);
}

boost::optional<const PMemParser::Tree&> PMemExerciseParser::getEpisodicSampleDescriptor(const std::string& name) const
{
    return getSampleDescriptor(m_definition.get_child("training.episodic"), name);
}

// The lower-case "header" wins when both spellings are present. A copy is returned, or an empty
// tree if neither exists.
PMemParser::Tree PMemExerciseParser::getHeaderBlock() const
{
    if (const auto header = m_out.get_child_optional("header"))
        return *header;
    if (const auto header = m_out.get_child_optional("Header"))
        return *header;
    return Tree();
}

bool PMemExerciseParser::parseDump(Tree& out, const uint8_t* buffer, std::size_t bufferLength, uint32_t ratAddress,
                                   uint32_t memorySize, uint32_t areaSize, const Tree& logDefinition,
                                   const std::string& tag, uint32_t* leftOut, std::vector<std::string>* records)
{
    // walkPMemDump gets a factory for fresh parsers built from logDefinition with an empty tag.
    // The tag given here is passed to walkPMemDump itself.
    return walkPMemDump(out, buffer, bufferLength, ratAddress, memorySize, areaSize,
                        [&logDefinition] { return std::make_unique<PMemExerciseParser>(logDefinition, ""); }, tag,
                        leftOut, records);
}

bool PMemExerciseParser::parseSlice(Tree& out, const uint8_t* buffer, uint32_t size, const Tree& logDefinition,
                                    const std::string& tag, bool wrapInDeviceLog)
{
    // One parser covers the whole slice and writes into out, under zml.DeviceLog when
    // wrapInDeviceLog is set.
    PMemExerciseParser parser(logDefinition, out, wrapInDeviceLog, tag);
    return walkPMemSlice(out, buffer, size, parser, tag);
}

namespace {

// printf's "%.<digits>g" (digits 1 to 17) for 1e-5 <= |value| < 1e15, the
// range of nearly every sensor value, by exact integer arithmetic: the value
// is m / 2^q with m below 2^53 and q from 3 to 69, so value * 10^s is the
// 128-bit product m * 10^s shifted right by q, rounded half to even as
// printf rounds the exact value. About three times as fast as to_chars with
// a precision. `out` takes 48 bytes. Returns the end of the text, or nullptr
// outside the range.
char* formatExact(double value, int digits, char* out)
{
    // Powers 10^0 to 10^19, all of which fit in 64 bits.
    static constexpr uint64_t kPow10[] = {1ull,
                                          10ull,
                                          100ull,
                                          1000ull,
                                          10000ull,
                                          100000ull,
                                          1000000ull,
                                          10000000ull,
                                          100000000ull,
                                          1000000000ull,
                                          10000000000ull,
                                          100000000000ull,
                                          1000000000000ull,
                                          10000000000000ull,
                                          100000000000000ull,
                                          1000000000000000ull,
                                          10000000000000000ull,
                                          100000000000000000ull,
                                          1000000000000000000ull,
                                          10000000000000000000ull};
    const double a = std::fabs(value);
    // NaN fails the range test and returns nullptr, as do zero and out-of-range digit counts.
    if (!(a >= 1e-5 && a < 1e15) || digits < 1 || digits > 17)
        return nullptr;
    // A normal double in this range: its 52 stored bits and the implicit one,
    // a = m * 2^(exponent2 - 53).
    uint64_t bits = 0;
    std::memcpy(&bits, &a, sizeof bits);
    // With exponent2 as the stored exponent minus 1022, a = m * 2^(exponent2 - 53). For example,
    // 1.0 gives m = 2^52, exponent2 = 1 and q = 52.
    const uint64_t m = (bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52);
    const int exponent2 = static_cast<int>(bits >> 52) - 1022;
    const int q = 53 - exponent2;
    // The decimal exponent of the rounded value, as "%e" would write it: the
    // binary exponent's guess (the true one or one below) is corrected by the
    // digit count of the result.
    int k = static_cast<int>(std::floor((exponent2 - 1) * 0.30102999566398120));
    uint64_t d = 0;
    for (int attempt = 0;; ++attempt) {
        if (attempt == 3)
            return nullptr;
        // s at most 22 keeps m * 10^s below 2^127, so the product fits in 128 bits. The scale is
        // built from factors of at most 10^19.
        const int s = digits - 1 - k;
        if (s < 0 || s > 22)
            return nullptr;
        unsigned __int128 scale = 1;
        for (int i = s; i > 0; i -= 19)
            scale *= kPow10[std::min(i, 19)];
        const unsigned __int128 product = scale * m;
        // half is 2^(q - 1) and rest holds the q bits shifted out. rest above half rounds up, and
        // exactly half rounds up only when d is odd.
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (q - 1);
        const unsigned __int128 rest = product & ((half << 1) - 1);
        d = static_cast<uint64_t>(product >> q);
        if (rest > half || (rest == half && (d & 1) != 0))
            ++d;
        // If d has one digit too many (for example, 9.999 rounding to 10.00) or one too few, k is
        // corrected and the product is redone. After three tries, nullptr sends the caller to
        // to_chars.
        if (d >= kPow10[digits])
            ++k;
        else if (d < kPow10[digits - 1])
            --k;
        else
            break;
    }
    // Exactly `digits` digits, d being at least 10^(digits - 1). The digit
    // runs below are copied 17 bytes at a time, whatever their length: a
    // fixed-size copy is two moves, a variable one a slow string instruction.
    char text[40] = {};
    // Trace for 1.0 with 17 digits: k = 0, s = 16, d = 10^16. Trimming its zeros leaves n = 1, so
    // the output is "1". The zeroed buffer gives the 17-byte copies below defined bytes.
    std::to_chars(text, text + sizeof text, d);
    int n = digits;
    while (n > 1 && text[n - 1] == '0')
        --n;
    char* p = out;
    if (value < 0)
        *p++ = '-';
    // printf's %g rule: exponent form when the exponent is below -4 or at least the precision. For
    // example, 0.0000123 with 3 digits gives "1.23e-05".
    if (k < -4 || k >= digits) {
        *p++ = text[0];
        if (n > 1) {
            *p++ = '.';
            std::memcpy(p, text + 1, 17);
            p += n - 1;
        }
        *p++ = 'e';
        *p++ = k < 0 ? '-' : '+';
        const int e = k < 0 ? -k : k;
        *p++ = static_cast<char>('0' + e / 10);
        *p++ = static_cast<char>('0' + e % 10);
    } else if (k >= 0) {
        // For 1234.5 with 6 digits: k = 3 and d = 123450, trimmed to n = 5. Digits up to k print
        // "1234", and ".5" follows.
        for (int i = 0; i <= k; ++i)
            *p++ = i < n ? text[i] : '0';
        if (n > k + 1) {
            *p++ = '.';
            std::memcpy(p, text + k + 1, 17);
            p += n - k - 1;
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        // For 0.00125 with 3 digits: k = -3, so "0." is followed by two zeros and then "125".
        for (int i = -1; i > k; --i)
            *p++ = '0';
        std::memcpy(p, text, 17);
        p += n;
    }
    return p;
}

// printf's "%.<digits>g" without the stream machinery of printf, which cost
// more than the rest of a periodic record: to_chars gives the same text in
// the "C" locale. Infinities and NaNs keep printf's own spelling.
std::string formatGeneral(double value, int digits)
{
    char text[48];
    // A whole number below 10^digits is written as its digits alone, which
    // integer conversion gives far more cheaply (times, heart rates, counts).
    // The sign of a negative zero stays.
    static constexpr double kPowers[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    // The limit is capped at 10^15, so the int64 conversion below stays in range. For example,
    // 72.0 gives "72".
    const double limit = kPowers[std::min(std::max(digits, 1), 15)];
    if (value > -limit && value < limit && value == std::trunc(value) && (value != 0 || !std::signbit(value))) {
        const auto result = std::to_chars(text, text + sizeof text, static_cast<int64_t>(value));
        return std::string(text, result.ptr);
    }
    if (!std::isfinite(value)) {
        // Infinities and NaNs can only come from snprintf here.
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        return text;
    }
    // Values outside formatExact's range, or those it gives up on, such as -0.0, fall through to
    // to_chars with the same precision.
    if (char* end = formatExact(value, digits, text))
        return std::string(text, end);
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, digits);
    return std::string(text, result.ptr);
}

} // namespace

std::string formatDouble(double value)
{
    // 17 significant digits, enough to tell any two doubles apart.
    return formatGeneral(value, 17);
}

std::string formatFloat(float value)
{
    // A float converts to double exactly and is written with up to 8 significant digits.
    return formatGeneral(static_cast<double>(value), 8);
}

} // namespace Logging
