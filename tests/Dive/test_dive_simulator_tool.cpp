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

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

// Keeps the line busy until it hangs up or `stop` is set: bytes written as
// fast as the far end takes them, whatever comes back read and dropped.
void keepBusy(int line, const std::atomic<bool>& stop)
{
    const std::vector<uint8_t> bytes(64, 0x55);
    std::vector<uint8_t> back(4096);
    while (!stop.load()) {
        pollfd p{line, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 10) < 0 || (p.revents & (POLLHUP | POLLERR)) != 0)
            return;
        if ((p.revents & POLLIN) != 0 && ::read(line, back.data(), back.size()) < 0 && errno != EAGAIN)
            return;
        if ((p.revents & POLLOUT) != 0 && ::write(line, bytes.data(), bytes.size()) < 0 && errno != EAGAIN)
            return;
    }
}

TEST(DiveSimulatorProgram, TermClosesTheLineAndEndsTheProgram)
{
    // The kernel hands a signal sent to the process to its main thread when
    // it can, so any other thread that could take one is sent it directly:
    // "kill N" may reach any of them. A line in use is closed as at once as
    // an idle one: a host in the middle of a read sees an unplug.
    struct Case {
        std::vector<std::string> args;
        // Kept busy: on a paced line the bytes written wait their turn, so
        // the line does not go quiet while the test writes.
        bool busy;
    };
    const Case cases[] = {
        {{"dive_simulator", "csp"}, false},
        {{"dive_simulator", "ruz"}, false},
        {{"dive_simulator", "--model", "NuvexTDevice", "--pace"}, true},
    };
    for (const bool toAnotherThread : {false, true})
    for (const Case& c : cases) {
        const bool busy = c.busy;
        SCOPED_TRACE(c.args[c.args.size() > 2 ? 2 : 1] + (toAnotherThread ? ", to another thread" : ", to the process"));
        TestSupport::ChildProgram::Start start;
        start.program = DIVE_SIMULATOR_PROGRAM;
        start.args = c.args;
        start.directory = "/";
        // Standard input stays open: only the signal may end it.
        start.asTerminal = true;
        TestSupport::ChildProgram program(start);
        ASSERT_GT(program.pid(), 0);
        ASSERT_TRUE(program.waitFor("\n")) << program.output();
        const std::string slave = program.output().substr(0, program.output().find('\n'));
        ASSERT_EQ(slave.rfind("/dev/", 0), 0u) << slave;
        const int line = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | (busy ? O_NONBLOCK : 0));
        ASSERT_GE(line, 0) << slave;
        std::atomic<bool> stopWriting{false};
        std::thread writer;
        if (busy)
            writer = std::thread(keepBusy, line, std::cref(stopWriting));

        const std::vector<pid_t> threads = otherThreads(program.pid());
        if (toAnotherThread && !threads.empty()) {
            ASSERT_EQ(::syscall(SYS_tgkill, program.pid(), threads.front(), SIGTERM), 0);
        } else {
            // With every other thread blocking the signal, the process is
            // the only way in.
            program.signal(SIGTERM);
        }
        // A bound for a loaded machine, not a measure of "at once": the
        // faults were a program that never ended, and one that served a
        // line that never went quiet up to its own limit of ten seconds.
        const auto status = program.wait(std::chrono::seconds(busy ? 5 : 30));
        stopWriting.store(true);
        if (writer.joinable())
            writer.join();
        ASSERT_TRUE(status.has_value()) << "still running after SIGTERM; output: " << program.output();
        EXPECT_EQ(*status, 0) << program.output();
        EXPECT_NE(program.output().find("requests received"), std::string::npos) << program.output();

        pollfd p{line, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 1);
        EXPECT_NE(p.revents & POLLHUP, 0) << "the line is still open";
        ::close(line);
    }
}

// Runs of different models are different devices: each model's second
// line names a serial no other model gives.
TEST(DiveSimulatorProgram, EachModelHasItsOwnSerial)
{
    std::set<std::string> serials;
    for (const char* key : {"UlvoDevice", "RimoXDevice", "SelvaXDevice", "NuvexTDevice", "Rimo", "Selva", "Nuvex",
                            "Nerith", "Kestrum3", "RUZDevice"}) {
        SCOPED_TRACE(key);
        TestSupport::ChildProgram::Start start;
        start.program = DIVE_SIMULATOR_PROGRAM;
        start.args = {"dive_simulator", "--model", key};
        start.directory = "/";
        start.asTerminal = true;
        TestSupport::ChildProgram program(start);
        ASSERT_GT(program.pid(), 0);
        ASSERT_TRUE(program.waitFor(" dives ")) << program.output();
        std::istringstream lines(program.output());
        std::string slave, word, name, serialWord, serial;
        std::getline(lines, slave);
        lines >> word >> name >> serialWord >> serial;
        EXPECT_EQ(word + " " + serialWord, "model serial") << program.output();
        EXPECT_TRUE(serials.insert(serial).second) << serial;
        program.signal(SIGTERM);
        EXPECT_TRUE(program.wait(std::chrono::seconds(30)).has_value());
    }
}

} // namespace
} // namespace tests_Dive_test_dive_simulator_tool
