#pragma once

#include "Tarvo/Vuduzudad/Port/PortType.h"

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace Vuduzudad {

// One `device` entry of the devices mapping document ("Devices.xml"), read
// and checked.
struct DeviceEntry {
    std::string name;      // `name`: friendly name once accepted
    std::string classKey;  // `type`: device factory class key
    std::string model;     // `model`, "" when absent
    std::string portTypeName;
    PortType portType = PORT_TYPE_UNKNOWN;
    std::string driver;    // `port.driver`, "not_valid" when absent
    boost::property_tree::ptree portMatch;
    boost::optional<boost::property_tree::ptree> portOptions;
    std::string hostType;  // `host` attribute `type`
    boost::property_tree::ptree hostMatch;
    std::vector<std::string> protocols; // bottom (on the port) to top
    boost::optional<boost::property_tree::ptree> options;
    boost::property_tree::ptree element; // the whole `device` element
};

struct DevicesDocument {
    boost::property_tree::ptree devices; // copy of the `devices` element
    std::vector<DeviceEntry> entries;    // the sound entries, document order
    std::size_t skipped = 0;             // entries dropped with an ERROR line
};

// Checks that depend on what the process has registered (protocol layers,
// protocol hosts); returns "" when the entry is usable, else the reason.
using DeviceEntryCheck = std::function<std::string(const DeviceEntry&)>;

// Reads XML text into a data tree: attributes under "<xmlattr>", element text
// exactly as written. Comments are dropped, so that one inside a match
// element cannot become a condition that nothing meets. Text that is not XML
// throws boost::property_tree::xml_parser_error.
boost::property_tree::ptree readDevicesXml(std::istream& stream);

// Reads every `device` child of `root`'s `devices` element, in order. A root
// without `devices` throws boost::property_tree::ptree_bad_path. A faulty
// entry (a required item missing, an unknown match operator, a version that
// does not parse, no protocol, or what `check` refuses) is logged at ERROR
// and skipped; the rest still load.
//
// Required: attributes `name` and `type`; `port` with attribute `type` and a
// `match`; `host` with attribute `type` and a `match`; `protocols` with at
// least one `protocol` carrying `type`.
DevicesDocument loadDevicesDocument(const boost::property_tree::ptree& root,
                                    const DeviceEntryCheck& check = DeviceEntryCheck());

// Reads one entry; throws std::runtime_error (or a data tree error) with the
// reason when it is faulty. Exposed for the fuzz target and tests.
DeviceEntry readDeviceEntry(const boost::property_tree::ptree& element);

} // namespace Vuduzudad
