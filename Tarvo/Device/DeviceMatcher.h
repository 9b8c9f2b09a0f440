#pragma once

#include "Tarvo/Common/Singleton.h"
#include "Tarvo/Device/Matcher/DevicesDocument.h"
#include "Tarvo/Device/Matcher/MatchDevice.h"
#include "Tarvo/Device/Matcher/MatchPort.h"

#include <boost/property_tree/ptree.hpp>

#include <istream>
#include <memory>
#include <string>
#include <vector>

class EndDevice;

namespace Vuduzudad {
class IPort;
class PortInfo;
} // namespace Vuduzudad

// Turns the devices mapping document into port and device matches and
// answers two questions on the device manager's thread:
//  - matchPort: does a listed port belong to an entry (port manager,
//    during discovery)?
//  - matchDevice: which entry's device is on an opened port? Each fitting
//    entry in document order gets its protocol stack, its protocol host and
//    its device class built on the port; the first device accepted wins and
//    keeps its stack; every rejected candidate leaves the port as it found
//    it (no layers, its own options).
//
// init runs at start-up before the device manager's thread; the rest runs on
// that thread only. No lock.
class DeviceMatcher : public Util::Singleton<DeviceMatcher> {
public:
    DeviceMatcher() = default;
    virtual ~DeviceMatcher() = default;

    static DeviceMatcher& appInstance() { return instance(); }

    // Loads the document from a tree holding the root `devices` (throws the
    // data tree's bad-path error without it). Faulty entries, and entries
    // that name an unregistered protocol layer or protocol host, are logged
    // and skipped. Adds the port host of every entry's port type to the port
    // manager and hands it the entry's port options, registers each entry
    // with the device factory and the USB port matches with the USB driver
    // registry, and installs matchPort as the port manager's matcher.
    void init(const boost::property_tree::ptree& tree);
    // Reads XML (throws xml_parser_error for text that is not XML).
    void init(std::istream& stream);
    // Opens the file (throws Tarvo::FatalError when it cannot be opened).
    void init(const std::string& path);

    // True, with a new port-carried match in `match`, when an entry fits the
    // description; false with `match` untouched otherwise.
    bool matchPort(const Vuduzudad::PortInfo& description, std::shared_ptr<Vuduzudad::MatchPort>& match) const;
    // The accepted device, owned by the caller, or none. Never throws: a
    // failing candidate is logged, taken down and rejected.
    std::unique_ptr<EndDevice> matchDevice(const std::shared_ptr<Vuduzudad::IPort>& port) const;

    // Empties the devices tree and both lists.
    void reset();

    const boost::property_tree::ptree& getDevicesTree() const { return m_devices; }
    const std::vector<std::shared_ptr<Vuduzudad::MatchDevice>>& getDeviceMatches() const { return m_deviceMatches; }
    const std::vector<std::shared_ptr<Vuduzudad::MatchPort>>& getPortMatches() const { return m_portMatches; }

private:
    // One candidate on the port: stack, host, class, acceptance. Returns the
    // accepted device or none; the port is clean again when none.
    std::unique_ptr<EndDevice> tryCandidate(const std::shared_ptr<Vuduzudad::IPort>& port,
                                            const Vuduzudad::MatchDevice& candidate,
                                            class DeviceInfoCache& cache) const;

    boost::property_tree::ptree m_devices;
    std::vector<std::shared_ptr<Vuduzudad::MatchDevice>> m_deviceMatches;
    // Parallel to m_deviceMatches: the entry's port match (candidates).
    std::vector<std::shared_ptr<Vuduzudad::MatchPort>> m_entryPortMatches;
    std::vector<std::shared_ptr<Vuduzudad::MatchPort>> m_portMatches;
};
