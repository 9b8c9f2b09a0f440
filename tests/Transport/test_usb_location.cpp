#include "Tarvo/Vuduzudad/Port/SysfsUsbLocation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace tests_Transport_test_usb_location {
namespace fs = std::filesystem;
using namespace Vuduzudad;

namespace {

// A small sysfs tree: /class/hidraw/<node>/device links into /devices, where
// the USB device directory carries "busnum" and "devpath".
class SysfsTree {
public:
    SysfsTree()
        : root(fs::temp_directory_path()
               / ("tarvo_sysfs_" + std::to_string(::getpid()) + "_" + std::to_string(++counter)))
    {
        fs::create_directories(root / "class" / "hidraw");
    }
    ~SysfsTree() { fs::remove_all(root); }

    // Adds a hidraw node whose HID device sits under the USB device `usbDir`
    // (relative to /devices); bus/devpath files are written when given.
    void addHidraw(const std::string& node, const std::string& usbDir, const std::string& busnum,
                   const std::string& devpath)
    {
        const fs::path usb = root / "devices" / usbDir;
        const fs::path hid = usb / (fs::path(usbDir).filename().string() + ":1.0") / "0003:FE7A:001D.0001";
        fs::create_directories(hid);
        if (!busnum.empty()) {
            std::ofstream(usb / "busnum") << busnum << "\n";
            std::ofstream(usb / "devpath") << devpath << "\n";
        }
        fs::create_directories(root / "class" / "hidraw" / node);
        fs::create_directory_symlink(hid, root / "class" / "hidraw" / node / "device");
    }

    const fs::path root;

private:
    static inline int counter = 0;
};

} // namespace

TEST(UsbLocation, PacksBusAndPortChain)
{
    struct Case { unsigned bus; const char* devpath; uint32_t expected; };
    const Case cases[] = {
        {1, "4", 0x01400000u},
        {1, "4.2", 0x01420000u},
        {3, "1.15.2.3.4.5", 0x031f2345u},
        {255, "1", 0xff100000u},
        {1, "1.2.3.4.5.6.7", 0u},  // deeper than the packing holds
        {1, "16", 0u},             // port does not fit four bits
        {0, "1", 0u}, {256, "1", 0u}, {1, "", 0u}, {1, "1..2", 0u}, {1, "x", 0u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(packUsbLocation(c.bus, c.devpath), c.expected) << c.bus << " " << c.devpath;
}

TEST(UsbLocation, TellsAttachmentPointsApartAndIsStable)
{
    SysfsTree sysfs;
    sysfs.addHidraw("hidraw0", "pci0000:00/0000:00:14.0/usb1/1-4", "1", "4");
    sysfs.addHidraw("hidraw1", "pci0000:00/0000:00:14.0/usb1/1-4/1-4.2", "1", "4.2");
    sysfs.addHidraw("hidraw2", "pci0000:00/0000:00:14.0/usb2/2-4", "2", "4");
    const std::string root = sysfs.root.string();

    EXPECT_EQ(usbLocationIdForDeviceNode("/dev/hidraw0", root), 0x01400000u);
    EXPECT_EQ(usbLocationIdForDeviceNode("/dev/hidraw1", root), 0x01420000u);
    EXPECT_EQ(usbLocationIdForDeviceNode("/dev/hidraw2", root), 0x02400000u);
}

TEST(UsbLocation, VirtualAndUnknownDevicesGetAStableHash)
{
    SysfsTree sysfs;
    // A /dev/uhid device: no USB ancestor with busnum.
    sysfs.addHidraw("hidraw5", "virtual/misc/uhid", "", "");
    sysfs.addHidraw("hidraw6", "virtual/misc/uhid2", "", "");
    // A USB device whose chain does not fit the packing.
    sysfs.addHidraw("hidraw7", "usb1/1-1.2.3.4.5.6.7", "1", "1.2.3.4.5.6.7");
    const std::string root = sysfs.root.string();

    const uint32_t virtual1 = usbLocationIdForDeviceNode("/dev/hidraw5", root);
    EXPECT_EQ(virtual1, usbLocationIdForDeviceNode("/dev/hidraw5", root));
    EXPECT_NE(virtual1, usbLocationIdForDeviceNode("/dev/hidraw6", root));
    EXPECT_NE(virtual1 & 0x80000000u, 0u);
    EXPECT_NE(usbLocationIdForDeviceNode("/dev/hidraw7", root) & 0x80000000u, 0u);
    // No sysfs entry at all: hashed from the node name, still stable.
    EXPECT_EQ(usbLocationIdForDeviceNode("/dev/hidraw9", root), hashedLocation("/dev/hidraw9"));
}
} // namespace tests_Transport_test_usb_location
