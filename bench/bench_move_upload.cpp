// The move upload's conversion of a stored exercise into its upload body
// (no POST): logs of 1, 3 and 6 hours made by the exercise-log reader from
// packer records, one second apart: HR, speed, altitude, temperature and
// cadence, a GPS fix, R-R intervals and the outputs of two logged apps, with
// a lap each kilometre. The log is copied outside the timed part.
//
// Goals: cost linear in the samples (Complexity O(N)); the body's size is
// reported; for the 3-hour log the heap's peak above what is in use when the
// conversion starts stays at most 4 times the body size; the conversion costs
// at most twice a plain writer of the same texts plus zlib (timed in the same
// run, CPU time of each, "over_plain"). An allocator hook in this program
// counts the heap.
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Adapter/ValueText.h"
#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/PMEM/PMemExerciseParser.h"
#include "Tarvo/REST/PathovaServiceMoves.h"
#include "tests/support/HeapCount.h"
#include "tests/support/PMemRecordPacker.h"

#include <benchmark/benchmark.h>
#include <boost/property_tree/xml_parser.hpp>

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <stdexcept>

using boost::property_tree::ptree;
using namespace PMemTest;
using namespace PMemTest::Episodic;

// The heap is counted by the replaced operator new of HeapCount.h.

// ---- logs -------------------------------------------------------------------------

namespace {

const ptree& tessalDefinition()
{
    static const ptree definition = [] {
        ptree doc;
        boost::property_tree::read_xml(std::string(TARVO_SOURCE_DIR) + "/config/Devices.xml", doc,
                                       boost::property_tree::xml_parser::trim_whitespace);
        for (const auto& device : doc.get_child("devices"))
            if (device.second.get<std::string>("<xmlattr>.name", "") == "Tessal")
                for (const auto& option : device.second.get_child("options"))
                    if (option.first == "log")
                        return option.second;
        throw std::runtime_error("no Tessal definition");
    }();
    return definition;
}

std::vector<uint8_t> recordStream(int hours)
{
    const uint32_t seconds = static_cast<uint32_t>(hours) * 3600;
    std::vector<Record> r{
        // Time, HR, Speed, Altitude, Temperature, Cadence, the outputs of the
        // rules in slots 3 and 4.
        descriptorRecord({{6, 0, 4}, {5, 4, 1}, {4, 5, 2}, {12, 7, 2}, {15, 9, 2}, {26, 11, 1}, {102, 12, 4},
                          {103, 16, 4}}),
        headerPayload(kHeader20, 2014, 5, 1, 6, 0, 0).u8(kHeader20.hrMax, 170).u8(kHeader20.hrAvg, 140)
            .u32(kHeader20.duration, seconds * 10).record(1),
        timeReference(0, {2014, 5, 1, 6, 0, 0}, {2014, 5, 1, 4, 0, 0}),
        rule(0, 3, 4711, 10),
        rule(0, 4, 4712, 1),
    };
    double metres = 0;
    double nextLap = 1000;
    for (uint32_t s = 0; s < seconds; ++s) {
        const double speed = 3.0 + 0.5 * std::sin(s / 300.0);
        metres += speed;
        r.push_back(Packer()
                        .u32(0, s * 1000)
                        .u8(4, uint8_t(130 + s % 40))
                        .u16(5, uint16_t(speed * 100))
                        .u16(7, uint16_t(100 + (s / 60) % 200))
                        .u16(9, uint16_t(150 + s % 50))
                        .u8(11, uint8_t(80 + s % 10))
                        .u32(12, s * 7)
                        .u32(16, s % 600)
                        .record(2));
        const uint32_t utc = 4 * 3600 + s; // seconds of the day
        if (s % 60 == 0) {
            BaseFix base;
            base.utc = {2014, 5, 1, uint8_t(utc / 3600), uint8_t(utc / 60 % 60), 0};
            base.milliseconds = 0;
            base.latE7 = 601000000 + int32_t(s * 30);
            base.lonE7 = 249000000 + int32_t(s * 20);
            r.push_back(gpsBase(500, base));
        } else {
            r.push_back(gpsSmall(500, int16_t((s % 60) * 30), int16_t((s % 60) * 20), uint16_t((s % 60) * 1000), 4, 8));
        }
        r.push_back(ibi(600, {uint16_t(800 + s % 50), uint16_t(810 - s % 30)}));
        if (metres >= nextLap) {
            r.push_back(lap(700, 0, 3000, 1000));
            nextLap += 1000;
        }
    }
    std::vector<uint8_t> out;
    for (const Record& rec : r) {
        out.push_back(uint8_t(rec.size()));
        out.push_back(uint8_t(rec.size() >> 8));
        out.insert(out.end(), rec.begin(), rec.end());
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

const ptree& logOf(int hours)
{
    static std::map<int, ptree> logs;
    auto it = logs.find(hours);
    if (it == logs.end()) {
        Tarvo::setDebugLevel(LOG_ERROR + 1);
        std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/config/ServiceAdapter.xml");
        ServiceAdapterFactory::appInstance().init(in);
        const std::vector<uint8_t> bytes = recordStream(hours);
        ptree out;
        Logging::PMemExerciseParser::parseSlice(out, bytes.data(), uint32_t(bytes.size()), tessalDefinition(), "b",
                                                true);
        it = logs.emplace(hours, std::move(out)).first;
    }
    return it->second;
}

// ---- the plain side ------------------------------------------------------------
//
// What the body's compressed texts cost at least: the same three arrays
// (sample sets, track points, R-R values) written straight from the tree's
// texts into one string each, with no document in between, then gzip by zlib
// (level 6, 32 KiB window) and Base64 in lines of 72. It knows this log's
// shape (one logged rule output in slot 4, no mark inside a sample set), and
// its texts are checked against the conversion's own before anything is
// timed.

const std::vector<std::pair<std::string, std::string>>& sampleFields()
{
    // The sample adapter's keys and targets, in the order of the targets: a
    // set's members are written sorted by name.
    static const std::vector<std::pair<std::string, std::string>> fields = [] {
        std::vector<std::pair<std::string, std::string>> f;
        for (const char* name :
             {"HR", "Distance", "Speed", "GPSSpeed", "WristAccSpeed", "BikePodSpeed", "EHPE", "EVPE", "Altitude",
              "AbsPressure", "SeaLevelPressure", "EnergyConsumption", "Temperature", "BatteryCharge", "GPSAltitude",
              "GPSHeading", "GpsHDOP", "GpsVDOP", "WristCadence", "Cadence", "SNR", "VerticalSpeed", "BikePower",
              "DbgFootPodCoeff"})
            f.emplace_back(name, name);
        f.emplace_back("Time", "LocalTime");
        f.emplace_back("AppsData", "RuleOutputs");
        std::sort(f.begin(), f.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        return f;
    }();
    return fields;
}

void appendNumber(std::string& out, double value)
{
    out += Ridodu::ValueText::formatDouble16(value);
}

double numberOf(const ptree& node)
{
    const std::string& text = node.data();
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Milliseconds since 1970 as "YYYY-MM-DDTHH:MM:SS" and ".mmm" when not whole.
void appendLocalTime(std::string& out, int64_t ms)
{
    const int64_t days = ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000;
    const int64_t inDay = ms - days * 86400000;
    // Days to a civil date (proleptic Gregorian).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2);
    char text[32];
    const int64_t fraction = inDay % 1000;
    const int64_t seconds = inDay / 1000;
    int n = std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", (long long)year,
                          (long long)month, (long long)day, (long long)(seconds / 3600), (long long)(seconds / 60 % 60),
                          (long long)(seconds % 60));
    if (fraction != 0)
        n += std::snprintf(text + n, sizeof text - n, ".%03lld", (long long)fraction);
    out.append(text, static_cast<std::size_t>(n));
}

// "YYYY-MM-DDTHH:MM:SS[.mmm]Z" as milliseconds since 1970.
int64_t utcMs(const std::string& text)
{
    auto field = [&](std::size_t at, std::size_t length) {
        int value = 0;
        std::from_chars(text.data() + at, text.data() + at + length, value);
        return value;
    };
    const int64_t y0 = field(0, 4);
    const int64_t m = field(5, 2);
    const int64_t d = field(8, 2);
    const int64_t y = y0 - (m <= 2);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = era * 146097 + doe - 719468;
    int64_t ms = days * 86400000 + (field(11, 2) * 3600 + field(14, 2) * 60 + field(17, 2)) * int64_t(1000);
    if (text.size() > 20 && text[19] == '.')
        ms += field(20, 3);
    return ms;
}

// One array text, compressed by zlib in blocks of 64 KiB as it is written,
// then Base64; with `keep` its whole text is kept too.
class PlainArray {
public:
    explicit PlainArray(bool keep) : m_keep(keep)
    {
        if (deflateInit2(&m_z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2");
        m_text = "[";
    }
    ~PlainArray() { deflateEnd(&m_z); }
    PlainArray(const PlainArray&) = delete;
    PlainArray& operator=(const PlainArray&) = delete;

    // The text to append the next element to, after its separator.
    std::string& next()
    {
        if (m_count++ > 0)
            m_text += ',';
        return m_text;
    }
    // After each element: compresses what has gathered.
    void written()
    {
        if (m_text.size() >= 64 * 1024)
            deflateText(Z_NO_FLUSH);
    }
    std::size_t count() const { return m_count; }
    const std::string& kept() const { return m_kept; }

    std::string finish()
    {
        m_text += ']';
        deflateText(Z_FINISH);
        return base64(m_packed);
    }

private:
    void deflateText(int flush)
    {
        if (m_keep)
            m_kept += m_text;
        m_z.next_in = reinterpret_cast<Bytef*>(m_text.data());
        m_z.avail_in = static_cast<uInt>(m_text.size());
        int result = Z_OK;
        do {
            char out[16384];
            m_z.next_out = reinterpret_cast<Bytef*>(out);
            m_z.avail_out = sizeof out;
            result = deflate(&m_z, flush);
            m_packed.append(out, sizeof out - m_z.avail_out);
        } while (m_z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
        m_text.clear();
    }

    static std::string base64(const std::string& packed)
    {
        static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        out.reserve(packed.size() * 4 / 3 + packed.size() / 54 + 8);
        std::size_t line = 0;
        auto put = [&](char c) {
            out += c;
            if (++line == 72) {
                out += '\n';
                line = 0;
            }
        };
        const auto* p = reinterpret_cast<const unsigned char*>(packed.data());
        std::size_t i = 0;
        for (; i + 3 <= packed.size(); i += 3) {
            const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
            put(kAlphabet[v >> 18]), put(kAlphabet[v >> 12 & 63]), put(kAlphabet[v >> 6 & 63]), put(kAlphabet[v & 63]);
        }
        if (i + 1 == packed.size()) {
            const uint32_t v = uint32_t(p[i]) << 16;
            put(kAlphabet[v >> 18]), put(kAlphabet[v >> 12 & 63]), put('='), put('=');
        } else if (i + 2 == packed.size()) {
            const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
            put(kAlphabet[v >> 18]), put(kAlphabet[v >> 12 & 63]), put(kAlphabet[v >> 6 & 63]), put('=');
        }
        if (line != 0)
            out += '\n';
        return out;
    }

    z_stream m_z{};
    bool m_keep;
    std::size_t m_count = 0;
    std::string m_text;
    std::string m_packed;
    std::string m_kept;
};

struct PlainTexts {
    PlainArray sets;
    PlainArray track;
    PlainArray ibi;
    explicit PlainTexts(bool keep) : sets(keep), track(keep), ibi(keep) {}
};

// Writes the three arrays into `out`, unfinished.
void writePlain(const ptree& log, PlainTexts& out)
{
    const int64_t startMs =
        (Util::StringToTime(log.get<std::string>("Header.DateTime")) - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)))
            .total_milliseconds();
    struct Point {
        int64_t localMs;
        double latitude, longitude, altitude, ehpe;
    };
    std::vector<Point> points;
    bool offsetFixed = false;
    int64_t utcOffset = 0;
    int64_t last = -10;
    const auto& fields = sampleFields();
    // Rule outputs name their app by its place in "Apps"; the array holds
    // the logged apps in that order.
    std::vector<int> position;
    std::vector<std::size_t> logged;
    for (const auto& app : log.get_child("Apps")) {
        const bool isLogged = app.second.get<std::string>("Logged", "") == "True";
        position.push_back(isLogged ? static_cast<int>(logged.size()) : -1);
        if (isLogged)
            logged.push_back(position.size());
    }
    for (const auto& child : log.get_child("Samples")) {
        const ptree& sample = child.second;
        const auto time = sample.find("Time");
        if (sample.find("Latitude") != sample.not_found()) {
            const double t = numberOf(time->second);
            const int64_t utc = utcMs(sample.find("UTC")->second.data());
            if (!offsetFixed) {
                utcOffset = startMs + static_cast<int64_t>(std::trunc(t * 1000)) - utc;
                offsetFixed = true;
            }
            const auto value = [&](const char* key) {
                const auto it = sample.find(key);
                return it == sample.not_found() ? 0.0 : numberOf(it->second);
            };
            points.push_back({utc + utcOffset, value("Latitude") / M_PI * 180, value("Longitude") / M_PI * 180,
                              value("GPSAltitude"), value("EHPE")});
            continue;
        }
        const double t = numberOf(time->second);
        int64_t d = static_cast<int64_t>(std::trunc(std::floor(t * 100) / 100 * 1000));
        if (d <= last)
            d = last + 10;
        std::string set = "{";
        int members = 0;
        for (const auto& field : fields) {
            const auto it = sample.find(field.first);
            if (it == sample.not_found())
                continue;
            if (members++ > 0)
                set += ',';
            set += '"';
            set += field.second;
            set += "\":";
            if (field.first == "Time") {
                set += '"';
                appendLocalTime(set, startMs + d);
                set += '"';
            } else if (field.first == "AppsData") {
                std::vector<const ptree*> values(logged.size(), nullptr);
                for (const auto& app : it->second) {
                    const std::size_t number = std::stoul(app.second.get<std::string>("AppNumber"));
                    if (number >= 1 && number <= position.size() && position[number - 1] >= 0)
                        values[static_cast<std::size_t>(position[number - 1])] = &app.second.get_child("Value");
                }
                set += '[';
                for (std::size_t i = 0; i < values.size(); ++i) {
                    if (i > 0)
                        set += ',';
                    if (values[i])
                        appendNumber(set, numberOf(*values[i]));
                    else
                        set += "null";
                }
                set += ']';
            } else {
                appendNumber(set, numberOf(it->second));
            }
        }
        if (members < 2)
            continue;
        set += '}';
        out.sets.next() += set;
        out.sets.written();
        last = d;
    }
    std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.localMs < b.localMs; });
    int64_t previous = INT64_MIN;
    for (const Point& p : points) {
        if (p.localMs == previous)
            continue;
        previous = p.localMs;
        std::string& text = out.track.next();
        text += "{\"Altitude\":";
        appendNumber(text, p.altitude);
        text += ",\"EHPE\":";
        appendNumber(text, p.ehpe);
        text += ",\"Latitude\":";
        appendNumber(text, p.latitude);
        text += ",\"LocalTime\":\"";
        appendLocalTime(text, p.localMs);
        text += "\",\"Longitude\":";
        appendNumber(text, p.longitude);
        text += '}';
        out.track.written();
    }
    const std::string& rr = log.get_child("R-R.Data").data();
    for (const char* c = rr.data(); c < rr.data() + rr.size();) {
        int value = 0;
        const auto read = std::from_chars(c, rr.data() + rr.size(), value);
        char text[16];
        out.ibi.next().append(text, std::to_chars(text, text + sizeof text, value).ptr);
        out.ibi.written();
        c = read.ptr + 1;
    }
}

// CPU seconds of this thread: on a loaded machine the two sides' wall times
// wander apart, their CPU times much less.
double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The plain side once: its CPU time in seconds and the size of its output.
double timePlain(const ptree& log, std::size_t& bytes)
{
    const double begin = threadSeconds();
    PlainTexts texts(false);
    writePlain(log, texts);
    bytes = texts.sets.finish().size() + texts.track.finish().size() + texts.ibi.finish().size();
    return threadSeconds() - begin;
}

// The plain texts must be the conversion's own: each stands in the archive
// text of the same log.
bool plainMatches(const ptree& stored)
{
    ptree copy = stored;
    bool paused = false;
    const Ridodu::MoveDocument move = Ridodu::SyncDeviceMoves::serializeMove(copy.get_child("zml.DeviceLog"), "Tessal",
                                                                             "0987654321", "bench", paused, true, true);
    PlainTexts plain(true);
    writePlain(stored.get_child("zml.DeviceLog"), plain);
    plain.sets.finish();
    plain.track.finish();
    plain.ibi.finish();
    struct {
        const std::string& sets;
        const std::string& track;
        const std::string& ibi;
    } texts{plain.sets.kept(), plain.track.kept(), plain.ibi.kept()};
    return texts.sets.size() > 2 && texts.track.size() > 2 && texts.ibi.size() > 2 &&
           move.archiveText.find("\"Samples:\"" + texts.sets) != std::string::npos &&
           move.archiveText.find("\"TrackPoints:\"" + texts.track) != std::string::npos &&
           move.archiveText.find("\"IBIData\":" + texts.ibi) != std::string::npos;
}

void BM_MoveConversion(benchmark::State& state)
{
    const int hours = static_cast<int>(state.range(0));
    const ptree& stored = logOf(hours);
    const std::size_t samples = stored.get_child("zml.DeviceLog.Samples").size();
    std::size_t bodyBytes = 0;
    long long peakAbove = 0;
    if (!plainMatches(stored)) {
        state.SkipWithError("the plain writer's texts differ from the conversion's");
        return;
    }
    // Both sides in every iteration, so a loaded machine weighs on both alike.
    double convertSeconds = 0;
    double plainSeconds = 0;
    std::size_t plainBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ptree copy = stored;
        ptree& log = copy.get_child("zml.DeviceLog");
        bool paused = false;
        plainSeconds += timePlain(stored.get_child("zml.DeviceLog"), plainBytes);
        HeapCount::startPeak();
        state.ResumeTiming();
        const double begin = threadSeconds();
        Ridodu::MoveDocument move =
            Ridodu::SyncDeviceMoves::serializeMove(log, "Tessal", "0987654321", "bench", paused, true, false);
        convertSeconds += threadSeconds() - begin;
        state.PauseTiming();
        peakAbove = HeapCount::peakAbove();
        bodyBytes = move.body.size();
        if (!log.get_child("Samples").empty())
            state.SkipWithError("samples left in the tree");
        move = Ridodu::MoveDocument();
        copy = ptree();
        state.ResumeTiming();
    }
    state.SetComplexityN(static_cast<benchmark::IterationCount>(samples));
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["body_bytes"] = static_cast<double>(bodyBytes);
    state.counters["peak_heap_bytes"] = static_cast<double>(peakAbove);
    state.counters["peak_per_body"] = bodyBytes ? static_cast<double>(peakAbove) / bodyBytes : 0;
    const double n = static_cast<double>(state.iterations());
    state.counters["convert_ms"] = 1000 * convertSeconds / n;
    state.counters["plain_ms"] = 1000 * plainSeconds / n;
    state.counters["plain_bytes"] = static_cast<double>(plainBytes);
    state.counters["over_plain"] = plainSeconds > 0 ? convertSeconds / plainSeconds : 0;
    if (hours == 3 && peakAbove > 4 * static_cast<long long>(bodyBytes))
        state.SkipWithError("peak heap above 4 times the body");
}
BENCHMARK(BM_MoveConversion)->Arg(1)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

} // namespace
