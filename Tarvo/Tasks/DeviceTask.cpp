/*
 * Bookkeeping for one device exchange, plus a scope guard that brackets each run of it. A
 * DeviceTask holds the result, the done flag, the time-out and a timer read from the device's
 * clock. Derived tasks report through setTaskDone and updateProgress. A TaskScope is built at the
 * start of runTask: it takes the device's exchange lock and calls startTask, which resets the
 * result to NOT_DONE and reports progress 0. Its destructor logs the result and calls endTask.
 */
#include "Tarvo/Tasks/DeviceTask.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"

namespace Task {

namespace {

// Pairs a result code with its printable name for the lookup in taskResultStr.
struct TaskResultName {
    TaskResult result;
    const char* text;
};

constexpr TaskResultName kTaskResultNames[] = {
    {TASK_RESULT_OK, "TASK_RESULT_OK"},
    {TASK_RESULT_ERROR, "TASK_RESULT_ERROR"},
    {TASK_RESULT_ERROR_TIMEOUT, "TASK_RESULT_ERROR_TIMEOUT"},
    {TASK_RESULT_PORT_DISCONNECTED, "TASK_RESULT_PORT_DISCONNECTED"},
    {TASK_RESULT_PROTOCOL_ERROR, "TASK_RESULT_PROTOCOL_ERROR"},
    {TASK_RESULT_NOT_DONE, "TASK_RESULT_NOT_DONE"},
    {TASK_RESULT_NOT_SUPPORTED, "TASK_RESULT_NOT_SUPPORTED"},
    {TASK_RESULT_PORT_ERROR, "TASK_RESULT_PORT_ERROR"},
    {TASK_RESULT_NOT_IMPLEMENTED, "TASK_RESULT_NOT_IMPLEMENTED"},
};

} // namespace

// The timer starts at construction, so a task that never calls restartTimer measures its time-out
// from the moment it was made.
DeviceTask::DeviceTask(EndDevice* device) : mpDevice(device) { mTimerStart = now(); }

DeviceTask::~DeviceTask() = default;

uint64_t DeviceTask::now() const {
    // Without a device the steady millisecond clock is read, so timers still work for a task whose
    // device pointer is null.
    return mpDevice ? mpDevice->nowMilliseconds() : EndDevice::steadyMilliseconds();
}

void DeviceTask::startTask() {
    if (!mpDevice)
        throw Tarvo::AssertException("Assertion failed: 'mpDevice'");
    // Resetting the done flag and result lets the same object run again; any progress callback
    // sees 0.
    mDone = false;
    mResult = TASK_RESULT_NOT_DONE;
    updateProgress(0.0f);
}

void DeviceTask::endTask() {
    // NOT_DONE also counts as a failure here, for example a run that returned before any
    // setTaskDone.
    if (mResult != TASK_RESULT_OK) {
        TLOG_DEBUG("Task '%s' failed with code: %d (%s)", getName().c_str(), int(mResult),
                   taskResultStr(mResult));
    }
}

TaskResult DeviceTask::runTask() { return TASK_RESULT_NOT_IMPLEMENTED; }

std::string DeviceTask::getName() const { return "DeviceTask"; }

void DeviceTask::setTaskDone(TaskResult result) {
    mDone = true;
    mResult = result;
    // Progress 1 is reported only on success; after a failure the callback keeps the last fraction
    // it was given.
    if (result == TASK_RESULT_OK)
        updateProgress(1.0f);
}

void DeviceTask::updateProgress(float fraction) {
    if (mpProgressCB)
        mpProgressCB(mpProgressUser, this, fraction);
}

uint64_t DeviceTask::getTimeoutTimer() const {
    const uint64_t current = now();
    // A clock reading earlier than the start gives 0 instead of wrapping: start 1000 and now 990
    // gives 0, not about 2^64.
    return current > mTimerStart ? current - mTimerStart : 0;
}

// With the default time-out of 0 this is true at once.
bool DeviceTask::timeoutExpired() const { return getTimeoutTimer() >= mTimeout; }

const char* DeviceTask::taskResultStr(TaskResult result) {
    // Linear search over the nine table rows; any other code gives "UNKNOWN".
    for (const auto& row : kTaskResultNames)
        if (row.result == result)
            return row.text;
    return "UNKNOWN";
}

TaskScope::TaskScope(DeviceTask& task) : m_task(task) {
    // The lock lives in m_exchange until the destructor, so it covers the whole run. A task
    // without a device takes no lock, and startTask then throws; the constructor does not finish,
    // so endTask does not run.
    if (EndDevice* device = task.getDevice())
        m_exchange = device->lockExchange();
    TLOG_TRACE("Task '%s' starting", m_task.getName().c_str());
    m_task.startTask();
}

TaskScope::~TaskScope() {
    TLOG_TRACE("Task '%s' returning with status %d (%s)", m_task.getName().c_str(),
               int(m_task.getResult()), DeviceTask::taskResultStr(m_task.getResult()));
    // endTask is virtual, and an override may throw.
    try {
        m_task.endTask();
    } catch (...) {
        // A scope closes during unwinding too; a second exception would end
        // the process.
        TLOG_ERROR("Task '%s': exception while ending", m_task.getName().c_str());
    }
}

} // namespace Task
