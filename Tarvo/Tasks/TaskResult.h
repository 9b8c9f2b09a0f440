#pragma once

#include <cstdint>

namespace Task {

// Result of one exchange with a device. A closed set: when a value is added,
// its text (taskResultStr) and its translations in EndDevice
// (taskResultToDeviceResult, taskResultToStatusCode) change with it.
enum TaskResult : int32_t {
    TASK_RESULT_OK = 0,
    TASK_RESULT_ERROR = -1,
    TASK_RESULT_ERROR_TIMEOUT = -2,
    TASK_RESULT_PORT_DISCONNECTED = -3,
    TASK_RESULT_PROTOCOL_ERROR = -4,
    TASK_RESULT_NOT_DONE = -5,
    TASK_RESULT_NOT_SUPPORTED = -6,
    TASK_RESULT_PORT_ERROR = -7,
    TASK_RESULT_NOT_IMPLEMENTED = -8,
};

} // namespace Task
