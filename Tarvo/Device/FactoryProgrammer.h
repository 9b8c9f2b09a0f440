#pragma once

#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/Device/FactoryProgrammer/FAPAdapter.h"

#include <memory>
#include <string>

class DeviceInfoCache;

namespace Vuduzudad {
class PortManager;
}

// The programming adapter as a device (class "FAP"): matched by the adapter
// query, started by the device manager once accepted, after which its slave
// shows up at the port manager as a PROXY port. It is no device of the user:
// the device manager never reports it to the sync engine.
//
// The device class lives with the device model; the adapter's host, port and
// link packets live with the transport (Tarvo/Device/FactoryProgrammer).
class FactoryProgrammer : public EndDevice {
public:
    // The adapter's port is taken from the host. The query uses the adapter's
    // real timing and the process's port manager.
    explicit FactoryProgrammer(std::shared_ptr<Vuduzudad::ProtocolHost> host);
    FactoryProgrammer(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                      Vuduzudad::PortManager& manager, Vuduzudad::FapQueryTiming timing);
    // Stops the adapter host and takes it from the port manager.
    ~FactoryProgrammer() override;

    // The factory's create function for class key "FAP", on the plain
    // protocol host; the cache is not used.
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                             DeviceInfoCache& cache);

    void configure() override {}
    bool queryDevice() override { return true; }
    // Starts the adapter host and adds it to the port manager.
    void start() override;
    bool isAlive() override { return true; }
    bool isRealDevice() override { return false; }
    std::string getName() override { return "FAP"; }
    std::string getSerialNumber() override { return "000000000"; }
    std::string getClassName() override { return "FactoryProgrammer"; }
    std::string getDeviceFamily() override { return "FAP"; }
    bool canMatchDevice() override { return true; }
    // The adapter query: up to two tries of 3 s after a 5 s reset delay.
    bool matchDevice() override;
    bool createMatchTree(Tree& /*tree*/) override { return false; }

    using EndDevice::isValid;
    virtual bool isValid() const { return true; }

    Vuduzudad::FAPAdapter& adapter() { return m_adapter; }

private:
    Vuduzudad::FAPAdapter m_adapter;
    Vuduzudad::FapQueryTiming m_timing;
};
