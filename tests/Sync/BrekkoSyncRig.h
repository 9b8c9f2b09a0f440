#pragma once

// A full device sync of the heart-rate belt, end to end: the simulator's belt
// (identity "Tesmor", its configuration markup naming its memories, the
// run-time flag) on the local TCP device link with the stack of the shipped
// "Tesmor" entry (its Bluetooth layer adds no framing over the serial
// frames); the mapping document made from that entry without its
// "firmware.upload" option, so that the belt is a device to sync instead of
// one announced for an update; the real device manager, engine, BrekkoDevice
// and facade; the stand-in web service with the belt's user and a satellite
// file; the real log library in a temporary directory. The belt keeps no
// settings or logs: its sync reads nothing and ends after the load.

#include "support/BrekkoModel.h"
#include "support/DeviceSyncRig.h"

#include <nlohmann/json.hpp>

namespace BrekkoSyncTest {

const std::string kAppKey = "AppKeyBk6Ff3Jj9";
const std::string kEmail = "belt.owner@example.org";
const std::string kUserKey = "UserKeyBk5Tt1";
const std::string kSerial = "TESMOR0000000042";

class BrekkoSyncRig : public SyncTest::DeviceSyncRig {
public:
    BrekkoSyncRig() : DeviceSyncRig({kAppKey, kEmail, kUserKey, kSerial, "Tesmor"})
    {
        SyncTest::offerTodaysGpsFile(satellite);
        store.registerDevice(kEmail, nlohmann::json{{"SerialNumber", kSerial},
                                                    {"Model", "Tesmor"},
                                                    {"Settings", nlohmann::json::object()}});
        makeSimulator(deviceIdentity("Tesmor", 1, 2, 7), TestSupport::DizSimulator::Stack::SerialFrameCrc32);
        belt = std::make_unique<TestSupport::BrekkoModel>(*sim);
    }

    ~BrekkoSyncRig() override { stopEngine(); }

    // The engine on the "Tesmor" entry without "firmware.upload" (replug
    // finds the belt through the same document).
    void start()
    {
        ASSERT_NO_FATAL_FAILURE(prepare());
        const std::filesystem::path devices = config / "Devices.xml";
        std::string mapping = SyncTest::readFile(devices);
        const std::string upload = "<upload>true</upload>";
        for (std::size_t at; (at = mapping.find(upload)) != std::string::npos;)
            mapping.erase(at, upload.size());
        SyncTest::writeFile(devices, mapping);
        ASSERT_TRUE(engine->init(&client, account.appKey, Pathova::Testing));
    }

    TestSupport::SatelliteResources satellite{server, kAppKey};
    std::unique_ptr<TestSupport::BrekkoModel> belt;
};

} // namespace BrekkoSyncTest
