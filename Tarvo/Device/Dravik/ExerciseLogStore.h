#pragma once

// The load step's store of the Dravik devices that read their exercise logs
// in one dump (CorvaneDevice, VekoDevice): each "log" the log library lacks
// is written as an XML file in the library's directory, under a name no
// other file holds (the device's own name, or it with "-1", "-2", ...
// before ".xml"), and entered in the library. One log that cannot be stored
// (no start time, no free name, a file that cannot be written) is skipped
// with an ERROR line; the others are stored all the same.
//
// A log is known by its recorded content: the content key
// (Tarvo::logContentKey) of its record stream as the device holds it, kept
// with each stored log. Its start and its header, which a firmware's log
// definition reads, do not tell it: a second log of a stored log's start is
// stored as a log of its own, which the library enters under the start with
// "#2", a log read with another firmware's definition is the same log, and
// the same log met twice is stored once. Entries an earlier version wrote
// without the content key are settled once (see KnownLogs).

#include "Tarvo/Device/EndDevice.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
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
// `records` holds the record stream of each "log" of `logs`, in order (a
// list of another length is not used); a log without one is known by the
// key of its tree as read. `schema` is the log definition the logs were read
// with (none: only the definitions of the devices mapping document serve to
// settle entries an earlier version wrote).
Result store(EndDevice& device, const Tree& logs, const Rules& rules,
             const std::vector<std::string>* records = nullptr, const Tree* schema = nullptr);

// What an earlier version kept to tell a log from another of the same
// start: the CRC-32 of its header as written out, eight hexadecimal digits.
std::string headerKey(const Tree& header);

// The content key of a log known only by its tree.
std::string contentKey(const Tree& log);

// The logs the library holds for one device, known by their content keys,
// all taken from one copy of the device's logs.
//
// An entry an earlier version wrote without the content key is settled once,
// by what it kept of the log it was written for: the header key of that
// log as read with the log definition of the entry's own software version
// (the current definition when the devices mapping document gives none). The
// first log of the entry's start whose header gives that key is the one the
// entry holds (the earlier version met the logs in the same order and
// stored only the first of the same header), and the entry learns that log's
// content key. An entry without a header key is claimed by the first log of
// its start.
class KnownLogs {
public:
    // `model`: the device's model, for the entries that do not name theirs;
    // `schema`: the log definition the logs are read with now, or null.
    KnownLogs(Tarvo::LogLibrary& library, std::string serial, std::string model, const Tree* schema);
    // For a walk that reads headers only, whether the library may hold the
    // log of start `startText` (as the library keeps start times:
    // Util::TimeToString with fractions) and header key `key` as read now: a
    // stored log of the start has that header key, or kept none. A firmware
    // that reads the headers otherwise has the memory read once; the store
    // then keeps the header keys as read now.
    bool mayHold(const std::string& startText, const std::string& key);
    // Whether every stored log of the start kept its header key: one an
    // earlier version stored without it may be any log of its start.
    bool keepsHeaderKeys(const std::string& startText);
    // Logs a walk met (slice by slice, up to the number the device reports),
    // by start and header key.
    using Tally = std::map<std::pair<std::string, std::string>, uint32_t>;
    // Whether the walk met more logs of a start, or of a start and header
    // key, than the library holds: a second log of a stored log's start may
    // have the very same header, and only its content tells it.
    bool moreThanStored(const Tally& tally);
    // Whether the library holds the log of content key `key` that starts at
    // `startText`; `records` is its record stream (null when not read),
    // `header` its header as read now. Settles an entry without a key that
    // holds the log (the entry in the index learns the key; the caller saves);
    // a stored log whose header key is another now keeps the one read now.
    bool holds(const std::string& startText, const std::string& key, const std::string* records,
               const Tree& header);
    // A log of this content key and header key was entered just now.
    void add(const std::string& key, const std::string& headerKey);

private:
    struct Stored {
        std::string logTime;
        std::string headerKey;
    };
    struct Keyless {
        std::string logTime;
        std::string headerKey;
        std::string model;
        std::string swVersion;
        bool claimed = false;
    };
    void load();
    // The header key of the log `records` holds as read with `definition`;
    // empty when it gives no header.
    static std::string headerKeyOf(const std::string& records, const Tree& definition);
    bool settles(Keyless& entry, const std::string* records, const Tree& header);
    Tarvo::LogLibrary& m_library;
    const std::string m_serial;
    const std::string m_model;
    const Tree* m_schema;
    bool m_loaded = false;
    // The stored logs by content key, and by start for the walk.
    std::map<std::string, Stored> m_keys;
    std::map<std::string, std::vector<Stored>> m_byStart;
    std::map<std::string, std::vector<Keyless>> m_keyless;
};

} // namespace ExerciseLogStore
