#pragma once

#include "Tarvo/Vuduzudad/Port/HidBackend.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace TarvoTest {

using Report = std::vector<uint8_t>;

// An in-memory HID device: the test plays the device side (queues input
// reports, sees output reports, answers them through a responder) while the
// code under test reaches it through the HidBackend interface. Reads wait on a
// condition variable up to their time-out, as a real blocking read would.
class FakeHidDevice {
public:
    FakeHidDevice(std::string path, uint16_t vendorId, uint16_t productId, uint32_t location,
                  int interfaceNumber);

    const std::string path;
    const uint16_t vendorId;
    const uint16_t productId;
    const uint32_t location;
    const int interfaceNumber;

    // Device side.
    void pushInputReport(const Report& report);
    std::vector<Report> outputReports() const;
    // Called (on the writing thread, without the device lock) for every output
    // report; may push input reports in answer.
    void setResponder(std::function<void(const Report&)> responder);
    std::size_t pendingInputReports() const;

    // Fault knobs.
    std::atomic<bool> refuseOpen{false};
    std::atomic<bool> failWrites{false};
    std::atomic<bool> failStrings{false};
    // The next read fails (as an unplugged device does) and so does every one after.
    void failReads();

    std::wstring manufacturer = L"Vaskel";
    std::wstring product = L"Tessal";
    std::wstring serialNumber = L"123456789";

    // Counters.
    std::atomic<int> openCount{0};
    std::atomic<int> readCalls{0};

    // Host side, used by the backend's device handles.
    int hostWrite(const uint8_t* data, std::size_t length);
    int hostRead(uint8_t* data, std::size_t length, int timeoutMs);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_inputArrived;
    std::deque<Report> m_input;
    std::vector<Report> m_output;
    std::function<void(const Report&)> m_responder;
    bool m_readsFail = false;
};

class FakeHidBackend : public Vuduzudad::HidBackend {
public:
    std::shared_ptr<FakeHidDevice> addDevice(const std::string& path, uint16_t vendorId,
                                             uint16_t productId, uint32_t location,
                                             int interfaceNumber = 0);
    void removeDevice(const std::string& path);

    std::vector<Vuduzudad::HidDeviceEntry> enumerate() override;
    std::unique_ptr<Vuduzudad::HidDevice> open(const std::string& path) override;

    // Paths passed to open(), in order.
    std::vector<std::string> openedPaths() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<FakeHidDevice>> m_devices;
    std::vector<std::string> m_opened;
};

// A report in the drivers' framing: [0x3F][n][data][zeros] of 64 bytes.
Report makeReport(const std::vector<uint8_t>& data, uint8_t lengthByte);
Report makeReport(const std::vector<uint8_t>& data);

} // namespace TarvoTest
