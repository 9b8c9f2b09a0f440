/*
 * Turns a device log tree into one JSON move document and posts it to the web service. run picks
 * the log subtree. serializeMove converts the header with the "move" adapter, numbers the logged
 * apps, walks the samples into compressed sample sets, marks and a track, and adds the R-R values.
 * Samples are erased from the tree as they are converted. MoveMarks carries pause state and the
 * previous lap time from one sample's events to the next. After the POST, response maps the
 * client's code to a service code and writes the archive copy when one was built. The archive
 * directory is shared process-wide behind a mutex.
 */
#include "Tarvo/REST/PathovaServiceMoves.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>

#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Adapter/ValueText.h"
#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/Common/Sports.h"
#include "Tarvo/Common/TreeLookup.h"
#include "Tarvo/Common/Units.h"
#include "Tarvo/REST/ChainStepSupport.h"
#include "Tarvo/REST/CompressedText.h"
#include "Tarvo/REST/PSContextData.h"
#include "Tarvo/REST/PVConn.h"
#include "Tarvo/urdl/http.h"

namespace Ridodu {

const std::string SyncDeviceMoves::ID = "SyncDeviceMoves";

namespace {

using StepSupport::tagOf;

using ptree = boost::property_tree::ptree;
using json = nlohmann::json;
using boost::posix_time::ptime;
using StateMachine::ContextDataPtr;

constexpr const char* kId = "SyncDeviceMoves";
constexpr const char* kMoveAdapter = "move";
constexpr const char* kSampleAdapter = "Sample";
// A sample time beyond this many seconds (some thirty years) is no exercise:
// refused before it can push a time past the calendar.
constexpr double kMaxSampleSeconds = 1e9;
// App positions and app numbers are 8-bit on the device.
constexpr int kMaxAppPosition = 255;

// Read and written only through setArchiveDirectory and archiveDirectory, which hold
// g_archiveLock, so concurrent moves read a whole string.
std::mutex g_archiveLock;
std::string g_archiveDirectory;

// The adapters are configuration, not part of the log: a move that cannot be
// built without them is not the log's fault.
class MissingDefinitions : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Looks up the "Pathova" service adapter, then the named tree adapter. Either one missing throws
// MissingDefinitions, which run catches apart from other errors so that the move fails with code 3
// rather than as a bad request.
std::shared_ptr<const TreeAdapter> treeAdapter(const char* name)
{
    std::shared_ptr<ServiceAdapter> service = ServiceAdapterFactory::appInstance().getAdapter(ServiceAdapterFactory::kPathova);
    if (!service)
        throw MissingDefinitions("no service adapter \"Pathova\"");
    std::shared_ptr<const TreeAdapter> adapter = service->getAdapter(name);
    if (!adapter)
        throw MissingDefinitions(std::string("no tree adapter \"") + name + "\"");
    return adapter;
}

bool has(const ptree& tree, const char* path)
{
    // A one-step path, the per-sample case, without the path walk.
    if (std::strchr(path, '.') == nullptr)
        return ::Util::childAt(tree, {path}) != nullptr;
    return static_cast<bool>(tree.get_child_optional(path));
}

// The number a log value must hold; std::invalid_argument names the value.
double number(const ptree& sample, const char* name)
{
    // Throws std::invalid_argument naming the value, with at most the first 40 characters of the
    // text. Outside a local catch, run's generic catch turns this into BAD_REQUEST.
    const ptree* node = ::Util::childAt(sample, {name});
    if (!node)
        throw std::invalid_argument(std::string("sample without \"") + name + "\"");
    std::optional<double> value = ValueText::parseDouble(node->data());
    if (!value)
        throw std::invalid_argument(std::string("sample \"") + name + "\" is not a number: \"" +
                                    node->data().substr(0, 40) + "\"");
    return *value;
}

// The values of a sample that the track and the GPS test read, found in one
// pass over its children: each is the first child of its name, as a search
// finds it. A name given twice is left to the search, which knows which of
// the two comes first.
struct SampleFields {
    const ptree* latitude = nullptr;
    const ptree* longitude = nullptr;
    const ptree* time = nullptr;
    const ptree* gpsAltitude = nullptr;
    const ptree* ehpe = nullptr;
    const ptree* utc = nullptr;
    const ptree* rawMessage = nullptr;
    const ptree* satellites = nullptr;

    explicit SampleFields(const ptree& sample)
    {
        // One comparison per child against the eight names. The inner loop stops at the first
        // match, so each child fills at most one slot.
        const std::pair<std::string_view, const ptree**> slots[] = {
            {"Latitude", &latitude}, {"Longitude", &longitude},  {"Time", &time},
            {"GPSAltitude", &gpsAltitude}, {"EHPE", &ehpe}, {"UTC", &utc},
            {"GPSRawMessage", &rawMessage}, {"Satellites", &satellites}};
        bool twice = false;
        for (const auto& child : sample)
            for (const auto& [name, slot] : slots)
                if (std::string_view(child.first) == name) {
                    // twice is set as soon as a slot that is already filled matches again. The
                    // pass has kept the last of the repeated children.
                    twice = twice || *slot != nullptr;
                    *slot = &child.second;
                    break;
                }
        // On any repeat, all eight slots are looked up again through childAt instead of trusting
        // the pass.
        if (twice)
            for (const auto& [name, slot] : slots)
                *slot = ::Util::childAt(sample, {name.data()});
    }

    // A sample with any of these counts as a GPS sample: SampleWalk skips it, and only the track
    // reads it.
    bool gps() const { return latitude || rawMessage || satellites; }
    // A track point needs latitude, longitude and time. Altitude, EHPE and UTC are optional.
    bool fix() const { return latitude && longitude && time; }
};

// `number` of a value found already (`node` may be null).
double numberAt(const ptree* node, const char* name)
{
    if (!node)
        throw std::invalid_argument(std::string("sample without \"") + name + "\"");
    std::optional<double> value = ValueText::parseDouble(node->data());
    if (!value)
        throw std::invalid_argument(std::string("sample \"") + name + "\" is not a number: \"" +
                                    node->data().substr(0, 40) + "\"");
    return *value;
}

// A missing or unreadable value gives the fallback instead of throwing. The track uses 0.0 for
// altitude and EHPE.
double numberAtOr(const ptree* node, double fallback)
{
    return node ? ValueText::parseDouble(node->data()).value_or(fallback) : fallback;
}

double secondsAt(const ptree* time)
{
    // Throws for a missing or non-numeric time. For example, 1e9 is accepted and 1e9 + 1 throws,
    // in either sign.
    const double t = numberAt(time, "Time");
    if (std::fabs(t) > kMaxSampleSeconds)
        throw std::invalid_argument("sample \"Time\" out of range");
    return t;
}

ptime checked(const ptime& t)
{
    // Refuses special values such as not-a-date-time and the infinities, so a bad time fails here
    // instead of being written as text.
    if (t.is_special())
        throw std::out_of_range("time outside the calendar");
    return t;
}

ptime plusMs(const ptime& t, int64_t ms)
{
    return checked(t + boost::posix_time::milliseconds(ms));
}

std::string timeText(const ptime& t)
{
    return ::Util::TimeToString(t, true);
}

double degrees(double radians)
{
    return Unit::Convert(Unit::UNIT_DEGREE, Unit::UNIT_RADIAN, radians);
}

std::string lower(std::string text)
{
    // Each byte goes through unsigned char first, because std::tolower on a negative char is
    // undefined. Lap types and guidance attributes compare and send this lowered form.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

json attribute(const std::string& name, json value)
{
    return json{{"Name", name}, {"Value", std::move(value)}};
}

const Sports::SportType& sports()
{
    // Built once, on the first call, by a function-local static. C++11 makes that first
    // construction thread-safe.
    static const Sports::SportType table;
    return table;
}

// ---- track ---------------------------------------------------------------

// A track point while it waits for the sort: a few numbers, no tree.
struct TrackPoint {
    double latitude;
    double longitude;
    double altitude;
    double ehpe;
    // Local time in whole milliseconds since the epoch; its text is what the
    // document carries, so equal keys are equal texts and the key order is
    // the texts' byte order.
    int64_t localMs;
    bool hasLocalTime;
};

const ptime kEpoch(boost::gregorian::date(1970, 1, 1));

int64_t roundedMs(const ptime& t)
{
    // Non-negative values round half up (1500 µs gives 2 ms, 1499 µs gives 1 ms). Negative values
    // round to nearest with an exact half toward zero (-1500 µs gives -1 ms, -1501 µs gives -2
    // ms).
    const int64_t us = (t - kEpoch).total_microseconds();
    return us >= 0 ? (us + 500) / 1000 : -((-us + 499) / 1000);
}

std::string textOfMs(int64_t ms)
{
    // Goes through plusMs, so a millisecond count the calendar cannot hold throws instead of
    // producing text.
    return timeText(plusMs(kEpoch, ms));
}

struct Track {
    std::vector<TrackPoint> points;
    std::string utcStartTime;
};

Track formatTrackPoints(const std::string& tag, const ptime& start, const ptree& samples)
{
    Track track;
    // Sized once: a growing vector would briefly hold its old and new
    // buffers, the largest heap the whole conversion needs.
    std::size_t fixes = 0;
    for (const auto& child : samples)
        fixes += SampleFields(child.second).fix();
    track.points.reserve(fixes);
    bool offsetFixed = false;
    boost::posix_time::time_duration utcOffset;
    for (const auto& child : samples) {
        const SampleFields sample(child.second);
        if (!sample.fix())
            continue;
        TrackPoint point{};
        // numberAt and secondsAt here sit outside the local try. A fix whose latitude, longitude
        // or time cannot be read throws out of the whole conversion.
        point.latitude = degrees(numberAt(sample.latitude, "Latitude"));
        point.longitude = degrees(numberAt(sample.longitude, "Longitude"));
        point.altitude = numberAtOr(sample.gpsAltitude, 0.0);
        point.ehpe = numberAtOr(sample.ehpe, 0.0);
        const double t = secondsAt(sample.time);
        const ptree* utc = sample.utc;
        // A point without UTC is still kept, with hasLocalTime false, and handleSamples drops it
        // later.
        if (!utc) {
            TLOG_ERROR("[%s] %s %s UTC element not found", tag.c_str(), kId, "formatTrackPoints");
        } else {
            try {
                const std::string& text = utc->data();
                if (text.empty())
                    throw std::invalid_argument("empty text");
                // The last character of the UTC text is cut off before parsing. An empty text
                // would make that cut underflow, hence the check above.
                const ptime u = checked(::Util::StringToTime(text.substr(0, text.size() - 1)));
                // The first readable UTC fixes the offset for every later point. With start
                // 10:00:00, t = 5.5 s and UTC 08:00:05.5, the offset is 2 h and the UTC start time
                // is 08:00:00. A failure before this point leaves it unfixed, so a later sample
                // can fix it.
                if (!offsetFixed) {
                    // Truncated toward zero to whole milliseconds: 5.5004 s gives 5500 ms.
                    const auto m = static_cast<int64_t>(std::trunc(t * 1000));
                    const boost::posix_time::time_duration offset = plusMs(start, m) - u;
                    const std::string startText = timeText(plusMs(u, -m));
                    utcOffset = offset;
                    track.utcStartTime = startText;
                    offsetFixed = true;
                }
                // The local time is this point's UTC shifted by the first point's offset, not
                // start plus its own seconds.
                point.localMs = roundedMs(checked(u + utcOffset));
                textOfMs(point.localMs); // a time the calendar cannot write fails here, not later
                point.hasLocalTime = true;
            } catch (const std::exception& e) {
                TLOG_ERROR("[%s] %s %s Could not parse UTC \"%s\"", tag.c_str(), kId, "formatTrackPoints", e.what());
            }
        }
        track.points.push_back(point);
    }
    return track;
}

// The text of the object {"Latitude", "Longitude", "Altitude", "EHPE",
// "LocalTime"}, its members in the order of their names, written directly.
std::string trackPointText(const TrackPoint& p)
{
    // Hand-written text, so no JSON object is built for each point. The member order is fixed by
    // these literals.
    std::string text = "{\"Altitude\":";
    JSONAdapter::appendValue(text, json(p.altitude));
    text += ",\"EHPE\":";
    JSONAdapter::appendValue(text, json(p.ehpe));
    text += ",\"Latitude\":";
    JSONAdapter::appendValue(text, json(p.latitude));
    text += ",\"LocalTime\":";
    JSONAdapter::appendValue(text, json(textOfMs(p.localMs)));
    text += ",\"Longitude\":";
    JSONAdapter::appendValue(text, json(p.longitude));
    text += '}';
    return text;
}

// ---- compressed arrays ------------------------------------------------------

// One compressed JSON array, fed element by element; the uncompressed text
// is kept only for the archive.
class CompressedArray {
public:
    explicit CompressedArray(bool keepText) : mKeepText(keepText) {}

    void add(const std::string& element)
    {
        // The first element opens the array and every later one is preceded by a comma, so the
        // writer sees "[a,b,c]".
        const char* separator = mCount == 0 ? "[" : ",";
        mWriter.write(separator, 1);
        mWriter.write(element);
        if (mKeepText) {
            mText += separator;
            mText += element;
        }
        ++mCount;
    }
    std::size_t count() const { return mCount; }
    // The Base64 text of the whole array; empty arrays are "[]".
    std::string finish()
    {
        // With no elements, nothing has written the opening bracket yet, so it is written here
        // before the closing one.
        if (mCount == 0) {
            mWriter.write("[", 1);
            if (mKeepText)
                mText += "[";
        }
        mWriter.write("]", 1);
        if (mKeepText)
            mText += "]";
        return mWriter.finish();
    }
    const std::string& text() const { return mText; }

private:
    CompressedTextWriter mWriter;
    bool mKeepText;
    std::size_t mCount = 0;
    std::string mText;
};

// ---- samples ---------------------------------------------------------------

json ruleOutputs(const ptree& appsData, const SyncDeviceMoves::AppIndex& index, std::size_t loggedCount,
                 const std::string& tag)
{
    // One slot per logged rule, in LoggedRuleIDs order. A slot that no app fills stays null.
    json outputs = json::array();
    for (std::size_t i = 0; i < loggedCount; ++i)
        outputs.push_back(nullptr);
    // AppNumber is the app's 1-based position in the Apps header, and index maps a position to its
    // slot. Example: logged apps at positions 1 and 3 give index {1:0, 3:1}, and an AppNumber 3
    // with Value "4.5" yields [null, 4.5].
    for (const auto& child : appsData) {
        const ptree& app = child.second;
        const std::optional<int64_t> n =
            ValueText::parseSigned(app.get<std::string>("AppNumber", "0"), INT64_MIN, INT64_MAX);
        if (!n || *n == 0)
            continue;
        if (*n < 0 || *n > kMaxAppPosition) {
            // The device counts apps in one byte: a larger number is no app
            // of this move, never the app it would wrap to.
            TLOG_ERROR("[%s] %s %s AppNumber %lld matches no app", tag.c_str(), kId, "handleSamples",
                       static_cast<long long>(*n));
            continue;
        }
        const auto it = index.find(static_cast<int>(*n));
        if (it == index.end() || it->second < 0 || static_cast<std::size_t>(it->second) >= loggedCount)
            continue;
        const std::string value = app.get<std::string>("Value", "");
        // strtod gives 0.0 for a Value that does not start with a number. A later app with the
        // same slot overwrites an earlier one.
        outputs[static_cast<std::size_t>(it->second)] = std::strtod(value.c_str(), nullptr);
    }
    return outputs;
}

// State kept across the samples of one move. The times start at -10 ms, so a first sample at 0 ms
// passes the increasing-time test.
struct SampleWalk {
    const TreeAdapter& adapter;
    const SyncDeviceMoves::AppIndex& index;
    std::size_t loggedCount;
    const ptime& start;
    const std::string& tag;
    MoveMarks& marks;
    CompressedArray& sets;
    int64_t lastSampleMs = -10;
    int64_t lastEventMs = -10;
    std::optional<std::vector<JSONAdapter::Rule>> webRules = std::nullopt;

    // Converts one sample; the caller removes it afterwards.
    void convert(ptree& sample)
    {
        const SampleFields fields(sample);
        if (fields.gps())
            return;
        const double t = secondsAt(fields.time);
        int64_t d = SyncDeviceMoves::sampleOffsetMs(t);
        // Sample times are forced to increase strictly, in 10 ms steps. With lastSample 1000,
        // lastEvent -10 and d 1000, d becomes 1010. With lastSample 1000, lastEvent 1037 and d
        // 1000, the base is 1030 and d becomes 1040.
        if (!(d > lastSampleMs && d > lastEventMs)) {
            int64_t base = lastSampleMs;
            if (lastSampleMs + 10 < lastEventMs)
                base = lastEventMs - lastEventMs % 10;
            d = base + 10;
        }
        const ptime at = plusMs(start, d);
        // The seconds value is replaced in the tree by the text of the adjusted time, which is
        // what the adapters convert.
        sample.put("Time", timeText(at));

        boost::optional<const ptree&> events = std::as_const(sample).get_child_optional("Events");
        boost::optional<const ptree&> appsData = std::as_const(sample).get_child_optional("AppsData");
        if (!events) {
            // Without events nothing but the rule outputs joins the values:
            // the set's text is written straight from the sample.
            static const std::string kRuleOutputs = "RuleOutputs";
            std::string text = "{";
            // A negative member count falls through to the general conversion below. A set with
            // fewer than two members is dropped without advancing lastSampleMs.
            const int members = adapter.appendJsonMembers(
                text, sample, appsData ? &kRuleOutputs : nullptr, [&](std::string& out) {
                    JSONAdapter::appendValue(out, ruleOutputs(*appsData, index, loggedCount, tag));
                });
            if (members >= 0) {
                if (members >= 2) {
                    text += '}';
                    sets.add(text);
                    lastSampleMs = d;
                }
                return;
            }
        }

        json set;
        // When the adapter cannot write JSON directly, the sample goes through a web tree and the
        // adapter's rules.
        if (!adapter.convertToJson(set, sample)) {
            ptree web;
            adapter.convert(web, sample, false, tag);
            // Read at the first sample that needs them: a move without such
            // samples never reads them.
            if (!webRules)
                webRules = JSONAdapter::readRules(adapter.rules());
            set = JSONAdapter::convert(web, *webRules, nullptr, false);
        }

        if (events) {
            int64_t e = 0;
            ptime eventTime;
            // The set size is checked before handleEvents runs, so a stroke member added below
            // does not count here.
            if (set.size() >= 2) {
                e = d;
                eventTime = at;
            } else {
                // Without a kept set, the event goes at the raw time r if that is later than the
                // last sample and not before the last event. It goes at the last sample's time
                // when that is later, and otherwise at the last event's time.
                const auto r = static_cast<int64_t>(std::trunc(t * 1000));
                if (lastSampleMs >= r) {
                    e = lastSampleMs;
                    eventTime = plusMs(start, e);
                } else if (r >= lastEventMs) {
                    e = r;
                    eventTime = plusMs(start, r);
                } else {
                    eventTime = plusMs(start, lastEventMs);
                    e = 0;
                }
            }
            // lastEventMs moves only when the events made a mark or ended a pause.
            if (marks.handleEvents(*events, timeText(eventTime), set, t))
                lastEventMs = e;
        }

        // Added after the events, so the rule outputs also count toward the two-member threshold
        // below.
        if (appsData)
            set["RuleOutputs"] = ruleOutputs(*appsData, index, loggedCount, tag);

        // A set holding fewer than two members is not sent, and lastSampleMs stays where it was.
        if (set.size() >= 2) {
            sets.add(JSONAdapter::serialize(set));
            lastSampleMs = d;
        }
    }
};

void appendArchive(std::string& archive, const char* name, const std::string& text, bool colon)
{
    // The name is written inside quotes, a colon only when asked for, then the text. No separator
    // is put between successive entries.
    archive += "\"";
    archive += name;
    archive += "\"";
    if (colon)
        archive += ":";
    archive += text;
}

void handleSamples(const TreeAdapter& sampleAdapter, json& document, ptree& log, const SyncDeviceMoves::AppIndex& index,
                   std::size_t loggedCount, const ptime& start, std::string* archive, const std::string& tag,
                   bool& pauseFlag)
{
    // A log without "Samples" gets no track, no marks and no sample sets, and the document keeps
    // only its header members.
    boost::optional<ptree&> samples = log.get_child_optional("Samples");
    if (!samples)
        return;

    // The track first, while the samples still hold their times in seconds.
    Track track = formatTrackPoints(tag, start, *samples);
    if (!track.utcStartTime.empty())
        document["UTCStartTime"] = track.utcStartTime;

    // pauseFlag is the blackboard's lapMarkState, so pause state outlives this call.
    MoveMarks marks(tag, pauseFlag);
    CompressedArray sets(archive != nullptr);
    SampleWalk walk{sampleAdapter, index, loggedCount, start, tag, marks, sets};
    for (auto it = samples->begin(); it != samples->end();) {
        // An exception from convert leaves the samples walked so far already erased from the log
        // tree.
        walk.convert(it->second);
        // Each sample leaves the tree once visited, so the tree shrinks as
        // the document grows.
        it = samples->erase(it);
    }

    if (!marks.marks().empty())
        document["Marks"] = marks.take();
    if (sets.count() > 0) {
        document["Samples"] = json{{"CompressedSampleSets", sets.finish()}};
        if (archive)
            appendArchive(*archive, "Samples:", sets.text(), false);
    }

    // A point without a local time cannot be placed in time: it leaves the
    // track instead of failing the whole move.
    std::vector<TrackPoint>& points = track.points;
    // stable_partition keeps the timed points in sample order ahead of the timeless ones.
    const auto timeless = std::stable_partition(points.begin(), points.end(),
                                                [](const TrackPoint& p) { return p.hasLocalTime; });
    const std::size_t dropped = static_cast<std::size_t>(points.end() - timeless);
    points.erase(timeless, points.end());
    if (dropped > 0)
        TLOG_DEBUG("[%s] %s %s %zu track points without local time left out", tag.c_str(), kId, "handleSamples",
                   dropped);
    // The stable sort keeps sample order among equal times, so unique keeps the first-sampled
    // point of each millisecond. Times 5, 3, 5 (in that order) end as 3, 5, with the first 5.
    std::stable_sort(points.begin(), points.end(),
                     [](const TrackPoint& a, const TrackPoint& b) { return a.localMs < b.localMs; });
    points.erase(std::unique(points.begin(), points.end(),
                             [](const TrackPoint& a, const TrackPoint& b) { return a.localMs == b.localMs; }),
                 points.end());
    if (!points.empty()) {
        CompressedArray trackArray(archive != nullptr);
        for (const TrackPoint& p : points)
            trackArray.add(trackPointText(p));
        // Swapping with an empty vector frees the points' buffer before the document grows
        // further.
        std::vector<TrackPoint>().swap(points);
        document["Track"] = json{{"CompressedTrackPoints", trackArray.finish()}};
        if (archive)
            appendArchive(*archive, "TrackPoints:", trackArray.text(), false);
    }
}

void handleRR(json& document, const ptree& log, std::string* archive)
{
    // "IBI" is preferred, and "R-R.Data" is used only when it is absent. When either is present,
    // "IBIData" is written even for an empty text, as "[]".
    boost::optional<const ptree&> node = log.get_child_optional("IBI");
    if (!node)
        node = log.get_child_optional("R-R.Data");
    if (!node)
        return;
    const std::vector<int32_t> values = SyncDeviceMoves::parseRRText(node->data());
    CompressedArray array(archive != nullptr);
    for (int32_t v : values)
        array.add(std::to_string(v));
    document["IBIData"] = json{{"CompressedValues", array.finish()}};
    if (archive)
        appendArchive(*archive, "IBIData", array.text(), true);
}

} // namespace

// ---- archive directory --------------------------------------------------------

void SyncDeviceMoves::setArchiveDirectory(const std::string& directory)
{
    std::lock_guard<std::mutex> lock(g_archiveLock);
    g_archiveDirectory = directory;
}

std::string SyncDeviceMoves::archiveDirectory()
{
    std::lock_guard<std::mutex> lock(g_archiveLock);
    return g_archiveDirectory;
}

// ---- the operation --------------------------------------------------------------

std::string SyncDeviceMoves::contentDigest(const std::string& body)
{
    // SHA-256 of the exact body, as 64 lowercase hex characters, because the encoder is built with
    // uppercase off. The filter chain owns and deletes the objects created with new.
    std::string digest;
    CryptoPP::SHA256 hash;
    CryptoPP::StringSource(body, true,
                           new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(digest), false)));
    return digest;
}

bool SyncDeviceMoves::holdsLog(const ptree& tree)
{
    // Three accepted shapes: a ZML log, a logs.Log wrapper, or a bare log with its header at the
    // top.
    return has(tree, "zml.DeviceLog") || has(tree, "logs.Log") || has(tree, "header");
}

ReturnCode SyncDeviceMoves::run(ContextDataPtr data)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), kId, "run");
    // Thrown out of run, not caught here. A board without a tree is a programming error, not a bad
    // log.
    auto* board = dynamic_cast<PSContextData*>(data.get());
    if (!board || !board->deviceTree)
        throw std::logic_error("SyncDeviceMoves runs on a PSContextData with a log tree");
    // Reset per move, because MoveMarks reads and updates it as the paused state while the samples
    // are walked.
    board->lapMarkState = false;
    ptree& tree = *board->deviceTree;

    if (!holdsLog(tree)) {
        // A stored log that holds no log at all was damaged on its way to
        // the library: reported as sent, the exercise would be lost without
        // anyone noticing. It stays unsent, a failure the user sees.
        TLOG_ERROR("[%s] %s %s, Empty Move.", tag.c_str(), kId, "run");
        board->serviceCode = 3;
        return GENERAL_ERROR;
    }
    // "zml.DeviceLog" is taken only when the board says ZML is present. Otherwise "logs.Log" is
    // taken, and failing both the whole tree is the log.
    ptree& log = board->zmlPresent && has(tree, "zml.DeviceLog") ? tree.get_child("zml.DeviceLog")
                 : has(tree, "logs.Log")                        ? tree.get_child("logs.Log")
                                                                : tree;

    MoveDocument move;
    try {
        // A missing model or serial throws ptree_bad_path into the generic catch, making the move
        // a bad request. The archive name stays empty, so nothing is written.
        const std::string model = tree.get<std::string>("device.model");
        const std::string serial = tree.get<std::string>("device.serial");
        move = serializeMove(log, model, serial, tag, board->lapMarkState, board->zmlPresent, board->moveArchive);
    } catch (const MissingDefinitions& e) {
        TLOG_ERROR("[%s] %s %s cannot build moves: %s", tag.c_str(), kId, "run", e.what());
        board->serviceCode = 3;
        return GENERAL_ERROR;
    } catch (const std::exception& e) {
        TLOG_ERROR("[%s] %s %s Exception %s ", tag.c_str(), kId, "run", Tarvo::maskSecrets(e.what()).c_str());
        board->setHttpCode(std::error_code(400, urdl::http::error_category()), "");
        return response(data, BAD_REQUEST, "", "");
    }

    TLOG_DEBUG("[%s] %s %s,  Sending move to pathova...", tag.c_str(), kId, "run");
    std::shared_ptr<PVConn> connection = board->getPVConnection();
    if (!connection)
        throw std::logic_error("no REST client on the blackboard");
    // For this request only: the connection serves the call's later requests
    // with the transport's own limit.
    connection->setTimeoutOverride(kPostInactivitySeconds);
    int32_t status = 0;
    // Hashed before the post, because the body is freed right after it and only the digest
    // outlives the request.
    const std::string digest = contentDigest(move.body);
    const ReturnCode code = connection->postMove(move.body, status);
    std::string().swap(move.body);
    // Status and digest go into the log tree itself, next to the samples the conversion erased.
    log.put("PVStatusCode", status);
    log.put(kContentDigestKey, digest);
    // The body went out and no answer refused it: the web may hold it now.
    if (code != OK && connection->mayHaveTaken(code))
        log.put(kSentDigestKey, digest);
    // The archive name and text travel through the status and body parameters of response.
    return response(data, code, move.archiveName, move.archiveText);
}

ReturnCode SyncDeviceMoves::response(ContextDataPtr data, ReturnCode code, const std::string& archiveName,
                                     const std::string& archiveText)
{
    const std::string tag = tagOf(data);
    TLOG_TRACE("[%s] %s %s ", tag.c_str(), kId, "response");
    auto* board = dynamic_cast<PSContextData*>(data.get());
    if (!board)
        throw std::logic_error("SyncDeviceMoves runs on a PSContextData");
    // An empty name means the move never became a document: nothing to keep.
    auto archive = [&] {
        if (!archiveName.empty())
            board->writeJsonMove(archiveName, archiveText, board->moveArchive);
    };
    // OK and CONFLICT both give code 0, since a conflict means the service already holds the move.
    // UNAUTHORIZED and PENDING return without writing the archive, while every other outcome
    // writes it.
    switch (code) {
    case OK:
        board->newMoveSynced();
        board->serviceCode = 0;
        archive();
        return OK;
    case UNAUTHORIZED:
        board->serviceCode = 2;
        TLOG_ERROR("[%s] %s %s ServiceNotAuthorized You need to go to pathova and allow access from this software.",
                   tag.c_str(), kId, "response");
        return UNAUTHORIZED;
    case CONFLICT:
        board->serviceCode = 0;
        archive();
        TLOG_DEBUG("[%s] %s %s, Move already synced to Pathova. Continuing from next.", tag.c_str(), kId,
                   "response");
        return CONFLICT;
    case PENDING:
        board->serviceCode = 7;
        return PENDING;
    case BAD_REQUEST:
        board->serviceCode = 6;
        archive();
        TLOG_ERROR("[%s] %s %s BadRequest", tag.c_str(), kId, "response");
        return BAD_REQUEST;
    default:
        board->serviceCode = 3;
        archive();
        return GENERAL_ERROR;
    }
}

MoveDocument SyncDeviceMoves::serializeMove(ptree& log, const std::string& model, const std::string& serial,
                                            const std::string& tag, bool& pauseFlag, bool zml, bool withArchive)
{
    // Both adapters are looked up first, so missing configuration fails before the log is touched.
    std::shared_ptr<const TreeAdapter> moveAdapter = treeAdapter(kMoveAdapter);
    std::shared_ptr<const TreeAdapter> sampleAdapter = treeAdapter(kSampleAdapter);

    // The header element is capitalised only in ZML logs.
    const char* headerName = zml ? "Header" : "header";
    boost::optional<const ptree&> header = std::as_const(log).get_child_optional(headerName);
    if (!header)
        throw std::invalid_argument(std::string("log without \"") + headerName + "\"");

    ptree web;
    moveAdapter->convert(web, *header, false, tag);
    web.put("DeviceName", model);
    web.put("DeviceSerialNumber", serial);
    // Device name and serial are put into the web tree before the rules run, so the rules convert
    // them with the header values.
    json document = JSONAdapter::convert(web, moveAdapter->rules(), nullptr, true);

    AppIndex index;
    if (boost::optional<const ptree&> apps = std::as_const(log).get_child_optional("Apps"))
        handleAppsHeader(document, *apps, index, tag);
    // The number of logged rules sizes every sample's RuleOutputs array.
    const std::size_t loggedCount = document.contains("LoggedRuleIDs") ? document["LoggedRuleIDs"].size() : 0;

    boost::optional<const ptree&> dateTime = header->get_child_optional("DateTime");
    if (!dateTime)
        throw std::invalid_argument("header without \"DateTime\"");
    // The start of every sample, event and track time. An unparseable DateTime ends as a bad
    // request.
    const ptime start = checked(::Util::StringToTime(dateTime->data()));

    MoveDocument move;
    std::string archive;
    if (withArchive)
        archive = JSONAdapter::serialize(document);
    // Named from the parsed time, so no text of the log reaches the path.
    std::string name = "log-" + ::Util::TimeToString(start, false);
    // Colons of the time text are replaced, so the name has none.
    std::replace(name.begin(), name.end(), ':', '_');
    const std::string directory = archiveDirectory();
    // With no directory set, the bare name is used.
    move.archiveName = directory.empty() ? name : directory + "/" + name;

    handleSamples(*sampleAdapter, document, log, index, loggedCount, start, withArchive ? &archive : nullptr, tag,
                  pauseFlag);
    handleRR(document, log, withArchive ? &archive : nullptr);

    move.body = JSONAdapter::serialize(document);
    move.archiveText = std::move(archive);
    return move;
}

void SyncDeviceMoves::handleAppsHeader(json& document, const ptree& apps, AppIndex& index, const std::string& tag)
{
    // Example: apps A (logged), B (no AppId) and C (logged and displayed) have positions 1, 2 and
    // 3. They give LoggedRuleIDs [A, C], index {1:0, 3:1} and DisplayedRuleIDs [C].
    json logged = json::array();
    json displayed = json::array();
    int position = 0;
    for (const auto& child : apps) {
        // Incremented before the AppId check, so an app without AppId still takes its position,
        // and later positions match the numbers samples use.
        ++position;
        const ptree& app = child.second;
        boost::optional<const ptree&> id = app.get_child_optional("AppId");
        if (!id) {
            TLOG_ERROR("[%s] %s %s missing_AppId element in Apps header (%d)", tag.c_str(), kId, "handleAppsHeader",
                       position);
            continue;
        }
        // Values above UINT32_MAX or unreadable text throw, which fails the whole move as a bad
        // request.
        const std::optional<uint64_t> value = ValueText::parseUnsigned(id->data(), UINT32_MAX);
        if (!value)
            throw std::invalid_argument("\"AppId\" is not an unsigned number: \"" + id->data().substr(0, 40) + "\"");
        if (app.get<std::string>("Logged", "") == "True") {
            logged.push_back(*value);
            // Above 255, the app is still listed as logged but gets no index entry, so no sample
            // can fill its slot.
            if (position > kMaxAppPosition)
                TLOG_ERROR("[%s] %s %s app at position %d cannot be named by its samples", tag.c_str(), kId,
                           "handleAppsHeader", position);
            else
                index[position] = static_cast<int>(logged.size()) - 1;
        }
        if (app.get<std::string>("Displayed", "") == "True")
            displayed.push_back(*value);
    }
    // Each array is set only when non-empty, so a header with no logged apps leaves loggedCount at
    // 0.
    if (!displayed.empty())
        document["DisplayedRuleIDs"] = std::move(displayed);
    if (!logged.empty())
        document["LoggedRuleIDs"] = std::move(logged);
}

int64_t SyncDeviceMoves::sampleOffsetMs(double seconds)
{
    // In exactly this order: cut to hundredths first, so floating-point
    // rounding may cut one hundredth more (0.29 s gives 280 ms).
    return static_cast<int64_t>(std::trunc(std::floor(seconds * 100) / 100 * 1000));
}

std::vector<int32_t> SyncDeviceMoves::parseRRText(const std::string& text)
{
    std::vector<int32_t> values;
    std::size_t i = 0;
    const std::size_t n = text.size();
    // Whitespace and punctuation both separate, so a '-' never reaches the parser: "-5" reads as
    // 5. "800, 812;790" gives [800, 812, 790].
    auto separates = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isspace(u) || std::ispunct(u);
    };
    while (i < n) {
        while (i < n && separates(text[i]))
            ++i;
        const std::size_t begin = i;
        while (i < n && !separates(text[i]))
            ++i;
        // Only reached when separators run to the end of the text. An empty or all-separator text
        // gives no values.
        if (i == begin)
            break;
        const std::string token = text.substr(begin, i - begin);
        const std::optional<int64_t> value = ValueText::parseSigned(token, INT32_MIN, INT32_MAX);
        // A token with any non-digit, such as "12a", or above INT32_MAX throws, failing the move
        // as a bad request.
        if (!value || token.find_first_not_of("0123456789") != std::string::npos)
            throw std::invalid_argument("R-R value is not a number: \"" + token.substr(0, 40) + "\"");
        values.push_back(static_cast<int32_t>(*value));
    }
    return values;
}

// ---- marks -----------------------------------------------------------------------

bool MoveMarks::handleEvents(const ptree& events, const std::string& eventTime, json& sampleSet,
                             double sampleSeconds)
{
    // Each child's name selects its kind. The result is true when at least one mark was finished
    // or a pause was ended.
    bool handled = false;
    for (const auto& child : events) {
        const std::string& name = child.first;
        const ptree& event = child.second;
        json mark = json::object();
        if (name == "Activity") {
            const int32_t id = sports().getActivityIdByStr(event.get<std::string>("Type", ""));
            // The sport table's id is stored in its 16-bit unsigned form.
            mark["NextActivityID"] = static_cast<uint16_t>(id);
            mark["Type"] = 8;
        } else if (name == "Swimming") {
            if (event.get<std::string>("Type", "") == "Stroke") {
                // Strokes change the sample set, not the marks, and never make handled true.
                handleStroke(sampleSet);
                continue;
            }
            if (!handleSwimmingMarks(event, mark))
                continue;
        } else if (name == "Lap" || name == "Pause") {
            const bool isLap = name == "Lap";
            json pauseEnd = json::object();
            // The pause-end mark (Type 1) is finished first, with the same time, so it precedes
            // this event's own mark.
            if (handleLapMarks(event, mark, pauseEnd, sampleSeconds, isLap)) {
                finish(pauseEnd, eventTime);
                handled = true;
                // A pause event that only ended the pause makes no mark of
                // its own.
                if (!isLap && !mPaused)
                    continue;
            }
        } else if (name == "StormAlarm") {
            mark["Attributes"] = json::array({attribute("type", "stormalarm")});
            mark["Type"] = 6;
        } else if (name == "Interval") {
            handleAppRuleIntervalMarks(event, mark);
        } else if (name == "ActivityPerformanceEstimated") {
            handlePerformanceSportMarks(event, mark);
        } else if (name == "Shot") {
            handleShotMarks(event, mark);
        } else if (name == "Catch") {
            handleCatchMarks(event, mark);
        } else if (name == "AppStatus" || name == "Distance" || name == "Altitude") {
            continue;
        } else {
            TLOG_DEBUG("[%s] %s %s:  Could not determine event: %s ", mTag.c_str(), kId, "handleEvents",
                       name.c_str());
            continue;
        }
        // A mark that says nothing but its time (a lap of an unknown kind, a
        // pause event that is neither start nor end) would reach the web
        // service as a mark without a type: it is left out.
        if (mark.empty())
            continue;
        finish(mark, eventTime);
        handled = true;
    }
    return handled;
}

void MoveMarks::finish(json& mark, const std::string& eventTime)
{
    // Every mark gets the event time text chosen by the sample walk.
    mark["LocalTime"] = eventTime;
    mMarks.push_back(std::move(mark));
}

void MoveMarks::handleStroke(json& sampleSet)
{
    // Only the first Stroke of a sample sets the member, and later ones in the same sample are
    // only logged.
    if (!sampleSet.contains("SwimmingStrokeType"))
        sampleSet["SwimmingStrokeType"] = 0;
    else
        TLOG_ERROR("[%s] %s %s got multiple Stroke -events inside single sample set.", mTag.c_str(), kId,
                   "handleEvents");
}

bool MoveMarks::handleLapMarks(const ptree& event, json& mark, json& pauseEndMark, double s, bool isLap)
{
    boost::optional<const ptree&> durationNode = event.get_child_optional("Duration");
    const double d = durationNode ? ValueText::parseDouble(durationNode->data()).value_or(0.0) : 0.0;
    bool endedPause = false;
    if (mPaused) {
        // Negative gaps are clipped to 0. mPreviousLapTime is overwritten with s below in any
        // case.
        double g = s - mPreviousLapTime - d;
        if (g < 0) {
            TLOG_DEBUG("[%s] %s %s, Using start lap length 0.0", mTag.c_str(), kId, "handleLapMarks");
            g = 0;
        }
        pauseEndMark["Type"] = 1;
        mPreviousLapTime += g;
        mPaused = false;
        endedPause = true;
    }
    const std::string type = event.get<std::string>("Type", "");
    TLOG_TRACE("[%s] %s %s: Found lap: %s at %f (previous %f), duration %f", mTag.c_str(), kId, "handleLapMarks",
               type.c_str(), s, mPreviousLapTime, d);
    mPreviousLapTime = s;
    // Lap types map case-insensitively: manual and interval to 0, distance to 5, high and low
    // interval to 3. Any other type empties the mark, so handleEvents drops it.
    if (isLap) {
        const std::string kind = lower(type);
        if (kind == "manual" || kind == "interval") {
            mark["Type"] = 0;
        } else if (kind == "distance") {
            mark["Type"] = 5;
        } else if (kind == "high interval" || kind == "low interval") {
            mark["Type"] = 3;
        } else {
            TLOG_ERROR("[%s] %s %s Unknown Lap mark \"%s\"", mTag.c_str(), kId, "handleLapMarks", type.c_str());
            mark = json::object();
        }
    } else if (event.get<std::string>("State", "") == "True") {
        mark["Type"] = 2;
        mPaused = true;
    }
    // Reports only whether a pause ended. The lap or pause mark itself is returned through mark.
    return endedPause;
}

bool MoveMarks::handleSwimmingMarks(const ptree& event, json& mark)
{
    const std::string type = event.get<std::string>("Type", "");
    if (type == "Turn") {
        mark["Attributes"] = json::array({attribute("type", "swimmingturn")});
        mark["Type"] = 5;
        return true;
    }
    if (type == "StyleChange") {
        // Counts above 65535 or unreadable text become 0.
        const std::optional<uint64_t> strokes =
            ValueText::parseUnsigned(event.get<std::string>("PrevPoolLengthStrokes", ""), 0xFFFF);
        mark["SwimmingStrokeCount"] = strokes.value_or(0);
        mark["SwimmingStyle"] =
            sports().getSwimmingIdByStr(event.get<std::string>("PrevPoolLengthStyle", "")) & 0xFF;
        // A style change without a usable calibration is still a style
        // change: the mark goes without that member.
        boost::optional<const ptree&> vector = event.get_child_optional("ClassificationVector");
        if (!vector) {
            TLOG_ERROR("[%s] %s %s style change without ClassificationVector", mTag.c_str(), kId,
                       "handleSwimmingMarks");
        } else {
            json calibration = json::array();
            bool readable = true;
            // One unreadable value drops the whole calibration array, never part of it.
            for (const auto& value : *vector) {
                const std::optional<uint64_t> v = ValueText::parseUnsigned(value.second.data(), 0xFFFF);
                if (!v) {
                    readable = false;
                    break;
                }
                calibration.push_back(*v);
            }
            if (readable)
                mark["SwimmingStyleCalibration"] = std::move(calibration);
            else
                TLOG_ERROR("[%s] %s %s ClassificationVector holds a value that is not a 16-bit number", mTag.c_str(),
                           kId, "handleSwimmingMarks");
        }
        mark["Type"] = 7;
        return true;
    }
    TLOG_ERROR("[%s] %s %s swimming mark \"%s\"", mTag.c_str(), kId, "handleSwimmingMarks", type.c_str());
    // Any other swimming type makes no mark.
    return false;
}

void MoveMarks::handleAppRuleIntervalMarks(const ptree& event, json& mark)
{
    mark["Type"] = 10;
    json attributes = json::array();
    if (boost::optional<const ptree&> type = event.get_child_optional("Type"))
        attributes.push_back(attribute("guidancetype", lower(type->data())));
    if (boost::optional<const ptree&> target = event.get_child_optional("Target"))
        attributes.push_back(attribute("guidancetargettype", lower(target->data())));
    // Read as double: a value of 1.1 is sent as 1.1, not as its nearest
    // single-precision neighbour.
    for (const auto& [field, name] : {std::pair{"MinValue", "minvalue"}, std::pair{"MaxValue", "maxvalue"}}) {
        // Unreadable numbers are left out without a log line.
        if (boost::optional<const ptree&> node = event.get_child_optional(field))
            if (std::optional<double> v = ValueText::parseDouble(node->data()))
                attributes.push_back(attribute(name, *v));
    }
    if (boost::optional<const ptree&> text = event.get_child_optional("TextValue"))
        attributes.push_back(attribute("textvalue", text->data()));
    mark["Attributes"] = std::move(attributes);
}

void MoveMarks::handlePerformanceSportMarks(const ptree& event, json& mark)
{
    // Type 6 is shared with storm alarms and is told apart by the "type" attribute.
    mark["Type"] = 6;
    json attributes = json::array({attribute("type", "activityperformanceestimate")});
    if (boost::optional<const ptree&> activity = event.get_child_optional("Activity"))
        attributes.push_back(attribute("activityid", sports().getActivityIdByStr(activity->data())));
    mark["Attributes"] = std::move(attributes);
    // One unreadable level must not cost the whole move its samples: the
    // member is left out.
    for (const char* field : {"PerformanceLevel", "AvgPerformanceLevel"}) {
        boost::optional<const ptree&> node = event.get_child_optional(field);
        if (!node)
            continue;
        if (std::optional<double> v = ValueText::parseDouble(node->data()))
            mark[field] = *v;
        else
            TLOG_ERROR("[%s] %s %s %s is not a number", mTag.c_str(), kId, "handlePerformanceSportMarks", field);
    }
}

void MoveMarks::handleShotMarks(const ptree& event, json& mark)
{
    // A location that fails to parse is logged. The mark still goes out, with whatever attributes
    // it has, possibly none.
    mark["Type"] = 11;
    json attributes = json::array();
    if (boost::optional<const ptree&> location = event.get_child_optional("Location")) {
        try {
            parseLocation(*location, attributes);
        } catch (const std::exception& e) {
            TLOG_ERROR("%s %s Could not parse location \"%s\"", kId, "handleShotMarks", e.what());
        }
    }
    mark["Attributes"] = std::move(attributes);
}

void MoveMarks::handleCatchMarks(const ptree& event, json& mark)
{
    mark["Type"] = 12;
    json attributes = json::array();
    // An unreadable type or count is left out of the attributes.
    if (boost::optional<const ptree&> type = event.get_child_optional("Type"))
        if (std::optional<int64_t> v = ValueText::parseSigned(type->data(), INT32_MIN, INT32_MAX))
            attributes.push_back(attribute("type", *v));
    if (boost::optional<const ptree&> count = event.get_child_optional("Count"))
        if (std::optional<int64_t> v = ValueText::parseSigned(count->data(), INT32_MIN, INT32_MAX))
            attributes.push_back(attribute("count", *v));
    if (boost::optional<const ptree&> location = event.get_child_optional("Location")) {
        try {
            parseLocation(*location, attributes);
        } catch (const std::exception& e) {
            TLOG_ERROR("%s %s Could not parse location \"%s\"", kId, "handleCatchMarks", e.what());
        }
    }
    mark["Attributes"] = std::move(attributes);
}

void MoveMarks::parseLocation(const ptree& location, json& attributes)
{
    // Both coordinates must be present, or no location is added. Because both are read before
    // either is pushed, a non-numeric one throws with no partial location.
    if (!has(location, "Latitude") || !has(location, "Longitude"))
        return;
    const double latitude = degrees(number(location, "Latitude"));
    const double longitude = degrees(number(location, "Longitude"));
    attributes.push_back(attribute("latitude", latitude));
    attributes.push_back(attribute("longitude", longitude));
}

} // namespace Ridodu
