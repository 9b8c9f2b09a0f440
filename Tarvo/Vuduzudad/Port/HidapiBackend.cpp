#include "Tarvo/Vuduzudad/Port/HidapiBackend.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Vuduzudad/Port/SysfsUsbLocation.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

namespace Vuduzudad {

namespace {

// Longest string descriptor read, in characters.
constexpr std::size_t kMaxHidString = 255;
// hidapi keeps one error text per device and replaces it in every read and
// write, so two threads in the same device can free it twice (seen as a crash
// when a device is unplugged mid-transfer). Calls into one device are
// therefore serialised, and a read waits in slices of this length so that a
// write waits at most one slice.
constexpr int kReadSliceMs = 2;

class HidapiDevice : public HidDevice {
public:
    explicit HidapiDevice(hid_device* device) : m_device(device) {}
    ~HidapiDevice() override { hid_close(m_device); }

    int write(const uint8_t* data, std::size_t length) override
    {
        ++m_writersWaiting;
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_writersWaiting;
        return hid_write(m_device, data, length);
    }

    int read(uint8_t* data, std::size_t length, int timeoutMs) override
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // Let a waiting writer in before taking the device again.
            while (m_writersWaiting > 0)
                std::this_thread::yield();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            const int slice = static_cast<int>(std::max<long long>(0, std::min<long long>(left, kReadSliceMs)));
            int result;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                result = hid_read_timeout(m_device, data, length, slice);
            }
            if (result != 0 || left <= kReadSliceMs)
                return result;
        }
    }

    bool getManufacturer(std::wstring& text) override
    {
        return readString(hid_get_manufacturer_string, text);
    }
    bool getProduct(std::wstring& text) override
    {
        return readString(hid_get_product_string, text);
    }
    bool getSerialNumber(std::wstring& text) override
    {
        return readString(hid_get_serial_number_string, text);
    }

private:
    template <typename Getter>
    bool readString(Getter getter, std::wstring& text)
    {
        wchar_t buffer[kMaxHidString + 1] = {};
        std::lock_guard<std::mutex> lock(m_mutex);
        if (getter(m_device, buffer, kMaxHidString + 1) != 0)
            return false;
        buffer[kMaxHidString] = L'\0';
        text = buffer;
        return true;
    }

    hid_device* m_device;
    std::mutex m_mutex;
    std::atomic<int> m_writersWaiting{0};
};

std::once_flag g_hidInitOnce;

} // namespace

HidapiBackend::HidapiBackend()
{
    // hid_init is not thread-safe and must run once per process; hid_exit is
    // left to process end, since other backends may still hold devices.
    std::call_once(g_hidInitOnce, [] {
        if (hid_init() != 0)
            TLOG_ERROR("HidapiBackend: hid_init failed");
    });
}

std::vector<HidDeviceEntry> HidapiBackend::enumerate()
{
    std::vector<HidDeviceEntry> entries;
    hid_device_info* list = hid_enumerate(0, 0);
    for (hid_device_info* info = list; info; info = info->next) {
        if (!info->path)
            continue;
        HidDeviceEntry entry;
        entry.path = info->path;
        entry.vendorId = info->vendor_id;
        entry.productId = info->product_id;
        entry.interfaceNumber = info->interface_number;
        entry.location = usbLocationIdForDeviceNode(entry.path);
        entries.push_back(std::move(entry));
    }
    hid_free_enumeration(list);
    return entries;
}

std::unique_ptr<HidDevice> HidapiBackend::open(const std::string& path)
{
    hid_device* device = hid_open_path(path.c_str());
    if (!device)
        return nullptr;
    return std::make_unique<HidapiDevice>(device);
}

} // namespace Vuduzudad
