// The time each task waits for a reply before it sends again, pinned on a
// manual clock: a silent device gets no second request one millisecond
// before the time-out and gets it at the time-out.

#include "DiveTestRig.h"
#include "DizTaskFixture.h"

#include "Tarvo/Tasks/CspTasks.h"
#include "Tarvo/Tasks/DizCommandTasks.h"

#include <functional>
#include <future>

namespace tests_Device_test_task_timeouts {
namespace {

using DeviceTests::DizTaskTest;
using TestSupport::DizSimulator;

// Waits for what another thread brings about; false after 10 s.
template <typename Condition>
bool eventually(Condition condition)
{
    // The deadline is fixed once, and the condition is polled every millisecond, so the wait ends
    // as soon as the other thread's change shows or after 10 s.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One task per row: `id` is the message id its requests are recorded under, and `timeoutMs` the
// wait expected before it sends again.
struct DizCase {
    const char* name;
    uint8_t id;
    uint64_t timeoutMs;
    std::function<Task::TaskResult(EndDevice*)> run;
};

TEST_F(DizTaskTest, EachTaskWaitsItsOwnTimeOutBeforeSendingAgain)
{
    // Static, so the capture-less lambdas below can use them and they outlive the tasks run on
    // other threads.
    static const uint8_t pixels[4] = {};
    static const uint8_t firmware[16] = {};
    const DizCase cases[] = {
        {"plain command", DIZ_MSG_ID_SYSTEM, 5000,
         [](EndDevice* d) { return Task::DIZ::SystemReset(d).runTask(); }},
        {"external flash erase", DIZ_MSG_ID_EXT_FLASH, 60000,
         [](EndDevice* d) { return Task::DIZ::EraseExtFlash(0, 4096, d).runTask(); }},
        {"firmware data", DIZ_MSG_ID_FIRMWARE, 120000,
         [](EndDevice* d) { return Task::DIZ::FirmwareUploadData(firmware, sizeof firmware, d).runTask(); }},
        {"display row", DIZ_MSG_ID_DEBUG, 2000,
         [](EndDevice* d) { return Task::DIZ::WriteDisplay(pixels, 0, 0, 4, 1, d).runTask(); }},
    };
    // One silent fault for every case, on the manual clock, so time moves only when the test
    // advances it.
    DizSimulator::Fault silent;
    silent.silent = true;
    sim->addFault(silent);
    useManualClock();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so `requestsOf` counts only this task's frames.
        sim->clearRecording();
        auto result = std::async(std::launch::async, [&] { return c.run(device.get()); });
        // Both the first request and the task's wait must be seen before advancing; otherwise the
        // advance could land before the task has started its timer.
        ASSERT_TRUE(waitUntil([&] { return requestsOf(c.id).size() == 1; }) && waitForTaskToWait());
        // For the display row: 1999 ms brings no second request, and the last 1 ms (2000 in all)
        // brings it.
        advanceClock(c.timeoutMs - 1);
        ASSERT_TRUE(waitForTaskToWait());
        EXPECT_EQ(requestsOf(c.id).size(), 1u);
        advanceClock(1);
        EXPECT_TRUE(waitUntil([&] { return requestsOf(c.id).size() == 2; }));
        // After the repeat, each step jumps past any time-out until the task runs out of tries and
        // reports the time-out.
        while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            advanceClock(kPastAnyTimeout);
        EXPECT_EQ(result.get(), Task::TASK_RESULT_ERROR_TIMEOUT);
    }
}

// Device time for the dive-computer rig that stands still until the test
// moves it, with a count of the reads so the test knows the task has looked.
struct ManualClock {
    // Both fields are atomic because the task's thread reads the clock while the test thread moves
    // and inspects it.
    std::atomic<uint64_t> now{1000000};
    std::atomic<uint64_t> reads{0};
    uint64_t operator()()
    {
        ++reads;
        return now.load();
    }
    // The task read the clock twice more: it has compared since the last step.
    bool waitForLook()
    {
        const uint64_t seen = reads.load();
        return eventually([&] { return reads.load() >= seen + 2; });
    }
};

struct CspCase {
    const char* name;
    uint8_t id;
    uint64_t timeoutMs;
    std::function<Task::TaskResult(EndDevice*)> run;
};

TEST(CspTaskTimeOuts, EachTaskWaitsItsOwnTimeOutBeforeSendingAgain)
{
    using namespace DiveTest;
    static const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const CspCase cases[] = {
        {"identity query", 15, 1000, [](EndDevice* d) { return Task::CSP::QueryDevice(d).runTask(); }},
        {"command", 32, 1000, [](EndDevice* d) { return Task::CSP::ClearHistMaxDep(d).runTask(); }},
        {"memory read", 5, 2000, [](EndDevice* d) { return Task::CSP::ReadEeprom(0, 16, d).runTask(); }},
        {"memory write", 6, 3000, [](EndDevice* d) { return Task::CSP::WriteEeprom(0, bytes, 8, d).runTask(); }},
        {"mixture read", 48, 2000, [](EndDevice* d) { return Task::CSP::ReadOcMixtures(6, d).runTask(); }},
        {"mixture write", 49, 1000,
         [](EndDevice* d) { return Task::CSP::WriteOcMixtures(bytes, 5, d).runTask(); }},
        {"alarm read", 50, 2000, [](EndDevice* d) { return Task::CSP::ReadAlarms(0, 4, d).runTask(); }},
        {"alarm write", 51, 1000, [](EndDevice* d) { return Task::CSP::WriteAlarms(0, bytes, 4, d).runTask(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CspRig rig;
        DiveSimulator::Faults silent;
        silent.silent = true;
        rig.sim.setFaults(silent);
        // The shared pointer is captured by value, so the clock lives as long as the device holds
        // the function, whatever the destruction order.
        auto clock = std::make_shared<ManualClock>();
        rig.device->setClock([clock] { return (*clock)(); });
        auto sent = [&] { return rig.sim.requests(c.id).size(); };
        auto result = std::async(std::launch::async, [&] { return c.run(rig.device.get()); });
        // As in the DIZ test, the task must have read the clock twice since the first request
        // before time moves.
        ASSERT_TRUE(eventually([&] { return sent() == 1; }) && clock->waitForLook());
        // For the memory write, 2999 ms pass; once the task has looked twice more, it must still
        // have sent only once.
        clock->now += c.timeoutMs - 1;
        ASSERT_TRUE(clock->waitForLook());
        EXPECT_EQ(sent(), 1u);
        clock->now += 1;
        EXPECT_TRUE(eventually([&] { return sent() == 2; }));
        while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            clock->now += 600000;
        EXPECT_EQ(result.get(), Task::TASK_RESULT_ERROR_TIMEOUT);
    }
}

} // namespace
} // namespace tests_Device_test_task_timeouts
