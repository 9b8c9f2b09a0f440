#include "Tarvo/Vuduzudad/Port/SerialPortLister.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using Vuduzudad::SerialPortLister;

namespace {

// A miniature sysfs: devices/ with subsystem and driver links, bus/ and
// class/tty/ entries that link into devices/ as the kernel lays them out.
class FakeSysfs {
public:
    FakeSysfs()
    {
        root = fs::temp_directory_path() /
               ("tarvo_sysfs_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        for (const char* d : {"bus/usb", "bus/usb-serial", "bus/platform", "bus/bluetooth",
                              "bus/pci", "drivers/ftdi_sio", "drivers/cdc_acm", "drivers/serial8250",
                              "drivers/btusb", "class/tty"})
            fs::create_directories(root / d);
    }
    ~FakeSysfs() { fs::remove_all(root); }

    // A device directory with its subsystem (and driver) links.
    fs::path device(const std::string& path, const std::string& subsystem,
                    const std::string& driver = "")
    {
        const fs::path dir = root / "devices" / path;
        fs::create_directories(dir);
        fs::create_directory_symlink(root / "bus" / subsystem, dir / "subsystem");
        if (!driver.empty())
            fs::create_directory_symlink(root / "drivers" / driver, dir / "driver");
        return dir;
    }

    // A tty whose parent device is `parent` (or none, for virtual ttys).
    void tty(const std::string& name, const fs::path& parent)
    {
        const fs::path base = parent.empty() ? root / "devices/virtual/tty" : parent;
        const fs::path dir = base / "tty" / name;
        fs::create_directories(dir);
        if (!parent.empty())
            fs::create_directory_symlink(parent, dir / "device");
        fs::create_directory_symlink(dir, root / "class/tty" / name);
    }

    fs::path root;
};

} // namespace

TEST(SerialPortLister, ListsUsbSerialDevicesSortedAndNothingElse)
{
    FakeSysfs sys;
    const auto pci = sys.device("pci0000:00/0000:00:14.0", "pci");
    const auto hub = sys.device("pci0000:00/0000:00:14.0/usb1", "usb");
    const auto ftdiIf = sys.device("pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "usb", "ftdi_sio");
    const auto ftdiPort = sys.device("pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB1", "usb-serial", "ftdi_sio");
    const auto ftdi0If = sys.device("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", "usb", "ftdi_sio");
    const auto ftdi0Port = sys.device("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
    const auto acm = sys.device("pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0", "usb", "cdc_acm");
    const auto btHci = sys.device("pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0", "usb", "btusb");
    const auto btSerial = sys.device("pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/hci0", "bluetooth");
    const auto uart = sys.device("platform/serial8250", "platform", "serial8250");
    (void)pci; (void)hub; (void)ftdiIf; (void)ftdi0If;

    sys.tty("ttyUSB1", ftdiPort);
    sys.tty("ttyUSB0", ftdi0Port);
    sys.tty("ttyACM0", acm);
    sys.tty("ttyACM1", btSerial);   // behind a Bluetooth controller
    sys.tty("ttyS0", uart);         // a motherboard port, always listed by Linux
    sys.tty("ttyS1", uart);
    sys.tty("tty0", fs::path());    // virtual console
    sys.tty("rfcomm0", fs::path()); // Bluetooth serial link

    SerialPortLister lister(sys.root.string(), "/dev");
    EXPECT_EQ(lister.findSerialPorts(),
              (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB0", "/dev/ttyUSB1"}));

    lister.setExtraPaths({"/dev/pts/7", "/dev/pts/3"});
    EXPECT_EQ(lister.findSerialPorts(),
              (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB0", "/dev/ttyUSB1",
                                        "/dev/pts/7", "/dev/pts/3"}));
}

TEST(SerialPortLister, MissingSysfsGivesOnlyTheExtraPathsAndDoesNotThrow)
{
    SerialPortLister lister("/nonexistent/tarvo-sysfs", "/dev");
    EXPECT_TRUE(lister.findSerialPorts().empty());
    lister.setExtraPaths({"/dev/pts/9"});
    EXPECT_EQ(lister.findSerialPorts(), std::vector<std::string>{"/dev/pts/9"});
}

TEST(SerialPortLister, ExtraPathsChangedWhileAnotherThreadLists)
{
    // Discovery lists on its own thread while a test (or a later caller)
    // changes the extra paths: each listing sees one whole list or the other.
    SerialPortLister lister("/nonexistent/tarvo-sysfs", "/dev");
    const std::vector<std::string> a = {"/dev/pts/1"};
    const std::vector<std::string> b = {"/dev/pts/2", "/dev/pts/3", "/dev/pts/4"};
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (int i = 0; i < 2000; ++i)
            lister.setExtraPaths(i % 2 ? a : b);
        stop = true;
    });
    int torn = 0;
    while (!stop) {
        const auto listed = lister.findSerialPorts();
        if (!listed.empty() && listed != a && listed != b)
            ++torn;
    }
    setter.join();
    EXPECT_EQ(torn, 0);
}
