// The recovery ladder with scripted actions: which step a device reaches,
// whether the client is to be told, and what is recorded, advance by
// advance.

#include "Tarvo/Device/DeviceRecoveryList.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace tests_Device_test_recovery_list {
namespace {

// Answers its runs from a script, in order (the last answer repeats), and
// counts them.
struct ScriptedAction : DeviceRecoveryTask {
    // answers must not be empty, since run reads front() unconditionally. runs points at a counter
    // the test owns, which must outlive the action.
    explicit ScriptedAction(std::deque<bool> answers, int* runs)
        : m_answers(std::move(answers)), m_runs(runs)
    {
    }
    bool run() override
    {
        ++*m_runs;
        const bool answer = m_answers.front();
        // Popping all but the last answer makes that answer repeat for every later run.
        if (m_answers.size() > 1)
            m_answers.pop_front();
        return answer;
    }
    std::deque<bool> m_answers;
    int* m_runs;
};

// The expected outcome of one advance: the returned step id, the notify flag, and the recorded
// value. The tables show the recorded value is the step's position in the ladder (0 for step 1, 2
// for step 4), not its id.
struct Advance {
    int32_t step;
    bool notify;
    int32_t recorded; // -1: none
};

struct LadderCase {
    const char* name;
    std::deque<bool> reset;    // answers of the RESET action
    std::deque<bool> firmware; // answers of the FORCED_FIRMWARE action
    std::vector<Advance> advances;
};

// The engine's ladder: RESET (may advance), FORCED_FIRMWARE (held until
// done), CONTACT_CENTER (no action).
struct RecoveryLadder : ::testing::TestWithParam<LadderCase> {
    int resetRuns = 0;
    int firmwareRuns = 0;
    DeviceRecoveryList list;

    void fill(const LadderCase& c)
    {
        // Step ids 1, 2 and 4 are not consecutive. The true flag marks FORCED_FIRMWARE as held,
        // and the final step has no action.
        list.addStep(1, std::make_unique<ScriptedAction>(c.reset, &resetRuns), false);
        list.addStep(2, std::make_unique<ScriptedAction>(c.firmware, &firmwareRuns), true);
        list.addStep(4, nullptr, false);
    }
};

TEST_P(RecoveryLadder, AdvancesAsTabled)
{
    const LadderCase& c = GetParam();
    fill(c);
    for (std::size_t i = 0; i < c.advances.size(); ++i) {
        // Seeding notify with the opposite of the expected value proves that advanceDeviceStep
        // writes it on every call.
        bool notify = !c.advances[i].notify;
        EXPECT_EQ(list.advanceDeviceStep("SN", notify), c.advances[i].step) << "advance " << i;
        EXPECT_EQ(notify, c.advances[i].notify) << "advance " << i;
        // Stays -1 when getDeviceStep has no record for the serial.
        int32_t recorded = -1;
        list.getDeviceStep("SN", recorded);
        EXPECT_EQ(recorded, c.advances[i].recorded) << "advance " << i;
    }
}

// In the second case the firmware action answers false twice and then true, and the fourth advance
// is the first to reach step 4. In the first case it never answers true, so the device stays on
// step 2 with the record at 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryLadder,
    ::testing::Values(
        LadderCase{"ResetWorksFirmwareNeverDone", {true}, {false},
                   {{1, true, 0}, {2, true, 1}, {2, true, 1}, {2, true, 1}, {2, true, 1}}},
        LadderCase{"FirmwareDoneBeforeTheFourth", {true}, {false, false, true},
                   {{1, true, 0}, {2, true, 1}, {2, true, 1}, {4, true, 2}, {4, true, 2}}},
        // A failed reset is reported without notice and records nothing:
        // the next advance tries the reset again.
        LadderCase{"ResetFailsThenWorks", {false, true}, {false},
                   {{1, false, -1}, {1, true, 0}, {2, true, 1}}},
        LadderCase{"FirmwareDoneAtOnceSkipsNothing", {true}, {true},
                   {{1, true, 0}, {2, true, 1}, {4, true, 2}}}),
    [](const ::testing::TestParamInfo<LadderCase>& info) { return std::string(info.param.name); });

TEST(RecoveryList, EmptyLadderGivesInvalidWithoutNoticeAndRecordsNothing)
{
    DeviceRecoveryList list;
    bool notify = true;
    // With no steps, step 0 is returned, notify is cleared, and nothing is recorded, so
    // getDeviceStep returns false.
    EXPECT_EQ(list.advanceDeviceStep("SN", notify), 0);
    EXPECT_FALSE(notify);
    int32_t recorded = -1;
    EXPECT_FALSE(list.getDeviceStep("SN", recorded));
}

TEST(RecoveryList, AStepThatMayAdvanceButFailsKeepsThePreviousRecord)
{
    int firstRuns = 0, secondRuns = 0;
    DeviceRecoveryList list;
    list.addStep(7, std::make_unique<ScriptedAction>(std::deque<bool>{true}, &firstRuns), false);
    list.addStep(8, std::make_unique<ScriptedAction>(std::deque<bool>{false}, &secondRuns), false);
    bool notify = false;
    EXPECT_EQ(list.advanceDeviceStep("SN", notify), 7);
    EXPECT_TRUE(notify);
    // Step 8 is returned, but its action failed and the step is not held. So notify is false and
    // the record stays at position 0, that of step 7.
    EXPECT_EQ(list.advanceDeviceStep("SN", notify), 8);
    EXPECT_FALSE(notify);
    int32_t recorded = -1;
    ASSERT_TRUE(list.getDeviceStep("SN", recorded));
    EXPECT_EQ(recorded, 0);
}

TEST(RecoveryList, TheLastStepRepeatsWithItsActionAndDevicesAdvanceIndependently)
{
    int runs = 0;
    DeviceRecoveryList list;
    list.addStep(1, nullptr, false);
    list.addStep(4, std::make_unique<ScriptedAction>(std::deque<bool>{true}, &runs), false);
    bool notify = false;
    list.advanceDeviceStep("A", notify);
    for (int i = 0; i < 3; ++i) {
        // The last step is returned again on each advance and its action runs each time, hence
        // three runs.
        EXPECT_EQ(list.advanceDeviceStep("A", notify), 4);
        EXPECT_TRUE(notify);
    }
    EXPECT_EQ(runs, 3);
    // Records are kept per serial, so B starts at the first step while A sits on the last.
    EXPECT_EQ(list.advanceDeviceStep("B", notify), 1) << "another serial starts at the bottom";

    // Cleared, a device starts again at the bottom.
    list.clearDevice("A");
    EXPECT_EQ(list.advanceDeviceStep("A", notify), 1);
}

TEST(RecoveryList, TheListOwnsItsActions)
{
    struct Counted : DeviceRecoveryTask {
        explicit Counted(int* alive) : m_alive(alive) { ++*m_alive; }
        ~Counted() override { --*m_alive; }
        bool run() override { return true; }
        int* m_alive;
    };
    int alive = 0;
    {
        DeviceRecoveryList list;
        list.addStep(1, std::make_unique<Counted>(&alive), false);
        list.addStep(2, std::make_unique<Counted>(&alive), true);
        EXPECT_EQ(alive, 2);
    }
    // Destroying the list destroyed both actions, which shows it owns them.
    EXPECT_EQ(alive, 0);
}

} // namespace
} // namespace tests_Device_test_recovery_list
