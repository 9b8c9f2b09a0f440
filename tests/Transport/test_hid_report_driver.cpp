/*
 * Tests HidReportDriver through the real UsbHidHost and UsbPort over an in-memory FakeHidDevice.
 * Writes are cut into 64-byte reports: id 0x3F, a length byte, at most 62 data bytes and zero
 * padding. A reader fills a bounded queue with the data bytes of input reports, and port reads
 * drain that queue. The tests also cover how read and write failures surface, how each driver
 * handles a receive reset, and that a full queue loses nothing. open() must run first in each test
 * because it adds the device, creates the port and fetches the driver from it. The reader runs
 * alongside the test, so checks on queued data wait with eventually instead of reading once.
 */
#include "support/FakeHidBackend.h"
#include "UsbTestRegistry.h"

#include "Tarvo/Vuduzudad/Port/HidHost.h"
#include "Tarvo/Vuduzudad/Port/HidReportDriver.h"
#include "Tarvo/Vuduzudad/Port/UsbPort.h"

#include <gtest/gtest.h>

#include <numeric>

namespace tests_Transport_test_hid_report_driver {
using namespace Vuduzudad;
using namespace TarvoTest;

namespace {

// Makes consecutive values starting at first, wrapping past 255; bytes(3, 7) is {7, 8, 9}.
std::vector<uint8_t> bytes(std::size_t count, uint8_t first = 1)
{
    std::vector<uint8_t> data(count);
    std::iota(data.begin(), data.end(), first);
    return data;
}

// A report driver on an in-memory HID device, reached through the real HID
// host and USB port.
class ReportDriverTest : public ::testing::Test {
protected:
    void SetUp() override { fillUsbRegistry(); }

    // The default product 0x001d is served by CorvaneDriver, and 0x0031 by GenericHID.
    void open(uint16_t productId = 0x001d, const std::string& path = "/dev/hidraw0")
    {
        device = backend->addDevice(path, kMakerUsbVendorId, productId, 0x01400000);
        HidPortInfo info(kMakerUsbVendorId, productId, 0x01400000, path);
        port = std::dynamic_pointer_cast<UsbPort>(host.createPort(&info));
        ASSERT_TRUE(port);
        driver = dynamic_cast<HidReportDriver*>(port->driver());
        ASSERT_NE(driver, nullptr);
    }

    // Reads until `count` bytes came or a read yields nothing for long.
    std::vector<uint8_t> readAll(std::size_t count)
    {
        std::vector<uint8_t> out;
        // Each try may read nothing, so the tries repeat until enough bytes have come or
        // eventually gives up, which leaves fewer bytes.
        eventually([&] {
            unsigned char buffer[1024];
            unsigned got = 0;
            EXPECT_TRUE(port->read(buffer, sizeof buffer, &got));
            out.insert(out.end(), buffer, buffer + got);
            return out.size() >= count;
        });
        return out;
    }

    std::shared_ptr<FakeHidBackend> backend = std::make_shared<FakeHidBackend>();
    UsbHidHost host{backend};
    std::shared_ptr<FakeHidDevice> device;
    std::shared_ptr<UsbPort> port;
    HidReportDriver* driver = nullptr;
};

} // namespace

TEST_F(ReportDriverTest, CutsDataIntoReportsOfAtMost62Bytes)
{
    open();
    struct Case { std::size_t length; std::vector<uint8_t> lengthBytes; };
    // Data is carried 62 bytes per report. Length 0 sends no report, 63 sends 62 + 1, and 130
    // sends 62 + 62 + 6.
    const Case cases[] = {
        {0, {}}, {1, {1}}, {62, {62}}, {63, {62, 1}}, {64, {62, 2}}, {130, {62, 62, 6}},
    };
    std::size_t reportsBefore = 0;
    for (const auto& c : cases) {
        const auto data = bytes(c.length);
        // Preset so the test sees that write actually sets the count.
        unsigned written = 999;
        ASSERT_TRUE(port->write(data.data(), static_cast<unsigned>(data.size()), &written));
        EXPECT_EQ(written, c.length);

        const auto all = device->outputReports();
        ASSERT_EQ(all.size() - reportsBefore, c.lengthBytes.size()) << c.length;
        std::vector<uint8_t> carried;
        for (std::size_t i = 0; i < c.lengthBytes.size(); ++i) {
            const Report& report = all[reportsBefore + i];
            ASSERT_EQ(report.size(), 64u);
            EXPECT_EQ(report[0], 0x3F);
            EXPECT_EQ(report[1], c.lengthBytes[i]);
            const std::size_t n = report[1];
            carried.insert(carried.end(), report.begin() + 2, report.begin() + 2 + n);
            // Every byte after the data is zero.
            for (std::size_t k = 2 + n; k < 64; ++k)
                EXPECT_EQ(report[k], 0) << "padding of report " << i << " of " << c.length;
        }
        EXPECT_EQ(carried, data);
        reportsBefore = all.size();
    }
}

TEST_F(ReportDriverTest, QueuesOnlyTheDataBytesThatReportsCarry)
{
    open();
    struct Case { const char* what; Report report; std::vector<uint8_t> queued; };
    const auto full = bytes(62, 100);
    // The second argument is the length byte written into the report, whatever the data size.
    Report shortReport = makeReport(bytes(8, 50), 30);
    shortReport.resize(10);  // says 30 bytes, carries 8
    // A length byte above 62 is clamped to 62. A report shorter than its length byte gives only
    // the bytes it carries. A report without a length byte gives nothing.
    const Case cases[] = {
        {"ordinary", makeReport(bytes(5, 7)), bytes(5, 7)},
        {"empty", makeReport({}), {}},
        {"full", makeReport(full), full},
        {"length byte above 62", makeReport(full, 200), full},
        {"shorter than it says", shortReport, bytes(8, 50)},
        {"no length byte", Report{0x3F}, {}},
    };
    for (const auto& c : cases) {
        device->pushInputReport(c.report);
        // A marker report behind it shows that the reader has passed it.
        device->pushInputReport(makeReport({0xEE}));
        auto expected = c.queued;
        expected.push_back(0xEE);
        EXPECT_EQ(readAll(expected.size()), expected) << c.what;
    }
}

TEST_F(ReportDriverTest, ReadJoinsReportsAndHandsOutPartsInOrder)
{
    open();
    device->pushInputReport(makeReport(bytes(12, 1)));
    device->pushInputReport(makeReport(bytes(8, 13)));
    // Both reports are queued as one stream of 12 + 8 = 20 bytes.
    ASSERT_TRUE(eventually([&] { return driver->queuedBytes() == 20; }));

    unsigned char buffer[1024];
    unsigned got = 0;
    ASSERT_TRUE(port->read(buffer, 5, &got));
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + got), bytes(5, 1));
    // A 5-byte read leaves the remaining 15 queued, in order.
    EXPECT_EQ(driver->queuedBytes(), 15u);
    ASSERT_TRUE(port->read(buffer, sizeof buffer, &got));
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + got), bytes(15, 6));
    // Nothing left: true with no bytes after the short wait.
    got = 77;
    EXPECT_TRUE(port->read(buffer, sizeof buffer, &got));
    EXPECT_EQ(got, 0u);
}

// After the device read fails, exactly one port read returns false and leaves got alone. Later
// reads return true with no bytes.
TEST_F(ReportDriverTest, FailedDeviceReadIsReportedOnce)
{
    open();
    device->failReads();
    unsigned char buffer[64];
    unsigned got = 42;
    ASSERT_TRUE(eventually([&] {
        got = 42;
        return !port->read(buffer, sizeof buffer, &got);
    }));
    EXPECT_EQ(got, 42u);  // untouched by the failing read
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(port->read(buffer, sizeof buffer, &got));
        EXPECT_EQ(got, 0u);
    }
}

TEST_F(ReportDriverTest, AfterAFailedWriteNothingMoreIsRead)
{
    open();
    device->failWrites = true;
    const auto data = bytes(100);
    unsigned written = 999;
    // The first report already fails, so no complete report went out and the count is zero.
    EXPECT_FALSE(port->write(data.data(), 100, &written));
    EXPECT_EQ(written, 0u);

    device->pushInputReport(makeReport(bytes(4)));
    unsigned char buffer[64];
    for (int i = 0; i < 20; ++i) {  // about 200 ms of polling
        unsigned got = 0;
        ASSERT_TRUE(port->read(buffer, sizeof buffer, &got));
        ASSERT_EQ(got, 0u);
    }
    // The reader has stopped asking the device (a read already under way when
    // the write failed may have taken the report, but dropped it).
    const int readsSoFar = device->readCalls;
    for (int i = 0; i < 5; ++i) {
        unsigned got = 0;
        ASSERT_TRUE(port->read(buffer, sizeof buffer, &got));
        ASSERT_EQ(got, 0u);
    }
    EXPECT_EQ(device->readCalls, readsSoFar);
}

TEST_F(ReportDriverTest, WriteCountsOnlyCompleteReportsWhenTheDeviceFails)
{
    open();
    // The device takes the first report and fails on the second.
    device->setResponder([this](const Report&) { device->failWrites = true; });
    const auto data = bytes(100);
    unsigned written = 0;
    EXPECT_FALSE(port->write(data.data(), 100, &written));
    EXPECT_EQ(written, 62u);
}

TEST_F(ReportDriverTest, FlushDropsQueuedBytesOnlyForCorvaneDriver)
{
    struct Case { uint16_t productId; const char* name; std::size_t leftAfterFlush; };
    const Case cases[] = {{0x001d, "CorvaneDriver", 0}, {0x0031, "GenericHID", 9}};
    for (const auto& c : cases) {
        // Each case adds a new device, so each needs its own path.
        open(c.productId, std::string("/dev/hidraw-") + c.name);
        EXPECT_EQ(port->getName(), c.name);
        device->pushInputReport(makeReport(bytes(9)));
        ASSERT_TRUE(eventually([&] { return driver->queuedBytes() == 9; }));
        // Only CorvaneDriver drops the queued bytes here; GenericHID keeps all 9.
        port->resetReceive();
        EXPECT_EQ(driver->queuedBytes(), c.leftAfterFlush) << c.name;
        port.reset();
    }
}

TEST_F(ReportDriverTest, QueueIsBoundedAndLosesNothing)
{
    open();
    // This is 50 reports more than the queue can hold. Every report's bytes equal its index mod
    // 256, so the first byte of each 62-byte block shows its order.
    const std::size_t reports = HidReportDriver::kMaxQueuedBytes / 62 + 50;
    for (std::size_t i = 0; i < reports; ++i) {
        std::vector<uint8_t> data(62, static_cast<uint8_t>(i));
        device->pushInputReport(makeReport(data));
    }
    // The reader fills the queue up to its bound and then leaves reports with
    // the device.
    ASSERT_TRUE(eventually([&] {
        // The queue is full once one more report's data would pass the bound.
        return driver->queuedBytes() + HidReportDriver::kMaxReportData > HidReportDriver::kMaxQueuedBytes;
    }));
    EXPECT_LE(driver->queuedBytes(), HidReportDriver::kMaxQueuedBytes);
    // The reports that did not fit are still waiting in the device.
    EXPECT_GT(device->pendingInputReports(), 0u);

    // Draining the queue lets the reader take the rest, so every report arrives once and in order.
    const auto all = readAll(reports * 62);
    ASSERT_EQ(all.size(), reports * 62);
    for (std::size_t i = 0; i < reports; ++i)
        ASSERT_EQ(all[i * 62], static_cast<uint8_t>(i)) << "report " << i;
}
} // namespace tests_Transport_test_hid_report_driver
