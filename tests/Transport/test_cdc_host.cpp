/*
 * Tests UsbCdcHost over FakeUsbAccess, an in-memory USB access layer whose counters show what the
 * host and its drivers opened, referenced, claimed and released. The fixture fills the driver
 * registry with the shipped matches plus a BulkDriver for 0x1234:0x5678. It then hands the fake to
 * the host while keeping a raw pointer to inspect it. Bulk reads block on a condition variable
 * until the test queues data under inLock or the timeout passes. The last test drives the listing
 * schedule with a temporary directory standing in for device nodes and an injected clock, so time
 * moves only when the test advances it.
 */
#include "support/FakeHidBackend.h"
#include "UsbTestRegistry.h"

#include "Tarvo/Vuduzudad/Port/CdcHost.h"
#include "Tarvo/Vuduzudad/Port/UsbPort.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <unistd.h>

namespace tests_Transport_test_cdc_host {
using namespace Vuduzudad;
using namespace TarvoTest;

namespace {

// USB access over in-memory devices that counts references, opens and
// interface claims, and plays the device side of bulk transfers.
class FakeUsbAccess : public UsbPortHostImpl {
public:
    // One attached device. Its vid, pid, bus and address are what the host sees when it lists.
    // bulkOut keeps each bulk write as one element, and bulkIn queues the data that bulkRead hands
    // out.
    struct Device {
        Device(uint16_t vid, uint16_t pid, uint8_t bus, uint8_t address)
            : vendorId(vid), productId(pid), bus(bus), address(address) {}
        uint16_t vendorId, productId;
        uint8_t bus, address;
        int references = 0;  // held by the fake's own "attached" list aside
        bool refuseOpen = false;
        std::map<uint8_t, std::string> strings;
        // String descriptor indices looked up in strings. A test that fills only indices 1 and 2
        // leaves the serial number missing.
        uint8_t manufacturerIndex = 1, productIndex = 2, serialIndex = 3;
        std::vector<std::vector<uint8_t>> bulkOut;
        std::deque<std::vector<uint8_t>> bulkIn;
        // configuration 0 means none was set. claimed -1 means no interface is claimed.
        int configuration = 0;
        int claimed = -1;
    };
    // An opened handle pointing back at its Device. dev() casts any handle back to this type, so
    // every handle passed in must have come from openDevice.
    struct Handle : UsbDeviceHandle {
        explicit Handle(Device* d) : device(d) {}
        Device* device;
    };

    // Devices are held by unique_ptr, so the returned pointer stays valid when later attaches grow
    // the vector.
    Device* attach(uint16_t vid, uint16_t pid, uint8_t bus, uint8_t address)
    {
        devices.push_back(std::make_unique<Device>(vid, pid, bus, address));
        return devices.back().get();
    }

    // Each listed device gains one reference that the host must drop with unrefDevice. With
    // listFails set, the listing fails and adds nothing.
    bool listDevices(std::vector<UsbListedDevice>& out) override
    {
        if (listFails)
            return false;
        for (auto& d : devices) {
            ++d->references;
            out.push_back({d.get(), d->vendorId, d->productId, d->bus, d->address});
        }
        return true;
    }
    void refDevice(void* device) override { ++static_cast<Device*>(device)->references; }
    void unrefDevice(void* device) override
    {
        auto* d = static_cast<Device*>(device);
        // An unref without a held reference fails the test and returns before the count can go
        // negative.
        ASSERT_GT(d->references, 0);
        --d->references;
    }
    int openDevice(void* device, UsbDeviceHandle*& handle) override
    {
        auto* d = static_cast<Device*>(device);
        // A refused open returns -4 and creates no handle, leaving openHandles unchanged.
        if (!d || d->refuseOpen)
            return -4;  // no device
        // openHandles is opens minus closes, so zero after a port goes means its device was
        // closed.
        ++openHandles;
        handle = new Handle(d);
        return 0;
    }
    void closeDevice(UsbDeviceHandle* handle) override
    {
        --openHandles;
        delete handle;
    }
    void* getDevice(UsbDeviceHandle* handle) override { return dev(handle); }
    int claimInterface(UsbDeviceHandle* handle, int interface) override
    {
        dev(handle)->claimed = interface;
        return 0;
    }
    int releaseInterface(UsbDeviceHandle* handle, int interface) override
    {
        // The claim is cleared only for the interface that holds it, but every release call is
        // counted.
        if (dev(handle)->claimed == interface)
            dev(handle)->claimed = -1;
        ++releases;
        return 0;
    }
    int resetDevice(UsbDeviceHandle*) override { return 0; }
    bool setConfiguration(UsbDeviceHandle* handle, int configuration) override
    {
        dev(handle)->configuration = configuration;
        return true;
    }
    bool getVendorName(UsbDeviceHandle* h, std::string& t) override { return getDeviceString(h, dev(h)->manufacturerIndex, t); }
    bool getProductName(UsbDeviceHandle* h, std::string& t) override { return getDeviceString(h, dev(h)->productIndex, t); }
    bool getSerialNumber(UsbDeviceHandle* h, std::string& t) override { return getDeviceString(h, dev(h)->serialIndex, t); }
    bool getDeviceString(UsbDeviceHandle* handle, uint8_t index, std::string& text) override
    {
        auto it = dev(handle)->strings.find(index);
        // Index 0 and unknown indices fail. The bulk test sees a missing serial string as
        // "undefined".
        if (index == 0 || it == dev(handle)->strings.end())
            return false;
        text = it->second;
        return true;
    }
    // Control transfers always fail with -1. The drivers in these tests move data over bulk
    // transfers only.
    int sendControlData(UsbDeviceHandle*, uint8_t, uint16_t, uint16_t, unsigned char*, uint16_t) override { return -1; }
    int readControlData(UsbDeviceHandle*, uint8_t, uint16_t, uint16_t, unsigned char*, uint16_t) override { return -1; }
    // Each call is stored as one element of bulkOut, so the element count shows how the driver
    // split a write.
    int bulkWrite(UsbDeviceHandle* handle, uint8_t endpoint, unsigned char* data, uint16_t length,
                  int* transferred, uint32_t) override
    {
        lastWriteEndpoint = endpoint;
        dev(handle)->bulkOut.emplace_back(data, data + length);
        if (transferred)
            *transferred = length;
        return 0;
    }
    // Takes one queued chunk per call. A chunk longer than length is cut to length and the rest is
    // dropped.
    int bulkRead(UsbDeviceHandle* handle, uint8_t endpoint, unsigned char* data, uint16_t length,
                 int* transferred, uint32_t timeoutMs) override
    {
        lastReadEndpoint = endpoint;
        std::unique_lock<std::mutex> lock(inLock);
        auto& in = dev(handle)->bulkIn;
        // The predicate is checked before waiting, so data queued under inLock before the call is
        // taken at once even without notify_all. A timeout returns success with zero bytes, which
        // the port reports as an idle read.
        inArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !in.empty(); });
        if (in.empty()) {
            if (transferred)
                *transferred = 0;
            return 0;  // time-out: no data
        }
        // The chunk is copied because pop_front destroys the queued one.
        const auto chunk = in.front();
        in.pop_front();
        const std::size_t n = std::min<std::size_t>(chunk.size(), length);
        std::copy(chunk.begin(), chunk.begin() + n, data);
        if (transferred)
            *transferred = static_cast<int>(n);
        return 0;
    }

    static Device* dev(UsbDeviceHandle* handle) { return static_cast<Handle*>(handle)->device; }

    // onDestroy runs before the members are destroyed, so it can still read the devices' final
    // counts.
    ~FakeUsbAccess() override
    {
        if (onDestroy)
            onDestroy(*this);
    }
    // Sees the access object's last state, when its last holder lets go.
    std::function<void(FakeUsbAccess&)> onDestroy;

    // Owned here. Moving an element out keeps that Device alive for descriptions that still point
    // at it.
    std::vector<std::unique_ptr<Device>> devices;
    bool listFails = false;
    int openHandles = 0;
    int releases = 0;
    // Atomic, so the test thread can read the last endpoints without taking a lock.
    std::atomic<int> lastWriteEndpoint{0}, lastReadEndpoint{0};
    // inLock guards every bulkIn queue, and inArrived wakes a bulkRead waiting on one.
    std::mutex inLock;
    std::condition_variable inArrived;
};

// A driver that keeps every bulk default of the driver base.
class BulkDriver : public UsbDriver {
public:
    using UsbDriver::UsbDriver;
    // Only the name is overridden. The bulk test shows the base defaults: 64-byte chunks, endpoint
    // 0x01 out and 0x81 in.
    std::string getDriverName() const override { return "BulkDriver"; }
};

class CdcHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // fillUsbRegistry resets the registry first, so the BulkDriver entries added below do not
        // pile up across tests.
        fillUsbRegistry();
        auto& registry = UsbDriverFactory::appInstance();
        registry.addDriver([](const UsbPortInfo* d, UsbPortHost* h) { return new BulkDriver(d, h); },
                           "BulkDriver");
        registry.addDriverMatch(usbMatch("BulkDriver", 0x1234, 0x5678));
        // access stays usable while the host owns the fake, and the lifetime test shows it can
        // live even longer.
        auto owned = std::make_unique<FakeUsbAccess>();
        access = owned.get();
        host = std::make_unique<UsbCdcHost>(std::move(owned));
    }

    // Casts each listed description to UsbPortInfo; a description of another kind would come back
    // as null.
    std::vector<std::shared_ptr<UsbPortInfo>> list()
    {
        PortInfoArray ports;
        host->getAvailablePorts(ports);
        std::vector<std::shared_ptr<UsbPortInfo>> usb;
        for (auto& p : ports)
            usb.push_back(std::dynamic_pointer_cast<UsbPortInfo>(p));
        return usb;
    }

    FakeUsbAccess* access = nullptr;
    std::unique_ptr<UsbCdcHost> host;
};

} // namespace

TEST_F(CdcHostTest, ListsSupportedDevicesWithBusAndAddressEachHoldingOneReference)
{
    auto* mouse = access->attach(0x046d, 0xc077, 1, 2);
    auto* a = access->attach(0x1234, 0x5678, 1, 5);
    auto* b = access->attach(0x1234, 0x5678, 1, 6);  // same bus, other address
    auto* c = access->attach(0x1234, 0x5678, 2, 5);  // other bus, same address
    {
        auto ports = list();
        ASSERT_EQ(ports.size(), 3u);
        EXPECT_EQ(mouse->references, 0);  // unsupported: dropped at once
        for (auto* d : {a, b, c})
            EXPECT_EQ(d->references, 1);
        EXPECT_EQ(ports[0]->getPortType(), PORT_TYPE_USB_CDC);
        EXPECT_EQ(ports[0]->getBus(), 1);
        EXPECT_EQ(ports[0]->getLocation(), 5u);
        EXPECT_EQ(ports[2]->getBus(), 2);
        // Descriptions differ by bus and address together: a and b share a bus, and a and c share
        // an address, yet neither pair compares equal.
        EXPECT_FALSE(ports[0]->compare(ports[1].get()));
        EXPECT_FALSE(ports[0]->compare(ports[2].get()));

        {
            // copyTo takes its own device reference, which the copy drops at the end of the scope:
            // 1, then 2, then 1 again.
            UsbPortInfo copy(PORT_TYPE_USB_CDC, 0, 0);
            ports[0]->copyTo(copy);
            EXPECT_EQ(a->references, 2);
            EXPECT_TRUE(copy.compare(ports[0].get()));
        }
        EXPECT_EQ(a->references, 1);
    }
    // With the listing gone, every reference taken by listDevices has been dropped.
    for (auto* d : {mouse, a, b, c})
        EXPECT_EQ(d->references, 0);

    // A failed system listing gives an empty result.
    access->listFails = true;
    EXPECT_TRUE(list().empty());
}

TEST_F(CdcHostTest, BulkDriverConfiguresClaimsAndMovesData)
{
    auto* device = access->attach(0x1234, 0x5678, 1, 5);
    device->strings = {{1, "Maker"}, {2, "Cable"}};  // no serial-number string
    {
        // createPort already opens the device; configure then sets configuration 1 and claims
        // interface 0.
        auto port = std::dynamic_pointer_cast<UsbPort>(host->createPort(list()[0].get()));
        ASSERT_TRUE(port);
        EXPECT_EQ(port->getName(), "BulkDriver");
        EXPECT_EQ(access->openHandles, 1);
        ASSERT_TRUE(port->configure());
        EXPECT_EQ(device->configuration, 1);
        EXPECT_EQ(device->claimed, 0);
        EXPECT_EQ(port->getVendorName(), "Maker");
        EXPECT_EQ(port->getProductName(), "Cable");
        EXPECT_EQ(port->getSerialNumber(), "undefined");
        EXPECT_EQ(port->getPortBus(), 1u);
        EXPECT_EQ(port->getPortBusLocation(), 5u);

        std::vector<uint8_t> data(150, 0xAB);
        unsigned written = 0;
        ASSERT_TRUE(port->write(data.data(), 150, &written));
        EXPECT_EQ(written, 150u);
        ASSERT_EQ(device->bulkOut.size(), 3u);  // 64 + 64 + 22
        EXPECT_EQ(device->bulkOut[2].size(), 22u);
        // The write went out on bulk endpoint 0x01.
        EXPECT_EQ(access->lastWriteEndpoint, 0x01);

        unsigned char buffer[1024];
        // got starts at 9 to show that an idle read sets it to 0.
        unsigned got = 9;
        EXPECT_TRUE(port->read(buffer, sizeof buffer, &got));  // idle: no data, no failure
        EXPECT_EQ(got, 0u);
        {
            std::lock_guard<std::mutex> lock(access->inLock);
            // Queued without notify: the next read's predicate check finds it.
            device->bulkIn.push_back({1, 2, 3});
        }
        EXPECT_TRUE(port->read(buffer, sizeof buffer, &got));
        EXPECT_EQ(got, 3u);
        EXPECT_EQ(access->lastReadEndpoint, 0x81);
    }
    // The driver released its interface and closed the device with the port.
    EXPECT_EQ(access->openHandles, 0);
    // Destroying the port released the claim, closed the handle and dropped its reference.
    EXPECT_EQ(device->claimed, -1);
    EXPECT_EQ(device->references, 0);
}

TEST_F(CdcHostTest, ReportDriverWorksOverBulkTransfers)
{
    auto* device = access->attach(kMakerUsbVendorId, 0x001d, 1, 7);
    // The shipped matches pick CorvaneDriver for this product id under the maker's vendor id, as
    // the name check asserts.
    auto port = std::dynamic_pointer_cast<UsbPort>(host->createPort(list()[0].get()));
    ASSERT_TRUE(port);
    EXPECT_EQ(port->getName(), "CorvaneDriver");
    const unsigned char hello[] = {9, 8, 7};
    ASSERT_TRUE(port->write(hello, 3, nullptr));
    ASSERT_EQ(device->bulkOut.size(), 1u);
    // The three payload bytes leave as one makeReport report on endpoint 0x02.
    EXPECT_EQ(device->bulkOut[0], makeReport({9, 8, 7}));
    EXPECT_EQ(access->lastWriteEndpoint, 0x02);
    {
        std::lock_guard<std::mutex> lock(access->inLock);
        // A full 64-byte incoming report. Only the two bytes after the first two come back from
        // the port, as checked below.
        std::vector<uint8_t> report(64, 0);
        report[0] = 0x3F;
        report[1] = 2;
        report[2] = 0x55;
        report[3] = 0x66;
        device->bulkIn.push_back(report);
    }
    // Wakes a bulkRead that may already be waiting. The reads are retried under eventually because
    // the data may reach the port only after that wake.
    access->inArrived.notify_all();
    std::vector<uint8_t> got;
    ASSERT_TRUE(eventually([&] {
        unsigned char buffer[64];
        unsigned n = 0;
        port->read(buffer, sizeof buffer, &n);
        got.insert(got.end(), buffer, buffer + n);
        return got.size() >= 2;
    }));
    EXPECT_EQ(got, (std::vector<uint8_t>{0x55, 0x66}));
    EXPECT_EQ(access->lastReadEndpoint, 0x82);
}

TEST_F(CdcHostTest, DescriptionsAndPortsOutliveTheirHost)
{
    // The access object lives as long as anything that may call it.
    auto owned = std::make_unique<FakeUsbAccess>();
    FakeUsbAccess* fake = owned.get();
    auto* device = fake->attach(0x1234, 0x5678, 1, 5);
    bool destroyed = false;
    // Sentinels differ from the expected values, so the checks prove the callback wrote them.
    int referencesLeft = -1, handlesLeft = -1, claimedLeft = 0;
    fake->onDestroy = [&](FakeUsbAccess& last) {
        destroyed = true;
        referencesLeft = last.devices[0]->references;
        handlesLeft = last.openHandles;
        claimedLeft = last.devices[0]->claimed;
    };
    auto cdc = std::make_unique<UsbCdcHost>(std::move(owned));
    PortInfoArray listed;
    cdc->getAvailablePorts(listed);
    ASSERT_EQ(listed.size(), 1u);
    auto port = std::dynamic_pointer_cast<UsbPort>(cdc->createPort(listed[0].get()));
    ASSERT_TRUE(port);
    // The port manager drops the host (removePortHost) while a device's
    // stack still holds the port, and a caller still holds a description.
    cdc.reset();
    EXPECT_FALSE(destroyed);
    ASSERT_TRUE(port->configure());
    const unsigned char bytes[] = {1, 2, 3};
    EXPECT_TRUE(port->write(bytes, 3, nullptr));
    EXPECT_EQ(device->bulkOut.size(), 1u);
    port.reset();
    EXPECT_FALSE(destroyed);
    // Clearing the last description destroys the fake right away. The captured values show the
    // handle, claim and all references were released before that.
    listed.clear();
    // Released through the access object, which went with its last holder.
    ASSERT_TRUE(destroyed);
    EXPECT_EQ(referencesLeft, 0);
    EXPECT_EQ(handlesLeft, 0);
    EXPECT_EQ(claimedLeft, -1);
}

TEST_F(CdcHostTest, ADeviceThatCannotBeOpenedGivesNoPort)
{
    auto* device = access->attach(0x1234, 0x5678, 1, 5);
    device->refuseOpen = true;
    // The host logs the failed driver creation to stdout, so stdout is captured to check the
    // message.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(host->createPort(list()[0].get()));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("exception when creating driver for 0x1234:0x5678"), std::string::npos) << log;
    EXPECT_EQ(access->openHandles, 0);
}

TEST_F(CdcHostTest, ListsAgainOnlyWhenADeviceNodeComesOrGoesOrTheRescanIsDue)
{
    using namespace std::chrono;
    namespace fs = std::filesystem;
    // A per-process temporary directory stands in for the directory of device nodes.
    const fs::path bus = fs::temp_directory_path() / ("cdc-host-bus-" + std::to_string(::getpid()));
    fs::remove_all(bus);
    fs::create_directories(bus);
    auto owned = std::make_unique<FakeUsbAccess>();
    FakeUsbAccess& usb = *owned;
    // Devices unplugged below stay alive here for the descriptions that
    // still name them.
    std::vector<std::unique_ptr<FakeUsbAccess::Device>> unplugged;
    UsbCdcHost watched(std::move(owned), {bus.string()});
    ASSERT_TRUE(watched.schedule().isWatching());
    // The injected clock starts at one hour and moves only when the test adds to now.
    steady_clock::time_point now{hours(1)};
    watched.schedule().setClock([&] { return now; });
    const auto listed = [&] {
        PortInfoArray ports;
        watched.getAvailablePorts(ports);
        std::vector<uint32_t> addresses;
        for (const auto& port : ports)
            addresses.push_back(std::dynamic_pointer_cast<UsbPortInfo>(port)->getLocation());
        return addresses;
    };
    // As the kernel does it: the device first, then its node.
    const auto plug = [&](uint8_t address) {
        auto* device = usb.attach(0x1234, 0x5678, 1, address);
        // Creating the file is a node appearing in the watched directory.
        std::ofstream(bus / std::to_string(address)).put('\0');
        return device;
    };
    const auto settle = [&] { now += DeviceListSchedule::kSettleTime; };

    auto* first = plug(5);
    EXPECT_EQ(listed(), std::vector<uint32_t>{5});
    settle();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(listed(), std::vector<uint32_t>{5});
    EXPECT_EQ(watched.systemListings(), 1u) << "nothing came or went after the first look";
    EXPECT_EQ(first->references, 1) << "the kept listing holds one reference, each copy its own";

    // Discovery may sleep until the rescan, or until a node comes or goes.
    std::vector<pollfd> sources;
    // The last listing ran one settle time ago, so the rescan is due in kRescanInterval minus
    // kSettleTime. The single source watches the directory.
    EXPECT_EQ(watched.wakeSources(sources), DeviceListSchedule::kRescanInterval - DeviceListSchedule::kSettleTime);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(::poll(sources.data(), sources.size(), 0), 0);

    // Plugged in: listed at the next look, and at every look while the
    // system's libraries catch up.
    auto* second = plug(6);
    // The new node makes the watched source readable.
    EXPECT_EQ(::poll(sources.data(), sources.size(), 0), 1);
    EXPECT_EQ(listed(), (std::vector<uint32_t>{5, 6}));
    sources.clear();
    EXPECT_EQ(watched.wakeSources(sources), milliseconds::zero()) << "settling: every cycle";
    // One second before the settle time ends, the host still lists (the third listing). At the
    // settle time it stops and serves the kept listing.
    now += DeviceListSchedule::kSettleTime - seconds(1);
    EXPECT_EQ(listed(), (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(watched.systemListings(), 3u);
    now += seconds(1);
    EXPECT_EQ(listed(), (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(watched.systemListings(), 3u);

    // A device whose node event was missed is found by the rescan, due a
    // rescan interval after the last listing (one second ago).
    usb.attach(0x1234, 0x5678, 2, 7);
    // The last listing was one second ago, so this is one second short of the rescan and the old
    // listing is kept. The next second makes the rescan due, and it finds address 7.
    now += DeviceListSchedule::kRescanInterval - seconds(2);
    EXPECT_EQ(listed(), (std::vector<uint32_t>{5, 6}));
    now += seconds(1);
    EXPECT_EQ(listed(), (std::vector<uint32_t>{5, 6, 7}));
    EXPECT_EQ(watched.systemListings(), 4u);

    // Unplugged: gone at the next look, its reference released.
    unplugged.push_back(std::move(usb.devices[1]));
    usb.devices.erase(usb.devices.begin() + 1);
    fs::remove(bus / "6");
    EXPECT_EQ(listed(), (std::vector<uint32_t>{5, 7}));
    // Replacing the listing dropped the unplugged device's reference.
    EXPECT_EQ(second->references, 0);
    settle();
    EXPECT_EQ(listed(), (std::vector<uint32_t>{5, 7}));
    EXPECT_EQ(watched.systemListings(), 5u);

    // A listing that failed is tried again at the next look.
    usb.listFails = true;
    fs::remove(bus / "5");
    EXPECT_TRUE(listed().empty());
    settle();
    usb.listFails = false;
    EXPECT_EQ(listed(), (std::vector<uint32_t>{5, 7}));
    EXPECT_EQ(watched.systemListings(), 7u);
    // Removes the temporary directory that stood in for the device nodes.
    fs::remove_all(bus);
}
} // namespace tests_Transport_test_cdc_host
