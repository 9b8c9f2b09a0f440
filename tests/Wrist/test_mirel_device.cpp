// The third-generation wrist computer against the DIZ simulator's Mirel
// model: identity and memory sizes, the real serial and the request
// listener at start, the clock, and the settings load and save with their
// progress.

#include "MirelRig.h"

#include "Tarvo/Device/DeviceFactory.h"
#include "Tarvo/Device/DeviceInfoCache.h"
#include "Tarvo/Device/Dravik/WristRegistration.h"
#include "Tarvo/Vuduzudad/Registration.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace tests_Wrist_test_mirel_device {
using namespace MirelTest;
using TestSupport::MirelFamilyScript;

namespace {

// Tests drive a MirelDevice built by the MirelRig fixture against a simulator: each test shapes
// the simulated device's identity, stored trees or failures first, then creates the device with
// makeDevice and checks both its results and the packets the simulator recorded. The helper trees
// below supply settings, a one-entry log book and waypoint records. Save tests usually load first,
// because what the device gave at the last read decides what a save sends. kPath is the message id
// used here for device requests, descriptor reads and the clock's markup write.
constexpr uint8_t kPath = 18;

// Name "Ridge" and Volume "7"; the save tests rely on Volume 7 being what the simulator holds, so
// a tree set back to 7 matches the device again.
Tree settingsTree()
{
    Tree tree;
    tree.put("zml.DeviceSettings.Name", "Ridge");
    tree.put("zml.DeviceSettings.Volume", "7");
    return tree;
}

// A log book with one entry that is not yet synced, so a load has one entry's Time to copy into
// its tree.
Tree logBookTree()
{
    Tree tree;
    tree.put("zml.DeviceLogBook.Summary.Count", "1");
    tree.put("zml.DeviceLogBook.Summary.UnsyncedPvLogCount", "1");
    Tree entry;
    entry.put("Time", "2026-01-02T03:04:05");
    entry.put("IsPvSynced", "false");
    tree.add_child("zml.DeviceLogBook.Summary.Entries.Entry", entry);
    return tree;
}

// One waypoint record with fixed location, altitude and type values; only the name, the timestamp
// and the flags differ between calls, and two points with different timestamps count as separate
// records.
Tree poi(const std::string& name, const std::string& timestamp, const std::string& flags = "0")
{
    Tree p;
    p.put("Name", name);
    p.put("Timestamp", timestamp);
    p.put("Location.Latitude", "0.5");
    p.put("Location.Longitude", "0.25");
    p.put("Altitude", "120");
    p.put("Type", "16");
    p.put("SubType", "0");
    p.put("TypeIndex", "0");
    p.put("Flags", flags);
    return p;
}

// Gives each test the rig's members used below (identity, script, sim, mirel, device, makeDevice,
// requestsOf, failWith, stagedFile) under this suite's name.
class MirelDeviceTest : public MirelRig {};

} // namespace

// ---- Identity, memory, start ---------------------------------------------------------

TEST_F(MirelDeviceTest, HardwareMajorChoosesTheFlashAndTheLogArea)
{
    // One case per hardware major number: the flash size it should choose and the log area that is
    // left.
    struct Row {
        uint8_t major;
        uint32_t flash;
        uint32_t logArea;
    };
    // The log area is the flash less the 0x40000 offset: 4194304 - 262144 = 3932160 for majors 64
    // and 65, and 8388608 - 262144 = 8126464 for 66 and 70.
    for (const Row row : {Row{64, 4194304u, 3932160u}, Row{65, 4194304u, 3932160u},
                          Row{66, 8388608u, 8126464u}, Row{70, 8388608u, 8126464u}}) {
        SCOPED_TRACE(int(row.major));
        // Only the first hardware byte changes; the identity has to be handed to the script again
        // before makeDevice so the new device reads it.
        identity.hardware[0] = row.major;
        script->setIdentity(identity);
        MirelDevice& d = makeDevice();
        EXPECT_EQ(d.getExtFlashSize(), row.flash);
        EXPECT_EQ(d.getLogAreaSize(), row.logArea);
        EXPECT_EQ(d.getLogAreaOffset(), 0x40000u);
    }
    // These sizes do not depend on the hardware byte, so the rig's own device is used for them.
    EXPECT_EQ(device->getRamSize(), 65536u);
    EXPECT_EQ(device->getFlashSize(), 524288u);
    EXPECT_EQ(device->getClassName(), "MirelDevice");
    EXPECT_EQ(device->getDeviceFamily(), "Dravik");
    EXPECT_TRUE(device->binZmlChunkMustFitIntoOneDizPacket());

    // A device whose identity is unknown counts as the smaller one.
    MirelDevice unknown;
    // A default-constructed device has no identity at all and still reports the 4 MiB flash.
    EXPECT_EQ(unknown.getExtFlashSize(), 4194304u);
}

TEST_F(MirelDeviceTest, StartReadsTheRealSerialWithoutOneLeadingHash)
{
    struct Row {
        const char* answered;
        const char* kept;
    };
    // Only one leading '#' is dropped, so "##A" keeps "#A". The last row's 16 characters become 15
    // after the hash and are kept to 14.
    for (const Row row : {Row{"#A123", "A123"}, Row{"##A", "#A"}, Row{"PLAIN99", "PLAIN99"},
                          Row{"#123456789ABCDEF", "123456789ABCDE"}}) {
        SCOPED_TRACE(row.answered);
        mirel->setRealSerial(row.answered);
        MirelDevice& d = makeDevice();
        d.start();
        EXPECT_EQ(d.getRealSerial(), row.kept);
        // The device info tree has to carry the same value under "realserial" as getRealSerial.
        EXPECT_EQ(d.getDeviceInfoTree().get<std::string>("realserial"), row.kept);
    }
    // The serial query sent at start is 17 bytes long, all zero except byte 8, which is 1; only
    // the last query is checked.
    const auto queries = requestsOf(DIZ_MSG_ID_APP_CUSTOM, 30);
    ASSERT_FALSE(queries.empty());
    ASSERT_EQ(queries.back().header.dataSize, 17u);
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(queries.back().data[i], i == 8 ? 1 : 0) << i;
}

TEST_F(MirelDeviceTest, AShortOrFailedSerialAnswerGivesNoSerial)
{
    LogCapture log;
    // A 23-byte answer with a character at index 9 still counts as too short, so nothing from it
    // is taken as the serial.
    Bytes shortAnswer(23, 0);
    shortAnswer[9] = 'X';
    mirel->setRealSerialAnswer(shortAnswer);
    MirelDevice& d = makeDevice();
    d.start();
    EXPECT_EQ(d.getRealSerial(), "");
    EXPECT_TRUE(LogCapture::contains("too short"));

    // From here on the serial query fails outright, which gives a second log line and an empty
    // serial again.
    failWith(DIZ_MSG_ID_APP_CUSTOM, 30, DIZ_ERROR_FLAG_FAILED);
    MirelDevice& failed = makeDevice();
    failed.start();
    EXPECT_EQ(failed.getRealSerial(), "");
    EXPECT_TRUE(LogCapture::contains("MirelDevice: could not read dev serial"));
}

TEST_F(MirelDeviceTest, AfterStartEveryDeviceRequestIsAcknowledgedWithoutContent)
{
    // The device listens for requests only after start.
    MirelDevice& d = makeDevice();
    d.start();
    Tree request;
    request.put("zml.DeviceSettings.Name", "FromDevice");
    const Bytes message = MirelFamilyScript::encode(request);
    // The request is a 6-byte head, with bytes 4 and 5 set to 1, followed by the encoded markup.
    Bytes data(6 + message.size(), 0);
    data[4] = 1;
    data[5] = 1;
    std::copy(message.begin(), message.end(), data.begin() + 6);
    const std::size_t before = sim->received().size();
    uint16_t number = 0;
    // The packet number the simulator hands back lets the test match the acknowledgement to this
    // request.
    ASSERT_TRUE(sim->sendDeviceRequest(kPath, 1, data, DIZ_FLAG_DEVICE | DIZ_FLAG_REQUIRE_ACK, &number));
    ASSERT_TRUE(sim->waitForReceived(before + 1, std::chrono::seconds(5)));
    // The first packet received after the request must be the empty acknowledgement itself: same
    // id, subId and packet number, the ACK flag set and no data.
    const DizPacket answer = sim->received()[before];
    EXPECT_EQ(answer.header.id, kPath);
    EXPECT_EQ(answer.header.subId, 1);
    EXPECT_EQ(answer.header.packetNumber, number);
    EXPECT_NE(answer.header.flags & DIZ_FLAG_ACK, 0);
    EXPECT_EQ(answer.header.dataSize, 0u);
}

TEST_F(MirelDeviceTest, TheBootLoaderIsNeitherAskedNorListenedTo)
{
    // With the identity name "BSL" the device counts as the boot loader.
    identity.name = "BSL";
    script->setIdentity(identity);
    MirelDevice& d = makeDevice();
    // Recording is cleared after creation, so only what start itself sends is checked.
    sim->clearRecording();
    d.start();
    EXPECT_TRUE(requestsOf(DIZ_MSG_ID_APP_CUSTOM, 30).empty());
    // No descriptors were read to listen with.
    EXPECT_TRUE(requestsOf(kPath, 2).empty());
    const std::size_t before = sim->received().size();
    // No answer within 300 ms shows that nothing is listening for device requests.
    ASSERT_TRUE(sim->sendDeviceRequest(kPath, 1, Bytes(20, 0)));
    EXPECT_FALSE(sim->waitForReceived(before + 1, std::chrono::milliseconds(300)));
}

TEST_F(MirelDeviceTest, IsValidQueriesAnUnknownIdentity)
{
    MirelDevice& d = makeDevice();
    EXPECT_TRUE(d.isValid());
}

TEST_F(MirelDeviceTest, TheRegisteredClassIsCreatedUnderItsKey)
{
    // The hook is added before initialization, so that initialization registers the "Mirel" class
    // with the factory.
    Wrist::addRegistrationHook();
    Vuduzudad::vuduzudadInitialize();
    ASSERT_TRUE(DeviceFactory::appInstance().hasDeviceClass("Mirel"));
    DeviceInfoCache cache;
    std::unique_ptr<EndDevice> made = DeviceFactory::appInstance().create("Mirel", host, cache);
    ASSERT_TRUE(made);
    EXPECT_NE(dynamic_cast<MirelDevice*>(made.get()), nullptr);
    // The factory-made device takes its serial from the rig's identity.
    EXPECT_EQ(made->getSerialNumber(), identity.serial);
}

// ---- Clock ------------------------------------------------------------------------------

TEST_F(MirelDeviceTest, TheClockGoesThroughTheSettingsMarkup)
{
    MirelDevice& d = makeDevice();
    using boost::posix_time::time_from_string;
    // Local time is one hour ahead of UTC, so the written ISO time ends in "+0100".
    const auto local = time_from_string("2026-12-13 10:20:30");
    const auto utc = time_from_string("2026-12-13 09:20:30");
    ASSERT_EQ(d.setDateAndTime(local, utc), DEVICE_RESULT_OK);
    const auto write = mirel->markup().write(kPath, 1);
    ASSERT_TRUE(write.decoded);
    EXPECT_EQ(write.tree.get<std::string>("zml.DeviceSettings.Time.TimeISO8601"), "2026-12-13T10:20:30+0100");
    // When the markup write succeeds, no separate date and time command is sent.
    EXPECT_TRUE(requestsOf(DIZ_MSG_ID_SET).empty());
}

TEST_F(MirelDeviceTest, AClockTheMarkupRefusesIsSetWithTheDateAndTimeCommands)
{
    MirelDevice& d = makeDevice();
    // The markup write of the clock fails, so the device falls back to DIZ_MSG_ID_SET commands and
    // still reports success.
    failWith(kPath, 1, DIZ_ERROR_FLAG_FAILED);
    using boost::posix_time::time_from_string;
    EXPECT_EQ(d.setDateAndTime(time_from_string("2026-12-13 10:20:30"), time_from_string("2026-12-13 09:20:30")),
              DEVICE_RESULT_OK);
    EXPECT_FALSE(requestsOf(DIZ_MSG_ID_SET).empty());
}

// ---- Settings load -------------------------------------------------------------------------

TEST_F(MirelDeviceTest, TheSettingsLoadReadsEachPartInPhases)
{
    mirel->setSettings(settingsTree());
    mirel->setLogBook(logBookTree());
    mirel->setPois({poi("Hut", "2026-01-02T03:04:05")});
    // Two areas, given as name, address and size; both have to appear in the loaded tree.
    mirel->setAreas({{"Waypoints", 2000000, 16384}, {"Apps", 2100000, 4000}});
    MirelDevice& d = makeDevice();
    ProgressRecorder progress;
    d.setProgressCB(&ProgressRecorder::callback, &progress);

    Tree tree;
    ASSERT_EQ(d.loadSettings(tree), DEVICE_RESULT_OK);
    EXPECT_EQ(tree.get<std::string>("zml.DeviceSettings.Name"), "Ridge");
    EXPECT_EQ(tree.get<std::string>("zml.DeviceLogBook.Summary.Entries.Entry.Time"), "2026-01-02T03:04:05");
    EXPECT_EQ(tree.get_child("zml.WayPoints").count("WayPoint"), 1u);
    EXPECT_EQ(tree.get_child("zml.BinaryDataAreas").count("BinaryDataArea"), 2u);
    // The first area's checksum equals the digest of no bytes.
    EXPECT_EQ(tree.get<std::string>("zml.BinaryDataAreas.BinaryDataArea.Checksum"),
              MirelFamilyScript::sha256(Bytes()));

    // Each phase boundary reports its share: 25, 25, 20, 25 of 100.
    std::vector<float> values;
    {
        // Progress is reported through a callback while the test reads it here, so the values are
        // copied under the recorder's lock.
        std::lock_guard<std::mutex> guard(progress.lock);
        values = progress.values;
    }
    std::vector<float> boundaries;
    for (float v : values) {
        EXPECT_LE(v, 1.0f);
        // A boundary counts once even when the same value is reported several times in a row:
        // 0.25, 0.5, 0.7 and 0.95 are the running sums of the 25, 25, 20 and 25 shares.
        for (float b : {0.25f, 0.5f, 0.7f, 0.95f})
            if (std::fabs(v - b) < 1e-6f && (boundaries.empty() || boundaries.back() != b))
                boundaries.push_back(b);
    }
    EXPECT_EQ(boundaries, (std::vector<float>{0.25f, 0.5f, 0.7f, 0.95f}));
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    // After the load the handler is disarmed, so later calls report nothing.
    EXPECT_FALSE(d.progressHandler().armed());
}

TEST_F(MirelDeviceTest, ProgressHandlerFoldsPhasesIntoOneFraction)
{
    ProgressRecorder progress;
    MirelDevice::ProgressHandler handler;
    // A total of 400 split into phases of 300 and 100. Within a phase, a fraction f reports (done
    // + f * phase) / total.
    handler.arm(&ProgressRecorder::callback, &progress, 400);
    // Phase one: 0 gives 0.0 and 0.5 gives 150/400 = 0.375.
    handler.setNewPhase(300);
    handler.progress(nullptr, 0.0f);
    handler.progress(nullptr, 0.5f);
    // Starting the second phase reports the first as finished, 300/400 = 0.75; then 0.5 gives
    // 350/400 = 0.875 and 1.0 gives 1.0.
    handler.setNewPhase(100);
    handler.progress(nullptr, 0.5f);
    handler.progress(nullptr, 1.0f);
    handler.progress(nullptr, 3.0f); // never above 1
    EXPECT_EQ(progress.values, (std::vector<float>{0.0f, 0.375f, 0.75f, 0.875f, 1.0f, 1.0f}));

    // Nothing without a total or a callback.
    progress.values.clear();
    // A total of 0 reports nothing, and neither does a handler after clear.
    handler.arm(&ProgressRecorder::callback, &progress, 0);
    handler.progress(nullptr, 0.5f);
    handler.clear();
    handler.progress(nullptr, 0.5f);
    EXPECT_TRUE(progress.values.empty());
}

TEST_F(MirelDeviceTest, ALogBookQueryTheCachedDescriptorsLackIsEncodedAfterAReload)
{
    mirel->setLogBook(logBookTree());
    // The store holds older descriptors of this device: settings only.
    ASSERT_NO_FATAL_FAILURE(cacheDescriptors(TestSupport::DizMarkupScript::standardPathDescriptors()));
    MirelDevice& d = makeDevice();
    Tree tree;
    ASSERT_EQ(d.loadSettings(tree), DEVICE_RESULT_OK);
    // One read of the device's descriptors (its pieces follow the first).
    std::size_t reads = 0;
    // Only requests whose first four data bytes are zero count as a new read; the later pieces of
    // the same read start elsewhere and are not counted.
    for (const auto& p : requestsOf(kPath, 2))
        reads += p.header.dataSize >= 4 && p.data[0] == 0 && p.data[1] == 0 && p.data[2] == 0 && p.data[3] == 0;
    EXPECT_EQ(reads, 1u);
    EXPECT_EQ(tree.get<std::string>("zml.DeviceLogBook.Summary.Count"), "1");
}

TEST_F(MirelDeviceTest, UnreadablePoisLeaveAnEmptyListAndTheLoadGoesOn)
{
    LogCapture log;
    // This POI answer cannot be decoded. The load still returns OK, with an empty waypoint list
    // and the area list in place.
    mirel->setPoisMessage(Bytes{'Z', 'B', 'E', 'M', '0', '1', '0', '2', 77, 200, 1, 2}, 3);
    mirel->setAreas({{"Waypoints", 2000000, 16384}});
    MirelDevice& d = makeDevice();
    Tree tree;
    ASSERT_EQ(d.loadSettings(tree), DEVICE_RESULT_OK);
    EXPECT_TRUE(tree.get_child("zml.WayPoints").empty());
    EXPECT_TRUE(tree.get_child_optional("zml.BinaryDataAreas"));
    EXPECT_TRUE(LogCapture::contains("MirelDevice::loadZmlPOIs: Failed to decode"));

    // The save writes the rest, leaves the points, and says that it did.
    tree.put("zml.DeviceSettings.Name", "Hut keeper");
    tree.put("waypoints.waypoint.name", "Hut 3");
    tree.put("routes", "");
    sim->clearRecording();
    EXPECT_EQ(d.saveSettings(tree), DEVICE_RESULT_ERROR);
    EXPECT_FALSE(requestsOf(DIZ_MSG_ID_SETTINGS, 1).empty());
    // No POI was erased and none was written (subId 37), yet the settings were sent and an area
    // write (subId 22) still went out.
    EXPECT_EQ(mirel->eraseCount(), 0);
    EXPECT_TRUE(requestsOf(DIZ_MSG_ID_APP_CUSTOM, 37).empty());
    EXPECT_FALSE(requestsOf(DIZ_MSG_ID_APP_CUSTOM, 22).empty());
}

// An answer that decodes to no settings (a header alone, or only an id the
// descriptors do not know) is a failed read of the settings load (the
// device load goes on without them: see the moves tests).
TEST_F(MirelDeviceTest, ASettingsAnswerWithoutSettingsIsAFailedRead)
{
    // The same checks run for both answers, each on a freshly made device with its own log
    // capture.
    const std::vector<Bytes> answers = {
        Bytes{'Z', 'B', 'E', 'M', '0', '1', '0', '2'},
        Bytes{'Z', 'B', 'E', 'M', '0', '1', '0', '2', 0xc8, 0x01, 0x07},
    };
    for (const Bytes& answer : answers) {
        SCOPED_TRACE(answer.size());
        LogCapture log;
        mirel->markup().setSettingsMessage(answer);
        MirelDevice& d = makeDevice();
        Tree tree;
        // The load answers NOT_VALID_DATA and leaves no zml.DeviceSettings in the tree.
        EXPECT_EQ(d.loadSettings(tree), DEVICE_RESULT_NOT_VALID_DATA);
        EXPECT_FALSE(tree.get_child_optional("zml.DeviceSettings"));
        EXPECT_TRUE(LogCapture::contains("MirelDevice::loadZmlSettings: the answer holds no zml.DeviceSettings"));
    }
}

TEST_F(MirelDeviceTest, AFailedSettingsReadEndsTheLoad)
{
    LogCapture log;
    MirelDevice& d = makeDevice();
    // Descriptors are loaded before the failure is set, so the failure hits the settings read
    // (subId 0) itself.
    d.loadDescriptor(false);
    failWith(DIZ_MSG_ID_SETTINGS, 0, DIZ_ERROR_FLAG_FAILED);
    Tree tree;
    EXPECT_EQ(d.loadSettings(tree), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(LogCapture::contains("MirelDevice::loadZmlSettings: Failed to read settings"));
    // The load stops at the failed read, so the query with subId 33 that would come later is never
    // sent.
    EXPECT_TRUE(requestsOf(DIZ_MSG_ID_APP_CUSTOM, 33).empty());
}

// ---- Settings save ---------------------------------------------------------------------------

// The settings record is sent only when it is not what the device gave at
// the last read: a save that changes nothing leaves the device as it was.
// What was read counts for the one save after it only, and a read that
// fails leaves nothing to compare with.
TEST_F(MirelDeviceTest, ASettingsRecordAsTheDeviceGaveItIsNotSentAgain)
{
    mirel->setSettings(settingsTree());
    MirelDevice& d = makeDevice();
    // Counts settings writes (subId 1) since the last clearRecording.
    const auto sends = [this] { return requestsOf(DIZ_MSG_ID_SETTINGS, 1).size(); };
    Tree tree;
    ASSERT_EQ(d.loadSettings(tree), DEVICE_RESULT_OK);
    sim->clearRecording();
    EXPECT_EQ(d.saveSettings(tree), DEVICE_RESULT_OK);
    EXPECT_EQ(sends(), 0u) << "unchanged after a read";
    // The first save used up what was read, so the same tree saved again is sent.
    EXPECT_EQ(d.saveSettings(tree), DEVICE_RESULT_OK);
    EXPECT_GE(sends(), 1u) << "a second save knows nothing of what the device holds";

    ASSERT_EQ(d.loadSettings(tree), DEVICE_RESULT_OK);
    // A changed volume makes the record differ from what was read, so it is written and decodes
    // with Volume "3".
    tree.put("zml.DeviceSettings.Volume", "3");
    sim->clearRecording();
    EXPECT_EQ(d.saveSettings(tree), DEVICE_RESULT_OK);
    const auto written = mirel->markup().write(DIZ_MSG_ID_SETTINGS, 1);
    ASSERT_TRUE(written.decoded) << "changed";
    EXPECT_EQ(written.tree.get<std::string>("zml.DeviceSettings.Volume"), "3");

    ASSERT_EQ(d.loadSettings(tree), DEVICE_RESULT_OK);
    // Volume goes back to 7, which is what the device holds; the failed read that follows leaves
    // nothing to compare with, so the record is still sent.
    tree.put("zml.DeviceSettings.Volume", "7");
    failWith(DIZ_MSG_ID_SETTINGS, 0, DIZ_ERROR_FLAG_FAILED);
    Tree failed;
    EXPECT_NE(d.loadSettings(failed), DEVICE_RESULT_OK);
    sim->clearRecording();
    EXPECT_EQ(d.saveSettings(tree), DEVICE_RESULT_OK);
    EXPECT_GE(sends(), 1u) << "after a failed read";
}

TEST_F(MirelDeviceTest, ASaveWithoutAreasWritesSettingsAndPoisInAProgressOf600)
{
    MirelDevice& d = makeDevice();
    ProgressRecorder progress;
    d.setProgressCB(&ProgressRecorder::callback, &progress);
    Tree tree = settingsTree();
    tree.add_child("zml.WayPoints.WayPoint", poi("Hut", "2026-01-02T03:04:05"));
    // "waypoints" and "routes" are present but empty, and there is no area list, so only settings
    // and POIs are written.
    tree.put("waypoints", "");
    tree.put("routes", "");
    ASSERT_EQ(d.saveSettings(tree), DEVICE_RESULT_OK);

    const auto settings = mirel->markup().write(DIZ_MSG_ID_SETTINGS, 1);
    ASSERT_TRUE(settings.decoded);
    EXPECT_EQ(settings.tree.get<std::string>("zml.DeviceSettings.Name"), "Ridge");
    const auto pois = mirel->markup().write(DIZ_MSG_ID_APP_CUSTOM, 37);
    ASSERT_TRUE(pois.decoded);
    EXPECT_EQ(pois.tree.get<std::string>("zml.WayPoint.Name"), "Hut");
    // One erase comes before the POI write, and no raw area writes are made.
    EXPECT_EQ(mirel->eraseCount(), 1);
    EXPECT_TRUE(mirel->family().rawWrites().empty());
    // No area list: no handler staged anything.
    EXPECT_FALSE(boost::filesystem::exists(stagedFile("Waypoints")));
    std::lock_guard<std::mutex> guard(progress.lock);
    // With no areas the total is 600: the settings part ends at 300/600 = 0.5, so that value has
    // to be among those reported.
    EXPECT_NE(std::find(progress.values.begin(), progress.values.end(), 0.5f), progress.values.end());
}

TEST_F(MirelDeviceTest, AnEmptyRulesNodeIsSentAsRuleZero)
{
    struct Row {
        bool withChildren;
        const char* id;
    };
    // An empty Rules node is written with Id "0", while a Rules node holding Id 17 keeps "17".
    for (const Row row : {Row{false, "0"}, Row{true, "17"}}) {
        MirelDevice& d = makeDevice();
        ASSERT_EQ(d.loadDescriptor(false), DEVICE_RESULT_OK);
        Tree tree = settingsTree();
        if (row.withChildren)
            tree.put("zml.DeviceSettings.Rules.Id", "17");
        else
            tree.put_child("zml.DeviceSettings.Rules", Tree());
        ASSERT_EQ(d.saveZmlSettings(tree), DEVICE_RESULT_OK);
        const auto written = mirel->markup().write(DIZ_MSG_ID_SETTINGS, 1);
        ASSERT_TRUE(written.decoded);
        EXPECT_EQ(written.tree.get<std::string>("zml.DeviceSettings.Rules.Id"), row.id);
    }
}

TEST_F(MirelDeviceTest, SettingsPiecesFitOnePacket)
{
    // A 64-byte packet leaves at most 50 bytes per piece (64 - 14), so this settings record needs
    // more than one piece.
    identity.maxPacketSize = 64;
    script->setIdentity(identity);
    MirelDevice& d = makeDevice();
    ASSERT_EQ(d.loadDescriptor(false), DEVICE_RESULT_OK);
    Tree tree = settingsTree();
    // Three chunks that do not fit one piece together.
    tree.put("zml.DeviceSettings.Name", "A name of exactly thirty chars");
    // The 30-character name, the ISO time and the volume do not all fit one piece together.
    tree.put("zml.DeviceSettings.Time.TimeISO8601", "2026-12-13T10:20:30+0100");
    ASSERT_EQ(d.saveZmlSettings(tree), DEVICE_RESULT_OK);
    const auto written = mirel->markup().write(DIZ_MSG_ID_SETTINGS, 1);
    ASSERT_TRUE(written.decoded);
    EXPECT_GT(written.pieceSizes.size(), 1u);
    for (uint32_t size : written.pieceSizes)
        EXPECT_LE(size, 64u - 14u);
}

// A value whose chunk does not fit one packet cannot go into the message:
// the write names it and fails before anything reaches the device.
TEST_F(MirelDeviceTest, AWriteThatWouldLeaveAValueOutFailsNamingIt)
{
    // Each case lists the packet size, the write to run and the log line that must name the values
    // left out.
    const struct {
        const char* name;
        int32_t packet; // chunks of at most this less 14 bytes
        std::function<DeviceResult(MirelDevice&)> write;
        const char* leftOut;
    } cases[] = {
        {"settings", 64,
         [](MirelDevice& d) {
             Tree tree = settingsTree();
             // A 60-character name cannot fit a chunk of at most 50 bytes.
             tree.put("zml.DeviceSettings.Name", std::string(60, 'n'));
             return d.saveZmlSettings(tree);
         },
         "MirelDevice::saveSettings: values left out of the message, nothing written: zml.DeviceSettings.Name"},
        {"points", 64,
         [](MirelDevice& d) {
             // The first point's record fits a chunk, the second's longer
             // name does not.
             Tree tree;
             tree.add_child("zml.WayPoints.WayPoint", poi("A", "2026-01-02T03:04:05"));
             // The 15-character name makes the second record too long; the log names Longitude as
             // well as Name.
             tree.add_child("zml.WayPoints.WayPoint", poi("ABCDEFGHIJKLMNO", "2026-01-02T03:04:06"));
             return d.saveZmlPOIs(tree);
         },
         "MirelDevice::saveZmlPOIs: values left out of the message, nothing written: "
         "zml.WayPoint.Location.Longitude, zml.WayPoint.Name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        identity.maxPacketSize = c.packet;
        script->setIdentity(identity);
        LogCapture log;
        MirelDevice& d = makeDevice();
        ASSERT_EQ(d.loadDescriptor(false), DEVICE_RESULT_OK);
        sim->clearRecording();
        // The write fails before any settings write, POI erase (subId 4) or POI write (subId 37)
        // is sent.
        EXPECT_EQ(c.write(d), DEVICE_RESULT_ERROR);
        EXPECT_TRUE(LogCapture::contains(c.leftOut));
        EXPECT_TRUE(requestsOf(DIZ_MSG_ID_SETTINGS, 1).empty());
        EXPECT_TRUE(requestsOf(DIZ_MSG_ID_APP_CUSTOM, 4).empty()) << "no POI erased";
        EXPECT_TRUE(requestsOf(DIZ_MSG_ID_APP_CUSTOM, 37).empty());
    }
}

TEST_F(MirelDeviceTest, AFailedSettingsWriteEndsTheSaveBeforeThePois)
{
    LogCapture log;
    mirel->setAreas({{"Waypoints", 2000000, 16384}});
    MirelDevice& d = makeDevice();
    Tree tree;
    ASSERT_EQ(d.loadSettings(tree), DEVICE_RESULT_OK);
    // Settings copied in from the helper tree, plus a waypoint, give the save something to write
    // after the settings.
    tree.put_child("zml.DeviceSettings", settingsTree().get_child("zml.DeviceSettings"));
    tree.put("waypoints.waypoint.name", "Hut");
    tree.put("routes", "");
    // Only the settings write (subId 1) fails; the save stops there, with no erase and no raw area
    // write.
    failWith(DIZ_MSG_ID_SETTINGS, 1, DIZ_ERROR_FLAG_FAILED);
    EXPECT_EQ(d.saveSettings(tree), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(LogCapture::contains("MirelDevice::saveSettings: Failed to save"));
    EXPECT_EQ(mirel->eraseCount(), 0);
    EXPECT_TRUE(mirel->family().rawWrites().empty());
}

TEST_F(MirelDeviceTest, ATreeWithoutSettingsStillWritesPoisAndAreas)
{
    mirel->setAreas({{"Waypoints", 2000000, 16384}});
    MirelDevice& d = makeDevice();
    Tree tree;
    ASSERT_EQ(d.loadSettings(tree), DEVICE_RESULT_OK);
    // With "zml" removed there are no settings to write; the area list is taken back from the
    // device so the area part can still run.
    tree.erase("zml");
    Tree areas;
    d.getBinaryAreas(areas);
    tree.put_child("zml.BinaryDataAreas", areas.get_child("zml.BinaryDataAreas"));
    tree.put("waypoints.waypoint.name", "Hut");
    tree.put("routes", "");
    sim->clearRecording();
    ASSERT_EQ(d.saveSettings(tree), DEVICE_RESULT_OK);
    EXPECT_TRUE(requestsOf(DIZ_MSG_ID_SETTINGS, 1).empty());
    EXPECT_EQ(mirel->eraseCount(), 1);
    ASSERT_FALSE(mirel->family().rawWrites().empty());
    // The first raw write goes to the Waypoints area's address, 2000000.
    EXPECT_EQ(mirel->family().rawWrites().front().address, 2000000u);
}

TEST_F(MirelDeviceTest, ASaveStagesChangedAreasWritesThemLastAndCountsTheirBytes)
{
    // Four areas; the tree changes waypoints, routes and plans but not Apps.
    mirel->setAreas({{"Waypoints", 2000000, 16384}, {"Routes", 2100000, 130000},
                     {"TrainingProgram", 2300000, 3072}, {"Apps", 2400000, 4000}});
    MirelDevice& d = makeDevice();
    Tree tree;
    ASSERT_EQ(d.loadSettings(tree), DEVICE_RESULT_OK);
    tree.put_child("zml.DeviceSettings", settingsTree().get_child("zml.DeviceSettings"));
    tree.put("waypoints.waypoint.name", "Hut 3");
    tree.put("routes", "");
    // An empty Plans node still makes the TrainingProgram area be staged.
    tree.put_child("zml.Plans", Tree());
    ProgressRecorder progress;
    d.setProgressCB(&ProgressRecorder::callback, &progress);
    sim->clearRecording();
    ASSERT_EQ(d.saveSettings(tree), DEVICE_RESULT_OK);

    // Settings, then POIs, then the areas, each closed with its digest.
    std::vector<std::pair<int, int>> order;
    for (const auto& p : sim->requests()) {
        // Consecutive requests with the same key are kept once, so the list shows the order of the
        // stages and not how many packets each used.
        const std::pair<int, int> key(p.header.id, p.header.subId);
        if ((key == std::make_pair(int(DIZ_MSG_ID_SETTINGS), 1) || key == std::make_pair(11, 4) ||
             key == std::make_pair(11, 22) || key == std::make_pair(11, 39)) &&
            (order.empty() || order.back() != key))
            order.push_back(key);
    }
    EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{DIZ_MSG_ID_SETTINGS, 1}, {11, 4}, {11, 22}, {11, 39}}));
    // One finalize request covers the three changed areas; Apps is left out.
    const auto lists = mirel->finalizeArrayRequests();
    ASSERT_EQ(lists.size(), 1u);
    std::vector<uint32_t> finalized;
    for (const auto& item : lists[0])
        finalized.push_back(item.address);
    EXPECT_EQ(finalized, (std::vector<uint32_t>{2000000u, 2100000u, 2300000u}));
    EXPECT_EQ(mirel->areaBytes("Waypoints")[2], 1); // one waypoint
    const Bytes program = mirel->areaBytes("TrainingProgram");
    // The training program image is 12 bytes; the device's digest is the SHA-256 of those 12
    // bytes, not of the whole 3072-byte area.
    EXPECT_EQ(mirel->areaDigest("TrainingProgram"), MirelFamilyScript::sha256(Bytes(program.begin(), program.begin() + 12)));
    // Staged files are removed once written.
    for (const char* name : {"Waypoints", "Routes", "TrainingProgram"})
        EXPECT_FALSE(boost::filesystem::exists(stagedFile(name))) << name;

    // The total is the staged bytes and 600: settings and POIs end at 600/T.
    const float total = float(16384 + 130000 + 12 + 600);
    {
        std::lock_guard<std::mutex> guard(progress.lock);
        EXPECT_NE(std::find_if(progress.values.begin(), progress.values.end(),
                               [&](float v) { return std::fabs(v - 600.0f / total) < 1e-6f; }),
                  progress.values.end());
        EXPECT_FLOAT_EQ(progress.values.back(), 1.0f);
    }
    // The callback is cleared before the recorder goes out of scope.
    d.setProgressCB(nullptr, nullptr);

    // The next save of the same content finds equal digests: nothing to write.
    Tree again;
    ASSERT_EQ(d.loadSettings(again), DEVICE_RESULT_OK);
    again.put("waypoints.waypoint.name", "Hut 3");
    again.put("routes", "");
    again.put_child("zml.Plans", Tree());
    sim->clearRecording();
    ASSERT_EQ(d.saveSettings(again), DEVICE_RESULT_OK);
    // The digests match what the device now holds, so no area is written (subId 22).
    EXPECT_TRUE(requestsOf(11, 22).empty());
}

// An area whose image does not build (a plan whose distance is no number,
// an area list without the device's digests) or whose file cannot be staged
// (a full disk; here a folder in the file's place) is not written: the save
// writes what it can and answers that not all was done.
TEST_F(MirelDeviceTest, AnAreaNotBuiltOrStagedFailsTheSaveAndTheRestIsWritten)
{
    struct Row {
        const char* what;
        std::function<void(Tree&)> spoil;
        std::vector<std::string> written;
    };
    // Each row spoils the tree in one way and lists the areas whose digests must change.
    const Row rows[] = {
        {"plan distance nan",
         [](Tree& t) {
             t.put("zml.Plans.Plan.Date", "2016-01-01");
             t.put("zml.Plans.Plan.Intensity", "Easy");
             t.put("zml.Plans.Plan.Distance", "nan");
         },
         {"Waypoints"}},
        {"area list without digests",
         [](Tree& t) {
             // Without the Checksum nodes the device's digests are unknown, so neither area is
             // written.
             for (auto& area : t.get_child("zml.BinaryDataAreas"))
                 area.second.erase("Checksum");
         },
         {}},
        {"staging file not writable",
         [this](Tree&) { boost::filesystem::create_directories(stagedFile("Waypoints")); },
         {"TrainingProgram"}},
    };
    mirel->setAreas({{"Waypoints", 2000000, 16384}, {"TrainingProgram", 2300000, 3072}});
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MirelDevice& d = makeDevice();
        Tree tree;
        ASSERT_EQ(d.loadSettings(tree), DEVICE_RESULT_OK);
        // Content of each row's own, so every row has something to write.
        tree.put("zml.DeviceSettings.Name", "Hut keeper " + std::to_string(n));
        tree.put("waypoints.waypoint.name", "Hut " + std::to_string(++n));
        tree.put("routes", "");
        tree.put_child("zml.Plans", Tree());
        row.spoil(tree);
        // A digest that changes between before and after the save shows which areas were really
        // written.
        const std::string waypoints = mirel->areaDigest("Waypoints");
        const std::string program = mirel->areaDigest("TrainingProgram");
        sim->clearRecording();
        LogCapture log;
        EXPECT_EQ(d.saveSettings(tree), DEVICE_RESULT_ERROR);
        // The log line depends on the row: a missing digest shows up as the Checksum node error
        // instead.
        EXPECT_TRUE(LogCapture::contains("the image could not be built or staged; not written") ||
                    LogCapture::contains("failed: No such node (Checksum)"));
        EXPECT_FALSE(requestsOf(DIZ_MSG_ID_SETTINGS, 1).empty());
        std::vector<std::string> written;
        if (mirel->areaDigest("Waypoints") != waypoints)
            written.push_back("Waypoints");
        if (mirel->areaDigest("TrainingProgram") != program)
            written.push_back("TrainingProgram");
        EXPECT_EQ(written, row.written);
        // The folder from the last row is removed so it cannot block staging later.
        boost::filesystem::remove_all(stagedFile("Waypoints"));
    }
}

namespace {

// Collects the requests the device passes to its callback; the mutex guards the list between the
// callback and the test's read.
struct RequestLog {
    std::mutex lock;
    std::vector<std::string> requests;
    // Records "set " or "get " before the request text, answers with an empty response and always
    // returns true.
    static bool callback(void* user, bool isSet, const std::string& request, std::string& response)
    {
        auto* self = static_cast<RequestLog*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->requests.push_back((isSet ? "set " : "get ") + request);
        response.clear();
        return true;
    }
};

} // namespace

TEST_F(MirelDeviceTest, AStoredRequestCallbackSeesTheDevicesRequests)
{
    MirelDevice& d = makeDevice();
    RequestLog log;
    // The callback is set before start.
    d.setRequestCallback(&RequestLog::callback, &log);
    d.start();
    Tree request;
    request.put("zml.DeviceSettings.Name", "FromDevice");
    const Bytes message = MirelFamilyScript::encode(request);
    Bytes data(6 + message.size(), 0);
    data[4] = 1;
    data[5] = 1;
    std::copy(message.begin(), message.end(), data.begin() + 6);
    const std::size_t before = sim->received().size();
    ASSERT_TRUE(sim->sendDeviceRequest(kPath, 1, data));
    // Waiting for the acknowledgement ensures the callback has run before the log is read.
    ASSERT_TRUE(sim->waitForReceived(before + 1, std::chrono::seconds(5)));
    std::lock_guard<std::mutex> guard(log.lock);
    ASSERT_EQ(log.requests.size(), 1u);
    EXPECT_NE(log.requests[0].find("set "), std::string::npos);
    EXPECT_NE(log.requests[0].find("FromDevice"), std::string::npos);
}
} // namespace tests_Wrist_test_mirel_device
