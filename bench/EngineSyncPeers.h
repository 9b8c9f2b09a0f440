#pragma once

// The peers of the benchmarks that time or weigh a whole device sync in an
// engine program of its own (tarvo_bench_engine_sync): the simulated Mirel
// device and the stand-in web service, each in a child process, and the
// engine program started afresh beside them, so that what it measures is the
// engine's alone and not what a forked copy of the benchmark already held.

#include "support/MirelSyncRig.h"
#include "Tarvo/Common/Logging.h"

#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace EngineSyncBench {

using namespace MirelFullSyncTest;

// The binary areas the simulated device offers beside its log book.
inline const std::vector<TestSupport::MirelFamilyScript::Area>& deviceAreas()
{
    static const std::vector<TestSupport::MirelFamilyScript::Area> areas = {
        {"Waypoints", 200000, 16384},
        {"GpsSGEE", 300000, 70 * 1024},
    };
    return areas;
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

// What the engine program reports on its last line.
struct EngineReport {
    int result = -1;
    std::size_t uploaded = 0;
    long peakKb = -1;
    // The sync's own time, from its start to its return.
    double seconds = 0;
};

// The simulator with `exercises` new exercises and the stand-in web service,
// each in a child process that lives as long as this object.
class SyncPeers {
public:
    explicit SyncPeers(std::size_t exercises)
    {
        if (pipe(m_stay) != 0)
            return;
        m_simPid = child([exercises](int out) {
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
            mirel.setAreas(deviceAreas());
            static TestSupport::MirelLogBook book(mirel);
            book.addExercises(exercises, "2016-03-01T08:00:00", 20);
            put(out, sim.port());
        }, m_simPort);
        m_webPid = child([](int out) {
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
        }, m_webPort);
    }
    ~SyncPeers()
    {
        if (m_stay[1] >= 0)
            close(m_stay[1]);
        int status = 0;
        for (pid_t pid : {m_simPid, m_webPid})
            if (pid > 0)
                waitpid(pid, &status, 0);
        if (m_stay[0] >= 0)
            close(m_stay[0]);
    }
    SyncPeers(const SyncPeers&) = delete;
    SyncPeers& operator=(const SyncPeers&) = delete;

    bool ready() const { return m_simPort != 0 && m_webPort != 0; }

    // Runs the engine program against the peers, with `stored` logs of
    // another device in its library before the sync.
    EngineReport runEngine(std::size_t stored = 0) const
    {
        EngineReport report;
        int out[2];
        if (pipe(out) != 0)
            return report;
        const std::string program = engineProgram();
        const std::string args[] = {std::to_string(m_simPort), std::to_string(m_webPort),
                                    std::to_string(stored)};
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            for (int fd : {out[0], out[1], m_stay[0], m_stay[1]})
                close(fd);
            execl(program.c_str(), program.c_str(), args[0].c_str(), args[1].c_str(), args[2].c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char buffer[256];
        ssize_t n = 0;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0)
            line.append(buffer, std::size_t(n));
        close(out[0]);
        int status = 0;
        if (pid > 0)
            waitpid(pid, &status, 0);
        // The figures are its last line; the library's start-up may log to
        // the same output before.
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        const std::size_t lastLine = line.rfind('\n');
        if (lastLine != std::string::npos)
            line.erase(0, lastLine + 1);
        unsigned long count = 0;
        if (std::sscanf(line.c_str(), "%d %lu %ld %lf", &report.result, &count, &report.peakKb,
                        &report.seconds) == 4)
            report.uploaded = count;
        else
            report.result = -1;
        return report;
    }

private:
    // The engine's own program, beside this one.
    static std::string engineProgram()
    {
        std::error_code error;
        const fs::path self = fs::read_symlink("/proc/self/exe", error);
        return (self.parent_path() / "tarvo_bench_engine_sync").string();
    }

    // Runs `body` in a child process that lives until this object closes its
    // end of the stay pipe; the body reports its port on a pipe of its own.
    template <typename Body>
    pid_t child(Body body, uint16_t& port)
    {
        int report[2];
        if (pipe(report) != 0)
            return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            close(report[0]);
            close(m_stay[1]);
            body(report[1]);
            char byte;
            while (read(m_stay[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(report[1]);
        if (pid > 0 && !take(report[0], port))
            port = 0;
        close(report[0]);
        return pid;
    }

    int m_stay[2] = {-1, -1};
    pid_t m_simPid = -1;
    pid_t m_webPid = -1;
    uint16_t m_simPort = 0;
    uint16_t m_webPort = 0;
};

} // namespace EngineSyncBench
