#pragma once

// Devices and helpers for the custom-mode converter tests. A test device is a
// DIZ end device with an identity record and no host, whose model and
// options come from a devices-mapping entry read by the real loader.

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Tarvo/Common/JsonTree.h"
#include "Tarvo/Device/DizEndDevice.h"
#include "Tarvo/Device/Dravik/Corvane/BXmlConverter.h"
#include "Tarvo/Device/Matcher/DevicesDocument.h"
#include "support/BXmlImageReader.h"

namespace WristTest {

using Tree = boost::property_tree::ptree;

class TestWristDevice : public DizEndDevice {
public:
    explicit TestWristDevice(const Vuduzudad::DeviceEntry& entry, DizVersion software = DizVersion(1, 4, 0))
        : DizEndDevice(identity(entry, software), nullptr)
    {
        setModel(entry.model);
        if (entry.options)
            setOptions(*entry.options);
    }
    std::string getDeviceFamily() override { return "Dravik"; }
    std::string getClassName() override { return "TestWristDevice"; }

private:
    static DizExtendedDeviceInfo identity(const Vuduzudad::DeviceEntry& entry, DizVersion software)
    {
        DizExtendedDeviceInfo info;
        info.setName(entry.name);
        info.setSerial("1234567890");
        info.softwareVersion = software;
        return info;
    }
};

inline const Vuduzudad::DevicesDocument& mappingDocument(const std::string& path)
{
    static std::map<std::string, Vuduzudad::DevicesDocument> loaded;
    auto it = loaded.find(path);
    if (it == loaded.end()) {
        std::ifstream in(path);
        it = loaded.emplace(path, Vuduzudad::loadDevicesDocument(Vuduzudad::readDevicesXml(in))).first;
    }
    return it->second;
}

// The first entry of that name in the test fixture, or in the shipped
// document when `shipped`.
inline std::unique_ptr<TestWristDevice> makeDevice(const std::string& name, bool shipped = false,
                                                   DizVersion software = DizVersion(1, 4, 0))
{
    const std::string path = shipped ? std::string(TARVO_SOURCE_DIR) + "/config/Devices.xml"
                                     : std::string(TARVO_TEST_DATA) + "/custom_mode_devices.xml";
    for (const auto& entry : mappingDocument(path).entries)
        if (entry.name == name)
            return std::make_unique<TestWristDevice>(entry, software);
    ADD_FAILURE() << "no mapping entry " << name;
    return nullptr;
}

inline Tree json(const std::string& text)
{
    return Util::jsonStringToTree(text);
}

// "NAME=VALUE/TYPE" of each DATA leaf, checking that INDEX counts 0, 1, 2, ...
inline std::vector<std::string> leaves(const Tree& record, bool sequentialIndex = true)
{
    std::vector<std::string> out;
    int index = 0;
    for (const auto& [key, leaf] : record) {
        if (key != "DATA")
            continue;
        if (sequentialIndex) {
            EXPECT_EQ(leaf.get<std::string>("INDEX"), std::to_string(index)) << leaf.get<std::string>("NAME");
        }
        ++index;
        out.push_back(leaf.get<std::string>("NAME") + "=" + leaf.get<std::string>("VALUE") + "/" +
                      leaf.get<std::string>("TYPE"));
    }
    return out;
}

// Encodes `element` as the only child of a root; the image bytes.
inline std::vector<uint8_t> encodeElement(const std::string& name, const Tree& element, bool utf8 = false)
{
    Tree root;
    root.push_back({name, element});
    const Vuduzudad::Corvane::BXmlTagMapping tags;
    const Vuduzudad::Corvane::BXmlIdMapping ids;
    std::vector<uint8_t> buffer(Vuduzudad::Corvane::kMaxBXmlRoom);
    const uint32_t n = Vuduzudad::Corvane::BXmlConverter(tags, ids)
                           .convertTreeToBinary(root, buffer.data(), Vuduzudad::Corvane::kMaxBXmlRoom, utf8);
    buffer.resize(n);
    return buffer;
}

} // namespace WristTest
