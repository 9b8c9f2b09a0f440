// The exercise-log reader's whole output tree, compared with digests of the
// trees an earlier build made: seeded random logs of every record kind (with
// the Tessal definition) and the stored slices of the fuzz corpus (with the
// fuzz target's definition). Any change of a name, a text or an order in any
// tree changes its digest. With TARVO_WRITE_EXERCISE_GOLDEN set to a file
// name the test writes the digests there instead of comparing.
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/PMEM/PMemExerciseParser.h"
#include "support/PMemRecordPacker.h"
#include "support/PMemRingImage.h"

#include <gtest/gtest.h>

#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tests_LogFormats_test_pmem_exercise_golden {
using namespace PMemTest;
using boost::property_tree::ptree;

namespace {

const std::string kSource = TARVO_SOURCE_DIR;
// Each line of this file is a key, one space, then the digest text; the test writes and reads it
// in that form.
const std::string kGoldenFile = kSource + "/tests/LogFormats/data/exercise_tree_digests.txt";

// Names, texts and nesting written out without ambiguity: lengths first.
void serialize(const ptree& tree, std::string& out)
{
    // Each node becomes its data's length, a colon and the data, then its children between braces,
    // each as key length, colon, key and its own node; data "ab" with one empty child "x" gives
    // 2:ab{1:x0:{}}. The length prefixes keep braces or colons inside a text from reading as
    // structure, and children keep their tree order.
    out += std::to_string(tree.data().size());
    out += ':';
    out += tree.data();
    out += '{';
    for (const auto& child : tree) {
        out += std::to_string(child.first.size());
        out += ':';
        out += child.first;
        serialize(child.second, out);
    }
    out += '}';
}

// Hashes the serialized text with 64-bit FNV-1a and returns the text's length in decimal, a space
// and the hash as 16 hex digits, so both the length and the hash must match.
std::string digest(const ptree& tree)
{
    std::string text;
    serialize(tree, text);
    uint64_t hash = 1469598103934665603ull;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    // At most 20 decimal digits, a space, 16 hex digits and the terminator, so 64 bytes always
    // fit.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%zu %016llx", text.size(), static_cast<unsigned long long>(hash));
    return buffer;
}

// Reads config/Devices.xml on the first call only and returns the log option of type PMEM under
// the device named Tessal. Entries lacking a name or type attribute compare as an empty string and
// are passed over; with no match it throws.
const ptree& tessal()
{
    static const ptree log = [] {
        ptree doc;
        boost::property_tree::read_xml(kSource + "/config/Devices.xml", doc);
        for (const auto& device : doc.get_child("devices"))
            if (device.first == "device" && device.second.get<std::string>("<xmlattr>.name", "") == "Tessal")
                for (const auto& option : device.second.get_child("options"))
                    if (option.first == "log" && option.second.get<std::string>("<xmlattr>.type", "") == "PMEM")
                        return option.second;
        throw std::runtime_error("no Tessal PMEM definition");
    }();
    return log;
}

// The fuzz target's definition, read from its source so both stay one.
const ptree& fuzzDefinition()
{
    // Parses, as XML, the text between the first R"( in the fuzz target's source and the next )";
    // after it, and returns its log element. The definition must stay the first raw string literal
    // there, or another text is parsed.
    static const ptree log = [] {
        std::ifstream in(kSource + "/fuzz/fuzz_pmem_exercise_slice.cpp");
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        const auto begin = source.find("R\"(");
        const auto end = source.find(")\";", begin);
        if (begin == std::string::npos || end == std::string::npos)
            throw std::runtime_error("no definition in the fuzz target");
        // begin + 3 skips the three opening characters: for begin 10 and end 50 the XML is the 37
        // characters starting at 13.
        std::istringstream xml(source.substr(begin + 3, end - begin - 3));
        ptree doc;
        boost::property_tree::read_xml(xml, doc);
        return doc.get_child("log");
    }();
    return log;
}

// A random log: the generator's own raw output only (no library
// distribution), and never two draws inside one call's arguments, whose
// order each compiler picks for itself: so the same seed gives the same log
// everywhere.
class RandomLog {
public:
    explicit RandomLog(uint32_t seed) : m_random(seed) {}

    // The raw output modulo n reaches every value below n; n of 0 returns 0 without taking a draw,
    // leaving the sequence unchanged.
    uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(m_random() % n); }
    // One draw per call: chance(70) is true for draws 0 to 69 of the 100.
    bool chance(uint32_t percent) { return below(100) < percent; }
    // Draws for a call's arguments, last argument first: the order the
    // stored digests were made in.
    template <std::size_t N> std::array<uint32_t, N> lastFirst(const uint32_t (&bounds)[N])
    {
        std::array<uint32_t, N> drawn{};
        // k counts down from N, so for bounds {7, 30000, 5000} the first draw fills drawn[2] below
        // 5000 and the last fills drawn[0] below 7. Reversing this loop changes every stored
        // digest.
        for (std::size_t k = N; k-- > 0;)
            drawn[k] = below(bounds[k]);
        return drawn;
    }

    // Lays out a descriptor record, a header record and an optional time reference, then one
    // periodic record per second, each preceded by zero to three random events. Inserting,
    // removing or moving any draw shifts all later values and so every stored digest.
    Bytes make()
    {
        std::vector<Record> records;
        records.push_back(descriptorRecord({{6, 0, 4}, {1, 4, 4}, {2, 8, 4}, {4, 12, 2}, {18, 14, 2}, {10, 16, 4},
                                            {12, 20, 2}, {5, 22, 1}, {15, 23, 2}}));
        // seconds lies in 20 to 419; it is the count of periodic records and goes into the header
        // twice, times ten at offset 12 and as is at offset 68.
        const uint32_t seconds = 20 + below(400);
        Packer header = headerPayload(kHeader20, 2014, 5, 1, 10, 20, 30);
        // Each call in a chain takes at most one draw, and the chained calls run left to right, so
        // the draws follow the written order.
        header.u32(12, seconds * 10).u8(38, uint8_t(100 + below(100))).u8(39, uint8_t(below(200)));
        header.u16(34, uint16_t(below(500))).u16(36, uint16_t(below(300))).u32(68, seconds);
        header.u16(32, uint16_t(below(600))).u16(60, uint16_t(below(400))).u16(62, uint16_t(below(300)));
        records.push_back(header.record(1));
        // The chance draw is always taken; the seconds draw for the reference only when it
        // succeeds.
        if (chance(70))
            records.push_back(Episodic::timeReference(0, {2014, 5, 1, 10, 20, uint8_t(below(60))},
                                                      {2014, 5, 1, 8, 20, 30}));
        Episodic::BaseFix base;
        base.utc = {2014, 5, 1, 8, 20, 0};
        // The bound 1 + below(12) is drawn again at each test of the condition, so hoisting it out
        // of the loop would change the draw sequence.
        for (uint32_t i = 0; i < 1 + below(12); ++i)
            base.sats.push_back({static_cast<uint8_t>(i + 1), 0xA0, static_cast<uint8_t>(30 + i)});
        // App data events take rule ids from 100 upward, one per event; rule events pick among the
        // ids up to the current value.
        uint32_t ruleId = 100;
        for (uint32_t i = 0; i < seconds; ++i) {
            const uint32_t events = below(4);
            for (uint32_t e = 0; e < events; ++e)
                records.push_back(event(i, base, ruleId));
            Packer p;
            // Now and then a time that goes back, so the order is repaired.
            const uint32_t time = chance(3) ? (i > 5 ? i - 5 : 0) * 1000 : i * 1000 + below(3) * 100;
            p.u32(0, time)
                .u32(4, 603456789 + i * 37 + below(100))
                .u32(8, 249876543 + i * 53)
                .u16(12, static_cast<uint16_t>(250 + below(300)))
                .u16(14, static_cast<uint16_t>(below(36000)))
                .u32(16, 300 + below(900))
                .u16(20, static_cast<uint16_t>(chance(5) ? 0xFFFF - below(50) : 100 + below(400)))
                .u8(22, static_cast<uint8_t>(chance(3) ? 255 : 60 + below(140)))
                .u16(23, static_cast<uint16_t>(180 + below(50)));
            records.push_back(p.record(2));
        }
        return sliceStream(records);
    }

private:
    // Draws the millisecond offset first, then one of 24 kinds: cases 0 to 22 each build one
    // record kind and 23 falls to the default. The base fix and rule counter belong to make, so
    // case 0 changes the fix every later base record starts from and case 9 advances the id.
    Record event(uint32_t i, Episodic::BaseFix& base, uint32_t& ruleId)
    {
        const uint32_t ms = below(1000);
        switch (below(24)) {
        case 0:
            // The minute counts elapsed minutes from 20 and wraps at 60: i = 2400 gives minute 0.
            base.utc.minute = static_cast<uint8_t>((20 + i / 60) % 60);
            base.latE7 = 603456789 + static_cast<int32_t>(i * 37);
            base.milliseconds = static_cast<uint16_t>(below(60000));
            return Episodic::gpsBase(ms, base);
        case 1: {
            const auto d = lastFirst({200, 200, 60000, 20, 12});
            // Subtracting after the cast centres the draws: 0..199 become -100..99.
            return Episodic::gpsSmall(ms, int16_t(d[0]) - 100, int16_t(d[1]) - 100, uint16_t(d[2]),
                                      uint8_t(d[3]), uint8_t(d[4]));
        }
        case 2: {
            const auto d = lastFirst({20, 20, 60});
            return Episodic::gpsTiny(ms, int8_t(d[0]) - 10, int8_t(d[1]) - 10, uint8_t(d[2]));
        }
        case 3: {
            // Lap types: manual (0), the end pause (30) and others.
            static const uint8_t types[] = {0, 0, 0, 30, 1, 2, 20};
            const auto d = lastFirst({7, 30000, 5000});
            return Episodic::lap(ms, types[d[0]], d[1], d[2]);
        }
        case 4: {
            const auto d = lastFirst({2, 200, 100});
            return Episodic::altitudeSource(ms, uint8_t(d[0]), int16_t(d[1]) - 100, int16_t(d[2]) - 50);
        }
        case 5:
            return Episodic::distanceSource(ms, uint8_t(below(4)));
        case 6:
            return Episodic::cadenceSource(ms, uint8_t(below(4)));
        case 7:
            return Episodic::ibi(ms, {uint16_t(500 + below(500)), uint16_t(500 + below(500))});
        case 8: {
            const auto d = lastFirst({10, 3});
            return Episodic::activityChange(ms, uint16_t(d[0]), d[1]);
        }
        case 9: {
            Episodic::App app;
            app.slot = uint16_t(1 + below(5));
            app.ruleId = ruleId++;
            app.name = "App" + std::to_string(app.ruleId);
            app.format = static_cast<uint8_t>(below(3) == 0 ? 254 : 1 + below(100));
            return Episodic::appData(ms, app);
        }
        case 10: {
            // d[1] lies in 0..ruleId-100, so the rule names an id from 100 up to ruleId: with
            // ruleId 102, one of 100, 101 or 102.
            const auto d = lastFirst({5, ruleId - 99, 4});
            return Episodic::rule(ms, uint16_t(1 + d[0]), 100 + d[1], uint8_t(d[2]));
        }
        case 11:
            return Episodic::stroke(ms, uint8_t(below(10)));
        case 12:
            return Episodic::stroke2(ms, uint16_t(below(100)));
        case 13: {
            Episodic::Turn turn;
            turn.offsetTenths = uint16_t(below(10));
            // The turn distance grows by 2500 per thirty seconds: i = 65 gives 7500 and 2 total
            // lengths.
            turn.turnCm = 2500 * (i / 30 + 1);
            turn.totalLengths = uint16_t(i / 30);
            turn.style = uint8_t(below(4));
            turn.sampleCm = turn.turnCm;
            return Episodic::swimTurn(ms, turn);
        }
        case 14: {
            const auto d = lastFirst({1000, 100});
            return Episodic::performance(ms, d[0], int8_t(d[1]));
        }
        case 15: {
            const auto d = lastFirst({900000000, 900000000});
            return Episodic::shot(ms, d[0], d[1]);
        }
        case 16: {
            const auto d = lastFirst({5, 5, 900000000, 70});
            return Episodic::catchMark(ms, int16_t(d[0]), int16_t(d[1]), d[2], d[3]);
        }
        case 17: {
            Episodic::Interval interval;
            interval.type = uint16_t(below(3));
            interval.text = "Int" + std::to_string(i);
            return Episodic::intervalMark(ms, interval);
        }
        case 18: {
            const auto d = lastFirst({500, 12, 10, 10, 1000, 1000});
            return Episodic::gpsTestData(ms, uint16_t(d[0]), uint8_t(d[1]), uint8_t(d[2]), uint8_t(d[3]), d[4],
                                         d[5]);
        }
        case 19: {
            const auto d = lastFirst({100000, 300, 36000, 30});
            // This kind and fwVersion take no millisecond offset, yet ms was still drawn at the
            // top, so every event takes the same leading draw.
            return Episodic::gpsUserData(d[0], 603456789, 249876543, int16_t(d[1]), uint16_t(d[2]), uint8_t(d[3]));
        }
        case 20:
            return Episodic::rawGps(ms, {uint8_t(below(256)), uint8_t(below(256)), 3});
        case 21: {
            const auto d = lastFirst({10, 10});
            return Episodic::fwVersion(1, uint8_t(d[0]), uint8_t(d[1]), {2014, 1, 2, 3, 4, 5});
        }
        case 22:
            // A record cut short.
            return Episodic::truncated(Episodic::lap(ms, 0, 10, 10), below(20));
        default:
            return Episodic::gpsDebug(ms);
        }
    }

    std::mt19937 m_random;
};

std::map<std::string, std::string> currentDigests()
{
    std::map<std::string, std::string> digests;
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        RandomLog log(seed);
        const Bytes stream = log.make();
        // Even seeds parse with the wrap flag, odd seeds without it, over the same generator.
        const bool wrap = seed % 2 == 0;
        ptree out;
        Logging::PMemExerciseParser::parseSlice(out, stream.data(), static_cast<uint32_t>(stream.size()), tessal(),
                                                "", wrap);
        digests["random-" + std::to_string(seed)] = digest(out);
    }
    namespace fs = std::filesystem;
    std::vector<fs::path> corpus;
    for (const auto& entry : fs::directory_iterator(kSource + "/fuzz/corpus/pmem_exercise_slice"))
        corpus.push_back(entry.path());
    // Directory order is unspecified, so the paths are sorted to parse the files in the same order
    // everywhere.
    std::sort(corpus.begin(), corpus.end());
    for (const fs::path& path : corpus) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Corpus files take the flag from the low bit of their first byte; an empty file parses
        // without it.
        const bool wrap = !stream.empty() && (stream[0] & 1);
        ptree out;
        Logging::PMemExerciseParser::parseSlice(out, stream.data(), static_cast<uint32_t>(stream.size()),
                                                fuzzDefinition(), "", wrap);
        digests["corpus-" + path.filename().string()] = digest(out);
    }
    return digests;
}

TEST(PMemExerciseGolden, EveryTreeEqualsTheStoredOne)
{
    Tarvo::setDebugLevel(LOG_ERROR + 1);
    const std::map<std::string, std::string> digests = currentDigests();
    // With the variable set, the current map is written in key order, one entry per line, and the
    // test ends as skipped without comparing.
    if (const char* target = std::getenv("TARVO_WRITE_EXERCISE_GOLDEN")) {
        std::ofstream out(target);
        for (const auto& entry : digests)
            out << entry.first << ' ' << entry.second << '\n';
        GTEST_SKIP() << "digests written to " << target;
    }
    std::map<std::string, std::string> stored;
    std::ifstream in(kGoldenFile);
    ASSERT_TRUE(in) << kGoldenFile;
    // Each line splits at its first space: "random-7 5120 " followed by the hash gives key
    // random-7 and the rest as the value; lines without a space are ignored.
    for (std::string line; std::getline(in, line);) {
        const auto space = line.find(' ');
        if (space != std::string::npos)
            stored[line.substr(0, space)] = line.substr(space + 1);
    }
    // 60 random logs and the whole corpus.
    ASSERT_GE(stored.size(), 60u + 20u);
    // Every stored key must still be produced, with the same text; the size check after the loop
    // then catches current keys the file lacks, such as a new corpus file.
    for (const auto& entry : stored) {
        const auto it = digests.find(entry.first);
        ASSERT_NE(it, digests.end()) << entry.first;
        EXPECT_EQ(it->second, entry.second) << entry.first;
    }
    EXPECT_EQ(digests.size(), stored.size());
}

// The reader notes each sample as it completes and finalizes from the
// notes; a log whose list held samples before the reader is finalized by
// walking the tree instead. Both ways give every random log the same
// samples.
TEST(PMemExerciseGolden, NotedAndWalkedFinalizationAgree)
{
    Tarvo::setDebugLevel(LOG_ERROR + 1);
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        RandomLog log(seed);
        const Bytes stream = log.make();
        ptree noted;
        Logging::PMemExerciseParser::parseSlice(noted, stream.data(), static_cast<uint32_t>(stream.size()), tessal(),
                                                "", false);
        // A sample ahead of all others, with nothing finalization changes.
        ptree walked;
        // put_child creates Samples holding just this Sample, so the second parse appends to a
        // list that already has a sample.
        ptree& first = walked.put_child("Samples.Sample", ptree());
        first.put("Time", "-1000000000");
        first.put("UTC", "before");
        Logging::PMemExerciseParser::parseSlice(walked, stream.data(), static_cast<uint32_t>(stream.size()), tessal(),
                                                "", false);
        ptree& samples = walked.get_child("Samples");
        ASSERT_FALSE(samples.empty());
        // The seeded sample must still lead after parsing, which confirms its early time kept it
        // first.
        ASSERT_EQ(samples.front().second.get<std::string>("UTC"), "before") << seed;
        // Removing it leaves only parsed samples, which must equal the first tree's Samples in
        // keys, data and order.
        samples.erase(samples.begin());
        const auto expected = noted.get_child_optional("Samples");
        ASSERT_TRUE(expected) << seed;
        EXPECT_TRUE(*expected == samples) << seed;
    }
}

} // namespace
} // namespace tests_LogFormats_test_pmem_exercise_golden
