#pragma once

// First-generation wrist computers on older firmware. Each class confirms
// its firmware range and replaces only what that firmware does differently:
// 2.0-2.5 a 132-byte settings record; 1.6-1.8 a 70-byte record, no rules;
// 1.1-1.5 a 69-byte record, no routes; 1.0 the 1.5 record and an older
// waypoint record. Everything else is the current class's.

#include "Tarvo/Device/Dravik/Corvane/CorvaneDevice.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneLegacyRecords.h"

#include <memory>
#include <string>

class CorvaneDevice_Legacy_2_0 : public CorvaneDevice {
public:
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache);
    CorvaneDevice_Legacy_2_0(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache);

    // By software major.minor: 2.0 to 2.5. No hardware check.
    bool isValid() override;
    std::string getClassName() override { return "CorvaneDevice_Legacy_2_0"; }
    using CorvaneDevice::saveSettings;
    DeviceResult loadSettings(Tree& tree) override;
    DeviceResult saveSettings(const Tree& tree) override;

protected:
    // Identity query when still owed, then the software version against
    // major and [minMinor, maxMinor]; a device in update mode is kept
    // whatever it reports.
    bool isValidVersion(int32_t major, int32_t minMinor, int32_t maxMinor);
    template <typename Record>
    DeviceResult loadLegacySettings(Tree& tree, Vuduzudad::Corvane::LegacyVersion version);
    // Builds the record; with `write` sends it, then the waypoints and
    // routes.
    template <typename Record>
    DeviceResult saveLegacySettings(const Tree& tree, Vuduzudad::Corvane::LegacyVersion version, bool write = true);
    std::string settingsFault(const Tree& tree) override;
};

class CorvaneDevice_Legacy_1_8 : public CorvaneDevice_Legacy_2_0 {
public:
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache);
    CorvaneDevice_Legacy_1_8(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache);

    // 1.6 to 1.8.
    bool isValid() override;
    std::string getClassName() override { return "CorvaneDevice_Legacy_1_8"; }
    DeviceResult loadSettings(Tree& tree) override;
    DeviceResult saveSettings(const Tree& tree) override;
    // This firmware takes satellite files and custom modes through commands
    // of its own, not through log-memory writes: the file or image from
    // address 0, then its activation or validation.
    DeviceResult updateSgee(const uint8_t* data, uint32_t length) override;
    DeviceResult saveCustomModes(const Tree& tree) override;
    // The firmware has no rules: nothing is sent.
    DeviceResult saveRules(const Tree& rules) override;

protected:
    std::string settingsFault(const Tree& tree) override;
    // No length bound: the firmware's own commands take the image.
    std::string customModesFault(const Tree& tree) override;
    std::string rulesFault(const Tree& /*rules*/) override { return std::string(); }
};

class CorvaneDevice_Legacy_1_5 : public CorvaneDevice_Legacy_1_8 {
public:
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache);
    CorvaneDevice_Legacy_1_5(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache);

    // 1.1 to 1.5.
    bool isValid() override;
    std::string getClassName() override { return "CorvaneDevice_Legacy_1_5"; }
    DeviceResult loadSettings(Tree& tree) override;
    DeviceResult saveSettings(const Tree& tree) override;
    // The firmware has no routes: nothing is sent.
    using CorvaneDevice::saveRoutes;
    DeviceResult saveRoutes(const Tree& routes) override;
    DeviceResult clearRoutes() override;

protected:
    std::string settingsFault(const Tree& tree) override;
    std::string routesFault(const Tree& /*routes*/) override { return std::string(); }
};

class CorvaneDevice_Legacy_1_0 : public CorvaneDevice_Legacy_1_5 {
public:
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache);
    CorvaneDevice_Legacy_1_0(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache);

    // 1.0.
    bool isValid() override;
    std::string getClassName() override { return "CorvaneDevice_Legacy_1_0"; }
    // The 34-byte waypoint records of this firmware: the same commands,
    // written oldest first, then by name.
    Tree loadWaypoints() override;
    DeviceResult saveWaypoints(const Tree& waypoints) override;

protected:
    std::string waypointListFault(const Tree& waypoints) override { return legacyWaypointListFault(waypoints); }
};
