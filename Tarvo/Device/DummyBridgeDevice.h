#pragma once

#include "Tarvo/Device/DizEndDevice.h"

#include <memory>
#include <string>

class DeviceInfoCache;

// Class key "DummyBridge": a DIZ link to another computer rather than to a
// device. It accepts every port it is tried on, asks the far side nothing at
// creation and keeps the messages that come from a computer across the
// bridge (direction flag PC), which a plain DIZ layer drops as its own
// echoes. Its identity stays empty until something queries it; every device
// operation is the DIZ end device's.
class DummyBridgeDevice : public DizEndDevice {
public:
    // The DIZ layer of the host's stack (the matcher initialised the host for
    // the port) takes direction flag 0 from now on.
    explicit DummyBridgeDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host);

    // The factory's create function; the cache is not used.
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                             DeviceInfoCache& cache);

    // True without any exchange.
    bool queryDevice() override { return true; }
    bool isValid() override { return true; }
    std::string getClassName() override { return "DummyBridgeDevice"; }
    std::string getDeviceFamily() override { return "Bridge"; }
    bool canMatchDevice() override { return true; }
    bool matchDevice() override { return true; }
    bool createMatchTree(Tree& /*tree*/) override { return false; }
};
