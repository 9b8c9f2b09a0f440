// The PMEM ring walks alone: the dump walk over writer-made log areas of
// 1 MB, of the wrist devices' 2,750,000 bytes (table at 1,000,000 in a memory
// of 3,750,000) and of 11 MB, and the slice walk over stored record streams,
// each with a consumer that only counts. Bytes/s is the area (or stream)
// size walked per second.
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/PMEM/PMemLogWalk.h"
#include "tests/support/PMemRingImage.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

using namespace PMemTest;

namespace {

constexpr uint32_t kDeviceArea = 2750000;
constexpr uint32_t kDeviceTable = 1000000;
constexpr uint32_t kDeviceMemory = 3750000;
// An exercise: about an hour of 1 s periodic records of 36 bytes.
constexpr uint32_t kRecordsPerSlice = 3600;
constexpr uint32_t kRecordSize = 36;

class Counting : public Logging::PMemLogConsumer {
public:
    void processDataBuffer(const uint8_t* data, uint32_t length) override
    {
        ++records;
        bytes += length;
        first ^= data[0];
    }
    bool finalize() override { return true; }
    const boost::property_tree::ptree& getLog() const override { return log; }

    boost::property_tree::ptree log;
    uint64_t records = 0;
    uint64_t bytes = 0;
    uint8_t first = 0;
};

Bytes periodicRecord(uint32_t n)
{
    Bytes r(kRecordSize);
    r[0] = 2;
    for (uint32_t i = 1; i < kRecordSize; ++i)
        r[i] = static_cast<uint8_t>(n * 31 + i);
    return r;
}

// A stopped area filled with exercises until the next one would no longer fit.
std::unique_ptr<RingImage> makeArea(uint32_t memory, uint32_t table, uint32_t area)
{
    Tarvo::setDebugLevel(LOG_ERROR);
    auto image = std::make_unique<RingImage>(memory, table, area);
    const uint32_t sliceBytes = 12 + kRecordsPerSlice * (kRecordSize + 2) + 2;
    for (uint32_t used = 0; used + sliceBytes < area - 18; used += sliceBytes) {
        image->openSlice();
        for (uint32_t i = 0; i < kRecordsPerSlice; ++i)
            image->push(periodicRecord(i));
        image->closeSlice();
    }
    return image;
}

RingImage& area(uint32_t size)
{
    static std::map<uint32_t, std::unique_ptr<RingImage>> images;
    auto& image = images[size];
    if (!image)
        image = size == kDeviceArea ? makeArea(kDeviceMemory, kDeviceTable, kDeviceArea) : makeArea(size, 0, size);
    return *image;
}

void BM_DumpWalk(benchmark::State& state)
{
    const auto size = static_cast<uint32_t>(state.range(0));
    RingImage& image = area(size);
    const uint32_t table = size == kDeviceArea ? kDeviceTable : 0;
    uint64_t logs = 0;
    for (auto _ : state) {
        boost::property_tree::ptree out;
        Logging::walkPMemDump(out, image.bytes().data(), image.bytes().size(), table,
                              static_cast<uint32_t>(image.bytes().size()), size,
                              [] { return std::make_unique<Counting>(); }, "");
        logs = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["logs"] = static_cast<double>(logs);
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
    state.SetComplexityN(size);
}
BENCHMARK(BM_DumpWalk)->Arg(1 << 20)->Arg(kDeviceArea)->Arg(11 << 20)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_SliceWalk(benchmark::State& state)
{
    const auto records = static_cast<uint32_t>(state.range(0));
    std::vector<Bytes> list;
    list.reserve(records);
    for (uint32_t i = 0; i < records; ++i)
        list.push_back(periodicRecord(i));
    const Bytes stream = sliceStream(list);
    Tarvo::setDebugLevel(LOG_ERROR);
    for (auto _ : state) {
        boost::property_tree::ptree out;
        Counting consumer;
        Logging::walkPMemSlice(out, stream.data(), static_cast<uint32_t>(stream.size()), consumer, "");
        benchmark::DoNotOptimize(consumer.records);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    state.SetComplexityN(int64_t(stream.size()));
}
// 1, 2, 4 and 8 hours of 1 s records.
BENCHMARK(BM_SliceWalk)->Arg(3600)->Arg(7200)->Arg(14400)->Arg(28800)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

} // namespace
