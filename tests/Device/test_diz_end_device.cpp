// The DIZ end device and the bridge device against the DIZ simulator over the
// local TCP link: identity on creation (and through the port's cache), clock,
// battery, memories, display, versions, options, the markup operations that
// this build cannot serve, and the bridge's turned-round direction flag.

#include "DizTaskFixture.h"

#include "Tarvo/Device/DeviceFactory.h"
#include "Tarvo/Device/DeviceInfoCache.h"
#include "Tarvo/Device/DeviceManager.h"
#include "Tarvo/Device/DescriptorStore.h"
#include "Tarvo/Device/DizEndDevice.h"
#include "Tarvo/Device/DummyBridgeDevice.h"
#include "Tarvo/Device/FactoryProgrammer.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "Tarvo/Vuduzudad/Registration.h"

#include <boost/property_tree/xml_parser.hpp>

#include <sstream>

namespace tests_Device_test_diz_end_device {
namespace {

using DeviceTests::DizTaskTest;
using DeviceTests::LogCapture;
using DeviceTests::dataOf;
using TestSupport::DizDeviceScript;
using TestSupport::DizSimulator;
using Bytes = std::vector<uint8_t>;

// DizEndDevice leaves the family to the classes built on it.
class TestDizDevice : public DizEndDevice {
public:
    using DizEndDevice::DizEndDevice;
    // Supplies the family so the test class is a complete EndDevice.
    std::string getDeviceFamily() override { return "Test"; }
};

// Fixture on DizTaskTest, which supplies host, sim, script and the request helpers such as
// requestsOf, useManualClock and runOnManualClock used below.
class DizEndDeviceTest : public DizTaskTest {
protected:
    // The device's tasks run on a clock `scale` times faster than real time,
    // so a silent device costs milliseconds.
    static void speedUp(EndDevice& target, uint64_t scale)
    {
        // The start is taken once, and each clock read scales only the time since then. Device
        // time therefore begins equal to real time and then runs scale times faster.
        const uint64_t start = EndDevice::steadyMilliseconds();
        target.setClock([start, scale] { return start + (EndDevice::steadyMilliseconds() - start) * scale; });
    }

    // A device whose identity is not asked at creation.
    std::unique_ptr<TestDizDevice> quietDevice() { return std::make_unique<TestDizDevice>(host, true); }
};

// Reads an XML response into a property tree. read_xml throws on malformed text, which fails the
// calling test.
EndDevice::Tree parseXml(const std::string& text)
{
    std::istringstream in(text);
    EndDevice::Tree tree;
    boost::property_tree::read_xml(in, tree);
    return tree;
}

// ---- identity -------------------------------------------------------------------

TEST_F(DizEndDeviceTest, IdentityIsQueriedOnCreationAndSharedThroughThePortCache)
{
    // Only the packet size is changed. The script's other identity fields give the name and serial
    // checked below.
    DizDeviceScript::Identity identity;
    identity.maxPacketSize = 512;
    script->setIdentity(identity);

    DeviceInfoCache cache;
    // Constructing with the cache queries the device once and stores the identity in the cache.
    TestDizDevice first(host, cache);
    EXPECT_TRUE(first.isValid());
    EXPECT_EQ(first.getName(), "Wistel");
    EXPECT_EQ(first.getSerialNumber(), "0123456789ABCDEF");
    EXPECT_EQ(first.getMaxPacketSize(), 512);
    EXPECT_EQ(first.getClassName(), "DizEndDevice");
    EXPECT_EQ(first.getProtocol(), 4);
    ASSERT_TRUE(cache.valid && cache.info);
    EXPECT_EQ(cache.info->getSerial(), "0123456789ABCDEF");
    // Exactly one identity query for the first device.
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_QUERY).size(), 1u);

    // The next candidate on the same port asks nothing.
    TestDizDevice second(host, cache);
    EXPECT_TRUE(second.isValid());
    EXPECT_EQ(second.getSerialNumber(), "0123456789ABCDEF");
    EXPECT_EQ(second.getMaxPacketSize(), 512);
    // The count is still one: the second device took its identity from the cache.
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_QUERY).size(), 1u);
}

TEST_F(DizEndDeviceTest, IdentityWithAnUnusablePacketSizeIsRefusedAndALargeOneCapped)
{
    struct Row {
        uint32_t reported;
        bool valid;
        int32_t used;
    };
    // Each row holds the size in the identity, whether the device takes it, and the size it then
    // uses. 0 and 14 are refused, 15 through 1044 are kept, and anything larger, up to 0xFFFFFFFF,
    // is cut to 1044.
    const Row rows[] = {
        {0, false, 0}, {14, false, 0}, {15, true, 15}, {1044, true, 1044}, {1045, true, 1044},
        {0x80000000u, true, 1044}, {0xFFFFFFFFu, true, 1044},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reported);
        DizDeviceScript::Identity identity;
        identity.maxPacketSize = row.reported;
        script->setIdentity(identity);
        // A fresh capture per row, so the refusal message checked comes from this row's device.
        LogCapture log;
        DeviceInfoCache cache;
        TestDizDevice device(host, cache);
        EXPECT_EQ(device.isValid(), row.valid);
        // A refused identity also leaves the cache invalid, so no later device on the port reuses
        // it.
        EXPECT_EQ(cache.valid, row.valid);
        if (row.valid) {
            EXPECT_EQ(device.getMaxPacketSize(), row.used);
        } else {
            EXPECT_TRUE(log.contains("DizEndDevice: identity reports a maximum packet size of " +
                                     std::to_string(row.reported) + " bytes"));
        }
    }
    // An identity in the port's cache is held to the same rule: the device
    // asks for its own.
    DizDeviceScript::Identity identity;
    identity.maxPacketSize = 512;
    script->setIdentity(identity);
    DeviceInfoCache cache;
    // The cache is marked valid but holds packet size 0, which the rows above show is refused.
    cache.valid = true;
    cache.info = std::make_shared<DizExtendedDeviceInfo>();
    cache.info->setName("Wistel");
    cache.info->maxPacketSize = 0;
    const std::size_t before = requestsOf(DIZ_MSG_ID_QUERY).size();
    TestDizDevice device(host, cache);
    // The bad cached identity costs one extra query. The device then uses the queried 512, not the
    // cached 0.
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_QUERY).size(), before + 1);
    EXPECT_EQ(device.getMaxPacketSize(), 512);
}

TEST_F(DizEndDeviceTest, CachedCorvaneIdentityIsQueriedAgainAndReplaced)
{
    // A cached identity named Corvane with an old serial.
    DeviceInfoCache cache;
    cache.valid = true;
    cache.info = std::make_shared<DizExtendedDeviceInfo>();
    cache.info->setName("Corvane");
    cache.info->setSerial("OLD");

    TestDizDevice device(host, cache);
    // Despite the valid cache the device queries once, and the new serial is written back into the
    // cache.
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_QUERY).size(), 1u);
    EXPECT_EQ(device.getSerialNumber(), "0123456789ABCDEF");
    ASSERT_TRUE(cache.info);
    EXPECT_EQ(cache.info->getSerial(), "0123456789ABCDEF");
}

TEST_F(DizEndDeviceTest, SilentDeviceStaysInvalidUntilItAnswers)
{
    // quietDevice sends nothing at creation, so the device starts invalid.
    auto device = quietDevice();
    // With the fast clock, every time-out in the silent phase passes within a few real
    // milliseconds.
    speedUp(*device, kFastClock);
    EXPECT_FALSE(device->isValid());
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_QUERY).size(), 0u) << "no query at creation";

    // The identity and alive replies are sent by their responders; silence
    // them there.
    const auto silent = [](const DizPacket&) { return std::optional<DizSimulator::Reply>(); };
    sim->setResponder(DIZ_MSG_ID_QUERY, DIZ_MSG_SUBID_QUERY, silent);
    sim->setResponder(DIZ_MSG_ID_LOGIN, DIZ_MSG_SUBID_IS_ALIVE, silent);
    // Neither the query, nor the match tree, nor the alive test gets an answer. The tree stays
    // empty and the device stays invalid.
    EXPECT_FALSE(device->queryDevice());
    EndDevice::Tree tree;
    EXPECT_FALSE(device->createMatchTree(tree));
    EXPECT_TRUE(tree.empty());
    EXPECT_FALSE(device->isValid());
    EXPECT_FALSE(device->isAlive());

    script = std::make_unique<DizDeviceScript>(*sim); // answers again
    // The answer now comes before any time-out: device time stands still.
    useManualClock(*device);
    // createMatchTree queries the identity itself while the device is invalid. The manual clock
    // keeps device time still until the reply arrives.
    EXPECT_TRUE(runOnManualClock([&] { return device->createMatchTree(tree); })); // queries on the way
    EXPECT_TRUE(device->isValid());
    EXPECT_EQ(tree.get<std::string>("device"), "Wistel");
}

TEST_F(DizEndDeviceTest, GivenIdentitySendsNothingAndKeepsTheDefaultPacketSize)
{
    DizExtendedDeviceInfo info;
    info.setName("Given");
    info.setSerial("G1");
    info.maxPacketSize = 64;
    // Built from a given record, so no request is sent. The record's packet size of 64 is not
    // used, and the default applies instead.
    TestDizDevice device(info, host);
    EXPECT_TRUE(device.isValid());
    EXPECT_EQ(device.getName(), "Given");
    EXPECT_EQ(device.getMaxPacketSize(), EndDevice::kDefaultMaxPacketSize);
    EXPECT_TRUE(sim->requests().empty());

    // A default-constructed device has no host and no identity, so it is invalid with an empty
    // name.
    TestDizDevice unbound;
    EXPECT_FALSE(unbound.isValid());
    EXPECT_EQ(unbound.getName(), "");
}

TEST_F(DizEndDeviceTest, VersionsMatchTreeAndInfoTreeComeFromTheRecord)
{
    DizDeviceScript::Identity identity;
    identity.name = "ABCDEFGHIJKLMNOP"; // all 16 bytes, no terminating zero
    const uint8_t software[4] = {2, 10, 0x2C, 0x01}; // 2.10.300
    std::copy(software, software + 4, identity.software);
    script->setIdentity(identity);
    DeviceInfoCache cache;
    TestDizDevice device(host, cache);

    // The outputs start at -1, so an output that was never written would show.
    int32_t major = -1, minor = -1, build = -1;
    // The software bytes are major, minor, then the build low byte first: 0x2C + 0x01 × 256 = 300.
    EXPECT_TRUE(device.getSoftwareVersion(major, minor, build));
    EXPECT_EQ(std::make_tuple(major, minor, build), std::make_tuple(2, 10, 300));
    EXPECT_TRUE(device.getHardwareVersion(major, minor, build));
    // The hardware and bootstrap versions come from the script's default identity.
    EXPECT_EQ(std::make_tuple(major, minor, build), std::make_tuple(66, 2, 0));
    EXPECT_TRUE(device.getBootstrapVersion(major, minor, build));
    EXPECT_EQ(std::make_tuple(major, minor, build), std::make_tuple(1, 2, 3));

    EndDevice::Tree tree;
    ASSERT_TRUE(device.createMatchTree(tree));
    // The 16-byte name with no terminating zero is still read in full.
    EXPECT_EQ(tree.get<std::string>("device"), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(tree.get<std::string>("serial"), "0123456789ABCDEF");
    EXPECT_EQ(tree.get<std::string>("swVersion"), "2.10.300");
    EXPECT_EQ(tree.get<std::string>("hwVersion"), "66.2.0");
    EXPECT_EQ(tree.get<std::string>("bslVersion"), "1.2.3");
    // 2.10.300 is above 2.9.9 as a version though not as text.
    EXPECT_GT(DizVersion::parse(tree.get<std::string>("swVersion")), DizVersion::parse("2.9.9"));

    const EndDevice::Tree info = device.getDeviceInfoTree();
    EXPECT_EQ(info.get<std::string>("version.software"), "2.10.300");
    EXPECT_EQ(info.get<std::string>("model"), "ABCDEFGHIJKLMNOP") << "no model set: the reported name";
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_QUERY).size(), 1u) << "the match tree needs no second query";
}

TEST_F(DizEndDeviceTest, FakeSerialTakesAtMostSixteenCharacters)
{
    DeviceInfoCache cache;
    TestDizDevice device(host, cache);
    // Sixteen characters are accepted. Seventeen are refused and the earlier fake serial stays. A
    // shorter one replaces it.
    EXPECT_TRUE(device.setFakeSerial("FEDCBA9876543210"));
    EXPECT_EQ(device.getSerialNumber(), "FEDCBA9876543210");
    EXPECT_FALSE(device.setFakeSerial("FEDCBA98765432101"));
    EXPECT_EQ(device.getSerialNumber(), "FEDCBA9876543210");
    EXPECT_TRUE(device.setFakeSerial("S1"));
    EXPECT_EQ(device.getSerialNumber(), "S1");
}

TEST_F(DizEndDeviceTest, OptionsOfTheMappingEntry)
{
    auto device = quietDevice();
    // Before setOptions no option exists, and getOption gives an empty string.
    EXPECT_FALSE(device->hasOption("firmware.upload"));
    EXPECT_EQ(device->getOption("firmware.upload"), "");

    EndDevice::Tree options;
    // An option put with an empty value still counts as present. hasOption checks the key and
    // getOption returns its value.
    options.put("firmware.bootupdate", "");
    options.put("trainingprogram", "");
    options.put("glonass.download", "yes");
    device->setOptions(options);
    EXPECT_TRUE(device->hasOption("firmware.bootupdate"));
    EXPECT_TRUE(device->hasOption("trainingprogram"));
    EXPECT_EQ(device->getOption("trainingprogram"), "");
    EXPECT_EQ(device->getOption("glonass.download"), "yes");
    EXPECT_FALSE(device->hasOption("firmware.upload"));
}

TEST_F(DizEndDeviceTest, AliveTestRestartsTheTimeout)
{
    auto device = quietDevice();
    // A 60 s time-out with last activity at 0 reads as timed out, and resetTimeout clears that.
    host->setTimeout(60000);
    host->setLastActivity(0);
    EXPECT_TRUE(device->isTimeouted());
    device->resetTimeout();
    EXPECT_FALSE(device->isTimeouted());

    // Activity is set back to 0, so only the alive test below can leave the device not timed out.
    host->setLastActivity(0);
    EXPECT_TRUE(device->isAlive());
    EXPECT_FALSE(device->isTimeouted());
    // The alive check cost exactly one request.
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_LOGIN, DIZ_MSG_SUBID_IS_ALIVE).size(), 1u);
}

// ---- clock ------------------------------------------------------------------------

TEST_F(DizEndDeviceTest, DateAndTimeAreSetDateFirstAndReadBack)
{
    auto device = quietDevice();
    // 13:05:42 on 2016-10-12, with an empty DateTime as the second argument.
    const EndDevice::DateTime local(EndDevice::Date(2016, 10, 12), boost::posix_time::time_duration(13, 5, 42));
    ASSERT_EQ(device->setDateAndTime(local, EndDevice::DateTime()), DEVICE_RESULT_OK);

    const auto sent = requestsOf(DIZ_MSG_ID_SET);
    // Date and time go as two separate SET requests, the date first.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header.subId, DIZ_MSG_SUBID_SET_DATE);
    // The year goes low byte first (0x07E0 = 2016), then month 10, day 12 and four zero bytes.
    EXPECT_EQ(dataOf(sent[0]), (Bytes{0xE0, 0x07, 10, 12, 0, 0, 0, 0}));
    // The time carries four zero bytes, then hour and minute, then the seconds as milliseconds in
    // two bytes.
    EXPECT_EQ(sent[1].header.subId, DIZ_MSG_SUBID_SET_TIME);
    EXPECT_EQ(dataOf(sent[1]), (Bytes{0, 0, 0, 0, 13, 5, 0x10, 0xA4})); // 42000 ms

    EndDevice::Date date;
    EndDevice::TimeOfDay time;
    // The simulator keeps what was set, so reading back gives the same date and time.
    ASSERT_EQ(device->getDate(date), DEVICE_RESULT_OK);
    ASSERT_EQ(device->getTime(time), DEVICE_RESULT_OK);
    EXPECT_EQ(date, EndDevice::Date(2016, 10, 12));
    EXPECT_EQ(time, boost::posix_time::time_duration(13, 5, 42));
}

TEST_F(DizEndDeviceTest, TimeSentAfterARetriedDateCarriesTheTimePassed)
{
    auto device = quietDevice();
    // On the manual clock, device time moves only in steps the test allows.
    useManualClock(*device);
    LogCapture log;
    // One RETRY reply to the first date request, so the date is sent twice.
    DizSimulator::Fault retry;
    retry.id = DIZ_MSG_ID_SET;
    retry.subId = DIZ_MSG_SUBID_SET_DATE;
    retry.errorFlags = DIZ_ERROR_FLAG_RETRY;
    retry.count = 1;
    sim->addFault(retry);
    // A step is allowed only once the retry is logged, so exactly one step passes between the date
    // and the time.
    auto retried = [&] { return waitUntil([&] { return log.contains("processPacket: Retry after"); }); };
    const EndDevice::DateTime local(EndDevice::Date(2016, 10, 12), boost::posix_time::time_duration(13, 5, 42));
    EXPECT_EQ(runOnManualClock([&] { return device->setDateAndTime(local, EndDevice::DateTime()); }, {retried}),
              DEVICE_RESULT_OK);

    // Two date requests but one time request: the retry repeats only the date.
    ASSERT_EQ(requestsOf(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_SET_DATE).size(), 2u);
    const auto times = requestsOf(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_SET_TIME);
    ASSERT_EQ(times.size(), 1u);
    // One step of the manual clock (600 s) passed while the date waited.
    EXPECT_EQ(dataOf(times[0]), (Bytes{0, 0, 0, 0, 13, 15, 0x10, 0xA4}));
}

TEST_F(DizEndDeviceTest, TimeIsNotSentWhenTheDateFails)
{
    // Each row holds the error flag put on the date reply and the result setDateAndTime must give
    // for it.
    const std::pair<uint8_t, DeviceResult> rows[] = {
        {DIZ_ERROR_FLAG_FAILED, DEVICE_RESULT_ERROR},
        {DIZ_ERROR_FLAG_NOT_SUPPORTED, DEVICE_RESULT_NOT_SUPPORTED},
    };
    auto device = quietDevice();
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.first));
        // Faults and recordings are cleared per row, so the count below belongs to this row.
        sim->clearFaults();
        sim->clearRecording();
        DizSimulator::Fault fault;
        fault.id = DIZ_MSG_ID_SET;
        fault.subId = DIZ_MSG_SUBID_SET_DATE;
        fault.errorFlags = row.first;
        sim->addFault(fault);
        EXPECT_EQ(device->setDateAndTime(EndDevice::Date(2020, 1, 2), boost::posix_time::time_duration(3, 4, 5)),
                  row.second);
        // When the date fails, the time is never sent.
        EXPECT_EQ(requestsOf(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_SET_TIME).size(), 0u);
    }

    // A failed read leaves the caller's values alone.
    sim->clearFaults();
    script->setClock(2016, 2, 30, 0, 0, 0); // no calendar date
    EndDevice::Date date(2001, 1, 1);
    // 2016-02-30 is no calendar date, so the read fails and the caller's 2001-01-01 survives.
    EXPECT_EQ(device->getDate(date), DEVICE_RESULT_ERROR);
    EXPECT_EQ(date, EndDevice::Date(2001, 1, 1));
}

// ---- battery, memories, display -----------------------------------------------------

TEST_F(DizEndDeviceTest, BatteryLevelIsTheSecondByteCappedAtOneHundred)
{
    auto device = quietDevice();
    // The level is the second-lowest byte: 0x57 = 87, 0x64 = 100, 0x96 = 150 capped to 100, and
    // 0xFF0000FF has 0 there.
    const std::pair<uint32_t, uint8_t> rows[] = {
        {0x00005700, 87},
        {0x00006400, 100},
        {0x00009600, 100}, // 150
        {0xFF0000FF, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        script->setBatteryStatus(row.first);
        EXPECT_EQ(device->getBatteryLevel(), row.second);
    }
    // Fast clock, so the silent fault below times out quickly.
    speedUp(*device, kFastClock);
    DizSimulator::Fault silent;
    silent.silent = true;
    sim->addFault(silent);
    script->setBatteryStatus(0x5000);
    // A battery read that gets no answer gives 0.
    EXPECT_EQ(device->getBatteryLevel(), 0);
}

TEST_F(DizEndDeviceTest, MemoriesAreReadAndWrittenWithProgress)
{
    auto device = quietDevice();
    const Bytes written = {1, 2, 3, 4, 5};
    // Five bytes at EEPROM offset 0x100, then checked in the script's memory image.
    ASSERT_EQ(device->writeEeprom(0x100, written.data(), uint32_t(written.size())), DEVICE_RESULT_OK);
    Bytes eeprom = script->memory(DIZ_MSG_ID_EEPROM);
    EXPECT_EQ(Bytes(eeprom.begin() + 0x100, eeprom.begin() + 0x105), written);

    // 2500 bytes in pieces of the device's packet size, the fraction ending at 1.
    Bytes buffer(2500, 0);
    ASSERT_EQ(device->readExtFlash(0x1000, buffer.data(), uint32_t(buffer.size())), DEVICE_RESULT_OK);
    const Bytes flash = script->memory(DIZ_MSG_ID_EXT_FLASH);
    EXPECT_EQ(buffer, Bytes(flash.begin() + 0x1000, flash.begin() + 0x1000 + 2500));
    // Progress ends at exactly 1 after the last piece.
    EXPECT_FLOAT_EQ(device->getProgress(), 1.0f);
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_EXT_FLASH, DIZ_MSG_SUBID_READ).size(), 3u);

    // An erase of 16 bytes at 0x2000 is a single request.
    ASSERT_EQ(device->eraseExtFlash(0x2000, 16), DEVICE_RESULT_OK);
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_EXT_FLASH, DIZ_MSG_SUBID_ERASE).size(), 1u);

    // A failed read leaves the caller's buffer untouched.
    DizSimulator::Fault fault;
    fault.id = DIZ_MSG_ID_RAM;
    fault.errorFlags = DIZ_ERROR_FLAG_FAILED;
    sim->addFault(fault);
    Bytes ram(8, 0xEE);
    // The failed RAM read leaves 0xEE in every byte of the caller's buffer.
    EXPECT_EQ(device->readRam(0, ram.data(), uint32_t(ram.size())), DEVICE_RESULT_ERROR);
    EXPECT_EQ(ram, Bytes(8, 0xEE));
}

TEST_F(DizEndDeviceTest, DisplayFailuresAreErrorsWithTheirCodeLogged)
{
    auto device = quietDevice();
    // Capture and reverse succeed while no fault is set.
    EXPECT_EQ(device->captureDisplay(), DEVICE_RESULT_OK);
    EXPECT_EQ(device->reverseDisplay(), DEVICE_RESULT_OK);

    LogCapture log;
    DizSimulator::Fault fault;
    fault.id = DIZ_MSG_ID_DEBUG;
    fault.errorFlags = DIZ_ERROR_FLAG_NOT_SUPPORTED;
    sim->addFault(fault);
    // A NOT_SUPPORTED flag on the debug message gives DEVICE_RESULT_ERROR. The task code -6
    // appears only in the log.
    EXPECT_EQ(device->releaseDisplay(), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(log.contains("Display release failed with code: -6 (TASK_RESULT_NOT_SUPPORTED)"));
    const uint8_t pixels[4] = {};
    EXPECT_EQ(device->setDisplay(0, 0, 2, 2, pixels), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(log.contains("Display write failed with code: -6"));
    // Sizes the wire cannot carry are refused before anything is sent.
    sim->clearRecording();
    // The same call with 300 as its second argument gives NOT_VALID_DATA, and no request is
    // recorded.
    EXPECT_EQ(device->setDisplay(0, 300, 2, 2, pixels), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(DizEndDeviceTest, LogoutAlwaysSucceedsAndClearsTheLogin)
{
    auto device = quietDevice();
    // A key of kLoginSize bytes, the rest zero. All kLoginSize bytes go into the login request.
    const uint8_t key[DizEndDevice::kLoginSize] = {1, 2, 3};
    ASSERT_EQ(device->login(key), DEVICE_RESULT_OK);
    EXPECT_TRUE(device->isLoggedIn());
    EXPECT_EQ(dataOf(requestsOf(DIZ_MSG_ID_LOGIN, DIZ_MSG_SUBID_LOGIN).at(0)).size(), DizEndDevice::kLoginSize);

    DizSimulator::Fault fault;
    fault.id = DIZ_MSG_ID_LOGIN;
    fault.errorFlags = DIZ_ERROR_FLAG_FAILED;
    sim->addFault(fault);
    // Logout reports OK and clears the login even when the device answers FAILED.
    EXPECT_EQ(device->logout(), DEVICE_RESULT_OK);
    EXPECT_FALSE(device->isLoggedIn());
}

// ---- markup -----------------------------------------------------------------------

TEST_F(DizEndDeviceTest, MarkupOperationsWithoutADescriptorStoreAnswerWithAStatusRecord)
{
    // No store is registered in this test: the descriptors cannot be
    // loaded, and nothing is asked of the device.
    Vuduzudad::setDescriptorStore(nullptr);
    // Created quietly, so no identity query is recorded before the final empty-request check.
    auto device = quietDevice();
    std::shared_ptr<const Vuduzudad::MarkupDescriptorSet> descriptors;
    // The descriptor source interface is reached through the device itself.
    Vuduzudad::IMarkupDescriptorSource& source = *device;
    LogCapture log;
    EXPECT_EQ(source.getDescriptors(descriptors), DEVICE_RESULT_ERROR);
    EXPECT_FALSE(descriptors);
    EXPECT_TRUE(log.contains("DizEndDevice::loadDescriptor: no descriptor store is registered"));
    // Without descriptors, query encoding gives NOT_VALID_DATA while setZmlData gives ERROR.
    EXPECT_EQ(device->encodeZmlQuery("<zml.DeviceSettings/>"), DEVICE_RESULT_NOT_VALID_DATA);
    EXPECT_EQ(device->setZmlData("<zml.DeviceSettings/>"), DEVICE_RESULT_ERROR);

    for (bool write : {true, false}) {
        SCOPED_TRACE(write ? "set" : "get");
        // "stale" must be replaced by a status record that parses as XML.
        std::string response = "stale";
        const DeviceResult result = write ? device->setZmlData("<zml.DeviceSettings/>", response)
                                          : device->getZmlData("<zml.DeviceSettings/>", response);
        EXPECT_EQ(result, DEVICE_RESULT_ERROR);
        const EndDevice::Tree tree = parseXml(response);
        // The status value is whatever deviceResultToStatusCode gives for ERROR.
        EXPECT_EQ(tree.get<int>("zml.Tarvo.RequestStatus.Status"),
                  EndDevice::deviceResultToStatusCode(DEVICE_RESULT_ERROR));
        EXPECT_EQ(tree.get<std::string>("zml.Tarvo.RequestStatus.Message"),
                  "Failed to load descriptors from the device");
    }
    // The calibration calls report NOT_IMPLEMENTED.
    EXPECT_EQ(device->calibrateCompass({}), DEVICE_RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(device->calibrateAccelerometer({}), DEVICE_RESULT_NOT_IMPLEMENTED);
    EXPECT_FALSE(device->binZmlChunkMustFitIntoOneDizPacket());
    // None of the calls above reached the device.
    EXPECT_TRUE(sim->requests().empty());
}

// ---- bridge -----------------------------------------------------------------------

TEST_F(DizEndDeviceTest, BridgeAsksNothingAndAcceptsEveryPort)
{
    // The bridge answers its own queries, sends nothing, and leaves the layer's own direction flag
    // at 0.
    DummyBridgeDevice bridge(host);
    EXPECT_TRUE(bridge.queryDevice());
    EXPECT_TRUE(bridge.isValid());
    EXPECT_TRUE(bridge.canMatchDevice());
    EXPECT_TRUE(bridge.matchDevice());
    EndDevice::Tree tree;
    // createMatchTree returns false, as the bridge has no identity to match on.
    EXPECT_FALSE(bridge.createMatchTree(tree));
    EXPECT_EQ(bridge.getClassName(), "DummyBridgeDevice");
    EXPECT_EQ(bridge.getDeviceFamily(), "Bridge");
    EXPECT_EQ(bridge.getSerialNumber(), "");
    EXPECT_TRUE(sim->requests().empty());
    EXPECT_EQ(host->getDizLayer()->getOwnFlag(), 0);
}

TEST_F(DizEndDeviceTest, BridgeKeepsMessagesFromTheComputerAcrossAndDropsItsOwnDirection)
{
    DummyBridgeDevice bridge(host);
    // Each row holds the flags on the reply and the result expected. Replies with the PC or DEVICE
    // direction bit are accepted. A reply with neither bit counts as the bridge's own direction,
    // is dropped, and the request times out.
    const std::pair<uint8_t, DeviceResult> rows[] = {
        {DIZ_FLAG_PC | DIZ_FLAG_ACK, DEVICE_RESULT_OK},     // from a computer across the bridge
        {DIZ_FLAG_DEVICE | DIZ_FLAG_ACK, DEVICE_RESULT_OK}, // from a device
        {DIZ_FLAG_ACK, DEVICE_RESULT_ERROR_TIMEOUT},        // the bridge's own direction: an echo
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.first));
        sim->clearRecording();
        const uint8_t flags = row.first;
        sim->setResponder(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_SET_DATE, [flags](const DizPacket&) {
            DizSimulator::Reply reply;
            reply.flags = flags;
            return std::optional<DizSimulator::Reply>(reply);
        });
        // Accepted rows run on the manual clock. The dropped row uses the fast clock so its
        // time-out passes quickly.
        if (row.second == DEVICE_RESULT_OK) {
            // Accepted before any time-out: device time stands still.
            useManualClock(bridge);
            EXPECT_EQ(runOnManualClock([&] { return bridge.setDate(EndDevice::Date(2020, 5, 6)); }),
                      row.second);
        } else {
            speedUp(bridge, kFastClock);
            EXPECT_EQ(bridge.setDate(EndDevice::Date(2020, 5, 6)), row.second);
        }
        const auto sent = requestsOf(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_SET_DATE);
        ASSERT_FALSE(sent.empty());
        // The low two flag bits of every request show the PC direction, whatever the reply.
        EXPECT_EQ(sent[0].header.flags & 3, DIZ_FLAG_PC) << "the bridge's requests come from the computer";
    }
}

// ---- registration -------------------------------------------------------------------

TEST(CoreRegistration, RegistersBridgeAdapterLayersAndHosts)
{
    // Start-up registers device classes, protocol layers and protocol host types.
    Vuduzudad::vuduzudadInitialize();
    auto& factory = DeviceFactory::appInstance();
    EXPECT_TRUE(factory.hasDeviceClass("DummyBridge"));
    EXPECT_TRUE(factory.hasDeviceClass("FAP"));
    // Each listed layer name must build a protocol.
    for (const char* layer : {"FixedFrame", "SerialFrame", "UsbFrame", "DIZ", "CSP", "RUZProt", "BleFrame",
                              "CRC32Protocol"})
        EXPECT_TRUE(Vuduzudad::ProtocolFactory::appInstance().createProtocol(layer)) << layer;
    for (const char* host : {"DizHost", "CspHost", "RuzHost", "ProtocolHost"})
        EXPECT_TRUE(DeviceManager::hasProtocolHostType(host)) << host;
    // Registered once however often start-up runs.
    Vuduzudad::vuduzudadInitialize();
    // Counting DummyBridge keys shows that the second start-up added no duplicate.
    std::size_t bridges = 0;
    for (const auto& key : factory.listClassKeys())
        bridges += key == "DummyBridge";
    EXPECT_EQ(bridges, 1u);

    // The create functions build their class on the host they are given.
    DeviceInfoCache cache;
    // create builds the bridge on a new DizHost.
    auto bridge = factory.create("DummyBridge", DeviceManager::createProtocolHost("DizHost"), cache);
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->getClassName(), "DummyBridgeDevice");
    auto adapter = factory.create("FAP", DeviceManager::createProtocolHost("ProtocolHost"), cache);
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->getClassName(), "FactoryProgrammer");
    // Neither create filled the port cache.
    EXPECT_FALSE(cache.valid);
}

} // namespace
} // namespace tests_Device_test_diz_end_device
