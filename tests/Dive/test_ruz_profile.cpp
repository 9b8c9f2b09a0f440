// RUZ profile records decoded into dive logs: the record built by the test
// support's profile builder, decoded by the model class without a device,
// the log compared as XML text.

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DiveCsp/RUZDevice/RUZDevice.h"
#include "Tarvo/Device/DiveCsp/oldsdk/Debugold.h"
#include "support/RuzProfiles.h"
#include "support/SyncTestEnv.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tests_Dive_test_ruz_profile {
namespace {

using Tree = EndDevice::Tree;
using TestSupport::RuzProfiles::Bytes;
using TestSupport::RuzProfiles::Dive;
namespace Ruz = TestSupport::RuzProfiles;

// Debug lines captured by keepLine; decode clears them before each record and copies them
// afterwards, always under g_linesLock.
std::mutex g_linesLock;
std::vector<std::string> g_lines;

// Installed as the debug log callback in SetUp; it keeps only lines whose level compares at or
// above LOG_INFO.
bool keepLine(LogLevel level, const char* line)
{
    if (level >= LOG_INFO) {
        std::lock_guard<std::mutex> guard(g_linesLock);
        g_lines.emplace_back(line);
    }
    return false;
}

// write_xml puts an XML declaration in front of the elements; everything up to and including its
// closing "?>" is cut off, so the expected fragments compare element text only.
std::string xml(const Tree& tree)
{
    std::ostringstream out;
    boost::property_tree::write_xml(out, tree);
    const std::string text = out.str();
    return text.substr(text.find("?>") + 2);
}

// Everything one fillProfile call leaves behind: its verdict, the two flags the device reports
// afterwards, the log tree and its XML text, the captured debug lines, and what the call added to
// the check log.
struct Decoded {
    bool accepted = false;
    bool maybeTrash = false;
    bool startMadeUp = false;
    Tree log;
    // The expected depths are feet times this first factor: the steps 0x05, 0x03, 0xFE add 5, +3
    // and -2 feet, giving 5 × 0.3048 = 1.524, 8 × 0.3048 = 2.4384 and 6 × 0.3048 = 1.8288.
    Vaskel::DiveProfile profile{0.3048, 1.0, 1.0};
    std::string text;
    std::vector<std::string> lines;
    std::string checks;
};

// SetUp sends the error logger's checks to a file in this test's own folder and installs keepLine;
// TearDown removes the callback again, so debug output after the test no longer lands in g_lines.
class RuzProfile : public ::testing::Test {
protected:
    void SetUp() override
    {
        Vaskel::ErrorLogger::enable(true);
        Vaskel::ErrorLogger::setErrorLogPath(checkLog.string().c_str());
        Tarvo::setDebugLogCallback(&keepLine);
    }
    void TearDown() override { Tarvo::setDebugLogCallback(nullptr); }

    // Decodes a raw record with the given model code and part lengths. The part lengths go into
    // SysData, which is how the rejection cases give fillProfile inconsistent or too small parts.
    Decoded decode(const Bytes& record, uint8_t code = 12, uint8_t startPart = Ruz::kStartPart,
                   uint8_t endPart = Ruz::kEndPart)
    {
        {
            std::lock_guard<std::mutex> guard(g_linesLock);
            g_lines.clear();
        }
        // The size of the check log before the call; the substr at the end keeps only the checks
        // that this record produced.
        const std::size_t before = SyncTest::readFile(checkLog).size();
        RUZDevice device(nullptr);
        device.setModelCode(code);
        RUZDevice::SysData sys;
        sys.m_startProfileLen = startPart;
        sys.m_endProfileLen = endPart;
        Decoded out;
        // A copy exactly as long as the record, so reading past it shows.
        std::vector<uint8_t> bytes(record);
        // The flags are read right after this call, before anything else runs on the device.
        out.accepted = device.fillProfile(out.profile, sys, bytes.data(), uint32_t(bytes.size()), out.log);
        out.maybeTrash = device.lastMaybeTrash();
        out.startMadeUp = device.lastStartMadeUp();
        out.text = xml(out.log);
        // This lock is held until the function returns, so the debug lines and the check log are
        // both read while no callback can append.
        std::lock_guard<std::mutex> guard(g_linesLock);
        out.lines = g_lines;
        out.checks = SyncTest::readFile(checkLog).substr(before);
        return out;
    }

    // Uses the record with the builder's default start and end parts, which match decode's own
    // defaults.
    Decoded decode(const Dive& dive, uint8_t code = 12) { return decode(dive.record(), code); }

    // Declared before checkLog, so the folder exists when checkLog's path is built from it.
    SyncTest::TempDir dir;
    std::filesystem::path checkLog = dir.path() / "ErrorLog.txt";
};

// Substring match, so an expected text may be only part of a logged line.
bool hasLine(const std::vector<std::string>& lines, const std::string& text)
{
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// Every other field keeps the builder's defaults; the expected texts show them, for example the
// date 2024-06-15T10:30:00. An oxygen value of 0 decodes as Air, while 32 decodes as EAN with a
// first gas of 0.32.
Dive withSteps(Bytes steps, uint8_t oxygen = 0)
{
    Dive dive;
    dive.steps = std::move(steps);
    dive.oxygen = oxygen;
    return dive;
}

// Each row lists fragments that must appear in the XML text and fragments that must not.
TEST_F(RuzProfile, AcceptedRecordsAsXml)
{
    struct Case {
        const char* name;
        Dive dive;
        uint8_t code;
        std::vector<std::string> contains;
        std::vector<std::string> absent;
    };
    Dive lateYear = withSteps({5});
    // A year byte of 89 reads as 2089, 90 as 1990, and 201 falls back to 1980-01-01 with the time
    // kept.
    lateYear.year = 201;
    Dive year89 = withSteps({5});
    year89.year = 89;
    Dive year90 = withSteps({5});
    year90.year = 90;
    Dive cold = withSteps({5});
    // Minus 2 °C is written in kelvin: 273.15 - 2 = 271.15.
    cold.tempStart = -2;
    Dive negativeOlf = withSteps({5});
    // The default limit of 0x0A is written as 20, and 0x8A as -20: the top bit gives the sign and
    // the rest is doubled.
    negativeOlf.olf = 0x8A;
    Dive gauge = withSteps({5});
    // With model code 10 these flags give Gauge mode and altitude 1, and the single gas is Off
    // with no Algorithm element.
    gauge.flags = 0x47;
    Dive osko = withSteps({5}, 32);
    Dive refilled = withSteps({5});
    // An end pressure above the start pressure is written as 0 used pressure rather than a
    // negative value.
    refilled.endPressure = 120;
    Dive free = withSteps({5});
    free.flags = 0x40;
    const Case cases[] = {
        {"only the end mark", withSteps({}), 12,
         {"<Samples><Sample><Time>0</Time><Depth>0</Depth></Sample></Samples><Device>",
          "<Duration>0</Duration><SampleInterval>20</SampleInterval><Depth><Max>0</Max></Depth>"},
         {}},
        {"three depth steps", withSteps({0x05, 0x03, 0xFE}), 12,
         {"<Sample><Time>20</Time><Depth>1.524</Depth></Sample><Sample><Time>40</Time><Depth>2.4384</Depth>"
          "</Sample><Sample><Time>60</Time><Depth>1.8288</Depth></Sample></Samples>",
          "<Duration>60</Duration>", "<Max>2.4399999999999999</Max>"},
         {}},
        {"ten feet", withSteps({0x0A}), 12, {"<Depth>3.0480001</Depth>"}, {}},
        {"an alarm first", withSteps({0x7A}), 12,
         {"<Sample><Time>0</Time><Depth>0</Depth></Sample><Sample><Time>20</Time><Events><Alarm><Type>Ascent "
          "Speed</Type><Active>true</Active></Alarm></Events></Sample></Samples>"},
         {}},
        {"events", withSteps({0x7B, 0x7C, 0x7D, 0x7E, 0x7F, 0x81, 0x79, 0x82}), 12,
         {"<Events><Alarm><Type>Violated Deep Stop</Type><Active>true</Active></Alarm></Events>",
          "<Sample><Time>20</Time><Events><Bookmark/></Events></Sample>",
          "<Events><State><Type>Below Surface</Type><Active>false</Active></State></Events>",
          "<Events><Notify><Type>Deco</Type><Active>true</Active></Notify></Events>",
          "<Events><Alarm><Type>Ceiling Broken</Type><Active>true</Active></Alarm></Events>",
          "<Events><Alarm><Type>Mandatory Safety Stop Broken</Type><Active>true</Active></Alarm></Events>"},
         {}},
        {"three gas switches", withSteps({0x87, 0x32, 0x87, 0x50, 0x87, 0x64}, 32), 12,
         {"<Sample><Time>0</Time><Depth>0</Depth><Events><GasSwitch><GasNumber>1</GasNumber></GasSwitch></Events>"
          "</Sample><Sample><Time>20</Time><Events><GasSwitch><GasNumber>2</GasNumber></GasSwitch></Events>"
          "</Sample><Sample><Time>20</Time><Events><GasSwitch><GasNumber>3</GasNumber></GasSwitch></Events>"
          "</Sample></Samples>",
          "<Algorithm>Vaskel BGM</Algorithm><Gases><Gas><State>Primary</State><Oxygen>0.32000000000000001</Oxygen>"
          "<UsedPressure>12000000</UsedPressure><StartPressure>20000000</StartPressure><EndPressure>8000000"
          "</EndPressure></Gas><Gas><State>Primary</State><Oxygen>0.5</Oxygen></Gas><Gas><State>Primary</State>"
          "<Oxygen>0.80000000000000004</Oxygen></Gas></Gases><StartTissue/>",
          "<DiveMode>EAN</DiveMode>"},
         {}},
        {"air", withSteps({5}), 12,
         {"<DiveMode>Air</DiveMode>", "<Algorithm>Vaskel BGM</Algorithm><Gases><Gas><State>Primary</State>"
                                      "<Oxygen>0.210</Oxygen><UsedPressure>12000000</UsedPressure>"},
         {"GasSwitch"}},
        {"year 89", year89, 12, {"<DateTime>2089-06-15T10:30:00</DateTime>"}, {}},
        {"year 90", year90, 12, {"<DateTime>1990-06-15T10:30:00</DateTime>"}, {}},
        {"year 2101", lateYear, 12, {"<DateTime>1980-01-01T10:30:00</DateTime>"}, {}},
        {"cold water", cold, 12, {"<TempAtStart>271.14999999999998</TempAtStart>"}, {}},
        {"oxygen limit 0x8A", negativeOlf, 12, {"<MaxOLF>-20</MaxOLF>"}, {}},
        {"oxygen limit 0x0A", withSteps({5}), 12, {"<MaxOLF>20</MaxOLF>"}, {}},
        {"flags 0x47 on code 10", gauge, 10,
         {"<DiveMode>Gauge</DiveMode><Altitude>1</Altitude>", "<Gases><Gas><State>Off</State></Gas></Gases>"},
         {"Algorithm"}},
        {"code 5, flag clear", osko, 5, {"<DiveMode>Gauge</DiveMode>"}, {"GasSwitch"}},
        {"code 3, flag set", free, 3, {"<DiveMode>Free</DiveMode>"}, {"<Gases>"}},
        {"end pressure above start", refilled, 12, {"<UsedPressure>0</UsedPressure>"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(c.dive, c.code);
        // A rejected row stops the loop and prints the checks that explain the rejection.
        ASSERT_TRUE(d.accepted) << d.checks;
        for (const auto& text : c.contains)
            EXPECT_NE(d.text.find(text), std::string::npos) << text << "\n" << d.text;
        for (const auto& text : c.absent)
            EXPECT_EQ(d.text.find(text), std::string::npos) << text << "\n" << d.text;
        // An accepted record must also leave no failed VERIFY in the check log.
        EXPECT_TRUE(d.checks.empty()) << d.checks;
    }
}

// A property tree keeps its children in insertion order, so this checks the order in which the
// decoder adds its three sections.
TEST_F(RuzProfile, LogAndHeaderInTheirOrder)
{
    Dive dive = withSteps({0x05, 0x03, 0xFE});
    // 2 h 30 min is written as 9000 s of surface time.
    dive.surfaceHours = 2;
    dive.surfaceMinutes = 30;
    const Decoded d = decode(dive);
    ASSERT_TRUE(d.accepted);
    std::vector<std::string> top;
    for (const auto& child : d.log)
        top.push_back(child.first);
    EXPECT_EQ(top, (std::vector<std::string>{"Samples", "Device", "header"}));
    EXPECT_NE(d.text.find("<header><DateTime>2024-06-15T10:30:00</DateTime><Duration>60</Duration>"
                          "<SampleInterval>20</SampleInterval><Depth><Max>2.4399999999999999</Max></Depth><Diving>"
                          "<O2PercentageAtStart>0</O2PercentageAtStart><TempAtStart>294.14999999999998</TempAtStart>"
                          "<TempAtMaxDepth>290.14999999999998</TempAtMaxDepth><TempAtEnd>292.14999999999998"
                          "</TempAtEnd><MaxOLF>20</MaxOLF><DiveMode>Air</DiveMode><Altitude>0</Altitude>"
                          "<SurfaceTime>9000</SurfaceTime><NumberInSeries>1</NumberInSeries><Algorithm>"),
              std::string::npos)
        << d.text;
    // The profile's own record of the dive.
    const auto& h = d.profile.header;
    // The profile counts all four depth values at 20 s each (80 s), while Duration is the last
    // sample's time (60 s). The 8 ft maximum is kept as 244, which the header shows as 2.44.
    EXPECT_EQ(h.totalTime, 80); // four depth values, the first 0
    EXPECT_EQ(h.maxDepth, 244);
    EXPECT_EQ(h.duration, 60u);
    EXPECT_EQ(h.surfaceTime, 9000);
    EXPECT_EQ(d.profile.parameter1.size(), 4u);
}

TEST_F(RuzProfile, ThirdGasSwitchIsDroppedWithAnError)
{
    // The same three switches as the accepted case, followed by one depth step.
    const Decoded d = decode(withSteps({0x87, 0x32, 0x87, 0x50, 0x87, 0x64, 0x05}, 32));
    ASSERT_TRUE(d.accepted);
    // This error reaches the debug lines, not the check log, and the record is still accepted.
    EXPECT_TRUE(hasLine(d.lines, "Broken log, more than 3 mixtures"));
    EXPECT_EQ(d.profile.gasRecords.size(), 2u);
    // The step after the dropped switch is still decoded.
    EXPECT_NE(d.text.find("<Depth>1.524</Depth>"), std::string::npos);
}

// Whether such a record is the trash after the device's last profile or a
// dive whose start the device lost, only the download can tell: the record
// is decoded and says what it may be.
TEST_F(RuzProfile, RecordsThatMayBeTrash)
{
    // Each row sets one header field out of range; maybeTrash and startMadeUp are the flags the
    // device reports after fillProfile.
    struct Case {
        const char* name;
        Dive dive;
        bool maybeTrash;
        bool startMadeUp;
        const char* dateTime;
    };
    // A month of 13 or a day of 0 sets both flags and replaces the date with 1980-01-01 while
    // keeping 10:30; hour 24 rolls over to 00:30 on the next day. A number of 0 sets only
    // maybeTrash and leaves the date unchanged.
    Dive month13 = withSteps({5});
    month13.month = 13;
    Dive day0 = withSteps({5});
    day0.day = 0;
    Dive hour24 = withSteps({5});
    hour24.hour = 24;
    Dive number0 = withSteps({5});
    number0.number = 0;
    const Case cases[] = {
        {"month 13", month13, true, true, "1980-01-01T10:30:00"},
        {"day 0", day0, true, true, "1980-01-01T10:30:00"},
        {"hour 24", hour24, true, true, "2024-06-16T00:30:00"},
        {"number 0", number0, true, false, "2024-06-15T10:30:00"},
        {"a plausible dive", withSteps({5}), false, false, "2024-06-15T10:30:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(c.dive);
        ASSERT_TRUE(d.accepted);
        EXPECT_EQ(c.maybeTrash, d.maybeTrash);
        EXPECT_EQ(c.startMadeUp, d.startMadeUp);
        // The empty default makes a missing DateTime fail as a mismatch instead of throwing.
        EXPECT_EQ(c.dateTime, d.log.get("header.DateTime", ""));
    }
}

TEST_F(RuzProfile, RejectedRecords)
{
    // The check's own text as the decoder logs it; each case looks for its expected text in either
    // the check log or the debug lines.
    const std::string lengthCheck = "VERIFY(profileLen >= sysData.m_startProfileLen + sysData.m_endProfileLen && "
                                    "profileData[profileLen - sysData.m_endProfileLen] == DIVE_END_MARK) failed";
    Bytes noEndMark = withSteps({5}).record();
    // The byte at the start of the end part, where the check expects the end mark, is overwritten
    // with an event byte.
    noEndMark[noEndMark.size() - Ruz::kEndPart] = 0x7F;
    Bytes short1 = withSteps({}).record();
    // The step-less record minus one byte is shorter than the start and end parts together.
    short1.pop_back();
    struct Case {
        const char* name;
        Bytes record;
        uint8_t startPart;
        uint8_t endPart;
        std::string expected; // in the check log or the debug lines
    };
    const Case cases[] = {
        {"no end mark", noEndMark, Ruz::kStartPart, Ruz::kEndPart, lengthCheck},
        {"shorter than both parts", short1, Ruz::kStartPart, Ruz::kEndPart, lengthCheck},
        {"empty", Bytes{}, Ruz::kStartPart, Ruz::kEndPart, lengthCheck},
        {"start part of 13", withSteps({5}).record(13, Ruz::kEndPart), 13, Ruz::kEndPart,
         "VERIFY(sysData.m_startProfileLen >= 14 && sysData.m_endProfileLen >= 5) failed"},
        {"end part of 4", withSteps({5}).record(Ruz::kStartPart, 4), Ruz::kStartPart, 4,
         "VERIFY(sysData.m_startProfileLen >= 14 && sysData.m_endProfileLen >= 5) failed"},
        {"end part of 0", withSteps({5}).record(Ruz::kStartPart, 0), Ruz::kStartPart, 0,
         "VERIFY(sysData.m_startProfileLen >= 14 && sysData.m_endProfileLen >= 5) failed"},
        {"gas switch whose data byte is the end mark", withSteps({5, 0x87}).record(), Ruz::kStartPart,
         Ruz::kEndPart, "VERIFY(profileIndex + 1 < profileLen - sysData.m_endProfileLen) failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(c.record, 12, c.startPart, c.endPart);
        EXPECT_FALSE(d.accepted);
        EXPECT_TRUE(d.checks.find(c.expected) != std::string::npos || hasLine(d.lines, c.expected))
            << d.checks;
    }
}

TEST_F(RuzProfile, AnEndMarkInTheSamplePartEndsTheWalk)
{
    // The walk ends at the first end mark, not at the end part.
    Dive dive = withSteps({0x05, 0x80, 0x05, 0x05});
    const Decoded d = decode(dive);
    ASSERT_TRUE(d.accepted);
    // Only the initial zero sample and the 0x05 step are kept, and nothing is written at 40 s.
    EXPECT_EQ(d.profile.parameter1.size(), 2u);
    EXPECT_EQ(d.text.find("<Time>40</Time>"), std::string::npos);
}

} // namespace
} // namespace tests_Dive_test_ruz_profile
