// CSP tasks against the simulated dive computer: request layouts, the
// identity table, retries and time-outs, memory in pieces, and replies that
// must not be taken (duplicates, late, oversize, error statuses).

#include "DiveTestRig.h"

#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Tasks/CspTasks.h"
#include "LogCapture.h"

#include <functional>
#include <future>

namespace tests_Device_test_csp_tasks {
using namespace DiveTest;
using namespace Task;

namespace {

// Checks every request's bytes after the id, checksum included.
Bytes frameAfterId(const DiveSimulator::Request& request)
{
    return Bytes(request.frame.begin() + 1, request.frame.end() - 1);
}

TEST(CspTasks, RequestLayouts)
{
    struct Case {
        const char* name;
        uint8_t id;
        std::function<TaskResult(EndDevice*)> run;
        Bytes expected; // second byte, length, data
    };
    const uint8_t alarms[4] = {1, 2, 3, 4};
    const uint8_t tissue[3] = {5, 6, 7};
    const uint8_t setPoint[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t mixtures[5] = {9, 8, 7, 6, 5};
    const uint8_t shortAlarm[2] = {1, 2};
    const Case cases[] = {
        {"query", 15, [](EndDevice* d) { return CSP::QueryDevice(d).runTask(); }, {0, 0}},
        {"clock", 16,
         [](EndDevice* d) {
             return CSP::SetDateAndTime(boost::gregorian::date(2016, 10, 12),
                                        boost::posix_time::time_duration(14, 49, 45), d)
                 .runTask();
         },
         {0, 7, 7, 224, 10, 12, 14, 49, 45}},
        {"clear max depth", 32, [](EndDevice* d) { return CSP::ClearHistMaxDep(d).runTask(); },
         {0, 0}},
        {"dive mode", 58, [](EndDevice* d) { return CSP::WriteDiveMode(3, d).runTask(); },
         {0, 1, 3}},
        {"read alarms", 50, [](EndDevice* d) { return CSP::ReadAlarms(2, 4, d).runTask(); },
         {0, 1, 2}},
        {"write alarms", 51,
         [&](EndDevice* d) { return CSP::WriteAlarms(0, alarms, 4, d).runTask(); },
         {0, 4, 1, 2, 3, 4}},
        {"write alarms, short input", 51,
         [&](EndDevice* d) { return CSP::WriteAlarms(0, shortAlarm, 2, d).runTask(); },
         {0, 4, 1, 2, 0, 0}},
        {"read tissue", 52,
         [](EndDevice* d) { return CSP::ReadTissueCalcSetting(1, 3, d).runTask(); }, {0, 1, 1}},
        {"write tissue", 53,
         [&](EndDevice* d) { return CSP::WriteTissueCalcSetting(0, tissue, 3, d).runTask(); },
         {0, 3, 5, 6, 7}},
        {"read set point", 54, [](EndDevice* d) { return CSP::ReadSetPoint(8, d).runTask(); },
         {0, 0}},
        {"write set point", 55,
         [&](EndDevice* d) { return CSP::WriteSetPoint(setPoint, 8, d).runTask(); },
         {0, 8, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"read mixtures", 48, [](EndDevice* d) { return CSP::ReadOcMixtures(6, d).runTask(); },
         {0, 3, 0, 0, 0}},
        {"read diluents", 56, [](EndDevice* d) { return CSP::ReadCcMixtures(6, d).runTask(); },
         {0, 3, 0, 0, 0}},
        {"write mixtures", 49,
         [&](EndDevice* d) { return CSP::WriteOcMixtures(mixtures, 5, d).runTask(); },
         {0, 5, 9, 8, 7, 6, 5}},
        {"write diluents", 57,
         [&](EndDevice* d) { return CSP::WriteCcMixtures(mixtures, 2, d).runTask(); },
         {0, 2, 9, 8}},
        {"free dive, length 1", 64,
         [](EndDevice* d) { return CSP::ClearHistFreeDive(15, 1, d).runTask(); }, {0, 1, 15}},
        {"free dive, length 4", 64,
         [](EndDevice* d) { return CSP::ClearHistFreeDive(15, 4, d).runTask(); },
         {0, 4, 15, 0, 0, 0}},
    };

    CspRig rig;
    rig.sim.setCspReadAnswer(50, {1, 2, 3, 4});
    rig.sim.setCspReadAnswer(52, {1, 2, 3});
    rig.sim.setCspReadAnswer(54, {1, 2, 3, 4, 5, 6, 7, 8});
    rig.sim.setCspReadAnswer(48, {1, 2, 3, 4, 5, 6});
    rig.sim.setCspReadAnswer(56, {1, 2, 3, 4, 5, 6});
    for (const auto& c : cases) {
        rig.sim.clearRequests();
        EXPECT_EQ(TASK_RESULT_OK, c.run(rig.device.get())) << c.name;
        const auto requests = rig.sim.requests();
        ASSERT_EQ(1u, requests.size()) << c.name;
        EXPECT_EQ(c.id, requests[0].id) << c.name;
        EXPECT_EQ(c.expected, frameAfterId(requests[0])) << c.name;
    }
}

TEST(CspTasks, MixtureWriteLogsItsStartTimeOutAndRepliesLikeTheMemoryWrite)
{
    DeviceTest::LogCapture log;
    // Real time: the one lost request costs a second, and the answer to the
    // next always beats its time-out, however loaded the machine.
    CspRig rig;
    DiveSimulator::Faults firstLost;
    firstLost.ignoreRequests = 1;
    rig.sim.setFaults(firstLost);
    const uint8_t mixtures[] = {9, 8, 7, 6, 5};
    EXPECT_EQ(TASK_RESULT_OK, CSP::WriteOcMixtures(mixtures, 5, rig.device.get()).runTask());
    EXPECT_EQ(2u, rig.sim.requests().size());
    EXPECT_EQ(1u, log.count("CSP::WriteOcMixtures: Write 5 bytes to 0x0000 - 0x0004"));
    EXPECT_EQ(1u, log.count("CSP::WriteOcMixtures: runTask timeouted, elapsed"));
    EXPECT_EQ(1u, log.count("CSP::WriteOcMixtures: processResponsePacket, elapsed"));
}

// A request of id 17 announces three data bytes even when the task adds
// none of its own.
class Id17Request : public CspCommandTask {
public:
    explicit Id17Request(EndDevice* device) : CspCommandTask(static_cast<Vuduzudad::CspMsgId>(17), device) {}
};

TEST(CspTasks, RequestOfId17CarriesThreeDataBytes)
{
    CspRig rig({}, 200);
    DiveSimulator::Faults silent;
    silent.silent = true;
    rig.sim.setFaults(silent);
    Id17Request request(rig.device.get());
    EXPECT_EQ(TASK_RESULT_ERROR_TIMEOUT, request.runTask());
    const auto sent = rig.sim.requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(17, sent[0].id);
    EXPECT_EQ(Bytes({0, 3, 0, 0, 0}), frameAfterId(sent[0]));
}

TEST(CspTasks, FixedReadersReturnTheReplyBytes)
{
    CspRig rig;
    rig.sim.setCspReadAnswer(54, {1, 2, 3, 4, 5, 6, 7, 8});
    rig.sim.setCspReadAnswer(48, {9, 8, 7, 6, 5});

    CSP::ReadSetPoint setPoint(8, rig.device.get());
    ASSERT_EQ(TASK_RESULT_OK, setPoint.runTask());
    uint8_t out[8] = {};
    EXPECT_EQ(8u, setPoint.getData(out, sizeof out));
    EXPECT_EQ(Bytes({1, 2, 3, 4, 5, 6, 7, 8}), Bytes(out, out + 8));

    // The caller asked for 3 mixture bytes: the other reply bytes go.
    CSP::ReadOcMixtures mixtures(3, rig.device.get());
    ASSERT_EQ(TASK_RESULT_OK, mixtures.runTask());
    uint8_t mix[8] = {};
    EXPECT_EQ(3u, mixtures.getData(mix, sizeof mix));
    EXPECT_EQ(Bytes({9, 8, 7, 0}), Bytes(mix, mix + 4));
}

TEST(CspTasks, IdentityTable)
{
    struct Row {
        uint8_t code;
        const char* name;
        uint8_t offset;
        uint32_t packet;
        uint8_t hardwareMajor;
    };
    const Row rows[] = {
        {14, "Nuvex", 35, 120, 0},         {15, "Selva", 35, 120, 0},
        {16, "Kestrum3", 35, 120, 16},     {17, "Kestrum3", 35, 120, 17},
        {18, "Rimo", 35, 120, 0},          {19, "Kestrum3", 35, 120, 19},
        {20, "Kestrum3", 35, 120, 20},     {21, "Nerith", 35, 120, 0},
        {25, "RimoX", 36, 240, 0},         {26, "SelvaX", 36, 240, 0},
        {27, "NuvexT", 36, 240, 0},        {28, "MARLO", 36, 240, 0},
        {29, "HoldraBrisa", 36, 240, 0},   {30, "FennetBrisa", 36, 240, 0},
        {31, "FennetBrisaRental", 36, 240, 0},
    };
    for (const auto& row : rows) {
        const uint8_t reply[4] = {row.code, 1, 2, 3};
        DizExtendedDeviceInfo info;
        uint8_t offset = 0;
        ASSERT_TRUE(CSP::decodeIdentity(reply, 4, info, offset)) << int(row.code);
        EXPECT_EQ(row.name, info.getName());
        EXPECT_EQ(row.offset, offset);
        EXPECT_EQ(row.offset, static_cast<uint8_t>(info.serial[0]));
        EXPECT_EQ(row.packet, info.maxPacketSize);
        EXPECT_EQ("1.2.3", info.softwareVersion.toString());
        EXPECT_EQ(row.hardwareMajor, info.hardwareVersion.major);
    }
    // The longest name is kept whole in memory.
    EXPECT_EQ(17u, std::string(CSP::findModel(31)->name).size());

    for (uint8_t code : {0, 9, 13, 22, 24, 32, 255}) {
        const uint8_t reply[4] = {code, 1, 2, 3};
        DizExtendedDeviceInfo info;
        uint8_t offset = 0;
        EXPECT_FALSE(CSP::decodeIdentity(reply, 4, info, offset)) << int(code);
    }
    const uint8_t shortReply[3] = {28, 1, 2};
    DizExtendedDeviceInfo info;
    uint8_t offset = 0;
    EXPECT_FALSE(CSP::decodeIdentity(shortReply, 3, info, offset));
}

TEST(CspTasks, QueryOverTheLine)
{
    DiveSimulator::Script script;
    script.modelCode = 28;
    CspRig rig(script);
    CSP::QueryDevice query(rig.device.get());
    ASSERT_EQ(TASK_RESULT_OK, query.runTask());
    EXPECT_EQ("MARLO", query.getDeviceInfo().getName());
    EXPECT_EQ(36, query.getSerialOffset());
    EXPECT_EQ(240u, query.getDeviceInfo().maxPacketSize);
}

TEST(CspTasks, SilentOrRefusingDeviceGetsFourRequests)
{
    struct Case {
        const char* name;
        DiveSimulator::Faults faults;
        uint8_t modelCode;
        std::function<TaskResult(EndDevice*)> run;
    };
    DiveSimulator::Faults silent;
    silent.silent = true;
    DiveSimulator::Faults status5;
    status5.errorReplies = 100;
    status5.errorStatus = 5;
    DiveSimulator::Faults status0 = status5;
    status0.errorStatus = 0;
    const Case cases[] = {
        {"silent query", silent, 28, [](EndDevice* d) { return CSP::QueryDevice(d).runTask(); }},
        {"silent command", silent, 28,
         [](EndDevice* d) { return CSP::ClearHistMaxDep(d).runTask(); }},
        {"status 5", status5, 28, [](EndDevice* d) { return CSP::ClearHistMaxDep(d).runTask(); }},
        {"status 0", status0, 28, [](EndDevice* d) { return CSP::WriteDiveMode(1, d).runTask(); }},
        // Code 9 is logged and dropped like any unknown one; 22 is unknown.
        {"code 9", {}, 9, [](EndDevice* d) { return CSP::QueryDevice(d).runTask(); }},
        {"code 22", {}, 22, [](EndDevice* d) { return CSP::QueryDevice(d).runTask(); }},
    };
    for (const auto& c : cases) {
        DiveSimulator::Script script;
        script.modelCode = c.modelCode;
        CspRig rig(script, 200);
        rig.sim.setFaults(c.faults);
        EXPECT_EQ(TASK_RESULT_ERROR_TIMEOUT, c.run(rig.device.get())) << c.name;
        // The task may give up before the simulator's thread has counted the
        // last request it sent.
        rig.sim.waitForRequests(4, 2000);
        EXPECT_EQ(4u, rig.sim.requestCount()) << c.name;
    }
}

TEST(CspTasks, ErrorStatusMakesTheCommandGoAgain)
{
    // Time stands still until the test moves it: each error reply costs one
    // time-out, and the good reply cannot lose a race with the clock.
    CspRig rig({}, FastClock::kManual);
    DiveSimulator::Faults faults;
    faults.errorReplies = 2;
    faults.errorStatus = 5;
    rig.sim.setFaults(faults);
    CSP::SetDateAndTime task(boost::gregorian::date(2016, 10, 12),
                             boost::posix_time::time_duration(14, 49, 45), rig.device.get());
    EXPECT_EQ(TASK_RESULT_OK, runThroughTimeOuts(rig, task, 2, CspTaskTraits::kDefaultTimeoutMs));
    // Once per error reply, then the one answered. Each send carries the
    // clock taken again: the last one two time-outs (2 s) after the first.
    EXPECT_EQ(3u, rig.sim.requests(16).size());
    const Bytes clock = rig.sim.clockBytes();
    ASSERT_EQ(clock.size(), 7u);
    EXPECT_EQ(Bytes({7, 224, 10, 12, 14, 49, 47}), clock);
}

TEST(CspTasks, LateReplyStillCompletes)
{
    // The reply comes after the time-out: the query is sent again, the late
    // reply is taken, and the second one finds the task gone. Device time
    // moves past the time-out only while the first reply is held back, and
    // the reply goes only once the second query is on the line.
    DiveSimulator::Script script;
    script.modelCode = 30;
    CspRig rig(script, FastClock::kManual);
    DiveSimulator::Faults faults;
    faults.holdReplies = true;
    rig.sim.setFaults(faults);
    CSP::QueryDevice query(rig.device.get());
    auto result = std::async(std::launch::async, [&] { return query.runTask(); });

    bool inStep = rig.sim.waitForRequests(1, 10000);
    inStep = inStep && rig.clock->waitForReads(rig.clock->reads(), 2);
    rig.clock->advance(CspTaskTraits::kDefaultTimeoutMs);
    inStep = inStep && rig.clock->waitForReads(rig.clock->reads(), 3);
    EXPECT_TRUE(inStep) << "the query was not sent again after its time-out";
    faults.holdReplies = false;
    rig.sim.setFaults(faults);

    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        ADD_FAILURE() << "the late reply did not end the task";
    // A task out of step fails the test rather than hangs it.
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        rig.clock->advance(CspTaskTraits::kDefaultTimeoutMs);
    ASSERT_EQ(TASK_RESULT_OK, result.get());
    EXPECT_EQ("FennetBrisa", query.getDeviceInfo().getName());
    EXPECT_TRUE(rig.sim.waitForRequests(2, 10000));
    EXPECT_EQ(2u, rig.sim.requestCount());
}

TEST(CspTasks, ReadsMemoryInPiecesOfThePacketSize)
{
    DiveSimulator::Script script;
    const Bytes content = ramp(500, 7);
    std::copy(content.begin(), content.end(), script.eeprom.begin() + 0x1000);
    CspRig rig(script);
    rig.device->setMaxPacketSize(120);

    std::vector<float> progress;
    CSP::ReadEeprom task(0x1000, 500, rig.device.get());
    task.mpProgressUser = &progress;
    task.mpProgressCB = [](void* user, DeviceTask*, float f) {
        static_cast<std::vector<float>*>(user)->push_back(f);
    };
    ASSERT_EQ(TASK_RESULT_OK, task.runTask());
    Bytes out(600, 0xCC);
    EXPECT_EQ(500u, task.getData(out.data(), 600));
    EXPECT_EQ(content, Bytes(out.begin(), out.begin() + 500));
    EXPECT_EQ(0xCC, out[500]);

    const std::vector<Bytes> expected = {{0x10, 0x00, 120}, {0x10, 0x78, 120}, {0x10, 0xF0, 120},
                                         {0x11, 0x68, 120}, {0x11, 0xE0, 20}};
    EXPECT_EQ(expected, rig.requestData(5, 3));
    ASSERT_FALSE(progress.empty());
    EXPECT_FLOAT_EQ(0.0f, progress.front());
    EXPECT_FLOAT_EQ(1.0f, progress.back());
}

TEST(CspTasks, ReadTakesOnlyTheReplyToTheOutstandingPiece)
{
    DiveSimulator::Script script;
    const Bytes content = ramp(300, 1);
    std::copy(content.begin(), content.end(), script.eeprom.begin() + 0x200);

    // Duplicated replies: each piece still lands once, in order.
    {
        CspRig rig(script);
        rig.device->setMaxPacketSize(120);
        DiveSimulator::Faults faults;
        faults.duplicateReplies = true;
        rig.sim.setFaults(faults);
        Bytes out(300);
        CSP::ReadEeprom task(0x200, 300, rig.device.get());
        ASSERT_EQ(TASK_RESULT_OK, task.runTask());
        EXPECT_EQ(300u, task.getData(out.data(), 300));
        EXPECT_EQ(content, out);
        EXPECT_EQ(3u, rig.sim.requests(5).size());
    }

    // Oversize counts, a wrong address echo or empty replies are never taken;
    // the task ends by time-out and writes nothing past its result.
    for (int fault = 0; fault < 3; ++fault) {
        CspRig rig(script, 200);
        rig.device->setMaxPacketSize(120);
        DiveSimulator::Faults faults;
        faults.oversizeBy = fault == 0 ? 100 : 0;
        faults.wrongAddressEcho = fault == 1;
        faults.emptyReads = fault == 2;
        rig.sim.setFaults(faults);
        CSP::ReadEeprom task(0x200, 50, rig.device.get());
        EXPECT_EQ(TASK_RESULT_ERROR_TIMEOUT, task.runTask()) << fault;
        uint8_t out[50];
        EXPECT_EQ(0u, task.getData(out, sizeof out)) << fault;
        EXPECT_EQ(4u, rig.sim.requestCount()) << fault;
    }
}

TEST(CspTasks, WritesMemoryInPieces)
{
    CspRig rig;
    rig.device->setMaxPacketSize(120);
    const Bytes content = ramp(250, 3);
    CSP::WriteEeprom task(0x300, content.data(), 250, rig.device.get());
    ASSERT_EQ(TASK_RESULT_OK, task.runTask());
    const Bytes eeprom = rig.sim.eeprom();
    EXPECT_EQ(content, Bytes(eeprom.begin() + 0x300, eeprom.begin() + 0x300 + 250));
    const auto pieces = rig.requestData(6, 1);
    ASSERT_EQ(3u, pieces.size());
    EXPECT_EQ(Bytes({0, 123, 0x03, 0x00, 120}), Bytes(pieces[0].begin(), pieces[0].begin() + 5));
    EXPECT_EQ(Bytes({0, 13, 0x03, 0xF0, 10}), Bytes(pieces[2].begin(), pieces[2].begin() + 5));
}

TEST(CspTasks, WriteRejectedOrDuplicatedReplies)
{
    // Both on a clock that stands still but for the test's own moves, so no
    // reply can come too late however loaded the machine.
    // A reply with second byte 1 is dropped: the piece goes again after the
    // time-out.
    {
        CspRig rig({}, FastClock::kManual);
        DiveSimulator::Faults faults;
        faults.errorReplies = 1;
        rig.sim.setFaults(faults);
        const Bytes content = ramp(20, 40);
        CSP::WriteEeprom task(0x10, content.data(), 20, rig.device.get());
        ASSERT_EQ(TASK_RESULT_OK, runThroughTimeOuts(rig, task, 1, CSP::WriteEeprom::kTimeoutMs));
        EXPECT_EQ(2u, rig.sim.requests(6).size());
        const Bytes eeprom = rig.sim.eeprom();
        EXPECT_EQ(content, Bytes(eeprom.begin() + 0x10, eeprom.begin() + 0x10 + 20));
    }
    // A duplicated acknowledgement must not count the next piece as written.
    {
        CspRig rig({}, FastClock::kManual);
        rig.device->setMaxPacketSize(120);
        DiveSimulator::Faults faults;
        faults.duplicateReplies = true;
        rig.sim.setFaults(faults);
        const Bytes content = ramp(360, 9);
        CSP::WriteEeprom task(0x400, content.data(), 360, rig.device.get());
        ASSERT_EQ(TASK_RESULT_OK, runThroughTimeOuts(rig, task, 0, CSP::WriteEeprom::kTimeoutMs));
        EXPECT_EQ(3u, rig.sim.requests(6).size());
        const Bytes eeprom = rig.sim.eeprom();
        EXPECT_EQ(content, Bytes(eeprom.begin() + 0x400, eeprom.begin() + 0x400 + 360));
    }
}

TEST(CspTasks, RefusesWhatCannotBeSent)
{
    CspRig rig;
    uint8_t out[16];
    // Beyond the 16-bit address space: nothing is sent instead of wrapping.
    CSP::ReadEeprom beyond(0xFFF8, 16, rig.device.get());
    EXPECT_EQ(TASK_RESULT_ERROR, beyond.runTask());
    EXPECT_EQ(0u, beyond.getData(out, sizeof out));
    CSP::WriteEeprom writeBeyond(0x10000, out, 1, rig.device.get());
    EXPECT_EQ(TASK_RESULT_ERROR, writeBeyond.runTask());
    const Bytes tooMany(256, 1);
    CSP::WriteOcMixtures mixtures(tooMany.data(), 256, rig.device.get());
    EXPECT_EQ(TASK_RESULT_ERROR, mixtures.runTask());
    EXPECT_EQ(0u, rig.sim.requestCount());

    // A packet size the count byte cannot express is cut to what it can.
    rig.device->setMaxPacketSize(1024);
    CSP::ReadEeprom whole(0, 300, rig.device.get());
    EXPECT_EQ(TASK_RESULT_OK, whole.runTask());
    const std::vector<Bytes> expected = {{0, 0, 252}, {0, 252, 48}};
    EXPECT_EQ(expected, rig.requestData(5, 3));
}

TEST(CspTasks, NeedsACspHost)
{
    TestCspDevice device(std::shared_ptr<Vuduzudad::CspHost>(), false);
    CSP::QueryDevice query(&device);
    EXPECT_THROW(query.runTask(), Tarvo::AssertException);
}

} // namespace
} // namespace tests_Device_test_csp_tasks
