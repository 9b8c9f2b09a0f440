// The device time the serial dive cases run on: a task left waiting for an
// answer that is not coming gets its time-out, however many the strike costs.
// An answer cut short and held back until the task's time has had every
// chance to jump and the task to ask again reaches the host only behind the
// repeat; its half then runs into the answer to the repeat and both are
// lost, which costs a second time-out the strike never counted.

#include "Device/DiveTestRig.h"
#include "JumpingClock.h"
#include "Tarvo/Tasks/CspTasks.h"
#include "Tarvo/Tasks/RuzTasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace tests_FaultMatrix_test_dive_clock {
namespace {

using DiveTest::DiveSimulator;
using Strike = DiveSimulator::Strike;
using DiveTest::Bytes;

// The case's clock on the rig's device, as the dive cases set it.
template <class Rig>
std::unique_ptr<FaultMatrix::JumpingClock> caseClock(Rig& rig)
{
    return std::make_unique<FaultMatrix::JumpingClock>(
        *rig.device, [sim = &rig.sim](uint64_t& stamp) { return sim->lineQuiet(stamp); });
}

bool waitUntil(const std::function<bool()>& done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A memory read whose first answer is cut short and held back while the
// task reads its clock fifty times (a task whose time jumped has asked
// again by then, or, with no try left, ended and left the line to the next
// read), then let go. Every read ends, and the last one returns the memory
// as it is.
template <class Rig, class Read>
void expectReadsEndAfterALateShortAnswer(Rig& rig, uint32_t length)
{
    constexpr uint32_t kAddress = 0x100;
    DiveSimulator::Faults faults;
    faults.holdReplies = true;
    rig.sim.setFaults(faults);
    rig.sim.strikeAt(1, Strike::Short);
    auto clock = caseClock(rig);
    const auto waitReads = [&] {
        const uint64_t since = clock->reads();
        return waitUntil([&] { return clock->reads() >= since + 50; });
    };
    std::vector<std::unique_ptr<Read>> tasks;
    std::vector<std::future<Task::TaskResult>> results;
    const auto start = [&] {
        tasks.push_back(std::make_unique<Read>(kAddress, length, rig.device.get()));
        Read* read = tasks.back().get();
        results.push_back(std::async(std::launch::async, [read] { return read->runTask(); }));
    };
    const auto ended = [&](std::size_t i) {
        return results[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };

    start();
    bool inStep = rig.sim.waitForRequests(1, 10000);
    const uint64_t before = clock->reads();
    inStep = inStep && waitUntil([&] { return ended(0) || clock->reads() >= before + 50; });
    if (ended(0)) {
        start();
        inStep = inStep && waitReads();
    }
    EXPECT_TRUE(inStep) << "the read did not wait for its answer";
    faults.holdReplies = false;
    rig.sim.setFaults(faults);

    for (std::size_t i = 0; i < results.size(); ++i)
        if (results[i].wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            ADD_FAILURE() << "read " << i + 1 << " still waits for an answer that is not coming";
    // A read with no try left for a repeat ends on the time-out; the next
    // read finds the line as it should be.
    if (results.size() == 1 && ended(0) && results[0].get() != Task::TASK_RESULT_OK) {
        start();
        if (results[1].wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            ADD_FAILURE() << "the read after the faulted one did not end";
    }
    // From here on time runs: a task out of step ends on its own time-outs.
    clock.reset();
    if (results.size() > 1 || results[0].valid()) {
        EXPECT_EQ(Task::TASK_RESULT_OK, results.back().get());
    }
    Bytes got(length);
    tasks.back()->getData(got.data(), length);
    const Bytes memory = rig.sim.eeprom();
    EXPECT_EQ(Bytes(memory.begin() + kAddress, memory.begin() + kAddress + length), got);
    EXPECT_TRUE(rig.sim.strikeApplied());
}

// Memory without a pattern: a half answer run into a whole one is then
// caught by the frame's check (a regular fill can make it add up).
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

TEST(DiveCaseClock, ALateShortAnswerCostsNoEndlessWait)
{
    {
        SCOPED_TRACE("CSP memory read");
        DiveTest::CspRig rig(irregularMemory());
        expectReadsEndAfterALateShortAnswer<DiveTest::CspRig, Task::CSP::ReadEeprom>(rig, 300);
    }
    {
        // No try left after a time-out: the half answer meets the next read.
        // An answer of an even length cut in half and run into itself adds
        // up whatever it carries (the frame's check cannot tell): the
        // length makes the answer's length odd.
        SCOPED_TRACE("RUZ memory read");
        DiveTest::RuzRig rig(irregularMemory());
        expectReadsEndAfterALateShortAnswer<DiveTest::RuzRig, Task::RUZ::ReadEeprom>(rig, 26);
    }
}

// A clock that jumps for a quiet line never cuts an answer short: an answer
// held back (a loaded machine's late one) keeps the task waiting however
// often it reads its clock, and is taken once it comes.
TEST(DiveCaseClock, AnAnswerHeldBackIsNotTakenForSilence)
{
    DiveSimulator::Script script;
    script.modelCode = 30;
    DiveTest::CspRig rig(script);
    DiveSimulator::Faults faults;
    faults.holdReplies = true;
    rig.sim.setFaults(faults);
    auto clock = caseClock(rig);
    Task::CSP::QueryDevice query(rig.device.get());
    auto result = std::async(std::launch::async, [&] { return query.runTask(); });

    const bool asked = rig.sim.waitForRequests(1, 10000);
    const uint64_t reads = clock->reads();
    EXPECT_TRUE(asked && waitUntil([&] { return clock->reads() >= reads + 50; }));
    faults.holdReplies = false;
    rig.sim.setFaults(faults);
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        ADD_FAILURE() << "the held answer did not end the task";
    clock.reset();
    EXPECT_EQ(Task::TASK_RESULT_OK, result.get());
    EXPECT_EQ("FennetBrisa", query.getDeviceInfo().getName());
    EXPECT_EQ(1u, rig.sim.requestCount());
}

} // namespace
} // namespace tests_FaultMatrix_test_dive_clock
