// The ZML document writer: completing a ZML log tree, converting raw logs,
// naming files without ever replacing one.
#include <gtest/gtest.h>

#include "LogCapture.h"

#include "Tarvo/Common/ZmlNamespace.h"
#include "Tarvo/Device/Logging/ZML/ZML.h"

#include <boost/property_tree/xml_parser.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace tests_LogFormats_test_zml_writer {
using boost::property_tree::ptree;
using LogFormatsTest::LogCapture;
using Logging::ZML;
namespace fs = std::filesystem;

namespace {

// Dir makes a fresh temporary directory and removes it when the test ends, so every file ZML
// writes during a test goes with it.
class Dir {
public:
    Dir()
    {
        static std::atomic<int> n{0};
        // The name joins the process id and a per-process counter; in process 4321 the second Dir
        // is tarvo_zml_4321_1, so parallel test processes and several Dirs in one test never share
        // a path.
        m_path = fs::temp_directory_path() / ("tarvo_zml_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
        // Clearing first removes leftovers from an earlier run that had the same pid, so count()
        // starts at zero.
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~Dir() { fs::remove_all(m_path); }
    std::string str() const { return m_path.string(); }
    std::string file(const std::string& name) const { return (m_path / name).string(); }
    // count() gives the direct entries only; the tests use it to show that refused or failed saves
    // left no file behind.
    std::size_t count() const
    {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(m_path), fs::directory_iterator()));
    }

private:
    fs::path m_path;
};

// Read in binary so that comparisons of whole documents see every byte, line endings and tabs
// included.
std::string text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// trim_whitespace keeps the writer's tab indentation out of the parsed node texts.
ptree xml(const std::string& path)
{
    ptree t;
    boost::property_tree::read_xml(path, t, boost::property_tree::xml_parser::trim_whitespace);
    return t;
}

// Child names in document order, comma-joined, duplicates included: a node with children Sample,
// Sample gives "Sample,Sample", so one comparison checks both order and count.
std::string keys(const ptree& t)
{
    std::string out;
    for (const auto& c : t)
        out += (out.empty() ? "" : ",") + c.first;
    return out;
}

// The device part saveLog reads; the serial is a parameter so unsafe serials can be fed in.
ptree deviceTree(const std::string& serial = "1234567890")
{
    ptree t;
    t.put("device.name", "Watch");
    t.put("device.serial", serial);
    t.put("device.version.software", "1.6.0");
    t.put("device.version.hardware", "64.1.0");
    t.put("device.version.bsl", "1.0.2");
    return t;
}

// Children are put in the order Laps, Samples, Device, Header so the writer's reordering shows;
// Device.Stale must not survive, as Device ends up with only Name, SerialNumber and Info.
ptree zmlLog()
{
    ptree t;
    ptree& log = t.put_child("zml.DeviceLog", ptree());
    log.put("Laps.Lap.Time", "60");
    log.put("Samples.Sample.Time", "1");
    log.put("Device.Info.SW", "1.5.14");
    log.put("Device.Info.SWBuildDateTime", "2014-01-01T00:00:00");
    log.put("Device.Stale", "dropped");
    log.put("Header.DateTime", "2014-05-01T10:20:30");
    return t;
}

// An empty start leaves out header.DateTime; header.Duration is always set. Each sample becomes
// one Samples.periodic child, IBI turns into R-R.Data and Ignored is expected to be dropped.
ptree rawLog(const std::string& start, int samples = 2)
{
    ptree t;
    if (!start.empty())
        t.put("header.DateTime", start);
    t.put("header.Duration", "60");
    for (int i = 0; i < samples; ++i)
        t.add_child("Samples.periodic", ptree()).put("Time", std::to_string(i));
    t.put("IBI", "800 810");
    t.put("Apps.App.Name", "Timer");
    t.put("Ignored", "x");
    return t;
}

} // namespace

// An already-ZML log is saved: the writer fills in Header and Device from the device tree, drops
// what it does not keep, and puts the children in the fixed order.
TEST(ZmlWriter, CompletesAndOrdersAZmlLog)
{
    Dir dir;
    ptree log = zmlLog();
    // The log's own Modified value "old" must be replaced by the fixed value in the expected
    // prologue.
    log.put("zml.<xmlattr>.Modified", "old");
    std::vector<std::string> written;
    // For a ZML log the given name is used as is, and written gets names relative to the
    // directory.
    ASSERT_TRUE(ZML().saveLog("run-0.zml", deviceTree(), log, dir.str(), &written));
    ASSERT_EQ(written, std::vector<std::string>{"run-0.zml"});

    const std::string body = text(dir.file("run-0.zml"));
    // rfind with position 0 is a prefix test: it returns 0 only when the body starts with the
    // expected prologue; the first 400 bytes are printed on failure.
    EXPECT_EQ(body.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<zml Modified=\"2012-09-22T10:39:51\" "
                         "SdkVersion=\"2.4.89\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns=\"" +
                             std::string(Tarvo::kZmlNamespace) + "\">\n\t<DeviceLog>\n\t\t<Header>",
                         0),
              0u)
        << body.substr(0, 400);
    const ptree doc = xml(dir.file("run-0.zml"));
    const ptree& deviceLog = doc.get_child("zml.DeviceLog");
    EXPECT_EQ(keys(deviceLog), "Header,Device,Samples,Laps");
    // ManualLaps is expected where the log has a Laps element; ConvertsRawLogs checks that it is
    // absent from a log without laps.
    EXPECT_EQ(deviceLog.get<std::string>("Header.ManualLaps"), "Yes");
    EXPECT_EQ(keys(deviceLog.get_child("Device")), "Name,SerialNumber,Info");
    EXPECT_EQ(deviceLog.get<std::string>("Device.Info.SW"), "1.5.14"); // the log's own version wins
    // HW and BSL come from the device tree and are placed between the log's SW and
    // SWBuildDateTime.
    EXPECT_EQ(keys(deviceLog.get_child("Device.Info")), "SW,HW,BSL,SWBuildDateTime");
    EXPECT_EQ(deviceLog.get<std::string>("Device.SerialNumber"), "1234567890");

    // Written again: nothing added twice, and the first file is kept.
    written.clear();
    // The same name again gets the next running number instead of replacing run-0.zml; identical
    // bytes show the second pass over the same log added no second Header or Device.
    ASSERT_TRUE(ZML().saveLog("run-0.zml", deviceTree(), log, dir.str(), &written));
    ASSERT_EQ(written, std::vector<std::string>{"run-1.zml"});
    EXPECT_EQ(text(dir.file("run-1.zml")), body);

    // Without a device nothing is written.
    written.clear();
    ptree noDevice;
    noDevice.put("settings.x", "1");
    // A tree without a device is no error: the call succeeds, writes nothing, and the directory
    // still holds only the two run files.
    EXPECT_TRUE(ZML().saveLog("other-0.zml", noDevice, log, dir.str(), &written));
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(dir.count(), 2u);
}

TEST(ZmlWriter, ConvertsRawLogs)
{
    Dir dir;
    ptree tree = deviceTree();
    // Personal settings are mapped into Header.Personal: birthyear 1980 becomes BirthDay
    // 1980-01-01, gender 0 becomes Female, height becomes Length, weight 70.0 is written as 70,
    // and activitylevel 7.5 stays 7.5.
    tree.put("settings.personal.birthyear", "1980");
    tree.put("settings.personal.gender", "0");
    tree.put("settings.personal.height", "180.0");
    tree.put("settings.personal.weight", "70.0");
    tree.put("settings.personal.heartrate.rest", "55");
    tree.put("settings.personal.heartrate.max", "190");
    tree.put("settings.personal.activitylevel", "7.5");
    LogCapture log;
    tree.add_child("logs.log", rawLog("")); // its header goes: skipped, takes no number
    // rawLog("") still sets header.Duration, so the whole header node is erased to get a log with
    // no header at all.
    tree.get_child("logs").back().second.erase("header");
    ptree laps = rawLog("2014-05-01T10:20:30");
    laps.put("Laps.Lap.Time", "60");
    tree.add_child("logs.log", laps);
    // A child of logs named other is converted too, here with three samples.
    tree.add_child("logs.other", rawLog("2014-05-01T10:20:30", 3));
    std::vector<std::string> written;
    // The headerless log is skipped and takes no number, so the two valid logs, with the same
    // serial and start, get -0 and -1; ':' in the start time becomes '_' in the name.
    ASSERT_TRUE(ZML().saveLogs(tree, dir.str(), &written));
    EXPECT_EQ(log.count("[ERROR] saveLogs: found invalid log without header, skipping"), 1u);
    ASSERT_EQ(written, (std::vector<std::string>{"1234567890-2014-05-01T10_20_30-0.zml",
                                                 "1234567890-2014-05-01T10_20_30-1.zml"}));

    const ptree first = xml(dir.file(written[0])).get_child("zml.DeviceLog");
    // Converted logs follow Header, Device, Apps, Samples, R-R, then the rest (Laps).
    EXPECT_EQ(keys(first), "Header,Device,Apps,Samples,R-R,Laps");
    EXPECT_EQ(keys(first.get_child("Header")), "DateTime,Duration,Personal,ManualLaps");
    EXPECT_EQ(keys(first.get_child("Header.Personal")), "BirthDay,Gender,Length,Weight,RestHR,MaxHR,ActivityLevel");
    EXPECT_EQ(first.get<std::string>("Header.Personal.BirthDay"), "1980-01-01");
    EXPECT_EQ(first.get<std::string>("Header.Personal.Gender"), "Female");
    EXPECT_EQ(first.get<std::string>("Header.Personal.Weight"), "70");
    EXPECT_EQ(first.get<std::string>("Header.Personal.ActivityLevel"), "7.5");
    EXPECT_EQ(first.get<std::string>("R-R.Data"), "800 810");
    EXPECT_EQ(keys(first.get_child("Samples")), "Sample,Sample");
    EXPECT_EQ(first.get<std::string>("Device.Info.SW"), "1.6.0");
    const ptree second = xml(dir.file(written[1])).get_child("zml.DeviceLog");
    EXPECT_EQ(second.get_child("Samples").size(), 3u);
    EXPECT_FALSE(second.get_child_optional("Header.ManualLaps"));
    EXPECT_FALSE(second.get_child_optional("Ignored"));

    // Gender is a number, not a character; any non-zero value is "Male".
    tree.put("settings.personal.gender", "1");
    // Only the new log is converted; its start time differs, so its running number starts at 0
    // again.
    tree.get_child("logs").clear();
    tree.add_child("logs.log", rawLog("2014-05-02T00:00:00"));
    written.clear();
    ASSERT_TRUE(ZML().saveLogs(tree, dir.str(), &written));
    EXPECT_EQ(xml(dir.file(written.at(0))).get<std::string>("zml.DeviceLog.Header.Personal.Gender"), "Male");
}

TEST(ZmlWriter, NamesAreSafeAndNeverReplaceAFile)
{
    Dir dir;
    // A file already sits at the name the raw log below would get.
    std::ofstream(dir.file("1234567890-2014-05-01T10_20_30-0.zml")) << "keep";
    std::vector<std::string> written;
    ptree log = rawLog("2014-05-01T10:20:30");
    // For a raw log the name argument is not used: the name comes from the serial and start time,
    // and -0 is taken, so -1 is chosen and the existing file keeps its text.
    ASSERT_TRUE(ZML().saveLog("unused", deviceTree(), log, dir.str(), &written));
    ASSERT_EQ(written, std::vector<std::string>{"1234567890-2014-05-01T10_20_30-1.zml"});
    EXPECT_EQ(text(dir.file("1234567890-2014-05-01T10_20_30-0.zml")), "keep");

    // A start time with a fraction keeps it, and its running number.
    written.clear();
    // The fraction makes a different base name, so its running number starts again at 0.
    log = rawLog("2014-05-01T10:20:30.500");
    ASSERT_TRUE(ZML().saveLog("unused", deviceTree(), log, dir.str(), &written));
    EXPECT_EQ(written, std::vector<std::string>{"1234567890-2014-05-01T10_20_30.500-0.zml"});

    // Texts from the device never leave the directory.
    written.clear();
    // A '/' in the start time becomes '_' just as ':' does.
    log = rawLog("2014/05/01T10:20:30");
    ASSERT_TRUE(ZML().saveLog("unused", deviceTree(), log, dir.str(), &written));
    EXPECT_EQ(written, std::vector<std::string>{"1234567890-2014_05_01T10_20_30-0.zml"});
    // A serial with a slash, dot-dot, embedded dots or no text at all is refused: the call still
    // succeeds, writes nothing and logs an error.
    for (const char* serial : {"12/34", "..", "a..b", ""}) {
        SCOPED_TRACE(serial);
        LogCapture capture;
        written.clear();
        log = rawLog("2014-05-01T10:20:30");
        EXPECT_TRUE(ZML().saveLog("unused", deviceTree(serial), log, dir.str(), &written));
        EXPECT_TRUE(written.empty());
        EXPECT_TRUE(capture.contains("[ERROR] ZML::saveLogs: serial"));
    }
    ptree zml = zmlLog();
    // An explicit name that leads out of the directory makes saveLog fail; the four files are
    // keep, its -1 sibling, the .500 file and the 2014_05_01 file.
    EXPECT_FALSE(ZML().saveLog("../escape-0.zml", deviceTree(), zml, dir.str(), &written));
    EXPECT_EQ(dir.count(), 4u);
}

TEST(ZmlWriter, FailedWriteIsReported)
{
    Dir dir;
    ptree log = zmlLog();
    std::vector<std::string> written;
    LogCapture capture;
    // The target directory does not exist: the save fails, nothing is reported as written and the
    // failure is logged.
    EXPECT_FALSE(ZML().saveLog("x-0.zml", deviceTree(), log, dir.file("missing"), &written));
    EXPECT_TRUE(written.empty());
    EXPECT_TRUE(capture.contains("[ERROR] ZML: failed to write"));
    ptree raw = rawLog("2014-05-01T10:20:30");
    // A raw log written to the missing directory fails the same way.
    EXPECT_FALSE(ZML().saveLog("x", deviceTree(), raw, dir.file("missing"), &written));
    EXPECT_TRUE(written.empty());
}

TEST(ZmlWriter, LogNodeOrder)
{
    using Logging::LogNodeOrder;
    // place() gives the index in this fixed order; every other name, Laps and lower-case header
    // alike, gets 5, so the match is case-sensitive.
    const char* order[] = {"Header", "Device", "Apps", "Samples", "R-R"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(LogNodeOrder::place(order[i]), i);
    EXPECT_EQ(LogNodeOrder::place("Laps"), 5);
    EXPECT_EQ(LogNodeOrder::place("header"), 5);
    ptree log;
    for (const char* key : {"Laps", "R-R", "x", "Apps", "Header", "y", "Samples"})
        log.add(key, key);
    log.put("Samples.Sample.Time", "1");
    log.data() = "kept";
    // The sort is stable: Laps, x and y all have place 5 and keep their input order, while each
    // node's data and subtree move with it.
    ZML::sortDeviceLog(log);
    EXPECT_EQ(keys(log), "Header,Apps,Samples,R-R,Laps,x,y");
    EXPECT_EQ(log.data(), "kept");
    EXPECT_EQ(log.get<std::string>("Laps"), "Laps");
    EXPECT_EQ(log.get<std::string>("Samples.Sample.Time"), "1");
}
} // namespace tests_LogFormats_test_zml_writer
