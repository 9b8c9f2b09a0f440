#pragma once

#include "Tarvo/Device/DeviceResult.h"
#include "Tarvo/Device/EndDevice.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
//
// Dives that did not decode (and those without a start time) are left out:
// the load still answers DEVICE_RESULT_OK for the others, counts them on
// the device (EndDevice::addLogsLeftOut) and names how many in an ERROR
// line. Nothing marks them, so the next load tries them again.
//
// A dive whose start the device did not keep gets one the decoder makes up
// (the fallback day 1980-01-01, a fallback time of day), which other such
// dives share; so does a dive whose start another dive of the same load
// has. Its key (the entry's "LogTime") and file name carry the CRC-32 of its
// bytes after the start time, so each is stored once and none hides
// another. Other dives keep the start time alone, their entry naming the
// dive's own key as "DiveKey": a later dive of that start that is another
// one gets its own key. An older version stored
// the first such dive under the start alone, and named no dive in any
// entry: when that entry's file holds the very dive (the same header and
// samples), the dive is not stored again; the entry keeps its key, file and
// upload marks and records the dive's own key as "DiveKey". A dive the file
// does not hold is stored under its own key; an entry whose file is gone
// is taken for the dive.
DeviceResult loadDevice(DiveAbs& device, const std::function<void()>& fill);

// The storing half of loadDevice, for models that hand over their dives as
// log trees: every "log" child of `logs` that the library does not hold yet
// becomes a file and an entry. The device's data tree must hold "device".
// `checksums` holds the CRC-32 of each log's bytes, in the order of the
// "log" children (a log without one is keyed by its decoded content);
// `madeUpStarts` whether the model made up a log's start, in the same
// order; `leftOut` the dives the model could not decode.
DeviceResult storeLogs(EndDevice& device, const EndDevice::Tree& logs,
                       const std::vector<uint32_t>& checksums = {}, const std::vector<bool>& madeUpStarts = {},
                       uint32_t leftOut = 0);

// The start text of a dive whose date the device did not keep.
bool isFallbackStart(const std::string& dateTime);

} // namespace DiveLogStore
