// The RUZ model class over the simulator's RUZ model behind a pseudo-
// terminal: naming by model code, the profile download with its progress,
// its failures, and the watchdog keeping the name.

#include "DiveTestRig.h"
#include "LogCapture.h"
#include "support/RuzProfiles.h"

#include "Tarvo/Device/DiveCsp/RUZDevice/RUZDevice.h"
#include "Tarvo/Device/DiveCsp/oldsdk/Debugold.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "support/SyncTestEnv.h"

#include "Tarvo/Storage/LogLibraryDetail.h"
#include "support/DiskFullAtEntry.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace tests_Device_test_ruz_device {
using namespace DiveTest;
namespace Ruz = TestSupport::RuzProfiles;

namespace {

constexpr uint8_t kFirstProfile = 8;
constexpr uint8_t kNextProfile = 9;
constexpr uint8_t kReadEeprom = 5;

class RigRuzDevice : public RUZDevice {
public:
    RigRuzDevice(std::shared_ptr<Vuduzudad::RuzHost> host, bool) : RUZDevice(std::move(host)) {}
};

struct RuzDeviceRig : Rig<Vuduzudad::RuzHost, Vuduzudad::RuzProtocol, RigRuzDevice> {
    explicit RuzDeviceRig(const Ruz::Model& model, uint64_t speed = 1) : RuzDeviceRig(Ruz::script(model), speed) {}
    explicit RuzDeviceRig(DiveSimulator::Script script, uint64_t speed = 1)
        : Rig(DiveSimulator::Protocol::Ruz, std::move(script), speed)
    {
        layer->setSleep([](unsigned) {});
        device->setProgressCB(&RuzDeviceRig::onProgress, this);
    }
    bool named()
    {
        if (!device->queryDevice())
            return false;
        device->start();
        return true;
    }
    static void onProgress(void* user, Task::DeviceTask* task, float fraction)
    {
        auto* self = static_cast<RuzDeviceRig*>(user);
        std::lock_guard<std::mutex> guard(self->progressLock);
        self->progress.push_back(fraction);
        self->progressFromTasks += task != nullptr;
    }
    std::vector<float> takeProgress()
    {
        std::lock_guard<std::mutex> guard(progressLock);
        std::vector<float> out;
        out.swap(progress);
        return out;
    }

    std::mutex progressLock;
    std::vector<float> progress;
    int progressFromTasks = 0;
};

Ruz::Model threeDives()
{
    Ruz::Model model;
    model.dives = Ruz::standardDives(3);
    return model;
}

std::vector<std::string> logDates(const EndDevice::Tree& logs)
{
    std::vector<std::string> out;
    for (const auto& [key, log] : logs)
        if (key == "log")
            out.push_back(log.get<std::string>("header.DateTime", ""));
    return out;
}

TEST(RuzDevice, NamedByItsModelCode)
{
    struct Case {
        uint8_t code;
        const char* name;
        const char* friendlyName;
    };
    const Case cases[] = {
        {1, "Tavrel", "Vaskel XTAVREL"},  {2, "Jolm", "Vaskel Jolm"},        {3, "Marnel", "Vaskel MARNEL 2"},
        {4, "Pellam", "Vaskel PELLAM"},   {5, "Osko", "Vaskel Osko"},        {10, "Holdra", "Vaskel Holdra"},
        {11, "Quenby", "Vaskel QUENBY"},  {12, "Kestrum", "Vaskel KESTRUM"}, {13, "Lindor", "Vaskel LINDOR"},
        {22, "Fennet", "Vaskel FENNET"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.code));
        Ruz::Model model;
        model.code = c.code;
        RuzDeviceRig rig(model);
        ASSERT_TRUE(rig.named());
        EXPECT_EQ(c.name, rig.device->getName());
        EXPECT_EQ(c.friendlyName, rig.device->getFriendlyName());
        EXPECT_EQ(c.code, rig.device->modelCode());
        int32_t major = -1, minor = -1, build = -1;
        ASSERT_TRUE(rig.device->getHardwareVersion(major, minor, build));
        EXPECT_EQ(0, major);
        EXPECT_EQ("0.0.0", rig.device->getDeviceInfoTree().get<std::string>("version.hardware"));
    }
}

TEST(RuzDevice, ConstantsAndOperationsWithoutExchange)
{
    RuzDeviceRig rig(threeDives());
    auto& d = *rig.device;
    EXPECT_EQ("RUZDevice", d.getClassName());
    EXPECT_EQ("RUZDevice", d.getDeviceFamily());
    EXPECT_EQ(6, d.getProtocol());
    EXPECT_EQ(32768u, d.getRamSize());
    EXPECT_EQ(0u, d.getFlashSize());
    EXPECT_EQ(0u, d.getExtFlashSize());
    EXPECT_EQ(8192u, d.getEepromSize());
    const DeviceConfig& config = d.GetDeviceConfig();
    EXPECT_STREQ("RUZ", config.name);
    EXPECT_EQ(8192u, config.memorySize);
    uint8_t byte = 0;
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, d.setDate(EndDevice::Date(2024, 1, 1)));
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, d.setTime(EndDevice::TimeOfDay(1, 2, 3)));
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, d.readFlash(0, &byte, 1));
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, d.writeExtFlash(0, &byte, 1));
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, d.setExtFlash(&byte, 1));
    EXPECT_EQ(DEVICE_RESULT_NOT_SUPPORTED, d.releaseDisplay());
    EXPECT_EQ(0u, rig.sim.requestCount());
}

TEST(RuzDevice, UnknownCodeKeepsTheRuzName)
{
    // The identity query refuses a code it does not know, so such an
    // identity comes only through the identity constructor.
    DizExtendedDeviceInfo identity;
    identity.setName("RUZ");
    identity.hardwareVersion = DizVersion(6, 0, 0);
    RUZDevice device(identity, nullptr);
    device.setFriendlyName("RUZ");
    device.start();
    EXPECT_EQ("RUZ", device.getName());
    EXPECT_EQ("RUZ", device.getFriendlyName());
    EXPECT_EQ(6, device.modelCode());
    int32_t major = -1, minor = -1, build = -1;
    device.getHardwareVersion(major, minor, build);
    EXPECT_EQ(0, major);
}

TEST(RuzDevice, DownloadKeepsTheDeviceOrderInTheLogsAndTheReverseInTheList)
{
    const Ruz::Model model = threeDives();
    RuzDeviceRig rig(model);
    ASSERT_TRUE(rig.named());
    rig.takeProgress();
    EndDevice::Tree logs;
    EXPECT_EQ(3u, rig.device->getProfileCount(logs));
    // The device sends the newest first: C, B, A.
    const auto& dives = model.dives;
    EXPECT_EQ(logDates(logs), (std::vector<std::string>{dives[2].dateTime(), dives[1].dateTime(),
                                                        dives[0].dateTime()}));
    Vaskel::DiveTime time;
    ASSERT_TRUE(rig.device->getProfileTime(time, 0));
    EXPECT_EQ(dives[0].day, time.day);
    ASSERT_TRUE(rig.device->getProfileTime(time, 2));
    EXPECT_EQ(dives[2].day, time.day);
    Vaskel::DiveComputer::ProfileInfo info;
    ASSERT_TRUE(rig.device->getProfileInfo(info, 1));
    EXPECT_EQ(dives[1].number, info.numberInSeries);

    // Only the download's own progress, never the profile tasks' fractions;
    // the second pass (no library holds the last dive) never moves it back.
    const std::vector<float> progress = rig.takeProgress();
    ASSERT_EQ(progress.size(), 5u);
    const float expected[] = {0.02f, 0.01f, 0.02f, 0.03f, 1.0f};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_FLOAT_EQ(expected[i], progress[i]) << i;
    EXPECT_EQ(0, rig.progressFromTasks);

    // Loaded: a second count talks to nobody.
    const std::size_t requests = rig.sim.requestCount();
    EndDevice::Tree again;
    EXPECT_EQ(3u, rig.device->getProfileCount(again));
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(requests, rig.sim.requestCount());
}

TEST(RuzDevice, EmptyFirstAnswer)
{
    Ruz::Model model;
    RuzDeviceRig rig(model);
    EndDevice::Tree logs;
    EXPECT_EQ(0u, rig.device->getProfileCount(logs));
    EXPECT_TRUE(logs.empty());
    EXPECT_EQ(rig.takeProgress(), (std::vector<float>{0.02f, 1.0f}));
    // An empty first answer may be one emptied on the way: asked once more.
    EXPECT_EQ(2u, rig.sim.requests(kFirstProfile).size());
    EXPECT_EQ(0u, rig.sim.requests(kNextProfile).size());
    // An empty download is a download: not repeated.
    EXPECT_EQ(0u, rig.device->getProfileCount(logs));
    EXPECT_EQ(2u, rig.sim.requests(kFirstProfile).size());
}

// An empty answer is the device's "no more", and one emptied on the way
// reads the same. The device is asked again from its first profile until
// the same end is met twice: the whole list is read, and the download
// stands.
TEST(RuzDevice, AnEndWhereMoreWereExpectedIsAskedAgain)
{
    struct Case {
        const char* name;
        std::size_t emptiedAt; // 0: none; 1 is the system data read
        uint8_t oldestNumber;  // of the last profile the device sends
        std::size_t firstRequests;
    };
    const Case cases[] = {
        {"the first answer emptied", 2, 1, 3},
        {"the second answer emptied", 3, 1, 3},
        {"the third answer emptied", 4, 1, 3},
        {"the last dive second in its series", 0, 2, 2},
        {"the last dive first in its series", 0, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ruz::Model model = threeDives();
        for (std::size_t i = 0; i < model.dives.size(); ++i)
            model.dives[i].number = static_cast<uint8_t>(c.oldestNumber + i);
        RuzDeviceRig rig(model);
        if (c.emptiedAt)
            rig.sim.strikeAt(c.emptiedAt, DiveSimulator::Strike::Nothing);
        EndDevice::Tree logs;
        EXPECT_EQ(3u, rig.device->getProfileCount(logs));
        EXPECT_EQ(logDates(logs).size(), 3u);
        EXPECT_EQ(c.firstRequests, rig.sim.requests(kFirstProfile).size());
        if (c.emptiedAt) {
            EXPECT_TRUE(rig.sim.strikeApplied());
        }
        // The download stands: a second count talks to nobody.
        const std::size_t requests = rig.sim.requestCount();
        EndDevice::Tree again;
        EXPECT_EQ(3u, rig.device->getProfileCount(again));
        EXPECT_EQ(requests, rig.sim.requestCount());
    }
}

TEST(RuzDevice, ProfileQueriesOutsideTheList)
{
    SyncTest::TempDir dir;
    const auto path = dir.path() / "ErrorLog.txt";
    Vaskel::ErrorLogger::enable(true);
    Vaskel::ErrorLogger::setErrorLogPath(path.string().c_str());
    const std::size_t before = SyncTest::readFile(path).size();
    RuzDeviceRig rig(threeDives());
    EndDevice::Tree logs;
    ASSERT_EQ(3u, rig.device->getProfileCount(logs));
    EXPECT_FALSE(rig.device->getProfile(3));
    EXPECT_TRUE(rig.device->getProfile(2));
    Vaskel::DiveTime time;
    time.year = 7;
    EXPECT_FALSE(rig.device->getProfileTime(time, 3));
    EXPECT_EQ(7, time.year);
    const std::string added = SyncTest::readFile(path).substr(before);
    EXPECT_NE(added.find("VERIFY(profileNumber < m_profiles.size()) failed"), std::string::npos) << added;
}

TEST(RuzDevice, FailedExchangeMidDownloadKeepsWhatWasReadAndTriesAgain)
{
    RuzDeviceRig rig(threeDives());
    DiveSimulator::Faults faults;
    faults.profileFailAt = 2;
    rig.sim.setFaults(faults);
    EndDevice::Tree logs;
    EXPECT_EQ(0u, rig.device->getProfileCount(logs));
    // The profile before the failure is in the logs, to be stored.
    EXPECT_EQ(logDates(logs).size(), 1u);
    EXPECT_EQ(1.0f, rig.takeProgress().back());

    // Not loaded: the next count downloads again (twice: its end stands
    // once met twice).
    rig.sim.setFaults({});
    EndDevice::Tree again;
    EXPECT_EQ(3u, rig.device->getProfileCount(again));
    EXPECT_EQ(logDates(again).size(), 3u);
    EXPECT_EQ(3u, rig.sim.requests(kFirstProfile).size());
}

TEST(RuzDevice, FailedSystemDataReadStoresNothingAndTriesAgain)
{
    // Silence expires quickly at a hundred times real time.
    RuzDeviceRig rig(threeDives(), 100);
    DiveSimulator::Faults silent;
    silent.silent = true;
    rig.sim.setFaults(silent);
    DeviceTest::LogCapture lines;
    EndDevice::Tree logs;
    EXPECT_EQ(0u, rig.device->getProfileCount(logs));
    EXPECT_TRUE(logs.empty());
    EXPECT_TRUE(rig.takeProgress().empty());
    EXPECT_EQ(0u, rig.sim.requests(kFirstProfile).size());
    // The application log names the exchange that failed and why.
    EXPECT_EQ(1u, lines.count("RUZDevice: reading the system data (EEPROM read of 11 bytes at 81) failed: "));
    rig.sim.setFaults({});
    // The answers must now come before their time-outs: real time again.
    rig.clock->setFactor(1);
    EXPECT_EQ(3u, rig.device->getProfileCount(logs));
}

TEST(RuzDevice, SettingsWrittenBackUnchangedWriteTheBytesRead)
{
    // The personal text, its 0 byte, then bytes that are not zeros.
    Ruz::Model model = threeDives();
    DiveSimulator::Script script = Ruz::script(model);
    const std::size_t text = model.personalText.size();
    for (std::size_t i = text + 1; i < 30; ++i)
        script.eeprom[44 + i] = uint8_t(0xA0 + i);
    const DiveSimulator::Bytes before(script.eeprom.begin() + 44, script.eeprom.begin() + 74);
    RuzDeviceRig rig(script);
    ASSERT_TRUE(rig.named());
    EndDevice::Tree settings;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->loadSettings(settings));
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->saveSettings(settings));
    const DiveSimulator::Bytes memory = rig.sim.eeprom();
    EXPECT_EQ(before, DiveSimulator::Bytes(memory.begin() + 44, memory.begin() + 74));
    EXPECT_EQ(model.interval, memory[83]);

    // A changed text is written with zeros after it.
    settings.put("zml.DeviceSettings.PersonalInfo", "Ola");
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->saveSettings(settings));
    DiveSimulator::Bytes ola = {'O', 'l', 'a'};
    ola.resize(30, 0);
    const DiveSimulator::Bytes after = rig.sim.eeprom();
    EXPECT_EQ(ola, DiveSimulator::Bytes(after.begin() + 44, after.begin() + 74));
}

// The dive store of the RUZ model on a library directory of its own.
class RuzDeviceStore : public ::testing::Test {
protected:
    SyncTest::TempDir dir;
    DeviceTest::LogCapture lines;
    void SetUp() override { pointLibraryAt(dir.path()); }
    void TearDown() override
    {
        pointLibraryAt(dir.path() / "empty");
        Tarvo::LogLibrary::appInstance().setDataDirectory("");
    }
    static void pointLibraryAt(const std::filesystem::path& at)
    {
        std::filesystem::create_directories(at);
        std::ofstream(at / Tarvo::LogLibrary::kIndexFileName)
            << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Devices/>\n";
        Tarvo::LogLibrary::appInstance().setDataDirectory(at.string());
        Tarvo::LogLibrary::appInstance().load();
    }
    static std::vector<std::string> storedTimes(const std::string& serial)
    {
        std::vector<std::string> out;
        for (const auto& [key, log] : Tarvo::LogLibrary::appInstance().getDeviceLogs(serial))
            out.push_back(log.get<std::string>("LogTime", ""));
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(RuzDeviceStore, DivesWithoutADateAndAProfileThatDoesNotDecode)
{
    // Four dives: two whose year the device lost (both fall back to
    // 1980-01-01 at the same time of day) and, newest, one whose end mark
    // is damaged.
    Ruz::Model model = threeDives();
    model.dives.push_back(Ruz::standardDives(4)[3]);
    model.dives[1].year = 201;
    model.dives[2].year = 201;
    model.dives[2].hour = model.dives[1].hour;
    model.dives[2].minute = model.dives[1].minute;
    DiveSimulator::Script script = Ruz::script(model);
    // Newest first, each last byte first: the end mark is byte 5 of 6.
    script.profiles.front()[Ruz::kEndPart - 1] = 0x00;
    RuzDeviceRig rig(script);
    ASSERT_TRUE(rig.named());
    const std::string serial = rig.device->getSerialNumber();

    EXPECT_EQ(DEVICE_RESULT_OK, rig.device->loadDevice());
    EXPECT_EQ(1u, rig.device->logsLeftOut());
    EXPECT_EQ(1u, lines.count("1 dive could not be read and was left out; it is tried again at the next sync"));
    const std::vector<std::string> times = storedTimes(serial);
    ASSERT_EQ(3u, times.size());
    EXPECT_EQ(model.dives[0].dateTime(), times[2]);
    // The two dives of the same fallback start, each under a key of its own.
    const std::string fallback = "1980-01-01T" + model.dives[1].dateTime().substr(11);
    EXPECT_EQ(0u, times[0].rfind(fallback + "-", 0)) << times[0];
    EXPECT_EQ(0u, times[1].rfind(fallback + "-", 0)) << times[1];
    EXPECT_NE(times[0], times[1]);
    EXPECT_FALSE(lines.contains("WARNING"));

    // The next load downloads again for the dive left out (twice, as every
    // download), and stores nothing twice.
    lines.clear();
    EXPECT_EQ(DEVICE_RESULT_OK, rig.device->loadDevice());
    EXPECT_EQ(4u, rig.sim.requests(kFirstProfile).size());
    EXPECT_EQ(1u, rig.device->logsLeftOut());
    EXPECT_EQ(3u, lines.count("LogStore: log already in store, skipping"));
    EXPECT_EQ(times, storedTimes(serial));
}

// A profile with a date the device did not keep is a dive whose start it
// lost, wherever it stands; only after the device's last profile is it the
// device's trash.
TEST_F(RuzDeviceStore, AProfileWithAnImpossibleDateIsADiveUnlessItIsTheLast)
{
    struct Case {
        const char* name;
        std::size_t damaged; // in the model's order, oldest first; sent last
        std::size_t stored;
        bool trash;
    };
    const Case cases[] = {
        {"in the middle", 1, 3, false},
        {"the last one sent", 0, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pointLibraryAt(dir.path() / c.name);
        lines.clear();
        Ruz::Model model = threeDives();
        model.dives[c.damaged].month = 0;
        RuzDeviceRig rig(model);
        ASSERT_TRUE(rig.named());
        const std::string serial = rig.device->getSerialNumber();

        EXPECT_EQ(DEVICE_RESULT_OK, rig.device->loadDevice());
        EXPECT_EQ(0u, rig.device->logsLeftOut());
        const std::vector<std::string> times = storedTimes(serial);
        ASSERT_EQ(c.stored, times.size());
        for (std::size_t i = 0; i < 3; ++i) {
            if (i != c.damaged) {
                EXPECT_NE(times.end(), std::find(times.begin(), times.end(), model.dives[i].dateTime()));
            }
        }
        EXPECT_EQ(c.trash, lines.contains("Trash skipped from the last profile"));
        if (!c.trash) {
            // Keyed by its own bytes, beside its made-up start.
            const std::string fallback = "1980-01-01T" + model.dives[c.damaged].dateTime().substr(11) + "-";
            EXPECT_EQ(0u, times[0].rfind(fallback, 0)) << times[0];
        }
    }
}

// Two series, dives numbered 1, 2 and 1, 2, 3 (sent 3, 2, 1, 2, 1): an
// answer emptied after any of them, a dive first in its series included,
// reads as the device's end. The device is asked again from its first
// profile until the same end is met twice, so every dive is stored. The
// next connection, whose dives are all stored, reads the list twice as
// well: a stored dive does not prove the older ones were.
TEST_F(RuzDeviceStore, AnEndIsInDoubtAfterEveryDive)
{
    Ruz::Model model;
    model.dives = Ruz::standardDives(5);
    const uint8_t numbers[] = {1, 2, 1, 2, 3};
    for (std::size_t i = 0; i < 5; ++i)
        model.dives[i].number = numbers[i];
    // 1 is the system data read, 2 the first profile, 6 the oldest dive.
    for (std::size_t emptiedAt : {0, 2, 3, 4, 5, 6}) {
        SCOPED_TRACE(emptiedAt);
        pointLibraryAt(dir.path() / std::to_string(emptiedAt));
        std::string serial;
        {
            RuzDeviceRig rig(model);
            ASSERT_TRUE(rig.named());
            serial = rig.device->getSerialNumber();
            if (emptiedAt)
                rig.sim.strikeAt(emptiedAt, DiveSimulator::Strike::Nothing);
            EXPECT_EQ(DEVICE_RESULT_OK, rig.device->loadDevice());
            EXPECT_EQ(emptiedAt != 0, rig.sim.strikeApplied());
            EXPECT_EQ(5u, storedTimes(serial).size());
            EXPECT_EQ(emptiedAt ? 3u : 2u, rig.sim.requests(kFirstProfile).size());
            // The same connection: nothing more to read.
            const std::size_t requests = rig.sim.requestCount();
            EXPECT_EQ(DEVICE_RESULT_OK, rig.device->loadDevice());
            EXPECT_EQ(requests, rig.sim.requestCount());
        }
        RuzDeviceRig next(model);
        ASSERT_TRUE(next.named());
        EXPECT_EQ(DEVICE_RESULT_OK, next.device->loadDevice());
        EXPECT_EQ(2u, next.sim.requests(kFirstProfile).size());
        EXPECT_EQ(5u, storedTimes(serial).size());
    }
}

using TestSupport::DiskFullAtEntry;

// A dive whose log document could not be written keeps only the file it
// came in: the load is not OK, and the next one, with space again, finds the
// dive stored without its document and writes it.
TEST_F(RuzDeviceStore, ADiveWithoutItsLogDocumentIsNotStoredWholeUntilItIsWritten)
{
    Ruz::Model model;
    model.dives = Ruz::standardDives(1);
    RuzDeviceRig rig(model);
    ASSERT_TRUE(rig.named());
    const std::string serial = rig.device->getSerialNumber();
    const auto entry = [&] { return Tarvo::LogLibrary::appInstance().getDeviceLogs(serial).front().second; };
    {
        DiskFullAtEntry full;
        EXPECT_EQ(DEVICE_RESULT_ERROR, rig.device->loadDevice());
    }
    ASSERT_EQ(1u, storedTimes(serial).size());
    EXPECT_FALSE(entry().get_child_optional("ZmlFilename"));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / entry().get<std::string>("Filename", "")));
    EXPECT_TRUE(lines.contains("LogStore: 1 dive is kept without its log document; it is tried again"));

    lines.clear();
    EXPECT_EQ(DEVICE_RESULT_OK, rig.device->loadDevice());
    const std::string zml = entry().get<std::string>("ZmlFilename", "");
    ASSERT_FALSE(zml.empty());
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / zml));
    EXPECT_FALSE(entry().get_child_optional("Filename"));
    EXPECT_EQ(1u, storedTimes(serial).size());
    EXPECT_EQ(DEVICE_RESULT_OK, rig.device->loadDevice());
}

TEST(RuzDevice, WatchdogKeepsTheNameWhileTheSameDeviceAnswers)
{
    RuzDeviceRig rig(threeDives());
    ASSERT_TRUE(rig.named());
    EXPECT_TRUE(rig.device->isAlive());
    EXPECT_EQ("Kestrum", rig.device->getName());
    int32_t major = -1, minor = -1, build = -1;
    rig.device->getHardwareVersion(major, minor, build);
    EXPECT_EQ(0, major);
    EXPECT_GE(rig.sim.requests(kReadEeprom).size(), 2u);
}

} // namespace
} // namespace tests_Device_test_ruz_device
