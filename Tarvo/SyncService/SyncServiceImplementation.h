#pragma once

#include "Tarvo/Device/DeviceRecoveryList.h"
#include "Tarvo/Device/DeviceResult.h"
#include "Tarvo/REST/WebService.h"
#include "Tarvo/SyncService/SyncService.h"

#include <boost/date_time/posix_time/ptime.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

class EndDevice;
class DravikDevice;
class MirelDevice;

namespace Ridodu {
class OrbelService;
}

namespace Tarvo {

class RecoveryFirmwareUpdateTask;

// The sync engine. Threads:
//  - service thread: turns devices that the device manager found into the one
//    current device, and hands over a device that restarts;
//  - worker slot: one device sync, pending-move sync or firmware update;
//  - progress thread: a percent to the client every tick of a long operation;
//  - two recovery-check slots;
//  - settings-check threads, one per request.
// The destructor stops and joins every one of them before the engine's state
// goes, so no thread outlives the engine. It takes none of the engine's locks
// while it joins: a thread still starting an operation may need them to end.
//
// Lock order when held together: the device manager's list lock, the
// found-device lock, the restart lock, the current-device lock, the log lock.
// The sync lock is taken before the progress lock, which is only tried while
// the sync lock is held.
class SyncServiceImplementation : public SyncService {
public:
    using DevicePtr = std::shared_ptr<EndDevice>;
    using FacadeFactory =
        std::function<std::unique_ptr<Ridodu::WebService>(Pathova::ServiceType)>;
    // Monotonic milliseconds.
    using Clock = std::function<uint64_t()>;

    // Times of the engine, named so that tests can shorten them.
    struct Timing {
        // A restarted device is adopted once it has been present longer than
        // this and answers.
        std::chrono::milliseconds restartSettle{20000};
        // waitForDeviceRestart gives up after this.
        std::chrono::milliseconds restartWaitLimit{300000};
        // Pause between two cycles of the service thread while it polls: a
        // restarted device is examined this often until it is handed over
        // (its answer is no event). Otherwise the thread sleeps until a
        // device is found or lost, a flow changes the restart hand-over or
        // the current device, or the satellite schedule is due.
        std::chrono::milliseconds serviceCycle{10};
        // Interval of the progress reports.
        std::chrono::milliseconds progressTick{500};
        // Longest wait for the firmware-version answer of a newly connected
        // device (device discovery waits meanwhile).
        std::chrono::milliseconds firmwareCheckLimit{15000};
        // Longest wait for the answer of one settings check; shutdown waits
        // for the checks still running, so this bounds it too.
        std::chrono::milliseconds settingsCheckLimit{30000};
        // Time base of the restart hand-over; steady clock when empty.
        Clock clock;

        // Satellite-file schedule.
        // Its clock, UTC at whole seconds when empty.
        std::function<boost::posix_time::ptime()> wallClock;
        // Draws the minutes to the next download, `low` to `high` inclusive;
        // when empty a Mersenne Twister seeded with the present second.
        std::function<int(int low, int high)> randomMinutes;

        // Firmware update: the pause after a refused upload start, and the
        // longest wait for the device to store one piece of the image.
        std::chrono::milliseconds firmwareStartPause{2000};
        std::chrono::milliseconds firmwarePieceLimit{120000};
    };

    SyncServiceImplementation(const std::filesystem::path& dataDirectory,
                              const std::filesystem::path& configDirectory,
                              const std::filesystem::path& tmpDirectory);
    ~SyncServiceImplementation() override;

    SyncServiceImplementation(const SyncServiceImplementation&) = delete;
    SyncServiceImplementation& operator=(const SyncServiceImplementation&) = delete;

    // Both before init. Without a facade factory the engine makes its
    // facade with Ridodu::WebService::create.
    void setTiming(const Timing& timing);
    void setFacadeFactory(FacadeFactory factory);

    // ---- SyncService ----
    bool init(ISyncClient* client, const std::string& appKey, Pathova::ServiceType type) override;
    std::string generateUserkey(const std::string& text) override;
    bool isDeviceConnected() const override;
    bool firmwareUpdateAvailable() override;
    void setSyncDeviceTime(bool on) override;
    bool startSyncPendingMoves() override;
    bool startSyncDevice() override;
    bool startUpdateFirmware(bool forced) override;
    void startCheckSettingsChangedInServer(const std::string& serial, const std::string& email,
                                           const std::string& userkey) override;
    bool startDeviceRecoveryCheck() override;
    int getNumberOfPendingMoves() override;
    void disconnectCurrentDevice() override;
    SyncResultCode syncDevice() override;
    SyncResultCode syncDeviceTime(bool force) override;
    SyncResultCode updateFirmware(bool forced) override;
    SyncResultCode syncPendingMoves() override;
    SyncResultCode updateSgeeToDevice() override;
    SyncResultCode downloadSgee() override;
    SyncResultCode takeDeviceDump(const std::string& text, bool flag) override;
    uint8_t getBatteryLevel() override;
    void checkSettingsChangedInServer(const std::string& serial, const std::string& email,
                                      const std::string& userkey) override;
    SyncResultCode deviceRecoveryCheck() override;
    SyncResultCode resetCurrentDevice() override;
    bool sendLogs(const ExtraFiles* extraFiles) override;

    // ---- device-manager callbacks (device-manager thread) ----
    static void deviceFoundCB(void* user, DevicePtr device);
    static void deviceLostCB(void* user, DevicePtr device);
    void deviceFound(const DevicePtr& device);
    void deviceLost(const DevicePtr& device);

    // ---- current device ----
    DevicePtr getCurrentDevice() const;
    void setCurrentDevice(const DevicePtr& device);
    void clearCurrentDevice();
    std::string getCurrentSerial() const;

    // ---- restart hand-over ----
    // Before the command that restarts the current device: the serial number
    // of the device that is to come back. The restart counts as awaited from
    // here on.
    void setAwaitedSerial(const std::string& serial);
    // Raised early by a flow that restarts the device more than once.
    void setRestartWait(bool on);
    void clearRestartedDevice();
    // True when the device came back within the wait limit (it is then the
    // current device); false after the limit or when the engine stops.
    bool waitForDeviceRestart();
    // Sends SYSTEM / RESET to the current device after letting go of it;
    // true when the device acknowledged. False without a current device or
    // when the device speaks no DIZ.
    bool restartDevice();

    // ---- used by the flows ----
    bool checkFirmwareUpdate(std::string& version, std::vector<std::string>& notes);
    static SyncResultCode translateErrorResult(DeviceResult result);

    // ---- the service thread's sleep (diagnostics for tests and benchmarks) ----
    // Times the service thread woke from its sleep since it started.
    uint64_t serviceWakeups() const { return m_serviceWakeups.load(); }
    // The sleep the service thread chose the last time it went to sleep;
    // empty when it sleeps until an event.
    std::optional<std::chrono::milliseconds> lastServiceSleep() const;

    // ---- progress reporting (thread of the device operation) ----
    void startProgressUpdate(float start, float scale, std::function<void(int)> percentCallback,
                             float duration);
    void stopProgressUpdate();
    // One tick's percent: with a duration the value climbs by 1/(2 x duration)
    // a tick from `start` to `start + scale`; without one it follows the
    // device's own progress. Capped at 100.
    static int progressPercent(float start, float scale, float duration, float& accumulated,
                               float deviceProgress);

    // ---- satellite prediction files ----
    // Paths and service resources of the two files.
    static constexpr const char* kGpsSgeePath = "/devices/gpsorbit/binary";
    static constexpr const char* kGlonassSgeePath = "/devices/glonassorbit/binary";
    static constexpr const char* kGpsSgeeFile = "sgee.7d";
    static constexpr const char* kGlonassSgeeFile = "glonass.7d";
    std::string getGpsSgeeFilename() const;
    std::string getGlonassSgeeFilename() const;
    // One schedule step for one file: downloads it when `nextDownload` has
    // come (or was never set) and sets the next time and retry interval.
    void checkSgeeDownload(const std::string& servicePath, const std::string& file,
                           boost::posix_time::ptime& nextDownload, int32_t& retryMinutes);
    // One download into `file` (a full path); the previous copy stays unless
    // the download completes with a valid file.
    SyncResultCode downloadSgeeFile(const std::string& servicePath, const std::string& file);
    // Writes `file` to the current device unless it holds the same date or a
    // later one; `group` 4 (GPS) or 8 (GLONASS).
    SyncResultCode updateSgeeFileToDevice(const std::string& servicePath, const std::string& file,
                                          int group);
    // The service thread's schedule of one file.
    void getSgeeSchedule(bool glonass, boost::posix_time::ptime& nextDownload,
                         int32_t& retryMinutes) const;

    // Serialises device syncs and recovery checks (recursive: a firmware
    // update runs its closing sync while holding it). The progress lock lets
    // one operation at a time drive the progress thread.
    std::recursive_mutex& syncLock() { return m_syncLock; }
    std::mutex& progressLock() { return m_progressLock; }

protected:
    // Stops and joins every engine thread; later calls do nothing. The
    // destructor calls it, but by then a subclass's own part is gone while a
    // worker may still be inside one of its overrides: a subclass that
    // overrides an operation run on the engine's threads calls this first in
    // its own destructor.
    void stopThreads();

private:
    // A thread handle whose end can be seen without joining: std::thread has
    // no timed join, so the body raises `done` as its last act.
    struct ThreadSlot {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;

        bool busy() const { return thread.joinable() && !done->load(); }
        void reap();
        void join();
        void start(std::function<void()> body);
    };

    // Runs a thread body so that nothing escapes it.
    static void runGuarded(const char* name, const std::function<void()>& body);
    void serviceThread();
    void takeFoundDevices();
    void adoptDevice(const DevicePtr& device);
    void checkRestartedDevice();
    // Sleeps until an event since `eventsSeen` (wakeServiceThread) or
    // until the next thing on the engine's clocks is due.
    void sleepUntilDue(uint64_t eventsSeen);
    // Something the service thread acts on has changed: it runs a cycle.
    void wakeServiceThread();
    // Parts of deviceLost: let go of the device when it is the restarted or
    // the current device (the client hears of the latter unless a restart is
    // awaited); true when it was current.
    void forgetRestartedDevice(const DevicePtr& device);
    bool releaseIfCurrent(const DevicePtr& device);
    void checkSgeeDownload();
    bool startInWorker(const char* name, std::function<void()> body);
    void progressUpdateThread();
    // Sleeps for `period`, or until the engine stops or `wakeWhen` holds when
    // woken; false when stopping.
    bool pause(std::chrono::milliseconds period, const std::function<bool()>& wakeWhen = {});
    uint64_t nowMs() const;
    // The facade of the running engine, or null before a successful init.
    Ridodu::WebService* facade() const { return m_facade.get(); }

    // current device
    mutable std::mutex m_currentDeviceLock;
    DevicePtr m_currentDevice;
    std::string m_currentSerial;

    // restart hand-over
    std::atomic<bool> m_restartWait{false};
    std::mutex m_restartLock;
    std::condition_variable m_restartCondition;
    std::string m_awaitedSerial;
    DevicePtr m_restartedDevice;
    uint64_t m_restartedFoundMs = 0;
    uint64_t m_handOvers = 0;
    // m_handOvers when the awaited serial was set: a hand-over since then
    // ends the wait, even one that came before the wait began.
    uint64_t m_handOversAtAwait = 0;

    ISyncClient* m_client = nullptr;
    std::unique_ptr<Ridodu::WebService> m_facade;
    FacadeFactory m_facadeFactory;
    Pathova::ServiceType m_serviceType = Pathova::Production;
    std::string m_appKey;

    // Found devices waiting to become current, oldest first.
    std::mutex m_foundDeviceLock;
    std::deque<DevicePtr> m_foundDevices;

    std::filesystem::path m_dataDirectory;
    std::filesystem::path m_configDirectory;
    std::filesystem::path m_tmpDirectory;

    // A test may shorten the times while the service thread runs: each
    // reader takes a copy under the lock.
    Timing timing() const
    {
        std::lock_guard<std::mutex> lock(m_timingLock);
        return m_timing;
    }
    mutable std::mutex m_timingLock;
    Timing m_timing;

    // The service thread runs while m_running is set; m_stopping wakes every
    // wait of the engine at shutdown.
    std::thread m_serviceThread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopping{false};
    bool m_deviceManagerStarted = false;
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    // Events for the service thread (guarded by m_wakeLock): it runs a cycle
    // whenever the count moved since its last one.
    uint64_t m_serviceEvents = 0;
    std::atomic<uint64_t> m_serviceWakeups{0};
    // Milliseconds of the last chosen sleep, -1 for one until an event.
    std::atomic<int64_t> m_lastServiceSleepMs{-1};

    std::mutex m_slotLock;
    ThreadSlot m_worker;
    ThreadSlot m_recoverySlots[2];
    std::mutex m_settingsChecksLock;
    std::list<ThreadSlot> m_settingsChecks;

    // progress
    std::mutex m_progressLock;
    std::mutex m_progressParamsLock;
    std::mutex m_progressControlLock;
    std::thread m_progressThread;
    std::atomic<bool> m_progressRunning{false};
    float m_progressStart = 0.0f;
    float m_progressScale = 0.0f;
    float m_progressDuration = 0.0f;
    float m_progressAccumulated = 0.0f;
    std::function<void(int)> m_progressCallback;

    std::atomic<bool> m_setDeviceTime{true};
    std::recursive_mutex m_syncLock;

    // Satellite prediction files: the satellite-file lock serialises every
    // download and device write of both files; the schedule lock guards the
    // two schedules (next download not set: due at once).
    std::mutex m_sgeeLock;
    mutable std::mutex m_sgeeScheduleLock;
    boost::posix_time::ptime m_nextGpsDownload;
    boost::posix_time::ptime m_nextGlonassDownload;
    int32_t m_glonassRetryMinutes = 5;
    int32_t m_gpsRetryMinutes = 5;
    boost::posix_time::ptime sgeeNow() const;
    int drawSgeeMinutes(int low, int high) const;

    // ---- device sync and move upload from the log library ----
public:
    // The local wall clock of the upload marks ("PVSyncTime") and of the
    // clean-up of old uploaded log files; the system's local time when empty.
    using LocalClock = std::function<boost::posix_time::ptime()>;
    void setLocalClock(LocalClock clock);

    // Uploads every stored log of the status mask (LogLibrary::LogStatus),
    // device by device, each with the user the client gives for that device.
    // `count` is set to the number of successful uploads. Returns 0, or 2
    // when the index with the upload marks could not be saved.
    int32_t syncMovesFromLibrary(int status, int32_t& count, bool reportProgress);
    // The HTTP status an upload left in the log tree; 0 when none.
    static int32_t getPvStatusCode(const boost::property_tree::ptree& log);
    // The web client answers a 409 as done (code 0): the web holds a move of
    // that start time. It is this move's own only when the library holds no
    // other log of the device with that start (then it is an upload whose
    // answer was lost, sent again). With a twin of that start, whatever the
    // shape of either key ("<time>#n", a dive's "<time>-<checksum>" or the
    // plain time), the web may hold the twin: the move is not known to be up
    // there, and offered again it is refused again, unless this move's own
    // content went out before: an earlier upload whose answer was lost left
    // its digest in the library entry ("PVSentDigest"), and the same log
    // builds the same body. That tells the web holds this very move only
    // while no twin may be what it holds: a web that keeps one move per
    // start answers 409 for the twin as well, so a twin recorded uploaded,
    // or sent once with its own answer lost, leaves the move not known up.
    static bool refusedAsDuplicate(int32_t code, const boost::property_tree::ptree& log, const std::string& serial,
                                   const std::string& logTime, const boost::property_tree::ptree& entry);
    // The order an upload pass offers one device's logs in, and which of
    // them wait. A log whose POST went out before with its answer lost
    // ("PVSentDigest") and that is not yet known up or refused goes first,
    // and the other logs of its start wait behind it: taken after it, a
    // twin would leave a later 409 for it unable to tell which of the two
    // the web holds. Whatever its next offer ends in, the pass after it
    // sends the twins.
    class TwinGate {
    public:
        explicit TwinGate(const boost::property_tree::ptree& logs);
        // The children of `logs` in the order they are offered.
        const std::vector<const boost::property_tree::ptree::value_type*>& order() const { return m_order; }
        // Whether the log of this entry waits in this pass.
        bool waits(const boost::property_tree::ptree& entry) const;
        // The upload of `logTime` left `put` in its entry: a log known up
        // or refused lets its twins go, one sent with its answer lost holds
        // them back.
        void settled(const std::string& logTime, const boost::property_tree::ptree& put);

    private:
        std::vector<const boost::property_tree::ptree::value_type*> m_order;
        // The starts with a log sent unanswered, and those logs.
        std::set<std::string> m_open;
        std::set<std::string> m_sent;
    };
    // A text the move upload left in the log beside "PVStatusCode"; empty
    // when it left none.
    static std::string getPvText(const boost::property_tree::ptree& log, const char* key);
    // The start time a library key stands for: the key without the "#n" of
    // a second log of one time or the "-<checksum>" of a dive keyed by its
    // own bytes.
    static std::string startOfLogKey(const std::string& logTime);
    // Registers with the web service every device that has logs waiting.
    void createPendingDevices();
    // The facade's timeline sync for one serial, reported as step TIMELINE.
    SyncResultCode syncTimeline(const std::string& serial);
    // The e-mail of the user the running device operation works for.
    std::string getCurrentUserEmail() const;

private:
    struct DeviceSyncRun;
    SyncResultCode runDeviceSync(const DevicePtr& device);
    // What the last device sync did (its result aside), for the report of
    // its end; taken once.
    DeviceSyncOutcome takeSyncOutcome();
    void keepSyncOutcome(const DeviceSyncOutcome& outcome);
    std::mutex m_syncOutcomeLock;
    DeviceSyncOutcome m_syncOutcome;
    bool loadStep(DeviceSyncRun& run);
    static std::size_t libraryLogCount(const std::string& serial);
    // How a load ended, and with it whether the sync goes on: only a lost
    // device or a load that read nothing ends it; a load that failed
    // part-way fails its step and the steps that do not need what it missed
    // still run.
    enum class LoadEnd { Complete, Incomplete, DeviceLost, NothingRead };
    static LoadEnd loadEnd(DeviceResult result, bool indexSaved, const EndDevice& device);
    bool settingsStep(DeviceSyncRun& run);
    void settingsWebFailure(DeviceSyncRun& run, int32_t code);
    // The settings step ends failed: recorded in the library and told.
    void settingsStepFailed(DeviceSyncRun& run);
    // The facade's report that the web service took a device's settings, or
    // that a settings sync left a part of the web's content out (any thread
    // that calls the facade), and its pick-up by the settings step: true
    // once for each report of `serial`.
    void noteSettingsTaken(const std::string& serial) { noteSerial(m_settingsTaken, serial); }
    bool takeSettingsTaken(const std::string& serial) { return takeSerial(m_settingsTaken, serial); }
    void noteSettingsUnanswered(const std::string& serial) { noteSerial(m_settingsUnanswered, serial); }
    bool takeSettingsUnanswered(const std::string& serial) { return takeSerial(m_settingsUnanswered, serial); }
    // After a facade call of the settings step (`code` its result; none where
    // only the facade's reports count): takes those reports, and records a
    // hand-over the web service made or may have made. False when none was.
    bool noteSettingsHandOver(DeviceSyncRun& run, const std::string& webSerial, std::optional<int32_t> code);
    void notePartLeftOut(const std::string& serial) { noteSerial(m_partsLeftOut, serial); }
    bool takePartLeftOut(const std::string& serial) { return takeSerial(m_partsLeftOut, serial); }
    // A serial into, or out of, one of the sets the facade's observers fill.
    void noteSerial(std::set<std::string>& serials, const std::string& serial);
    bool takeSerial(std::set<std::string>& serials, const std::string& serial);
    // Records in the library that the web service holds settings the device
    // has not stored yet.
    void markSettingsAwaitingDevice(DeviceSyncRun& run);
    void markSettingsBeforeHandOver(DeviceSyncRun& run);
    void releaseSettingsMark(DeviceSyncRun& run);
    // After a save that failed: what the device now holds of the settings
    // the web service took becomes what the next sync tells the user's
    // changes on the device by.
    void noteSettingsLeftOnDevice(DeviceSyncRun& run);
    // The facade's question for the settings handed over (see
    // m_handedOverSettings).
    bool handedOverSettingsFor(const std::string& serial, boost::property_tree::ptree& settings);
    // ... and for the settings an unanswered hand-over sent (see
    // m_unansweredSettings).
    bool unansweredSettingsFor(const std::string& serial, boost::property_tree::ptree& settings);
    void movesStep(DeviceSyncRun& run);
    void sgeeStep(DeviceSyncRun& run);
    DeviceResult loadForSync(EndDevice& device);
    // True when the device was found gone (its port disconnected).
    bool writeRunTimeFlagBit(DravikDevice& device, bool set);
    void useSyncUser(const std::string& email, const std::string& userkey);
    // One log's upload: the service code, a data-tree error counting as a
    // rejected content (6) and any other error as a failure (3).
    int32_t uploadMove(boost::property_tree::ptree& log, int* movesSynced);
    // A stored log for upload; false (with an ERROR line) when it cannot be
    // had, an exception of its log definition included.
    bool loadLibraryLog(const std::string& serial, const std::string& logTime,
                        boost::property_tree::ptree& log);
    // The put tree of an upload's mark, with the sync time on success.
    boost::property_tree::ptree uploadMark(const boost::property_tree::ptree& log, int32_t code);
    // Marks the uploaded logs on the Mirel device once the index that holds
    // their upload marks is saved; a log the device refuses keeps its
    // "MarkedToDevice" false for the device's next connection. The caller
    // saves the index.
    void markUploadsOnDevice(MirelDevice& device, const std::string& serial,
                             const std::vector<std::string>& logTimes);
    void storeUploadMark(const std::string& serial, const std::string& logTime,
                         const boost::property_tree::ptree& put,
                         const boost::property_tree::ptree& remove, bool uploaded);
    void removeOldSyncedLogFile(const std::string& serial, const boost::property_tree::ptree& log,
                                const boost::posix_time::ptime& now);
    boost::posix_time::ptime localNow() const;

    mutable std::mutex m_userLock;
    std::string m_currentUserEmail;
    std::mutex m_settingsTakenLock;
    std::set<std::string> m_settingsTaken;
    // The takes whose answer was lost; guarded by m_settingsTakenLock too.
    std::set<std::string> m_settingsUnanswered;
    // Guarded by m_settingsTakenLock as well.
    std::set<std::string> m_partsLeftOut;
    // The device's settings as the web service took them at an earlier sync
    // whose device never stored the web's, by the serial the facade names
    // the device by, while the settings step takes all of the web's
    // settings; guarded by m_settingsTakenLock too.
    std::map<std::string, boost::property_tree::ptree> m_handedOverSettings;
    // What an earlier hand-over sent without an answer, beside those, while
    // the settings step takes only the web's changed settings.
    std::map<std::string, boost::property_tree::ptree> m_unansweredSettings;
    LocalClock m_localClock;
    // ---- recovery ladder, device dump and diagnostic upload ----
public:
    using RelayFactory = std::function<std::unique_ptr<Ridodu::OrbelService>(
        const std::string& appKey, Pathova::ServiceType type)>;
    // Longest external flash that takeDeviceDump reads: a device reporting
    // more is refused before anything is read.
    static constexpr uint32_t kMaxDumpSize = 64u * 1024u * 1024u;
    // Piece of one external-flash read of the dump.
    static constexpr uint32_t kDumpChunkSize = 512;

    // Before init. Without a relay factory sendLogs makes its relay client
    // for the engine's application key and environment.
    void setRelayFactory(RelayFactory factory);
    // Moves the device one rung along the recovery ladder and tells the
    // client the step reached; 0 when the client was told, 2 otherwise.
    SyncResultCode deviceRecoveryMeasure(const std::string& serial);
    DeviceRecoveryList& recoveryList() { return m_recoveryList; }
    // The FORCED_FIRMWARE action; a completed firmware update marks it done.
    // Null before init.
    RecoveryFirmwareUpdateTask* recoveryFirmwareTask() const { return m_recoveryFirmwareTask; }
    // Aligns the binary data areas of a settings backup with those the
    // device offers now (Mirel devices only).
    static void updateBinaryAreaTree(const DevicePtr& device, boost::property_tree::ptree& tree);
    // Closes a restart hand-over whose restart command failed: the service
    // thread goes back to adopting newly found devices.
    void cancelRestartHandOver();

private:
    // The ladder: RESET, FORCED_FIRMWARE (held until done), CONTACT_CENTER.
    void fillRecoveryList();
    // Parts of takeDeviceDump.
    // `handOver` is set while a restart hand-over the dump prepared is
    // still open.
    SyncResultCode enterDumpUpdateMode(const DevicePtr& device, bool& handOver);
    SyncResultCode readDump(const DevicePtr& device, std::vector<uint8_t>& dump);
    SyncResultCode resetAfterDump(const DevicePtr& device, bool& handOver);
    SyncResultCode storeDump(const std::vector<uint8_t>& dump, const std::string& path,
                             bool compress);
    void dumpProgress(int percent);

    DeviceRecoveryList m_recoveryList;
    RecoveryFirmwareUpdateTask* m_recoveryFirmwareTask = nullptr;
    RelayFactory m_relayFactory;

    // ---- firmware update ----
public:
    // The image's header block, which goes to the upload start.
    static constexpr uint32_t kFirmwareHeaderSize = 32;
    // Largest data piece of one upload request.
    static constexpr uint32_t kFirmwarePieceSize = 512;
    // Largest image the update writes; anything larger is refused before
    // the device is touched.
    static constexpr uint32_t kMaxFirmwareImageSize = 16u * 1024u * 1024u;
    // Attempts at the upload start, each after the previous one was refused.
    static constexpr int kFirmwareStartAttempts = 4;
    // Times an upload whose piece went unacknowledged starts over.
    static constexpr int kFirmwareUploadRestarts = 3;
    // True on the thread of a firmware update while the update holds the
    // progress lock: its closing sync must not try to take it again.
    bool firmwareUpdateHoldsProgress() const;

private:
    struct FirmwareRun;
    int firmwareBackup(FirmwareRun& run);
    // Takes the facade's reports of the backup's merge with the web service
    // (`webSerial` the serial the facade names the device by; `sent` the
    // merged tree, `answered` true when both calls succeeded), and records
    // a hand-over the service made.
    void takeFirmwareMergeReports(FirmwareRun& run, const std::string& webSerial,
                                  const boost::property_tree::ptree& sent, bool answered);
    int fetchFirmwareImage(FirmwareRun& run);
    int enterFirmwareUpdateMode(FirmwareRun& run);
    int uploadFirmwareImage(FirmwareRun& run);
    int startFirmwareUpload(FirmwareRun& run);
    int resetAfterFirmwareUpload(FirmwareRun& run);
    int restoreAfterFirmwareUpdate(FirmwareRun& run);
    void closeFirmwareUpdate(FirmwareRun& run);
    // Writes back the settings backup that an update could not restore, when
    // one is marked for the serial; true when none is left waiting. The
    // device is read first: what the user set or made on it since stays, the
    // backup restores the rest; a device that cannot be read is not written.
    // `deviceFailed` (when given) is set when the device could not be read or
    // written: its settings are then the update's, not the user's.
    // `merged` (when given) receives what the restore writes, or would have
    // written, once the device was read; it stays empty otherwise.
    bool restorePendingBackup(const DevicePtr& device, const std::string& serial, bool* deviceFailed = nullptr,
                              boost::property_tree::ptree* merged = nullptr);
    // A device that becomes current while its backup waits for a restore
    // and nothing tells what it held after the update's reset: what it holds
    // now is noted for the restore to tell the user's later changes by.
    void noteRestoreBaseOnArrival(const DevicePtr& device);
    void firmwareProgress(int percent);

    std::atomic<std::thread::id> m_firmwareProgressHolder{};
};

} // namespace Tarvo
