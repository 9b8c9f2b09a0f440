// The library's start-up: directories, configuration files, start-up flags,
// and saveBin.

#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Main/Tarvo.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "support/SyncTestEnv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tests_Sync_test_startup {
namespace fs = std::filesystem;
using SyncTest::LogRecorder;
using SyncTest::TempDir;

namespace {

struct StartUp : ::testing::Test {
    TempDir dir;
    fs::path data = dir.path() / "data" / "deeper";
    fs::path config = dir.path() / "config";
    LogRecorder log;

    void SetUp() override
    {
        Tarvo::setDebugLevel(LOG_TRACE);
        Tarvo::setDataDirectory(data);
        Tarvo::setConfigDirectory(config);
        Tarvo::setTmpDirectory(dir.path() / "tmp");
    }
    void TearDown() override { SyncTest::resetLog(); }

    // The text of the TarvoException that init raises, or "" when none.
    static std::string initError(unsigned flags)
    {
        try {
            Tarvo::init(flags);
        } catch (const Tarvo::TarvoException& e) {
            return e.what();
        }
        return std::string();
    }
};

TEST_F(StartUp, UnsetDirectoriesAreRefusedBeforeAnythingIsCreated)
{
    Tarvo::setConfigDirectory(std::string());
    EXPECT_EQ(initError(Tarvo::INIT_DIRECTORIES_ONLY), "Config directory not set");
    EXPECT_FALSE(fs::exists(data));
    Tarvo::setDataDirectory(std::string());
    EXPECT_EQ(initError(Tarvo::INIT_DIRECTORIES_ONLY), "Data directory not set");
}

TEST_F(StartUp, DirectoriesOnlyCreatesMissingDirectoriesAndLooksAtNoFile)
{
    EXPECT_EQ(initError(Tarvo::INIT_DIRECTORIES_ONLY), "");
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_TRUE(fs::is_directory(config));
    EXPECT_TRUE(LogRecorder::contains("[INFO] Tarvo::path " + data.string() +
                                      " does not exist, creating..."));
    EXPECT_FALSE(LogRecorder::contains("checkForConfigFiles"));
    EXPECT_EQ(Tarvo::getDevicesFile(), (config / "Devices.xml").string());
}

// The data directory holds the user's logs, address and keys: made, or
// found, it ends up its owner's alone, and so do the files written in it.
TEST_F(StartUp, TheDataDirectoryIsTheOwnersAlone)
{
    const auto modeOf = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
    const mode_t oldMask = ::umask(022);
    const std::string madeError = initError(Tarvo::INIT_DIRECTORIES_ONLY);
    const fs::perms made = modeOf(data);
    // One left by an earlier run with the default mode.
    fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const std::string foundError = initError(Tarvo::INIT_DIRECTORIES_ONLY);
    const char bytes[] = {'x'};
    const bool saved = Tarvo::saveBin("dump.bin", bytes, sizeof bytes);
    ::umask(oldMask);

    EXPECT_EQ(madeError, "");
    EXPECT_EQ(made, fs::perms::owner_all);
    EXPECT_EQ(foundError, "");
    EXPECT_EQ(modeOf(data), fs::perms::owner_all);
    ASSERT_TRUE(saved);
    EXPECT_EQ(modeOf(data / "dump.bin"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(modeOf(config), fs::perms::owner_all) << "only the data directory is restricted";
}

TEST_F(StartUp, ADirectoryPathHeldByAFileFails)
{
    SyncTest::writeFile(data, "not a directory");
    EXPECT_EQ(initError(Tarvo::INIT_DIRECTORIES_ONLY), "Failed to create needed directory");
    EXPECT_TRUE(LogRecorder::contains("[ERROR] Tarvo::Failed to create directory " + data.string()));
}

TEST_F(StartUp, ConfigurationFilesAsTheFlagsSay)
{
    struct Case {
        const char* name;
        bool devices, service;
        unsigned flags;
        const char* expected;
    };
    const Case cases[] = {
        {"nothing", false, false, Tarvo::INIT_FULL, "Config files missing"},
        {"devices only", true, false, Tarvo::INIT_FULL, "Config files missing"},
        {"service only", false, true, Tarvo::INIT_NO_SERVICE_CONFIG, "Config files missing"},
        {"download asked", true, true, Tarvo::INIT_DOWNLOAD_CONFIG, "Config files missing"},
        {"download asked, directories only", false, false,
         Tarvo::INIT_DOWNLOAD_CONFIG | Tarvo::INIT_DIRECTORIES_ONLY, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(config);
        fs::create_directories(config);
        if (c.devices)
            SyncTest::writeFile(config / "Devices.xml", "<devices/>");
        if (c.service)
            SyncTest::writeFile(config / "ServiceAdapter.xml", "<adapters/>");
        LogRecorder::clear();
        EXPECT_EQ(initError(c.flags), c.expected);
        if (std::string(c.expected) == "Config files missing") {
            EXPECT_TRUE(LogRecorder::contains("[ERROR] Tarvo:downloadConfigFiles: downloading is disabled"));
            EXPECT_TRUE(LogRecorder::contains("[ERROR] Tarvo::Failed to download missing config files."));
        }
    }
}

TEST_F(StartUp, FullStartUpReadsBothDocumentsAndTheLibraryIndex)
{
    SyncTest::writeMinimalConfig(config);
    // An index left by an earlier run, with one device of its own.
    const std::string serial = "LIB-" + std::to_string(::getpid());
    fs::create_directories(data);
    {
        Tarvo::LogLibrary earlier(data.string());
        boost::property_tree::ptree identity;
        identity.put("serial", serial);
        earlier.addDevice(identity);
        ASSERT_TRUE(earlier.save());
    }
    EXPECT_EQ(initError(Tarvo::INIT_FULL), "");
    EXPECT_TRUE(LogRecorder::contains("checkForConfigFiles result: true"));
    EXPECT_TRUE(LogRecorder::contains("Using config file " + (config / "Devices.xml").string()));
    // The process-wide library now works in the data directory, with the
    // index read from its "library.xml".
    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    EXPECT_EQ(library.getDataDirectory(), data.string());
    EXPECT_TRUE(library.hasDevice(serial));
    EXPECT_TRUE(LogRecorder::contains("LogLibrary: loading data from " + (data / "library.xml").string()));
    // Without the service definitions, flag 4 needs only the devices file.
    fs::remove(config / "ServiceAdapter.xml");
    EXPECT_EQ(initError(Tarvo::INIT_NO_SERVICE_CONFIG), "");
    EXPECT_EQ(initError(Tarvo::INIT_FULL), "Config files missing");
}

TEST_F(StartUp, UnreadableDocumentsFailAsLibraryErrors)
{
    SyncTest::writeMinimalConfig(config);
    SyncTest::writeFile(config / "ServiceAdapter.xml", "<adapters><unclosed></adapters>");
    std::string error = initError(Tarvo::INIT_FULL);
    EXPECT_EQ(error.rfind("Failed to read ServiceAdapter.xml", 0), 0u) << error;

    SyncTest::writeFile(config / "Devices.xml", "this is not xml <");
    error = initError(Tarvo::INIT_FULL);
    EXPECT_EQ(error.rfind("Failed to read Devices.xml", 0), 0u) << error;
}

// A file-system error while the index is looked for, or an index that
// cannot be read, is the library's failure with the index path, never an
// exception of another kind reaching the caller.
TEST_F(StartUp, ALibraryIndexThatCannotBeLoadedFailsTheStartUp)
{
    SyncTest::writeMinimalConfig(config);
    fs::create_directories(data);
    const fs::path index = data / "library.xml";
    const std::string expected = "Failed to load the log library " + index.string();

    // A link to itself: asking whether the index exists fails (ELOOP).
    fs::create_symlink("library.xml", index);
    std::string error;
    EXPECT_NO_THROW(error = initError(Tarvo::INIT_FULL));
    EXPECT_EQ(error, expected);
    EXPECT_TRUE(LogRecorder::contains("[ERROR] Tarvo::Failed to load the log library " + index.string()));

    // Something there that cannot be read.
    fs::remove(index);
    fs::create_directories(index);
    LogRecorder::clear();
    EXPECT_EQ(initError(Tarvo::INIT_FULL), expected);
    EXPECT_TRUE(LogRecorder::contains("[ERROR] LogLibrary: cannot read " + index.string()));
    EXPECT_TRUE(fs::is_directory(index)) << "nothing is moved";
}

// Two programs on one data directory each drop what the other entered: a
// start-up while another library holds it fails, saying so, and reads
// nothing; once that one is gone the start-up takes the directory.
TEST_F(StartUp, ADataDirectoryThatAnotherLibraryHoldsFailsTheStartUp)
{
    SyncTest::writeMinimalConfig(config);
    fs::create_directories(data);
    const std::string serial = "HELD-" + std::to_string(::getpid());
    auto other = std::make_unique<Tarvo::LogLibrary>(data.string());
    ASSERT_EQ(other->claimDataDirectory(), Tarvo::LogLibrary::Claim::Held);
    boost::property_tree::ptree identity;
    identity.put("serial", serial);
    other->addDevice(identity);
    ASSERT_TRUE(other->save());

    EXPECT_EQ(initError(Tarvo::INIT_FULL), "Another program is using the data directory " + data.string());
    EXPECT_TRUE(LogRecorder::contains("[ERROR] Tarvo::Another program is using the data directory " + data.string()));
    EXPECT_FALSE(Tarvo::LogLibrary::appInstance().hasDevice(serial));
    // What the refused start-up holds never replaces the holder's index.
    EXPECT_FALSE(Tarvo::LogLibrary::appInstance().save());

    other.reset();
    EXPECT_EQ(initError(Tarvo::INIT_FULL), "");
    EXPECT_TRUE(Tarvo::LogLibrary::appInstance().hasDevice(serial));
    EXPECT_EQ(Tarvo::LogLibrary(data.string()).claimDataDirectory(), Tarvo::LogLibrary::Claim::OtherProgram);
}

TEST_F(StartUp, SaveBinTakesAPlainFileNameAndReportsFailure)
{
    fs::create_directories(data);
    const char bytes[] = {'\x01', '\x00', '\x7f'};
    EXPECT_TRUE(Tarvo::saveBin("dump.bin", bytes, sizeof bytes));
    EXPECT_EQ(SyncTest::readFile(data / "dump.bin"), std::string(bytes, sizeof bytes));

    for (const char* name : {"../escape.bin", "sub/dir.bin", "..", "", "a\nb"}) {
        EXPECT_FALSE(Tarvo::saveBin(name, bytes, sizeof bytes)) << name;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "escape.bin"));

    // A directory of that name cannot be replaced by a file.
    fs::create_directories(data / "taken");
    LogRecorder::clear();
    EXPECT_FALSE(Tarvo::saveBin("taken", bytes, sizeof bytes));
    EXPECT_TRUE(LogRecorder::contains("[ERROR] Tarvo::saveBin: failed to write"));
}

} // namespace
} // namespace tests_Sync_test_startup
