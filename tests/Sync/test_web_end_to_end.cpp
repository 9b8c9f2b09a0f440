// The firmware check end to end: a DIZ simulator found on the local TCP
// device link, the engine's service thread asking the real web service facade,
// which asks the stand-in web service over https with the build's application
// key, and the offered version reaching the client only when it is newer.

#include "Tarvo/Device/DeviceFactory.h"
#include "Tarvo/Device/DeviceManager.h"
#include "EndToEndSupport.h"
#include "Tarvo/Device/DizEndDevice.h"
#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/REST/WebConnection.h"
#include "Tarvo/SyncService/SyncServiceImplementation.h"
#include "support/DizDeviceScript.h"
#include "support/DizSimulator.h"
#include "support/SatelliteResources.h"
#include "support/SyncTestEnv.h"
#include "support/SyncTestPeers.h"
#include "support/WebStandIn.h"

#include <gtest/gtest.h>

namespace tests_Sync_test_web_end_to_end {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace SyncTest;
using Tarvo::SyncServiceImplementation;
using TestSupport::DizDeviceScript;
using TestSupport::DizSimulator;
using TestSupport::RecordedRequest;
using TestSupport::StandInReply;
using TestSupport::WebStandIn;

namespace {

constexpr const char* kClassKey = "WebCheckedDiz";
constexpr const char* kEntryName = "Simulated DIZ device";

struct WebEndToEnd : ::testing::Test {
    TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path config = dir.path() / "config";
    std::unique_ptr<DizSimulator> sim = std::make_unique<DizSimulator>();
    std::unique_ptr<DizDeviceScript> script = std::make_unique<DizDeviceScript>(*sim);
    WebStandIn web{WebStandIn::Tls::Good};
    // The satellite files the service thread fetches as it starts, served
    // before the firmware routes below take the rest of "/devices/".
    TestSupport::SatelliteResources satellite{web, TARVO_APP_KEY};
    RecordingSyncClient client;
    std::unique_ptr<SyncServiceImplementation> engine;

    void SetUp() override
    {
        DeviceFactory::appInstance().addDeviceClass(
            kClassKey,
            [](std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache) -> std::unique_ptr<EndDevice> {
                return std::make_unique<IdentifiedDizDevice>(std::move(host), cache);
            });
        DeviceManager& manager = DeviceManager::appInstance();
        manager.reset();
        manager.setCycleInterval(std::chrono::milliseconds(10));

        // What the console does with the stand-in's address.
        Ridodu::WebConnection::setCaFile(WebStandIn::caFile());
        const std::string url = web.baseUrl();
        Ridodu::WebService::setFactory([url](Pathova::ServiceType type) {
            auto service = std::make_unique<Ridodu::PathovaService>(type);
            service->setUrl(url);
            return std::unique_ptr<Ridodu::WebService>(std::move(service));
        });
        web.setCredentials(TARVO_APP_KEY, "", "");

        writeMinimalConfig(config);
        std::string text = readFile(fs::path(TARVO_SOURCE_DIR) / "scripts" / "run-devices.xml.in");
        text = replaceAll(text, "@PORT@", std::to_string(sim->port()));
        text = replaceAll(text, "@CLASS@", kClassKey);
        writeFile(config / "Devices.xml", text);
    }

    void TearDown() override
    {
        engine.reset();
        Ridodu::WebService::setFactory(nullptr);
        Ridodu::WebConnection::setCaFile("");
        DeviceManager::appInstance().reset();
        DeviceManager::appInstance().setCycleInterval(DeviceManager::kCycleInterval);
        resetLog();
    }

    void offer(StandInReply reply)
    {
        web.onPrefix("GET", "/devices/", [reply](const RecordedRequest&) { return reply; },
                     WebStandIn::kAppKey);
    }

    static StandInReply firmware(const std::string& version)
    {
        return StandInReply::text(200, R"({"LatestFirmware":{"Version":")" + version +
                                           R"(","FirmwareUri":"/devices/Simulator/66.2.0/)" + version + "\"}}");
    }

    // The engine with its default facade factory, which builds through
    // WebService::create.
    void start(std::chrono::milliseconds firmwareLimit = 15000ms)
    {
        engine = std::make_unique<SyncServiceImplementation>(data, config, dir.path() / "tmp");
        SyncServiceImplementation::Timing timing;
        timing.serviceCycle = 1ms;
        timing.firmwareCheckLimit = firmwareLimit;
        engine->setTiming(timing);
        engine->setSyncDeviceTime(false);
        ASSERT_TRUE(engine->init(&client, TARVO_APP_KEY, Pathova::Testing));
    }

    std::string connected() { return client.log.names().back(); }

    // The requests other than the satellite-file downloads.
    std::vector<RecordedRequest> firmwareRequests() const
    {
        std::vector<RecordedRequest> out;
        for (const RecordedRequest& r : web.requests())
            if (r.path.find("orbit/binary") == std::string::npos)
                out.push_back(r);
        return out;
    }
};

TEST_F(WebEndToEnd, NewerFirmwareIsOffered)
{
    offer(firmware("1.7.0"));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(client.log.waitFor("deviceConnected")) << readFile(data / "vaskelapp.log");
    EXPECT_EQ(connected(), std::string("deviceConnected(") + kEntryName + "|0123456789ABCDEF|1.7.0|)");

    const auto requests = firmwareRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].tls);
    EXPECT_EQ(requests[0].target,
              // The model is the mapping entry's, the hardware version the identity's.
              std::string("/devices/Simulator/66.2.0?appkey=") + TARVO_APP_KEY + "&maxfirmwareversion=9");
    // The key never reaches the log file.
    EXPECT_EQ(readFile(data / "vaskelapp.log").find(TARVO_APP_KEY), std::string::npos);
}

TEST_F(WebEndToEnd, SameOrOlderFirmwareIsNotOffered)
{
    offer(firmware("1.6.10")); // the simulator's own version
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(client.log.waitFor("deviceConnected"));
    EXPECT_EQ(connected(), std::string("deviceConnected(") + kEntryName + "|0123456789ABCDEF||)");
    EXPECT_EQ(firmwareRequests().size(), 1u);
}

// A check that fails counts as failed contact: the device still connects,
// without an offered version.
void WebEndToEnd_expectFailedCheck(WebEndToEnd& t, const StandInReply& reply, const char* logged)
{
    LogRecorder recorder;
    t.offer(reply);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(t.start(500ms));
    ASSERT_TRUE(t.client.log.waitFor("deviceConnected"));
    EXPECT_EQ(t.connected(), std::string("deviceConnected(") + kEntryName + "|0123456789ABCDEF||)");
    // A stalled answer is cut at the time limit, well before the stall would
    // end; the bound is the stall itself, so a loaded machine's slow start
    // does not fail a check that has no stall to cut.
    if (reply.stallBeforeHeader > std::chrono::milliseconds(0)) {
        EXPECT_LT(std::chrono::steady_clock::now() - begin, reply.stallBeforeHeader);
    }
    EXPECT_TRUE(LogRecorder::contains(logged)) << logged;
    EXPECT_EQ(t.firmwareRequests().size(), 1u);
}

TEST_F(WebEndToEnd, AStalledCheckEndsAtTheTimeLimit)
{
    StandInReply stalled = firmware("9.0.0");
    stalled.stallBeforeHeader = 10s;
    WebEndToEnd_expectFailedCheck(*this, stalled, "failed to contact server");
}

TEST_F(WebEndToEnd, AnUnauthorizedCheck)
{
    WebEndToEnd_expectFailedCheck(*this, StandInReply::text(401, "{}"), "User not authorized");
}

} // namespace
} // namespace tests_Sync_test_web_end_to_end
