// The sync engine end to end: a DIZ simulator on 127.0.0.1, named by the
// mapping document that `make run` uses (scripts/run-devices.xml.in), found by
// the real device manager through the real port, layers, DIZ host and device
// class, announced to a recording client, clocked, checked against a scripted
// web service facade, and reported lost when the simulator goes away.

#include "Tarvo/Device/DeviceFactory.h"
#include "Tarvo/Device/DeviceManager.h"
#include "EndToEndSupport.h"
#include "Tarvo/Device/DizEndDevice.h"
#include "Tarvo/SyncService/SyncServiceImplementation.h"
#include "support/DizDeviceScript.h"
#include "support/DizSimulator.h"
#include "support/SyncTestEnv.h"
#include "support/SyncTestPeers.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

namespace tests_Sync_test_sync_end_to_end {
namespace fs = std::filesystem;
using namespace SyncTest;
using Tarvo::SyncServiceImplementation;
using TestSupport::DizDeviceScript;
using TestSupport::DizSimulator;

namespace {

constexpr const char* kEntryName = "Simulated DIZ device";

struct EndToEnd : ::testing::Test {
    TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path config = dir.path() / "config";
    std::unique_ptr<DizSimulator> sim = std::make_unique<DizSimulator>();
    std::unique_ptr<DizDeviceScript> script = std::make_unique<DizDeviceScript>(*sim);
    std::shared_ptr<ScriptedPathovaService::Script> web = std::make_shared<ScriptedPathovaService::Script>();
    RecordingSyncClient client;
    std::unique_ptr<SyncServiceImplementation> engine;

    void SetUp() override
    {
        DeviceFactory::appInstance().addDeviceClass(
            "IdentifiedDiz",
            [](std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache) -> std::unique_ptr<EndDevice> {
                return std::make_unique<IdentifiedDizDevice>(std::move(host), cache);
            });
        DeviceManager& manager = DeviceManager::appInstance();
        manager.reset();
        manager.setCycleInterval(std::chrono::milliseconds(10));
    }

    void TearDown() override
    {
        engine.reset();
        DeviceManager::appInstance().reset();
        DeviceManager::appInstance().setCycleInterval(DeviceManager::kCycleInterval);
        resetLog();
    }

    // The configuration of `make run`, with the simulator's port and the
    // class key.
    void writeConfig(const std::string& classKey, const std::string& hostMatchDevice = "Any")
    {
        writeMinimalConfig(config);
        std::string text = readFile(fs::path(TARVO_SOURCE_DIR) / "scripts" / "run-devices.xml.in");
        ASSERT_NE(text.find("@CLASS@"), std::string::npos);
        text = replaceAll(text, "@PORT@", std::to_string(sim->port()));
        text = replaceAll(text, "@CLASS@", classKey);
        text = replaceAll(text, "<device>Any</device>", "<device>" + hostMatchDevice + "</device>");
        writeFile(config / "Devices.xml", text);
    }

    void start(bool setClock)
    {
        engine = std::make_unique<SyncServiceImplementation>(data, config, dir.path() / "tmp");
        SyncServiceImplementation::Timing timing;
        timing.serviceCycle = std::chrono::milliseconds(1);
        engine->setTiming(timing);
        engine->setFacadeFactory(
            [this](Pathova::ServiceType) { return std::make_unique<ScriptedPathovaService>(web); });
        engine->setSyncDeviceTime(setClock);
        ASSERT_TRUE(engine->init(&client, "APPKEY", Pathova::Testing));
    }

    void serverOffers(const std::string& version)
    {
        std::lock_guard<std::mutex> lock(web->lock);
        web->firmwareVersion = version;
    }

    std::vector<DizPacket> clockRequests(uint8_t subId) const
    {
        std::vector<DizPacket> out;
        for (const DizPacket& p : sim->requests())
            if (p.header.id == DIZ_MSG_ID_SET && p.header.subId == subId)
                out.push_back(p);
        return out;
    }
};

template <typename Predicate>
bool eventually(Predicate predicate)
{
    for (int i = 0; i < 2500; ++i) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return predicate();
}

// The year, month and day of a SetDate request.
boost::gregorian::date sentDate(const DizPacket& request)
{
    const uint8_t* d = request.data.data();
    return boost::gregorian::date(uint16_t(d[0] | (d[1] << 8)), d[2], d[3]);
}

TEST_F(EndToEnd, BridgeOnTheSimulatorIsFoundClockedConnectedAndLost)
{
    ASSERT_NO_FATAL_FAILURE(writeConfig("DummyBridge"));
    serverOffers("1.0.0"); // newer than the 0.0.0 of a device that told us nothing
    const boost::gregorian::date before = boost::gregorian::day_clock::local_day();
    ASSERT_NO_FATAL_FAILURE(start(true));

    ASSERT_TRUE(client.log.waitFor("deviceConnected")) << readFile(data / "vaskelapp.log");
    const boost::gregorian::date after = boost::gregorian::day_clock::local_day();
    EXPECT_EQ(client.log.names(), (std::vector<std::string>{
                                      std::string("deviceConnectingSoon(") + kEntryName + ")",
                                      std::string("deviceConnected(") + kEntryName + "||1.0.0|)",
                                  }));

    // The clock went to the device over the link: date first, then time.
    const auto dates = clockRequests(DIZ_MSG_SUBID_SET_DATE);
    const auto times = clockRequests(DIZ_MSG_SUBID_SET_TIME);
    ASSERT_EQ(dates.size(), 1u);
    ASSERT_EQ(times.size(), 1u);
    EXPECT_LT(dates[0].header.packetNumber, times[0].header.packetNumber);
    EXPECT_TRUE(sentDate(dates[0]) == before || sentDate(dates[0]) == after);

    // The facade was asked once, for this device.
    ASSERT_EQ(web->log.count("getFirmwareVersion"), 1u);
    EXPECT_EQ(web->log.calls().back().args, "|0.0.0|15000");
    EXPECT_TRUE(engine->isDeviceConnected());

    // Every report comes from the engine's service thread.
    const auto calls = client.log.calls();
    EXPECT_EQ(calls[0].thread, calls[1].thread);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());

    // Unplugged.
    script.reset();
    sim.reset();
    ASSERT_TRUE(client.log.waitFor("deviceDisconnected"));
    EXPECT_EQ(client.log.names().back(), "deviceDisconnected()");
    // The client hears of the loss just before the engine lets the device go.
    EXPECT_TRUE(eventually([&] { return !engine->isDeviceConnected(); }));
    EXPECT_EQ(client.log.count("deviceConnectingSoon"), 1u) << "found once";
}

TEST_F(EndToEnd, BridgeIsAcceptedWhateverItsHostMatchSays)
{
    ASSERT_NO_FATAL_FAILURE(writeConfig("DummyBridge", "Nobody"));
    ASSERT_NO_FATAL_FAILURE(start(false));
    ASSERT_TRUE(client.log.waitFor("deviceConnected"));
    EXPECT_EQ(client.log.names().front(), std::string("deviceConnectingSoon(") + kEntryName + ")");
}

TEST_F(EndToEnd, IdentifiedDeviceWithoutClockSettingAndUpToDateFirmware)
{
    ASSERT_NO_FATAL_FAILURE(writeConfig("IdentifiedDiz"));
    serverOffers("1.6.10"); // the simulator's own version: no update
    ASSERT_NO_FATAL_FAILURE(start(false));

    ASSERT_TRUE(client.log.waitFor("deviceConnected"));
    EXPECT_EQ(client.log.names().back(), std::string("deviceConnected(") + kEntryName + "|0123456789ABCDEF||)");
    EXPECT_EQ(web->log.calls().back().args, "0123456789ABCDEF|1.6.10|15000");
    EXPECT_TRUE(clockRequests(DIZ_MSG_SUBID_SET_DATE).empty());
    EXPECT_TRUE(clockRequests(DIZ_MSG_SUBID_SET_TIME).empty());

    script.reset();
    sim.reset();
    ASSERT_TRUE(client.log.waitFor("deviceDisconnected"));
    EXPECT_EQ(client.log.names().back(), "deviceDisconnected(0123456789ABCDEF)");
}

TEST_F(EndToEnd, RestartDeviceSendsTheResetAndLetsTheDeviceGo)
{
    ASSERT_NO_FATAL_FAILURE(writeConfig("IdentifiedDiz"));
    ASSERT_NO_FATAL_FAILURE(start(false));
    ASSERT_TRUE(client.log.waitFor("deviceConnected"));

    EXPECT_TRUE(engine->restartDevice());
    std::size_t resets = 0;
    for (const DizPacket& p : sim->requests())
        resets += p.header.id == DIZ_MSG_ID_SYSTEM && p.header.subId == DIZ_MSG_SUBID_RESET;
    EXPECT_EQ(resets, 1u);
    // No longer current, and the client is not told: the device is expected
    // back through discovery.
    EXPECT_FALSE(engine->isDeviceConnected());
    EXPECT_EQ(client.log.count("deviceDisconnected"), 0u);
    EXPECT_FALSE(engine->restartDevice()) << "nothing current to restart";
}

} // namespace
} // namespace tests_Sync_test_sync_end_to_end
