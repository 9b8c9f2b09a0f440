#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vuduzudad {

// One HID interface as the backend lists it. Linux lists one entry per HID
// interface of a USB device; entries of one device share vendor id, product
// id and location.
struct HidDeviceEntry {
    std::string path;        // what open() takes; unique per interface
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    int interfaceNumber = -1; // -1 when the backend does not know it
    uint32_t location = 0;   // where the device is attached (see SysfsUsbLocation.h)
};

// An opened HID device. The report drivers call read() on their reader thread
// while write() runs on the sending thread, so an implementation must allow
// one read and one write to run at the same time. Nothing else is called
// concurrently on one device.
class HidDevice {
public:
    virtual ~HidDevice() = default;

    // Sends one output report; data[0] is the report id. Returns the number of
    // bytes written, or -1 on failure.
    virtual int write(const uint8_t* data, std::size_t length) = 0;

    // Reads one input report into data (at most length bytes), waiting at most
    // timeoutMs milliseconds (0: do not wait). Returns the byte count, 0 when
    // no report arrived in time, -1 when the device failed or is gone.
    virtual int read(uint8_t* data, std::size_t length, int timeoutMs) = 0;

    // The device's string descriptors; false when they cannot be read.
    virtual bool getManufacturer(std::wstring& text) = 0;
    virtual bool getProduct(std::wstring& text) = 0;
    virtual bool getSerialNumber(std::wstring& text) = 0;
};

// Lists and opens HID devices. Implementations: HidapiBackend (the system's
// HID devices through hidapi) and, in the tests, an in-memory device.
class HidBackend {
public:
    virtual ~HidBackend() = default;

    // Every attached HID interface, of every vendor, in a stable order.
    virtual std::vector<HidDeviceEntry> enumerate() = 0;

    // Opens the interface at `path`; null when it cannot be opened.
    virtual std::unique_ptr<HidDevice> open(const std::string& path) = 0;
};

} // namespace Vuduzudad
