// The move upload's conversion of a stored exercise into its upload body
// (no POST): logs of 1, 3 and 6 hours made by the exercise-log reader from
// packer records, one second apart: HR, speed, altitude, temperature and
// cadence, a GPS fix, R-R intervals and the outputs of two logged apps, with
// a lap each kilometre. The log is copied outside the timed part.
//
// Goals: cost linear in the samples (Complexity O(N)); the body's size is
// reported; for the 3-hour log the heap's peak above what is in use when the
// conversion starts stays at most 4 times the body size. An allocator hook
// in this program counts the heap.
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/PMEM/PMemExerciseParser.h"
#include "Tarvo/REST/PathovaServiceMoves.h"
#include "tests/support/PMemRecordPacker.h"

#include <benchmark/benchmark.h>
#include <boost/property_tree/xml_parser.hpp>

#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>

using boost::property_tree::ptree;
using namespace PMemTest;
using namespace PMemTest::Episodic;

// ---- heap accounting ------------------------------------------------------------

// The replaced operators below pair malloc with free on purpose; GCC, which
// inlines them, takes the pair for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

std::atomic<long long> g_inUse{0};
std::atomic<long long> g_peak{0};

void counted(void* p)
{
    if (!p)
        return;
    const long long now = g_inUse.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                          static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void released(void* p)
{
    if (p)
        g_inUse.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

} // namespace

void* operator new(std::size_t size)
{
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p)
        throw std::bad_alloc();
    counted(p);
    return p;
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void operator delete(void* p) noexcept
{
    released(p);
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    operator delete(p);
}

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

void BM_MoveConversion(benchmark::State& state)
{
    const int hours = static_cast<int>(state.range(0));
    const ptree& stored = logOf(hours);
    const std::size_t samples = stored.get_child("zml.DeviceLog.Samples").size();
    std::size_t bodyBytes = 0;
    long long peakAbove = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ptree copy = stored;
        ptree& log = copy.get_child("zml.DeviceLog");
        bool paused = false;
        const long long start = g_inUse.load();
        g_peak.store(start);
        state.ResumeTiming();
        Ridodu::MoveDocument move =
            Ridodu::SyncDeviceMoves::serializeMove(log, "Tessal", "0987654321", "bench", paused, true, false);
        state.PauseTiming();
        peakAbove = g_peak.load() - start;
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
    if (hours == 3 && peakAbove > 4 * static_cast<long long>(bodyBytes))
        state.SkipWithError("peak heap above 4 times the body");
}
BENCHMARK(BM_MoveConversion)->Arg(1)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

} // namespace
