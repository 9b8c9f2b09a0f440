#pragma once

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <ostream>
#include <string>

namespace Vuduzudad {

// Writes a device's data tree and its settings as one XML document.
//
// The exporter sits below the device library, so it takes the device as a
// template parameter instead of naming the device class. `Device` provides
//   const boost::property_tree::ptree& getTree() const;   // its data tree
//   int loadSettings(boost::property_tree::ptree& tree); // 0 on success
// One object serves one thread at a time: its tree is not locked.
class DeviceSerialize {
public:
    static constexpr int kDeviceResultOk = 0;

    // Returns false, writing nothing, when the device cannot load its
    // settings. Exceptions of the tree, the stream and the device pass through.
    template <class Device>
    bool serializeToXml(Device& device, std::ostream& out)
    {
        m_tree.clear();
        m_tree.add_child("device", device.getTree());
        if (static_cast<int>(device.loadSettings(m_tree)) != kDeviceResultOk)
            return false;
        boost::property_tree::write_xml(
            out, m_tree,
            boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
        return true;
    }

private:
    boost::property_tree::ptree m_tree;
};

} // namespace Vuduzudad
