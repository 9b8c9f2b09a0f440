// The GPS pod against the simulator's pod personality over the local TCP
// link: its memories and registration, its 70-byte record with the one tone
// byte both ways, the command sequences of a save, custom modes and the
// satellite file through their own commands, and a load that reads the log
// memory from the external flash's FAT volume and stores each new log as an
// XML file in the real log library (no marks on the pod).

#include "DravikRig.h"

#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Device/DeviceFactory.h"
#include "Tarvo/Device/DeviceInfoCache.h"
#include "Tarvo/Device/Dravik/Veko/VekoDevice.h"
#include "Tarvo/Device/Dravik/WristRegistration.h"
#include "Tarvo/Tasks/DizTask.h"
#include "support/DizSilenceClock.h"
#include "support/VekoModel.h"

#include <boost/property_tree/exceptions.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

namespace tests_Wrist_test_veko_device {
namespace {

using namespace WristTest;
using DeviceTest::LogCapture;
namespace fs = boost::filesystem;

// The options of the shipped pod entry (product 0x0020, name "Veko").
Tree shippedVekoOptions()
{
    std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/config/Devices.xml");
    const auto document = Vuduzudad::loadDevicesDocument(Vuduzudad::readDevicesXml(in));
    for (const auto& entry : document.entries)
        if (entry.name == "Veko" && entry.options && entry.options->get_child_optional("log"))
            return *entry.options;
    ADD_FAILURE() << "no shipped pod entry with a log definition";
    return Tree();
}

// An exercise in the pod's log layout ("1.0") starting 2014-05-DD at
// HH:MM:SS.
TestSupport::DravikFamilyScript::Exercise podExercise(uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
                                                      uint32_t samples = 3)
{
    using namespace PMemTest;
    TestSupport::DravikFamilyScript::Exercise records;
    records.push_back(descriptorRecord({{6, 0, 4}, {12, 4, 2}}));
    Packer header = headerPayload(kHeader18, 2014, 5, day, hour, minute, second);
    header.u32(kHeader18.logItemCount, samples);
    records.push_back(header.record(1));
    for (uint32_t i = 0; i < samples; ++i)
        records.push_back(Packer().u32(0, 1000 * (i + 1)).u16(4, uint16_t(100 + i)).record(2));
    return records;
}

class VekoTest : public DravikRig {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(DravikRig::SetUp());
        TestSupport::DizDeviceScript::Identity identity;
        identity.name = "Veko";
        identity.serial = device->getSerialNumber();
        identity.connectionId = kConnectionId;
        script->setIdentity(identity);
        pod = std::make_unique<TestSupport::VekoModel>(*sim, *family);
        veko = makeVeko(shippedVekoOptions());
    }

    void TearDown() override
    {
        veko.reset();
        pod.reset();
        DravikRig::TearDown();
    }

    std::unique_ptr<VekoDevice> makeVeko(const Tree& options)
    {
        auto made = std::make_unique<VekoDevice>(host);
        made->setModel("Veko");
        made->setOptions(options);
        return made;
    }

    TestSupport::CorvaneModel& model() { return pod->model(); }
    std::string serial() { return veko->getSerialNumber(); }
    Tree libraryLogs() { return Tarvo::LogLibrary::appInstance().getDeviceLogs(serial()); }

    // The application sub-ids the host sent since the last call.
    std::vector<uint8_t> appCommands()
    {
        std::vector<uint8_t> out;
        for (const DizPacket& p : requestsOf(DIZ_MSG_ID_APP_CUSTOM))
            out.push_back(p.header.subId);
        sim->clearRecording();
        return out;
    }

    static std::vector<uint8_t> distinct(std::vector<uint8_t> commands)
    {
        commands.erase(std::unique(commands.begin(), commands.end()), commands.end());
        return commands;
    }

    std::size_t extFlashReads() const { return requestsOf(DIZ_MSG_ID_EXT_FLASH).size(); }

    std::unique_ptr<TestSupport::VekoModel> pod;
    std::unique_ptr<VekoDevice> veko;
};

// ---- class, memories, registration ---------------------------------------------------------

TEST_F(VekoTest, RegisteredKeyCreatesThePodWithItsMemories)
{
    Wrist::registerDeviceClasses();
    DeviceInfoCache cache;
    std::unique_ptr<EndDevice> made = DeviceFactory::appInstance().create("Veko", host, cache);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->getClassName(), "VekoDevice");
    auto* pod = dynamic_cast<VekoDevice*>(made.get());
    ASSERT_NE(pod, nullptr);
    EXPECT_EQ(pod->getRamSize(), 16384u);
    EXPECT_EQ(pod->getFlashSize(), 262144u);
    EXPECT_EQ(pod->getExtFlashSize(), 4194304u);
    EXPECT_EQ(pod->getLogAreaSize(), 3932160u);
    EXPECT_EQ(pod->getLogAreaOffset(), DravikDevice::kLogAreaOffset);
    EXPECT_TRUE(pod->isValid());
    // The host-only constructor places the same log area.
    EXPECT_EQ(veko->getLogAreaSize(), 3932160u);
}

// ---- the settings record -----------------------------------------------------------------

TEST_F(VekoTest, OnlyTheToneByteIsReadAndOnlyFromAWholeRecord)
{
    struct Row {
        std::optional<std::size_t> answer; // data bytes of the answer
        int tones;                         // -1: the read fails
    };
    // A record full of other values: only byte 26 reaches the tree. An
    // answer short of the record is a failed read, whether or not it holds
    // byte 26: no tone 0 goes to the web service.
    const Row rows[] = {{std::nullopt, 2}, {std::size_t(27), -1}, {std::size_t(26), -1}, {std::size_t(0), -1},
                        {std::size_t(69), -1}, {std::size_t(70), 2},  {std::size_t(200), 2}};
    Bytes record(70, 0x77);
    record[26] = 2;
    model().setSettings(record);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer ? int(*row.answer) : -1);
        model().setSettingsAnswerSize(row.answer);
        LogCapture log;
        Tree tree;
        if (row.tones < 0) {
            EXPECT_EQ(veko->loadSettings(tree), DEVICE_RESULT_NOT_VALID_DATA);
            EXPECT_FALSE(tree.get_child_optional("settings"));
            EXPECT_TRUE(LogCapture::contains("VekoDevice::loadSettings: the device's settings record answer holds " +
                                             std::to_string(*row.answer) + " of its 70 bytes"));
            continue;
        }
        ASSERT_EQ(veko->loadSettings(tree), DEVICE_RESULT_OK);
        const Tree& settings = tree.get_child("settings");
        EXPECT_EQ(settings.get<int>("device.audio.tones.tonesmode"), row.tones);
        EXPECT_EQ(settings.size(), 1u);
        EXPECT_EQ(settings.get_child("device").size(), 1u);
    }
    // The static reader takes whole records only.
    EXPECT_FALSE(VekoDevice::settingsFromAnswer(record.data(), 3));
    EXPECT_FALSE(VekoDevice::settingsFromAnswer(nullptr, 70));
    EXPECT_EQ(VekoDevice::settingsFromAnswer(record.data(), 70)->get<int>("device.audio.tones.tonesmode"), 2);

    // The load leaves the settings unread, with nothing to send or write.
    model().setSettingsAnswerSize(std::size_t(40));
    EXPECT_EQ(veko->loadDevice(), DEVICE_RESULT_OK);
    EXPECT_TRUE(veko->settingsUnread());
    EXPECT_FALSE(veko->getTree().get_child_optional("settings"));
}

TEST_F(VekoTest, ReadFailureIsLoggedWithTheCommandAndMapped)
{
    sim->setReply(DIZ_MSG_ID_APP_CUSTOM, 0, {}, DIZ_ERROR_FLAG_FAILED);
    LogCapture log;
    Tree tree;
    EXPECT_NE(veko->loadSettings(tree), DEVICE_RESULT_OK);
    EXPECT_FALSE(tree.get_child_optional("settings"));
    EXPECT_TRUE(LogCapture::contains("DizTaskAppReadSettings failed with result"));
}

TEST_F(VekoTest, RecordIsWrittenOnlyWithTheFirstCustomModesTone)
{
    struct Row {
        const char* tones; // nullptr: the custom modes carry none
        int byte26;        // -1: nothing written
    };
    const Row rows[] = {{nullptr, -1}, {"3", 3},    {"0", 0},  {"255", 255}, {"256", 1},
                        {"loud", 1},   {"-1", 1},   {"", 1},   {"2.5", 1},   {"12abc", 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tones ? row.tones : "(none)");
        Tree tree;
        // A changed tone in the settings themselves does not count.
        tree.put("settings.device.audio.tones.tonesmode", 9);
        tree.put("custom_modes.custom_mode.settings.name", "Run");
        if (row.tones)
            tree.put("custom_modes.custom_mode.settings.tonesmode", row.tones);
        // A second custom mode's tone is not looked at.
        Tree second;
        second.put("settings.tonesmode", 7);
        tree.get_child("custom_modes").add_child("custom_mode", second);
        model().setSettings(Bytes(70, 0x55));
        const uint32_t writes = model().settingsWrites();
        LogCapture log;
        ASSERT_EQ(veko->saveSettings(tree), DEVICE_RESULT_OK);
        if (row.byte26 < 0) {
            EXPECT_EQ(model().settingsWrites(), writes);
            EXPECT_TRUE(LogCapture::contains("VekoDevice::saveSettings: custom modes including tone setting not "
                                             "changed, not writing device settings"));
            continue;
        }
        ASSERT_EQ(model().settingsWrites(), writes + 1);
        Bytes expected(70, 0);
        expected[26] = uint8_t(row.byte26);
        EXPECT_EQ(model().settings(), expected);
        EXPECT_TRUE(LogCapture::contains("VekoDevice::saveSettings: saving settings with tone setting (" +
                                         std::to_string(row.byte26) + ") taken from custom modes"));
    }
}

TEST_F(VekoTest, SettingsWithoutTheirChildOrFailingWriteSendNothingMore)
{
    Tree tree;
    tree.put("custom_modes.custom_mode.settings.tonesmode", 3);
    EXPECT_THROW(veko->saveSettings(tree), boost::property_tree::ptree_bad_path);
    EXPECT_EQ(model().settingsWrites(), 0u);

    tree.put("settings.device.audio.tones.tonesmode", 1);
    sim->setReply(DIZ_MSG_ID_APP_CUSTOM, 1, {}, DIZ_ERROR_FLAG_FAILED);
    veko->getTree() = tree;
    appCommands();
    LogCapture log;
    EXPECT_NE(veko->saveDevice(), DEVICE_RESULT_OK);
    EXPECT_TRUE(LogCapture::contains("DizTaskAppWriteSettings failed with result"));
    // No custom modes after the failed settings write.
    EXPECT_EQ(appCommands(), (std::vector<uint8_t>{1}));
}

// ---- saves: command sequences ----------------------------------------------------------------

TEST_F(VekoTest, SaveSendsSettingsThenCustomModesAndNothingWithoutThem)
{
    struct Row {
        const char* name;
        bool settings, modes, tones;
        std::vector<uint8_t> commands; // distinct sub-ids in order
        std::vector<const char*> lines;
    };
    const char* noSettings = "VekoDevice: saveDevice: Not saving settings to device because they are not available.";
    const char* noModes = "VekoDevice: saveDevice: Not saving exercise settings to device because they are not "
                          "available (no changes in Pathova)";
    const char* noTone = "custom modes including tone setting not changed";
    const Row rows[] = {
        {"empty tree", false, false, false, {}, {noSettings, noModes}},
        {"settings only", true, false, false, {}, {noTone, noModes}},
        {"custom modes only", false, true, true, {15, 16, 17}, {noSettings}},
        {"custom modes without a tone", true, true, false, {15, 16, 17}, {noTone}},
        {"both", true, true, true, {1, 15, 16, 17}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tree tree;
        tree.put_child("device", veko->getDeviceInfoTree());
        if (row.settings)
            tree.put("settings.device.audio.tones.tonesmode", 0);
        if (row.modes)
            tree.put("custom_modes.custom_mode.settings.name", "Run");
        if (row.tones)
            tree.put("custom_modes.custom_mode.settings.tonesmode", 2);
        veko->getTree() = tree;
        appCommands();
        LogCapture log;
        ASSERT_EQ(veko->saveDevice(), DEVICE_RESULT_OK);
        EXPECT_EQ(distinct(appCommands()), row.commands);
        for (const char* line : row.lines)
            EXPECT_EQ(LogCapture::count(line), 1u) << line;
        if (row.modes) {
            EXPECT_TRUE(model().customModesValidated());
            EXPECT_FALSE(model().customModeImage().empty());
        }
    }
}

TEST_F(VekoTest, CustomModeFailuresEndTheSaveWithTheirOwnResult)
{
    Tree tree;
    tree.put("custom_modes.custom_mode.settings.name", "Run");
    struct Row {
        uint8_t failing;
        std::vector<uint8_t> sent;
        const char* line;
    };
    // An image not written whole or not validated is erased again.
    const Row rows[] = {{15, {15}, "DizTaskEraseCustomModes failed with result"},
                        {16, {15, 16, 15}, "DizTaskWriteCustomModes failed with result"},
                        {17, {15, 16, 17, 15}, "DizTaskValidateCustomModes failed with result"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.failing));
        model().setFailingCommand(row.failing);
        appCommands();
        LogCapture log;
        const DeviceResult result = veko->saveCustomModes(tree);
        // The task's own result: a refused validation is no "not valid".
        EXPECT_EQ(result, DEVICE_RESULT_ERROR);
        EXPECT_EQ(distinct(appCommands()), row.sent);
        EXPECT_TRUE(LogCapture::contains(row.line));
        EXPECT_FALSE(model().customModesValidated());
        EXPECT_TRUE(model().customModeImage().empty());
    }
    model().setFailingCommand(std::nullopt);

    // A validation the pod never answers is a time-out, not "not valid".
    TestSupport::DizSimulator::Fault silent;
    silent.id = DIZ_MSG_ID_APP_CUSTOM;
    silent.subId = 17;
    silent.silent = true;
    sim->addFault(silent);
    // Only the unanswered validations are waited out; the answers the pod
    // gives may come however late a loaded machine delivers them.
    appCommands();
    const auto validation = [](const std::vector<DizPacket>& requests) {
        return requests.back().header.id == DIZ_MSG_ID_APP_CUSTOM && requests.back().header.subId == 17;
    };
    EXPECT_EQ(TestSupport::runThroughSilence(*veko, *sim, validation, Task::DizTask::kDefaultTimeoutMs,
                                             [&] { return veko->saveCustomModes(tree); }),
              DEVICE_RESULT_ERROR_TIMEOUT);
    EXPECT_EQ(distinct(appCommands()), (std::vector<uint8_t>{15, 16, 17, 15}));
    EXPECT_TRUE(model().customModeImage().empty());
    EXPECT_EQ(int(DEVICE_RESULT_ERROR_TIMEOUT), -3);
}

// ---- satellite file ---------------------------------------------------------------------------

TEST_F(VekoTest, SatelliteFileGoesFromAddressZeroThenIsActivated)
{
    Bytes sgee(3000);
    for (std::size_t i = 0; i < sgee.size(); ++i)
        sgee[i] = uint8_t(i * 7);
    LogCapture log;
    ASSERT_EQ(veko->updateSgee(sgee.data(), uint32_t(sgee.size())), DEVICE_RESULT_OK);
    EXPECT_EQ(model().sgeeImage(), sgee);
    EXPECT_TRUE(model().sgeeActivated());
    const std::vector<uint8_t> commands = model().legacyCommands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), 18), long(commands.size() - 1));
    EXPECT_EQ(commands.back(), 20);
    EXPECT_EQ(LogCapture::count("DizTaskWriteSgee: setting timeout 30000"), commands.size() - 1);
    EXPECT_EQ(LogCapture::count("VekoDevice::updateSgee: updating sgee succeeded."), 1u);
    EXPECT_TRUE(family->rawWrites().empty());
}

TEST_F(VekoTest, SatelliteFileFailuresStopTheSequence)
{
    const Bytes sgee(100, 3);
    LogCapture log;
    model().setFailingCommand(18);
    EXPECT_NE(veko->updateSgee(sgee.data(), uint32_t(sgee.size())), DEVICE_RESULT_OK);
    const std::vector<uint8_t> sent = model().legacyCommands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 20), 0);
    EXPECT_TRUE(LogCapture::contains("VekoDevice::updateSgee: writing sgee failed with"));
    model().setFailingCommand(20);
    EXPECT_EQ(veko->updateSgee(sgee.data(), uint32_t(sgee.size())), DEVICE_RESULT_ERROR);
    EXPECT_FALSE(model().sgeeActivated());
    EXPECT_TRUE(LogCapture::contains("VekoDevice::updateSgee: activating sgee failed with"));
}

// ---- load ---------------------------------------------------------------------------------------

TEST_F(VekoTest, LoadStoresOnlyNewLogsUnderTheirStartTimeAndMarksNothing)
{
    pod->setExercises({podExercise(1, 10, 20, 30), podExercise(3, 7, 8, 9)});
    knowLog("2014-05-01T10:20:30");
    model().setSettings([] {
        Bytes record(70, 0);
        record[26] = 2;
        return record;
    }());
    LogCapture log;
    ASSERT_EQ(veko->loadDevice(), DEVICE_RESULT_OK);
    const Tree& tree = veko->getTree();
    EXPECT_EQ(tree.get<std::string>("device.serial"), serial());
    EXPECT_EQ(tree.get<int>("settings.device.audio.tones.tonesmode"), 2);

    const std::string file = "log-" + serial() + "-2014-05-03T07_08_09-0.xml";
    EXPECT_EQ(LogCapture::count("LogStore: saving log to " + (dataDirectory / file).string()), 1u);
    EXPECT_EQ(LogCapture::count("LogStore: saving log to "), 1u);
    EXPECT_EQ(LogCapture::count("LogStore: log already in store, skipping"), 1u);
    std::vector<std::string> times;
    for (const auto& [key, entry] : libraryLogs()) {
        times.push_back(entry.get<std::string>("LogTime"));
        if (times.back() != "2014-05-03T07:08:09")
            continue;
        EXPECT_FALSE(entry.get<std::string>("SyncedTime", "").empty());
        EXPECT_EQ(entry.get<std::string>("device.serial", ""), serial());
        EXPECT_TRUE(fs::exists(dataDirectory / entry.get<std::string>("ZmlFilename")));
    }
    EXPECT_EQ(times, (std::vector<std::string>{"2014-05-01T10:20:30", "2014-05-03T07:08:09"}));
    EXPECT_TRUE(fs::exists(dataDirectory / "library.xml"));
    // One index save for the whole load.
    EXPECT_EQ(LogCapture::count("LogLibrary: saving data to"), 1u);
    // The whole log area was read from the external flash; the pod's logs
    // are not marked.
    EXPECT_GT(extFlashReads(), 3000u);
    EXPECT_TRUE(requestsOf(DIZ_MSG_ID_APP_CUSTOM, 27).empty());

    // Nothing new: no external-flash read, nothing stored.
    const std::size_t reads = extFlashReads();
    LogCapture::clear();
    ASSERT_EQ(veko->loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(extFlashReads(), reads);
    EXPECT_EQ(LogCapture::count("LogStore: saving log to "), 0u);
    EXPECT_EQ(libraryLogs().size(), 2u);
}

// The link goes at a command of the log reading (a record of the walk that
// asks for new logs, a piece of the external flash): the load ends as a
// lost device, not as a failed read the sync would go on from.
class VekoLinkLossTest : public VekoTest, public ::testing::WithParamInterface<std::pair<uint8_t, uint8_t>> {};

TEST_P(VekoLinkLossTest, LinkGoneDuringTheLogReadIsALostDevice)
{
    pod->setExercises({podExercise(1, 10, 20, 30), podExercise(3, 7, 8, 9)});
    sim->clearRecording();
    ASSERT_EQ(veko->loadDevice(), DEVICE_RESULT_OK);
    const std::size_t at = messagesThrough(GetParam().first, GetParam().second, 2);
    ASSERT_GT(at, 0u);
    forgetLogs();

    veko = makeVeko(shippedVekoOptions());
    sim->setDisconnectAfter(at);
    EXPECT_EQ(veko->loadDevice(), DEVICE_RESULT_DEVICE_LOST);
    EXPECT_TRUE(libraryLogs().empty());
}

INSTANTIATE_TEST_SUITE_P(WalkAndRead, VekoLinkLossTest,
                         ::testing::Values(std::make_pair(uint8_t(DIZ_MSG_ID_APP_CUSTOM), uint8_t(11)),
                                           std::make_pair(uint8_t(DIZ_MSG_ID_EXT_FLASH), uint8_t(0))));

// A blank external flash (a read that gives only zeros) holds no log file:
// the load fails, and the same object reads the flash again at the next
// load instead of failing on the bytes it kept.
TEST_F(VekoTest, BlankFlashIsReadAgainAtTheNextLoad)
{
    const struct {
        const char* what;
        Bytes flash;
    } rows[] = {
        {"zeros", Bytes(veko->getLogAreaSize(), 0)},
        {"a log file of erased memory",
         TestSupport::DravikFamilyScript::fatImage(veko->getLogAreaSize(), "CVPMEM.DAT", Bytes(4096, 0xFF))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        forgetLogs();
        veko = makeVeko(shippedVekoOptions());
        pod->setExercises({podExercise(1, 10, 20, 30)});
        family->setExtFlash(row.flash);
        EXPECT_EQ(veko->loadDevice(), DEVICE_RESULT_ERROR);
        EXPECT_TRUE(libraryLogs().empty());

        pod->setExercises({podExercise(1, 10, 20, 30)});
        const std::size_t reads = extFlashReads();
        ASSERT_EQ(veko->loadDevice(), DEVICE_RESULT_OK);
        EXPECT_GT(extFlashReads(), reads);
        EXPECT_EQ(libraryLogs().size(), 1u);
    }
}

// A log of a stored log's start with other content is a log of its own.
TEST_F(VekoTest, ASecondLogOfAStoredStartIsStoredAsItsOwn)
{
    pod->setExercises({podExercise(3, 10, 20, 30, 3)});
    ASSERT_EQ(veko->loadDevice(), DEVICE_RESULT_OK);
    ASSERT_EQ(libraryLogs().size(), 1u);
    // The pod connects again with the second log.
    pod->setExercises({podExercise(3, 10, 20, 30, 3), podExercise(3, 10, 20, 30, 7)});
    veko = makeVeko(shippedVekoOptions());
    ASSERT_EQ(veko->loadDevice(), DEVICE_RESULT_OK);
    EXPECT_EQ(veko->logsLeftOut(), 0u);
    std::vector<std::string> times;
    for (const auto& [key, entry] : libraryLogs())
        times.push_back(entry.get<std::string>("LogTime"));
    EXPECT_EQ(times, (std::vector<std::string>{"2014-05-03T10:20:30", "2014-05-03T10:20:30#2"}));

    // Both known at the next connection: nothing is stored again. Two logs
    // of one start may as well be one stored and one new that took a gone
    // log's start, so the external flash is read again to tell.
    const std::size_t reads = extFlashReads();
    veko = makeVeko(shippedVekoOptions());
    ASSERT_EQ(veko->loadDevice(), DEVICE_RESULT_OK);
    EXPECT_GT(extFlashReads(), reads);
    EXPECT_EQ(libraryLogs().size(), 2u);
}

TEST_F(VekoTest, StoredFileDropsTheHeaderTotalsAndLogsWithoutStartAreSkipped)
{
    Tree logs;
    Tree good;
    good.put("header.DateTime", "2014-06-01T08:00:00");
    good.put("header.Duration", 10);
    for (const char* key : {"Ascent", "Descent", "AscentTime", "DescentTime"})
        good.put(std::string("header.") + key, 5);
    Tree noStart;
    noStart.put("header.Duration", 20);
    Tree badStart = noStart;
    badStart.put("header.DateTime", "yesterday");
    logs.add_child("log", noStart);
    logs.add_child("log", badStart);
    logs.add_child("other", good); // not a log
    logs.add_child("log", good);
    logs.add_child("log", good); // the same start again: skipped

    LogCapture log;
    // While saves are put off, the stored file stays beside its document.
    Tarvo::LogLibrary::DeferredSave deferred(Tarvo::LogLibrary::appInstance());
    EXPECT_EQ(veko->storeLogs(logs), 1u);
    EXPECT_EQ(LogCapture::count("VekoDevice: log without a start time"), 2u);
    const fs::path file = dataDirectory / ("log-" + serial() + "-2014-06-01T08_00_00-0.xml");
    ASSERT_TRUE(fs::exists(file));
    Tree stored;
    boost::property_tree::read_xml(file.string(), stored);
    EXPECT_EQ(stored.get<int>("header.Duration"), 10);
    for (const char* key : {"Ascent", "Descent", "AscentTime", "DescentTime"})
        EXPECT_FALSE(stored.get_child_optional(std::string("header.") + key)) << key;
    EXPECT_EQ((fs::status(file).permissions() & fs::perms(0077)), fs::no_perms);
    const Tree entries = libraryLogs();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.front().second.get<std::string>("LogTime"), "2014-06-01T08:00:00");
}

TEST_F(VekoTest, FileNamesAreSafeAndNeverOverwriteAnother)
{
    EXPECT_EQ(VekoDevice::logFileName("S1", "2014-05-03T07:08:09", 0), "log-S1-2014-05-03T07_08_09-0.xml");
    // A fraction of a second stays in the name, and so does a serial's dot.
    EXPECT_EQ(VekoDevice::logFileName("S.1", "2014-05-03T07:08:09.500", 12),
              "log-S.1-2014-05-03T07_08_09.500-12.xml");
    for (const std::string& evil : {std::string("../../x"), std::string("a/b"), std::string(".."), std::string()}) {
        const std::string name = VekoDevice::logFileName(evil, "2014-05-01T10:20:30", 0);
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_TRUE(Util::isSafeFileName(name)) << name;
    }
    // A file of the log's name that no log names is what a crash left of
    // this very log: the fresh copy replaces it, and no second copy is made.
    const std::string left = "log-" + serial() + "-2014-06-30T08_00_00-0.xml";
    {
        std::ofstream other((dataDirectory / left).string());
        other << "left";
    }
    {
        const std::size_t before = libraryLogs().size();
        Tree leftover;
        leftover.put("log.header.DateTime", "2014-06-30T08:00:00");
        LogCapture log;
        EXPECT_EQ(veko->storeLogs(leftover), 1u);
        EXPECT_TRUE(LogCapture::contains("LogStore: saving log to " + (dataDirectory / left).string()));
        EXPECT_EQ(libraryLogs().size(), before + 1);
        EXPECT_FALSE(std::filesystem::exists((dataDirectory / ("log-" + serial() + "-2014-06-30T08_00_00-0-1.xml")).string()));
    }
    // A file of that name that a log names belongs to that log.
    const std::string taken = "log-" + serial() + "-2014-07-01T08_00_00-0.xml";
    {
        std::ofstream other((dataDirectory / taken).string());
        other << "other";
    }
    Tree owner;
    owner.put("LogTime", "2014-05-01T08:00:00");
    owner.put("Filename", taken);
    Tarvo::LogLibrary::appInstance().addDeviceLog(veko->getDeviceInfoTree(), owner);
    Tree logs;
    logs.put("log.header.DateTime", "2014-07-01T08:00:00");
    LogCapture log;
    EXPECT_EQ(veko->storeLogs(logs), 1u);
    std::ifstream kept((dataDirectory / taken).string());
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "other");
    EXPECT_TRUE(LogCapture::contains("LogStore: saving log to " +
                                     (dataDirectory / ("log-" + serial() + "-2014-07-01T08_00_00-0-1.xml")).string()));

    // A serial that is a path stays inside the data directory.
    veko->getTree().put("device.serial", "../../x/y");
    logs.put("log.header.DateTime", "2014-07-02T08:00:00");
    LogCapture::clear();
    EXPECT_EQ(veko->storeLogs(logs), 1u);
    EXPECT_TRUE(LogCapture::contains("LogStore: saving log to " +
                                     (dataDirectory / "log-.._.._x_y-2014-07-02T08_00_00-0.xml").string()));
    EXPECT_FALSE(fs::exists(dataDirectory.parent_path().parent_path() / "x"));
}

// A log whose file the system refuses (the process's file-size limit stops
// its write) is skipped with an ERROR line; the others are stored and the
// index saved.
TEST_F(VekoTest, LogWhoseFileCannotBeWrittenIsSkippedAndTheRestStored)
{
    pod->setExercises({podExercise(4, 9, 0, 0, 3000), podExercise(5, 9, 0, 0, 3)});
    // A write past the limit fails (EFBIG) instead of raising the signal.
    struct Limit {
        rlimit before{};
        void (*handler)(int) = nullptr;
        Limit()
        {
            getrlimit(RLIMIT_FSIZE, &before);
            handler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit small = before;
            small.rlim_cur = 64 * 1024;
            setrlimit(RLIMIT_FSIZE, &small);
        }
        ~Limit()
        {
            setrlimit(RLIMIT_FSIZE, &before);
            std::signal(SIGXFSZ, handler);
        }
    };
    LogCapture log;
    {
        Limit limit;
        ASSERT_EQ(veko->loadDevice(), DEVICE_RESULT_OK);
    }
    EXPECT_TRUE(LogCapture::contains("LogStore: could not write"));
    const Tree entries = libraryLogs();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.front().second.get<std::string>("LogTime"), "2014-05-05T09:00:00");
    // The index names the stored log.
    Tree index;
    boost::property_tree::read_xml((dataDirectory / "library.xml").string(), index);
    std::ostringstream text;
    boost::property_tree::write_xml(text, index);
    EXPECT_NE(text.str().find("2014-05-05T09:00:00"), std::string::npos);
    EXPECT_EQ(text.str().find("2014-05-04T09:00:00"), std::string::npos);
    // No temporary file is left.
    for (const auto& entry : fs::directory_iterator(dataDirectory))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(VekoTest, ReadFailuresEndTheLoadClearly)
{
    pod->setExercises({podExercise(6, 10, 0, 0)});
    // A settings record that does not read leaves the settings out, not the
    // logs; no save writes anything until a load reads them again.
    refuseOnce(0);
    EXPECT_EQ(veko->loadDevice(), DEVICE_RESULT_OK);
    EXPECT_TRUE(veko->settingsUnread());
    EXPECT_FALSE(veko->getTree().get_child_optional("settings"));
    EXPECT_EQ(libraryLogs().size(), 1u);
    veko->getTree().put("settings.tonesmode", 1);
    veko->getTree().put("custom_modes.custom_mode.settings.tonesmode", "2");
    appCommands();
    EXPECT_EQ(veko->saveDevice(), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(appCommands().empty());
    sim->clearFaults();
    EXPECT_EQ(veko->loadDevice(), DEVICE_RESULT_OK);
    EXPECT_FALSE(veko->settingsUnread());
    EXPECT_TRUE(veko->getTree().get_child_optional("settings"));

    // A log area that does not read (a fresh object reads it again).
    veko = makeVeko(shippedVekoOptions());
    pod->setExercises({podExercise(7, 10, 0, 0)});
    TestSupport::DizSimulator::Fault failing;
    failing.id = DIZ_MSG_ID_EXT_FLASH;
    failing.errorFlags = DIZ_ERROR_FLAG_FAILED;
    sim->addFault(failing);
    LogCapture log;
    EXPECT_EQ(veko->loadDevice(), DEVICE_RESULT_ERROR);
    EXPECT_TRUE(LogCapture::contains("VekoDevice: loadExerciseLogs failed with exception:"));
    EXPECT_EQ(libraryLogs().size(), 1u);
    sim->clearFaults();

    // An old pod's entry names no log layout: the bad-path error reaches
    // the caller after an ERROR line.
    Tree options = shippedVekoOptions();
    options.erase("log");
    veko = makeVeko(options);
    LogCapture::clear();
    EXPECT_THROW(veko->loadDevice(), boost::property_tree::ptree_bad_path);
    EXPECT_TRUE(LogCapture::contains("VekoDevice: the device's mapping entry has no log definition"));
    EXPECT_EQ(libraryLogs().size(), 1u);
}

} // namespace
} // namespace tests_Wrist_test_veko_device
