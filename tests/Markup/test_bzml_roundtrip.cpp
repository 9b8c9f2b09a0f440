// Random trees under a fixed descriptor set (arrays, groups, deltas, nil,
// modifiers with precision, every value format) survive encode and decode.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <cstdio>
#include <random>
#include <string>

#include "BzmlTestUtil.h"
#include "Tarvo/Device/Logging/BZML/ZmlDecoder.h"
#include "Tarvo/Device/Logging/BZML/ZmlParser.h"

namespace tests_Markup_test_bzml_roundtrip {
using namespace BZML;
using namespace MarkupTest;
using Tree = boost::property_tree::ptree;

namespace {

// Builds the descriptor message once, in a function-local static, and reuses it. Ids 10 to 13 form
// group 20, so each Sample is encoded as one group record. The '+' in ids 10 and 30 makes Sample
// and Mark arrays.
const Bytes& descriptorMessage()
{
    static const Bytes msg = message({
        descriptorChunk(1, "<PTH>Log.Header.Name\n<FRM>utf8\n"),
        descriptorChunk(2, "<PTH>Log.Header.Count\n<FRM>uint16\n"),
        descriptorChunk(3, "<PTH>Log.Header.Mode\n<FRM>enum:0=Off,1=On,2=Auto\n"),
        descriptorChunk(4, "<PTH>Log.Header.Flag\n<FRM>bool\n"),
        descriptorChunk(5, "<PTH>Log.Header.Temp\n<FRM>int16,prec=1\n<MOD>x/10,y*10\n"),
        descriptorChunk(6, "<PTH>Log.Header.Opt\n<FRM>uint8,nill=255\n"),
        descriptorChunk(7, "<PTH>Log.Header.Ratio\n<FRM>float64\n"),
        descriptorChunk(10, "<PTH>Log.Samples+Sample.Time\n<FRM>uint32\n"),
        descriptorChunk(11, "<PTH>Log.Samples.Sample.Depth\n<FRM>uint16,prec=2\n<MOD>x/100,y*100\n"),
        descriptorChunk(12, "<PTH>Log.Samples.Sample.Delta\n<FRM>dint16\n"),
        descriptorChunk(13, "<PTH>Log.Samples.Sample.Level\n<FRM>int8\n"),
        descriptorChunk(20, "<GRP>10,11,12,13\n"),
        descriptorChunk(30, "<PTH>Log.Marks+Mark\n<FRM>uint8\n"),
    });
    return msg;
}

// Prints v with exactly the given number of decimals, so the text matches what a field with that
// precision decodes to; for example fixed(-12.3, 1) gives "-12.3".
std::string fixed(double v, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

} // namespace

// Over 200 rounds, each random tree is encoded and decoded with one parser, and the result must
// equal the expected tree.
TEST(BzmlRoundTrip, RandomTreesSurviveEncodeAndDecode)
{
    ZmlParser parser;
    // The descriptors must be loaded before encode, which keeps only described leaves.
    parser.decode(descriptorMessage().data(), descriptorMessage().size());
    // A fixed seed makes every run build the same trees.
    std::mt19937 rng(20261213);
    // Both bounds of pick are inclusive.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const char* modes[] = {"Off", "On", "Auto"};

    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Tree tree;    // what is encoded
        Tree expected; // what decoding gives: deltas accumulate
        auto both = [&](const std::string& path, const std::string& value) {
            tree.add(path, value);
            expected.add(path, value);
        };
        std::string name;
        // Names are 0 to 12 printable ASCII characters, so the utf8 field may be empty.
        for (int i = pick(0, 12); i > 0; --i)
            name += char(pick(0x20, 0x7E));
        both("Log.Header.Name", name);
        both("Log.Header.Count", std::to_string(pick(0, 65535)));
        both("Log.Header.Mode", modes[pick(0, 2)]);
        both("Log.Header.Flag", pick(0, 1) ? "true" : "false");
        // -3000..3000 divided by 10 gives -300.0..300.0, and the encode modifier y*10 brings it
        // back to -3000..3000, inside int16.
        both("Log.Header.Temp", fixed(pick(-3000, 3000) / 10.0, 1));
        // Half the rounds mark Opt as nil. Otherwise the value stays within 0..254, clear of the
        // nill value 255.
        if (pick(0, 1)) {
            tree.add("Log.Header.Opt.<xmlattr>.xsi:nil", "true");
            expected.add("Log.Header.Opt.<xmlattr>.xsi:nil", "true");
        } else {
            both("Log.Header.Opt", std::to_string(pick(0, 254)));
        }
        // 0.5 is exactly representable as a float64.
        both("Log.Header.Ratio", "0.5");

        Tree samples, expectedSamples;
        long sum = 0;
        const int count = pick(1, 40);
        for (int i = 0; i < count; ++i) {
            Tree s, e;
            const std::string time = std::to_string(pick(0, 1 << 30));
            // Depth runs 0.00..655.35 with two decimals; y*100 maps it to 0..65535, which fits
            // uint16.
            const std::string depth = fixed(pick(0, 65535) / 100.0, 2);
            const int delta = pick(-100, 100);
            const std::string level = std::to_string(pick(-128, 127));
            s.add("Time", time);
            s.add("Depth", depth);
            s.add("Delta", std::to_string(delta));
            s.add("Level", level);
            sum += delta;
            e.add("Time", time);
            e.add("Depth", depth);
            // Decoding yields running sums for the dint16 field: deltas 5, -2, 3 come back as 5,
            // 3, 6. For i == 0, sum already equals delta.
            e.add("Delta", std::to_string(i == 0 ? delta : sum));
            e.add("Level", level);
            samples.add_child("Sample", s);
            expectedSamples.add_child("Sample", e);
        }
        tree.add_child("Log.Samples", samples);
        expected.add_child("Log.Samples", expectedSamples);
        for (int i = pick(1, 5); i > 0; --i)
            both("Log.Marks.Mark", std::to_string(pick(0, 255)));
        // Undescribed parts are left out.
        tree.add("Log.Unknown", "x");

        // Odd rounds have no chunk limit; even rounds use 64-byte chunks, so the sample records
        // are split over several chunks.
        const uint32_t size = parser.encode(tree, "", round % 2 ? 0 : 64);
        ASSERT_GT(size, 8u);
        const Tree decoded = parser.decode(parser.encodedData().data(), parser.encodedSize());
        EXPECT_TRUE(decoded == expected) << ZmlDecoder::treeToStr(decoded) << "\n---\n"
                                         << ZmlDecoder::treeToStr(expected);
    }
}
} // namespace tests_Markup_test_bzml_roundtrip
