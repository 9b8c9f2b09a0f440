#pragma once

#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/Tasks/TaskResult.h"

#include <cstdint>
#include <string>

namespace Task {

// One exchange with a device (a request and its answer, or a short series of
// them), created on the stack by a device operation, run synchronously on the
// calling thread with runTask and destroyed. The task families (DIZ, CSP,
// RUZ) build on this bookkeeping: result, done flag, time-out and timer,
// tries, progress.
//
// Times are monotonic milliseconds read from the device's clock
// (EndDevice::nowMilliseconds), never the wall clock: a time-out measured in
// whole wall-clock seconds can expire at once and provoke duplicate requests.
class DeviceTask {
public:
    static constexpr int32_t kMaxTries = 5;

    explicit DeviceTask(EndDevice* device);
    virtual ~DeviceTask();

    DeviceTask(const DeviceTask&) = delete;
    DeviceTask& operator=(const DeviceTask&) = delete;

    // Prepare a run. Throws Tarvo::AssertException without a device.
    virtual void startTask();
    // Finish a run; logs a failure at DEBUG.
    virtual void endTask();
    // Perform the exchange; the base has none.
    virtual TaskResult runTask();
    virtual std::string getName() const;

    void setTaskDone(TaskResult result);
    void updateProgress(float fraction);
    // True when at least the time-out has passed since the timer start.
    bool timeoutExpired() const;
    // Milliseconds since the timer start.
    uint64_t getTimeoutTimer() const;

    // "TASK_RESULT_..." or "UNKNOWN".
    static const char* taskResultStr(TaskResult result);

    bool isDone() const { return mDone; }
    TaskResult getResult() const { return mResult; }
    uint32_t getTimeout() const { return mTimeout; }
    int32_t getTriesLeft() const { return mTriesLeft; }
    int32_t getMaxTries() const { return mMaxTries; }
    EndDevice* getDevice() const { return mpDevice; }

    // Set by the device operation before runTask when it reports progress.
    ProgressCallback mpProgressCB = nullptr;
    void* mpProgressUser = nullptr;

protected:
    uint64_t now() const;
    // Timer start := now.
    void restartTimer() { mTimerStart = now(); }

    uint32_t mTimeout = 0;
    bool mDone = false;
    TaskResult mResult = TASK_RESULT_NOT_DONE;
    uint64_t mTimerStart = 0;
    int32_t mMaxTries = kMaxTries;
    int32_t mTriesLeft = kMaxTries;
    EndDevice* mpDevice;
};

// Brackets one run of a task: takes the device's exchange lock, logs the
// start and starts the task; on the way out, by any path, logs the result and
// ends the task.
class TaskScope {
public:
    explicit TaskScope(DeviceTask& task);
    ~TaskScope();

    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

private:
    DeviceTask& m_task;
    EndDevice::ExchangeLock m_exchange;
};

} // namespace Task
