#pragma once

#include "Tarvo/Common/Singleton.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class EndDevice;
class DeviceInfoCache;

namespace Vuduzudad {
class MatchDevice;
class ProtocolHost;
} // namespace Vuduzudad

// The registry that turns a mapping entry's class key (`type`) into a
// device. Each device family registers its classes from its own registration
// hook (Vuduzudad/Registration.h), so a family joins without this code
// changing.
//
// Filled at start-up, before the device manager's thread runs, and only read
// afterwards; a lock keeps a late registration safe anyway.
class DeviceFactory : public Util::Singleton<DeviceFactory> {
public:
    // Builds the class on the host that the matcher made for the candidate
    // (the class's own host kind) and owns it from then on. Classes that read
    // the identity while constructed take the cache along; others ignore it.
    // Returns none when the class cannot be built; may throw (the matcher
    // catches per candidate).
    using CreateFunction =
        std::function<std::unique_ptr<EndDevice>(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache)>;

    struct DeviceDefinition {
        std::string entryName;
        std::shared_ptr<Vuduzudad::MatchDevice> match;
    };

    // Public so that tests can use a factory of their own; the library uses
    // appInstance().
    DeviceFactory() = default;
    virtual ~DeviceFactory() = default;

    static DeviceFactory& appInstance() { return instance(); }

    // Appends a class record. A key may be registered twice; lookups use the
    // first record with the key.
    void addDeviceClass(const std::string& classKey, CreateFunction create);
    // Appends {entry name, match} to the first record with the class key;
    // nothing when no record has it.
    void addDeviceMatch(const std::string& entryName, const std::string& classKey,
                        std::shared_ptr<Vuduzudad::MatchDevice> match);
    // The first record's create function with the host; none when no record
    // has the key (the host is then dropped).
    std::unique_ptr<EndDevice> create(const std::string& classKey, std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                      DeviceInfoCache& cache) const;
    bool hasDeviceClass(const std::string& classKey) const;
    // "<entry name> (class <key>)" per device definition, records in
    // registration order.
    std::vector<std::string> listDrivers() const;
    // Class keys in registration order (repeats kept).
    std::vector<std::string> listClassKeys() const;

private:
    struct ClassRecord {
        std::string classKey;
        CreateFunction create;
        std::vector<DeviceDefinition> definitions;
    };

    mutable std::mutex m_lock;
    std::vector<ClassRecord> m_classes;
};
