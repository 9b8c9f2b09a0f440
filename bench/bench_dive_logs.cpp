// The dive log engine over rings of realistic dives: a depth every 10 s
// interval (two bytes, centimetres), the temperature every third sample,
// state changes at the start and end, an ascent alarm on and off, a gas
// change and a bookmark; dives of 30 to 70 minutes, laid one after the other
// from the ring start until a quarter, half or all of the 60000-byte log
// area is used. Bytes/s counts the slices walked, samples/s the samples
// built.
//
// Beside it the same trees built with no decoding: the walk's own output,
// node for node, appended the way the engine appends them. The engine's
// decoding should run at least at half that rate, linear in the image size.
//
// The four Marlo-upgrade models (argument: 0 Ulvo, 1 RimoX, 2 SelvaX,
// 3 NuvexT) on the memory images of the dive simulator:
// - BM_MarloParseLogs: the real class's walk over a ring of 60 dives with its
//   own log headers, every header version in turn;
// - BM_MarloDownload: `loadDevice` of three dives over a pseudo-terminal
//   whose far end, the dive simulator, paces the line at 115200 baud 8N1
//   (11520 bytes a second over both directions). The time counted is that
//   of `loadDevice` alone; "wire_s" is the bytes the simulator saw move both
//   ways during it over 11520 B/s, "ratio" the one over the other (goal:
//   within 1.05), "ratio_best" that of the run's least disturbed load.
//   Both sides of the line are measured in the same run: the simulator
//   runs as a device's own processor would (a real-time thread where the
//   process may: "sim_own_cpu" 1), and it counts where the line's time went
//   besides its bytes: "idle_s", the line free between a reply's end and
//   the next request (the host's turn-around, with the simulator's wake-up
//   on it), "sim_late_s", the simulator's own wake-ups that put a reply's
//   end late. "line_s" is the wire time plus that lateness, the time the
//   stand-in device itself kept the line; "ratio_line" the load over it.
//
// The 32 KiB models (argument: 0 Rimo, 1 Selva, 2 Nuvex, 3 Nerith,
// 4 Kestrum3) on the dive simulator's images of them:
// - BM_FirstGenParseLogs: the real class's walk over a ring filled with as
//   many dives as its 32 KiB hold;
// - BM_FirstGenDownload: `loadDevice` of three dives at the shipped entry's
//   line settings (9600 baud, "duplex" or "RUZ2") with the real turn-around
//   pauses, the simulator pacing the line at 960 bytes a second. "wire_s"
//   is the bytes moved over 960 B/s plus the parts of the pauses the entry
//   asked for in which the line carried nothing ("pause_alone_s"; RUZ2: 700
//   ms after each of the 274 requests, so a Nerith or Kestrum3 load lasts
//   over three minutes); a pause while the reply is on the line counts once,
//   as its bytes. "pause_s" is all the pauses; "ratio" is the load time over
//   the wire time (goal: within 1.05). "pause_late_s" is how far the host's
//   sleeps ran past the pauses they asked for (on a busy machine a thread
//   woken after 700 ms waits for a processor), "ratio_woken" the load over
//   the wire time plus that lateness: what is left of the load's excess once
//   the machine's own wake-ups are set apart.
// The RUZ model:
// - BM_RuzDecode: 64 KiB of profile records decoded into logs;
// - BM_RuzDownload: `loadDevice` of 8 KiB of profiles, the oldest dive
//   already in the library (as at every connection after the first, so the
//   list is read once), over the simulator's
//   line paced at 2400 baud, 11 bits a byte (218 B/s), on a port in the RUZ
//   duplex mode (500 ms before and 200 ms after each request it writes),
//   the RUZ layer pausing 200 ms after each frame it receives, all pauses
//   slept for real. "wire_s" is the bytes moved over 218 B/s plus the parts
//   of those pauses in which the line carried nothing ("pause_alone_s"):
//   the 200 ms after a request are mostly spent on the request's own bytes
//   and the reply's first ones, and count once, as bytes; pauses of the
//   writer and the reader at once count once. "pause_s" is all the pauses,
//   summed; goal: "ratio" within 1.05. The
//   device's side is measured in the same run, as for the Marlo download:
//   the simulator runs as the device's own processor ("sim_own_cpu") and
//   counts the line free between a reply's end and the next request
//   ("idle_s": the host's turn-around, its pauses included) and its own
//   late wake-ups ("sim_late_s"); "ratio_line" is the load over the wire
//   time plus that lateness.
#include "bench/BenchSmoke.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DiveCsp/FirstGenMarlo.h"
#include "Tarvo/Device/DiveCsp/Kestrum3.h"
#include "Tarvo/Device/DiveCsp/MarloModels.h"
#include "Tarvo/Device/DiveCsp/Nerith.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Vuduzudad/Port/SerialPort.h"
#include "Tarvo/Vuduzudad/Protocol/CspHost.h"
#include "Tarvo/Vuduzudad/Protocol/CspProtocol.h"
#include "tests/Dive/DiveTestModel.h"
#include "tests/support/DiveSimulator.h"
#include "tests/support/FirstGenDiveImage.h"
#include "tests/support/MarloDiveImage.h"
#include "tests/support/RuzProfiles.h"
#include "Tarvo/Device/DiveCsp/RUZDevice/RUZDevice.h"
#include "Tarvo/Vuduzudad/Protocol/RuzHost.h"
#include "Tarvo/Vuduzudad/Protocol/RuzProtocol.h"

#include <benchmark/benchmark.h>
#include <boost/crc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <unistd.h>

using namespace DiveTest;
namespace Blocks = TestSupport::DiveBlocks;
using boost::property_tree::ptree;

namespace {

constexpr uint16_t kAreaStart = 400;
constexpr uint16_t kAreaSize = 60000;

Bytes realisticDive(int number)
{
    TestHeader h;
    h.day = uint8_t(1 + number % 28);
    h.hour = uint8_t(8 + number % 10);
    h.interval = 10;
    h.state = 0x03;
    const std::vector<Blocks::Descriptor> list = {
        {'d', 1, Blocks::flags(1, 6, false)},
        {'t', 3, Blocks::flags(0, 0, true)},
    };
    Bytes out = headerBlock(h, list);
    const int count = (30 + (number * 7) % 41) * 6; // 30 to 70 minutes
    const int perBlock = 60;
    for (int first = 0; first < count; first += perBlock) {
        const int n = std::min(perBlock, count - first);
        Bytes values;
        for (int i = first; i < first + n; ++i) {
            // Down to about 25 m and back up.
            const int depth = i < count / 2 ? i * 5000 / (count / 2) : (count - i) * 5000 / (count / 2);
            values.push_back(uint8_t(depth));
            values.push_back(uint8_t(depth >> 8));
            if (i % 3 == 0)
                values.push_back(uint8_t(18 - depth / 1000));
        }
        out = Blocks::join({out, Blocks::samples(uint16_t(first), uint16_t(n), values)});
        if (first == 0)
            out = Blocks::join({out, Blocks::state(0x07, 5), Blocks::gasChange(0, 6)});
        if (first == perBlock * 2)
            out = Blocks::join({out, Blocks::alarm(0x04, 3), Blocks::alarm(0x84, 9), Blocks::bookmark(2)});
    }
    return Blocks::join({out, Blocks::state(0x03, 10)});
}

struct Ring {
    std::unique_ptr<DiveTestModel> model = std::make_unique<DiveTestModel>();
    uint32_t bytes = 0;
};

std::unique_ptr<Ring> makeRing(int quarters)
{
    TestSupport::DiveRingImage image(kAreaStart, kAreaSize);
    const uint32_t budget = (kAreaSize - 10) * uint32_t(quarters) / 4;
    std::vector<Bytes> dives;
    uint32_t used = 0;
    for (int n = 0;; ++n) {
        Bytes dive = realisticDive(n);
        if (used + 4 + dive.size() >= budget)
            break;
        used += uint32_t(4 + dive.size());
        dives.push_back(std::move(dive));
    }
    image.layDives(uint16_t(image.ringStart()), dives);
    auto ring = std::make_unique<Ring>();
    ring->model->loadImage(image.image());
    ring->bytes = used;
    return ring;
}

std::size_t sampleCount(const ptree& logs)
{
    std::size_t n = 0;
    for (const auto& log : logs)
        n += log.second.get_child("Samples").size();
    return n;
}

// Times `walk` filling fresh trees, `bytes` of log ring and `samples`
// samples each time. Freeing the finished trees is their owner's work, not
// the walk's.
template <class Walk>
void timeWalks(benchmark::State& state, Walk walk, uint64_t bytes, std::size_t samples)
{
    for (auto _ : state) {
        auto logs = std::make_unique<ptree>();
        walk(*logs);
        benchmark::DoNotOptimize(*logs);
        state.PauseTiming();
        logs.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["samples"] = benchmark::Counter(double(samples) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

// The real class's walk over `image`, which holds `dives` dives: skipped
// with an error when the image is not taken or a dive does not decode.
template <class Device>
void timeDeviceWalks(benchmark::State& state, Device& device, const Bytes& image, std::size_t dives,
                     uint64_t ringBytes)
{
    device.setExtFlash(image.data(), uint32_t(image.size()));
    if (!device.loadEeprom()) {
        state.SkipWithError("the image was not taken");
        return;
    }
    ptree once;
    device.ParseLogs(once);
    if (once.size() != dives) {
        state.SkipWithError("not every dive decoded");
        return;
    }
    timeWalks(state, [&](ptree& logs) { device.ParseLogs(logs); }, ringBytes, sampleCount(once));
}

void BM_ParseLogs(benchmark::State& state)
{
    Tarvo::setDebugLevel(LOG_ERROR);
    const auto ring = makeRing(int(state.range(0)));
    ptree once;
    ring->model->ParseLogs(once);
    timeWalks(state, [&](ptree& logs) { ring->model->ParseLogs(logs); }, ring->bytes, sampleCount(once));
    state.SetComplexityN(int64_t(ring->bytes));
}
BENCHMARK(BM_ParseLogs)->Arg(1)->Arg(2)->Arg(4)->Complexity(benchmark::oN)->MinTime(BenchSmoke::minTime(1.0))->Unit(benchmark::kMillisecond);

void copyInto(const ptree& from, ptree& to)
{
    for (const auto& child : from) {
        ptree& node = to.push_back(ptree::value_type(child.first, ptree()))->second;
        node.data().assign(child.second.data());
        copyInto(child.second, node);
    }
}

// The floor under the walk: its output trees rebuilt without reading a byte.
void BM_LogTreesAlone(benchmark::State& state)
{
    Tarvo::setDebugLevel(LOG_ERROR);
    const auto ring = makeRing(int(state.range(0)));
    ptree real;
    ring->model->ParseLogs(real);
    timeWalks(state, [&](ptree& out) { copyInto(real, out); }, ring->bytes, sampleCount(real));
    state.SetComplexityN(int64_t(ring->bytes));
}
BENCHMARK(BM_LogTreesAlone)->Arg(1)->Arg(2)->Arg(4)->Complexity(benchmark::oN)->MinTime(BenchSmoke::minTime(1.0))
    ->Unit(benchmark::kMillisecond);

// ---- the Marlo-upgrade models ------------------------------------------------

namespace Marlo = TestSupport::MarloDives;

std::unique_ptr<MarloUpgradeDevice> makeModel(Marlo::Model model, std::shared_ptr<Vuduzudad::CspHost> host)
{
    switch (model) {
    case Marlo::Model::Ulvo: return std::make_unique<UlvoDevice>(std::move(host));
    case Marlo::Model::RimoX: return std::make_unique<RimoXDevice>(std::move(host));
    case Marlo::Model::SelvaX: return std::make_unique<SelvaXDevice>(std::move(host));
    case Marlo::Model::NuvexT: return std::make_unique<NuvexTDevice>(std::move(host));
    }
    return nullptr;
}

const uint8_t kMarloSerial[4] = {12, 34, 56, 78};

void BM_MarloParseLogs(benchmark::State& state)
{
    Tarvo::setDebugLevel(LOG_ERROR);
    const Marlo::ModelInfo& info = Marlo::models().at(std::size_t(state.range(0)));
    state.SetLabel(info.key);
    const std::vector<Marlo::Dive> dives = Marlo::standardDives(info.model, 60);
    uint64_t ringBytes = 0;
    for (const Marlo::Dive& dive : dives)
        ringBytes += Marlo::diveBlocks(info.model, dive).size() + 4;
    auto device = makeModel(info.model, std::make_shared<Vuduzudad::CspHost>());
    timeDeviceWalks(state, *device, Marlo::memoryImage(info.model, dives, kMarloSerial), dives.size(), ringBytes);
}
BENCHMARK(BM_MarloParseLogs)->DenseRange(0, 3)->MinTime(BenchSmoke::minTime(1.0))->Unit(benchmark::kMillisecond);

// A library directory of its own, removed at the end.
struct ScratchLibrary {
    std::filesystem::path dir;
    ScratchLibrary()
    {
        static int counter = 0;
        dir = std::filesystem::temp_directory_path() /
              ("bench-marlo-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::ofstream(dir / Tarvo::LogLibrary::kIndexFileName)
            << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Devices/>\n";
        Tarvo::LogLibrary::appInstance().setDataDirectory(dir.string());
        Tarvo::LogLibrary::appInstance().load();
    }
    ~ScratchLibrary()
    {
        Tarvo::LogLibrary::appInstance().setDataDirectory("");
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// What one timed load moved.
struct TimedLoad {
    double seconds = 0;
    uint64_t bytes = 0;       // bytes the simulator saw move
    std::size_t requests = 0; // requests the simulator received
    double paused = 0;        // seconds of the line's turn-around pauses
    double pausedAlone = 0;   // of them, the seconds in which the line carried nothing
    double pausedLate = 0;    // seconds the pauses' sleeps ran past what they asked
    TestSupport::DiveSimulator::LineTimes line; // the simulator's line beside its bytes
};

// loadDevice of a device as discovery leaves it: the simulator's line with
// `options`, the message layer and host, the model `make` gives, identified,
// then started when `startModel` says so (the RUZ models name themselves
// there). With `recordPauses` the line's modem-control
// lines are left alone (a pseudo-terminal has none) and its pauses are
// slept for real and summed. False, with the benchmark's error, when a step
// fails.
template <class Layer, class Host, class Make>
bool timeLoad(benchmark::State& state, TestSupport::DiveSimulator& sim, const ptree& options, bool recordPauses,
              Make make, TimedLoad& out, bool startModel = false,
              const std::function<void(EndDevice&)>& prepare = {})
{
    Vuduzudad::SerialPortInfo port(sim.slavePath());
    auto line = std::make_shared<Vuduzudad::SerialPort>(&port);
    if (!options.empty())
        line->setOptions(options);
    std::atomic<uint64_t> pausedMs{0};
    std::atomic<int64_t> lateNs{0};
    std::mutex pausesLock;
    std::vector<std::pair<std::chrono::steady_clock::time_point, unsigned>> pauses;
    const auto pause = [&](unsigned ms) {
        pausedMs += ms;
        {
            std::lock_guard<std::mutex> guard(pausesLock);
            pauses.emplace_back(std::chrono::steady_clock::now(), ms);
        }
        const auto begin = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        // The thread woke when the machine let it, not when it asked: time
        // the load spends that the line does not ask for.
        lateNs += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin -
                                                                       std::chrono::milliseconds(ms))
                      .count();
    };
    if (recordPauses) {
        line->setModemControl([](int, int) { return 0; });
        line->setSleep(pause);
    }
    if (!line->open() || !line->configure()) {
        state.SkipWithError("cannot open the simulator's line");
        return false;
    }
    auto layer = std::make_shared<Layer>();
    // The RUZ layer pauses after each frame it receives, on the reader
    // thread, beside the line's own pauses on the writer's.
    if constexpr (std::is_same_v<Layer, Vuduzudad::RuzProtocol>)
        if (recordPauses)
            layer->setSleep(pause);
    line->setUpperLayer(layer);
    layer->setLowerLayer(line);
    auto host = std::make_shared<Host>();
    host->initForPort(line);
    auto device = make(host);
    ScratchLibrary library;
    bool ok = device->queryDevice();
    if (!ok) {
        state.SkipWithError("the simulated device was not identified");
    } else {
        if (startModel)
            device->start();
        if (prepare)
            prepare(*device);
        const uint64_t before = sim.bytesMoved();
        const std::size_t requestsBefore = sim.requestCount();
        const uint64_t pausedBefore = pausedMs.load();
        const int64_t lateBefore = lateNs.load();
        const auto lineBefore = sim.lineTimes();
        const auto start = std::chrono::steady_clock::now();
        const DeviceResult result = device->loadDevice();
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        out.bytes = sim.bytesMoved() - before;
        out.requests = sim.requestCount() - requestsBefore;
        out.paused = double(pausedMs.load() - pausedBefore) / 1000.0;
        out.pausedLate = double(lateNs.load() - lateBefore) / 1e9;
        // A pause while the device's reply is on the line costs the load
        // nothing beyond that reply's bytes, and pauses of two threads at
        // once cost it one: the spans the pauses cover together, less the
        // line's busy time in them.
        std::lock_guard<std::mutex> guard(pausesLock);
        std::sort(pauses.begin(), pauses.end());
        std::chrono::steady_clock::time_point from{}, to{};
        const auto alone = [&] {
            if (to > from)
                out.pausedAlone += std::chrono::duration<double>(to - from).count() - sim.busySeconds(from, to);
        };
        for (const auto& [begin, ms] : pauses) {
            if (begin < start)
                continue;
            const auto end = begin + std::chrono::milliseconds(ms);
            if (begin > to) {
                alone();
                from = begin;
            }
            to = std::max(to, end);
        }
        alone();
        out.line.idle = sim.lineTimes().idle - lineBefore.idle;
        out.line.late = sim.lineTimes().late - lineBefore.late;
        state.SetIterationTime(out.seconds);
        ok = result == DEVICE_RESULT_OK;
        if (!ok)
            state.SkipWithError("loadDevice failed");
    }
    device.reset();
    host->releasePort();
    line->deleteProtocols();
    line->close();
    return ok;
}

void BM_MarloDownload(benchmark::State& state)
{
    using TestSupport::DiveSimulator;
    Tarvo::setDebugLevel(LOG_ERROR);
    const Marlo::ModelInfo& info = Marlo::models().at(std::size_t(state.range(0)));
    state.SetLabel(info.key);
    DiveSimulator::Script script;
    script.modelCode = info.code;
    script.eeprom = Marlo::memoryImage(info.model, Marlo::standardDives(info.model, 3), kMarloSerial);

    double loadSeconds = 0;
    double wireSeconds = 0;
    double idleSeconds = 0;
    double lateSeconds = 0;
    double best = 0;
    bool ownProcessor = true;
    for (auto _ : state) {
        DiveSimulator sim(DiveSimulator::Protocol::Csp, script);
        sim.setThrottle(BenchSmoke::linePace(DiveSimulator::kRate115200));
        ownProcessor = sim.runAsOwnProcessor() && ownProcessor;
        TimedLoad load;
        if (!timeLoad<Vuduzudad::CspProtocol, Vuduzudad::CspHost>(
                state, sim, ptree(), false, [&](auto host) { return makeModel(info.model, host); }, load))
            return;
        const double wire = double(load.bytes) / double(DiveSimulator::kRate115200);
        loadSeconds += load.seconds;
        wireSeconds += wire;
        idleSeconds += load.line.idle;
        lateSeconds += load.line.late;
        best = best == 0 ? load.seconds / wire : std::min(best, load.seconds / wire);
    }
    const double runs = double(state.iterations());
    state.counters["load_s"] = loadSeconds / runs;
    state.counters["wire_s"] = wireSeconds / runs;
    state.counters["wire_bytes"] = wireSeconds * double(DiveSimulator::kRate115200) / runs;
    state.counters["ratio"] = wireSeconds > 0 ? loadSeconds / wireSeconds : 0;
    state.counters["ratio_best"] = best;
    state.counters["idle_s"] = idleSeconds / runs;
    state.counters["sim_late_s"] = lateSeconds / runs;
    state.counters["line_s"] = (wireSeconds + lateSeconds) / runs;
    state.counters["ratio_line"] = wireSeconds > 0 ? loadSeconds / (wireSeconds + lateSeconds) : 0;
    state.counters["sim_own_cpu"] = ownProcessor ? 1 : 0;
}
BENCHMARK(BM_MarloDownload)->DenseRange(0, 3)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the 32 KiB models --------------------------------------------------------

namespace FirstGen = TestSupport::FirstGenDives;

std::unique_ptr<WholeMemoryDive> makeFirstGen(FirstGen::Model model, std::shared_ptr<Vuduzudad::CspHost> host)
{
    switch (model) {
    case FirstGen::Model::Rimo: return std::make_unique<Rimo>(std::move(host));
    case FirstGen::Model::Selva: return std::make_unique<Selva>(std::move(host));
    case FirstGen::Model::Nuvex: return std::make_unique<Nuvex>(std::move(host));
    case FirstGen::Model::Nerith: return std::make_unique<Nerith>(std::move(host));
    case FirstGen::Model::Kestrum3: return std::make_unique<Kestrum3>(std::move(host));
    }
    return nullptr;
}

void BM_FirstGenParseLogs(benchmark::State& state)
{
    Tarvo::setDebugLevel(LOG_ERROR);
    const FirstGen::ModelInfo& info = FirstGen::models().at(std::size_t(state.range(0)));
    state.SetLabel(info.key);
    // As many dives as the ring holds.
    std::vector<FirstGen::Dive> dives;
    uint64_t ringBytes = 0;
    for (int count = 1;; ++count) {
        std::vector<FirstGen::Dive> more = FirstGen::standardDives(info.model, count);
        uint64_t bytes = 0;
        for (const FirstGen::Dive& dive : more)
            bytes += FirstGen::diveBlocks(info.model, dive).size() + 4;
        if (bytes >= FirstGen::kLogSize - 10u)
            break;
        dives = std::move(more);
        ringBytes = bytes;
    }
    auto device = makeFirstGen(info.model, std::make_shared<Vuduzudad::CspHost>());
    timeDeviceWalks(state, *device, FirstGen::memoryImage(info.model, dives, kMarloSerial), dives.size(),
                    ringBytes);
    state.counters["dives"] = double(dives.size());
}
BENCHMARK(BM_FirstGenParseLogs)->DenseRange(0, 4)->MinTime(BenchSmoke::minTime(1.0))->Unit(benchmark::kMillisecond);

void BM_FirstGenDownload(benchmark::State& state)
{
    using TestSupport::DiveSimulator;
    Tarvo::setDebugLevel(LOG_ERROR);
    const FirstGen::ModelInfo& info = FirstGen::models().at(std::size_t(state.range(0)));
    state.SetLabel(info.key);
    DiveSimulator::Script script;
    script.modelCode = info.code;
    script.eeprom = FirstGen::memoryImage(info.model, FirstGen::standardDives(info.model, 3), kMarloSerial);
    // The shipped entry's serial options.
    ptree options;
    options.put("baudrate", 9600);
    options.put("bits", 8);
    options.put("stopbits", 1);
    options.put("parity", "n");
    options.put("flow", "none");
    options.put("duplex", info.ruz2 ? "RUZ2" : "duplex");

    double loadSeconds = 0;
    double pauseSeconds = 0;
    double pauseAloneSeconds = 0;
    double pauseLateSeconds = 0;
    uint64_t wireBytes = 0;
    for (auto _ : state) {
        DiveSimulator sim(DiveSimulator::Protocol::Csp, script);
        sim.setThrottle(BenchSmoke::linePace(FirstGen::kRate9600));
        TimedLoad load;
        if (!timeLoad<Vuduzudad::CspProtocol, Vuduzudad::CspHost>(
                state, sim, options, true, [&](auto host) { return makeFirstGen(info.model, host); }, load))
            return;
        loadSeconds += load.seconds;
        wireBytes += load.bytes;
        pauseSeconds += load.paused;
        pauseAloneSeconds += load.pausedAlone;
        pauseLateSeconds += load.pausedLate;
    }
    const double wire = double(wireBytes) / double(FirstGen::kRate9600) + pauseAloneSeconds;
    const double runs = double(state.iterations());
    state.counters["load_s"] = loadSeconds / runs;
    state.counters["wire_s"] = wire / runs;
    state.counters["pause_s"] = pauseSeconds / runs;
    state.counters["pause_alone_s"] = pauseAloneSeconds / runs;
    state.counters["wire_bytes"] = double(wireBytes) / runs;
    state.counters["ratio"] = wire > 0 ? loadSeconds / wire : 0;
    state.counters["pause_late_s"] = pauseLateSeconds / runs;
    state.counters["ratio_woken"] = wire > 0 ? loadSeconds / (wire + pauseLateSeconds) : 0;
}
BENCHMARK(BM_FirstGenDownload)->DenseRange(0, 4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- RUZ ----------------------------------------------------------------------

namespace Ruz = TestSupport::RuzProfiles;

// Dives of about `steps` samples each.
std::vector<Ruz::Dive> ruzDives(int count, int steps)
{
    std::vector<Ruz::Dive> dives = Ruz::standardDives(count);
    for (auto& dive : dives) {
        dive.steps.clear();
        for (int i = 0; i < steps; ++i)
            dive.steps.push_back(uint8_t(i % 2 ? 2 : -1));
        dive.steps.insert(dive.steps.begin() + steps / 2, {0x7A, 0x7C});
    }
    return dives;
}

void BM_RuzDecode(benchmark::State& state)
{
    Tarvo::setDebugLevel(LOG_ERROR);
    std::vector<Bytes> records;
    std::size_t total = 0;
    for (const auto& dive : ruzDives(400, 160)) {
        records.push_back(dive.record());
        total += records.back().size();
        if (total >= 65536)
            break;
    }
    RUZDevice device(nullptr);
    device.setModelCode(12);
    RUZDevice::SysData sys;
    sys.m_startProfileLen = Ruz::kStartPart;
    sys.m_endProfileLen = Ruz::kEndPart;
    for (auto _ : state) {
        std::size_t accepted = 0;
        for (const auto& record : records) {
            Vaskel::DiveProfile profile(0.3048, 1.0, 1.0);
            ptree log;
            accepted += device.fillProfile(profile, sys, record.data(), uint32_t(record.size()), log);
            benchmark::DoNotOptimize(log);
        }
        if (accepted != records.size())
            state.SkipWithError("a profile was rejected");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
    state.counters["profiles"] = double(records.size());
}
BENCHMARK(BM_RuzDecode)->MinTime(BenchSmoke::minTime(1.0))->Unit(benchmark::kMillisecond);

void BM_RuzDownload(benchmark::State& state)
{
    using TestSupport::DiveSimulator;
    Tarvo::setDebugLevel(LOG_ERROR);
    Ruz::Model model;
    // Eight profiles of about 1 KiB.
    model.dives = ruzDives(8, 1000);
    std::size_t profileBytes = 0;
    for (const auto& dive : model.dives)
        profileBytes += dive.record().size();
    const DiveSimulator::Script script = Ruz::script(model);
    // The library holds the oldest dive, as at every connection after the
    // first: the end of the list is not in doubt, and the list is read once.
    const Ruz::Dive& oldest = model.dives.front();
    const Bytes record = oldest.record();
    boost::crc_32_type crc;
    crc.process_bytes(record.data(), record.size());
    char sum[9];
    std::snprintf(sum, sizeof sum, "%08x", unsigned(crc.checksum()));
    const auto holdOldest = [&](EndDevice& device) {
        ptree entry;
        entry.put("LogTime", oldest.dateTime());
        entry.put("LogType", "dive");
        entry.put("DiveKey", oldest.dateTime() + "-" + sum);
        Tarvo::LogLibrary::appInstance().addDeviceLog(device.getDeviceInfoTree(), entry);
    };

    double loadSeconds = 0;
    double pauseSeconds = 0;
    double pauseAloneSeconds = 0;
    uint64_t wireBytes = 0;
    std::size_t requests = 0;
    double idleSeconds = 0;
    double lateSeconds = 0;
    bool ownProcessor = true;
    ptree options;
    options.put("baudrate", 2400);
    options.put("parity", "odd");
    options.put("duplex", "RUZ");
    for (auto _ : state) {
        DiveSimulator sim(DiveSimulator::Protocol::Ruz, script);
        sim.setThrottle(BenchSmoke::linePace(Ruz::kRate2400));
        ownProcessor = sim.runAsOwnProcessor() && ownProcessor;
        TimedLoad load;
        if (!timeLoad<Vuduzudad::RuzProtocol, Vuduzudad::RuzHost>(
                state, sim, options, true, [](auto host) { return std::make_unique<RUZDevice>(host); }, load,
                true, holdOldest))
            return;
        loadSeconds += load.seconds;
        wireBytes += load.bytes;
        requests += load.requests;
        pauseSeconds += load.paused;
        pauseAloneSeconds += load.pausedAlone;
        idleSeconds += load.line.idle;
        lateSeconds += load.line.late;
    }
    const double wire = double(wireBytes) / double(Ruz::kRate2400) + pauseAloneSeconds;
    const double runs = double(state.iterations());
    state.counters["profile_bytes"] = double(profileBytes);
    state.counters["load_s"] = loadSeconds / runs;
    state.counters["wire_s"] = wire / runs;
    state.counters["pause_s"] = pauseSeconds / runs;
    state.counters["pause_alone_s"] = pauseAloneSeconds / runs;
    state.counters["wire_bytes"] = double(wireBytes) / runs;
    state.counters["requests"] = double(requests) / runs;
    state.counters["ratio"] = wire > 0 ? loadSeconds / wire : 0;
    state.counters["idle_s"] = idleSeconds / runs;
    state.counters["sim_late_s"] = lateSeconds / runs;
    state.counters["ratio_line"] = wire > 0 ? loadSeconds / (wire + lateSeconds) : 0;
    state.counters["sim_own_cpu"] = ownProcessor ? 1 : 0;
}
BENCHMARK(BM_RuzDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
