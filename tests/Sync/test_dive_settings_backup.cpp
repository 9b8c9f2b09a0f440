// A firmware update's settings backup and restore of a CSP dive computer,
// through the update's own helpers, on the dive simulator: the personal
// text survives the update, and a read that times out gives the backup the
// read's result, which stops a non-forced update before anything could be
// restored over the device's text.

#include "Dive/DiveModelRig.h"

#include "Tarvo/Device/DiveCsp/MarloModels.h"
#include "Tarvo/Device/DiveCsp/Nerith.h"
#include "Tarvo/Firmware/SettingsBackup.h"

#include <thread>

using namespace DiveModelTest;

namespace {

template <class Model>
void personalTextSurvivesTheUpdate(uint8_t code, uint32_t address)
{
    ModelRig<Model> rig(code);
    Bytes text = {'A', 'n', 'n', 'a', ' ', 'K', 0};
    text.resize(40, 0xFF);
    rig.putEeprom(address, text);

    Tree backup;
    ASSERT_EQ(DEVICE_RESULT_OK, Util::saveSettings(rig.device, backup));
    EXPECT_EQ("Anna K", backup.get<std::string>("zml.DeviceSettings.PersonalInfo"));
    EXPECT_TRUE(backup.get_child_optional("device"));

    // The update leaves the record erased; the restore writes it back.
    rig.putEeprom(address, Bytes(40, 0xFF));
    EXPECT_TRUE(Util::restoreSettings(rig.device, backup, "", ""));
    Bytes expected = {'A', 'n', 'n', 'a', ' ', 'K'};
    expected.resize(40, 0);
    EXPECT_EQ(expected, rig.eeprom(address, 40));
}

TEST(DiveSettingsBackup, PersonalTextSurvivesTheUpdate)
{
    personalTextSurvivesTheUpdate<UlvoDevice>(28, 360);
    personalTextSurvivesTheUpdate<Nerith>(21, 350);
}

TEST(DiveSettingsBackup, ReadThatTimesOutStopsTheBackupWithItsResult)
{
    ModelRig<SelvaXDevice> rig(26);
    // The device stops answering once the first settings read is on the
    // line, so a read of the backup times out.
    const std::size_t before = rig.sim.requestCount();
    std::thread cut([&] {
        if (rig.sim.waitForRequests(before + 1))
            rig.silence();
    });
    Tree backup;
    const DeviceResult result = Util::saveSettings(rig.device, backup);
    cut.join();
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, result);
    // The tree is complete all the same.
    EXPECT_TRUE(backup.get_child_optional("zml.DeviceHistory.Histories"));
}

} // namespace
