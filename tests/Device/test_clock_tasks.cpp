// Setting a device's clock: a request sent again (after a time-out, a RETRY
// or an error status) carries the time taken again, not the time of the
// first send, so the device's clock is not left behind by the wait.

#include "DiveTestRig.h"
#include "DizTaskFixture.h"

#include "Tarvo/Tasks/CspTasks.h"
#include "Tarvo/Tasks/DizCommandTasks.h"

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace tests_Device_test_clock_tasks {
using namespace DeviceTests;
using TestSupport::DizSimulator;
using boost::posix_time::time_duration;

namespace {

TEST_F(DizTaskTest, SetTimeSentAgainCarriesTheTimeTakenAgain)
{
    struct Case {
        time_duration given;
        // hours, minutes, seconds of the first and of the second send; the
        // second goes one step of the manual clock (600 s) later.
        int first[3];
        int second[3];
    };
    const Case cases[] = {
        {time_duration(13, 5, 42), {13, 5, 42}, {13, 15, 42}},
        {time_duration(23, 59, 59), {23, 59, 59}, {0, 9, 59}}, // past midnight
    };
    useManualClock();
    for (const Case& c : cases) {
        sim->clearFaults();
        sim->clearRecording();
        LogCapture log;
        DizSimulator::Fault retry;
        retry.errorFlags = DIZ_ERROR_FLAG_RETRY;
        retry.count = 1;
        sim->addFault(retry);
        Task::DIZ::SetTime task(c.given, device.get());
        auto retried = [&] { return waitUntil([&] { return log.contains("processPacket: Retry after"); }); };
        EXPECT_EQ(runOnManualClock([&task] { return task.runTask(); }, {retried}),
                  Task::TASK_RESULT_OK);

        const auto sent = requestsOf(DIZ_MSG_ID_SET, DIZ_MSG_SUBID_SET_TIME);
        ASSERT_EQ(sent.size(), 2u);
        const int* expected[] = {c.first, c.second};
        for (std::size_t i = 0; i < 2; ++i) {
            const auto data = dataOf(sent[i]);
            ASSERT_EQ(data.size(), 8u);
            EXPECT_EQ(data[4], expected[i][0]) << "send " << i;
            EXPECT_EQ(data[5], expected[i][1]) << "send " << i;
            EXPECT_EQ(data[6] | (data[7] << 8), expected[i][2] * 1000) << "send " << i;
        }
    }
}

TEST(CspClock, SetDateAndTimeSentAgainCarriesTheTimeTakenAgain)
{
    using namespace DiveTest;
    struct Case {
        boost::gregorian::date date;
        time_duration time;
        boost::posix_time::ptime first;
    };
    const Case cases[] = {
        {boost::gregorian::date(2016, 10, 12), time_duration(14, 49, 45),
         boost::posix_time::ptime(boost::gregorian::date(2016, 10, 12), time_duration(14, 49, 45))},
        {boost::gregorian::date(2016, 12, 31), time_duration(23, 59, 59),
         boost::posix_time::ptime(boost::gregorian::date(2016, 12, 31), time_duration(23, 59, 59))},
    };
    for (const Case& c : cases) {
        // Each error status waits out a 1 s time-out before the command
        // goes again. Time moves only by those time-outs, so the first send
        // carries the time given however long the machine takes to send it.
        CspRig rig({}, FastClock::kManual);
        DiveSimulator::Faults faults;
        faults.errorReplies = 2;
        faults.errorStatus = 5;
        rig.sim.setFaults(faults);
        Task::CSP::SetDateAndTime task(c.date, c.time, rig.device.get());
        ASSERT_EQ(runThroughTimeOuts(rig, task, 2, Task::CspTaskTraits::kDefaultTimeoutMs), Task::TASK_RESULT_OK);

        const auto requests = rig.requestData(16, 3);
        ASSERT_GE(requests.size(), 3u);
        auto sentTime = [](const Bytes& d) {
            return boost::posix_time::ptime(boost::gregorian::date((d[0] << 8) | d[1], d[2], d[3]),
                                            time_duration(d[4], d[5], d[6]));
        };
        EXPECT_EQ(sentTime(requests.front()), c.first);
        // The last send went at least two time-outs later, and its date
        // follows its time past midnight.
        const auto last = sentTime(requests.back());
        EXPECT_GE(last - c.first, boost::posix_time::seconds(2));
        EXPECT_LT(last - c.first, boost::posix_time::minutes(10));
        EXPECT_EQ(rig.sim.clockBytes(), Bytes(requests.back().begin() + 0, requests.back().end()))
            << "the device took the last one";
    }
}

} // namespace
} // namespace tests_Device_test_clock_tasks
