// EndDevice's base behaviour, info tree, options and exchange lock.
#include "Tarvo/Device/EndDevice.h"

#include <gtest/gtest.h>

#include <boost/property_tree/xml_parser.hpp>

#include <sstream>
#include <thread>

namespace tests_Device_test_end_device {
namespace {

// Minimal concrete EndDevice with a null protocol host; it overrides only the identity hooks, so
// every other call runs the base implementation.
class BareDevice : public EndDevice {
public:
    BareDevice() : EndDevice(std::shared_ptr<Vuduzudad::ProtocolHost>()) {}
    bool queryDevice() override { return true; }
    std::string getName() override { return "Reported"; }
    std::string getSerialNumber() override { return "SN42"; }
    std::string getClassName() override { return "BareDevice"; }
    std::string getDeviceFamily() override { return "Test"; }
};

// Supplies a software version and a real serial, so the optional info tree entries appear.
class VersionedDevice : public BareDevice {
public:
    bool getSoftwareVersion(int32_t& a, int32_t& b, int32_t& c) override {
        a = 1, b = 10, c = 300;
        return true;
    }

protected:
    bool getRealSerialNumber(std::string& serial) override {
        serial = "REAL1";
        return true;
    }
};

// Parses XML into the property tree type the device uses for options; read_xml throws on malformed
// text, which fails the test.
EndDevice::Tree xmlTree(const std::string& xml) {
    std::istringstream in(xml);
    EndDevice::Tree tree;
    boost::property_tree::read_xml(in, tree);
    return tree;
}

TEST(EndDevice, BaseOperationsGiveTheirDefaultResults) {
    BareDevice device;
    uint8_t buffer[4] = {};
    EndDevice::Tree tree;
    EndDevice::Date date;
    EndDevice::TimeOfDay time;
    bool running = false;
    uint32_t status = 0;

    // Each pair holds the base result and the expected one: memory, clock, login and display calls
    // give NOT_SUPPORTED, while settings, device, log, plan and history operations and appStatus
    // give NOT_IMPLEMENTED.
    const std::pair<DeviceResult, DeviceResult> results[] = {
        {device.getDate(date), DEVICE_RESULT_NOT_SUPPORTED},
        {device.setDate(EndDevice::Date(2016, 10, 12)), DEVICE_RESULT_NOT_SUPPORTED},
        {device.getTime(time), DEVICE_RESULT_NOT_SUPPORTED},
        {device.setTime(time), DEVICE_RESULT_NOT_SUPPORTED},
        {device.setDateAndTime(date, time), DEVICE_RESULT_NOT_SUPPORTED},
        {device.setDateAndTime(EndDevice::DateTime(), EndDevice::DateTime()),
         DEVICE_RESULT_NOT_SUPPORTED},
        {device.login(), DEVICE_RESULT_NOT_SUPPORTED},
        {device.logout(), DEVICE_RESULT_NOT_SUPPORTED},
        {device.readRam(0, buffer, 4), DEVICE_RESULT_NOT_SUPPORTED},
        {device.readFlash(0, buffer, 4), DEVICE_RESULT_NOT_SUPPORTED},
        {device.readExtFlash(0, buffer, 4), DEVICE_RESULT_NOT_SUPPORTED},
        {device.readEeprom(0, buffer, 4), DEVICE_RESULT_NOT_SUPPORTED},
        {device.writeEeprom(0, buffer, 4), DEVICE_RESULT_NOT_SUPPORTED},
        {device.writeExtFlash(0, buffer, 4), DEVICE_RESULT_NOT_SUPPORTED},
        {device.eraseExtFlash(0, 4), DEVICE_RESULT_NOT_SUPPORTED},
        {device.setExtFlash(buffer, 4), DEVICE_RESULT_NOT_SUPPORTED},
        {device.loadSettings(tree), DEVICE_RESULT_NOT_IMPLEMENTED},
        {device.saveSettings(tree), DEVICE_RESULT_NOT_IMPLEMENTED},
        {device.loadDevice(), DEVICE_RESULT_NOT_IMPLEMENTED},
        {device.loadEventLogs(), DEVICE_RESULT_NOT_IMPLEMENTED},
        {device.loadRndLogs(), DEVICE_RESULT_NOT_IMPLEMENTED},
        {device.loadDiveLogs(), DEVICE_RESULT_NOT_IMPLEMENTED},
        {device.saveDevice(), DEVICE_RESULT_NOT_IMPLEMENTED},
        {device.appStatus(running, status), DEVICE_RESULT_NOT_IMPLEMENTED},
        {device.loadPlans(tree), DEVICE_RESULT_NOT_IMPLEMENTED},
        {device.savePlans(tree), DEVICE_RESULT_NOT_IMPLEMENTED},
        {device.loadHistory(tree), DEVICE_RESULT_NOT_IMPLEMENTED},
        {device.resetHistory(), DEVICE_RESULT_NOT_IMPLEMENTED},
        {device.clearFreeDiveHistory(), DEVICE_RESULT_NOT_IMPLEMENTED},
        {device.captureDisplay(), DEVICE_RESULT_NOT_SUPPORTED},
        {device.releaseDisplay(), DEVICE_RESULT_NOT_SUPPORTED},
        {device.setDisplay(0, 0, 1, 1, buffer), DEVICE_RESULT_NOT_SUPPORTED},
        {device.reverseDisplay(), DEVICE_RESULT_NOT_SUPPORTED},
    };
    // The pairs carry no names, so the index trace identifies which call failed.
    for (std::size_t i = 0; i < sizeof(results) / sizeof(results[0]); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].first, results[i].second);
    }

    // A hostless base device still counts as valid and real but not alive, reports zero battery
    // and memory sizes, a 1024 packet size and the name "unknown device".
    EXPECT_TRUE(device.isValid());
    EXPECT_FALSE(device.isAlive());
    EXPECT_TRUE(device.isRealDevice());
    EXPECT_EQ(device.getProtocol(), 0);
    // The base class refuses a fake serial.
    EXPECT_FALSE(device.setFakeSerial("X"));
    EXPECT_FALSE(device.isTimeouted());
    EXPECT_FALSE(device.canMatchDevice());
    EXPECT_FALSE(device.matchDevice());
    EXPECT_FALSE(device.createMatchTree(tree));
    EXPECT_TRUE(tree.empty());
    EXPECT_EQ(device.getBatteryLevel(), 0);
    EXPECT_EQ(device.getRamSize() + device.getFlashSize() + device.getExtFlashSize() +
                  device.getEepromSize(),
              0u);
    EXPECT_EQ(device.getMaxPacketSize(), 1024);
    EXPECT_EQ(device.getFriendlyName(), "unknown device");

    // The outputs start non-zero so the sum check proves that failing version getters leave their
    // arguments alone: 7 + 8 + 9 = 24.
    int32_t a = 7, b = 8, c = 9;
    EXPECT_FALSE(device.getSoftwareVersion(a, b, c));
    EXPECT_FALSE(device.getHardwareVersion(a, b, c));
    EXPECT_FALSE(device.getBootstrapVersion(a, b, c));
    EXPECT_EQ(a + b + c, 24); // untouched
}

// With no model set, both the model entry and getModel fall back to getName; versions whose
// getters fail are written as "0.0.0".
TEST(EndDevice, InfoTreeUsesReportedNameWhenModelIsEmpty) {
    BareDevice device;
    device.setFriendlyName("Friendly");
    auto tree = device.getDeviceInfoTree();
    std::vector<std::string> keys;
    for (const auto& child : tree)
        keys.push_back(child.first);
    // ptree keeps insertion order, so this list pins the key order; realserial is left out unless
    // the real-serial hook succeeds, as the next test shows.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "model", "serial", "realname", "version"}));
    EXPECT_EQ(tree.get<std::string>("name"), "Friendly");
    EXPECT_EQ(tree.get<std::string>("model"), "Reported");
    EXPECT_EQ(device.getModel(), "Reported");
    EXPECT_EQ(tree.get<std::string>("serial"), "SN42");
    EXPECT_EQ(tree.get<std::string>("realname"), "Reported");
    EXPECT_EQ(tree.get<std::string>("version.software"), "0.0.0");
    EXPECT_EQ(tree.get<std::string>("version.hardware"), "0.0.0");
    EXPECT_EQ(tree.get<std::string>("version.bsl"), "0.0.0");

    // An explicit model replaces the reported name in trees built afterwards.
    device.setModel("Model X");
    EXPECT_EQ(device.getDeviceInfoTree().get<std::string>("model"), "Model X");
}

TEST(EndDevice, InfoTreeCarriesVersionsAndRealSerial) {
    VersionedDevice device;
    // The version 1, 10, 300 is written as dotted text, and realserial comes right after serial,
    // fourth in order.
    auto tree = device.getDeviceInfoTree();
    EXPECT_EQ(tree.get<std::string>("version.software"), "1.10.300");
    EXPECT_EQ(tree.get<std::string>("realserial"), "REAL1");
    auto it = tree.begin();
    std::advance(it, 3);
    EXPECT_EQ(it->first, "realserial");
}

TEST(EndDevice, OptionsReadTheMappingEntry) {
    BareDevice device;
    // Before setOptions every lookup fails, the empty path included, and getOption returns an
    // empty string.
    EXPECT_FALSE(device.hasOption("firmware.upload"));
    EXPECT_FALSE(device.hasOption(""));
    EXPECT_EQ(device.getOption("firmware.upload"), "");

    // get_child drops the <options> root, so option paths start at its children, as in
    // "firmware.upload".
    device.setOptions(xmlTree("<options><firmware><upload>yes</upload></firmware>"
                              "<trainingprogram/></options>")
                          .get_child("options"));
    EXPECT_TRUE(device.hasOption("firmware.upload"));
    EXPECT_EQ(device.getOption("firmware.upload"), "yes");
    // An empty element still counts as present, so hasOption and a non-empty value are separate
    // questions.
    EXPECT_TRUE(device.hasOption("trainingprogram"));
    EXPECT_EQ(device.getOption("trainingprogram"), "");
    EXPECT_FALSE(device.hasOption("firmware.bootupdate"));
    EXPECT_FALSE(device.hasOption("glonass.download"));
}

TEST(EndDevice, ProgressRecorderAndCallback) {
    BareDevice device;
    EXPECT_EQ(device.getProgress(), 0.0f);
    // progressCB is a static callback that treats its first argument as the device and records the
    // fraction; a null device is ignored.
    EndDevice::progressCB(&device, nullptr, 0.25f);
    EXPECT_EQ(device.getProgress(), 0.25f);
    EndDevice::progressCB(nullptr, nullptr, 0.5f); // no device: nothing happens

    int user = 0;
    // A lambda with no captures converts to the plain function pointer type
    // Task::ProgressCallback, which the getter returns and the comparison uses.
    auto callback = [](void*, Task::DeviceTask*, float) {};
    device.setProgressCB(callback, &user);
    EXPECT_EQ(device.getProgressCallback(), static_cast<Task::ProgressCallback>(callback));
    EXPECT_EQ(device.getProgressUser(), &user);
}

TEST(EndDevice, ExchangeLockExcludesOtherThreadsButNotTheHolder) {
    BareDevice device;
    // The holding thread is expected to re-enter the lock: the nested tryLockExchange succeeds,
    // and releasing that inner lock at the end of the statement leaves the outer hold in place.
    auto held = device.lockExchange();
    ASSERT_TRUE(held.owns_lock());
    // The holder may nest operations.
    EXPECT_TRUE(device.tryLockExchange().owns_lock());

    bool otherGotIt = true;
    // Joining before the check makes the flag write visible and ensures the attempt happened while
    // the lock was held.
    std::thread([&] { otherGotIt = device.tryLockExchange().owns_lock(); }).join();
    EXPECT_FALSE(otherGotIt);

    held.unlock();
    // Once released, the same attempt from another thread succeeds.
    std::thread([&] { otherGotIt = device.tryLockExchange().owns_lock(); }).join();
    EXPECT_TRUE(otherGotIt);
}

TEST(EndDevice, HostlessDeviceHasEmptyNames) {
    // Uses EndDevice's default constructor with no host; friendly name and model are then empty
    // rather than "unknown device", and getProtocolHost is null.
    class Borrowed : public EndDevice {
    public:
        bool queryDevice() override { return false; }
        std::string getName() override { return ""; }
        std::string getSerialNumber() override { return ""; }
        std::string getClassName() override { return "Borrowed"; }
        std::string getDeviceFamily() override { return ""; }
    } device;
    EXPECT_EQ(device.getFriendlyName(), "");
    EXPECT_EQ(device.getModel(), "");
    EXPECT_FALSE(device.getProtocolHost());
}

} // namespace
} // namespace tests_Device_test_end_device
