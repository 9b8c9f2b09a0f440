/*
 * Drives one USB device through a UsbPortHost. The constructor opens the device or throws.
 * configure() then takes it from the kernel driver, sets the configuration and claims the
 * interface, in that order. write splits data into bulk pieces on the write endpoint, and read
 * performs one bulk transfer on the read endpoint. The destructor releases the interface and
 * closes the handle.
 */
#include "Tarvo/Vuduzudad/Port/UsbDriver.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Vuduzudad/Port/UsbPortHost.h"

#include <algorithm>
#include <limits>

namespace Vuduzudad {

UsbDriver::UsbDriver(const UsbPortInfo* description, UsbPortHost* host) : m_host(host)
{
    // A missing host or description, or a negative open result, throws with code 0.
    if (!m_host || !description
        || m_host->openDevice(description->getDeviceReference(), m_handle, description) < 0)
        throw UsbDriverException("usb driver exception", 0);
}

UsbDriver::~UsbDriver()
{
    m_host->releaseInterface(m_handle, m_interface);
    m_host->closeDevice(m_handle);
}

bool UsbDriver::configure()
{
    // Each step runs only after the previous one succeeded; a failure returns false and leaves
    // earlier steps in effect.
    if (!stealFromKernelDriver()) {
        TLOG_ERROR("Failed to get device from kernel driver");
        return false;
    }
    TLOG_DEBUG("UsbDriver:Setting device configuration %d", m_configuration);
    if (!m_host->setConfiguration(m_handle, m_configuration)) {
        TLOG_ERROR("UsbDriver:Failed to set configuration %d", m_configuration);
        return false;
    }
    TLOG_DEBUG("UsbDriver:Claiming device interface %d", m_interface);
    if (m_host->claimInterface(m_handle, m_interface) != 0) {
        TLOG_ERROR("Failed to claim interface %d", m_interface);
        return false;
    }
    return true;
}

bool UsbDriver::write(const unsigned char* data, unsigned length, unsigned* written)
{
    // Data goes in pieces of at most kBulkWritePiece; a length of two and a half pieces goes as
    // two full pieces, then a half one.
    for (unsigned offset = 0; offset < length; offset += kBulkWritePiece) {
        const auto piece = static_cast<uint16_t>(std::min(kBulkWritePiece, length - offset));
        int transferred = 0;
        // The host takes a mutable buffer (the USB library's signature) but
        // does not change what it sends.
        auto* bytes = const_cast<unsigned char*>(data + offset);
        // Only a negative result stops the loop.
        if (m_host->write(m_handle, m_writeEndpoint, bytes, piece, &transferred, m_writeTimeout) < 0) {
            TLOG_DEBUG("Usb write failed @ bufpos: %d (buf: %p, totalsize: %d)",
                       static_cast<int>(offset), static_cast<const void*>(data),
                       static_cast<int>(length));
            return false;
        }
    }
    // The full length is reported only on success; on failure *written is left as it was.
    if (written)
        *written = length;
    return true;
}

bool UsbDriver::read(unsigned char* buffer, unsigned length, unsigned* got)
{
    // The host takes a 16-bit length, so a request of 100000 bytes reads at most 65535.
    const auto limit = static_cast<uint16_t>(std::min<unsigned>(length, std::numeric_limits<uint16_t>::max()));
    int transferred = 0;
    const int result = m_host->read(m_handle, m_readEndpoint, buffer, limit, &transferred, m_readTimeout);
    if (got)
        *got = static_cast<unsigned>(std::max(transferred, 0));
    // Any non-negative result counts as success, so a read that returns no bytes still succeeds
    // with *got set to 0.
    return result >= 0;
}

} // namespace Vuduzudad
