#pragma once

#include "Tarvo/Common/Singleton.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

struct DizVersion;

namespace Tarvo {

namespace LibraryDetail {
class FileText;
class PackedLogs;
struct PackedTexts;
} // namespace LibraryDetail

// The store of everything kept about devices and their logs in the data
// directory. Its centre is the index "library.xml": one "Device" entry per
// device seen, with its logs, their files and upload state, the sync times of
// each sync group and the references to descriptor and backup files.
//
// Every public operation holds one recursive lock for its whole run (file
// access included), so the main, service and worker threads may call it at
// once. Trees handed out are copies.
//
// The index in memory is the authority; "library.xml" follows it whenever an
// operation saves. Every stored file is replaced atomically, and the index
// keeps the previous good copy beside it ("library.xml.bak") so that a file
// damaged outside our control never costs the user their logs.
class LogLibrary : public Util::Singleton<LogLibrary> {
public:
    using ptree = boost::property_tree::ptree;

    enum LogStatus {
        LOG_STATUS_PENDING = 1,
        LOG_STATUS_SYNCED = 2,
        LOG_STATUS_SUSPICIOUS = 4,
        LOG_STATUS_INVALID = 8,
    };

    enum SyncGroup {
        SYNC_GROUP_MOVE = 1,
        SYNC_GROUP_SETTINGS = 2,
        SYNC_GROUP_SGEE = 4,
        SYNC_GROUP_GLONASS = 8,
        SYNC_GROUP_TIMELINE = 16,
    };

    enum NodeType {
        DEVICE_NODE = 0,
        LOG_NODE = 1,
    };

    static constexpr const char* kIndexFileName = "library.xml";
    // The previous good index, kept so that a damaged "library.xml" can be
    // replaced by it on the next load.
    static constexpr const char* kIndexBackupFileName = "library.xml.bak";
    // Logs entered but not yet named by a saved index, so that the next
    // load takes over their files after a crash (see load()).
    static constexpr const char* kJournalFileName = "library.journal";
    // Held locked by the one program whose library has the directory open.
    static constexpr const char* kOwnerLockFileName = "library.lock";
    // Made by that program beside the lock, naming it: flock may not see a
    // holder on another machine.
    static constexpr const char* kOwnerFileName = "library.owner";
    // Key of a log entry whose stored file was found gone (the local time
    // it was found so); such a log is "invalid" and never offered again.
    static constexpr const char* kFileMissingKey = "FileMissing";

    // The process-wide library. Tests construct their own with a directory.
    static LogLibrary& appInstance() { return instance(); }

    LogLibrary();
    explicit LogLibrary(const std::string& dataDirectory);
    // Saves the index first.
    virtual ~LogLibrary();

    // ---- index ----
    void setDataDirectory(const std::string& path);
    std::string getDataDirectory() const;
    // Makes the data directory this library's alone until it is destroyed
    // or pointed elsewhere: two programs writing one index each drop what
    // the other entered. Never waits; OtherProgram when another library
    // (in this process or another) holds it, Failed (with an ERROR line)
    // when the directory can be neither locked nor written; after either,
    // no save writes into the directory until a claim succeeds or the
    // directory changes. The directory is held by kOwnerFileName as well,
    // whatever flock answers (see FolderLock.h).
    enum class Claim { Held, OtherProgram, Failed };
    Claim claimDataDirectory();
    // After Failed: what could not be done, with the system's words
    // ("cannot create /d/library.lock: Read-only file system"). After
    // OtherProgram: the holder an owner file names, or empty where a lock
    // names none.
    std::string claimFailure() const;
    // Reads "library.xml" into the index. A file whose content does not
    // parse is damaged: it is moved aside and the previous copy is taken. A
    // file that cannot be read (an I/O or permission error) is not damaged:
    // false, with an ERROR line, nothing is moved, and no save replaces the
    // file until a later load has read it. Leftover temporary files of an
    // interrupted save are removed. A file-system error while the path is
    // examined passes to the caller.
    bool load();
    // True when "library.xml" now holds the index in memory; a failure is
    // logged and leaves the previous file in place.
    bool save();

    // Puts off the index saves that the operations of the thread that holds
    // it would make, so that a sync step that enters or marks many logs
    // writes "library.xml" once instead of once per log. flush() writes what
    // is put off and reports whether it reached the disk; the end of the
    // outermost scope flushes too (a failure is logged). Until a flush has
    // saved the index that names a converted log, the log's source file
    // stays on disk. Saves of other threads are not put off; scopes nest:
    // a flush in any of them writes all that is put off, and the end of an
    // inner one leaves it to the enclosing one.
    class DeferredSave {
    public:
        explicit DeferredSave(LogLibrary& library);
        ~DeferredSave();
        DeferredSave(const DeferredSave&) = delete;
        DeferredSave& operator=(const DeferredSave&) = delete;
        bool flush();
        // The end of this scope saves nothing: what is put off then waits
        // for the next save of the index (of any thread) or savePending().
        // Only for changes whose loss in a crash repeats work and loses
        // nothing.
        void leaveToNextSave() { m_saveAtEnd = false; }

    private:
        LogLibrary& m_library;
        bool m_active = false;
        bool m_saveAtEnd = true;
    };

    // Writes the index when changes wait for a save (see
    // DeferredSave::leaveToNextSave); the engine's shutdown calls it. True
    // when nothing waits or the index reached the disk.
    bool savePending();

    // A kill between the save that names a converted log's ZML document and
    // the removal of its source leaves both named: the sources of such logs
    // of the device go with the next save that names the document (at once
    // unless saves are put off).
    void finishConversions(const std::string& serial);
    // A log kept only as the file it came in (its ZML document could not be
    // written, say on a full disk) is not stored whole: each such log of the
    // device is converted again. Returns how many still lack their document;
    // a log whose file is gone as well, or whose file was found not to read
    // ("invalid"), is not counted: no later try converts it.
    std::size_t completeStoredLogs(const ptree& identityTree);

    bool hasDevice(const std::string& serial);
    void addDevice(const ptree& identityTree);
    ptree getDeviceInfo(const std::string& serial);
    ptree getTimelinePartInfo(const std::string& serial);

    // ---- logs and upload state ----
    void addDeviceLog(const ptree& identityTree, const ptree& logEntry);
    // Writes the file of a log about to be entered with addDeviceLog:
    // `content` as `logEntry`'s "Filename" in the data directory, replaced
    // atomically, the owner's alone. The entry is noted in the journal
    // before the file is written, so a kill between this write and the
    // entry leaves a file that the next load enters as noted (when it reads)
    // instead of one that nothing names and that the next sync stores again.
    // False, with an ERROR line, when no file was written.
    bool writeLogFile(const ptree& identityTree, const ptree& logEntry, const std::string& content);
    bool hasLog(const ptree& identityTree, const boost::posix_time::ptime& startTime);
    bool hasLog(const ptree& identityTree, const std::string& logTime);
    bool hasLog(const std::string& serial, const std::string& logTime);
    ptree getDeviceLog(const std::string& serial, const std::string& logTime);
    ptree getDeviceInfoForLog(const std::string& serial, const std::string& logTime);
    // Copies of the device's logs that started at `logTime`, as children
    // "Log": the one entered under it and the later ones of that time,
    // entered under it with "#2", "#3", ... (up to the first number missing).
    // Found by the lookup by time, however many logs the device has.
    ptree getDeviceLogsAt(const std::string& serial, const std::string& logTime);
    ptree getDeviceLogs(const std::string& serial);
    ptree getDeviceLogs(const ptree& identityTree);
    ptree getDeviceLogs();
    bool updateDeviceLogInfo(const std::string& serial, const std::string& logTime,
                             const ptree& setTree, const ptree& removeTree, bool saveNow);
    bool updateDeviceLogInfo(const ptree& identityTree, const ptree& logTree, bool saveNow);
    int getNumberOfLogsByStatus(int mask);
    int getNumberOfPendingLogs() { return getNumberOfLogsByStatus(LOG_STATUS_PENDING); }
    ptree getDeviceLogsByStatus(int mask);
    ptree getPendingDeviceLogs() { return getDeviceLogsByStatus(LOG_STATUS_PENDING); }
    // True when the named stored file existed and has been removed.
    bool deleteLog(const std::string& fileName);
    void removeDeviceLog(const std::string& serial, const std::string& logTime);
    void deleteSyncedLogFiles(int hours);
    void setLastSyncStatus(const std::string& serial, int groupMask, bool success,
                           const std::string& time = std::string());
    void setLastSyncStatus(const std::string& serial, const std::string& groupName,
                           bool success, const std::string& time = std::string());
    void getLastSyncStatus(const std::string& serial, int group, bool success, std::string& out);
    ptree getDeviceData(const std::string& serial);
    std::vector<std::string> getDevices();
    ptree getDevicesTree();

    // ---- stored files ----
    std::string buildLogFilename(const std::string& name) const;

    // ---- stored logs and loading ----
    // Whether a device model at a software version shows UTF-8 texts; chooses
    // the header layout of "2.0" log definitions. The wrist devices own the
    // answer, so the start-up hands it in.
    using Utf8Test = std::function<bool(const std::string& model, const std::string& swVersion)>;
    // The devices mapping document that holds the log definitions.
    void setDevicesFile(const std::string& path);
    void setUtf8Test(Utf8Test test);

    // Writes `logTree` as the ZML document of the log `logEntry` and records
    // the name of the file written in the index, which is saved. False when
    // no document was written or the index naming it could not be saved.
    bool saveAsZml(const ptree& identityTree, const ptree& logEntry, ptree& logTree);
    // Loads the stored log of the device (identity "serial") that started at
    // `logTime`. A load that fails on the log's content (a file read whole
    // that does not parse) marks the log "suspicious", then "invalid"; one
    // that fails because the file cannot be read, or no log definition can
    // be had, leaves the mark alone. An exception that parsing a binary log
    // with its definition from the devices mapping document raises is that
    // definition's fault: it reaches the caller and marks nothing.
    bool loadLog(const ptree& identityTree, const std::string& logTime, ptree& out);
    bool loadLog(const std::string& serial, const std::string& logTime, ptree& out);
    // Loads a stored file by its extension alone; the index is not touched.
    bool loadLog(const std::string& fileName, ptree& out);
    // A ZML document unchanged (`asZml`), or "header", "Samples", "Apps" and
    // "R-R" of it in the raw layout.
    bool loadZmlLog(const std::string& path, ptree& out, bool asZml);
    // An XML file; `sliceSamples` parses the first bare "Samples" element
    // one "Sample" at a time.
    bool loadRawLog(const std::string& path, ptree& out, bool sliceSamples);

    // Whether `recorded`, the bytes a device recorded, is the content of the
    // stored log of `serial` entered under `logTime`: told by its binary
    // file, else (the file became a ZML document) by parsing the bytes with
    // that log's definition as its document was parsed. Unknown when the log
    // keeps neither or they cannot be read; keepsComparableContent tells
    // that before any bytes are fetched from a device.
    enum class ContentMatch { Same, Different, Unknown };
    bool keepsComparableContent(const std::string& serial, const std::string& logTime);
    ContentMatch matchStoredContent(const std::string& serial, const std::string& logTime,
                                    const std::vector<uint8_t>& recorded);

    // ---- binary logs ----
    bool loadBinLog(const std::string& path, ptree& out, bool asZml);
    // The log definition of the devices mapping document for a model and
    // software version, served from a cache after the first lookup.
    bool readLogOptions(const std::string& model, const std::string& swVersion, ptree& out);
    // Parses a stored binary log (with or without its 12-byte slice header).
    bool readBinaryLogFile(const ptree& logDefinition, const std::string& path, ptree& out,
                           bool asZml);

    // ---- descriptor cache and firmware settings backup ----
    // On success `data` is a new buffer of `size` bytes that the caller
    // releases with delete[]; `size` is 0 (and `data` untouched) otherwise.
    bool getDeviceDescriptors(const std::string& serial, const std::string& swVersion,
                              uint32_t& size, uint8_t*& data);
    // True when the descriptor file is on disk and recorded.
    bool setDeviceDescriptors(const std::string& serial, const std::string& swVersion,
                              uint32_t size, const uint8_t* data);
    std::string getDescriptorsFilename(const std::string& serial);
    bool setFirmwareSettingsData(const std::string& serial, const ptree& settings);
    bool getFirmwareSettingsData(const std::string& serial, ptree& out);
    bool setFirmwareSettingsNode(const std::string& serial, const std::string& name,
                                 const std::string& bytes);
    bool getFirmwareSettingsNode(const std::string& serial, const std::string& name,
                                 std::string& out);
    // A backup whose restore failed stays marked until a restore from it
    // succeeds: no later update may replace it with what the device then
    // holds. False when the device is unknown or the index with the
    // changed mark could not be saved.
    bool setFirmwareSettingsRestored(const std::string& serial, bool restored);
    bool isFirmwareSettingsRestorePending(const std::string& serial);

    // ---- timeline parts ----
    // Stores `part` in a new timeline file "timeline-<serial>-<local time>.xml"
    // and enters it under the device's "TimelineParts"; failures are logged.
    void saveTimelinePart(const ptree& part, const ptree& identityTree);
    std::string getTimelineFilename(const std::string& serial);
    // Merges the samples of `part` into the file at `path` (created when
    // missing) in time order and replaces the file atomically.
    bool saveTimelinePartInFile(const std::string& path, const ptree& part);
    // True when the file (in the data directory) holds timeline samples; a
    // file that cannot be read leaves `out` unchanged.
    bool loadTimelinePartFromFile(const std::string& fileName, ptree& out);
    // Replaces every "TimelineParts" entry with `info`'s "Filename" by `info`;
    // true when one was replaced and the index saved.
    bool updateTimelinePartInfo(const std::string& serial, const ptree& info);

    // ---- settings handed to the web service but not yet to the device ----
    // Uploading the device's settings makes the web service forget which
    // settings were changed there. Until the device has stored the merged
    // settings, its next sync must therefore take all of the web service's
    // settings, not only the changed ones. The mark is kept with the device
    // (which must be known to the library); true when the index was saved.
    bool setSettingsAwaitingDevice(const std::string& serial, bool awaiting);
    bool isSettingsAwaitingDevice(const std::string& serial);
    // The device's own settings as it gave them when the web service took
    // them, kept with the mark (and dropped with it): the next sync tells
    // by them what the user changed on the device since from what the web
    // holds. Null `settings` drops them. True when the index was saved (or
    // the save is deferred); false for a device the library does not know.
    bool setSettingsHandedOver(const std::string& serial, const ptree* settings);
    // False when none are kept.
    bool getSettingsHandedOver(const std::string& serial, ptree& settings);
    // The settings a hand-over sent whose answer was lost, kept with the
    // mark (and dropped with it) until a hand-over is answered: the web's
    // changes they carried may be marked on the service no more. Null
    // `settings` drops them; as setSettingsHandedOver otherwise.
    bool setSettingsSentUnanswered(const std::string& serial, const ptree* settings);
    bool getSettingsSentUnanswered(const std::string& serial, ptree& settings);
    // The device's own settings as the last sync that carried them left
    // the device (the web then held the same): what a firmware update's
    // backup, which takes all of the web's settings, tells the user's
    // changes on the device since by. Kept apart from the hand-over mark,
    // which drops its own. Null `settings` drops them; as
    // setSettingsHandedOver otherwise.
    bool setSettingsCarried(const std::string& serial, const ptree* settings);
    bool getSettingsCarried(const std::string& serial, ptree& settings);

    // Whether a log entry names `fileName` (as its downloaded file or its
    // ZML document).
    bool namesFile(const std::string& fileName);

private:
    // A child of the device's "PvSync.Settings" (`key` at `path`): put, or
    // dropped with null `settings`; and read.
    bool setSettingsChild(const std::string& serial, const char* path, const char* key, const ptree* settings);
    bool getSettingsChild(const std::string& serial, const char* path, ptree& settings);
    ptree* findDeviceNode(const std::string& serial);
    ptree* findLogNode(const std::string& serial, const std::string& logTime);
    // The first child of `logs` whose "LogTime" (empty when it has none) is
    // `logTime`, or null. A sync asks this of its device's logs several
    // times per log it enters or marks, so a long list answers from a
    // lookup by time, kept while the list only grows through addDeviceLog.
    ptree* findLogIn(ptree& logs, const std::string& logTime);
    // The entry of the device's log of `logTime` in place, or null; a log
    // without a time is not one of the empty time. The caller holds the lock.
    const ptree* findStoredLog(const std::string& serial, const std::string& logTime);
    ptree* findNodeForFile(const std::string& fileName, NodeType nodeType);

    // Turns the file of a freshly entered log into its stored form and
    // records it in `logEntry` (the entry inside the index). Called by
    // addDeviceLog with the lock held.
    void storeZmlLog(const ptree& identityTree, ptree& logEntry);
    void convertStoredLog(const ptree& identityTree, ptree& logEntry, const std::string& name);

    // Why a load failed decides whether the log is to blame: only content
    // that was read whole and does not parse is.
    enum class LoadOutcome { Loaded, ContentFault, ReadFault, NoDefinition };
    LoadOutcome loadStoredFile(const std::string& path, ptree& out);
    LoadOutcome loadBinLogOutcome(const std::string& path, ptree& out, bool asZml);
    LoadOutcome binaryLogOutcome(const ptree& logDefinition, const std::string& path, ptree& out,
                                 bool asZml);
    // The records of a binary log (`label` names them in the log lines).
    LoadOutcome recordsOutcome(const ptree& logDefinition, const std::vector<uint8_t>& data,
                               const std::string& label, ptree& out, bool asZml);
    LoadOutcome rawLogOutcome(const std::string& path, ptree& out, bool sliceSamples);
    // Whether the binary log file at `path` holds the records of `recorded`.
    ContentMatch matchRecords(const std::string& path, const std::vector<uint8_t>& recorded);

    // Whether the stored file `name` is missing from a data directory that
    // is there (not merely unreadable).
    bool isGoneForGood(const std::string& name) const;

    bool loadIndexFile();
    // The journal of entered logs (kJournalFileName): a record per entered
    // log and per document asked for or written for one, appended before
    // the files are; removed by each save of the index.
    void appendToJournal(const ptree& record);
    void journalLog(const ptree& identityTree, const ptree& entry);
    void journalDocument(const std::string& serial, const std::string& logTime, const std::string& name);
    // Removes the journal after a save; the logs writeLogFile noted and
    // addDeviceLog has not entered yet are noted in it again.
    void clearJournal();
    // Enters the logs the journal lists and the index lacks, their files
    // being there, and saves.
    void takeOverJournal();
    // The take-over once no writer can add to the journal; one whose
    // writer's lock could not be asked about is taken over only when no
    // process of its writer's id runs.
    void takeOverJournalLocked(bool byProcessId);
    // Enters the moves whose files a crash left before they were entered
    // (named by no log and by no journal); how many.
    int takeOverUnnamedMoves();
    bool m_journalWritten = false;
    // The writer of a journal holds a shared lock on the data directory
    // from its first record until the journal is removed: the system drops
    // it when the writer dies, however it dies, and a process id alone
    // cannot tell, since it may be given to a new process (the restarted
    // application itself, in a pid namespace). A start-up takes the lock
    // exclusively to take the journal over, and only if no writer holds it.
    enum class JournalWriter { Gone, Live, Unknown };
    JournalWriter lockOutJournalWriters();
    // Takes the writer's lock unless held already; false when the system
    // gives none, or a start-up of another library holds it to take the
    // journal over (its lock keeps this record's journal from any other).
    bool holdJournalLock();
    // Drops the lock once there is no journal of this library's.
    void settleJournalLock();
    void dropJournalLock();
    int m_journalLockFd = -1;
    // The lock of kOwnerLockFileName while claimDataDirectory holds it.
    int m_ownerLockFd = -1;
    // kOwnerFileName, held where the directory gives no flock.
    bool m_ownerFileHeld = false;
    std::string m_claimFailure;
    Claim claimFailed(const std::string& what, int error);
    // A claim of the directory failed: its index is another program's, and
    // no save of this library may replace it.
    bool m_claimRefused = false;
    void releaseDataDirectory();
    // The journal records of the logs writeLogFile noted that no entry
    // names yet.
    std::vector<ptree> m_logsToEnter;
    void forgetLogToEnter(const std::string& serial, const std::string& fileName);
    // Whether the file of a noted log that a kill left before its entry
    // reads as a log and may be entered. One whose content does not is
    // removed: the device still holds the log, and its next sync reads it
    // again.
    bool takesOverNotedFile(const std::string& fileName);

    enum class IndexRead { Loaded, Damaged, Unreadable };

    // Saves now, or only notes the save when this thread puts saves off.
    bool saveLocked();
    bool saveNowLocked();
    bool savesDeferredHere() const;
    // Saves what is put off, then removes the sources of the logs converted
    // meanwhile and saves the index without them.
    bool flushLocked();
    bool keepBackupOfIndex(const std::string& indexPath);
    bool moveDamagedIndexAside(const std::string& indexPath);
    bool backupHoldsDevices(const std::string& backupPath);
    IndexRead readIndexFile(const std::string& path, ptree& out, LibraryDetail::PackedLogs& packed,
                            LibraryDetail::FileText& text);
    // Removes what an interrupted save of the index or its backup, or an
    // interrupted conversion of a log into its ZML document, left (their
    // temporary files, named after the process that wrote them); nothing
    // else, and nothing a live writer of another process may still use.
    void removeLeftoverTemporaries();
    bool writeFile(const std::string& fileName, const void* data, std::size_t size,
                   unsigned mode = 0600);
    bool removeStoredFile(const std::string& fileName);
    // The stored file named by an index value: its name within the data
    // directory, or empty when the value does not name a safe file there.
    std::string storedFileName(const std::string& recordedPath) const;

    std::string m_dataDirectory;
    mutable std::recursive_mutex m_lock;
    ptree m_index;
    // The logs of a loaded index stay packed until an operation needs them
    // as a tree (see LibraryDetail::PackedLogs): a device found by serial
    // always has its logs as a tree; every walk over all devices reads the
    // packed ones as they are, and a copy handed out is always whole.
    std::unique_ptr<LibraryDetail::PackedLogs> m_packed;
    // Where the packed entries lie in m_lastGoodText, for the next save to
    // take them from there; empty while that text is not kept.
    std::unique_ptr<LibraryDetail::PackedTexts> m_packedTexts;
    // The lookups of findLogIn, by the "Logs" element they serve; dropped
    // when a log is taken out of the index or the index is replaced.
    struct LogTimes {
        std::size_t size = 0;
        std::unordered_map<std::string, ptree*> first;
    };
    std::unordered_map<const ptree*, LogTimes> m_logTimes;
    // Puts the packed "Logs" of a device entry in place as trees.
    void unpackDevice(ptree& device);
    // A copy of `tree` (a part of the index) with its packed "Logs" expanded.
    ptree expandedCopy(const ptree& tree) const;
    // A large index is loaded without a copy of its text in memory (see
    // LibraryDetail::FileText); the text's size and hash then stand for it
    // until the next save, and the file on disk, if it still has them, is
    // the text wherever it is needed.
    bool m_lastGoodKeptAsHash = false;
    std::size_t m_lastGoodSize = 0;
    std::size_t m_lastGoodHash = 0;
    void rememberGoodText(LibraryDetail::FileText& file);
    bool isLastGoodText(std::string_view text) const;
    ptree m_logDefinitionCache;
    std::string m_devicesFile;
    Utf8Test m_utf8Test;

    // What the index file on disk holds, as far as this process knows: true
    // after it was loaded or written here, so it may become the backup.
    bool m_indexFileIsGood = false;
    // The text last loaded or written; the backup when no hard link can be
    // made in the data directory.
    std::string m_lastGoodText;
    // A damaged index that could not be moved aside; no save may replace it.
    bool m_damagedIndexInPlace = false;
    // The last load could not read the index (or its backup): what is on
    // disk is unknown, so no save may replace it.
    bool m_indexUnread = false;

    // Saves put off by a DeferredSave (see there).
    int m_deferDepth = 0;
    std::thread::id m_deferThread;
    bool m_savePending = false;
    // Converted logs whose source file waits for a saved index that names
    // their ZML document.
    struct ConvertedSource {
        std::string serial;
        std::string logTime;
        std::string fileName;
    };
    std::vector<ConvertedSource> m_convertedSources;
    void removeConvertedSource(const ConvertedSource& source);
};

// Whether a log's software version `version` meets the condition `op`
// ("eq", "lte", "gte", "lt", "gt", "ne") against `reference`; any other word
// never does.
bool versionMatch(const std::string& op, const DizVersion& version, const DizVersion& reference);

// Orders the samples of a timeline part ("zml.TimelinePart.Samples" children)
// by their "TimeISO8601": the date and time digits of the text (eight, "T",
// six) after separators are dropped, so "2016-03-04T12:34:56" and
// "20160304T123456" are equal. A zone or fraction after them is not looked
// at. A sample without a readable time throws ptree_bad_data.
struct TimelineSamplesTimeOrder {
    bool operator()(const boost::property_tree::ptree::value_type& a,
                    const boost::property_tree::ptree::value_type& b) const;
    // The 15-character sort key of a sample.
    static std::string timeKey(const boost::property_tree::ptree& sample);
};

} // namespace Tarvo
