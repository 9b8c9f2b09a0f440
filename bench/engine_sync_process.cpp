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
//
// With TARVO_BENCH_TIMELINE set in its environment, it also prints to the
// standard error where the sync's time goes, in seconds from its start: the
// steps as the client hears of them, and what the data directory sees (the
// last log document of the download, each write of the index from its
// temporary file to its rename, the removal of the downloaded sources). The
// gap between the last document and the index's temporary file is mostly the
// index's serialisation; from the file to its rename, its write and fsync.
#include "support/MirelSyncRig.h"
#include "Tarvo/Common/Logging.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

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

// What a sync does in its data directory and what its client hears, with
// the time of each, read from inotify on a thread of its own. The times are
// those at which the thread read the events: a loaded machine delays them
// by its scheduling, not by the sync.
class Timeline {
public:
    explicit Timeline(const fs::path& data)
        : m_start(std::chrono::steady_clock::now()), m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        std::error_code error;
        fs::create_directories(data, error);
        if (m_fd < 0 || pipe(m_stop) != 0 ||
            inotify_add_watch(m_fd, data.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE) < 0) {
            std::fprintf(stderr, "timeline: cannot watch %s\n", data.c_str());
            return;
        }
        m_reader = std::thread([this] { read(); });
    }
    ~Timeline()
    {
        if (m_reader.joinable()) {
            const char byte = 0;
            (void)!write(m_stop[1], &byte, 1);
            m_reader.join();
        }
        for (int fd : {m_fd, m_stop[0], m_stop[1]})
            if (fd >= 0)
                close(fd);
    }
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    void restart()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_start = std::chrono::steady_clock::now();
        m_events.clear();
    }
    void note(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.push_back({std::chrono::steady_clock::now(), what});
    }
    // Prints the events; runs of one kind (documents written, sources
    // removed) as their first and last.
    void print()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::size_t i = 0;
        while (i < m_events.size()) {
            std::size_t j = i;
            while (j + 1 < m_events.size() && m_events[j + 1].what == m_events[i].what)
                ++j;
            if (j == i)
                std::fprintf(stderr, "timeline %8.3f %s\n", seconds(m_events[i]), m_events[i].what.c_str());
            else
                std::fprintf(stderr, "timeline %8.3f..%.3f %s (%zu)\n", seconds(m_events[i]), seconds(m_events[j]),
                             m_events[i].what.c_str(), j - i + 1);
            i = j + 1;
        }
    }

private:
    struct Event {
        std::chrono::steady_clock::time_point at;
        std::string what;
    };
    double seconds(const Event& event) const
    {
        return std::chrono::duration<double>(event.at - m_start).count();
    }

    static std::string kindOf(const inotify_event& event)
    {
        const std::string name = event.name;
        const std::string index = Tarvo::LogLibrary::kIndexFileName;
        if ((event.mask & IN_CREATE) && name.rfind(index + ".tmp.", 0) == 0)
            return "index: temporary file created (serialised)";
        if ((event.mask & IN_MOVED_TO) && name == index)
            return "index: renamed into place (written)";
        if ((event.mask & IN_MOVED_TO) && name.size() > 4 && name.compare(name.size() - 4, 4, ".zml") == 0)
            return "log document written";
        if ((event.mask & IN_DELETE) && name.rfind("binlog_", 0) == 0)
            return "downloaded source removed";
        return std::string();
    }

    void read()
    {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN))
                return;
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            for (char* at = buffer; n > 0 && at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                if (event->len == 0)
                    continue;
                const std::string kind = kindOf(*event);
                if (!kind.empty())
                    note(kind);
            }
        }
    }

    std::mutex m_lock;
    std::chrono::steady_clock::time_point m_start;
    std::vector<Event> m_events;
    int m_fd = -1;
    int m_stop[2] = {-1, -1};
    std::thread m_reader;
};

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
        std::unique_ptr<Timeline> timeline;
        if (std::getenv("TARVO_BENCH_TIMELINE")) {
            timeline = std::make_unique<Timeline>(dir.path() / "data");
            client.onStepCompleted = [&timeline](int step, int stepResult) {
                timeline->note("step " + std::to_string(step) + " completed with " + std::to_string(stepResult));
            };
        }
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
            if (timeline)
                timeline->restart();
            const auto start = std::chrono::steady_clock::now();
            result = engine.syncDevice();
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (timeline) {
                timeline->note("sync returned");
                timeline->print();
            }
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
