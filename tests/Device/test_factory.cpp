/*
 * Tests device creation and registration. DeviceFactory keeps class key records, creates through
 * the first record whose key matches exactly, and attaches match definitions to the first record
 * of their class. Registration hooks run once during vuduzudadInitialize, or at once when added
 * later. Core initialization registers the protocol layers, the DizHost type and USB driver
 * matching.
 */
#include "Tarvo/Device/DeviceFactory.h"
#include "Tarvo/Device/DeviceInfoCache.h"
#include "Tarvo/Device/DeviceManager.h"
#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/Device/Matcher/MatchDevice.h"
#include "Tarvo/Device/Matcher/MatchPort.h"
#include "Tarvo/Vuduzudad/Port/UsbDriverRegistry.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolHost.h"
#include "Tarvo/Vuduzudad/Registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace tests_Device_test_factory {
namespace {

// The device's name is the text given to its creator, so a test can tell which factory record
// built it.
class NamedDevice : public EndDevice {
public:
    NamedDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, std::string name)
        : EndDevice(std::move(host)), m_name(std::move(name)) {}
    bool queryDevice() override { return true; }
    std::string getName() override { return m_name; }
    std::string getSerialNumber() override { return ""; }
    std::string getClassName() override { return "NamedDevice"; }
    std::string getDeviceFamily() override { return "Test"; }

private:
    std::string m_name;
};

// The creator stamps its name into the cache and hands the host to the device, showing that create
// passes through both the caller's cache and host.
DeviceFactory::CreateFunction makes(const std::string& name)
{
    return [name](std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache) -> std::unique_ptr<EndDevice> {
        cache.classKey = "seen by " + name;
        return std::make_unique<NamedDevice>(host, name);
    };
}

TEST(DeviceFactory, CreatesByFirstRecordOfAKey)
{
    DeviceFactory factory;
    DeviceInfoCache cache;
    auto host = std::make_shared<Vuduzudad::ProtocolHost>();
    // An unknown key gives a null pointer rather than throwing.
    EXPECT_FALSE(factory.create("Corvane", host, cache));

    factory.addDeviceClass("Corvane", makes("first"));
    // A repeated key adds a second record rather than replacing the first; listClassKeys shows
    // both in insertion order, while create still uses "first".
    factory.addDeviceClass("Corvane", makes("second"));
    factory.addDeviceClass("Veko", makes("pod"));
    auto device = factory.create("Corvane", host, cache);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->getName(), "first");
    EXPECT_EQ(device->getProtocolHost(), host);
    EXPECT_EQ(cache.classKey, "seen by first");
    EXPECT_EQ(factory.create("Veko", host, cache)->getName(), "pod");
    // Keys are exact texts.
    EXPECT_FALSE(factory.create("corvane", host, cache));
    EXPECT_EQ(factory.listClassKeys(), (std::vector<std::string>{"Corvane", "Corvane", "Veko"}));
}

TEST(DeviceFactory, DefinitionsJoinTheFirstRecordOfTheirClass)
{
    DeviceFactory factory;
    factory.addDeviceClass("Corvane", makes("first"));
    factory.addDeviceClass("Veko", makes("pod"));
    // listDrivers orders definitions by class record, so both Corvane matches come before Pod
    // although Pod was added between them; a match for an unregistered class is not listed.
    factory.addDeviceClass("Corvane", makes("second"));
    auto match = [](const char* name) {
        return std::make_shared<Vuduzudad::MatchDevice>(name, "", boost::property_tree::ptree(),
                                                        boost::property_tree::ptree());
    };
    factory.addDeviceMatch("Wistel", "Corvane", match("Wistel"));
    factory.addDeviceMatch("Pod", "Veko", match("Pod"));
    factory.addDeviceMatch("Pelk", "Corvane", match("Pelk"));
    factory.addDeviceMatch("Nobody", "Unregistered", match("Nobody"));
    EXPECT_EQ(factory.listDrivers(),
              (std::vector<std::string>{"Wistel (class Corvane)", "Pelk (class Corvane)", "Pod (class Veko)"}));
}

// Counts hook runs, to prove the hook runs only once across repeated initialization.
std::atomic<int> g_familyRuns{0};

void registerTestFamily()
{
    ++g_familyRuns;
    DeviceFactory::appInstance().addDeviceClass("HookClass", makes("hooked"));
}

TEST(Registration, RunsOnceAndFamiliesJoinThroughHooks)
{
    EXPECT_TRUE(Vuduzudad::addRegistrationHook("test-family", &registerTestFamily));
    // A second hook under a name already taken is refused.
    EXPECT_FALSE(Vuduzudad::addRegistrationHook("test-family", &registerTestFamily));
    Vuduzudad::vuduzudadInitialize();
    const auto keys = DeviceFactory::appInstance().listClassKeys();
    // Repeated initialization must do nothing: the run count stays 1 and the key list is
    // unchanged.
    Vuduzudad::vuduzudadInitialize();
    EXPECT_TRUE(Vuduzudad::isVuduzudadInitialized());
    EXPECT_EQ(g_familyRuns.load(), 1);
    // A second run registers nothing: no key twice.
    EXPECT_EQ(DeviceFactory::appInstance().listClassKeys(), keys);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "HookClass"), 1);
    for (const auto& key : keys)
        EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 1) << key;

    // A family that arrives after start-up registers at once.
    int lateRuns = 0;
    // A hook added after initialization runs immediately and is listed after the earlier hooks.
    EXPECT_TRUE(Vuduzudad::addRegistrationHook("late-family", [&] { ++lateRuns; }));
    EXPECT_EQ(lateRuns, 1);
    auto names = Vuduzudad::registrationHookNames();
    auto family = std::find(names.begin(), names.end(), "test-family");
    ASSERT_NE(family, names.end());
    // Guards against dereferencing the end iterator when no hook follows "test-family".
    EXPECT_EQ(std::next(family) != names.end() ? *std::next(family) : "", "late-family");
}

} // namespace

namespace {

TEST(Registration, CoreRegistersTheDizStackTheHidDriversAndTheDizHost)
{
    Vuduzudad::vuduzudadInitialize();
    // After initialization, each named protocol layer must be creatable from the shared
    // ProtocolFactory.
    for (const char* layer : {"FixedFrame", "SerialFrame", "UsbFrame", "DIZ", "BleFrame", "CRC32Protocol"})
        EXPECT_TRUE(Vuduzudad::ProtocolFactory::appInstance().createProtocol(layer)) << layer;
    EXPECT_TRUE(DeviceManager::hasProtocolHostType("DizHost"));
    EXPECT_TRUE(DeviceManager::createProtocolHost("DizHost"));
    // A USB port match naming a registered driver makes its device listed.
    auto match = std::make_shared<Vuduzudad::MatchPort>(
        "GenericHID", Vuduzudad::PORT_TYPE_USB_HID, Vuduzudad::createMatchBlock(0xfe7a, 0x0030));
    Vuduzudad::UsbDriverFactory::appInstance().addDriverMatch(match);
    EXPECT_TRUE(Vuduzudad::UsbDriverFactory::appInstance().isSupportedDevice(0xfe7a, 0x0030));
    EXPECT_FALSE(Vuduzudad::UsbDriverFactory::appInstance().isSupportedDevice(0xfe7a, 0x0031));
}

} // namespace
} // namespace tests_Device_test_factory
