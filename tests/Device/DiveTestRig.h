#pragma once
// A dive computer for the CSP and RUZ tests: the simulator behind a pseudo-
// terminal, a real serial port opened on its slave side, the message layer
// stacked on the port, the host bound to it, and a concrete device on the
// host. Time-outs run on a clock that can go faster than real time, so the
// 1 to 2 second waits of the tasks cost milliseconds, or that stands still
// until the test moves it (FastClock::kManual).

#include "support/DiveSimulator.h"

#include "Tarvo/Device/CspEndDevice.h"
#include "Tarvo/Device/RuzEndDevice.h"
#include "Tarvo/Tasks/DeviceTask.h"
#include "Tarvo/Vuduzudad/Port/SerialPort.h"
#include "Tarvo/Vuduzudad/Protocol/CspHost.h"
#include "Tarvo/Vuduzudad/Protocol/CspProtocol.h"
#include "Tarvo/Vuduzudad/Protocol/RuzHost.h"
#include "Tarvo/Vuduzudad/Protocol/RuzProtocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace DiveTest {

using TestSupport::DiveSimulator;
using Bytes = DiveSimulator::Bytes;

// Real time multiplied by `factor`, from 1,000,000 ms on, plus whatever
// advance() added. Large factors make the time-outs of a test that needs
// nothing but time-outs expire quickly. A test whose outcome depends on an
// answer arriving before a time-out uses factor kManual instead: time then
// stands still until the test moves it, so no reply can lose a race with a
// time-out however loaded the machine is. A change of factor goes on from
// the time reached, so time never runs backwards.
class FastClock {
public:
    static constexpr uint64_t kManual = 0;

    explicit FastClock(uint64_t factor = 1)
        : m_start(std::chrono::steady_clock::now()), m_factor(factor) {}
    uint64_t operator()() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_reads;
        return valueLocked(std::chrono::steady_clock::now());
    }
    void setFactor(uint64_t factor)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        m_base = valueLocked(now);
        m_start = now;
        m_factor = factor;
    }
    void advance(uint64_t milliseconds)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_base += milliseconds;
    }
    uint64_t reads() const { return m_reads.load(); }

    // Waits (10 s at most) until the clock was read `count` more times than
    // `since`. A task reads it once per turn of its wait loop, so two more
    // reads after its request was seen on the line mean it has started the
    // request's timer and is waiting; and since a read may have begun
    // before an advance(), three more reads after one mean the task has
    // seen the new time and acted on it.
    bool waitForReads(uint64_t since, uint64_t count) const
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_reads.load() < since + count) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    uint64_t valueLocked(std::chrono::steady_clock::time_point now) const
    {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - m_start);
        return m_base + static_cast<uint64_t>(elapsed.count()) * m_factor;
    }

    mutable std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_start;
    uint64_t m_factor;
    uint64_t m_base = 1000000;
    mutable std::atomic<uint64_t> m_reads{0};
};

class TestCspDevice : public CspEndDevice {
public:
    using CspEndDevice::CspEndDevice;
    std::string getDeviceFamily() override { return "DiveTest"; }
};

class TestRuzDevice : public RuzEndDevice {
public:
    using RuzEndDevice::RuzEndDevice;
    std::string getDeviceFamily() override { return "DiveTest"; }
};

template <typename Host, typename Layer, typename Device>
struct Rig {
    Rig(DiveSimulator::Protocol protocol, DiveSimulator::Script script, uint64_t speed)
        : sim(protocol, std::move(script)), clock(std::make_shared<FastClock>(speed))
    {
        Vuduzudad::SerialPortInfo info(sim.slavePath());
        port = std::make_shared<Vuduzudad::SerialPort>(&info);
        if (!port->open() || !port->configure())
            throw std::runtime_error("cannot open the simulator's line");
        layer = std::make_shared<Layer>();
        port->setUpperLayer(layer);
        layer->setLowerLayer(port);
        auto c = clock;
        host = std::make_shared<Host>([c] { return (*c)(); });
        host->initForPort(port);
        device = std::make_shared<Device>(host, false);
        device->setClock([c] { return (*c)(); });
    }
    ~Rig()
    {
        device.reset();
        host->releasePort();
        port->deleteProtocols();
        port->close();
    }

    // The data bytes of every request with `id` (header and checksum cut).
    std::vector<Bytes> requestData(uint8_t id, std::size_t header) const
    {
        std::vector<Bytes> out;
        for (const auto& r : sim.requests(id))
            out.emplace_back(r.frame.begin() + header, r.frame.end() - 1);
        return out;
    }

    DiveSimulator sim;
    std::shared_ptr<FastClock> clock;
    std::shared_ptr<Vuduzudad::SerialPort> port;
    std::shared_ptr<Layer> layer;
    std::shared_ptr<Host> host;
    std::shared_ptr<Device> device;
};

struct CspRig : Rig<Vuduzudad::CspHost, Vuduzudad::CspProtocol, TestCspDevice> {
    explicit CspRig(DiveSimulator::Script script = {}, uint64_t speed = 1)
        : Rig(DiveSimulator::Protocol::Csp, std::move(script), speed) {}
};

struct RuzRig : Rig<Vuduzudad::RuzHost, Vuduzudad::RuzProtocol, TestRuzDevice> {
    explicit RuzRig(DiveSimulator::Script script = {}, uint64_t speed = 1)
        : Rig(DiveSimulator::Protocol::Ruz, std::move(script), speed)
    {
        // The 200 ms pause after every frame lets a burst arrive within one
        // poll on a real cable; the tasks do not depend on it.
        layer->setSleep([](unsigned) {});
    }
};

// Runs `task` on the rig's manual clock, which moves only here: by the
// task's time-out (`timeoutMs`) once each of the first `timeOuts` requests
// is on the line and the task waits for its reply. After that no time passes, so the task must end
// on the replies alone. A task out of step fails the test rather than hangs
// it.
inline Task::TaskResult runThroughTimeOuts(CspRig& rig, Task::DeviceTask& task, std::size_t timeOuts, uint32_t timeoutMs)
{
    auto result = std::async(std::launch::async, [&] { return task.runTask(); });
    bool inStep = true;
    for (std::size_t sent = 1; sent <= timeOuts; ++sent) {
        inStep = inStep && rig.sim.waitForRequests(sent, 10000);
        inStep = inStep && rig.clock->waitForReads(rig.clock->reads(), 2);
        rig.clock->advance(timeoutMs);
    }
    EXPECT_TRUE(inStep) << "the task did not send its request " << timeOuts << " times";
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        ADD_FAILURE() << "the replies did not end the task";
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        rig.clock->advance(timeoutMs);
    return result.get();
}

// Bytes 0, 1, 2, ... of the given length.
inline Bytes ramp(std::size_t length, uint8_t first = 0)
{
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

} // namespace DiveTest
