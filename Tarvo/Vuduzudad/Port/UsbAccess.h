#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct libusb_context;

namespace Vuduzudad {

// Time-outs of the USB driver base, in milliseconds. Control transfers use the
// write time-out: a device that never completes one must not hang the caller.
constexpr uint32_t kUsbReadTimeoutMs = 100;
constexpr uint32_t kUsbWriteTimeoutMs = 1000;
constexpr uint32_t kUsbControlTimeoutMs = kUsbWriteTimeoutMs;

// Longest string descriptor text, in bytes.
constexpr std::size_t kMaxUsbStringLength = 255;

// An open device, as produced by openDevice of a USB host or access object.
class UsbDeviceHandle {
public:
    virtual ~UsbDeviceHandle() = default;
};

// One attached USB device as the access object lists it. `device` is an opaque
// reference of the USB library; the listing takes one reference per entry,
// which the caller must pass on or drop with unrefDevice.
struct UsbListedDevice {
    void* device = nullptr;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t bus = 0;
    uint8_t address = 0;
};

// The general USB access that the CDC host forwards to: listing with bus and
// address, reference-counted devices, open and close, configuration, interface
// claim and release, strings, vendor control transfers and bulk transfers.
// Every operation may block for at most the time-out it is given (or
// kUsbControlTimeoutMs for control transfers). Results follow the USB
// library: 0 or a count for success, negative for failure.
class UsbPortHostImpl {
public:
    virtual ~UsbPortHostImpl() = default;

    // Every attached device, each entry holding one reference. False when the
    // list could not be read.
    virtual bool listDevices(std::vector<UsbListedDevice>& devices) = 0;
    virtual void refDevice(void* device) = 0;
    virtual void unrefDevice(void* device) = 0;

    virtual int openDevice(void* device, UsbDeviceHandle*& handle) = 0;
    virtual void closeDevice(UsbDeviceHandle* handle) = 0;
    virtual void* getDevice(UsbDeviceHandle* handle) = 0;
    virtual int claimInterface(UsbDeviceHandle* handle, int interface) = 0;
    virtual int releaseInterface(UsbDeviceHandle* handle, int interface) = 0;
    virtual int resetDevice(UsbDeviceHandle* handle) = 0;
    virtual bool setConfiguration(UsbDeviceHandle* handle, int configuration) = 0;
    virtual bool getVendorName(UsbDeviceHandle* handle, std::string& text) = 0;
    virtual bool getProductName(UsbDeviceHandle* handle, std::string& text) = 0;
    virtual bool getSerialNumber(UsbDeviceHandle* handle, std::string& text) = 0;
    virtual bool getDeviceString(UsbDeviceHandle* handle, uint8_t index, std::string& text) = 0;
    virtual int sendControlData(UsbDeviceHandle* handle, uint8_t request, uint16_t value,
                                uint16_t index, unsigned char* data, uint16_t length) = 0;
    virtual int readControlData(UsbDeviceHandle* handle, uint8_t request, uint16_t value,
                                uint16_t index, unsigned char* data, uint16_t length) = 0;
    // Bulk transfers; `transferred` holds what moved, also on failure. A
    // read that ends by its time-out found an idle device and is not a
    // failure: the result is 0 (bulkReadResult). A write that ends by its
    // time-out is one: the device did not take the bytes, and the library's
    // time-out result is returned.
    virtual int bulkWrite(UsbDeviceHandle* handle, uint8_t endpoint, unsigned char* data,
                          uint16_t length, int* transferred, uint32_t timeoutMs) = 0;
    virtual int bulkRead(UsbDeviceHandle* handle, uint8_t endpoint, unsigned char* data,
                         uint16_t length, int* transferred, uint32_t timeoutMs) = 0;
};

// The result bulkRead gives for the USB library's result of a bulk read:
// 0 for the library's time-out (nothing arrived), the library's result for
// everything else.
int bulkReadResult(int libraryResult);

// UsbPortHostImpl over libusb-1.0, with a library context of its own.
class LibusbAccess : public UsbPortHostImpl {
public:
    LibusbAccess();
    ~LibusbAccess() override;
    LibusbAccess(const LibusbAccess&) = delete;
    LibusbAccess& operator=(const LibusbAccess&) = delete;

    bool listDevices(std::vector<UsbListedDevice>& devices) override;
    void refDevice(void* device) override;
    void unrefDevice(void* device) override;

    int openDevice(void* device, UsbDeviceHandle*& handle) override;
    void closeDevice(UsbDeviceHandle* handle) override;
    void* getDevice(UsbDeviceHandle* handle) override;
    int claimInterface(UsbDeviceHandle* handle, int interface) override;
    int releaseInterface(UsbDeviceHandle* handle, int interface) override;
    int resetDevice(UsbDeviceHandle* handle) override;
    bool setConfiguration(UsbDeviceHandle* handle, int configuration) override;
    bool getVendorName(UsbDeviceHandle* handle, std::string& text) override;
    bool getProductName(UsbDeviceHandle* handle, std::string& text) override;
    bool getSerialNumber(UsbDeviceHandle* handle, std::string& text) override;
    bool getDeviceString(UsbDeviceHandle* handle, uint8_t index, std::string& text) override;
    int sendControlData(UsbDeviceHandle* handle, uint8_t request, uint16_t value, uint16_t index,
                        unsigned char* data, uint16_t length) override;
    int readControlData(UsbDeviceHandle* handle, uint8_t request, uint16_t value, uint16_t index,
                        unsigned char* data, uint16_t length) override;
    int bulkWrite(UsbDeviceHandle* handle, uint8_t endpoint, unsigned char* data, uint16_t length,
                  int* transferred, uint32_t timeoutMs) override;
    int bulkRead(UsbDeviceHandle* handle, uint8_t endpoint, unsigned char* data, uint16_t length,
                 int* transferred, uint32_t timeoutMs) override;

private:
    enum class StringKind { Manufacturer, Product, SerialNumber };
    bool getNamedString(UsbDeviceHandle* handle, StringKind kind, std::string& text);

    libusb_context* m_context = nullptr;
};

} // namespace Vuduzudad
