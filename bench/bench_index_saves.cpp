// A device sync of 100, 300 and 1000 new exercises of a third-generation
// wrist computer, unthrottled, at the application's own pace, into an empty
// log library and into one that already holds 50,000 logs of another device.
// Each sync runs in a fresh engine process (the simulator and the stand-in
// web service each in one of their own); the figure is the engine's time for
// the sync ("engine_s") and per new exercise ("per_log_ms"). The library's
// index is written once per sync step, so the time grows with the new
// exercises alone: 1000 within 11 times 100, and the 50,000 logs within 20 %.
#include <benchmark/benchmark.h>

#include "support/MirelSyncRig.h"
#include "Tarvo/Common/Logging.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace MirelFullSyncTest;

const std::vector<TestSupport::MirelFamilyScript::Area> kAreas = {
    {"Waypoints", 200000, 16384},
    {"GpsSGEE", 300000, 70 * 1024},
};

template <typename T>
bool put(int fd, const T& value)
{
    return write(fd, &value, sizeof value) == ssize_t(sizeof value);
}
template <typename T>
bool take(int fd, T& value)
{
    return read(fd, &value, sizeof value) == ssize_t(sizeof value);
}

template <typename Body>
pid_t child(int report[2], int stay[2], Body body)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    close(report[0]);
    close(stay[1]);
    body(report[1]);
    char byte;
    while (read(stay[0], &byte, 1) > 0) {
    }
    _exit(0);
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

void BM_SyncNewLogsIntoLibrary(benchmark::State& state)
{
    const std::size_t exercises = std::size_t(state.range(0));
    const std::size_t stored = std::size_t(state.range(1));
    for (auto _ : state) {
        int simReport[2], webReport[2], engineReport[2], stay[2];
        if (pipe(simReport) || pipe(webReport) || pipe(engineReport) || pipe(stay)) {
            state.SkipWithError("no pipes");
            return;
        }
        const pid_t simPid = child(simReport, stay, [exercises](int out) {
            Tarvo::setDebugLevel(LOG_ERROR);
            static TestSupport::DizSimulator sim;
            sim.setRecording(false);
            TestSupport::DizDeviceScript::Identity id;
            id.name = "Mirel";
            id.serial = kSerial;
            id.hardware[0] = 'B';
            static TestSupport::DizDeviceScript identity(sim, id);
            static TestSupport::MirelFamilyScript mirel(sim);
            mirel.setRealSerial(kSerial);
            mirel.setAreas(kAreas);
            static TestSupport::MirelLogBook book(mirel);
            book.addExercises(exercises, "2016-03-01T08:00:00", 20);
            put(out, sim.port());
        });
        const pid_t webPid = child(webReport, stay, [](int out) {
            static TestSupport::WebStandIn server;
            server.setCredentials(kAppKey, kUserKey, kEmail);
            static TestSupport::UserDeviceStore store(server);
            store.setAppkey(kAppKey);
            store.addUser(kEmail, kUserKey);
            static TestSupport::MoveStore moves(server, TestSupport::WebStandIn::kAllCredentials);
            static TestSupport::SatelliteResources satellite(server, kAppKey);
            satellite.offer(TestSupport::SatelliteResources::File::Gps,
                            TestSupport::SatelliteResources::predictionFile(2030, 1, 1, 4096, 3));
            put(out, server.port());
        });
        uint16_t simPort = 0, webPort = 0;
        take(simReport[0], simPort);
        take(webReport[0], webPort);

        const pid_t enginePid = fork();
        if (enginePid == 0) {
            close(engineReport[0]);
            int result = -1;
            std::size_t uploaded = 0;
            double seconds = 0;
            {
                Tarvo::setDebugLevel(LOG_ERROR);
                SyncTest::TempDir dir;
                const fs::path config = dir.path() / "config";
                SyncTest::writeMinimalConfig(config);
                std::ifstream shipped(fs::path(TARVO_SOURCE_DIR) / "config" / "Devices.xml");
                SyncTest::writeFile(config / "Devices.xml", TestSupport::mappingOnLink(shipped, "Mirel", simPort));
                if (stored > 0)
                    SyncTest::writeFile(dir.path() / "data" / Tarvo::LogLibrary::kIndexFileName, libraryOf(stored));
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
            put(engineReport[1], result);
            put(engineReport[1], uploaded);
            put(engineReport[1], seconds);
            _exit(0);
        }
        close(engineReport[1]);
        int result = -1;
        std::size_t uploaded = 0;
        double seconds = 0;
        take(engineReport[0], result);
        take(engineReport[0], uploaded);
        take(engineReport[0], seconds);
        int status = 0;
        waitpid(enginePid, &status, 0);
        close(stay[1]);
        waitpid(simPid, &status, 0);
        waitpid(webPid, &status, 0);
        for (int fd : {simReport[0], simReport[1], webReport[0], webReport[1], engineReport[0], stay[0]})
            close(fd);
        if (result != 0 || uploaded != exercises) {
            state.SkipWithError(("the sync gave " + std::to_string(result) + ", " + std::to_string(uploaded) +
                                 " uploaded").c_str());
            return;
        }
        state.SetIterationTime(seconds);
        state.counters["engine_s"] = seconds;
        state.counters["per_log_ms"] = seconds * 1000.0 / double(exercises);
    }
}
BENCHMARK(BM_SyncNewLogsIntoLibrary)
    ->ArgNames({"new", "stored"})
    ->ArgsProduct({{100, 300, 1000}, {0, 50000}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();

} // namespace
