#pragma once

// The two walks over stored exercise logs: over a whole log area (a device
// memory image holding the ring of slices, one slice per exercise) and over
// the record stream of one slice (a stored binary log). They feed each record
// payload to a per-log consumer, finish it and collect its tree; the
// exercise-log reader is that consumer.

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Logging {

// The reader of one log as the walks drive it: every record payload (without
// its 16-bit length) in stream order, then finalize once, then the tree.
class PMemLogConsumer {
public:
    virtual ~PMemLogConsumer() = default;
    virtual void processDataBuffer(const uint8_t* data, uint32_t length) = 0;
    virtual bool finalize() = 0;
    virtual const boost::property_tree::ptree& getLog() const = 0;
};

// Makes a fresh consumer for each slice of a dump.
using PMemLogConsumerFactory = std::function<std::unique_ptr<PMemLogConsumer>()>;

// Text of the exception raised for an area whose table cannot be used.
constexpr const char* kInvalidPMemDump = "Invalid PMem dump. checksum failed";

// Reads the log area that starts at `ratAddress` in the memory image `buffer`
// (device address = offset in the buffer). Only min(memorySize,
// bufferLength) bytes are ever read. Appends one child "log" to `out` per
// slice, oldest first. Throws Tarvo::DeviceException (kInvalidPMemDump) when
// the area does not fit the memory or its table is unreadable or fails its
// check; `out` is then untouched. A log whose consumer throws is left out
// with an ERROR line and the walk goes on; so are the slices the table counts
// that the walk never reached. Both are counted in `*leftOut` when given.
// With `streams`, each "log" appended gets its record stream there, in the
// same order: every record read, its 16-bit length (little-endian) and its
// payload, as the device recorded them. Returns true.
bool walkPMemDump(boost::property_tree::ptree& out, const uint8_t* buffer, std::size_t bufferLength,
                  uint32_t ratAddress, uint32_t memorySize, uint32_t areaSize,
                  const PMemLogConsumerFactory& makeConsumer, const std::string& tag,
                  uint32_t* leftOut = nullptr, std::vector<std::string>* streams = nullptr);

// Appends a record to a record stream as walkPMemDump gives it.
void appendPMemRecord(std::string& stream, const uint8_t* payload, uint32_t length);

// Feeds the whole records of a slice's record stream to `consumer` (which
// writes into `out` or a child of it), finalizes it, and adds
// "zml.DeviceLog.parsingResume" with "binarySize" and "parsedSize" to `out`.
// True when the stream ended cleanly (a zero length, or exactly at the end),
// false when the buffer ended inside a record or its length. An exception of
// the consumer passes to the caller.
bool walkPMemSlice(boost::property_tree::ptree& out, const uint8_t* buffer, uint32_t size,
                   PMemLogConsumer& consumer, const std::string& tag);

} // namespace Logging
