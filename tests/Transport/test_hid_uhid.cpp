// The real hidapi backend against a virtual HID device made through /dev/uhid.
// Runs only where that node is writable (usually as root on a machine with
// the uhid module); elsewhere the test is skipped.
#include "support/FakeHidBackend.h"
#include "UsbTestRegistry.h"

#include "Tarvo/Vuduzudad/Port/HidHost.h"
#include "Tarvo/Vuduzudad/Port/HidapiBackend.h"
#include "Tarvo/Vuduzudad/Port/UsbPort.h"

#include <gtest/gtest.h>

#include <linux/uhid.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace tests_Transport_test_hid_uhid {
using namespace Vuduzudad;
using namespace TarvoTest;

namespace {

// Vendor-defined reports with id 0x3F and 63 bytes after the id, both ways.
const uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x3F, 0x15, 0x00, 0x26, 0xFF, 0x00,
    0x75, 0x08, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0,
};
// The dive computer's application product id, served by "GenericHID".
constexpr uint16_t kVirtualProductId = 0x0030;

// Owns a /dev/uhid descriptor that stands for a virtual HID device. create() must succeed before
// sendInput or nextOutput. If the node could not be opened, m_fd stays negative, create() returns
// false, and the destructor does nothing.
class VirtualHidDevice {
public:
    VirtualHidDevice() : m_fd(::open("/dev/uhid", O_RDWR | O_CLOEXEC)) {}
    ~VirtualHidDevice()
    {
        // The device is destroyed before the descriptor is closed, and only if the open worked.
        if (m_fd >= 0) {
            uhid_event event{};
            event.type = UHID_DESTROY;
            (void)::write(m_fd, &event, sizeof event);
            ::close(m_fd);
        }
    }
    bool create()
    {
        uhid_event event{};
        event.type = UHID_CREATE2;
        // This name is what the host reads back as the product name in configure.
        std::strcpy(reinterpret_cast<char*>(event.u.create2.name), "Tarvo test device");
        event.u.create2.rd_size = sizeof kReportDescriptor;
        event.u.create2.bus = 0x05;  // virtual devices are listed by hidapi as Bluetooth
        event.u.create2.vendor = kMakerUsbVendorId;
        event.u.create2.product = kVirtualProductId;
        std::memcpy(event.u.create2.rd_data, kReportDescriptor, sizeof kReportDescriptor);
        // Creation counts only if the whole event was written.
        return m_fd >= 0 && ::write(m_fd, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
    }
    void sendInput(const Report& report)
    {
        uhid_event event{};
        event.type = UHID_INPUT2;
        // The report size is narrowed to 16 bits to fit the event field.
        event.u.input2.size = static_cast<uint16_t>(report.size());
        std::memcpy(event.u.input2.data, report.data(), report.size());
        ASSERT_EQ(::write(m_fd, &event, sizeof event), static_cast<ssize_t>(sizeof event));
    }
    // The next output report the host sent, or empty after about 2 s.
    Report nextOutput()
    {
        // 100 polls of 20 ms give the roughly two seconds. Events other than output are skipped,
        // and a failed read ends the wait early.
        for (int i = 0; i < 100; ++i) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            uhid_event event{};
            if (::read(m_fd, &event, sizeof event) <= 0)
                break;
            if (event.type == UHID_OUTPUT)
                return Report(event.u.output.data, event.u.output.data + event.u.output.size);
        }
        return {};
    }

private:
    int m_fd;
};

} // namespace

TEST(HidOverUhid, ReportsTravelThroughHidapi)
{
    // Skips the test where the uhid node is not writable.
    if (::access("/dev/uhid", W_OK) != 0)
        GTEST_SKIP() << "/dev/uhid is not writable here";
    fillUsbRegistry();
    VirtualHidDevice device;
    ASSERT_TRUE(device.create());

    UsbHidHost host(std::make_shared<HidapiBackend>());
    std::shared_ptr<PortInfo> found;
    // hidapi may take a while to see the new device, so listing repeats for up to 3000 ms until an
    // entry with the virtual product id appears.
    ASSERT_TRUE(eventually([&] {
        PortInfoArray ports;
        host.getAvailablePorts(ports);
        for (auto& p : ports)
            if (auto usb = std::dynamic_pointer_cast<UsbPortInfo>(p); usb && usb->getProductId() == kVirtualProductId)
                found = p;
        return found != nullptr;
    }, 3000));
    auto port = std::dynamic_pointer_cast<UsbPort>(host.createPort(found.get()));
    ASSERT_TRUE(port);
    ASSERT_TRUE(port->configure());
    EXPECT_EQ(port->getProductName(), "Tarvo test device");

    const unsigned char request[] = {0x10, 0x20, 0x30};
    ASSERT_TRUE(port->write(request, 3, nullptr));
    const Report sent = device.nextOutput();
    // At least the id, the length byte and the three data bytes.
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(sent[0], 0x3F);
    // The length byte says three data bytes follow.
    EXPECT_EQ(sent[1], 3);
    EXPECT_EQ(sent[2], 0x10);

    device.sendInput(makeReport({0xA1, 0xB2}));
    std::vector<uint8_t> got;
    // The input travels from uhid through hidapi to the reader and its queue, so reads repeat
    // until both bytes have come.
    ASSERT_TRUE(eventually([&] {
        unsigned char buffer[64];
        unsigned n = 0;
        port->read(buffer, sizeof buffer, &n);
        got.insert(got.end(), buffer, buffer + n);
        return got.size() >= 2;
    }));
    EXPECT_EQ(got, (std::vector<uint8_t>{0xA1, 0xB2}));
}
} // namespace tests_Transport_test_hid_uhid
