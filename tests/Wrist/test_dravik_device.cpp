// The Dravik family base against the DIZ simulator's family model over the
// local TCP link: memory bases, the slice and record walk with its joined
// DATA_CONTINUE answers and their limits, the new-log test against the real
// log library, the three readings of the exercise logs (external-flash image
// with its FAT log file, one raw read, slice by slice) against the exercises
// written into the device's ring, ages, marks, status, and the rule store
// written with the raw write and its finalize.

#include "DravikRig.h"

#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneRulesConverter.h"
#include "Tarvo/Tasks/DizPmemTasks.h"

#include <boost/property_tree/ptree.hpp>

#include <numeric>

namespace tests_Wrist_test_dravik_device {
namespace {

using namespace WristTest;
using DeviceTest::LogCapture;
using TestSupport::DizSimulator;
using TestSupport::DravikFamilyScript;

uint32_t u32At(const DizPacket& packet, std::size_t at)
{
    return uint32_t(packet.data[at]) | (uint32_t(packet.data[at + 1]) << 8) |
           (uint32_t(packet.data[at + 2]) << 16) | (uint32_t(packet.data[at + 3]) << 24);
}

std::vector<std::string> logStarts(const Tree& logs)
{
    std::vector<std::string> out;
    for (const auto& [key, log] : logs) {
        EXPECT_EQ(key, "log");
        out.push_back(log.get<std::string>("header.DateTime", log.get<std::string>("Header.DateTime", "?")));
    }
    return out;
}

std::size_t sampleCount(const Tree& log)
{
    const auto samples = log.get_child_optional("Samples");
    return samples ? samples->size() : 0;
}

// A record of `size` bytes whose content tells where each byte came from.
Bytes patternRecord(std::size_t size)
{
    Bytes record(size);
    for (std::size_t i = 0; i < size; ++i)
        record[i] = uint8_t(i * 13 + 1);
    return record;
}

class DravikDeviceTest : public DravikRig {
protected:
    // The log area holding "CVPMEM.DAT" with the first `fileLength` bytes of
    // the device's PMEM memory.
    Bytes logArea(uint32_t fileLength, const std::string& name = "CVPMEM.DAT")
    {
        return DravikFamilyScript::fatImage(kLogAreaSize, name, family->pmemPrefix(fileLength));
    }
    // Room for the ring's table and the slices the tests write.
    static constexpr uint32_t kFileLength = DravikFamilyScript::kLogAreaStart + 4096;
};

// ---- memory --------------------------------------------------------------------------

TEST_F(DravikDeviceTest, RamAndFlashReadsAreRelativeToTheFamilyBases)
{
    uint8_t ram[4] = {};
    uint8_t flash[4] = {};
    ASSERT_EQ(device->readRam(0x10, ram, 4), DEVICE_RESULT_OK);
    ASSERT_EQ(device->readFlash(0x10, flash, 4), DEVICE_RESULT_OK);
    const auto ramRequests = requestsOf(DIZ_MSG_ID_RAM, DIZ_MSG_SUBID_READ);
    const auto flashRequests = requestsOf(DIZ_MSG_ID_FLASH, DIZ_MSG_SUBID_READ);
    ASSERT_EQ(ramRequests.size(), 1u);
    ASSERT_EQ(flashRequests.size(), 1u);
    EXPECT_EQ(u32At(ramRequests[0], 0), 0x1C10u);
    EXPECT_EQ(u32At(flashRequests[0], 0), 0xFC10u);
    const Bytes ramMemory = script->memory(DIZ_MSG_ID_RAM);
    const Bytes flashMemory = script->memory(DIZ_MSG_ID_FLASH);
    EXPECT_TRUE(std::equal(ram, ram + 4, ramMemory.begin() + 0x1C10));
    EXPECT_TRUE(std::equal(flash, flash + 4, flashMemory.begin() + 0xFC10));
    EXPECT_EQ(device->getClassName(), "DravikDevice");
    EXPECT_EQ(device->getDeviceFamily(), "Dravik");
}

TEST_F(DravikDeviceTest, SetExtFlashInstallsTheImageWithoutReadingTheDevice)
{
    family->setExercises({exercise(1, 8), exercise(2, 9)});
    const Bytes withLogs = logArea(kFileLength);
    EXPECT_TRUE(device->isExtMemoryStale());
    // A longer image is cut at the log area.
    Bytes longer = withLogs;
    longer.resize(kLogAreaSize + 5000, 0xAB);
    ASSERT_EQ(device->setExtFlash(longer.data(), uint32_t(longer.size())), DEVICE_RESULT_OK);
    EXPECT_FALSE(device->isExtMemoryStale());

    Tree logs;
    device->loadExerciseLogsDump(logs);
    EXPECT_EQ(logStarts(logs), (std::vector<std::string>{startTime(1, 8), startTime(2, 9)}));
    EXPECT_TRUE(requestsOf(DIZ_MSG_ID_EXT_FLASH).empty());
    EXPECT_TRUE(requestsOf(DIZ_MSG_ID_APP_CUSTOM).empty());
}

// ---- slice and record walk -------------------------------------------------------------

TEST_F(DravikDeviceTest, SliceAndRecordCommandsWalkTheRing)
{
    const auto first = exercise(1, 8, 2);
    const auto second = exercise(2, 9, 4);
    family->setExercises({first, second});

    EXPECT_EQ(device->getPMemSliceCount(), 2);
    ASSERT_TRUE(device->PMemSliceBegin());
    ASSERT_TRUE(device->PMemSliceNext());
    EXPECT_FALSE(device->PMemSliceNext());
    EXPECT_EQ(device->getPMemDataCount(), int32_t(second.size()));
    ASSERT_TRUE(device->PMemDataBegin());
    std::vector<uint8_t> buffer;
    for (const Bytes& record : second) {
        const uint32_t length = device->PMemDataNext(buffer);
        ASSERT_EQ(length, record.size());
        EXPECT_TRUE(std::equal(record.begin(), record.end(), buffer.begin()));
    }
    EXPECT_EQ(device->PMemDataNext(buffer), uint32_t(-1)) << "past the last record";

    for (const DizPacket& request : requestsOf(DIZ_MSG_ID_APP_CUSTOM))
        EXPECT_EQ(request.header.dataSize, 0u) << "sub-id " << int(request.header.subId);

    // Counting walks the device's ring: ten seconds per try.
    Task::DIZ::PMemSliceCount slices(device.get());
    ASSERT_EQ(slices.runTask(), Task::TASK_RESULT_OK);
    EXPECT_EQ(slices.getTimeout(), 10000u);
    Task::DIZ::PMemDataCount records(device.get());
    ASSERT_EQ(records.runTask(), Task::TASK_RESULT_OK);
    EXPECT_EQ(records.getTimeout(), 10000u);
    Task::DIZ::PMemSliceBegin begin(device.get());
    ASSERT_EQ(begin.runTask(), Task::TASK_RESULT_OK);
    EXPECT_EQ(begin.getTimeout(), 5000u);
}

TEST_F(DravikDeviceTest, EmptyRingFailsTheBeginCommands)
{
    family->setExercises({});
    EXPECT_EQ(device->getPMemSliceCount(), 0);
    EXPECT_FALSE(device->PMemSliceBegin());
    EXPECT_FALSE(device->PMemDataBegin());
}

TEST_F(DravikDeviceTest, ContinuedAnswersAreJoinedIntoTheCallersBuffer)
{
    family->setExercises({{patternRecord(250), patternRecord(40)}});
    family->setDataPartSize(100);
    ASSERT_TRUE(device->PMemSliceBegin());
    ASSERT_TRUE(device->PMemDataBegin());

    std::vector<uint8_t> buffer(10, 0);
    ASSERT_EQ(device->PMemDataNext(buffer), 250u) << "three packets, one record";
    ASSERT_EQ(buffer.size(), 250u);
    EXPECT_EQ(buffer, patternRecord(250));
    // A smaller record reuses the buffer.
    ASSERT_EQ(device->PMemDataNext(buffer), 40u);
    EXPECT_EQ(buffer.size(), 250u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 40, patternRecord(40).begin()));
}

TEST_F(DravikDeviceTest, PartLengthIsCappedAt1024Bytes)
{
    struct Row {
        std::size_t recordSize;
        std::optional<uint32_t> announced;
        uint32_t expected;
    };
    const Row rows[] = {{1024, std::nullopt, 1024}, {1025, 1025, uint32_t(-1)}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.recordSize);
        family->setExercises({{patternRecord(row.recordSize)}});
        family->setAnnouncedPartLength(row.announced);
        LogCapture log;
        ASSERT_TRUE(device->PMemSliceBegin());
        ASSERT_TRUE(device->PMemDataBegin());
        std::vector<uint8_t> buffer;
        EXPECT_EQ(device->PMemDataNext(buffer), row.expected);
        EXPECT_EQ(LogCapture::contains(
                      "PMemDataNextTask::processResponsePacket size of data (1025) exceeds max size (1024)"),
                  row.expected == uint32_t(-1));
    }
}

TEST_F(DravikDeviceTest, DeviceThatNeverClearsDataContinueIsCutOffAtTheLogArea)
{
    auto small = makeDevice(4096);
    family->setExercises({exercise(1, 8)});
    family->setNeverEndingData(6);
    ASSERT_TRUE(small->PMemSliceBegin());
    ASSERT_TRUE(small->PMemDataBegin());
    LogCapture log;
    std::vector<uint8_t> buffer;
    EXPECT_EQ(small->PMemDataNext(buffer), uint32_t(-1));
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(LogCapture::contains("record grows past 4096 bytes"));
}

// ---- new logs ------------------------------------------------------------------------

TEST_F(DravikDeviceTest, NewLogsAreThoseTheLibraryDoesNotHold)
{
    family->setExercises({exercise(1, 8), exercise(2, 9), exercise(3, 10)});
    EXPECT_TRUE(device->hasNewLogs());
    // One new log is enough; the later slices get one record request each.
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPMemDataNext).size(), 2u + 1u + 1u);
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPMemDataBegin).size(), 3u);

    knowExercise(exercise(1, 8));
    knowExercise(exercise(3, 10));
    sim->clearRecording();
    EXPECT_TRUE(device->hasNewLogs());
    // Each slice is read only as far as its header.
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPMemDataNext).size(), 2u + 2u + 1u);

    knowExercise(exercise(2, 9));
    EXPECT_FALSE(device->hasNewLogs());
}

// A stored log may have left the device, and a new one taken its start and
// header: where the start and header cannot tell the two apart, the walk
// answers that the device may hold a new log, and the memory is read. Each
// row's device holds only logs the library holds by start and header (each
// row on days of its own).
TEST_F(DravikDeviceTest, ALogItsStartAndHeaderCannotTellFromAStoredOneMayBeNew)
{
    struct Row {
        const char* name;
        std::vector<uint8_t> days; // the logs' days in the ring, at 08:20:30 in May 2014
        uint16_t year;             // or of this year
        bool keyless;              // the library an earlier version wrote: no header keys
        bool mayBeNew;
    };
    const Row rows[] = {
        {"starts in order, header keys kept", {1, 2}, 2014, false, false},
        {"the stored logs without their header keys", {5, 6}, 2014, true, true},
        {"a start the clock made up after losing its time", {9}, 2000, false, true},
        {"a start earlier than the log's before it", {14, 13}, 2014, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::vector<Bytes>> logs;
        for (uint8_t day : row.days) {
            std::vector<Bytes> records = exercise(day, 8);
            PMemTest::Packer header = PMemTest::headerPayload(PMemTest::kHeader20, row.year, 5, day, 8, 20, 30);
            header.u32(PMemTest::kHeader20.logItemCount, 3);
            records[1] = header.record(1);
            logs.push_back(records);
        }
        family->setExercises(logs);
        for (std::size_t i = 0; i < logs.size(); ++i) {
            if (row.keyless)
                knowLog(startTime(row.days[i], 8));
            else
                knowExercise(logs[i]);
        }
        EXPECT_EQ(device->hasNewLogs(), row.mayBeNew);
    }
}

TEST_F(DravikDeviceTest, DeviceWithoutLogsHasNoneNewAndBothDumpReadingsReadNothing)
{
    family->setExercises({});
    EXPECT_FALSE(device->hasNewLogs());
    Tree logs;
    device->loadExerciseLogsDump(logs);
    device->loadExerciseLogsDumpFast(logs);
    EXPECT_TRUE(logs.empty());
    EXPECT_TRUE(requestsOf(DIZ_MSG_ID_EXT_FLASH).empty());
    EXPECT_TRUE(requestsOf(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPMemRawRead).empty());
}

TEST_F(DravikDeviceTest, EntryWithoutLogDefinitionRaisesTheBadPathError)
{
    Tree options = testEntryOptions();
    options.erase("log");
    device->setOptions(options);
    family->setExercises({exercise(1, 8)});
    EXPECT_THROW(device->hasNewLogs(), boost::property_tree::ptree_bad_path);
    Tree logs;
    EXPECT_THROW(device->loadExerciseLogsDumpFast(logs), boost::property_tree::ptree_bad_path);
    EXPECT_TRUE(requestsOf(DIZ_MSG_ID_APP_CUSTOM).empty());
}

// ---- dump readings -----------------------------------------------------------------------

TEST_F(DravikDeviceTest, DumpReadsTheExternalFlashOnceAndParsesItsLogFile)
{
    family->setExercises({exercise(1, 8, 3), exercise(2, 9, 5)});
    family->setExtFlash(logArea(kFileLength));

    Tree logs;
    device->loadExerciseLogsDump(logs);
    ASSERT_EQ(logStarts(logs), (std::vector<std::string>{startTime(1, 8), startTime(2, 9)}));
    EXPECT_EQ(sampleCount(logs.front().second), 3u);
    EXPECT_EQ(sampleCount(logs.back().second), 5u);

    const auto reads = requestsOf(DIZ_MSG_ID_EXT_FLASH, DIZ_MSG_SUBID_READ);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(u32At(reads.front(), 0), 0u) << "the application shows the log area at 0";
    uint64_t total = 0;
    for (const DizPacket& read : reads)
        total += u32At(read, 4);
    EXPECT_EQ(total, kLogAreaSize);
    EXPECT_FALSE(device->isExtMemoryStale());

    // Logs recorded since: a second reading parses the cached image and asks
    // the device nothing.
    family->setExercises({exercise(1, 8), exercise(2, 9), exercise(3, 10)});
    sim->clearRecording();
    Tree again;
    device->loadExerciseLogsDump(again);
    EXPECT_EQ(logStarts(again), logStarts(logs));
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(DravikDeviceTest, UpdateModeReadsTheExternalFlashFromTheLogArea)
{
    auto small = makeDevice(4096);
    Tree options = testEntryOptions();
    options.put("firmware.upload", "true");
    small->setOptions(options);
    ASSERT_TRUE(small->loadExtMemory());
    const auto reads = requestsOf(DIZ_MSG_ID_EXT_FLASH, DIZ_MSG_SUBID_READ);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(u32At(reads.front(), 0), DravikDevice::kLogAreaOffset);
    sim->clearRecording();
    ASSERT_TRUE(small->loadExtMemory());
    EXPECT_TRUE(sim->requests().empty()) << "at most once per object";
}

TEST_F(DravikDeviceTest, DumpFailuresRaiseTheirMessages)
{
    family->setExercises({exercise(1, 8)});
    struct Row {
        const char* what;
        std::function<void(TestDravikDevice&)> prepare;
        std::string message;
    };
    const Row rows[] = {
        {"flash read fails",
         [&](TestDravikDevice&) {
             DizSimulator::Fault fault;
             fault.id = DIZ_MSG_ID_EXT_FLASH;
             fault.errorFlags = DIZ_ERROR_FLAG_FAILED;
             sim->addFault(fault);
         },
         "failed to read device memory"},
        {"no log file",
         [&](TestDravikDevice& target) {
             const Bytes area = logArea(kFileLength, "OTHER.DAT");
             target.setExtFlash(area.data(), uint32_t(area.size()));
         },
         "failed to read log data"},
        {"not a FAT volume",
         [&](TestDravikDevice& target) {
             const Bytes area(kLogAreaSize, 0x00);
             target.setExtFlash(area.data(), uint32_t(area.size()));
         },
         "failed to read log data"},
        // A log file that ends before the ring's table: the rest of the
        // memory reads as erased, and the table fails its check.
        {"short log file",
         [&](TestDravikDevice& target) {
             const Bytes area = logArea(500000);
             target.setExtFlash(area.data(), uint32_t(area.size()));
         },
         "Invalid PMem dump. checksum failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto target = makeDevice(kLogAreaSize);
        sim->clearFaults();
        row.prepare(*target);
        Tree logs;
        try {
            target->loadExerciseLogsDump(logs);
            ADD_FAILURE() << "no exception";
        } catch (const Tarvo::DeviceException& e) {
            EXPECT_EQ(std::string(e.what()), row.message);
        }
        EXPECT_TRUE(logs.empty());
    }
    sim->clearFaults();
}

TEST_F(DravikDeviceTest, FastDumpIsOneRawReadOfTheLogArea)
{
    family->setExercises({exercise(1, 8, 3), exercise(2, 9, 5)});
    Tree logs;
    device->loadExerciseLogsDumpFast(logs);
    ASSERT_EQ(logStarts(logs), (std::vector<std::string>{startTime(1, 8), startTime(2, 9)}));
    EXPECT_EQ(sampleCount(logs.back().second), 5u);

    const auto reads = requestsOf(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPMemRawRead);
    ASSERT_FALSE(reads.empty());
    uint32_t next = DravikDevice::kDumpLogAreaStart;
    for (const DizPacket& read : reads) {
        ASSERT_EQ(u32At(read, 0), next) << "one read, piece after piece";
        next += u32At(read, 4);
    }
    EXPECT_EQ(next, DravikDevice::kDumpLogAreaStart + DravikDevice::kDumpLogAreaLength);
    EXPECT_TRUE(requestsOf(DIZ_MSG_ID_EXT_FLASH).empty());
    EXPECT_TRUE(device->isExtMemoryStale()) << "no image kept";

    // A failing raw read.
    DizSimulator::Fault fault;
    fault.id = DIZ_MSG_ID_APP_CUSTOM;
    fault.subId = Task::DIZ::kSubIdPMemRawRead;
    fault.errorFlags = DIZ_ERROR_FLAG_FAILED;
    sim->addFault(fault);
    Tree none;
    try {
        device->loadExerciseLogsDumpFast(none);
        ADD_FAILURE() << "no exception";
    } catch (const Tarvo::DeviceException& e) {
        EXPECT_EQ(std::string(e.what()), "failed to read log data");
    }
    EXPECT_TRUE(none.empty());
}

TEST_F(DravikDeviceTest, IteratorReadsEveryRecordInTwoPasses)
{
    family->setExercises({exercise(1, 8, 3), exercise(2, 9, 5)});
    family->setDataPartSize(64);
    LogCapture log;
    Tree logs;
    device->loadExerciseLogsIterator(logs);
    ASSERT_EQ(logStarts(logs), (std::vector<std::string>{startTime(1, 8), startTime(2, 9)}));
    EXPECT_EQ(sampleCount(logs.front().second), 3u);
    EXPECT_EQ(sampleCount(logs.back().second), 5u);
    EXPECT_TRUE(LogCapture::contains("CorvaneDevice: number of exercise logs: 2"));
    EXPECT_TRUE(LogCapture::contains("CorvaneDevice: number of total samples is 8"));
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPMemSliceBegin).size(), 2u);
    EXPECT_GT(device->getProgress(), 0.5f);

    // And the same logs as the dump of the same ring.
    const Bytes area = logArea(kFileLength);
    ASSERT_EQ(device->setExtFlash(area.data(), uint32_t(area.size())), DEVICE_RESULT_OK);
    Tree dumped;
    device->loadExerciseLogsDump(dumped);
    EXPECT_EQ(dumped, logs);
}

// ---- walks that break off ---------------------------------------------------------------------

// The device's clock jumps a minute ahead once the simulator has received a
// request of (id, subId): the task waiting for its answer times out at once,
// every other wait runs on real time.
static void jumpOnceReceived(TestDravikDevice& device, const DizSimulator& sim, int subId)
{
    device.setClock([&sim, subId] {
        const uint64_t now = EndDevice::steadyMilliseconds();
        for (const DizPacket& p : sim.requests())
            if (p.header.id == DIZ_MSG_ID_APP_CUSTOM && p.header.subId == subId)
                return now + 60000;
        return now;
    });
}

// The device acted on the command, but its answer never came: sent again,
// the command would move the device's cursor a second time.
TEST_F(DravikDeviceTest, ALostAnswerToNextLogRestartsTheWalk)
{
    family->setExercises({exercise(1, 8), exercise(2, 9), exercise(3, 10)});
    knowExercise(exercise(1, 8));
    knowExercise(exercise(3, 10));
    DizSimulator::Fault lost;
    lost.id = DIZ_MSG_ID_APP_CUSTOM;
    lost.subId = Task::DIZ::kSubIdPMemSliceNext;
    lost.silent = true;
    lost.count = 1;
    sim->addFault(lost);
    jumpOnceReceived(*device, *sim, Task::DIZ::kSubIdPMemSliceNext);
    LogCapture log;
    EXPECT_TRUE(device->hasNewLogs()) << "the log of day 2 is new";
    EXPECT_TRUE(LogCapture::contains("DIZ::PMemSliceNext: no answer; the command moves the device's cursor"));
    EXPECT_TRUE(LogCapture::contains("DravikDevice::hasNewLogs: the walk starts over from the first log"));
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPMemSliceBegin).size(), 2u);
}

TEST_F(DravikDeviceTest, ALostAnswerToNextRecordFailsTheSliceBySliceReading)
{
    family->setExercises({exercise(1, 8, 3), exercise(2, 9, 5)});
    family->setLostRecordAnswers(1);
    jumpOnceReceived(*device, *sim, Task::DIZ::kSubIdPMemDataNext);
    LogCapture log;
    Tree logs;
    EXPECT_THROW(device->loadExerciseLogsIterator(logs), Tarvo::DeviceException);
    EXPECT_TRUE(logs.empty());
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPMemDataNext).size(), 1u);
    EXPECT_TRUE(LogCapture::contains("an answer to a cursor command was lost"));
}

// A device that never reports the end of its ring is cut off a few logs past
// the number it reports, and a log that hands out more records than the
// device reports for it is cut off there: no walk runs on through the ring's
// capacity.
TEST_F(DravikDeviceTest, AWalkIsBoundedByTheCountsTheDeviceReports)
{
    family->setExercises({exercise(1, 8)});
    family->setEndlessRing(3000);
    knowExercise(exercise(1, 8));
    LogCapture log;
    EXPECT_THROW(device->hasNewLogs(), Tarvo::DeviceException);
    EXPECT_LE(requestsOf(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPMemSliceNext).size(), 3u);
    EXPECT_LE(requestsOf(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPMemDataNext).size(), 3u * 2u);
    EXPECT_TRUE(LogCapture::contains("DravikDevice::hasNewLogs: the device walked past the 1 logs it reports"));

    sim->clearRecording();
    Tree logs;
    EXPECT_THROW(device->loadExerciseLogsIterator(logs), Tarvo::DeviceException);
    EXPECT_TRUE(logs.empty());
    EXPECT_LE(requestsOf(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPMemSliceNext).size(), 3u);
    EXPECT_TRUE(LogCapture::contains("DravikDevice::loadExerciseLogsIterator: the device walked past the 1 logs"));

    // Records: the log's periodic records come before its header; the
    // device says it holds one.
    family->setEndlessRing(0);
    std::vector<Bytes> records = exercise(1, 8);
    for (int i = 0; i < 50; ++i) {
        Bytes periodic(8, 0);
        periodic[0] = 2;
        records.insert(records.begin(), periodic);
    }
    family->setExercises({records});
    sim->clearRecording();
    DizSimulator::Reply one;
    one.data = {0, 0, 1, 0};
    sim->queueReply(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPMemDataCount, one);
    EXPECT_THROW(device->hasNewLogs(), Tarvo::DeviceException);
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPMemDataNext).size(), 2u);
    EXPECT_TRUE(LogCapture::contains("DravikDevice::hasNewLogs: log 1 holds more than the 1 records"));
}

// A refused answer anywhere in the walk is no "no new log": the load that
// asked fails.
TEST_F(DravikDeviceTest, ARefusedAnswerInTheWalkFailsIt)
{
    family->setExercises({exercise(1, 8), exercise(2, 9)});
    DizSimulator::Reply refused;
    refused.data = {0, 0x01, 0, 0};
    struct Row {
        uint8_t subId;
        int skip; // answers of that command that go through first
        const char* message;
    };
    const Row rows[] = {
        {Task::DIZ::kSubIdPMemDataBegin, 0, "the device refused to open the records of log 1 of 2"},
        {Task::DIZ::kSubIdPMemDataBegin, 1, "the device refused to open the records of log 2 of 2"},
        {Task::DIZ::kSubIdPMemSliceBegin, 0, "the device refused to open the first of its 2 logs"},
        {Task::DIZ::kSubIdPMemSliceNext, 0, "the device ended its walk after 1 of the 2 logs it reports"},
        {Task::DIZ::kSubIdPMemDataCount, 0, "the device did not say how many records log 1 of 2 holds"},
        {Task::DIZ::kSubIdPMemSliceCount, 0, "the device did not say how many logs it holds"},
        {Task::DIZ::kSubIdPMemDataNext, 0, "log 1 ended after 0 of the 5 records the device reports for it"},
    };
    knowExercise(exercise(1, 8));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        // A count the device refuses fails its task: there is no count.
        const bool count = row.subId == Task::DIZ::kSubIdPMemSliceCount ||
                           row.subId == Task::DIZ::kSubIdPMemDataCount;
        DizSimulator::Reply answer = refused;
        if (count) {
            answer.data.clear();
            answer.errorFlags = DIZ_ERROR_FLAG_FAILED;
        }
        if (row.subId == Task::DIZ::kSubIdPMemDataNext)
            answer.data = {0, 0x01, 0, 0, 0, 0, 0, 0};
        // The second log's begin: the first log's answer goes through. A
        // queued answer opens no records in the simulator, so that first log
        // holds none.
        if (row.skip == 1) {
            family->setExercises({{}, exercise(2, 9)});
            DizSimulator::Reply ok;
            ok.data = {0, 0, 0, 0};
            sim->queueReply(DIZ_MSG_ID_APP_CUSTOM, row.subId, ok);
        }
        sim->queueReply(DIZ_MSG_ID_APP_CUSTOM, row.subId, answer);
        LogCapture log;
        EXPECT_THROW(device->hasNewLogs(), Tarvo::DeviceException);
        EXPECT_TRUE(LogCapture::contains(std::string("DravikDevice::hasNewLogs: ") + row.message));
        family->setExercises({exercise(1, 8), exercise(2, 9)});
    }
    // Without a refusal the same device answers.
    EXPECT_TRUE(device->hasNewLogs());

    // A log whose records stop short is no whole log for the reading either.
    DizSimulator::Reply stop;
    stop.data = {0, 0x01, 0, 0, 0, 0, 0, 0};
    sim->queueReply(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPMemDataNext, stop);
    LogCapture log;
    Tree logs;
    EXPECT_THROW(device->loadExerciseLogsIterator(logs), Tarvo::DeviceException);
    EXPECT_TRUE(logs.empty());
    EXPECT_TRUE(LogCapture::contains("DravikDevice::loadExerciseLogsIterator: log 1 ended after 0 of the 5 records"));
}

// A slice count of 0xFFFF (what erased flash reads) over a ring that never
// reports its end: the walk ends once the logs it walked would no longer fit
// in the log memory, each at least its header and the records the device
// reports for it.
TEST_F(DravikDeviceTest, AWalkIsBoundedByWhatTheLogMemoryHolds)
{
    family->setExercises({exercise(1, 8, 5000)});
    family->setEndlessRing(100000);
    knowExercise(exercise(1, 8, 5000));
    DizSimulator::Reply erased;
    erased.data = {0, 0, 0xff, 0xff};
    // 5,002 records take at least 15,020 bytes with the slice's header: 183
    // such logs fit in the 2,749,982 bytes of the ring, the 184th does not.
    const std::string past = "the 184 logs walked take more than the 2749982 bytes the log memory holds";
    LogCapture log;
    sim->queueReply(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPMemSliceCount, erased);
    EXPECT_THROW(device->hasNewLogs(), Tarvo::DeviceException);
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPMemSliceNext).size(), 183u);
    EXPECT_TRUE(LogCapture::contains("DravikDevice::hasNewLogs: " + past));

    sim->clearRecording();
    sim->queueReply(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPMemSliceCount, erased);
    Tree logs;
    EXPECT_THROW(device->loadExerciseLogsIterator(logs), Tarvo::DeviceException);
    EXPECT_TRUE(logs.empty());
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPMemSliceNext).size(), 183u);
    EXPECT_TRUE(LogCapture::contains("DravikDevice::loadExerciseLogsIterator: " + past));
}

// ---- ages, hooks, marks, status ------------------------------------------------------------

TEST_F(DravikDeviceTest, AgeRecordsTakeAtMostNineBytes)
{
    struct Row {
        Bytes answer;
        Bytes expected;
    };
    const Row rows[] = {
        {{1, 0xDF, 0x07, 3, 14, 9, 9, 9, 9}, {1, 0xDF, 0x07, 3, 14, 9, 9, 9, 9}},
        {{1, 0xDF, 0x07, 3, 14, 9, 9, 9, 9, 7, 7, 7}, {1, 0xDF, 0x07, 3, 14, 9, 9, 9, 9}},
        {{1, 0xDF, 0x07, 3, 14, 5}, {1, 0xDF, 0x07, 3, 14, 5, 0, 0, 0}},
        {{1, 0xDF, 0x07, 3}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        family->setSgeeAge(row.answer);
        uint8_t age[9];
        std::fill(age, age + 9, 0xEE);
        ASSERT_EQ(device->getSgeeAge(age), DEVICE_RESULT_OK);
        EXPECT_EQ(Bytes(age, age + 9), row.expected);
    }
}

TEST_F(DravikDeviceTest, GlonassAgeNeedsItsOption)
{
    family->setGlonassAge({1, 0xE0, 0x07, 1, 2, 0, 0, 0, 0});
    uint8_t age[9] = {};
    EXPECT_EQ(device->getGlonassAge(age), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(requestsOf(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdGlonassAge).empty());

    Tree options = testEntryOptions();
    options.put("glonass.download", "true");
    device->setOptions(options);
    ASSERT_EQ(device->getGlonassAge(age), DEVICE_RESULT_OK);
    EXPECT_EQ(age[1], 0xE0);
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdGlonassAge).size(), 1u);
}

TEST_F(DravikDeviceTest, BaseSatelliteHooksWriteNothing)
{
    const Bytes file = {4, 0, 0, 0, 1, 2, 3, 4};
    sim->clearRecording();
    EXPECT_EQ(device->updateSgee(file.data(), uint32_t(file.size())), DEVICE_RESULT_OK);
    EXPECT_EQ(device->updateGlonass(file.data(), uint32_t(file.size())), DEVICE_RESULT_OK);
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(DravikDeviceTest, MarkLogsSyncedReportsOkEvenWhenTheDeviceIsSilent)
{
    EXPECT_EQ(device->markLogsSynced(), DEVICE_RESULT_OK);
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdMarkLogsSynced).size(), 1u);

    DizSimulator::Fault silent;
    silent.id = DIZ_MSG_ID_APP_CUSTOM;
    silent.subId = Task::DIZ::kSubIdMarkLogsSynced;
    silent.silent = true;
    sim->addFault(silent);
    speedUp(*device);
    sim->clearRecording();
    LogCapture log;
    EXPECT_EQ(device->markLogsSynced(), DEVICE_RESULT_OK);
    // Every try of the DIZ task timed out.
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdMarkLogsSynced).size(), 4u);
    EXPECT_TRUE(LogCapture::contains("DravikDevice::markLogsSynced TASK_RESULT_ERROR_TIMEOUT"));
}

TEST_F(DravikDeviceTest, AppStatusRunsWhenByteFourIsZero)
{
    struct Row {
        uint32_t first, second;
        bool running;
    };
    const Row rows[] = {{0, 0, true}, {7, 0x100, true}, {9, 1, false}, {0xDEADBEEF, 0xFF, false}};
    for (const Row& row : rows) {
        script->setAppStatus(row.first, row.second);
        bool running = !row.running;
        uint32_t value = 0;
        ASSERT_EQ(device->appStatus(running, value), DEVICE_RESULT_OK);
        EXPECT_EQ(running, row.running);
        EXPECT_EQ(value, row.first);
    }
    const auto requests = requestsOf(DIZ_MSG_ID_APP_CUSTOM, 38);
    EXPECT_EQ(requests.size(), 4u);
}

TEST_F(DravikDeviceTest, AltiGraphMemberHonoursTheOption)
{
    EXPECT_FALSE(device->supportAltiGraphRoutePoints()) << "Tessal has no altitude graph";
    Tree options = testEntryOptions();
    options.put("supportAltiGraphRoutePoints", "");
    device->setOptions(options);
    EXPECT_TRUE(device->supportAltiGraphRoutePoints());
}

// ---- raw write and finalize -------------------------------------------------------------------

TEST_F(DravikDeviceTest, RuleStoreIsWrittenThenFinalizedAtItsLocation)
{
    Tree rules;
    Tree rule;
    for (int v : {1, 2, 3})
        rule.add("binarydata.b", v);
    rules.add_child("Rule", rule);
    LogCapture log;
    Vuduzudad::Corvane::CorvaneRulesConverter converter(device.get());
    ASSERT_TRUE(converter.saveRuleTreeToDevice(rules));

    const auto writes = family->rawWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address, 600000u);
    EXPECT_EQ(writes[0].length, 7u + 4u + 3u + 1u);
    const Bytes stored = family->pmem();
    const Bytes expected = {1, 0, 3, 11, 0, 0, 0, 15, 0, 0, 0, 1, 2, 3, 3 ^ 1 ^ 2 ^ 3};
    EXPECT_EQ(Bytes(stored.begin() + 600000, stored.begin() + 600000 + 15), expected);
    const auto finalizes = family->finalizeRequests();
    ASSERT_EQ(finalizes.size(), 1u);
    EXPECT_EQ(finalizes[0], (Bytes{0xC0, 0x27, 0x09, 0x00, 0, 0, 0, 0}));
    EXPECT_TRUE(LogCapture::contains("DizTaskWritePmemRaw: setting timeout 30000"));
    const auto requests = requestsOf(DIZ_MSG_ID_APP_CUSTOM);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header.subId, Task::DIZ::kSubIdPMemRawWrite);
    EXPECT_EQ(requests[1].header.subId, Task::DIZ::kSubIdPMemRawFinalize);
}

TEST_F(DravikDeviceTest, FailedRawWriteSkipsTheFinalize)
{
    DizSimulator::Fault fault;
    fault.id = DIZ_MSG_ID_APP_CUSTOM;
    fault.subId = Task::DIZ::kSubIdPMemRawWrite;
    fault.errorFlags = DIZ_ERROR_FLAG_FAILED;
    sim->addFault(fault);
    LogCapture log;
    Vuduzudad::Corvane::CorvaneRulesConverter converter(device.get());
    EXPECT_FALSE(converter.saveRuleTreeToDevice(Tree()));
    EXPECT_TRUE(LogCapture::contains("saveRules: Error in write: TASK_RESULT_ERROR"));
    EXPECT_TRUE(family->finalizeRequests().empty());
    EXPECT_TRUE(requestsOf(DIZ_MSG_ID_APP_CUSTOM, Task::DIZ::kSubIdPMemRawFinalize).empty());

    sim->clearFaults();
    fault.subId = Task::DIZ::kSubIdPMemRawFinalize;
    sim->addFault(fault);
    EXPECT_FALSE(converter.saveRuleTreeToDevice(Tree()));
    EXPECT_TRUE(LogCapture::contains("saveRules:Error: TASK_RESULT_ERROR"));
}

TEST_F(DravikDeviceTest, StoringAnImageFinalizesOnlyAfterTheWrite)
{
    const Bytes image(100, 0x11);
    ASSERT_EQ(device->storePmemImage(4096, image.data(), uint32_t(image.size())), DEVICE_RESULT_OK);
    ASSERT_EQ(family->finalizeRequests().size(), 1u);
    EXPECT_EQ(family->finalizeRequests()[0], (Bytes{0x00, 0x10, 0, 0, 0, 0, 0, 0}));

    DizSimulator::Fault fault;
    fault.id = DIZ_MSG_ID_APP_CUSTOM;
    fault.subId = Task::DIZ::kSubIdPMemRawWrite;
    fault.errorFlags = DIZ_ERROR_FLAG_NOT_SUPPORTED;
    sim->addFault(fault);
    EXPECT_EQ(device->storePmemImage(4096, image.data(), uint32_t(image.size())), DEVICE_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(family->finalizeRequests().size(), 1u) << "no finalize after a failed write";

    sim->clearFaults();
    fault.subId = Task::DIZ::kSubIdPMemRawFinalize;
    fault.errorFlags = DIZ_ERROR_FLAG_FAILED;
    sim->addFault(fault);
    EXPECT_EQ(device->storePmemImage(4096, image.data(), uint32_t(image.size())), DEVICE_RESULT_ERROR);
}

TEST_F(DravikDeviceTest, RawWriteWaitsItsOwnTimeoutPerPiece)
{
    const Bytes bytes(3000, 0x42);
    LogCapture log;
    Task::DIZ::DizTaskWritePmemRaw write(4096, bytes.data(), uint32_t(bytes.size()), device.get());
    write.setTimeout(1234);
    ASSERT_EQ(write.runTask(), Task::TASK_RESULT_OK);
    EXPECT_EQ(write.getTimeout(), 1234u);
    EXPECT_EQ(LogCapture::count("DizTaskWritePmemRaw: setting timeout 1234"), 3u) << "one per piece";
    const auto writes = family->rawWrites();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].address, 4096u);
    EXPECT_EQ(writes[1].address, 4096u + writes[0].length);
    const Bytes stored = family->pmem();
    EXPECT_EQ(Bytes(stored.begin() + 4096, stored.begin() + 4096 + 3000), bytes);
}

} // namespace
} // namespace tests_Wrist_test_dravik_device
