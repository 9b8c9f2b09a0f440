#pragma once

// The load step's store of the Dravik devices that read their exercise logs
// in one dump (CorvaneDevice, VekoDevice): each "log" the log library lacks
// is written as an XML file in the library's directory, under a name no
// other file holds (the device's own name, or it with "-1", "-2", ...
// before ".xml"), and entered in the library. One log that cannot be stored
// (no start time, no free name, a file that cannot be written) is skipped
// with an ERROR line; the others are stored all the same. A log is known
// by its start and its header (duration, sample count and the rest): a
// second log of a stored log's start is stored as a log of its own, which
// the library enters under the start with "#2", and the same log met twice
// is stored once.

#include "Tarvo/Device/EndDevice.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Tarvo {
class LogLibrary;
}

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

// What tells a log from another of the same start: the CRC-32 of its header
// as written out, eight hexadecimal digits. Kept with each stored log.
std::string headerKey(const Tree& header);

// The logs the library holds for one device, asked by start time and header
// key through the library's lookup by time. A log stored before its key was
// kept stands for the first log of its start asked about, and from then on
// for that log alone.
class KnownLogs {
public:
    KnownLogs(Tarvo::LogLibrary& library, std::string serial);
    // `startText` as the library keeps start times (Util::TimeToString with
    // fractions).
    bool holds(const std::string& startText, const std::string& key);
    // A log of this start and key was entered just now.
    void add(const std::string& startText, const std::string& key);

private:
    struct Known {
        // Empty for a log stored without its key that no log claimed yet.
        std::string key;
    };
    std::vector<Known>& ofStart(const std::string& startText);
    Tarvo::LogLibrary& m_library;
    const std::string m_serial;
    std::map<std::string, std::vector<Known>> m_logs;
};

} // namespace ExerciseLogStore
