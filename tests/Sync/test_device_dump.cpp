// The memory dump of a wrist computer on the DIZ simulator: into update mode
// (the device comes back in its boot loader), the external flash read in
// pieces of 512 bytes, reset (back as the application), the dump written
// into the data directory and, when asked, zipped.

#include "RecoverySupport.h"

#include "support/ZipEntries.h"

#include <gtest/gtest.h>

namespace tests_Sync_test_device_dump {
namespace fs = std::filesystem;
using namespace SyncTest;

namespace {

// Byte i is (i * 7 + 3) & 0xFF, so byte 0 is 3 and byte 1 is 10; the odd step of 7 makes the
// sequence repeat only every 256 bytes, so a shifted, lost or doubled piece changes the written
// dump.
std::vector<uint8_t> pattern(std::size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + 3) & 0xFF);
    return bytes;
}

// The simulator serves 1000 patterned bytes of external flash from address 0, and the device
// reports that same size, so a full dump is exactly those bytes.
struct DiagnosticsDump : RestartingWristEngine {
    std::vector<uint8_t> flash = pattern(1000);

    void SetUp() override
    {
        RestartingWristEngine::SetUp();
        script.setMemory(DIZ_MSG_ID_EXT_FLASH, 0, flash);
        // With 1000 bytes and 512-byte pieces the dump takes two reads: 512 bytes at 0, then the
        // remaining 1000 - 512 = 488 at 512.
        flashSize->store(1000);
    }

    // (address, length) of every external-flash read.
    std::vector<std::pair<uint32_t, uint32_t>> flashReads() const
    {
        std::vector<std::pair<uint32_t, uint32_t>> reads;
        for (const DizPacket& p : sim.requests()) {
            if (p.header.id != DIZ_MSG_ID_EXT_FLASH || p.header.subId != DIZ_MSG_SUBID_READ)
                continue;
            // A read request carries its address in the first four payload bytes and its length in
            // the next four, little-endian.
            auto u32 = [&](std::size_t at) {
                return uint32_t(p.data[at]) | uint32_t(p.data[at + 1]) << 8 |
                       uint32_t(p.data[at + 2]) << 16 | uint32_t(p.data[at + 3]) << 24;
            };
            reads.emplace_back(u32(0), u32(4));
        }
        return reads;
    }
    // The argument of each firmwareUpdateProgress report, in the order the client received them.
    std::vector<std::string> progress() const
    {
        std::vector<std::string> out;
        for (const Call& call : client.log.calls())
            if (call.name == "firmwareUpdateProgress")
                out.push_back(call.args);
        return out;
    }
    // Sorted so that listings taken before and after a call compare equal whatever order the
    // directory yields.
    std::vector<std::string> dataFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(data))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(DiagnosticsDump, UpdateModeReadInPiecesResetAndWritten)
{
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    EXPECT_EQ(engine->takeDeviceDump("wrist.bin", false), 0);

    // Starting as the application adds the update-mode step "10"; the run at 420 starts in the
    // boot loader and lacks it.
    EXPECT_EQ(progress(), (std::vector<std::string>{"5", "10", "41", "80", "85", "100"}));
    EXPECT_EQ(flashReads(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 512}, {512, 488}}));
    EXPECT_EQ(systemRequests(DIZ_MSG_SUBID_UPDATE_MODE), 1u);
    EXPECT_EQ(systemRequests(DIZ_MSG_SUBID_RESET), 1u);
    // Back as the application, current, and no unplug reported.
    ASSERT_TRUE(engine->getCurrentDevice());
    // After the reset the current device is one that has the boot-update option, reached without a
    // disconnect.
    EXPECT_TRUE(engine->getCurrentDevice()->hasOption("firmware.bootupdate"));
    EXPECT_EQ(client.log.count("deviceDisconnected"), 0u);

    const std::string written = readFile(data / "wrist.bin");
    EXPECT_EQ(written, std::string(flash.begin(), flash.end()));
}

TEST_F(DiagnosticsDump, ZippedTheDumpStaysBesideTheArchive)
{
    // Already in the boot loader, the dump sends no update-mode request.
    ASSERT_NO_FATAL_FAILURE(startWithWrist(true)); // already in its boot loader
    const fs::path archive = dir.path() / "dumps.zip";
    EXPECT_EQ(engine->takeDeviceDump(archive.string(), true), 0);
    EXPECT_EQ(progress(), (std::vector<std::string>{"5", "41", "80", "85", "100"}));
    EXPECT_EQ(systemRequests(DIZ_MSG_SUBID_UPDATE_MODE), 0u);

    std::string dumpName;
    for (const std::string& name : dataFiles())
        if (name.rfind("devdump-", 0) == 0)
            dumpName = name;
    ASSERT_FALSE(dumpName.empty()) << "the dump file is kept in the data directory";
    // Only the length is checked against a timestamped name, so the test does not depend on the
    // clock.
    EXPECT_EQ(dumpName.size(), std::string("devdump-20161012T144945.bin").size()) << dumpName;
    const auto entries = TestSupport::readZipEntries(archive);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->first, dumpName);
    EXPECT_EQ(entries.begin()->second, std::string(flash.begin(), flash.end()));
}

struct RefusedDump {
    const char* name;
    uint32_t size;
    const char* logged;
};

// Runs the same refusal check once for each RefusedDump case listed below.
struct DiagnosticsRefusedDump : DiagnosticsDump, ::testing::WithParamInterface<RefusedDump> {};

TEST_P(DiagnosticsRefusedDump, NothingIsRead)
{
    ASSERT_NO_FATAL_FAILURE(startWithWrist(true));
    // The size is changed after start-up, so the dump sees the refused size when it checks.
    flashSize->store(GetParam().size);
    LogRecorder log;
    const auto before = dataFiles();
    // The refusal message may reach the log or standard output; either one passes.
    testing::internal::CaptureStdout();
    EXPECT_EQ(engine->takeDeviceDump("wrist.bin", false), 2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(flashReads().empty());
    EXPECT_EQ(dataFiles(), before);
    EXPECT_TRUE(LogRecorder::contains(GetParam().logged) ||
                out.find(GetParam().logged) != std::string::npos)
        << out;
}

// A size of 0 means no external flash; 64 MiB + 1 is the smallest size above the 67108864-byte
// limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnosticsRefusedDump,
    ::testing::Values(
        RefusedDump{"NoExternalFlash", 0, "Error: device does not have external flash"},
        RefusedDump{"AboveSixtyFourMegabytes", 64u * 1024u * 1024u + 1u,
                    "more than the 67108864 a dump reads"}),
    [](const ::testing::TestParamInfo<RefusedDump>& info) { return std::string(info.param.name); });

TEST_F(DiagnosticsDump, AFailedReadWritesNothing)
{
    ASSERT_NO_FATAL_FAILURE(startWithWrist(true));
    // Every external-flash request fails, so the first piece fails and the dump stops there
    // without a reset.
    TestSupport::DizSimulator::Fault broken;
    broken.id = DIZ_MSG_ID_EXT_FLASH;
    broken.errorFlags = DIZ_ERROR_FLAG_FAILED;
    sim.addFault(broken);
    LogRecorder log;
    EXPECT_EQ(engine->takeDeviceDump("wrist.bin", false), 2);
    EXPECT_EQ(flashReads().size(), 1u) << "no retry of a piece";
    EXPECT_FALSE(fs::exists(data / "wrist.bin"));
    EXPECT_EQ(systemRequests(DIZ_MSG_SUBID_RESET), 0u);
}

TEST_F(DiagnosticsDump, RefusedUpdateModeCallsTheHandOverOff)
{
    timing.restartWaitLimit = std::chrono::milliseconds(300000);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    // Only the update-mode request is refused; the device stays connected as the application.
    wrist->failRequests(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_UPDATE_MODE);
    LogRecorder log;
    EXPECT_EQ(engine->takeDeviceDump("wrist.bin", false), 2);
    EXPECT_TRUE(LogRecorder::contains(
        "[ERROR] SyncServiceImplementation: failed to put device into update mode:"));
    EXPECT_TRUE(flashReads().empty());

    // Called off: the loss of the device is an unplug again.
    engine->deviceLost(engine->getCurrentDevice());
    EXPECT_EQ(client.log.count("deviceDisconnected"), 1u);
}

TEST_F(DiagnosticsDump, ADeviceThatCannotTakeItOrNoDeviceFailsAtOnce)
{
    // No device is connected, so the dump fails before the client receives any call.
    ASSERT_NO_FATAL_FAILURE(startEngine());
    LogRecorder log;
    EXPECT_EQ(engine->takeDeviceDump("wrist.bin", false), 2);
    EXPECT_TRUE(LogRecorder::contains("[ERROR] SyncServiceImplementation: device not connected."));
    EXPECT_TRUE(client.log.calls().empty());

    // PLAIN1 connects but cannot take a firmware update, which a dump needs.
    engine->deviceFound(makeDevice("PLAIN1"));
    ASSERT_TRUE(client.log.waitFor("deviceConnected"));
    EXPECT_EQ(engine->takeDeviceDump("wrist.bin", false), 2);
    EXPECT_TRUE(LogRecorder::contains(
        "[ERROR] SyncServiceImplementation: device does not support firmware update"));
}

TEST_F(DiagnosticsDump, ADeviceThatDoesNotComeBackFromTheResetLeavesNoFile)
{
    // With a 300 ms wait and a device that stays away after the reset, both pieces are read but
    // the wait ends with no file written.
    timing.restartWaitLimit = std::chrono::milliseconds(300);
    ASSERT_NO_FATAL_FAILURE(startWithWrist(true));
    wrist->stayAway(true);
    EXPECT_EQ(engine->takeDeviceDump("wrist.bin", false), 2);
    EXPECT_EQ(flashReads().size(), 2u);
    EXPECT_FALSE(fs::exists(data / "wrist.bin"));
}

} // namespace
} // namespace tests_Sync_test_device_dump
