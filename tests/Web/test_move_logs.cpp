// Moves of real logs: a binary exercise log made from packer records and
// stored (as its ZML document) by the log library, an ".xml" log of the
// "logs.Log" form and a bare header log, each loaded by the library from a
// temporary data directory and compared member by member after the stand-in
// unpacked it; and every shipped log definition's periodic values reaching
// the sample sets.
#include "MoveTestSupport.h"

#include <cmath>
#include <set>

#include "Tarvo/Device/Dravik/DravikDevice.h"
#include "Tarvo/Device/Logging/PMEM/PMemExerciseParser.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "support/PMemRecordPacker.h"

namespace tests_Web_test_move_logs {
using namespace MoveTest;
using namespace PMemTest;
using namespace PMemTest::Episodic;

namespace {

// Serial under which the log is stored and looked up again; identity() reports the same one.
const char* kSerial = "0987654321";
// Local start of the exercise. It matches the header date and the local side of the time reference
// in exercise(), and it is the log time passed to loadLog.
const char* kStart = "2014-05-01T10:20:00";

// Device identity that each loaded copy is given under "device", as the moves step needs it.
ptree identity()
{
    ptree t;
    t.put("serial", kSerial);
    t.put("name", "Watch");
    t.put("model", "Tessal");
    t.put("version.software", "1.5.12");
    t.put("version.hardware", "64.1.0");
    return t;
}

// Frames each record with its size as two little-endian bytes, low byte first. A 300-byte record,
// for example, starts with 0x2C, 0x01. Two zero bytes close the stream as a final record of size
// zero.
std::string stream(const std::vector<Record>& records)
{
    std::string out;
    for (const Record& r : records) {
        out += char(r.size() & 0xFF);
        out += char(r.size() >> 8);
        out.append(r.begin(), r.end());
    }
    return out.append(2, '\0');
}

// Time, HR, Speed, Altitude, Temperature, Cadence and the output of the
// rule in slot 3, one record a second; a GPS fix from the second second on;
// a manual lap, a pause, pool swimming, two apps and R-R intervals.
std::vector<Record> exercise()
{
    // The descriptor entries read as {id, offset, size}, as the last test builds them. They lay
    // out offsets 0, 4, 5, 7, 9, 11 and 12 with sizes 4, 1, 2, 2, 2, 1 and 4, which are exactly
    // the fields the periodic Packer writes below. The time reference puts local time two hours
    // after UTC, which is why the upload expects UTCStartTime 08:20:00.
    std::vector<Record> r{
        descriptorRecord({{6, 0, 4}, {5, 4, 1}, {4, 5, 2}, {12, 7, 2}, {15, 9, 2}, {26, 11, 1}, {102, 12, 4}}),
        headerPayload(kHeader20, 2014, 5, 1, 10, 20, 0).u8(kHeader20.hrMax, 150).u8(kHeader20.hrAvg, 120)
            .u32(kHeader20.duration, 200).record(1),
        timeReference(0, {2014, 5, 1, 10, 20, 0}, {2014, 5, 1, 8, 20, 0}),
        rule(0, 3, 4711, 10),
    };
    // Second logged app, in slot 4. It is not displayed, so DisplayedRuleIDs holds only 4711, and
    // it writes no output, so its entry in RuleOutputs is null.
    App pace;
    pace.slot = 4;
    pace.ruleId = 4712;
    pace.name = "Pace";
    pace.format = 254;
    pace.displayed = false;
    r.push_back(appData(0, pace));
    BaseFix base;
    base.utc = {2014, 5, 1, 8, 20, 0};
    base.milliseconds = 2300;
    // Twenty-one periodic records, s = 0 to 20, one per second of time (s * 1000).
    for (uint32_t s = 0; s <= 20; ++s) {
        // The values the upload test checks at s = 1 are derived here. HR 121 and cadence 85 are
        // divided by 60. Speed 301 becomes 3.01. Altitude 101 stays 101. Temperature 215 becomes
        // 294.65. The rule value 100 becomes 10.0.
        r.push_back(Packer()
                        .u32(0, s * 1000)
                        .u8(4, uint8_t(120 + s % 10))
                        .u16(5, uint16_t(300 + s))
                        .u16(7, uint16_t(100 + s))
                        .u16(9, 215)
                        .u8(11, 85)
                        .u32(12, s * 100)
                        .record(2));
        // The base fix carries 2300 ms, so the first track point falls at 10:20:02.300. Every
        // later second adds a small fix relative to it.
        if (s == 2)
            r.push_back(gpsBase(300, base));
        else if (s > 2)
            r.push_back(gpsSmall(200, int16_t(s * 10), -5, uint16_t(s * 1000 + 200), 4, 8));
        if (s == 5)
            r.push_back(lap(100, 1, 51, 20, {2014, 5, 1, 10, 20, 5}));
        if (s == 8)
            r.push_back(lap(100, 30, 30, 0, {2014, 5, 1, 10, 20, 8}));
        if (s == 11)
            r.push_back(lap(100, 31, 0, 0, {2014, 5, 1, 10, 20, 11}));
        // The stroke and the turn each add one sample set beyond the 21 periodic ones, giving the
        // 23 sets the test expects.
        if (s == 14) {
            r.push_back(stroke(500, 3));
            Turn turn;
            turn.turnCm = 2500;
            turn.totalLengths = 1;
            turn.style = 4;
            turn.offsetTenths = 15;
            r.push_back(swimTurn(600, turn));
        }
    }
    r.push_back(ibi(0, {800, 812, 790}));
    return r;
}

// `data` is declared before `lib`, so the temporary directory exists before the library is built
// on it.
struct Library {
    TempDir data;
    Tarvo::LogLibrary lib{data.str()};
    Library()
    {
        lib.setDevicesFile(std::string(TARVO_SOURCE_DIR) + "/config/Devices.xml");
        lib.setUtf8Test(DravikDevice::Utf8TestFunction(&DravikDevice::supportsUtf8Encoding));
    }
    // The destructor body runs before either member is destroyed. This points the library away
    // from the directory while the directory still exists.
    ~Library() { lib.setDataDirectory(""); }
    // A loaded copy with the device's identity, as the moves step uploads.
    ptree load(const std::string& logTime)
    {
        ptree tree;
        EXPECT_TRUE(lib.loadLog(std::string(kSerial), logTime, tree));
        tree.put_child("device", identity());
        return tree;
    }
    ptree loadFile(const std::string& name)
    {
        ptree tree;
        EXPECT_TRUE(lib.loadLog(name, tree));
        tree.put_child("device", identity());
        return tree;
    }
};

// The document without its compressed members, which are compared unpacked.
json plain(json document)
{
    for (const char* name : {"Samples", "Track", "IBIData"})
        document.erase(name);
    return document;
}

} // namespace

TEST_F(MoveUploadTest, AStoredBinaryLogGoesUpOnceAsItsZmlDocument)
{
    Library library;
    library.data.write("binlog_1.bin", stream(exercise()));
    ptree entry;
    entry.put("LogTime", kStart);
    entry.put("Filename", "binlog_1.bin");
    library.lib.addDeviceLog(identity(), entry);
    // The ZML file name in the device log entry shows that addDeviceLog stored the binary log as
    // its ZML document.
    ASSERT_TRUE(library.lib.getDeviceLog(kSerial, kStart).get_child_optional("ZmlFilename"));

    // The upload succeeds with status 200. The returned tree keeps no samples, so what the service
    // received is checked through the store.
    const Outcome o = upload(library.load(kStart), 2);
    ASSERT_EQ(o.code, 0);
    EXPECT_EQ(o.count, 3);
    EXPECT_EQ(o.tree.get<int>("zml.DeviceLog.PVStatusCode"), 200);
    EXPECT_TRUE(o.tree.get_child("zml.DeviceLog.Samples").empty());
    const ReceivedMove m = store.last();
    const json& doc = m.document;

    EXPECT_EQ(doc["DeviceName"], "Tessal");
    EXPECT_EQ(doc["DeviceSerialNumber"], kSerial);
    EXPECT_EQ(doc["LocalStartTime"], kStart);
    // Duration 200 and hrMax 150 from the header come out as 20.0 and 2.5, by the same division by
    // 60 that HR uses.
    EXPECT_EQ(doc["Duration"], 20.0);
    EXPECT_EQ(doc["HrMax"], 2.5);
    EXPECT_EQ(doc["HrAvg"], 2.0);
    EXPECT_TRUE(doc["PeriodicInterval"].is_null());
    EXPECT_EQ(doc["LoggedRuleIDs"], json({4711, 4712}));
    EXPECT_EQ(doc["DisplayedRuleIDs"], json({4711}));
    EXPECT_EQ(doc["UTCStartTime"], "2014-05-01T08:20:00");
    EXPECT_EQ(markTypes(doc), (std::vector<int>{0, 2, 1, 5, 7}));

    // One set per second, one for the turn's distance, one for the stroke;
    // the rule in slot 3 is the first logged app, the second has no output.
    ASSERT_EQ(m.sampleSets.size(), 23u);
    // Set 1 is the periodic record of s = 1, at local time 10:20:01.
    const json& second = m.sampleSets[1];
    EXPECT_EQ(second["LocalTime"], "2014-05-01T10:20:01");
    EXPECT_NEAR(second["HR"].get<double>(), 121.0 / 60, 1e-9);
    EXPECT_EQ(second["Altitude"], 101.0);
    EXPECT_NEAR(second["Temperature"].get<double>(), 294.65, 1e-9);
    EXPECT_NEAR(second["Cadence"].get<double>(), 85.0 / 60, 1e-9);
    EXPECT_NEAR(second["Speed"].get<double>(), 3.01, 1e-9);
    EXPECT_EQ(second["RuleOutputs"], json::parse("[10.0,null]"));
    EXPECT_EQ(m.sampleSets[10]["LocalTime"], "2014-05-01T10:20:10");
    EXPECT_EQ(m.sampleSets[10]["RuleOutputs"], json::parse("[100.0,null]"));
    EXPECT_EQ(m.sampleSets[16], json::parse(R"({"LocalTime":"2014-05-01T10:20:14.200","SwimmingStrokeType":0})"));
    EXPECT_EQ(localTimes(doc["Marks"]),
              (std::vector<std::string>{"2014-05-01T10:20:05.100", "2014-05-01T10:20:08.100", "2014-05-01T10:20:11.100",
                                        "2014-05-01T10:20:13.100", "2014-05-01T10:20:13.100"}));
    EXPECT_EQ(doc["Marks"][4]["SwimmingStyle"], 4);

    // Fixes from 2.3 s on, at the device's local time, in time order.
    ASSERT_GE(m.trackPoints.size(), 18u);
    const std::vector<std::string> times = localTimes(m.trackPoints);
    EXPECT_EQ(times.front(), "2014-05-01T10:20:02.300");
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    // Comparing against a set of the same times proves that no two track points share a time.
    EXPECT_EQ(std::set<std::string>(times.begin(), times.end()).size(), times.size());
    EXPECT_NEAR(m.trackPoints[0]["Latitude"].get<double>(), 60.1, 1e-9);
    EXPECT_EQ(m.ibiValues, json({800, 812, 790}));

    // The same move again: already on the service.
    const Outcome again = upload(library.load(kStart), o.count);
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.count, 3);
    EXPECT_EQ(again.posts, 1u);
    EXPECT_EQ(again.tree.get<int>("zml.DeviceLog.PVStatusCode"), 409);
    EXPECT_EQ(store.heldCount(), 1u);
}

TEST_F(MoveUploadTest, XmlLogsOfTheOtherForms)
{
    Library library;
    // The sample at time 1 carries GPS fields. It becomes the one track point rather than a sample
    // set, so only times 0 and 2 appear in `sets`. Its latitude and longitude are in radians and
    // arrive as 60 and 25 degrees. Its UTC, one hour... rather two hours before local, sets
    // UTCStartTime.
    const std::string samples =
        "<Samples>"
        "<Sample><Time>0</Time><HR>2</HR><AppsData><AppData><AppNumber>1</AppNumber><Value>3</Value></AppData>"
        "</AppsData></Sample>"
        "<Sample><Time>1</Time><Latitude>1.0471975511965976</Latitude><Longitude>0.4363323129985824</Longitude>"
        "<GPSAltitude>12</GPSAltitude><UTC>2015-06-01T08:20:31Z</UTC></Sample>"
        "<Sample><Time>2</Time><HR>2.25</HR><Events><Lap><Type>Distance</Type></Lap></Events></Sample>"
        "</Samples>";
    const std::string header = "<header><DateTime>2015-06-01T10:20:30</DateTime><Duration>61.5</Duration>"
                               "<HR><Max>2.5</Max></HR><Activity>Running</Activity></header>";
    const std::string apps = "<Apps><App><AppId>12</AppId><Logged>True</Logged><Displayed>True</Displayed></App></Apps>";
    // moves.xml wraps the log in logs.Log, while bare.xml holds the same header, apps and samples
    // at the top. The status code is therefore written at a different path in each returned tree.
    library.data.write("moves.xml", "<logs><Log>" + header + apps + samples + "<IBI>800 810</IBI></Log></logs>");
    library.data.write("bare.xml", header + apps + samples + "<IBI>800 810</IBI>");

    const json expected = json::parse(R"({
        "DeviceName": "Tessal", "DeviceSerialNumber": "0987654321",
        "LocalStartTime": "2015-06-01T10:20:30", "Duration": 61.5, "HrMax": 2.5, "ActivityName": "Running",
        "DisplayedRuleIDs": [12], "LoggedRuleIDs": [12], "UTCStartTime": "2015-06-01T08:20:30",
        "Marks": [{"LocalTime": "2015-06-01T10:20:32", "Type": 5}]})");
    const json sets = json::parse(R"([
        {"HR": 2.0, "LocalTime": "2015-06-01T10:20:30", "RuleOutputs": [3.0]},
        {"HR": 2.25, "LocalTime": "2015-06-01T10:20:32"}])");
    const json track = json::parse(R"([{"Altitude": 12.0, "EHPE": 0.0, "Latitude": 60.0, "Longitude": 25.0,
                                        "LocalTime": "2015-06-01T10:20:31"}])");

    for (const char* name : {"moves.xml", "bare.xml"}) {
        SCOPED_TRACE(name);
        const Outcome o = upload(library.loadFile(name));
        ASSERT_EQ(o.code, 0);
        EXPECT_EQ(o.tree.get<int>(std::string(name) == "moves.xml" ? "logs.Log.PVStatusCode" : "PVStatusCode"), 200);
        const ReceivedMove m = store.last();
        const json doc = plain(m.document);
        // Every expected member must match. Any member not listed must be null, so nothing extra
        // is sent.
        for (auto it = expected.begin(); it != expected.end(); ++it)
            EXPECT_EQ(doc[it.key()], it.value()) << it.key();
        for (auto it = doc.begin(); it != doc.end(); ++it)
            if (!expected.contains(it.key())) {
                EXPECT_TRUE(it.value().is_null()) << "unexpected member " << it.key();
            }
        EXPECT_EQ(m.sampleSets, sets);
        ASSERT_EQ(m.trackPoints.size(), 1u);
        for (auto it = track[0].begin(); it != track[0].end(); ++it) {
            if (it.value().is_number())
                EXPECT_NEAR(m.trackPoints[0][it.key()].get<double>(), it.value().get<double>(), 1e-9) << it.key();
            else
                EXPECT_EQ(m.trackPoints[0][it.key()], it.value());
        }
        EXPECT_EQ(m.ibiValues, json({800, 810}));
        // The next reply is scripted as an acceptance, because the bare form carries the same move
        // as the first.
        store.script(StandInReply::text(200, "{}")); // the second form is the same move
    }
}

// Every periodic value of every shipped log definition reaches the sample
// set, but those a move carries elsewhere.
TEST_F(MoveUploadTest, ShippedDefinitionsLoseNoSampleField)
{
    // Fixes go to the track (a sample with them is a GPS sample); rule
    // outputs become "RuleOutputs"; the reader's own notes stay home.
    const std::set<std::string> elsewhere = {"Latitude", "Longitude", "RuleOutput1", "RuleOutput2", "RuleOutput3",
                                             "RuleOutput4", "RuleOutput5", "SampleType", "UTC", "AppsData"};
    // Definitions are read from the same devices file that the Library is configured with.
    ptree devices;
    boost::property_tree::read_xml(std::string(TARVO_SOURCE_DIR) + "/config/Devices.xml", devices,
                                   boost::property_tree::xml_parser::trim_whitespace);
    int definitions = 0;
    for (const auto& device : devices.get_child("devices")) {
        boost::optional<const ptree&> options = device.second.get_child_optional("options");
        if (!options)
            continue;
        for (const auto& option : *options) {
            // Only log options with a training.periodic section are exercised.
            if (option.first != "log" || !option.second.get_child_optional("training.periodic"))
                continue;
            const ptree& definition = option.second;
            const std::string where = device.second.get<std::string>("<xmlattr>.name", "?");
            SCOPED_TRACE(where);
            ++definitions;
            std::vector<Descriptor> entries;
            uint16_t offset = 0;
            std::set<std::string> names;
            Packer values;
            for (const auto& s : definition.get_child("training.periodic")) {
                const std::string name = s.second.get<std::string>("name", "");
                const std::string type = s.second.get<std::string>("type", "");
                // Latitude and Longitude are left out of the packed record, so they are neither
                // written nor expected.
                if (name == "Latitude" || name == "Longitude")
                    continue;
                // The size is taken from the type name. A name containing "8", or "buffer", gives
                // 1 byte. A name containing "16" gives 2 bytes. Any other name gives 4 bytes.
                const uint16_t size = type.find("8") != std::string::npos || type == "buffer" ? 1
                                      : type.find("16") != std::string::npos                 ? 2
                                                                                             : 4;
                entries.push_back({s.second.get<uint16_t>("id"), offset, size});
                // A Time of 1000 places the one sample at the first second. Every other field gets
                // the value 1, cut to its size.
                if (name == "Time")
                    values.u32(offset, 1000);
                else
                    values.put(offset, "\x01\x00\x00\x00", size);
                offset = uint16_t(offset + size);
                names.insert(name);
            }
            const std::vector<Record> records = {descriptorRecord(entries),
                                                 headerPayload(kHeaderCurrent, 2014, 5, 1, 10, 20, 0).record(1),
                                                 values.record(2)};
            std::string bytes = stream(records);
            ptree log;
            Logging::PMemExerciseParser::parseSlice(log, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                    uint32_t(bytes.size()), definition, "t", false);
            log.erase("zml"); // the reader's resume mark, not a log of the ZML form
            log.put("device.model", "Tessal");
            // A serial counted per definition gives each move its own device serial.
            log.put("device.serial", std::to_string(definitions));
            std::set<std::string> decoded;
            // Collects the field names of the periodic samples exactly as the parser filed them.
            for (const auto& s : log.get_child("Samples"))
                if (s.second.get<std::string>("SampleType", "") == "periodic")
                    for (const auto& field : s.second)
                        decoded.insert(field.first);
            // The reader keeps every value but the rule outputs (which it
            // files under "AppsData") and raw buffers.
            for (const std::string& name : names)
                if (name.rfind("RuleOutput", 0) != 0 && name != "SNR") {
                    EXPECT_EQ(decoded.count(name), 1u) << name;
                }

            const ReceivedMove m = sent(log);
            // A single periodic record must give exactly one sample set. Each decoded field that
            // is not carried elsewhere must appear in it, with Time renamed to LocalTime.
            ASSERT_EQ(m.sampleSets.size(), 1u);
            for (const std::string& field : decoded) {
                if (elsewhere.count(field) != 0)
                    continue;
                const std::string member = field == "Time" ? "LocalTime" : field;
                EXPECT_TRUE(m.sampleSets[0].contains(member)) << field;
            }
        }
    }
    // At least five definitions must have been checked, so a devices file that yielded none would
    // fail the test instead of passing it.
    EXPECT_GE(definitions, 5);
}
} // namespace tests_Web_test_move_logs
