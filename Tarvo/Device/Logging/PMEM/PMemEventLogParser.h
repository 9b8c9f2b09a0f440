#pragma once

// Reader of a wrist device's diagnostic event log: a PMEM log area whose
// slices hold short time-stamped events (start time, buffer overflow,
// assertion, trace, radio error and notice). The result is one "EventLog"
// tree with a "Slice" entry per slice, newest slice first.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>

namespace Logging {

class PMemEventLogParser {
public:
    // The device's tick counter runs at this rate.
    static constexpr uint32_t kTicksPerSecond = 32768;

    PMemEventLogParser();
    virtual ~PMemEventLogParser();
    PMemEventLogParser(const PMemEventLogParser&) = delete;
    PMemEventLogParser& operator=(const PMemEventLogParser&) = delete;

    // Reads the event-log area whose first byte (the allocation table) is at
    // device address `areaAddress`, held in `buffer`. False, with an ERROR
    // line and `out` untouched, when the area is too small for a ring or its
    // table cannot be loaded; otherwise true, and `out` is replaced by the
    // event log (left alone when the area holds no slice). Runs under the
    // PMEM accessor lock.
    static bool parseArea(boost::property_tree::ptree& out, uint32_t areaAddress, const uint8_t* buffer,
                          uint32_t size, const std::string& tag);

    // A new tree with one child "EventLog" holding the finished slices.
    virtual boost::property_tree::ptree getLog();
    // Decodes one event record into the slice in progress.
    virtual void processDataBuffer(const uint8_t* payload, uint32_t length);
    // Finishes the slice in progress and starts the next one.
    virtual void newSlice(uint32_t sliceNumber);

    // Util::TimeToString with milliseconds, a blank in place of the "T".
    static std::string TimeToString(const boost::posix_time::ptime& time);

private:
    void finishSlice();

    boost::property_tree::ptree m_log;
    boost::property_tree::ptree m_slice;
    uint32_t m_startTicks;
    // Carries over from the newer slice into older ones without a start
    // record of their own.
    boost::posix_time::ptime m_startTime;
};

} // namespace Logging
