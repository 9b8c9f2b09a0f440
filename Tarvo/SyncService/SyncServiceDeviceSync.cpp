// The device sync: the current device reads itself, takes the web service's
// settings, its new logs go up as moves, and the satellite files go down, in
// four steps that each end with one transferStepCompleted to the client.
//
// Runs on the worker thread (or inside a firmware update on that thread)
// under the sync lock; the progress lock is only tried.

#include "Tarvo/SyncService/SyncServiceImplementation.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Dravik/Brekko/BrekkoDevice.h"
#include "Tarvo/Device/Dravik/DravikDevice.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"
#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/Firmware/SettingsBackup.h"
#include "Tarvo/REST/CredentialRefusals.h"
#include "Tarvo/REST/PathovaServiceMoves.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Tasks/DeviceTask.h"
#include "Tarvo/Tasks/DizCommandTasks.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace Tarvo {
namespace {

using ptree = boost::property_tree::ptree;

// Set (any value): a sync of a Mirel device loads all of its moves, not only
// the new ones.
constexpr const char* kAllMovesVariable = "QUILLON3_ALL_MOVES";

// Bit 0 of a wrist device's run-time flag word: a sync is under way.
constexpr uint32_t kSyncRunningFlag = 1u;

// Whether the device class takes satellite files at all: for one that does
// not (a heart-rate belt, a dive computer) the satellite step has no work,
// and what it reports is no failure of the sync.
bool takesSatelliteFiles(EndDevice& device)
{
    // The belt is of the family only for its firmware updates: it has no
    // GPS receiver.
    return dynamic_cast<DravikDevice*>(&device) != nullptr && dynamic_cast<BrekkoDevice*>(&device) == nullptr;
}

int64_t steadySeconds()
{
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

struct SyncServiceImplementation::DeviceSyncRun {
    DevicePtr device;
    DravikDevice* dravik = nullptr;
    std::string serial;
    std::string email;
    std::string userkey;
    bool authorized = true;
    int32_t syncedMoves = 0;
    // Logs the load could not read or store: its step failed, the sync went
    // on with what was stored, and the moves' sync status stays failed.
    uint32_t logsLeftOut = 0;
    // The load could not read the device's settings: what the tree holds of
    // them is no settings, neither for the web service nor for the device.
    bool settingsUnread = false;
    // The index could not be written after the download: no upload goes out
    // whose mark could not be kept.
    bool indexUnsaved = false;
    SyncResultCode result = SYNC_RESULT_OK;
    // The settings hand-over mark as the sync found it, whether the load
    // step set it (to be saved with the downloads), whether that save
    // reached the disk, and whether the web service then took the settings.
    bool settingsAwaitingBefore = false;
    bool settingsMarked = false;
    bool settingsMarkSaved = false;
    bool settingsHandedOver = false;
    // The device's own settings as this sync read them, kept with the mark
    // (what the next sync measures the user's changes on the device
    // against), and what was kept before this sync replaced it: the web
    // service's take that it belongs to still stands while this sync's
    // request has not reached the web.
    ptree settingsRead;
    std::optional<ptree> settingsHandedOverBefore;
    // The link went before the load began (the run-time flag found it
    // gone): a load that then reads nothing says the device was lost.
    bool lostAtStart = false;
    // A firmware update's backup still waits for the device: what the
    // device holds of the settings is partly the update's.
    bool restoreWaiting = false;
    // Logs the load entered in the library that it did not hold before.
    int32_t logsStored = 0;
    // The device class writes no device tree back.
    bool settingsNotWritable = false;
    // The device class reads nothing.
    bool loadNotImplemented = false;
};

DeviceSyncOutcome SyncServiceImplementation::takeSyncOutcome()
{
    std::lock_guard<std::mutex> lock(m_syncOutcomeLock);
    DeviceSyncOutcome outcome = m_syncOutcome;
    m_syncOutcome = DeviceSyncOutcome();
    return outcome;
}

void SyncServiceImplementation::keepSyncOutcome(const DeviceSyncOutcome& outcome)
{
    std::lock_guard<std::mutex> lock(m_syncOutcomeLock);
    m_syncOutcome = outcome;
}

SyncResultCode SyncServiceImplementation::syncDevice()
{
    std::lock_guard<std::recursive_mutex> syncGuard(m_syncLock);
    DevicePtr device = getCurrentDevice();
    if (!device)
        return SYNC_RESULT_NO_DEVICE;
    if (!m_client || !facade()) {
        TLOG_ERROR("SyncServiceImplementation: syncDevice needs a started engine");
        return SYNC_RESULT_FAILED;
    }
    try {
        return runDeviceSync(device);
    } catch (const std::exception& e) {
        TLOG_ERROR("SyncServiceImplementation: exception catched while syncing: %s", e.what());
        return SYNC_RESULT_FAILED;
    }
}

SyncResultCode SyncServiceImplementation::runDeviceSync(const DevicePtr& device)
{
    keepSyncOutcome(DeviceSyncOutcome());
    DeviceSyncRun run;
    run.device = device;
    run.serial = device->getSerialNumber();
    if (!m_client->getUser(run.email, run.userkey, run.serial))
        return SYNC_RESULT_FAILED;
    useSyncUser(run.email, run.userkey);
    // Only a refusal of this sync's requests counts; whichever way the sync
    // ends, the client learns what it did.
    Ridodu::takeCredentialsRefused(run.userkey);
    struct KeepOutcome {
        SyncServiceImplementation& engine;
        const DeviceSyncRun& run;
        ~KeepOutcome()
        {
            DeviceSyncOutcome outcome;
            outcome.logsStored = run.logsStored;
            outcome.settingsNotWritable = run.settingsNotWritable;
            outcome.loadNotImplemented = run.loadNotImplemented;
            outcome.credentialsRefused = Ridodu::takeCredentialsRefused(run.userkey);
            engine.keepSyncOutcome(outcome);
        }
    } keep{*this, run};

    if (run.email.empty() && run.userkey.empty()) {
        const SyncResultCode sgee = updateSgeeToDevice();
        m_client->transferStepCompleted(TRANSFER_STEP_SGEE_UPDATE, sgee, 0);
        // A device lost on the way, or a file the device should have taken
        // and did not, is no sync done.
        if (sgee == SYNC_RESULT_NO_DEVICE)
            return SYNC_RESULT_FAILED;
        return sgee == SYNC_RESULT_OK || !takesSatelliteFiles(*device) ? SYNC_RESULT_OK : SYNC_RESULT_FAILED;
    }

    const int64_t started = steadySeconds();
    TLOG_INFO("SyncServiceImplementation: syncDevice %s (%s, %s)...", device->getFriendlyName().c_str(),
              run.serial.c_str(), device->getClassName().c_str());

    run.dravik = dynamic_cast<DravikDevice*>(device.get());
    if (run.dravik)
        run.lostAtStart = writeRunTimeFlagBit(*run.dravik, true);
    else
        TLOG_DEBUG("SyncServiceImplementation::writeRunTimeFlag: device class type %s does not "
                   "support writig runtime flag.",
                   device->getClassName().c_str());

    // Each whole write of the index costs as much as the library is large,
    // so the sync writes it only where something must be on disk before the
    // sync goes on: the downloads at the end of their step, with the settings
    // hand-over mark that must be there before the web service takes them;
    // the upload marks before the device hears of them. Every other change
    // (sync times, the settings step's end, the device's marks) rides on the
    // next of these, or on the next save after the sync (the next sync's
    // download, the engine's shutdown): a crash before that only repeats
    // work, the settings taken in full or the device marked once more.
    LogLibrary::DeferredSave syncSaves(LogLibrary::appInstance());
    syncSaves.leaveToNextSave();
    // A step that ends the sync leaves the run-time flag set: the device
    // then shows that its last sync did not finish.
    // An engine being deleted ends the sync at the next step: what the load
    // stored is on disk and the device keeps its logs unmarked, so the next
    // sync finishes the job, while the quit waits for one step, not all.
    const auto stopping = [&]() {
        if (!m_stopping.load())
            return false;
        TLOG_INFO("SyncServiceImplementation: syncDevice ends early: the engine is stopping");
        return true;
    };
    // The user's settings that a firmware update could not write back go
    // back before the device is read, so that the sync works on them.
    restorePendingBackup(device, run.serial, &run.restoreWaiting);
    if (!loadStep(run) || stopping()) {
        releaseSettingsMark(run);
        return SYNC_RESULT_FAILED;
    }
    if (!settingsStep(run) || stopping())
        return SYNC_RESULT_FAILED;
    movesStep(run);
    if (stopping())
        return SYNC_RESULT_FAILED;
    sgeeStep(run);

    if (run.dravik)
        writeRunTimeFlagBit(*run.dravik, false);
    TLOG_INFO("SyncServiceImplementation: syncDevice done (%f seconds)",
              static_cast<double>(steadySeconds() - started));
    return run.result;
}

void SyncServiceImplementation::useSyncUser(const std::string& email, const std::string& userkey)
{
    {
        std::lock_guard<std::mutex> lock(m_userLock);
        m_currentUserEmail = email;
    }
    facade()->setUser(email);
    facade()->setUserkey(userkey);
}

std::string SyncServiceImplementation::getCurrentUserEmail() const
{
    std::lock_guard<std::mutex> lock(m_userLock);
    return m_currentUserEmail;
}

bool SyncServiceImplementation::writeRunTimeFlagBit(DravikDevice& device, bool set)
{
    // Neither a failed read nor a failed write changes any step's result;
    // only a device found gone is told.
    try {
        Task::DIZ::DizTaskReadRunTimeFlag read(&device);
        Task::TaskResult result = read.runTask();
        if (result != Task::TASK_RESULT_OK) {
            TLOG_DEBUG("SyncServiceImplementation::readRunTimeFlag: Error in reading runtime flag: %s",
                       Task::DeviceTask::taskResultStr(result));
            return EndDevice::taskResultToDeviceResult(result) == DEVICE_RESULT_DEVICE_LOST;
        }
        const uint32_t flags = set ? (read.getFlags() | kSyncRunningFlag) : (read.getFlags() & ~kSyncRunningFlag);
        Task::DIZ::DizTaskWriteRunTimeFlag write(flags, &device);
        result = write.runTask();
        if (result == Task::TASK_RESULT_OK)
            return false;
        if (set)
            TLOG_DEBUG("SyncServiceImplementation::writeRunTimeFlag: Error in writing runtime flag: %s",
                       Task::DeviceTask::taskResultStr(result));
        else
            TLOG_DEBUG("SyncServiceImplementation::writeRunTimeFlag: Error in clearing runtime flag bit 0: %s",
                       Task::DeviceTask::taskResultStr(result));
        return EndDevice::taskResultToDeviceResult(result) == DEVICE_RESULT_DEVICE_LOST;
    } catch (const std::exception& e) {
        // A device object without a link cannot run the tasks.
        TLOG_DEBUG("SyncServiceImplementation::writeRunTimeFlag: %s", e.what());
    }
    return false;
}

// ---- LOAD_DEVICE -----------------------------------------------------------------

DeviceResult SyncServiceImplementation::loadForSync(EndDevice& device)
{
    if (auto* mirel = dynamic_cast<MirelDevice*>(&device)) {
        // Filter 0: every move the device holds.
        if (std::getenv(kAllMovesVariable))
            return mirel->loadDevice(MirelDevice::MOVE_LOAD_ALL);
    }
    return device.loadDevice();
}

bool SyncServiceImplementation::loadStep(DeviceSyncRun& run)
{
    // A firmware update holds the progress lock through its closing sync and
    // reports its own progress meanwhile.
    // Not even tried on the update's own thread: it holds the lock already.
    std::unique_lock<std::mutex> progress(m_progressLock, std::defer_lock);
    if (!firmwareUpdateHoldsProgress())
        progress.try_lock();
    if (progress.owns_lock())
        startProgressUpdate(0.0f, 0.99f, [this](int percent) { m_client->transferStepProgress(percent); },
                            0.0f);

    DeviceResult result = DEVICE_RESULT_ERROR;
    bool indexSaved = true;
    std::optional<std::size_t> logsBefore;
    {
        // The logs of the download go into the index with one save at the
        // end; until then their source files stay, and none of them is
        // uploaded or marked on the device before that save.
        LogLibrary::DeferredSave deferred(LogLibrary::appInstance());
        try {
            LogLibrary::appInstance().finishConversions(run.serial);
            // Only a count: failing, it takes nothing from the load.
            try {
                logsBefore = libraryLogCount(run.serial);
            } catch (const std::exception& e) {
                TLOG_ERROR("SyncServiceImplementation: the stored logs of %s could not be counted: %s",
                           run.serial.c_str(), e.what());
            }
            run.device->resetLogsLeftOut();
            run.device->resetSettingsUnread();
            run.device->resetLoadParts();
            result = loadForSync(*run.device);
        } catch (const std::exception& e) {
            // Whichever layer noticed the fault, the load ends the same way:
            // by what it read before it (see loadEnd).
            TLOG_ERROR("SyncServiceImplementation: exception catched in %s: %s",
                       transferStepToStr(TRANSFER_STEP_LOAD_DEVICE).c_str(), e.what());
            result = DEVICE_RESULT_ERROR;
        }
        run.settingsUnread = run.device->settingsUnread();
        // Unread settings are never handed over, so nothing waits for them.
        const bool settingsWhole =
            result == DEVICE_RESULT_OK || (run.device->loadParts() & EndDevice::LOAD_PART_SETTINGS) != 0;
        if (settingsWhole && !run.settingsUnread && result != DEVICE_RESULT_DEVICE_LOST) {
            try {
                markSettingsBeforeHandOver(run);
            } catch (const std::exception& e) {
                // The settings step then marks the hand-over once the web took them.
                TLOG_ERROR("SyncServiceImplementation: the settings hand-over of %s could not be noted: %s",
                           run.serial.c_str(), e.what());
            }
        }
        if (!deferred.flush()) {
            TLOG_ERROR("SyncServiceImplementation: the log library could not be saved after the download");
            indexSaved = false;
        } else {
            run.settingsMarkSaved = run.settingsMarked;
        }
    }
    // Stored only once on disk.
    if (logsBefore && indexSaved) {
        try {
            const std::size_t after = libraryLogCount(run.serial);
            if (after > *logsBefore)
                run.logsStored = static_cast<int32_t>(std::min<std::size_t>(after - *logsBefore, INT32_MAX));
        } catch (const std::exception& e) {
            TLOG_ERROR("SyncServiceImplementation: the stored logs of %s could not be counted: %s",
                       run.serial.c_str(), e.what());
        }
    }

    LoadEnd end = loadEnd(result, indexSaved, *run.device);
    // A device class whose load never asks the device (its load is not
    // implemented) cannot notice the loss itself.
    if (end == LoadEnd::NothingRead && run.lostAtStart)
        end = LoadEnd::DeviceLost;
    run.indexUnsaved = !indexSaved;
    if (end == LoadEnd::Complete || end == LoadEnd::Incomplete) {
        if (progress.owns_lock())
            stopProgressUpdate();
        m_client->transferStepProgress(100);
        run.logsLeftOut = run.device->logsLeftOut();
        // A failed load that never had the device's list or memory of logs
        // cannot say how many moves wait there: at least one is not sent.
        if (end == LoadEnd::Incomplete && result != DEVICE_RESULT_OK && run.logsLeftOut == 0 &&
            !(run.device->loadParts() & EndDevice::LOAD_PART_LOGS)) {
            TLOG_ERROR("SyncServiceImplementation: the logs of %s were not read; counted as 1 left out since how "
                       "many wait is not known",
                       run.serial.c_str());
            run.logsLeftOut = 1;
        }
        if (end == LoadEnd::Complete && run.logsLeftOut == 0 && !run.settingsUnread) {
            m_client->transferStepCompleted(TRANSFER_STEP_LOAD_DEVICE, SYNC_RESULT_OK, 0);
            return true;
        }
        // The logs that were stored still go up; ending here would let one
        // log (or a settings record, a point, the log book) the device never
        // gives hold back every later upload.
        if (end == LoadEnd::Incomplete) {
            if (result != DEVICE_RESULT_OK) {
                TLOG_ERROR("SyncServiceImplementation: the load of %s failed part-way (%s); the steps that do "
                           "not need what it missed still run",
                           run.serial.c_str(), EndDevice::getResultStr(result));
                // Settings not read whole are neither sent nor written back.
                if (!(run.device->loadParts() & EndDevice::LOAD_PART_SETTINGS))
                    run.settingsUnread = true;
            }
            LogLibrary::appInstance().setLastSyncStatus(run.serial, LogLibrary::SYNC_GROUP_MOVE, false);
        }
        if (run.logsLeftOut > 0) {
            TLOG_ERROR("SyncServiceImplementation: %u %s could not be read; %s tried again at the next sync",
                       run.logsLeftOut, run.logsLeftOut == 1 ? "log" : "logs",
                       run.logsLeftOut == 1 ? "it is" : "they are");
            LogLibrary::appInstance().setLastSyncStatus(run.serial, LogLibrary::SYNC_GROUP_MOVE, false);
        }
        if (run.settingsUnread)
            TLOG_ERROR("SyncServiceImplementation: the settings of %s could not be read; the stored logs "
                       "still go up",
                       run.serial.c_str());
        m_client->transferStepCompleted(TRANSFER_STEP_LOAD_DEVICE, SYNC_RESULT_FAILED,
                                        static_cast<int32_t>(std::min<uint32_t>(run.logsLeftOut, INT32_MAX)));
        run.result = SYNC_RESULT_FAILED;
        return true;
    }

    // Also when this step did not start it: the closing sync of a firmware
    // update thereby ends the update's own reports.
    stopProgressUpdate();
    if (end == LoadEnd::NothingRead)
        TLOG_ERROR("SyncServiceImplementation: the load of %s read nothing (%s); the sync ends",
                   run.serial.c_str(), EndDevice::getResultStr(result));
    run.loadNotImplemented = end == LoadEnd::NothingRead && result == DEVICE_RESULT_NOT_IMPLEMENTED;
    m_client->transferStepCompleted(TRANSFER_STEP_LOAD_DEVICE,
                                    end == LoadEnd::DeviceLost ? SYNC_RESULT_NO_DEVICE : SYNC_RESULT_FAILED, 0);
    LogLibrary::appInstance().setLastSyncStatus(
        run.serial, LogLibrary::SYNC_GROUP_MOVE | LogLibrary::SYNC_GROUP_SETTINGS, false);
    run.result = SYNC_RESULT_FAILED;
    return false;
}

SyncServiceImplementation::LoadEnd SyncServiceImplementation::loadEnd(DeviceResult result, bool indexSaved,
                                                                      const EndDevice& device)
{
    // A device that is gone can take nothing more; the manager finds it
    // again when it comes back.
    if (result == DEVICE_RESULT_DEVICE_LOST)
        return LoadEnd::DeviceLost;
    // A failed load (returned or thrown alike) that read no identity, no
    // settings and no log of the device gives the later steps nothing that a
    // sync without it would not have: it is taken as a device that does not
    // answer.
    if (result != DEVICE_RESULT_OK && device.loadParts() == 0)
        return LoadEnd::NothingRead;
    // An index that could not be written holds back the uploads only (see
    // movesStep).
    if (result != DEVICE_RESULT_OK || !indexSaved)
        return LoadEnd::Incomplete;
    return LoadEnd::Complete;
}

std::size_t SyncServiceImplementation::libraryLogCount(const std::string& serial)
{
    const ptree logs = LogLibrary::appInstance().getDeviceLogs(serial);
    return static_cast<std::size_t>(std::count_if(logs.begin(), logs.end(),
                                                  [](const ptree::value_type& entry) { return entry.first == "Log"; }));
}

// ---- SYNC_SETTINGS -----------------------------------------------------------------

void SyncServiceImplementation::settingsStepFailed(DeviceSyncRun& run)
{
    LogLibrary::appInstance().setLastSyncStatus(run.serial, LogLibrary::SYNC_GROUP_SETTINGS, false);
    m_client->transferStepCompleted(TRANSFER_STEP_SYNC_SETTINGS, SYNC_RESULT_FAILED, 0);
    run.result = SYNC_RESULT_FAILED;
}

bool SyncServiceImplementation::settingsStep(DeviceSyncRun& run)
{
    TLOG_DEBUG("SyncServiceImplementation: Syncing settings with pathova...");
    LogLibrary& library = LogLibrary::appInstance();
    if (run.settingsUnread) {
        // Sent, they would replace the user's settings on the web with what
        // the device failed to give; written back, the device's own.
        TLOG_ERROR("SyncServiceImplementation: the settings of %s were not read; none are sent to "
                   "Pathova or written to the device",
                   run.serial.c_str());
        settingsStepFailed(run);
        return true;
    }
    if (run.restoreWaiting) {
        // Sent, the update's defaults would replace the user's settings on
        // the web, and the web would then take them back to the device; the
        // restore that waits measures the user's changes against them.
        TLOG_ERROR("SyncServiceImplementation: the settings backup of %s waits for its restore; the device's "
                   "settings are not sent to Pathova and none are written to the device",
                   run.serial.c_str());
        releaseSettingsMark(run);
        settingsStepFailed(run);
        return true;
    }
    // Only this step's save counts.
    run.device->resetSaveParts();
    try {
        EndDevice::Tree& tree = run.device->getTree();
        // The web service forgets what was changed there as it takes the
        // device's settings; a device that could not stage its areas then
        // would never get those changes. Nothing goes to either side until
        // the staging has room.
        if (dynamic_cast<MirelDevice*>(run.device.get()) && !MirelDevice::areasCanBeStaged(tree)) {
            TLOG_ERROR("SyncServiceImplementation: the binary areas of %s cannot be staged; no settings are "
                       "sent to Pathova or written to the device",
                       run.serial.c_str());
            releaseSettingsMark(run);
            settingsStepFailed(run);
            return true;
        }
        // The previous sync gave the device's settings to the web service but
        // the device never stored the web's changes: only all settings bring
        // them back.
        bool full = run.settingsMarked ? run.settingsAwaitingBefore : library.isSettingsAwaitingDevice(run.serial);
        // The facade names the device by the serial of its tree.
        const std::string webSerial = tree.get<std::string>("device.serial", run.serial);
        // Only this call's note counts (a firmware backup's is not taken).
        takePartLeftOut(webSerial);
        // All of the web's settings would turn back what the user set on the
        // device since the earlier take; the device's settings as that take
        // had them tell those changes apart, and they stay.
        std::optional<ptree> handedOver;
        if (full) {
            if (run.settingsMarked) {
                handedOver = run.settingsHandedOverBefore;
            } else {
                ptree kept;
                if (library.getSettingsHandedOver(run.serial, kept))
                    handedOver = std::move(kept);
            }
        }
        // The earlier hand-over's answer was lost. Had the service not taken
        // it, all of its settings would turn back what the user set on the
        // device before it, as if the web had changed them; its marks tell
        // its changes instead, with those that hand-over carried.
        std::optional<ptree> unanswered;
        if (ptree sent; handedOver && library.getSettingsSentUnanswered(run.serial, sent)) {
            unanswered = std::move(sent);
            full = false;
        }
        if (!run.settingsMarked)
            run.settingsRead = Util::userSettingsOf(tree);
        struct HandedOverForTheCall {
            SyncServiceImplementation& engine;
            const std::string& serial;
            bool set;
            ~HandedOverForTheCall()
            {
                if (!set)
                    return;
                std::lock_guard<std::mutex> lock(engine.m_settingsTakenLock);
                engine.m_handedOverSettings.erase(serial);
                engine.m_unansweredSettings.erase(serial);
            }
        } forTheCall{*this, webSerial, handedOver.has_value()};
        if (handedOver) {
            std::lock_guard<std::mutex> lock(m_settingsTakenLock);
            m_handedOverSettings[webSerial] = *handedOver;
            if (unanswered)
                m_unansweredSettings[webSerial] = *unanswered;
        }
        int32_t code = facade()->syncDeviceSettings(tree, full);
        bool partLeftOut = takePartLeftOut(webSerial);
        // Once the web service took the device's settings it has forgotten
        // what was changed there, whatever failed after that: only all of its
        // settings bring those changes to the device.
        noteSettingsHandOver(run, webSerial, code);
        if (code != 0) {
            TLOG_ERROR("SyncServiceImplementation: syncSettings failed: error code %d", code);
            settingsWebFailure(run, code);
            return true;
        }

        code = facade()->syncDeviceWaypoints(tree, true, true);
        partLeftOut = takePartLeftOut(webSerial) || partLeftOut;
        noteSettingsHandOver(run, webSerial, std::nullopt);
        if (code != 0) {
            TLOG_ERROR("SyncServiceImplementation: syncWaypoints failed: error code %d", code);
            settingsWebFailure(run, code);
            return true;
        }

        TLOG_DEBUG("SyncServiceImplementation: saving device data...");
        m_client->transferStepProgress(50);
        const DeviceResult saved = run.device->saveDevice();
        run.settingsNotWritable = saved == DEVICE_RESULT_NOT_IMPLEMENTED;
        if (saved != DEVICE_RESULT_OK) {
            TLOG_ERROR("SyncServiceImplementation: saveToDevice failed: %s", EndDevice::getResultStr(saved));
            noteSettingsLeftOnDevice(run);
            library.setLastSyncStatus(run.serial, LogLibrary::SYNC_GROUP_SETTINGS, false);
            m_client->transferStepCompleted(TRANSFER_STEP_SYNC_SETTINGS,
                                            saved == DEVICE_RESULT_DEVICE_LOST ? SYNC_RESULT_NO_DEVICE
                                                                               : SYNC_RESULT_FAILED,
                                            0);
            run.result = SYNC_RESULT_FAILED;
            // The stored logs and the satellite file do not depend on the
            // device taking its settings: a save that fails for as long as
            // its cause stays (one unreadable waypoint) must not hold back
            // every upload. A lost device can take nothing more, and a device
            // class that writes no device tree back ends here as it always has.
            return saved != DEVICE_RESULT_DEVICE_LOST && saved != DEVICE_RESULT_NOT_IMPLEMENTED;
        }
        // Saved with the upload marks (or at the end of the sync): a crash
        // before that only makes the next sync take all settings once more.
        library.setSettingsAwaitingDevice(run.serial, false);
        // Device and web now hold the same: a later backup that takes all of
        // the web's settings tells the user's changes on the device by these.
        const ptree carried = Util::userSettingsOf(tree);
        if (!library.setSettingsCarried(run.serial, &carried))
            TLOG_ERROR("SyncServiceImplementation: the settings carried to %s could not be kept", run.serial.c_str());
        m_client->transferStepProgress(100);
        if (partLeftOut) {
            // Saved, but with the device's own in place of what the web could
            // not give: the step did not do all its work, and the next sync
            // tries that part again.
            TLOG_ERROR("SyncServiceImplementation: the settings of %s were written without a part the web "
                       "service could not give",
                       run.serial.c_str());
            settingsStepFailed(run);
            return true;
        }
        library.setLastSyncStatus(run.serial, LogLibrary::SYNC_GROUP_SETTINGS, true);
        m_client->transferStepCompleted(TRANSFER_STEP_SYNC_SETTINGS, SYNC_RESULT_OK, 0);
        return true;
    } catch (const std::exception& e) {
        TLOG_ERROR("SyncServiceImplementation: exception catched in TRANSFER_STEP_SYNC_SETTINGS: %s",
                   e.what());
        const std::string webSerial = run.device->getTree().get<std::string>("device.serial", run.serial);
        try {
            if (!noteSettingsHandOver(run, webSerial, std::nullopt))
                releaseSettingsMark(run);
            noteSettingsLeftOnDevice(run);
        } catch (const std::exception& again) {
            TLOG_ERROR("SyncServiceImplementation: the settings hand-over of %s could not be recorded: %s",
                       run.serial.c_str(), again.what());
        }
        m_client->transferStepCompleted(TRANSFER_STEP_SYNC_SETTINGS, SYNC_RESULT_FAILED, 0);
        run.result = SYNC_RESULT_FAILED;
        return true;
    }
}

void SyncServiceImplementation::noteSerial(std::set<std::string>& serials, const std::string& serial)
{
    std::lock_guard<std::mutex> lock(m_settingsTakenLock);
    serials.insert(serial);
}

bool SyncServiceImplementation::takeSerial(std::set<std::string>& serials, const std::string& serial)
{
    std::lock_guard<std::mutex> lock(m_settingsTakenLock);
    return serials.erase(serial) > 0;
}

void SyncServiceImplementation::markSettingsBeforeHandOver(DeviceSyncRun& run)
{
    // The web service forgets what was changed there the moment it takes the
    // device's settings, before any answer: the mark must be on disk before
    // the request goes. Set here, it rides on the download's save instead of
    // costing a whole write of the index of its own.
    LogLibrary& library = LogLibrary::appInstance();
    run.settingsAwaitingBefore = library.isSettingsAwaitingDevice(run.serial);
    if (!library.hasDevice(run.serial))
        library.addDevice(run.device->getDeviceInfoTree());
    ptree before;
    if (run.settingsAwaitingBefore && library.getSettingsHandedOver(run.serial, before))
        run.settingsHandedOverBefore = std::move(before);
    run.settingsRead = Util::userSettingsOf(run.device->getTree());
    run.settingsMarked = library.setSettingsAwaitingDevice(run.serial, true);
    if (run.settingsMarked && !library.setSettingsHandedOver(run.serial, &run.settingsRead))
        TLOG_ERROR("SyncServiceImplementation: the settings of %s as the web service takes them could not be kept",
                   run.serial.c_str());
}

void SyncServiceImplementation::releaseSettingsMark(DeviceSyncRun& run)
{
    // The web service did not take the settings: the mark goes back to what
    // it was, with the next save; a crash before that only takes all
    // settings once.
    if (!run.settingsMarked || run.settingsHandedOver)
        return;
    LogLibrary& library = LogLibrary::appInstance();
    if (!run.settingsAwaitingBefore) {
        library.setSettingsAwaitingDevice(run.serial, false);
        return;
    }
    // An earlier take still waits for the device: what the device gave then
    // is what its later changes are told by.
    library.setSettingsHandedOver(run.serial,
                                  run.settingsHandedOverBefore ? &*run.settingsHandedOverBefore : nullptr);
}

namespace {

// The values `a` and `b` hold alike; a value held otherwise in one of them
// is left out (children of one key matched by their order).
ptree settingsHeldAlike(const ptree& a, const ptree& b)
{
    ptree out;
    std::map<std::string, std::size_t> seen;
    for (const auto& [key, value] : a) {
        std::size_t n = seen[key]++;
        const ptree* other = nullptr;
        for (const auto& child : b)
            if (child.first == key && n-- == 0) {
                other = &child.second;
                break;
            }
        if (!other || other->empty() != value.empty())
            continue;
        if (value.empty()) {
            if (other->data() == value.data())
                out.push_back({key, value});
            continue;
        }
        out.push_back({key, settingsHeldAlike(value, *other)});
    }
    return out;
}

} // namespace

void SyncServiceImplementation::noteSettingsLeftOnDevice(DeviceSyncRun& run)
{
    // The record is kept only while the web's take awaits the device.
    if (!run.settingsHandedOver)
        return;
    const uint32_t parts = run.device->saveParts();
    if (!(parts & EndDevice::SAVE_PART_SETTINGS_SENT) && !(parts & EndDevice::SAVE_PART_SETTINGS))
        return;
    LogLibrary& library = LogLibrary::appInstance();
    ptree held = Util::userSettingsOf(run.device->getTree());
    // A record that went out unanswered may or may not be on the device: a
    // value it would have changed tells nothing either way, and the web's
    // stands for it.
    if (!(parts & EndDevice::SAVE_PART_SETTINGS)) {
        ptree before;
        if (!library.getSettingsHandedOver(run.serial, before))
            return;
        held = settingsHeldAlike(before, held);
    }
    if (!library.setSettingsHandedOver(run.serial, &held))
        TLOG_ERROR("SyncServiceImplementation: the settings %s holds after the failed save could not be kept",
                   run.serial.c_str());
}

bool SyncServiceImplementation::handedOverSettingsFor(const std::string& serial, ptree& settings)
{
    std::lock_guard<std::mutex> lock(m_settingsTakenLock);
    const auto found = m_handedOverSettings.find(serial);
    if (found == m_handedOverSettings.end())
        return false;
    settings = found->second;
    return true;
}

void SyncServiceImplementation::markSettingsAwaitingDevice(DeviceSyncRun& run)
{
    // Saved with the downloads already.
    if (run.settingsMarkSaved)
        return;
    LogLibrary& library = LogLibrary::appInstance();
    if (!library.hasDevice(run.serial))
        library.addDevice(run.device->getDeviceInfoTree());
    // On disk before the device is written: the web service has forgotten
    // what was changed there.
    LogLibrary::DeferredSave mark(library);
    if (!library.setSettingsAwaitingDevice(run.serial, true) ||
        !library.setSettingsHandedOver(run.serial, &run.settingsRead) || !mark.flush())
        TLOG_ERROR("SyncServiceImplementation: the settings hand-over of %s could not be recorded",
                   run.serial.c_str());
}

bool SyncServiceImplementation::noteSettingsHandOver(DeviceSyncRun& run, const std::string& webSerial,
                                                     std::optional<int32_t> code)
{
    const bool unanswered = takeSettingsUnanswered(webSerial);
    if (!takeSettingsTaken(webSerial) && code != 0)
        return false;
    run.settingsHandedOver = true;
    markSettingsAwaitingDevice(run);
    // What went out without an answer is kept until a hand-over is answered:
    // the web's changes it carried may be marked on the service no more.
    const bool unsure = unanswered && code != 0;
    const ptree sent = unsure ? Util::userSettingsOf(run.device->getTree()) : ptree();
    if (!LogLibrary::appInstance().setSettingsSentUnanswered(run.serial, unsure ? &sent : nullptr))
        TLOG_ERROR("SyncServiceImplementation: the unanswered settings hand-over of %s could not be recorded",
                   run.serial.c_str());
    return true;
}

bool SyncServiceImplementation::unansweredSettingsFor(const std::string& serial, ptree& settings)
{
    std::lock_guard<std::mutex> lock(m_settingsTakenLock);
    const auto found = m_unansweredSettings.find(serial);
    if (found == m_unansweredSettings.end())
        return false;
    settings = found->second;
    return true;
}

void SyncServiceImplementation::settingsWebFailure(DeviceSyncRun& run, int32_t code)
{
    releaseSettingsMark(run);
    LogLibrary::appInstance().setLastSyncStatus(run.serial, LogLibrary::SYNC_GROUP_SETTINGS, false);
    if (code == 2) {
        m_client->transferStepCompleted(TRANSFER_STEP_SYNC_SETTINGS, SYNC_RESULT_NOT_AUTHORIZED, 0);
        run.authorized = false;
        run.result = SYNC_RESULT_NOT_AUTHORIZED;
        TLOG_INFO("SyncServiceImplementation: not authorized, skipping saveDevice() because there can be "
                  "no new data");
        return;
    }
    // Nothing is written to the device, but the stored logs still go up
    // (each upload that fails stays pending) and the satellite file still
    // goes down: neither needs the settings merge.
    m_client->transferStepCompleted(TRANSFER_STEP_SYNC_SETTINGS,
                                    code == 8 ? SYNC_RESULT_SERVICE_UNAVAILABLE : SYNC_RESULT_FAILED, 0);
    run.result = SYNC_RESULT_FAILED;
}

// ---- MOVES -----------------------------------------------------------------------------

void SyncServiceImplementation::movesStep(DeviceSyncRun& run)
{
    TLOG_DEBUG("SyncServiceImplementation: syncing unsynced moves...");
    try {
        if (!run.authorized) {
            TLOG_ERROR("SyncServiceImplementation: syncMove failed as NOT AUTHORIZED.");
            m_client->transferStepCompleted(TRANSFER_STEP_MOVES, SYNC_RESULT_NOT_AUTHORIZED, 0);
            return;
        }
        LogLibrary& library = LogLibrary::appInstance();
        if (run.indexUnsaved) {
            // Sent now, a move would go again at the next sync, and its
            // second coming would be refused as a duplicate; the logs wait.
            TLOG_ERROR("SyncServiceImplementation: the log library could not be saved; no move is sent");
            library.setLastSyncStatus(run.serial, LogLibrary::SYNC_GROUP_MOVE, false);
            m_client->transferStepCompleted(TRANSFER_STEP_MOVES, SYNC_RESULT_FAILED, 0);
            run.result = SYNC_RESULT_FAILED;
            return;
        }
        // The upload marks of the step are saved at once, and only then does
        // the device hear of the uploads: a crash before it uploads them
        // again, never loses one.
        LogLibrary::DeferredSave deferred(library);
        std::vector<std::string> toMark;
        auto* mirel = dynamic_cast<MirelDevice*>(run.device.get());
        const ptree logs = library.getDeviceLogs(run.device->getDeviceInfoTree());
        const float step = logs.empty() ? 1.0f : 1.0f / static_cast<float>(logs.size());

        int attempted = 0;
        int uploaded = 0;
        int failed = 0;
        int index = 0;
        TwinGate gate(logs);
        for (const ptree::value_type* child : gate.order()) {
            const std::string& name = child->first;
            const ptree& entry = child->second;
            m_client->transferStepProgress(static_cast<int>(static_cast<float>(index) * step * 100.0f));
            ++index;
            // Logs that went up once, even with an empty time, and logs whose
            // content the web service turned down stay out of this pass.
            const std::string status = entry.get<std::string>("ContentStatus", "");
            // An upload whose device mark waits (its step's save failed, or
            // the device refused it) is marked with this step's.
            if (mirel && name == "Log" && entry.get_child_optional("PVSyncTime") &&
                entry.get<std::string>("MarkedToDevice", "") == "false")
                toMark.push_back(entry.get<std::string>("LogTime", ""));
            if (name != "Log" || entry.get_child_optional("PVSyncTime") || status == "invalid" ||
                status == "suspicious")
                continue;

            const std::string logTime = entry.get<std::string>("LogTime", "");
            if (gate.waits(entry)) {
                // Not sent, so not done: the next sync offers it.
                TLOG_ERROR("SyncServiceImplementation: move %s of %s waits for the move of its start whose answer "
                           "was lost",
                           logTime.c_str(), run.serial.c_str());
                library.setLastSyncStatus(run.serial, LogLibrary::SYNC_GROUP_MOVE, false);
                ++failed;
                ++attempted;
                continue;
            }
            ptree log;
            if (!loadLibraryLog(run.serial, logTime, log)) {
                // A move that did not go up, whatever kept it from being
                // read: the step cannot say OK while it waits.
                TLOG_ERROR("SyncServiceImplementation: reading of log failed, skipping.");
                library.setLastSyncStatus(run.serial, LogLibrary::SYNC_GROUP_MOVE, false);
                ++failed;
                ++attempted;
                continue;
            }
            if (!Ridodu::SyncDeviceMoves::holdsLog(log)) {
                // A file read whole that holds no log holds none at the next
                // sync either: like a gone file it fails one sync and is then
                // no longer offered.
                TLOG_ERROR("SyncServiceImplementation: the stored move %s of %s holds no log; it is no longer "
                           "offered for upload",
                           logTime.c_str(), run.serial.c_str());
                ptree put;
                put.put("ContentStatus", "invalid");
                storeUploadMark(run.serial, logTime, put, ptree(), false);
                ++failed;
                ++attempted;
                continue;
            }
            TLOG_DEBUG("SyncServiceImplementation: syncing move %s...", logTime.c_str());
            if (auto device = entry.get_child_optional("device"))
                log.put_child("device", *device);
            else
                log.put_child("device", library.getDeviceInfoForLog(run.serial, logTime));

            const int32_t code = uploadMove(log, &run.syncedMoves);
            const bool duplicate = refusedAsDuplicate(code, log, run.serial, logTime, entry);
            ptree put = uploadMark(log, duplicate ? Ridodu::WebService::kGeneralFailure : code);
            ptree remove;
            if (duplicate) {
                ++failed;
                put.put("ContentStatus", "invalid");
                TLOG_ERROR("SyncServiceImplementation: the web service refused move %s of %s as a duplicate; it is "
                           "no longer offered for upload",
                           logTime.c_str(), run.serial.c_str());
            } else if (code == 0) {
                ++uploaded;
                if (mirel) {
                    // The device's pass over pending marks finds the log by this key.
                    put.put("MarkedToDevice", false);
                    toMark.push_back(logTime);
                }
            } else {
                ++failed;
                if (code == 6)
                    put.put("ContentStatus", "suspicious");
                TLOG_ERROR("SyncServiceImplementation: syncMove failed for move %s: error code %d",
                           logTime.c_str(), code);
            }
            storeUploadMark(run.serial, logTime, put, remove, code == 0 && !duplicate);
            gate.settled(logTime, put);
            ++attempted;
        }

        // Logs the load left out are moves of this device still to send.
        if (run.logsLeftOut > 0)
            library.setLastSyncStatus(run.serial, LogLibrary::SYNC_GROUP_MOVE, false);
        else if (attempted == 0)
            library.setLastSyncStatus(run.serial, LogLibrary::SYNC_GROUP_MOVE, true);
        if (!deferred.flush()) {
            TLOG_ERROR("SyncServiceImplementation: the upload marks could not be saved");
            m_client->transferStepCompleted(TRANSFER_STEP_MOVES, SYNC_RESULT_FAILED, 0);
            run.result = SYNC_RESULT_FAILED;
            return;
        }
        // The device's marks ride on the next save: a crash before it
        // marks the logs on the device once more.
        if (!toMark.empty())
            markUploadsOnDevice(*mirel, run.serial, toMark);
        if (uploaded > 0) {
            int32_t resent = 0;
            if (syncMovesFromLibrary(LogLibrary::LOG_STATUS_SUSPICIOUS, resent, false) != 0) {
                useSyncUser(run.email, run.userkey);
                m_client->transferStepCompleted(TRANSFER_STEP_MOVES, SYNC_RESULT_FAILED, 0);
                run.result = SYNC_RESULT_FAILED;
                return;
            }
            run.syncedMoves += resent;
            // The pass works for each device's own user; the rest of this
            // sync is this device's user's again.
            useSyncUser(run.email, run.userkey);
        }
        if (failed > 0 || run.logsLeftOut > 0) {
            // The logs that did not go up stay pending for the next sync;
            // the step says so instead of counting only what went well. A
            // log the load could not read is a move of this device not sent
            // either, even when every stored one went up.
            if (failed > 0)
                TLOG_ERROR("SyncServiceImplementation: %d of %d moves could not be sent", failed, attempted);
            if (run.logsLeftOut > 0)
                TLOG_ERROR("SyncServiceImplementation: %u %s of %s the load could not read %s not sent",
                           run.logsLeftOut, run.logsLeftOut == 1 ? "move" : "moves", run.serial.c_str(),
                           run.logsLeftOut == 1 ? "is" : "are");
            m_client->transferStepCompleted(TRANSFER_STEP_MOVES, SYNC_RESULT_FAILED, run.syncedMoves);
            run.result = SYNC_RESULT_FAILED;
            return;
        }
        m_client->transferStepCompleted(TRANSFER_STEP_MOVES, SYNC_RESULT_OK, run.syncedMoves);
    } catch (const std::exception& e) {
        TLOG_ERROR("SyncServiceImplementation: exception catched in TRANSFER_STEP_MOVES: %s", e.what());
        useSyncUser(run.email, run.userkey);
        m_client->transferStepCompleted(TRANSFER_STEP_MOVES, SYNC_RESULT_FAILED, 0);
        run.result = SYNC_RESULT_FAILED;
    }
}

// ---- SGEE_UPDATE ------------------------------------------------------------------------

void SyncServiceImplementation::sgeeStep(DeviceSyncRun& run)
{
    try {
        const SyncResultCode result = updateSgeeToDevice();
        m_client->transferStepProgress(100);
        m_client->transferStepCompleted(TRANSFER_STEP_SGEE_UPDATE, result, run.syncedMoves);
        // The other steps keep what they reported, but a sync whose device
        // went away is not done, as when the load loses it; nor is one whose
        // device did not get the file it takes (the download failed, the
        // write or its activation was refused, the device went quiet before
        // the link noticed it gone). A device that already holds a current
        // file reports OK; one whose class takes no file has no work here.
        if (result == SYNC_RESULT_NO_DEVICE)
            run.result = SYNC_RESULT_FAILED;
        else if (result != SYNC_RESULT_OK && run.result == SYNC_RESULT_OK && takesSatelliteFiles(*run.device))
            run.result = SYNC_RESULT_FAILED;
    } catch (const std::exception& e) {
        TLOG_ERROR("SyncServiceImplementation: exception catched in TRANSFER_STEP_SGEE_UPDATE: %s", e.what());
        m_client->transferStepCompleted(TRANSFER_STEP_SGEE_UPDATE, SYNC_RESULT_FAILED, 0);
        run.result = SYNC_RESULT_FAILED;
    }
}

} // namespace Tarvo
