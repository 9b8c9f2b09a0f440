#include "Tarvo/Device/DeviceFactory.h"
#include "Tarvo/Device/DeviceMatcher.h"
#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"

#include "DiscoveryFakes.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tests_Device_test_matcher_device {
using namespace DeviceTest;

namespace {

class MatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool registered = [] {
            auto& layers = Vuduzudad::ProtocolFactory::appInstance();
            layers.registerProtocol("LayerA", Vuduzudad::ProtocolType(101), [] { return std::make_shared<PassLayer>("LayerA"); });
            layers.registerProtocol("LayerB", Vuduzudad::ProtocolType(102), [] { return std::make_shared<PassLayer>("LayerB"); });
            for (const char* key : {"TestApp", "TestThrows", "TestSelf", "TestOther"})
                DeviceFactory::appInstance().addDeviceClass(key, ScriptedDevice::creator(key));
            return true;
        }();
        (void)registered;
        {
            std::lock_guard<std::mutex> l(Script::get().lock);
            Script::get().identities.clear();
            Script::get().throwOnCreate.clear();
            Script::get().queries = Script::get().created = 0;
        }
        std::ifstream in(std::string(TARVO_TEST_DATA) + "/mapping_serial.xml");
        matcher().init(in);
    }

    static DeviceMatcher& matcher() { return DeviceMatcher::appInstance(); }

    // An opened port for a listed description, carrying the match that
    // discovery attached.
    std::shared_ptr<FakePort> openPort(const std::string& path, const std::string& description = "Vaskel USB Serial Port")
    {
        FakePortInfo info(Vuduzudad::PORT_TYPE_SERIAL, path, description);
        std::shared_ptr<Vuduzudad::MatchPort> match;
        if (matcher().matchPort(info, match))
            info.setPortMatch(match);
        auto port = std::make_shared<FakePort>(&info);
        m_opened.push_back(port);
        return port;
    }

    // An accepted device leaves its stack linked to the port (port and layers
    // hold each other); the device manager takes it down when the port goes,
    // and so does this fixture.
    void TearDown() override
    {
        for (const auto& port : m_opened)
            port->deleteProtocols();
    }

    static void script(const std::string& path, Identity identity)
    {
        std::lock_guard<std::mutex> l(Script::get().lock);
        Script::get().identities[path] = identity;
    }

    static void expectClean(const FakePort& port)
    {
        EXPECT_FALSE(port.getUpperLayer());
        EXPECT_EQ(port.getOptions().get<std::string>("baudrate", "default"), "default");
    }

private:
    std::vector<std::shared_ptr<FakePort>> m_opened;
};

TEST_F(MatcherTest, FaultyOrUnusableEntriesAreDroppedAtLoad)
{
    ASSERT_EQ(matcher().getDeviceMatches().size(), 6u);
    EXPECT_EQ(matcher().getPortMatches().size(), 6u);
    for (const auto& match : matcher().getDeviceMatches()) {
        EXPECT_NE(match->getEntryName(), "Missing layer");
        EXPECT_NE(match->getEntryName(), "Missing host");
    }
    // Registered with the factory as definitions of their class.
    auto drivers = DeviceFactory::appInstance().listDrivers();
    EXPECT_NE(std::find(drivers.begin(), drivers.end(), "Wistel (class TestApp)"), drivers.end());
}

TEST_F(MatcherTest, MatchPortCarriesTheEntrysTypeAndDriverWithThePortsOwnTree)
{
    FakePortInfo serial(Vuduzudad::PORT_TYPE_SERIAL, "/dev/ttyUSB0", "Some other cable");
    std::shared_ptr<Vuduzudad::MatchPort> match;
    ASSERT_TRUE(matcher().matchPort(serial, match));
    EXPECT_EQ(match->portType, Vuduzudad::PORT_TYPE_SERIAL);
    EXPECT_EQ(match->driverName, Vuduzudad::MatchPort::kNoDriver); // first fitting entry: "Any cable"
    EXPECT_EQ(match->matchTree.get<std::string>("description"), "Some other cable");

    FakePortInfo cable(Vuduzudad::PORT_TYPE_SERIAL, "/dev/ttyUSB1", "Vaskel USB Serial Port");
    ASSERT_TRUE(matcher().matchPort(cable, match));
    EXPECT_EQ(match->driverName, "SerialDriver");

    std::shared_ptr<Vuduzudad::MatchPort> untouched;
    Vuduzudad::UsbPortInfo hid(Vuduzudad::PORT_TYPE_USB_HID, 0xfe7a, 0x001a);
    EXPECT_FALSE(matcher().matchPort(hid, untouched));
    EXPECT_FALSE(untouched);
}

TEST_F(MatcherTest, UpdateModeEntryWinsByReportedName)
{
    Identity bsl;
    bsl.name = "BSL";
    script("/dev/a", bsl);
    auto port = openPort("/dev/a");
    std::unique_ptr<EndDevice> device = matcher().matchDevice(port);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->getFriendlyName(), "Wistel");
    EXPECT_EQ(device->getModel(), "Wistel");
    EXPECT_TRUE(device->hasOption("firmware.upload"));
    EXPECT_FALSE(device->hasOption("firmware.bootupdate"));
    // The stack stays on the port: port, LayerA, LayerB.
    auto first = port->getUpperLayer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getLayerName(), "LayerA");
    ASSERT_TRUE(first->getUpperLayer());
    EXPECT_EQ(first->getUpperLayer()->getLayerName(), "LayerB");
    // Each candidate got its own port options; the rejected one's were undone.
    EXPECT_EQ(port->configured, (std::vector<std::string>{"115200", "default", "57600"}));
    // Both candidates share one identity read.
    EXPECT_EQ(Script::get().queries, 1);
    EXPECT_EQ(Script::get().created, 2);
}

TEST_F(MatcherTest, ApplicationEntryByVersionAndRejectionLeavesThePortClean)
{
    Identity current;
    current.software = "1.10.0";
    script("/dev/a", current);
    auto port = openPort("/dev/a");
    auto device = matcher().matchDevice(port);
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->hasOption("firmware.bootupdate"));
    EXPECT_EQ(port->configured, (std::vector<std::string>{"115200"}));

    Identity old;
    old.software = "1.6.9";
    script("/dev/b", old);
    auto other = openPort("/dev/b");
    EXPECT_FALSE(matcher().matchDevice(other));
    expectClean(*other);
}

TEST_F(MatcherTest, FailingCandidatesAreRejectedAndTheNextOneTried)
{
    LogCapture log;
    {
        std::lock_guard<std::mutex> l(Script::get().lock);
        Script::get().throwOnCreate.push_back("TestThrows");
    }
    Identity other;
    other.name = "Other";
    script("/dev/a", other);
    auto port = openPort("/dev/a");
    std::unique_ptr<EndDevice> device;
    ASSERT_NO_THROW(device = matcher().matchDevice(port));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->getFriendlyName(), "Any cable");
    EXPECT_TRUE(log.contains("DeviceMatcher: caught exception while matching device Throws: scripted failure"));
    EXPECT_TRUE(log.contains("Could not instantiate deviceclass 'NoSuchClass'"));

    // A reported version that is no version rejects the candidate only.
    Identity garbled;
    garbled.software = "1.x";
    script("/dev/b", garbled);
    auto second = openPort("/dev/b");
    EXPECT_FALSE(matcher().matchDevice(second));
    expectClean(*second);
}

TEST_F(MatcherTest, ClassThatDecidesByItselfIsAccepted)
{
    Identity self;
    self.name = "Nobody";
    self.matchesItself = true;
    script("/dev/a", self);
    auto device = matcher().matchDevice(openPort("/dev/a"));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->getFriendlyName(), "Self");
    EXPECT_EQ(device->getModel(), "Selfie");
    EXPECT_FALSE(device->hasOption("firmware"));
}

TEST_F(MatcherTest, CandidatesFollowThePortsOwnTree)
{
    // Another cable fits only the entry whose description is "Any".
    Identity wistel;
    script("/dev/a", wistel);
    auto port = openPort("/dev/a", "Some other cable");
    EXPECT_FALSE(matcher().matchDevice(port));
    EXPECT_EQ(Script::get().created, 1);
    expectClean(*port);

    // A port without a carried match has no candidate at all.
    FakePortInfo bare(Vuduzudad::PORT_TYPE_SERIAL, "/dev/c", "Vaskel USB Serial Port");
    auto unmatched = std::make_shared<FakePort>(&bare);
    EXPECT_FALSE(matcher().matchDevice(unmatched));
    EXPECT_EQ(Script::get().created, 1);
}

TEST_F(MatcherTest, CandidatesIgnoreTheEntrysPortType)
{
    // The pod's boot loader: a HID entry and a SERIAL entry with the same
    // USB ids. A HID port with those ids is a candidate for both.
    std::istringstream document(R"(<?xml version="1.0" encoding="utf-8"?>
<devices>
  <device name="Pod" type="TestApp" model="Pod">
    <port type="HID"><driver>CorvaneDriver</driver><match><vid>0xfe7a</vid><pid>0x0021</pid></match></port>
    <host type="ProtocolHost"><match><device>Pod</device></match></host>
    <protocols><protocol type="LayerA"/></protocols>
  </device>
  <device name="Pod loader" type="TestOther" model="Pod">
    <port type="SERIAL"><driver>SerialDriver</driver><match><vid>0xfe7a</vid><pid>0x0021</pid></match></port>
    <host type="ProtocolHost"><match><device>BSL</device></match></host>
    <protocols><protocol type="LayerA"/></protocols>
    <options><firmware><upload>true</upload></firmware></options>
  </device>
  <device name="Other pid" type="TestOther" model="Other">
    <port type="HID"><driver>CorvaneDriver</driver><match><vid>0xfe7a</vid><pid>0x0022</pid></match></port>
    <host type="ProtocolHost"><match><device>BSL</device></match></host>
    <protocols><protocol type="LayerA"/></protocols>
  </device>
</devices>)");
    auto& ports = Vuduzudad::PortManager::appInstance();
    const bool hadHidHost = ports.getPortHost(Vuduzudad::PORT_TYPE_USB_HID) != nullptr;
    matcher().init(document);

    Vuduzudad::UsbPortInfo hid(Vuduzudad::PORT_TYPE_USB_HID, 0xfe7a, 0x0021);
    std::shared_ptr<Vuduzudad::MatchPort> carried;
    ASSERT_TRUE(matcher().matchPort(hid, carried));
    EXPECT_EQ(carried->portType, Vuduzudad::PORT_TYPE_USB_HID);
    EXPECT_EQ(carried->driverName, "CorvaneDriver");

    FakePortInfo info(Vuduzudad::PORT_TYPE_USB_HID, "/dev/hid0", "");
    info.setPortMatch(carried);
    auto port = std::make_shared<FakePort>(&info);
    Identity loader;
    loader.name = "BSL";
    script("/dev/hid0", loader);

    auto device = matcher().matchDevice(port);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->getFriendlyName(), "Pod loader");
    EXPECT_TRUE(device->hasOption("firmware.upload"));
    // "Pod" tried and rejected, "Pod loader" accepted; "Other pid" never.
    EXPECT_EQ(Script::get().created, 2);

    device.reset();
    port->deleteProtocols();
    if (!hadHidHost)
        ports.removePortHost(Vuduzudad::PORT_TYPE_USB_HID);
}

TEST_F(MatcherTest, IdentityIsSharedAcrossCandidatesAsTheCacheKeyAllows)
{
    // Candidates in order, with what the cache does at each:
    //   Wistel (TestApp)        key "" -> TestApp; reads (1)
    //   Wistel (TestApp)        same key; cached
    //   Throws (TestThrows)     key differs: emptied, key left empty; reads (2)
    //   Unknown (NoSuchClass)   key "" -> NoSuchClass; no device
    //   Self (TestSelf)         key differs: emptied; reads (3)
    //   Any cable (TestOther)   key "" -> TestOther; uses Self's reading
    Identity nobody;
    nobody.name = "Nobody";
    script("/dev/a", nobody);
    EXPECT_FALSE(matcher().matchDevice(openPort("/dev/a")));
    EXPECT_EQ(Script::get().created, 5);
    EXPECT_EQ(Script::get().queries, 3);
}

} // namespace
} // namespace tests_Device_test_matcher_device
