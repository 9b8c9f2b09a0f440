// A load of the file-system dive computer with nothing new on it, at the
// wire rate of its USB HID link, against listing its three log directories
// alone, measured in the same run for 100, 1000 and 3000 stored dives.
//
// The DIZ simulator's Zaltor model lists that many dive files (twenty to a
// listing reply, each naming one 3.3 KB file of the volume); a ZaltorDevice
// over the real port, layer and DIZ host on the local TCP link; the log
// library on a temporary data directory holding one entry per listed file
// with the content key of its file, as an earlier release stored it (no
// mark). The simulator paces its link at 64,000 bytes/s over both
// directions: a full-speed HID interrupt endpoint moves one 64-byte report
// a millisecond. In order, each timed at that pace:
//   listing_s  the three directories listed, nothing opened;
//   whole_s    the first load, which reads every file whole (what every
//              load cost before files were known by their marks) and gives
//              each entry its file's mark;
//   quiet_s    the next load: every file known by its mark, none read whole.
// "quiet_per_listing" is quiet_s over listing_s; the "_bytes" counters are
// what crossed the link in each. The iteration time is quiet_s.
#include <benchmark/benchmark.h>

#include "Tarvo/Common/Logging.h"
#include "bench/BenchLibrary.h"
#include "bench/ZaltorBenchDives.h"
#include "bench/BenchSmoke.h"
#include "Tarvo/Device/Zaltor/ZaltorDevice.h"
#include "Tarvo/Storage/LogContentKey.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Vuduzudad/Protocol/DizLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "support/DizDeviceScript.h"
#include "support/DizHostStack.h"
#include "support/DizSimulator.h"
#include "support/ZaltorModel.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// One 64-byte report a millisecond.
constexpr std::size_t kWireRate = 64000;
// Samples that make a dive file of about 3.3 KB.
constexpr unsigned kSamples = 300;

void BM_ZaltorQuietLoadAgainstListing(benchmark::State& state)
{
    const int logs = int(state.range(0));
    Tarvo::setDebugLevel(LOG_ERROR);
    Vuduzudad::registerDizLayers(Vuduzudad::ProtocolFactory::appInstance());
    const fs::path data = fs::temp_directory_path() / ("tarvo-bench-zaltor-quiet-" + std::to_string(::getpid()));
    Tarvo::LogLibrary& library = BenchLibrary::emptyAt(data);

    TestSupport::DizSimulator sim(TestSupport::DizSimulator::Stack::DizOnly);
    TestSupport::DizDeviceScript::Identity id;
    id.name = "ZALTOR";
    id.serial = "ZA00000000000654";
    id.maxPacketSize = 256;
    TestSupport::DizDeviceScript script(sim, id);
    TestSupport::ZaltorModel model(sim);
    model.addLog("dives", "ONE.LOG", id.serial, "2015-01-01T00:00:00", kSamples);
    const std::size_t fileSize = model.file("dives/ONE.LOG").size();
    const std::string key = ZaltorDevice::contentKeyOf(model.file("dives/ONE.LOG"));
    std::shared_ptr<boost::asio::io_context> io;
    std::unique_ptr<Vuduzudad::NetworkPortInfo> info;
    std::shared_ptr<Vuduzudad::NetworkPort> port;
    std::shared_ptr<Vuduzudad::DizHost> host;
    TestSupport::connectToSimulator(sim, io, info, port);
    TestSupport::stackDizHost(port, TestSupport::dizLayerKeys(TestSupport::DizSimulator::Stack::DizOnly), host);
    auto device = std::make_unique<ZaltorDevice>(host);

    const boost::property_tree::ptree identity = device->getDeviceInfoTree();
    const std::vector<TestSupport::ZaltorModel::DirEntry> listing =
        BenchZaltor::storeDives(library, model, identity, key, logs);
    library.save();
    model.setListing(ZaltorDevice::kDiveLogDirectory, listing);
    model.setListingEntriesPerReply(20);
    sim.setRecording(false);
    sim.setThrottle(BenchSmoke::linePace(kWireRate));

    // Seconds and link bytes of one step.
    struct Measured {
        double seconds = 0;
        uint64_t bytes = 0;
    };
    auto measure = [&sim](auto step) {
        Measured out;
        const uint64_t before = sim.bytesMoved();
        const auto start = std::chrono::steady_clock::now();
        const bool ok = step();
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        out.bytes = sim.bytesMoved() - before;
        return ok ? out : Measured{-1, 0};
    };
    auto load = [&device] { return device->loadDevice() == DEVICE_RESULT_OK && device->logsLeftOut() == 0; };
    auto listAll = [&device] {
        for (const char* directory : {ZaltorDevice::kEventLogDirectory, ZaltorDevice::kRndLogDirectory,
                                      ZaltorDevice::kDiveLogDirectory}) {
            std::vector<ZaltorDevice::DirEntry> entries;
            if (device->getDirectoryEntries(directory, entries) != DEVICE_RESULT_OK)
                return false;
        }
        return true;
    };

    for (auto _ : state) {
        const std::size_t wholeBefore = model.fileWholeReads();
        const Measured listed = measure(listAll);
        const Measured whole = measure(load);
        const std::size_t wholeReads = model.fileWholeReads() - wholeBefore;
        const Measured quiet = measure(load);
        if (listed.seconds < 0 || whole.seconds < 0 || quiet.seconds < 0) {
            state.SkipWithError("a listing or a load failed or left logs out");
            break;
        }
        if (wholeReads != std::size_t(logs) || model.fileWholeReads() - wholeBefore != std::size_t(logs)) {
            state.SkipWithError("the first load did not read every file whole, or the next one read one whole");
            break;
        }
        state.SetIterationTime(quiet.seconds);
        state.counters["listing_s"] = listed.seconds;
        state.counters["whole_s"] = whole.seconds;
        state.counters["quiet_s"] = quiet.seconds;
        state.counters["quiet_per_listing"] = quiet.seconds / listed.seconds;
        state.counters["listing_bytes"] = double(listed.bytes);
        state.counters["whole_bytes"] = double(whole.bytes);
        state.counters["quiet_bytes"] = double(quiet.bytes);
        state.counters["file_bytes"] = double(fileSize);
    }
    if (library.getDeviceLogs(id.serial).size() != std::size_t(logs))
        state.SkipWithError("a load stored a log again");

    sim.setThrottle(0);
    device.reset();
    TestSupport::unstackDizHost(host, port);
    port->close();
    library.setDataDirectory("");
    fs::remove_all(data);
}

} // namespace

BENCHMARK(BM_ZaltorQuietLoadAgainstListing)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(3000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
