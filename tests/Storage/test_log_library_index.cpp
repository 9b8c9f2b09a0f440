#include "LibraryTestSupport.h"
#include "Tarvo/Storage/FolderLock.h"
#include "Tarvo/Storage/LogLibraryDetail.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>

namespace tests_Storage_test_log_library_index {
using namespace LibraryTest;
using Tarvo::LogLibrary;

namespace {
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
}

TEST(LogLibraryIndex, FreshDirectoryIsEmptyAndSavesOnlyTheDeclaration)
{
    TempDir dir;
    LogLibrary lib(dir.str());
    lib.load();
    EXPECT_FALSE(lib.hasDevice("1234"));
    EXPECT_TRUE(lib.getDevices().empty());
    EXPECT_TRUE(lib.getDeviceInfo("1234").empty());
    ASSERT_TRUE(lib.save());
    EXPECT_EQ(readFile(dir.file("library.xml")), kDeclaration);

    // That document is a valid empty index, not a damaged one.
    LogLibrary again(dir.str());
    again.load();
    EXPECT_EQ(countFilesStartingWith(dir.str(), "library.xml.damaged"), 0);
}

TEST(LogLibraryIndex, SavesDevicesInKeyOrderWithTabsAndReloadsThem)
{
    TempDir dir;
    {
        LogLibrary lib(dir.str());
        ptree id = identity("1234");
        id.put("realserial", "R-1234");
        lib.addDevice(id);
        lib.addDevice(identity("5678"));
        ASSERT_TRUE(lib.save());
    }
    EXPECT_EQ(readFile(dir.file("library.xml")),
              kDeclaration +
                  "<Devices>\n"
                  "\t<Device>\n"
                  "\t\t<Name>Watch 1234</Name>\n"
                  "\t\t<Serial>1234</Serial>\n"
                  "\t\t<RealSerial>R-1234</RealSerial>\n"
                  "\t\t<Model>Corvane</Model>\n"
                  "\t\t<HwVersion>64.1.0</HwVersion>\n"
                  "\t</Device>\n"
                  "\t<Device>\n"
                  "\t\t<Name>Watch 5678</Name>\n"
                  "\t\t<Serial>5678</Serial>\n"
                  "\t\t<Model>Corvane</Model>\n"
                  "\t\t<HwVersion>64.1.0</HwVersion>\n"
                  "\t</Device>\n"
                  "</Devices>\n");

    LogLibrary lib(dir.str());
    lib.load();
    EXPECT_EQ(lib.getDevices(), (std::vector<std::string>{"1234", "5678"}));
    ptree info = lib.getDeviceInfo("1234");
    EXPECT_EQ(info.get<std::string>("name"), "Watch 1234");
    EXPECT_EQ(info.get<std::string>("model"), "Corvane");
    EXPECT_EQ(info.get<std::string>("version.hardware"), "64.1.0");
    EXPECT_EQ(info.get<std::string>("version.software"), ""); // no descriptors cached
}

TEST(LogLibraryIndex, AddDeviceNeverRefreshesAndSkipsEmptySerial)
{
    TempDir dir;
    LogLibrary lib(dir.str());
    lib.addDevice(identity("1234"));
    ptree changed = identity("1234");
    changed.put("name", "Renamed");
    changed.put("realserial", "R-9");
    lib.addDevice(changed);
    lib.addDevice(identity(""));
    EXPECT_EQ(lib.getDevices().size(), 1u);
    ptree data = lib.getDeviceData("1234");
    EXPECT_EQ(data.get<std::string>("Name"), "Watch 1234");
    EXPECT_FALSE(data.get_child_optional("RealSerial"));

    // Only the exact "Serial" text finds a device.
    EXPECT_FALSE(lib.hasDevice(""));
    EXPECT_FALSE(lib.hasDevice("1234 "));
    ptree lower = identity("abc");
    lib.addDevice(lower);
    EXPECT_FALSE(lib.hasDevice("ABC"));
    EXPECT_TRUE(lib.hasDevice("abc"));
}

TEST(LogLibraryIndex, BlanksAroundValuesAreTrimmedAcrossSaveAndLoad)
{
    TempDir dir;
    {
        LogLibrary lib(dir.str());
        ptree id = identity("1234");
        id.put("name", "  Watch  ");
        lib.addDevice(id);
    } // destroying the library saves the index
    LogLibrary lib(dir.str());
    lib.load();
    EXPECT_EQ(lib.getDeviceData("1234").get<std::string>("Name"), "Watch");
}

// Each damage is something that can happen to the file outside our control.
TEST(LogLibraryIndex, DamagedIndexIsMovedAsideAndThePreviousCopyLoaded)
{
    struct Case {
        const char* what;
        std::string (*damage)(const std::string&);
    };
    const Case cases[] = {
        {"cut off in the middle", [](const std::string& t) { return t.substr(0, t.size() / 2); }},
        {"emptied", [](const std::string&) { return std::string(); }},
        {"garbage", [](const std::string&) { return std::string("\x01\x02<<not xml"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        {
            LogLibrary lib(dir.str());
            lib.addDeviceLog(identity("1234"), logEntry("2015-06-01T10:00:00", "a.bin"));
            ASSERT_TRUE(lib.save()); // becomes the previous good copy
            lib.addDeviceLog(identity("1234"), logEntry("2015-06-01T11:00:00", "b.bin"));
            ASSERT_TRUE(lib.save());
        }
        const std::string good = readFile(dir.file("library.xml"));
        const std::string damaged = c.damage(good);
        writeFile(dir.file("library.xml"), damaged);

        LogLibrary lib(dir.str());
        lib.load();
        EXPECT_TRUE(lib.hasLog("1234", "2015-06-01T10:00:00"));
        EXPECT_FALSE(lib.hasLog("1234", "2015-06-01T11:00:00"));
        EXPECT_FALSE(fs::exists(dir.file("library.xml")));

        // The damaged file is kept as it was, through any number of saves.
        ASSERT_TRUE(lib.save());
        ASSERT_TRUE(lib.save());
        std::string aside;
        for (const auto& e : fs::directory_iterator(dir.str()))
            if (e.path().filename().string().rfind("library.xml.damaged-", 0) == 0)
                aside = e.path().string();
        ASSERT_FALSE(aside.empty());
        EXPECT_EQ(readFile(aside), damaged);

        LogLibrary reloaded(dir.str());
        reloaded.load();
        EXPECT_TRUE(reloaded.hasLog("1234", "2015-06-01T10:00:00"));
    }
}

// A copy broken off or a disk that filled up cuts the index at any byte.
// Every cut of an index as the library writes it (packed logs, a value that
// begins with a blank, as a device may name its files) either is a whole
// document, or is damaged: set aside while the previous copy is taken. A
// cut that leaves only the declaration holds no devices while the copy
// does, which no save of this library ever leaves: damaged too.
TEST(LogLibraryIndex, IndexCutAtEveryByteIsLoadedOrSetAside)
{
    std::string index;
    {
        TempDir source;
        LogLibrary lib(source.str());
        for (int i = 0; i < 2; ++i) {
            ptree entry = logEntry("2015-06-01T1" + std::to_string(i) + ":00:00", "m" + std::to_string(i) + ".zml");
            entry.put("DeviceFilename", " LOG 0" + std::to_string(i));
            entry.put("PVSyncUser", "user & co@example.org");
            lib.addDeviceLog(identity("1234"), entry);
        }
        lib.addDevice(identity("5678"));
        ASSERT_TRUE(lib.save());
        index = readFile(source.file("library.xml"));
    }
    ASSERT_NE(index.find("<DeviceFilename> LOG 00</DeviceFilename>"), std::string::npos);

    TempDir dir;
    for (std::size_t n = 0; n <= index.size(); ++n) {
        SCOPED_TRACE(n);
        for (const auto& e : fs::directory_iterator(dir.str()))
            fs::remove(e.path());
        const std::string cut = index.substr(0, n);
        writeFile(dir.file("library.xml"), cut);
        writeFile(dir.file("library.xml.bak"), index);

        // The data tree's own reader says whether the cut is a document.
        ptree reference;
        bool document = cut.find_first_not_of(" \t\r\n") != std::string::npos;
        try {
            std::istringstream in(cut);
            boost::property_tree::read_xml(in, reference, boost::property_tree::xml_parser::trim_whitespace);
        } catch (const boost::property_tree::xml_parser_error&) {
            document = false;
        }
        document = document && reference.get_child_optional("Devices");

        LogLibrary lib(dir.str());
        bool loaded = false;
        ASSERT_NO_THROW(loaded = lib.load());
        EXPECT_TRUE(loaded);
        EXPECT_EQ(lib.getDevices(), (std::vector<std::string>{"1234", "5678"}));
        EXPECT_EQ(lib.getDeviceLog("1234", "2015-06-01T11:00:00").get<std::string>("DeviceFilename", ""), "LOG 01");
        if (document) {
            EXPECT_EQ(readFile(dir.file("library.xml")), cut);
            EXPECT_EQ(countFilesStartingWith(dir.str(), "library.xml.damaged-"), 0);
        } else {
            EXPECT_FALSE(fs::exists(dir.file("library.xml")));
            EXPECT_EQ(countFilesStartingWith(dir.str(), "library.xml.damaged-"), 1);
        }
        lib.setDataDirectory(""); // no save at exit
    }
}

namespace {
// The fakes below raise at the first read (the index) and read the rest
// (its previous copy) as the library does.
std::atomic<int> g_reads{0};
bool firstRead() { return g_reads++ == 0; }
} // namespace

// Whatever the index reader raises besides an XML error comes of what the
// file holds too: the file is damaged, moved aside, and the previous copy
// taken. Only a lack of memory says nothing of the file: it is left in
// place and never saved over, like a file that cannot be read.
TEST(LogLibraryIndex, AnyReaderExceptionIsADamagedIndexButLackOfMemory)
{
    struct Case {
        const char* what;
        Tarvo::LibraryDetail::IndexReader reader;
        bool damaged;
    };
    const Case cases[] = {
        {"a bad value", [](std::string_view t, ptree& o, Tarvo::LibraryDetail::PackedLogs& p) {
             if (firstRead())
                 throw boost::property_tree::ptree_bad_data("no number", std::string("x"));
             Tarvo::LibraryDetail::xmlToIndex(t, o, p);
         }, true},
        {"a range", [](std::string_view t, ptree& o, Tarvo::LibraryDetail::PackedLogs& p) {
             if (firstRead())
                 throw std::out_of_range("beyond the text");
             Tarvo::LibraryDetail::xmlToIndex(t, o, p);
         }, true},
        {"out of memory", [](std::string_view t, ptree& o, Tarvo::LibraryDetail::PackedLogs& p) {
             if (firstRead())
                 throw std::bad_alloc();
             Tarvo::LibraryDetail::xmlToIndex(t, o, p);
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        {
            LogLibrary lib(dir.str());
            lib.addDeviceLog(identity("1234"), logEntry("2015-06-01T10:00:00"));
            ASSERT_TRUE(lib.save());
            lib.addDeviceLog(identity("1234"), logEntry("2015-06-01T11:00:00"));
            ASSERT_TRUE(lib.save());
        }
        const std::string current = readFile(dir.file("library.xml"));
        const std::string previous = readFile(dir.file("library.xml.bak"));

        LogLibrary lib(dir.str());
        g_reads = 0;
        Tarvo::LibraryDetail::setIndexReaderForTesting(c.reader);
        bool loaded = false;
        EXPECT_NO_THROW(loaded = lib.load());
        Tarvo::LibraryDetail::setIndexReaderForTesting(nullptr);
        EXPECT_EQ(countFilesStartingWith(dir.str(), "library.xml.damaged-"), c.damaged ? 1 : 0);
        if (c.damaged) {
            EXPECT_TRUE(loaded);
            EXPECT_TRUE(lib.hasLog("1234", "2015-06-01T10:00:00"));
            EXPECT_FALSE(fs::exists(dir.file("library.xml")));
        } else {
            EXPECT_FALSE(loaded);
            EXPECT_FALSE(lib.save());
            EXPECT_EQ(readFile(dir.file("library.xml")), current);
        }
        EXPECT_EQ(readFile(dir.file("library.xml.bak")), previous);
        lib.setDataDirectory("");
    }
}

TEST(LogLibraryIndex, DamagedIndexWithoutBackupLeavesIndexEmptyButKeepsTheFile)
{
    TempDir dir;
    writeFile(dir.file("library.xml"), "<Devices><Device><Serial>1</Serial>");
    LogLibrary lib(dir.str());
    lib.load();
    EXPECT_TRUE(lib.getDevices().empty());
    lib.addDevice(identity("99"));
    ASSERT_TRUE(lib.save());
    EXPECT_EQ(countFilesStartingWith(dir.str(), "library.xml.damaged-"), 1);
}

namespace {
// The immutable flag makes renames of the file fail even for root.
bool setImmutable(const std::string& path, bool on)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}
} // namespace

TEST(LogLibraryIndex, DamagedIndexThatCannotBeMovedIsNeverReplaced)
{
    TempDir dir;
    {
        LogLibrary lib(dir.str());
        lib.addDevice(identity("1234"));
        ASSERT_TRUE(lib.save());
        lib.addDevice(identity("5678"));
        ASSERT_TRUE(lib.save());
    }
    const std::string damaged = "<Devices><Dev";
    writeFile(dir.file("library.xml"), damaged);
    if (!setImmutable(dir.file("library.xml"), true))
        GTEST_SKIP() << "file system refuses the immutable flag here";
    struct Unlock {
        std::string path;
        ~Unlock() { setImmutable(path, false); }
    } unlock{dir.file("library.xml")};

    LogLibrary lib(dir.str());
    lib.load();
    EXPECT_TRUE(lib.hasDevice("1234")); // from the previous copy
    EXPECT_FALSE(lib.save());
    ASSERT_TRUE(setImmutable(dir.file("library.xml"), false));
    EXPECT_EQ(readFile(dir.file("library.xml")), damaged);

    // Once it can be moved, the next save keeps it aside before writing.
    ASSERT_TRUE(lib.save());
    EXPECT_EQ(countFilesStartingWith(dir.str(), "library.xml.damaged-"), 1);
    LogLibrary reloaded(dir.str());
    reloaded.load();
    EXPECT_TRUE(reloaded.hasDevice("1234"));
}

TEST(LogLibraryIndex, MissingIndexWithBackupLoadsTheBackup)
{
    // A crash right after a damaged index was moved aside leaves only the copy.
    TempDir dir;
    {
        LogLibrary lib(dir.str());
        lib.addDevice(identity("1234"));
        ASSERT_TRUE(lib.save());
        lib.addDevice(identity("5678"));
        ASSERT_TRUE(lib.save());
    }
    ASSERT_TRUE(fs::exists(dir.file("library.xml.bak")));
    fs::remove(dir.file("library.xml"));
    LogLibrary lib(dir.str());
    lib.load();
    EXPECT_TRUE(lib.hasDevice("1234"));
}

TEST(LogLibraryIndex, SaveWithoutDataDirectoryFails)
{
    LogLibrary lib;
    EXPECT_FALSE(lib.save());
}

// The child saves a growing index in a loop and is killed at a random moment;
// whatever the moment, the index on disk is a complete one.
TEST(LogLibraryCrash, IndexSurvivesSigkillDuringSaves)
{
    std::random_device seedSource;
    const unsigned seed = seedSource();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int round = 0; round < 6; ++round) {
        TempDir dir;
        {
            LogLibrary lib(dir.str());
            lib.addDeviceLog(identity("1234"), logEntry("0", "log0.bin"));
            ASSERT_TRUE(lib.save());
        }
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Never returns into the test framework; the library is not
            // destroyed, as a killed process would not destroy it either.
            auto* lib = new LogLibrary(dir.str());
            lib->load();
            for (int i = 1; i < 2000; ++i) {
                lib->addDeviceLog(identity("1234"), logEntry(std::to_string(i), "log.bin"));
                if (!lib->save())
                    ::_exit(3);
            }
            ::_exit(0);
        }
        ::usleep(std::uniform_int_distribution<int>(0, 30000)(random));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 3);

        LogLibrary lib(dir.str());
        lib.load();
        EXPECT_EQ(countFilesStartingWith(dir.str(), "library.xml.damaged"), 0);
        // What the killed save left half-written is gone after the load.
        EXPECT_EQ(countFilesStartingWith(dir.str(), "library.xml.tmp"), 0);
        EXPECT_EQ(countFilesStartingWith(dir.str(), "library.xml.bak.tmp"), 0);
        const ptree logs = lib.getDeviceLogs("1234");
        ASSERT_GE(logs.size(), 1u);
        int expected = 0;
        for (const auto& log : logs)
            EXPECT_EQ(log.second.get<std::string>("LogTime"), std::to_string(expected++));

        // The previous copy is complete too, and one save behind at most.
        if (fs::exists(dir.file("library.xml.bak"))) {
            ptree backup;
            Tarvo::LogLibrary check(dir.str());
            fs::rename(dir.file("library.xml.bak"), dir.file("library.xml"));
            check.load();
            EXPECT_EQ(countFilesStartingWith(dir.str(), "library.xml.damaged"), 0);
            EXPECT_GE(check.getDeviceLogs("1234").size() + 1, logs.size());
        }
    }
}

// A file-size limit makes every write fail for real; nothing may be recorded
// as written and the files on disk must stay as they were.
TEST(LogLibraryFaults, FailedWritesAreReportedAndLeaveOldFilesIntact)
{
    TempDir dir;
    {
        LogLibrary lib(dir.str());
        lib.addDeviceLog(identity("1234"), logEntry("2015-06-01T10:00:00", "a.bin"));
        const uint8_t old[] = {1, 2, 3};
        ASSERT_TRUE(lib.setDeviceDescriptors("1234", "2.4.31", 3, old));
        ASSERT_TRUE(lib.setFirmwareSettingsNode("1234", "TimelinePart", "small"));
        ptree settings;
        settings.put("Setting.Value", "old");
        ASSERT_TRUE(lib.setFirmwareSettingsData("1234", settings));
    }
    const std::string index = readFile(dir.file("library.xml"));
    const std::string settingsFile = readFile(dir.file("firmware_device_settings_1234.xml"));

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = 8192;
        struct rlimit rl = {limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        auto* lib = new LogLibrary(dir.str());
        lib->load();
        int wrong = 0;
        const std::string big(4 * limit, 'x');
        if (lib->setFirmwareSettingsNode("1234", "TimelinePart", big))
            wrong |= 1;
        if (lib->setDeviceDescriptors("1234", "2.5.0", static_cast<uint32_t>(big.size()),
                                      reinterpret_cast<const uint8_t*>(big.data())))
            wrong |= 2;
        if (lib->getDescriptorsFilename("1234").find("2.5.0") != std::string::npos)
            wrong |= 4;
        ptree bigSettings;
        bigSettings.put("Setting.Value", big);
        if (lib->setFirmwareSettingsData("1234", bigSettings))
            wrong |= 8;
        for (int i = 0; i < 200; ++i)
            lib->addDeviceLog(identity("1234"), logEntry(std::to_string(i), "x.bin"));
        if (lib->save())
            wrong |= 16;
        ::_exit(wrong);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bit mask of writes taken for done";

    EXPECT_EQ(readFile(dir.file("library.xml")), index);
    EXPECT_EQ(readFile(dir.file("firmware_TimelinePart_node_settings_1234.bin")), "small");
    EXPECT_EQ(readFile(dir.file("firmware_device_settings_1234.xml")), settingsFile);
    EXPECT_FALSE(fs::exists(dir.file("descr+1234+2.5.0")));
    EXPECT_EQ(countFilesStartingWith(dir.str(), "library.xml.tmp"), 0);

    LogLibrary lib(dir.str());
    lib.load();
    EXPECT_EQ(lib.getDeviceLogs("1234").size(), 1u);
    uint32_t size = 0;
    uint8_t* data = nullptr;
    ASSERT_TRUE(lib.getDeviceDescriptors("1234", "2.4.31", size, data));
    EXPECT_EQ(size, 3u);
    delete[] data;
    std::string area;
    ASSERT_TRUE(lib.getFirmwareSettingsNode("1234", "TimelinePart", area));
    EXPECT_EQ(area, "small");
}

// A good index that cannot be read is not damaged: the load fails, nothing is
// moved, and no save replaces it while it is unread. A directory in its place
// gives a real read error even to root, whom file modes do not stop.
TEST(LogLibraryIndex, UnreadableIndexFailsTheLoadAndIsNeverReplaced)
{
    TempDir dir;
    {
        LogLibrary lib(dir.str());
        lib.addDevice(identity("1234"));
        ASSERT_TRUE(lib.save());
        lib.addDevice(identity("5678"));
        ASSERT_TRUE(lib.save()); // a previous copy exists that must not be taken
    }
    const std::string good = readFile(dir.file("library.xml"));
    const std::string backup = readFile(dir.file("library.xml.bak"));
    fs::rename(dir.file("library.xml"), dir.file("held.xml"));
    fs::create_directories(dir.file("library.xml"));

    LogLibrary lib(dir.str());
    EXPECT_FALSE(lib.load());
    EXPECT_FALSE(lib.hasDevice("1234")) << "the previous copy is not taken for an unread index";
    EXPECT_TRUE(fs::is_directory(dir.file("library.xml")));
    EXPECT_EQ(countFilesStartingWith(dir.str(), "library.xml.damaged"), 0);
    EXPECT_EQ(readFile(dir.file("library.xml.bak")), backup);

    // The same file readable again (a disk that failed once, a permission put
    // back): this instance never read it, so it still saves nothing over it.
    fs::remove(dir.file("library.xml"));
    fs::rename(dir.file("held.xml"), dir.file("library.xml"));
    lib.addDevice(identity("9999"));
    EXPECT_FALSE(lib.save());
    EXPECT_EQ(readFile(dir.file("library.xml")), good);
    EXPECT_EQ(readFile(dir.file("library.xml.bak")), backup);

    // Once a load has read it, saving works again.
    EXPECT_TRUE(lib.load());
    EXPECT_TRUE(lib.hasDevice("5678"));
    lib.addDevice(identity("9999"));
    EXPECT_TRUE(lib.save());
}

TEST(LogLibraryIndex, UnreadablePermissionFailsTheLoad)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "file modes do not stop root";
    TempDir dir;
    {
        LogLibrary lib(dir.str());
        lib.addDevice(identity("1234"));
        ASSERT_TRUE(lib.save());
    }
    const std::string good = readFile(dir.file("library.xml"));
    fs::permissions(dir.file("library.xml"), fs::perms::none);
    LogLibrary lib(dir.str());
    EXPECT_FALSE(lib.load());
    lib.addDevice(identity("5678"));
    EXPECT_FALSE(lib.save());
    fs::permissions(dir.file("library.xml"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile(dir.file("library.xml")), good);
    EXPECT_EQ(countFilesStartingWith(dir.str(), "library.xml.damaged"), 0);
}

TEST(LogLibraryIndex, UnreadablePreviousCopyIsNeverReplacedEither)
{
    TempDir dir;
    writeFile(dir.file("library.xml"), "<Devices><Dev"); // damaged: moved aside
    fs::create_directories(dir.file("library.xml.bak"));
    LogLibrary lib(dir.str());
    EXPECT_FALSE(lib.load());
    EXPECT_EQ(countFilesStartingWith(dir.str(), "library.xml.damaged-"), 1);
    lib.addDevice(identity("1234"));
    EXPECT_FALSE(lib.save());
    EXPECT_FALSE(fs::exists(dir.file("library.xml")));
}

// Only temporary files ("<name>.tmp.<pid>[.<n>]", never whole) named after
// a process that no longer runs (or this one) are removed.
TEST(LogLibraryIndex, LoadRemovesLeftoverTemporaryFilesOfItsOwnNamesOnly)
{
    TempDir dir;
    {
        LogLibrary lib(dir.str());
        lib.addDevice(identity("1234"));
        ASSERT_TRUE(lib.save());
    }
    const std::string self = std::to_string(::getpid());
    // Far above any pid_max: no process has these.
    const std::vector<std::string> leftovers = {
        "library.xml.tmp.999999991.0", "library.xml.tmp.999999992",
        "library.xml.bak.tmp.999999993.7", "library.xml.bak.tmp", "library.xml.tmp." + self + ".3",
        "1234-2015-06-01T10_00_00-0.zml.tmp.999999998.0", "000412-15-1.zml.tmp.999999999",
        // Every file written here through a temporary: a log read from a
        // device, the descriptor cache.
        "binlog_1-2016-04-08T08_01_00.bin.tmp.999999995.2", "other.xml.tmp.999999995.0",
        "descr+1+2.tmp.999999996.0", ".zml.tmp.999999998.0",
        // A satellite file's download killed part way.
        "sgee.7d.tmp.999999990.4"};
    const std::vector<std::string> others = {
        "library.xml.tmp.1.0", // pid 1 runs: another process's save in progress
        "library.xml.tmp.abc", "library.xml.tmp.99999999.1.2", "library.xml.tmpx.999999994",
        "library.xml.tmp.", "library.xml.bak", "binlog_1-2016-04-08T08_01_00.bin.tmp.1.2",
        "000412-15-0.zml", "000412-15-2.zml.tmp.1.0", "a.zml.tmp.x1", ".tmp.999999995"};
    for (const std::string& name : leftovers)
        writeFile(dir.file(name), "<Devices><Dev");
    for (const std::string& name : others)
        writeFile(dir.file(name), "keep");
    fs::create_directories(dir.file("library.xml.tmp.999999997.0/inner"));

    LogLibrary lib(dir.str());
    EXPECT_TRUE(lib.load());
    EXPECT_TRUE(lib.hasDevice("1234"));
    for (const std::string& name : leftovers)
        EXPECT_FALSE(fs::exists(dir.file(name))) << name;
    for (const std::string& name : others)
        EXPECT_EQ(readFile(dir.file(name)), "keep") << name;
    EXPECT_TRUE(fs::exists(dir.file("library.xml.tmp.999999997.0/inner")));
}

namespace {
LogLibrary::Claim claimInChild(const std::string& directory)
{
    const pid_t child = ::fork();
    if (child == 0) {
        LogLibrary other(directory);
        ::_exit(static_cast<int>(other.claimDataDirectory()));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<LogLibrary::Claim>(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
}
} // namespace

// Two writers of one index each drop what the other entered: the directory
// is one library's, in this process or another, until it lets go.
TEST(LogLibraryIndex, OneLibraryAtATimeHoldsTheDataDirectory)
{
    using Claim = LogLibrary::Claim;
    TempDir dir;
    TempDir elsewhere;
    auto first = std::make_unique<LogLibrary>(dir.str());
    ASSERT_EQ(first->claimDataDirectory(), Claim::Held);
    EXPECT_EQ(first->claimDataDirectory(), Claim::Held);
    first->addDevice(identity("1234"));
    ASSERT_TRUE(first->save());
    LogLibrary second(dir.str());
    EXPECT_EQ(second.claimDataDirectory(), Claim::OtherProgram);
    EXPECT_EQ(claimInChild(dir.str()), Claim::OtherProgram);
    // The refused library's empty index never replaces the holder's.
    EXPECT_FALSE(second.save());
    EXPECT_NE(readFile(dir.file("library.xml")).find("1234"), std::string::npos);

    first->setDataDirectory(elsewhere.str());
    EXPECT_EQ(claimInChild(dir.str()), Claim::Held);
    EXPECT_EQ(first->claimDataDirectory(), Claim::Held);
    first.reset();
    EXPECT_EQ(second.claimDataDirectory(), Claim::Held);
    EXPECT_TRUE(second.load());
    EXPECT_TRUE(second.hasDevice("1234"));
    EXPECT_EQ(claimInChild(elsewhere.str()), Claim::Held);

    LogLibrary nowhere(dir.file("missing"));
    EXPECT_EQ(nowhere.claimDataDirectory(), Claim::Failed);
}

// A library that holds the directory knows no other writer lives: a
// temporary named after a running process is a leftover whose pid was
// given again.
TEST(LogLibraryIndex, TheHolderOfTheDirectoryRemovesTemporariesOfLiveProcessIds)
{
    TempDir dir;
    const std::vector<std::string> names = {"library.xml.tmp.1.7", "000412-15-2.zml.tmp.1.0",
                                            "binlog_1-2016-04-08T08_01_00.bin.tmp.1.2"};
    for (const std::string& name : names)
        writeFile(dir.file(name), "<Devices><Dev");
    LogLibrary lib(dir.str());
    ASSERT_EQ(lib.claimDataDirectory(), LogLibrary::Claim::Held);
    EXPECT_TRUE(lib.load());
    for (const std::string& name : names)
        EXPECT_FALSE(fs::exists(dir.file(name))) << name;
    EXPECT_TRUE(fs::exists(dir.file(LogLibrary::kOwnerLockFileName)));
}

namespace {
// A file system without flock, as a home on NFS without a lock service.
int flockUnsupported(int, int)
{
    errno = ENOLCK;
    return -1;
}
struct NoFlock {
    NoFlock() { Tarvo::FolderLock::setFlockCall(&flockUnsupported); }
    ~NoFlock() { Tarvo::FolderLock::setFlockCall(nullptr); }
};

std::string thisHost()
{
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// Field 22 of a process's stat file, as the owner file keeps it.
std::string startTime(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int n = 3; n <= 22 && fields >> field; ++n) {
    }
    return field;
}
} // namespace

// Where flock is refused the directory still syncs, and is still one
// program's: a file naming the holder keeps the others out, in this process
// and in another, until the holder lets go or is gone.
TEST(LogLibraryIndex, WithoutFlockAFileNamingTheHolderHoldsTheDirectory)
{
    using Claim = LogLibrary::Claim;
    NoFlock noFlock;
    TempDir dir;
    const std::string owner = dir.file(LogLibrary::kOwnerFileName);
    auto first = std::make_unique<LogLibrary>(dir.str());
    ASSERT_EQ(first->claimDataDirectory(), Claim::Held) << first->claimFailure();
    EXPECT_EQ(readFile(owner).rfind(thisHost() + " " + std::to_string(::getpid()) + " ", 0), 0u) << readFile(owner);
    first->addDevice(identity("1234"));
    ASSERT_TRUE(first->save());

    LogLibrary second(dir.str());
    EXPECT_EQ(second.claimDataDirectory(), Claim::OtherProgram);
    EXPECT_EQ(claimInChild(dir.str()), Claim::OtherProgram);
    EXPECT_FALSE(second.save());
    EXPECT_NE(readFile(dir.file("library.xml")).find("1234"), std::string::npos);

    // Let go: the file goes with it.
    first.reset();
    EXPECT_FALSE(fs::exists(owner));
    // A holder killed before it let go (the child ends without its exit
    // handlers) leaves its file; its process is gone, and the file with it.
    EXPECT_EQ(claimInChild(dir.str()), Claim::Held);
    ASSERT_TRUE(fs::exists(owner));
    EXPECT_EQ(second.claimDataDirectory(), Claim::Held);
    EXPECT_TRUE(second.load());
    EXPECT_TRUE(second.hasDevice("1234"));
    EXPECT_EQ(readFile(owner).rfind(thisHost() + " " + std::to_string(::getpid()) + " ", 0), 0u);
}

TEST(LogLibraryIndex, AnOwnerFileIsTakenOverOnlyWhenItsHolderIsSurelyGone)
{
    using Claim = LogLibrary::Claim;
    NoFlock noFlock;
    const std::string host = thisHost();
    const struct {
        const char* what;
        std::string text;
        Claim claim;
    } rows[] = {
        {"a running process of this host", host + " 1 " + startTime(1) + "\n", Claim::OtherProgram},
        {"another host: its process cannot be seen", "elsewhere.example 1 100\n", Claim::OtherProgram},
        {"an ended process", host + " 999999999 5\n", Claim::Held},
        {"an id given to another process since", host + " 1 " + startTime(1) + "7\n", Claim::Held},
        {"this process's id, from before a restart in a pid namespace",
         host + " " + std::to_string(::getpid()) + " 1\n", Claim::Held},
        {"cut short", host.substr(0, 1), Claim::Held},
        {"empty", "", Claim::Held},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        writeFile(dir.file(LogLibrary::kOwnerFileName), row.text);
        LogLibrary lib(dir.str());
        EXPECT_EQ(lib.claimDataDirectory(), row.claim);
        if (row.claim == Claim::OtherProgram)
            EXPECT_EQ(readFile(dir.file(LogLibrary::kOwnerFileName)), row.text) << "left as it is";
        else
            EXPECT_NE(readFile(dir.file(LogLibrary::kOwnerFileName)), row.text);
        // No temporary of the claim is left beside it.
        std::size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(dir.str())) {
            (void)entry;
            ++entries;
        }
        EXPECT_EQ(entries, 2u) << "the lock file and the owner file";
    }
}

namespace {
// What flock answers on each side of a home shared by two machines: the
// system's own lock, no lock service (ENOLCK), or a lock that succeeds
// without seeing the other machine's (an NFS mount whose lock service
// answers for this host alone).
enum class FlockAnswer { Real, Unsupported, Blind };
std::atomic<FlockAnswer> gFlockAnswer{FlockAnswer::Real};

int answeringFlock(int fd, int operation)
{
    switch (gFlockAnswer.load()) {
    case FlockAnswer::Real:
        return ::flock(fd, operation);
    case FlockAnswer::Unsupported:
        errno = ENOLCK;
        return -1;
    case FlockAnswer::Blind:
        break;
    }
    return 0;
}

struct AnsweringFlock {
    AnsweringFlock() { Tarvo::FolderLock::setFlockCall(&answeringFlock); }
    ~AnsweringFlock()
    {
        Tarvo::FolderLock::setFlockCall(nullptr);
        gFlockAnswer = FlockAnswer::Real;
    }
};
} // namespace

// Two programs each holding the directory by flock alone save indexes that
// drop each other's logs. The owner file keeps the second out whatever
// flock answers on its side or the first's, in this process and in another.
TEST(LogLibraryIndex, OneProgramHoldsTheDirectoryWhateverFlockAnswersOnEachSide)
{
    using Claim = LogLibrary::Claim;
    AnsweringFlock answering;
    const struct {
        const char* what;
        FlockAnswer first;
        FlockAnswer second;
    } rows[] = {
        {"flock on the first, none on the second", FlockAnswer::Real, FlockAnswer::Unsupported},
        {"none on the first, flock on the second", FlockAnswer::Unsupported, FlockAnswer::Real},
        {"flock on each, blind to the other's", FlockAnswer::Blind, FlockAnswer::Blind},
        {"flock on the first, blind on the second", FlockAnswer::Real, FlockAnswer::Blind},
        {"blind on the first, flock on the second", FlockAnswer::Blind, FlockAnswer::Real},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        gFlockAnswer = row.first;
        auto first = std::make_unique<LogLibrary>(dir.str());
        ASSERT_EQ(first->claimDataDirectory(), Claim::Held) << first->claimFailure();
        first->addDevice(identity("1234"));
        ASSERT_TRUE(first->save());

        gFlockAnswer = row.second;
        LogLibrary second(dir.str());
        EXPECT_EQ(second.claimDataDirectory(), Claim::OtherProgram);
        EXPECT_NE(second.claimFailure().find(thisHost() + " " + std::to_string(::getpid())), std::string::npos)
            << second.claimFailure();
        EXPECT_EQ(claimInChild(dir.str()), Claim::OtherProgram);
        second.addDevice(identity("5678"));
        EXPECT_FALSE(second.save());
        const std::string index = readFile(dir.file("library.xml"));
        EXPECT_NE(index.find("1234"), std::string::npos);
        EXPECT_EQ(index.find("5678"), std::string::npos);

        // Once the first lets go the directory is the second's, with what
        // the first stored.
        gFlockAnswer = row.first;
        first.reset();
        gFlockAnswer = row.second;
        EXPECT_EQ(second.claimDataDirectory(), Claim::Held) << second.claimFailure();
        EXPECT_TRUE(second.load());
        EXPECT_TRUE(second.hasDevice("1234"));
    }
}

// A process id is given again: an owner file that names a live process is
// that process's only when the process started when the file says. One
// that started later took the id after the file was written.
TEST(LogLibraryIndex, AnOwnerFileNamingAProcessStartedAfterItIsStale)
{
    using Claim = LogLibrary::Claim;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        char c;
        ::close(gate[1]);
        (void)::read(gate[0], &c, 1);
        ::_exit(0);
    }
    ::close(gate[0]);
    struct Reap {
        int gate;
        pid_t child;
        ~Reap()
        {
            ::close(gate);
            int status = 0;
            ::waitpid(child, &status, 0);
        }
    } reap{gate[1], child};
    const std::string started = startTime(child);
    ASSERT_FALSE(started.empty());
    const std::string before = std::to_string(std::stoull(started) - 1);
    const struct {
        const char* what;
        std::string startTime;
        Claim claim;
    } rows[] = {
        {"written by the process that has the id now", started, Claim::OtherProgram},
        {"written by one that had the id before it", before, Claim::Held},
    };
    for (bool noFlock : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (noFlock ? ", no flock" : ", flock"));
            if (noFlock)
                Tarvo::FolderLock::setFlockCall(&flockUnsupported);
            TempDir dir;
            const std::string text = thisHost() + " " + std::to_string(child) + " " + row.startTime + "\n";
            writeFile(dir.file(LogLibrary::kOwnerFileName), text);
            LogLibrary lib(dir.str());
            EXPECT_EQ(lib.claimDataDirectory(), row.claim) << lib.claimFailure();
            EXPECT_EQ(readFile(dir.file(LogLibrary::kOwnerFileName)) == text, row.claim == Claim::OtherProgram);
            Tarvo::FolderLock::setFlockCall(nullptr);
        }
    }
    EXPECT_EQ(::kill(child, 0), 0) << "the process that has the id lives on";
}

// A directory that takes no file cannot keep what a sync reads: the claim
// fails with the cause, whether or not its lock file was made before.
TEST(LogLibraryIndex, ADirectoryThatTakesNoFileIsNotClaimed)
{
    for (bool lockFileBefore : {false, true}) {
        SCOPED_TRACE(lockFileBefore ? "lock file made earlier" : "no lock file yet");
        TempDir dir;
        if (lockFileBefore)
            writeFile(dir.file(LogLibrary::kOwnerLockFileName), "");
        if (!setImmutable(dir.str(), true))
            GTEST_SKIP() << "file system refuses the immutable flag here";
        struct Unlock {
            std::string path;
            ~Unlock() { setImmutable(path, false); }
        } unlock{dir.str()};
        LogLibrary lib(dir.str());
        EXPECT_EQ(lib.claimDataDirectory(), LogLibrary::Claim::Failed);
        EXPECT_NE(lib.claimFailure().find(dir.str()), std::string::npos) << lib.claimFailure();
        EXPECT_NE(lib.claimFailure().find(std::strerror(EPERM)), std::string::npos) << lib.claimFailure();
        EXPECT_FALSE(lib.save());
        ASSERT_TRUE(setImmutable(dir.str(), false));
        // Once it takes files, the claim holds.
        EXPECT_EQ(lib.claimDataDirectory(), LogLibrary::Claim::Held);
        EXPECT_TRUE(lib.claimFailure().empty());
    }
}
} // namespace tests_Storage_test_log_library_index
