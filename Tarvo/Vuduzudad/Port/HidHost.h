#pragma once

#include "Tarvo/Vuduzudad/Port/DeviceListSchedule.h"
#include "Tarvo/Vuduzudad/Port/HidBackend.h"
#include "Tarvo/Vuduzudad/Port/UsbPortHost.h"

#include <memory>
#include <string>
#include <vector>

namespace Vuduzudad {

// The description of a HID port. Besides the USB fields it keeps the path the
// backend listed, so that the port opens exactly this device: two identical
// watches are two devices, not one opened twice. The path takes no part in
// compare (the location already tells the devices apart).
class HidPortInfo : public UsbPortInfo {
public:
    HidPortInfo(uint16_t vendorId, uint16_t productId, uint32_t location, std::string path);

    // Copies the path too when the target is a HidPortInfo.
    void copyTo(PortInfo& target) const override;

    std::string path;
};

// The port host of USB HID devices (port type 3): lists the attached HID
// devices that the USB driver registry supports and gives the report drivers
// report input and output. The HID library sits behind HidBackend.
//
// The backend enumerates when a device node came or went in the watched
// directories (see DeviceListSchedule); between those the last enumeration
// is listed again. With no directory watched it enumerates at every listing.
class UsbHidHost : public UsbPortHost {
public:
    explicit UsbHidHost(std::shared_ptr<HidBackend> backend,
                        const std::vector<std::string>& watchedDirectories = {});
    ~UsbHidHost() override;

    // A host over the system's HID devices, following the device nodes in
    // "/dev".
    static UsbHidHost* create();

    // Attached devices are listed by vendor, product and location; a device
    // with several HID interfaces (one entry each) is listed once, with the
    // path of its first interface.
    void getAvailablePorts(PortInfoArray& ports) override;
    // The schedule's watch of the device nodes and its rescan.
    std::chrono::milliseconds wakeSources(std::vector<pollfd>& sources) override
    {
        return m_schedule.wakeSources(sources);
    }

    int openDevice(void* deviceReference, UsbDeviceHandle*& handle,
                   const UsbPortInfo* description) override;
    void closeDevice(UsbDeviceHandle* handle) override;
    void* getDevice(UsbDeviceHandle*) override { return nullptr; }
    int claimInterface(UsbDeviceHandle*, int) override { return 0; }
    int releaseInterface(UsbDeviceHandle*, int) override { return 0; }
    int resetDevice(UsbDeviceHandle*) override { return 0; }
    bool setConfiguration(UsbDeviceHandle*, int) override { return true; }
    bool getVendorName(UsbDeviceHandle* handle, std::string& text) override;
    bool getProductName(UsbDeviceHandle* handle, std::string& text) override;
    bool getSerialNumber(UsbDeviceHandle* handle, std::string& text) override;
    int sendControlData(UsbDeviceHandle*, uint8_t, uint16_t, uint16_t, unsigned char*,
                        uint16_t) override { return -1; }
    int readControlData(UsbDeviceHandle*, uint8_t, uint16_t, uint16_t, unsigned char*,
                        uint16_t) override { return -1; }
    // One output report of `length` bytes; the endpoint is not used.
    int write(UsbDeviceHandle* handle, uint8_t endpoint, unsigned char* data, uint16_t length,
              int* transferred, uint32_t timeoutMs) override;
    // One input report of at most `length` bytes, waiting at most timeoutMs
    // for it: 0 when none arrived. The endpoint is not used.
    int read(UsbDeviceHandle* handle, uint8_t endpoint, unsigned char* buffer, uint16_t length,
             int* transferred, uint32_t timeoutMs) override;

    DeviceListSchedule& schedule() { return m_schedule; }
    // Times the backend enumerated for a listing.
    unsigned systemListings() const { return m_schedule.listings(); }

private:
    std::shared_ptr<HidBackend> m_backend;
    DeviceListSchedule m_schedule;
    std::vector<HidDeviceEntry> m_entries;
};

// A wide string as UTF-8 of at most maxBytes bytes, cut at a character
// boundary; characters that are not valid code points become '?'.
std::string wideToUtf8(const std::wstring& text, std::size_t maxBytes);

} // namespace Vuduzudad
