// The event-log reader over event-log areas written by the PMEM writer.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "support/PMemRingImage.h"

#include "Tarvo/Device/Logging/PMEM/PMemEventLogParser.h"

#include <boost/property_tree/ptree.hpp>

namespace tests_LogFormats_test_pmem_event_log {
using namespace PMemTest;
using LogFormatsTest::LogCapture;
using boost::property_tree::ptree;
using Logging::PMemEventLogParser;

namespace {

// Appends v lowest byte first, so 0x1234 becomes 34 12 00 00.
void putU32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A record as these tests write it: one kind byte, the tick count as four little-endian bytes,
// then the payload, so a bare event is 5 bytes. The expected entries below show kind 6 read as
// AntError, 7 as AntNotify, 2 as StartTime, 3 as InternalBufferFull, 4 as Assert and 5 as Trace.
Bytes event(uint8_t kind, uint32_t ticks, const Bytes& rest = {})
{
    Bytes b{kind};
    putU32(b, ticks);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// A StartTime record cut to `length` bytes (12 with the time of day).
Bytes startTime(uint32_t ticks, uint16_t year, uint8_t month, uint8_t day, uint8_t h, uint8_t m, uint8_t s,
                std::size_t length = 12)
{
    // The full record is 5 + 7 = 12 bytes: the year as two little-endian bytes, then month, day,
    // hour, minute and second. A length of 9 keeps the date and drops the time of day.
    Bytes b = event(2, ticks, {uint8_t(year), uint8_t(year >> 8), month, day, h, m, s});
    b.resize(length);
    return b;
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// "key=value,..." of an entry's children.
std::string render(const ptree& entry)
{
    // Only direct children are joined, so an entry without children renders as "".
    std::string out;
    for (const auto& c : entry)
        out += (out.empty() ? "" : ",") + c.first + "=" + c.second.data();
    return out;
}

std::vector<const ptree*> slices(const ptree& out)
{
    // The pointers point into out, so out must outlive them and stay unchanged while they are
    // used.
    std::vector<const ptree*> result;
    for (const auto& c : out.get_child("EventLog"))
        result.push_back(&c.second);
    return result;
}

bool parse(ptree& out, RingImage& image, uint32_t areaAddress = 0)
{
    // The whole image is handed over as the area. areaAddress must match the device address the
    // image was relocated to, and "ev" is the tag that prefixes the parser's log lines as "[ev]".
    return PMemEventLogParser::parseArea(out, areaAddress, image.bytes().data(),
                                         static_cast<uint32_t>(image.bytes().size()), "ev");
}

} // namespace

// Each SliceNumber counts the records in all newer slices. The newest slice is 0, the middle one
// is 4 because the newest holds four records, and the oldest is 4 + 2 = 6.
TEST(PMemEventLog, SlicesNewestFirstWithRunningRecordNumbers)
{
    RingImage image(2048);
    image.addSlice({event(6, 1), event(6, 2), event(6, 3)});                 // oldest: 3 records
    image.addSlice({event(6, 4), event(7, 5)});                              // middle: 2
    image.addSlice({event(6, 6), event(6, 7), event(6, 8), event(7, 9)});    // newest: 4
    // Stored as the device stores it: device addresses of an area at 0x40000.
    image.relocate(0x40000);
    ptree out;
    ASSERT_TRUE(parse(out, image, 0x40000));
    const auto s = slices(out);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0]->get<std::string>("SliceNumber"), "0");
    EXPECT_EQ(s[1]->get<std::string>("SliceNumber"), "4");
    EXPECT_EQ(s[2]->get<std::string>("SliceNumber"), "6");
    EXPECT_EQ(s[0]->count("AntError"), 3u);
    EXPECT_EQ(s[0]->count("AntNotify"), 1u);
    EXPECT_EQ(s[2]->count("AntError"), 3u);
}

TEST(PMemEventLog, EmptyAreaAndDamagedTableLeaveOutAlone)
{
    ptree out;
    out.put("keep", "1");
    RingImage empty(512);
    // An empty area counts as success and adds nothing, so the earlier "keep" child is all out
    // holds.
    EXPECT_TRUE(parse(out, empty));
    EXPECT_EQ(render(out), "keep=1");

    RingImage image(512);
    image.addSlice({event(6, 1)});
    // Flipping one bit in byte 3 is expected to fail the checksum, and a failed parse must leave
    // out untouched.
    image.bytes()[3] ^= 1;
    {
        LogCapture log;
        EXPECT_FALSE(parse(out, image));
        EXPECT_TRUE(log.contains("[ev] PMemEventLogParser::parseArea: Invalid PMem dump (checksum failed)"));
    }
    EXPECT_EQ(render(out), "keep=1");
    // An area with no room for a ring fails the same way.
    LogCapture log;
    // An 18-byte or null area fails with the same checksum message. The count is 2 because this
    // capture starts after the scoped one has ended.
    EXPECT_FALSE(PMemEventLogParser::parseArea(out, 0, image.bytes().data(), 18, ""));
    EXPECT_FALSE(PMemEventLogParser::parseArea(out, 0, nullptr, 0, ""));
    EXPECT_EQ(log.count("Invalid PMem dump (checksum failed)"), 2u);
    EXPECT_EQ(render(out), "keep=1");
}

// The times show 32768 ticks per second: 16384 ticks give .500, and 2 * 3600 * 32768 give two
// hours. t0 + 16384 wraps past 2^32, yet the time still comes out 0.5 s later. The second
// StartTime, cut to 9 bytes, has only a date and is shown as 00:00:00 with a trailing "*". The
// event 32768 ticks after it reads 00:00:01.
TEST(PMemEventLog, TimeStampsFromTheStartTime)
{
    RingImage image(1024);
    const uint32_t t0 = 0xFFFFF000; // the tick counter wraps in between
    image.addSlice({startTime(t0, 2014, 5, 1, 10, 20, 30), event(6, t0 + 16384),
                    event(7, t0 + 2u * 3600 * 32768), startTime(5, 2014, 5, 1, 0, 0, 0, 9), event(6, 5 + 32768)});
    ptree out;
    ASSERT_TRUE(parse(out, image));
    const ptree& slice = *slices(out).at(0);
    std::vector<std::string> got;
    for (const auto& c : slice)
        got.push_back(c.first + ":" + (c.second.data().empty() ? c.second.get<std::string>("TimeStamp") : c.second.data()));
    EXPECT_EQ(got, (std::vector<std::string>{"SliceNumber:0", "StartTime:2014-05-01 10:20:30",
                                             "AntError:2014-05-01 10:20:30.500", "AntNotify:2014-05-01 12:20:30",
                                             "StartTime:2014-05-01 00:00:00*", "AntError:2014-05-01 00:00:01"}));
}

TEST(PMemEventLog, ShortRecordsLoseExactlyTheirOptionalFields)
{
    const Bytes file = text("main.c");
    struct Row {
        const char* what;
        Bytes record;
        std::string entry; // "Kind:fields", or "" for nothing added
    };
    // With no StartTime earlier in the slice, every timestamp is not-a-date-time.
    const std::string ts = "TimeStamp=not-a-date-time";
    const Row rows[] = {
        {"4 bytes", Bytes{6, 0, 0, 0}, ""},
        {"kind 9", event(9, 1, {1, 2, 3}), ""},
        {"buffer full bare", event(3, 1), "InternalBufferFull:" + ts},
        {"buffer full count", event(3, 1, {0x34, 0x12}), "InternalBufferFull:" + ts + ",Count=4660"},
        {"assert 8 bytes", event(4, 1, {7, 0, 9}), "Assert:" + ts + ",LineNumber=7"},
        {"assert 9 bytes", event(4, 1, {7, 0, 9, 0}), "Assert:" + ts + ",LineNumber=7,FileNumber=9"},
        {"assert full", event(4, 1, cat({7, 0, 9, 0}, cat(file, {0}))),
         "Assert:" + ts + ",LineNumber=7,FileNumber=9,FileName=main.c"},
        {"assert name to the end", event(4, 1, cat({7, 0, 9, 0}, file)),
         "Assert:" + ts + ",LineNumber=7,FileNumber=9,FileName=main.c"},
        {"trace value", event(5, 1, cat({7, 0, 9, 0}, cat(file, cat({0}, cat(text("v=3"), {0}))))),
         "Trace:" + ts + ",LineNumber=7,FileNumber=9,FileName=main.c,Value=v=3"},
        {"trace no value", event(5, 1, cat({7, 0, 9, 0}, cat(file, {0}))),
         "Trace:" + ts + ",LineNumber=7,FileNumber=9,FileName=main.c"},
        {"trace 10 bytes", event(5, 1, {7, 0, 9, 0, 'x'}), "Trace:" + ts + ",LineNumber=7,FileNumber=9,Value=x"},
        {"trace 10 bytes zero", event(5, 1, {7, 0, 9, 0, 0}), "Trace:" + ts + ",LineNumber=7,FileNumber=9"},
        {"start time 8 bytes", Bytes{2, 0, 0, 0, 0, 0xDE, 0x07, 5}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PMemEventLogParser parser;
        // Each record is read by a fresh parser into slice 0. Opening slice 1 afterwards is what
        // makes slice 0 appear in getLog, which then holds SliceNumber plus at most one entry.
        parser.newSlice(0);
        parser.processDataBuffer(row.record.data(), static_cast<uint32_t>(row.record.size()));
        parser.newSlice(1);
        const ptree log = parser.getLog();
        const ptree& slice = log.get_child("EventLog").begin()->second;
        ASSERT_GE(slice.size(), 1u);
        if (row.entry.empty()) {
            EXPECT_EQ(slice.size(), 1u);
            continue;
        }
        ASSERT_EQ(slice.size(), 2u);
        const auto& entry = *std::next(slice.begin());
        EXPECT_EQ(entry.first + ":" + render(entry.second), row.entry);
    }
}

TEST(PMemEventLog, OpenTableStillYieldsEverySlice)
{
    RingImage image(1024);
    image.addSlice({event(6, 1)});
    image.addSlice({event(6, 2), event(6, 3)});
    // false leaves the newest slice open in the table. The parser still yields it and closes it
    // only in its own copy, as the final byte comparison checks. The oldest slice is numbered 1 +
    // 2 = 3.
    image.addSlice({event(7, 4)}, false);
    ASSERT_EQ(image.storedTable().isOpen, 1);
    const Bytes before = image.bytes();
    ptree out;
    ASSERT_TRUE(parse(out, image));
    const auto s = slices(out);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0]->count("AntNotify"), 1u);
    EXPECT_EQ(s[2]->get<std::string>("SliceNumber"), "3");
    EXPECT_EQ(image.bytes(), before); // closed in the working copy only
}

TEST(PMemEventLog, BadStartDateCostsOnlyItsRecord)
{
    RingImage image(1024);
    // Month 13 is refused and logged. The newer slice, with a valid start, still stamps its event
    // 32768 ticks later, at 10:00:01.
    image.addSlice({startTime(0, 2014, 13, 1, 10, 0, 0), event(6, 32768)});
    image.addSlice({startTime(0, 2014, 5, 1, 10, 0, 0), event(6, 32768)});
    ptree out;
    LogCapture log;
    ASSERT_TRUE(parse(out, image));
    EXPECT_TRUE(log.contains("invalid StartTime 2014-13-01"));
    const auto s = slices(out);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0]->get<std::string>("AntError.TimeStamp"), "2014-05-01 10:00:01");
    // The older slice's events count from the refused record: no stale start.
    EXPECT_EQ(s[1]->count("StartTime"), 0u);
    EXPECT_EQ(s[1]->get<std::string>("AntError.TimeStamp"), "not-a-date-time");
}

TEST(PMemEventLog, UnreadableRecordStopsRecordReading)
{
    // A record longer than the whole ring cannot be read; later slices keep
    // their entry and number.
    RingImage image(18 + 100);
    image.addSlice({event(6, 1)});
    image.addSlice({event(6, 2), event(6, 3)});
    // Writing 150 at head + 12 gives a record in the newest slice a length that does not fit in
    // the 100-byte ring. The reader logs error #6, no record is read, and both slices are left
    // with only their SliceNumber.
    const uint32_t newest = image.table().head;
    const uint16_t tooLong = 150;
    image.writeRing(newest + 12, &tooLong, 2);
    ptree out;
    LogCapture log;
    ASSERT_TRUE(parse(out, image));
    EXPECT_TRUE(log.contains("PMemDataIterator_Read returned ERROR #6, data size = 150."));
    const auto s = slices(out);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0]->size(), 1u);
    EXPECT_EQ(s[1]->get<std::string>("SliceNumber"), "1");
    EXPECT_EQ(s[1]->size(), 1u);
}
} // namespace tests_LogFormats_test_pmem_event_log
