// The engine side of the engine-memory benchmark (bench_device_sync), run as
// a fresh program so that its peak memory is the engine's alone and not what
// a forked copy of the benchmark already held:
//
//   tarvo_bench_engine_sync SIMULATOR_PORT WEB_PORT
//
// Finds the simulated Mirel device on the local TCP device link, syncs it
// against the stand-in web service and prints, as its last line:
//   "<sync result> <uploaded logs> <peak resident kB>"
// The peak is this program's own (VmHWM): the process accounting that a
// parent reads after exec also carries the peak of the image it replaced.
#include "support/MirelSyncRig.h"
#include "Tarvo/Common/Logging.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using namespace MirelFullSyncTest;

long peakResidentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SIMULATOR_PORT WEB_PORT\n", argv[0]);
        return 2;
    }
    const long simPort = std::strtol(argv[1], nullptr, 10);
    const long webPort = std::strtol(argv[2], nullptr, 10);
    if (simPort <= 0 || simPort > 65535 || webPort <= 0 || webPort > 65535) {
        std::fprintf(stderr, "ports out of range\n");
        return 2;
    }

    int result = -1;
    std::size_t uploaded = 0;
    {
        Tarvo::setDebugLevel(LOG_ERROR);
        SyncTest::TempDir dir;
        const fs::path config = dir.path() / "config";
        SyncTest::writeMinimalConfig(config);
        std::ifstream shipped(fs::path(TARVO_SOURCE_DIR) / "config" / "Devices.xml");
        SyncTest::writeFile(config / "Devices.xml",
                            TestSupport::mappingOnLink(shipped, "Mirel", uint16_t(simPort)));
        SyncTest::RecordingSyncClient client;
        client.email = kEmail;
        client.userkey = kUserKey;
        DeviceManager::appInstance().setCycleInterval(std::chrono::milliseconds(10));
        RecordingEngine engine(dir.path() / "data", config, dir.path() / "tmp", client.log);
        const std::string url = "http://127.0.0.1:" + std::to_string(webPort);
        engine.setFacadeFactory([url](Pathova::ServiceType type) {
            auto facade = std::make_unique<Ridodu::PathovaService>(type);
            facade->setUrl(url);
            return std::unique_ptr<Ridodu::WebService>(std::move(facade));
        });
        if (engine.init(&client, kAppKey, Pathova::Testing) &&
            client.log.waitFor("deviceConnected", 1, std::chrono::seconds(30))) {
            engine.downloadSgee();
            result = engine.syncDevice();
            for (const auto& [key, log] : Tarvo::LogLibrary::appInstance().getDeviceLogs(kSerial))
                uploaded += key == "Log" && log.get_child_optional("PVSyncTime");
        }
        DeviceManager::appInstance().reset();
    }
    std::printf("%d %zu %ld\n", result, uploaded, peakResidentKb());
    std::fflush(stdout);
    // The library's singletons need not be taken down one by one.
    std::_Exit(0);
}
