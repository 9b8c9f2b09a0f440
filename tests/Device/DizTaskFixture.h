#pragma once

// A device on the DIZ simulator over the local TCP link: the real port, the
// real layers and DIZ host, and a device whose clock a test can run faster
// than real time (setClockScale(250): a 5 s time-out passes in 20 ms), so
// time-out tests take milliseconds. A fast clock suits only tests that need
// a time-out and nothing before it; where a reply must come before a
// time-out, the test runs the device on a manual clock (useManualClock,
// runOnManualClock) and moves time only once it has seen that reply, so the
// link's own latency never looks like a time-out, however loaded the machine.

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/Vuduzudad/Port/NetworkPort.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"
#include "Tarvo/Vuduzudad/Protocol/DizHost.h"
#include "Tarvo/Vuduzudad/Protocol/DizLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/DizProtocol.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "support/DizDeviceScript.h"
#include "support/DizHostStack.h"
#include "support/DizSimulator.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace DeviceTests {

class SimDevice : public EndDevice {
public:
    explicit SimDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host) : EndDevice(std::move(host)) {}
    bool queryDevice() override { return false; }
    std::string getName() override { return "Sim"; }
    std::string getSerialNumber() override { return "1"; }
    std::string getClassName() override { return "SimDevice"; }
    std::string getDeviceFamily() override { return "Test"; }
};

// Captures log lines while alive (TRACE and up).
class LogCapture {
public:
    LogCapture() {
        {
            // Released before the log settings are touched: capture() takes
            // this lock under the log lock, so holding it across the calls
            // below would take the two locks in the opposite order.
            std::lock_guard<std::mutex> guard(lock());
            lines().clear();
        }
        m_level = Tarvo::getDebugLevel();
        Tarvo::setDebugLevel(LOG_TRACE);
        Tarvo::setDebugLogCallback(&LogCapture::capture);
    }
    ~LogCapture() {
        Tarvo::setDebugLogCallback(nullptr);
        Tarvo::setDebugLevel(m_level);
    }
    std::vector<std::string> matching(const std::string& text) const {
        std::lock_guard<std::mutex> guard(lock());
        std::vector<std::string> out;
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos)
                out.push_back(line);
        return out;
    }
    bool contains(const std::string& text) const { return !matching(text).empty(); }

private:
    static bool capture(LogLevel, const char* line) {
        std::lock_guard<std::mutex> guard(lock());
        lines().push_back(line);
        return false;
    }
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    int m_level;
};

class DizTaskTest : public testing::Test {
protected:
    static constexpr uint64_t kFastClock = 250;

    void setClockScale(uint64_t scale) {
        const uint64_t start = EndDevice::steadyMilliseconds();
        device->setClock([start, scale] {
            return start + (EndDevice::steadyMilliseconds() - start) * scale;
        });
    }

    // Device time that stands still until advanceClock moves it: a time-out
    // happens exactly when the test says, however slow the machine is.
    void useManualClock() { useManualClock(*device); }
    void useManualClock(EndDevice& target) {
        target.setClock([this] {
            ++clockReads;
            return manualNow.load();
        });
    }
    // A request is on the link before its task starts the timer; once the
    // task has read the clock twice more it has started the timer and is
    // waiting, so a step of the clock times that request out.
    bool waitForTaskToWait() {
        const uint64_t seen = clockReads.load();
        return waitUntil([&] { return clockReads.load() >= seen + 2; });
    }
    void advanceClock(uint64_t milliseconds) { manualNow += milliseconds; }
    // Longer than any request time-out: one step times out the request in
    // flight, once.
    static constexpr uint64_t kPastAnyTimeout = 600000;

    // Runs `call` (a task or a device operation) on its own thread on the
    // manual clock. Each step waits for the event that must come before the
    // next time-out; device time moves past a time-out only once its step
    // has seen that event, and at no other moment, so no reply loses a race
    // with a time-out however slow the machine. A step that misses its
    // event, or a call that does not end without a further time-out, fails
    // the test; device time then moves on until the call ends, so a task
    // out of step fails the test rather than hangs it.
    template <typename Call>
    auto runOnManualClock(Call call, const std::vector<std::function<bool()>>& steps = {})
        -> decltype(call()) {
        auto result = std::async(std::launch::async, std::move(call));
        bool inStep = true;
        for (const auto& step : steps) {
            inStep = inStep && step();
            advanceClock(kPastAnyTimeout);
        }
        if (!inStep)
            ADD_FAILURE() << "an event expected before a time-out never came";
        else if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            ADD_FAILURE() << "the call did not end without a further time-out";
        while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            advanceClock(kPastAnyTimeout);
        return result.get();
    }

    // Waits for a condition another thread brings about; false after 10 s.
    template <typename Condition>
    static bool waitUntil(Condition condition) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Writes a marker behind everything the host has sent and waits until the
    // simulator has read it; false after 10 s. The link keeps order, so every
    // message the host sent before the call has then been recorded, and a
    // count of requests taken after a task ended is complete. The marker is
    // an acknowledgement: the simulator records it but neither answers it
    // nor counts it as a request.
    bool settleLink() {
        static constexpr uint16_t kMarkerNumber = 0xFEED;
        DizPacket marker;
        marker.header.id = 0xFF;
        marker.header.subId = 0xFF;
        marker.header.flags = DIZ_FLAG_ACK;
        marker.header.packetNumber = kMarkerNumber;
        const std::vector<uint8_t> bytes = sim->frame(marker);
        unsigned written = 0;
        if (!port->write(bytes.data(), static_cast<unsigned>(bytes.size()), &written) ||
            written != bytes.size())
            return false;
        return waitUntil([&] {
            for (const auto& p : sim->received())
                if ((p.header.flags & DIZ_FLAG_ACK) != 0 && p.header.id == 0xFF &&
                    p.header.packetNumber == kMarkerNumber)
                    return true;
            return false;
        });
    }

    void SetUp() override { connect(TestSupport::DizSimulator::Stack::UsbFrame); }

    void connect(TestSupport::DizSimulator::Stack stack) {
        using namespace Vuduzudad;
        sim = std::make_unique<TestSupport::DizSimulator>(stack);
        script = std::make_unique<TestSupport::DizDeviceScript>(*sim);
        registerDizLayers(ProtocolFactory::appInstance());
        ASSERT_NO_FATAL_FAILURE(TestSupport::connectToSimulator(*sim, io, info, port));
        ASSERT_NO_FATAL_FAILURE(
            TestSupport::stackDizHost(port, TestSupport::dizLayerKeys(stack), host));
        device = std::make_unique<SimDevice>(host);
    }

    void TearDown() override {
        device.reset();
        TestSupport::unstackDizHost(host, port);
        if (port)
            port->close();
        script.reset();
        sim.reset();
    }

    // Requests of one class (and sub-id when given) received by the device.
    std::vector<DizPacket> requestsOf(uint8_t id, int subId = -1) const {
        std::vector<DizPacket> out;
        for (const auto& p : sim->requests())
            if (p.header.id == id && (subId < 0 || p.header.subId == subId))
                out.push_back(p);
        return out;
    }

    std::unique_ptr<TestSupport::DizSimulator> sim;
    std::unique_ptr<TestSupport::DizDeviceScript> script;
    std::shared_ptr<boost::asio::io_context> io;
    std::unique_ptr<Vuduzudad::NetworkPortInfo> info;
    std::shared_ptr<Vuduzudad::NetworkPort> port;
    std::shared_ptr<Vuduzudad::DizHost> host;
    std::unique_ptr<SimDevice> device;
    std::atomic<uint64_t> manualNow{1000000};
    std::atomic<uint64_t> clockReads{0};
};

inline std::vector<uint8_t> dataOf(const DizPacket& packet) {
    return std::vector<uint8_t>(packet.data.begin(), packet.data.begin() + packet.header.dataSize);
}

} // namespace DeviceTests
