// The CSP end device over the simulated dive computer: identity and serial
// number, clock and history rules by model, liveness and time-out.

#include "DiveTestRig.h"

#include <future>
#include <thread>

namespace tests_Device_test_csp_end_device {
using namespace DiveTest;

namespace {

DiveSimulator::Script model(uint8_t code, const uint8_t (&serial)[4])
{
    DiveSimulator::Script script;
    script.modelCode = code;
    script.softwareVersion[0] = 2;
    script.softwareVersion[1] = 0;
    script.softwareVersion[2] = 14;
    script.setCspSerial(code >= 25 ? 36 : 35, serial);
    return script;
}

TEST(CspEndDevice, IdentityAndSerialNumber)
{
    CspRig rig(model(27, {12, 34, 56, 78}));
    EXPECT_FALSE(rig.device->isValid());
    EXPECT_EQ(CspEndDevice::kDeviceTimeoutMs, rig.host->getTimeout());

    EndDevice::Tree tree;
    ASSERT_TRUE(rig.device->createMatchTree(tree));
    EXPECT_TRUE(rig.device->isValid());
    EXPECT_EQ("NuvexT", tree.get<std::string>("device"));
    EXPECT_EQ("12345678", tree.get<std::string>("serial"));
    EXPECT_EQ("2.0.14", tree.get<std::string>("swVersion"));
    EXPECT_EQ("0.0.0", tree.get<std::string>("hwVersion"));
    EXPECT_EQ("0.0.0", tree.get<std::string>("bslVersion"));
    EXPECT_EQ(240, rig.device->getMaxPacketSize());
    EXPECT_EQ(5, rig.device->getProtocol());
    EXPECT_EQ("CspEndDevice", rig.device->getClassName());

    // One query request, then 48 EEPROM bytes from 0 in one piece.
    ASSERT_EQ(2u, rig.sim.requestCount());
    EXPECT_EQ(std::vector<Bytes>({{0, 0, 48}}), rig.requestData(5, 3));

    // A valid device does not ask again for its match tree.
    EndDevice::Tree again;
    ASSERT_TRUE(rig.device->createMatchTree(again));
    EXPECT_EQ(2u, rig.sim.requestCount());
}

TEST(CspEndDevice, SerialNumberText)
{
    struct Case {
        uint8_t bytes[4];
        const char* field;
        const char* serial;
    };
    const Case cases[] = {
        {{12, 34, 56, 78}, "12345678", "12345678"},
        {{0, 0, 5, 7}, "00000507", "507"},
        {{0, 0, 0, 0}, "00000000", "0"},
        {{100, 1, 2, 3}, "10001020", "10001020"}, // three digits, cut to 8 characters
        {{255, 255, 255, 255}, "25525525", "25525525"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.field, CspEndDevice::formatSerial(c.bytes));
        EXPECT_EQ(c.serial, CspEndDevice::trimSerial(CspEndDevice::formatSerial(c.bytes)));
    }

    // Over the line, on a first-generation model (offset 35).
    CspRig rig(model(15, {0, 0, 5, 7}));
    ASSERT_TRUE(rig.device->queryDevice());
    EXPECT_EQ("Selva", rig.device->getName());
    EXPECT_EQ("507", rig.device->getSerialNumber());
    EXPECT_EQ(120, rig.device->getMaxPacketSize());
}

TEST(CspEndDevice, IdentityFailsWithoutItsSerialNumber)
{
    // The query is answered, the serial read never is: the device must not
    // pass as serial "0".
    CspRig rig(model(28, {1, 2, 3, 4}), 200);
    DiveSimulator::Faults faults;
    faults.wrongAddressEcho = true;
    rig.sim.setFaults(faults);
    EndDevice::Tree tree;
    EXPECT_FALSE(rig.device->createMatchTree(tree));
    EXPECT_FALSE(rig.device->isValid());
    EXPECT_TRUE(tree.empty());

    // A silent device: one query request only (2 tries).
    CspRig silent(model(28, {1, 2, 3, 4}), 200);
    faults = {};
    faults.silent = true;
    silent.sim.setFaults(faults);
    EXPECT_FALSE(silent.device->queryDevice());
    // The simulator reads the line on its own thread: wait for the request
    // that was sent, then make sure no second one follows.
    EXPECT_TRUE(silent.sim.waitForRequests(1));
    EXPECT_FALSE(silent.sim.waitForRequests(2, 100));
    EXPECT_EQ(1u, silent.sim.requestCount());
}

TEST(CspEndDevice, ClockOnlyOnModelsThatAllowIt)
{
    const boost::posix_time::ptime local(boost::gregorian::date(2016, 10, 12),
                                         boost::posix_time::time_duration(14, 49, 45));
    const boost::posix_time::ptime utc = local - boost::posix_time::hours(2);
    struct Case {
        uint8_t code;
        const char* name;
        DeviceResult result;
    };
    const Case cases[] = {
        {14, "Nuvex", DEVICE_RESULT_NOT_SUPPORTED},
        {15, "Selva", DEVICE_RESULT_NOT_SUPPORTED},
        {21, "Nerith", DEVICE_RESULT_NOT_SUPPORTED},
        {25, "RimoX", DEVICE_RESULT_OK},
        {28, "MARLO", DEVICE_RESULT_OK},
        {29, "HoldraBrisa", DEVICE_RESULT_OK},
        {31, "FennetBrisaRental", DEVICE_RESULT_OK},
    };
    for (const auto& c : cases) {
        CspRig rig(model(c.code, {1, 2, 3, 4}));
        ASSERT_TRUE(rig.device->queryDevice()) << c.name;
        EXPECT_EQ(c.name, rig.device->getName());
        rig.sim.clearRequests();
        EXPECT_EQ(c.result, rig.device->setDateAndTime(local, utc)) << c.name;
        if (c.result == DEVICE_RESULT_OK)
            EXPECT_EQ(Bytes({7, 224, 10, 12, 14, 49, 45}), rig.sim.clockBytes()) << c.name;
        else
            EXPECT_EQ(0u, rig.sim.requestCount()) << c.name;
    }
}

TEST(CspEndDevice, FreeDiveHistoryByModel)
{
    struct Case {
        uint8_t code;
        DeviceResult result;
        Bytes request;
    };
    const Case cases[] = {
        {18, DEVICE_RESULT_OK, {0, 4, 15, 0, 0, 0}}, // Rimo
        {26, DEVICE_RESULT_OK, {0, 1, 15}},          // SelvaX
        {27, DEVICE_RESULT_OK, {0, 1, 15}},          // NuvexT
        {15, DEVICE_RESULT_NOT_SUPPORTED, {}},       // Selva
        {28, DEVICE_RESULT_NOT_SUPPORTED, {}},       // MARLO
    };
    for (const auto& c : cases) {
        CspRig rig(model(c.code, {1, 2, 3, 4}));
        ASSERT_TRUE(rig.device->queryDevice());
        rig.sim.clearRequests();
        EXPECT_EQ(c.result, rig.device->clearFreeDiveHistory()) << int(c.code);
        const auto sent = rig.requestData(64, 1);
        if (c.request.empty())
            EXPECT_EQ(0u, rig.sim.requestCount());
        else
            EXPECT_EQ(std::vector<Bytes>({c.request}), sent) << int(c.code);
    }
}

TEST(CspEndDevice, MemoryAndSettingsOperations)
{
    DiveSimulator::Script script = model(28, {1, 2, 3, 4});
    const Bytes logs = ramp(700, 5);
    std::copy(logs.begin(), logs.end(), script.eeprom.begin() + 0x2000);
    CspRig rig(script);
    ASSERT_TRUE(rig.device->queryDevice());

    // Without a callback of its own the device records its progress.
    Bytes out(700);
    EXPECT_EQ(DEVICE_RESULT_OK, rig.device->readEeprom(0x2000, out.data(), 700));
    EXPECT_EQ(logs, out);
    EXPECT_FLOAT_EQ(1.0f, rig.device->getProgress());
    EXPECT_EQ(3u, rig.sim.requests(5).size() - 1); // 240 + 240 + 220 after the serial read

    // A callback of its own takes the memory progress.
    std::vector<float> seen;
    rig.device->setProgressCB(
        [](void* user, Task::DeviceTask*, float f) {
            static_cast<std::vector<float>*>(user)->push_back(f);
        },
        &seen);
    const Bytes settings = ramp(40, 100);
    EXPECT_EQ(DEVICE_RESULT_OK, rig.device->writeEeprom(0x80, settings.data(), 40));
    const Bytes eeprom = rig.sim.eeprom();
    EXPECT_EQ(settings, Bytes(eeprom.begin() + 0x80, eeprom.begin() + 0xA8));
    ASSERT_FALSE(seen.empty());
    EXPECT_FLOAT_EQ(1.0f, seen.back());

    rig.sim.setCspReadAnswer(50, {4, 3, 2, 1});
    uint8_t alarm[4] = {};
    EXPECT_EQ(DEVICE_RESULT_OK, rig.device->readAlarms(1, alarm, 4));
    EXPECT_EQ(Bytes({4, 3, 2, 1}), Bytes(alarm, alarm + 4));
    EXPECT_EQ(DEVICE_RESULT_OK, rig.device->writeDiveMode(2));
    EXPECT_EQ(Bytes({2}), rig.sim.lastWrite(58));
    EXPECT_EQ(DEVICE_RESULT_OK, rig.device->resetHistory());
    EXPECT_EQ(1u, rig.sim.requests(32).size());

    uint8_t flash[4];
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, rig.device->readFlash(0, flash, 4));
    EndDevice::Date date;
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, rig.device->getDate(date));
}

TEST(CspEndDevice, NameKeepsSeventeenCharacters)
{
    CspRig rig(model(31, {1, 2, 3, 4}));
    ASSERT_TRUE(rig.device->queryDevice());
    EXPECT_EQ("FennetBrisaRental", rig.device->getName());
    rig.device->setName("Holdra Air");
    EXPECT_EQ("Holdra Air", rig.device->getName());
}

TEST(CspEndDevice, AliveAndTimeout)
{
    CspRig rig(model(28, {1, 2, 3, 4}));
    // The host's activity runs on the test's clock; set it by hand here.
    uint64_t now = 5000000;
    auto manual = std::make_shared<Vuduzudad::CspHost>([&now] { return now; });
    manual->setTimeout(CspEndDevice::kDeviceTimeoutMs);
    manual->touchActivity();
    TestCspDevice idle(manual, false);
    EXPECT_FALSE(idle.isTimeouted());
    now += 3999;
    EXPECT_FALSE(idle.isTimeouted());
    now += 1;
    EXPECT_TRUE(idle.isTimeouted());
    idle.resetTimeout();
    EXPECT_FALSE(idle.isTimeouted());

    // A device that answers is alive.
    EXPECT_TRUE(rig.device->isAlive());
    EXPECT_EQ(1u, rig.sim.requests(15).size());

    // While a sync holds the device, the watchdog's alive test does not
    // start a second exchange beside it.
    {
        auto held = rig.device->lockExchange();
        auto alive = std::async(std::launch::async, [&] { return rig.device->isAlive(); });
        EXPECT_TRUE(alive.get());
        EXPECT_EQ(1u, rig.sim.requests(15).size());
    }

    // A silent device is not.
    rig.clock->setFactor(200);
    DiveSimulator::Faults faults;
    faults.silent = true;
    rig.sim.setFaults(faults);
    EXPECT_FALSE(rig.device->isAlive());
}

} // namespace
} // namespace tests_Device_test_csp_end_device
