#pragma once

#include <cstdint>

// Result of every device operation. A closed set: when a value is added, its
// text and status code (EndDevice::getResultStr, deviceResultToStatusCode)
// change with it.
enum DeviceResult : int32_t {
    DEVICE_RESULT_OK = 0,
    DEVICE_RESULT_NOT_SUPPORTED = -1,
    DEVICE_RESULT_ERROR_INVALID_LOGIN = -2,
    DEVICE_RESULT_ERROR_TIMEOUT = -3,
    DEVICE_RESULT_ERROR = -4,
    DEVICE_RESULT_DEVICE_LOST = -5,
    DEVICE_RESULT_NOT_IMPLEMENTED = -6,
    DEVICE_RESULT_NOT_VALID_DATA = -7,
};
