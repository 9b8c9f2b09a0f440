// The firmware update end to end: a wrist computer on the DIZ simulator that
// goes into update mode, takes the image in pieces and comes back from the
// reset with the image's version; the image from the stand-in web service
// over https; the backup in the real log library. Each run ends with one
// firmwareUpdateFinished, whose code says how far it got.

#include "FirmwareUpdateSupport.h"

#include "Tarvo/Storage/LogLibrary.h"

#include <boost/property_tree/xml_parser.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <sstream>

namespace tests_Sync_test_firmware_update {
namespace fs = std::filesystem;
using namespace FirmwareTest;
using SyncTest::LogRecorder;
using TestSupport::FirmwareResources;
using TestSupport::StandInReply;

namespace {

std::string settingsOf(const Tree& tree, const std::string& path)
{
    return tree.get<std::string>(path, "");
}

Tree storedBackup()
{
    Tree t;
    Tarvo::LogLibrary::appInstance().getFirmwareSettingsData(FirmwareUpdateRig::kSerial, t);
    return t;
}

// The recovery check finds the application running.
void expectRecoveryCheckFindsTheDeviceOK(FirmwareUpdateRig& t)
{
    LogRecorder log;
    Tarvo::setDebugLevel(LOG_DEBUG);
    EXPECT_EQ(t.engine->deviceRecoveryCheck(), 0);
    EXPECT_TRUE(LogRecorder::contains("deviceRecoveryCheck: Device OK"));
}

// The next update's information gives neither size nor digest, and its
// image comes cut short on the way: the boot loader does not take it and
// starts the old application again.
void scriptAnImageTheBootLoaderDoesNotTake(FirmwareUpdateRig& t)
{
    const nlohmann::json info = {{"Version", kOffered},
                                 {"BinaryUri", FirmwareResources::imagePath(kModel, kHardware, kOffered)}};
    t.firmware.script(FirmwareResources::Step::Info, StandInReply::text(200, info.dump()));
    t.firmware.script(FirmwareResources::Step::Image,
                      StandInReply::text(200, t.image.substr(0, 600), "application/octet-stream"));
}

// ---- the whole run ----------------------------------------------------------------------

TEST_F(FirmwareUpdateRig, AnImageOf32And1025BytesGoesUpInThreePiecesAndTheSettingsComeBack)
{
    offer(kOffered, image);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());

    EXPECT_EQ(engine->updateFirmware(false), 0);
    EXPECT_EQ(finished(), (std::vector<std::string>{"0"}));

    // 5 image, 10 upload, 24 39 40 pieces, 40 upload done, 50 back, 60
    // restored, 65 clock, the closing phase from 65 up to 95, 100.
    const std::vector<int> seen = progress();
    ASSERT_GE(seen.size(), 10u);
    EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 9),
              (std::vector<int>{5, 10, 24, 39, 40, 40, 50, 60, 65}));
    EXPECT_EQ(seen.back(), 100);
    for (std::size_t i = 9; i + 1 < seen.size(); ++i) {
        EXPECT_GE(seen[i], 65);
        EXPECT_LE(seen[i], 95);
    }

    // Update mode once, one upload: the 32-byte header to the start, then
    // 512, 512 and 1 byte; the reset installed exactly the image.
    EXPECT_EQ(updateModeRequests(), 1u);
    const auto uploads = model.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].header, std::vector<uint8_t>(image.begin(), image.begin() + 32));
    EXPECT_EQ(pieceSizes(), (std::vector<std::vector<std::size_t>>{{512, 512, 1}}));
    EXPECT_EQ(model.installedImage(), imageBytes());

    // Back as the application with the image's version, current, never
    // reported unplugged.
    auto device = engine->getCurrentDevice();
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->hasOption("firmware.bootupdate"));
    int32_t major = 0, minor = 0, build = 0;
    device->getSoftwareVersion(major, minor, build);
    EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build), kOffered);
    EXPECT_EQ(client.log.count("deviceDisconnected"), 0u);

    // The backup was merged with the web service, stored, and written back
    // with the nodes; the closing step was a full sync.
    const auto merges = facadeScript->log.names();
    ASSERT_GE(merges.size(), 2u);
    EXPECT_EQ(merges[0], "syncDeviceSettings(full)");
    EXPECT_EQ(merges[1], "syncDeviceWaypoints(poisroutes)");
    EXPECT_TRUE(fs::exists(backupFile()));
    // It holds the user's web-service key.
    EXPECT_EQ(fs::status(backupFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(SyncTest::readFile(nodeFile("TimelinePart")), "<zml>" + memory->timeline + "</zml>");
    EXPECT_EQ(SyncTest::readFile(nodeFile("DeviceHistory")), "<zml>" + memory->history + "</zml>");
    ASSERT_EQ(memory->savedSettings.size(), 1u);
    EXPECT_EQ(settingsOf(memory->savedSettings[0], "zml.DeviceSettings.Units"), "metric");
    EXPECT_EQ(settingsOf(memory->savedSettings[0], "zml.DeviceSettings.FromWeb"), "yes");
    EXPECT_EQ(settingsOf(memory->savedSettings[0], "device.serial"), kSerial);
    EXPECT_EQ(memory->markupWrites,
              (std::vector<std::string>{"<zml>" + memory->timeline + "</zml>",
                                        "<zml>" + memory->history + "</zml>"}));
    EXPECT_EQ(engine->syncs.load(), 1);
    EXPECT_EQ(engine->syncResult.load(), 0) << "the closing sync ran its steps";
    EXPECT_TRUE(engine->recoveryFirmwareTask()->isDone());

    expectRecoveryCheckFindsTheDeviceOK(*this);
}

TEST_F(FirmwareUpdateRig, WithoutAUserTheOwnBackupIsStoredAndOnlyTheSatelliteFilesFollow)
{
    client.email.clear();
    offer(kOffered, image);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    EXPECT_EQ(engine->updateFirmware(false), 0);
    EXPECT_EQ(finished(), (std::vector<std::string>{"0"}));
    EXPECT_EQ(facadeScript->log.count("syncDeviceSettings"), 0u);
    EXPECT_TRUE(fs::exists(backupFile()));
    EXPECT_EQ(engine->syncs.load(), 0);
    EXPECT_EQ(engine->sgeeUpdates.load(), 1);
    ASSERT_EQ(memory->savedSettings.size(), 1u);
    EXPECT_EQ(settingsOf(memory->savedSettings[0], "zml.DeviceSettings.FromWeb"), "");
}

TEST_F(FirmwareUpdateRig, AWebMergeThatFailsOrRaisesStillStoresTheDevicesOwnBackup)
{
    offer(kOffered, image);
    facadeScript->waypointsCode = 3;
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    LogRecorder log;
    EXPECT_EQ(engine->updateFirmware(false), 0);
    EXPECT_TRUE(LogRecorder::contains("custom modes/routes will be lost after update"));
    EXPECT_EQ(engine->syncs.load(), 0);
    ASSERT_EQ(memory->savedSettings.size(), 1u);
    EXPECT_EQ(settingsOf(memory->savedSettings[0], "zml.DeviceSettings.FromWeb"), "")
        << "a half-merged copy is not taken";

    client.log.clear();
    memory->savedSettings.clear();
    memory->units = "imperial";
    facadeScript->settingsThrow = true;
    offer("1.8.0");
    EXPECT_EQ(engine->updateFirmware(true), 0);
    EXPECT_EQ(finished(), (std::vector<std::string>{"0"}));
    Tree stored;
    ASSERT_TRUE(Tarvo::LogLibrary::appInstance().getFirmwareSettingsData(kSerial, stored));
    EXPECT_EQ(settingsOf(stored, "zml.DeviceSettings.Units"), "imperial");
}

// ---- runs that end early --------------------------------------------------------------

TEST_F(FirmwareUpdateRig, NoDeviceIsCodeOneAndNothingElse)
{
    ASSERT_NO_FATAL_FAILURE(startEngine());
    client.log.clear();
    EXPECT_EQ(engine->updateFirmware(true), 4);
    EXPECT_EQ(client.log.names(), (std::vector<std::string>{"firmwareUpdateFinished(1)"}));
}

TEST_F(FirmwareUpdateRig, NoNewerFirmwareIsCodeTwoUnlessForced)
{
    offer("1.6.10", image); // the device's own version
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    EXPECT_EQ(engine->updateFirmware(false), 2);
    EXPECT_EQ(finished(), (std::vector<std::string>{"2"}));
    EXPECT_TRUE(progress().empty());
    EXPECT_EQ(updateModeRequests(), 0u);
    EXPECT_FALSE(fs::exists(backupFile()));
}

// A forced update is what the recovery ladder asks for when the device's
// application does not run, so its settings may well be unreadable then: a
// backup is replaced only by a complete read, and otherwise the one stored
// before is what comes back.
TEST_F(FirmwareUpdateRig, UnreadableSettingsAreCodeThreeBeforeUpdateModeAndForcedGoesOn)
{
    offer(kOffered, image);
    memory->loadResult = DEVICE_RESULT_ERROR;
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    EXPECT_EQ(engine->updateFirmware(false), 2);
    EXPECT_EQ(finished(), (std::vector<std::string>{"3"}));
    EXPECT_EQ(updateModeRequests(), 0u);
    EXPECT_EQ(firmwareRequests(), 0u);

    // Forced without any earlier backup: nothing incomplete is stored, the
    // nodes that were read are.
    client.log.clear();
    LogRecorder log;
    EXPECT_EQ(engine->updateFirmware(true), 0);
    EXPECT_TRUE(LogRecorder::contains("loading settings failed, but will continue because forced"));
    EXPECT_EQ(finished(), (std::vector<std::string>{"0"}));
    EXPECT_FALSE(fs::exists(backupFile()));
    EXPECT_TRUE(fs::exists(nodeFile("TimelinePart")));
    ASSERT_EQ(memory->savedSettings.size(), 1u);
    EXPECT_EQ(settingsOf(memory->savedSettings[0], "zml.DeviceSettings.Units"), "");

    // A complete backup, then a forced update that cannot read the settings:
    // the stored backup stays and is restored, without a web merge.
    memory->loadResult = DEVICE_RESULT_OK;
    offer("1.8.0");
    ASSERT_EQ(engine->updateFirmware(false), 0);
    EXPECT_EQ(settingsOf(storedBackup(), "zml.DeviceSettings.Units"), "metric");
    const std::string kept = SyncTest::readFile(backupFile());
    memory->loadResult = DEVICE_RESULT_ERROR;
    memory->units = "factory";
    memory->savedSettings.clear();
    facadeScript->log.clear();
    client.log.clear();
    EXPECT_EQ(engine->updateFirmware(true), 0);
    EXPECT_EQ(finished(), (std::vector<std::string>{"0"}));
    EXPECT_TRUE(LogRecorder::contains("could not be read; the stored backup is kept and restored"));
    EXPECT_EQ(SyncTest::readFile(backupFile()), kept);
    ASSERT_EQ(memory->savedSettings.size(), 1u);
    EXPECT_EQ(settingsOf(memory->savedSettings[0], "zml.DeviceSettings.Units"), "metric");
    EXPECT_EQ(settingsOf(memory->savedSettings[0], "zml.DeviceSettings.FromWeb"), "yes");
    EXPECT_EQ(facadeScript->log.count("syncDeviceSettings"), 0u);
    EXPECT_EQ(memory->markupWrites.back(), "<zml>" + memory->history + "</zml>");
}

// A forced update whose device refuses every read of its settings, with no
// backup stored by an earlier update: what the last sync carried to the
// device goes back in place of the new firmware's defaults, merged with the
// web's or not, and is stored as the backup, so that a restore the device
// refuses is done by the next sync. With no such record nothing is stored,
// and no restore is left waiting for a backup that is not there.
struct UnreadableBackupCase {
    const char* name;
    bool user;
    bool recorded;
    bool restoreRefused;
    const char* code;
};

struct UnreadableBackup : FirmwareUpdateRig, ::testing::WithParamInterface<UnreadableBackupCase> {};

TEST_P(UnreadableBackup, RestoresWhatTheLastSyncCarried)
{
    const UnreadableBackupCase& c = GetParam();
    if (!c.user)
        client.email.clear();
    offer(kOffered, image);
    model.setResetObserver([this] {
        std::lock_guard<std::mutex> lock(memory->lock);
        memory->units = "factory";
        memory->weight = "50";
        memory->loadResult = DEVICE_RESULT_OK;
    });
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
    if (!library.hasDevice(kSerial))
        library.addDevice(engine->getCurrentDevice()->getDeviceInfoTree());
    Tree carried;
    carried.put("zml.DeviceSettings.Units", "imperial");
    carried.put("zml.DeviceSettings.Weight", "64");
    ASSERT_TRUE(library.setSettingsCarried(kSerial, c.recorded ? &carried : nullptr));
    ASSERT_TRUE(storedBackup().empty());
    memory->loadResult = DEVICE_RESULT_ERROR;
    if (c.restoreRefused)
        memory->saveResult = DEVICE_RESULT_ERROR;

    engine->updateFirmware(true);
    EXPECT_EQ(finished(), (std::vector<std::string>{c.code}));
    EXPECT_EQ(model.installedImage(), imageBytes());
    ASSERT_FALSE(memory->savedSettings.empty());
    const std::string units = c.recorded ? "imperial" : "";
    EXPECT_EQ(settingsOf(memory->savedSettings[0], "zml.DeviceSettings.Units"), units);
    EXPECT_EQ(settingsOf(memory->savedSettings[0], "zml.DeviceSettings.Weight"), c.recorded ? "64" : "");
    EXPECT_EQ(settingsOf(memory->savedSettings[0], "zml.DeviceSettings.FromWeb"), c.user ? "yes" : "");
    EXPECT_EQ(settingsOf(storedBackup(), "zml.DeviceSettings.Units"), units);
    EXPECT_EQ(library.isFirmwareSettingsRestorePending(kSerial), c.restoreRefused && c.recorded);
    if (!c.recorded)
        return;

    if (c.restoreRefused) {
        memory->saveResult = DEVICE_RESULT_OK;
        client.email = kEmail;
        engine->syncDevice();
        EXPECT_FALSE(library.isFirmwareSettingsRestorePending(kSerial));
    }
    EXPECT_EQ(memory->units, "imperial");
    EXPECT_EQ(memory->weight, "64");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, UnreadableBackup,
    ::testing::Values(UnreadableBackupCase{"MergedWithTheWeb", true, true, false, "0"},
                      UnreadableBackupCase{"WithoutAUser", false, true, false, "0"},
                      UnreadableBackupCase{"RestoreRefused", false, true, true, "9"},
                      UnreadableBackupCase{"NothingRecordedAndRestoreRefused", true, false, true, "9"}),
    [](const ::testing::TestParamInfo<UnreadableBackupCase>& info) { return std::string(info.param.name); });

// A restore that fails still puts the firmware in, and the result says that
// the settings are not back. The backup stays marked: the next update writes
// it back before it reads the device, so the new firmware's defaults never
// replace the user's backup, and only a restore that worked ends the mark.
TEST_F(FirmwareUpdateRig, AFailedRestoreIsReportedAndTheMarkedBackupGoesBackFirst)
{
    LogRecorder log;
    ASSERT_NO_FATAL_FAILURE(updateWhoseRestoreFails());
    EXPECT_EQ(model.installedImage(), imageBytes());
    EXPECT_TRUE(LogRecorder::contains("is updated, but its settings are not restored; they are restored at the "
                                      "device's next connection"));
    const std::string kept = SyncTest::readFile(backupFile());

    // The new firmware's defaults on the device, whose restore fails again:
    // the marked backup is this update's backup too.
    EXPECT_EQ(memory->units, "factory");
    client.log.clear();
    offer("1.8.0");
    EXPECT_EQ(engine->updateFirmware(false), 2);
    EXPECT_EQ(finished(), (std::vector<std::string>{"9"}));
    EXPECT_TRUE(LogRecorder::contains("was not restored by an earlier update; it is kept and restored by this one"));
    EXPECT_EQ(SyncTest::readFile(backupFile()), kept);

    // The device takes settings again: the marked backup goes back before
    // the read, and the read backs up the user's settings, not the defaults.
    memory->saveResult = DEVICE_RESULT_OK;
    memory->savedSettings.clear();
    client.log.clear();
    offer("1.9.0");
    EXPECT_EQ(engine->updateFirmware(false), 0);
    EXPECT_EQ(finished(), (std::vector<std::string>{"0"}));
    ASSERT_FALSE(memory->savedSettings.empty());
    EXPECT_EQ(settingsOf(memory->savedSettings[0], "zml.DeviceSettings.Units"), "metric");
    EXPECT_EQ(settingsOf(storedBackup(), "zml.DeviceSettings.Units"), "metric");
    EXPECT_EQ(memory->units, "metric");
    EXPECT_FALSE(restorePending());
}

// The next connection's sync writes the marked backup back before it reads
// the device; a restore that fails keeps the mark for the one after.
TEST_F(FirmwareUpdateRig, TheNextSyncRestoresTheMarkedBackup)
{
    ASSERT_NO_FATAL_FAILURE(updateWhoseRestoreFails());
    EXPECT_EQ(memory->units, "factory");

    memory->savedSettings.clear();
    engine->syncDevice();
    EXPECT_EQ(memory->savedSettings.size(), 1u);
    EXPECT_TRUE(restorePending());

    memory->saveResult = DEVICE_RESULT_OK;
    memory->savedSettings.clear();
    engine->syncDevice();
    ASSERT_EQ(memory->savedSettings.size(), 1u);
    EXPECT_EQ(settingsOf(memory->savedSettings[0], "zml.DeviceSettings.Units"), "metric");
    EXPECT_EQ(memory->units, "metric");
    EXPECT_FALSE(restorePending());

    // Nothing waits any more: the next sync writes no settings.
    memory->savedSettings.clear();
    engine->syncDevice();
    EXPECT_TRUE(memory->savedSettings.empty());
}

// The update's reset leaves the new firmware's defaults and the restore
// fails: the update ends 9, or 7 when the boot loader did not take the
// image. The user then sets the weight on the device; the next sync reads
// the device first, keeps that weight and restores the units from the
// backup, and only then lets go of the backup.
struct PendingRestoreCase {
    const char* name;
    bool imageTaken;
    const char* code;
};

struct PendingRestore : FirmwareUpdateRig, ::testing::WithParamInterface<PendingRestoreCase> {};

TEST_P(PendingRestore, TheNextSyncKeepsWhatTheUserSetOnTheDevice)
{
    if (!GetParam().imageTaken)
        scriptAnImageTheBootLoaderDoesNotTake(*this);
    ASSERT_NO_FATAL_FAILURE(updateWhoseRestoreFails(GetParam().code));

    memory->weight = "75";
    memory->saveResult = DEVICE_RESULT_OK;
    memory->savedSettings.clear();
    engine->syncDevice();
    ASSERT_FALSE(memory->savedSettings.empty());
    EXPECT_EQ(settingsOf(memory->savedSettings[0], "zml.DeviceSettings.Weight"), "75");
    EXPECT_EQ(memory->weight, "75");
    EXPECT_EQ(memory->units, "metric");
    EXPECT_FALSE(restorePending());

    // A device that cannot be read is not written: the backup waits.
    ASSERT_TRUE(Tarvo::LogLibrary::appInstance().setFirmwareSettingsRestored(kSerial, false));
    memory->loadResult = DEVICE_RESULT_ERROR;
    memory->savedSettings.clear();
    engine->syncDevice();
    EXPECT_TRUE(memory->savedSettings.empty());
    EXPECT_TRUE(restorePending());
}

INSTANTIATE_TEST_SUITE_P(Codes, PendingRestore,
                         ::testing::Values(PendingRestoreCase{"UpdatedCodeNine", true, "9"},
                                           PendingRestoreCase{"NotTakenCodeSeven", false, "7"}),
                         [](const ::testing::TestParamInfo<PendingRestoreCase>& info) {
                             return std::string(info.param.name);
                         });

// What the user sets on the watch after an update whose restore did not
// finish is told from what the update left by the settings the device held
// as it came back from the reset, before the restore wrote anything. A
// restore that fails again, at the next sync or at the start of a second
// update, keeps telling them apart from that base: the device it reads then
// already holds the user's change.
struct UserSetAfterUpdate : FirmwareUpdateRig {
    void userSets(const std::string& weight)
    {
        std::lock_guard<std::mutex> lock(memory->lock);
        memory->weight = weight;
    }
    void expectUsersSettingsWithTheBackups()
    {
        std::lock_guard<std::mutex> lock(memory->lock);
        EXPECT_EQ(memory->weight, "75");
        EXPECT_EQ(memory->units, "metric");
    }
};

TEST_F(UserSetAfterUpdate, ARestoreCutByTheDeviceGoingAwayKeepsTheWeightSetAfterwards)
{
    ASSERT_NO_FATAL_FAILURE(updateWhoseRestoreFails("9", RestoreFault::DeviceGone));

    {
        std::lock_guard<std::mutex> lock(memory->lock);
        memory->gone = memory->goneAtSave = false;
    }
    userSets("75");
    engine->syncDevice();
    expectUsersSettingsWithTheBackups();
    EXPECT_FALSE(restorePending());
}

TEST_F(UserSetAfterUpdate, ARestoreRefusedAgainAtTheNextSyncKeepsItsBase)
{
    ASSERT_NO_FATAL_FAILURE(updateWhoseRestoreFails());

    userSets("75");
    engine->syncDevice();
    EXPECT_TRUE(restorePending());
    memory->saveResult = DEVICE_RESULT_OK;
    engine->syncDevice();
    expectUsersSettingsWithTheBackups();
    EXPECT_FALSE(restorePending());
}

// The restore that waits is refused again at the start of a second update;
// the device takes settings after that update's reset.
TEST_F(UserSetAfterUpdate, ASecondUpdateAfterAFailedRestoreKeepsWhatTheUserSetSince)
{
    ASSERT_NO_FATAL_FAILURE(updateWhoseRestoreFails("9", RestoreFault::Refused, [this](int resets) {
        if (resets == 2)
            memory->saveResult = DEVICE_RESULT_OK;
    }));

    userSets("75");
    client.log.clear();
    offer("1.8.0");
    EXPECT_EQ(engine->updateFirmware(false), 0);
    EXPECT_EQ(finished(), (std::vector<std::string>{"0"}));
    expectUsersSettingsWithTheBackups();
    EXPECT_FALSE(restorePending());
    EXPECT_EQ(settingsOf(storedBackup(), "zml.DeviceSettings.Weight"), "75");
}

// The restore that waits is refused again at the start of a second update,
// whose own reset the watch then refuses: the watch stays in its boot loader
// until the recovery reset, and comes back from it on the new firmware's
// defaults. What the user sets on it after that reset stays at the next
// sync, around which the backup goes back.
TEST_F(UserSetAfterUpdate, ARecoveryResetAfterASecondUpdateKeepsWhatTheUserSetSince)
{
    ASSERT_NO_FATAL_FAILURE(updateWhoseRestoreFails());

    client.log.clear();
    offer("1.8.0");
    wrist->failRequests(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_RESET, -1);
    EXPECT_EQ(engine->updateFirmware(false), 2);
    EXPECT_EQ(finished(), (std::vector<std::string>{"8"}));
    ASSERT_TRUE(restorePending());
    wrist->clearFaults();
    ASSERT_EQ(engine->resetCurrentDevice(), 0);
    {
        std::lock_guard<std::mutex> lock(memory->lock);
        ASSERT_EQ(memory->units, "factory");
    }

    userSets("75");
    memory->saveResult = DEVICE_RESULT_OK;
    engine->syncDevice();
    expectUsersSettingsWithTheBackups();
    EXPECT_FALSE(restorePending());
}

// An update that stops after its upload, before its restore: the reset
// refused (the user resets the watch later), or the watch back only after
// the update stopped waiting. The watch comes back on the new firmware's
// defaults, and the next sync writes the backup back around what the user
// set on the watch since it was plugged in again.
struct StoppedBeforeRestoreCase {
    const char* name;
    bool resetRefused;
    // Set on the watch before the sync; empty: nothing.
    const char* userWeight;
};

struct StoppedBeforeRestore : UserSetAfterUpdate, ::testing::WithParamInterface<StoppedBeforeRestoreCase> {};

TEST_P(StoppedBeforeRestore, LeavesTheRestoreToTheNextSync)
{
    offer(kOffered, image);
    factoryAtReset();
    if (!GetParam().resetRefused)
        timing.restartWaitLimit = std::chrono::milliseconds(1500);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    if (GetParam().resetRefused)
        wrist->failRequests(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_RESET, -1);
    else
        applicationStaysAway = true;
    EXPECT_EQ(engine->updateFirmware(false), 2);
    EXPECT_EQ(finished(), (std::vector<std::string>{"8"}));
    EXPECT_TRUE(restorePending());

    if (GetParam().resetRefused) {
        wrist->clearFaults();
        ASSERT_EQ(engine->resetCurrentDevice(), 0);
    } else {
        applicationStaysAway = false;
        ASSERT_TRUE(wrist->settle(std::chrono::seconds(20)));
        ASSERT_TRUE(handOverLastMade());
    }
    {
        std::lock_guard<std::mutex> lock(memory->lock);
        ASSERT_EQ(memory->units, "factory");
    }
    const std::string weight = *GetParam().userWeight ? GetParam().userWeight : "70";
    if (*GetParam().userWeight)
        userSets(weight);
    memory->savedSettings.clear();
    engine->syncDevice();
    ASSERT_FALSE(memory->savedSettings.empty());
    EXPECT_EQ(settingsOf(memory->savedSettings[0], "zml.DeviceSettings.Units"), "metric");
    EXPECT_EQ(memory->units, "metric");
    EXPECT_EQ(memory->weight, weight);
    EXPECT_FALSE(restorePending());
}

INSTANTIATE_TEST_SUITE_P(Ways, StoppedBeforeRestore,
                         ::testing::Values(StoppedBeforeRestoreCase{"ResetRefused", true, ""},
                                           StoppedBeforeRestoreCase{"ResetRefusedAndSetByTheUser", true, "75"},
                                           StoppedBeforeRestoreCase{"BackAfterTheWait", false, ""},
                                           StoppedBeforeRestoreCase{"BackAfterTheWaitAndSetByTheUser", false, "75"}),
                         [](const ::testing::TestParamInfo<StoppedBeforeRestoreCase>& info) {
                             return std::string(info.param.name);
                         });

// A read that answers OK but holds no settings, or that marks them unread,
// is a failed read: it replaces no backup and, without force, stops the
// update before update mode.
TEST_F(FirmwareUpdateRig, ASettingsReadWithoutSettingsReplacesNoBackup)
{
    struct Case {
        const char* name;
        bool givesSettings;
        bool marksUnread;
    };
    const Case cases[] = {{"gives nothing", false, false}, {"marks the settings unread", true, true}};
    offer(kOffered, image);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    ASSERT_EQ(engine->updateFirmware(false), 0);
    const std::string kept = SyncTest::readFile(backupFile());
    const std::size_t modes = updateModeRequests();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memory->givesSettings = c.givesSettings;
        memory->marksUnread = c.marksUnread;
        memory->units = "partial";
        memory->savedSettings.clear();
        client.log.clear();
        offer("1.8.0", image);
        LogRecorder log;
        EXPECT_EQ(engine->updateFirmware(false), 2);
        EXPECT_EQ(finished(), (std::vector<std::string>{"3"}));
        EXPECT_TRUE(LogRecorder::contains("firmwareUpdate: the settings read from " + std::string(kSerial) +
                                          " are incomplete"));
        EXPECT_EQ(updateModeRequests(), modes);
        EXPECT_EQ(SyncTest::readFile(backupFile()), kept);
        EXPECT_TRUE(memory->savedSettings.empty());
    }
}

TEST_F(FirmwareUpdateRig, ABackupTheLibraryCannotStoreIsCodeThreeBeforeUpdateMode)
{
    offer(kOffered, image);
    // The file's place is taken: the store fails.
    fs::create_directories(backupFile());
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    LogRecorder log;
    EXPECT_EQ(engine->updateFirmware(false), 2);
    EXPECT_EQ(finished(), (std::vector<std::string>{"3"}));
    EXPECT_TRUE(LogRecorder::contains("could not be stored"));
    EXPECT_EQ(updateModeRequests(), 0u);
    EXPECT_EQ(firmwareRequests(), 0u);
    // The library knew the device before it was asked to keep its backup.
    EXPECT_TRUE(Tarvo::LogLibrary::appInstance().hasDevice(kSerial));
}

// A device class that reads and writes no settings (the belt) has none to
// restore: its forced update is done, with no restore left waiting.
TEST_F(FirmwareUpdateRig, AClassWithoutSettingsEndsDoneWithNoRestorePending)
{
    offer(kOffered, image);
    memory->loadResult = DEVICE_RESULT_NOT_IMPLEMENTED;
    memory->saveResult = DEVICE_RESULT_NOT_IMPLEMENTED;
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    EXPECT_EQ(engine->updateFirmware(true), 0);
    EXPECT_EQ(finished(), (std::vector<std::string>{"0"}));
    EXPECT_FALSE(restorePending());
    EXPECT_TRUE(memory->savedSettings.empty());
}

// A markup node read that fails, is cut or holds no element would leave that
// node out of the restore: the update ends before update mode with the
// backup's code, and the library keeps the backup it had. A device whose
// descriptors lack the path holds no such node and is updated.
TEST_F(FirmwareUpdateRig, AMarkupNodeReadThatFailsIsCodeThreeBeforeUpdateMode)
{
    struct Case {
        const char* name;
        std::string timeline;
        std::string history;
        std::string failingNode;
        DeviceResult failingResult;
    };
    const std::string timeline = "<TimelinePart><Step>7</Step></TimelinePart>";
    const std::string history = "<DeviceHistory><Hours>12</Hours></DeviceHistory>";
    const Case cases[] = {
        {"timeline refused", timeline, history, "TimelinePart", DEVICE_RESULT_ERROR},
        {"history silent", timeline, history, "DeviceHistory", DEVICE_RESULT_ERROR_TIMEOUT},
        {"timeline cut", "<TimelinePart><Step>7</St", history, "", DEVICE_RESULT_OK},
        {"history empty", timeline, "", "", DEVICE_RESULT_OK},
        {"history without its end", timeline, "<DeviceHistory><Hours>12</Hours>", "", DEVICE_RESULT_OK},
    };
    offer(kOffered, image);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    ASSERT_EQ(engine->updateFirmware(false), 0);
    const std::string keptSettings = SyncTest::readFile(backupFile());
    const std::string keptTimeline = SyncTest::readFile(nodeFile("TimelinePart"));
    const std::string keptHistory = SyncTest::readFile(nodeFile("DeviceHistory"));
    ASSERT_FALSE(keptTimeline.empty());
    ASSERT_FALSE(keptHistory.empty());
    const std::size_t modes = updateModeRequests();
    const std::size_t uploads = firmwareRequests();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(memory->lock);
            memory->timeline = c.timeline;
            memory->history = c.history;
            memory->failingNode = c.failingNode;
            memory->failingResult = c.failingResult;
            memory->savedSettings.clear();
            memory->markupWrites.clear();
        }
        client.log.clear();
        offer("1.8.0");
        EXPECT_EQ(engine->updateFirmware(false), 2);
        EXPECT_EQ(finished(), (std::vector<std::string>{"3"}));
        EXPECT_EQ(updateModeRequests(), modes);
        EXPECT_EQ(firmwareRequests(), uploads);
        EXPECT_EQ(SyncTest::readFile(backupFile()), keptSettings);
        EXPECT_EQ(SyncTest::readFile(nodeFile("TimelinePart")), keptTimeline);
        EXPECT_EQ(SyncTest::readFile(nodeFile("DeviceHistory")), keptHistory);
        EXPECT_TRUE(memory->savedSettings.empty());
        EXPECT_TRUE(memory->markupWrites.empty());
    }

    // Descriptors without the timeline: nothing of it to keep, the update
    // completes and the history goes back.
    {
        std::lock_guard<std::mutex> lock(memory->lock);
        memory->timeline = timeline;
        memory->history = history;
        memory->failingNode = "TimelinePart";
        memory->failingResult = DEVICE_RESULT_NOT_VALID_DATA;
        memory->failingStatus = std::string("<zml><Tarvo><RequestStatus><Message>") +
                                DizEndDevice::kUnknownPathMessage + "</Message></RequestStatus></Tarvo></zml>";
        memory->markupWrites.clear();
    }
    client.log.clear();
    offer("1.8.0");
    EXPECT_EQ(engine->updateFirmware(false), 0);
    EXPECT_EQ(finished(), (std::vector<std::string>{"0"}));
    EXPECT_EQ(memory->markupWrites, (std::vector<std::string>{"<zml>" + history + "</zml>"}));
}

struct WebFault {
    const char* name;
    std::function<void(FirmwareUpdateRig&)> arrange;
};

struct FirmwareUpdateWebFault : FirmwareUpdateRig, ::testing::WithParamInterface<WebFault> {
};

TEST_P(FirmwareUpdateWebFault, IsCodeFiveAndNothingReachesTheDevice)
{
    offer(kOffered, image);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    GetParam().arrange(*this);
    EXPECT_EQ(engine->updateFirmware(true), 2);
    EXPECT_EQ(finished(), (std::vector<std::string>{"5"}));
    EXPECT_EQ(updateModeRequests(), 0u);
    EXPECT_EQ(firmwareRequests(), 0u);
    EXPECT_TRUE(progress().empty());
    // The backup was stored before anything went to the web service.
    EXPECT_TRUE(fs::exists(backupFile()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareUpdateWebFault,
    ::testing::Values(
        WebFault{"VersionRefused",
                 [](FirmwareUpdateRig& t) {
                     t.firmware.script(FirmwareResources::Step::Version, StandInReply::text(500, "{}"));
                 }},
        WebFault{"InformationRefused",
                 [](FirmwareUpdateRig& t) {
                     t.firmware.script(FirmwareResources::Step::Info, StandInReply::text(404, "{}"));
                 }},
        WebFault{"ImageRefused",
                 [](FirmwareUpdateRig& t) {
                     t.firmware.script(FirmwareResources::Step::Image, StandInReply::text(503, ""));
                 }},
        WebFault{"ImageShorterThanItsHeader",
                 [](FirmwareUpdateRig& t) { t.offer(kOffered, t.image.substr(0, 31)); }},
        // Answered OK, but not the image that the information describes.
        WebFault{"ImageCutShort",
                 [](FirmwareUpdateRig& t) {
                     t.firmware.script(FirmwareResources::Step::Image,
                                       StandInReply::text(200, t.image.substr(0, 600), "application/octet-stream"));
                 }},
        WebFault{"ImageOfTheDescribedSizeWithOtherBytes",
                 [](FirmwareUpdateRig& t) {
                     std::string changed = t.image;
                     changed[700] = char(changed[700] ^ 0x01);
                     t.firmware.script(FirmwareResources::Step::Image,
                                       StandInReply::text(200, changed, "application/octet-stream"));
                 }},
        WebFault{"SizeDescribedAsNoNumber",
                 [](FirmwareUpdateRig& t) {
                     const nlohmann::json info = {
                         {"Version", kOffered},
                         {"BinaryUri", FirmwareResources::imagePath(kModel, kHardware, kOffered)},
                         {"Size", "1057 bytes"}};
                     t.firmware.script(FirmwareResources::Step::Info, StandInReply::text(200, info.dump()));
                 }},
        WebFault{"ImageAboveSixteenMegabytes",
                 [](FirmwareUpdateRig& t) {
                     t.offer(kOffered, std::string(16u * 1024u * 1024u + 1u, 'x'));
                 }}),
    [](const ::testing::TestParamInfo<WebFault>& info) { return std::string(info.param.name); });

// A web service whose information gives neither size nor digest, and an
// image cut short on the way: the boot loader does not take it and starts the
// old application again. The update is not done; the settings went back, and
// the next run puts the firmware in.
TEST_F(FirmwareUpdateRig, AnImageTheBootLoaderDoesNotTakeIsCodeSevenAndTheSettingsGoBack)
{
    offer(kOffered, image);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    scriptAnImageTheBootLoaderDoesNotTake(*this);
    LogRecorder log;
    EXPECT_EQ(engine->updateFirmware(false), 2);
    EXPECT_EQ(finished(), (std::vector<std::string>{"7"}));
    EXPECT_TRUE(LogRecorder::contains(std::string(kSerial) + " came back with firmware 1.6.10, not 1.7.0"));
    EXPECT_EQ(model.installs(), 0u);
    EXPECT_EQ(model.applicationVersion(), DizVersion(1, 6, 10));
    EXPECT_FALSE(engine->recoveryFirmwareTask()->isDone());
    EXPECT_EQ(engine->syncs.load() + engine->sgeeUpdates.load(), 0) << "no closing phase";
    EXPECT_NE(progress().back(), 100);
    ASSERT_EQ(memory->savedSettings.size(), 1u);
    EXPECT_EQ(settingsOf(memory->savedSettings[0], "zml.DeviceSettings.Units"), "metric");
    EXPECT_EQ(memory->markupWrites.size(), 2u);
    EXPECT_FALSE(restorePending());
    EXPECT_EQ(settingsOf(storedBackup(), "zml.DeviceSettings.Units"), "metric");

    client.log.clear();
    EXPECT_EQ(engine->updateFirmware(false), 0);
    EXPECT_EQ(finished(), (std::vector<std::string>{"0"}));
    EXPECT_EQ(model.installedImage(), imageBytes());
}

TEST_F(FirmwareUpdateRig, AnAnswerWithoutTheInformationAddressIsCodeSixBeforeUpdateMode)
{
    offer(kOffered, image);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    firmware.script(FirmwareResources::Step::Version,
                    StandInReply::text(200, R"({"LatestFirmware":{"Version":"1.7.0"}})"));
    LogRecorder log;
    EXPECT_EQ(engine->updateFirmware(true), 2);
    EXPECT_EQ(finished(), (std::vector<std::string>{"6"}));
    EXPECT_TRUE(LogRecorder::contains("exception catched during firmware update"));
    EXPECT_EQ(updateModeRequests(), 0u);
}

TEST_F(FirmwareUpdateRig, RefusedUpdateModeIsCodeSixAndTheHandOverIsClosed)
{
    offer(kOffered, image);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    wrist->failRequests(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_UPDATE_MODE);

    LogRecorder log;
    EXPECT_EQ(engine->updateFirmware(false), 2);
    EXPECT_EQ(finished(), (std::vector<std::string>{"6"}));
    EXPECT_TRUE(LogRecorder::contains("failed to put device into update mode"));
    EXPECT_EQ(firmwareRequests(), 0u);

    // No restart awaited any more: a reset that the client asks for now is
    // its own hand-over and comes back.
    EXPECT_EQ(engine->resetCurrentDevice(), 0);
}

TEST_F(FirmwareUpdateRig, AfterARefusedUpdateModeTheNextUpdateCompletes)
{
    offer(kOffered, image);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    wrist->failRequests(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_UPDATE_MODE);
    LogRecorder log;
    EXPECT_EQ(engine->updateFirmware(false), 2);
    EXPECT_EQ(engine->updateFirmware(false), 0) << LogRecorder::text();
    EXPECT_EQ(finished(), (std::vector<std::string>{"6", "0"}));
    EXPECT_EQ(model.installedImage(), imageBytes());
    // The device that refused stayed on its link: one restart into update
    // mode and one back, and the application is current again.
    EXPECT_EQ(wrist->restarts(), 2u);
    auto device = engine->getCurrentDevice();
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->hasOption("firmware.bootupdate"));
}

TEST_F(FirmwareUpdateRig, ADeviceThatDoesNotComeBackFromUpdateModeIsCodeSix)
{
    offer(kOffered, image);
    timing.restartWaitLimit = std::chrono::milliseconds(300);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    wrist->stayAway(true);
    LogRecorder log;
    EXPECT_EQ(engine->updateFirmware(false), 2);
    EXPECT_EQ(finished(), (std::vector<std::string>{"6"}));
    EXPECT_TRUE(LogRecorder::contains("timeout while waiting for device restart"));
    EXPECT_EQ(firmwareRequests(), 0u);
}

TEST_F(FirmwareUpdateRig, ADeviceBackWithoutItsBootLoaderIsCodeSix)
{
    offer(kOffered, image);
    updateModeOptions = applicationOptions; // the "boot loader" takes no image
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    LogRecorder log;
    EXPECT_EQ(engine->updateFirmware(false), 2);
    EXPECT_EQ(finished(), (std::vector<std::string>{"6"}));
    EXPECT_TRUE(LogRecorder::contains("device does not support firmware update"));
    EXPECT_EQ(firmwareRequests(), 0u);
}

TEST_F(FirmwareUpdateRig, AStartRefusedThreeTimesPausesAndTheFourthAttemptGoesOn)
{
    offer(kOffered, image);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    model.refuseStarts(3);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(engine->updateFirmware(false), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 3 * timing.firmwareStartPause);
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_FIRMWARE, DIZ_MSG_SUBID_FIRMWARE_UPLOAD_START), 4u);
    EXPECT_EQ(model.installedImage(), imageBytes());
}

TEST_F(FirmwareUpdateRig, AStartRefusedFourTimesIsCodeSevenAndTheBackupStays)
{
    offer(kOffered, image);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    model.refuseStarts(4);
    LogRecorder log;
    EXPECT_EQ(engine->updateFirmware(false), 2);
    EXPECT_EQ(finished(), (std::vector<std::string>{"7"}));
    EXPECT_TRUE(LogRecorder::contains("Giving up."));
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_FIRMWARE, DIZ_MSG_SUBID_FIRMWARE_UPLOAD_DATA), 0u);
    EXPECT_TRUE(fs::exists(backupFile()));
    EXPECT_TRUE(engine->getCurrentDevice()->hasOption("firmware.upload")) << "left in update mode";
}

TEST_F(FirmwareUpdateRig, ARejectedPieceIsCodeSevenWithoutAReset)
{
    offer(kOffered, image);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    model.refusePiece(1);
    EXPECT_EQ(engine->updateFirmware(false), 2);
    EXPECT_EQ(finished(), (std::vector<std::string>{"7"}));
    EXPECT_EQ(progress(), (std::vector<int>{5, 10, 24}));
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_RESET), 0u);
    EXPECT_EQ(model.installs(), 0u);
}

TEST_F(FirmwareUpdateRig, ALostAcknowledgementStartsTheUploadOverAndNoPieceIsSentTwice)
{
    offer(kOffered, image);
    timing.firmwarePieceLimit = std::chrono::milliseconds(500);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    model.loseAcknowledgementOf(1); // the second piece: stored, never acknowledged
    EXPECT_EQ(engine->updateFirmware(false), 0);
    EXPECT_EQ(finished(), (std::vector<std::string>{"0"}));
    // The first upload ended at the silent piece; the second went through.
    EXPECT_EQ(pieceSizes(), (std::vector<std::vector<std::size_t>>{{512, 512}, {512, 512, 1}}));
    EXPECT_EQ(model.installedImage(), imageBytes());
}

TEST_F(FirmwareUpdateRig, AnUploadThatStartsOverNeverMovesTheProgressBack)
{
    offer(kOffered, image);
    timing.firmwarePieceLimit = std::chrono::milliseconds(500);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    model.loseAcknowledgementOf(2); // the last piece of the first upload
    EXPECT_EQ(engine->updateFirmware(false), 0);
    ASSERT_EQ(pieceSizes(), (std::vector<std::vector<std::size_t>>{{512, 512, 1}, {512, 512, 1}}));
    const std::vector<int> seen = progress();
    ASSERT_GE(seen.size(), 10u);
    // The second upload's first piece (24) is not shown again.
    EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 10),
              (std::vector<int>{5, 10, 24, 39, 39, 40, 40, 50, 60, 65}));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
}

TEST_F(FirmwareUpdateRig, AcknowledgementsLostInEveryUploadEndWithCodeSeven)
{
    offer(kOffered, image);
    timing.firmwarePieceLimit = std::chrono::milliseconds(200);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    for (std::size_t piece = 0; piece < 8; ++piece)
        model.loseAcknowledgementOf(piece);
    EXPECT_EQ(engine->updateFirmware(false), 2);
    EXPECT_EQ(finished(), (std::vector<std::string>{"7"}));
    // One upload and three that started over, one piece each.
    EXPECT_EQ(pieceSizes(), (std::vector<std::vector<std::size_t>>{{512}, {512}, {512}, {512}}));
    EXPECT_EQ(model.installs(), 0u);
    EXPECT_EQ(requestsOf(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_RESET), 0u);
}

TEST_F(FirmwareUpdateRig, ARefusedResetIsCodeEight)
{
    offer(kOffered, image);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    // The reset is the next SYSTEM request after update mode.
    wrist->failRequests(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_RESET, -1);
    LogRecorder log;
    EXPECT_EQ(engine->updateFirmware(false), 2);
    EXPECT_EQ(finished(), (std::vector<std::string>{"8"}));
    EXPECT_TRUE(LogRecorder::contains("SyncServiceImplementation: Error: "));
    EXPECT_EQ(progress().back(), 40);
}

TEST_F(FirmwareUpdateRig, ADeviceThatDoesNotComeBackFromTheResetIsCodeEightWithoutALogLine)
{
    offer(kOffered, image);
    timing.restartWaitLimit = std::chrono::milliseconds(1500);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    // Back from update mode, then gone for good.
    applicationStaysAway = true;
    LogRecorder log;
    EXPECT_EQ(engine->updateFirmware(false), 2);
    EXPECT_EQ(finished(), (std::vector<std::string>{"8"}));
    EXPECT_EQ(model.installs(), 1u);
    EXPECT_FALSE(LogRecorder::contains("timeout while waiting for device restart"));
    EXPECT_FALSE(engine->recoveryFirmwareTask()->isDone());
}

// ---- a link cut mid-upload, and the forced update that follows --------------------------

TEST_F(FirmwareUpdateRig, ALinkCutMidUploadIsSevenAndTheForcedUpdateFromTheBootLoaderRestores)
{
    offer(kOffered, image);
    ASSERT_NO_FATAL_FAILURE(startWithWrist());
    // The link goes down at the first piece, before it is answered.
    sim.setResponder(DIZ_MSG_ID_FIRMWARE, DIZ_MSG_SUBID_FIRMWARE_UPLOAD_DATA,
                     [this](const DizPacket&) -> std::optional<TestSupport::DizSimulator::Reply> {
                         sim.disconnect();
                         return std::nullopt;
                     });
    EXPECT_EQ(engine->updateFirmware(false), 2);
    EXPECT_EQ(finished(), (std::vector<std::string>{"7"}));
    EXPECT_EQ(settingsOf(storedBackup(), "zml.DeviceSettings.Units"), "metric");

    // The device is lost, and comes back in its boot loader; the client is
    // told to start a forced update.
    auto lost = engine->getCurrentDevice();
    ASSERT_TRUE(lost);
    engine->deviceLost(lost);
    model.install(); // the boot loader answers the upload again
    memory->units = "factory"; // what a device without its application would give
    client.log.clear();
    std::shared_ptr<EndDevice> bsl = wrist->connect(true);
    ASSERT_TRUE(bsl);
    engine->deviceFound(bsl);
    ASSERT_TRUE(client.log.waitFor("startFirmwareUpdateNow"));
    EXPECT_NE(client.log.names().back().find(std::string("|") + kSerial + ")"), std::string::npos);

    ASSERT_TRUE(engine->startUpdateFirmware(true));
    ASSERT_TRUE(client.log.waitFor("firmwareUpdateFinished"));
    EXPECT_EQ(finished(), (std::vector<std::string>{"0"}));
    EXPECT_EQ(model.installedImage(), imageBytes());
    // Restored from the stored backup, not from the boot loader.
    ASSERT_FALSE(memory->savedSettings.empty());
    EXPECT_EQ(settingsOf(memory->savedSettings.back(), "zml.DeviceSettings.Units"), "metric");
    EXPECT_EQ(engine->syncs.load(), 0) << "a backup from the library was never merged";
    EXPECT_EQ(engine->sgeeUpdates.load(), 1);

    expectRecoveryCheckFindsTheDeviceOK(*this);
}

} // namespace
} // namespace tests_Sync_test_firmware_update
