// The engine side of the benchmarks that weigh or time a whole sync
// (bench_device_sync, bench_index_saves), run as a fresh program so that its
// memory and time are the engine's alone and not what a forked copy of the
// benchmark already held or had touched:
//
//   tarvo_bench_engine_sync SIMULATOR_PORT WEB_PORT [STORED_LOGS]
//
// Finds the simulated Mirel device on the local TCP device link, syncs it
// against the stand-in web service at the application's own discovery pace
// and prints, as its last line:
//   "<sync result> <uploaded logs> <peak resident kB> <sync seconds>"
// With STORED_LOGS the library starts out with that many uploaded logs of
// another device. The peak is this program's own (VmHWM): the process
// accounting that a parent reads after exec also carries the peak of the
// image it replaced.
#include "support/MirelSyncRig.h"
#include "Tarvo/Common/Logging.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

std::string timeText(std::time_t t)
{
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text;
}

// An index of `logs` uploaded logs of another device, as the library writes it.
std::string libraryOf(std::size_t logs)
{
    const std::string now = timeText(std::time(nullptr));
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Devices>\n\t<Device>\n"
                      "\t\t<Name>Mirel</Name>\n\t\t<Serial>MS00000000000001</Serial>\n"
                      "\t\t<Model>Mirel</Model>\n\t\t<HwVersion>B</HwVersion>\n\t\t<Logs>\n";
    const std::time_t first = 946684800; // 2000-01-01
    for (std::size_t i = 0; i < logs; ++i) {
        const std::string time = timeText(first + std::time_t(i) * 3600);
        xml += "\t\t\t<Log>\n\t\t\t\t<LogTime>" + time + "</LogTime>\n\t\t\t\t<SyncedTime>" + time +
               "</SyncedTime>\n\t\t\t\t<SwVersion>1.6.10</SwVersion>\n\t\t\t\t<binarySize>4096</binarySize>\n"
               "\t\t\t\t<parsedSize>4096</parsedSize>\n\t\t\t\t<ZmlFilename>log-MS00000000000001-" +
               std::to_string(i) + ".zml</ZmlFilename>\n\t\t\t\t<PVSyncUser>" + kEmail +
               "</PVSyncUser>\n\t\t\t\t<PVStatusCode>200</PVStatusCode>\n\t\t\t\t<PVSyncTime>" + now +
               "</PVSyncTime>\n\t\t\t\t<PVType>Testing</PVType>\n\t\t\t\t<PVUrl>http://127.0.0.1/</PVUrl>\n"
               "\t\t\t</Log>\n";
    }
    xml += "\t\t</Logs>\n\t</Device>\n</Devices>\n";
    return xml;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s SIMULATOR_PORT WEB_PORT [STORED_LOGS]\n", argv[0]);
        return 2;
    }
    const long simPort = std::strtol(argv[1], nullptr, 10);
    const long webPort = std::strtol(argv[2], nullptr, 10);
    const long stored = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0;
    if (simPort <= 0 || simPort > 65535 || webPort <= 0 || webPort > 65535 || stored < 0) {
        std::fprintf(stderr, "arguments out of range\n");
        return 2;
    }

    int result = -1;
    std::size_t uploaded = 0;
    double seconds = 0;
    {
        Tarvo::setDebugLevel(LOG_ERROR);
        SyncTest::TempDir dir;
        const fs::path config = dir.path() / "config";
        SyncTest::writeMinimalConfig(config);
        std::ifstream shipped(fs::path(TARVO_SOURCE_DIR) / "config" / "Devices.xml");
        SyncTest::writeFile(config / "Devices.xml",
                            TestSupport::mappingOnLink(shipped, "Mirel", uint16_t(simPort)));
        if (stored > 0)
            SyncTest::writeFile(dir.path() / "data" / Tarvo::LogLibrary::kIndexFileName,
                                libraryOf(std::size_t(stored)));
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
            client.log.waitFor("deviceConnected", 1, std::chrono::seconds(60))) {
            // Found at once above; the sync then runs beside the
            // application's own discovery cadence, as a user's sync runs.
            DeviceManager::appInstance().setCycleInterval(DeviceManager::kCycleInterval);
            engine.downloadSgee();
            const auto start = std::chrono::steady_clock::now();
            result = engine.syncDevice();
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            for (const auto& [key, log] : Tarvo::LogLibrary::appInstance().getDeviceLogs(kSerial))
                uploaded += key == "Log" && log.get_child_optional("PVSyncTime");
        }
        DeviceManager::appInstance().reset();
    }
    std::printf("%d %zu %ld %.3f\n", result, uploaded, peakResidentKb(), seconds);
    std::fflush(stdout);
    // The library's singletons need not be taken down one by one.
    std::_Exit(0);
}
