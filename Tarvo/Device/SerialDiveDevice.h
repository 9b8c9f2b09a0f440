#pragma once

#include "Tarvo/Device/EndDevice.h"

#include <cstdint>

// Shared by the serial dive computers (CSP, RUZ): runs a read task and, when
// it succeeds, copies what it read into `destination` (at most `length`
// bytes); the task's result as a device result.
template <typename ReadTask>
DeviceResult runReadTask(ReadTask& task, uint8_t* destination, uint32_t length)
{
    const Task::TaskResult result = task.runTask();
    if (result == Task::TASK_RESULT_OK)
        task.getData(destination, length);
    return EndDevice::taskResultToDeviceResult(result);
}
