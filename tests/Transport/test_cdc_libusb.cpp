#include "Tarvo/Vuduzudad/Port/UsbAccess.h"

#include <gtest/gtest.h>

#include <libusb-1.0/libusb.h>

namespace tests_Transport_test_cdc_libusb {
using namespace Vuduzudad;

// Runs on any machine: with or without USB devices (or without a USB bus at
// all) the listing must not crash, and every entry it hands out carries a
// reference that can be dropped.
TEST(LibusbAccess, ListsAttachedDevicesWithBusAndAddress)
{
    LibusbAccess access;
    std::vector<UsbListedDevice> devices;
    if (!access.listDevices(devices)) {
        EXPECT_TRUE(devices.empty());
        GTEST_SKIP() << "no USB access on this machine";
    }
    for (const auto& device : devices) {
        EXPECT_NE(device.device, nullptr);
        EXPECT_NE(device.bus, 0);
        // A copy of a description takes its own reference and drops it.
        access.refDevice(device.device);
        access.unrefDevice(device.device);
        access.unrefDevice(device.device);
    }
}

TEST(LibusbAccess, BulkReadTimeOutIsAnIdleDeviceAndEveryOtherErrorStays)
{
    struct Row { int library; int read; };
    const Row rows[] = {
        {0, 0},
        {LIBUSB_ERROR_TIMEOUT, 0},
        {LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE},
        {LIBUSB_ERROR_IO, LIBUSB_ERROR_IO},
        {LIBUSB_ERROR_PIPE, LIBUSB_ERROR_PIPE},
        {LIBUSB_ERROR_OVERFLOW, LIBUSB_ERROR_OVERFLOW},
    };
    for (const auto& row : rows)
        EXPECT_EQ(bulkReadResult(row.library), row.read) << row.library;
}
} // namespace tests_Transport_test_cdc_libusb
