#pragma once

#include "Tarvo/Device/DeviceResult.h"
#include "Tarvo/Device/EndDevice.h"

#include <functional>

class DiveAbs;

namespace DiveLogStore {

// The dive computers' load step: puts the device's identity under "device"
// in its data tree, fills the memory image (`fill` throws DeviceException
// when the device memory cannot be read), parses the logs and stores each
// one the log library does not hold yet as "log-<serial>-<start>-<n>.xml"
// in the library's directory, with its library entry.
//
// One dive that cannot be stored (no start time, a start that does not
// parse, a file that cannot be written) costs that dive only: an ERROR line,
// the others are stored and the index is saved; the result is then
// DEVICE_RESULT_ERROR when a file could not be written, so the engine
// retries the dive at the next sync.
DeviceResult loadDevice(DiveAbs& device, const std::function<void()>& fill);

// The storing half of loadDevice, for models that hand over their dives as
// log trees: every "log" child of `logs` that the library does not hold yet
// becomes a file and an entry. The device's data tree must hold "device".
DeviceResult storeLogs(EndDevice& device, const EndDevice::Tree& logs);

} // namespace DiveLogStore
