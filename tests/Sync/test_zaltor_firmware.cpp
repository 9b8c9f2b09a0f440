// A firmware update of the file-system dive computer: its settings record is
// the backup (descriptors 17/4 and settings 17/0 read before update mode) and
// is written back after the restart (17/1) with the device's descriptors.
// The device is the real ZaltorDevice on the simulator's Zaltor model, with
// the update-mode, upload and restart of the firmware rig.

#include "FirmwareUpdateSupport.h"

#include "Tarvo/Device/Zaltor/ZaltorDevice.h"
#include "Tarvo/Device/Logging/BZML/ZmlParser.h"
#include "support/ZaltorModel.h"

#include <gtest/gtest.h>

namespace tests_Sync_test_zaltor_firmware {
using namespace FirmwareTest;

namespace {

class ZaltorFirmwareRig : public FirmwareUpdateRig {
protected:
    void startWithZaltor()
    {
        ASSERT_NO_FATAL_FAILURE(startEngine());
        wrist = std::make_unique<TestSupport::RestartingWrist>(
            sim, [this](std::shared_ptr<Vuduzudad::DizHost> host, bool updateMode) {
                DizExtendedDeviceInfo info;
                info.setName(updateMode ? "ZALTORBSL" : "ZALTOR");
                info.setSerial(kSerial);
                info.softwareVersion = updateMode ? DizVersion(0, 9, 1) : model.applicationVersion();
                info.hardwareVersion = DizVersion(66, 2, 0);
                info.maxPacketSize = 1024;
                auto device = std::make_shared<ZaltorDevice>(info, std::move(host));
                device->setModel(kModel);
                device->setOptions(updateMode ? updateModeOptions : applicationOptions);
                return std::shared_ptr<EndDevice>(device);
            });
        std::shared_ptr<EndDevice> first = wrist->connect(false);
        ASSERT_TRUE(first);
        wrist->watch([this](std::shared_ptr<EndDevice> device) { engine->deviceFound(device); });
        engine->deviceFound(first);
        ASSERT_TRUE(client.log.waitFor("deviceConnected"));
        client.log.clear();
    }

    // The settings class requests by sub-id, in order.
    std::vector<int> settingsRequests() const
    {
        std::vector<int> out;
        for (const DizPacket& p : sim.requests())
            if (p.header.id == DIZ_MSG_ID_SETTINGS && (out.empty() || out.back() != p.header.subId))
                out.push_back(p.header.subId);
        return out;
    }

    TestSupport::ZaltorModel zaltor{sim};
};

TEST_F(ZaltorFirmwareRig, TheSettingsRecordIsBackedUpAndWrittenBackAfterTheRestart)
{
    Tree settings;
    settings.put("zml.DeviceSettings.Name", "Reef diver");
    settings.put("zml.DeviceSettings.Units.Depth", 1);
    settings.put("zml.DeviceSettings.Diving.Salinity", 1025);
    zaltor.setSettings(settings);
    offer(kOffered, image);
    ASSERT_NO_FATAL_FAILURE(startWithZaltor());

    EXPECT_EQ(engine->updateFirmware(false), 0);
    EXPECT_EQ(finished(), (std::vector<std::string>{"0"}));
    EXPECT_EQ(model.installedImage(), imageBytes());

    // Descriptors and settings before update mode; after the restart the
    // descriptors again and the write.
    const std::vector<int> subIds = settingsRequests();
    ASSERT_GE(subIds.size(), 4u);
    EXPECT_EQ((std::vector<int>{4, 0}), std::vector<int>(subIds.begin(), subIds.begin() + 2));
    EXPECT_EQ((std::vector<int>{4, 1}), std::vector<int>(subIds.end() - 2, subIds.end()));

    const TestSupport::DizMarkupScript::Write written = zaltor.writtenSettings();
    ASSERT_TRUE(written.complete);
    ASSERT_TRUE(written.decoded);
    EXPECT_EQ(settings.get_child("zml.DeviceSettings"), written.tree.get_child("zml.DeviceSettings"));
}

} // namespace
} // namespace tests_Sync_test_zaltor_firmware
