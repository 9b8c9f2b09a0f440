/*
 * Tests the files the library keeps beside its index: the descriptor cache, the firmware settings
 * backup and the binary firmware areas. Each test writes through one library, then usually reads
 * through a fresh one after load(), so what the index recorded for the device must lead back to
 * the file. Other tests check that names built from device texts (serial, software version, area
 * name) are refused when unsafe, and that a refused call leaves the data directory empty.
 */
#include "LibraryTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace tests_Storage_test_log_library_files {
using namespace LibraryTest;
using Tarvo::LogLibrary;

namespace {

// The size starts at 77 so that a miss must reset it to 0. The array handed back is held in a
// unique_ptr<uint8_t[]> whether or not it was found, so it is released with delete[]. The bytes
// come back as a string of the given size, so zero bytes inside are kept.
std::string cachedDescriptors(LogLibrary& lib, const std::string& serial, const std::string& sw,
                              bool& found)
{
    uint32_t size = 77;
    uint8_t* data = nullptr;
    found = lib.getDeviceDescriptors(serial, sw, size, data);
    std::unique_ptr<uint8_t[]> owned(data);
    if (!found) {
        EXPECT_EQ(size, 0u);
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(data), size);
}

} // namespace

TEST(LogLibraryDescriptors, CachedPerSerialAndSoftwareVersion)
{
    TempDir dir;
    LogLibrary lib(dir.str());
    lib.addDevice(identity("1234567890"));
    // The length 7 keeps the zero byte and the two after it; building from the literal alone would
    // stop at the zero.
    const std::string bytes("ZBEM\0\x01\x02", 7);
    ASSERT_TRUE(lib.setDeviceDescriptors("1234567890", "2.4.31", bytes.size(),
                                         reinterpret_cast<const uint8_t*>(bytes.data())));
    // The cache name is "descr+", the serial, "+" and the software version. Storing it also sets
    // version.software in the device info.
    EXPECT_EQ(readFile(dir.file("descr+1234567890+2.4.31")), bytes);
    EXPECT_EQ(lib.getDescriptorsFilename("1234567890"), dir.file("descr+1234567890+2.4.31"));
    EXPECT_EQ(lib.getDeviceInfo("1234567890").get<std::string>("version.software"), "2.4.31");

    LogLibrary reloaded(dir.str());
    reloaded.load();
    bool found = false;
    EXPECT_EQ(cachedDescriptors(reloaded, "1234567890", "2.4.31", found), bytes);
    EXPECT_TRUE(found);
    // A different software version of the same device is a miss, and so is an unknown serial.
    cachedDescriptors(reloaded, "1234567890", "2.4.32", found);
    EXPECT_FALSE(found);
    cachedDescriptors(reloaded, "unknown", "2.4.31", found);
    EXPECT_FALSE(found);

    // An empty cache file counts as no cache.
    writeFile(dir.file("descr+1234567890+2.4.31"), "");
    // The index still names the file, but an empty file counts as no cache.
    cachedDescriptors(reloaded, "1234567890", "2.4.31", found);
    EXPECT_FALSE(found);
}

TEST(LogLibraryDescriptors, UnknownDeviceGetsTheFileButNoRecord)
{
    TempDir dir;
    LogLibrary lib(dir.str());
    const uint8_t bytes[] = {1, 2, 3};
    // An unknown device makes the call return false, yet the cache file and library.xml are both
    // written. No device record points at them, so the lookup below still misses.
    EXPECT_FALSE(lib.setDeviceDescriptors("555", "1.0", 3, bytes));
    EXPECT_TRUE(fs::exists(dir.file("descr+555+1.0")));
    EXPECT_TRUE(fs::exists(dir.file("library.xml")));
    bool found = true;
    cachedDescriptors(lib, "555", "1.0", found);
    EXPECT_FALSE(found);
}

TEST(LogLibraryDescriptors, RecordedNameIsReadFromTheDataDirectoryOnly)
{
    TempDir dir;
    TempDir outside;
    writeFile(dir.file("descr+1+1.0"), "inside");
    writeFile(outside.file("descr+1+1.0"), "outside");
    // Device 1 records a bare name, device 2 an absolute path into the other directory, and device
    // 3 a path that ends in "/..".
    writeFile(dir.file("library.xml"),
              "<Devices><Device><Serial>1</Serial>"
              "<Descriptors><SwVersion>1.0</SwVersion><DescriptorsFilename>descr+1+1.0"
              "</DescriptorsFilename></Descriptors></Device>"
              "<Device><Serial>2</Serial>"
              "<Descriptors><SwVersion>1.0</SwVersion><DescriptorsFilename>" +
                  outside.file("descr+1+1.0") +
                  "</DescriptorsFilename></Descriptors></Device>"
                  "<Device><Serial>3</Serial>"
                  "<Descriptors><SwVersion>1.0</SwVersion><DescriptorsFilename>" +
                  outside.str() + "/.." +
                  "</DescriptorsFilename></Descriptors></Device></Devices>");
    LogLibrary lib(dir.str());
    lib.load();
    bool found = false;
    EXPECT_EQ(cachedDescriptors(lib, "1", "1.0", found), "inside"); // bare name
    // The absolute path still yields the file inside the data directory, so only the name part of
    // the recorded text is used.
    EXPECT_EQ(cachedDescriptors(lib, "2", "1.0", found), "inside"); // never the outside file
    // "outside/.." names a directory, not a file, so nothing is found.
    cachedDescriptors(lib, "3", "1.0", found);
    EXPECT_FALSE(found);
}

TEST(LogLibraryDescriptors, NamesFromDeviceTextsMustBeSafe)
{
    TempDir dir;
    LogLibrary lib(dir.str());
    lib.addDevice(identity("1234"));
    const uint8_t bytes[] = {1};
    // A version holding ".." or a newline is refused, and no descriptor name gets recorded.
    EXPECT_FALSE(lib.setDeviceDescriptors("1234", "../../x", 1, bytes));
    EXPECT_FALSE(lib.setDeviceDescriptors("1234", std::string("1\n0"), 1, bytes));
    EXPECT_EQ(lib.getDescriptorsFilename("1234"), "");
    EXPECT_FALSE(lib.setFirmwareSettingsNode("1234", "../../evil", "x"));
    EXPECT_FALSE(lib.setFirmwareSettingsNode("1234", "", "x"));
    lib.addDevice(identity("a/b"));
    ptree settings;
    settings.put("A", "1");
    EXPECT_FALSE(lib.setFirmwareSettingsData("a/b", settings));
    // A count of 0 entries shows that none of the refused calls wrote anything, not even
    // library.xml.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.str()), fs::directory_iterator()), 0);
}

TEST(LogLibraryFirmwareBackup, SettingsTreeRoundTrips)
{
    TempDir dir;
    LogLibrary lib(dir.str());
    ptree settings;
    settings.put("Settings.Units.System", "metric");
    settings.put("Settings.Name", "  padded  ");
    settings.add("Settings.Alarm", "1");
    settings.add("Settings.Alarm", "2");
    ptree out;
    // The device is not yet added, so both the set and the get are refused.
    EXPECT_FALSE(lib.setFirmwareSettingsData("1234", settings)); // unknown device
    EXPECT_FALSE(lib.getFirmwareSettingsData("1234", out));
    lib.addDevice(identity("1234"));
    EXPECT_FALSE(lib.getFirmwareSettingsData("1234", out)); // nothing saved yet
    ASSERT_TRUE(lib.setFirmwareSettingsData("1234", settings));
    EXPECT_EQ(lib.getDeviceData("1234").get<std::string>("FirmwareUpdateSavings.DeviceSettings"),
              dir.file("firmware_device_settings_1234.xml"));
    // Sixty-two characters are the 38-character declaration, its newline, and the 23 characters of
    // "<firmwareSavedSettings>".
    EXPECT_EQ(readFile(dir.file("firmware_device_settings_1234.xml")).substr(0, 62),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<firmwareSavedSettings>");

    LogLibrary reloaded(dir.str());
    reloaded.load();
    // The "Stale" key must be gone after the read, so the get replaces out rather than merging
    // into it.
    out.put("Stale", "x");
    ASSERT_TRUE(reloaded.getFirmwareSettingsData("1234", out));
    // On the way back "  padded  " is read as "padded". Both Alarm entries stay, in order.
    settings.put("Settings.Name", "padded");
    EXPECT_EQ(out, settings);

    ptree unstorable;
    // A value holding a zero byte cannot be stored. The call fails and leaves the earlier backup
    // as it was.
    unstorable.put("Bad", std::string("a\0b", 3));
    EXPECT_FALSE(reloaded.setFirmwareSettingsData("1234", unstorable));
    ASSERT_TRUE(reloaded.getFirmwareSettingsData("1234", out));
    EXPECT_EQ(out, settings); // the earlier backup stays

    // A backup cut off after its root tag makes the read fail.
    writeFile(dir.file("firmware_device_settings_1234.xml"), "<firmwareSavedSettings>");
    EXPECT_FALSE(reloaded.getFirmwareSettingsData("1234", out));
}

// The settings backup carries the user's web-service key: like the settings
// file it is the user's alone, also where an older copy was readable to all.
// A backup whose restore failed keeps its mark across loads until cleared.
TEST(LogLibraryFirmwareBackup, SettingsBackupIsPrivateAndKeepsItsRestoreMark)
{
    TempDir dir;
    LogLibrary lib(dir.str());
    lib.addDevice(identity("1234"));
    const std::string file = dir.file("firmware_device_settings_1234.xml");
    writeFile(file, "<firmwareSavedSettings/>");
    // The file starts readable to all (0644). After the save it must be owner read and write only.
    fs::permissions(file, fs::perms(0644));
    ptree settings;
    settings.put("Settings.UserKey", "k3y");
    ASSERT_TRUE(lib.setFirmwareSettingsData("1234", settings));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_FALSE(lib.isFirmwareSettingsRestorePending("1234"));
    EXPECT_FALSE(lib.setFirmwareSettingsRestored("5678", false)); // unknown device
    // Passing false marks a restore as pending. The mark survives the reload below until true
    // clears it.
    ASSERT_TRUE(lib.setFirmwareSettingsRestored("1234", false));
    {
        LogLibrary reloaded(dir.str());
        reloaded.load();
        EXPECT_TRUE(reloaded.isFirmwareSettingsRestorePending("1234"));
        ptree out;
        ASSERT_TRUE(reloaded.getFirmwareSettingsData("1234", out));
        EXPECT_EQ(out, settings);
        ASSERT_TRUE(reloaded.setFirmwareSettingsRestored("1234", true));
    }
    LogLibrary reloaded(dir.str());
    reloaded.load();
    EXPECT_FALSE(reloaded.isFirmwareSettingsRestorePending("1234"));
    // Clearing the mark keeps the recorded backup path.
    EXPECT_EQ(reloaded.getDeviceData("1234").get<std::string>("FirmwareUpdateSavings.DeviceSettings"), file);
}

TEST(LogLibraryFirmwareBackup, BinaryAreasRoundTripWithZeroBytes)
{
    TempDir dir;
    LogLibrary lib(dir.str());
    // The area holds zero bytes and 0xff, so the file must be written and read as raw bytes.
    const std::string timeline("\0\x01\0\xff", 4);
    std::string out = "keep";
    EXPECT_FALSE(lib.setFirmwareSettingsNode("1234567890", "TimelinePart", timeline));
    lib.addDevice(identity("1234567890"));
    EXPECT_FALSE(lib.getFirmwareSettingsNode("1234567890", "TimelinePart", out));
    ASSERT_TRUE(lib.setFirmwareSettingsNode("1234567890", "TimelinePart", timeline));
    // An empty area still creates its file. Reading it succeeds and appends nothing.
    ASSERT_TRUE(lib.setFirmwareSettingsNode("1234567890", "DeviceHistory", ""));
    EXPECT_EQ(readFile(dir.file("firmware_TimelinePart_node_settings_1234567890.bin")), timeline);
    EXPECT_TRUE(fs::exists(dir.file("firmware_DeviceHistory_node_settings_1234567890.bin")));

    LogLibrary reloaded(dir.str());
    reloaded.load();
    ASSERT_TRUE(reloaded.getFirmwareSettingsNode("1234567890", "TimelinePart", out));
    EXPECT_EQ(out, "keep" + timeline); // appended, nothing cleared
    std::string history = "h";
    ASSERT_TRUE(reloaded.getFirmwareSettingsNode("1234567890", "DeviceHistory", history));
    EXPECT_EQ(history, "h");
    // An area name never written has no file, so the read fails.
    EXPECT_FALSE(reloaded.getFirmwareSettingsNode("1234567890", "Other", history));

    // The index still names the area, but with its file gone the read fails.
    fs::remove(dir.file("firmware_TimelinePart_node_settings_1234567890.bin"));
    EXPECT_FALSE(reloaded.getFirmwareSettingsNode("1234567890", "TimelinePart", out));
}
} // namespace tests_Storage_test_log_library_files
