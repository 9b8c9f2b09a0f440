// The task framework: run bookkeeping, progress, time-out timer, scope.
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Tasks/DeviceTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tests_Device_test_device_task {
namespace {

// Minimal concrete EndDevice built on an empty protocol host pointer. Tasks get a device to lock
// and a clock to read without any link, and every identity call answers with a fixed value.
class BareDevice : public EndDevice {
public:
    BareDevice() : EndDevice(std::shared_ptr<Vuduzudad::ProtocolHost>()) {}
    bool queryDevice() override { return true; }
    std::string getName() override { return "Bare"; }
    std::string getSerialNumber() override { return "1"; }
    std::string getClassName() override { return "BareDevice"; }
    std::string getDeviceFamily() override { return "Test"; }
};

// Finishes with the result it was given; optionally throws mid-run.
class ScriptedTask : public Task::DeviceTask {
public:
    // throwInRun makes runTask throw after the scope is open, which the scope test uses to check
    // the clean-up during unwinding.
    ScriptedTask(EndDevice* device, Task::TaskResult result, bool throwInRun = false)
        : DeviceTask(device), m_outcome(result), m_throw(throwInRun) {}
    Task::TaskResult runTask() override {
        // The scope is built before anything else, so the start log, the progress calls and the
        // device lock cover the whole run, including the throw below.
        Task::TaskScope scope(*this);
        if (m_throw)
            throw std::runtime_error("broken reply");
        setTaskDone(m_outcome);
        // mResult was filled by setTaskDone, so the value returned is what the base class
        // recorded.
        return mResult;
    }
    std::string getName() const override { return "Scripted"; }
    // Writes the protected time-out directly so the timer test can choose its own period.
    void setTimeout(uint32_t ms) { mTimeout = ms; }
    void restart() { restartTimer(); }

private:
    Task::TaskResult m_outcome;
    bool m_throw;
};

std::mutex g_linesLock;
std::vector<std::string> g_lines;

// Log callback that appends each line under g_linesLock. LogCapture::contains reads the same
// vector under the same lock.
bool captureLine(LogLevel, const char* line) {
    std::lock_guard<std::mutex> guard(g_linesLock);
    g_lines.push_back(line);
    return false;
}

class LogCapture {
public:
    // Clears earlier lines, remembers the current level and raises it to LOG_TRACE so the task's
    // trace lines reach captureLine. The destructor restores the level and removes the callback,
    // so a capture covers only its own scope.
    LogCapture() {
        g_lines.clear();
        m_level = Tarvo::getDebugLevel();
        Tarvo::setDebugLevel(LOG_TRACE);
        Tarvo::setDebugLogCallback(captureLine);
    }
    ~LogCapture() {
        Tarvo::setDebugLogCallback(nullptr);
        Tarvo::setDebugLevel(m_level);
    }
    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> guard(g_linesLock);
        for (const auto& line : g_lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    int m_level;
};

struct ProgressLog {
    std::vector<float> values;
    // Static so it fits the task's plain function pointer. The ProgressLog comes back through the
    // user pointer and must outlive the run.
    static void record(void* user, Task::DeviceTask*, float fraction) {
        static_cast<ProgressLog*>(user)->values.push_back(fraction);
    }
};

TEST(DeviceTask, SuccessReportsProgressZeroThenOneAndTracesTheRun) {
    LogCapture log;
    BareDevice device;
    ScriptedTask task(&device, Task::TASK_RESULT_OK);
    ProgressLog progress;
    task.mpProgressCB = &ProgressLog::record;
    task.mpProgressUser = &progress;
    // A task that has not run yet reports NOT_DONE.
    EXPECT_EQ(task.getResult(), Task::TASK_RESULT_NOT_DONE);
    EXPECT_EQ(task.runTask(), Task::TASK_RESULT_OK);
    EXPECT_TRUE(task.isDone());
    // Success gives exactly two progress calls: 0 at the start and 1 at the end.
    EXPECT_EQ(progress.values, (std::vector<float>{0.0f, 1.0f}));
    EXPECT_TRUE(log.contains("Task 'Scripted' starting"));
    EXPECT_TRUE(log.contains("Task 'Scripted' returning with status 0 (TASK_RESULT_OK)"));
    EXPECT_FALSE(log.contains("failed with code"));
}

TEST(DeviceTask, FailureReportsOnlyProgressZeroAndLogsTheFailure) {
    LogCapture log;
    BareDevice device;
    ScriptedTask task(&device, Task::TASK_RESULT_ERROR_TIMEOUT);
    ProgressLog progress;
    task.mpProgressCB = &ProgressLog::record;
    task.mpProgressUser = &progress;
    EXPECT_EQ(task.runTask(), Task::TASK_RESULT_ERROR_TIMEOUT);
    // A failed run reports only the starting 0, never 1.
    EXPECT_EQ(progress.values, (std::vector<float>{0.0f}));
    EXPECT_TRUE(log.contains("Task 'Scripted' failed with code: -2 (TASK_RESULT_ERROR_TIMEOUT)"));
}

TEST(DeviceTask, ScopeClosesAndReleasesTheDeviceWhenTheRunThrows) {
    LogCapture log;
    BareDevice device;
    ScriptedTask task(&device, Task::TASK_RESULT_OK, /*throwInRun=*/true);
    EXPECT_THROW(task.runTask(), std::runtime_error);
    // The scope closes during unwinding while the result is still NOT_DONE (-5).
    EXPECT_TRUE(log.contains("Task 'Scripted' returning with status -5 (TASK_RESULT_NOT_DONE)"));
    bool free = false;
    // The lock is tried from a second thread, so the answer does not depend on whether the
    // holder's own thread could take it again. owns_lock is true only if the scope gave the device
    // up.
    std::thread([&] { free = device.tryLockExchange().owns_lock(); }).join();
    EXPECT_TRUE(free);
}

TEST(DeviceTask, WithoutDeviceStartThrowsAssert) {
    // A task with no device must stop at start with an assertion exception.
    ScriptedTask task(nullptr, Task::TASK_RESULT_OK);
    EXPECT_THROW(task.runTask(), Tarvo::AssertException);
}

TEST(DeviceTask, BaseRunIsNotImplemented) {
    BareDevice device;
    Task::DeviceTask task(&device);
    // The base class has no run of its own. Its defaults are the name DeviceTask and five tries.
    EXPECT_EQ(task.runTask(), Task::TASK_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(task.getName(), "DeviceTask");
    EXPECT_EQ(task.getMaxTries(), 5);
    EXPECT_EQ(task.getTriesLeft(), 5);
}

TEST(DeviceTask, TimerRunsOnTheDevicesMonotonicClock) {
    BareDevice device;
    std::atomic<uint64_t> now{1000};
    // Device time is the atomic value, so the test moves the clock by storing to now.
    device.setClock([&] { return now.load(); });
    ScriptedTask task(&device, Task::TASK_RESULT_OK);
    // A time-out of 0 has expired at once.
    EXPECT_TRUE(task.timeoutExpired());

    task.setTimeout(5000);
    // restart takes now=1000 as the start. At 5999 the elapsed time is 4999, below the 5000 ms
    // time-out. At 6000 it reaches 5000 and counts as expired.
    task.restart();
    now = 5999;
    EXPECT_EQ(task.getTimeoutTimer(), 4999u);
    EXPECT_FALSE(task.timeoutExpired());
    now = 6000;
    EXPECT_TRUE(task.timeoutExpired());
    // A clock that reads earlier than the start is no elapsed time.
    now = 10;
    EXPECT_EQ(task.getTimeoutTimer(), 0u);
}

TEST(DeviceTask, RunHoldsTheDeviceExchangeLock) {
    BareDevice device;
    class Probe : public Task::DeviceTask {
    public:
        explicit Probe(EndDevice* d) : DeviceTask(d) {}
        bool otherThreadGotLock = true;
        Task::TaskResult runTask() override {
            Task::TaskScope scope(*this);
            // Tried while the scope is still open. The thread is joined before setTaskDone, so the
            // answer is taken while the run holds the lock.
            std::thread([&] { otherThreadGotLock = mpDevice->tryLockExchange().owns_lock(); })
                .join();
            setTaskDone(Task::TASK_RESULT_OK);
            return mResult;
        }
    } probe(&device);
    probe.runTask();
    // otherThreadGotLock starts true, so the check also fails if the probe never set it.
    EXPECT_FALSE(probe.otherThreadGotLock);
}

} // namespace
} // namespace tests_Device_test_device_task
