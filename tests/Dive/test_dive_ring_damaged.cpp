// Damaged input: a ring of three dives in which each row damages the middle
// one. The middle dive vanishes with its ERROR line; the dives around it come
// out as they do from the undamaged ring, as far as the links still reach.
#include "Dive/DiveRingFixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace tests_Dive_test_dive_ring_damaged {
using namespace DiveTest;

namespace {

Bytes diveBody(uint8_t minute, const std::vector<Blocks::Descriptor>& list, const Bytes& samples)
{
    TestHeader h;
    h.minute = minute;
    h.state = 0x01;
    return Blocks::join({headerBlock(h, list), samples, Blocks::state(0x05, 3), Blocks::alarm(0x04, 3),
                         Blocks::gasChange(1, 4), Blocks::variable(0, {9, 9})});
}

const Blocks::Descriptor kDepth = {'d', 1, Blocks::flags(0, 4, false)};
const Blocks::Descriptor kTemp = {'t', 2, Blocks::flags(0, 0, true)};

Bytes goodDive(uint8_t minute)
{
    return diveBody(minute, {kDepth, kTemp}, Blocks::samples(0, 4, {10, 22, 30, 40, 21, 50}));
}

} // namespace

// The index count alone damaged (its checksum made to agree): a count the
// ring can hold, past dives walked up to the newest one, is the index's
// damage and said as such, the dives kept and none counted as left out; one
// the ring cannot hold is the index's damage too, and no dive is taken from
// the ring. A walk cut before the newest dive leaves the dives after the cut
// out, to be tried again.
TEST_F(DiveRingTest, DamagedIndexCount)
{
    struct Row {
        uint16_t count;
        std::size_t dives;
        uint32_t leftOut;
        bool countDamaged;
        bool unreadable;
    };
    const Row rows[] = {{5, 3, 0, true, false},    {200, 3, 0, true, false}, {5000, 3, 0, true, false},
                        {14990, 3, 0, true, false}, {65535, 0, 0, false, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.count);
        log.clear();
        ring.layDives(20000, {goodDive(1), goodDive(2), goodDive(3)});
        const Bytes& image = ring.image();
        const uint32_t at = ring.ringStart() - DiveRingImage::kIndexSize;
        const auto word = [&](uint32_t offset) { return uint16_t(image[at + offset] | (image[at + offset + 1] << 8)); };
        ring.writeIndex(word(0), row.count, word(4), word(6));
        ring.fixChecksum();
        EXPECT_EQ(logTexts(walk()).size(), row.dives);
        EXPECT_EQ(model.logsLeftOutOfWalk(), row.leftOut);
        EXPECT_EQ(model.indexCountDamaged(), row.countDamaged);
        EXPECT_EQ(model.ringUnreadable(), row.unreadable);
        EXPECT_EQ(log.contains("The log index is damaged: it counts " + std::to_string(row.count) + " dives"),
                  row.countDamaged || row.unreadable);
    }

    // The newest dive's link broken: the walk never reaches it, so the
    // count may be right and the dive is left out.
    log.clear();
    const Bytes newest = goodDive(3);
    const auto at = ring.layDives(20000, {goodDive(1), goodDive(2), newest});
    ring.putSlice(at[2], uint16_t(at[1] + 1), ring.advance(at[2], uint32_t(DiveRingImage::kLinkSize + newest.size())),
                  newest);
    EXPECT_EQ(logTexts(walk()).size(), 2u);
    EXPECT_EQ(model.logsLeftOutOfWalk(), 1u);
    EXPECT_FALSE(model.indexCountDamaged());
    EXPECT_FALSE(log.contains("The log index is damaged"));
}

TEST_F(DiveRingTest, DamagedMiddleDive)
{
    const Bytes first = goodDive(1);
    const Bytes middle = goodDive(2);
    const Bytes last = goodDive(3);
    ring.layDives(20000, {first, middle, last});
    const auto intact = logTexts(walk());
    ASSERT_EQ(intact.size(), 3u);
    EXPECT_EQ(model.logsLeftOutOfWalk(), 0u);
    EXPECT_EQ(model.logChecksums().size(), 3u);
    const std::vector<std::string> both = {intact[0], intact[2]};
    const std::vector<std::string> firstOnly = {intact[0]};

    using Layout = std::function<void(DiveRingImage&)>;
    // The three dives with the middle payload replaced.
    auto contents = [&](const Bytes& damaged) -> Layout {
        return [&, damaged](DiveRingImage& r) { r.layDives(20000, {first, damaged, last}); };
    };
    struct Row {
        const char* what;
        Layout layout;
        std::string line;
        std::vector<std::string> expected;
    };
    std::vector<Blocks::Descriptor> many(32, kDepth);
    const std::vector<Row> rows = {
        {"bad block id", contents(Blocks::join({middle, {9}})), "Invalid log block ID 9", both},
        {"short block", contents(Blocks::join({middle, {Blocks::kGas, 1, 0}})), "Log too small for log block ID 6",
         both},
        {"samples before any header", contents(Blocks::join({Blocks::samples(0, 1, {10}), middle})),
         "Invalid log tree", both},
        {"32 descriptors", contents(diveBody(2, many, {})), "Invalid log parameter count 32", both},
        {"rate 0", contents(diveBody(2, {kDepth, {'t', 0, 0}}, {})), "Invalid log parameter 't' rate 0", both},
        {"divisor code 9",
         contents(diveBody(2, {{'d', 1, Blocks::flags(0, 9, false)}}, Blocks::samples(0, 1, {10}))),
         "Invalid record divisor 9", both},
        {"variable block past its slice", contents(Blocks::join({middle, {Blocks::kVar, 200, 0, 1, 2}})),
         "Log too small for log block ID 7", both},
        // The link rows: the only way to the third dive runs through the
        // damaged link, so the walk ends there and keeps the first.
        {"slice of 2 bytes",
         [&](DiveRingImage& r) {
             const auto at = r.layDives(20000, {first, middle, last});
             r.putSlice(at[1], at[0], uint16_t(at[1] + 2), {});
         },
         "has no room for its link (2 bytes)", firstOnly},
        {"self-linked slice",
         [&](DiveRingImage& r) {
             const auto at = r.layDives(20000, {first, middle, last});
             r.putSlice(at[1], at[0], at[1], middle);
         },
         "met twice, the walk stops", firstOnly},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ring = DiveRingImage(kAreaStart, kAreaSize);
        row.layout(ring);
        log.clear();
        EXPECT_EQ(logTexts(walk()), row.expected);
        EXPECT_TRUE(log.contains(row.line)) << row.line;
        // Whether it did not decode or the walk never reached the dive after
        // it, one dive of the three is left out and counted.
        EXPECT_EQ(model.logsLeftOutOfWalk(), 1u);
        // One line says what was wrong with a dive that does not decode.
        if (row.line.rfind("Log too small", 0) != 0) {
            EXPECT_FALSE(log.contains("Log too small")) << row.line;
        }
    }
}
} // namespace tests_Dive_test_dive_ring_damaged
