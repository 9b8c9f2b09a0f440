#pragma once

#include "Tarvo/Common/Singleton.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vuduzudad {

class UsbDriver;
class UsbPortHost;

// The match block of a vendor/product pair: "vid" and "pid" as "0x%04x".
boost::property_tree::ptree createMatchBlock(uint16_t vendorId, uint16_t productId);

// What the registry needs of a USB port match of the devices mapping
// document: the driver it names and its test against a port's match tree.
// The device matcher's port match implements it, so the transport does not
// depend on the matcher.
class UsbDriverMatch {
public:
    virtual ~UsbDriverMatch() = default;
    virtual std::string getDriverName() const = 0;
    virtual bool match(const boost::property_tree::ptree& tree) const = 0;
};

// The USB driver registry: which driver serves a USB device. Drivers are
// registered by name at start-up; the device matcher then attaches every USB
// port match of the devices mapping document to the driver it names. Filled
// before any host lists ports and only read afterwards.
class UsbDriverFactory : public Util::Singleton<UsbDriverFactory> {
public:
    // Builds a driver for the description; may throw UsbDriverException when
    // the device cannot be opened. The caller owns the result.
    using CreateFunction = std::function<UsbDriver*(const UsbPortInfo*, UsbPortHost*)>;

    struct DriverFactory {
        std::vector<std::shared_ptr<UsbDriverMatch>> portMatches;
        CreateFunction create;
        std::string name;
    };

    static UsbDriverFactory& appInstance() { return instance(); }

    void addDriver(CreateFunction create, const std::string& name);
    // Attaches the match to the first driver of its driver name; a match
    // naming no registered driver is dropped.
    void addDriverMatch(const std::shared_ptr<UsbDriverMatch>& match);
    bool isSupportedDevice(uint16_t vendorId, uint16_t productId) const;
    // The driver of the first port match that fits the description, or null.
    UsbDriver* createDriver(const UsbPortInfo* description, UsbPortHost* host) const;
    // The driver registered under `name`, or null.
    UsbDriver* createDriver(const char* name, const UsbPortInfo* description, UsbPortHost* host) const;
    // Empties the registry.
    void reset();

private:
    friend class Util::Singleton<UsbDriverFactory>;
    UsbDriverFactory() = default;

    bool fits(const boost::property_tree::ptree& tree, CreateFunction* create) const;

    mutable std::mutex m_mutex;
    std::vector<DriverFactory> m_drivers;
};

} // namespace Vuduzudad
