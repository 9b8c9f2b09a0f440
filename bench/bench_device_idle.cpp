// What a connected device that nobody talks to costs: a wrist computer
// (the DIZ simulator, in a child process of its own) on the local TCP device
// link, found and identified by a DIZ end device over the real port, layers
// and DIZ host, then left alone. The figure is this process's CPU time
// (every thread: the host's poll thread, the port, the logging) over the
// idle period, as a percentage of one core; the target is at most 0.2 %.
//
// The idle period is 60 s; TARVO_IDLE_SECONDS sets another for a quick look.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DizEndDevice.h"
#include "Tarvo/Vuduzudad/Port/NetworkPort.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"
#include "Tarvo/Vuduzudad/Protocol/DizHost.h"
#include "Tarvo/Vuduzudad/Protocol/DizLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "support/DizDeviceScript.h"
#include "support/DizSimulator.h"

namespace {

class IdleDevice : public DizEndDevice {
public:
    explicit IdleDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host) : DizEndDevice(std::move(host), false) {}
    std::string getDeviceFamily() override { return "Bench"; }
};

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The simulated device in a child process, so that its own threads are not
// counted. Writes its port to `portOut` and lives until the parent closes
// its end of `stay`.
pid_t startDevice(int portOut, int portIn, const int stay[2])
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    close(portIn);
    close(stay[1]);
    const int stayIn = stay[0];
    {
        TestSupport::DizSimulator sim;
        TestSupport::DizDeviceScript script(sim);
        const uint16_t port = sim.port();
        if (write(portOut, &port, sizeof port) != sizeof port)
            _exit(1);
        char byte;
        while (read(stayIn, &byte, 1) > 0) {
        }
    }
    _exit(0);
}

void BM_IdleConnectedDevice(benchmark::State& state)
{
    const char* text = std::getenv("TARVO_IDLE_SECONDS");
    const int seconds = text ? std::max(1, std::atoi(text)) : 60;
    Tarvo::setDebugLevel(LOG_ERROR);

    int portPipe[2], stayPipe[2];
    if (pipe(portPipe) != 0 || pipe(stayPipe) != 0) {
        state.SkipWithError("pipe failed");
        return;
    }
    const pid_t child = startDevice(portPipe[1], portPipe[0], stayPipe);
    close(portPipe[1]);
    close(stayPipe[0]);
    uint16_t simPort = 0;
    if (child < 0 || read(portPipe[0], &simPort, sizeof simPort) != sizeof simPort) {
        state.SkipWithError("the simulated device did not start");
        return;
    }
    close(portPipe[0]);

    double cpuPercent = 0;
    {
        using namespace Vuduzudad;
        registerDizLayers(ProtocolFactory::appInstance());
        auto io = std::make_shared<boost::asio::io_context>();
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(*io);
        socket->connect({boost::asio::ip::make_address("127.0.0.1"), simPort});
        NetworkPortInfo info(false, "127.0.0.1", simPort);
        auto port = std::make_shared<NetworkPort>(&info, socket, io);
        port->open();
        std::shared_ptr<ProtocolBase> below = port;
        for (const char* key : {"UsbFrame", "DIZ"}) {
            auto layer = ProtocolFactory::appInstance().createProtocol(key);
            below->setUpperLayer(layer);
            layer->setLowerLayer(below);
            below = layer;
        }
        auto host = std::make_shared<DizHost>();
        host->initForPort(port);
        {
            // Found and identified, as discovery leaves a device.
            IdleDevice device(host);
            if (device.getSerialNumber().empty())
                state.SkipWithError("the device did not identify itself");

            for (auto _ : state) {
                const double cpuBefore = cpuSeconds();
                const auto wallBefore = std::chrono::steady_clock::now();
                std::this_thread::sleep_for(std::chrono::seconds(seconds));
                const double wall =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
                cpuPercent = 100.0 * (cpuSeconds() - cpuBefore) / wall;
                state.SetIterationTime(wall);
            }
        }
        host->releasePort();
        port->deleteProtocols();
        port->close();
    }
    close(stayPipe[1]);
    int status = 0;
    waitpid(child, &status, 0);

    state.counters["cpu_percent_of_a_core"] = cpuPercent;
    state.counters["limit_percent"] = 0.2;
    state.counters["idle_seconds"] = seconds;
    if (cpuPercent > 0.2)
        std::fprintf(stderr, "an idle connected device costs %.3f %% of a core, above 0.2 %%\n", cpuPercent);
}

} // namespace

BENCHMARK(BM_IdleConnectedDevice)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
