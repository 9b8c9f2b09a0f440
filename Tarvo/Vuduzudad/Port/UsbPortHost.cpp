/*
 * Builds USB ports. The registry picks and opens a driver, and the port is wrapped around it. The
 * driver can also be given shared ownership of another host it was opened through. Failures are
 * logged and return a null port.
 */
#include "Tarvo/Vuduzudad/Port/UsbPortHost.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Vuduzudad/Port/UsbDriver.h"
#include "Tarvo/Vuduzudad/Port/UsbDriverRegistry.h"
#include "Tarvo/Vuduzudad/Port/UsbPort.h"

namespace Vuduzudad {

UsbPortHost::UsbPortHost(PortType type) : PortHost(type) {}

std::shared_ptr<IPort> UsbPortHost::createPort(const PortInfo* description)
{
    return createPortThrough(description, nullptr);
}

std::shared_ptr<IPort> UsbPortHost::createPortThrough(const PortInfo* description,
                                                      const std::shared_ptr<UsbPortHost>& driverHost)
{
    // Without `driverHost`, the driver reaches this host only by raw pointer, so this host has to
    // outlive the port.
    UsbPortHost* through = driverHost ? driverHost.get() : this;
    // Descriptions that are not USB descriptions give a null port.
    const auto* usb = dynamic_cast<const UsbPortInfo*>(description);
    if (!usb) {
        TLOG_ERROR("Failed to create driver");
        return nullptr;
    }
    TLOG_DEBUG("Finding USB driver for device 0x%04x:0x%04x", usb->getVendorId(), usb->getProductId());
    std::unique_ptr<UsbDriver> driver;
    try {
        // A null result when no match fits and a thrown UsbDriverException when opening fails both
        // end in the same null return below.
        driver.reset(UsbDriverFactory::appInstance().createDriver(usb, through));
    } catch (const UsbDriverException&) {
        TLOG_ERROR("exception when creating driver for 0x%04x:0x%04x", usb->getVendorId(),
                   usb->getProductId());
    }
    if (!driver) {
        TLOG_ERROR("Failed to create driver");
        return nullptr;
    }
    // The driver's destructor closes the device through this host, so holding it keeps the close
    // possible.
    if (driverHost)
        driver->holdHost(driverHost);
    return std::make_shared<UsbPort>(std::move(driver), usb);
}

void UsbPortHost::deletePort(std::shared_ptr<IPort> port)
{
    // Only logs; the port and its driver go away when the last shared_ptr to the port is released.
    TLOG_DEBUG("Deleting port %p", static_cast<void*>(port.get()));
}

} // namespace Vuduzudad
