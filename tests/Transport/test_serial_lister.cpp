#include "Tarvo/Vuduzudad/Port/SerialPort.h"
#include "Tarvo/Vuduzudad/Port/SerialPortHost.h"
#include "Tarvo/Vuduzudad/Port/SerialPortLister.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <unistd.h>

namespace tests_Transport_test_serial_lister {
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

// The kernel's class links are relative ("../../devices/virtual/tty/tty1"):
// a virtual tty is skipped on its link alone, a USB one behind a relative
// link is still listed.
TEST(SerialPortLister, RelativeClassLinksAsTheKernelWritesThem)
{
    FakeSysfs sys;
    const auto acmIf = sys.device("pci0000:00/usb1/1-3/1-3:1.0", "usb", "cdc_acm");
    fs::create_directories(acmIf / "tty/ttyACM2");
    fs::create_directory_symlink(acmIf, acmIf / "tty/ttyACM2/device");
    fs::create_directory_symlink("../../devices/pci0000:00/usb1/1-3/1-3:1.0/tty/ttyACM2",
                                 sys.root / "class/tty/ttyACM2");
    fs::create_directories(sys.root / "devices/virtual/tty/tty1");
    fs::create_directory_symlink("../../devices/virtual/tty/tty1", sys.root / "class/tty/tty1");

    SerialPortLister lister(sys.root.string(), "/dev");
    EXPECT_EQ(lister.findSerialPorts(), (std::vector<std::string>{"/dev/ttyACM2"}));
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

TEST(SerialPortHost, ReadsSysfsAgainOnlyWhenADeviceNodeComesOrGoesOrTheRescanIsDue)
{
    using namespace std::chrono;
    using Vuduzudad::PortInfoArray;
    using Vuduzudad::SerialPortHost;
    using Vuduzudad::SerialPortInfo;
    FakeSysfs sys;
    const fs::path dev = sys.root / "dev";
    fs::create_directories(dev);
    const auto acm0 = sys.device("pci0000:00/usb1/1-1/1-1:1.0", "usb", "cdc_acm");
    const auto acm1 = sys.device("pci0000:00/usb1/1-2/1-2:1.0", "usb", "cdc_acm");
    // As the kernel does it: the sysfs entry first, then the device node.
    const auto plug = [&](const std::string& name, const fs::path& parent) {
        sys.tty(name, parent);
        std::ofstream(dev / name).put('\0');
    };

    steady_clock::time_point now{hours(1)};
    SerialPortHost host(SerialPortLister(sys.root.string(), dev.string()));
    host.setClock([&] { return now; });
    const auto listed = [&] {
        PortInfoArray ports;
        host.getAvailablePorts(ports);
        std::vector<std::string> paths;
        for (const auto& port : ports)
            paths.push_back(dynamic_cast<const SerialPortInfo&>(*port).getDevicePath());
        return paths;
    };
    const std::string acm0Path = (dev / "ttyACM0").string();
    const std::string acm1Path = (dev / "ttyACM1").string();

    EXPECT_TRUE(listed().empty());
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(listed().empty());
    EXPECT_EQ(host.systemListings(), 1u) << "nothing came or went";

    // Plugged in: listed at the next look.
    plug("ttyACM0", acm0);
    EXPECT_EQ(listed(), std::vector<std::string>{acm0Path});
    EXPECT_EQ(host.systemListings(), 2u);
    EXPECT_EQ(listed(), std::vector<std::string>{acm0Path});
    EXPECT_EQ(host.systemListings(), 2u);

    // Extra paths are not part of the sysfs reading: listed at once.
    host.lister().setExtraPaths({"/dev/pts/5"});
    EXPECT_EQ(listed(), (std::vector<std::string>{"/dev/pts/5", acm0Path}));
    EXPECT_EQ(host.systemListings(), 2u);
    host.lister().setExtraPaths({});

    // A device whose node event was missed is found by the rescan.
    sys.tty("ttyACM1", acm1);
    now += SerialPortHost::kRescanInterval - seconds(1);
    EXPECT_EQ(listed(), std::vector<std::string>{acm0Path});
    now += seconds(1);
    EXPECT_EQ(listed(), (std::vector<std::string>{acm1Path, acm0Path}));
    EXPECT_EQ(host.systemListings(), 3u);

    // Unplugged: gone at the next look.
    fs::remove(sys.root / "class/tty/ttyACM0");
    fs::remove(dev / "ttyACM0");
    EXPECT_EQ(listed(), std::vector<std::string>{acm1Path});
    EXPECT_EQ(host.systemListings(), 4u);
}
} // namespace tests_Transport_test_serial_lister
