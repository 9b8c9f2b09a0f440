// The firmware update: the device's settings backed up (device, web service,
// log library), the newest image fetched and checked, the device put into
// update mode, the image uploaded in pieces, the device reset, its settings
// restored, and a closing sync. Runs on the worker thread and holds the
// progress lock throughout; every run ends with exactly one
// firmwareUpdateFinished.

#include "Tarvo/SyncService/SyncServiceImplementation.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneDevice.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"
#include "Tarvo/Device/DizVersion.h"
#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/Firmware/SettingsBackup.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/SyncService/RecoveryTasks.h"
#include "Tarvo/Tasks/DizCommandTasks.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

namespace Tarvo {
namespace {

using Tree = boost::property_tree::ptree;

constexpr const char* kBootUpdateOption = "firmware.bootupdate";
constexpr const char* kUploadOption = "firmware.upload";
constexpr const char* kTimelineNode = "TimelinePart";
constexpr const char* kHistoryNode = "DeviceHistory";
// Beside a backup that waits for its restore: the user's settings as the
// device held them when it came back from the update's reset, before
// anything was written to it. A value the device holds otherwise later was
// set by the user in between. Empty when the device could not be read then.
constexpr const char* kRestoreBaseNode = "RestoreBase";
constexpr const char* kOfferedVersionPath = "hardware.firmware.version";
// What the web's information record may say of the image.
constexpr const char* kImageSizePath = "firmware.size";
constexpr const char* kImageDigestPath = "firmware.sha256";

// Result codes of firmwareUpdateFinished.
enum FirmwareCode {
    FIRMWARE_DONE = 0,
    FIRMWARE_NO_DEVICE = 1,
    FIRMWARE_NOT_NEWER = 2,
    FIRMWARE_NO_SETTINGS = 3,
    FIRMWARE_WEB_FAILED = 5,
    FIRMWARE_UPDATE_MODE = 6,
    FIRMWARE_UPLOAD_FAILED = 7,
    FIRMWARE_RESET_FAILED = 8,
    // The firmware is in, the user's settings are not: they stay marked and
    // go back at the device's next sync.
    FIRMWARE_SETTINGS_NOT_RESTORED = 9,
    // Internal: the phase went well, the run goes on.
    FIRMWARE_CONTINUE = -1,
};

// One piece of the image, sent exactly once. A device that stored the piece
// but whose acknowledgement was lost would otherwise store it a second time
// on a re-send (the pieces carry no offset); the caller starts the upload
// over instead. A device that answers RETRY has said that it did not take
// the piece, and gets it again.
class SinglePieceUpload : public Task::DIZ::FirmwareUploadData {
public:
    SinglePieceUpload(const uint8_t* data, uint32_t length, EndDevice* device,
                      std::chrono::milliseconds limit)
        : FirmwareUploadData(data, length, device), m_limit(limit)
    {
        // One send: the run loop spends one try before it, the next one
        // ends the task with a time-out.
        mMaxTries = 2;
        mTriesLeft = 2;
    }
    void preparePacket(DizPacket& packet) override
    {
        FirmwareUploadData::preparePacket(packet);
        mTimeout = static_cast<uint32_t>(m_limit.count());
    }

private:
    std::chrono::milliseconds m_limit;
};

// A DIZ system-class command on the device: true when acknowledged, else
// the failure text.
template <typename SystemTask>
bool runSystemCommand(EndDevice& device, std::string& failure)
{
    SystemTask task(&device);
    const Task::TaskResult result = task.runTask();
    failure = Task::DeviceTask::taskResultStr(result);
    return result == Task::TASK_RESULT_OK;
}

// Clears the progress-lock holder on every way out.
class ProgressHolder {
public:
    explicit ProgressHolder(std::atomic<std::thread::id>& holder) : m_holder(holder)
    {
        m_holder.store(std::this_thread::get_id());
    }
    ~ProgressHolder() { m_holder.store(std::thread::id()); }
    ProgressHolder(const ProgressHolder&) = delete;
    ProgressHolder& operator=(const ProgressHolder&) = delete;

private:
    std::atomic<std::thread::id>& m_holder;
};

} // namespace

struct SyncServiceImplementation::FirmwareRun {
    bool forced = false;
    DevicePtr device;
    std::string serial;
    Tree settings;
    std::string timelineNode;
    std::string historyNode;
    bool syncedWithWeb = false;
    std::unique_ptr<unsigned char[]> image;
    uint32_t length = 0;
    // The version the update is for, and whether the device runs it once
    // it is back from the reset.
    DizVersion offered;
    bool installed = false;
    // A restart hand-over this run prepared and nothing has closed yet.
    bool handOver = false;
    // The restore wrote everything back, or its failure is marked in the
    // library for a later restore.
    bool restored = false;
    bool restoreMarked = false;
    // The device class reads and writes no settings (the belt): none are
    // kept across the update, and none wait for a restore.
    bool keepsNoSettings = false;
    // The library holds this run's backup: from the reset on, it waits
    // there for its restore.
    bool backupInLibrary = false;
    // The backup's merge handed the device's settings to the web service,
    // and this run recorded that they await the device.
    bool handOverMarked = false;
    // The merge went on without a part the web could not give; where that
    // part is the points, the backup holds the device's own, marks and all.
    bool mergeLeftPartOut = false;
    bool progressRunning = false;
};

bool SyncServiceImplementation::firmwareUpdateHoldsProgress() const
{
    return m_firmwareProgressHolder.load() == std::this_thread::get_id();
}

void SyncServiceImplementation::firmwareProgress(int percent)
{
    if (m_client)
        m_client->firmwareUpdateProgress(percent);
}

SyncResultCode SyncServiceImplementation::updateFirmware(bool forced)
{
    FirmwareRun run;
    run.forced = forced;
    run.device = getCurrentDevice();
    if (!run.device) {
        if (m_client)
            m_client->firmwareUpdateFinished(FIRMWARE_NO_DEVICE);
        return SYNC_RESULT_NO_DEVICE;
    }

    std::unique_lock<std::mutex> progressLock(m_progressLock);
    ProgressHolder holder(m_firmwareProgressHolder);
    TLOG_INFO("SyncServiceImplementation: firmwareUpdate %s", forced ? "forced" : "");

    int code = FIRMWARE_CONTINUE;
    try {
        if (!forced && !firmwareUpdateAvailable()) {
            TLOG_ERROR("SyncServiceImplementation: no firmware update available");
            code = FIRMWARE_NOT_NEWER;
        }
        if (code == FIRMWARE_CONTINUE)
            code = firmwareBackup(run);
        if (code == FIRMWARE_CONTINUE) {
            TLOG_DEBUG("SyncServiceImplementation:starthere");
            code = fetchFirmwareImage(run);
        }
        if (code == FIRMWARE_CONTINUE)
            code = enterFirmwareUpdateMode(run);
        if (code == FIRMWARE_CONTINUE)
            code = uploadFirmwareImage(run);
        if (code == FIRMWARE_CONTINUE)
            code = resetAfterFirmwareUpload(run);
        if (code == FIRMWARE_CONTINUE)
            code = restoreAfterFirmwareUpdate(run);
        // A boot loader that did not take the image starts the old
        // application again: the settings went back to it, but the update
        // is not done.
        if (code == FIRMWARE_CONTINUE && !run.installed)
            code = FIRMWARE_UPLOAD_FAILED;
        if (code == FIRMWARE_CONTINUE) {
            closeFirmwareUpdate(run);
            code = FIRMWARE_DONE;
            // The closing sync tries the marked backup once more.
            if (!run.restored &&
                (!run.restoreMarked || LogLibrary::appInstance().isFirmwareSettingsRestorePending(run.serial))) {
                if (run.backupInLibrary)
                    TLOG_ERROR("SyncServiceImplementation: firmwareUpdate: the firmware of %s is updated, but its "
                               "settings are not restored; they are restored at the device's next connection",
                               run.serial.c_str());
                else
                    TLOG_ERROR("SyncServiceImplementation: firmwareUpdate: the firmware of %s is updated, but its "
                               "settings are not restored, and no backup of them is stored",
                               run.serial.c_str());
                code = FIRMWARE_SETTINGS_NOT_RESTORED;
            }
        }
    } catch (const std::exception& e) {
        TLOG_ERROR("SyncServiceImplementation: exception catched during firmware update: %s",
                   e.what());
        code = FIRMWARE_UPDATE_MODE;
    }
    if (run.handOver) {
        cancelRestartHandOver();
        run.handOver = false;
    }
    if (run.progressRunning)
        stopProgressUpdate();

    if (code == FIRMWARE_DONE || code == FIRMWARE_SETTINGS_NOT_RESTORED) {
        if (m_recoveryFirmwareTask)
            m_recoveryFirmwareTask->setDone(true);
        firmwareProgress(100);
    }
    if (m_client)
        m_client->firmwareUpdateFinished(code);
    return code == FIRMWARE_DONE ? SYNC_RESULT_OK : SYNC_RESULT_FAILED;
}

// ---- backup ----------------------------------------------------------------------

namespace {

// The backup an earlier update stored for the device: the settings (false
// when there are none) and the nodes that it holds.
bool takeStoredBackup(LogLibrary& library, const std::string& serial, Tree& settings,
                      std::string& timelineNode, std::string& historyNode)
{
    Tree stored;
    if (!library.getFirmwareSettingsData(serial, stored))
        return false;
    settings = std::move(stored);
    timelineNode.clear();
    historyNode.clear();
    library.getFirmwareSettingsNode(serial, kTimelineNode, timelineNode);
    library.getFirmwareSettingsNode(serial, kHistoryNode, historyNode);
    return true;
}

// Whether a settings read that answered OK holds the settings themselves:
// a device that gave no settings, or a store it could not read whole (the
// first generation's waypoints, the Mirel points or area list), gives no
// backup to restore from: restored, the backup would leave out what the
// read missed.
bool holdsWholeSettings(EndDevice& device, const Tree& settings)
{
    if (device.settingsUnread())
        return false;
    bool content = false;
    for (const auto& child : settings)
        content = content || child.first != "device";
    if (!content)
        return false;
    if (auto* corvane = dynamic_cast<CorvaneDevice*>(&device))
        return !corvane->waypointsUnread();
    if (auto* mirel = dynamic_cast<MirelDevice*>(&device))
        return settings.get_child_optional(MirelDevice::kSettingsPath) && !mirel->poisUnread() &&
               !mirel->areasUnread();
    return true;
}

// Reads the device's settings whole into `settings`; false when it could
// not.
bool readWholeSettings(const std::shared_ptr<EndDevice>& device, Tree& settings)
{
    device->resetSettingsUnread();
    return Util::saveSettings(device, settings) == DEVICE_RESULT_OK && holdsWholeSettings(*device, settings);
}

// Reads of the backup before a forced update goes on without it. The new
// firmware starts on its own defaults: a backup missed for a read the
// device refused once is the user's settings and the points' marks lost.
constexpr int kBackupReadAttempts = 3;

// Whether a failed backup read is worth another: a device gone or one that
// keeps no settings answers the same again.
bool readAgain(DeviceResult result)
{
    return result != DEVICE_RESULT_DEVICE_LOST && result != DEVICE_RESULT_NOT_IMPLEMENTED;
}

// The backup's read of the device's settings into `settings`, tried again
// while it fails or gives them only in part; the device's last result,
// and `whole` true only for a read that gave them whole.
DeviceResult readBackupSettings(const std::shared_ptr<EndDevice>& device, const std::string& serial, Tree& settings,
                                bool& whole)
{
    DeviceResult loaded = DEVICE_RESULT_ERROR;
    whole = false;
    for (int attempt = 1; attempt <= kBackupReadAttempts; ++attempt) {
        settings.clear();
        device->resetSettingsUnread();
        loaded = Util::saveSettings(device, settings);
        whole = loaded == DEVICE_RESULT_OK && holdsWholeSettings(*device, settings);
        if (whole || !readAgain(loaded))
            break;
        TLOG_ERROR("SyncServiceImplementation: firmwareUpdate: reading the settings of %s for the backup failed "
                   "(%s, try %d of %d)",
                   serial.c_str(), loaded == DEVICE_RESULT_OK ? "incomplete" : EndDevice::getResultStr(loaded),
                   attempt, kBackupReadAttempts);
    }
    return loaded;
}

// The backup's read of a markup node, tried again as the settings are.
bool readBackupNode(const std::shared_ptr<EndDevice>& device, const std::string& name, std::string& node)
{
    for (int attempt = 1; attempt <= kBackupReadAttempts; ++attempt)
        if (Util::readSettingsNode(device, name, node))
            return true;
    return false;
}

// The user's settings as the device holds them, as the library keeps them
// beside a backup; empty when the device could not be read whole.
std::string heldSettingsText(const std::shared_ptr<EndDevice>& device, const std::string& serial)
{
    try {
        Tree held;
        if (readWholeSettings(device, held))
            return Util::treeText(Util::userSettingsOf(held));
    } catch (const std::exception& e) {
        TLOG_ERROR("SyncServiceImplementation: the settings of %s could not be read: %s", serial.c_str(), e.what());
    }
    return std::string();
}

// Notes `text` as the base of the restore that waits (see kRestoreBaseNode).
void noteRestoreBase(LogLibrary& library, const std::string& serial, const std::string& text)
{
    if (text.empty())
        TLOG_ERROR("SyncServiceImplementation: what %s held after its update is not known; the restore that waits "
                   "cannot tell what the user set on it since",
                   serial.c_str());
    if (!library.setFirmwareSettingsNode(serial, kRestoreBaseNode, text))
        TLOG_ERROR("SyncServiceImplementation: what %s holds after its update could not be noted", serial.c_str());
}

// A restore done leaves no base behind for a later one.
void forgetRestoreBase(LogLibrary& library, const std::string& serial)
{
    std::string text;
    if (library.getFirmwareSettingsNode(serial, kRestoreBaseNode, text) && !text.empty() &&
        !library.setFirmwareSettingsNode(serial, kRestoreBaseNode, std::string()))
        TLOG_ERROR("SyncServiceImplementation: the restore base of %s could not be dropped", serial.c_str());
}

} // namespace

int SyncServiceImplementation::firmwareBackup(FirmwareRun& run)
{
    TLOG_INFO("SyncServiceImplementation: firmwareUpdate: backup settings from device");
    LogLibrary& library = LogLibrary::appInstance();
    run.serial = run.device->getSerialNumber();

    if (run.device->hasOption(kUploadOption)) {
        // Already in update mode: only what an earlier run stored is left.
        run.backupInLibrary =
            takeStoredBackup(library, run.serial, run.settings, run.timelineNode, run.historyNode);
        if (!run.backupInLibrary)
            TLOG_ERROR("SyncServiceImplementation: firmwareUpdate: no stored settings backup "
                       "for %s",
                       run.serial.c_str());
        return FIRMWARE_CONTINUE;
    }

    // A backup that an earlier update could not write back holds the
    // user's settings; the device holds the new firmware's defaults. It goes
    // back first, and only when it did is the device read for a new one.
    // When it cannot go back, this update restores it, with what the user
    // set or made on the device since the earlier update: the device this
    // update resets holds those only until its reset.
    Tree withUserChanges;
    if (library.isFirmwareSettingsRestorePending(run.serial) &&
        !restorePendingBackup(run.device, run.serial, nullptr, &withUserChanges) &&
        takeStoredBackup(library, run.serial, run.settings, run.timelineNode, run.historyNode)) {
        if (withUserChanges.empty() && !run.forced) {
            TLOG_ERROR("SyncServiceImplementation: firmwareUpdate: the settings of %s could not be read while "
                       "its backup waits for its restore; the update does not start",
                       run.serial.c_str());
            return FIRMWARE_NO_SETTINGS;
        }
        run.backupInLibrary = true;
        if (!withUserChanges.empty() && withUserChanges != run.settings) {
            run.settings = std::move(withUserChanges);
            run.backupInLibrary = library.setFirmwareSettingsData(run.serial, run.settings);
            if (!run.backupInLibrary) {
                TLOG_ERROR("SyncServiceImplementation: firmwareUpdate: the settings backup of %s could "
                           "not be stored",
                           run.serial.c_str());
                if (!run.forced)
                    return FIRMWARE_NO_SETTINGS;
            }
        }
        TLOG_ERROR("SyncServiceImplementation: firmwareUpdate: the settings backup of %s was not "
                   "restored by an earlier update; it is kept and restored by this one",
                   run.serial.c_str());
        return FIRMWARE_CONTINUE;
    }
    const bool restorePending = library.isFirmwareSettingsRestorePending(run.serial);
    bool settingsRead = false;
    const DeviceResult loaded = readBackupSettings(run.device, run.serial, run.settings, settingsRead);
    run.keepsNoSettings = loaded == DEVICE_RESULT_NOT_IMPLEMENTED;
    if (loaded == DEVICE_RESULT_OK && !settingsRead)
        TLOG_ERROR("SyncServiceImplementation: firmwareUpdate: the settings read from %s are incomplete",
                   run.serial.c_str());
    // Only a failed read keeps the backup that an earlier update could not
    // write back: it holds the user's settings.
    if (!settingsRead && restorePending &&
        takeStoredBackup(library, run.serial, run.settings, run.timelineNode, run.historyNode)) {
        run.backupInLibrary = true;
        TLOG_ERROR("SyncServiceImplementation: firmwareUpdate: the settings backup of %s was not "
                   "restored by an earlier update; it is kept and restored by this one",
                   run.serial.c_str());
        return FIRMWARE_CONTINUE;
    }
    if (!settingsRead) {
        if (!run.forced)
            return FIRMWARE_NO_SETTINGS;
        TLOG_INFO("SyncServiceImplementation: firmwareUpdate: loading settings failed, but will "
                  "continue because forced");
    }
    // A backup is replaced only by a complete read: a part the device did
    // not give keeps (and restores) what the library stored before.
    bool settingsFromLibrary = false;
    // The backup's settings are the library's record of the device's.
    bool settingsFromRecord = false;
    if (!settingsRead) {
        Tree stored;
        if (library.getFirmwareSettingsData(run.serial, stored)) {
            TLOG_ERROR("SyncServiceImplementation: firmwareUpdate: the settings of %s could not be "
                       "read; the stored backup is kept and restored",
                       run.serial.c_str());
            run.settings = std::move(stored);
            settingsFromLibrary = true;
        } else {
            // What a failed read left in the tree is no backup: written
            // back, its empty lists would erase what the device holds.
            // Only the identity stays, for a merge with the web service.
            const Tree identity = run.settings.get_child("device", Tree());
            run.settings.clear();
            run.settings.put_child("device", identity);
            // What the device held as the last sync that carried its
            // settings left it is the nearest to the user's settings that
            // anything knows: the new firmware's defaults are further off.
            // What the user changed on the device since is lost with the
            // read, and the log says so.
            Tree record;
            const bool recorded = library.isSettingsAwaitingDevice(run.serial)
                                      ? library.getSettingsHandedOver(run.serial, record)
                                      : library.getSettingsCarried(run.serial, record);
            if (recorded && !record.empty()) {
                for (const auto& child : record)
                    run.settings.push_back(child);
                settingsFromRecord = true;
                TLOG_ERROR("SyncServiceImplementation: firmwareUpdate: the settings of %s could not be read and "
                           "no backup is stored; the backup holds them as its last sync left them, and what was "
                           "set or deleted on the device since is lost",
                           run.serial.c_str());
            }
        }
    }
    const bool timelineRead = readBackupNode(run.device, kTimelineNode, run.timelineNode);
    const bool historyRead = readBackupNode(run.device, kHistoryNode, run.historyNode);
    // The backup is whole before the device goes into update mode, or the
    // update does not start: a node the read missed would never go back.
    // Nothing is stored yet, so the library keeps its earlier backup.
    if ((!timelineRead || !historyRead) && !run.forced) {
        TLOG_ERROR("SyncServiceImplementation: firmwareUpdate: the %s of %s could not be read; the update "
                   "does not start",
                   !timelineRead ? kTimelineNode : kHistoryNode, run.serial.c_str());
        return FIRMWARE_NO_SETTINGS;
    }
    if (!timelineRead)
        library.getFirmwareSettingsNode(run.serial, kTimelineNode, run.timelineNode);
    if (!historyRead)
        library.getFirmwareSettingsNode(run.serial, kHistoryNode, run.historyNode);

    // The merge with the web service is worth having, not a condition: a
    // failure there still stores the device's own backup below.
    try {
        std::string email;
        std::string userkey;
        const bool known = m_client && m_client->getUser(email, userkey, run.serial);
        {
            // The run works for this user from here on, known or not.
            std::lock_guard<std::mutex> lock(m_userLock);
            m_currentUserEmail = email;
        }
        if (known && settingsFromLibrary) {
            // As in update mode: a backup from the library goes back as it
            // was stored.
            TLOG_INFO("SyncServiceImplementation: the stored settings backup is restored without "
                      "a merge with Pathova");
        } else if (known) {
            Ridodu::WebService* service = facade();
            bool merged = false;
            Tree copy = run.settings;
            if (service) {
                service->setUser(email);
                service->setUserkey(userkey);
                const std::string webSerial = copy.get<std::string>("device.serial", run.serial);
                // All of the web's settings would turn back what the user
                // set on the device since the last sync that carried them:
                // the device's settings as they were then tell those
                // changes, which stay, as in a sync.
                Tree base;
                const bool awaiting = library.isSettingsAwaitingDevice(run.serial);
                const bool haveBase = awaiting ? library.getSettingsHandedOver(run.serial, base)
                                               : library.getSettingsCarried(run.serial, base);
                // An earlier sync's hand-over went without an answer: whether
                // the web took the device's settings then, all of its settings
                // cannot tell, and would turn back what that hand-over carried
                // if it did not. As in a sync, the web's changed settings and
                // what that hand-over sent tell the web's changes.
                Tree unanswered;
                const bool unsure = awaiting && haveBase && library.getSettingsSentUnanswered(run.serial, unanswered);
                struct BaseForTheCall {
                    SyncServiceImplementation& engine;
                    const std::string& serial;
                    bool set;
                    ~BaseForTheCall()
                    {
                        if (!set)
                            return;
                        std::lock_guard<std::mutex> lock(engine.m_settingsTakenLock);
                        engine.m_handedOverSettings.erase(serial);
                        engine.m_unansweredSettings.erase(serial);
                    }
                } forTheCall{*this, webSerial, haveBase};
                if (haveBase) {
                    std::lock_guard<std::mutex> lock(m_settingsTakenLock);
                    m_handedOverSettings[webSerial] = base;
                    if (unsure)
                        m_unansweredSettings[webSerial] = unanswered;
                }
                try {
                    merged = !email.empty() && !userkey.empty() &&
                             service->syncDeviceSettings(copy, !unsure) == 0 &&
                             service->syncDeviceWaypoints(copy, true, true) == 0;
                } catch (...) {
                    takeFirmwareMergeReports(run, webSerial, copy, false);
                    throw;
                }
                takeFirmwareMergeReports(run, webSerial, copy, merged);
            }
            if (merged) {
                run.settings = std::move(copy);
                run.syncedWithWeb = true;
            } else {
                TLOG_INFO("SyncServiceImplementation: failed to sync settings with Pathova, "
                          "custom modes/routes will be lost after update");
            }
        }
    } catch (const std::exception& e) {
        TLOG_ERROR("SyncServiceImplementation: got exception during settings sync: %s. custom "
                   "modes/routes will be lost after update.",
                   e.what());
        run.syncedWithWeb = false;
    }

    // Unmerged, the backup is the device's own read: a point made on the
    // device that no sync took to the web yet must go back marked as the
    // device's, or the sync after the restore takes it as deleted on the web
    // and erases it from the device. So are the points of a merge that went
    // on without them (the web's could not be had): they are the device's
    // own list, and its marks are all that is left of them; where the web
    // took the points, their marks are gone already.
    if (settingsRead && (!run.syncedWithWeb || run.mergeLeftPartOut))
        Util::keepPointMarks(run.settings);

    if (!settingsRead && !settingsFromLibrary && !settingsFromRecord && !run.syncedWithWeb) {
        TLOG_ERROR("SyncServiceImplementation: firmwareUpdate: the settings of %s could not be "
                   "read and no backup is stored; none are restored",
                   run.serial.c_str());
        run.settings.clear();
    }

    // The library keeps the backup only for a device it knows.
    bool stored = false;
    try {
        if (!library.hasDevice(run.serial))
            library.addDevice(run.device->getDeviceInfoTree());
        // A backup built from the record is kept as one read whole is: a
        // restore that fails goes on from it at the device's next sync.
        stored = (!settingsRead && !settingsFromRecord) || library.setFirmwareSettingsData(run.serial, run.settings);
        stored = (!timelineRead ||
                  library.setFirmwareSettingsNode(run.serial, kTimelineNode, run.timelineNode)) &&
                 stored;
        stored = (!historyRead ||
                  library.setFirmwareSettingsNode(run.serial, kHistoryNode, run.historyNode)) &&
                 stored;
    } catch (const std::exception& e) {
        TLOG_ERROR("SyncServiceImplementation: got exception during settings sync: %s. custom "
                   "modes/routes will be lost after update.",
                   e.what());
        stored = false;
    }
    run.backupInLibrary = stored && (settingsRead || settingsFromLibrary || settingsFromRecord);
    // The backup that waited for its restore is replaced by the newer one.
    if (stored && settingsRead && restorePending) {
        if (!library.setFirmwareSettingsRestored(run.serial, true))
            TLOG_ERROR("SyncServiceImplementation: firmwareUpdate: the replaced backup of %s is still "
                       "marked as not restored",
                       run.serial.c_str());
        else
            forgetRestoreBase(library, run.serial);
    }
    if (!stored) {
        TLOG_ERROR("SyncServiceImplementation: firmwareUpdate: the settings backup of %s could "
                   "not be stored",
                   run.serial.c_str());
        // Update mode would leave nothing to restore from after a later
        // failure; only a forced run takes that risk.
        if (!run.forced)
            return FIRMWARE_NO_SETTINGS;
    }
    return FIRMWARE_CONTINUE;
}

void SyncServiceImplementation::takeFirmwareMergeReports(FirmwareRun& run, const std::string& webSerial,
                                                         const Tree& sent, bool answered)
{
    // What the facade reported of the backup's merge is this run's: left
    // in the engine, the device's next sync would take it as its own, as if
    // its own request had handed the device's settings over.
    bool taken = false;
    bool unanswered = false;
    for (const std::string& serial : {webSerial, run.serial}) {
        taken = takeSettingsTaken(serial) || taken;
        unanswered = takeSettingsUnanswered(serial) || unanswered;
        run.mergeLeftPartOut = takePartLeftOut(serial) || run.mergeLeftPartOut;
    }
    if (!taken)
        return;
    // The web service forgot what was changed there as it took the merged
    // settings, which the device holds only once they are restored: until
    // the device stores the web's settings, its syncs take all of them, and
    // tell what the user sets on the device meanwhile by what it held as
    // the web took them. An earlier hand-over that still waits keeps its
    // own, older, settings for that.
    LogLibrary& library = LogLibrary::appInstance();
    if (!library.hasDevice(run.serial))
        library.addDevice(run.device->getDeviceInfoTree());
    // The merge took all of the web's settings, its changes since the last
    // carrying sync among them, and the service forgot those changes as it
    // took the merged ones. What an earlier sync sent without an answer is
    // older than that: kept, the next sync would take its values as the
    // web's changes, over what the web changed since. Only this merge's own
    // request, when its answer was lost too, tells the web's changes now.
    const bool unsure = unanswered && !answered;
    const Tree sentSettings = unsure ? Util::userSettingsOf(sent) : Tree();
    if (!library.setSettingsSentUnanswered(run.serial, unsure ? &sentSettings : nullptr))
        TLOG_ERROR("SyncServiceImplementation: the unanswered settings hand-over of %s could not be recorded",
                   run.serial.c_str());
    if (library.isSettingsAwaitingDevice(run.serial))
        return;
    const Tree held = Util::userSettingsOf(run.settings);
    LogLibrary::DeferredSave mark(library);
    run.handOverMarked = library.setSettingsAwaitingDevice(run.serial, true) &&
                         library.setSettingsHandedOver(run.serial, &held) && mark.flush();
    if (!run.handOverMarked)
        TLOG_ERROR("SyncServiceImplementation: the settings hand-over of %s could not be recorded",
                   run.serial.c_str());
}

// ---- image -----------------------------------------------------------------------

namespace {

// Whether the image is the one the web's information record describes: its
// size and SHA-256 digest, each where the record gives it. A value the record
// gives but that cannot be read matches nothing.
bool matchesDescription(const Tree& info, const unsigned char* image, uint32_t length)
{
    if (const auto size = info.get_optional<std::string>(kImageSizePath)) {
        const bool digits = !size->empty() && size->size() <= 10 &&
                            std::all_of(size->begin(), size->end(), [](unsigned char c) { return std::isdigit(c); });
        if (!digits || std::stoull(*size) != length) {
            TLOG_ERROR("SyncServiceImplementation: the firmware image has %u bytes, its description says %s",
                       length, size->c_str());
            return false;
        }
    }
    if (const auto digest = info.get_optional<std::string>(kImageDigestPath)) {
        // The digest the binary data areas are closed with.
        const std::string actual = MirelDevice::calcChecksum(image, length);
        const bool same = digest->size() == actual.size() &&
                          std::equal(actual.begin(), actual.end(), digest->begin(), [](char a, char b) {
                              return a == std::toupper(static_cast<unsigned char>(b));
                          });
        if (!same) {
            TLOG_ERROR("SyncServiceImplementation: the firmware image's SHA-256 is %s, its description says %s",
                       actual.c_str(), digest->c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int SyncServiceImplementation::fetchFirmwareImage(FirmwareRun& run)
{
    Ridodu::WebService* service = facade();
    if (!service) {
        TLOG_ERROR("SyncServiceImplementation: failed to contact server");
        return FIRMWARE_WEB_FAILED;
    }
    Tree request;
    request.add_child("device", run.device->getDeviceInfoTree());
    Tree answer;
    if (service->getFirmwareVersion(answer, request, timing().firmwareCheckLimit) != 0) {
        TLOG_ERROR("SyncServiceImplementation: failed to contact server");
        return FIRMWARE_WEB_FAILED;
    }
    // The device must run this version once it is back from the reset.
    try {
        run.offered = DizVersion::parse(answer.get<std::string>(kOfferedVersionPath, std::string()));
    } catch (const std::exception&) {
        TLOG_ERROR("SyncServiceImplementation: firmware answer has no valid %s", kOfferedVersionPath);
        return FIRMWARE_WEB_FAILED;
    }
    Tree info;
    if (service->getFirmwareInfo(info, answer.get<std::string>("hardware.firmware.uri")) != 0) {
        TLOG_ERROR("SyncServiceImplementation: failed to get firmare info");
        return FIRMWARE_WEB_FAILED;
    }
    unsigned char* image = nullptr;
    unsigned int length = 0;
    const int32_t code =
        service->downloadFirmware(info.get<std::string>("firmware.binaryUri"), &image, &length);
    if (code != 0) {
        TLOG_ERROR("SyncServiceImplementation: failed to download firmware update from server: %d",
                   code);
        return FIRMWARE_WEB_FAILED;
    }
    run.image.reset(image);
    run.length = length;
    // Checked before the device is touched: a device in update mode with
    // nothing it can take is worse off than before.
    if (!run.image || run.length < kFirmwareHeaderSize || run.length > kMaxFirmwareImageSize) {
        TLOG_ERROR("SyncServiceImplementation: the firmware image of %u bytes is not usable "
                   "(%u to %u bytes)",
                   run.length, kFirmwareHeaderSize, kMaxFirmwareImageSize);
        return FIRMWARE_WEB_FAILED;
    }
    // An answer cut short or changed on the way is a failed download.
    if (!matchesDescription(info, run.image.get(), run.length))
        return FIRMWARE_WEB_FAILED;
    firmwareProgress(5);
    return FIRMWARE_CONTINUE;
}

// ---- update mode and upload --------------------------------------------------------

int SyncServiceImplementation::enterFirmwareUpdateMode(FirmwareRun& run)
{
    if (run.device->hasOption(kBootUpdateOption)) {
        TLOG_INFO("SyncServiceImplementation: preparing device for firmware update");
        setRestartWait(true);
        clearRestartedDevice();
        setAwaitedSerial(run.serial);
        run.handOver = true;

        std::string failure;
        if (!runSystemCommand<Task::DIZ::SystemUpdateMode>(*run.device, failure)) {
            TLOG_ERROR("SyncServiceImplementation: failed to put device into update mode: %s",
                       failure.c_str());
            return FIRMWARE_UPDATE_MODE;
        }
        // The application's device object is gone with the restart.
        run.device.reset();
        const bool back = waitForDeviceRestart();
        run.handOver = false;
        if (!back) {
            TLOG_ERROR("SyncServiceImplementation: timeout while waiting for device restart");
            return FIRMWARE_UPDATE_MODE;
        }
    }

    run.device = getCurrentDevice();
    if (!run.device) {
        TLOG_ERROR("SyncServiceImplementation: no device after the restart into update mode");
        return FIRMWARE_UPDATE_MODE;
    }
    if (!run.device->hasOption(kUploadOption)) {
        TLOG_ERROR("SyncServiceImplementation: device does not support firmware update");
        return FIRMWARE_UPDATE_MODE;
    }
    return FIRMWARE_CONTINUE;
}

int SyncServiceImplementation::startFirmwareUpload(FirmwareRun& run)
{
    bool started = false;
    for (int attempt = 0; attempt < kFirmwareStartAttempts && !started; ++attempt) {
        if (!isDeviceConnected())
            break;
        std::string failure;
        Task::DIZ::FirmwareUploadStart start(run.image.get(), kFirmwareHeaderSize,
                                             run.device.get());
        const Task::TaskResult result = start.runTask();
        if (result == Task::TASK_RESULT_OK) {
            started = true;
            break;
        }
        TLOG_ERROR("SyncServiceImplementation: error during firmware update: %s",
                   Task::DeviceTask::taskResultStr(result));
        if (!pause(timing().firmwareStartPause))
            break;
    }
    if (!started || !isDeviceConnected()) {
        TLOG_ERROR("SyncServiceImplementation: Giving up.");
        return FIRMWARE_UPLOAD_FAILED;
    }
    return FIRMWARE_CONTINUE;
}

int SyncServiceImplementation::uploadFirmwareImage(FirmwareRun& run)
{
    firmwareProgress(10);
    const auto began = std::chrono::steady_clock::now();
    TLOG_INFO("SyncServiceImplementation: starting firmware update");

    const uint32_t total = run.length - kFirmwareHeaderSize;
    // An upload that starts over sends its first pieces again; the user has
    // seen those percentages already and the bar must not jump back.
    int shown = 10;
    for (int upload = 0;; ++upload) {
        const int started = startFirmwareUpload(run);
        if (started != FIRMWARE_CONTINUE)
            return started;

        bool unacknowledged = false;
        uint32_t sent = 0;
        while (sent < total) {
            const uint32_t size = std::min(kFirmwarePieceSize, total - sent);
            SinglePieceUpload piece(run.image.get() + kFirmwareHeaderSize + sent, size,
                                    run.device.get(), timing().firmwarePieceLimit);
            const Task::TaskResult result = piece.runTask();
            if (result == Task::TASK_RESULT_ERROR_TIMEOUT) {
                unacknowledged = true;
                break;
            }
            if (result != Task::TASK_RESULT_OK) {
                TLOG_ERROR("SyncServiceImplementation: firmware update failed: %s",
                           Task::DeviceTask::taskResultStr(result));
                return FIRMWARE_UPLOAD_FAILED;
            }
            sent += size;
            const int percent = 10 + static_cast<int>(30ull * sent / total);
            if (percent >= shown) {
                shown = percent;
                firmwareProgress(percent);
            }
        }
        if (!unacknowledged)
            break;
        // Whether the device stored the piece is unknown: sending it again
        // could store it twice. The upload starts over from its header.
        TLOG_ERROR("SyncServiceImplementation: firmware update failed: %s at byte %u of %u",
                   Task::DeviceTask::taskResultStr(Task::TASK_RESULT_ERROR_TIMEOUT), sent, total);
        if (upload >= kFirmwareUploadRestarts) {
            TLOG_ERROR("SyncServiceImplementation: Giving up.");
            return FIRMWARE_UPLOAD_FAILED;
        }
        TLOG_INFO("SyncServiceImplementation: starting the firmware upload over");
    }

    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    TLOG_INFO("SyncServiceImplementation: firmware update done, continuing to setting restore. (%f "
              "seconds)",
              static_cast<double>(seconds.count()));
    firmwareProgress(40);
    return FIRMWARE_CONTINUE;
}

// ---- reset, restore and closing -----------------------------------------------------

int SyncServiceImplementation::resetAfterFirmwareUpload(FirmwareRun& run)
{
    TLOG_INFO("SyncServiceImplementation: Resetting device...");
    // The reset puts the new firmware's defaults in place of the user's
    // settings: from here on the backup waits for its restore, also when the
    // run ends before it (the reset refused, the device back only after the
    // wait), and the device's next sync writes it back. A base noted for an
    // earlier restore is of the device before this reset.
    if (run.backupInLibrary && !run.keepsNoSettings) {
        LogLibrary& library = LogLibrary::appInstance();
        forgetRestoreBase(library, run.serial);
        run.restoreMarked = library.setFirmwareSettingsRestored(run.serial, false);
        if (!run.restoreMarked)
            TLOG_ERROR("SyncServiceImplementation: firmwareUpdate: the backup of %s could not be marked as "
                       "waiting for its restore",
                       run.serial.c_str());
    }
    setRestartWait(true);
    setAwaitedSerial(run.device->getSerialNumber());
    run.handOver = true;

    std::string failure;
    if (!runSystemCommand<Task::DIZ::SystemReset>(*run.device, failure)) {
        TLOG_ERROR("SyncServiceImplementation: Error: %s", failure.c_str());
        return FIRMWARE_RESET_FAILED;
    }
    run.device.reset();
    const bool back = waitForDeviceRestart();
    run.handOver = false;
    return back ? FIRMWARE_CONTINUE : FIRMWARE_RESET_FAILED;
}

int SyncServiceImplementation::restoreAfterFirmwareUpdate(FirmwareRun& run)
{
    run.device = getCurrentDevice();
    if (!run.device) {
        TLOG_ERROR("SyncServiceImplementation: the device went away after the reset");
        return FIRMWARE_RESET_FAILED;
    }
    firmwareProgress(50);
    int32_t major = 0, minor = 0, build = 0;
    run.device->getSoftwareVersion(major, minor, build);
    run.installed = major == run.offered.major && minor == run.offered.minor && build == run.offered.build;
    // The settings go back in either case: they are what the device held
    // before update mode.
    if (!run.installed)
        TLOG_ERROR("SyncServiceImplementation: firmwareUpdate: %s came back with firmware %d.%d.%d, not %s: "
                   "the image was not taken",
                   run.serial.c_str(), major, minor, build, run.offered.toString().c_str());
    TLOG_INFO("SyncServiceImplementation: firmwareUpdate: restoring settings to device");
    // The device's first answer after the reset, before anything is written
    // to it: a restore that does not finish now tells what the user sets on
    // the device later from what the update left by it.
    const std::string base = run.keepsNoSettings ? std::string() : heldSettingsText(run.device, run.serial);
    if (run.settings.get_child_optional("zml.BinaryDataAreas"))
        updateBinaryAreaTree(run.device, run.settings);
    // The run still completes; the backup waits for a restore that works,
    // and no later update replaces it with what the device now holds.
    run.restored = Util::restoreSettings(run.device, run.keepsNoSettings ? Tree() : run.settings, run.timelineNode,
                                         run.historyNode);
    if (!run.restored)
        TLOG_ERROR("SyncServiceImplementation: firmwareUpdate: settings of %s not fully restored; "
                   "the stored backup is kept until a restore from it succeeds",
                   run.serial.c_str());
    LogLibrary& library = LogLibrary::appInstance();
    // Marked waiting with no backup behind it, the next sync would find
    // nothing to restore and the run would promise a restore that never
    // comes.
    if (!run.restored && !run.backupInLibrary) {
        TLOG_ERROR("SyncServiceImplementation: firmwareUpdate: no settings backup of %s is stored; the settings "
                   "that did not go back are lost",
                   run.serial.c_str());
        firmwareProgress(60);
        syncDeviceTime(true);
        firmwareProgress(65);
        return FIRMWARE_CONTINUE;
    }
    if (!run.restored)
        noteRestoreBase(library, run.serial, base);
    run.restoreMarked = library.setFirmwareSettingsRestored(run.serial, run.restored);
    if (run.restored && run.restoreMarked)
        forgetRestoreBase(library, run.serial);
    // The device stores the settings merged with the web's.
    if (run.restored && run.syncedWithWeb && run.handOverMarked)
        library.setSettingsAwaitingDevice(run.serial, false);
    if (!run.restoreMarked && !run.restored)
        TLOG_ERROR("SyncServiceImplementation: firmwareUpdate: the backup of %s could not be "
                   "marked as not restored",
                   run.serial.c_str());
    firmwareProgress(60);
    syncDeviceTime(true);
    firmwareProgress(65);
    return FIRMWARE_CONTINUE;
}

bool SyncServiceImplementation::restorePendingBackup(const DevicePtr& device, const std::string& serial,
                                                     bool* deviceFailed, Tree* mergedOut)
{
    if (deviceFailed)
        *deviceFailed = false;
    LogLibrary& library = LogLibrary::appInstance();
    if (!library.isFirmwareSettingsRestorePending(serial))
        return true;
    try {
        Tree settings;
        std::string timelineNode;
        std::string historyNode;
        if (!takeStoredBackup(library, serial, settings, timelineNode, historyNode)) {
            TLOG_ERROR("SyncServiceImplementation: the settings backup of %s that waits for its restore "
                       "cannot be read",
                       serial.c_str());
            return false;
        }
        // The user may have set or made things on the device since the
        // update: written over blindly, they would be lost on the device and
        // never reach the web.
        Tree held;
        if (!readWholeSettings(device, held)) {
            TLOG_ERROR("SyncServiceImplementation: the settings of %s could not be read; the backup that waits "
                       "for its restore is not written and waits for the next connection",
                       serial.c_str());
            if (deviceFailed)
                *deviceFailed = true;
            return false;
        }
        std::string baseText;
        Tree base;
        const bool baseKnown = library.getFirmwareSettingsNode(serial, kRestoreBaseNode, baseText) &&
                               Util::treeFromText(baseText, base);
        if (!baseKnown)
            TLOG_INFO("SyncServiceImplementation: what %s held after its update is not known; its settings come "
                      "from the backup",
                      serial.c_str());
        Tree merged = Util::mergePendingBackup(settings, held, baseKnown ? &base : nullptr);
        if (mergedOut)
            *mergedOut = merged;
        TLOG_INFO("SyncServiceImplementation: restoring the settings backup of %s that an update could "
                  "not write back",
                  serial.c_str());
        if (merged.get_child_optional("zml.BinaryDataAreas"))
            updateBinaryAreaTree(device, merged);
        if (!Util::restoreSettings(device, merged, timelineNode, historyNode)) {
            TLOG_ERROR("SyncServiceImplementation: the settings backup of %s is still not restored; it "
                       "is kept for the next try",
                       serial.c_str());
            // The base stays what the device held after its update: read
            // now, it would hold what the user set since, and the next try
            // would take that for the update's. Only where none is known
            // is the device's answer before this try better than nothing.
            if (!baseKnown)
                noteRestoreBase(library, serial, Util::treeText(Util::userSettingsOf(held)));
            if (deviceFailed)
                *deviceFailed = true;
            return false;
        }
    } catch (const std::exception& e) {
        TLOG_ERROR("SyncServiceImplementation: got exception during settings restore: %s", e.what());
        if (deviceFailed)
            *deviceFailed = true;
        return false;
    }
    if (!library.setFirmwareSettingsRestored(serial, true))
        TLOG_ERROR("SyncServiceImplementation: the restored settings backup of %s is still marked as "
                   "not restored",
                   serial.c_str());
    else
        forgetRestoreBase(library, serial);
    return true;
}

void SyncServiceImplementation::noteRestoreBaseOnArrival(const DevicePtr& device)
{
    // An update that stopped between its reset and its restore (the reset
    // refused, the device back only after the wait) could not read what the
    // device held after the reset: the device's first answer now, before
    // anything is written to it, is that, or the nearest thing to it.
    LogLibrary& library = LogLibrary::appInstance();
    const std::string serial = device->getSerialNumber();
    if (!library.isFirmwareSettingsRestorePending(serial))
        return;
    std::string known;
    if (library.getFirmwareSettingsNode(serial, kRestoreBaseNode, known) && !known.empty())
        return;
    const std::string base = heldSettingsText(device, serial);
    if (!base.empty())
        noteRestoreBase(library, serial, base);
}

void SyncServiceImplementation::closeFirmwareUpdate(FirmwareRun& run)
{
    startProgressUpdate(0.65f, 0.3f, [this](int percent) { firmwareProgress(percent); }, 60.0f);
    run.progressRunning = true;
    // The closing steps take the device again themselves.
    run.device.reset();
    if (run.syncedWithWeb) {
        TLOG_INFO("SyncServiceImplementation: starting post-update sync to tell Pathova that the "
                  "firmware has been updated and get SGEE");
        if (syncDevice() != SYNC_RESULT_OK)
            TLOG_ERROR("SyncServiceImplementation: post-update sync failed. Firmware was still "
                       "updated ok.");
    } else {
        TLOG_INFO("SyncServiceImplementation: no post-update sync because Pathova did not work "
                  "with us");
        updateSgeeToDevice();
    }
    stopProgressUpdate();
    run.progressRunning = false;
    TLOG_INFO("SyncServiceImplementation: firmware update completed.");
}

} // namespace Tarvo
