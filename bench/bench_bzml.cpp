// Decoding a log message laid out as the DIZ dive computer keeps its log
// files: its own descriptor chunks, header values, then group records of
// samples (time, depth x/100 with two decimals, temperature x/10, a delta
// value, each with a modifier). The goal is a million values per second on
// one core, with cost linear in the number of values.
//
// Parsing descriptor sets: a chain of groups each listing the one before,
// and the largest set of trivial descriptors (65,535 ids); both linear, the
// large set in at most 0.2 s and 50 MB ("heap MB": the heap the parsed set
// holds).
//
// Nil values over an element with children against plain values of the
// same message (below).
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/BZML/BZmlBuilder.h"
#include "Tarvo/Device/Logging/BZML/ZmlParser.h"
#include "tests/support/HeapCount.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int kValuesPerRecord = 4;
constexpr int kRecordsPerChunk = 50;

void addDescriptor(std::vector<uint8_t>& out, uint16_t id, const std::string& text)
{
    BZML::BZmlBuilder b;
    b.addChunkHeader(0, text.size() + 2);
    b.addValue(id, 2);
    std::vector<uint8_t> bytes(text.begin(), text.end());
    b.addData(bytes);
    out.insert(out.end(), b.data().begin(), b.data().end());
}

std::vector<uint8_t> logMessage(int64_t values)
{
    std::vector<uint8_t> msg{'Z', 'B', 'E', 'M', '0', '1', '0', '2'};
    addDescriptor(msg, 1, "<PTH>Dive.Header.Serial\n<FRM>utf8\n");
    addDescriptor(msg, 2, "<PTH>Dive.Header.MaxDepth\n<FRM>uint16,prec=2\n<MOD>x/100,y*100\n");
    addDescriptor(msg, 3, "<PTH>Dive.Header.Mode\n<FRM>enum:0=Air,1=Nitrox,2=Gauge\n");
    addDescriptor(msg, 10, "<PTH>Dive.Samples+Sample.Time\n<FRM>uint32\n<MOD>x*1,y\n");
    addDescriptor(msg, 11, "<PTH>Dive.Samples.Sample.Depth\n<FRM>uint16,prec=2\n<MOD>x/100,y*100\n");
    addDescriptor(msg, 12, "<PTH>Dive.Samples.Sample.Temperature\n<FRM>int16\n<MOD>x/10,y*10\n");
    addDescriptor(msg, 13, "<PTH>Dive.Samples.Sample.Pressure\n<FRM>dint8\n<MOD>x*1,y\n");
    addDescriptor(msg, 20, "<GRP>10,11,12,13\n");

    BZML::BZmlBuilder b;
    b.addStringChunk(1, "1234567890");
    b.addValueChunk(2, 2, 4012);
    b.addByteChunk(3, 1);
    const int64_t records = values / kValuesPerRecord;
    for (int64_t r = 0; r < records; r += kRecordsPerChunk) {
        const int64_t n = std::min<int64_t>(kRecordsPerChunk, records - r);
        BZML::BZmlBuilder chunk(false, 0);
        for (int64_t i = r; i < r + n; ++i) {
            chunk.addValue(uint64_t(i * 10), 4);
            chunk.addValue(uint64_t(1000 + i % 3000), 2);
            chunk.addValue(uint64_t(int64_t(250 - i % 50)), 2);
            chunk.addValue(uint64_t(int64_t(i % 2 ? -1 : 1)), 1);
        }
        b.addChunkHeader(20, chunk.size());
        b.addData(chunk.data());
    }
    msg.insert(msg.end(), b.data().begin(), b.data().end());
    return msg;
}

void BM_DecodeDiveLog(benchmark::State& state)
{
    Tarvo::setDebugLevel(LOG_ERROR);
    // glibc hands the freed top of the heap back after each run, and the
    // next run faults it in afresh: the warm-up below would be undone and
    // the runs would measure page faults (several times the decoding, and
    // more the larger the log). A program that keeps decoding keeps its heap;
    // large blocks stay in it too, rather than being mapped and unmapped.
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    const int64_t values = state.range(0);
    const std::vector<uint8_t> msg = logMessage(values);
    {
        // One untimed decode first: the heap then has the message's size,
        // and the timed runs measure decoding rather than the first touch
        // of fresh pages (a single 1M-value run otherwise spends most of
        // its time in page faults).
        BZML::ZmlParser warmUp;
        benchmark::DoNotOptimize(warmUp.decode(msg.data(), msg.size()));
    }
    for (auto _ : state) {
        BZML::ZmlParser parser;
        auto tree = parser.decode(msg.data(), msg.size());
        benchmark::DoNotOptimize(tree);
    }
    state.SetComplexityN(values);
    state.counters["values/s"] = benchmark::Counter(double(values), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}

// The descriptor chunks of a message: `count` ids, each a group of the id
// before it when `chained`, else a plain path with a format.
std::vector<uint8_t> descriptorSet(int64_t count, bool chained)
{
    std::vector<uint8_t> msg{'Z', 'B', 'E', 'M', '0', '1', '0', '2'};
    addDescriptor(msg, 1, "<PTH>Chain.Base\n<FRM>uint8\n");
    for (int64_t id = 2; id <= count; ++id) {
        const std::string text = chained ? "<GRP>" + std::to_string(id - 1) + "\n"
                                         : "<PTH>Set.V" + std::to_string(id) + "\n<FRM>uint16\n";
        addDescriptor(msg, uint16_t(id), text);
    }
    return msg;
}

void parseSet(benchmark::State& state, bool chained)
{
    Tarvo::setDebugLevel(LOG_ERROR);
    const int64_t count = state.range(0);
    const std::vector<uint8_t> msg = descriptorSet(count, chained);
    {
        // Untimed, as for the log: the timed runs then measure parsing, not
        // the first touch of fresh pages.
        BZML::ZmlParser warmUp;
        warmUp.decode(msg.data(), msg.size());
    }
    double heap = 0;
    for (auto _ : state) {
        // Counted by the replaced operator new of HeapCount.h, which sees
        // what the allocator handed out whichever allocator is linked.
        const long long before = HeapCount::inUse();
        BZML::ZmlParser parser;
        parser.decode(msg.data(), msg.size());
        heap = double(HeapCount::inUse() - before) / 1e6;
        benchmark::DoNotOptimize(parser);
    }
    state.SetComplexityN(count);
    state.counters["heap MB"] = heap;
    state.counters["message KB"] = double(msg.size()) / 1e3;
}

void BM_ParseChainedGroups(benchmark::State& state)
{
    parseSet(state, true);
}

void BM_ParseTrivialDescriptors(benchmark::State& state)
{
    parseSet(state, false);
}

// Nil values over an element with children: descriptors A.B (uint8, nil
// 255), A.B.C (uint8) and kOtherPaths paths Pk.v, each set once, then
// `pairs` pairs C=5, B=nil. Each nil frees the C below B; the cost must stay
// that of the freed elements, not of every path the message opened. With
// `nil` false the B values are 7: the same message size and shape of plain
// values, the yardstick (within 2x).
constexpr int kOtherPaths = 8000;

std::vector<uint8_t> nilMessage(int64_t pairs, bool nil)
{
    std::vector<uint8_t> msg{'Z', 'B', 'E', 'M', '0', '1', '0', '2'};
    addDescriptor(msg, 1, "<PTH>A.B\n<FRM>uint8,nill=255\n");
    addDescriptor(msg, 2, "<PTH>A.B.C\n<FRM>uint8\n");
    for (int k = 0; k < kOtherPaths; ++k)
        addDescriptor(msg, uint16_t(10 + k), "<PTH>P" + std::to_string(k) + ".v\n<FRM>uint8\n");
    BZML::BZmlBuilder b;
    for (int k = 0; k < kOtherPaths; ++k)
        b.addByteChunk(uint16_t(10 + k), uint8_t(k));
    for (int64_t i = 0; i < pairs; ++i) {
        b.addByteChunk(2, 5);
        b.addByteChunk(1, nil ? 255 : 7);
    }
    msg.insert(msg.end(), b.data().begin(), b.data().end());
    return msg;
}

void decodePairs(benchmark::State& state, bool nil)
{
    Tarvo::setDebugLevel(LOG_ERROR);
    // As for the log above: a kept heap and an untimed run first, so the
    // runs measure decoding rather than fresh pages.
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    const int64_t pairs = state.range(0);
    const std::vector<uint8_t> msg = nilMessage(pairs, nil);
    {
        BZML::ZmlParser warmUp;
        benchmark::DoNotOptimize(warmUp.decode(msg.data(), msg.size()));
    }
    for (auto _ : state) {
        BZML::ZmlParser parser;
        auto tree = parser.decode(msg.data(), msg.size());
        benchmark::DoNotOptimize(tree);
    }
    state.SetComplexityN(pairs);
    state.counters["message KB"] = double(msg.size()) / 1e3;
    state.counters["values/s"] =
        benchmark::Counter(double(kOtherPaths + 2 * pairs), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DecodeNilOverElements(benchmark::State& state)
{
    decodePairs(state, true);
}

void BM_DecodePlainSameShape(benchmark::State& state)
{
    decodePairs(state, false);
}

} // namespace

BENCHMARK(BM_DecodeNilOverElements)->Arg(80000)->Arg(650000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePlainSameShape)->Arg(80000)->Arg(650000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ParseChainedGroups)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ParseTrivialDescriptors)
    ->Arg(16384)
    ->Arg(65535)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

BENCHMARK(BM_DecodeDiveLog)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
