#pragma once
// A dive computer for the CSP and RUZ tests: the simulator behind a pseudo-
// terminal, a real serial port opened on its slave side, the message layer
// stacked on the port, the host bound to it, and a concrete device on the
// host. Time-outs run on a clock that can go faster than real time, so the
// 1 to 2 second waits of the tasks cost milliseconds.

#include "support/DiveSimulator.h"

#include "Tarvo/Device/CspEndDevice.h"
#include "Tarvo/Device/RuzEndDevice.h"
#include "Tarvo/Vuduzudad/Port/SerialPort.h"
#include "Tarvo/Vuduzudad/Protocol/CspHost.h"
#include "Tarvo/Vuduzudad/Protocol/CspProtocol.h"
#include "Tarvo/Vuduzudad/Protocol/RuzHost.h"
#include "Tarvo/Vuduzudad/Protocol/RuzProtocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace DiveTest {

using TestSupport::DiveSimulator;
using Bytes = DiveSimulator::Bytes;

// Real time multiplied by `factor`, from 1,000,000 ms on. A factor of 1 is
// real time: replies then always beat the time-outs and request counts are
// exact. Large factors make the time-outs expire quickly.
class FastClock {
public:
    explicit FastClock(uint64_t factor = 1)
        : m_start(std::chrono::steady_clock::now()), m_factor(factor) {}
    uint64_t operator()() const
    {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - m_start);
        return 1000000 + static_cast<uint64_t>(elapsed.count()) * m_factor.load();
    }
    void setFactor(uint64_t factor) { m_factor = factor; }

private:
    std::chrono::steady_clock::time_point m_start;
    std::atomic<uint64_t> m_factor;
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

// Bytes 0, 1, 2, ... of the given length.
inline Bytes ramp(std::size_t length, uint8_t first = 0)
{
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

} // namespace DiveTest
