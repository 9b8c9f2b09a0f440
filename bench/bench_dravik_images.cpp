// The Dravik family's image work without a device link: the dump reading of
// a Corvane-size log area (3,932,160 bytes, a FAT volume whose "CVPMEM.DAT"
// holds the first 3,600,000 bytes of the PMEM memory with 10, 25 and 50 one-hour
// exercises of 1 s samples) installed with setExtFlash and parsed; and the
// builders of a full apps store (200 apps of 200 data bytes), a full rule
// store and a training program of 76 planned exercises. Bytes/s of the dump
// is the log area per second.
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Dravik/BinaryAreaConverter.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneRulesConverter.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneTrainingProgram.h"
#include "Tarvo/Device/Dravik/DravikDevice.h"
#include "Tarvo/Filesystem/Fat/Fat.h"
#include "tests/support/PMemRecordPacker.h"
#include "tests/support/PMemRingImage.h"

#include <benchmark/benchmark.h>
#include <boost/property_tree/xml_parser.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

using namespace PMemTest;
using boost::property_tree::ptree;

namespace {

constexpr uint32_t kCorvaneLogArea = 0x3C0000;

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

class BenchDevice : public DravikDevice {
public:
    BenchDevice()
    {
        setLogAreaSize(kCorvaneLogArea);
        ptree options;
        options.put_child("log", tessal());
        setOptions(options);
    }
    uint32_t getExtFlashSize() override { return getLogAreaOffset() + getLogAreaSize(); }
};

std::vector<Bytes> hourExercise(uint8_t day)
{
    std::vector<Bytes> records;
    records.push_back(descriptorRecord({{6, 0, 4}, {12, 4, 2}, {102, 6, 4}}));
    Packer header = headerPayload(kHeader20, 2014, 5, day % 28 + 1, 10, 0, 0);
    header.u32(kHeader20.logItemCount, 3600);
    records.push_back(header.record(1));
    for (uint32_t i = 0; i < 3600; ++i)
        records.push_back(Packer().u32(0, 1000 * (i + 1)).u16(4, uint16_t(100 + i % 50)).u32(6, 0).record(2));
    return records;
}

// The log area with the memory image as its log file.
Bytes logArea(int exercises)
{
    RingImage ring(DravikDevice::kDumpMemorySize, DravikDevice::kDumpLogAreaStart,
                   DravikDevice::kDumpLogAreaLength);
    for (int i = 0; i < exercises; ++i)
        ring.addSlice(hourExercise(uint8_t(i)));
    Bytes area(kCorvaneLogArea, 0);
    Tarvo::FatFS volume(area.data(), area.size());
    if (!volume.format())
        throw std::runtime_error("format failed");
    // The volume's own overhead leaves no room for the whole memory; the
    // erased end of the ring is left out (it reads as erased all the same).
    const uint32_t fileLength = 3600000;
    auto file = volume.create(DravikDevice::kDumpFileName);
    if (!file || file->write(ring.bytes().data(), fileLength) != fileLength)
        throw std::runtime_error("log file does not fit");
    file->close();
    return area;
}

void BM_DumpReading(benchmark::State& state)
{
    Tarvo::setDebugLevel(LOG_ERROR + 1);
    const Bytes area = logArea(int(state.range(0)));
    for (auto _ : state) {
        BenchDevice device;
        device.setExtFlash(area.data(), uint32_t(area.size()));
        ptree logs;
        device.loadExerciseLogsDump(logs);
        if (logs.size() != std::size_t(state.range(0)))
            state.SkipWithError("logs missing");
        benchmark::DoNotOptimize(logs);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kCorvaneLogArea);
}
BENCHMARK(BM_DumpReading)->Arg(10)->Arg(25)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_AppsImage(benchmark::State& state)
{
    ptree apps;
    for (int i = 0; i < 200; ++i) {
        ptree app;
        app.put("name", "App " + std::to_string(i));
        for (int b = 0; b < 200; ++b)
            app.add("binarydata.b", b);
        apps.add_child("app", app);
    }
    std::vector<uint8_t> image;
    for (auto _ : state) {
        Vuduzudad::BinaryAreaAppsConverter converter(65536, "");
        uint32_t length = 0;
        if (!converter.convert(apps, image, length))
            state.SkipWithError("did not fit");
        benchmark::DoNotOptimize(image.data());
    }
}
BENCHMARK(BM_AppsImage)->Unit(benchmark::kMicrosecond);

void BM_RuleStore(benchmark::State& state)
{
    DravikDevice device;
    ptree options;
    options.put("custommodeconfig.rulestoresize", 200000);
    options.put("custommodeconfig.rulestorelocation", 600000);
    device.setOptions(options);
    ptree rules;
    for (int i = 0; i < 200; ++i) {
        ptree rule;
        for (int b = 0; b < 500; ++b)
            rule.add("binarydata.b", b);
        rules.add_child("Rule", rule);
    }
    std::vector<uint8_t> image;
    for (auto _ : state) {
        uint32_t length = 0;
        if (!Vuduzudad::Corvane::CorvaneRulesConverter(&device).saveRuleTreeToDevice(rules, image, length, false))
            state.SkipWithError("did not fit");
        benchmark::DoNotOptimize(image.data());
    }
}
BENCHMARK(BM_RuleStore)->Unit(benchmark::kMicrosecond);

void BM_TrainingProgram(benchmark::State& state)
{
    ptree tree;
    tree.put("device.model", "Tessal");
    tree.put("device.version.software", "1.0.0");
    for (int i = 0; i < 76; ++i) {
        ptree plan;
        plan.put("Date", "2015-03-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1));
        plan.put("Intensity", "Hard");
        plan.put("Activity.ID", 3);
        plan.put("Activity.LocalizedName", "Intervals on the track");
        plan.put("Duration", 3600);
        plan.put("Distance", 10000);
        tree.add_child("zml.Plans.Plan", plan);
    }
    for (auto _ : state) {
        CorvaneTrainingProgram program(tree);
        if (!program.isValid())
            state.SkipWithError("not valid");
        benchmark::DoNotOptimize(program.image().data());
    }
}
BENCHMARK(BM_TrainingProgram)->Unit(benchmark::kMicrosecond);

} // namespace
