#pragma once

// A third-generation wrist computer for the engine's end-to-end tests: the
// DIZ simulator with the Mirel model and its log book, named by a test
// mapping document on the local TCP link, so that the real device manager,
// port, layers, DIZ host and MirelDevice class find it.

#include "support/DizDeviceScript.h"
#include "support/DizSimulator.h"
#include "support/MirelFamilyScript.h"
#include "support/MirelLogBook.h"
#include "support/SyncTestEnv.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

namespace MirelSyncTest {

// The "log" definition of the shipped Mirel entry, which turns the stored
// moves into ZML documents.
inline boost::property_tree::ptree shippedMirelLog()
{
    boost::property_tree::ptree document;
    boost::property_tree::read_xml(std::string(TARVO_SOURCE_DIR) + "/config/Devices.xml", document);
    for (const auto& device : document.get_child("devices"))
        if (device.first == "device" && device.second.get<std::string>("<xmlattr>.model", "") == "Mirel")
            if (auto log = device.second.get_child_optional("options.log"))
                return *log;
    return boost::property_tree::ptree();
}

// A mapping document with one Mirel entry on 127.0.0.1:`port`.
inline std::string mappingDocument(uint16_t port)
{
    using boost::property_tree::ptree;
    ptree device;
    device.put("<xmlattr>.name", "Mirel");
    device.put("<xmlattr>.type", "Mirel");
    device.put("<xmlattr>.model", "Mirel");
    device.put("port.<xmlattr>.type", "NETWORK");
    device.put("port.driver", "not_used");
    device.put("port.match.type", "network");
    device.put("port.options.tcpaddress", "127.0.0.1");
    device.put("port.options.tcpport", port);
    device.put("host.<xmlattr>.type", "DizHost");
    device.put("host.match.device", "Mirel");
    ptree protocols;
    ptree usb;
    usb.put("<xmlattr>.type", "UsbFrame");
    protocols.add_child("protocol", usb);
    ptree diz;
    diz.put("<xmlattr>.type", "DIZ");
    protocols.add_child("protocol", diz);
    device.put_child("protocols", protocols);
    device.put_child("options.log", shippedMirelLog());
    ptree document;
    document.add_child("devices.device", device);
    std::ostringstream out;
    boost::property_tree::write_xml(out, document);
    return out.str();
}

// The wrist computer on its simulator: identity, Mirel model, log book.
struct SimulatedMirel {
    explicit SimulatedMirel(const std::string& serial)
    {
        TestSupport::DizDeviceScript::Identity id;
        id.name = "Mirel";
        id.serial = serial;
        id.software[0] = 1;
        id.software[1] = 6;
        id.software[2] = 10;
        id.hardware[0] = 65;
        identity = std::make_unique<TestSupport::DizDeviceScript>(*sim, id);
        mirel = std::make_unique<TestSupport::MirelFamilyScript>(*sim);
        book = std::make_unique<TestSupport::MirelLogBook>(*mirel);
    }
    ~SimulatedMirel()
    {
        book.reset();
        mirel.reset();
        identity.reset();
        sim.reset();
    }

    std::unique_ptr<TestSupport::DizSimulator> sim = std::make_unique<TestSupport::DizSimulator>();
    std::unique_ptr<TestSupport::DizDeviceScript> identity;
    std::unique_ptr<TestSupport::MirelFamilyScript> mirel;
    std::unique_ptr<TestSupport::MirelLogBook> book;
};

} // namespace MirelSyncTest
