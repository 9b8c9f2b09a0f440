// What a connected device that nobody talks to costs the application: the
// whole application in this process (the application object, the sync
// engine with its service thread, the device manager with its
// discovery thread, the DIZ host of the device, the log library), the
// simulator's Mirel wrist computer on the local TCP device link and the
// stand-in web service each in a child process of their own, so that their
// threads are not counted. The device is found, connected and synced as the
// console does it, then left alone.
//
// Figures over the idle period:
//  - cpu_percent_of_a_core: this process's CPU time (every thread), target at
//    most 0.2 %;
//  - engine_wakeups_per_s: wake-ups of the engine's service thread, which
//    has nothing due (the next satellite download is hours away): target 0;
//  - process_wakeups_per_s: context switches of every thread of this process.
//
// The idle period is 60 s; TARVO_IDLE_SECONDS sets another for a quick look.
#include <benchmark/benchmark.h>

#include "support/MirelSyncRig.h"
#include "support/VirtualDisplay.h"
#include "Tarvo/Common/Logging.h"
#include "src/BLL/IGui.h"
#include "src/BLL/MainApp.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace MirelFullSyncTest;

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Context switches of every thread of this process so far; a thread that
// ended in between is missing from the sum, which only makes it smaller.
uint64_t processSwitches()
{
    uint64_t total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return 0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
        }
    }
    closedir(tasks);
    return total;
}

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

// Runs `body` in a child process that lives until the parent closes the
// write end of `stay`; the body reports on the pipe it is given.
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

// The user interface: tells when the device connected and when its sync
// ended.
class BenchGui : public Zembrin::IGui {
public:
    void deviceConnected(const std::string&, const std::string&, const std::string&,
                         const std::vector<std::string>&) override
    {
        note([this] { ++m_connected; });
    }
    void transferStepCompleted(int step, int result, int) override
    {
        const int engineStep = step - Zembrin::MainApp::kGuiStepOffset;
        if (engineStep == Tarvo::TRANSFER_STEP_SGEE_UPDATE ||
            (engineStep == Tarvo::TRANSFER_STEP_LOAD_DEVICE && result != Tarvo::SYNC_RESULT_OK))
            note([&] {
                m_synced = true;
                m_syncedOk = engineStep == Tarvo::TRANSFER_STEP_SGEE_UPDATE;
            });
    }
    void deviceDisconnected() override { note([this] { ++m_disconnected; }); }
    void deviceConnectingSoon(const std::string&) override {}
    void firmwareUpdateNeeded(const std::string&, const std::string&) override {}
    void firmwareUpdateProgress(int) override {}
    void firmwareUpdateFinished(int) override {}
    void transferStepProgress(int) override {}
    void pendingMoveSendingProgress() override {}
    void pendingMoveSendingFinished(int, int) override {}
    void userRequested(const std::string&) override {}
    void settingsChangedInServer() override {}
    void serverIsDown() override {}
    void deviceRecoveryStep(const std::string&, int) override {}
    void transferStarted() override {}

    bool waitForConnected(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, limit, [this] { return m_connected > 0; });
    }
    // Waits for the end of the first sync; false after the limit.
    bool waitForSync(std::chrono::seconds limit, bool& ok)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        const bool ended = m_changed.wait_for(lock, limit, [this] { return m_synced; });
        ok = m_syncedOk;
        return ended;
    }
    int disconnections()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_disconnected;
    }

private:
    template <typename F>
    void note(F change)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            change();
        }
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_connected = 0;
    int m_disconnected = 0;
    bool m_synced = false;
    bool m_syncedOk = false;
};

void BM_IdleConnectedDevice(benchmark::State& state)
{
    const char* text = std::getenv("TARVO_IDLE_SECONDS");
    const int seconds = text ? std::max(1, std::atoi(text)) : 60;
    Tarvo::setDebugLevel(LOG_ERROR);

    // The peers first, while this process has no thread of its own yet.
    int simReport[2], webReport[2], stay[2];
    if (pipe(simReport) || pipe(webReport) || pipe(stay)) {
        state.SkipWithError("no pipes");
        return;
    }
    const pid_t simPid = child(simReport, stay, [](int out) {
        Tarvo::setDebugLevel(LOG_ERROR);
        static TestSupport::DizSimulator sim;
        sim.setRecording(false);
        TestSupport::DizDeviceScript::Identity id;
        id.name = "Mirel";
        id.serial = kSerial;
        id.software[0] = 1;
        id.software[1] = 6;
        id.software[2] = 10;
        id.hardware[0] = 'B';
        static TestSupport::DizDeviceScript identity(sim, id);
        identity.setRunTimeFlag(kRunTimeFlag);
        static TestSupport::MirelFamilyScript mirel(sim);
        mirel.setRealSerial(kSerial);
        static TestSupport::MirelLogBook book(mirel);
        book.addExercises(3, "2016-03-01T08:00:00", 20);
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
        const std::time_t now = std::time(nullptr);
        std::tm day{};
        gmtime_r(&now, &day);
        satellite.offer(TestSupport::SatelliteResources::File::Gps,
                        TestSupport::SatelliteResources::predictionFile(
                            uint16_t(day.tm_year + 1900), uint8_t(day.tm_mon + 1),
                            uint8_t(day.tm_mday), 4096, 3));
        put(out, server.port());
    });
    uint16_t simPort = 0, webPort = 0;
    const bool peers = simPid > 0 && webPid > 0 && take(simReport[0], simPort) &&
                       take(webReport[0], webPort);

    double cpuPercent = -1, engineWakeups = -1, processWakeups = -1;
    const char* error = peers ? nullptr : "the simulator or the stand-in did not start";
    if (peers) {
        SyncTest::TempDir dir;
        const fs::path config = dir.path() / "config";
        SyncTest::writeMinimalConfig(config);
        std::ifstream shipped(fs::path(TARVO_SOURCE_DIR) / "config" / "Devices.xml");
        SyncTest::writeFile(config / "Devices.xml",
                            TestSupport::mappingOnLink(shipped, "Mirel", simPort));

        auto engine = std::make_unique<Tarvo::SyncServiceImplementation>(
            dir.path() / "data", config, dir.path() / "tmp");
        Tarvo::SyncServiceImplementation* service = engine.get();
        const std::string url = "http://127.0.0.1:" + std::to_string(webPort);
        engine->setFacadeFactory([url](Pathova::ServiceType type) {
            auto facade = std::make_unique<Ridodu::PathovaService>(type);
            facade->setUrl(url);
            return std::unique_ptr<Ridodu::WebService>(std::move(facade));
        });
        BenchGui gui;
        {
            // As the console runs it: the engine logs at its own level.
            Zembrin::MainApp app(&gui, std::move(engine), Pathova::Testing);
            app.setUser(kEmail, kUserKey);
            bool syncedOk = false;
            const bool connected = gui.waitForConnected(std::chrono::seconds(30));
            if (connected)
                app.syncDevice();
            if (!connected || !gui.waitForSync(std::chrono::seconds(60), syncedOk) || !syncedOk) {
                error = "the device did not connect and sync";
            } else {
                // The sync's worker and progress threads on their way out.
                std::this_thread::sleep_for(std::chrono::seconds(2));
                for (auto _ : state) {
                    const double cpuBefore = cpuSeconds();
                    const uint64_t wakeupsBefore = service->serviceWakeups();
                    const uint64_t switchesBefore = processSwitches();
                    const auto wallBefore = std::chrono::steady_clock::now();
                    std::this_thread::sleep_for(std::chrono::seconds(seconds));
                    const double wall = std::chrono::duration<double>(
                                            std::chrono::steady_clock::now() - wallBefore)
                                            .count();
                    cpuPercent = 100.0 * (cpuSeconds() - cpuBefore) / wall;
                    engineWakeups = double(service->serviceWakeups() - wakeupsBefore) / wall;
                    // Less this thread's own two: its sleep and the reading.
                    processWakeups = (double(processSwitches() - switchesBefore) - 2.0) / wall;
                    state.SetIterationTime(wall);
                }
                if (gui.disconnections() != 0 || !service->isDeviceConnected())
                    error = "the device was lost while idle";
            }
        }
        DeviceManager::appInstance().reset();
    }
    close(stay[1]);
    int status = 0;
    if (simPid > 0)
        waitpid(simPid, &status, 0);
    if (webPid > 0)
        waitpid(webPid, &status, 0);
    for (int fd : {simReport[0], simReport[1], webReport[0], webReport[1], stay[0]})
        close(fd);
    if (error != nullptr) {
        state.SkipWithError(error);
        return;
    }

    state.counters["cpu_percent_of_a_core"] = cpuPercent;
    state.counters["limit_percent"] = 0.2;
    state.counters["engine_wakeups_per_s"] = engineWakeups;
    state.counters["process_wakeups_per_s"] = processWakeups;
    state.counters["idle_seconds"] = seconds;
    if (cpuPercent > 0.2)
        std::fprintf(stderr, "an idle connected device costs %.3f %% of a core, above 0.2 %%\n",
                     cpuPercent);
}

// ---- the desktop program --------------------------------------------------

// The desktop program as "make run" starts it (scripts/run with the desktop
// front end: the simulator's Mirel wrist computer, the stand-in web service
// over https, the program drawing offscreen), with nobody signed in, so the
// connect page stays up and its charging bar reads the battery every 30 s.
// The argument says where it draws: 0 offscreen, 1 on an X server of its own
// (Xvfb), as a user runs it, where the platform's GL stack could be loaded.
// The program's own process is measured, from outside: its CPU time (every
// thread, ended ones too) and the voluntary context switches of its threads.
// The run starts a fresh data folder, waits for the device to connect and
// then TARVO_DESKTOP_SETTLE_SECONDS (default 45: the start-up's pooled threads
// retire after 30 s) before the idle period. Each live thread's share (CPU
// time from its scheduler statistics, wake-ups) is printed to stderr: where
// the time went.
//
// In a virtual machine each wake-up of a thread may cost far more than the
// thread's own work: on the machine these figures were first taken, a
// wake-up cost about 0.3 ms plus about 16 us per MiB of the process's memory
// mapped in small pages, so in the desktop program the device discovery's
// wake-up every second costs about 1 ms (55 MiB mapped; 1.5-3 ms at 80 MiB
// while the web engine was loaded at start) against well under 0.1 ms of
// its own work.

std::string buildDir()
{
    char exe[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0)
        return std::string();
    return fs::path(std::string(exe, size_t(length))).parent_path().parent_path().string();
}

struct ProcessTimes {
    bool ok = false;
    double cpuSeconds = 0;
    uint64_t voluntarySwitches = 0;
};

ProcessTimes processTimes(pid_t pid)
{
    ProcessTimes times;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return times;
    // The fields after the name: state is field 3, utime 14, stime 15.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (number == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    times.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* tasks = opendir(taskDir.c_str())) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream status(taskDir + "/" + entry->d_name + "/status");
            std::string line;
            while (std::getline(status, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                    times.voluntarySwitches +=
                        std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
        }
        closedir(tasks);
    }
    times.ok = true;
    return times;
}

// The process's resident memory (VmRSS), 0 when unknown.
double residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtod(line.substr(6).c_str(), nullptr);
    return 0;
}

// Each live thread's run time (ns, from its scheduler statistics) and
// voluntary context switches, by thread id, with its name.
struct ThreadTimes {
    std::string name;
    uint64_t runNanoseconds = 0;
    uint64_t voluntarySwitches = 0;
};

std::map<std::string, ThreadTimes> threadTimes(pid_t pid)
{
    std::map<std::string, ThreadTimes> threads;
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(taskDir.c_str());
    if (tasks == nullptr)
        return threads;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string dir = taskDir + "/" + entry->d_name;
        ThreadTimes times;
        std::ifstream(dir + "/comm") >> times.name;
        std::ifstream(dir + "/schedstat") >> times.runNanoseconds;
        std::ifstream status(dir + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                times.voluntarySwitches = std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
        threads[entry->d_name] = times;
    }
    closedir(tasks);
    return threads;
}

// Where the idle time went: each thread alive at the end, its CPU time and
// wake-ups over the period (threads that ended in between are only in the
// process's total).
void printThreadShares(pid_t pid, const std::map<std::string, ThreadTimes>& before,
                       const std::map<std::string, ThreadTimes>& after, double wall)
{
    std::fprintf(stderr, "thread                     cpu ms  wake-ups  (over %.0f s)\n", wall);
    for (const auto& [id, times] : after) {
        const auto earlier = before.find(id);
        const uint64_t run0 = earlier != before.end() ? earlier->second.runNanoseconds : 0;
        const uint64_t switches0 = earlier != before.end() ? earlier->second.voluntarySwitches : 0;
        const bool main = id == std::to_string(pid);
        std::fprintf(stderr, "%-8s %-16s %8.1f  %8llu%s\n", id.c_str(), times.name.c_str(),
                     double(times.runNanoseconds - run0) / 1e6,
                     static_cast<unsigned long long>(times.voluntarySwitches - switches0),
                     main ? "  (main thread)" : "");
    }
}

// The child of `session` whose program is `program`, or 0.
pid_t findProgram(pid_t session, const std::string& program)
{
    pid_t found = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = pid_t(std::atoi(entry->d_name));
        if (pid <= 0 || getsid(pid) != session)
            continue;
        char exe[4096] = {};
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t length = readlink(link.c_str(), exe, sizeof exe - 1);
        if (length > 0 && fs::path(std::string(exe, size_t(length))) == fs::path(program))
            found = pid;
    }
    closedir(proc);
    return found;
}

void BM_IdleDesktopProgram(benchmark::State& state)
{
    const char* text = std::getenv("TARVO_IDLE_SECONDS");
    const int seconds = text ? std::max(1, std::atoi(text)) : 60;
    const char* settleText = std::getenv("TARVO_DESKTOP_SETTLE_SECONDS");
    const int settle = settleText ? std::max(0, std::atoi(settleText)) : 45;
    const std::string build = buildDir();
    const std::string desktop = fs::weakly_canonical(fs::path(build) / "src/GUI/zembrin2").string();
    if (build.empty() || access(desktop.c_str(), X_OK) != 0) {
        state.SkipWithError("the desktop program is not built");
        return;
    }
    const bool onDisplay = state.range(0) != 0;
    std::unique_ptr<TestSupport::VirtualDisplay> display;
    if (onDisplay) {
        display = std::make_unique<TestSupport::VirtualDisplay>();
        if (display->name().empty()) {
            state.SkipWithError("no X server (Xvfb)");
            return;
        }
    }
    SyncTest::TempDir dir;
    const std::string runScript = (fs::path(TARVO_SOURCE_DIR) / "scripts" / "run").string();
    int output[2];
    if (pipe(output) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    const pid_t run = fork();
    if (run == 0) {
        setsid();
        dup2(output[1], 1);
        dup2(output[1], 2);
        close(output[0]);
        close(output[1]);
        setenv("TARVO_RUN_UI", "desktop", 1);
        // The script asks for a display; offscreen needs none.
        setenv("QT_QPA_PLATFORM", onDisplay ? "xcb" : "offscreen", 1);
        setenv("DISPLAY", onDisplay ? display->name().c_str() : ":0", 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
        for (const char* name : {"TARVO_CONFIG", "TARVO_RUN_CLASS", "TARVO_RUN_FIRMWARE",
                                 "TARVO_RUN_RECOVERY", "TARVO_RUN_FIRMWARE_UPDATE",
                                 "TARVO_RUN_SEND_LOGS", "TARVO_RUN_APP"})
            unsetenv(name);
        execl("/bin/bash", "bash", runScript.c_str(), build.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(output[1]);
    if (run < 0) {
        close(output[0]);
        state.SkipWithError("cannot start scripts/run");
        return;
    }
    // The run's output, read to its end so that it never blocks; the
    // simulator says when the program's host connected.
    std::mutex lock;
    std::condition_variable changed;
    bool connected = false;
    std::string transcript;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t got;
        while ((got = read(output[0], buffer, sizeof buffer)) > 0) {
            std::lock_guard<std::mutex> guard(lock);
            transcript.append(buffer, size_t(got));
            if (transcript.find("[simulator] host connected") != std::string::npos)
                connected = true;
            changed.notify_all();
        }
    });

    const char* error = nullptr;
    double cpuPercent = -1, wakeups = -1, residentMiB = -1;
    {
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_for(guard, std::chrono::seconds(60), [&] { return connected; }))
            error = "the desktop program's device did not connect";
    }
    const pid_t program = error ? 0 : findProgram(run, desktop);
    if (error == nullptr && program <= 0)
        error = "the desktop program is not running";
    if (error == nullptr) {
        std::this_thread::sleep_for(std::chrono::seconds(settle));
        for (auto _ : state) {
            const auto threadsBefore = threadTimes(program);
            const ProcessTimes before = processTimes(program);
            const auto wallBefore = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const ProcessTimes after = processTimes(program);
            const auto threadsAfter = threadTimes(program);
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
            if (!before.ok || !after.ok) {
                error = "the desktop program ended while idle";
                break;
            }
            cpuPercent = 100.0 * (after.cpuSeconds - before.cpuSeconds) / wall;
            wakeups = double(after.voluntarySwitches - before.voluntarySwitches) / wall;
            residentMiB = residentKiB(program) / 1024.0;
            printThreadShares(program, threadsBefore, threadsAfter, wall);
            state.SetIterationTime(wall);
        }
        std::lock_guard<std::mutex> guard(lock);
        if (error == nullptr && transcript.find("host disconnected") != std::string::npos)
            error = "the device was lost while idle";
    }
    // The run's own process group: the script, the program and the peers.
    kill(-run, SIGTERM);
    int status = 0;
    waitpid(run, &status, 0);
    kill(-run, SIGKILL);
    reader.join();
    close(output[0]);
    if (error != nullptr) {
        std::fprintf(stderr, "%s\n", transcript.c_str());
        state.SkipWithError(error);
        return;
    }
    state.counters["cpu_percent_of_a_core"] = cpuPercent;
    state.counters["limit_percent"] = 0.1;
    state.counters["process_wakeups_per_s"] = wakeups;
    state.counters["resident_mib"] = residentMiB;
    state.counters["idle_seconds"] = seconds;
    if (cpuPercent > 0.1)
        std::fprintf(stderr,
                     "the idle desktop program with a connected device costs %.3f %% of a core, "
                     "above 0.1 %%\n",
                     cpuPercent);
}

} // namespace

BENCHMARK(BM_IdleDesktopProgram)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleConnectedDevice)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
