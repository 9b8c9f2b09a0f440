// A firmware update's settings backup and restore of a CSP dive computer,
// through the update's own helpers, on the dive simulator: the personal
// text survives the update, and a read that times out gives the backup the
// read's result, which stops a non-forced update before anything could be
// restored over the device's text.

#include "Dive/DiveModelRig.h"

#include "Tarvo/Device/DiveCsp/MarloModels.h"
#include "Tarvo/Device/DiveCsp/Nerith.h"
#include "Tarvo/Firmware/SettingsBackup.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace tests_Sync_test_dive_settings_backup {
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
    // The device stops answering at the history record. Time stands still
    // until the test moves it, so the reads before it are answered however
    // loaded the machine, and the history read times out when the test
    // says so.
    rig.sim.records().leaveUnanswered(5, 148);
    rig.clock->setFactor(FastClock::kManual);
    auto backup = std::async(std::launch::async, [&] {
        Tree tree;
        const DeviceResult result = Util::saveSettings(rig.device, tree);
        return std::make_pair(result, tree);
    });
    // Time moves only once the history read is on the line.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto historyAsked = [&] {
        const auto sent = rig.commands();
        return std::find(sent.begin(), sent.end(), eepromRead(148, 7)) != sent.end();
    };
    while (!historyAsked() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (backup.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        rig.clock->advance(1000);
    const auto [result, tree] = backup.get();
    EXPECT_EQ(DEVICE_RESULT_ERROR_TIMEOUT, result);
    // The personal text was read; the tree is complete all the same.
    const std::vector<Command> sent = rig.commands();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(eepromRead(360, 40), sent[0]);
    EXPECT_EQ(eepromRead(148, 7), sent[1]);
    EXPECT_TRUE(tree.get_child_optional("zml.DeviceHistory.Histories"));
}

} // namespace
} // namespace tests_Sync_test_dive_settings_backup
