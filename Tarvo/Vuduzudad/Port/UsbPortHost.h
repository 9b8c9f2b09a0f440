#pragma once

#include "Tarvo/Vuduzudad/Port/PortHost.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"
#include "Tarvo/Vuduzudad/Port/UsbAccess.h"

#include <memory>
#include <string>

namespace Vuduzudad {

// The common base of the HID and CDC hosts: builds a UsbPort around the driver
// that the USB driver registry picks, and offers the device operations through
// which drivers reach a device. A device is addressed by the handle that
// openDevice produced; results follow the USB library (0 or a count for
// success, negative for failure).
class UsbPortHost : public PortHost {
public:
    explicit UsbPortHost(PortType type);

    std::shared_ptr<IPort> createPort(const PortInfo* description) override;
    void deletePort(std::shared_ptr<IPort> port) override;

protected:
    // createPort with the driver opened through `driverHost`, which the
    // driver then holds: a port that outlives this host keeps working.
    std::shared_ptr<IPort> createPortThrough(const PortInfo* description,
                                             const std::shared_ptr<UsbPortHost>& driverHost);

public:

    virtual int openDevice(void* deviceReference, UsbDeviceHandle*& handle,
                           const UsbPortInfo* description) = 0;
    virtual void closeDevice(UsbDeviceHandle* handle) = 0;
    virtual void* getDevice(UsbDeviceHandle* handle) = 0;
    virtual int claimInterface(UsbDeviceHandle* handle, int interface) = 0;
    virtual int releaseInterface(UsbDeviceHandle* handle, int interface) = 0;
    virtual int resetDevice(UsbDeviceHandle* handle) = 0;
    virtual bool setConfiguration(UsbDeviceHandle* handle, int configuration) = 0;
    virtual bool getVendorName(UsbDeviceHandle* handle, std::string& text) = 0;
    virtual bool getProductName(UsbDeviceHandle* handle, std::string& text) = 0;
    virtual bool getSerialNumber(UsbDeviceHandle* handle, std::string& text) = 0;
    virtual int sendControlData(UsbDeviceHandle* handle, uint8_t request, uint16_t value,
                                uint16_t index, unsigned char* data, uint16_t length) = 0;
    virtual int readControlData(UsbDeviceHandle* handle, uint8_t request, uint16_t value,
                                uint16_t index, unsigned char* data, uint16_t length) = 0;
    // One transfer to or from the device. `transferred` receives the count
    // when the result is not negative. Neither waits longer than timeoutMs.
    virtual int write(UsbDeviceHandle* handle, uint8_t endpoint, unsigned char* data,
                      uint16_t length, int* transferred, uint32_t timeoutMs) = 0;
    virtual int read(UsbDeviceHandle* handle, uint8_t endpoint, unsigned char* buffer,
                     uint16_t length, int* transferred, uint32_t timeoutMs) = 0;
};

} // namespace Vuduzudad
