// The mark of settings that the web service took before the device stored
// them: kept with the device in the index, across a reload.

#include "LibraryTestSupport.h"

#include <gtest/gtest.h>

namespace tests_Storage_test_library_settings_mark {
using namespace LibraryTest;
using Tarvo::LogLibrary;

TEST(DeviceSyncSettingsMark, KeptWithTheDeviceAcrossAReload)
{
    TempDir dir;
    LogLibrary lib(dir.str());
    EXPECT_FALSE(lib.setSettingsAwaitingDevice("1234567890", true)) << "unknown device";
    EXPECT_FALSE(lib.isSettingsAwaitingDevice("1234567890"));

    lib.addDevice(identity("1234567890"));
    lib.addDevice(identity("2222222222"));
    ASSERT_TRUE(lib.setSettingsAwaitingDevice("1234567890", true));
    EXPECT_TRUE(lib.isSettingsAwaitingDevice("1234567890"));
    EXPECT_FALSE(lib.isSettingsAwaitingDevice("2222222222"));

    LogLibrary reloaded(dir.str());
    reloaded.load();
    EXPECT_TRUE(reloaded.isSettingsAwaitingDevice("1234567890"));
    ASSERT_TRUE(reloaded.setSettingsAwaitingDevice("1234567890", false));
    EXPECT_FALSE(reloaded.isSettingsAwaitingDevice("1234567890"));
    // The other sync records of the group stay.
    reloaded.setLastSyncStatus("1234567890", LogLibrary::SYNC_GROUP_SETTINGS, true, "2016-01-01T00:00:00");
    ASSERT_TRUE(reloaded.setSettingsAwaitingDevice("1234567890", true));
    ASSERT_TRUE(reloaded.setSettingsAwaitingDevice("1234567890", false));
    std::string last;
    reloaded.getLastSyncStatus("1234567890", LogLibrary::SYNC_GROUP_SETTINGS, true, last);
    EXPECT_EQ(last, "2016-01-01T00:00:00");

    LogLibrary again(dir.str());
    again.load();
    EXPECT_FALSE(again.isSettingsAwaitingDevice("1234567890"));
}

// The settings the last carrying sync left are not part of the hand-over
// mark: they stay when a take is marked and dropped, and across a reload.
TEST(DeviceSyncSettingsMark, TheCarriedSettingsOutliveTheHandOverMark)
{
    TempDir dir;
    LogLibrary lib(dir.str());
    boost::property_tree::ptree carried;
    carried.put("settings.personal.weight", "70");
    EXPECT_FALSE(lib.setSettingsCarried("1234567890", &carried)) << "unknown device";
    lib.addDevice(identity("1234567890"));
    boost::property_tree::ptree read;
    EXPECT_FALSE(lib.getSettingsCarried("1234567890", read));
    ASSERT_TRUE(lib.setSettingsCarried("1234567890", &carried));
    ASSERT_TRUE(lib.setSettingsAwaitingDevice("1234567890", true));
    ASSERT_TRUE(lib.setSettingsHandedOver("1234567890", &carried));
    ASSERT_TRUE(lib.setSettingsAwaitingDevice("1234567890", false));
    EXPECT_FALSE(lib.getSettingsHandedOver("1234567890", read));

    LogLibrary reloaded(dir.str());
    reloaded.load();
    ASSERT_TRUE(reloaded.getSettingsCarried("1234567890", read));
    EXPECT_EQ(read, carried);
    ASSERT_TRUE(reloaded.setSettingsCarried("1234567890", nullptr));
    EXPECT_FALSE(reloaded.getSettingsCarried("1234567890", read));
}
} // namespace tests_Storage_test_library_settings_mark
