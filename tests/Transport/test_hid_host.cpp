/*
 * Tests the HID host over a FakeHidBackend. It covers listing supported devices as USB port
 * descriptions, opening ports from those descriptions, reading the device strings, the alive
 * check, the wide-to-UTF-8 helper, the driver registry, and when the host asks the system to
 * enumerate again. The fixture fills the shared USB registry before each test so that product ids
 * map to drivers. Each test adds fake devices to the backend before it lists or creates ports,
 * since the host only sees what the backend holds at that moment. Time-dependent checks get an
 * injected clock and move a local time point by hand.
 */
#include "support/FakeHidBackend.h"
#include "UsbTestRegistry.h"

#include "Tarvo/Vuduzudad/Port/HidHost.h"
#include "Tarvo/Vuduzudad/Port/UsbPort.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace tests_Transport_test_hid_host {
using namespace Vuduzudad;
using namespace TarvoTest;

namespace {

class HidHostTest : public ::testing::Test {
protected:
    void SetUp() override { fillUsbRegistry(); }

    // Puts a null sentinel in front before listing, to check that getAvailablePorts only appends.
    // It then strips the sentinel and casts each entry to UsbPortInfo, failing the test for any
    // entry that is not one.
    std::vector<std::shared_ptr<UsbPortInfo>> list()
    {
        PortInfoArray ports;
        ports.push_back(nullptr);  // hosts append and leave what is there
        host.getAvailablePorts(ports);
        // If the sentinel is gone or moved, the host cleared or reordered the caller's array.
        EXPECT_EQ(ports.front(), nullptr);
        std::vector<std::shared_ptr<UsbPortInfo>> usb;
        for (std::size_t i = 1; i < ports.size(); ++i) {
            usb.push_back(std::dynamic_pointer_cast<UsbPortInfo>(ports[i]));
            EXPECT_TRUE(usb.back());
        }
        return usb;
    }

    // A null result means either that creation failed or that the port is not a UsbPort; the tests
    // treat both as "no port".
    std::shared_ptr<UsbPort> create(const PortInfo& info)
    {
        return std::dynamic_pointer_cast<UsbPort>(host.createPort(&info));
    }

    // Members are initialised in declaration order, so the backend exists before the host is built
    // from it. The test keeps its own handle so it can add devices and inspect them after the host
    // has them.
    std::shared_ptr<FakeHidBackend> backend = std::make_shared<FakeHidBackend>();
    UsbHidHost host{backend};
};

} // namespace

// Six nodes go in and three come out. The mouse has another vendor, the second interface of watch
// A shares A's location and so is the same attachment point, and product 0x0099 has no match.
TEST_F(HidHostTest, ListsSupportedDevicesOncePerAttachmentPoint)
{
    backend->addDevice("/dev/hidraw0", 0x046d, 0xc077, 0x01100000);                // a mouse
    backend->addDevice("/dev/hidraw1", kMakerUsbVendorId, 0x001d, 0x01400000, 0);  // watch A
    backend->addDevice("/dev/hidraw2", kMakerUsbVendorId, 0x001d, 0x01400000, 1);  // its 2nd interface
    backend->addDevice("/dev/hidraw3", kMakerUsbVendorId, 0x001d, 0x01420000, 0);  // identical watch B
    backend->addDevice("/dev/hidraw4", kMakerUsbVendorId, 0x0031, 0x02100000, 0);  // dive computer
    backend->addDevice("/dev/hidraw5", kMakerUsbVendorId, 0x0099, 0x02200000, 0);  // not in the mapping

    const auto ports = list();
    ASSERT_EQ(ports.size(), 3u);
    const struct { uint16_t pid; uint32_t location; const char* path; } expected[] = {
        {0x001d, 0x01400000, "/dev/hidraw1"},
        {0x001d, 0x01420000, "/dev/hidraw3"},
        {0x0031, 0x02100000, "/dev/hidraw4"},
    };
    for (std::size_t i = 0; i < ports.size(); ++i) {
        EXPECT_EQ(ports[i]->getPortType(), PORT_TYPE_USB_HID);
        EXPECT_EQ(ports[i]->getVendorId(), kMakerUsbVendorId);
        EXPECT_EQ(ports[i]->getProductId(), expected[i].pid);
        EXPECT_EQ(ports[i]->getBus(), 0);
        EXPECT_EQ(ports[i]->getLocation(), expected[i].location);
        // HID listings carry no device reference, so a port is found again by its path or its
        // location.
        EXPECT_EQ(ports[i]->getDeviceReference(), nullptr);
        EXPECT_EQ(std::dynamic_pointer_cast<HidPortInfo>(ports[i])->path, expected[i].path);
    }
    // The two watches differ only in location and path, and compare tells them apart.
    EXPECT_FALSE(ports[0]->compare(ports[1].get()));
    // A fresh listing of the same device compares equal to the earlier description.
    EXPECT_TRUE(ports[0]->compare(list()[0].get()));
}

TEST_F(HidHostTest, TwoIdenticalWatchesOpenAsTwoDevices)
{
    auto watchA = backend->addDevice("/dev/hidraw1", kMakerUsbVendorId, 0x001d, 0x01400000);
    auto watchB = backend->addDevice("/dev/hidraw3", kMakerUsbVendorId, 0x001d, 0x01420000);
    // Only B gets a serial, so reading it back after configure proves that portB talks to B.
    watchB->serialNumber = L"B-serial";
    const auto ports = list();
    ASSERT_EQ(ports.size(), 2u);

    // The ports are created in reverse order, so the order of openedPaths shows that each
    // description opened its own node.
    auto portB = create(*ports[1]);
    auto portA = create(*ports[0]);
    ASSERT_TRUE(portA && portB);
    EXPECT_EQ(backend->openedPaths(), (std::vector<std::string>{"/dev/hidraw3", "/dev/hidraw1"}));
    ASSERT_TRUE(portB->configure());
    EXPECT_EQ(portB->getSerialNumber(), "B-serial");

    const unsigned char hello[] = {1, 2, 3};
    ASSERT_TRUE(portB->write(hello, 3, nullptr));
    // The write lands only in B's output reports, none in A's.
    EXPECT_EQ(watchB->outputReports().size(), 1u);
    EXPECT_TRUE(watchA->outputReports().empty());
    EXPECT_EQ(portA->getPortBusLocation(), 0x01400000u);
    EXPECT_EQ(portB->getPortBusLocation(), 0x01420000u);

    // A copy without the path (a plain USB description) still finds the
    // device at its location.
    UsbPortInfo plain(PORT_TYPE_USB_HID, kMakerUsbVendorId, 0x001d);
    plain.setLocation(0x01420000);
    portB.reset();
    // Without a path, the host falls back to the location, 0x01420000, which belongs to B's node.
    ASSERT_TRUE(create(plain));
    EXPECT_EQ(backend->openedPaths().back(), "/dev/hidraw3");
}

TEST_F(HidHostTest, ADeviceThatCannotBeOpenedGivesNoPort)
{
    auto watch = backend->addDevice("/dev/hidraw1", kMakerUsbVendorId, 0x001d, 0x01400000);
    // The backend refuses the open. The host logs the exception with vendor and product in hex and
    // returns null instead of throwing.
    watch->refuseOpen = true;
    const auto ports = list();
    ASSERT_EQ(ports.size(), 1u);

    // The host logs to stdout, so stdout is captured to check the messages.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(host.createPort(ports[0].get()));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("exception when creating driver for 0xfe7a:0x001d"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to create driver"), std::string::npos) << log;

    // A description that no port match supports gets no driver either.
    HidPortInfo unknown(kMakerUsbVendorId, 0x0099, 0x01400000, "/dev/hidraw1");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(host.createPort(&unknown));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed to create driver"), std::string::npos);
}

TEST_F(HidHostTest, ConfigureReadsTheThreeStrings)
{
    auto watch = backend->addDevice("/dev/hidraw1", kMakerUsbVendorId, 0x001d, 0x01400000);
    watch->manufacturer = L"Vaskel";
    watch->product = L"Pelk \u00e9t\u00e9";  // non-ASCII survives as UTF-8
    watch->serialNumber = L"SN1";
    auto port = create(*list()[0]);
    ASSERT_TRUE(port);
    // Until configure has run, the vendor name is the placeholder "undefined".
    EXPECT_EQ(port->getVendorName(), "undefined");
    ASSERT_TRUE(port->configure());
    EXPECT_EQ(port->getVendorName(), "Vaskel");
    // Each é becomes the two UTF-8 bytes C3 A9.
    EXPECT_EQ(port->getProductName(), "Pelk \xc3\xa9t\xc3\xa9");
    EXPECT_EQ(port->getSerialNumber(), "SN1");

    // Unreadable strings keep their texts; configure still succeeds.
    watch->failStrings = true;
    watch->product = L"other";
    EXPECT_TRUE(port->configure());
    EXPECT_EQ(port->getProductName(), "Pelk \xc3\xa9t\xc3\xa9");
}

TEST_F(HidHostTest, AliveCheckAsksTheDeviceOnlyAfterThreeSecondsOfSilence)
{
    auto watch = backend->addDevice("/dev/hidraw1", kMakerUsbVendorId, 0x001d, 0x01400000);
    auto port = create(*list()[0]);
    ASSERT_TRUE(port);
    // Any fixed start works; only the differences between clock readings matter.
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    port->setClock([&] { return now; });

    // Strings fail (device gone), yet within 3 s of a write nobody asks.
    watch->failStrings = true;
    now += std::chrono::seconds(10);
    const unsigned char byte = 7;
    // The write counts as activity, so the three-second window starts here, ten seconds after the
    // start.
    ASSERT_TRUE(port->write(&byte, 1, nullptr));
    now += std::chrono::milliseconds(2999);
    // At 2999 ms after the write the device is not asked, so the failing strings go unnoticed.
    EXPECT_TRUE(port->isAlive());

    now += std::chrono::milliseconds(1);
    // At exactly 3000 ms of silence the device is asked, the strings fail, and the port counts as
    // dead.
    EXPECT_FALSE(port->isAlive());
    watch->failStrings = false;
    EXPECT_TRUE(port->isAlive());
    watch->failStrings = true;
    now += std::chrono::seconds(1);  // the successful check counts as activity
    // Only one second has passed since the successful check, so the device is not asked and the
    // failing strings go unnoticed.
    EXPECT_TRUE(port->isAlive());
}

TEST(WideToUtf8, CutsAtCharacterBoundaries)
{
    // The second argument is a limit in bytes of UTF-8 output.
    EXPECT_EQ(wideToUtf8(L"abc", 255), "abc");
    // Two é need four bytes, but the limit is three, so only one whole é (two bytes) fits; a
    // character is never cut in half.
    EXPECT_EQ(wideToUtf8(L"\u00e9\u00e9", 3), "\xc3\xa9");
    EXPECT_EQ(wideToUtf8(std::wstring(300, L'x'), 255).size(), 255u);
    // A lone high surrogate is not a valid character and comes out as "?".
    EXPECT_EQ(wideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800)), 255), "?");
}

TEST(UsbDriverRegistry, PicksTheDriverThatTheFittingPortMatchNames)
{
    // There is no fixture here, so the registry is filled directly.
    fillUsbRegistry();
    auto& registry = UsbDriverFactory::appInstance();
    // A device is supported only when both vendor and product fit a match whose driver is
    // registered.
    EXPECT_TRUE(registry.isSupportedDevice(kMakerUsbVendorId, 0x0031));
    EXPECT_TRUE(registry.isSupportedDevice(kMakerUsbVendorId, 0x0010));
    EXPECT_FALSE(registry.isSupportedDevice(kMakerUsbVendorId, 0x0013));
    EXPECT_FALSE(registry.isSupportedDevice(0x1234, 0x0031));

    // A match naming a driver that is not registered is dropped.
    registry.addDriverMatch(usbMatch("NoSuchDriver", 0x1234, 0x0001));
    // Support needs the named driver to be registered, not just a match.
    EXPECT_FALSE(registry.isSupportedDevice(0x1234, 0x0001));

    auto backend = std::make_shared<FakeHidBackend>();
    backend->addDevice("/dev/hidraw1", kMakerUsbVendorId, 0x0031, 1);
    UsbHidHost host(backend);
    HidPortInfo info(kMakerUsbVendorId, 0x0031, 1, "/dev/hidraw1");
    // Picking by description uses the driver that the fitting match names; for 0x0031 that is
    // GenericHID.
    std::unique_ptr<UsbDriver> byMatch(registry.createDriver(&info, &host));
    ASSERT_TRUE(byMatch);
    EXPECT_EQ(byMatch->getDriverName(), "GenericHID");
    // Picking by name ignores the matches.
    std::unique_ptr<UsbDriver> byName(registry.createDriver("CorvaneDriver", &info, &host));
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->getDriverName(), "CorvaneDriver");
    // The name lookup is case-sensitive.
    EXPECT_EQ(registry.createDriver("corvanedriver", &info, &host), nullptr);
}

TEST(UsbHidHostListing, EnumeratesAgainOnlyWhenADeviceNodeComesOrGoesOrTheRescanIsDue)
{
    using namespace std::chrono;
    namespace fs = std::filesystem;
    fillUsbRegistry();
    // Using the process id keeps parallel runs apart, and remove_all clears any leftovers from an
    // earlier run.
    const fs::path dev = fs::temp_directory_path() / ("hid-host-dev-" + std::to_string(::getpid()));
    fs::remove_all(dev);
    fs::create_directories(dev);
    auto backend = std::make_shared<FakeHidBackend>();
    // The host watches this directory for device nodes that appear or vanish.
    UsbHidHost host(backend, {dev.string()});
    ASSERT_TRUE(host.schedule().isWatching());
    steady_clock::time_point now{hours(1)};
    host.schedule().setClock([&] { return now; });
    const auto listed = [&] {
        PortInfoArray ports;
        host.getAvailablePorts(ports);
        std::vector<std::string> paths;
        for (const auto& port : ports)
            paths.push_back(std::dynamic_pointer_cast<HidPortInfo>(port)->path);
        return paths;
    };
    // As the kernel does it: the device first, then its node.
    const auto plug = [&](const std::string& name, uint32_t location) {
        backend->addDevice((dev / name).string(), kMakerUsbVendorId, 0x001d, location);
        // Creating the file is the node event the watch reacts to; the device is already in the
        // backend by then.
        std::ofstream(dev / name).put('\0');
    };
    const auto unplug = [&](const std::string& name) {
        backend->removeDevice((dev / name).string());
        fs::remove(dev / name);
    };
    const std::string a = (dev / "hidraw1").string();
    const std::string b = (dev / "hidraw2").string();

    EXPECT_TRUE(listed().empty());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(listed().empty());
    // The first look enumerated once; with no node events and the rescan not yet due, the later
    // looks reuse that result.
    EXPECT_EQ(host.systemListings(), 1u) << "nothing came or went";

    // Plugged in: listed at the next look and enumerated again at each look
    // of the settling time, then no more.
    plug("hidraw1", 0x01400000);
    // The node event makes this look enumerate, which is the second listing.
    EXPECT_EQ(listed(), std::vector<std::string>{a});
    now += DeviceListSchedule::kSettleTime - seconds(1);
    EXPECT_EQ(listed(), std::vector<std::string>{a});
    // Still inside the settle time, so the look enumerated again, giving three.
    EXPECT_EQ(host.systemListings(), 3u);
    now += seconds(1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(listed(), std::vector<std::string>{a});
    // The settle time is over, so these looks reuse the cached list.
    EXPECT_EQ(host.systemListings(), 3u);

    // A device whose node event was missed is found by the rescan, due a
    // rescan interval after the last enumeration.
    backend->addDevice(b, kMakerUsbVendorId, 0x001d, 0x01420000);
    // The last enumeration was one second before the end of the settle time, so one second short
    // of the rescan interval has now passed and b is not seen yet.
    now += DeviceListSchedule::kRescanInterval - seconds(2);
    EXPECT_EQ(listed(), std::vector<std::string>{a});
    now += seconds(1);
    // The rescan is now due, finds b without any node event, and is the fourth listing.
    EXPECT_EQ(listed(), (std::vector<std::string>{a, b}));
    EXPECT_EQ(host.systemListings(), 4u);

    // Unplugged: gone at the next look.
    unplug("hidraw1");
    EXPECT_EQ(listed(), std::vector<std::string>{b});
    // Removing the node is an event, so this look enumerates a fifth time.
    EXPECT_EQ(host.systemListings(), 5u);
    fs::remove_all(dev);
}
} // namespace tests_Transport_test_hid_host
