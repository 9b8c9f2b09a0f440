// The result enums and every translation between them, walked as one table.
#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/Tasks/DeviceTask.h"

#include <gtest/gtest.h>

#include <string>

namespace tests_Device_test_results {
namespace {

// One task result: its raw value, the text taskResultStr must give, and the DeviceResult and
// HTTP-style status code it translates to.
struct TaskRow {
    int value;
    const char* text;
    DeviceResult deviceResult;
    int statusCode;
};

// Includes the values just outside the set on both sides.
const TaskRow kTaskRows[] = {
    {1, "UNKNOWN", DEVICE_RESULT_ERROR, 500},
    {0, "TASK_RESULT_OK", DEVICE_RESULT_OK, 200},
    {-1, "TASK_RESULT_ERROR", DEVICE_RESULT_ERROR, 500},
    {-2, "TASK_RESULT_ERROR_TIMEOUT", DEVICE_RESULT_ERROR_TIMEOUT, 408},
    {-3, "TASK_RESULT_PORT_DISCONNECTED", DEVICE_RESULT_DEVICE_LOST, 503},
    {-4, "TASK_RESULT_PROTOCOL_ERROR", DEVICE_RESULT_ERROR, 500},
    {-5, "TASK_RESULT_NOT_DONE", DEVICE_RESULT_ERROR, 500},
    {-6, "TASK_RESULT_NOT_SUPPORTED", DEVICE_RESULT_NOT_SUPPORTED, 501},
    {-7, "TASK_RESULT_PORT_ERROR", DEVICE_RESULT_DEVICE_LOST, 500},
    {-8, "TASK_RESULT_NOT_IMPLEMENTED", DEVICE_RESULT_NOT_IMPLEMENTED, 501},
    {-9, "UNKNOWN", DEVICE_RESULT_ERROR, 500},
    {5, "UNKNOWN", DEVICE_RESULT_ERROR, 500},
};

struct DeviceRow {
    int value;
    const char* text;
    int statusCode;
};

// Values 1 and -8 lie just outside the device set and read as "UNKNOWN" with 500.
const DeviceRow kDeviceRows[] = {
    {1, "UNKNOWN", 500},
    {0, "DEVICE_RESULT_OK", 200},
    {-1, "DEVICE_RESULT_NOT_SUPPORTED", 501},
    {-2, "DEVICE_RESULT_ERROR_INVALID_LOGIN", 401},
    {-3, "DEVICE_RESULT_ERROR_TIMEOUT", 408},
    {-4, "DEVICE_RESULT_ERROR", 500},
    {-5, "DEVICE_RESULT_DEVICE_LOST", 503},
    {-6, "DEVICE_RESULT_NOT_IMPLEMENTED", 501},
    {-7, "DEVICE_RESULT_NOT_VALID_DATA", 400},
    {-8, "UNKNOWN", 500},
};

TEST(ResultTables, TaskResultsTheirTextsAndTranslations) {
    for (const auto& row : kTaskRows) {
        // Several rows share the text "UNKNOWN", so the raw value labels which row failed.
        SCOPED_TRACE(row.value);
        const auto result = static_cast<Task::TaskResult>(row.value);
        EXPECT_STREQ(Task::DeviceTask::taskResultStr(result), row.text);
        // The status code is not taken from the device result: PORT_ERROR and PORT_DISCONNECTED
        // both give DEVICE_LOST, but 500 and 503 respectively.
        EXPECT_EQ(EndDevice::taskResultToDeviceResult(result), row.deviceResult);
        EXPECT_EQ(EndDevice::taskResultToStatusCode(result), row.statusCode);
    }
}

TEST(ResultTables, DeviceResultsTheirTextsAndStatusCodes) {
    for (const auto& row : kDeviceRows) {
        SCOPED_TRACE(row.value);
        const auto result = static_cast<DeviceResult>(row.value);
        EXPECT_STREQ(EndDevice::getResultStr(result), row.text);
        // NOT_SUPPORTED and NOT_IMPLEMENTED are distinct results that share status 501.
        EXPECT_EQ(EndDevice::deviceResultToStatusCode(result), row.statusCode);
    }
}

} // namespace
} // namespace tests_Device_test_results
