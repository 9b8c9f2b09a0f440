// The exercise-log reader: record dispatch, descriptors, apps, header,
// periodic samples and finalization, fed with packer-made records.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "support/PMemRecordPacker.h"
#include "support/PMemRingImage.h"

#include "Tarvo/Device/Logging/PMEM/PMemExerciseParser.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cmath>
#include <sstream>

namespace tests_LogFormats_test_pmem_exercise {
using namespace PMemTest;
using LogFormatsTest::LogCapture;
using boost::property_tree::ptree;
using Logging::PMemExerciseParser;

namespace {

// The shared definition has ten periodic kinds and one episodic lap kind. The periodic kinds cover
// unit conversion, an ignore value, scale with limits, a saved maximum, precision, offset, a kind
// with no value element, a buffer and two rule outputs.
const char* kDefinitionXml = R"(<log type="PMEM" version="2.0.1"><training><periodic>
 <sample><id>6</id><name>Time</name><type>uint32</type><value><unit>msec</unit></value></sample>
 <sample><id>5</id><name>HR</name><type>uint8</type><value><unit>bpm</unit><ignoreif>255</ignoreif></value></sample>
 <sample><id>1</id><name>Latitude</name><type>int32</type><value><unit>degrees</unit><scale>0.0000001</scale>
   <limit><min>-90</min><max>90</max></limit></value></sample>
 <sample><id>12</id><name>Altitude</name><type>int16</type><value><unit>meters</unit><savemax>Stats.MaxAltitude</savemax></value></sample>
 <sample><id>40</id><name>Precise</name><type>float</type><value><precision>2</precision></value></sample>
 <sample><id>41</id><name>Offset</name><type>double</type><value><offset>-1</offset><scale>0.1</scale></value></sample>
 <sample><id>42</id><name>NoValue</name><type>uint8</type></sample>
 <sample><id>43</id><name>Blob</name><type>buffer</type><value/></sample>
 <sample><id>102</id><name>RuleOutput3</name><type>uint16</type><value/></sample>
 <sample><id>107</id><name>RuleOutput7</name><type>uint16</type><value/></sample>
</periodic><episodic><sample><id>9</id><name>lapinfo</name></sample></episodic></training></log>)";

// Returns the log element of that definition with its version attribute replaced, or removed when
// the argument is empty. This lets header-layout tests vary only the version text.
ptree definition(const std::string& version = "2.0.1")
{
    std::istringstream in(kDefinitionXml);
    ptree doc;
    boost::property_tree::read_xml(in, doc);
    ptree log = doc.get_child("log");
    if (version.empty())
        log.get_child("<xmlattr>").erase("version");
    else
        log.put("<xmlattr>.version", version);
    return log;
}

// Test subclass that reaches the parser's protected state: the descriptor table, the log start
// time and the rule-output slots. It also feeds single records straight into processDataBuffer.
class Peer : public PMemExerciseParser {
public:
    using PMemExerciseParser::PMemExerciseParser;
    const std::vector<Logging::PMEM::ParamDescriptor>& descriptors() const { return m_descriptors; }
    boost::posix_time::ptime startTime() const { return m_logStartTime; }
    // n is the 1-based number of the RuleOutput kind, so slot 3 is index 2. The const_cast bridges
    // this const parameter to the slot array's non-const pointers.
    void setRuleSlot(int n, const AppData* app) { m_ruleOutputSlots[n - 1] = const_cast<AppData*>(app); }
    void feed(const Record& r) { processDataBuffer(r.data(), static_cast<uint32_t>(r.size())); }
};

// Builds a bare AppData whose appId is the given rule id; storeAppData takes it through the
// unique_ptr.
std::unique_ptr<PMemExerciseParser::AppData> app(uint32_t ruleId, const std::string& name, uint8_t format = 0)
{
    auto a = std::make_unique<PMemExerciseParser::AppData>();
    a->appId = ruleId;
    a->name = name;
    a->format = format;
    return a;
}

// Joins child names with commas in tree order, so one comparison checks both which keys exist and
// the order in which the parser added them. An empty tree gives an empty string.
std::string keys(const ptree& t)
{
    std::string out;
    for (const auto& c : t)
        out += (out.empty() ? "" : ",") + c.first;
    return out;
}

} // namespace

TEST(PMemExerciseDispatch, RecordKindsAndDescriptors)
{
    // The tag "t" shows in brackets at the start of each log line, as the expected messages show.
    Peer p(definition(), "t");
    LogCapture log;
    // An empty record is ignored. A record whose first byte is 7 is reported as unhandled and adds
    // nothing to the output tree.
    p.feed({});
    p.feed({7, 1, 2});
    EXPECT_TRUE(log.contains("[t] PMemExerciseParser::processDataBuffer: unhandled data block id 7"));
    EXPECT_TRUE(p.getLog().empty());

    struct Row {
        Record record;
        std::vector<uint16_t> ids;
    };
    // Each descriptor record replaces the whole table rather than appending to it. The second row
    // leaves only 12, and an empty table or a truncated count empties it.
    const Row rows[] = {
        {descriptorRecord({{6, 0, 4}, {5, 4, 1}, {1, 5, 4}}), {6, 5, 1}},
        {descriptorRecord({{12, 0, 2}}), {12}},
        {descriptorRecord({}), {}},
        {descriptorRecord({{6, 0, 4}, {5, 4, 1}}, 5), {6, 5}},
        {Record{0, 3}, {}}, // half a count
    };
    for (const Row& row : rows) {
        p.feed(row.record);
        std::vector<uint16_t> ids;
        for (const auto& d : p.descriptors())
            ids.push_back(d.sampleId);
        EXPECT_EQ(ids, row.ids);
    }
    // Entries keep their offset and size, here the HR entry at byte 4, one byte wide.
    p.feed(descriptorRecord({{6, 0, 4}, {5, 4, 1}}));
    EXPECT_EQ(p.descriptors()[1].offset, 4);
    EXPECT_EQ(p.descriptors()[1].size, 1);
    // A descriptor record with no payload after its id byte clears the table and logs size == 0.
    p.feed({0});
    EXPECT_TRUE(p.descriptors().empty());
    EXPECT_TRUE(log.contains("PMemExerciseParser::processDescriptors: size == 0"));
}

TEST(PMemExerciseDispatch, EpisodicIds)
{
    // Each of these episodic ids accepts a three-byte payload without an ERROR line and, on its
    // own, adds nothing to the output tree.
    for (uint8_t id : {1, 3, 4, 5, 7, 18}) {
        Peer p(definition(), "");
        LogCapture log;
        p.feed(episodicRecord(10, id, {1, 2, 3}));
        EXPECT_EQ(log.count("[ERROR]"), 0u) << int(id);
        EXPECT_TRUE(p.getLog().empty());
    }
    // The rejected ids include 0, the values 22 and 23, and values above 33.
    for (uint8_t id : {0, 22, 23, 34, 200}) {
        Peer p(definition(), "");
        LogCapture log;
        p.feed(episodicRecord(10, id));
        EXPECT_TRUE(log.contains("Unknown or invalid episodic data id: " + std::to_string(id)));
    }
    // Every other id up to 33 reaches its handler.
    Peer p(definition(), "");
    LogCapture log;
    // A 25-byte zero-filled lap-mark payload is skipped, as its log line shows, rather than
    // reported as an error.
    p.feed(episodicRecord(10, 9, Record(25)));
    EXPECT_TRUE(log.contains("PMemExerciseParser::processEpisodicLapMark: Skipping a lap"));
    // Record id 3 is episodic. Two payload bytes are fewer than the five-byte head the parser
    // needs, and a lone id byte counts as size zero.
    p.feed({3, 1, 2});
    EXPECT_TRUE(log.contains("record of 2 bytes is shorter than its 5-byte head"));
    p.feed({3});
    EXPECT_TRUE(log.contains("processEpisodic: size == 0"));
    EXPECT_TRUE(p.getLog().empty());
}

TEST(PMemExerciseDispatch, AppsHeaderBlockAndWrap)
{
    // Before any header record, the header block is empty and hasHeader is false.
    Peer p(definition(), "");
    EXPECT_TRUE(p.getHeaderBlock().empty());
    EXPECT_FALSE(p.hasHeader());
    // storeAppData returns the app number it assigns, counting from 1 in storage order, and 0 when
    // it refuses. A duplicate rule id is refused and the first entry keeps its name.
    EXPECT_EQ(p.storeAppData(app(40, "a")), 1);
    EXPECT_EQ(p.storeAppData(app(7, "b")), 2);
    EXPECT_EQ(p.storeAppData(app(12, "c")), 3);
    {
        LogCapture log;
        EXPECT_EQ(p.storeAppData(app(7, "again")), 0);
        EXPECT_TRUE(log.contains("ruleId 7 is already stored!"));
    }
    EXPECT_EQ(p.getAppDataById(7)->name, "b");
    EXPECT_EQ(p.getAppDataById(99), nullptr);
    // 3 + 252 = 255 apps fill every nonzero 8-bit number, so the next store fails with 0.
    for (uint32_t id = 100; id < 100 + 252; ++id)
        ASSERT_NE(p.storeAppData(app(id, "n")), 0);
    LogCapture log;
    EXPECT_EQ(p.storeAppData(app(1000, "one too many")), 0); // app numbers are 8-bit
    EXPECT_TRUE(log.contains("ruleId 1000 not stored"));

    // Constructed with an output tree and true, the parser empties an existing zml.DeviceLog
    // before writing to it.
    ptree out;
    out.put("zml.DeviceLog.Old", "x");
    Peer wrapped(definition(), out, true, "");
    EXPECT_TRUE(out.get_child("zml.DeviceLog").empty());
}

TEST(PMemExerciseHeader, LayoutByVersionText)
{
    struct Row {
        const char* version;
        const HeaderLayout* layout;
    };
    // Layout choice by version text: empty or 1.0 gives the 1.8 layout, 2.0 and 10.0 give the 2.0
    // layout, and 2.01, 2.0.1 and 3 give the current one.
    const Row rows[] = {{"", &kHeader18}, {"1.0", &kHeader18}, {"2.0", &kHeader20}, {"10.0", &kHeader20},
                        {"2.01", &kHeaderCurrent}, {"2.0.1", &kHeaderCurrent}, {"3", &kHeaderCurrent}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.version);
        Peer p(definition(row.version), "");
        // Every layout's item count lies elsewhere: only the right one reads 77.
        Packer h = headerPayload(*row.layout, 2014, 5, 1, 10, 20, 30);
        // The item count is written only at the offset of the row's own layout, so a parser that
        // picked another layout would read a different count.
        h.put(180, "", 0).u32(row.layout->logItemCount, 77);
        p.feed(h.record(1));
        EXPECT_TRUE(p.hasHeader());
        EXPECT_EQ(p.getLogItemCount(), 77u);
        EXPECT_EQ(p.getHeaderBlock().get<std::string>("DateTime"), "2014-05-01T10:20:30");
        // PeriodicInterval is emitted only under the 1.8 layout.
        EXPECT_EQ(p.getLog().get_child("header").count("PeriodicInterval"), row.layout == &kHeader18 ? 1u : 0u);
    }
}

TEST(PMemExerciseHeader, StartDateNormalisation)
{
    struct Row {
        uint16_t year;
        uint8_t month, day, hour;
        const char* dateTime;
        bool valid;
    };
    // Month 13 and year 2101 fall back to 1980-01-01 but keep the hour, and hour 24 comes out as
    // 01:00 on the same day. February 30 gives midnight 1980-01-01 and an error line, and it
    // leaves the start time from the first header.
    const Row rows[] = {
        {2013, 13, 5, 10, "1980-01-01T10:00:00", true},
        {2013, 5, 5, 24, "2013-05-05T01:00:00", true},
        {2013, 2, 30, 10, "1980-01-01T00:00:00", false},
        {2101, 5, 5, 10, "1980-01-01T10:00:00", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dateTime);
        Peer p(definition(), "");
        // The first header sets a valid start time, so the test can see that an invalid second one
        // leaves it unchanged.
        Packer first = headerPayload(kHeaderCurrent, 2014, 5, 1, 8, 0, 0);
        p.feed(first.record(1));
        LogCapture log;
        p.feed(headerPayload(kHeaderCurrent, row.year, row.month, row.day, row.hour, 0, 0).record(1));
        EXPECT_EQ(p.getHeaderBlock().get<std::string>("DateTime"), row.dateTime);
        EXPECT_EQ(log.contains("invalid log start time in log: 2013-02-30 10:00:00"), !row.valid);
        EXPECT_EQ(boost::posix_time::to_iso_extended_string(p.startTime()),
                  row.valid ? std::string(row.dateTime) : "2014-05-01T08:00:00");
        // Two header records still give a single header child.
        EXPECT_EQ(p.getLog().count("header"), 1u);
    }
}

TEST(PMemExerciseHeader, MissingValuesLimitsAndConsistency)
{
    // Builds a header of the given layout with plausible HR, energy and training-effect values. It
    // lets fill override bytes, parses the result under the given version and returns the header
    // block.
    auto header = [](const HeaderLayout& layout, const std::string& version, auto fill) {
        Packer h = headerPayload(layout, 2014, 5, 1, 10, 0, 0);
        h.u8(layout.hrAvg, 120).u8(layout.hrMax, 150).u8(layout.hrMin, 90).u16(layout.energy, 500);
        h.u8(layout.trainingEffect, 25);
        fill(h);
        Peer p(definition(version), "");
        p.feed(h.record(1));
        return p.getHeaderBlock();
    };
    // Cadence 255/255: gone in 1.8; the current layout keeps its MaxTime.
    auto cadence = [](const HeaderLayout& l) { return [&l](Packer& h) { h.u8(l.cadenceAvg, 255).u8(l.cadenceMax, 255); }; };
    EXPECT_FALSE(header(kHeader18, "1.0", cadence(kHeader18)).get_child_optional("Cadence"));
    EXPECT_EQ(keys(header(kHeaderCurrent, "3", cadence(kHeaderCurrent)).get_child("Cadence")), "MaxTime");
    // Writing 0 at byte 123 and 90 at byte 122 leaves Cadence with Max and MaxTime only. The 90
    // comes out as 1.5, that is 90 / 60.
    const ptree c90 = header(kHeaderCurrent, "3", [](Packer& h) { h.u8(123, 0).u8(122, 90); });
    EXPECT_EQ(keys(c90.get_child("Cadence")), "Max,MaxTime");
    EXPECT_EQ(c90.get<double>("Cadence.Max"), 1.5);

    // HR and energy unset with a training effect of at most 1.0: all three go.
    for (uint8_t te : {10, 11}) {
        // With HR and energy zero, a training effect of 10 removes all three groups, while 11,
        // just above the bound, keeps them.
        const ptree h = header(kHeader20, "2.0", [te](Packer& p) {
            p.u8(kHeader20.hrAvg, 0).u8(kHeader20.hrMax, 0).u16(kHeader20.energy, 0).u8(kHeader20.trainingEffect, te);
        });
        EXPECT_EQ(h.count("HR") + h.count("Energy") + h.count("PeakTrainingEffect"), te == 10 ? 0u : 3u);
    }

    // In the 1.8 layout, 32767 at byte 31 and 0x8000 at byte 33 both read as missing, so Altitude
    // is dropped.
    const ptree alt = header(kHeader18, "1.0", [](Packer& h) { h.u16(31, 32767).u16(33, 0x8000); });
    EXPECT_FALSE(alt.get_child_optional("Altitude"));

    struct Temp {
        int16_t max, min;
        const char* kept;
    };
    // Temperatures of 990 and -980 keep every key, while 1000 and -990 remove the whole group.
    for (const Temp& t : {Temp{990, -980, "Max,Min,MaxTime,MinTime"}, Temp{1000, -990, ""}}) {
        const ptree h = header(kHeaderCurrent, "3", [&t](Packer& p) {
            p.u16(kHeaderCurrent.temperatureMax, uint16_t(t.max)).u16(kHeaderCurrent.temperatureMin, uint16_t(t.min));
        });
        EXPECT_EQ(h.get_child_optional("Temperature") ? keys(h.get_child("Temperature")) : "", t.kept);
    }

    LogCapture log;
    // With min above max, both are set to the average, 155. As a rate per second that is 155 / 60
    // = 2.5833333, and the message names the header start time.
    const ptree hr = header(kHeaderCurrent, "3", [](Packer& p) {
        p.u8(kHeaderCurrent.hrMin, 160).u8(kHeaderCurrent.hrMax, 150).u8(kHeaderCurrent.hrAvg, 155);
    });
    EXPECT_EQ(hr.get<std::string>("HR.Max"), "2.5833333");
    EXPECT_EQ(hr.get<std::string>("HR.Min"), "2.5833333");
    EXPECT_TRUE(log.contains("[] PMemExerciseParser::checkHeaderMinMaxValues: (2014-05-01T10:00:00) HR max < min"));

    // Length 25 with unit byte 1 gives 25 × 0.9144 = 22.86 metres, and no raw value key is kept.
    const ptree yards = header(kHeaderCurrent, "3", [](Packer& p) { p.u16(160, 25).u8(162, 1); });
    EXPECT_NEAR(yards.get<double>("PoolLength"), 22.86, 1e-12);
    EXPECT_FALSE(yards.get_child_optional("PoolLengthValue"));
    // In the 2.0 layout, the pool length at byte 112 is written as is, here 50.
    const ptree metres = header(kHeader20, "2.0", [](Packer& p) { p.u16(112, 50); });
    EXPECT_EQ(metres.get<std::string>("PoolLength"), "50");
    // With no pool length at all, neither PoolLength nor PoolLengthUnit appears.
    const ptree none = header(kHeaderCurrent, "3", [](Packer&) {});
    EXPECT_EQ(none.count("PoolLength") + none.count("PoolLengthUnit"), 0u);

    // ISO 8859-1 names in the old layouts only.
    EXPECT_EQ(header(kHeader20, "2.0", [](Packer& p) { p.text(42, "Caf\xE9"); }).get<std::string>("Activity"),
              "Caf\xC3\xA9");
    // The current layout takes the same name as UTF-8 and leaves it unchanged.
    EXPECT_EQ(header(kHeaderCurrent, "3", [](Packer& p) { p.text(42, "Caf\xC3\xA9"); }).get<std::string>("Activity"),
              "Caf\xC3\xA9");
}

TEST(PMemExerciseHeader, ValidateMinMaxRules)
{
    struct Row {
        const char* in;  // max,min,avg ("-" absent)
        const char* out;
    };
    // The rows show these rules: an avg below a lone min is raised to it, and a max below min sets
    // both to avg. An avg above max with both bounds present becomes their midpoint, (10 + 2) / 2
    // = 6, while an avg above a lone max drops to it. Consistent or incomplete triples stay as
    // they are.
    const Row rows[] = {
        {"-,-,-", "-,-,-"},   {"-,5,3", "-,5,5"},   {"4,6,5", "5,5,5"}, {"10,2,11", "10,2,6"},
        {"10,2,5", "10,2,5"}, {"4,-,6", "4,-,4"},   {"10,3,-", "10,3,-"}, {"-,-,7", "-,-,7"},
    };
    auto parts = [](const std::string& s) {
        std::vector<std::string> v;
        std::stringstream in(s);
        std::string item;
        while (std::getline(in, item, ','))
            v.push_back(item);
        return v;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        ptree t;
        const auto in = parts(row.in);
        const char* names[] = {"X.Max", "X.Min", "X.Avg"};
        for (int i = 0; i < 3; ++i)
            if (in[i] != "-")
                t.put(names[i], in[i]);
        // validateMinMax edits the Max, Min and Avg children of X in place, read as int32_t.
        Logging::validateMinMax<int32_t>(t, "X", "ctx");
        std::string got;
        for (int i = 0; i < 3; ++i)
            got += (i ? "," : "") + t.get<std::string>(names[i], "-");
        EXPECT_EQ(got, row.out);
    }
}

TEST(PMemExerciseHeader, ShortRecordReadsAsZeroFilled)
{
    // Under version 2.0, the header uses the 128-byte layout.
    Peer p(definition("2.0"), "");
    LogCapture log;
    Packer h = headerPayload(kHeader20, 2014, 5, 1, 10, 0, 0);
    Record r = h.record(1);
    // The record keeps one id byte plus 40 payload bytes. The missing tail reads as zeros, yet the
    // date and time near the start survive.
    r.resize(1 + 40);
    p.feed(r);
    EXPECT_TRUE(log.contains("header record of 40 bytes is shorter than the 128 bytes of its layout"));
    EXPECT_EQ(p.getHeaderBlock().get<std::string>("DateTime"), "2014-05-01T10:00:00");
}

TEST(PMemExercisePeriodic, ValuesRulesAndOrder)
{
    Peer p(definition(), "");
    // Feeds a record and returns the most recently appended sample.
    auto sampleOf = [&p](const Record& r) {
        p.feed(r);
        return p.getLog().get_child("Samples").back().second;
    };
    {
        p.feed(descriptorRecord({{6, 0, 4}, {5, 4, 1}}));
        // Time in milliseconds is output in seconds (12000 → 12), and HR in bpm comes out per
        // second (120 → 2). Keys follow descriptor order, with SampleType appended last.
        const ptree s = sampleOf(Packer().u32(0, 12000).u8(4, 120).record(2));
        EXPECT_EQ(keys(s), "Time,HR,SampleType");
        EXPECT_EQ(s.get<std::string>("Time"), "12");
        EXPECT_EQ(s.get<std::string>("HR"), "2");
        EXPECT_EQ(s.get<std::string>("SampleType"), "periodic");
    }
    {
        LogCapture log;
        // 255 matches HR's ignoreif value, so HR is left out silently, with no ERROR or DEBUG
        // line.
        EXPECT_EQ(keys(sampleOf(Packer().u32(0, 13000).u8(4, 255).record(2))), "Time,SampleType");
        EXPECT_EQ(log.count("[ERROR]") + log.count("[DEBUG]"), 0u);
    }
    // This table mixes several problem entries. HR is given 2 bytes although its type is uint8,
    // kind 42 has no value element, kind 43 is a buffer and id 99 is unknown to the definition.
    p.feed(descriptorRecord({{1, 0, 4}, {5, 4, 2}, {40, 6, 4}, {41, 10, 8}, {12, 18, 2}, {42, 20, 1}, {43, 21, 2},
                             {99, 23, 1}, {6, 24, 4}}));
    {
        LogCapture log;
        // Latitude 603456789 × 0.0000001 = 60.3456789 degrees, output as 1.0532 radians. Offset is
        // (124 + -1) × 0.1, and Precise keeps two decimals.
        const ptree s = sampleOf(Packer().u32(0, 603456789).u16(4, 1).f32(6, 21.5f).f64(10, 124).u16(18, 300).u32(24, 14000).record(2));
        EXPECT_NEAR(s.get<double>("Latitude"), 1.0532, 1e-4);
        EXPECT_FALSE(s.get_child_optional("HR"));
        EXPECT_TRUE(log.contains("PMem: Data type HR has invalid type/size (uint8 (1), size should be 2)"));
        EXPECT_EQ(s.get<std::string>("Precise"), "21.50");
        EXPECT_EQ(s.get<std::string>("Offset"), "12.300000000000001");
        EXPECT_TRUE(log.contains("did not get value for NoValue"));
        EXPECT_TRUE(log.contains("no descriptor found for data id 99"));
        // Only kinds with a readable value appear, in descriptor order; the buffer kind yields no
        // key here.
        EXPECT_EQ(keys(s), "Latitude,Precise,Offset,Altitude,Time,SampleType");
    }
    {
        LogCapture log;
        // 95.3456789 degrees exceeds the max limit of 90, so Latitude is dropped. Altitude 200 is
        // below the saved 300, which stays.
        const ptree s = sampleOf(Packer().u32(0, 953456789).u16(18, 200).u32(24, 15000).record(2));
        EXPECT_FALSE(s.get_child_optional("Latitude"));
        EXPECT_TRUE(log.contains("value Latitude is outside unit type max limit"));
        EXPECT_EQ(p.getLog().get<std::string>("Stats.MaxAltitude"), "300"); // the running maximum
    }
    {
        // A value placed beyond the record is left out.
        LogCapture log;
        // A 4-byte record leaves Time (bytes 24 to 27) and Altitude (bytes 18 to 19) beyond its
        // end.
        const ptree s = sampleOf(Packer().u32(0, 1).record(2));
        EXPECT_TRUE(log.contains("value Time at 24+4 lies outside the 4-byte record"));
        EXPECT_FALSE(s.get_child_optional("Altitude"));
    }
}

TEST(PMemExercisePeriodic, FirstSavedMaximumComesBeforeTheSamples)
{
    Peer p(definition(), "");
    // The first saved maximum creates Stats ahead of Samples, and Stats keeps the larger of 120
    // and 150.
    p.feed(descriptorRecord({{6, 0, 4}, {12, 4, 2}}));
    p.feed(Packer().u32(0, 1000).u16(4, 120).record(2));
    p.feed(Packer().u32(0, 2000).u16(4, 150).record(2));
    EXPECT_EQ(keys(p.getLog()), "Stats,Samples");
    EXPECT_EQ(p.getLog().get<std::string>("Stats.MaxAltitude"), "150");
    EXPECT_EQ(p.getLog().get_child("Samples").size(), 2u);
}

TEST(PMemExercisePeriodic, RuleOutputsAndTimeWraps)
{
    Peer p(definition(), "");
    // The apps get numbers 1 and 2, and slot 3 is bound to the second one, whose format is 10.
    p.storeAppData(app(44, "first"));
    p.storeAppData(app(45, "second", 10));
    p.setRuleSlot(3, p.getAppDataById(45));
    p.feed(descriptorRecord({{6, 0, 4}, {102, 4, 2}, {107, 6, 2}}));
    LogCapture log;
    // 131070000 ms is 131070 s. The next samples, 2000 and 5000 ms, are lower, so the time is
    // treated as wrapped: they are output as 131074 and 131077, each gaining 131072 s.
    p.feed(Packer().u32(0, 131070000).u16(4, 1234).u16(6, 9).record(2));
    p.feed(Packer().u32(0, 2000).record(2));
    // With the slot cleared, RuleOutput3 is written neither as app data nor under its own name.
    p.setRuleSlot(3, nullptr);
    p.feed(Packer().u32(0, 5000).u16(4, 1).u16(6, 9).record(2));
    const ptree& samples = p.getLog().get_child("Samples");
    ASSERT_EQ(samples.size(), 3u);
    auto it = samples.begin();
    // RuleOutput3 of a bound slot becomes an AppsData entry with the app's number, and under
    // format 10 the 1234 is shown as 123.4. RuleOutput7 has no bound slot, so it stays under its
    // own name and logs both warnings.
    EXPECT_EQ(keys(it->second), "Time,AppsData,RuleOutput7,SampleType");
    EXPECT_EQ(it->second.get<std::string>("AppsData.AppData.AppNumber"), "2");
    EXPECT_EQ(it->second.get<std::string>("AppsData.AppData.Value"), "123.4");
    EXPECT_EQ(it->second.get<std::string>("RuleOutput7"), "9");
    EXPECT_TRUE(log.contains("invalid rule slot: RuleOutput7"));
    EXPECT_TRUE(log.contains("possibly invalid rule name: RuleOutput7"));
    EXPECT_EQ(it->second.get<std::string>("Time"), "131070");
    EXPECT_EQ((++it)->second.get<std::string>("Time"), "131074");
    EXPECT_EQ((++it)->second.get<std::string>("Time"), "131077");
    EXPECT_EQ(keys(it->second), "Time,RuleOutput7,SampleType"); // empty slot: neither
    // The wrap is announced once, and each later sample logs that its time was corrected.
    EXPECT_EQ(log.count("New periodic timestamp overflow (1.)"), 1u);
    EXPECT_EQ(log.count("Fixed periodic timestamp overflow"), 2u);
}

// A rule output that a 32-bit integer cannot hold (a scaled or floating
// value of the definition) is clamped with an ERROR line; the conversion
// would have no defined result.
TEST(PMemExercisePeriodic, RuleOutputsBeyondThe32BitRangeAreClamped)
{
    // This definition holds only Time and a double RuleOutput1, so the rule value can exceed any
    // 32-bit integer.
    std::istringstream in(R"(<log type="PMEM" version="2.0.1"><training><periodic>
 <sample><id>6</id><name>Time</name><type>uint32</type><value><unit>msec</unit></value></sample>
 <sample><id>101</id><name>RuleOutput1</name><type>double</type><value/></sample>
</periodic><episodic/></training></log>)");
    ptree doc;
    boost::property_tree::read_xml(in, doc);
    Peer p(doc.get_child("log"), "");
    // Format 1 renders as Integer, as the finalize test shows, so the rule value goes through a
    // 32-bit integer conversion.
    p.storeAppData(app(44, "Counter", 1));
    p.setRuleSlot(1, p.getAppDataById(44));
    p.feed(descriptorRecord({{6, 0, 4}, {101, 4, 8}}));
    struct Row {
        double value;
        const char* text;
        bool clamped;
    };
    // Out-of-range values and NaN clamp, with NaN going to 0, and log an error line. In-range
    // values truncate toward zero without one, so 2147483647.9 gives 2147483647 and -12.7 gives
    // -12.
    const Row rows[] = {
        {3e9, "2147483647", true},
        {-3e9, "-2147483648", true},
        {std::nan(""), "0", true},
        {1e300, "2147483647", true},
        {2147483647.9, "2147483647", false},
        {-2147483648.9, "-2147483648", false},
        {-12.7, "-12", false},
    };
    uint32_t time = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        LogCapture log;
        // Each sample gets a later time, so none is read as a wrap.
        time += 1000;
        p.feed(Packer().u32(0, time).f64(4, row.value).record(2));
        const ptree& sample = p.getLog().get_child("Samples").rbegin()->second;
        EXPECT_EQ(sample.get<std::string>("AppsData.AppData.Value", ""), row.text);
        EXPECT_EQ(log.contains("rule output RuleOutput1 of ruleid 44 is outside the 32-bit range"), row.clamped);
    }
}

TEST(PMemExerciseFinalize, AppsIntervalsOrderAndHeaderName)
{
    ptree out;
    // The parser writes into zml.DeviceLog of this tree, so samples planted there beforehand are
    // finalized together with its own output.
    out.put("zml.DeviceLog", "");
    Peer p(definition(), out, true, "");
    ptree& log = out.get_child("zml.DeviceLog");
    // Samples out of order, two at the same time, and an accidental lap
    // just before an activity change.
    for (const char* spec : {"13:a", "12.5:b", "13:c", "20:lap", "21:act", "0:d"}) {
        ptree s;
        const std::string text(spec);
        // Time is the text before the colon and Name the text after it. The lap and act samples
        // also get the event that makes them a lap or an activity change.
        s.put("Time", text.substr(0, text.find(':')));
        const std::string name = text.substr(text.find(':') + 1);
        if (name == "lap")
            s.put("Events.Lap.Type", "Manual");
        else if (name == "act")
            s.put("Events.Activity", "1");
        s.put("Name", name);
        log.add_child("Samples.Sample", s);
    }
    // The header record arrives after the samples; finalize then moves it to Header.
    p.feed(headerPayload(kHeaderCurrent, 2014, 5, 1, 10, 0, 0).record(1));
    // Apps are stored in the order Zeta, Timer, Pace, not by rule id, and finalize lists them in
    // that order.
    auto timeApp = app(7, "Timer", 254);
    timeApp->running = true;
    p.storeAppData(app(90, "Zeta", 1));
    p.storeAppData(std::move(timeApp));
    auto decorated = app(3, "Pace", 0);
    decorated->prefix = "~";
    decorated->postfix = "min/km";
    p.storeAppData(std::move(decorated));
    ASSERT_TRUE(p.finalize());

    std::string order;
    for (const auto& s : log.get_child("Samples"))
        order += s.second.get<std::string>("Name") + " ";
    // The sort by time is stable, so a stays before c at 13. The manual lap at 20, one second
    // before the activity change at 21, is removed.
    EXPECT_EQ(order, "d b a c act ");
    const ptree& apps = log.get_child("Apps");
    std::vector<std::string> rendered;
    for (const auto& a : apps)
        rendered.push_back(keys(a.second) + "=" + a.second.get<std::string>("Name") + "/" +
                           a.second.get<std::string>("Format") + "/" + a.second.get<std::string>("Running"));
    // Format 1 is named Integer, 254 Time and 0 Float. Prefix and Postfix appear only when set,
    // Postfix first, and Running shows as True or False.
    EXPECT_EQ(rendered, (std::vector<std::string>{"Name,AppId,Format,Logged,Displayed,Running=Zeta/Integer/False",
                                                  "Name,AppId,Format,Logged,Displayed,Running=Timer/Time/True",
                                                  "Name,AppId,Format,Postfix,Prefix,Logged,Displayed,Running=Pace/Float/False"}));
    // The lower-case header child is gone, and its content now sits under Header.
    EXPECT_EQ(log.count("header"), 0u);
    EXPECT_EQ(log.get<std::string>("Header.DateTime"), "2014-05-01T10:00:00");
}

TEST(PMemExerciseFinalize, EmptyLogGetsNothing)
{
    Peer p(definition(), "t");
    LogCapture log;
    // finalize succeeds on an empty log, writes nothing and only notes the missing GPS time
    // reference.
    EXPECT_TRUE(p.finalize());
    EXPECT_TRUE(p.getLog().empty());
    EXPECT_TRUE(log.contains("[t] PMemExerciseParser::finalize: no episodic gps time reference"));
}

TEST(PMemExerciseFinalize, InjectMinMax)
{
    // The sample at 600.0 is a GPS sample: only periodic and minmax samples
    // take extremes.
    auto logWith = [](std::vector<double> times) {
        ptree log;
        log.put("header.HR.Max", "182");
        log.put("header.HR.MaxTime", "600.1");
        for (double t : times) {
            ptree s;
            s.put("HR", "100");
            s.put("Time", t);
            s.put("SampleType", t == 600.0 ? "gps-base" : "periodic");
            log.add_child("Samples.Sample", s);
        }
        return log;
    };
    // 600.3 lies 0.2 s from the header's MaxTime, close enough that its HR is overwritten with
    // 182.
    ptree near = logWith({600.0, 600.3});
    PMemExerciseParser::injectMinMaxToSamples(near, "HR", "HR.Max", "HR.MaxTime");
    EXPECT_EQ(near.get_child("Samples").back().second.get<std::string>("HR"), "182");

    // 600.4 lies 0.3 s away, so a new minmax sample carrying the header time and value is appended
    // at the end. That is why the test sorts before checking times.
    ptree far = logWith({600.0, 600.4});
    PMemExerciseParser::injectMinMaxToSamples(far, "HR", "HR.Max", "HR.MaxTime");
    const ptree& added = far.get_child("Samples").back().second;
    EXPECT_EQ(keys(added), "HR,Time,SampleType");
    EXPECT_EQ(added.get<std::string>("SampleType"), "minmax");
    far.get_child("Samples").sort(Logging::SampleTimeOrder());
    std::vector<double> times;
    for (const auto& s : far.get_child("Samples"))
        times.push_back(s.second.get<double>("Time"));
    EXPECT_EQ(times, (std::vector<double>{600.0, 600.1, 600.4}));

    LogCapture log;
    ptree noHeader;
    // Without samples or header, nothing is injected and the miss is logged. With a header but no
    // HR.Min, the name of the missing value is logged instead.
    PMemExerciseParser::injectMinMaxToSamples(noHeader, "HR", "HR.Max", "HR.MaxTime");
    EXPECT_TRUE(log.contains("Did not find samples or header from move"));
    PMemExerciseParser::injectMinMaxToSamples(near, "HR", "HR.Min", "HR.MinTime");
    EXPECT_TRUE(log.contains("Did not find header value (HR.Min)"));
}

TEST(PMemExerciseEntryPoints, SliceAndDump)
{
    const ptree def = definition("2.0");
    const std::vector<Record> exercise = {
        descriptorRecord({{6, 0, 4}, {5, 4, 1}}),
        headerPayload(kHeader20, 2014, 5, 1, 10, 0, 0).record(1),
        Packer().u32(0, 1000).u8(4, 60).record(2),
        Packer().u32(0, 2000).u8(4, 66).record(2),
    };
    const Bytes stream = sliceStream(exercise);
    ptree out;
    // parseSlice writes the whole stream into zml.DeviceLog and records in
    // parsingResume.parsedSize how many bytes it consumed, here all of them.
    EXPECT_TRUE(PMemExerciseParser::parseSlice(out, stream.data(), static_cast<uint32_t>(stream.size()), def, "s", true));
    EXPECT_EQ(keys(out.get_child("zml.DeviceLog")), "Samples,Header,parsingResume");
    EXPECT_EQ(out.get<std::string>("zml.DeviceLog.parsingResume.parsedSize"), std::to_string(stream.size() - 0));

    // The same three numbers describe the image to RingImage and to parseDump. Each slice becomes
    // one log, in slice order.
    RingImage image(4000, 1000, 2500);
    image.addSlice(exercise);
    // The second slice repeats only the descriptor table, so its log has no header, and its HR of
    // 90 bpm comes out as 1.5.
    image.addSlice({exercise[0], Packer().u32(0, 3000).u8(4, 90).record(2)});
    ptree logs;
    ASSERT_TRUE(PMemExerciseParser::parseDump(logs, image.bytes().data(), image.bytes().size(), 1000, 4000, 2500, def, ""));
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs.front().second.get<std::string>("header.DateTime"), "2014-05-01T10:00:00");
    EXPECT_EQ(logs.back().second.get<std::string>("Samples.Sample.HR"), "1.5");
}

TEST(PMemExerciseEntryPoints, DumpOfAnOpenLogEndsAtTheLastSavedTable)
{
    const ptree def = definition("2.0");
    RingImage image(4000, 1000, 2500);
    // The slice is left open, and the record pushed afterwards lies past the last saved table, so
    // the dump ends with the 6000 ms sample.
    image.addSlice({descriptorRecord({{6, 0, 4}, {5, 4, 1}}), Packer().u32(0, 5000).u8(4, 60).record(2),
                    Packer().u32(0, 6000).u8(4, 60).record(2)},
                   false);
    ASSERT_EQ(image.push(Packer().u32(0, 7000).u8(4, 60).record(2)), PMEM_OK); // table not saved again
    ptree logs;
    ASSERT_TRUE(PMemExerciseParser::parseDump(logs, image.bytes().data(), image.bytes().size(), 1000, 4000, 2500, def, ""));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs.front().second.get_child("Samples").back().second.get<std::string>("Time"), "6");
}

// Every periodic kind of every PMEM definition shipped decodes without an
// ERROR line.
TEST(PMemExerciseShipped, EveryPeriodicKindDecodes)
{
    ptree doc;
    // Reads the device list from the source tree and checks each PMEM log definition found under a
    // device's options.
    boost::property_tree::read_xml(std::string(TARVO_SOURCE_DIR) + "/config/Devices.xml", doc);
    int definitions = 0;
    for (const auto& device : doc.get_child("devices")) {
        if (device.first != "device")
            continue;
        const auto options = device.second.get_child_optional("options");
        if (!options)
            continue;
        for (const auto& option : *options) {
            if (option.first != "log" || option.second.get<std::string>("<xmlattr>.type", "") != "PMEM")
                continue;
            ++definitions;
            const ptree& def = option.second;
            std::vector<Descriptor> entries;
            uint16_t offset = 0;
            for (const auto& s : def.get_child("training.periodic")) {
                const std::string type = s.second.get<std::string>("type");
                // Sizes follow the type name: 8-bit kinds take 1 byte, 16-bit ones 2, double 8 and
                // any other type 4. Entries sit back to back.
                const uint16_t size = type == "uint8" || type == "int8" ? 1 : type == "uint16" || type == "int16" ? 2
                                      : type == "double" ? 8 : 4;
                entries.push_back({s.second.get<uint16_t>("id"), offset, size});
                offset = static_cast<uint16_t>(offset + size);
            }
            Peer p(def, "");
            LogCapture log;
            p.feed(descriptorRecord(entries));
            // An all-zero periodic record spanning every entry must decode with no ERROR line and
            // still yield Samples.
            p.feed(Packer(offset).record(2));
            EXPECT_EQ(log.count("[ERROR]"), 0u) << device.second.get<std::string>("<xmlattr>.name");
            ASSERT_TRUE(p.getLog().get_child_optional("Samples"));
        }
    }
    // Guards against the loop passing by finding no definitions at all.
    EXPECT_GE(definitions, 20);
}
} // namespace tests_LogFormats_test_pmem_exercise
