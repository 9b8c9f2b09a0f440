#pragma once

#include "Tarvo/Vuduzudad/Port/DeviceListSchedule.h"
#include "Tarvo/Vuduzudad/Port/UsbAccess.h"
#include "Tarvo/Vuduzudad/Port/UsbPortHost.h"

#include <memory>
#include <string>
#include <vector>

namespace Vuduzudad {

// The port host of USB CDC devices (port type 2): lists, through a general USB
// access object, every attached device that the USB driver registry supports,
// and forwards the drivers' device operations to that object.
//
// Each description holds one reference to its USB device and drops it when
// destroyed; every copy takes its own. Descriptions and drivers share the
// access object with the host, and drivers are opened through a forwarding
// host that they hold, so a description or port may outlive the host (a
// host removed while a device's stack still holds its port).
//
// The access object lists the devices when a device node came or went in the
// watched directories (see DeviceListSchedule); between those the host keeps
// the descriptions of the last listing (each with its reference) and hands
// out copies. With no directory watched it lists at every listing and keeps
// nothing.
class UsbCdcHost : public UsbPortHost {
public:
    // Over libusb, following the device nodes under "/dev/bus/usb".
    UsbCdcHost();
    explicit UsbCdcHost(std::unique_ptr<UsbPortHostImpl> access,
                        const std::vector<std::string>& watchedDirectories = {});
    ~UsbCdcHost() override;

    void getAvailablePorts(PortInfoArray& ports) override;
    // The schedule's watch of the device nodes and its rescan.
    std::chrono::milliseconds wakeSources(std::vector<pollfd>& sources) override
    {
        return m_schedule.wakeSources(sources);
    }
    std::shared_ptr<IPort> createPort(const PortInfo* description) override;

    int openDevice(void* deviceReference, UsbDeviceHandle*& handle,
                   const UsbPortInfo* description) override;
    void closeDevice(UsbDeviceHandle* handle) override;
    void* getDevice(UsbDeviceHandle* handle) override;
    int claimInterface(UsbDeviceHandle* handle, int interface) override;
    int releaseInterface(UsbDeviceHandle* handle, int interface) override;
    int resetDevice(UsbDeviceHandle* handle) override;
    bool setConfiguration(UsbDeviceHandle* handle, int configuration) override;
    bool getVendorName(UsbDeviceHandle* handle, std::string& text) override;
    bool getProductName(UsbDeviceHandle* handle, std::string& text) override;
    bool getSerialNumber(UsbDeviceHandle* handle, std::string& text) override;
    int sendControlData(UsbDeviceHandle* handle, uint8_t request, uint16_t value, uint16_t index,
                        unsigned char* data, uint16_t length) override;
    int readControlData(UsbDeviceHandle* handle, uint8_t request, uint16_t value, uint16_t index,
                        unsigned char* data, uint16_t length) override;
    int write(UsbDeviceHandle* handle, uint8_t endpoint, unsigned char* data, uint16_t length,
              int* transferred, uint32_t timeoutMs) override;
    int read(UsbDeviceHandle* handle, uint8_t endpoint, unsigned char* buffer, uint16_t length,
             int* transferred, uint32_t timeoutMs) override;
    virtual bool getDeviceString(UsbDeviceHandle* handle, uint8_t index, std::string& text);

    UsbPortHostImpl& access() { return *m_access; }
    DeviceListSchedule& schedule() { return m_schedule; }
    // Times the access object listed the devices for a listing.
    unsigned systemListings() const { return m_schedule.listings(); }
    // The directories the libusb host watches: "/dev" (for "/dev/bus/usb"
    // itself to come), "/dev/bus/usb" and each bus directory in it.
    static std::vector<std::string> usbDeviceDirectories();

private:
    // The forwarding host that drivers are opened through.
    struct DriverSide {};
    UsbCdcHost(DriverSide, std::shared_ptr<UsbPortHostImpl> access);

    std::shared_ptr<UsbPortHostImpl> m_access;
    std::shared_ptr<UsbCdcHost> m_driverHost;
    DeviceListSchedule m_schedule;
    // The supported devices of the last listing, while the schedule watches.
    std::vector<std::shared_ptr<UsbPortInfo>> m_listed;
};

} // namespace Vuduzudad
