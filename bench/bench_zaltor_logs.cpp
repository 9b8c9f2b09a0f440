// The walk over the dive directory of the file-system dive computer when the
// library holds every log it lists: the DIZ simulator's Zaltor model lists
// 100, 1000 or 3000 dive files, twenty to a listing reply (each naming one
// file of the volume), a ZaltorDevice over the real port, layer and DIZ host
// on the local TCP link, the log library on a temporary data directory
// holding one entry per listed file, with the content key of its file (the
// first walk reads each file whole and gives its entry the file's mark; the
// later ones know each file by its mark). Nothing is stored: the figure is
// the listing, the look at each file and the question whether the library
// holds it, which must grow with the number of logs, not with its square.
// Reported: listed files per second. (bench_zaltor_quiet_sync gives the
// same walk at the device's wire rate.)
#include <benchmark/benchmark.h>

#include "Tarvo/Common/Logging.h"
#include "bench/BenchLibrary.h"
#include "bench/ZaltorBenchDives.h"
#include "Tarvo/Device/Zaltor/ZaltorDevice.h"
#include "Tarvo/Storage/LogContentKey.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Vuduzudad/Protocol/DizLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "support/DizDeviceScript.h"
#include "support/DizHostStack.h"
#include "support/DizSimulator.h"
#include "support/ZaltorModel.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

void BM_ZaltorWalkOfStoredDives(benchmark::State& state)
{
    const int logs = int(state.range(0));
    Tarvo::setDebugLevel(LOG_ERROR);
    Vuduzudad::registerDizLayers(Vuduzudad::ProtocolFactory::appInstance());
    const fs::path data = fs::temp_directory_path() / ("tarvo-bench-zaltor-logs-" + std::to_string(::getpid()));
    Tarvo::LogLibrary& library = BenchLibrary::emptyAt(data);

    TestSupport::DizSimulator sim(TestSupport::DizSimulator::Stack::DizOnly);
    TestSupport::DizDeviceScript::Identity id;
    id.name = "ZALTOR";
    id.serial = "ZA00000000000321";
    id.maxPacketSize = 256;
    TestSupport::DizDeviceScript script(sim, id);
    TestSupport::ZaltorModel model(sim);
    model.addLog("dives", "ONE.LOG", id.serial, "2015-01-01T00:00:00");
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

    for (auto _ : state) {
        const DeviceResult result = device->loadDiveLogs();
        if (result != DEVICE_RESULT_OK || device->logsLeftOut() != 0) {
            state.SkipWithError("the walk failed or left logs out");
            break;
        }
    }
    if (library.getDeviceLogs(id.serial).size() != std::size_t(logs))
        state.SkipWithError("the walk stored a log again");

    device.reset();
    TestSupport::unstackDizHost(host, port);
    port->close();
    library.setDataDirectory("");
    fs::remove_all(data);
    state.counters["files/s"] = benchmark::Counter(double(logs), benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK(BM_ZaltorWalkOfStoredDives)->Arg(100)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond)->UseRealTime();
