/*
 * Implements UsbPortHostImpl on libusb-1.0. The constructor opens a private context, which
 * listDevices uses and the destructor ends. Devices travel as untyped libusb_device pointers whose
 * references listDevices takes and refDevice and unrefDevice adjust. openDevice wraps each native
 * handle in a LibusbHandle, and every handle-taking call unwraps it through native(). Control
 * transfers always carry vendor, device-recipient request types with kUsbControlTimeoutMs. Bulk
 * reads map the library's time-out to success.
 */
#include "Tarvo/Vuduzudad/Port/UsbAccess.h"

#include "Tarvo/Common/Logging.h"

#include <libusb-1.0/libusb.h>

namespace Vuduzudad {

namespace {

// Vendor requests addressed to the device, in either direction.
constexpr uint8_t kVendorRequestOut = LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE
                                      | LIBUSB_ENDPOINT_OUT;  // 0x40
constexpr uint8_t kVendorRequestIn = LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE
                                     | LIBUSB_ENDPOINT_IN;    // 0xC0

// Holds the native handle only; closeDevice both closes it and deletes the wrapper.
class LibusbHandle : public UsbDeviceHandle {
public:
    explicit LibusbHandle(libusb_device_handle* handle) : handle(handle) {}
    libusb_device_handle* handle;
};

// Yields null for a handle of any other UsbDeviceHandle class.
libusb_device_handle* native(UsbDeviceHandle* handle)
{
    auto* own = dynamic_cast<LibusbHandle*>(handle);
    return own ? own->handle : nullptr;
}

} // namespace

LibusbAccess::LibusbAccess()
{
    // On failure the context stays null, and listDevices then always reports false.
    const int result = libusb_init(&m_context);
    if (result != 0) {
        TLOG_ERROR("LibusbAccess: libusb_init failed: %d", result);
        m_context = nullptr;
    }
}

LibusbAccess::~LibusbAccess()
{
    if (m_context)
        libusb_exit(m_context);
}

bool LibusbAccess::listDevices(std::vector<UsbListedDevice>& devices)
{
    if (!m_context)
        return false;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(m_context, &list);
    // A negative count is a libusb error code; no list was allocated to free.
    if (count < 0)
        return false;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        // A device whose descriptor cannot be read is skipped without taking a reference.
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0)
            continue;
        UsbListedDevice entry;
        // The extra reference keeps the device alive after the list is freed below; the caller
        // owns it.
        entry.device = libusb_ref_device(list[i]);
        entry.vendorId = descriptor.idVendor;
        entry.productId = descriptor.idProduct;
        entry.bus = libusb_get_bus_number(list[i]);
        entry.address = libusb_get_device_address(list[i]);
        devices.push_back(entry);
    }
    // Drops the list's own references; the entries keep theirs.
    libusb_free_device_list(list, 1);
    return true;
}

void LibusbAccess::refDevice(void* device)
{
    if (device)
        libusb_ref_device(static_cast<libusb_device*>(device));
}

void LibusbAccess::unrefDevice(void* device)
{
    if (device)
        libusb_unref_device(static_cast<libusb_device*>(device));
}

int LibusbAccess::openDevice(void* device, UsbDeviceHandle*& handle)
{
    // Without a device, handle is left as it was.
    if (!device)
        return LIBUSB_ERROR_NO_DEVICE;
    libusb_device_handle* native = nullptr;
    const int result = libusb_open(static_cast<libusb_device*>(device), &native);
    // The wrapper is created only on success, so a failed open leaves the caller's handle
    // untouched.
    if (result == 0)
        handle = new LibusbHandle(native);
    return result;
}

void LibusbAccess::closeDevice(UsbDeviceHandle* handle)
{
    if (libusb_device_handle* device = native(handle))
        libusb_close(device);
    // The wrapper is deleted whatever its class, so the handle is dangling after this call.
    delete handle;
}

void* LibusbAccess::getDevice(UsbDeviceHandle* handle)
{
    libusb_device_handle* device = native(handle);
    // The returned device borrows the handle's reference; the caller takes none.
    return device ? libusb_get_device(device) : nullptr;
}

int LibusbAccess::claimInterface(UsbDeviceHandle* handle, int interface)
{
    const int result = libusb_claim_interface(native(handle), interface);
    if (result != 0)
        TLOG_ERROR("Claim interface %d failed: %d", interface, result);
    return result;
}

int LibusbAccess::releaseInterface(UsbDeviceHandle* handle, int interface)
{
    return libusb_release_interface(native(handle), interface);
}

int LibusbAccess::resetDevice(UsbDeviceHandle* handle)
{
    return libusb_reset_device(native(handle));
}

bool LibusbAccess::setConfiguration(UsbDeviceHandle* handle, int configuration)
{
    const int result = libusb_set_configuration(native(handle), configuration);
    if (result != 0) {
        TLOG_ERROR("setConfiguration(%d) failed: %d", configuration, result);
        return false;
    }
    return true;
}

bool LibusbAccess::getNamedString(UsbDeviceHandle* handle, StringKind kind, std::string& text)
{
    void* device = getDevice(handle);
    if (!device)
        return false;
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(static_cast<libusb_device*>(device), &descriptor) != 0)
        return false;
    // Any kind other than Manufacturer or Product selects the serial-number index.
    const uint8_t index = kind == StringKind::Manufacturer ? descriptor.iManufacturer
                          : kind == StringKind::Product    ? descriptor.iProduct
                                                           : descriptor.iSerialNumber;
    return getDeviceString(handle, index, text);
}

bool LibusbAccess::getVendorName(UsbDeviceHandle* handle, std::string& text)
{
    return getNamedString(handle, StringKind::Manufacturer, text);
}

bool LibusbAccess::getProductName(UsbDeviceHandle* handle, std::string& text)
{
    return getNamedString(handle, StringKind::Product, text);
}

bool LibusbAccess::getSerialNumber(UsbDeviceHandle* handle, std::string& text)
{
    return getNamedString(handle, StringKind::SerialNumber, text);
}

bool LibusbAccess::getDeviceString(UsbDeviceHandle* handle, uint8_t index, std::string& text)
{
    // One byte beyond the length passed to libusb stays zero, so the text is always terminated.
    unsigned char buffer[kMaxUsbStringLength + 1] = {};
    // Index 0 names no string; libusb refuses it with a negative result.
    const int result = libusb_get_string_descriptor_ascii(native(handle), index, buffer,
                                                          kMaxUsbStringLength);
    // Logged only at debug level, because devices without a string are common.
    if (result < 0) {
        TLOG_DEBUG("getDeviceString failed with code: %d", result);
        return false;
    }
    // A non-negative result is the byte count written into the buffer; 0 gives an empty text.
    text.assign(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(result));
    return true;
}

int LibusbAccess::sendControlData(UsbDeviceHandle* handle, uint8_t request, uint16_t value,
                                  uint16_t index, unsigned char* data, uint16_t length)
{
    // The time-out is fixed, because control transfers take none from the caller.
    return libusb_control_transfer(native(handle), kVendorRequestOut, request, value, index, data,
                                   length, kUsbControlTimeoutMs);
}

int LibusbAccess::readControlData(UsbDeviceHandle* handle, uint8_t request, uint16_t value,
                                  uint16_t index, unsigned char* data, uint16_t length)
{
    return libusb_control_transfer(native(handle), kVendorRequestIn, request, value, index, data,
                                   length, kUsbControlTimeoutMs);
}

int LibusbAccess::bulkWrite(UsbDeviceHandle* handle, uint8_t endpoint, unsigned char* data,
                            uint16_t length, int* transferred, uint32_t timeoutMs)
{
    int moved = 0;
    const int result = libusb_bulk_transfer(native(handle), endpoint, data, length, &moved, timeoutMs);
    // Reported even on failure, so a partial transfer is visible.
    if (transferred)
        *transferred = moved;
    if (result != 0)
        TLOG_DEBUG("OSXImpl: endpoint 0x%02x write failed: %d", endpoint, result);
    return result;
}

int LibusbAccess::bulkRead(UsbDeviceHandle* handle, uint8_t endpoint, unsigned char* data,
                           uint16_t length, int* transferred, uint32_t timeoutMs)
{
    int moved = 0;
    const int result = libusb_bulk_transfer(native(handle), endpoint, data, length, &moved, timeoutMs);
    if (transferred)
        *transferred = moved;
    // Mapped before logging, so idle time-outs are not logged; other failures log the raw library
    // code.
    const int mapped = bulkReadResult(result);
    if (mapped != 0)
        TLOG_DEBUG("OSXImpl: endpoint 0x%02x read failed: %d", endpoint, result);
    return mapped;
}

// For example, LIBUSB_ERROR_TIMEOUT becomes 0, while LIBUSB_ERROR_NO_DEVICE passes through
// negative.
int bulkReadResult(int libraryResult)
{
    // Nothing arriving within the time-out is an idle device, not a failure:
    // counted as one, every quiet 100 ms would end the port's poll as if the
    // device were gone.
    return libraryResult == LIBUSB_ERROR_TIMEOUT ? 0 : libraryResult;
}

} // namespace Vuduzudad
