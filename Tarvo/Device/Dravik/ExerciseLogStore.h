#pragma once

// The load step's store of the Dravik devices that read their exercise logs
// in one dump (CorvaneDevice, VekoDevice): each "log" the log library lacks
// is written as an XML file in the library's directory, under a name no
// other file holds (the device's own name, or it with "-1", "-2", ...
// before ".xml"), and entered in the library. One log that cannot be stored
// (no start time, no free name, a file that cannot be written) is skipped
// with an ERROR line; the others are stored all the same. A start met
// twice is stored once.

#include "Tarvo/Device/EndDevice.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ExerciseLogStore {

using Tree = boost::property_tree::ptree;

// What differs between the devices.
struct Rules {
    // The file name of the log starting at `start` ("YYYY-MM-DDThh:mm:ss"),
    // the n-th one this call stores; ends in ".xml".
    std::function<std::string(const std::string& serial, const std::string& start, uint32_t n)> fileName;
    // A "header.DateTime" of a date alone starts at midnight; otherwise it
    // has no start time.
    bool dateAloneIsMidnight = false;
    // Writes the ERROR line of a log without a start time: n as fileName's,
    // and the log's "header.DateTime".
    std::function<void(uint32_t n, const std::string& dateTime)> reportNoStart;
    // Header fields left out of the stored file.
    std::vector<std::string> droppedHeaderKeys;
};

struct Result {
    uint32_t stored = 0;
    // False when a log was skipped.
    bool complete = true;
    // The logs skipped; also added to the device's logsLeftOut().
    uint32_t leftOut = 0;
};

// Stores the logs of `device` (its identity and "device.serial") by `rules`.
Result store(EndDevice& device, const Tree& logs, const Rules& rules);

} // namespace ExerciseLogStore
