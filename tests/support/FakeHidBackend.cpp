/*
 * Gives tests in-memory HID devices behind the HidDevice interface. FakeHidBackend lists the
 * devices added to it and opens them as FakeHidHandle adapters that forward to the shared
 * FakeHidDevice, which queues input reports the test pushes and logs output reports the host
 * writes. A write runs the test's responder, which may push the answer for the host's next read.
 */
#include "FakeHidBackend.h"

#include <algorithm>
#include <chrono>

namespace TarvoTest {

FakeHidDevice::FakeHidDevice(std::string path, uint16_t vendorId, uint16_t productId,
                             uint32_t location, int interfaceNumber)
    : path(std::move(path)), vendorId(vendorId), productId(productId), location(location),
      interfaceNumber(interfaceNumber)
{
}

// Notifies every waiter, so each blocked hostRead rechecks the queue.
void FakeHidDevice::pushInputReport(const Report& report)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_input.push_back(report);
    }
    m_inputArrived.notify_all();
}

std::vector<Report> FakeHidDevice::outputReports() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_output;
}

void FakeHidDevice::setResponder(std::function<void(const Report&)> responder)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responder = std::move(responder);
}

std::size_t FakeHidDevice::pendingInputReports() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_input.size();
}

// Sticky: every later read returns -1, even with reports queued, and waiting readers wake at once.
void FakeHidDevice::failReads()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_readsFail = true;
    }
    m_inputArrived.notify_all();
}

// The responder is copied under the lock and run after it is released, so it can call
// pushInputReport on the same non-recursive mutex without deadlock. With failWrites set nothing is
// logged.
int FakeHidDevice::hostWrite(const uint8_t* data, std::size_t length)
{
    if (failWrites)
        return -1;
    Report report(data, data + length);
    std::function<void(const Report&)> responder;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_output.push_back(report);
        responder = m_responder;
    }
    if (responder)
        responder(report);
    return static_cast<int>(length);
}

// Waits up to timeoutMs (negative counts as 0); returns -1 after failReads, 0 on time-out, else as
// much of the oldest report as fits in length, dropping the rest of it.
int FakeHidDevice::hostRead(uint8_t* data, std::size_t length, int timeoutMs)
{
    ++readCalls;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_inputArrived.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                            [this] { return m_readsFail || !m_input.empty(); });
    if (m_readsFail)
        return -1;
    if (m_input.empty())
        return 0;
    Report report = std::move(m_input.front());
    m_input.pop_front();
    const std::size_t count = std::min(length, report.size());
    std::copy(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(count), data);
    return static_cast<int>(count);
}

namespace {

// The shared_ptr keeps the device alive after removeDevice, so an open handle keeps working.
class FakeHidHandle : public Vuduzudad::HidDevice {
public:
    explicit FakeHidHandle(std::shared_ptr<FakeHidDevice> device) : m_device(std::move(device)) {}

    int write(const uint8_t* data, std::size_t length) override
    {
        return m_device->hostWrite(data, length);
    }
    int read(uint8_t* data, std::size_t length, int timeoutMs) override
    {
        return m_device->hostRead(data, length, timeoutMs);
    }
    bool getManufacturer(std::wstring& text) override { return string(m_device->manufacturer, text); }
    bool getProduct(std::wstring& text) override { return string(m_device->product, text); }
    bool getSerialNumber(std::wstring& text) override { return string(m_device->serialNumber, text); }

private:
    // All three strings fail while failStrings is set.
    bool string(const std::wstring& value, std::wstring& text)
    {
        if (m_device->failStrings)
            return false;
        text = value;
        return true;
    }

    std::shared_ptr<FakeHidDevice> m_device;
};

} // namespace

std::shared_ptr<FakeHidDevice> FakeHidBackend::addDevice(const std::string& path, uint16_t vendorId,
                                                         uint16_t productId, uint32_t location,
                                                         int interfaceNumber)
{
    auto device = std::make_shared<FakeHidDevice>(path, vendorId, productId, location, interfaceNumber);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devices.push_back(device);
    return device;
}

void FakeHidBackend::removeDevice(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devices.erase(std::remove_if(m_devices.begin(), m_devices.end(),
                                   [&](const auto& device) { return device->path == path; }),
                    m_devices.end());
}

// A snapshot; later adds and removes do not change it.
std::vector<Vuduzudad::HidDeviceEntry> FakeHidBackend::enumerate()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Vuduzudad::HidDeviceEntry> entries;
    for (const auto& device : m_devices) {
        Vuduzudad::HidDeviceEntry entry;
        entry.path = device->path;
        entry.vendorId = device->vendorId;
        entry.productId = device->productId;
        entry.interfaceNumber = device->interfaceNumber;
        entry.location = device->location;
        entries.push_back(entry);
    }
    return entries;
}

// Every attempt is logged, even a failing one; unknown paths and refuseOpen give nullptr, and only
// a success raises openCount.
std::unique_ptr<Vuduzudad::HidDevice> FakeHidBackend::open(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_opened.push_back(path);
    for (const auto& device : m_devices) {
        if (device->path == path && !device->refuseOpen) {
            ++device->openCount;
            return std::make_unique<FakeHidHandle>(device);
        }
    }
    return nullptr;
}

std::vector<std::string> FakeHidBackend::openedPaths() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_opened;
}

// 64 bytes: 0x3F, the length byte, then up to 62 data bytes, zero-padded; the length byte need not
// match the data.
Report makeReport(const std::vector<uint8_t>& data, uint8_t lengthByte)
{
    Report report(64, 0);
    report[0] = 0x3F;
    report[1] = lengthByte;
    std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(data.size(), 62)),
              report.begin() + 2);
    return report;
}

// The length byte is the data size capped at 62: 100 bytes of data give 62 copied and length 62.
Report makeReport(const std::vector<uint8_t>& data)
{
    return makeReport(data, static_cast<uint8_t>(std::min<std::size_t>(data.size(), 62)));
}

} // namespace TarvoTest
