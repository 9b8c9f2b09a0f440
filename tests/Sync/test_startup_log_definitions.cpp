// The start-up hands the log library what it needs of the device families to
// read stored binary logs: the devices mapping document and the wrist
// devices' UTF-8 capability test.

#include "Tarvo/Main/Tarvo.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "support/SyncTestEnv.h"

#include <gtest/gtest.h>

namespace tests_Sync_test_startup_log_definitions {
TEST(StartUpLogDefinitions, LibraryReadsTheMappingDocumentWithTheWristTest)
{
    SyncTest::TempDir dir;
    Tarvo::setDataDirectory(dir.path() / "data");
    Tarvo::setConfigDirectory(dir.path() / "config");
    Tarvo::setTmpDirectory(dir.path() / "tmp");
    SyncTest::writeMinimalConfig(dir.path() / "config");
    ASSERT_NO_THROW(Tarvo::init(Tarvo::INIT_FULL));

    // Looked up anew at every miss of the cache, so a changed document counts.
    SyncTest::writeFile(dir.path() / "config" / "Devices.xml",
                        "<devices><device model=\"Mirel\"><host><match><device>Mirel</device></match></host>"
                        "<options><log type=\"PMEM\" version=\"2.0\"/></options></device></devices>");
    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    boost::property_tree::ptree utf8;
    boost::property_tree::ptree latin1;
    ASSERT_TRUE(library.readLogOptions("Mirel", "1.4.0", utf8));
    ASSERT_TRUE(library.readLogOptions("Mirel", "1.3.9", latin1));
    EXPECT_EQ(utf8.get<std::string>("<xmlattr>.version"), "2.0.1");
    EXPECT_EQ(latin1.get<std::string>("<xmlattr>.version"), "2.0");
    SyncTest::resetLog();
}
} // namespace tests_Sync_test_startup_log_definitions
