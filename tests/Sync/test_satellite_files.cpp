// Satellite prediction files: the engine's download schedule, the downloads
// from the stand-in web service, and the write to a Dravik-family device on
// the DIZ simulator. The device class records the images it is given (the
// family's base class writes none); its age records come from the simulated
// device over the real link.

#include "Tarvo/Device/Dravik/DravikDevice.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"
#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/SyncService/SatelliteFile.h"
#include "Tarvo/SyncService/SyncServiceImplementation.h"
#include "Tarvo/Tasks/DizPmemTasks.h"
#include "Tarvo/Vuduzudad/Protocol/DizLayerRegistration.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "support/DizDeviceScript.h"
#include "support/DizHostStack.h"
#include "support/DizSimulator.h"
#include "support/DravikFamilyScript.h"
#include "support/MirelAreasModel.h"
#include "support/MirelFamilyScript.h"
#include "support/MirelOnLink.h"
#include "support/SatelliteResources.h"
#include "support/SyncTestEnv.h"
#include "support/SyncTestPeers.h"
#include "support/WebStandIn.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace tests_Sync_test_satellite_files {
namespace fs = std::filesystem;
using namespace SyncTest;
using Tarvo::SyncServiceImplementation;
using TestSupport::SatelliteResources;
using TestSupport::StandInReply;
using Bytes = std::vector<uint8_t>;
using File = SatelliteResources::File;
namespace pt = boost::posix_time;

namespace {

constexpr const char* kAppKey = "SATELLITE-APPKEY";
// Set both in the device script's identity and on the simulator, so the two sides use the same
// connection id.
constexpr uint16_t kConnectionId = 0x2345;

// A Dravik-family device that keeps the satellite images it is given.
class RecordingDravikDevice : public DravikDevice {
public:
    using DravikDevice::DravikDevice;

    // Keeps a copy of each GPS image instead of writing it and returns gpsResult, so a test can
    // make the write fail. The lock is needed because the engine's threads call this while the
    // test reads the images.
    DeviceResult updateSgee(const uint8_t* data, uint32_t length) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        gps.emplace_back(data, data + length);
        return gpsResult;
    }
    // Same as updateSgee, for GLONASS images and glonassResult.
    DeviceResult updateGlonass(const uint8_t* data, uint32_t length) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        glonass.emplace_back(data, data + length);
        return glonassResult;
    }
    // Returns a copy taken under the lock, so the caller never reads the vector while the engine
    // appends to it.
    std::vector<Bytes> gpsImages()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return gps;
    }
    std::vector<Bytes> glonassImages()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return glonass;
    }

    std::mutex mutex;
    // Tests clear these directly between rows, at times when no update is running.
    std::vector<Bytes> gps, glonass;
    DeviceResult gpsResult = DEVICE_RESULT_OK;
    DeviceResult glonassResult = DEVICE_RESULT_OK;
};

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The age record a device answers for a file of that date.
Bytes ageRecord(uint16_t year, uint8_t month, uint8_t day, uint8_t flag = 1)
{
    // Nine bytes: the flag, the year little-endian (2000 = 0x07D0 gives 0xD0 then 0x07), the
    // month, the day, then four zeros. A flag of 0 means the device holds no file.
    return {flag, uint8_t(year & 0xFF), uint8_t(year >> 8), month, day, 0, 0, 0, 0};
}

// The engine on the stand-in web service, its satellite schedule on a clock
// and a random source of the test's.
struct SatelliteEngine : ::testing::Test {
    TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path config = dir.path() / "config";
    TestSupport::WebStandIn web;
    SatelliteResources satellite{web, kAppKey};
    RecordingSyncClient client;
    std::unique_ptr<SyncServiceImplementation> engine;

    const pt::ptime start = pt::time_from_string("2026-03-10 08:00:00");
    // Seconds that the engine's clock is ahead of start; atomic because the service thread reads
    // it through wallClock.
    std::atomic<long> secondsLater{0};
    std::mutex drawLock;
    // Each (low, high) window of minutes the engine asked the random source for, in order.
    std::vector<std::pair<int, int>> draws;
    // Which end of the window the random source picks.
    std::atomic<bool> drawHigh{false};
    // When false, the engine keeps its own random source and draws are not recorded.
    bool injectRandom = true;

    // Both files are offered before any engine starts, so the start-up fetch succeeds and the next
    // download is a success's window away.
    void SetUp() override
    {
        writeMinimalConfig(config);
        satellite.offer(File::Gps, SatelliteResources::predictionFile(2026, 3, 10, 4096, 1));
        satellite.offer(File::Glonass, SatelliteResources::predictionFile(2026, 3, 10, 2048, 2));
    }
    void TearDown() override
    {
        // The engine and its service thread go before the log is reset.
        engine.reset();
        resetLog();
    }

    pt::ptime now() const { return start + pt::seconds(secondsLater.load()); }

    void startEngine()
    {
        engine = std::make_unique<SyncServiceImplementation>(data, config, dir.path() / "tmp");
        SyncServiceImplementation::Timing timing;
        // A one-millisecond cycle, so any polling would show up at once in the wakeup counts
        // tested below.
        timing.serviceCycle = std::chrono::milliseconds(1);
        timing.wallClock = [this] { return now(); };
        if (injectRandom)
            timing.randomMinutes = [this](int low, int high) {
                std::lock_guard<std::mutex> lock(drawLock);
                draws.emplace_back(low, high);
                return drawHigh.load() ? high : low;
            };
        engine->setTiming(timing);
        const std::string url = web.baseUrl();
        engine->setFacadeFactory([url](Pathova::ServiceType type) {
            auto service = std::make_unique<Ridodu::PathovaService>(type);
            service->setUrl(url);
            return std::unique_ptr<Ridodu::WebService>(std::move(service));
        });
        engine->setSyncDeviceTime(false);
        ASSERT_TRUE(engine->init(&client, kAppKey, Pathova::Testing));
        // The service thread fetches both files as it starts.
        ASSERT_TRUE(eventually([&] { return scheduled(false) && scheduled(true); }));
        std::lock_guard<std::mutex> lock(drawLock);
        draws.clear();
    }

    // getSgeeSchedule leaves next special (not a date-time) until that file has been scheduled.
    bool scheduled(bool glonass) const
    {
        pt::ptime next;
        int32_t retry = 0;
        engine->getSgeeSchedule(glonass, next, retry);
        return !next.is_special();
    }

    std::vector<std::pair<int, int>> takeDraws()
    {
        std::lock_guard<std::mutex> lock(drawLock);
        auto taken = draws;
        draws.clear();
        return taken;
    }

    // Polls up to 2500 times, 2 ms apart (about five seconds plus the calls themselves), then
    // checks one last time.
    template <typename Predicate>
    static bool eventually(Predicate predicate)
    {
        for (int i = 0; i < 2500; ++i) {
            if (predicate())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return predicate();
    }

    std::string gpsFile() const { return (data / "sgee.7d").string(); }
    std::string glonassFile() const { return (data / "glonass.7d").string(); }
};

// The same with a device on the simulator as the engine's current device.
struct SatelliteDevice : SatelliteEngine {
    std::unique_ptr<TestSupport::DizSimulator> sim;
    std::unique_ptr<TestSupport::DizDeviceScript> script;
    std::unique_ptr<TestSupport::DravikFamilyScript> family;
    std::shared_ptr<boost::asio::io_context> io;
    std::unique_ptr<Vuduzudad::NetworkPortInfo> info;
    std::shared_ptr<Vuduzudad::NetworkPort> port;
    std::shared_ptr<Vuduzudad::DizHost> host;
    std::shared_ptr<RecordingDravikDevice> device;
    std::string serial;

    void SetUp() override
    {
        SatelliteEngine::SetUp();
        sim = std::make_unique<TestSupport::DizSimulator>();
        TestSupport::DizDeviceScript::Identity identity;
        identity.name = "Tessal";
        // A static counter gives each test its own serial. For example, count 12 gives "SATELLITE"
        // followed by "0000012", a seven-digit suffix.
        static int count = 0;
        const std::string number = std::to_string(++count);
        serial = "SATELLITE" + std::string(7 - number.size(), '0') + number;
        identity.serial = serial;
        identity.connectionId = kConnectionId;
        script = std::make_unique<TestSupport::DizDeviceScript>(*sim, identity);
        family = std::make_unique<TestSupport::DravikFamilyScript>(*sim);
        Vuduzudad::registerDizLayers(Vuduzudad::ProtocolFactory::appInstance());
        // The link to the simulator is made and the host's layers stacked before the device is
        // built on that host.
        ASSERT_NO_FATAL_FAILURE(TestSupport::connectToSimulator(*sim, io, info, port));
        ASSERT_NO_FATAL_FAILURE(TestSupport::stackDizHost(
            port, TestSupport::dizLayerKeys(TestSupport::DizSimulator::Stack::UsbFrame), host));
        device = std::make_shared<RecordingDravikDevice>(host);
        device->setModel("Tessal");
        // GLONASS is off unless a test turns it on.
        setGlonassOption(false);
        sim->setConnectionId(kConnectionId);
        // Started last, once the device and simulator exist; the device is not current until
        // connect.
        ASSERT_NO_FATAL_FAILURE(startEngine());
    }

    void TearDown() override
    {
        // Torn down in reverse: engine, device, host layers, port, the scripts that refer to the
        // simulator, and then the simulator.
        engine.reset();
        device.reset();
        TestSupport::unstackDizHost(host, port);
        if (port)
            port->close();
        family.reset();
        script.reset();
        sim.reset();
        SatelliteEngine::TearDown();
    }

    // The option is the presence of "glonass.download" with an empty value; off means the key is
    // absent.
    void setGlonassOption(bool on)
    {
        boost::property_tree::ptree options;
        options.put("test.entry", "satellite");
        if (on)
            options.put("glonass.download", "");
        device->setOptions(options);
    }

    // The device becomes current, as discovery hands it over.
    void connect()
    {
        engine->deviceFound(device);
        ASSERT_TRUE(client.log.waitFor("deviceConnected"));
        // The device is added to the log library so that sync successes can be stored and read
        // back by serial.
        Tarvo::LogLibrary::appInstance().addDevice(device->getDeviceInfoTree());
    }

    // Counts the app-custom packets with this sub-id that the simulator has recorded since the
    // last clearRecording.
    std::size_t ageRequests(uint8_t subId) const
    {
        std::size_t n = 0;
        for (const DizPacket& p : sim->requests())
            n += p.header.id == DIZ_MSG_ID_APP_CUSTOM && p.header.subId == subId;
        return n;
    }

    // An empty string means no success has been recorded for that group and serial.
    std::string lastSuccess(int group)
    {
        std::string text;
        Tarvo::LogLibrary::appInstance().getLastSyncStatus(serial, group, true, text);
        return text;
    }
};

// ---- the file against the device's own copy ------------------------------------------------

TEST_F(SatelliteDevice, FileAgainstTheDevicesCopy)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    const std::string march10 = SatelliteResources::predictionFile(2026, 3, 10, 600, 7);
    struct Row {
        const char* name;
        std::string file;
        Bytes age;
        int result;
        bool written;
        const char* line;
    };
    // Result 0 is success and 2 is failure. The file is written only when the device holds none,
    // holds an impossible date, or holds an older date. Nine bytes are refused but ten are
    // accepted, and a file dated 30 February or month 0 is refused.
    const Row rows[] = {
        {"same date", march10, ageRecord(2026, 3, 10), 0, false, "found current sgee in device, skipping update"},
        {"device newer", march10, ageRecord(2026, 4, 1), 0, false, "found current sgee in device, skipping update"},
        {"device a day older", march10, ageRecord(2026, 3, 9), 0, true, "updateSgeeFileToDevice done"},
        {"device a year older", march10, ageRecord(2025, 12, 31), 0, true, "updateSgeeFileToDevice done"},
        {"device holds none", march10, ageRecord(2026, 3, 10, 0), 0, true, "did not find valid old sgee, update"},
        {"device date impossible", march10, ageRecord(2026, 13, 10), 0, true, "did not find valid old sgee, update"},
        {"empty file", "", ageRecord(2020, 1, 1), 2, false, "is not valid"},
        {"nine bytes", march10.substr(0, 9), ageRecord(2020, 1, 1), 2, false, "is not valid"},
        {"ten bytes", march10.substr(0, 10), ageRecord(2020, 1, 1), 0, true, "updateSgeeFileToDevice done"},
        {"30 February", SatelliteResources::predictionFile(2026, 2, 30, 600), ageRecord(2020, 1, 1), 2, false,
         "is not valid"},
        {"month 0", SatelliteResources::predictionFile(2026, 0, 1, 600), ageRecord(2020, 1, 1), 2, false,
         "is not valid"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(gpsFile(), row.file);
        family->setSgeeAge(row.age);
        // Cleared between rows, while no update is running.
        device->gps.clear();
        sim->clearRecording();
        LogRecorder log;

        EXPECT_EQ(engine->updateSgeeToDevice(), row.result);
        EXPECT_TRUE(LogRecorder::contains(row.line));
        // Whatever the outcome, its line names the file by the file's size.
        EXPECT_TRUE(LogRecorder::contains(" of " + std::to_string(row.file.size()) + " bytes"));
        EXPECT_FALSE(LogRecorder::contains(" of " + std::to_string(row.file.size() + 4) + " bytes"));
        const auto images = device->gpsImages();
        if (!row.written) {
            EXPECT_TRUE(images.empty());
        } else {
            ASSERT_EQ(images.size(), 1u);
            // The file's length, little-endian, then the file.
            const uint32_t n = uint32_t(row.file.size());
            // For a 600-byte file, the prefix is 0x58, 0x02, 0, 0.
            Bytes expected = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
            expected.insert(expected.end(), row.file.begin(), row.file.end());
            EXPECT_EQ(images[0], expected);
        }
        // An unusable file is refused before the device is asked anything.
        EXPECT_EQ(ageRequests(Task::DIZ::kSubIdSgeeAge), row.result == 2 ? 0u : 1u);
        EXPECT_TRUE(device->glonassImages().empty());
        EXPECT_EQ(ageRequests(Task::DIZ::kSubIdGlonassAge), 0u);
    }
}

TEST_F(SatelliteDevice, ASuccessfulWriteIsRecordedForItsGroupOnly)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    setGlonassOption(true);
    writeFile(gpsFile(), SatelliteResources::predictionFile(2026, 3, 10));
    writeFile(glonassFile(), SatelliteResources::predictionFile(2026, 3, 10, 100, 3));
    // Same date as the file, so GPS is skipped, and a skip records no success.
    family->setSgeeAge(ageRecord(2026, 3, 10)); // current: skipped, not recorded
    // Older than the file, so GLONASS is written and its group is recorded.
    family->setGlonassAge(ageRecord(2026, 3, 1));
    LogRecorder log;

    EXPECT_EQ(engine->updateSgeeToDevice(), 0);
    EXPECT_TRUE(device->gpsImages().empty());
    EXPECT_EQ(device->glonassImages().size(), 1u);
    EXPECT_EQ(lastSuccess(Tarvo::LogLibrary::SYNC_GROUP_SGEE), "");
    EXPECT_NE(lastSuccess(Tarvo::LogLibrary::SYNC_GROUP_GLONASS), "");

    // A write the device refuses is not recorded; the line says what was
    // not written and what the device still holds.
    family->setSgeeAge(ageRecord(2026, 3, 1));
    device->gpsResult = DEVICE_RESULT_ERROR;
    EXPECT_EQ(engine->updateSgeeToDevice(), 2);
    const std::size_t bytes = SatelliteResources::predictionFile(2026, 3, 10).size();
    EXPECT_TRUE(LogRecorder::contains("[ERROR] SyncServiceImplementation:updateSgeeFileToDevice failed: the GPS file of " +
                                      std::to_string(bytes) + " bytes dated 2026-Mar-10 was not written (" +
                                      EndDevice::getResultStr(DEVICE_RESULT_ERROR) +
                                      "); the device holds a file dated 2026-Mar-01"));
    EXPECT_EQ(lastSuccess(Tarvo::LogLibrary::SYNC_GROUP_SGEE), "");
    // Still one image: after a failed GPS write, GLONASS is not attempted.
    EXPECT_EQ(device->glonassImages().size(), 1u) << "no GLONASS after a failed GPS write";

    // A device lost during the write says so: the sync that runs the step
    // is not done.
    device->gpsResult = DEVICE_RESULT_DEVICE_LOST;
    // A lost device gives 4, not the 2 of an ordinary failure.
    EXPECT_EQ(engine->updateSgeeToDevice(), 4);
    EXPECT_EQ(lastSuccess(Tarvo::LogLibrary::SYNC_GROUP_SGEE), "");
}

// ---- the GLONASS rule ------------------------------------------------------------------------

TEST_F(SatelliteDevice, GlonassOnlyWithItsOptionAndAfterGps)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    // Very old ages, so any file present is newer and gets written.
    family->setSgeeAge(ageRecord(2020, 1, 1));
    family->setGlonassAge(ageRecord(2020, 1, 1));
    struct Row {
        const char* name;
        bool option;
        DeviceResult gpsWrite;
        int result;
        std::size_t glonassWrites;
        std::size_t glonassAges;
    };
    const Row rows[] = {
        {"without the option", false, DEVICE_RESULT_OK, 0, 0, 0},
        {"with the option", true, DEVICE_RESULT_OK, 0, 1, 1},
        {"with the option, GPS failed", true, DEVICE_RESULT_ERROR, 2, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both files are removed, so each has to be downloaded before it can be written.
        fs::remove(gpsFile());
        fs::remove(glonassFile());
        setGlonassOption(row.option);
        device->gpsResult = row.gpsWrite;
        device->gps.clear();
        device->glonass.clear();
        sim->clearRecording();
        web.clearRequests();

        // Neither file is here: each is fetched as it is needed.
        EXPECT_EQ(engine->updateSgeeToDevice(), row.result);
        // The GPS image is handed over in every row, including when the device then refuses it.
        EXPECT_EQ(device->gpsImages().size(), 1u);
        EXPECT_EQ(device->glonassImages().size(), row.glonassWrites);
        EXPECT_EQ(ageRequests(Task::DIZ::kSubIdGlonassAge), row.glonassAges);
        // The GLONASS file is downloaded only when it is then written.
        EXPECT_EQ(fs::exists(glonassFile()), row.glonassWrites == 1);
        for (const auto& request : web.requests()) {
            EXPECT_EQ(request.queryValue("appkey"), kAppKey);
            EXPECT_FALSE(request.hasQuery("userkey"));
        }
        // One request for GPS, plus one for GLONASS when it was fetched.
        EXPECT_EQ(web.requestCount(), 1u + row.glonassWrites);
    }
}

TEST_F(SatelliteDevice, DownloadTakesGlonassOnlyForADeviceWithTheOption)
{
    web.clearRequests();
    // With no current device, only GPS is downloaded.
    EXPECT_EQ(engine->downloadSgee(), 0) << "no device: the GPS file alone";
    ASSERT_EQ(web.requestCount(), 1u);
    EXPECT_EQ(web.requests()[0].path, "/devices/gpsorbit/binary");
    EXPECT_EQ(web.requests()[0].queryValue("appkey"), kAppKey);

    ASSERT_NO_FATAL_FAILURE(connect());
    web.clearRequests();
    EXPECT_EQ(engine->downloadSgee(), 0);
    EXPECT_EQ(web.requestCount(), 1u) << "a device without the option";

    setGlonassOption(true);
    web.clearRequests();
    EXPECT_EQ(engine->downloadSgee(), 0);
    // GLONASS is fetched as the second request, after GPS.
    ASSERT_EQ(web.requestCount(), 2u);
    EXPECT_EQ(web.requests()[1].path, "/devices/glonassorbit/binary");

    satellite.script(File::Gps, StandInReply::text(503, "{}"));
    web.clearRequests();
    // A 503 for GPS fails the download (2), and GLONASS is not requested after that failure.
    EXPECT_EQ(engine->downloadSgee(), 2);
    EXPECT_EQ(web.requestCount(), 1u) << "no GLONASS after a failed GPS download";
}

TEST_F(SatelliteDevice, AMissingFileThatCannotBeFetchedFailsTheWrite)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    fs::remove(gpsFile());
    satellite.script(File::Gps, StandInReply::text(503, "{}"));
    LogRecorder log;
    // The missing file cannot be fetched, so the write fails before the device is asked for its
    // age.
    EXPECT_EQ(engine->updateSgeeToDevice(), 2);
    EXPECT_TRUE(LogRecorder::contains("[ERROR] SyncServiceImplementation::downloadSgeeFile failed, will try again soon"));
    EXPECT_TRUE(device->gpsImages().empty());
    EXPECT_EQ(ageRequests(Task::DIZ::kSubIdSgeeAge), 0u);
}

// ---- other devices -----------------------------------------------------------------------------

TEST_F(SatelliteEngine, OnlyADravikDeviceTakesTheFile)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    LogRecorder log;
    // No current device gives 4 and logs that the device is missing.
    EXPECT_EQ(engine->updateSgeeToDevice(), 4) << "no device";
    EXPECT_TRUE(LogRecorder::contains("[ERROR] SyncServiceImplementation::updateSgeeFileToDevice: device missing."));

    // A device outside the Dravik family: the write is refused with 2.
    engine->deviceFound(makeDevice("OTHER1"));
    ASSERT_TRUE(client.log.waitFor("deviceConnected"));
    EXPECT_EQ(engine->updateSgeeToDevice(), 2);
    EXPECT_TRUE(LogRecorder::contains("[ERROR] SyncServiceImplementation::updateSgeeFileToDevice: device class type "));
    EXPECT_TRUE(LogRecorder::contains("does not support sgee writing."));
}

// ---- the downloaded file ---------------------------------------------------------------------

TEST_F(SatelliteEngine, AFailedOrUnusableDownloadKeepsTheLastGoodCopy)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    const std::string good = SatelliteResources::predictionFile(2026, 3, 10, 4096, 1);
    // The file fetched at engine start is the last good copy.
    ASSERT_EQ(readFile(gpsFile()), good) << "fetched when the engine started";

    // An 8192-byte file whose reply is cut after 3000 bytes.
    StandInReply cut = StandInReply::text(200, SatelliteResources::predictionFile(2026, 3, 11, 8192, 5),
                                          "application/octet-stream");
    cut.mode = StandInReply::Mode::Cut;
    cut.cutAfter = 3000;
    struct Row {
        const char* name;
        StandInReply reply;
    };
    const Row rows[] = {
        {"cut after 3000 bytes", cut},
        {"nine bytes", StandInReply::text(200, good.substr(0, 9), "application/octet-stream")},
        {"impossible date", StandInReply::text(200, SatelliteResources::predictionFile(2026, 2, 30),
                                               "application/octet-stream")},
        {"empty body", StandInReply::text(200, "", "application/octet-stream")},
        {"error page", StandInReply::text(500, "<html>error</html>", "text/html")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        satellite.script(File::Gps, row.reply);
        EXPECT_EQ(engine->downloadSgee(), 2);
        // Each bad reply fails with 2 and leaves the last good copy unchanged.
        EXPECT_EQ(readFile(gpsFile()), good);
    }
    const std::string newer = SatelliteResources::predictionFile(2026, 3, 11, 5000, 9);
    satellite.offer(File::Gps, newer);
    EXPECT_EQ(engine->downloadSgee(), 0);
    EXPECT_EQ(readFile(gpsFile()), newer);
    // No temporary file is left beside it.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(data))
        entries += entry.path().filename().string().rfind("sgee.7d", 0) == 0;
    EXPECT_EQ(entries, 1u);
}

// ---- the schedule ----------------------------------------------------------------------------

TEST_F(SatelliteEngine, RetryWindowsGrowAfterFailuresAndResetOnSuccess)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    pt::ptime next;
    int32_t retry = 5;
    struct Row {
        bool fails;
        int low, high, retryAfter;
    };
    // The window is [retry, 2×retry], and after a failure the retry becomes 3×retry, capped at
    // 360. For example, 135 gives [135, 270] and then 360 (not 405), and 360 gives [360, 720] and
    // stays 360. A success draws from [540, 720] and resets the retry to 5.
    const Row rows[] = {
        {true, 5, 10, 15},     {true, 15, 30, 45},    {true, 45, 90, 135}, {true, 135, 270, 360},
        {true, 360, 720, 360}, {true, 360, 720, 360}, {false, 540, 720, 5}, {true, 5, 10, 15},
    };
    int step = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE("step " + std::to_string(step++));
        if (row.fails)
            satellite.script(File::Gps, StandInReply::text(503, "{}"));
        // step has already been incremented by SCOPED_TRACE, so the first row draws low, the
        // second high, and so on.
        drawHigh = (step % 2) == 0;
        const std::size_t before = satellite.requests(File::Gps);
        // Due: the download is made and the next time drawn from the window.
        secondsLater += 24 * 3600;
        engine->checkSgeeDownload(SyncServiceImplementation::kGpsSgeePath, gpsFile(), next, retry);
        EXPECT_EQ(satellite.requests(File::Gps), before + 1);
        EXPECT_EQ(takeDraws(), (std::vector<std::pair<int, int>>{{row.low, row.high}}));
        EXPECT_EQ(retry, row.retryAfter);
        const int minutes = drawHigh ? row.high : row.low;
        EXPECT_EQ(next, now() + pt::minutes(minutes));

        // Not yet due a second before that time: nothing happens.
        secondsLater += minutes * 60 - 1;
        engine->checkSgeeDownload(SyncServiceImplementation::kGpsSgeePath, gpsFile(), next, retry);
        EXPECT_EQ(satellite.requests(File::Gps), before + 1);
        EXPECT_TRUE(takeDraws().empty());
    }
}

TEST_F(SatelliteEngine, TheDefaultRandomSourceStaysInItsWindow)
{
    injectRandom = false;
    ASSERT_NO_FATAL_FAILURE(startEngine());
    for (int i = 0; i < 3; ++i) {
        pt::ptime next;
        // A retry of 45 gives the window [45, 90]; the default source must stay inside it, in
        // whole minutes.
        int32_t retry = 45;
        satellite.script(File::Gps, StandInReply::text(503, "{}"));
        engine->checkSgeeDownload(SyncServiceImplementation::kGpsSgeePath, gpsFile(), next, retry);
        const long minutes = (next - now()).total_seconds() / 60;
        EXPECT_GE(minutes, 45);
        EXPECT_LE(minutes, 90);
        EXPECT_EQ((next - now()).total_seconds() % 60, 0);
    }
}

TEST_F(SatelliteDevice, TheServiceThreadFetchesBothFilesWhenDueWhileADeviceIsCurrent)
{
    // At start both were fetched, a success each: 540 minutes to the next.
    pt::ptime gpsNext, glonassNext;
    int32_t gpsRetry = 0, glonassRetry = 0;
    engine->getSgeeSchedule(false, gpsNext, gpsRetry);
    engine->getSgeeSchedule(true, glonassNext, glonassRetry);
    // Both start-up fetches succeeded, and the fixed draw takes the low end of [540, 720].
    EXPECT_EQ(gpsNext, start + pt::minutes(540));
    EXPECT_EQ(glonassNext, start + pt::minutes(540));
    EXPECT_EQ(gpsRetry, 5);
    EXPECT_EQ(satellite.requests(File::Gps), 1u);
    EXPECT_EQ(satellite.requests(File::Glonass), 1u);

    // Due, but no device is current: nothing is fetched.
    secondsLater = 540 * 60;
    // Gives the one-millisecond service cycle time to run while the downloads are due.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(satellite.requests(File::Gps), 1u);

    // With a device current (one without the GLONASS option) both are
    // fetched on the next cycle; the GPS download fails and is retried in
    // 5 minutes.
    satellite.script(File::Gps, StandInReply::text(503, "{}"));
    ASSERT_NO_FATAL_FAILURE(connect());
    // Once the GLONASS time has moved past its first value, the cycle with a device has run.
    ASSERT_TRUE(eventually([&] {
        engine->getSgeeSchedule(true, glonassNext, glonassRetry);
        return glonassNext > start + pt::minutes(540);
    }));
    engine->getSgeeSchedule(false, gpsNext, gpsRetry);
    // The failed GPS fetch is retried 5 minutes later, and the next retry after that grows to 15.
    EXPECT_EQ(gpsNext, now() + pt::minutes(5));
    EXPECT_EQ(gpsRetry, 15);
    EXPECT_EQ(glonassNext, now() + pt::minutes(540));
    EXPECT_EQ(satellite.requests(File::Gps), 2u);
    // Both files are fetched even though this device lacks the GLONASS option.
    EXPECT_EQ(satellite.requests(File::Glonass), 2u);
}

TEST_F(SatelliteDevice, TheServiceThreadSleepsUntilSomethingIsDue)
{
    using std::chrono::milliseconds;
    using std::chrono::minutes;
    // The fixture's service cycle is a millisecond: a thread that polled
    // would wake a hundred times in each of these pauses.
    const auto pauseAWhile = [] { std::this_thread::sleep_for(milliseconds(100)); };

    // No device: nothing is due until an event.
    ASSERT_TRUE(eventually([&] { return !engine->lastServiceSleep(); }));
    uint64_t wakeups = engine->serviceWakeups();
    pauseAWhile();
    EXPECT_EQ(engine->serviceWakeups(), wakeups);

    // A device current: until the next download, 540 minutes on the
    // engine's clock.
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(eventually([&] { return engine->lastServiceSleep() == milliseconds(minutes(540)); }));
    wakeups = engine->serviceWakeups();
    pauseAWhile();
    EXPECT_EQ(engine->serviceWakeups(), wakeups);
    EXPECT_EQ(satellite.requests(File::Gps), 1u);

    // A minute before it is due, an event (a second device, which waits its
    // turn) brings one cycle: nothing is fetched, and the sleep is the
    // minute left.
    secondsLater = 539 * 60;
    engine->deviceFound(makeDevice("WAITING"));
    // The event wakes the thread once, and it sleeps only the minute left before the download is
    // due.
    ASSERT_TRUE(eventually([&] { return engine->lastServiceSleep() == milliseconds(minutes(1)); }));
    EXPECT_EQ(engine->serviceWakeups(), wakeups + 1);
    EXPECT_EQ(satellite.requests(File::Gps), 1u);

    // Due at the next event: both files are fetched and the next download
    // is 540 minutes on.
    secondsLater = 540 * 60;
    engine->deviceFound(makeDevice("WAITING TOO"));
    ASSERT_TRUE(eventually([&] { return satellite.requests(File::Glonass) == 2u; }));
    ASSERT_TRUE(eventually([&] { return engine->lastServiceSleep() == milliseconds(minutes(540)); }));
    EXPECT_EQ(satellite.requests(File::Gps), 2u);
    // The waiting devices do not replace the current device.
    EXPECT_EQ(engine->getCurrentDevice(), device);
}

// ---- a third-generation wrist computer ------------------------------------------------------

// A real Mirel device on the simulator: the engine's satellite step writes
// each file raw into its area and closes it with the file's digest.
struct SatelliteMirel : SatelliteEngine, TestSupport::MirelOnLink {
    // Differs from the other fixture's connection id.
    static constexpr uint16_t kMirelConnectionId = 0x2346;
    std::shared_ptr<MirelDevice> device;
    std::string serial;

    void SetUp() override
    {
        SatelliteEngine::SetUp();
        static int count = 0;
        const std::string number = std::to_string(++count);
        // "SATMIREL" plus an eight-digit counter, so each test has its own serial.
        serial = "SATMIREL" + std::string(8 - number.size(), '0') + number;
        ASSERT_NO_FATAL_FAILURE(plugIn(serial, kMirelConnectionId));
        device = makeDevice();
        boost::property_tree::ptree options;
        // GLONASS on, so both files go to the device.
        options.put("glonass.download", "");
        device->setOptions(options);
        ASSERT_NO_FATAL_FAILURE(startEngine());
        engine->deviceFound(device);
        ASSERT_TRUE(client.log.waitFor("deviceConnected"));
        Tarvo::LogLibrary::appInstance().addDevice(device->getDeviceInfoTree());
    }

    void TearDown() override
    {
        engine.reset();
        device.reset();
        unplug();
        SatelliteEngine::TearDown();
    }

    // What the device is handed for a file: its length, little-endian, then
    // the file.
    static Bytes image(const std::string& file)
    {
        const uint32_t n = uint32_t(file.size());
        Bytes out = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        out.insert(out.end(), file.begin(), file.end());
        return out;
    }

    std::string lastSuccess(int group)
    {
        std::string text;
        Tarvo::LogLibrary::appInstance().getLastSyncStatus(serial, group, true, text);
        return text;
    }

    std::size_t requestsOf(uint8_t subId) const
    {
        std::size_t n = 0;
        for (const DizPacket& p : sim->requests())
            n += p.header.id == DIZ_MSG_ID_APP_CUSTOM && p.header.subId == subId;
        return n;
    }
};

TEST_F(SatelliteMirel, BothFilesGoIntoTheirAreasWithTheirDigests)
{
    const std::string gps = SatelliteResources::predictionFile(2026, 3, 10, 5000, 7);
    const std::string glonass = SatelliteResources::predictionFile(2026, 3, 10, 3000, 9);
    writeFile(gpsFile(), gps);
    writeFile(glonassFile(), glonass);
    // Both ages are older than the files, so both files are written.
    mirel->family().setSgeeAge(ageRecord(2026, 3, 1));
    mirel->family().setGlonassAge(ageRecord(2026, 3, 1));
    const Bytes gpsBefore = mirel->areaBytes("GpsSGEE");
    LogRecorder log;

    EXPECT_EQ(engine->updateSgeeToDevice(), 0);
    const Bytes gpsImage = image(gps), glonassImage = image(glonass);
    const auto finalizes = mirel->finalizeRequests();
    // One finalize per file, GPS first. Each carries the SHA-256 of its image, length prefix
    // included.
    ASSERT_EQ(finalizes.size(), 2u);
    EXPECT_EQ(finalizes[0].address, TestSupport::MirelAreasModel::kGpsAddress);
    EXPECT_EQ(finalizes[0].digest, TestSupport::MirelFamilyScript::sha256(gpsImage));
    EXPECT_EQ(finalizes[1].address, TestSupport::MirelAreasModel::kGlonassAddress);
    EXPECT_EQ(finalizes[1].digest, TestSupport::MirelFamilyScript::sha256(glonassImage));
    const Bytes gpsArea = mirel->areaBytes("GpsSGEE");
    EXPECT_TRUE(std::equal(gpsImage.begin(), gpsImage.end(), gpsArea.begin()));
    // Area bytes after the image stay as they were before the write.
    EXPECT_TRUE(std::equal(gpsArea.begin() + gpsImage.size(), gpsArea.end(), gpsBefore.begin() + gpsImage.size()));
    const Bytes glonassArea = mirel->areaBytes("GlonassSGEE");
    EXPECT_TRUE(std::equal(glonassImage.begin(), glonassImage.end(), glonassArea.begin()));
    EXPECT_EQ(mirel->areaDigest("GpsSGEE"), TestSupport::MirelFamilyScript::sha256(gpsImage));
    EXPECT_NE(lastSuccess(Tarvo::LogLibrary::SYNC_GROUP_SGEE), "");
    EXPECT_NE(lastSuccess(Tarvo::LogLibrary::SYNC_GROUP_GLONASS), "");
    EXPECT_TRUE(LogRecorder::contains("MirelDevice::updateSgeeFile: succeeded to location 100000"));
    EXPECT_TRUE(LogRecorder::contains("MirelDevice::updateSgeeFile: succeeded to location 200000"));
}

TEST_F(SatelliteMirel, AFileLargerThanItsAreaIsNotWritten)
{
    // Four bytes of length make the image one byte too many for the area.
    writeFile(gpsFile(), SatelliteResources::predictionFile(2026, 3, 10, TestSupport::MirelAreasModel::kGpsSize - 3, 7));
    mirel->family().setSgeeAge(ageRecord(2026, 3, 1));
    const Bytes before = mirel->areaBytes("GpsSGEE");
    sim->clearRecording();
    LogRecorder log;

    EXPECT_EQ(engine->updateSgeeToDevice(), 2);
    // After the GPS failure, the device is not asked for its GLONASS age.
    EXPECT_EQ(requestsOf(Task::DIZ::kSubIdGlonassAge), 0u);
    EXPECT_EQ(requestsOf(22) + requestsOf(24), 0u);
    // The area is untouched: the size check comes before any write.
    EXPECT_EQ(mirel->areaBytes("GpsSGEE"), before);
    EXPECT_EQ(lastSuccess(Tarvo::LogLibrary::SYNC_GROUP_SGEE), "");
    EXPECT_TRUE(LogRecorder::contains("do not fit area GpsSGEE"));
}

// ---- the file helpers ------------------------------------------------------------------------

TEST(SatelliteFileDates, FileAndAgeRecordDates)
{
    using Tarvo::SatelliteFile::readAgeDate;
    using Tarvo::SatelliteFile::readFileDate;
    boost::gregorian::date date;
    const Bytes file = bytesOf(SatelliteResources::predictionFile(2016, 10, 12, 12));
    ASSERT_TRUE(readFileDate(file.data(), file.size(), date));
    EXPECT_EQ(boost::gregorian::to_simple_string(date), "2016-Oct-12");
    // Nine bytes are too few to hold a date.
    EXPECT_FALSE(readFileDate(file.data(), 9, date));
    EXPECT_FALSE(readFileDate(nullptr, 0, date));

    // 29 February is accepted only in a leap year.
    const Bytes leap = bytesOf(SatelliteResources::predictionFile(2024, 2, 29, 10));
    EXPECT_TRUE(readFileDate(leap.data(), leap.size(), date));
    const Bytes notLeap = bytesOf(SatelliteResources::predictionFile(2023, 2, 29, 10));
    EXPECT_FALSE(readFileDate(notLeap.data(), notLeap.size(), date));

    const Bytes age = ageRecord(2016, 10, 12);
    ASSERT_TRUE(readAgeDate(age.data(), date));
    EXPECT_EQ(date, boost::gregorian::date(2016, 10, 12));
    // The flag is clear, so there is no date even though the stored date is real.
    EXPECT_FALSE(readAgeDate(ageRecord(2016, 10, 12, 0).data(), date)) << "flag clear";
    EXPECT_FALSE(readAgeDate(ageRecord(0, 0, 0).data(), date));
    // April has 30 days, so day 31 is refused.
    EXPECT_FALSE(readAgeDate(ageRecord(2016, 4, 31).data(), date));
}

} // namespace
} // namespace tests_Sync_test_satellite_files
