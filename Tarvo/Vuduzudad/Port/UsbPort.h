#pragma once

#include "Tarvo/Vuduzudad/Port/IPort.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Vuduzudad {

class UsbDriver;

// The port of a USB device (HID or CDC): a protocol layer in front of the
// driver that the registry picked. The device is opened when the driver is
// created and closed when the port, and with it the driver, is destroyed.
// write() runs on the sending thread and read() on the polling thread; both go
// straight to the driver, which keeps them apart.
class UsbPort : public PortBase {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Silence after which isAlive asks the device again.
    static constexpr std::chrono::milliseconds kAliveWindow{3000};

    UsbPort(std::unique_ptr<UsbDriver> driver, const UsbPortInfo* description);
    ~UsbPort() override;

    bool configure() override;
    bool write(const unsigned char* data, unsigned length, unsigned* written) override;
    bool read(unsigned char* buffer, unsigned length, unsigned* got) override;
    std::string getName() override;
    bool isAlive() override;
    unsigned getPortBus() const override { return m_bus; }
    uint32_t getPortBusLocation() const override { return m_location; }
    void resetReceive() override;

    std::string getProductName() const { return m_productName; }
    std::string getVendorName() const { return m_vendorName; }
    std::string getSerialNumber() const { return m_serialNumber; }
    uint16_t getVendorId() const { return m_vendorId; }
    uint16_t getProductId() const { return m_productId; }
    UsbDriver* driver() const { return m_driver.get(); }

    // Replaces the clock of the activity time (tests).
    void setClock(Clock clock);

private:
    void touch();

    Clock m_clock;
    std::atomic<std::chrono::steady_clock::rep> m_lastActivity{0};
    std::unique_ptr<UsbDriver> m_driver;
    uint16_t m_vendorId;
    uint16_t m_productId;
    uint8_t m_bus;
    uint32_t m_location;
    std::string m_productName = "undefined";
    std::string m_vendorName = "undefined";
    std::string m_serialNumber = "undefined";
};

} // namespace Vuduzudad
