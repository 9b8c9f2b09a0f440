/*
 * Implements the HID port host over a HidBackend. Listings come from the backend's enumeration,
 * refreshed only when the schedule is due, filtered to registry-supported devices and merged per
 * vendor, product and location. Opening wraps a backend device in a HidHandle, which later calls
 * unwrap with a dynamic_cast, so a handle of another type makes them fail. Reads, writes and
 * string descriptors pass through to that device, the strings shortened and converted to UTF-8.
 */
#include "Tarvo/Vuduzudad/Port/HidHost.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Vuduzudad/Port/HidapiBackend.h"
#include "Tarvo/Vuduzudad/Port/UsbDriverRegistry.h"

#include <algorithm>
#include <climits>
#include <set>
#include <tuple>

namespace Vuduzudad {

namespace {

class HidHandle : public UsbDeviceHandle {
public:
    explicit HidHandle(std::unique_ptr<HidDevice> device) : device(std::move(device)) {}
    std::unique_ptr<HidDevice> device;
};

HidDevice* hidDevice(UsbDeviceHandle* handle)
{
    auto* own = dynamic_cast<HidHandle*>(handle);
    return own ? own->device.get() : nullptr;
}

// Encodes one code point in 1 to 4 bytes by range; for example, 0xE9 becomes 0xC3 0xA9.
void appendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

using StringGetter = bool (HidDevice::*)(std::wstring&);

bool readString(UsbDeviceHandle* handle, StringGetter getter, std::string& text)
{
    HidDevice* device = hidDevice(handle);
    std::wstring wide;
    if (!device || !(device->*getter)(wide))
        return false;
    // Characters are cut first, and wideToUtf8 then bounds the bytes to the same number, so text
    // with multibyte characters can end shorter.
    if (wide.size() > kMaxUsbStringLength)
        wide.resize(kMaxUsbStringLength);
    text = wideToUtf8(wide, kMaxUsbStringLength);
    return true;
}

} // namespace

std::string wideToUtf8(const std::wstring& text, std::size_t maxBytes)
{
    std::string out;
    for (wchar_t c : text) {
        auto code = static_cast<uint32_t>(c);
        // Values above the Unicode range and surrogate halves have no UTF-8 form, so they become
        // '?'.
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            code = '?';
        std::string piece;
        appendUtf8(piece, code);
        // Stops before the first character that would pass maxBytes, so no character is split.
        // With maxBytes 4, "aé€" gives "aé" (1 + 2 bytes), because € needs 3 more.
        if (out.size() + piece.size() > maxBytes)
            break;
        out += piece;
    }
    return out;
}

HidPortInfo::HidPortInfo(uint16_t vendorId, uint16_t productId, uint32_t location, std::string path)
    : UsbPortInfo(PORT_TYPE_USB_HID, vendorId, productId), path(std::move(path))
{
    setLocation(location);
}

void HidPortInfo::copyTo(PortInfo& target) const
{
    UsbPortInfo::copyTo(target);
    // For a target that is not a HidPortInfo, only the USB fields are copied.
    if (auto* hid = dynamic_cast<HidPortInfo*>(&target))
        hid->path = path;
}

UsbHidHost::UsbHidHost(std::shared_ptr<HidBackend> backend,
                       const std::vector<std::string>& watchedDirectories)
    : UsbPortHost(PORT_TYPE_USB_HID), m_backend(std::move(backend)), m_schedule(watchedDirectories)
{
    TLOG_DEBUG("UsbHidHost::UsbHidHost() called.");
}

UsbHidHost::~UsbHidHost()
{
    TLOG_DEBUG("UsbHidHost::~UsbHidHost() called.");
}

UsbHidHost* UsbHidHost::create()
{
    TLOG_DEBUG("UsbHidHost::create() called.");
    // The kernel adds and removes the "hidraw" nodes there.
    return new UsbHidHost(std::make_shared<HidapiBackend>(), {"/dev"});
}

void UsbHidHost::getAvailablePorts(PortInfoArray& ports)
{
    const UsbDriverFactory& registry = UsbDriverFactory::appInstance();
    // Every HID interface of one device is its own entry, so the first entry per vendor, product
    // and location wins and gives the path.
    std::set<std::tuple<uint16_t, uint16_t, uint32_t>> listed;
    // Between listings the cached entries are reused. A device unplugged since then stays listed
    // until the schedule is due again.
    if (m_schedule.due())
        m_entries = m_backend->enumerate();
    for (const HidDeviceEntry& entry : m_entries) {
        if (!registry.isSupportedDevice(entry.vendorId, entry.productId))
            continue;
        if (!listed.emplace(entry.vendorId, entry.productId, entry.location).second)
            continue;
        ports.push_back(std::make_shared<HidPortInfo>(entry.vendorId, entry.productId,
                                                      entry.location, entry.path));
    }
}

int UsbHidHost::openDevice(void*, UsbDeviceHandle*& handle, const UsbPortInfo* description)
{
    if (!description)
        return -1;
    std::string path;
    if (const auto* hid = dynamic_cast<const HidPortInfo*>(description)) {
        path = hid->path;
    } else {
        // A plain USB description (a copy that lost the path): find the device
        // listed at its location.
        for (const HidDeviceEntry& entry : m_backend->enumerate()) {
            if (entry.vendorId == description->getVendorId()
                && entry.productId == description->getProductId()
                && entry.location == description->getLocation()) {
                path = entry.path;
                break;
            }
        }
    }
    if (path.empty())
        return -1;
    std::unique_ptr<HidDevice> device = m_backend->open(path);
    if (!device)
        return -1;
    handle = new HidHandle(std::move(device));
    return 0;
}

void UsbHidHost::closeDevice(UsbDeviceHandle* handle)
{
    delete handle;
}

bool UsbHidHost::getVendorName(UsbDeviceHandle* handle, std::string& text)
{
    TLOG_DEBUG("UsbHidHost::getVendorName() called.");
    return readString(handle, &HidDevice::getManufacturer, text);
}

bool UsbHidHost::getProductName(UsbDeviceHandle* handle, std::string& text)
{
    TLOG_DEBUG("UsbHidHost::getProductName() called.");
    return readString(handle, &HidDevice::getProduct, text);
}

bool UsbHidHost::getSerialNumber(UsbDeviceHandle* handle, std::string& text)
{
    TLOG_DEBUG("UsbHidHost::getSerialNumber() called.");
    return readString(handle, &HidDevice::getSerialNumber, text);
}

int UsbHidHost::write(UsbDeviceHandle* handle, uint8_t, unsigned char* data, uint16_t length,
                      int* transferred, uint32_t)
{
    HidDevice* device = hidDevice(handle);
    if (!device)
        return -1;
    const int result = device->write(data, length);
    if (result >= 0 && transferred)
        *transferred = result;
    // Any negative backend result becomes -1, and transferred is set only on success.
    return result < 0 ? -1 : result;
}

int UsbHidHost::read(UsbDeviceHandle* handle, uint8_t, unsigned char* buffer, uint16_t length,
                     int* transferred, uint32_t timeoutMs)
{
    HidDevice* device = hidDevice(handle);
    if (!device)
        return -1;
    // Clamped so that a time-out above INT_MAX does not turn negative when passed as an int.
    const int wait = static_cast<int>(std::min<uint32_t>(timeoutMs, INT_MAX));
    const int result = device->read(buffer, length, wait);
    if (result >= 0 && transferred)
        *transferred = result;
    return result < 0 ? -1 : result;
}

} // namespace Vuduzudad
