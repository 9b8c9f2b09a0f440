/*
 * Tests the loading of the device mapping XML. readDevicesXml parses a stream into a property
 * tree, and loadDevicesDocument turns its device elements into DeviceEntry values. It counts the
 * entries it skips and logs each reason, optionally asking a caller-supplied check about each
 * entry's protocol layers. Faulty entries are dropped without failing the whole load. Text that is
 * not XML throws xml_parser_error, and a document without a devices root throws ptree_bad_path.
 * Fixtures come from the TARVO_TEST_DATA directory, and LogCapture collects the log lines that the
 * tests count and search.
 */
#include "Tarvo/Device/Matcher/DevicesDocument.h"
#include "Tarvo/Device/Matcher/MatchPort.h"

#include "LogCapture.h"

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace tests_Device_test_mapping_document {
using boost::property_tree::ptree;

namespace {

// A missing fixture is reported as a non-fatal failure naming the file; the stream is still handed
// to the parser.
ptree readFixture(const std::string& name)
{
    std::ifstream in(std::string(TARVO_TEST_DATA) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    return Vuduzudad::readDevicesXml(in);
}

TEST(MappingDocument, LoadsSoundEntriesAndSkipsFaultyOnes)
{
    DeviceTest::LogCapture log;
    // The registry check stands in for the process's layers.
    auto check = [](const Vuduzudad::DeviceEntry& entry) -> std::string {
        for (const auto& layer : entry.protocols) {
            if (layer != "UsbFrame" && layer != "DIZ" && layer != "RUZProt")
                return "protocol '" + layer + "' is not registered";
        }
        return "";
    };
    Vuduzudad::DevicesDocument document = Vuduzudad::loadDevicesDocument(readFixture("mapping_mixed.xml"), check);

    ASSERT_EQ(document.entries.size(), 3u);
    // Eight skipped entries match the seven device-level errors plus the one port-match error that
    // the log counts below.
    EXPECT_EQ(document.skipped, 8u);

    const auto& wistel = document.entries[0];
    EXPECT_EQ(wistel.name, "Wistel");
    EXPECT_EQ(wistel.classKey, "Corvane");
    EXPECT_EQ(wistel.model, "Wistel");
    EXPECT_EQ(wistel.portType, Vuduzudad::PORT_TYPE_USB_HID);
    EXPECT_EQ(wistel.driver, "CorvaneDriver");
    // The comment inside the match is no condition.
    EXPECT_EQ(wistel.portMatch.size(), 2u);
    EXPECT_EQ(wistel.portMatch.get<std::string>("pid"), "0x001a");
    // With no port options element in the entry, the optional stays empty.
    EXPECT_FALSE(wistel.portOptions);
    EXPECT_EQ(wistel.hostType, "DizHost");
    // Boost's XML parser stores attributes under the "<xmlattr>" child, so the operator attribute
    // is read from there.
    EXPECT_EQ(wistel.hostMatch.get<std::string>("swVersion.<xmlattr>.op"), "gte");
    EXPECT_EQ(wistel.protocols, (std::vector<std::string>{"UsbFrame", "DIZ"}));
    ASSERT_TRUE(wistel.options);
    EXPECT_EQ(wistel.options->get<std::string>("firmware.bootupdate"), "true");
    EXPECT_TRUE(wistel.options->get_child_optional("trainingprogram"));

    const auto& noDriver = document.entries[1];
    // An entry without a driver gets the kNoDriver value, and a missing model reads as an empty
    // string.
    EXPECT_EQ(noDriver.driver, Vuduzudad::MatchPort::kNoDriver);
    EXPECT_EQ(noDriver.model, "");
    ASSERT_TRUE(noDriver.portOptions);
    EXPECT_EQ(noDriver.portOptions->get<std::string>("tcpport"), "1");
    EXPECT_FALSE(noDriver.options);

    EXPECT_EQ(document.entries[2].portType, Vuduzudad::PORT_TYPE_SERIAL);
    EXPECT_EQ(document.entries[2].portMatch.get<std::string>("description"), "Any");

    for (const char* skipped : {"Unknown operator", "Bad version", "No protocols", "Empty protocols",
                                "Host without type", "No port match", "Unregistered layer"}) {
        EXPECT_TRUE(log.contains(std::string("DeviceMatcher: Failed to parse, not creating device ") + skipped))
            << skipped;
    }
    // The rejection reasons, from the operator parse and from the check, are written to the log
    // after the failure line.
    EXPECT_TRUE(log.contains("unknown operator 'ge'"));
    EXPECT_TRUE(log.contains("protocol 'diz' is not registered"));
    EXPECT_EQ(log.count("DeviceMatcher::error while parsing devices: "), 7u);
    // A fault in the port part says so.
    EXPECT_EQ(log.count("DeviceMatcher::error while parsing device port match: "), 1u);
    EXPECT_TRUE(log.contains("DeviceMatcher::error while parsing device port match: port lacks 'match'"));
}

TEST(MappingDocument, TextThatIsNotXmlFails)
{
    std::ifstream in(std::string(TARVO_TEST_DATA) + "/not_xml.xml");
    EXPECT_THROW(Vuduzudad::readDevicesXml(in), boost::property_tree::xml_parser_error);
}

TEST(MappingDocument, DocumentWithoutDevicesFails)
{
    // Without a devices root the load throws, rather than returning an empty document; no check is
    // passed, so the default one applies.
    EXPECT_THROW(Vuduzudad::loadDevicesDocument(readFixture("no_devices.xml")), boost::property_tree::ptree_bad_path);
}

TEST(MappingDocument, ValuesAreNotTrimmed)
{
    // The padding in the attribute and in the element text survives loading, so " network" stays
    // unequal to "network".
    std::istringstream in("<devices><device name=\" Padded \" type=\"X\"><port type=\"NETWORK\">"
                          "<match><type> network</type></match></port><host type=\"DizHost\"><match/></host>"
                          "<protocols><protocol type=\"DIZ\"/></protocols></device></devices>");
    auto document = Vuduzudad::loadDevicesDocument(Vuduzudad::readDevicesXml(in));
    ASSERT_EQ(document.entries.size(), 1u);
    EXPECT_EQ(document.entries[0].name, " Padded ");
    EXPECT_EQ(document.entries[0].portMatch.get<std::string>("type"), " network");
}

} // namespace
} // namespace tests_Device_test_mapping_document
