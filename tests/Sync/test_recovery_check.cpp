// The recovery check on a wrist computer of the DIZ simulator: the
// application status decides; a device whose application is down is reset
// (it restarts and comes back as a new device object) and then walked up
// the ladder, with the client told each step.

#include "RecoverySupport.h"

#include "Tarvo/SyncService/RecoveryTasks.h"

#include <gtest/gtest.h>

namespace tests_Sync_test_recovery_check {
namespace fs = std::filesystem;
using namespace SyncTest;
using Tarvo::SyncServiceImplementation;

namespace {

// Fixture over RestartingWristEngine that adds three helpers: one sets the wrist's application
// status, one reads the recovery steps reported to the client, and one builds the expected text
// for a step.
struct RecoveryCheck : RestartingWristEngine {
    // Application status words: the second one non-zero means "not running".
    void applicationRuns(bool runs) { script.setAppStatus(77, runs ? 0 : 1); }

    // Collects the arguments of every "deviceRecoveryStep" call in the client log, in call order,
    // and skips all other calls, so tests can compare the result with a list built by told().
    std::vector<std::string> stepsTold() const
    {
        std::vector<std::string> steps;
        for (const Call& call : client.log.calls())
            if (call.name == "deviceRecoveryStep")
                steps.push_back(call.args);
        return steps;
    }
    // Builds the argument text the client receives for a step, for example kSerial followed by
    // "|2" for step 2.
    std::string told(int step) const { return std::string(kSerial) + "|" + std::to_string(step); }
};

// A running application makes the check return 0 and log "Device OK". It also drops the rung
// seeded by updateDevice, reports no step and sends no reset request.
TEST_F(RecoveryCheck, ARunningApplicationIsOkAndForgetsTheDevicesRung)
{
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    applicationRuns(true);
    engine->recoveryList().updateDevice(kSerial, 1);
    // The recorder and the debug level are set before the check runs, because the test looks for
    // the OK line in what was recorded.
    LogRecorder log;
    Tarvo::setDebugLevel(LOG_DEBUG);
    EXPECT_EQ(engine->deviceRecoveryCheck(), 0);
    EXPECT_TRUE(LogRecorder::contains("SyncServiceImplementation::deviceRecoveryCheck: Device OK"));
    int32_t index = -1;
    EXPECT_FALSE(engine->recoveryList().getDeviceStep(kSerial, index));
    EXPECT_TRUE(stepsTold().empty());
    EXPECT_EQ(systemRequests(DIZ_MSG_SUBID_RESET), 0u);
}

// With no current device the check returns 4. A device that reports no application status counts
// as OK, and its seeded rung is cleared.
TEST_F(RecoveryCheck, ADeviceWithoutStatusIsOkAndNoDeviceGivesFour)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    EXPECT_EQ(engine->deviceRecoveryCheck(), 4);

    engine->deviceFound(makeDevice("DIVE1"));
    // Waiting for the connect makes DIVE1 the current device before its rung is seeded.
    ASSERT_TRUE(client.log.waitFor("deviceConnected"));
    engine->recoveryList().updateDevice("DIVE1", 2);
    LogRecorder log;
    Tarvo::setDebugLevel(LOG_DEBUG);
    EXPECT_EQ(engine->deviceRecoveryCheck(), 0);
    EXPECT_TRUE(LogRecorder::contains("Device doesn't return application status."));
    EXPECT_TRUE(LogRecorder::contains("deviceRecoveryCheck: Device OK"));
    int32_t index = -1;
    EXPECT_FALSE(engine->recoveryList().getDeviceStep("DIVE1", index));
}

// The injected fault makes the request with this id and subId come back flagged as failed. The
// check then returns 2 and logs the detection error, but the rung stays at 1 and the client hears
// of no step.
TEST_F(RecoveryCheck, AFailedStatusQueryIsAFailureAndKeepsTheRung)
{
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    engine->recoveryList().updateDevice(kSerial, 1);
    TestSupport::DizSimulator::Fault refused;
    refused.id = DIZ_MSG_ID_APP_CUSTOM;
    refused.subId = 38;
    refused.errorFlags = DIZ_ERROR_FLAG_FAILED;
    sim.addFault(refused);
    LogRecorder log;
    EXPECT_EQ(engine->deviceRecoveryCheck(), 2);
    EXPECT_TRUE(LogRecorder::contains(
        "[ERROR] SyncServiceImplementation::deviceRecoveryCheck: Status detection failed:"));
    int32_t index = -1;
    ASSERT_TRUE(engine->recoveryList().getDeviceStep(kSerial, index));
    EXPECT_EQ(index, 1);
    EXPECT_TRUE(stepsTold().empty());
}

// Parameter for one run of four checks. It holds the name used as the test suffix, whether the
// firmware task is marked done before the fourth check, and the step numbers the client should
// hear.
struct FourChecks {
    const char* name;
    bool updateBeforeFourth;
    std::vector<int> steps;
};

struct RecoveryFourChecks : RecoveryCheck, ::testing::WithParamInterface<FourChecks> {};

// With the application kept down, every check returns 0 and the steps climb. The sequence is 1, 2,
// 2, 2, or it ends in 4 when the firmware task is marked done before the last check.
TEST_P(RecoveryFourChecks, WalkTheLadder)
{
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    applicationRuns(false);
    for (int check = 0; check < 4; ++check) {
        // The value check == 3 is the fourth pass through the loop.
        if (check == 3 && GetParam().updateBeforeFourth)
            engine->recoveryFirmwareTask()->setDone(true); // what a completed update leaves
        EXPECT_EQ(engine->deviceRecoveryCheck(), 0) << "check " << check;
    }
    std::vector<std::string> expected;
    for (int step : GetParam().steps)
        expected.push_back(told(step));
    EXPECT_EQ(stepsTold(), expected);

    // One reset, at the first check; the device came back as a new object,
    // whose clock was set, and the client never heard of the restart.
    EXPECT_EQ(systemRequests(DIZ_MSG_SUBID_RESET), 1u);
    EXPECT_EQ(wrist->comebacks(), 1u);
    EXPECT_EQ(client.log.count("deviceDisconnected"), 0u);
    EXPECT_EQ(client.log.count("deviceConnected"), 0u);
    bool clockSet = false;
    // Scans every request the simulator received for a set-date request, which shows the device
    // that came back had its clock set.
    for (const DizPacket& p : sim.requests())
        clockSet |= p.header.id == DIZ_MSG_ID_SET && p.header.subId == DIZ_MSG_SUBID_SET_DATE;
    EXPECT_TRUE(clockSet);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryFourChecks,
    ::testing::Values(FourChecks{"NoUpdateInBetween", false, {1, 2, 2, 2}},
                      FourChecks{"UpdateCompletedBeforeTheFourth", true, {1, 2, 2, 4}}),
    [](const ::testing::TestParamInfo<FourChecks>& info) { return std::string(info.param.name); });

// Step 1 is reported again after a check that sees the application running, so the ladder
// restarts. Each step 1 sends a reset, which gives two resets in total.
TEST_F(RecoveryCheck, AnApplicationRunningAgainStartsTheLadderAnew)
{
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    applicationRuns(false);
    EXPECT_EQ(engine->deviceRecoveryCheck(), 0);
    EXPECT_EQ(engine->deviceRecoveryCheck(), 0);
    applicationRuns(true);
    EXPECT_EQ(engine->deviceRecoveryCheck(), 0);
    applicationRuns(false);
    EXPECT_EQ(engine->deviceRecoveryCheck(), 0);
    EXPECT_EQ(stepsTold(), (std::vector<std::string>{told(1), told(2), told(1)}));
    EXPECT_EQ(systemRequests(DIZ_MSG_SUBID_RESET), 2u);
}

TEST_F(RecoveryCheck, ARefusedResetFailsAtOnceAndIsTriedAgainNextTime)
{
    // Without the long limit, a wait for the restart would block. The refused reset must return 2
    // at once instead.
    timing.restartWaitLimit = std::chrono::milliseconds(300000); // a wait would hang the test
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    applicationRuns(false);
    wrist->failRequests(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_RESET);
    LogRecorder log;

    EXPECT_EQ(engine->deviceRecoveryCheck(), 2);
    EXPECT_TRUE(LogRecorder::contains("[ERROR] SyncServiceImplementation: Error: "));
    EXPECT_TRUE(LogRecorder::contains("[ERROR] SyncServiceImplementation::deviceRecoveryMeasure: "
                                      "Recovery task failed for step: RECOVERY_STEP_RESET"));
    EXPECT_TRUE(stepsTold().empty());
    int32_t index = -1;
    // No rung is kept after the refused reset, so the next check starts again at step 1.
    EXPECT_FALSE(engine->recoveryList().getDeviceStep(kSerial, index));

    // The hand-over was called off: the loss of the device is an unplug
    // again, reported to the client.
    std::shared_ptr<EndDevice> current = engine->getCurrentDevice();
    engine->deviceLost(current);
    EXPECT_EQ(client.log.count("deviceDisconnected"), 1u);

    // Found again, the next check resets it.
    engine->deviceFound(current);
    ASSERT_TRUE(client.log.waitFor("deviceConnected"));
    EXPECT_EQ(engine->deviceRecoveryCheck(), 0);
    EXPECT_EQ(stepsTold(), std::vector<std::string>{told(1)});
    // The two resets are the refused one and the one from this check.
    EXPECT_EQ(systemRequests(DIZ_MSG_SUBID_RESET), 2u);
}

// A device that never comes back makes the reset return 2 once the 300 ms limit has passed. A
// second reset also fails because the link is gone.
TEST_F(RecoveryCheck, ResetOfADeviceThatDoesNotComeBackFailsAfterTheWait)
{
    timing.restartWaitLimit = std::chrono::milliseconds(300);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    wrist->stayAway(true);
    EXPECT_EQ(engine->resetCurrentDevice(), 2);
    EXPECT_EQ(systemRequests(DIZ_MSG_SUBID_RESET), 1u);
    EXPECT_EQ(engine->resetCurrentDevice(), 2) << "the link is gone: the task fails";
}

// Without a device the reset returns 4. A device found as PLAIN1 gives 2 and an error log line.
TEST_F(RecoveryCheck, ResetNeedsADizDevice)
{
    timing.restartWaitLimit = std::chrono::milliseconds(300000);
    ASSERT_NO_FATAL_FAILURE(startEngine());
    EXPECT_EQ(engine->resetCurrentDevice(), 4);
    engine->deviceFound(makeDevice("PLAIN1"));
    ASSERT_TRUE(client.log.waitFor("deviceConnected"));
    LogRecorder log;
    EXPECT_EQ(engine->resetCurrentDevice(), 2);
    EXPECT_TRUE(LogRecorder::contains("[ERROR] SyncServiceImplementation: Error: "));
}

// Setting a new current device clears the firmware task's done flag that setDone(true) left
// behind; the recovery list holds three steps.
TEST_F(RecoveryCheck, ANewCurrentDeviceClearsTheFirmwareActionsDoneFlag)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    Tarvo::RecoveryFirmwareUpdateTask* firmware = engine->recoveryFirmwareTask();
    ASSERT_NE(firmware, nullptr);
    EXPECT_EQ(engine->recoveryList().stepCount(), 3u);
    firmware->setDone(true);
    engine->setCurrentDevice(makeDevice("NEW1"));
    EXPECT_FALSE(firmware->isDone());
}

} // namespace
} // namespace tests_Sync_test_recovery_check
