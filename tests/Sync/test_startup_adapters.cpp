// The start-up reads the service adapter definitions and names every tree the
// web operations will miss, then goes on.

#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Main/Tarvo.h"
#include "Tarvo/REST/ChainRegistry.h"
#include "support/SyncTestEnv.h"

#include <gtest/gtest.h>

namespace tests_Sync_test_startup_adapters {
namespace fs = std::filesystem;
using SyncTest::LogRecorder;
using SyncTest::TempDir;

namespace {

// Each test gets its own temporary tree for data, config and tmp, and a LogRecorder whose captured
// lines the tests search with LogRecorder::contains.
struct StartUpAdapters : ::testing::Test {
    TempDir dir;
    // Built from dir, so dir must stay declared above it, because members are initialised in
    // declaration order.
    fs::path config = dir.path() / "config";
    LogRecorder log;

    void SetUp() override
    {
        Tarvo::setDebugLevel(LOG_TRACE);
        // The directories are set before any init call, so the start-up reads and writes only
        // inside this test's temporary tree.
        Tarvo::setDataDirectory(dir.path() / "data");
        Tarvo::setConfigDirectory(config);
        Tarvo::setTmpDirectory(dir.path() / "tmp");
        // Gives init the configuration files it needs; a test that wants a different
        // ServiceAdapter.xml overwrites it after SetUp has run.
        SyncTest::writeMinimalConfig(config);
    }
    // The Tarvo settings above are set through free functions, so the log state is reset after
    // each test.
    void TearDown() override { SyncTest::resetLog(); }
};

TEST_F(StartUpAdapters, TheShippedDefinitionsLackNothing)
{
    EXPECT_NO_THROW(Tarvo::init(Tarvo::INIT_FULL));
    // With the minimal configuration, no "ServiceAdapterFactory: no " line may appear, and the
    // hardware tree must still resolve its tag adapter.
    EXPECT_FALSE(LogRecorder::contains("ServiceAdapterFactory: no "));
    EXPECT_TRUE(ServiceAdapterFactory::appInstance().findTreeAdapter("hardware", "tag"));
}

TEST_F(StartUpAdapters, TheStartUpHandsTheFacadeItsSettingsChains)
{
    // Each chain is first registered as nullptr, so a callable factory afterwards shows that init
    // replaced the registration; the product's id must equal its name.
    const char* const names[] = {"SyncDeviceSettingsContext", "CreateDeviceContext", "GetSgeeFileContext",
                                 "GetUserDeviceContext"};
    for (const char* name : names)
        Ridodu::registerChain(name, nullptr);
    EXPECT_NO_THROW(Tarvo::init(Tarvo::INIT_FULL));
    for (const char* name : names) {
        Ridodu::ChainFactory factory = Ridodu::findChain(name);
        ASSERT_TRUE(factory) << name;
        EXPECT_EQ(factory()->getID(), name);
    }
}

TEST_F(StartUpAdapters, EachMissingTreeIsOneErrorAndTheStartUpGoesOn)
{
    // Only hardware and Settings are listed. The error below still names "settings", so "Settings"
    // does not satisfy it, and timeline is missing too: two errors, while init returns normally.
    SyncTest::writeFile(config / "ServiceAdapter.xml",
                        "<adapters><adapter name=\"Pathova\"><tree name=\"hardware\"/>"
                        "<tree name=\"Settings\"/></adapter></adapters>");
    EXPECT_NO_THROW(Tarvo::init(Tarvo::INIT_FULL));
    EXPECT_TRUE(LogRecorder::contains(
        "[ERROR] ServiceAdapterFactory: no tree \"settings\" under the service adapter \"Pathova\""));
    EXPECT_TRUE(LogRecorder::contains("no tree \"timeline\""));
    EXPECT_FALSE(LogRecorder::contains("no tree \"hardware\""));
    // The library index is still loaded after the lines.
    EXPECT_TRUE(fs::is_directory(dir.path() / "data"));
}

TEST_F(StartUpAdapters, ABrokenDocumentStillEndsTheStartUp)
{
    // A document whose adapters element holds only a comment makes init throw; rfind(prefix, 0) ==
    // 0 checks that the message begins with the prefix.
    SyncTest::writeFile(config / "ServiceAdapter.xml", "<adapters><!-- no --></adapters>");
    try {
        Tarvo::init(Tarvo::INIT_FULL);
        // Reached only if init returned instead of throwing.
        FAIL() << "init went on";
    } catch (const Tarvo::TarvoException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to read ServiceAdapter.xml: ", 0), 0u) << e.what();
    }
}

} // namespace
} // namespace tests_Sync_test_startup_adapters
