// Completing an exercise log after its last record.
#include "Tarvo/Device/Logging/PMEM/PMemExerciseParser.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TreeLookup.h"
#include "Tarvo/Device/Logging/PMEM/PMemLogFilter.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

namespace bpt = boost::posix_time;

namespace Logging {

namespace {

// A node's text as a number; false when it is not one.
bool numberOf(const PMemParser::Tree& node, double& out)
{
    const std::string& text = node.data();
    // A plain decimal text (the form this reader writes) is read whole by
    // from_chars to the same value as strtod; anything else (blanks, "+",
    // words, hexadecimal, out of range) takes strtod's own way.
    {
        const char* first = text.data();
        const char* last = first + text.size();
        const char* digits = first != last && *first == '-' ? first + 1 : first;
        if (digits != last && ((*digits >= '0' && *digits <= '9') || *digits == '.')) {
            double value = 0;
            const auto result = std::from_chars(first, last, value);
            if (result.ec == std::errc() && result.ptr == last) {
                out = value;
                return true;
            }
        }
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    if (end == begin)
        return false;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')
        ++end;
    if (*end != '\0')
        return false;
    out = value;
    return true;
}

double timeOf(const PMemParser::Tree& sample)
{
    const auto it = sample.find("Time");
    double t = 0;
    if (it == sample.not_found() || !numberOf(it->second, t))
        return 0;
    return t;
}

// The text of the whole second that utcText met last: samples a second
// apart or closer share it, and its calendar date is the costly part.
struct UtcSecond {
    bpt::ptime second{bpt::not_a_date_time};
    std::string text;
};

std::string utcText(const bpt::ptime& time, UtcSecond& last)
{
    // Device clock fields are added unchecked, so a time can leave the
    // calendar; it then gets the text of an unconvertible device time.
    try {
        if (time.is_special())
            return Util::TimeToString(time, true) + "Z";
        // Util::TimeToString's own steps: the whole second (rounded up from
        // 999.5 ms), then the milliseconds unless the time is a whole second.
        const bpt::time_duration tod = time.time_of_day();
        const int64_t micros = tod.fractional_seconds() * 1000000 / bpt::time_duration::ticks_per_second();
        int64_t millis = (micros + 500) / 1000;
        bpt::ptime second = time - bpt::microseconds(micros);
        if (millis >= 1000) {
            second += bpt::seconds(1);
            millis -= 1000;
        }
        if (second != last.second || last.second.is_special()) {
            std::string text = Util::TimeToString(second, true);
            last.text.swap(text);
            last.second = second;
        }
        std::string out;
        out.reserve(last.text.size() + 5);
        out += last.text;
        if (micros != 0) {
            const char fraction[] = {'.', static_cast<char>('0' + millis / 100),
                                     static_cast<char>('0' + millis / 10 % 10), static_cast<char>('0' + millis % 10)};
            out.append(fraction, sizeof fraction);
        }
        out += 'Z';
        return out;
    } catch (const std::exception&) {
        return std::string(Util::kInvalidDateTimeText) + "Z";
    }
}

bpt::time_duration millisecondsOf(double seconds)
{
    return bpt::milliseconds(static_cast<int64_t>(std::trunc(seconds * 1000)));
}

// A date-time of the time reference: year, month, day, hour, minute,
// second. Tested against the calendar itself, so no date error escapes.
boost::optional<bpt::ptime> referenceTime(const uint8_t* p)
{
    try {
        const boost::gregorian::date date(static_cast<uint16_t>(p[0] | (p[1] << 8)), p[2], p[3]);
        return bpt::ptime(date, bpt::hours(p[4]) + bpt::minutes(p[5]) + bpt::seconds(p[6]));
    } catch (const std::exception&) {
        return boost::none;
    }
}

// Sorts the children by SampleTimeOrder, keeping the order of equal times.
// The tree's own sort does not promise that and leaves the tree's name index
// in the old order. When every child has the same name (a sample list), the
// subtrees trade places instead: each swap is a constant-time exchange of
// text and children, so the nodes stay where they are, both indices keep
// agreeing, and nothing is allocated or freed per sample. Otherwise the
// children move, in order, into fresh nodes of a new list (each subtree
// swapped, not copied): either way the list is as if built sorted.
// `order` gets, per position, the place the child had before.
void stableSortByTime(PMemParser::Tree& list, const std::vector<double>& times, std::vector<uint32_t>& order)
{
    using Tree = PMemParser::Tree;
    order.resize(times.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&times](uint32_t a, uint32_t b) { return times[a] < times[b]; });

    std::vector<Tree::iterator> nodes;
    nodes.reserve(list.size());
    bool oneName = true;
    for (auto it = list.begin(); it != list.end(); ++it) {
        oneName = oneName && it->first == list.begin()->first;
        nodes.push_back(it);
    }
    if (oneName) {
        // Position k takes the subtree that was at order[k]: each cycle of
        // the permutation is walked once with swaps.
        std::vector<bool> placed(order.size(), false);
        for (std::size_t start = 0; start < order.size(); ++start) {
            if (placed[start])
                continue;
            std::size_t at = start;
            for (;;) {
                placed[at] = true;
                const std::size_t from = order[at];
                if (from == start)
                    break;
                nodes[at]->second.swap(nodes[from]->second);
                at = from;
            }
        }
        return;
    }
    Tree sorted;
    std::unique_ptr<Tree::value_type> proto;
    for (const uint32_t index : order) {
        const Tree::iterator node = nodes[index];
        if (!proto || proto->first != node->first)
            proto = std::make_unique<Tree::value_type>(node->first, Tree());
        sorted.push_back(*proto)->second.swap(node->second);
    }
    // The list keeps its own text; the emptied old nodes go with `sorted`.
    sorted.data().swap(list.data());
    list.swap(sorted);
}

// injectMinMaxToSamples for each row of `rows` in turn, with one walk over
// the samples for all of them: each row takes the first sample at its time,
// and a row that finds none there may take a sample that an earlier row
// added, as it would if the rows walked the list one after another.
// With `notes` (those of the log's sample list), the walk reads the notes
// instead of the samples.
template <std::size_t N>
void injectExtremes(PMemParser::Tree& log, const char* const (&rows)[N][3],
                    const std::vector<PMemExerciseParser::SampleNote>* notes)
{
    using Tree = PMemParser::Tree;
    const auto list = log.find("Samples");
    const auto headerNode = log.find("header");
    if (list == log.not_found() || headerNode == log.not_found()) {
        for (const auto& row : rows)
            PMemExerciseParser::injectMinMaxToSamples(log, row[0], row[1], row[2]);
        return;
    }
    Tree& samples = list->second;
    const Tree& header = headerNode->second;
    struct Extreme {
        const char* key;
        const char* valuePath;
        const Tree* value;
        double time;
        Tree* sample; // the first sample at `time`
    };
    std::vector<Extreme> found;
    found.reserve(N);
    // Puts each row's value into its sample, or into a sample of its own.
    const auto apply = [&samples, &found]() {
        std::vector<Tree*> added;
        for (const Extreme& e : found) {
            Tree* target = e.sample;
            for (std::size_t i = 0; target == nullptr && i < added.size(); ++i)
                if (PeriodicSampleTimeCloseEnough(*added[i], e.time))
                    target = added[i];
            if (target != nullptr) {
                TLOG_DEBUG("PMem/injectMinMaxToSamples: found matching timestamp %f for %s at %f, changing",
                           target->get<double>("Time", 0.0), e.valuePath, e.time);
                target->put_child(e.key, *e.value);
                continue;
            }
            TLOG_DEBUG("PMem/injectMinMaxToSamples: did not find matching timestamp for %s at %f, adding",
                       e.valuePath, e.time);
            Tree sample;
            sample.push_back(Tree::value_type(e.key, *e.value));
            sample.push_back(Tree::value_type("Time", Tree(formatDouble(e.time))));
            sample.push_back(Tree::value_type("SampleType", Tree("minmax")));
            added.push_back(&samples.push_back(Tree::value_type("Sample", std::move(sample)))->second);
        }
    };
    // The one walk: a sample's type and time are read once for every row.
    const auto walk = [&samples, &found, notes]() {
        std::size_t open = found.size();
        if (notes != nullptr) {
            for (auto note = notes->begin(); open != 0 && note != notes->end(); ++note) {
                if (note->type == nullptr || (note->type->data() != "periodic" && note->type->data() != "minmax"))
                    continue;
                const double t = note->time == nullptr ? 0.0 : Util::doubleValueOf(*note->time).value_or(0.0);
                for (Extreme& e : found)
                    if (e.sample == nullptr && std::fabs(t - e.time) <= 0.2) {
                        e.sample = note->sample;
                        --open;
                    }
            }
            return;
        }
        for (auto it = samples.begin(); open != 0 && it != samples.end(); ++it) {
            Tree& sample = it->second;
            const auto type = sample.find("SampleType");
            if (type == sample.not_found() ||
                (type->second.data() != "periodic" && type->second.data() != "minmax"))
                continue;
            const auto timeNode = sample.find("Time");
            const double t =
                timeNode == sample.not_found() ? 0.0 : Util::doubleValueOf(timeNode->second).value_or(0.0);
            for (Extreme& e : found)
                if (e.sample == nullptr && std::fabs(t - e.time) <= 0.2) {
                    e.sample = &sample;
                    --open;
                }
        }
    };
    try {
        for (const auto& row : rows) {
            const auto value = header.get_child_optional(row[1]);
            const auto timeNode = header.get_child_optional(row[2]);
            if (!value || !timeNode) {
                TLOG_DEBUG("PMem/injectMinMaxToSamples: Did not find header value (%s) or header value timestamp "
                           "(%s), cannot insert min/max value",
                           row[1], row[2]);
                continue;
            }
            found.push_back({row[0], row[1], &*value, header.get<double>(row[2]), nullptr});
        }
    } catch (...) {
        walk();
        apply();
        throw;
    }
    walk();
    apply();
}

} // namespace

bool SampleTimeOrder::operator()(const boost::property_tree::ptree::value_type& a,
                                 const boost::property_tree::ptree::value_type& b) const
{
    return timeOf(a.second) < timeOf(b.second);
}

void PMemExerciseParser::filterLog()
{
    PMemLogLapFilter filter(m_out);
    filter.process();
}

void PMemExerciseParser::injectMinMaxToSamples(Tree& log, const std::string& sampleKey,
                                               const std::string& headerValuePath, const std::string& headerTimePath)
{
    const auto samples = log.get_child_optional("Samples");
    const auto header = log.get_child_optional("header");
    if (!samples || !header) {
        TLOG_ERROR("PMem/injectMinMaxToSamples: Did not find samples or header from move, cannot insert min/max value");
        return;
    }
    const auto value = header->get_child_optional(headerValuePath);
    const auto timeNode = header->get_child_optional(headerTimePath);
    if (!value || !timeNode) {
        TLOG_DEBUG("PMem/injectMinMaxToSamples: Did not find header value (%s) or header value timestamp (%s), cannot "
                   "insert min/max value",
                   headerValuePath.c_str(), headerTimePath.c_str());
        return;
    }
    const double t = header->get<double>(headerTimePath);
    for (auto& child : *samples) {
        if (PeriodicSampleTimeCloseEnough(child.second, t)) {
            TLOG_DEBUG("PMem/injectMinMaxToSamples: found matching timestamp %f for %s at %f, changing",
                       child.second.get<double>("Time", 0.0), headerValuePath.c_str(), t);
            child.second.put_child(sampleKey, *value);
            return;
        }
    }
    TLOG_DEBUG("PMem/injectMinMaxToSamples: did not find matching timestamp for %s at %f, adding",
               headerValuePath.c_str(), t);
    Tree sample;
    sample.push_back(Tree::value_type(sampleKey, *value));
    sample.push_back(Tree::value_type("Time", Tree(formatDouble(t))));
    sample.push_back(Tree::value_type("SampleType", Tree("minmax")));
    samples->push_back(Tree::value_type("Sample", std::move(sample)));
}

bool PMemExerciseParser::finalize()
{
    const char* tag = m_tag.c_str();
    // The altitude sources' offsets, before anything reads or puts samples.
    applyAltitudeShifts();
    // 1. Beat-to-beat intervals.
    if (!m_ibi.empty()) {
        std::string text;
        text.reserve(m_ibi.size() * 5);
        for (std::size_t i = 0; i < m_ibi.size(); ++i) {
            if (i != 0)
                text += ' ';
            text += std::to_string(m_ibi[i]);
        }
        m_out.put(m_wrapInDeviceLog ? "R-R.Data" : "IBI", text);
    }

    // 2. Apps in app-number order.
    if (!m_apps.empty()) {
        std::vector<const AppData*> ordered(m_apps.size(), nullptr);
        for (const auto& entry : m_apps)
            if (entry.second->appNumber >= 1 && entry.second->appNumber <= ordered.size())
                ordered[entry.second->appNumber - 1] = entry.second.get();
        Tree apps;
        for (const AppData* app : ordered) {
            if (app == nullptr)
                continue;
            Tree node;
            node.push_back(Tree::value_type("Name", Tree(app->name)));
            node.push_back(Tree::value_type("AppId", Tree(std::to_string(app->appId))));
            node.push_back(Tree::value_type(
                "Format", Tree(app->format == 254 || app->format == 255 ? "Time" : app->format == 1 ? "Integer" : "Float")));
            if (!app->postfix.empty())
                node.push_back(Tree::value_type("Postfix", Tree(app->postfix)));
            if (!app->prefix.empty())
                node.push_back(Tree::value_type("Prefix", Tree(app->prefix)));
            node.push_back(Tree::value_type("Logged", Tree(app->logged ? "True" : "False")));
            node.push_back(Tree::value_type("Displayed", Tree(app->displayed ? "True" : "False")));
            node.push_back(Tree::value_type("Running", Tree(app->running ? "True" : "False")));
            apps.push_back(Tree::value_type("App", std::move(node)));
        }
        m_out.put_child("Apps", apps);
    }

    // 3. The GPS time reference: accurate extremes, fix times and UTC.
    bool fixOffsets = false;
    int64_t dMillis = 0;
    bpt::ptime fixUtcBase;
    if (!m_gpsTimeReferenceReceived) {
        TLOG_DEBUG("[%s] PMemExerciseParser::%s: no episodic gps time reference, not correcting location sample "
                   "timestamps",
                   tag, "finalize");
    } else if (m_logStartTime.is_special()) {
        TLOG_ERROR("[%s] PMemExerciseParser::%s: gps time reference without a log start time, not correcting "
                   "location sample timestamps",
                   tag, "finalize");
    } else {
        const uint8_t* ref = m_gpsTimeReference.data();
        boost::optional<bpt::ptime> a = referenceTime(ref);
        boost::optional<bpt::ptime> b = referenceTime(ref + 7);
        if (!a || !b) {
            TLOG_ERROR("[%s] PMemExerciseParser::%s: invalid gpsStartTime in log: %04d-%02d-%02d %02d:%02d:%02d", tag,
                       "finalize", ref[0] | (ref[1] << 8), ref[2], ref[3], ref[4], ref[5], ref[6]);
            a = b = m_logStartTime;
        }
        const bpt::time_duration d = m_logStartTime - *a;
        const bpt::ptime utcBase = *b + d;
        if (m_periodicTimeCorrected) {
            TLOG_ERROR("[%s] PMemExerciseParser::%s: did not insert accurate min/max samples because of detected "
                       "timestamp overflow",
                       tag, "finalize");
        } else {
            static const char* const extremes[][3] = {
                {"Speed", "Speed.Max", "Speed.MaxTime"},
                {"Altitude", "Altitude.Max", "Altitude.MaxTime"},
                {"Altitude", "Altitude.Min", "Altitude.MinTime"},
                {"HR", "HR.Max", "HR.MaxTime"},
                {"HR", "HR.Min", "HR.MinTime"},
                {"Temperature", "Temperature.Max", "Temperature.MaxTime"},
                {"Temperature", "Temperature.Min", "Temperature.MinTime"},
                {"Cadence", "Cadence.Max", "Cadence.MaxTime"},
            };
            const bool noted = m_samples != nullptr && m_out.find("Samples") != m_out.not_found() &&
                               &m_out.find("Samples")->second == m_samples && noteSamples();
            injectExtremes(m_out, extremes, noted ? &m_notes : nullptr);
        }
        fixOffsets = true;
        dMillis = d.total_milliseconds();
        fixUtcBase = utcBase;
    }

    // 3d, 4 and 5 in one walk over the samples: each sample's fix offset and
    // UTC depend on that sample alone, so they need not wait for the order,
    // and the time that the order needs is read once. A sample that both
    // steps would give a "UTC" gets the location time base's text at once.
    Tree* list = nullptr;
    if (const auto it = m_out.find("Samples"); it != m_out.not_found())
        list = &it->second;
    // The notes serve when they describe this very list, the samples that
    // the extremes added included.
    const bool noted = list != nullptr && list == m_samples && noteSamples();
    std::vector<uint32_t> order;
    bool sorted = false;
    if (list != nullptr) {
        std::vector<double> times;
        times.reserve(list->size());
        bool ordered = true;
        // One sample: its fix offset and UTC; its time for the order.
        UtcSecond utcSecond;
        const auto visit = [&](Tree& sample, Tree*& timeNode, Tree* utc, bool gpsTimeOffset, bool latitude) {
            // Lookups by key, no path walks: this runs for every sample.
            if (fixOffsets && gpsTimeOffset) {
                const auto gpsOffset = sample.find("GPSTimeOffset");
                if (gpsOffset != sample.not_found()) {
                    if (const auto offset = gpsOffset->second.get_value_optional<uint32_t>()) {
                        sample.put("Time", formatDouble(static_cast<double>(int64_t(*offset) - dMillis) / 1000));
                        sample.erase("GPSTimeOffset");
                        const auto time = sample.find("Time");
                        timeNode = time == sample.not_found() ? nullptr : &time->second;
                    }
                }
            }
            double t = 0;
            if (timeNode != nullptr && !numberOf(*timeNode, t))
                t = 0;
            if (timeNode != nullptr) {
                const bool located = m_locationBaseSet && latitude;
                if (located || (fixOffsets && utc == nullptr)) {
                    // The first "UTC" gets the text, or a new one at the end.
                    Tree& node = utc != nullptr ? *utc : Util::appendChild(sample, "UTC");
                    node.data() = located ? utcText(m_locationBaseTime + millisecondsOf(t) -
                                                        millisecondsOf(m_locationBaseOffset),
                                                    utcSecond)
                                          : utcText(fixUtcBase + millisecondsOf(t), utcSecond);
                }
            }
            ordered = ordered && (times.empty() || !(t < times.back()));
            times.push_back(t);
        };
        if (noted) {
            for (SampleNote& note : m_notes)
                visit(*note.sample, note.time, note.utc, note.gpsTimeOffset, note.latitude);
        } else {
            for (auto& child : *list) {
                Tree& sample = child.second;
                const auto time = sample.find("Time");
                Tree* timeNode = time == sample.not_found() ? nullptr : &time->second;
                const auto utc = sample.find("UTC");
                visit(sample, timeNode, utc == sample.not_found() ? nullptr : &utc->second,
                      sample.find("GPSTimeOffset") != sample.not_found(),
                      sample.find("Latitude") != sample.not_found());
            }
        }
        // A stable sort, and none when already ordered.
        if (!ordered && times.size() >= 2) {
            stableSortByTime(*list, times, order);
            sorted = true;
        }
    }

    // 6. Accidental manual laps.
    if (noted) {
        // The samples with events, from the notes, in their sorted places.
        std::vector<Tree::iterator> withEvents;
        bool any = false;
        for (const SampleNote& note : m_notes)
            any = any || note.events;
        if (any) {
            std::size_t position = 0;
            for (auto it = list->begin(); it != list->end(); ++it, ++position)
                if (m_notes[sorted ? order[position] : position].events)
                    withEvents.push_back(it);
        }
        PMemLogLapFilter filter(*list, std::move(withEvents));
        filter.process();
    } else {
        filterLog();
    }
    // The sort and the filter moved and dropped samples: the notes are done.
    m_notesValid = false;
    m_notes.clear();
    m_shiftValues.clear();

    // 7. The markup form names the header "Header".
    if (m_wrapInDeviceLog) {
        const auto header = m_out.find("header");
        if (header != m_out.not_found()) {
            Tree moved = std::move(header->second);
            m_out.erase("header");
            m_out.put_child("Header", moved);
        }
    }
    return true;
}

} // namespace Logging
