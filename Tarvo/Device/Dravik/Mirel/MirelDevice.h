#pragma once

#include "Tarvo/Device/Dravik/DravikDevice.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class DeviceInfoCache;
class DizRequestHandler;

// The third wrist-computer generation. Unlike the first one it describes its
// own data: settings, log book and points of interest are markup paths read
// and written with the device's binary markup descriptors. Only the binary
// data areas (apps, custom modes, waypoints, routes, rules, training program,
// satellite files) are raw images in its PMEM memory, each written whole and
// closed with the SHA-256 digest of its new content.
//
// A settings save runs in three parts: the settings markup, the points of
// interest, then the binary areas. Before it, the web-service handlers turn
// the parts of the merged device tree into area images; an image goes to a
// file in the data directory ("<Name>.bin") only when its digest differs from
// the device's, and the area write takes only such files.
//
// Threads. Creation, start and isValid run on the device-manager thread, the
// clock on the service thread (or a recovery/firmware thread), loads and
// saves on the sync engine's worker thread. Every task takes the device's
// exchange lock; an operation of several tasks takes it first. Requests that
// the device sends on its own arrive on the DIZ host's poll thread and are
// answered by the request handler there. The real serial has a lock of its
// own: the info tree is read from any thread. The progress handler belongs to
// the one operation that armed it.
class MirelDevice : public DravikDevice {
public:
    static constexpr uint32_t kRamSize = 65536;
    static constexpr uint32_t kFlashSize = 524288;
    static constexpr uint32_t kSmallExtFlashSize = 4194304;
    static constexpr uint32_t kLargeExtFlashSize = 8388608;
    // Hardware major numbers from this one on ('B' and later) carry 8 MiB.
    static constexpr int32_t kLargeFlashHardwareMajor = 66;
    // The name a device shows while its boot loader runs.
    static constexpr const char* kBootLoaderName = "BSL";

    // Progress weights of a settings load (of 100) and save (bytes).
    static constexpr uint32_t kLoadProgressTotal = 100;
    static constexpr uint32_t kLoadSettingsPhase = 25;
    static constexpr uint32_t kLoadLogBookPhase = 25;
    static constexpr uint32_t kLoadPoisPhase = 20;
    static constexpr uint32_t kLoadAreasPhase = 25;
    static constexpr uint32_t kLoadLastPhase = 5;
    static constexpr uint32_t kSaveSettingsPhase = 300;
    static constexpr uint32_t kSavePoisPhase = 300;

    // Each piece of an area write may take the device this long.
    static constexpr uint32_t kAreaWriteTimeoutMs = 10000;
    // The waypoint image: always this size, records from kWaypointHeaderSize.
    static constexpr uint32_t kWaypointImageSize = 16384;
    static constexpr uint32_t kWaypointHeaderSize = 32;
    static constexpr uint16_t kWaypointFormatAltitude = 822;
    static constexpr uint16_t kWaypointFormatPlain = 820;
    static constexpr uint32_t kWaypointRecordSizeAltitude = 54;
    static constexpr uint32_t kWaypointRecordSizePlain = 52;
    // Altitude that stands for "unknown" on the device.
    static constexpr int32_t kUnknownAltitude = 30000;
    // Device text fields hold this many bytes and a zero.
    static constexpr std::size_t kDeviceNameLength = 15;
    // The largest number a POI name may end in to count as its type index.
    static constexpr uint32_t kPoiMaxTypeIndex = 250;
    // The digest text that stands for "content unknown".
    static const std::string kUnknownDigest;

    // Markup paths.
    static constexpr const char* kSettingsPath = "zml.DeviceSettings";
    static constexpr const char* kRulesPath = "zml.DeviceSettings.Rules";
    static constexpr const char* kTimePath = "zml.DeviceSettings.Time.TimeISO8601";
    static constexpr const char* kLogBookPath = "zml.DeviceLogBook";
    static constexpr const char* kLogBookQuery = "<zml.DeviceLogBook/>";
    static constexpr const char* kPoisPath = "zml.WayPoints";
    static constexpr const char* kPoiPrefix = "zml.WayPoint";
    static constexpr const char* kAreasPath = "zml.BinaryDataAreas";
    static constexpr const char* kAreaNode = "BinaryDataArea";

    // Client handler of the requests the device sends: (user, set request,
    // request markup, response markup to fill); true when handled.
    using RequestCallback = bool (*)(void* user, bool isSet, const std::string& request,
                                     std::string& response);

    // Folds the progress of the tasks of one long operation into one
    // fraction: phases of a known number of bytes (or weights) in a total.
    class ProgressHandler {
    public:
        // Callback and user pointer, total, phase and done 0.
        void arm(Task::ProgressCallback callback, void* user, uint32_t total);
        // No callback, all counts 0.
        void clear();
        // Completes the running phase (progress 1.0 of it) and starts one of
        // `size`.
        void setNewPhase(uint32_t size);
        // done/total + phase/total * fraction, at most 1.0, to the callback;
        // nothing without a callback or with total 0.
        void progress(Task::DeviceTask* task, float fraction);
        // The plain callback handed to tasks; `user` is the handler.
        static void progressCB(void* user, Task::DeviceTask* task, float fraction);

        uint32_t total() const { return m_total; }
        uint32_t phase() const { return m_phase; }
        uint32_t done() const { return m_done; }
        bool armed() const { return m_callback != nullptr; }

    private:
        uint32_t m_total = 0;
        uint32_t m_phase = 0;
        uint32_t m_done = 0;
        Task::ProgressCallback m_callback = nullptr;
        void* m_user = nullptr;
    };

    // The create function registered under "Mirel".
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                             DeviceInfoCache& cache);
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::ProtocolHost> host);

    // On the host: the identity is queried (or taken from the cache) and the
    // log area runs from its offset to the end of the external flash.
    explicit MirelDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host);
    MirelDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache);
    // With a known identity; nothing sent, the log area left unset.
    MirelDevice(const DizExtendedDeviceInfo& info, std::shared_ptr<Vuduzudad::ProtocolHost> host);
    // Without host: never talks to a device.
    MirelDevice();
    ~MirelDevice() override;

    // ---- EndDevice / DizEndDevice ---------------------------------------------
    // Reads the real serial and starts answering the device's requests;
    // neither while the boot loader runs.
    void start() override;
    // True when the identity is known or can be queried now.
    bool isValid() override;
    std::string getClassName() override { return "MirelDevice"; }
    // Through the settings markup, else the DIZ date and time commands.
    DeviceResult setDateAndTime(const DateTime& local, const DateTime& utc) override;
    using DizEndDevice::setDateAndTime;
    uint32_t getRamSize() override { return kRamSize; }
    uint32_t getFlashSize() override { return kFlashSize; }
    uint32_t getExtFlashSize() override;
    // Settings, log book, points of interest and the area list into `tree`.
    DeviceResult loadSettings(Tree& tree) override;
    // Settings, points of interest and changed binary areas from `tree`.
    DeviceResult saveSettings(const Tree& tree) override;
    bool binZmlChunkMustFitIntoOneDizPacket() override { return true; }

    // ---- Mirel operations -----------------------------------------------------
    // The first 15 bytes of the name; on a device that takes UTF-8 never
    // inside a character.
    virtual std::string getShortPoiName(const std::string& name);
    virtual DeviceResult loadPois(Tree& tree);
    virtual DeviceResult savePois(const Tree& tree);
    // The last POI read did not give the device's whole list: the list it
    // left in the tree says nothing about the device's points.
    bool poisUnread() const { return m_poisUnread; }
    // The last settings load could not read the binary area list: the tree
    // it gave has none, and a save writes no area and keeps the rules the
    // settings record named as read.
    bool areasUnread() const { return m_areasUnread; }
    virtual DeviceResult getBinaryAreas(Tree& tree);
    // Writes the synced flags of the moves that went up while the device's
    // flag could not be written (library logs with "PVSyncTime" and
    // "MarkedToDevice" false), and drops the key of moves the device no
    // longer lists. Takes the exchange lock for the whole pass.
    virtual void writePendingMoveStatus();
    virtual void setRequestCallback(RequestCallback callback, void* user);

    // ---- Moves and sync marks ---------------------------------------------------------
    // Which moves a load reads. Whatever the filter, a move whose Time the
    // log library already holds for this device is skipped.
    enum MoveLoadFilter : int32_t {
        MOVE_LOAD_ALL = 0,             // every entry of the log book
        MOVE_LOAD_NEW = 1,             // entries flagged not synced
        MOVE_LOAD_LATEST_UNSYNCED = 2, // the latest entry flagged not synced
    };
    // Library key of a stored move whose device flag is still to be written.
    static constexpr const char* kMarkedToDeviceKey = "MarkedToDevice";
    static constexpr const char* kLogBookEntriesPath = "zml.DeviceLogBook.Summary.Entries";
    static constexpr const char* kMarkTimePath = "zml.DeviceLogBook.Summary.Entries.Entry.Time";
    static constexpr const char* kMarkSyncedPath = "zml.DeviceLogBook.Summary.Entries.Entry.IsPvSynced";
    static constexpr const char* kMoveFilePrefix = "binlog_";
    // A Time not later than this is never the latest unsynced move.
    static constexpr const char* kEarliestMoveTime = "2000-01-01T00:00:00";

    // Identity, settings, then the new moves (filter 1).
    DeviceResult loadDevice() override;
    // Clears the data tree, puts the identity under "device", runs the
    // settings load, then loadMoves with the filter. A settings part that
    // could not be read is marked unread (settingsUnread()) and the moves
    // are still loaded.
    virtual DeviceResult loadDevice(MoveLoadFilter filter);
    // Reads the chosen moves into binary log files in the data directory
    // and enters each in the log library. A move that fails (its read, its
    // area, its file) is dropped, the others are stored, and the result is
    // DEVICE_RESULT_ERROR.
    DeviceResult loadMoves(Tree& tree, MoveLoadFilter filter);
    virtual DeviceResult loadMoves(Tree& tree);
    virtual DeviceResult loadNewMoves(Tree& tree);
    virtual DeviceResult loadLatestUnsyncedMove(Tree& tree);
    // The load list of a log book's "Summary.Entries": one "Entry" per chosen
    // entry ("Time", "StartAddress1"/"Size1" and "StartAddress2"/"Size2" for
    // valid areas, "FileName"), then "TotalCount" and "TotalSize". Puts
    // "FileName" into each chosen log-book entry too. An entry whose Time
    // does not parse, whose values are not numbers or whose area lies
    // outside the log memory is left out with an ERROR line and counted in
    // "LeftOut".
    Tree getLogsToLoad(Tree& entries, MoveLoadFilter filter);
    // The Time of the latest entry flagged not synced and not in the
    // library (the first of equals), or "".
    std::string getLatestUnsyncedLogTime(const Tree& entries);
    // True when the areas a log-book entry names (start and end addresses,
    // end exclusive) lie within the log memory, together no larger than it.
    bool areasInLogMemory(int64_t start1, int64_t end1, int64_t start2, int64_t end2) const;
    // The bytes of one load-list entry, area 1 then area 2. An area outside
    // the log memory fails the move. `withProgress` false reads without
    // moving the load's progress (a read outside the moves' phase).
    DeviceResult readLogMemory(const Tree& listEntry, std::vector<uint8_t>& buffer, bool withProgress = true);
    // Reads the recorded bytes of a log-book entry (its "MemArea"); false
    // when its area is no area of the log memory or the read failed.
    std::function<bool(const Tree& entry, std::vector<uint8_t>& bytes)> entryReader();
    // Writes the device's synced flag of the move with that Time.
    virtual DeviceResult markLogSyncState(const std::string& time, bool synced);
    // Flags as synced every entry of a log-book tree that is flagged synced
    // and has a file name; an entry whose flag could not be written gets
    // "MarkedToDevice" false.
    virtual DeviceResult markTransferredLogsSynced(Tree& tree);
    // True when the device's log book lists a move with that Time (the log
    // book is read into the data tree when the tree has none).
    virtual bool logExists(const std::string& time);
    // Descriptors (not forced), then the log-book read.
    virtual DeviceResult loadLogBookInfo(Tree& tree);
    // The settings save on a copy of the data tree; refused, with nothing
    // written, while the last load left the settings unread.
    DeviceResult saveDevice() override;
    // The binary log file name of a move: "binlog_", the serial, "-", the
    // parsed Time to the second with '_' for ':', ".bin", made a safe file
    // name. Empty when the Time does not parse.
    static std::string moveFileName(const std::string& serial, const std::string& time);

    // ---- Markup transfers -----------------------------------------------------------
    DeviceResult loadZmlSettings(Tree& tree);
    // Whether `message` is the settings record `read` as the device would
    // be sent it.
    bool encodesAs(const Tree& read, const std::vector<uint8_t>& message);
    DeviceResult saveZmlSettings(const Tree& tree);
    DeviceResult loadZmlLogBookInfo(Tree& tree);
    // Reads the markup at `path` (descriptors reloaded once when the query
    // cannot be encoded with the held ones); `who` names the caller in the log.
    DeviceResult readZmlQuery(const std::string& path, const char* who, Tree& decoded);
    void setupProgress(uint32_t total);
    static bool dizRequestCB(void* device, bool isSet, const std::string& request,
                             std::string& response);
    bool handleDizRequest(bool isSet, const std::string& request, std::string& response);

    // ---- Binary data areas --------------------------------------------------------
    // Reads the area list and adds it under "zml.BinaryDataAreas". Fields
    // the system keeps for a save ("ChecksumDevice", "ChecksumServer",
    // "PathToFile") are dropped from what the device sent.
    DeviceResult getZmlBinaryAreas(Tree& tree);
    // The list prepared for a save: the device digest moved to
    // "ChecksumDevice", no file assigned.
    DeviceResult getBinaryAreaTree(Tree& tree);
    // The area node named `name` inside the tree's list (found set), or the
    // tree itself (found false).
    static Tree& findBinaryArea(bool& found, Tree& tree, const std::string& name);
    // A copy of the area node, or an empty tree.
    static Tree getBinaryArea(const Tree& tree, const std::string& name);
    DeviceResult setBinaryAreaFile(Tree& tree, const std::string& name, const std::string& path);
    DeviceResult loadBinaryAreaToFile(Tree& tree, const std::string& name, const std::string& path);
    // Bytes of all area files a save would write.
    static uint64_t getBinarySettingsTotalSize(const Tree& areaTree);
    // Offers new content for one area: staged in its file when its digest
    // differs from the device's. False when the content differs and its
    // file could not be written (a full disk): the area then goes unwritten
    // and the save must say so. An area the list lacks takes nothing (true).
    bool handleBinArea(Tree& areaTree, const std::string& name, const uint8_t* bytes, uint32_t length);
    // Whether every area the tree's list names can be staged now: its file
    // takes as many bytes as the area holds (up to a limit) and is removed
    // again. Asked before the web service takes the device's settings, which
    // it forgets as changed the moment it does; a save that could not stage
    // them would leave those changes nowhere.
    static bool areasCanBeStaged(const Tree& tree);
    // SHA-256 as 64 upper-case hexadecimal digits.
    static std::string calcChecksum(const uint8_t* bytes, std::size_t length);
    // Writes every staged area and closes the writes with the new digests.
    DeviceResult saveBinarySettings(Tree& areaTree);
    // Closes each staged area with a request of its own.
    DeviceResult legacyFinalizeBinarySettings(const Tree& areaTree);
    void printBinaryAreas();
    // Where the staged content of an area lies: the data directory and
    // "<name>.bin"; empty for a name that is no safe file name.
    static std::string areaFilePath(const std::string& name);

    // The content of the "Waypoints" area (kWaypointImageSize bytes).
    static void waypointsTreeToBinArray(const Tree& waypoints, std::vector<uint8_t>& image,
                                        uint32_t& size, const std::string& model,
                                        const std::string& version);
    // Records that fit the image in each format.
    static uint32_t maxWaypointRecords(bool withAltitude);

    // ---- Web-service handlers -------------------------------------------------------
    // Each false when its image could not be built or staged.
    bool handlePVServiceCustomModes(const Tree& tree, Tree& areaTree);
    bool handlePVServiceRoutes(const Tree& tree, Tree& areaTree);
    bool handlePVServiceRules(const Tree& tree, Tree& areaTree);
    bool handlePVServiceTrainingProgram(const Tree& tree, Tree& areaTree);

    // ---- Points of interest ----------------------------------------------------------
    DeviceResult loadZmlPOIs(Tree& tree);
    // What the device's POI list says when the device counts none: empty,
    // holding a point, or not had at all (refused, cut, not decoded).
    enum class PoiListCheck { Empty, HoldsPoints, Unread };
    PoiListCheck checkPoiList();
    // DEVICE_RESULT_ERROR, with nothing erased or written, while the last
    // read left the POIs unread. A write refused after the erase is made
    // once more whole; refused again, the message the last whole read gave
    // is put back.
    DeviceResult saveZmlPOIs(const Tree& tree);
    // Each POI of `pois` (at the prefix's parent) completed to the fields
    // the device describes, in their order, and nothing else. A POI whose
    // "Timestamp" does not parse is left out with an ERROR line.
    Tree addMissingTags(const std::string& prefix, const Tree& pois);

    // ---- Markup reads, timeline, event log, satellite files, credentials -------------
    static constexpr const char* kTimelineQuery = "<zml.TimelinePart/>";
    static constexpr const char* kTimelineSamplesPath = "zml.TimelinePart.Samples";
    static constexpr const char* kCredentialsPath = "zml.DeviceSettings.Personal.PathovaCredentials";
    static constexpr const char* kCredentialsQuery = "<zml.DeviceSettings.Personal.PathovaCredentials/>";
    static constexpr const char* kEventLogArea = "EventLog";
    static constexpr const char* kGpsSgeeArea = "GpsSGEE";
    static constexpr const char* kGlonassSgeeArea = "GlonassSGEE";
    static constexpr uint32_t kSgeeWriteTimeoutMs = 30000;
    // Another model of the family may read these its own way: the timeline
    // reads through loadZmlTree, the diagnostics upload calls loadEventLog
    // and the credential operations through a MirelDevice.
    // The markup of a query ("<zml.TimelinePart/>") in place of the tree's
    // whole content; the tree is left as it was when the answer does not
    // decode.
    virtual DeviceResult loadZmlTree(const std::string& path, Tree& tree);
    // The timeline part without the samples that have no time or one
    // earlier than `since` (compared to the second; "" keeps every sample
    // that has a time).
    virtual DeviceResult loadTimeline(Tree& tree, const std::string& since);
    // The "EventLog" area, read raw and parsed into an event-log tree.
    virtual DeviceResult loadEventLog(Tree& tree);
    // Writes a satellite prediction file (u32 length and the file) into the
    // named area and closes the write with its digest. Data larger than the
    // area is refused. The data tree is not changed.
    DeviceResult updateSgeeFile(const uint8_t* data, uint32_t size, const std::string& areaName);
    DeviceResult updateSgee(const uint8_t* data, uint32_t length) override;
    DeviceResult updateGlonass(const uint8_t* data, uint32_t length) override;
    // The web-service credentials the device holds. The key is never logged.
    virtual DeviceResult savePVCredentials(const std::string& userName, const std::string& userKey);
    virtual DeviceResult loadPVCredentials(std::string& userName, std::string& userKey);
    // The credentials subtree as read; loadPVCredentials(name, key) is the
    // overridable operation.
    DeviceResult loadPVCredentials(Tree& tree);

    // The serial number that the device reported at start ("" until then).
    std::string getRealSerial() const;
    ProgressHandler& progressHandler() { return m_progressHandler; }

protected:
    bool getRealSerialNumber(std::string& serial) override;

private:
    // As loadSettings; with `settingsUnread` given, a settings record that
    // could not be read (unless the device was lost) sets it and the other
    // parts are still read; points that could not be read stay marked
    // unread (poisUnread()) alone, with an empty list in the tree, and an
    // area list that could not be read likewise (areasUnread()), with none:
    // the save writes all but them. A log book that could not be read is
    // returned after the settings parts, when the record was read.
    // The parts read whole are noted (noteLoadPart).
    DeviceResult loadSettingsParts(Tree& tree, bool* settingsUnread);
    void initMembers();
    void setLogAreaFromFlash();
    void queryRealSerial();
    // The device's progress callback (or the default one) for the handler.
    void armProgress(uint32_t total);
    void attachHandlerProgress(Task::DeviceTask& task);
    // Finalizes the written areas: the list in requests of at most 28
    // items, the per-area request for a device that knows no list.
    struct WrittenArea {
        uint32_t address;
        std::string digest;
    };
    DeviceResult finalizeWrittenAreas(const std::vector<WrittenArea>& written, bool& usedList);
    DeviceResult finalizeEachArea(const std::vector<WrittenArea>& written);
    // After a POI write refused behind its erase: erases again and writes
    // the message of the last whole read back, again while the device
    // refuses (at most kStoreRestoreTries times). True once it is back.
    bool restorePois();
    // Encoding limit of a chunk that must fit one DIZ packet.
    uint32_t chunkLimit() const;

    mutable std::mutex m_realSerialLock;
    std::string m_realSerial;
    ProgressHandler m_progressHandler;
    std::unique_ptr<DizRequestHandler> m_requestHandler;
    RequestCallback m_requestCallback = nullptr;
    void* m_requestCallbackUser = nullptr;
    // True from a POI read that did not complete until the next one that
    // does: the empty list it leaves says nothing about the device's POIs,
    // so the POI write leaves them alone.
    bool m_poisUnread = false;
    // True from a settings load within a device load that could not read
    // the area list until the next settings load (see areasUnread()).
    bool m_areasUnread = false;
    // The POI message of the last whole read as the device sent it (empty
    // when it held none); none before such a read.
    std::optional<std::vector<uint8_t>> m_readPoisMessage;
    // The POI list of the last whole read as it went into the tree, marks
    // included: a list to write that is still this one is what the device
    // holds, and written it would lose its marks.
    std::optional<Tree> m_readPois;
    // The settings record of the last whole read, until the save that
    // follows it: a record that would not change the device is not written
    // again, so a sync that merged nothing leaves the device as it was.
    std::optional<Tree> m_readSettings;
};

// The Wendo key-value settings blob as a tree: records of u32 key length,
// u32 value length, key and value texts (each up to its first zero byte).
// Plain keys go in record order; "prefix[n]rest" keys are gathered per
// prefix (byte order) and element number (numeric order) and added after
// them, one node per element. The walk ends at a key length of 0 or at a
// record that does not fit in what remains of the blob.
EndDevice::Tree parseWendoSettings(const uint8_t* data, std::size_t size);
