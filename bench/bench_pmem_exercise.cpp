// The exercise-log reader on generated logs of 1 s periodic records with the
// Tessal definition's GPS position, speed, heading, EHPE, altitude, HR and
// temperature, a GPS fix each second (a base fix each minute), a lap each
// kilometre and three altitude sources: 1, 2, 4 and 8 hours, parsed from
// memory with parseSlice, finalization included. Bytes/s is the record
// stream per second. The allocator hook below measures, in one untimed parse,
// the peak heap of a parse against the heap that the finished tree holds
// ("peak_over_tree").
#include "bench/BenchSmoke.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/PMEM/PMemExerciseParser.h"
#include "tests/support/PMemRecordPacker.h"
#include "tests/support/PMemRingImage.h"

#include <benchmark/benchmark.h>
#include <boost/property_tree/xml_parser.hpp>

#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

using namespace PMemTest;
using boost::property_tree::ptree;

namespace {

// Counting runs only in the one untimed parse that measures the peak, so the
// timed parses pay nothing for it.
bool g_counting = false;
std::ptrdiff_t g_heap = 0;
std::ptrdiff_t g_peak = 0;

void counted(void* p)
{
    if (p == nullptr)
        throw std::bad_alloc();
    if (!g_counting)
        return;
    g_heap += static_cast<std::ptrdiff_t>(malloc_usable_size(p));
    if (g_heap > g_peak)
        g_peak = g_heap;
}

} // namespace

void* operator new(std::size_t size)
{
    void* p = std::malloc(size == 0 ? 1 : size);
    counted(p);
    return p;
}

void* operator new[](std::size_t size)
{
    return operator new(size);
}

namespace {
void countedFree(void* p) noexcept
{
    if (p != nullptr) {
        if (g_counting)
            g_heap -= static_cast<std::ptrdiff_t>(malloc_usable_size(p));
        std::free(p);
    }
}
} // namespace

void operator delete(void* p) noexcept
{
    countedFree(p);
}

void operator delete[](void* p) noexcept
{
    countedFree(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    countedFree(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    countedFree(p);
}

namespace {

const ptree& tessal()
{
    static const ptree log = [] {
        // __FILE__ is relative to the build directory, two levels above
        // this program.
        namespace fs = std::filesystem;
        fs::path source = __FILE__;
        if (source.is_relative())
            source = fs::canonical("/proc/self/exe").parent_path().parent_path() / source;
        const std::string root = source.lexically_normal().parent_path().parent_path().string();
        ptree doc;
        boost::property_tree::read_xml(root + "/config/Devices.xml", doc);
        for (const auto& device : doc.get_child("devices"))
            if (device.first == "device" && device.second.get<std::string>("<xmlattr>.name", "") == "Tessal")
                for (const auto& option : device.second.get_child("options"))
                    if (option.first == "log" && option.second.get<std::string>("<xmlattr>.type", "") == "PMEM")
                        return option.second;
        throw std::runtime_error("no Tessal PMEM definition in config/Devices.xml");
    }();
    return log;
}

// Time, latitude, longitude, speed, heading, EHPE, altitude, HR, temperature.
Bytes exerciseStream(uint32_t seconds)
{
    std::vector<Record> records;
    records.reserve(2 * seconds + 64);
    records.push_back(descriptorRecord({{6, 0, 4}, {1, 4, 4}, {2, 8, 4}, {4, 12, 2}, {18, 14, 2}, {10, 16, 4},
                                        {12, 20, 2}, {5, 22, 1}, {15, 23, 2}}));
    Packer header = headerPayload(kHeader20, 2014, 5, 1, 10, 20, 30);
    header.u32(12, seconds * 10).u8(38, 140).u8(39, 182).u8(58, 90).u32(92, 1800000).u32(68, seconds);
    records.push_back(header.record(1));
    records.push_back(Episodic::timeReference(0, {2014, 5, 1, 10, 20, 30}, {2014, 5, 1, 8, 20, 30}));
    Episodic::BaseFix base;
    base.utc = {2014, 5, 1, 8, 20, 0};
    for (uint32_t i = 0; i < 12; ++i)
        base.sats.push_back({static_cast<uint8_t>(i + 1), 0xA0, static_cast<uint8_t>(30 + i)});
    for (uint32_t i = 0; i < seconds; ++i) {
        // Fixes: a base record each minute, small and tiny ones between.
        if (i % 60 == 0) {
            base.utc.minute = static_cast<uint8_t>((20 + i / 60) % 60);
            base.latE7 = 603456789 + static_cast<int32_t>(i * 37);
            records.push_back(Episodic::gpsBase(500, base));
        } else if (i % 10 == 0) {
            records.push_back(Episodic::gpsSmall(500, static_cast<int16_t>(i % 60 * 4), 5,
                                                 static_cast<uint16_t>(i % 60 * 1000), 4, 9));
        } else {
            records.push_back(Episodic::gpsTiny(500, 4, -3, static_cast<uint8_t>(i % 60)));
        }
        // A lap each kilometre (about 300 s at these speeds).
        if (i % 300 == 299)
            records.push_back(Episodic::lap(700, 0, 3000, 1000));
        // The altitude source announced three times.
        if (i == 0 || i == seconds / 3 || i == 2 * seconds / 3)
            records.push_back(Episodic::altitudeSource(800, 1, static_cast<int16_t>(i % 7), 3));
        Packer p;
        p.u32(0, i * 1000)
            .u32(4, 603456789 + i * 37)
            .u32(8, 249876543 + i * 53)
            .u16(12, static_cast<uint16_t>(250 + i % 300))
            .u16(14, static_cast<uint16_t>((i * 7) % 36000))
            .u32(16, 300 + i % 900)
            .u16(20, static_cast<uint16_t>(100 + i % 400))
            .u8(22, static_cast<uint8_t>(120 + i % 60))
            .u16(23, static_cast<uint16_t>(180 + i % 50));
        records.push_back(p.record(2));
    }
    return sliceStream(records);
}

std::unique_ptr<ptree> parse(const Bytes& stream)
{
    auto out = std::make_unique<ptree>();
    Logging::PMemExerciseParser::parseSlice(*out, stream.data(), static_cast<uint32_t>(stream.size()), tessal(), "",
                                            true);
    return out;
}

// One untimed parse with the heap counted: the peak over the heap that the
// finished tree holds. It also warms the caches and the allocator for the
// timed parses, so the first of those is not a cold one.
double peakOverTree(const Bytes& stream)
{
    g_heap = 0;
    g_peak = 0;
    g_counting = true;
    auto out = parse(stream);
    const std::ptrdiff_t tree = g_heap;
    g_counting = false;
    return tree > 0 ? double(g_peak) / double(tree) : 0;
}

void BM_ParseSliceExercise(benchmark::State& state)
{
    Tarvo::setDebugLevel(LOG_ERROR);
    const auto hours = static_cast<uint32_t>(state.range(0));
    const Bytes stream = exerciseStream(hours * 3600);
    const double ratio = peakOverTree(stream);
    for (auto _ : state) {
        auto out = parse(stream);
        benchmark::DoNotOptimize(*out);
        // Freeing the finished tree is its owner's work, not the reader's.
        state.PauseTiming();
        out.reset();
        state.ResumeTiming();
    }
    state.counters["peak_over_tree"] = ratio;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    state.SetComplexityN(int64_t(stream.size()));
}
// A second of untimed parses first, then four seconds timed: the 8-hour log
// gets about twenty parses, so no cold first one weighs on the fit.
BENCHMARK(BM_ParseSliceExercise)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Complexity(benchmark::oN)
    ->MinWarmUpTime(BenchSmoke::minTime(1.0))->MinTime(BenchSmoke::minTime(4.0))->Unit(benchmark::kMillisecond);

// Each node is appended as the reader appends its nodes: a copy of a ready
// empty node of its name, so no temporary tree is made and freed per node.
using Prototypes = std::unordered_map<std::string, ptree::value_type>;

void copyInto(const ptree& from, ptree& to, Prototypes& prototypes)
{
    for (const auto& child : from) {
        auto proto = prototypes.find(child.first);
        if (proto == prototypes.end())
            proto = prototypes.emplace(child.first, ptree::value_type(child.first, ptree())).first;
        ptree& node = to.push_back(proto->second)->second;
        node.data().assign(child.second.data());
        copyInto(child.second, node, prototypes);
    }
}

// The floor under the parse: the parse's own output tree, node for node,
// name and text, appended the way the reader appends them, without reading a
// record. As in the parse, the release of the finished tree is not timed.
// What the parse costs beyond this is the reader's own work. Like the parse,
// it warms up untimed first (one copy, then the warm-up time), so both rates
// are of a warm heap and ready prototypes.
void BM_SampleTreeAlone(benchmark::State& state)
{
    Tarvo::setDebugLevel(LOG_ERROR);
    const auto hours = static_cast<uint32_t>(state.range(0));
    const Bytes stream = exerciseStream(hours * 3600);
    const std::unique_ptr<ptree> real = parse(stream);
    Prototypes prototypes;
    {
        ptree warm;
        copyInto(*real, warm, prototypes);
    }
    for (auto _ : state) {
        auto out = std::make_unique<ptree>();
        copyInto(*real, *out, prototypes);
        benchmark::DoNotOptimize(*out);
        state.PauseTiming();
        out.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    state.SetComplexityN(int64_t(stream.size()));
}
BENCHMARK(BM_SampleTreeAlone)->Arg(2)->Arg(4)->Arg(8)->Complexity(benchmark::oN)
    ->MinWarmUpTime(BenchSmoke::minTime(1.0))->MinTime(BenchSmoke::minTime(4.0))->Unit(benchmark::kMillisecond);

} // namespace
