/*
 * Implements the USB CDC port host on a UsbPortHostImpl access object. It lists the supported
 * devices into port descriptions and keeps them between listings until DeviceListSchedule says a
 * listing is due. It forwards every device operation of the drivers unchanged to the access
 * object. A second instance, built with DriverSide, shares the access object and has an empty
 * schedule. It is created on the first createPort and handed to createPortThrough for every port.
 * Device references pass from the listing to the descriptions through the refDevice and
 * unrefDevice callbacks bound to the access object.
 */
#include "Tarvo/Vuduzudad/Port/CdcHost.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Vuduzudad/Port/UsbDriverRegistry.h"

#include <filesystem>

namespace Vuduzudad {

namespace {

// These are plain function callbacks whose context is the raw access pointer. The same access
// object is also handed over as a shared owner, which keeps that pointer valid.
void releaseDevice(void* device, void* context)
{
    static_cast<UsbPortHostImpl*>(context)->unrefDevice(device);
}

void addDeviceReference(void* device, void* context)
{
    static_cast<UsbPortHostImpl*>(context)->refDevice(device);
}

} // namespace

UsbCdcHost::UsbCdcHost() : UsbCdcHost(std::make_unique<LibusbAccess>(), usbDeviceDirectories()) {}

UsbCdcHost::UsbCdcHost(std::unique_ptr<UsbPortHostImpl> access,
                       const std::vector<std::string>& watchedDirectories)
    : UsbPortHost(PORT_TYPE_USB_CDC), m_access(std::move(access)), m_schedule(watchedDirectories)
{
}

// The empty schedule watches no directory.
UsbCdcHost::UsbCdcHost(DriverSide, std::shared_ptr<UsbPortHostImpl> access)
    : UsbPortHost(PORT_TYPE_USB_CDC), m_access(std::move(access)), m_schedule({})
{
}

std::vector<std::string> UsbCdcHost::usbDeviceDirectories()
{
    // The kernel adds and removes a device's node in its bus directory. A
    // bus that appears later is found by the schedule's rescan.
    std::vector<std::string> directories{"/dev", "/dev/bus/usb"};
    // If "/dev/bus/usb" cannot be opened, only the two fixed entries remain. Iteration stops at
    // the first error.
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev/bus/usb", ec), end; !ec && it != end;
         it.increment(ec)) {
        // A separate error code means that a failed type check skips only that entry, because
        // is_directory then returns false.
        std::error_code typeError;
        if (it->is_directory(typeError))
            directories.push_back(it->path().string());
    }
    return directories;
}

std::shared_ptr<IPort> UsbCdcHost::createPort(const PortInfo* description)
{
    // The forwarding host is created once and reused for every later port.
    if (!m_driverHost)
        m_driverHost.reset(new UsbCdcHost(DriverSide{}, m_access));
    return createPortThrough(description, m_driverHost);
}

UsbCdcHost::~UsbCdcHost() = default;

void UsbCdcHost::getAvailablePorts(PortInfoArray& ports)
{
    if (!m_schedule.due()) {
        // Each copy takes its own reference.
        for (const auto& listed : m_listed)
            ports.push_back(std::make_shared<UsbPortInfo>(*listed));
        return;
    }
    // Clearing the cache releases the old descriptions and their device references before the new
    // listing.
    m_listed.clear();
    std::vector<UsbListedDevice> devices;
    // When listing fails, nothing is added, the cache stays empty, and listAgain asks the schedule
    // for another listing.
    if (!m_access->listDevices(devices)) {
        m_schedule.listAgain();
        return;
    }
    const UsbDriverFactory& registry = UsbDriverFactory::appInstance();
    for (const UsbListedDevice& device : devices) {
        if (!registry.isSupportedDevice(device.vendorId, device.productId)) {
            // No description takes an unsupported device's listing reference, so it is released
            // here.
            m_access->unrefDevice(device.device);
            continue;
        }
        // The description takes over the reference the listing took.
        auto description = std::make_shared<UsbPortInfo>(PORT_TYPE_USB_CDC, device.vendorId,
                                                          device.productId);
        description->setBus(device.bus);
        description->setLocation(device.address);
        description->adoptDeviceReference(device.device, &addDeviceReference, &releaseDevice,
                                          m_access.get(), m_access);
        // The cached copy takes its own reference, so the cached description and the returned one
        // are released independently.
        if (m_schedule.isWatching())
            m_listed.push_back(std::make_shared<UsbPortInfo>(*description));
        ports.push_back(std::move(description));
    }
}

int UsbCdcHost::openDevice(void* deviceReference, UsbDeviceHandle*& handle, const UsbPortInfo*)
{
    TLOG_DEBUG("openDevice %p", deviceReference);
    // The description argument is not used; only the device reference is opened.
    return m_access->openDevice(deviceReference, handle);
}

void UsbCdcHost::closeDevice(UsbDeviceHandle* handle)
{
    TLOG_DEBUG("closeDevice %p", static_cast<void*>(handle));
    m_access->closeDevice(handle);
}

void* UsbCdcHost::getDevice(UsbDeviceHandle* handle)
{
    return m_access->getDevice(handle);
}

int UsbCdcHost::claimInterface(UsbDeviceHandle* handle, int interface)
{
    return m_access->claimInterface(handle, interface);
}

int UsbCdcHost::releaseInterface(UsbDeviceHandle* handle, int interface)
{
    return m_access->releaseInterface(handle, interface);
}

int UsbCdcHost::resetDevice(UsbDeviceHandle* handle)
{
    return m_access->resetDevice(handle);
}

bool UsbCdcHost::setConfiguration(UsbDeviceHandle* handle, int configuration)
{
    return m_access->setConfiguration(handle, configuration);
}

bool UsbCdcHost::getVendorName(UsbDeviceHandle* handle, std::string& text)
{
    return m_access->getVendorName(handle, text);
}

bool UsbCdcHost::getProductName(UsbDeviceHandle* handle, std::string& text)
{
    return m_access->getProductName(handle, text);
}

bool UsbCdcHost::getSerialNumber(UsbDeviceHandle* handle, std::string& text)
{
    return m_access->getSerialNumber(handle, text);
}

bool UsbCdcHost::getDeviceString(UsbDeviceHandle* handle, uint8_t index, std::string& text)
{
    return m_access->getDeviceString(handle, index, text);
}

int UsbCdcHost::sendControlData(UsbDeviceHandle* handle, uint8_t request, uint16_t value,
                                uint16_t index, unsigned char* data, uint16_t length)
{
    return m_access->sendControlData(handle, request, value, index, data, length);
}

int UsbCdcHost::readControlData(UsbDeviceHandle* handle, uint8_t request, uint16_t value,
                                uint16_t index, unsigned char* data, uint16_t length)
{
    return m_access->readControlData(handle, request, value, index, data, length);
}

int UsbCdcHost::write(UsbDeviceHandle* handle, uint8_t endpoint, unsigned char* data,
                      uint16_t length, int* transferred, uint32_t timeoutMs)
{
    // Writes go out as bulk transfers on the given endpoint, and reads below come in the same way.
    return m_access->bulkWrite(handle, endpoint, data, length, transferred, timeoutMs);
}

int UsbCdcHost::read(UsbDeviceHandle* handle, uint8_t endpoint, unsigned char* buffer,
                     uint16_t length, int* transferred, uint32_t timeoutMs)
{
    return m_access->bulkRead(handle, endpoint, buffer, length, transferred, timeoutMs);
}

} // namespace Vuduzudad
