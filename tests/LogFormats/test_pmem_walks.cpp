// The dump walk over whole log areas and the slice walk over stored record
// streams, with a consumer that records which bytes reach each log.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "support/PMemRingImage.h"

#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/Logging/PMEM/PMemLogWalk.h"

#include <boost/property_tree/ptree.hpp>

#include <stdexcept>

namespace tests_LogFormats_test_pmem_walks {
using namespace PMemTest;
using LogFormatsTest::LogCapture;
using boost::property_tree::ptree;

namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so {1, 2} gives "0102", {0xEE}
// gives "ee" and a zero length gives "".
std::string hex(const uint8_t* data, uint32_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint32_t i = 0; i < length; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

// Writes each record as a "record" child (hex), then "finalized" once. A
// record starting with 0xEE throws, as a reader's data-tree error would.
class RecordingConsumer : public Logging::PMemLogConsumer {
public:
    // The default consumer writes into its own m_own, which getLog then returns; the other
    // constructor writes straight into a caller's tree so a test can read the records there
    // directly.
    RecordingConsumer() : m_out(m_own) {}
    explicit RecordingConsumer(ptree& out) : m_out(out) {}
    // A zero-length record skips the 0xEE check and is still added, as an empty "record" child.
    void processDataBuffer(const uint8_t* data, uint32_t length) override
    {
        if (length > 0 && data[0] == 0xEE)
            throw std::runtime_error("bad record");
        m_out.add("record", hex(data, length));
    }
    // Reports success, so every log that a walk ends normally closes with one "finalized" child
    // after its records.
    bool finalize() override
    {
        m_out.add("finalized", "1");
        return true;
    }
    const ptree& getLog() const override { return m_out; }

private:
    ptree m_own;
    ptree& m_out;
};

// Each call of the returned factory makes a fresh default consumer, so no two consumers share an
// output tree.
Logging::PMemLogConsumerFactory recording()
{
    return [] { return std::make_unique<RecordingConsumer>(); };
}

// Flattens a dump result into one list per "log" child: "record" children become their hex text
// and any other child becomes its key, such as "finalized". A top-level child not named "log"
// fails the check but is still listed.
std::vector<std::vector<std::string>> logs(const ptree& out)
{
    std::vector<std::vector<std::string>> result;
    for (const auto& log : out) {
        EXPECT_EQ(log.first, "log");
        std::vector<std::string> records;
        for (const auto& c : log.second)
            records.push_back(c.first == "record" ? c.second.data() : c.first);
        result.push_back(records);
    }
    return result;
}

// The table sits at 1000 and the area runs 3000 bytes to 4000, which is inside the 6000 bytes of
// memory.
constexpr uint32_t kMemory = 6000;
constexpr uint32_t kTable = 1000;
constexpr uint32_t kArea = 3000;

// A bufferLength of 0 hands over the whole image. The memory size passed is always the image size,
// so only the buffer length can be made shorter than the memory.
bool dump(ptree& out, RingImage& image, uint32_t ratAddress = kTable, uint32_t areaSize = kArea,
          std::size_t bufferLength = 0, uint32_t* leftOut = nullptr)
{
    return Logging::walkPMemDump(out, image.bytes().data(), bufferLength ? bufferLength : image.bytes().size(),
                                 ratAddress, static_cast<uint32_t>(image.bytes().size()), areaSize, recording(),
                                 "dump", leftOut);
}

// Only a DeviceException with exactly this message and code 0 passes; any other exception type
// escapes and fails the test. The dump tree must also stay empty after the error.
void expectInvalid(ptree& out, RingImage& image, uint32_t ratAddress, uint32_t areaSize, std::size_t length = 0)
{
    try {
        dump(out, image, ratAddress, areaSize, length);
        ADD_FAILURE() << "no exception";
    } catch (const Tarvo::DeviceException& e) {
        EXPECT_STREQ(e.what(), "Invalid PMem dump. checksum failed");
        EXPECT_EQ(e.code(), 0);
    }
    EXPECT_TRUE(out.empty());
}

} // namespace

TEST(PMemDumpWalk, LogsOldestFirstOnePerSlice)
{
    RingImage image(kMemory, kTable, kArea);
    image.addSlice({{1, 2}, {3}});
    image.addSlice({});
    image.addSlice({{9, 9, 9}});
    ptree out;
    // The empty middle slice still yields a log that holds only "finalized".
    ASSERT_TRUE(dump(out, image));
    EXPECT_EQ(logs(out), (std::vector<std::vector<std::string>>{
                             {"0102", "03", "finalized"}, {"finalized"}, {"090909", "finalized"}}));

    RingImage empty(kMemory, kTable, kArea);
    ptree none;
    // An image with no slices is a success with no logs at all.
    EXPECT_TRUE(dump(none, empty));
    EXPECT_TRUE(none.empty());
}

TEST(PMemDumpWalk, UnusableAreasRaiseTheDumpError)
{
    RingImage image(kMemory, kTable, kArea);
    image.addSlice({{1}});
    ptree out;
    expectInvalid(out, image, kTable + 1, kArea);         // no table there
    expectInvalid(out, image, kTable, 18);                // no room for a ring
    expectInvalid(out, image, kTable, kMemory - kTable + 1); // runs past the memory
    expectInvalid(out, image, 0xFFFFFFF0u, kArea);        // would wrap in 32 bits
    expectInvalid(out, image, kTable, kArea, kTable + kArea - 1); // past the buffer given
    // Flipping one bit 17 bytes into the table must be reported with the same checksum message.
    image.bytes()[kTable + 17] ^= 1;
    expectInvalid(out, image, kTable, kArea);
    // A null buffer of length 0 must throw rather than be read.
    EXPECT_THROW(Logging::walkPMemDump(out, nullptr, 0, 0, 0, kArea, recording(), ""), Tarvo::DeviceException);
}

TEST(PMemDumpWalk, BufferShorterThanTheMemoryIsEnough)
{
    RingImage image(kMemory, kTable, kArea);
    image.addSlice({{5, 6}});
    ptree out;
    // A buffer of 4000 bytes (table plus area) is enough even though the memory is 6000; one byte
    // less, as tested above, fails.
    ASSERT_TRUE(dump(out, image, kTable, kArea, kTable + kArea));
    EXPECT_EQ(logs(out).size(), 1u);
}

TEST(PMemDumpWalk, OpenLoggerIsReadToTheEnd)
{
    RingImage image(kMemory, kTable, kArea);
    image.addSlice({{1}});
    image.addSlice({{2}, {3}});
    // Passing false leaves the newest slice open, as if the logger had not been stopped; its
    // records are still read.
    image.addSlice({{4}}, false);
    ptree out;
    LogCapture log;
    ASSERT_TRUE(dump(out, image));
    EXPECT_TRUE(log.contains("[dump] PMemExerciseParser::parseDump: logger was not stopped and it may contain corrupt data"));
    EXPECT_EQ(logs(out), (std::vector<std::vector<std::string>>{
                             {"01", "finalized"}, {"02", "03", "finalized"}, {"04", "finalized"}}));
}

TEST(PMemDumpWalk, BadRecordsAndBadLogs)
{
    RingImage image(kMemory, kTable, kArea);
    image.addSlice({{1}});
    image.addSlice({{0xEE}, {2}}); // the consumer throws on this log
    image.addSlice({{3}, {4}});
    // The last slice's first record claims more than the ring holds.
    const uint16_t tooLong = 4000;
    // Offset 12 in the newest slice is its first record's length, as the expected message's
    // "offset 12" shows; 4000 is more than the 3000-byte area holds.
    image.writeRing(image.table().head + 12, &tooLong, 2);
    ptree out;
    LogCapture log;
    uint32_t leftOut = 0;
    // leftOut counts only the log dropped because its consumer threw. The slice with the overlong
    // record still gives a log, holding just "finalized".
    ASSERT_TRUE(dump(out, image, kTable, kArea, 0, &leftOut));
    EXPECT_EQ(leftOut, 1u);
    EXPECT_TRUE(log.contains("PMemExerciseParser::parseDump: log 2 (slice at"));
    EXPECT_TRUE(log.contains("is left out: bad record"));
    EXPECT_TRUE(log.contains("): the record at offset 12 claims 4000 bytes with"));
    EXPECT_EQ(logs(out), (std::vector<std::vector<std::string>>{{"01", "finalized"}, {"finalized"}}));
}

TEST(PMemDumpWalk, OpenSliceEndsWhereTheTableWasLastSaved)
{
    RingImage image(kMemory, kTable, kArea);
    image.addSlice({{1}});
    image.addSlice({{2}, {3}}, false);
    // Written after the last save of the table: not yet part of the log.
    ASSERT_EQ(image.push({4, 4}), PMEM_OK);
    ptree out;
    LogCapture log;
    ASSERT_TRUE(dump(out, image));
    EXPECT_TRUE(log.contains("logger was not stopped"));
    EXPECT_EQ(logs(out), (std::vector<std::vector<std::string>>{{"01", "finalized"}, {"02", "03", "finalized"}}));
}

// A record whose length runs past its slice's data ends that log with an
// ERROR naming the slice and offset; the records before it stay, and the
// logs after it are read.
TEST(PMemDumpWalk, RecordsRunningPastTheirSliceEndTheLog)
{
    using Logs = std::vector<std::vector<std::string>>;
    // One row damages a closed slice, so the bad length reaches into the next slice. The other
    // damages the open newest slice, so the bad length reaches past the write position.
    struct Row {
        const char* name;
        bool openLast;        // the damaged slice is the open newest one
        uint16_t length;      // written over the second record's length
    };
    const Row rows[] = {
        {"into the next slice", false, 10},
        {"past the write position", true, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RingImage image(kMemory, kTable, kArea);
        image.addSlice({{1}});
        image.addSlice({{2}, {3}, {4}}, !row.openLast);
        // head still names the damaged slice here because it was the last slice added.
        const uint32_t damaged = image.table().head;
        if (!row.openLast)
            image.addSlice({{5}});
        // Second record: after the header, the first record (2 + 1 bytes).
        const uint32_t offset = PMEM_HEADER_SIZE + 3;
        const uint16_t length = row.length;
        image.writeRing(damaged + offset, &length, 2);
        ptree out;
        LogCapture log;
        ASSERT_TRUE(dump(out, image));
        // Only the first record of the damaged log survives, but its log still ends with
        // "finalized".
        Logs expected{{"01", "finalized"}, {"02", "finalized"}};
        if (!row.openLast)
            expected.push_back({"05", "finalized"});
        EXPECT_EQ(logs(out), expected);
        EXPECT_TRUE(log.contains("[dump] PMemExerciseParser::parseDump: log 2 (slice at " + std::to_string(damaged) +
                                 "): the record at offset " + std::to_string(offset) + " claims " +
                                 std::to_string(length)));
    }
}

// In a slice longer than 64 KiB a length of 0xFFFE would step exactly 64 KiB
// on and read whatever lies there as records.
TEST(PMemDumpWalk, OverlongRecordInALongSliceEndsTheLog)
{
    constexpr uint32_t kBig = 300000;
    // The table is at address 0 and the area fills all 300000 bytes, which leaves room for one
    // slice of 100 records at 1002 bytes each (about 100 KiB).
    RingImage image(kBig, 0, kBig);
    std::vector<Bytes> records;
    for (int i = 0; i < 100; ++i)
        records.push_back(Bytes(1000, uint8_t(i)));
    image.addSlice(records);
    image.addSlice({{7}});
    const uint32_t slice = image.table().tail;
    // Two records of 1002 bytes each (2 for the length, 1000 for the data) come first, so this is
    // the third record's length. 0xFFFE plus its 2 length bytes is exactly 65536.
    const uint32_t offset = PMEM_HEADER_SIZE + 2 * 1002;
    const uint16_t length = 0xFFFE;
    image.writeRing(slice + offset, &length, 2);
    ptree out;
    LogCapture log;
    ASSERT_TRUE(Logging::walkPMemDump(out, image.bytes().data(), image.bytes().size(), 0, kBig, kBig, recording(),
                                      "dump"));
    const auto read = logs(out);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].size(), 3u); // two records and "finalized"
    EXPECT_EQ(read[1], (std::vector<std::string>{"07", "finalized"}));
    EXPECT_TRUE(log.contains("log 1 (slice at " + std::to_string(slice) + "): the record at offset " +
                             std::to_string(offset) + " claims 65534"));
}

TEST(PMemDumpWalk, LinkCycleEndsTheWalk)
{
    RingImage image(kMemory, kTable, kArea);
    for (uint8_t i = 0; i < 4; ++i)
        image.addSlice({{i}});
    const uint32_t oldest = image.table().tail;
    // h is a copy of the second slice's header; pointing its next back at the oldest slice closes
    // a loop of two.
    PMemRingHeader h = image.header(image.header(oldest).next);
    const uint32_t second = image.header(oldest).next;
    h.next = oldest;
    image.writeRing(second, &h, sizeof h);
    ptree out;
    LogCapture log;
    ASSERT_TRUE(dump(out, image));
    // Both slices before the loop closes are read, and the walk stops instead of going round
    // again.
    EXPECT_EQ(logs(out).size(), 2u);
    EXPECT_TRUE(log.contains("links back into the walk"));
}

TEST(PMemSliceWalk, ParsedSizeCases)
{
    struct Row {
        const char* what;
        Bytes stream;
        bool clean;
        uint32_t parsed;
        std::vector<std::string> records;
    };
    const Bytes five{1, 2, 3, 4, 5};
    // Passing false omits the closing zero length; by default the stream ends with one, which is
    // why the first row parses 9 bytes: 2 + 5 for the record and 2 for the zero.
    Bytes cut = sliceStream({five}, false);
    cut.insert(cut.end(), {10, 0, 1, 2, 3, 4}); // announces 10, holds 4
    Bytes trailing = sliceStream({five}, false);
    trailing.push_back(7);
    Bytes junk = sliceStream({five});
    junk.insert(junk.end(), {3, 0, 1, 2, 3});
    // A stream is clean when it ends exactly at a record boundary or at a zero length. For a cut
    // record its 2 length bytes are counted (7 + 2 = 9) but not its data, while a single trailing
    // byte, too short for a length, is not counted (7).
    const Row rows[] = {
        {"record and zero length, junk after", junk, true, 9, {"0102030405"}},
        {"zero length first", Bytes{0, 0, 4, 0}, true, 2, {}},
        {"cut record", cut, false, 9, {"0102030405"}},
        {"trailing byte", trailing, false, 7, {"0102030405"}},
        {"ends exactly", sliceStream({five, {6}}, false), true, 10, {"0102030405", "06"}},
        {"empty", Bytes{}, true, 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ptree out;
        RecordingConsumer consumer(out);
        EXPECT_EQ(Logging::walkPMemSlice(out, row.stream.data(), static_cast<uint32_t>(row.stream.size()), consumer,
                                         "slice"),
                  row.clean);
        std::vector<std::string> records;
        for (const auto& c : out)
            if (c.first == "record")
                records.push_back(c.second.data());
        EXPECT_EQ(records, row.records);
        // Every walk finalizes its consumer and records the stream size and the bytes it parsed
        // under zml.DeviceLog.parsingResume, whether or not the stream was clean.
        EXPECT_EQ(out.get<std::string>("finalized"), "1");
        EXPECT_EQ(out.get<std::string>("zml.DeviceLog.parsingResume.binarySize"), std::to_string(row.stream.size()));
        EXPECT_EQ(out.get<std::string>("zml.DeviceLog.parsingResume.parsedSize"), std::to_string(row.parsed));
    }
}

TEST(PMemSliceWalk, ResumeJoinsAnExistingDeviceLogAndErrorsPass)
{
    ptree out;
    out.put("zml.DeviceLog.Header.Duration", "5");
    const Bytes stream = sliceStream({{1}});
    // The consumer writes into the existing DeviceLog child, so its records land beside the header
    // already there.
    RecordingConsumer first(out.get_child("zml.DeviceLog"));
    Logging::walkPMemSlice(out, stream.data(), static_cast<uint32_t>(stream.size()), first, "");
    Logging::walkPMemSlice(out, stream.data(), static_cast<uint32_t>(stream.size()), first, "");
    const ptree& deviceLog = out.get_child("zml.DeviceLog");
    // Two walks over the same tree still leave one top-level child; each walk adds its own
    // parsingResume entry and keeps the earlier Header.
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(deviceLog.get<std::string>("Header.Duration"), "5");
    EXPECT_EQ(deviceLog.count("parsingResume"), 2u);

    const Bytes bad = sliceStream({{0xEE}});
    ptree other;
    RecordingConsumer throwing(other);
    // The consumer's exception passes through the walk unchanged, and no zml subtree is left in
    // the output.
    EXPECT_THROW(Logging::walkPMemSlice(other, bad.data(), static_cast<uint32_t>(bad.size()), throwing, ""),
                 std::runtime_error);
    EXPECT_FALSE(other.get_child_optional("zml"));
}
} // namespace tests_LogFormats_test_pmem_walks
