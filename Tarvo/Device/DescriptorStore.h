#pragma once

// Where a DIZ device keeps the markup descriptors it read, so that the next
// connection of the same device and firmware need not read them again. The
// store is the log library, which sits above the device library: the start-up
// registers it here, and the device library reaches it only through this
// interface.

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vuduzudad {

class IDescriptorStore {
public:
    using Tree = boost::property_tree::ptree;

    virtual ~IDescriptorStore() = default;

    virtual bool hasDevice(const std::string& serial) = 0;
    // Enters a device from its identity tree (EndDevice::getDeviceInfoTree).
    virtual void addDevice(const Tree& identity) = 0;
    // True with the bytes stored under the serial number and the software
    // version text ("major.minor.build"); `bytes` untouched otherwise.
    virtual bool getDeviceDescriptors(const std::string& serial, const std::string& version,
                                      std::vector<uint8_t>& bytes) = 0;
    // True when the bytes are safely stored under that key and replace what
    // was there.
    virtual bool setDeviceDescriptors(const std::string& serial, const std::string& version,
                                      const std::vector<uint8_t>& bytes) = 0;
};

// The process-wide store; none until the start-up registers one. Safe to call
// from any thread.
void setDescriptorStore(std::shared_ptr<IDescriptorStore> store);
std::shared_ptr<IDescriptorStore> getDescriptorStore();

} // namespace Vuduzudad
