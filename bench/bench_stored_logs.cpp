// Stored logs: converting a downloaded binary log of a ten-hour exercise
// (36 000 one-second samples) into its ZML document, reading that document
// whole and with its samples cut out one at a time, and finding a log
// definition in a mapping document of the shipped size (some sixty entries
// with full definitions) with and without the cache.
// Goal on one core: the conversion in 1 s or less; a cached definition in
// microseconds, the mapping document read only on a miss.
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Dravik/DravikDevice.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "tests/support/PMemRecordPacker.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using boost::property_tree::ptree;
using namespace PMemTest;

namespace {

constexpr int kSamples = 36000;

const char* kDevices =
    "<devices><device model=\"Mirel\"><host><match><device>Mirel</device></match></host><options>"
    "<log type=\"PMEM\" version=\"2.0\"><training><periodic>"
    "<sample><id>6</id><name>Time</name><type>uint32</type><value><unit>msec</unit></value></sample>"
    "<sample><id>5</id><name>HR</name><type>uint8</type><value><unit>bpm</unit></value></sample>"
    "</periodic><episodic/></training></log></options></device></devices>";

std::string binaryLog()
{
    std::vector<Record> records{descriptorRecord({{6, 0, 4}, {5, 4, 1}}),
                                headerPayload(kHeaderCurrent, 2014, 5, 1, 10, 20, 30).record(1)};
    for (int i = 0; i < kSamples; ++i)
        records.push_back(Packer().u32(0, 1000u * (i + 1)).u8(4, uint8_t(100 + i % 50)).record(2));
    std::string out;
    for (const Record& r : records) {
        // Each record goes out behind a two-byte length, low byte first, so a 300-byte record is
        // prefixed 0x2C 0x01.
        out += char(r.size() & 0xFF);
        out += char(r.size() >> 8);
        out.append(r.begin(), r.end());
    }
    // A zero length prefix follows the last record.
    return out.append(2, '\0');
}

// Per-process scratch directory holding the mapping document; remove_all first clears whatever a
// run with the same pid left, and the destructor removes everything.
struct Dir {
    fs::path path;
    Dir()
    {
        // Only errors are logged, so log output stays out of the timings.
        Tarvo::setDebugLevel(LOG_ERROR);
        path = fs::temp_directory_path() / ("tarvo_bench_stored_" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
        std::ofstream(path / "Devices.xml") << kDevices;
    }
    ~Dir() { fs::remove_all(path); }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

ptree identity()
{
    ptree id;
    id.put("serial", "1234567890");
    id.put("model", "Mirel");
    id.put("version.software", "2.0.0");
    return id;
}

void BM_ConvertBinaryLog(benchmark::State& state)
{
    Dir dir;
    const std::string bytes = binaryLog();
    int n = 0;
    for (auto _ : state) {
        // A new library and a file of a new name for each iteration, so every timed addDeviceLog
        // converts a log the library does not hold yet; only that call is timed.
        state.PauseTiming();
        Tarvo::LogLibrary lib(dir.path.string());
        lib.setDevicesFile(dir.file("Devices.xml"));
        lib.setUtf8Test(DravikDevice::Utf8TestFunction(&DravikDevice::supportsUtf8Encoding));
        const std::string name = "binlog_" + std::to_string(n) + ".bin";
        std::ofstream(dir.file(name), std::ios::binary) << bytes;
        ptree entry;
        // n doubles as the unique LogTime, then moves on; the check below looks up n - 1 for that
        // reason.
        entry.put("LogTime", std::to_string(n++));
        entry.put("Filename", name);
        state.ResumeTiming();
        lib.addDeviceLog(identity(), entry);
        state.PauseTiming();
        // An entry without ZmlFilename means the conversion produced no document, and the figure
        // would be meaningless.
        if (!lib.getDeviceLog("1234567890", std::to_string(n - 1)).get_child_optional("ZmlFilename"))
            state.SkipWithError("not converted");
        lib.setDataDirectory("");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ConvertBinaryLog)->Unit(benchmark::kMillisecond);

// The conversion runs once, untimed; the loop times loadRawLog on its ZML document, Arg 0 reading
// it whole and Arg 1 cut into samples.
void BM_LoadZmlDocument(benchmark::State& state)
{
    Dir dir;
    Tarvo::LogLibrary lib(dir.path.string());
    lib.setDevicesFile(dir.file("Devices.xml"));
    lib.setUtf8Test(DravikDevice::Utf8TestFunction(&DravikDevice::supportsUtf8Encoding));
    std::ofstream(dir.file("binlog_1.bin"), std::ios::binary) << binaryLog();
    ptree entry;
    entry.put("LogTime", "1");
    entry.put("Filename", "binlog_1.bin");
    lib.addDeviceLog(identity(), entry);
    // ZmlFilename holds a name relative to the data directory, so it is joined to the directory
    // path.
    const std::string path = dir.file(lib.getDeviceLog("1234567890", "1").get<std::string>("ZmlFilename"));
    const bool sliced = state.range(0) != 0;
    for (auto _ : state) {
        ptree out;
        if (!lib.loadRawLog(path, out, sliced))
            state.SkipWithError("not loaded");
        benchmark::DoNotOptimize(out);
    }
    lib.setDataDirectory("");
    state.SetLabel(sliced ? "sliced" : "whole");
}
BENCHMARK(BM_LoadZmlDocument)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ReadLogOptions(benchmark::State& state)
{
    Dir dir;
    // Entries that do not fit first, each with a definition of the shipped
    // size, then the one that does.
    std::string definition = "<log type=\"PMEM\" version=\"2.0\"><training><periodic>";
    // Forty uint16 samples with unit and scale make each decoy definition.
    for (int i = 0; i < 40; ++i)
        definition += "<sample><id>" + std::to_string(i) + "</id><name>S" + std::to_string(i) +
                      "</name><type>uint16</type><value><unit>meters</unit><scale>0.1</scale></value></sample>";
    definition += "</periodic><episodic/></training></log>";
    std::string document = "<devices>";
    // Sixty "Other" entries come first, so a search in document order passes all of them before
    // reaching Mirel.
    for (int i = 0; i < 60; ++i)
        document += "<device model=\"Other\"><host><match><device>Other</device></match></host><options>" +
                    definition + "</options></device>";
    // Dropping kDevices' opening "<devices>" makes its Mirel entry and closing tag continue the
    // same root.
    document += std::string(kDevices).substr(std::string("<devices>").size());
    std::ofstream(dir.file("Devices.xml")) << document;

    Tarvo::LogLibrary lib;
    const bool cached = state.range(0) != 0;
    lib.setDevicesFile(dir.file("Devices.xml"));
    lib.setUtf8Test(DravikDevice::Utf8TestFunction(&DravikDevice::supportsUtf8Encoding));
    for (auto _ : state) {
        // With Arg 0, every lookup reads and searches the whole document; with Arg 1, only the
        // first iteration does, and later ones are answered from the cache.
        if (!cached)
            lib.setDevicesFile(dir.file("Devices.xml")); // empties the cache
        ptree out;
        if (!lib.readLogOptions("Mirel", "2.0.0", out))
            state.SkipWithError("no definition");
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(cached ? "cached" : "document read");
}
BENCHMARK(BM_ReadLogOptions)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
