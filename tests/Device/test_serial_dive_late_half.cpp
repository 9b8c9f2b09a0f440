// A late half answer on the serial dive lines: the device's answer is cut
// short and comes only after the host has timed out and asked again, and the
// whole answer to the repeat follows it. Read as one frame, a half of even
// length and the first half of the whole answer add up under the frame's
// XOR check, so the check cannot tell; the task must still take the device's
// own answer and never the two halves joined.

#include "DiveTestRig.h"

#include "Tarvo/Tasks/CspTasks.h"
#include "Tarvo/Tasks/RuzTasks.h"

#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <thread>
#include <vector>

namespace tests_Device_test_serial_dive_late_half {
using namespace DiveTest;
using Strike = DiveSimulator::Strike;

namespace {

constexpr uint32_t kAddress = 0x100;
// Past every time-out of the CSP and RUZ tasks.
constexpr uint64_t kPastTimeOutMs = 5000;

// Memory without a pattern, so that only the halves' own arrangement makes
// a joined frame add up.
DiveSimulator::Script irregularMemory()
{
    DiveSimulator::Script script;
    uint32_t state = 12345;
    for (uint8_t& byte : script.eeprom) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return script;
}

// Runs the task `make` gives on the rig's manual clock. Its first answer is
// cut to its first half and held back; the clock moves past the time-out,
// so the task asks again (or, with no try left, ends, and a second task of
// the same kind asks instead); then the device lets go: the half, then the
// whole answer to the second request. From there device time moves only
// while the line carries nothing, so no answer on its way is taken for
// silence. The result of the task that asked last.
template <class Rig, class T>
Task::TaskResult runWithALateHalf(Rig& rig, std::vector<std::unique_ptr<T>>& tasks,
                                  const std::function<std::unique_ptr<T>()>& make)
{
    DiveSimulator::Faults faults;
    faults.holdReplies = true;
    rig.sim.setFaults(faults);
    rig.sim.strikeAt(1, Strike::Short);
    std::future<Task::TaskResult> result;
    const auto start = [&] {
        tasks.push_back(make());
        T* task = tasks.back().get();
        result = std::async(std::launch::async, [task] { return task->runTask(); });
    };

    start();
    bool inStep = rig.sim.waitForRequests(1, 10000);
    inStep = inStep && rig.clock->waitForReads(rig.clock->reads(), 2);
    const uint64_t reads = rig.clock->reads();
    rig.clock->advance(kPastTimeOutMs);
    // The task has seen the time-out once it read the clock three times
    // more, or ended.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rig.clock->reads() < reads + 3 &&
           result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > limit) {
            inStep = false;
            break;
        }
    }
    if (result.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
        EXPECT_EQ(Task::TASK_RESULT_ERROR_TIMEOUT, result.get());
        start();
        inStep = inStep && rig.clock->waitForReads(rig.clock->reads(), 3);
    }
    EXPECT_TRUE(inStep) << "the request was not made again after its time-out";
    faults.holdReplies = false;
    rig.sim.setFaults(faults);

    // A read with no try left ends on the time-out its dropped answer
    // costs; the next one must find the line as it should be.
    const auto ending = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
        if (result.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
            if (tasks.size() >= 3)
                break;
            const Task::TaskResult got = result.get();
            if (got != Task::TASK_RESULT_ERROR_TIMEOUT) {
                result = std::async(std::launch::deferred, [got] { return got; });
                break;
            }
            start();
            continue;
        }
        if (std::chrono::steady_clock::now() > ending) {
            ADD_FAILURE() << "the task still waits";
            // Time-outs from here on end it.
            while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
                rig.clock->advance(kPastTimeOutMs);
            break;
        }
        uint64_t first = 0;
        uint64_t second = 0;
        if (!rig.sim.lineQuiet(first))
            continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (rig.sim.lineQuiet(second) && first == second) {
            const uint64_t since = rig.clock->reads();
            rig.clock->advance(250);
            while (rig.clock->reads() < since + 3 &&
                   result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            }
        }
    }
    EXPECT_TRUE(rig.sim.strikeApplied());
    EXPECT_GE(rig.sim.requestCount(), 2u);
    return result.get();
}

Bytes memoryAt(const DiveSimulator& sim, uint32_t length)
{
    const Bytes memory = sim.eeprom();
    return Bytes(memory.begin() + kAddress, memory.begin() + kAddress + length);
}

} // namespace

TEST(SerialDiveLateHalf, AHalfAnswerRunIntoTheWholeOneIsNeverTaken)
{
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        // [15][0][4][model][version x3][check]: joined, the half reads as
        // model 28 with version 15.0.4.
        {"CSP identity query, 8-byte answer",
         [] {
             DiveSimulator::Script script;
             script.modelCode = 30;
             CspRig rig(script, FastClock::kManual);
             std::vector<std::unique_ptr<Task::CSP::QueryDevice>> tasks;
             const Task::TaskResult result = runWithALateHalf<CspRig, Task::CSP::QueryDevice>(rig, tasks, [&] {
                           return std::make_unique<Task::CSP::QueryDevice>(rig.device.get());
                       });
             ASSERT_EQ(Task::TASK_RESULT_OK, result);
             EXPECT_EQ("FennetBrisa", tasks.back()->getDeviceInfo().getName());
             EXPECT_EQ("1.2.3", tasks.back()->getDeviceInfo().softwareVersion.toString());
         }},
        {"CSP memory read, 32-byte answer",
         [] {
             CspRig rig(irregularMemory(), FastClock::kManual);
             std::vector<std::unique_ptr<Task::CSP::ReadEeprom>> tasks;
             const Task::TaskResult result = runWithALateHalf<CspRig, Task::CSP::ReadEeprom>(rig, tasks, [&] {
                           return std::make_unique<Task::CSP::ReadEeprom>(kAddress, 25, rig.device.get());
                       });
             ASSERT_EQ(Task::TASK_RESULT_OK, result);
             Bytes got(25);
             tasks.back()->getData(got.data(), 25);
             EXPECT_EQ(memoryAt(rig.sim, 25), got);
         }},
        // A RUZ read has no try left after its time-out: the half meets the
        // next read.
        {"RUZ memory read, 32-byte answer",
         [] {
             RuzRig rig(irregularMemory(), FastClock::kManual);
             std::vector<std::unique_ptr<Task::RUZ::ReadEeprom>> tasks;
             const Task::TaskResult result = runWithALateHalf<RuzRig, Task::RUZ::ReadEeprom>(rig, tasks, [&] {
                           return std::make_unique<Task::RUZ::ReadEeprom>(kAddress, 27, rig.device.get());
                       });
             ASSERT_EQ(Task::TASK_RESULT_OK, result);
             Bytes got(27);
             tasks.back()->getData(got.data(), 27);
             EXPECT_EQ(memoryAt(rig.sim, 27), got);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}
} // namespace tests_Device_test_serial_dive_late_half

