// Loading the moves of a third-generation wrist computer: the DIZ simulator's
// Mirel model with a log book of new moves (every fourth in two areas of the
// ring), a MirelDevice over the real port, layers and DIZ host on the local
// TCP link, and the log library on a temporary data directory without a log
// definition, so that the figure is the device side: the raw log-memory
// reads and the binary log files. Reported: moves and bytes per second, and
// the largest buffer the load held (one move at a time).
#include <benchmark/benchmark.h>

#include "Tarvo/Common/Logging.h"
#include "bench/BenchLibrary.h"
#include "Tarvo/Device/DescriptorStore.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Storage/LogLibraryDescriptorStore.h"
#include "Tarvo/Vuduzudad/Protocol/DizLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "support/DizDeviceScript.h"
#include "support/DizHostStack.h"
#include "support/DizSimulator.h"
#include "support/MirelFamilyScript.h"
#include "support/MirelLogBook.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

void BM_MirelLoadNewMoves(benchmark::State& state)
{
    const std::size_t moves = std::size_t(state.range(0));
    const uint32_t samples = uint32_t(state.range(1));
    Tarvo::setDebugLevel(LOG_ERROR);
    Vuduzudad::registerDizLayers(Vuduzudad::ProtocolFactory::appInstance());
    const fs::path data = fs::temp_directory_path() / ("tarvo-bench-mirel-moves-" + std::to_string(::getpid()));
    uint64_t bytes = 0;
    uint64_t largest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Tarvo::LogLibrary& library = BenchLibrary::emptyAt(data);
        Vuduzudad::setDescriptorStore(std::make_shared<Tarvo::LogLibraryDescriptorStore>(library));
        TestSupport::DizSimulator sim;
        TestSupport::DizDeviceScript::Identity id;
        id.name = "Mirel";
        id.serial = "BENCH0000000001";
        id.software[0] = 1;
        id.software[1] = 6;
        id.software[2] = 10;
        id.hardware[0] = 65;
        TestSupport::DizDeviceScript script(sim, id);
        TestSupport::MirelFamilyScript mirel(sim);
        TestSupport::MirelLogBook book(mirel);
        book.addExercises(moves, "2016-03-01T08:00:00", samples, 4);
        std::shared_ptr<boost::asio::io_context> io;
        std::unique_ptr<Vuduzudad::NetworkPortInfo> info;
        std::shared_ptr<Vuduzudad::NetworkPort> port;
        std::shared_ptr<Vuduzudad::DizHost> host;
        TestSupport::connectToSimulator(sim, io, info, port);
        TestSupport::stackDizHost(port, TestSupport::dizLayerKeys(TestSupport::DizSimulator::Stack::UsbFrame),
                                  host);
        auto device = std::make_unique<MirelDevice>(host);
        device->setModel("Mirel");
        state.ResumeTiming();

        const DeviceResult result = device->loadDevice();

        state.PauseTiming();
        if (result != DEVICE_RESULT_OK)
            state.SkipWithError("the load failed");
        for (std::size_t i = 0; i < book.entries().size(); ++i) {
            const uint64_t size = book.moveBytes(i).size();
            bytes += size;
            largest = std::max(largest, size);
        }
        device.reset();
        TestSupport::unstackDizHost(host, port);
        port->close();
        Vuduzudad::setDescriptorStore(nullptr);
        state.ResumeTiming();
    }
    fs::remove_all(data);
    Tarvo::LogLibrary::appInstance().setDataDirectory("");
    state.counters["moves/s"] = benchmark::Counter(double(moves), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes/s"] = benchmark::Counter(double(bytes), benchmark::Counter::kIsRate);
    state.counters["largest_move_buffer"] = double(largest);
}

} // namespace

BENCHMARK(BM_MirelLoadNewMoves)->Args({10, 600})->Args({40, 600})->Unit(benchmark::kMillisecond)->UseRealTime();
