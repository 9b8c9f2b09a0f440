/*
 * Turns a dumped PMEM event-log area into a property tree. parseArea loads the area's allocation
 * table through PMemLogger, then walks every slice with a fresh parser: newSlice per slice,
 * processDataBuffer per record, and finishSlice and getLog at the end. Each record opens with a
 * kind byte and a 32-bit tick counter, and its stamp is the current start time plus the ticks
 * counted since the last start-time record. The tick base resets with each slice, but the start
 * time carries over into later slices. Records are copied into one reusable buffer that grows to
 * the largest record seen.
 */
#include "Tarvo/Device/Logging/PMEM/PMemEventLogParser.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/PMEM/PMemLogger.h"

#include <cstring>
#include <exception>
#include <vector>

using boost::property_tree::ptree;
namespace bpt = boost::posix_time;

namespace Logging {

namespace {

enum EventKind : uint8_t {
    EVENT_START_TIME = 2,
    EVENT_INTERNAL_BUFFER_FULL = 3,
    EVENT_ASSERT = 4,
    EVENT_TRACE = 5,
    EVENT_ANT_ERROR = 6,
    EVENT_ANT_NOTIFY = 7,
};

// Every event starts with its kind and a 32-bit tick counter.
constexpr uint32_t kEventHeadSize = 5;

uint16_t u16At(const uint8_t* p)
{
    // Little-endian: p[0] is the low byte.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t u32At(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Text from `begin` up to its zero byte or the record's end; `end` receives
// the index just past the text.
std::string textAt(const uint8_t* payload, uint32_t length, uint32_t begin, uint32_t& end)
{
    end = begin;
    while (end < length && payload[end] != 0)
        ++end;
    // `end - begin` is 0 when `begin` already holds a zero byte, which gives an empty string.
    return std::string(reinterpret_cast<const char*>(payload) + begin, end - begin);
}

} // namespace

PMemEventLogParser::PMemEventLogParser() : m_startTicks(0), m_startTime(bpt::not_a_date_time) {}

PMemEventLogParser::~PMemEventLogParser() = default;

std::string PMemEventLogParser::TimeToString(const bpt::ptime& time)
{
    std::string text = Util::TimeToString(time, true);
    const std::size_t t = text.find('T');
    if (t != std::string::npos)
        text[t] = ' ';
    return text;
}

ptree PMemEventLogParser::getLog()
{
    ptree result;
    result.add_child("EventLog", m_log);
    return result;
}

void PMemEventLogParser::finishSlice()
{
    if (!m_slice.empty())
        m_log.add_child("Slice", m_slice);
    m_slice.clear();
}

void PMemEventLogParser::newSlice(uint32_t sliceNumber)
{
    // Only the tick base resets here: until this slice has its own start record, its events count
    // from tick 0 against the carried start time.
    m_startTicks = 0;
    finishSlice();
    m_slice.put("SliceNumber", std::to_string(sliceNumber));
}

void PMemEventLogParser::processDataBuffer(const uint8_t* payload, uint32_t length)
{
    if (payload == nullptr || length < kEventHeadSize)
        return;
    const uint8_t kind = payload[0];
    // The difference is taken modulo 2^32, so a counter that wrapped still gives the forward
    // distance; for example, 65536 ticks is 65536*1000/32768 = 2000 ms.
    const uint32_t ticks = u32At(payload + 1);
    // 64-bit: a tick difference of two hours already overflows 32 bits once
    // multiplied by 1000.
    const uint64_t millis = (uint64_t(uint32_t(ticks - m_startTicks)) * 1000) / kTicksPerSecond;
    // While no start time is known, every stamp is the special time's own text.
    const std::string stamp =
        TimeToString(m_startTime.is_special() ? m_startTime : m_startTime + bpt::milliseconds(millis));

    uint32_t end = 0;
    switch (kind) {
    case EVENT_START_TIME: {
        // The tick base moves even when the record is too short to carry a date.
        m_startTicks = ticks;
        // Year at bytes 5-6, then month and day; hour, minute and second are 0 when their bytes
        // are missing.
        if (length < 9)
            break;
        const Util::Date date{u16At(payload + 5), payload[7], payload[8]};
        const Util::TimeHMS time{length >= 10 ? payload[9] : uint8_t(0), length >= 11 ? payload[10] : uint8_t(0),
                                 length >= 12 ? payload[11] : uint8_t(0)};
        try {
            m_startTime = Util::DeviceTimeToTime(date, time);
        } catch (const std::exception& e) {
            // One bad record must not cost the whole event log. Later events
            // count from this record's ticks, so an older start time would
            // stamp them wrongly: leave it unset instead.
            TLOG_ERROR("PMemEventLogParser::%s: invalid StartTime %04u-%02u-%02u %02u:%02u:%02u: %s",
                       "processDataBuffer", date.year, date.month, date.day, time.hour, time.minute, time.second,
                       e.what());
            m_startTime = bpt::not_a_date_time;
            break;
        }
        // The "*" marks a record of exactly 9 bytes, which has a date but no time-of-day byte.
        m_slice.add("StartTime", TimeToString(m_startTime) + (length == 9 ? "*" : ""));
        break;
    }
    case EVENT_INTERNAL_BUFFER_FULL: {
        ptree& entry = m_slice.add_child("InternalBufferFull", ptree());
        entry.put("TimeStamp", stamp);
        // Count only when both of its bytes lie in the record.
        if (length >= 7)
            entry.put("Count", std::to_string(u16At(payload + 5)));
        break;
    }
    case EVENT_ASSERT:
    case EVENT_TRACE: {
        ptree& entry = m_slice.add_child(kind == EVENT_ASSERT ? "Assert" : "Trace", ptree());
        entry.put("TimeStamp", stamp);
        if (length >= 7)
            entry.put("LineNumber", std::to_string(u16At(payload + 5)));
        if (length >= 9)
            entry.put("FileNumber", std::to_string(u16At(payload + 7)));
        if (kind == EVENT_ASSERT) {
            if (length >= 10)
                entry.put("FileName", textAt(payload, length, 9, end));
            break;
        }
        // A trace of 11 or more bytes holds a file name and optionally a value after the name's
        // zero byte; a 10-byte trace holds only a value, so a record whose byte 9 is 'x' gives
        // Value "x".
        if (length >= 11) {
            entry.put("FileName", textAt(payload, length, 9, end));
            // `end` is the file name's zero byte when it lies in the record.
            if (end < length && end + 1 < length) {
                uint32_t valueEnd = 0;
                const std::string value = textAt(payload, length, end + 1, valueEnd);
                if (!value.empty())
                    entry.put("Value", value);
            }
        } else if (length == 10 && payload[9] != 0) {
            entry.put("Value", textAt(payload, length, 9, end));
        }
        break;
    }
    case EVENT_ANT_ERROR:
        m_slice.add_child("AntError", ptree()).put("TimeStamp", stamp);
        break;
    case EVENT_ANT_NOTIFY:
        m_slice.add_child("AntNotify", ptree()).put("TimeStamp", stamp);
        break;
    // Unknown kinds are dropped, though their stamp was already computed.
    default:
        break;
    }
}

bool PMemEventLogParser::parseArea(ptree& out, uint32_t areaAddress, const uint8_t* buffer, uint32_t size,
                                   const std::string& tag)
{
    const char* tg = tag.c_str();
    PMemBufferAccessor memory(buffer, size, size);
    PMemAccessorScope installed(&memory.accessor);
    // The area must hold the table plus at least one ring byte.
    if (size <= PMEM_RAT_SIZE) {
        TLOG_ERROR("[%s] PMemEventLogParser::%s: Invalid PMem dump (checksum failed)", tg, "parseArea");
        return false;
    }
    PMemRat rat{};
    // The ring starts right after the table and takes the rest of the buffer.
    PMemLogger logger{0, PMEM_RAT_SIZE, size - PMEM_RAT_SIZE, &rat, areaAddress};
    if (PMemLogger_Initialize(&logger) != PMEM_OK) {
        TLOG_ERROR("[%s] PMemEventLogParser::%s: Invalid PMem dump (checksum failed)", tg, "parseArea");
        return false;
    }
    TLOG_DEBUG("[%s] PMemEventLogParser::%s: Number of log entries %d", tg, "parseArea",
               static_cast<int>(rat.sliceCount));
    if (rat.sliceCount == 0)
        return true;
    if (rat.isOpen)
        PMemLogger_CloseNewSlice(&logger);

    // A fresh parser, so no slice or start time carries in from an earlier call.
    PMemEventLogParser parser;
    PMemSliceIterator slices;
    int32_t rc = PMemLogger_Front(&logger, &slices);
    uint32_t recordCounter = 0;
    bool readFailed = false;
    // Every record takes at least its 2-byte length, so a sound ring holds no
    // more than this many; past it the slices overlap.
    const uint32_t recordLimit = logger.ringSize / 2;
    std::vector<uint8_t> record;
    while (rc == PMEM_OK) {
        // The slice number is the running record count at the slice's start: slices of 3 and 2
        // records get numbers 0 and 3.
        parser.newSlice(recordCounter);
        PMemDataIterator data;
        PMemSliceIterator_Begin(&slices, &data);
        // After a failed read, the loop still visits the remaining slices, and each of them gets
        // an entry that holds only its SliceNumber.
        while (!readFailed && data.length != 0) {
            if (recordCounter >= recordLimit) {
                TLOG_ERROR("[%s] PMemEventLogParser::%s: more than %u records in %u bytes, the slices overlap; "
                           "reading stops",
                           tg, "parseArea", recordLimit, logger.ringSize);
                readFailed = true;
                break;
            }
            // The buffer only ever grows, so one allocation serves every record that is no longer
            // than the largest so far.
            if (record.size() < data.length)
                record.resize(data.length);
            const int32_t readRc = PMemDataIterator_Read(&data, record.data(), data.length, 0);
            if (readRc != PMEM_OK) {
                TLOG_DEBUG("[%s] PMemEventLogParser::%s: PMemDataIterator_Read returned ERROR #%d, data size = %d.",
                           tg, "parseArea", readRc, data.length);
                readFailed = true;
            } else {
                parser.processDataBuffer(record.data(), data.length);
            }
            // A record that failed to read is still stepped past and counted.
            PMemDataIterator_Next(&data);
            ++recordCounter;
        }
        rc = PMemSliceIterator_Next(&slices);
    }
    // The last slice has no following newSlice to add it, so it is finished here.
    parser.finishSlice();
    out = parser.getLog();
    return true;
}

} // namespace Logging
