// The dive computer simulator program (tools/dive_simulator) as a manual
// session stops it: "kill N" unplugs the simulated computer, whichever of
// its threads the signal reaches. The program ends on its own with status 0
// and the line's far end reads the hang-up.

#include "support/ChildProgram.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tests_Dive_test_dive_simulator_tool {
namespace {

// Whether the thread has SIGTERM blocked, from its "SigBlk:" mask.
bool blocksTerm(pid_t pid, pid_t tid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    }
    return false;
}

// The program's threads other than its main thread that a signal sent to
// the process may reach: the kernel never hands it to a thread that blocks
// it (a runtime's own service threads, under a sanitizer, block them all).
std::vector<pid_t> otherThreads(pid_t pid)
{
    std::vector<pid_t> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const pid_t tid = pid_t(std::stol(entry.path().filename().string()));
        if (tid != pid && !blocksTerm(pid, tid))
            threads.push_back(tid);
    }
    return threads;
}

TEST(DiveSimulatorProgram, TermClosesTheLineAndEndsTheProgram)
{
    // The kernel hands a signal sent to the process to its main thread when
    // it can, so any other thread that could take one is sent it directly:
    // "kill N" may reach any of them.
    for (const bool toAnotherThread : {false, true})
    for (const char* protocol : {"csp", "ruz"}) {
        SCOPED_TRACE(std::string(protocol) + (toAnotherThread ? ", to another thread" : ", to the process"));
        TestSupport::ChildProgram::Start start;
        start.program = DIVE_SIMULATOR_PROGRAM;
        start.args = {"dive_simulator", protocol};
        start.directory = "/";
        // Standard input stays open: only the signal may end it.
        start.asTerminal = true;
        TestSupport::ChildProgram program(start);
        ASSERT_GT(program.pid(), 0);
        ASSERT_TRUE(program.waitFor("\n")) << program.output();
        const std::string slave = program.output().substr(0, program.output().find('\n'));
        ASSERT_EQ(slave.rfind("/dev/", 0), 0u) << slave;
        const int line = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(line, 0) << slave;

        const std::vector<pid_t> threads = otherThreads(program.pid());
        if (toAnotherThread && !threads.empty()) {
            ASSERT_EQ(::syscall(SYS_tgkill, program.pid(), threads.front(), SIGTERM), 0);
        } else {
            // With every other thread blocking the signal, the process is
            // the only way in.
            program.signal(SIGTERM);
        }
        // A bound for a loaded machine, not a measure of "at once": the
        // fault was a program that never ended.
        const auto status = program.wait(std::chrono::seconds(30));
        ASSERT_TRUE(status.has_value()) << "still running after SIGTERM; output: " << program.output();
        EXPECT_EQ(*status, 0) << program.output();
        EXPECT_NE(program.output().find("requests received"), std::string::npos) << program.output();

        pollfd p{line, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 1);
        EXPECT_NE(p.revents & POLLHUP, 0) << "the line is still open";
        ::close(line);
    }
}

} // namespace
} // namespace tests_Dive_test_dive_simulator_tool
