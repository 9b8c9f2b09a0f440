// Log blocks: samples and their values, events in the sample of their
// instant, alarms through the conversion table, start flags and tissue
// pressures. Trees are compared as XML text.
#include "Dive/DiveRingFixture.h"

#include <gtest/gtest.h>

namespace tests_Dive_test_dive_ring_blocks {
using namespace DiveTest;

namespace {

// Expected XML for a default TestHeader. Whole-tree comparisons put the Device and header elements
// before Samples, so they prefix every expected string with this.
const std::string kHead = "<Device><Name>DiveTest</Name></Device><header><DateTime>2024-06-01T10:30:00</DateTime>"
                          "</header>";

// Only the Samples subtree is turned into text, so tests that care about records and events are
// not tied to the header's XML.
std::string samplesOf(const Tree& log) { return xml(log.get_child("Samples")); }

// Depth record in every sample (rate 1), one unsigned byte, divisor code 4. The byte 123 reads as
// 12.3 m, so code 4 divides by 10.
const Blocks::Descriptor kDepth = {'d', 1, Blocks::flags(0, 4, false)};
// Temperature record in every second sample (rate 2), one signed byte, divisor code 0 (divide by
// 1). Celsius is shown in kelvin: 20 becomes 293.15.
const Blocks::Descriptor kTemp = {'t', 2, Blocks::flags(0, 0, true)};

} // namespace

TEST_F(DiveRingTest, EmptyPayloadParsesToAnEmptyTree)
{
    Tree out;
    // An empty payload is a success, but without a header block nothing is added to the tree.
    EXPECT_TRUE(parse({}, out));
    EXPECT_TRUE(out.empty());
}

TEST_F(DiveRingTest, DepthAndTemperatureSamples)
{
    // Three samples from index 0. Depth takes one byte in each sample and temperature one byte at
    // indexes 0 and 2, so the five value bytes are laid out in the order: depth, temp, depth,
    // depth, temp.
    const Bytes block = Blocks::samples(0, 3, {123, 20, 124, 125, uint8_t(-2)});
    // After the ID byte come the 5 value bytes and 4 more bytes for the start index and count.
    EXPECT_EQ(block.size() - 1, 9u);
    Tree out;
    ASSERT_TRUE(parse(Blocks::join({headerBlock(TestHeader{}, {kDepth, kTemp}), block}), out));
    // The first empty sample at time 0 comes from the header. Index n is shown at time 10*n, so
    // the interval is 10 s. Temperature -2 becomes 271.15, and the float rounding shows in the
    // text.
    EXPECT_EQ(xml(out), kHead + "<Samples><Sample><Time>0</Time></Sample>"
                                "<Sample><Time>0</Time><Depth>12.300000000000001</Depth>"
                                "<Temperature>293.14999999999998</Temperature></Sample>"
                                "<Sample><Time>10</Time><Depth>12.4</Depth></Sample>"
                                "<Sample><Time>20</Time><Depth>12.5</Depth>"
                                "<Temperature>271.14999999999998</Temperature></Sample></Samples>");
    // The model keeps the time of the last sample read: index 2 gives 20.
    EXPECT_EQ(model.currentSampleTime(), 20);
}

TEST_F(DiveRingTest, NoValueMarkersWriteNothingButUseTheirBytes)
{
    // One-byte signed 0x80, one-byte unsigned 0xFF, two-byte signed 0x8000,
    // two-byte unsigned 0xFFFF: each is skipped, and the value after it is
    // still read from the right bytes.
    const std::vector<Blocks::Descriptor> list = {
        {'t', 1, Blocks::flags(0, 0, true)},
        {'d', 1, Blocks::flags(0, 0, false)},
        {'c', 1, Blocks::flags(1, 0, true)},
        {'h', 1, Blocks::flags(1, 0, false)},
        {'n', 1, Blocks::flags(0, 0, false)},
    };
    Tree out;
    // The five descriptors read t:1, d:1, c:2, h:2 and n:1 bytes per sample, with two-byte values
    // little-endian. Sample 0 is four markers and then n=3. Sample 1 reads t=127, d=254, c=0xFFFF
    // signed, h=0xFFFE unsigned and n=4.
    ASSERT_TRUE(parse(Blocks::join({headerBlock(TestHeader{}, list),
                                    Blocks::samples(0, 2, {0x80, 0xFF, 0x00, 0x80, 0xFF, 0xFF, 3,
                                                           0x7F, 0xFE, 0xFF, 0xFF, 0xFE, 0xFF, 4})}),
                      out));
    // n is shown times 60 (3 → 180). Unsigned 254 keeps its sign, so it is not -2. The signed
    // 0xFFFF gives -1. 65534 in the h record is shown times 100000 (6553400000).
    EXPECT_EQ(samplesOf(out), "<Sample><Time>0</Time></Sample>"
                              "<Sample><Time>0</Time><NoDecTime>180</NoDecTime></Sample>"
                              "<Sample><Time>10</Time><Temperature>400.14999999999998</Temperature>"
                              "<Depth>254</Depth><Ceiling>-1</Ceiling><TankPressure>6553400000</TankPressure>"
                              "<NoDecTime>240</NoDecTime></Sample>");
}

// Taken together, the rows map divisor codes 0-7 to 1, 2, 4, 5, 10, 50, 100 and 1000. 'a' is
// 0x012C = 300, divided by 2 and shown times 60 as 9000. The signed 0xFED4 is -300, and divided by
// 100 it gives -3.
TEST_F(DiveRingTest, DivisorsAndLetters)
{
    struct Row {
        Blocks::Descriptor descriptor;
        Bytes value;
        std::string element;
    } rows[] = {
        {{'a', 1, Blocks::flags(1, 1, false)}, {0x2C, 0x01}, "<TimeToSurface>9000</TimeToSurface>"},
        {{'c', 1, Blocks::flags(0, 2, false)}, {7}, "<Ceiling>1.75</Ceiling>"},
        {{'c', 1, Blocks::flags(0, 3, false)}, {50}, "<Ceiling>10</Ceiling>"},
        {{'d', 1, Blocks::flags(1, 5, false)}, {0xE8, 0x03}, "<Depth>20</Depth>"},
        {{'h', 1, Blocks::flags(0, 6, false)}, {250}, "<TankPressure>250000</TankPressure>"},
        {{'d', 1, Blocks::flags(1, 7, false)}, {0xD2, 0x04}, "<Depth>1.234</Depth>"},
        {{'d', 1, Blocks::flags(1, 7, true)}, {0xFF, 0x7F}, "<Depth>32.767000000000003</Depth>"},
        {{'c', 1, Blocks::flags(1, 6, true)}, {0xD4, 0xFE}, "<Ceiling>-3</Ceiling>"},
        {{'t', 1, Blocks::flags(0, 0, true)}, {uint8_t(-5)}, "<Temperature>268.14999999999998</Temperature>"},
    };
    for (const Row& row : rows) {
        Tree out;
        // Each row is its own log: a header with that single descriptor, then one sample at index
        // 0.
        ASSERT_TRUE(parse(Blocks::join({headerBlock(TestHeader{}, {row.descriptor}), Blocks::samples(0, 1, row.value)}),
                          out))
            << row.element;
        // Both samples sit at time 0: the empty one from the header and index 0 with the single
        // element.
        EXPECT_EQ(samplesOf(out), "<Sample><Time>0</Time></Sample><Sample><Time>0</Time>" + row.element + "</Sample>");
    }
}

TEST_F(DiveRingTest, RecordFailures)
{
    struct Row {
        Blocks::Descriptor descriptor;
        Bytes value;
        std::string line;
    } rows[] = {
        {{'d', 1, Blocks::flags(2, 0, false)}, {1, 2, 3}, "Invalid record size 2"},
        {{'d', 1, Blocks::flags(0, 8, false)}, {1}, "Invalid record divisor 8"},
        {{'x', 1, Blocks::flags(0, 0, false)}, {1}, "Unknown record 'x'"},
        {{'d', 1, Blocks::flags(1, 0, false)}, {1}, "Log size too small for record"},
    };
    for (const Row& row : rows) {
        // The log is cleared for each row, so a line from an earlier row cannot satisfy this row.
        log.clear();
        Tree out;
        EXPECT_FALSE(parse(Blocks::join({headerBlock(TestHeader{}, {row.descriptor}), Blocks::samples(0, 1, row.value)}),
                           out))
            << row.line;
        EXPECT_TRUE(log.contains(row.line)) << row.line;
        // That line alone says what was wrong.
        EXPECT_FALSE(log.contains("Log too small for log block ID 1")) << row.line;
    }
}

TEST_F(DiveRingTest, StateEventsJoinTheSampleOfTheirTimeOrStartOne)
{
    // Interval 10, a sample at index 3: the current time is 30.
    const Bytes head = Blocks::join({headerBlock(TestHeader{}, {kDepth}), Blocks::samples(3, 1, {100})});
    Tree same;
    // A state block with offset 0 lands at time 30 and adds its events to the existing sample
    // instead of opening a new one. 0x05 sets bits 0 and 2, which become two State events.
    ASSERT_TRUE(parse(Blocks::join({head, Blocks::state(0x05, 0)}), same));
    EXPECT_EQ(samplesOf(same), "<Sample><Time>0</Time></Sample><Sample><Time>30</Time><Depth>10</Depth><Events>"
                               "<State><Type>Below Surface</Type><Active>true</Active></State>"
                               "<State><Type>Dive Active</Type><Active>true</Active></State></Events></Sample>");
    Tree later;
    // Both state blocks land at 35, past the last sample, so they share one new sample. The second
    // block, 0x14, keeps bit 2 and clears bit 0, which adds the Below Surface false event.
    ASSERT_TRUE(parse(Blocks::join({head, Blocks::state(0x05, 5), Blocks::state(0x14, 5)}), later));
    // Bit 4 changes nothing that is shown; bit 0 going off is.
    EXPECT_EQ(samplesOf(later), "<Sample><Time>0</Time></Sample><Sample><Time>30</Time><Depth>10</Depth></Sample>"
                                "<Sample><Time>35</Time><Events>"
                                "<State><Type>Below Surface</Type><Active>true</Active></State>"
                                "<State><Type>Dive Active</Type><Active>true</Active></State>"
                                "<State><Type>Below Surface</Type><Active>false</Active></State>"
                                "</Events></Sample>");
    // The same state again gives nothing.
    Tree repeat;
    ASSERT_TRUE(parse(Blocks::join({head, Blocks::state(0x00, 5)}), repeat));
    // 0x00 matches the starting state, so no event is made and no sample at 35 is opened. That
    // leaves the header's sample and the index-3 sample.
    EXPECT_EQ(repeat.get_child("Samples").size(), 2u);
}

TEST_F(DiveRingTest, AlarmsThroughTheTable)
{
    const Bytes head = headerBlock(TestHeader{}, {});
    Tree out;
    // Six alarm blocks give three events. Events at the same time share one sample: two at 0 and
    // one at 2. Time 2 opens a new sample because it is past time 0.
    ASSERT_TRUE(parse(Blocks::join({head, Blocks::alarm(0x84, 0), Blocks::alarm(0x88, 0), Blocks::alarm(0x08, 0),
                                    Blocks::alarm(0x1C, 0), Blocks::alarm(0x15, 2), Blocks::alarm(0x9A, 2)}),
                      out));
    EXPECT_EQ(samplesOf(out), "<Sample><Time>0</Time><Events>"
                              "<Alarm><Type>Ascent Speed</Type><Active>false</Active></Alarm>"
                              "<Notify><Type>Dive Time</Type></Notify></Events></Sample>"
                              "<Sample><Time>2</Time><Events>"
                              "<Warning><Type>Tank Pressure</Type><Active>true</Active></Warning>"
                              "</Events></Sample>");
    // 0x1C is logged in decimal as 28 and gives no event.
    EXPECT_TRUE(log.contains("Unknow alarm ID: 28"));
    // Only 0x1C is missing from the table; the other five codes are in it.
    EXPECT_EQ(log.count("Unknow alarm ID"), 1u);
}

TEST_F(DiveRingTest, StartFlags)
{
    TestHeader h;
    h.state = 0x01;
    h.flags[0] = 0x01;
    h.flags[3] = 0x80;
    Tree out;
    // With the header alone, its state and flag bytes become events in the header's time-0 sample.
    // State 0x01 sets Below Surface.
    ASSERT_TRUE(parse(headerBlock(h, {}), out));
    EXPECT_EQ(samplesOf(out), "<Sample><Time>0</Time><Events>"
                              "<State><Type>Below Surface</Type><Active>true</Active></State>"
                              "<Notify><Type>Safety Stop</Type><Active>false</Active></Notify>"
                              "</Events></Sample>");
    // Of the two flag bits set, one has no table entry and is logged as ID 31.
    EXPECT_TRUE(log.contains("Unknow alarm ID: 31"));
}

TEST_F(DiveRingTest, BookmarksAndGasChanges)
{
    const Bytes head = headerBlock(TestHeader{}, {});
    Tree out;
    ASSERT_TRUE(parse(Blocks::join({head, Blocks::o2Change(0), Blocks::bookmark(0), Blocks::o2Change(1),
                                    Blocks::o2Change(1), Blocks::gasChange(2, 1), Blocks::variable(9, {1, 2, 3})}),
                      out));
    // Each O2 block moves to the next gas number: 2, then 3, then 4. Gas block 2 shows as
    // GasNumber 3.
    EXPECT_EQ(samplesOf(out), "<Sample><Time>0</Time><Events><GasSwitch><GasNumber>2</GasNumber></GasSwitch>"
                              "<Bookmark/></Events></Sample>"
                              "<Sample><Time>1</Time><Events><GasSwitch><GasNumber>3</GasNumber></GasSwitch>"
                              "<GasSwitch><GasNumber>4</GasNumber></GasSwitch>"
                              "<GasSwitch><GasNumber>3</GasNumber></GasSwitch></Events></Sample>");
    // The variable block is only logged. It adds no event and opens no sample at second 9.
    EXPECT_TRUE(log.contains("Variable size block 3 bytes and 9 seconds from prev"));
}

TEST_F(DiveRingTest, BlockFailures)
{
    const Bytes head = headerBlock(TestHeader{}, {kDepth});
    // Each row cuts a block short of its fixed size or breaks the header. Block IDs run 0-7; a
    // payload ending one byte early cuts the header (ID 0); and samples before any header are
    // refused as a log tree error.
    struct Row {
        Bytes payload;
        std::string line;
    } rows[] = {
        {Blocks::join({head, {8}}), "Invalid log block ID 8"},
        {Blocks::join({head, {Blocks::kState, 1}}), "Log too small for log block ID 2"},
        {Blocks::join({head, {Blocks::kAlarm}}), "Log too small for log block ID 3"},
        {Blocks::join({head, {Blocks::kBookmark, 0, 0, 0}}), "Log too small for log block ID 4"},
        {Blocks::join({head, {Blocks::kO2, 0}}), "Log too small for log block ID 5"},
        {Blocks::join({head, {Blocks::kGas, 0, 0, 0}}), "Log too small for log block ID 6"},
        {Blocks::join({head, {Blocks::kVar, 4, 0, 1, 2, 3}}), "Log too small for log block ID 7"},
        {Blocks::join({head, {Blocks::kSamples, 0, 0, 1}}), "Log too small for log block ID 1"},
        {Bytes(head.begin(), head.end() - 1), "Log too small for log block ID 0"},
        {headerBlock(TestHeader{}, {{'d', 0, 0}}), "Invalid log parameter 'd' rate 0"},
        {Blocks::join({Blocks::samples(0, 1, {1}), head}), "Invalid log tree"},
    };
    for (const Row& row : rows) {
        log.clear();
        Tree out;
        EXPECT_FALSE(parse(row.payload, out)) << row.line;
        EXPECT_TRUE(log.contains(row.line)) << row.line;
    }
}

TEST_F(DiveRingTest, DescriptorsAreTakenOnlyWhenAccepted)
{
    // 32 descriptors are one too many: the header fails and keeps no count.
    std::vector<Blocks::Descriptor> many(32, kDepth);
    Tree out;
    EXPECT_FALSE(parse(headerBlock(TestHeader{}, many), out));
    EXPECT_EQ(model.parameterCount(), 0);
    // 31 are accepted.
    many.pop_back();
    Tree ok;
    EXPECT_TRUE(parse(headerBlock(TestHeader{}, many), ok));
    EXPECT_EQ(model.parameterCount(), 31);
    // A rate of 0 clears the count too.
    Tree bad;
    // One good descriptor followed by a rate of 0 still leaves the count at 0, not 1.
    EXPECT_FALSE(parse(headerBlock(TestHeader{}, {kDepth, {'t', 0, 0}}), bad));
    EXPECT_EQ(model.parameterCount(), 0);
    // Each log starts without the descriptors of the one before.
    Tree empty;
    ASSERT_TRUE(parse(headerBlock(TestHeader{}, {kDepth}), empty));
    // Each parse starts over. The empty payload leaves neither the descriptor count nor the sample
    // interval from the log before it.
    EXPECT_TRUE(parse({}, empty));
    EXPECT_EQ(model.parameterCount(), 0);
    EXPECT_EQ(model.sampleInterval(), 0);
}

TEST_F(DiveRingTest, EventsWithoutASampleAreDropped)
{
    Tree out;
    // With no header there is no sample to attach events to. They are dropped without failing the
    // parse, and the tree stays empty.
    ASSERT_TRUE(parse(Blocks::join({Blocks::state(1, 0), Blocks::alarm(4, 0)}), out));
    EXPECT_TRUE(out.empty());
}

TEST_F(DiveRingTest, TissuePressures)
{
    Tree zeros;
    const uint16_t none[9] = {};
    // All-zero inputs give the base of 79000 in each of the nine slots.
    model.SetOldTissuePressures(none, zeros);
    EXPECT_EQ(xml(zeros), "<Nitrogen><Pressure>79000</Pressure><Pressure>79000</Pressure><Pressure>79000</Pressure>"
                          "<Pressure>79000</Pressure><Pressure>79000</Pressure><Pressure>79000</Pressure>"
                          "<Pressure>79000</Pressure><Pressure>79000</Pressure><Pressure>79000</Pressure>"
                          "</Nitrogen>");
    Tree some;
    // Inputs from 8 to 64 in the first eight slots each add exactly 100, so the scale differs
    // between slots. The ninth slot scales 65535 as 65535*100>>6, which is 102398.
    const uint16_t values[9] = {8, 8, 8, 16, 16, 16, 32, 64, 65535};
    model.SetOldTissuePressures(values, some);
    std::string expected = "<Nitrogen>";
    for (int p : {79100, 79100, 79100, 79100, 79100, 79100, 79100, 79100, 79000 + (65535 * 100 >> 6)})
        expected += "<Pressure>" + std::to_string(p) + "</Pressure>";
    EXPECT_EQ(xml(some), expected + "</Nitrogen>");
}

TEST_F(DiveRingTest, SamplesPerLogAreCapped)
{
    // One descriptor of rate 255: 65535 samples from four bytes each. Three
    // such blocks pass the limit of one log; the log fails and the next dive
    // still comes out.
    const Blocks::Descriptor sparse = {'d', 255, Blocks::flags(0, 0, false)};
    // 257 bytes at rate 255 cover indexes 0, 255, …, 65280: 256 steps of 255 plus index 0.
    Bytes values(257, 1); // indexes 0, 255, ..., 65280
    const Bytes block = Blocks::samples(0, 65535, values);
    // Three blocks of 65535 samples come to about 196605, past the per-log cap of 131072. Two
    // blocks would stay under it.
    const Bytes huge = Blocks::join({headerBlock(TestHeader{}, {sparse}), block, block, block});
    TestHeader next;
    next.minute = 59;
    // The failing dive and the header-only dive at minute 59 are laid as consecutive slices from
    // ring offset 20000.
    ring.layDives(20000, {huge, headerBlock(next, {})});
    Tree logs = walk();
    ASSERT_EQ(logs.size(), 1u);
    // The only log that comes out is the minute-59 dive, so the failure dropped only its own log.
    EXPECT_EQ(logs.front().second.get<std::string>("header.DateTime"), "2024-06-01T10:59:00");
    EXPECT_TRUE(log.contains("Too many samples and events in one log (131072)"));
}

TEST_F(DiveRingTest, SamplesPerImageAreCapped)
{
    // Each dive stays under the limit of one log; the third passes the limit
    // of the image: the walk stops and keeps the two found.
    const Blocks::Descriptor sparse = {'d', 255, Blocks::flags(0, 0, false)};
    Bytes values(257, 1); // indexes 0, 255, ..., 65280
    const Bytes block = Blocks::samples(0, 65535, values);
    std::vector<Bytes> dives;
    for (uint8_t minute = 1; minute <= 4; ++minute) {
        TestHeader h;
        h.minute = minute;
        // Two blocks per dive give 131070 block samples, under the per-log cap. Two dives stay
        // under the image cap of 262144, and the third goes past it.
        dives.push_back(Blocks::join({headerBlock(h, {sparse}), block, block}));
    }
    ring.layDives(20000, dives);
    Tree logs = walk();
    EXPECT_EQ(logs.size(), 2u);
    EXPECT_TRUE(log.contains("Too many samples and events in the memory image (262144), the walk stops"));
    // The walk stops at the third dive, so the fourth is never reached or logged.
    EXPECT_FALSE(log.contains("Log: 4,"));
}
} // namespace tests_Dive_test_dive_ring_blocks
