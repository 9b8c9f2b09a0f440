// Episodic records of the exercise-log reader: GPS fixes and their time
// bases, laps, rules and apps, swimming, multisport, sources and marks. The
// handlers are fed packer-made records; finalization is checked through
// parseSlice.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "support/PMemRecordPacker.h"
#include "support/PMemRingImage.h"

#include "Tarvo/Device/Logging/PMEM/PMemExerciseParser.h"
#include "Tarvo/Device/Logging/PMEM/PMemMarks.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cmath>
#include <functional>
#include <sstream>

namespace tests_LogFormats_test_pmem_events {
using namespace PMemTest;
using namespace PMemTest::Episodic;
using LogFormatsTest::LogCapture;
using boost::property_tree::ptree;
using Logging::PMemExerciseParser;

namespace {

// The Tessal definition of the shipped devices mapping document, with the
// shot and catch marks of the fixture added.
const ptree& shipped()
{
    // Built once on first use and shared by every test in the file. It copies the Tessal device's
    // "log" option from the shipped devices document and appends each "sample" child of the
    // fixture's episodic element to that copy's training.episodic list. The fixture is read with
    // trim_whitespace, so indentation does not leak into the appended values.
    static const ptree log = [] {
        ptree doc;
        // read_xml throws when the file cannot be read. That exception escapes the static
        // initializer, so the lambda runs again on the next call.
        boost::property_tree::read_xml(std::string(TARVO_SOURCE_DIR) + "/config/Devices.xml", doc);
        ptree marks;
        boost::property_tree::read_xml(std::string(TARVO_SOURCE_DIR) + "/tests/LogFormats/data/episodic_marks.xml",
                                       marks, boost::property_tree::xml_parser::trim_whitespace);
        // Only the first device named "Tessal" that has a "log" option is used. Devices without a
        // name attribute compare as "" and are skipped.
        for (const auto& device : doc.get_child("devices"))
            if (device.second.get<std::string>("<xmlattr>.name", "") == "Tessal")
                for (const auto& option : device.second.get_child("options"))
                    if (option.first == "log") {
                        // The fixture samples go into a copy, so the tree returned to callers is
                        // the only one that carries them.
                        ptree def = option.second;
                        for (const auto& sample : marks.get_child("episodic"))
                            if (sample.first == "sample")
                                def.get_child("training.episodic").push_back(sample);
                        return def;
                    }
        // Thrown when no Tessal device has a log option. Static initialization does not complete,
        // so every later call throws again.
        throw std::runtime_error("no Tessal definition");
    }();
    // Callers get a const reference to the single static tree. Tests that need a changed
    // definition copy it first, as the "twice", "bare" and "broken" trees do.
    return log;
}

// Test access to the parser's protected state. The "t" tag passed to the base class is why the
// expected log lines in this file read "[t] PMemExerciseParser::...".
class Peer : public PMemExerciseParser {
public:
    // The definition is taken by reference from the caller. The default is the shared shipped()
    // tree, which lives for the whole process.
    explicit Peer(const ptree& def = shipped()) : PMemExerciseParser(def, "t") {}
    // Hands one packed record to processDataBuffer. The size is narrowed to 32 bits, which is
    // enough for the small records built here.
    void feed(const Record& r) { processDataBuffer(r.data(), static_cast<uint32_t>(r.size())); }
    // Feeds records in order, one at a time. Order matters: descriptors must come before periodic
    // records, and a periodic record sets the time that later episodic offsets count from.
    void feed(const std::vector<Record>& rs)
    {
        for (const Record& r : rs)
            feed(r);
    }
    // True once a location record with a valid UTC date has set the location time base.
    bool baseSet() const { return m_locationBaseSet; }
    // ISO extended text with microseconds, for example "2014-05-01T10:20:30.500000".
    std::string baseTime() const { return boost::posix_time::to_iso_extended_string(m_locationBaseTime); }
    // n is 1-based: slot(1) reads m_ruleOutputSlots[0]. In this file callers only pass 1 to 5.
    const AppData* slot(int n) const { return m_ruleOutputSlots[n - 1]; }
    // Returns copies of the children of the log's "Samples" node, in insertion order. The result
    // is empty when no Samples node exists yet.
    std::vector<ptree> samples() const
    {
        std::vector<ptree> out;
        if (const auto list = getLog().get_child_optional("Samples"))
            for (const auto& s : *list)
                out.push_back(s.second);
        return out;
    }
    // Precondition: at least one sample exists. On an empty vector, back() is undefined.
    ptree last() const { return samples().back(); }
    // Mutable access to the output tree, so a test can insert a hand-made sample (see the "100.5"
    // altitude case).
    ptree& tree() { return m_out; }
};

// Time and altitude: the descriptors of every periodic record below.
Record descriptors()
{
    // Each triple is id, byte offset, byte size: 4 bytes at 0, 2 at 4 and 4 at 6. periodic() below
    // packs its three fields at exactly these offsets and widths.
    return descriptorRecord({{6, 0, 4}, {12, 4, 2}, {102, 6, 4}});
}
// The three fields are a millisecond time, an altitude, and the value that a rule in output slot 3
// reports. The slot-3 app tests read this last field through the app with scaler 10.
Record periodic(uint32_t ms, int16_t altitude = 100, int32_t ruleOutput3 = 0)
{
    // The signed altitude and rule output are cast to unsigned before packing. The bit pattern is
    // kept, so -5 packs as 0xFFFB.
    return Packer().u32(0, ms).u16(4, uint16_t(altitude)).u32(6, uint32_t(ruleOutput3)).record(2);
}

// Joins the child keys in tree order with commas. The tests compare this string, so both the order
// and the presence of fields are checked.
std::string keys(const ptree& t)
{
    std::string out;
    for (const auto& c : t)
        out += (out.empty() ? "" : ",") + c.first;
    return out;
}

// Exercises the whole-slice path, including finalization, with log tag "s". With wrap set, the
// output goes under zml.DeviceLog (see the R-R case).
ptree parse(const std::vector<Record>& records, bool wrap = false, const ptree& def = shipped())
{
    const Bytes stream = sliceStream(records);
    ptree out;
    PMemExerciseParser::parseSlice(out, stream.data(), static_cast<uint32_t>(stream.size()), def, "s", wrap);
    return out;
}

// Radians per degree. The parser writes latitude, longitude and heading in radians, so expected
// angles are scaled by this constant.
constexpr double kDegree = M_PI / 180;

} // namespace

// One base record, then small and tiny relative records, all fed to a single parser so that each
// step builds on the previous state.
TEST(PMemGps, BaseSmallAndTinyFixes)
{
    // Uses the shipped definition with the fixture marks.
    Peer p;
    // Only the satellites are set. The other fields keep BaseFix's defaults, which the
    // expectations below spell out: UTC 2014-05-01 10:20 with 30500 ms, nav type 0x0214, and so
    // on.
    BaseFix base;
    base.sats = {{7, 0xA0, 40}, {12, 0x20, 33}};
    // Created before feeding so that every line the parser logs is captured; the test ends by
    // checking there are no ERROR lines.
    LogCapture log;
    // The periodic record at 10000 ms sets the time that episodic offsets count from. The base
    // record's 500 ms offset therefore gives Time 10.5.
    p.feed({descriptors(), periodic(10000), gpsBase(500, base)});
    ASSERT_TRUE(p.baseSet());
    // The .500 comes from the default UTC milliseconds (30500), not from the record's 500 ms
    // offset.
    EXPECT_EQ(p.baseTime(), "2014-05-01T10:20:30.500000");
    const ptree b = p.last();
    // The fixed order of a base sample. Small and tiny samples, below, keep only the tail of this
    // list.
    EXPECT_EQ(keys(b), "NavType,NavValid,NavTypeExplanation,Satellites,GPSAltitude,GPSHeading,GPSSpeed,GpsHDOP,"
                       "NumberOfSatellites,Latitude,Longitude,EHPE,Time,UTC,SampleType");
    EXPECT_NEAR(b.get<double>("Latitude"), 1.0489, 1e-4);
    EXPECT_NEAR(b.get<double>("Longitude"), 0.4346, 1e-4);
    EXPECT_EQ(b.get<std::string>("UTC"), "2014-05-01T10:20:30.500Z");
    EXPECT_EQ(b.get<std::string>("SampleType"), "gps-base");
    EXPECT_EQ(b.get<std::string>("NavType"), "0x0214");
    EXPECT_EQ(b.get<std::string>("NavValid"), "validated");
    EXPECT_EQ(b.get<std::string>("NavTypeExplanation"), "4 or more SV KF solution, KF alti hold, overdetermined");
    EXPECT_EQ(b.get<double>("GPSAltitude"), 25);
    // A heading of a quarter turn is stored in radians.
    EXPECT_NEAR(b.get<double>("GPSHeading"), M_PI / 2, 1e-12);
    EXPECT_EQ(b.get<double>("GPSSpeed"), 3.1);
    EXPECT_EQ(b.get<double>("GpsHDOP"), 1.2);
    EXPECT_EQ(b.get<std::string>("NumberOfSatellites"), "9");
    EXPECT_EQ(b.get<double>("EHPE"), 4.5);
    EXPECT_EQ(b.get<double>("Time"), 10.5);
    const ptree& sats = b.get_child("Satellites");
    // Only two satellites were packed, yet the list always has 12 entries; the unused ones come
    // out with state 0.
    ASSERT_EQ(sats.size(), 12u);
    const ptree& first = sats.begin()->second;
    EXPECT_EQ(keys(first), "SV,SNR,CodeLocked,Ephemeris,Custom");
    EXPECT_EQ(first.get<std::string>("SV"), "7");
    EXPECT_EQ(first.get<std::string>("SNR"), "40");
    EXPECT_EQ(first.get<std::string>("CodeLocked"), "true");
    EXPECT_EQ(first.get<std::string>("Ephemeris"), "true");
    // The raw state byte is printed in lowercase hex. Bit flags such as CodeLocked and Ephemeris
    // are split out of the same byte.
    EXPECT_EQ(first.get<std::string>("Custom"), "State 0xa0");
    // The second satellite's state 0x20 yields Ephemeris false, while the first satellite's 0xA0
    // yields true.
    EXPECT_EQ(std::next(sats.begin())->second.get<std::string>("Ephemeris"), "false");
    // A zero state prints as "State 0", with no 0x prefix.
    EXPECT_EQ(sats.rbegin()->second.get<std::string>("Custom"), "State 0");

    // Small records are relative to the base record and do not accumulate.
    const double baseLatitude = b.get<double>("Latitude");
    // Both records carry the same deltas, 100 and -100. If deltas accumulated, the second latitude
    // would differ from the first.
    p.feed({gpsSmall(1000, 100, -100, 31000, 3, 8), gpsSmall(2000, 100, -100, 32000, 3, 8)});
    const auto all = p.samples();
    // The second-to-last sample is the first small record, since each small record adds one
    // sample.
    const ptree& s1 = all[all.size() - 2];
    const ptree& s2 = all.back();
    EXPECT_EQ(keys(s2), "NumberOfSatellites,Latitude,Longitude,EHPE,Time,UTC,SampleType");
    // The expectation ties a latitude delta of 100 to 1000e-7 degrees, measured from the base
    // record's latitude in radians.
    EXPECT_NEAR(s1.get<double>("Latitude") - baseLatitude, 1000e-7 * kDegree, 1e-12);
    EXPECT_EQ(s1.get<std::string>("Latitude"), s2.get<std::string>("Latitude"));
    EXPECT_EQ(s2.get<double>("EHPE"), 3);
    // The small record's fourth argument, 32000, is read as UTC milliseconds within the base's
    // minute, which gives 10:20:32.
    EXPECT_EQ(s2.get<std::string>("UTC"), "2014-05-01T10:20:32Z");
    EXPECT_EQ(s2.get<std::string>("SampleType"), "gps-small");

    // Tiny records accumulate on the latest fix; EHPE at most 7 m.
    p.feed({gpsSmall(2500, 0, 0, 0, 20, 8), gpsTiny(3000, 5, -5, 0x45), gpsTiny(4000, 5, -5, 0x46)});
    const auto tiny = p.samples();
    // t1 is the first tiny record. Its EHPE is capped at 7 even though the small record before it
    // reported 20.
    const ptree& t1 = tiny[tiny.size() - 2];
    const ptree& t2 = tiny.back();
    EXPECT_EQ(keys(t2), "Latitude,Longitude,EHPE,Time,UTC,SampleType");
    EXPECT_EQ(t1.get<std::string>("UTC"), "2014-05-01T10:20:05Z");
    EXPECT_EQ(t1.get<double>("EHPE"), 7);
    // Two tiny deltas of 5 give 100e-7 degrees from the base latitude, half of that for each
    // record.
    EXPECT_NEAR(t2.get<double>("Latitude") - baseLatitude, 100e-7 * kDegree, 1e-12);
    EXPECT_EQ(t2.get<std::string>("SampleType"), "gps-tiny");
    // The last periodic time (10 s) plus the tiny record's 4000 ms offset.
    EXPECT_EQ(t2.get<double>("Time"), 14);

    // The time base stays with the first valid fix.
    EXPECT_EQ(p.baseTime(), "2014-05-01T10:20:30.500000");
    EXPECT_EQ(log.count("[ERROR]"), 0u);
}

// Nav-type explanations, then base records whose dates or values fall out of range.
TEST(PMemGps, NavigationTypesAndInvalidDates)
{
    struct Row {
        uint16_t navType;
        const char* text;
    };
    // Each row is a nav type and its expected explanation. The texts are compared whole, so the
    // row pins both the wording and the order of the parts.
    const Row rows[] = {
        {0x0214, "4 or more SV KF solution, KF alti hold, overdetermined"},
        {0x0234, "4 or more SV KF solution, always alti hold, overdetermined"},
        {0x0000, "no fix"},
        {0x36CF, "DR solution (see bits 8, 14-15), trickle, DOP exceeded, DGPS corr, overdetermined, velo DR "
                 "timeout, invalid velocity, alti hold disabled"},
        {0xC925, "2-D least-squares solution, user alti hold"}, // bits 8, 11, 14, 15 add nothing
    };
    for (const Row& row : rows) {
        // A fresh parser per row, so no state from one row reaches the next.
        Peer p;
        BaseFix base;
        base.navType = row.navType;
        // navValid 1 prints "not validated"; BaseFix's default prints "validated".
        base.navValid = 1;
        // A base record needs no descriptor or periodic record before it.
        p.feed(gpsBase(0, base));
        EXPECT_EQ(p.last().get<std::string>("NavTypeExplanation"), row.text);
        EXPECT_EQ(p.last().get<std::string>("NavValid"), "not validated");
    }

    // Month 0: no UTC, no time base; out-of-range altitude and heading are
    // left out without a line.
    Peer p;
    // Created after the loop, so only the out-of-range cases below are captured.
    LogCapture log;
    BaseFix bad;
    // With month 0 the date is not a calendar date. The logged text below shows the raw fields,
    // with the seconds field printed as 30500 milliseconds.
    bad.utc.month = 0;
    // 1000001 cm is just over 10,000 m, and 36001 hundredths is 360.01 degrees. The expectations
    // place both just past the accepted range.
    bad.altitudeCm = 1000001;
    bad.headingHundredths = 36001;
    p.feed(gpsBase(0, bad));
    EXPECT_TRUE(log.contains("[t] PMemExerciseParser::processEpisodicGpsData: invalid UTC timestamp 2014-0-1 10:20:30500(ms)"));
    EXPECT_EQ(keys(p.last()).find("UTC"), std::string::npos);
    // Neither out-of-range field appears, and unlike the invalid UTC they produce no log line.
    EXPECT_EQ(p.last().count("GPSAltitude") + p.last().count("GPSHeading"), 0u);
    // An invalid date leaves the location time base unset.
    EXPECT_FALSE(p.baseSet());
    // A last calendar day whose unchecked hours run past year 9999.
    BaseFix late;
    // Hour 255 on the last day of 9999 moves the time past the largest year, so it is rejected
    // like month 0.
    late.utc = {9999, 12, 31, 255, 0, 0};
    p.feed(gpsBase(0, late));
    EXPECT_TRUE(log.contains("invalid UTC timestamp 9999-12-31 255:0:30500(ms)"));
    EXPECT_EQ(p.last().count("UTC"), 0u);
    EXPECT_FALSE(p.baseSet());
    // A short base record reads as zero-padded.
    p.feed(truncated(gpsBase(0, BaseFix()), 4));
    EXPECT_EQ(p.last().get<std::string>("NavType"), "0x0214");
    EXPECT_FALSE(p.baseSet());
}

// Location records that carry no time base: user data, test data, raw messages, and records that
// are discarded.
TEST(PMemGps, UserTestRawAndDebugRecords)
{
    Peer p;
    LogCapture log;
    // Arguments: offset 4000 ms, latitude 601000000, longitude 249000000, altitude 120, heading
    // 9000, EHPE 5. The expectations below tie these to 60.1 degrees, 120 and 5.
    p.feed(gpsUserData(4000, 601000000, 249000000, 120, 9000, 5));
    ptree u = p.last();
    EXPECT_EQ(keys(u), "GPSTimeOffset,Latitude,Longitude,GPSAltitude,GPSHeading,EHPE");
    EXPECT_EQ(u.get<std::string>("GPSTimeOffset"), "4000");
    // 601000000 is read in units of 1e-7 degree, giving 60.1 degrees, which is stored in radians.
    EXPECT_NEAR(u.get<double>("Latitude"), 60.1 * kDegree, 1e-12);
    EXPECT_EQ(u.get<std::string>("GPSAltitude"), "120");
    EXPECT_EQ(u.get<std::string>("EHPE"), "5");

    // Latitude 950000000 is 95 degrees, past the pole. Together with altitude -2000 and heading
    // 36001 (360.01 degrees), every checked field is dropped and each drop is logged.
    p.feed(gpsUserData(5000, 950000000, 249000000, -2000, 36001, 5));
    u = p.last();
    EXPECT_EQ(keys(u), "GPSTimeOffset,EHPE");
    EXPECT_TRUE(log.contains("processEpisodicGPS: gps lat/lon is outside of limits (95.000000 24.900000)"));
    EXPECT_TRUE(log.contains("gps altitude is outside of limits (-2000.000000)"));
    EXPECT_TRUE(log.contains("GPS heading outsied of limits (360.010000)"));
    // A short user-data record keeps its zero padding.
    p.feed(truncated(gpsUserData(6000, 1, 2, 3, 4, 5), 4));
    EXPECT_EQ(p.last().get<std::string>("GPSTimeOffset"), "6000");
    EXPECT_EQ(p.last().get<double>("Latitude"), 0);

    // Argument order follows the output keys. The expectations read speed 250, EHPE 350 and EVPE
    // 720 as hundredths (2.5, 3.5, 7.2), and HDOP 6 and VDOP 11 as fifths (1.2, 2.2).
    p.feed(gpsTestData(1000, 250, 7, 6, 11, 350, 720));
    const ptree t = p.last();
    EXPECT_EQ(keys(t), "GPSSpeedOverGround,NumberOfSatellites,GpsHDOP,GpsVDOP,EHPE,EVPE,Time");
    EXPECT_DOUBLE_EQ(t.get<double>("GPSSpeedOverGround"), 2.5);
    EXPECT_EQ(t.get<double>("GpsHDOP"), 1.2);
    EXPECT_EQ(t.get<double>("GpsVDOP"), 2.2);
    EXPECT_DOUBLE_EQ(t.get<double>("EHPE"), 3.5);
    EXPECT_DOUBLE_EQ(t.get<double>("EVPE"), 7.2);

    // A 42-byte message of type 41. Its multi-byte fields are big-endian: 0x0102 prints as 258,
    // 0x0214 as 532, and 0x03E8 as 1000.
    std::vector<uint8_t> nav(42, 0);
    nav[0] = 41;
    nav[1] = 0x01, nav[2] = 0x02;   // validity 0x0102
    nav[3] = 0x02, nav[4] = 0x14;   // type 0x0214
    nav[40] = 0x03, nav[41] = 0xE8; // 1000
    p.feed(rawGps(2000, nav));
    const ptree r = p.last();
    EXPECT_EQ(keys(r), "GPSRawMessageType,GPSRawMessage,GPSRawNavValid,GPSRawNavType,GPSRawSpeedOverGround,Time");
    EXPECT_EQ(r.get<std::string>("GPSRawNavValid"), "258");
    EXPECT_EQ(r.get<std::string>("GPSRawNavType"), "532");
    EXPECT_EQ(r.get<std::string>("GPSRawSpeedOverGround"), "1000");
    // A message type with no decoder keeps only the type, the hex dump and the time.
    p.feed(rawGps(2000, {2, 0xAB, 0x0C}));
    EXPECT_EQ(keys(p.last()), "GPSRawMessageType,GPSRawMessage,Time");
    EXPECT_EQ(p.last().get<std::string>("GPSRawMessage"), "02 ab 0c");
    log.clear();
    // Type 41 with only 3 bytes is too short to decode, so it falls back to the raw form and logs
    // its length.
    p.feed(rawGps(2000, {41, 1, 2}));
    EXPECT_EQ(keys(p.last()), "GPSRawMessageType,GPSRawMessage,Time");
    EXPECT_TRUE(log.contains("raw GPS message of type 41 has 3 bytes"));

    // Debug and second-base records are discarded: each logs one line and adds no sample.
    const std::size_t before = p.samples().size();
    p.feed(gpsDebug(0));
    p.feed(gpsBase2(0));
    EXPECT_EQ(log.count("[t] PMemExerciseParser::processEpisodicGPSDebugData: Old debugging output formatting removed"), 1u);
    EXPECT_EQ(log.count("[t] PMemExerciseParser::processEpisodic: discarding EPISODIC_GPSBASE_2_DATA"), 1u);
    EXPECT_EQ(p.samples().size(), before);

    // Once a fix set the time base, user data adds nothing.
    p.feed(gpsBase(0, BaseFix()));
    const std::size_t withBase = p.samples().size();
    p.feed(gpsUserData(7000, 1, 2));
    EXPECT_EQ(p.samples().size(), withBase);
}

// Whole-slice parses in which a time reference maps fix offsets and periodic times to UTC.
TEST(PMemGps, TimeReferenceGivesUtcAndFixTimes)
{
    // Header at 10:00. The reference pairs a start of 10:00 with UTC 11:00, so every placed time
    // gains one hour in UTC.
    const std::vector<Record> start = {descriptors(), headerPayload(kHeader20, 2014, 5, 1, 10, 0, 0)
                                                          .u8(kHeader20.hrMax, 150)
                                                          .u32(92, 12500) // HR max time, tenths
                                                          .record(1),
                                       timeReference(0, {2014, 5, 1, 10, 0, 0}, {2014, 5, 1, 11, 0, 0})};
    std::vector<Record> records = start;
    for (uint32_t s : {10, 11, 12, 13})
        records.push_back(periodic(s * 1000));
    records.push_back(gpsUserData(5000, 601000000, 249000000));
    LogCapture log;
    // parseSlice finalizes the log, which is where UTC values and min/max samples are filled in.
    const ptree out = parse(records);
    const ptree& samples = out.get_child("Samples");
    // The header's zero extremes sit at 0 s, its HR maximum at 12.5 s.
    auto it = std::next(samples.begin());
    // The user-data offset of 5000 ms counts from the reference start, not from the last periodic
    // time. The sample therefore sits at 5 s, before the periodic at 10 s, and its UTC is
    // 11:00:05.
    EXPECT_EQ(it->second.get<std::string>("Time"), "5");
    EXPECT_EQ(it->second.count("GPSTimeOffset"), 0u);
    EXPECT_EQ(it->second.get<std::string>("UTC"), "2014-05-01T11:00:05Z");
    ++it;
    EXPECT_EQ(it->second.get<std::string>("Time"), "10");
    EXPECT_EQ(it->second.get<std::string>("UTC"), "2014-05-01T11:00:10Z");
    EXPECT_TRUE(log.contains("received GPS time reference for fix offsets: 2014-05-01 10:00:00"));
    std::vector<std::string> minmax;
    for (const auto& s : samples)
        if (s.second.get<std::string>("SampleType", "") == "minmax")
            minmax.push_back(s.second.get<std::string>("Time") + " " + s.second.get<std::string>("UTC"));
    // The header's extremes become two min/max samples, at 0 s and 12.5 s, with UTC values from
    // the same one-hour shift.
    EXPECT_EQ(minmax, (std::vector<std::string>{"0 2014-05-01T11:00:00Z", "12.5 2014-05-01T11:00:12.500Z"}));

    // With a wrapped periodic time no extremes are placed, the rest still is.
    records = start;
    records.push_back(periodic(131070000));
    records.push_back(periodic(2000));
    records.push_back(gpsUserData(5000, 601000000, 249000000));
    log.clear();
    const ptree wrapped = parse(records);
    for (const auto& s : wrapped.get_child("Samples")) {
        EXPECT_NE(s.second.get<std::string>("SampleType", ""), "minmax");
        EXPECT_EQ(s.second.count("GPSTimeOffset"), 0u);
        EXPECT_EQ(s.second.count("UTC"), 1u);
    }
    EXPECT_TRUE(log.contains("did not insert accurate min/max samples because of detected timestamp overflow"));

    // A reference whose UTC leaves the calendar gives the invalid time text.
    const ptree late = parse({start[0], start[1], timeReference(0, {2014, 5, 1, 10, 0, 0}, {9999, 12, 31, 255, 0, 0}),
                              periodic(1000)});
    EXPECT_EQ(late.get_child("Samples").back().second.get<std::string>("UTC"), "1980-01-01T00:00:00Z");

    // A short time reference is skipped.
    log.clear();
    // 13 bytes is one below the reference's minimum of 14, so the reference is skipped and no
    // sample gets a UTC.
    const ptree shortRef = parse({truncated(timeReference(0, {2014, 5, 1, 10, 0, 0}, {2014, 5, 1, 11, 0, 0}), 13),
                                  descriptors(), periodic(1000)});
    EXPECT_TRUE(log.contains("GPS time reference of 13 bytes is shorter than 14"));
    EXPECT_TRUE(log.contains("no episodic gps time reference"));
    EXPECT_EQ(shortRef.get_child("Samples").begin()->second.count("UTC"), 0u);

    // A reference date off the calendar: the header's start stands in for
    // both of its times, so UTC is the header's clock and a fix offset counts
    // from the start.
    log.clear();
    // Month 13 makes the reference start invalid. With the header's 10:00 used for both times, the
    // periodic record at 1000 ms gives 10:00:01 and the user data at 5000 ms gives 10:00:05.
    const ptree invalid = parse({start[0], start[1], timeReference(0, {2014, 13, 1, 10, 0, 0}, {2014, 5, 1, 11, 0, 0}),
                                 periodic(1000), gpsUserData(5000, 601000000, 249000000)});
    EXPECT_TRUE(log.contains("invalid gpsStartTime in log: 2014-13-01 10:00:00"));
    std::vector<std::string> times;
    for (const auto& s : invalid.get_child("Samples"))
        if (s.second.get<std::string>("SampleType", "") != "minmax")
            times.push_back(s.second.get<std::string>("Time") + " " + s.second.get<std::string>("UTC", "-"));
    EXPECT_EQ(times, (std::vector<std::string>{"1 2014-05-01T10:00:01Z", "5 2014-05-01T10:00:05Z"}));

    // A reference with no header before it has no start to correct from:
    // said at ERROR, and no sample gets a UTC time made from nothing.
    log.clear();
    // No header record precedes the reference.
    const ptree headless = parse({descriptors(), timeReference(0, {2014, 5, 1, 10, 0, 0}, {2014, 5, 1, 11, 0, 0}),
                                  periodic(1000), gpsUserData(5000, 601000000, 249000000)});
    EXPECT_TRUE(log.contains("gps time reference without a log start time, not correcting location sample timestamps"));
    for (const auto& s : headless.get_child("Samples"))
        EXPECT_EQ(s.second.count("UTC"), 0u) << s.second.get<std::string>("Time", "");
}

// R-R intervals, then the lap record kinds and how their dates and times are handled.
TEST(PMemEvents, IntervalsAndLaps)
{
    // The intervals of both records join in order into one list; the second record's flag does not
    // start a new list.
    const std::vector<Record> intervals = {ibi(0, {800, 812}), ibi(0, {790}, true)};
    EXPECT_EQ(parse(intervals).get<std::string>("IBI"), "800 812 790");
    // The wrapped form moves the list to zml.DeviceLog.R-R.Data and drops the plain IBI key.
    const ptree wrapped = parse(intervals, true);
    EXPECT_EQ(wrapped.get<std::string>("zml.DeviceLog.R-R.Data"), "800 812 790");
    EXPECT_EQ(wrapped.get_child("zml.DeviceLog").count("IBI"), 0u);

    struct Row {
        Record record;
        const char* kind; // "" when nothing is added
        const char* type;
        const char* time;
        const char* utc;
        const char* line;
    };
    // Columns: record, event kind, type text, Time, UTC, and an expected log line. A lap's
    // arguments are offset ms, type, duration in tenths, distance, and optionally a date; without
    // a date the UTC is 2014-05-01T10:30:00.
    const Row rows[] = {
        {lap(5000, 1, 125, 400), "Lap", "Manual", "5", "2014-05-01T10:30:00", nullptr},
        {lap(5000, 0, 0, 0), "Lap", "Distance", "5", "2014-05-01T10:30:00", nullptr},
        {lap(5000, 3, 0, 0), "Lap", "Interval", "5", "2014-05-01T10:30:00", nullptr},
        {lap(5000, 22, 0, 0), "Lap", "Interval", "5", "2014-05-01T10:30:00", nullptr},
        {lap(5000, 20, 0, 0), "Lap", "High Interval", "5", "2014-05-01T10:30:00", nullptr},
        {lap(5000, 21, 0, 0), "Lap", "Low Interval", "5", "2014-05-01T10:30:00", nullptr},
        {lap(5000, 6, 0, 0), "StormAlarm", "6", "5", "2014-05-01T10:30:00", nullptr},
        {lap(5000, 99, 0, 0), "Lap", "99", "5", "2014-05-01T10:30:00", "Unknown lap type/name 99"},
        {lap(30000, 2, 0, 0), "", "", "", "", "discarding Pause mark with duration == 0 at 30.000000s"},
        {lap(30000, 30, 0, 0), "", "", "", "", "discarding Pause mark with duration == 0"},
        {lap(500, 2, 0, 0), "Pause", "2", "0.5", "2014-05-01T10:30:00", nullptr},
        {lap(30000, 30, 10, 0), "Pause", "30", "30", "2014-05-01T10:30:00", nullptr},
        {lap(400, 31, 10, 0), "Pause", "31", "0", "2014-05-01T10:30:00", "changed timestamp to 0 from 0.400000"},
        {lap(7000, 1, 0, 0, {2014, 13, 5, 10, 30, 15}), "Lap", "Manual", "7", "1980-01-01T10:30:15", nullptr},
        {lap(7000, 1, 0, 0, {1979, 5, 5, 10, 30, 15}), "Lap", "Manual", "7", "1980-01-01T10:30:15", nullptr},
        {lap(7000, 1, 0, 0, {2014, 5, 5, 24, 30, 15}), "Lap", "Manual", "7", "2014-05-05T01:00:00", nullptr},
        {lap(7000, 1, 0, 0, {2014, 2, 30, 9, 0, 0}), "Lap", "Manual", "7", "1980-01-01T00:00:00", nullptr},
        {truncated(lap(5000, 1, 0, 0), 25), "", "", "", "",
         "[t] PMemExerciseParser::processEpisodicLapMark: Skipping a lap because of incompatible structs, size 25 vs "
         "26 bytes"},
    };
    // Each row uses a fresh parser and log, so rows are independent.
    for (const Row& row : rows) {
        // Failure messages name the row by its UTC and type.
        SCOPED_TRACE(row.utc);
        SCOPED_TRACE(row.type);
        Peer p;
        LogCapture log;
        p.feed(row.record);
        if (row.line) {
            EXPECT_TRUE(log.contains(row.line));
        }
        // An empty kind marks a row that must add no sample at all.
        if (*row.kind == '\0') {
            EXPECT_TRUE(p.samples().empty());
            continue;
        }
        ASSERT_EQ(p.samples().size(), 1u);
        const ptree s = p.last();
        // Every lap-type sample has the same three top-level keys, in this order.
        EXPECT_EQ(keys(s), "UTC,Time,Events");
        EXPECT_EQ(s.get<std::string>("UTC"), row.utc);
        EXPECT_EQ(s.get<std::string>("Time"), row.time);
        const ptree& event = s.get_child(std::string("Events.") + row.kind);
        EXPECT_EQ(event.get<std::string>("Type"), row.type);
        // Only Pause events carry a State field.
        EXPECT_EQ(event.count("State"), std::string(row.kind) == "Pause" ? 1u : 0u);
    }
    Peer p;
    p.feed(lap(5000, 1, 125, 400));
    const ptree manual = p.last().get_child("Events.Lap");
    EXPECT_EQ(keys(manual), "Type,Duration,Distance");
    // A duration of 125 tenths is 12.5 s.
    EXPECT_EQ(manual.get<std::string>("Duration"), "12.5");
    EXPECT_EQ(manual.get<std::string>("Distance"), "400");
    // Type 31 with a nonzero duration gives a Pause whose State is False.
    p.feed(lap(5000, 31, 3, 0));
    EXPECT_EQ(p.last().get<std::string>("Events.Pause.State"), "False");
    // With a location time base the lap's UTC comes from it.
    p.feed(gpsBase(0, BaseFix()));
    p.feed(lap(2000, 1, 0, 0));
    EXPECT_EQ(p.last().get<std::string>("UTC"), "2014-05-01T10:20:32.500Z");
}

// Rule records that bind apps to output slots, app-data records, and interval marks.
TEST(PMemEvents, RulesAppsAndIntervalMarks)
{
    Peer p;
    LogCapture log;
    p.feed({descriptors(), periodic(10000)});
    // Arguments: offset 1000 ms, slot 2, rule id 500, app 1. After the periodic at 10 s, Time is
    // 11.
    p.feed(rule(1000, 2, 500, 1));
    ptree s = p.last();
    EXPECT_EQ(keys(s), "Time,Events");
    EXPECT_EQ(s.get<double>("Time"), 11);
    EXPECT_EQ(keys(s.get_child("Events.AppStatus")), "AppNumber,Running,Displayed,Logged");
    EXPECT_EQ(s.get<std::string>("Events.AppStatus.AppNumber"), "1");
    EXPECT_EQ(s.get<std::string>("Events.AppStatus.Logged"), "True");
    EXPECT_EQ(p.getAppDataById(500)->name, "Quillon app");
    // The slot holds a pointer to the same AppData that the id lookup returns.
    EXPECT_EQ(p.slot(2), p.getAppDataById(500));
    EXPECT_TRUE(log.contains("[t] PMemExerciseParser::processEpisodicRule: put rule 500 to slot 2 app 1"));

    const std::size_t count = p.samples().size();
    // A second rule with a known id is discarded whole: no sample is added and slot 3 stays empty.
    p.feed(rule(2000, 3, 500, 1));
    EXPECT_TRUE(log.contains("discarding subsequent episodic data for ruleId 500"));
    EXPECT_EQ(p.samples().size(), count);
    EXPECT_EQ(p.slot(3), nullptr);

    // A slot beyond the five is refused, never indexed; slot 0 is not logged.
    p.feed(rule(2000, 7, 501, 1));
    EXPECT_TRUE(log.contains("rule output slot 7 of ruleId 501 is not one of 1 to 5, ignored"));
    // Slot 0 still adds a sample, but with Logged False.
    p.feed(rule(2000, 0, 502, 1));
    EXPECT_EQ(p.last().get<std::string>("Events.AppStatus.Logged"), "False");
    // None of the refused or slot-0 rules filled a slot.
    for (int n = 1; n <= 5; ++n)
        EXPECT_TRUE(p.slot(n) == nullptr || p.slot(n) == p.getAppDataById(500));

    // A known rule only reports its state, a running app 1 ms later.
    App known;
    known.ruleId = 500;
    known.slot = 2;
    known.displayed = false;
    p.feed(appData(5000, known));
    s = p.last();
    // 10 s periodic plus 5000 ms, plus 1 ms that the parser adds to this status sample.
    EXPECT_DOUBLE_EQ(s.get<double>("Time"), 15.001);
    EXPECT_EQ(s.get<std::string>("Events.AppStatus.AppNumber"), "1");
    EXPECT_EQ(s.get<std::string>("Events.AppStatus.Displayed"), "False");
    // The reported event says Displayed False, but the stored AppData keeps displayed true.
    EXPECT_EQ(p.getAppDataById(500)->displayed, true);

    // A new app from its texts; slot 3 holds it, scaler 10.
    App pace;
    pace.ruleId = 600;
    pace.slot = 3;
    // A prefix made only of spaces is stored as an empty string.
    pace.prefix = "        ";
    pace.postfix = "km";
    pace.name = "Pace";
    // Format 10 divides rule outputs by 10: slot 3's output of 1234 shows as 123.4.
    pace.format = 10;
    p.feed(appData(6000, pace));
    const auto* app = p.getAppDataById(600);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->appNumber, 4);
    EXPECT_EQ(app->prefix, "");
    EXPECT_EQ(app->postfix, "km");
    EXPECT_EQ(p.slot(3), app);
    // The periodic's third field is rule output 3. Slot 3 holds this app, so the value goes under
    // AppsData and no RuleOutput3 key is written.
    p.feed(periodic(12000, 100, 1234));
    EXPECT_EQ(p.last().get<std::string>("AppsData.AppData.AppNumber"), "4");
    EXPECT_EQ(p.last().get<std::string>("AppsData.AppData.Value"), "123.4");
    EXPECT_EQ(p.last().count("RuleOutput3"), 0u);
    // Not running: the slot empties. Slot 0 of old firmware means slot 1.
    pace.running = false;
    p.feed(appData(0, pace));
    EXPECT_EQ(p.slot(3), nullptr);
    App old;
    old.ruleId = 700;
    // Slot 0 in app data marks the old record layout. The app then goes to slot 1, and its
    // 40-character name is kept whole.
    old.slot = 0;
    old.name = std::string(40, 'n');
    p.feed(appData(0, old));
    EXPECT_TRUE(log.contains("Old incompatible version detected"));
    EXPECT_EQ(p.slot(1), p.getAppDataById(700));
    EXPECT_EQ(p.getAppDataById(700)->name, std::string(40, 'n'));
    // Finalization writes the Apps list: five entries, each keyed as below.
    ASSERT_TRUE(p.finalize());
    const ptree& apps = p.getLog().get_child("Apps");
    ASSERT_EQ(apps.size(), 5u);
    EXPECT_EQ(keys(std::next(apps.begin(), 3)->second), "Name,AppId,Format,Postfix,Logged,Displayed,Running");

    // Interval marks.
    Peer m;
    // Type 9 is unknown, so the mark has no Type key. It is logged, and the other fields are still
    // written.
    Interval unknown;
    unknown.type = 9;
    unknown.target = 69;
    unknown.duration = 10;
    unknown.minValue = 2.5f;
    unknown.maxValue = 3.1f;
    unknown.text = "Tempo";
    m.feed(intervalMark(1000, unknown));
    EXPECT_TRUE(log.contains("Unknown interval type 9"));
    const ptree mark = m.last().get_child("Events.Interval");
    EXPECT_EQ(keys(mark), "Target,Duration,MinValue,MaxValue,TextValue");
    EXPECT_EQ(mark.get<std::string>("Target"), "Power");
    EXPECT_EQ(mark.get<std::string>("Duration"), "Distance");
    // 3.1f is stored as the nearest float, about 3.0999999046, which prints as 3.0999999.
    EXPECT_EQ(mark.get<std::string>("MaxValue"), "3.0999999");
    EXPECT_EQ(mark.get<std::string>("TextValue"), "Tempo");
    // Unknown target 7 and unsupported duration value type 2 are both logged. Target is dropped
    // while the other keys remain.
    Interval odd;
    odd.target = 7;
    odd.duration = 0;
    odd.durationValueType = 2;
    m.feed(intervalMark(0, odd));
    EXPECT_TRUE(log.contains("Unknown target type 7"));
    EXPECT_TRUE(log.contains("Not supported duration value type 2"));
    EXPECT_EQ(keys(m.last().get_child("Events.Interval")), "Type,Duration,MinValue,MaxValue,TextValue");
    // A text without NUL ends at the record's end.
    Interval unterminated;
    unterminated.text = std::string(60, 'x');
    Record full = intervalMark(0, unterminated);
    full.resize(6 + 90, 'x');
    m.feed(full);
    EXPECT_EQ(m.last().get<std::string>("Events.Interval.TextValue"), std::string(68, 'x'));
}

namespace {

// One line per swimming or activity sample: "Turn 25 @1.5", "StyleChange
// Butterfly @1.5", "Activity", "periodic".
std::vector<std::string> swimSummary(const Peer& p)
{
    std::vector<std::string> out;
    char time[32];
    for (const ptree& s : p.samples()) {
        // %g drops trailing zeros, so 1.5 s prints as "@1.5" and 2 s as "@2".
        std::snprintf(time, sizeof time, " @%g", s.get<double>("Time", -1));
        if (const auto swim = s.get_child_optional("Events.Swimming")) {
            const std::string type = swim->get<std::string>("Type", "?");
            // Turns print their distance in metres; style changes print the style of the previous
            // length.
            if (type == "Turn")
                out.push_back("Turn " + s.get<std::string>("Distance") + time);
            else if (type == "StyleChange")
                out.push_back("StyleChange " + swim->get<std::string>("PrevPoolLengthStyle") + time);
            else
                out.push_back(type + time);
        } else if (s.get_child_optional("Events.Activity")) {
            out.push_back("Activity");
        } else {
            out.push_back(s.get<std::string>("SampleType", "?"));
        }
    }
    return out;
}

// One pool length is 2500 cm, so totalLengths is cm / 2500. A sampleCm of 0 means the sample
// distance equals the turn distance.
Turn turn(uint32_t cm, uint8_t style, uint32_t sampleCm = 0)
{
    Turn t;
    t.turnCm = cm;
    t.style = style;
    t.sampleCm = sampleCm == 0 ? cm : sampleCm;
    t.totalLengths = static_cast<uint16_t>(cm / 2500);
    return t;
}

} // namespace

// Each row is a sequence of swim records and the summary they must leave behind, showing which
// turns and style changes later records delete.
TEST(PMemSwimming, TurnScripts)
{
    struct Row {
        const char* name;
        bool periodicFirst;
        std::vector<Record> records;
        std::vector<std::string> samples;
    };
    // Row fields: name, whether a periodic sample comes first, the records, and the expected
    // summary lines. "Turn 24 @3" shows the sample distance (2400 cm) printed instead of the turn
    // distance.
    const Row rows[] = {
        {"first turn", false, {swimTurn(3000, turn(2500, 1, 2400))}, {"Turn 24 @3", "StyleChange Butterfly @3"}},
        {"same style twice drops the earlier change",
         true,
         {swimTurn(1000, turn(2500, 1)), swimTurn(2000, turn(5000, 1))},
         {"periodic", "Turn 25 @1", "Turn 50 @2", "StyleChange Butterfly @2"}},
        {"equal distance with a style removes the turn within 1 m",
         true,
         {swimTurn(1000, turn(2500, 1)), swimTurn(2000, turn(2500, 2))},
         {"periodic", "StyleChange Butterfly @1", "StyleChange Backstroke @2"}},
        {"a turn farther than 1 m stays",
         true,
         {swimTurn(1000, turn(2500, 1, 4000)), swimTurn(2000, turn(2500, 2))},
         {"periodic", "Turn 40 @1", "StyleChange Butterfly @1", "StyleChange Backstroke @2"}},
        {"the first sample is never removed",
         false,
         {swimTurn(1000, turn(2500, 1)), swimTurn(2000, turn(2500, 2))},
         {"Turn 25 @1", "StyleChange Butterfly @1", "StyleChange Backstroke @2"}},
        {"an activity change stops the walk",
         true,
         {swimTurn(1000, turn(2500, 1)), activityChange(1500, 6, 9), swimTurn(2000, turn(2500, 1))},
         {"periodic", "Turn 25 @1", "StyleChange Butterfly @1", "Activity", "StyleChange Butterfly @2"}},
        {"first length of rest keeps its turn",
         true,
         {swimTurn(1000, turn(2500, 0)), swimTurn(2000, turn(2500, 0))},
         {"periodic", "Turn 25 @1", "Turn 25 @2", "StyleChange Other @2"}},
        {"rest after a length keeps its turn, rest after rest drops it",
         true,
         {swimTurn(1000, turn(2500, 1)), swimTurn(2000, turn(2500, 0)), swimTurn(3000, turn(2500, 0))},
         {"periodic", "Turn 25 @1", "StyleChange Butterfly @1", "StyleChange Other @3"}},
        {"offsets and strokes",
         true,
         {swimTurn(3000, [] { Turn t = turn(2500, 1); t.offsetTenths = 35; return t; }()),
          swimTurn(3000, [] { Turn t = turn(5000, 1); t.version = 5; t.offsetTenths = 12; return t; }()),
          stroke(100000, 12), stroke2(3000, 35), stroke2(3000, 12)},
         {"periodic", "Turn 25 @0", "Turn 50 @1.8", "StyleChange Butterfly @1.8", "Stroke @98.8", "Stroke @0",
          "Stroke @1.8"}},
    };
    // A fresh parser per row. The periodic sample at 0 matters because the walk that deletes
    // samples never removes the first sample.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Peer p;
        if (row.periodicFirst)
            p.feed({descriptors(), periodic(0)});
        p.feed(row.records);
        EXPECT_EQ(swimSummary(p), row.samples);
    }

    // Sample layout, and the lines of a walk that meets an activity change.
    Peer p;
    LogCapture log;
    p.feed({descriptors(), periodic(0), swimTurn(1000, turn(2500, 1, 2400)), activityChange(1500, 6, 9),
            swimTurn(2000, turn(2500, 1))});
    const auto all = p.samples();
    // all[0] is the periodic sample, all[1] the turn and all[2] its style change. The turn's
    // ClassificationVector has four entries.
    EXPECT_EQ(keys(all[1]), "Distance,Time,SampleType,Events");
    EXPECT_EQ(keys(all[1].get_child("Events.Swimming")), "Type,TotalLengths,ClassificationVector");
    EXPECT_EQ(all[1].get_child("Events.Swimming.ClassificationVector").size(), 4u);
    EXPECT_EQ(keys(all[2].get_child("Events.Swimming")), "Type,PrevPoolLengthStyle,ClassificationVector");
    EXPECT_EQ(all[2].get<std::string>("SampleType"), "swimming");
    // Both walks that reach the activity change stop there, each logging one line of each kind.
    EXPECT_EQ(log.count("found activity change before event to delete"), 2u);
    EXPECT_EQ(log.count("did not find swimming event to delete"), 2u);
    EXPECT_EQ(keys(all[3]), "Time,Events");
    EXPECT_EQ(all[3].get<std::string>("Events.Activity.Type"), "Swimming");
    EXPECT_EQ(all[3].get<std::string>("Events.Activity.CustomModeId"), "9");
    // With a time base, strokes carry a UTC after their time.
    p.feed({gpsBase(0, BaseFix()), stroke(500, 0)});
    EXPECT_EQ(keys(p.last()), "Events,Time,UTC");
}

// An altitude offset is owed to every sample before its source, also when
// the newest of them (here a style change) is deleted by a later turn.
TEST(PMemSwimming, AltitudeOffsetOutlivesTheDeletedSampleBeforeIt)
{
    Peer p;
    // Source at 1.5 s with altitude offset 12; the periodic after it keeps its raw altitude.
    p.feed({descriptors(), periodic(0, 100), swimTurn(1000, turn(2500, 1)), altitudeSource(1500, 1, 12, 0),
            swimTurn(2000, turn(5000, 1)), periodic(3000, 100)});
    const auto all = p.samples();
    // periodic, turn 1, altitude event, turn 2, style change 2, periodic. The first style change
    // has been deleted.
    ASSERT_EQ(all.size(), 6u);
    // The periodic before the source shifts from 100 to 112.
    EXPECT_EQ(all[0].get<std::string>("Altitude"), "112");
    EXPECT_EQ(all[1].get<std::string>("Events.Swimming.Type"), "Turn");
    // The style change at 1 s is gone; the source's sample follows the turn.
    EXPECT_EQ(all[2].get<std::string>("Events.Altitude.AltitudeOffset"), "12");
    EXPECT_EQ(all[5].get<std::string>("Altitude"), "100");
}

// Distance, cadence and altitude sources, the firmware version, and performance, shot and catch
// marks.
TEST(PMemEvents, SourcesFirmwareAndMarks)
{
    Peer p;
    LogCapture log;
    // Source id 2 maps to "Gps" and id 9 to "Other" through the definition's distancesources.
    p.feed({descriptors(), periodic(1000, 100), distanceSource(0, 2), distanceSource(0, 9)});
    auto all = p.samples();
    EXPECT_EQ(all[1].get<std::string>("Events.Distance.Source"), "Gps");
    EXPECT_EQ(all[2].get<std::string>("Events.Distance.Source"), "Other");
    // A 2-byte record is too short: it is logged and adds no sample.
    p.feed(truncated(distanceSource(0, 2), 2));
    EXPECT_TRUE(log.contains("[t] PMemExerciseParser::processEpisodicDistanceSource: invalid data size 2"));
    EXPECT_EQ(p.samples().size(), 3u);

    // Of two entries with one id the later wins.
    ptree twice = shipped();
    ptree later;
    later.put("id", "2");
    later.put("name", "Satellites");
    twice.get_child("distancesources").add_child("source", later);
    Peer q(twice);
    q.feed(distanceSource(0, 2));
    EXPECT_EQ(q.last().get<std::string>("Events.Distance.Source"), "Satellites");

    // Cadence sources; the UTC goes inside the event.
    p.feed(gpsBase(0, BaseFix()));
    p.feed({cadenceSource(0, 16), cadenceSource(0, 3)});
    all = p.samples();
    EXPECT_EQ(keys(all.back()), "Time,Events");
    EXPECT_EQ(keys(all.back().get_child("Events.Cadence")), "Source,UTC");
    EXPECT_EQ(all[all.size() - 2].get<std::string>("Events.Cadence.Source"), "FootPod");
    EXPECT_EQ(all.back().get<std::string>("Events.Cadence.Source"), "Invalid");

    // Altitude offsets shift earlier whole altitudes and pressures.
    Peer a;
    a.feed({descriptors(), periodic(1000, 100)});
    ptree decimal;
    decimal.put("Altitude", "100.5");
    decimal.put("SeaLevelPressure", "101300");
    a.tree().get_child("Samples").add_child("Sample", decimal);
    // Pressure offset -50 is stored as -500 Pa: SeaLevelPressure goes from 101300 to 100800.
    a.feed(altitudeSource(500, 1, 12, -50));
    all = a.samples();
    EXPECT_EQ(all[0].get<std::string>("Altitude"), "112");
    EXPECT_EQ(all[1].get<std::string>("Altitude"), "100.5");
    EXPECT_EQ(all[1].get<std::string>("SeaLevelPressure"), "100800");
    EXPECT_EQ(keys(all[2]), "Time,Events");
    EXPECT_EQ(all[2].get<std::string>("Events.Altitude.Source"), "Pressure");
    EXPECT_EQ(all[2].get<std::string>("Events.Altitude.AltitudeOffset"), "12");
    EXPECT_EQ(all[2].get<std::string>("Events.Altitude.PressureOffset"), "-500");
    // Offsets beyond 16 bits of pascals are kept whole.
    a.feed(altitudeSource(500, 0, 0, 5000));
    EXPECT_EQ(a.last().get<std::string>("Events.Altitude.PressureOffset"), "50000");
    EXPECT_EQ(a.last().get<std::string>("Events.Altitude.Source"), "Gps");
    EXPECT_EQ(a.samples()[1].get<std::string>("SeaLevelPressure"), "150800");

    // Firmware version: no sample, the later record replaces.
    Peer f;
    f.feed(fwVersion(1, 4, 0, {2013, 1, 1, 0, 0, 0}));
    f.feed(fwVersion(1, 5, 12, {2014, 3, 3, 9, 5, 0}));
    EXPECT_EQ(f.getLog().get<std::string>("Device.Info.SW"), "1.5.12");
    EXPECT_EQ(f.getLog().get<std::string>("Device.Info.SWBuildDateTime"), "2014-03-03T09:05:00");
    EXPECT_TRUE(f.samples().empty());

    // Performance marks.
    f.feed(performance(2000, 65536, -20));
    ptree event = f.last().get_child("Events.ActivityPerformanceEstimated");
    EXPECT_EQ(keys(event), "PerformanceLevel,AvgPerformanceLevel,Algorithm,Activity");
    EXPECT_EQ(event.get<std::string>("PerformanceLevel"), "3.5");
    EXPECT_EQ(event.get<std::string>("AvgPerformanceLevel"), "0.80");
    EXPECT_EQ(event.get<std::string>("Algorithm"), Logging::kPerformanceAlgorithm);
    // With these raw values both levels are left out, leaving only Algorithm and Activity.
    f.feed(performance(2000, 0xFFFFFFFF, -127));
    EXPECT_EQ(keys(f.last().get_child("Events.ActivityPerformanceEstimated")), "Algorithm,Activity");

    // Shot and catch marks with their location.
    f.feed(shot(1000, 601000000, 249000000));
    event = f.last().get_child("Events.Shot");
    EXPECT_NEAR(event.get<double>("Location.Latitude"), 60.1 * kDegree, 1e-12);
    EXPECT_NEAR(event.get<double>("Location.Longitude"), 24.9 * kDegree, 1e-12);
    f.feed(catchMark(1000, 3, 2, 601000000, 249000000));
    event = f.last().get_child("Events.Catch");
    EXPECT_EQ(keys(event), "Type,Description,Count,Location");
    EXPECT_EQ(event.get<std::string>("Description"), "Fish");
    EXPECT_EQ(event.get<std::string>("Count"), "2");
    // Catch type 7 has no description, so the Description key is absent.
    f.feed(catchMark(1000, 7, 1, 601000000, 249000000));
    EXPECT_EQ(keys(f.last().get_child("Events.Catch")), "Type,Count,Location");
    // Streaming an unknown CatchType writes nothing, which is why the text joins the two known
    // names directly.
    std::ostringstream text;
    text << Vuduzudad::Corvane::CATCH_BIG_GAME << static_cast<Vuduzudad::Corvane::CatchType>(7)
         << Vuduzudad::Corvane::CATCH_BIRD;
    EXPECT_EQ(text.str(), "BigGameBird");

    // Without definitions the marks go; the shipped devices have none.
    ptree bare = shipped();
    ptree& episodic = bare.get_child("training.episodic");
    for (auto it = episodic.begin(); it != episodic.end();)
        it = it->second.get<int>("id") >= 32 ? episodic.erase(it) : std::next(it);
    Peer none(bare);
    none.feed({shot(0, 1, 2), catchMark(0, 3, 1, 1, 2)});
    EXPECT_TRUE(none.samples().empty());
    EXPECT_TRUE(log.contains("processEpisodicShotMark: no descriptor found for episodic data id 32"));
    EXPECT_TRUE(log.contains("processEpisodicCatchMark: no descriptor found for episodic data id 33"));
}

// parseEpisodicLocation against variations of the shot definition.
TEST(PMemEvents, LocationDefinitions)
{
    const ptree& def = shipped();
    // Dereferenced without a check; the fixture supplies id 32.
    const ptree shotDef = *PMemExerciseParser::getSampleDescriptor(def.get_child("training.episodic"), 32u);
    // Packs latitude at byte 0 and longitude at byte 4, and returns whatever parseEpisodicLocation
    // writes.
    auto locate = [](const ptree& definition, uint32_t lat, uint32_t lon) {
        Peer p;
        Packer bytes(8);
        bytes.u32(0, lat).u32(4, lon);
        ptree out;
        p.parseEpisodicLocation(definition, bytes.bytes().data(), out);
        return out;
    };
    struct Row {
        const char* name;
        std::function<void(ptree&)> change;
        uint32_t lat;
        // nullptr: a Location is written. "": nothing is written and nothing is logged. Any other
        // text: nothing is written and that line is logged.
        const char* line; // nullptr: a location is written
    };
    const Row rows[] = {
        {"sound", [](ptree&) {}, 601000000, nullptr},
        {"deg", [](ptree& d) { d.put("location.longitude.value.unit", "deg"); }, 601000000, ""},
        {"uint32", [](ptree& d) { d.put("location.latitude.type", "uint32"); }, 601000000, nullptr},
        {"float", [](ptree& d) { d.put("location.latitude.type", "float"); }, 601000000, nullptr},
        {"ignored", [](ptree&) {}, 2147483647, "PMem: Data type latitude has ignore value (2147483647)"},
        {"limit", [](ptree&) {}, 950000000, "value shotmark is outside unit type max limit"},
        {"int16", [](ptree& d) { d.put("location.latitude.type", "int16"); }, 601000000,
         "PMem: Data type latitude has invalid type/size (int16 (2), size should be 4)"},
        {"unnamed type", [](ptree& d) { d.put("location.longitude.type", "buffer"); }, 601000000,
         "unknown data type buffer of longitude for shotmark, no location"},
        {"no location", [](ptree& d) { d.erase("location"); }, 601000000,
         "[t] PMemExerciseParser::parseEpisodicLocation: did not get location for shotmark"},
        {"no longitude value", [](ptree& d) { d.get_child("location.longitude").erase("value"); }, 601000000,
         "did not get longitude value for shotmark"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ptree d = shotDef;
        row.change(d);
        LogCapture log;
        const ptree out = locate(d, row.lat, 249000000);
        EXPECT_EQ(out.count("Location"), row.line == nullptr ? 1u : 0u);
        if (row.line != nullptr && *row.line != '\0') {
            EXPECT_TRUE(log.contains(row.line));
        }
        if (row.line != nullptr && *row.line == '\0') {
            // Checks that the deg row logs nothing at all.
            EXPECT_EQ(log.size(), 0u);
        }
    }
    // A missing type is the definition's fault: the mark keeps its other
    // fields and logs the exception.
    ptree broken = def;
    for (auto& sample : broken.get_child("training.episodic"))
        if (sample.second.get<int>("id") == 33)
            sample.second.get_child("location.latitude").erase("type");
    Peer p(broken);
    LogCapture log;
    p.feed(catchMark(0, 1, 4, 1, 2));
    EXPECT_EQ(keys(p.last().get_child("Events.Catch")), "Type,Description,Count");
    EXPECT_TRUE(log.contains("processEpisodicCatchMark: parseEpisodicLocation threw exception"));
}

// Every record shorter than its minimum is skipped with an ERROR line and
// adds nothing.
TEST(PMemEvents, ShortRecordsAreSkipped)
{
    struct Row {
        Record full;
        std::size_t minimum;
    };
    const Row rows[] = {
        {gpsTestData(0, 1, 2, 3, 4, 5, 6), 13},
        {timeReference(0, {2014, 5, 1, 10, 0, 0}, {2014, 5, 1, 11, 0, 0}), 14},
        {gpsSmall(0, 1, 1, 1, 1, 1), 8},
        {gpsTiny(0, 1, 1, 1), 3},
        {rawGps(0, {2}), 1},
        {lap(0, 1, 1, 1), 26},
        {rule(0, 1, 1, 1), 9},
        {appData(0, App()), 68},
        {intervalMark(0, Interval()), 82},
        {swimTurn(0, turn(2500, 1)), 42},
        {stroke(0, 1), 1},
        {stroke2(0, 1), 2},
        {activityChange(0, 3, 1), 6},
        {altitudeSource(0, 1, 1, 1), 5},
        {fwVersion(1, 2, 3, {2014, 1, 1, 0, 0, 0}), 12},
        {performance(0, 1, 1), 16},
        {shot(0, 1, 2), 8},
        {catchMark(0, 1, 1, 1, 2), 16},
    };
    for (const Row& row : rows) {
        // Byte 5 of a packed record holds the episodic id.
        const int id = row.full[5];
        SCOPED_TRACE(id);
        // Feeding the full record must write something. The time reference is the exception: it
        // only acts at finalization.
        if (id != 12) { // the time reference writes nothing until finalization
            Peer p;
            p.feed(row.full);
            EXPECT_FALSE(p.getLog().empty());
        }
        Peer p;
        LogCapture log;
        // One byte short of the minimum: exactly one ERROR line, and the log stays empty.
        p.feed(truncated(row.full, row.minimum - 1));
        EXPECT_EQ(log.count("[ERROR]"), 1u);
        EXPECT_TRUE(p.getLog().empty());
    }
}

namespace {

// The first difference between two trees, as a path and the two texts; empty
// when they are equal (keys, order and texts).
std::string difference(const ptree& want, const ptree& got, const std::string& path = "")
{
    if (want.data() != got.data())
        return path + ": \"" + want.data() + "\" != \"" + got.data() + "\"";
    auto w = want.begin();
    auto g = got.begin();
    // The index i in the path tells apart repeated keys such as many "Sample" children.
    for (int i = 0; w != want.end() && g != got.end(); ++w, ++g, ++i) {
        const std::string at = path + "/" + w->first + "[" + std::to_string(i) + "]";
        if (w->first != g->first)
            return at + ": key " + g->first;
        const std::string d = difference(w->second, g->second, at);
        if (!d.empty())
            return d;
    }
    // The loop stopped with children left on one side, so one tree has more children than the
    // other.
    if (w != want.end())
        return path + ": missing " + w->first;
    if (g != got.end())
        return path + ": extra " + g->first;
    return "";
}

// Compares with tests/LogFormats/data/<name>.xml. TARVO_WRITE_GOLDEN=1
// writes the file instead (for a reviewed change of the expected trees).
void expectGolden(const ptree& log, const std::string& name)
{
    const std::string path = std::string(TARVO_SOURCE_DIR) + "/tests/LogFormats/data/" + name + ".xml";
    ptree doc;
    doc.add_child("golden", log);
    // In write mode the file is written and nothing is compared, so the test passes whatever the
    // tree holds.
    if (std::getenv("TARVO_WRITE_GOLDEN") != nullptr) {
        boost::property_tree::write_xml(path, doc, std::locale(),
                                        boost::property_tree::xml_writer_make_settings<std::string>(' ', 1));
        return;
    }
    ptree want;
    // trim_whitespace drops the one-space indentation written at 927, so only keys, order and
    // texts are compared.
    boost::property_tree::read_xml(path, want, boost::property_tree::xml_parser::trim_whitespace);
    EXPECT_EQ(difference(want.get_child("golden"), doc.get_child("golden")), "") << name;
}

// Puts the records into one slice of a ring image and parses the whole dump. Exactly one log is
// expected.
ptree dumpOf(const std::vector<Record>& records)
{
    // The three sizes passed to RingImage are passed again, in the same order, to parseDump at
    // 941.
    RingImage image(20000, 1000, 18000);
    image.addSlice(records);
    ptree logs;
    PMemExerciseParser::parseDump(logs, image.bytes().data(), image.bytes().size(), 1000, 20000, 18000, shipped(),
                                  "");
    // The result of front() is used even if this check fails.
    EXPECT_EQ(logs.size(), 1u);
    return logs.front().second;
}

} // namespace

// A GPS run: header, time reference, fixes, laps with a type-30 pause,
// rules and apps, a distance source and the firmware version.
TEST(PMemComposite, GpsRun)
{
    // The watch runs two hours ahead of UTC; the fixes agree with the time
    // reference.
    BaseFix base;
    base.utc = {2014, 5, 1, 8, 20, 0};
    // 2300 ms matches the base record's 300 ms offset after the 2 s periodic, that is 2.3 s.
    base.milliseconds = 2300;
    base.sats = {{3, 0xA0, 41}, {9, 0x20, 30}, {17, 0, 0}};
    std::vector<Record> r = {
        descriptors(),
        headerPayload(kHeader20, 2014, 5, 1, 10, 20, 0).u8(kHeader20.hrMax, 150).u32(92, 5500).record(1),
        timeReference(0, {2014, 5, 1, 10, 20, 0}, {2014, 5, 1, 8, 20, 0}),
        fwVersion(1, 5, 12, {2014, 3, 3, 9, 5, 0}),
        rule(0, 3, 4711, 10),
        distanceSource(0, 2),
        periodic(0, 100),
        gpsUserData(500, 601000000, 249000000, 30, 100, 4),
    };
    // One periodic per second. Its altitude is 100 + s and its rule output 3 is s * 100.
    for (uint32_t s = 1; s <= 12; ++s) {
        r.push_back(periodic(s * 1000, static_cast<int16_t>(100 + s), static_cast<int32_t>(s * 100)));
        // The small records at s = 3 and s = 6 use a 200 ms offset and UTC milliseconds s * 1000 +
        // 200, so time and UTC agree: 3.2 s and 3200 ms. Tiny records follow from s = 4, skipping
        // 6.
        if (s == 2)
            r.push_back(gpsBase(300, base));
        else if (s == 3 || s == 6)
            r.push_back(gpsSmall(200, static_cast<int16_t>(s * 10), -5, static_cast<uint16_t>(s * 1000 + 200), 4, 8));
        else if (s > 3)
            r.push_back(gpsTiny(100, 3, -2, static_cast<uint8_t>(s)));
    }
    App pace;
    pace.ruleId = 4712;
    pace.slot = 4;
    pace.prefix = "~";
    pace.postfix = "min/km";
    pace.name = "Pace";
    // Slot 4 and format 254 cover a different scaler path from the format 10 used in the rules
    // test.
    pace.format = 254;
    r.push_back(appData(100, pace));
    r.push_back(lap(200, 1, 125, 400, {2014, 5, 1, 10, 20, 12}));
    // The offset counts from the last periodic (12 s): 12 + 9.3 = 21.3 s.
    r.push_back(lap(9300, 30, 50, 0, {2014, 5, 1, 10, 20, 21}));     // pause at 21.3 s
    // After the pause: removed; so the lap 1.3 s before it stays.
    r.push_back(lap(8000, 1, 80, 420, {2014, 5, 1, 10, 20, 20}));
    r.push_back(lap(10000, 1, 10, 5, {2014, 5, 1, 10, 20, 22}));
    r.push_back(ibi(0, {800, 812, 790}));
    r.push_back(altitudeSource(0, 1, 2, 0));
    expectGolden(dumpOf(r), "gps_run");
}

// A pool swim: turns with style changes and rest, strokes, an activity
// change and a lap just before it.
TEST(PMemComposite, PoolSwim)
{
    // The header's u16 at 112 is set to 25, and the activity change at 0 precedes the first
    // periodic.
    std::vector<Record> r = {descriptors(), headerPayload(kHeader20, 2014, 6, 2, 7, 0, 0).u16(112, 25).record(1),
                             activityChange(0, 6, 12), periodic(0)};
    const struct {
        uint32_t ms;
        uint32_t cm;
        uint8_t style;
    } turns[] = {{30000, 2500, 4}, {60000, 5000, 4}, {90000, 7500, 3}, {120000, 7500, 0},
                 {150000, 7500, 0}, {180000, 10000, 4}};
    // Each round is a periodic, a stroke 500 ms later and a turn 600 ms later, so the stroke comes
    // before its turn.
    for (const auto& t : turns) {
        r.push_back(periodic(t.ms));
        r.push_back(stroke(500, 3));
        Turn turnRecord = turn(t.cm, t.style);
        // An offset of 15 tenths moves each turn 1.5 s; vector[0] records the style, so each
        // turn's classification vector differs.
        turnRecord.offsetTenths = 15;
        turnRecord.vector[0] = static_cast<uint16_t>(t.style * 10);
        r.push_back(swimTurn(600, turnRecord));
    }
    r.push_back(periodic(200000));
    // A lap after the last periodic and just before the second activity change.
    r.push_back(lap(1000, 1, 2010, 100, {2014, 6, 2, 7, 3, 21}));
    r.push_back(activityChange(2000, 3, 13));
    // A turn after the activity change, so any walk to delete earlier swim samples stops at that
    // change.
    r.push_back(swimTurn(3000, turn(10000, 4)));
    expectGolden(dumpOf(r), "pool_swim");
}
} // namespace tests_LogFormats_test_pmem_events
