// The sync engine with a real third-generation wrist computer: the DIZ
// simulator's Mirel model with its log book, named by a test mapping
// document on the local TCP link, found by the real device manager and
// MirelDevice class; the real log library on a temporary data directory and
// the stand-in web service behind the real facade. Pending marks are written
// when the device becomes current; a sync stores, uploads and marks the new
// moves; a mark that fails is written at the next connection.

#include "DeviceSyncSupport.h"
#include "MirelSyncSupport.h"

#include "Tarvo/Device/DeviceManager.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"
#include "support/TreeChildren.h"

#include <boost/property_tree/xml_parser.hpp>

namespace tests_Sync_test_mirel_moves_end_to_end {
using namespace DeviceSyncTest;
using MirelSyncTest::SimulatedMirel;

namespace {

constexpr const char* kFirst = "2016-03-01T08:00:00";

class MirelMovesEndToEnd : public SyncRig {
public:
    void SetUp() override
    {
        SyncRig::SetUp();
        store.registerDevice(kEmail, userDevice());
        DeviceManager& manager = DeviceManager::appInstance();
        manager.reset();
        manager.setCycleInterval(std::chrono::milliseconds(10));
        wrist = std::make_unique<SimulatedMirel>(kSerial);
        SyncTest::writeFile(config / "Devices.xml", MirelSyncTest::mappingDocument(wrist->sim->port()));
    }

    void TearDown() override
    {
        engine.reset();
        DeviceManager::appInstance().reset();
        DeviceManager::appInstance().setCycleInterval(DeviceManager::kCycleInterval);
        wrist.reset();
        SyncRig::TearDown();
    }

    // An uploaded move of the device whose flag is still to be written.
    static void storePending(const std::string& time)
    {
        ptree info;
        info.put("LogTime", time);
        info.put("PVSyncTime", "2016-03-09T12:00:00");
        info.put("MarkedToDevice", "false");
        Tarvo::LogLibrary::appInstance().addDeviceLog(identityOf(kSerial, "Mirel"), info);
    }

    // The log of `time` as "library.xml" on disk holds it.
    ptree savedLog(const std::string& time) const
    {
        ptree index;
        boost::property_tree::read_xml((data / "library.xml").string(), index);
        for (const auto& device : index.get_child("Devices"))
            if (device.second.get<std::string>("Serial", "") == kSerial)
                for (const auto& log : TestSupport::childrenOf(device.second, "Logs"))
                    if (log.second.get<std::string>("LogTime", "") == time)
                        return log.second;
        return ptree();
    }

    std::size_t rawReads() const
    {
        std::size_t n = 0;
        for (const DizPacket& p : wrist->sim->requests())
            n += p.header.id == DIZ_MSG_ID_APP_CUSTOM && p.header.subId == 23;
        return n;
    }

    std::unique_ptr<SimulatedMirel> wrist;
};

TEST_F(MirelMovesEndToEnd, AMirelDeviceGetsItsUploadMarksWhenItBecomesCurrent)
{
    const auto times = wrist->book->addExercises(2, kFirst);
    const std::string forgotten = "2015-01-01T10:00:00";
    ASSERT_NO_FATAL_FAILURE(start([&]() {
        storePending(times[1]);
        storePending(forgotten);
    }));
    ASSERT_TRUE(client.log.waitFor("deviceConnected"));

    // Written before the client heard of the device.
    const auto marks = wrist->book->marks();
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].time, times[1]);
    EXPECT_TRUE(marks[0].synced);
    EXPECT_EQ(wrist->book->entry(times[1])->synced, std::optional<bool>(true));
    EXPECT_EQ(wrist->book->entry(times[0])->synced, std::optional<bool>(false));
    for (const std::string& time : {times[1], forgotten}) {
        EXPECT_EQ(entryOf(kSerial, time).count("MarkedToDevice"), 0u) << time;
        EXPECT_EQ(savedLog(time).count("MarkedToDevice"), 0u) << time;
    }
}

TEST_F(MirelMovesEndToEnd, ASyncStoresUploadsAndMarksTheNewMoves)
{
    const auto times = wrist->book->addExercises(3, kFirst, 20, 2);
    ASSERT_GE(wrist->book->entries()[1].start2, 0) << "one move in two areas";
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(client.log.waitFor("deviceConnected"));

    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_EQ(posts("/moves/"), 3u);
    EXPECT_EQ(wrist->book->marks().size(), 3u);
    for (const std::string& time : times) {
        SCOPED_TRACE(time);
        EXPECT_EQ(wrist->book->entry(time)->synced, std::optional<bool>(true));
        const ptree saved = savedLog(time);
        EXPECT_FALSE(saved.get<std::string>("PVSyncTime", "").empty());
        // The device's mark is made; its removal from the index on disk
        // waits for the next save.
        EXPECT_EQ(entryOf(kSerial, time).count("MarkedToDevice"), 0u);
        EXPECT_EQ(saved.get<std::string>("MarkedToDevice", ""), "false");
        const std::string zml = saved.get<std::string>("ZmlFilename", "");
        ASSERT_FALSE(zml.empty());
        ptree document;
        boost::property_tree::read_xml((data / zml).string(), document);
        EXPECT_EQ(document.get<std::string>("zml.DeviceLog.Header.DateTime", ""), time);
    }

    // Nothing new: the next sync reads no log memory and uploads nothing.
    wrist->sim->clearRecording();
    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_EQ(rawReads(), 0u);
    EXPECT_EQ(posts("/moves/"), 3u);
    // Its download's save took the marks along.
    for (const std::string& time : times)
        EXPECT_EQ(savedLog(time).count("MarkedToDevice"), 0u) << time;
    EXPECT_EQ(wrist->book->marks().size(), 3u);
}

// One move the device cannot give: the others are stored, uploaded and
// marked, the load reports how many it left out, and the one left out is
// read at the next sync.
TEST_F(MirelMovesEndToEnd, AMoveTheDeviceCannotGiveHoldsBackNoOtherUpload)
{
    const auto times = wrist->book->addExercises(3, kFirst);
    wrist->book->setUnreadable(times[1]);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(client.log.waitFor("deviceConnected"));

    SyncTest::LogRecorder log;
    client.log.clear();
    EXPECT_EQ(engine->syncDevice(), 2);
    const std::vector<std::string> steps = client.steps();
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0], "0|2|1");
    EXPECT_EQ(steps[1], "1|0|0");
    // The move left out is not sent: the moves step fails with the two that were.
    EXPECT_EQ(steps[2], "2|2|2");
    EXPECT_EQ(steps[3].substr(steps[3].rfind('|')), "|2");
    EXPECT_TRUE(SyncTest::LogRecorder::contains(
        "SyncServiceImplementation: 1 log could not be read; it is tried again at the next sync"));
    EXPECT_EQ(posts("/moves/"), 2u);
    EXPECT_EQ(wrist->book->entry(times[0])->synced, std::optional<bool>(true));
    EXPECT_EQ(wrist->book->entry(times[1])->synced, std::optional<bool>(false));
    EXPECT_EQ(wrist->book->entry(times[2])->synced, std::optional<bool>(true));
    EXPECT_TRUE(savedLog(times[1]).empty());
    // The moves of the device are not all sent: their sync failed.
    std::string failed;
    std::string succeeded;
    Tarvo::LogLibrary::appInstance().getLastSyncStatus(kSerial, Tarvo::LogLibrary::SYNC_GROUP_MOVE, false, failed);
    Tarvo::LogLibrary::appInstance().getLastSyncStatus(kSerial, Tarvo::LogLibrary::SYNC_GROUP_MOVE, true, succeeded);
    EXPECT_FALSE(failed.empty());
    EXPECT_GE(failed, succeeded);

    wrist->book->setUnreadable("");
    client.log.clear();
    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_EQ(client.steps()[0], "0|0|0");
    EXPECT_EQ(client.steps()[2], "2|0|1");
    EXPECT_EQ(posts("/moves/"), 3u);
    EXPECT_EQ(wrist->book->entry(times[1])->synced, std::optional<bool>(true));
}

TEST_F(MirelMovesEndToEnd, AMarkThatFailedIsWrittenAtTheNextConnection)
{
    const auto times = wrist->book->addExercises(1, kFirst);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(client.log.waitFor("deviceConnected"));

    TestSupport::DizSimulator::Fault refused;
    refused.id = 18;
    refused.subId = 1;
    refused.errorFlags = DIZ_ERROR_FLAG_FAILED;
    wrist->sim->addFault(refused);
    EXPECT_EQ(engine->syncDevice(), 0);
    EXPECT_EQ(posts("/moves/"), 1u);
    EXPECT_EQ(savedLog(times[0]).get<std::string>("MarkedToDevice", ""), "false");

    // Unplugged and found again, as discovery reports it.
    wrist->sim->clearFaults();
    const std::size_t marksBefore = wrist->book->marks().size();
    auto device = engine->getCurrentDevice();
    ASSERT_TRUE(device);
    engine->deviceLost(device);
    ASSERT_TRUE(client.log.waitFor("deviceDisconnected"));
    engine->deviceFound(device);
    ASSERT_TRUE(client.log.waitFor("deviceConnected", 2));
    EXPECT_EQ(wrist->book->marks().size(), marksBefore + 1);
    EXPECT_EQ(savedLog(times[0]).count("MarkedToDevice"), 0u);
    EXPECT_EQ(posts("/moves/"), 1u);
}

} // namespace
} // namespace tests_Sync_test_mirel_moves_end_to_end
