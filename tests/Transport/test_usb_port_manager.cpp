/*
 * Drives a PortManager holding a UsbHidHost over a FakeHidBackend: the test adds and removes fake
 * devices, runs discovery cycles, and records ports through the discovered and lost callbacks.
 * Each discovered description is opened right away, so `found` holds open ports in discovery
 * order. The second test checks that the manager's factory builds both USB host kinds, and that
 * neither supports eventing.
 */
#include "support/FakeHidBackend.h"
#include "UsbTestRegistry.h"

#include "Tarvo/Vuduzudad/Port/CdcHost.h"
#include "Tarvo/Vuduzudad/Port/HidHost.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "Tarvo/Vuduzudad/Port/UsbPort.h"

#include <gtest/gtest.h>

namespace tests_Transport_test_usb_port_manager {
using namespace Vuduzudad;
using namespace TarvoTest;

// Watches plugged in and out, seen through the port manager's discovery
// cycles as the device manager runs them.
TEST(UsbDiscovery, IdenticalWatchesAreFoundAndLostOneByOne)
{
    fillUsbRegistry();
    auto backend = std::make_shared<FakeHidBackend>();
    // Both watches share vendor and product id; only their node path, location id and serial set
    // below tell them apart.
    auto watchA = backend->addDevice("/dev/hidraw1", kMakerUsbVendorId, 0x001d, 0x01400000);
    auto watchB = backend->addDevice("/dev/hidraw3", kMakerUsbVendorId, 0x001d, 0x01420000);
    // watchA keeps the fake's default serial, which the log check below expects to read as
    // 123456789.
    watchB->serialNumber = L"SERIAL-B";

    PortManager manager;
    manager.addPortHost(new UsbHidHost(backend));
    std::vector<std::shared_ptr<IPort>> found, lost;
    // Only descriptions that openPort turns into a port are recorded, so a failed open would show
    // up as a short `found`.
    manager.discoveredPortCallback = [&](const std::shared_ptr<PortInfo>& description, void*) {
        if (auto port = manager.openPort(description))
            found.push_back(port);
    };
    manager.lostPortCallback = [&](const std::shared_ptr<IPort>& port, void*) { lost.push_back(port); };

    // The serial numbers are printed to stdout during discovery, so stdout is captured to check
    // both.
    testing::internal::CaptureStdout();
    manager.performPortDiscoveryAndCleanup();
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_NE(log.find("Serial: SERIAL-B"), std::string::npos) << log;
    EXPECT_NE(log.find("Serial: 123456789"), std::string::npos) << log;

    manager.performPortDiscoveryAndCleanup();  // nothing new, nothing lost
    EXPECT_EQ(found.size(), 2u);
    EXPECT_TRUE(lost.empty());

    // Removing hidraw1 must be reported as the very port object opened for it first, which relies
    // on hidraw1 being discovered before hidraw3.
    backend->removeDevice("/dev/hidraw1");
    manager.performPortDiscoveryAndCleanup();
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0], found[0]);
    EXPECT_EQ(manager.getOpenPortCount(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<UsbPort>(found[1])->getSerialNumber(), "SERIAL-B");

    // Plugged in again at the same place: found again as a new port.
    backend->addDevice("/dev/hidraw1", kMakerUsbVendorId, 0x001d, 0x01400000);
    manager.performPortDiscoveryAndCleanup();
    EXPECT_EQ(found.size(), 3u);
    EXPECT_EQ(manager.getOpenPortCount(), 2u);
    // Reset runs while `found` and `lost`, which the callbacks capture by reference, still exist.
    manager.reset();
}

TEST(UsbDiscovery, ThePortManagerMakesBothUsbHosts)
{
    std::unique_ptr<PortHost> hid(PortManager::createPortHost(PORT_TYPE_USB_HID));
    std::unique_ptr<PortHost> cdc(PortManager::createPortHost(PORT_TYPE_USB_CDC));
    EXPECT_NE(dynamic_cast<UsbHidHost*>(hid.get()), nullptr);
    EXPECT_NE(dynamic_cast<UsbCdcHost*>(cdc.get()), nullptr);
    EXPECT_FALSE(hid->isEventingSupported());
    EXPECT_FALSE(cdc->isEventingSupported());
}
} // namespace tests_Transport_test_usb_port_manager
