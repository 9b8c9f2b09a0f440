// The DIZ task base and the command tasks against the DIZ simulator over the
// local TCP link.
#include "DizTaskFixture.h"
#include "Transport/ScriptedPort.h"

#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Tasks/DizCommandTasks.h"

#include <functional>
#include <future>
#include <thread>

namespace tests_Device_test_diz_tasks {
using namespace DeviceTests;
using namespace Task::DIZ;
using TestSupport::DizSimulator;
using Bytes = std::vector<uint8_t>;

namespace {

// Collects every fraction a task reports through its progress callback, so a test can compare the
// whole sequence at once; record matches the callback's signature and turns the untyped user
// pointer back into the log, so that pointer must point at a live ProgressLog.
struct ProgressLog {
    std::vector<float> values;
    static void record(void* user, Task::DeviceTask*, float fraction) {
        static_cast<ProgressLog*>(user)->values.push_back(fraction);
    }
};

// ---- Requests on the wire ------------------------------------------------------

struct CommandRow {
    // Expected task name, checked against getName and against the task's start and finish lines in
    // the log.
    const char* name;
    // Builds the task on the fixture's device, so each row gets a new task.
    std::function<std::unique_ptr<Task::DizTask>(EndDevice*)> make;
    // Message class and sub-id that the request header must carry.
    uint8_t id;
    uint8_t subId;
    // Exact data bytes expected after the header.
    Bytes data;
};

// Three bytes used by the firmware rows; they only need to reach the request data unchanged.
const Bytes kHeader = {0xAA, 0xBB, 0xCC};

// One row per command task: how to build it, and the id, sub-id and data its single request must
// show.
std::vector<CommandRow> commandRows() {
    using boost::posix_time::milliseconds;
    using boost::posix_time::time_duration;
    return {
        {"DIZ::Logout", [](EndDevice* d) { return std::make_unique<Logout>(d); }, 1, 1, {}},
        {"DIZ::Login",
         [](EndDevice* d) {
             // The 16 login bytes must reach the wire unchanged and in order.
             const uint8_t login[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
             return std::make_unique<Login>(login, d);
         },
         1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"DIZ::SetTime",
         [](EndDevice* d) {
             // 13:05:42.750. The data ends with 0x10, 0xA4, which read low byte first is 0xA410,
             // so the 750 ms are not sent.
             return std::make_unique<SetTime>(time_duration(13, 5, 42) + milliseconds(750), d);
         },
         3, 0, {0, 0, 0, 0, 13, 5, 0x10, 0xA4}}, // 42000
        {"DIZ::SetDate",
         [](EndDevice* d) {
             // 2016 is 0x07E0 and goes low byte first as 0xE0, 0x07, then month 10 and day 12,
             // padded to eight bytes with zeros.
             return std::make_unique<SetDate>(boost::gregorian::date(2016, 10, 12), d);
         },
         3, 2, {0xE0, 0x07, 0x0A, 0x0C, 0, 0, 0, 0}},
        {"DIZ::EraseExtFlash",
         [](EndDevice* d) { return std::make_unique<EraseExtFlash>(0x1000, 0x200, d); }, 7, 2,
         {0x00, 0x10, 0, 0, 0x00, 0x02, 0, 0}},
        {"DIZ::CaptureDisplay", [](EndDevice* d) { return std::make_unique<CaptureDisplay>(d); },
         10, 0, {}},
        {"DIZ::ReleaseDisplay", [](EndDevice* d) { return std::make_unique<ReleaseDisplay>(d); },
         10, 1, {}},
        {"DIZ::ReverseDisplay", [](EndDevice* d) { return std::make_unique<ReverseDisplay>(d); },
         10, 3, {}},
        {"DizTaskWriteRunTimeFlag",
         [](EndDevice* d) { return std::make_unique<DizTaskWriteRunTimeFlag>(0x01020304, d); }, 11,
         26, {0x04, 0x03, 0x02, 0x01}},
        {"DIZ::SystemReset", [](EndDevice* d) { return std::make_unique<SystemReset>(d); }, 2, 0,
         {}},
        {"DIZ::SystemUpdateMode",
         [](EndDevice* d) { return std::make_unique<SystemUpdateMode>(d); }, 2, 2, {}},
        {"Diz::FirmwareUploadStart",
         [](EndDevice* d) {
             // The start sends four zero bytes, then the length 3 as a little-endian u32, then the
             // header bytes themselves.
             return std::make_unique<FirmwareUploadStart>(kHeader.data(), 3, d);
         },
         14, 0, {0, 0, 0, 0, 3, 0, 0, 0, 0xAA, 0xBB, 0xCC}},
        {"Diz::FirmwareV3UploadData",
         [](EndDevice* d) {
             // The V3 start sends the header bytes alone, under the same id and sub-id as the
             // plain start; the row name is the one this task reports.
             return std::make_unique<FirmwareV3UploadStart>(kHeader.data(), 3, d);
         },
         14, 0, {0xAA, 0xBB, 0xCC}},
        {"Diz::FirmwareUploadData",
         [](EndDevice* d) { return std::make_unique<FirmwareUploadData>(kHeader.data(), 3, d); },
         14, 1, {0xAA, 0xBB, 0xCC}},
        {"Diz::FirmwareMessage",
         [](EndDevice* d) { return std::make_unique<FirmwareMessage>("hi", d); }, 14, 2,
         {'h', 'i', 0}},
    };
}

// Each row must go out as exactly one request with both the acknowledgement and PC flags set, and
// must finish on the simulator's acknowledgement; the log must show the task starting and
// returning OK.
TEST_F(DizTaskTest, CommandsSendTheirLayoutsAndCompleteOnTheAcknowledgement) {
    LogCapture log;
    for (const auto& row : commandRows()) {
        SCOPED_TRACE(row.name);
        // Forget earlier rows' requests so that sent holds only this task's.
        sim->clearRecording();
        auto task = row.make(device.get());
        EXPECT_EQ(task->getName(), row.name);
        EXPECT_EQ(task->runTask(), Task::TASK_RESULT_OK);
        const auto sent = sim->requests();
        ASSERT_EQ(sent.size(), 1u); // one send, no time-out
        EXPECT_EQ(sent[0].header.id, row.id);
        EXPECT_EQ(sent[0].header.subId, row.subId);
        // Only these two flag bits are checked; other bits may be set as well.
        EXPECT_EQ(sent[0].header.flags & (DIZ_FLAG_REQUIRE_ACK | DIZ_FLAG_PC),
                  DIZ_FLAG_REQUIRE_ACK | DIZ_FLAG_PC);
        EXPECT_EQ(dataOf(sent[0]), row.data);
        EXPECT_TRUE(log.contains(std::string("Task '") + row.name + "' starting"));
        EXPECT_TRUE(log.contains(std::string("Task '") + row.name +
                                 "' returning with status 0 (TASK_RESULT_OK)"));
    }
    // No row may have needed a resend.
    EXPECT_FALSE(log.contains("timeout of"));
}

// Values set in the device script come back through the read tasks' getters, and the flag write
// reaches the script.
TEST_F(DizTaskTest, ReadingCommandsTakeTheirValues) {
    // 42999 in the last field comes back below as 13:05:42, so the part below a second is dropped.
    script->setClock(2016, 10, 12, 13, 5, 42999);
    script->setBatteryStatus(0x00005700);
    script->setAppStatus(1, 0xDEADBEEF);
    script->setRunTimeFlag(0x80000001);

    GetTime time(device.get());
    ASSERT_EQ(time.runTask(), Task::TASK_RESULT_OK);
    EXPECT_EQ(time.getTime(), boost::posix_time::time_duration(13, 5, 42));

    GetDate date(device.get());
    ASSERT_EQ(date.runTask(), Task::TASK_RESULT_OK);
    EXPECT_EQ(date.getDate(), boost::gregorian::date(2016, 10, 12));

    GetBatteryStatus battery(device.get());
    ASSERT_EQ(battery.runTask(), Task::TASK_RESULT_OK);
    EXPECT_EQ(battery.getStatus(), 0x5700u);
    // 0x5700 gives a level byte of 0x57, which is 87.
    EXPECT_EQ(battery.getLevelByte(), 87);

    // Built with an explicit class and sub-id; getStatus(i) returns the i-th value set in the
    // script.
    AppStatus status(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(kSubIdAppStatus), device.get());
    ASSERT_EQ(status.runTask(), Task::TASK_RESULT_OK);
    EXPECT_EQ(status.getStatus(0), 1u);
    EXPECT_EQ(status.getStatus(1), 0xDEADBEEFu);

    DizTaskReadRunTimeFlag flag(device.get());
    ASSERT_EQ(flag.runTask(), Task::TASK_RESULT_OK);
    EXPECT_EQ(flag.getFlags(), 0x80000001u);

    DizTaskWriteRunTimeFlag write(0x2, device.get());
    ASSERT_EQ(write.runTask(), Task::TASK_RESULT_OK);
    EXPECT_EQ(script->runTimeFlag(), 0x2u);

    // One request per task, in order: time, date, battery, AppStatus, flag read, flag write. So
    // index 3 is AppStatus and index 4 is the flag read.
    const auto sent = sim->requests();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0].header.subId, DIZ_MSG_SUBID_GET_TIME);
    EXPECT_EQ(sent[4].header.id, DIZ_MSG_ID_APP_CUSTOM);
    EXPECT_EQ(sent[3].header.subId, 38);
    EXPECT_EQ(sent[4].header.subId, 25);
}

// The query asks for no acknowledgement and carries the host's own version as four bytes. The
// extended reply fills the bootloader version and the packet size, and the host takes over the
// connection id from the reply.
TEST_F(DizTaskTest, IdentityQueryTakesPlainAndExtendedRepliesAndTheConnectionId) {
    TestSupport::DizDeviceScript::Identity identity;
    identity.maxPacketSize = 512;
    identity.connectionId = 0x4321;
    script->setIdentity(identity);
    QueryDevice extended(device.get());
    ASSERT_EQ(extended.runTask(), Task::TASK_RESULT_OK);
    const auto& info = extended.getDeviceInfo();
    EXPECT_EQ(info.getName(), "Wistel");
    EXPECT_EQ(info.getSerial(), "0123456789ABCDEF");
    EXPECT_EQ(info.softwareVersion, DizVersion(1, 6, 10));
    EXPECT_EQ(info.hardwareVersion, DizVersion(66, 2, 0));
    EXPECT_EQ(info.bootloaderVersion, DizVersion(1, 2, 3));
    EXPECT_EQ(info.maxPacketSize, 512u);
    EXPECT_EQ(host->getConnectionId(), 0x4321);

    const auto sent = requestsOf(DIZ_MSG_ID_QUERY);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.flags & DIZ_FLAG_REQUIRE_ACK, 0);
    // Build the expected four bytes the same way, from the library's own version string.
    uint8_t own[4];
    DizVersion::parse(Tarvo::getVersionString()).write(own);
    EXPECT_EQ(dataOf(sent[0]), Bytes(own, own + 4));

    // The same identity without the extended part, and with a new connection id.
    identity.extended = false;
    identity.connectionId = 0x0042;
    script->setIdentity(identity);
    QueryDevice plain(device.get());
    ASSERT_EQ(plain.runTask(), Task::TASK_RESULT_OK);
    EXPECT_EQ(plain.getDeviceInfo().bootloaderVersion, DizVersion(0, 0, 0));
    // Without the extended part, the packet size falls back to 1024 and the bootloader version
    // stays 0.0.0.
    EXPECT_EQ(plain.getDeviceInfo().maxPacketSize, 1024u);
    EXPECT_EQ(host->getConnectionId(), 0x0042);
    // Later messages carry the new connection id.
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_QUERY).back().header.connectionId, 0x4321);
    // IsAlive uses the new id and, like the query, asks for no acknowledgement.
    IsAlive alive(device.get());
    ASSERT_EQ(alive.runTask(), Task::TASK_RESULT_OK);
    const auto aliveSent = requestsOf(DIZ_MSG_ID_LOGIN, DIZ_MSG_SUBID_IS_ALIVE);
    ASSERT_EQ(aliveSent.size(), 1u);
    EXPECT_EQ(aliveSent[0].header.connectionId, 0x0042);
    EXPECT_EQ(aliveSent[0].header.flags & DIZ_FLAG_REQUIRE_ACK, 0);
}

// ---- Time-outs, error flags, retries ----------------------------------------------

TEST_F(DizTaskTest, SilentDeviceGetsTheRequestFourTimes) {
    // Speeds up device time so that four full time-outs pass quickly.
    setClockScale(kFastClock);
    LogCapture log;
    DizSimulator::Fault silent;
    silent.silent = true;
    // Every request goes unanswered.
    sim->addFault(silent);
    SystemReset task(device.get());
    EXPECT_EQ(task.runTask(), Task::TASK_RESULT_ERROR_TIMEOUT);
    // The task gives up a time-out after its last send, which on a loaded
    // machine can come before the simulator has read that send.
    ASSERT_TRUE(settleLink());
    // The first send plus three resends.
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_SYSTEM).size(), 4u);
    const auto lines = log.matching("DizTask::runTask: timeout of DIZ::SystemReset");
    ASSERT_EQ(lines.size(), 4u);
    // The count in the log falls from 4 at the first time-out to 1 at the last.
    EXPECT_NE(lines[0].find("4 retries remaining"), std::string::npos);
    EXPECT_NE(lines[3].find("1 retries remaining"), std::string::npos);
    // The failure line prints the time-out result as -2.
    EXPECT_TRUE(log.contains("Task 'DIZ::SystemReset' failed with code: -2"));
}

// An error reply to the request in flight ends the task at once, with no resend; NOT_SUPPORTED
// wins when both flags are set.
TEST_F(DizTaskTest, ErrorFlagsOfTheOutstandingRequestEndTheTask) {
    const std::pair<uint8_t, Task::TaskResult> rows[] = {
        {DIZ_ERROR_FLAG_NOT_SUPPORTED, Task::TASK_RESULT_NOT_SUPPORTED},
        {DIZ_ERROR_FLAG_FAILED, Task::TASK_RESULT_ERROR},
        {DIZ_ERROR_FLAG_FAILED | DIZ_ERROR_FLAG_NOT_SUPPORTED, Task::TASK_RESULT_NOT_SUPPORTED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.first));
        // Each row starts with only its own fault and an empty recording.
        sim->clearFaults();
        sim->clearRecording();
        DizSimulator::Fault fault;
        fault.errorFlags = row.first;
        sim->addFault(fault);
        GetDate task(device.get());
        EXPECT_EQ(task.runTask(), row.second);
        // The error ended the task after the single send.
        EXPECT_EQ(sim->requests().size(), 1u);
    }
}

TEST_F(DizTaskTest, ErrorReplyToAnotherPacketNumberIsNotCounted) {
    // A late FAILED for an earlier send arrives first; the reply of the
    // request in flight still completes the task. The FAILED is dropped
    // before the time-out that asks again, and the resend answered before
    // the next: device time moves once, after the FAILED was dropped (by the
    // host's reading thread, so the task's timer is awaited as well).
    useManualClock();
    LogCapture log;
    DizSimulator::Fault fault;
    fault.errorFlags = DIZ_ERROR_FLAG_FAILED;
    // The error reply carries a packet number one below the request's.
    fault.packetNumberOffset = -1;
    // Only the first answer is spoiled; the resend gets a normal reply.
    fault.count = 1;
    sim->addFault(fault);
    SystemUpdateMode task(device.get());
    // Runs before device time moves: the mismatch has been logged and the task is back on its
    // timer, so the single advance brings the resend.
    const auto ignored = [&] {
        return waitUntil([&] { return log.contains("does not match request"); }) &&
               waitForTaskToWait();
    };
    EXPECT_EQ(runOnManualClock([&task] { return task.runTask(); }, {ignored}),
              Task::TASK_RESULT_OK);
    // The first send and the one resend after the time-out.
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_SYSTEM).size(), 2u);
}

TEST_F(DizTaskTest, RetryRestoresTheTriesButOnlySoOften) {
    // A RETRY answer counts only for the send in flight, so each must be
    // taken before that send times out: device time moves only once the
    // simulator has the request and the task has taken its answer (or, for
    // an unanswered one, has started its timer).
    useManualClock();
    LogCapture log;
    // Runs the task on another thread and drives it one send at a time. For the first `answered`
    // sends it waits until that many more RETRY lines are logged; for later sends it waits until
    // the task is on its timer. Then it moves device time past any time-out.
    auto run = [&](Task::DizTask& task, std::size_t sends, std::size_t answered) {
        // Counts from the lines already logged, since both runs share the log.
        const std::size_t retriesBefore = log.matching("processPacket: Retry after").size();
        auto result = std::async(std::launch::async, [&task] { return task.runTask(); });
        bool inStep = true;
        for (std::size_t n = 1; n <= sends && inStep; ++n) {
            inStep = waitUntil([&] { return requestsOf(DIZ_MSG_ID_SYSTEM).size() >= n; }) &&
                     (n > answered ? waitForTaskToWait() : waitUntil([&] {
                          return log.matching("processPacket: Retry after").size() >= retriesBefore + n;
                      }));
            advanceClock(kPastAnyTimeout);
        }
        // Out of step: let the task run out of tries rather than wait forever.
        while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            advanceClock(kPastAnyTimeout);
        EXPECT_TRUE(inStep);
        return result.get();
    };

    DizSimulator::Fault retry;
    retry.errorFlags = DIZ_ERROR_FLAG_RETRY;
    // The first three sends are answered with RETRY; the silent fault added next then leaves the
    // rest unanswered.
    retry.count = 3;
    sim->addFault(retry);
    DizSimulator::Fault silent;
    silent.silent = true;
    sim->addFault(silent);
    {
        SystemReset task(device.get());
        // Three answered with RETRY, then the full four sends.
        EXPECT_EQ(run(task, 7, 3), Task::TASK_RESULT_ERROR_TIMEOUT);
        EXPECT_EQ(requestsOf(DIZ_MSG_ID_SYSTEM).size(), 7u);
    }
    sim->clearFaults();
    sim->clearRecording();
    retry.count = -1; // a device stuck in RETRY
    sim->addFault(retry);
    SystemReset stuck(device.get());
    // RETRY gives the tries back only kMaxRetryResets times; after that the usual four tries run
    // out, so the sends total that count plus four.
    const std::size_t limit = std::size_t(Task::DizTask::kMaxRetryResets + 4);
    EXPECT_EQ(run(stuck, limit, limit), Task::TASK_RESULT_ERROR_TIMEOUT);
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_SYSTEM).size(), limit);
}

TEST_F(DizTaskTest, FirmwarePieceAnsweredRetryGoesAgainWhenItsTimeOutEnds) {
    // A device busy writing flash answers RETRY; the same piece must go
    // again, whole, once the two minutes of the piece's time-out have run,
    // and its acknowledgement then completes the piece.
    useManualClock();
    LogCapture log;
    DizSimulator::Fault retry;
    // Only firmware requests get the RETRY, and only once.
    retry.id = DIZ_MSG_ID_FIRMWARE;
    retry.errorFlags = DIZ_ERROR_FLAG_RETRY;
    retry.count = 1;
    sim->addFault(retry);
    const Bytes piece = {0x10, 0x20, 0x30, 0x40, 0x50};
    FirmwareUploadData task(piece.data(), uint32_t(piece.size()), device.get());
    auto result = std::async(std::launch::async, [&task] { return task.runTask(); });
    // The RETRY is taken before device time moves at all.
    ASSERT_TRUE(waitUntil([&] { return log.matching("processPacket: Retry after").size() == 1; }));
    // Not sent again before its time-out ends.
    advanceClock(Task::DIZ::FirmwareUploadData::kTimeoutMs - 1000);
    // Still running after 200 ms of real time, because the piece's time-out has not ended.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_FIRMWARE, DIZ_MSG_SUBID_FIRMWARE_UPLOAD_DATA).size(), 1u);
    // Passes the time-out by 1000 ms, which sends the piece again; its normal acknowledgement ends
    // the task.
    advanceClock(2000);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), Task::TASK_RESULT_OK);
    const auto sent = requestsOf(DIZ_MSG_ID_FIRMWARE, DIZ_MSG_SUBID_FIRMWARE_UPLOAD_DATA);
    ASSERT_EQ(sent.size(), 2u);
    // Both sends carry the whole piece.
    EXPECT_EQ(dataOf(sent[0]), piece);
    EXPECT_EQ(dataOf(sent[1]), piece);
}

TEST_F(DizTaskTest, AcknowledgementOfAnotherSubIdCompletesNoCommand) {
    // An acknowledgement for another command of the class (here the reset's
    // class, answered with the update-mode sub-id) says nothing of the one
    // sent: the command times out on every try instead of reporting done.
    DizSimulator::Reply other;
    other.subId = DIZ_MSG_SUBID_UPDATE_MODE;
    // Four queued replies, one per try, each answering the reset with the update-mode sub-id.
    for (int i = 0; i < 4; ++i)
        sim->queueReply(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_RESET, other);
    useManualClock();
    SystemReset reset(device.get());
    // One step per send: wait until that send has arrived and the task is on its timer before
    // device time moves.
    std::vector<std::function<bool()>> steps;
    for (std::size_t n = 1; n <= 4; ++n)
        steps.push_back([this, n] {
            return waitUntil([&] { return requestsOf(DIZ_MSG_ID_SYSTEM).size() >= n; }) && waitForTaskToWait();
        });
    EXPECT_EQ(runOnManualClock([&reset] { return reset.runTask(); }, steps), Task::TASK_RESULT_ERROR_TIMEOUT);
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_RESET).size(), 4u);

    // The same reply with the request's own sub-id completes it.
    sim->clearRecording();
    SystemReset again(device.get());
    EXPECT_EQ(runOnManualClock([&again] { return again.runTask(); }), Task::TASK_RESULT_OK);
}

// Replies come with two duplicates each and staleFirst set; each task must take one reply, and the
// copies left over must not disturb the next task.
TEST_F(DizTaskTest, DuplicatedAndDelayedRepliesCompleteOnce) {
    DizSimulator::Fault dup;
    dup.duplicates = 2;
    dup.staleFirst = true;
    sim->addFault(dup);
    GetBatteryStatus battery(device.get());
    // 0x6400 gives a level byte of 0x64, which is 100.
    script->setBatteryStatus(0x6400);
    EXPECT_EQ(battery.runTask(), Task::TASK_RESULT_OK);
    EXPECT_EQ(battery.getLevelByte(), 100);
    // The next task of the class is not confused by the copies left over.
    GetBatteryStatus again(device.get());
    EXPECT_EQ(again.runTask(), Task::TASK_RESULT_OK);
    // Two requests in all, so neither task needed a resend.
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_SET).size(), 2u);
}

// ---- Bad replies -------------------------------------------------------------------

TEST_F(DizTaskTest, ShortAndImpossibleRepliesEndWithATaskError) {
    // The short-data fault stays in place for both tasks below.
    DizSimulator::Fault shortReply;
    shortReply.truncateData = 2;
    sim->addFault(shortReply);
    GetBatteryStatus battery(device.get());
    EXPECT_EQ(battery.runTask(), Task::TASK_RESULT_ERROR);
    GetTime time(device.get());
    EXPECT_EQ(time.runTask(), Task::TASK_RESULT_ERROR);
    sim->clearFaults();

    // Month 13 and day 40 cannot form a date, so the task reports an error rather than a value.
    script->setClock(2016, 13, 40, 0, 0, 0);
    GetDate date(device.get());
    EXPECT_EQ(date.runTask(), Task::TASK_RESULT_ERROR);
    // 2015 is not a leap year, so 29 February is refused; 2016 is one, so the same day passes.
    script->setClock(2015, 2, 29, 0, 0, 0);
    GetDate leap(device.get());
    EXPECT_EQ(leap.runTask(), Task::TASK_RESULT_ERROR);
    script->setClock(2016, 2, 29, 0, 0, 0);
    GetDate valid(device.get());
    EXPECT_EQ(valid.runTask(), Task::TASK_RESULT_OK);
}

TEST_F(DizTaskTest, ClosedLinkGivesPortErrorAndFreesTheClass) {
    // The closed link, not a time-out, ends both: device time stands still.
    useManualClock();
    // The link closes after the first message.
    sim->setDisconnectAfter(1);
    GetDate task(device.get());
    EXPECT_EQ(runOnManualClock([&task] { return task.runTask(); }), Task::TASK_RESULT_PORT_ERROR);
    // The class was freed when the first task ended, so this read reaches the closed link too; it
    // ends with the same port error and has received nothing.
    ReadRam read(0, 16, device.get());
    EXPECT_EQ(runOnManualClock([&read] { return read.runTask(); }), Task::TASK_RESULT_PORT_ERROR);
    EXPECT_EQ(read.getReceived(), 0u);
}

TEST_F(DizTaskTest, HandlerIsRemovedOnEveryExit) {
    // Each run ends a different way; a task of the same class on another
    // thread afterwards still receives its answers.
    DizSimulator::Fault fault;
    fault.errorFlags = DIZ_ERROR_FLAG_NOT_SUPPORTED;
    fault.count = 1;
    sim->addFault(fault);
    GetTime failing(device.get());
    EXPECT_EQ(failing.runTask(), Task::TASK_RESULT_NOT_SUPPORTED);
    // Month 99 makes the date reply impossible, which is a second way to exit.
    script->setClock(2016, 99, 1, 0, 0, 0);
    GetDate broken(device.get());
    EXPECT_EQ(broken.runTask(), Task::TASK_RESULT_ERROR);

    Task::TaskResult other = Task::TASK_RESULT_NOT_DONE;
    // The thread is joined at once, so `other` is read only after it has been set.
    std::thread([&] {
        GetBatteryStatus battery(device.get());
        other = battery.runTask();
    }).join();
    EXPECT_EQ(other, Task::TASK_RESULT_OK);
}

// With no host, runTask throws an assertion; with a host that was never given a port, either port
// result is accepted.
TEST_F(DizTaskTest, DeviceWithoutHostOrLayer) {
    SimDevice hostless{std::shared_ptr<Vuduzudad::ProtocolHost>()};
    SystemReset noHost(&hostless);
    EXPECT_THROW(noHost.runTask(), Tarvo::AssertException);

    auto idle = std::make_shared<Vuduzudad::DizHost>(); // never given a port
    SimDevice unplugged(idle);
    SystemReset task(&unplugged);
    const auto result = task.runTask();
    EXPECT_TRUE(result == Task::TASK_RESULT_PORT_ERROR ||
                result == Task::TASK_RESULT_PORT_DISCONNECTED)
        << result;
}

// A port whose every write fails; whether it knows itself gone is the row's.
// Its reads succeed with nothing, so the host's thread never sees a loss.
class FailingWritePort : public ScriptedPort {
public:
    // m_failWrites is the ScriptedPort switch that makes every write fail.
    explicit FailingWritePort(bool alive) : m_alive(alive) { m_failWrites = true; }
    // The only thing that differs between the rows.
    bool isAlive() override { return m_alive; }

private:
    const bool m_alive;
};

TEST(DizTaskFailedWrite, OnAPortAlreadyGoneIsALostDeviceBeforeTheHostNotices) {
    // The host keeps its DIZ layer until its thread reads the loss; a write
    // that fails meanwhile must not be blamed on the device.
    Vuduzudad::registerDizLayers(Vuduzudad::ProtocolFactory::appInstance());
    const struct {
        const char* name;
        bool alive;
        Task::TaskResult expected;
    } rows[] = {
        {"port gone", false, Task::TASK_RESULT_PORT_DISCONNECTED},
        {"port still there", true, Task::TASK_RESULT_PROTOCOL_ERROR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a new port and host.
        auto port = std::make_shared<FailingWritePort>(row.alive);
        std::shared_ptr<Vuduzudad::DizHost> host;
        ASSERT_NO_FATAL_FAILURE(TestSupport::stackDizHost(
            port, TestSupport::dizLayerKeys(DizSimulator::Stack::UsbFrame), host));
        SimDevice device(host);
        SystemReset task(&device);
        EXPECT_EQ(task.runTask(), row.expected);
        EXPECT_TRUE(host->getDizLayer()); // the host's thread saw no loss
        EXPECT_FALSE(port->m_written.empty()); // the request reached the port
        // Takes the host back off the port before the next row builds its own.
        TestSupport::unstackDizHost(host, port);
    }
}

// ---- Memory --------------------------------------------------------------------------

TEST_F(DizTaskTest, ReadInPiecesWithProgress) {
    ProgressLog progress;
    // 2500 bytes at 0x1000 go as pieces of 1024, 1024 and 452, at 0x1000, 0x1400 and 0x1800.
    ReadRam read(0x1000, 2500, device.get());
    read.mpProgressCB = &ProgressLog::record;
    read.mpProgressUser = &progress;
    ASSERT_EQ(read.runTask(), Task::TASK_RESULT_OK);

    const auto sent = requestsOf(DIZ_MSG_ID_RAM);
    ASSERT_EQ(sent.size(), 3u);
    const std::pair<uint32_t, uint32_t> expected[] = {{0x1000, 1024}, {0x1400, 1024}, {0x1800, 452}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Task::getU32(sent[i].data.data()), expected[i].first);
        EXPECT_EQ(Task::getU32(sent[i].data.data() + 4), expected[i].second);
        // Each read request holds only the address and the count, 8 bytes.
        EXPECT_EQ(sent[i].header.dataSize, 8u);
    }
    // Progress starts at 0, rises by each piece's share of 2500, and ends at 1.
    EXPECT_EQ(progress.values, (std::vector<float>{0.0f, 1024.0f / 2500, 2048.0f / 2500, 1.0f}));

    const auto memory = script->memory(DIZ_MSG_ID_RAM);
    Bytes out(2500);
    EXPECT_EQ(read.getData(out.data(), 2500), 2500u);
    EXPECT_EQ(out, Bytes(memory.begin() + 0x1000, memory.begin() + 0x1000 + 2500));
    // The destination's size bounds the copy.
    Bytes small(10, 0xEE);
    EXPECT_EQ(read.getData(small.data(), 4), 4u);
    EXPECT_EQ(small[4], 0xEE);
}

// With a packet size of 0 the pieces are still one byte each. With 4096 they are held to 1036
// bytes, so 2500 goes as 1036, 1036 and 428.
TEST_F(DizTaskTest, PieceSizeIsClampedToTheDataArea) {
    const std::pair<uint32_t, std::vector<uint32_t>> rows[] = {
        {0, {1, 1, 1}},
        {4096, {1036, 1036, 428}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        sim->clearRecording();
        device->setMaxPacketSize(int32_t(row.first));
        uint32_t total = 0;
        // The total read is the sum of the row's pieces: 3 or 2500.
        for (auto n : row.second)
            total += n;
        ReadExtFlash read(0x20, total, device.get());
        ASSERT_EQ(read.runTask(), Task::TASK_RESULT_OK);
        std::vector<uint32_t> counts;
        for (const auto& p : requestsOf(DIZ_MSG_ID_EXT_FLASH))
            counts.push_back(Task::getU32(p.data.data() + 4));
        EXPECT_EQ(counts, row.second);
        const auto memory = script->memory(DIZ_MSG_ID_EXT_FLASH);
        EXPECT_EQ(read.data(), Bytes(memory.begin() + 0x20, memory.begin() + 0x20 + total));

        sim->clearRecording();
        Bytes bytes(total);
        // Fills the buffer with a pattern that depends on the index, so a misplaced piece shows
        // up.
        for (uint32_t i = 0; i < total; ++i)
            bytes[i] = uint8_t(i ^ 0x5A);
        WriteExtFlash write(0x3000, bytes.data(), total, device.get());
        ASSERT_EQ(write.runTask(), Task::TASK_RESULT_OK);
        // Writes split into as many pieces as the reads did.
        EXPECT_EQ(requestsOf(DIZ_MSG_ID_EXT_FLASH).size(), row.second.size());
        // Each write request, with address, count and bytes together, stays within
        // kDizMaxDataSize.
        for (const auto& p : requestsOf(DIZ_MSG_ID_EXT_FLASH))
            EXPECT_LE(p.header.dataSize, kDizMaxDataSize);
        const auto written = script->memory(DIZ_MSG_ID_EXT_FLASH);
        EXPECT_EQ(Bytes(written.begin() + 0x3000, written.begin() + 0x3000 + total), bytes);
    }
}

TEST_F(DizTaskTest, ReadRepliesOutsideTheRequestAreIgnored) {
    // The spoiled reply must be handled before the time-out that asks again,
    // and the good one before the next: device time moves only once the
    // first has been seen, so the count of requests holds under any load.
    useManualClock();
    LogCapture log;
    using Reply = DizSimulator::Reply;
    // A name for the trace, and how to spoil the first reply.
    struct Row {
        const char* name;
        std::function<void(Reply&)> spoil;
    };
    const Row rows[] = {
        {"address past the request", [](Reply& r) { Task::putU32(r.data.data(), 0x1000 + 100); }},
        {"address before the start", [](Reply& r) { Task::putU32(r.data.data(), 0x0F00); }},
        {"count above the request", [](Reply& r) {
             // Count 101 with a byte added, so the data does hold 101 bytes, but that is more than
             // the 100 asked for.
             Task::putU32(r.data.data() + 4, 101);
             r.data.push_back(0xEE);
         }},
        {"count beyond the data", [](Reply& r) { r.data.resize(50); }},
        {"huge count", [](Reply& r) { Task::putU32(r.data.data() + 4, 0xFFFFFFF0u); }},
        {"no header", [](Reply& r) { r.data.resize(5); }},
        {"zero bytes", [](Reply& r) {
             // A zero count, with the data cut to the 8-byte address and count.
             Task::putU32(r.data.data() + 4, 0);
             r.data.resize(8);
         }},
    };
    // Taken once, as the expected contents for every row.
    const auto memory = script->memory(DIZ_MSG_ID_EEPROM);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sim->clearRecording();
        // Only the first reply (index 0) is spoiled; the resend comes back normal.
        script->setReadHook([&](uint32_t index, const DizPacket&, Reply normal) {
            if (index == 0)
                row.spoil(normal);
            return std::optional<Reply>(normal);
        });
        // Counts only the lines this row adds, since the log spans all rows.
        const std::size_t ignoredBefore = log.matching("DIZ::ReadEeprom: reply").size();
        ReadEeprom read(0x1000, 100, device.get());
        auto result = std::async(std::launch::async, [&read] { return read.runTask(); });
        const bool ignored =
            waitUntil([&] { return log.matching("DIZ::ReadEeprom: reply").size() > ignoredBefore; });
        // One advance past the time-out brings the resend after the ignored reply.
        advanceClock(kPastAnyTimeout);
        if (!ignored) {
            // Let the task run out of tries rather than wait forever.
            while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
                advanceClock(kPastAnyTimeout);
        }
        ASSERT_TRUE(ignored);
        ASSERT_EQ(result.get(), Task::TASK_RESULT_OK);
        // Ignored, then asked again after the time-out.
        EXPECT_EQ(requestsOf(DIZ_MSG_ID_EEPROM).size(), 2u);
        // 0x1100 - 156 is 0x1064, which is 0x1000 + 100: exactly the 100 bytes asked for.
        EXPECT_EQ(read.data(), Bytes(memory.begin() + 0x1000, memory.begin() + 0x1100 - 156));
    }
}

TEST_F(DizTaskTest, ReadReplyWithAnotherPacketNumberWaitsForTheResend) {
    // The wrong-numbered reply is ignored before the one time-out that asks
    // for the piece again; no other piece may wait that long.
    useManualClock();
    LogCapture log;
    DizSimulator* simulator = sim.get();
    script->setReadHook([simulator](uint32_t index, const DizPacket& request,
                                    DizSimulator::Reply normal) -> std::optional<DizSimulator::Reply> {
        // Only the request for the second piece is answered wrongly.
        if (index != 1)
            return normal;
        DizPacket wrong;
        wrong.header = request.header;
        wrong.header.flags = DIZ_FLAG_DEVICE | DIZ_FLAG_ACK;
        // The packet number is 7 above the request's, with the device and ACK flags of a real
        // reply.
        wrong.header.packetNumber = uint16_t(request.header.packetNumber + 7);
        wrong.setData(normal.data);
        simulator->sendPacket(wrong);
        // No normal reply, so that piece is answered only after its time-out sends it again.
        return std::nullopt;
    });
    ReadFlash read(0x1000, 2500, device.get());
    const auto ignored = [&] {
        return waitUntil([&] { return log.contains("does not match request"); }) &&
               waitForTaskToWait();
    };
    ASSERT_EQ(runOnManualClock([&read] { return read.runTask(); }, {ignored}),
              Task::TASK_RESULT_OK);
    const auto sent = requestsOf(DIZ_MSG_ID_FLASH);
    // Pieces at 0x1000, 0x1400, 0x1400 again, and 0x1800.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(Task::getU32(sent[1].data.data()), 0x1400u);
    EXPECT_EQ(Task::getU32(sent[2].data.data()), 0x1400u);
    const auto memory = script->memory(DIZ_MSG_ID_FLASH);
    EXPECT_EQ(read.data(), Bytes(memory.begin() + 0x1000, memory.begin() + 0x1000 + 2500));
}

// Duplicated and stale acknowledgements must not move the write on; each piece waits for its own.
TEST_F(DizTaskTest, WriteAdvancesOnlyOnTheAcknowledgementOfThePieceInFlight) {
    Bytes bytes(2500);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 3);
    DizSimulator::Fault dup;
    dup.id = DIZ_MSG_ID_EEPROM;
    dup.duplicates = 2;
    dup.staleFirst = true;
    sim->addFault(dup);
    ProgressLog progress;
    WriteEeprom write(0x100, bytes.data(), uint32_t(bytes.size()), device.get());
    write.mpProgressCB = &ProgressLog::record;
    write.mpProgressUser = &progress;
    ASSERT_EQ(write.runTask(), Task::TASK_RESULT_OK);
    const auto sent = requestsOf(DIZ_MSG_ID_EEPROM, DIZ_MSG_SUBID_WRITE);
    ASSERT_EQ(sent.size(), 3u);
    // The third piece starts 2048 bytes in and holds the 452 left of 2500; its data is 8 bytes of
    // address and count plus 452, so 460.
    EXPECT_EQ(Task::getU32(sent[2].data.data()), 0x100u + 2048);
    EXPECT_EQ(Task::getU32(sent[2].data.data() + 4), 452u);
    EXPECT_EQ(sent[2].header.dataSize, 460u);
    EXPECT_EQ(progress.values, (std::vector<float>{0.0f, 1024.0f / 2500, 2048.0f / 2500, 1.0f}));
    const auto memory = script->memory(DIZ_MSG_ID_EEPROM);
    EXPECT_EQ(Bytes(memory.begin() + 0x100, memory.begin() + 0x100 + 2500), bytes);

    // The last piece is never reported written without its acknowledgement.
    setClockScale(kFastClock);
    sim->clearFaults();
    DizSimulator::Fault wrongNumber;
    wrongNumber.id = DIZ_MSG_ID_EEPROM;
    // Every EEPROM acknowledgement carries a packet number 3 off, so none of them matches.
    wrongNumber.packetNumberOffset = 3;
    sim->addFault(wrongNumber);
    WriteEeprom unconfirmed(0x100, bytes.data(), 10, device.get());
    EXPECT_EQ(unconfirmed.runTask(), Task::TASK_RESULT_ERROR_TIMEOUT);
    // Nothing counts as written without a matching acknowledgement.
    EXPECT_EQ(unconfirmed.getWritten(), 0u);
}

TEST_F(DizTaskTest, EmptyWriteNeedsOneAcknowledgedRequest) {
    useManualClock(); // the one request is answered before any time-out
    WriteExtFlash empty(0x40, nullptr, 0, device.get());
    EXPECT_EQ(runOnManualClock([&empty] { return empty.runTask(); }), Task::TASK_RESULT_OK);
    const auto sent = requestsOf(DIZ_MSG_ID_EXT_FLASH, DIZ_MSG_SUBID_WRITE);
    ASSERT_EQ(sent.size(), 1u);
    // The data is only the address and a zero count.
    EXPECT_EQ(sent[0].header.dataSize, 8u);

    setClockScale(kFastClock);
    DizSimulator::Fault silent;
    silent.silent = true;
    sim->addFault(silent);
    WriteExtFlash unanswered(0x40, nullptr, 0, device.get());
    // Even an empty write fails if its one request goes unacknowledged.
    EXPECT_EQ(unanswered.runTask(), Task::TASK_RESULT_ERROR_TIMEOUT);
}

// One request per row. Each starts with 7, the row's line (10, then 11), 3 and a zero byte,
// followed by that row's three pixel bytes.
TEST_F(DizTaskTest, DisplayRowsOnePerRequest) {
    const Bytes pixels = {1, 2, 3, 4, 5, 6};
    WriteDisplay display(pixels.data(), 7, 10, 3, 2, device.get());
    ASSERT_EQ(display.runTask(), Task::TASK_RESULT_OK);
    const auto sent = requestsOf(DIZ_MSG_ID_DEBUG, DIZ_MSG_SUBID_DISPLAY_SET);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(dataOf(sent[0]), (Bytes{7, 10, 3, 0, 1, 2, 3}));
    EXPECT_EQ(dataOf(sent[1]), (Bytes{7, 11, 3, 0, 4, 5, 6}));
}

// One byte over kDizMaxDataSize makes the task fail before anything is sent.
TEST_F(DizTaskTest, OversizeRequestIsRefusedNotCut) {
    const Bytes big(kDizMaxDataSize + 1, 0x11);
    FirmwareUploadData data(big.data(), uint32_t(big.size()), device.get());
    EXPECT_EQ(data.runTask(), Task::TASK_RESULT_ERROR);
    EXPECT_TRUE(sim->requests().empty());
}

// Same checks, but this fixture connects over the SerialFrameCrc32 stack.
class DizTaskSerialTest : public DizTaskTest {
protected:
    void SetUp() override { connect(DizSimulator::Stack::SerialFrameCrc32); }
};

// A read of several pieces must come back whole over this stack as well.
TEST_F(DizTaskSerialTest, SerialFrameStackCarriesTheSameExchange) {
    ReadRam read(0x10, 1500, device.get());
    ASSERT_EQ(read.runTask(), Task::TASK_RESULT_OK);
    const auto memory = script->memory(DIZ_MSG_ID_RAM);
    EXPECT_EQ(read.data(), Bytes(memory.begin() + 0x10, memory.begin() + 0x10 + 1500));
}

} // namespace
} // namespace tests_Device_test_diz_tasks
