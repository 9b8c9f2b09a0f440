// Binary log options: choosing the log definition of the devices mapping
// document by model and software version, its cache, and the durability of
// conversions when the process dies or the disk refuses the write.
#include "StoredLogSupport.h"
#include "Device/LogCapture.h"

#include "Tarvo/Device/DizVersion.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tests_Storage_test_binary_log_options {
using namespace StoredLogTest;
using DeviceTest::LogCapture;
using Tarvo::LogLibrary;

namespace {

// Outcome of one readLogOptions call: whether a definition was found, plus the entry and version
// attributes of the returned log element, which are empty when absent.
struct Chosen {
    bool found = false;
    std::string entry;
    std::string version;
};

Chosen choose(LogLibrary& lib, const std::string& model, const std::string& sw)
{
    ptree out;
    Chosen c;
    // Both attributes are read even when nothing was found, so a miss gives empty strings.
    c.found = lib.readLogOptions(model, sw, out);
    c.entry = out.get<std::string>("<xmlattr>.entry", "");
    c.version = out.get<std::string>("<xmlattr>.version", "");
    return c;
}

} // namespace

TEST(BinaryLogOptions, VersionMatchWords)
{
    const DizVersion low(1, 6, 8);
    const DizVersion high(1, 6, 10);
    // versionMatch(op, a, b) tests "a op b", e.g. lte(1.6.8, 1.6.10) is true. Build numbers
    // compare as numbers, so 8 < 10 although "8" sorts after "10" as text. "GTE", "between" and
    // the empty word match in no order.
    struct Row {
        const char* op;
        bool lowHigh; // versionMatch(op, low, high)
        bool same;    // versionMatch(op, high, high)
        bool highLow; // versionMatch(op, high, low)
    };
    const Row rows[] = {
        {"eq", false, true, false},  {"lte", true, true, false},  {"gte", false, true, true},
        {"lt", true, false, false},  {"gt", false, false, true},  {"ne", true, false, true},
        {"GTE", false, false, false}, {"between", false, false, false}, {"", false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.op);
        EXPECT_EQ(Tarvo::versionMatch(row.op, low, high), row.lowHigh);
        EXPECT_EQ(Tarvo::versionMatch(row.op, high, high), row.same);
        EXPECT_EQ(Tarvo::versionMatch(row.op, high, low), row.highLow);
    }
    // Major before minor before build.
    EXPECT_TRUE(Tarvo::versionMatch("lt", DizVersion(1, 255, 65535), DizVersion(2, 0, 0)));
    // A build of 65535 still ranks below the next minor, so no field spills into the next.
    EXPECT_TRUE(Tarvo::versionMatch("lt", DizVersion(1, 6, 65535), DizVersion(1, 7, 0)));
}

TEST(BinaryLogOptions, DefinitionByModelAndVersion)
{
    StoredLogs s;
    struct Row {
        const char* model;
        const char* sw;
        const char* entry; // empty: none found
        const char* version;
    };
    // Rows rely on the fixture's top-to-bottom order. For Pelk 1.2.0 the capitalised "GTE" entry
    // fails, and the next fit has no log element, so the search stops before pelk-late. At 0.5.0
    // that logless entry fails its gte 1.0.0 condition, so pelk-late is reached. Mirel is written
    // as 2.0 but comes back as 2.0.1 at 1.4.0 and as 2.0 at 1.3.9, through the UTF-8 test that
    // StoredLogs sets.
    const Row rows[] = {
        {"Wistel", "1.6.10", "w1", "2.0"},
        {"Wistel", "1.6.8", "w2", "2.0"},
        {"Wistel", "1.6.5", "w2", "2.0"}, // only the first condition is tested
        {"Wistel", "", "w1", "2.0"},      // no version: the first fitting entry
        {"Pelk", "1.2.0", "", ""},        // capitals match nothing; the next fit has no log: search ends
        {"Pelk", "0.5.0", "pelk-late", "2.0"},
        {"Veko", "1.0.0", "veko", "1.0"}, // entry without a model attribute
        {"Mirel", "1.4.0", "mirel", "2.0.1"},
        {"Mirel", "1.3.9", "mirel", "2.0"},
        {"Tessal", "2.0.0", "tessal", "2.0"},
        {"Solvek", "2.0.0", "solvek", "1.0"},
        {"Corvane", "1.8.0", "corvane-1.8", "1.0"},
        {"Odd", "1.0.0", "", ""},         // unknown operator word
        {"Broken", "1.0.0", "", ""},      // unreadable version in the document
        {"Wistel", "1.x.0", "", ""},      // unreadable version of the log
        {"Empty", "1.0.0", "", ""},       // empty host match
        {"Kestrel", "1.0.0", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.model) + " " + row.sw);
        const Chosen c = choose(s.lib, row.model, row.sw);
        // found must be true exactly when the row names an entry.
        EXPECT_EQ(c.found, *row.entry != '\0');
        EXPECT_EQ(c.entry, row.entry);
        EXPECT_EQ(c.version, row.version);
    }
}

TEST(BinaryLogOptions, CachedPerModelAndVersion)
{
    StoredLogs s;
    // These two lookups fill the cache before the document is emptied.
    EXPECT_EQ(choose(s.lib, "Mirel", "1.4.0").version, "2.0.1");
    EXPECT_EQ(choose(s.lib, "Wistel", "1.6.5").entry, "w2");
    // The document is not read again for what was found.
    writeFile(s.devicesFile(), "<devices/>");
    const Chosen mirel = choose(s.lib, "Mirel", "1.4.0");
    EXPECT_TRUE(mirel.found);
    EXPECT_EQ(mirel.version, "2.0.1");
    EXPECT_EQ(choose(s.lib, "Wistel", "1.6.5").entry, "w2");
    // A miss was not kept, and a version never stands for another.
    EXPECT_FALSE(choose(s.lib, "Mirel", "1.4").found);
    EXPECT_FALSE(choose(s.lib, "Wistel", "1.6.8").found);
    // Loading the index empties the cache.
    s.lib.load();
    // After load the cache is gone and the emptied document answers.
    EXPECT_FALSE(choose(s.lib, "Mirel", "1.4.0").found);
}

TEST(BinaryLogOptions, RefusesWithoutWhatStorageCannotKnow)
{
    TempDir data;
    TempDir config;
    writeFile(config.file("Devices.xml"), fixtureDevicesXml());
    LogLibrary lib(data.str());
    {
        // Collects the library's log output while this scope lasts.
        LogCapture log;
        EXPECT_FALSE(choose(lib, "Veko", "1.0.0").found);
        EXPECT_TRUE(log.contains("[ERROR] LogLibrary::readLogOptions: no devices mapping document set"));
    }
    lib.setDevicesFile(config.file("Devices.xml"));
    // A "1.0" definition needs no answer about UTF-8; a "2.0" one is never
    // guessed.
    EXPECT_EQ(choose(lib, "Veko", "1.0.0").entry, "veko");
    {
        LogCapture log;
        EXPECT_FALSE(choose(lib, "Mirel", "1.4.0").found);
        EXPECT_TRUE(log.contains("[ERROR] LogLibrary::readLogOptions: no UTF-8 capability test set"));
    }
    // A test that always answers yes gives Mirel its raised version.
    lib.setUtf8Test([](const std::string&, const std::string&) { return true; });
    EXPECT_EQ(choose(lib, "Mirel", "1.4.0").version, "2.0.1");
    // As in savedEntry, an empty data directory keeps the library from saving the index at exit.
    lib.setDataDirectory("");
}

// The shipped mapping document: every Wistel, Pelk and Corvane firmware range
// takes its own entry, although only the first version condition is tested.
TEST(BinaryLogOptions, ShippedRangesTakeTheirOwnEntry)
{
    namespace bpt = boost::property_tree;
    ptree shipped;
    bpt::read_xml(std::string(TARVO_SOURCE_DIR) + "/config/Devices.xml", shipped);
    // Mark each definition with its entry's position.
    int position = 0;
    // Positions count every child of devices, adapters included, so an entry attribute names its
    // 1-based position in the document.
    for (auto& child : shipped.get_child("devices")) {
        ++position;
        if (auto log = child.second.get_child_optional("options.log"))
            log->put("<xmlattr>.entry", std::to_string(position));
    }
    std::ostringstream text;
    bpt::write_xml(text, shipped);
    // The library reads the marked copy, so the entry it chooses can be compared with the
    // positions.
    StoredLogs s(text.str());

    // The entry whose whole range holds the version.
    auto owner = [&shipped](const std::string& model, const std::string& sw) {
        std::vector<std::string> owners;
        for (const auto& child : shipped.get_child("devices")) {
            const ptree& d = child.second;
            if (child.first != "device" || !d.get_child_optional("options.log") ||
                d.get<std::string>("<xmlattr>.model", "") != model ||
                d.get<std::string>("host.match.device", "") != model)
                continue;
            bool inRange = true;
            for (const auto& c : d.get_child("host.match"))
                if (c.first == "swVersion")
                    inRange = inRange && Tarvo::versionMatch(c.second.get<std::string>("<xmlattr>.op", "eq"),
                                                             DizVersion::parse(sw), DizVersion::parse(c.second.data()));
            if (inRange)
                owners.push_back(d.get<std::string>("options.log.<xmlattr>.entry"));
        }
        return owners;
    };
    const std::vector<std::string> wrist = {"1.6.12", "1.6.10", "1.6.9", "1.6.7", "1.3.0", "1.1.2", "0.5.0", "0.2.1"};
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"Wistel", wrist},
        {"Pelk", wrist},
        {"Corvane", {"2.5.9", "2.1.0", "2.0.0", "1.8.0", "1.6.0", "1.3.0", "1.0.5"}},
    };
    std::set<std::string> entries;
    for (const auto& c : cases) {
        for (const std::string& sw : c.second) {
            SCOPED_TRACE(std::string(c.first) + " " + sw);
            const std::vector<std::string> owners = owner(c.first, sw);
            // Exactly one owner per version; zero means a gap in the ranges, more than one means
            // they overlap.
            ASSERT_EQ(owners.size(), 1u);
            const Chosen chosen = choose(s.lib, c.first, sw);
            EXPECT_EQ(chosen.entry, owners.front());
            // None of these models shows UTF-8: the layouts stay as written.
            EXPECT_TRUE(chosen.version == "2.0" || chosen.version == "1.0") << chosen.version;
            entries.insert(chosen.entry);
        }
    }
    // The listed versions reach 6 distinct Wistel definitions, 6 Pelk ones and 5 Corvane ones.
    EXPECT_EQ(entries.size(), 6u + 6u + 5u);
}

namespace {

// Runs `body` in a child process and returns its wait status.
template <typename Body>
int inChild(Body body)
{
    // In the child, an exception turns into exit code 1. _exit skips the atexit handlers and
    // static destructors inherited from the parent.
    const pid_t child = ::fork();
    if (child == 0) {
        int rc = 1;
        try {
            rc = body();
        } catch (...) {
        }
        ::_exit(rc);
    }
    // Returns the raw wait status; callers decode it with WIFEXITED and WEXITSTATUS.
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

// Four sources per round, named and timed by index.
const int kLogsPerRound = 4;

// For example, logTime(3) is "2014-05-01T10:23:30"; single-digit indexes keep it a valid time.
std::string logTime(int i)
{
    return "2014-05-01T10:2" + std::to_string(i) + ":30";
}

std::string binName(int i)
{
    return "binlog_00" + std::to_string(i) + ".bin";
}

// Writes the sources and converts them one after another, as a download does.
int convertAll(const std::string& dataDir, const std::string& devicesFile)
{
    // A fresh library per run, set up like the start-up, so each child starts from the index on
    // disk.
    LogLibrary lib(dataDir);
    lib.setDevicesFile(devicesFile);
    lib.setUtf8Test(DravikDevice::Utf8TestFunction(&DravikDevice::supportsUtf8Encoding));
    lib.load();
    for (int i = 0; i < kLogsPerRound; ++i)
        lib.addDeviceLog(identityOf("77", "Mirel", "2.0.0"), logEntry(logTime(i), binName(i)));
    // Adding an entry converts its binary; the index reaches disk only through this save.
    lib.save();
    lib.setDataDirectory("");
    return 0;
}

} // namespace

TEST(StoredLogDurability, KilledConversionLosesNoLog)
{
    StoredLogs s;
    const std::string source = stream(exerciseRecords(kHeaderCurrent, 200));
    // Removes the index as well as the documents, so every round starts from four identical
    // sources and no entries.
    auto prepare = [&] {
        for (const auto& e : fs::directory_iterator(s.data.str()))
            fs::remove(e.path());
        for (int i = 0; i < kLogsPerRound; ++i)
            writeFile(s.data.file(binName(i)), source);
    };

    // One whole run tells how long the conversions take here.
    prepare();
    const auto start = std::chrono::steady_clock::now();
    // The conversion runs in a child so its timing matches the killed runs.
    ASSERT_EQ(inChild([&] { return convertAll(s.data.str(), s.devicesFile()); }), 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    // After a whole run no source is left, which shows every binary was converted and removed.
    EXPECT_EQ(LibraryTest::countFilesStartingWith(s.data.str(), "binlog_"), 0);

    // A fixed seed makes the kill points the same on each run.
    std::mt19937 random(20141);
    // Kill delays span the measured run, with at least 1000 µs.
    std::uniform_int_distribution<long> delay(0, std::max<long>(whole.count(), 1000));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        prepare();
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(convertAll(s.data.str(), s.devicesFile()));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        // Reads only what the killed child left on disk.
        LogLibrary saved(s.data.str());
        saved.load();
        for (int i = 0; i < kLogsPerRound; ++i) {
            SCOPED_TRACE(i);
            // Each log must either keep its source byte for byte or have an indexed document
            // holding all 200 samples; a lost source with no named document fails.
            const bool sourceKept = fs::exists(s.data.file(binName(i)));
            if (sourceKept) {
                EXPECT_EQ(readFile(s.data.file(binName(i))), source);
                continue;
            }
            const ptree entry = saved.getDeviceLog("77", logTime(i));
            const std::string zml = entry.get<std::string>("ZmlFilename", "");
            ASSERT_FALSE(zml.empty()) << "source gone, no document named";
            ptree doc;
            ASSERT_TRUE(saved.loadRawLog(s.data.file(zml), doc, true));
            EXPECT_EQ(doc.get_child("zml.DeviceLog.Samples").size(), 200u);
        }
        saved.setDataDirectory("");
    }
}

TEST(StoredLogDurability, RefusedWriteKeepsTheSource)
{
    StoredLogs s;
    const std::string source = stream(exerciseRecords(kHeaderCurrent, 300));
    writeFile(s.data.file(binName(0)), source);
    const int status = inChild([&] {
        // The document is far larger than the source; the index is not.
        std::signal(SIGXFSZ, SIG_IGN);
        // 16 KiB fits the source and the index but not the converted document.
        const rlim_t limit = 16 * 1024;
        const struct rlimit rl = {limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0)
            return 2;
        LogLibrary lib(s.data.str());
        lib.setDevicesFile(s.devicesFile());
        lib.setUtf8Test(DravikDevice::Utf8TestFunction(&DravikDevice::supportsUtf8Encoding));
        lib.addDeviceLog(identityOf("77", "Mirel", "2.0.0"), logEntry(logTime(0), binName(0)));
        const ptree entry = lib.getDeviceLog("77", logTime(0));
        // The conversion must have failed without touching the entry: it still names the binary
        // and has no ZmlFilename.
        const bool kept = entry.get<std::string>("Filename", "") == binName(0) && !entry.get_child_optional("ZmlFilename");
        const bool saved = lib.save();
        lib.setDataDirectory("");
        // Exit code 2 means the limit could not be set, 3 means the entry changed or the save
        // failed.
        return kept && saved ? 0 : 3;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Back in the parent, the source must be unchanged, the index on disk must show no conversion,
    // and no partial .zml may remain.
    EXPECT_EQ(readFile(s.data.file(binName(0))), source);
    const ptree entry = s.savedEntry("77", logTime(0));
    EXPECT_EQ(entry.get<std::string>("Filename", ""), binName(0));
    EXPECT_FALSE(entry.get_child_optional("ZmlFilename"));
    EXPECT_FALSE(entry.get_child_optional("ContentStatus"));
    for (const auto& e : fs::directory_iterator(s.data.str()))
        EXPECT_NE(e.path().extension(), ".zml") << e.path();
}
} // namespace tests_Storage_test_binary_log_options
