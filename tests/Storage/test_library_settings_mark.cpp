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
} // namespace tests_Storage_test_library_settings_mark
