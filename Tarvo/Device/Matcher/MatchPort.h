#pragma once

#include "Tarvo/Vuduzudad/Port/PortInfo.h"
#include "Tarvo/Vuduzudad/Port/PortType.h"
#include "Tarvo/Vuduzudad/Port/UsbDriverRegistry.h"

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace Vuduzudad {

// A port match. Two roles:
//  - a mapping entry's port match: the entry's port type and driver, and the
//    entry's port `match` element as tree (kept by the device matcher and
//    attached to the USB driver it names);
//  - the match a discovered port carries: port type and driver of the entry
//    that fitted the port, and the port description's own match tree (made
//    by DeviceMatcher::matchPort, attached by the port manager).
class MatchPort : public UsbDriverMatch {
public:
    // Driver name of an entry without `driver`.
    static constexpr const char* kNoDriver = "not_valid";

    MatchPort(std::string driver, PortType type, boost::property_tree::ptree tree)
        : driverName(std::move(driver)), portType(type), matchTree(std::move(tree)) {}
    ~MatchPort() override = default;

    // False unless the description's port type is PROXY or equals this
    // match's type; then matchTrees(match tree, the description's own tree).
    // An error while building or comparing is logged and counts as false.
    bool match(const PortInfo& description) const;
    // matchTrees(match tree, tree), the document's "Any" as wildcard. Also
    // the USB driver registry's test of a USB device.
    bool match(const boost::property_tree::ptree& tree) const override;
    std::string getDriverName() const override { return driverName; }

    std::string driverName;
    PortType portType;
    boost::property_tree::ptree matchTree;
};

} // namespace Vuduzudad
