#pragma once
// The log formats tests read log lines back through the device tests' capture.
#include "Device/LogCapture.h"

namespace LogFormatsTest {
using DeviceTest::LogCapture;
} // namespace LogFormatsTest
