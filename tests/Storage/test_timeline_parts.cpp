// Timeline part files: merging in time order, the index entries, reading back.
#include "LibraryTestSupport.h"

#include "Device/LogCapture.h"

#include <gtest/gtest.h>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <regex>

namespace tests_Storage_test_timeline_parts {
using namespace LibraryTest;
using DeviceTest::LogCapture;
using Tarvo::LogLibrary;

namespace {

// Builds one sample; an empty time leaves out "TimeISO8601" entirely, so sample("") is a sample
// with no time. The mark defaults to the time, so sample("2016-03-04T10:00:01") carries Mark
// "2016-03-04T10:00:01" and the tests can read the saved order back through the marks alone.
ptree sample(const std::string& time, const std::string& mark = "")
{
    ptree s;
    if (!time.empty())
        s.put("TimeISO8601", time);
    s.put("Mark", mark.empty() ? time : mark);
    return s;
}

// Samples go under "zml.TimelinePart.Samples" as "Sample" children in the given order. put_child
// creates the Samples node even when the list is empty.
ptree part(const std::vector<ptree>& samples)
{
    ptree p;
    ptree& list = p.put_child("zml.TimelinePart.Samples", ptree());
    for (const ptree& s : samples)
        list.push_back(ptree::value_type("Sample", s));
    return p;
}

// Reads with trim_whitespace so the writer's indentation does not end up inside the mark values.
// Returns the marks in file order; get_child throws if the file has no samples path.
std::vector<std::string> marksInFile(const std::string& path)
{
    ptree doc;
    boost::property_tree::read_xml(path, doc, boost::property_tree::xml_parser::trim_whitespace);
    std::vector<std::string> marks;
    for (const auto& s : doc.get_child("zml.TimelinePart.Samples"))
        marks.push_back(s.second.get<std::string>("Mark"));
    return marks;
}

// Members are built in declaration order, so the temporary directory exists before the library is
// opened on it. The file name is only a path inside it; each test creates the file itself.
class TimelinePartTest : public ::testing::Test {
protected:
    TempDir dir;
    LogLibrary library{dir.str()};
    std::string file = dir.file("timeline-1-2016-03-04T12:34:56.xml");
};

// Only the shape of the time is checked (seconds, no fraction, no zone), not its value.
TEST_F(TimelinePartTest, FileNameCarriesSerialAndLocalTime)
{
    const std::string name = library.getTimelineFilename("1234567890");
    EXPECT_TRUE(std::regex_match(
        name, std::regex(R"(timeline-1234567890-\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.xml)")))
        << name;
}

TEST_F(TimelinePartTest, MergesSamplesInTimeOrder)
{
    struct Row {
        const char* what;
        std::vector<std::vector<ptree>> saves;
        std::vector<std::string> marks;
    };
    // Each row lists the parts saved one after another and the marks expected in the file
    // afterwards. Equal times keep their input order, and duplicates are kept, giving "a", "a",
    // "b", "b". 20160304T123456 ranks with 12:34:56, so "basic" stays after "dashed". The
    // ".250+03:00" time compares as 12:34:56, after 12:34:55Z.
    const Row rows[] = {
        {"new file sorted", {{sample("2016-03-04T10:00:02"), sample("2016-03-04T10:00:01")}},
         {"2016-03-04T10:00:01", "2016-03-04T10:00:02"}},
        {"merged before the existing ones",
         {{sample("2016-03-04T10:00:00"), sample("2016-03-04T10:01:00")}, {sample("2016-03-04T09:59:00")}},
         {"2016-03-04T09:59:00", "2016-03-04T10:00:00", "2016-03-04T10:01:00"}},
        {"the same part twice", {{sample("2016-03-04T10:00:00", "a"), sample("2016-03-04T10:00:01", "b")},
                                 {sample("2016-03-04T10:00:00", "a"), sample("2016-03-04T10:00:01", "b")}},
         {"a", "a", "b", "b"}},
        {"separators do not count",
         {{sample("2016-03-04T12:34:56", "dashed"), sample("20160304T123456", "basic"),
           sample("2016-03-04T12:34:55", "earlier")}},
         {"earlier", "dashed", "basic"}},
        {"zone and fraction are not looked at",
         {{sample("2016-03-04T12:34:56.250+03:00", "fraction"), sample("2016-03-04T12:34:55Z", "zulu")}},
         {"zulu", "fraction"}},
    };
    for (const Row& row : rows) {
        // Every row starts from no file; std::remove just fails quietly when the file is already
        // absent.
        std::remove(file.c_str());
        for (const auto& save : row.saves)
            ASSERT_TRUE(library.saveTimelinePartInFile(file, part(save))) << row.what;
        EXPECT_EQ(marksInFile(file), row.marks) << row.what;
    }
}

TEST_F(TimelinePartTest, AFailedMergeLeavesTheFileAsItWas)
{
    ASSERT_TRUE(library.saveTimelinePartInFile(file, part({sample("2016-03-04T10:00:00")})));
    const std::string before = readFile(file);
    // The first bad part also holds a valid sample, so the test shows the whole part is refused,
    // not just its timeless sample.
    const std::vector<ptree> bad[] = {
        {sample("2016-03-04T10:00:05"), sample("")},  // no time at all
        {sample("yesterday")},
        {sample("2016-03-04 10:00")},  // reduced: 201603041000, no "T"
    };
    for (const auto& samples : bad) {
        LogCapture log;
        EXPECT_FALSE(library.saveTimelinePartInFile(file, part(samples)));
        EXPECT_TRUE(log.contains("failed to save timeline part to " + file));
        EXPECT_EQ(readFile(file), before);
    }
    // A part without samples writes nothing.
    LogCapture log;
    // Has the part's path but no Samples node, so the save must stop before creating the file.
    ptree empty;
    empty.put("zml.TimelinePart.Other", "x");
    EXPECT_FALSE(library.saveTimelinePartInFile(dir.file("none.xml"), empty));
    EXPECT_TRUE(log.contains("timeline part is missing samples"));
    EXPECT_FALSE(fs::exists(dir.file("none.xml")));
}

TEST_F(TimelinePartTest, FileWithoutSamplesBecomesTheNewPart)
{
    writeFile(file, "<?xml version=\"1.0\"?><zml><Other>1</Other></zml>");
    LogCapture log;
    ptree p = part({sample("2016-03-04T10:00:00")});
    p.put("zml.TimelinePart.Info", "kept");
    // The existing XML has no samples, so the save succeeds, but the file becomes the new part
    // alone.
    ASSERT_TRUE(library.saveTimelinePartInFile(file, p));
    EXPECT_TRUE(log.contains("not any existing timeline samples in file (" + file + ")"));
    ptree back;
    // Loading takes a name inside the library directory, not a full path.
    ASSERT_TRUE(library.loadTimelinePartFromFile(fs::path(file).filename().string(), back));
    // The read-back tree equals the saved part exactly: its "Info" is written, and the file's old
    // "Other" element is gone.
    EXPECT_EQ(back, p);
}

TEST_F(TimelinePartTest, SavingEntersThePartInTheIndex)
{
    library.saveTimelinePart(part({sample("2016-03-04T10:00:00")}), identity("1234567890", "1.2.3"));
    library.saveTimelinePart(part({sample("2016-03-04T10:00:01")}), identity("1234567890", "1.2.3"));
    // A fresh library reads what was saved.
    LogLibrary reread(dir.str());
    reread.load();
    // The two saves went to the same serial, so both land in its index as two entries. Each entry
    // has its keys in the order SyncedTime, Filename, SwVersion, and its file loads.
    const ptree parts = reread.getTimelinePartInfo("1234567890");
    ASSERT_EQ(parts.size(), 2u);
    for (const auto& entry : parts) {
        EXPECT_EQ(entry.first, "TimelinePart");
        std::vector<std::string> keys;
        for (const auto& k : entry.second)
            keys.push_back(k.first);
        EXPECT_EQ(keys, (std::vector<std::string>{"SyncedTime", "Filename", "SwVersion"}));
        EXPECT_EQ(entry.second.get<std::string>("SwVersion"), "1.2.3");
        ptree back;
        EXPECT_TRUE(reread.loadTimelinePartFromFile(entry.second.get<std::string>("Filename"), back));
    }

    // A serial that cannot name a file is refused; a missing key is the caller's error.
    const int files = countFilesStartingWith(dir.str(), "timeline-");
    LogCapture log;
    library.saveTimelinePart(part({sample("2016-03-04T10:00:00")}), identity("../evil"));
    EXPECT_TRUE(log.contains("LogLibrary::saveTimelinePart"));
    EXPECT_FALSE(library.hasDevice("../evil"));
    EXPECT_EQ(countFilesStartingWith(dir.str(), "timeline-"), files);
    ptree noVersion;
    noVersion.put("serial", "42");
    // The identity has a serial but no version; the save reads the version with a throwing get.
    EXPECT_THROW(library.saveTimelinePart(part({sample("2016-03-04T10:00:00")}), noVersion),
                 boost::property_tree::ptree_bad_path);
}

TEST_F(TimelinePartTest, UpdateReplacesEveryEntryOfThatName)
{
    // Two entries of one name (two saves within one second) and another.
    library.addDevice(identity("77"));
    ASSERT_TRUE(library.save());
    ptree index;
    boost::property_tree::read_xml(dir.file("library.xml"), index,
                                   boost::property_tree::xml_parser::trim_whitespace);
    // After addDevice and save, the index holds only device "77". It receives three entries, two
    // of them named "same.xml".
    for (auto& device : index.get_child("Devices")) {
        ptree& parts = device.second.put_child("TimelineParts", ptree());
        for (const char* name : {"same.xml", "other.xml", "same.xml"}) {
            ptree entry;
            entry.put("SyncedTime", "2016-01-01T00:00:00");
            entry.put("Filename", name);
            entry.put("SwVersion", "1.0.0");
            parts.push_back(ptree::value_type("TimelinePart", entry));
        }
    }
    // Written back so that a fresh library loads the duplicated entries.
    boost::property_tree::write_xml(dir.file("library.xml"), index);
    LogLibrary lib(dir.str());
    lib.load();

    ptree info;
    info.put("SyncedTime", "2016-02-02T00:00:00");
    info.put("Filename", "same.xml");
    info.put("SwVersion", "2.0.0");
    ASSERT_TRUE(lib.updateTimelinePartInfo("77", info));
    // A new library reads the file, showing that the update was also saved, not just changed in
    // memory.
    LogLibrary reread(dir.str());
    reread.load();
    std::vector<std::string> versions;
    for (const auto& entry : reread.getTimelinePartInfo("77"))
        versions.push_back(entry.second.get<std::string>("SwVersion"));
    // Both "same.xml" entries take the new version; "other.xml" keeps 1.0.0, and the entry order
    // is unchanged.
    EXPECT_EQ(versions, (std::vector<std::string>{"2.0.0", "1.0.0", "2.0.0"}));

    ptree none;
    none.put("Filename", "none.xml");
    EXPECT_FALSE(lib.updateTimelinePartInfo("77", none));       // no entry of that name
    EXPECT_FALSE(lib.updateTimelinePartInfo("unknown", info));  // no such device
    // An empty info has no Filename, and reading it throws instead of returning false.
    EXPECT_THROW(lib.updateTimelinePartInfo("77", ptree()), boost::property_tree::ptree_bad_path);
}

TEST_F(TimelinePartTest, LoadIsTrueOnlyWithSamples)
{
    ASSERT_TRUE(library.saveTimelinePartInFile(file, part({sample("2016-03-04T10:00:00")})));
    const std::string name = fs::path(file).filename().string();
    ptree out;
    EXPECT_TRUE(library.loadTimelinePartFromFile(name, out));
    // Loading leaves the file as it was.
    EXPECT_EQ(marksInFile(file), std::vector<std::string>{"2016-03-04T10:00:00"});

    writeFile(dir.file("nosamples.xml"), "<zml><x>1</x></zml>");
    // Well-formed XML without samples loads as false.
    EXPECT_FALSE(library.loadTimelinePartFromFile("nosamples.xml", out));

    ptree kept;
    kept.put("keep", "me");
    // Truncated XML; it is treated like a missing file.
    writeFile(dir.file("broken.xml"), "<zml><TimelinePart>");
    for (const char* bad : {"broken.xml", "missing.xml"}) {
        LogCapture log;
        ptree target = kept;
        EXPECT_FALSE(library.loadTimelinePartFromFile(bad, target)) << bad;
        // On failure the target keeps its previous contents instead of being cleared.
        EXPECT_EQ(target, kept) << bad;
        EXPECT_TRUE(log.contains("LogLibrary::loadTimelinePartFromFile: failed to load timeline part from"));
    }
}

} // namespace
} // namespace tests_Storage_test_timeline_parts
