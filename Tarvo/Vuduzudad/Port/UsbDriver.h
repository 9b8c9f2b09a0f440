#pragma once

#include "Tarvo/Vuduzudad/Port/UsbAccess.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Vuduzudad {

class UsbPortHost;
class UsbPortInfo;

// The base of USB drivers: opens the description's device through the host
// when constructed (throwing UsbDriverException when it cannot) and closes it
// when destroyed. The defaults move data with bulk transfers; the HID report
// drivers replace them with their report framing.
class UsbDriver {
public:
    UsbDriver(const UsbPortInfo* description, UsbPortHost* host);
    virtual ~UsbDriver();
    UsbDriver(const UsbDriver&) = delete;
    UsbDriver& operator=(const UsbDriver&) = delete;

    virtual std::string getDriverName() const = 0;
    virtual void flushRead() {}
    virtual bool configure();
    virtual bool write(const unsigned char* data, unsigned length, unsigned* written);
    virtual bool read(unsigned char* buffer, unsigned length, unsigned* got);
    virtual bool stealFromKernelDriver() { return true; }

    UsbPortHost* host() const { return m_host; }
    // Keeps the host this driver was opened through alive for as long as
    // the driver lives (its destructor closes the device through it).
    void holdHost(std::shared_ptr<UsbPortHost> host) { m_hostOwner = std::move(host); }
    UsbDeviceHandle* handle() const { return m_handle; }

protected:
    // Size of the pieces the bulk default writes.
    static constexpr unsigned kBulkWritePiece = 64;

    uint32_t m_readTimeout = kUsbReadTimeoutMs;
    uint32_t m_writeTimeout = kUsbWriteTimeoutMs;
    UsbPortHost* m_host;
    std::shared_ptr<UsbPortHost> m_hostOwner; // set for hosts that may go first
    UsbDeviceHandle* m_handle = nullptr;
    uint8_t m_writeEndpoint = 0x01;
    uint8_t m_readEndpoint = 0x81;
    uint8_t m_interface = 0;
    uint8_t m_configuration = 1;
};

} // namespace Vuduzudad
