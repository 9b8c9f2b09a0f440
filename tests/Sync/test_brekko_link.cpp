// The heart-rate belt found through its shipped entry on the local TCP
// device link (no port host serves its Bluetooth LE port): the entry's stack
// (the Bluetooth layer adds no framing over the serial frames), the real
// device manager and engine. The shipped entries say "firmware.upload": the
// belt is announced for a firmware update and never asked for its memories.
// Without that option it is asked once and its log area follows its flash.

#include "Tarvo/Device/DeviceManager.h"
#include "Tarvo/Device/Dravik/Brekko/BrekkoDevice.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/SyncService/SyncServiceImplementation.h"
#include "support/BrekkoModel.h"
#include "support/DizDeviceScript.h"
#include "support/DizSimulator.h"
#include "support/LinkMapping.h"
#include "support/SyncTestEnv.h"
#include "support/SyncTestPeers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tests_Sync_test_brekko_link {
namespace {

namespace fs = std::filesystem;

class EngineOnLink {
public:
    EngineOnLink()
    {
        TestSupport::DizDeviceScript::Identity id;
        id.name = "Tesmor";
        id.serial = "TESMOR0000000042";
        identity = std::make_unique<TestSupport::DizDeviceScript>(sim, id);
    }
    ~EngineOnLink()
    {
        engine.reset();
        DeviceManager::appInstance().reset();
        DeviceManager::appInstance().setCycleInterval(DeviceManager::kCycleInterval);
        Tarvo::LogLibrary::appInstance().setDataDirectory("");
        SyncTest::resetLog();
    }

    // The engine on the "Tesmor" entry, edited by `edit`.
    void start(const std::function<void(std::string&)>& edit)
    {
        SyncTest::writeMinimalConfig(config);
        std::ifstream shipped(fs::path(TARVO_SOURCE_DIR) / "config" / "Devices.xml");
        std::string mapping = TestSupport::mappingOnLink(shipped, "Tesmor", sim.port());
        ASSERT_FALSE(mapping.empty());
        edit(mapping);
        SyncTest::writeFile(config / "Devices.xml", mapping);
        DeviceManager& manager = DeviceManager::appInstance();
        manager.reset();
        manager.setCycleInterval(std::chrono::milliseconds(10));
        engine = std::make_unique<Tarvo::SyncServiceImplementation>(data, config, dir.path() / "tmp");
        ASSERT_TRUE(engine->init(&client, "AppKeyBelt", Pathova::Testing));
    }

    std::size_t configurationQueries() const
    {
        std::size_t n = 0;
        for (const DizPacket& p : sim.requests())
            n += p.header.id == 18 && p.header.subId == 0;
        return n;
    }

    SyncTest::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path config = dir.path() / "config";
    TestSupport::DizSimulator sim{TestSupport::DizSimulator::Stack::SerialFrameCrc32};
    std::unique_ptr<TestSupport::DizDeviceScript> identity;
    TestSupport::BrekkoModel belt{sim};
    SyncTest::RecordingSyncClient client;
    std::unique_ptr<Tarvo::SyncServiceImplementation> engine;
};

TEST(BrekkoOnLink, TheShippedEntryIsAnnouncedForAnUpdateAndNeverAsked)
{
    EngineOnLink rig;
    ASSERT_NO_FATAL_FAILURE(rig.start([](std::string&) {}));
    ASSERT_TRUE(rig.client.log.waitFor("startFirmwareUpdateNow")) << SyncTest::readFile(rig.data / "vaskelapp.log");
    auto device = rig.engine->getCurrentDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ("BrekkoDevice", device->getClassName());
    EXPECT_TRUE(device->hasOption("firmware.upload"));
    EXPECT_EQ(0u, device->getExtFlashSize());
    EXPECT_EQ(0u, dynamic_cast<BrekkoDevice&>(*device).getLogAreaSize());
    EXPECT_EQ(0u, rig.configurationQueries());
}

TEST(BrekkoOnLink, OutsideUpdateModeItsMemoriesAreAskedFor)
{
    EngineOnLink rig;
    ASSERT_NO_FATAL_FAILURE(rig.start([](std::string& mapping) {
        const std::string upload = "<upload>true</upload>";
        for (std::size_t at; (at = mapping.find(upload)) != std::string::npos;)
            mapping.erase(at, upload.size());
    }));
    ASSERT_TRUE(rig.client.log.waitFor("deviceConnected")) << SyncTest::readFile(rig.data / "vaskelapp.log");
    auto device = rig.engine->getCurrentDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ("BrekkoDevice", device->getClassName());
    EXPECT_EQ(8388608u - 262144u, dynamic_cast<BrekkoDevice&>(*device).getLogAreaSize());
    EXPECT_EQ(65536u, device->getRamSize());
    EXPECT_GE(rig.configurationQueries(), 1u);
}

} // namespace
} // namespace tests_Sync_test_brekko_link
