// The simulator's CSP settings records through the real CSP device
// operations: a read answers what a write stored, alarms are kept by
// number, and every command is logged with its data bytes.

#include "DiveTestRig.h"

namespace tests_Device_test_csp_record_store {
using namespace DiveTest;
using Command = TestSupport::CspRecordStore::Command;

namespace {

TEST(CspRecordStore, ReadsAnswerWhatWritesStored)
{
    CspRig rig;
    auto& device = *rig.device;
    auto& records = rig.sim.records();

    // A fresh device: default gases, tissue [0, 0, 2], alarms off.
    Bytes gases(48);
    ASSERT_EQ(DEVICE_RESULT_OK, device.readMixtures(gases.data(), 48));
    // Only the last six of the 48 mixture bytes are pinned: bytes 42 to 47 of a fresh store read
    // back as {0, 21, 0, 14, 0, 0}.
    EXPECT_EQ(Bytes({0, 21, 0, 14, 0, 0}), Bytes(gases.begin() + 42, gases.end()));
    // Filled with 9s so that a read that fills nothing shows up as 9s instead of passing as zeros.
    uint8_t tissue[3] = {9, 9, 9};
    ASSERT_EQ(DEVICE_RESULT_OK, device.readTissueCalcSetting(0, tissue, 3));
    EXPECT_EQ(Bytes({0, 0, 2}), Bytes(tissue, tissue + 3));
    uint8_t alarm[4] = {};
    // Alarm 9 was never written, yet the read answers its own number in the first byte and zeros
    // after it.
    ASSERT_EQ(DEVICE_RESULT_OK, device.readAlarms(9, alarm, 4));
    EXPECT_EQ(Bytes({9, 0, 0, 0}), Bytes(alarm, alarm + 4));

    const Bytes mixtures = ramp(48, 1), diluents = ramp(18, 100), setPoint = ramp(8, 200);
    const uint8_t newTissue[3] = {0, 1, 4};
    // The first byte of each alarm record is its number. These two are written 9 then 8 and later
    // read back 8 then 9, so the store must keep them apart by number and not by order.
    const uint8_t depthAlarm[4] = {9, 1, 0x0B, 0xB8}, timeAlarm[4] = {8, 0, 0x00, 0x2D};
    // Cleared so that the expected list below starts at the first write instead of behind the
    // three reads above.
    records.clearCommands();
    ASSERT_EQ(DEVICE_RESULT_OK, device.writeMixtures(mixtures.data(), 48));
    ASSERT_EQ(DEVICE_RESULT_OK, device.writeDiluents(diluents.data(), 18));
    ASSERT_EQ(DEVICE_RESULT_OK, device.writeSetPoint(setPoint.data(), 8));
    ASSERT_EQ(DEVICE_RESULT_OK, device.writeTissueCalcSetting(0, newTissue, 3));
    ASSERT_EQ(DEVICE_RESULT_OK, device.writeAlarms(9, depthAlarm, 4));
    ASSERT_EQ(DEVICE_RESULT_OK, device.writeAlarms(8, timeAlarm, 4));
    ASSERT_EQ(DEVICE_RESULT_OK, device.writeDiveMode(5));

    // Every command, byte for byte, in order.
    const std::vector<Command> expected = {
        {49, mixtures}, {57, diluents}, {55, setPoint}, {53, {0, 1, 4}},
        {51, {9, 1, 0x0B, 0xB8}}, {51, {8, 0, 0x00, 0x2D}}, {58, {5}},
    };
    EXPECT_EQ(expected, records.commands());
    EXPECT_EQ(5, records.diveMode());

    Bytes back(48);
    ASSERT_EQ(DEVICE_RESULT_OK, device.readMixtures(back.data(), 48));
    EXPECT_EQ(mixtures, back);
    Bytes dil(18);
    ASSERT_EQ(DEVICE_RESULT_OK, device.readDiluents(dil.data(), 18));
    EXPECT_EQ(diluents, dil);
    Bytes sp(8);
    ASSERT_EQ(DEVICE_RESULT_OK, device.readSetPoint(sp.data(), 8));
    EXPECT_EQ(setPoint, sp);
    ASSERT_EQ(DEVICE_RESULT_OK, device.readTissueCalcSetting(0, tissue, 3));
    EXPECT_EQ(Bytes({0, 1, 4}), Bytes(tissue, tissue + 3));
    ASSERT_EQ(DEVICE_RESULT_OK, device.readAlarms(8, alarm, 4));
    EXPECT_EQ(Bytes({8, 0, 0x00, 0x2D}), Bytes(alarm, alarm + 4));
    ASSERT_EQ(DEVICE_RESULT_OK, device.readAlarms(9, alarm, 4));
    EXPECT_EQ(Bytes({9, 1, 0x0B, 0xB8}), Bytes(alarm, alarm + 4));
    // The reads are logged too, with their index bytes.
    const auto log = records.settingsCommands();
    // Seven writes and then six reads make 13 entries. The reads run mixtures (7), diluents (8),
    // set point (9), tissue (10), alarm 8 (11) and alarm 9 (12), so index 10 carries the tissue
    // index byte 0 and index 11 carries the alarm number 8.
    ASSERT_EQ(13u, log.size());
    EXPECT_EQ((Command{50, {8}}), log[11]);
    EXPECT_EQ((Command{52, {0}}), log[10]);

    // A shorter write replaces the record's first bytes only.
    const uint8_t one[6] = {1, 32, 0, 14, 0, 0};
    // Six bytes into a 48-byte record: bytes 0 to 5 take the new values, and bytes 6 to 47 keep
    // the ramp written before.
    ASSERT_EQ(DEVICE_RESULT_OK, device.writeMixtures(one, 6));
    const Bytes after = records.mixtures();
    EXPECT_EQ(Bytes(one, one + 6), Bytes(after.begin(), after.begin() + 6));
    EXPECT_EQ(Bytes(mixtures.begin() + 6, mixtures.end()), Bytes(after.begin() + 6, after.end()));
}

TEST(CspRecordStore, EepromWritesAreLoggedAndReadBack)
{
    CspRig rig;
    const Bytes text = {'A', 'n', 'n', 'a', 0};
    rig.sim.records().clearCommands();
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->writeEeprom(360, text.data(), 5));
    Bytes back(5);
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->readEeprom(360, back.data(), 5));
    EXPECT_EQ(text, back);
    // Address 360 is 0x0168, sent high byte first and followed by the count 5. The write (id 6)
    // carries its data after these, and the read (id 5) carries only address and count.
    const std::vector<Command> expected = {{6, {0x01, 0x68, 5, 'A', 'n', 'n', 'a', 0}}, {5, {0x01, 0x68, 5}}};
    EXPECT_EQ(expected, rig.sim.records().commands());
}

} // namespace
} // namespace tests_Device_test_csp_record_store
