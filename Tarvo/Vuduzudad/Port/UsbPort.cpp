/*
 * Implements the USB port. Configure, write, read and flush are forwarded to the driver the port
 * owns. The time of the last successful transfer is stored as a tick count of the replaceable
 * clock in an atomic, so the sending and polling threads can both update it. isAlive trusts that
 * time for kAliveWindow and after that asks the device for its product name. Once configure
 * succeeds, the vendor, product and serial strings are read through the driver's host.
 */
#include "Tarvo/Vuduzudad/Port/UsbPort.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Vuduzudad/Port/UsbDriver.h"
#include "Tarvo/Vuduzudad/Port/UsbPortHost.h"

namespace Vuduzudad {

// `description` must not be null, because it is dereferenced here; its ids and bus location are
// copied, so the port does not keep it.
UsbPort::UsbPort(std::unique_ptr<UsbDriver> driver, const UsbPortInfo* description)
    : PortBase(description), m_clock([] { return std::chrono::steady_clock::now(); }),
      m_driver(std::move(driver)), m_vendorId(description->getVendorId()),
      m_productId(description->getProductId()), m_bus(description->getBus()),
      m_location(description->getLocation())
{
    // Touching at construction gives a new port a full 3000 ms before the first probe.
    touch();
}

UsbPort::~UsbPort()
{
    TLOG_DEBUG("Deleting driver 0x%04x:0x%04x (%s %s)", m_vendorId, m_productId,
               m_vendorName.c_str(), m_productName.c_str());
    // The driver stops its reader thread and closes the device.
    m_driver.reset();
}

void UsbPort::setClock(Clock clock)
{
    m_clock = std::move(clock);
    // Re-touching stores a time of the new clock, so isAlive never subtracts readings taken from
    // two different clocks.
    touch();
}

void UsbPort::touch()
{
    // The raw tick count is stored because the atomic holds a plain number, not a time_point.
    m_lastActivity = m_clock().time_since_epoch().count();
}

bool UsbPort::configure()
{
    if (!m_driver || !m_driver->configure())
        return false;
    UsbPortHost* host = m_driver->host();
    UsbDeviceHandle* handle = m_driver->handle();
    // A string that cannot be read keeps its previous text.
    host->getVendorName(handle, m_vendorName);
    host->getProductName(handle, m_productName);
    host->getSerialNumber(handle, m_serialNumber);
    return true;
}

bool UsbPort::write(const unsigned char* data, unsigned length, unsigned* written)
{
    if (!m_driver)
        return false;
    const bool ok = m_driver->write(data, length, written);
    // A failed write leaves the activity time unchanged.
    if (ok)
        touch();
    return ok;
}

bool UsbPort::read(unsigned char* buffer, unsigned length, unsigned* got)
{
    if (!m_driver)
        return false;
    unsigned count = 0;
    if (!m_driver->read(buffer, length, &count))
        return false;
    // A successful read of zero bytes is not counted as activity, so a silent device is eventually
    // probed.
    if (count > 0)
        touch();
    // `got` is optional; the local count lets the driver always receive a valid pointer.
    if (got)
        *got = count;
    return true;
}

std::string UsbPort::getName()
{
    return m_driver ? m_driver->getDriverName() : "USBPORT";
}

bool UsbPort::isAlive()
{
    const auto last = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(m_lastActivity.load()));
    // If the port was last touched at 10.0 s and the clock now reads 12.5 s, 2.5 s is under 3 s
    // and no USB traffic is needed; at 13.5 s the probe runs.
    if (m_clock() - last < kAliveWindow)
        return true;
    if (!m_driver)
        return false;
    std::string scratch;
    // The product name read here is thrown away; only whether the read succeeds matters, and
    // success restarts the window.
    if (!m_driver->host()->getProductName(m_driver->handle(), scratch))
        return false;
    touch();
    return true;
}

void UsbPort::resetReceive()
{
    TLOG_DEBUG("UsbPort: flushing read buffer");
    if (m_driver)
        m_driver->flushRead();
}

} // namespace Vuduzudad
