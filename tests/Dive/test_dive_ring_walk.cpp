// The log ring: the index record, the ring arithmetic and the walk over the
// linked slices, on images laid out by the ring builder.
#include "Dive/DiveRingFixture.h"

#include <gtest/gtest.h>

namespace tests_Dive_test_dive_ring_walk {
using namespace DiveTest;

namespace {

// A dive told apart from the others by its start minute.
Bytes dive(uint8_t minute, uint16_t samples = 2)
{
    TestHeader h;
    h.minute = minute;
    Bytes values;
    for (uint16_t i = 0; i < samples; ++i)
        values.push_back(uint8_t(10 + i));
    return Blocks::join({headerBlock(h, {{'d', 1, Blocks::flags(0, 0, false)}}), Blocks::samples(1, samples, values)});
}

std::string minuteOf(const Tree& log) { return log.get<std::string>("header.DateTime").substr(14, 2); }

std::vector<std::string> minutes(const Tree& logs)
{
    std::vector<std::string> out;
    for (const auto& child : logs)
        out.push_back(minuteOf(child.second));
    return out;
}

} // namespace

TEST_F(DiveRingTest, IndexDebugLinesAndChecksum)
{
    ring.layDives(5000, {dive(1)});
    // S = 400: the byte sum of the first eight bytes plus 3228.
    const uint8_t* index = &ring.image()[kAreaStart];
    uint32_t bytes = 0;
    for (int i = 0; i < 8; ++i)
        bytes += index[i];
    EXPECT_EQ(ring.checksum(), uint16_t(bytes + 3228));

    EXPECT_EQ(walk().size(), 1u);
    EXPECT_TRUE(log.contains("Fart Last: 5000"));
    EXPECT_TRUE(log.contains("Fart Logs: 1"));
    EXPECT_TRUE(log.contains("Fart Head: 5028"));
    EXPECT_TRUE(log.contains("Fart Tail: 5000"));

    const uint16_t good = ring.checksum();
    ring.setChecksum(uint16_t(good + 1));
    log.clear();
    EXPECT_TRUE(walk().empty());
    char line[64];
    std::snprintf(line, sizeof line, "Fart CRC failed %04x/%04x", good, uint16_t(good + 1));
    EXPECT_TRUE(log.contains(line)) << line;
}

TEST_F(DiveRingTest, ChecksumDependsOnTheAreaStart)
{
    DiveRingImage other(1000, 20000);
    other.layDives(3000, {dive(1)});
    DeviceConfig config = kTestConfig;
    config.logStart = 1000;
    config.logSize = 20000;
    model.setConfig(config);
    model.loadImage(other.image());
    Tree logs;
    model.ParseLogs(logs);
    EXPECT_EQ(logs.size(), 1u);

    // The same record at another start fails.
    config.logStart = 1001;
    model.setConfig(config);
    Tree none;
    model.ParseLogs(none);
    EXPECT_TRUE(none.empty());
}

TEST_F(DiveRingTest, WalkFollowsTheLinksFromTailForLogsSlices)
{
    // Laid in the ring from 20000 on; the index's Tail names the first.
    ring.layDives(20000, {dive(1), dive(2), dive(3)});
    Tree logs = walk();
    EXPECT_EQ(minutes(logs), (std::vector<std::string>{"01", "02", "03"}));
    for (const auto& child : logs)
        EXPECT_EQ(child.first, "log");

    // Logs = 2 over the same ring reads the first two only.
    ring.writeIndex(0, 2, 0, 20000);
    EXPECT_EQ(minutes(walk()), (std::vector<std::string>{"01", "02"}));

    // Logs = 0: nothing.
    ring.writeIndex(0, 0, 0, 20000);
    EXPECT_TRUE(walk().empty());
}

TEST_F(DiveRingTest, WalkTwiceGivesTheSameLogs)
{
    ring.layDives(20000, {dive(1), dive(2)});
    model.loadImage(ring.image());
    Tree first, second;
    model.ParseLogs(first);
    model.ParseLogs(second);
    EXPECT_EQ(xml(first), xml(second));
    EXPECT_EQ(first.size(), 2u);
}

TEST_F(DiveRingTest, SliceAcrossTheRingEnd)
{
    // The second slice starts 20 bytes before the ring end and runs on at
    // the ring start.
    const uint16_t end = uint16_t(ring.ringEnd());
    const Bytes first = dive(1);
    const uint16_t tail = uint16_t(end - 20 - 4 - first.size());
    const auto offsets = ring.layDives(tail, {first, dive(2, 40), dive(3)});
    ASSERT_EQ(offsets[1], end - 20);
    ASSERT_LT(offsets[2], offsets[1]);
    Tree logs = walk();
    EXPECT_EQ(minutes(logs), (std::vector<std::string>{"01", "02", "03"}));
    const int size = offsets[2] - offsets[1] + kAreaSize - 10;
    EXPECT_EQ(size, int(4 + dive(2, 40).size()));
    EXPECT_TRUE(log.contains("Log: 2, Offset: " + std::to_string(offsets[1]) + ", Size: " + std::to_string(size)));
    EXPECT_EQ(model.CalculateLogSize(offsets[1], offsets[2]), size);
    auto second = std::next(logs.begin());
    EXPECT_EQ(second->second.get_child("Samples").size(), 41u);
}

TEST_F(DiveRingTest, LinkTwoBytesBeforeTheRingEnd)
{
    const uint16_t end = uint16_t(ring.ringEnd());
    const auto offsets = ring.layDives(uint16_t(end - 2), {dive(7), dive(8)});
    ASSERT_EQ(offsets[1], ring.ringStart() + 2 + dive(7).size());
    // The payload begins at ring start + 2, its header there.
    EXPECT_EQ(ring.image()[ring.ringStart() + 2], Blocks::kHeader);
    EXPECT_EQ(minutes(walk()), (std::vector<std::string>{"07", "08"}));
}

TEST_F(DiveRingTest, WrongPreviousLinkStopsAfterTheFirstSlice)
{
    const auto offsets = ring.layDives(20000, {dive(1), dive(2), dive(3)});
    ring.writeRing(offsets[1], {uint8_t(12345 & 0xFF), uint8_t(12345 >> 8)});
    EXPECT_EQ(minutes(walk()), (std::vector<std::string>{"01"}));
    EXPECT_TRUE(log.contains("Invalid previous slice offset 20000/12345"));
}

TEST_F(DiveRingTest, NextOutsideTheRingIsParsedThenStops)
{
    const auto offsets = ring.layDives(20000, {dive(1), dive(2), dive(3)});
    // A next past the ring end; the payload up to it is a dive.
    const uint16_t outside = uint16_t(ring.ringEnd() + 50);
    ring.putSlice(offsets[1], offsets[0], outside, Blocks::padded(dive(2), outside - offsets[1] - 4u));
    EXPECT_EQ(minutes(walk()), (std::vector<std::string>{"01", "02"}));
    EXPECT_TRUE(log.contains("Invalid next slice offset " + std::to_string(outside)));

    // An invalid Tail: nothing at all.
    ring.writeIndex(0, 3, 0, 399);
    log.clear();
    EXPECT_TRUE(walk().empty());
    EXPECT_TRUE(log.contains("Invalid next slice offset 399"));
}

TEST_F(DiveRingTest, SliceThatFailsIsSkipped)
{
    Bytes bad = dive(2);
    bad[0] = 9;
    ring.layDives(20000, {dive(1), bad, dive(3)});
    EXPECT_EQ(minutes(walk()), (std::vector<std::string>{"01", "03"}));
    EXPECT_TRUE(log.contains("Invalid log block ID 9"));
}

TEST_F(DiveRingTest, RingArithmetic)
{
    const uint16_t start = uint16_t(ring.ringStart());
    const uint16_t end = uint16_t(ring.ringEnd() - 1) + 1;
    EXPECT_TRUE(model.IsValidLogOffset(start));
    EXPECT_TRUE(model.IsValidLogOffset(uint16_t(end - 1)));
    EXPECT_FALSE(model.IsValidLogOffset(uint16_t(start - 1)));
    EXPECT_FALSE(model.IsValidLogOffset(end));
    EXPECT_TRUE(log.contains("Invalid log offset 410 <= 60400 < 60400"));

    struct Row {
        uint16_t offset, count, expected;
    } rows[] = {
        {1000, 10, 1010},
        {uint16_t(end - 1), 0, uint16_t(end - 1)},
        {uint16_t(end - 1), 1, start},
        {uint16_t(end - 2), 5, uint16_t(start + 3)},
        {300, 5, 300},  // outside the ring: unchanged
        {end, 7, end},  // outside the ring: unchanged
        // A count beyond the ring length still lands inside the ring.
        {start, 65535, uint16_t(start + 65535 % (kAreaSize - 10))},
    };
    for (const Row& row : rows) {
        uint16_t offset = row.offset;
        model.AddLogOffset(offset, row.count);
        EXPECT_EQ(offset, row.expected) << row.offset << "+" << row.count;
    }
    EXPECT_TRUE(log.contains("Log end -> start"));

    // On a small ring a count may pass the ring end by more than the ring
    // length: it still lands inside the ring, never past it.
    DeviceConfig small = kTestConfig;
    small.logSize = 1000;
    model.setConfig(small);
    uint16_t offset = 410;
    model.AddLogOffset(offset, 3000);
    EXPECT_EQ(offset, 410 + 3000 % 990);
    model.setConfig(kTestConfig);

    EXPECT_EQ(model.CalculateLogSize(1000, 1000), 0);
    EXPECT_EQ(model.CalculateLogSize(1000, 1500), 500);
    EXPECT_EQ(model.CalculateLogSize(60000, 500), uint16_t(500 - 60000 + 60000 - 10));
}

TEST_F(DiveRingTest, ReadsWrapAndNeverLeaveTheImage)
{
    const uint16_t start = uint16_t(ring.ringStart());
    const uint32_t end = ring.ringEnd();
    ring.image()[end - 1] = 0xE1;
    ring.image()[start] = 0x51;
    ring.image()[start + 1] = 0x52;
    ring.image()[end] = 0x99; // outside the ring: never read as ring data
    model.loadImage(ring.image());
    uint8_t out[3] = {};
    model.ReadLog(out, int(end - 1), 3);
    EXPECT_EQ(out[0], 0xE1);
    EXPECT_EQ(out[1], 0x51);
    EXPECT_EQ(out[2], 0x52);
    // A first position at or past the ring end is taken round the ring.
    model.ReadLog(out, int(end), 2);
    EXPECT_EQ(out[0], 0x51);
    EXPECT_EQ(out[1], 0x52);
    model.ReadLog(out, 70000, 0);
    model.ReadLog(out, 65535 + 1, 1);
    EXPECT_EQ(out[0], ring.image()[start + (65536 - end)]);

    // A log area reaching past the image is refused.
    DeviceConfig config = kTestConfig;
    config.logStart = 60000;
    config.logSize = 6000;
    model.setConfig(config);
    Tree logs;
    model.ParseLogs(logs);
    EXPECT_TRUE(logs.empty());
    EXPECT_TRUE(log.contains("Log area 60000+6000 does not fit the memory image"));
}

TEST_F(DiveRingTest, OverlappingSlicesStopTheWalk)
{
    // Slice sizes adding up to more than the ring: an index walking round
    // and round. Each offset is new, but the bytes are not.
    const uint16_t start = uint16_t(ring.ringStart());
    const uint16_t far = uint16_t(start + 40000);
    ring.putSlice(start, 0, far, Blocks::padded(dive(1), 40000 - 4));
    ring.putSlice(far, start, uint16_t(start + 8), dive(2));
    ring.writeIndex(0, 5, 0, start);
    Tree logs = walk();
    EXPECT_EQ(minutes(logs), (std::vector<std::string>{"01"}));
    EXPECT_TRUE(log.contains("Log slices overlap"));
}

TEST_F(DiveRingTest, LogWithoutHeaderIsLeftOut)
{
    // An empty payload parses, but holds no dive to store.
    ring.layDives(20000, {dive(1), Bytes{}, Blocks::variable(3, {1, 2}), dive(4)});
    EXPECT_EQ(minutes(walk()), (std::vector<std::string>{"01", "04"}));
    EXPECT_EQ(log.count("has no header"), 2u);
}
} // namespace tests_Dive_test_dive_ring_walk
