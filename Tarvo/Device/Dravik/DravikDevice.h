#pragma once

#include "Tarvo/Device/DizEndDevice.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class DeviceInfoCache;

// The common base of the DIZ wrist computers and GPS pods (Corvane, Veko,
// Brekko, Mirel). It reads the exercise logs of the device's PMEM log memory
// in three ways (the walk over the device's own ring of slices, a FAT image
// of the external flash whose log file holds the memory, one raw read of the
// log memory), asks whether the device holds logs the log library lacks,
// reports the ages of the satellite prediction files, offers the capability
// tests by model codename and firmware version, marks the logs synced and
// answers the recovery check's application status.
//
// The sync engine tests the current device for this class before it uses the
// satellite-file hooks and the run-time flag.
//
// No thread and no lock of its own: every operation runs on its caller's
// thread (the sync engine's worker for loading and the satellite step, a
// recovery-check thread for appStatus), each task under the device's
// exchange lock. The external-flash image is used only by the thread that
// loads the device.
class DravikDevice : public DizEndDevice {
public:
    // Where the exercise-log area lies in the external flash.
    static constexpr uint32_t kLogAreaOffset = 0x40000;
    // Reads of RAM and flash are relative to these device addresses.
    static constexpr uint32_t kRamBase = 0x1C00;
    static constexpr uint32_t kFlashBase = 0xFC00;
    // The PMEM memory that the log file and the raw read stand for: the
    // exercise-log ring starts at kDumpLogAreaStart and runs
    // kDumpLogAreaLength bytes.
    static constexpr uint32_t kDumpMemorySize = 3750000;
    static constexpr uint32_t kDumpLogAreaStart = 1000000;
    static constexpr uint32_t kDumpLogAreaLength = 2750000;
    static constexpr const char* kDumpFileName = "CVPMEM.DAT";
    // How often a point store erased for a write the device then refused is
    // written back with what it held. A refusal is the device's answer, not
    // its loss, and the store stays empty until one is taken; the bound only
    // keeps a device that refuses every write from holding the sync.
    static constexpr int kStoreRestoreTries = 8;

    // On the host; the identity is queried at once.
    explicit DravikDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host);
    // On the host, the identity from the port's cache or queried.
    DravikDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache);
    // On the host with a known identity; nothing is sent.
    DravikDevice(const DizExtendedDeviceInfo& info, std::shared_ptr<Vuduzudad::ProtocolHost> host);
    // Without host: a device object whose model and options a caller sets,
    // so that its capability tests answer as for that device.
    DravikDevice();
    ~DravikDevice() override;

    // ---- EndDevice ----------------------------------------------------------
    bool isValid() override { return true; }
    std::string getClassName() override { return "DravikDevice"; }
    std::string getDeviceFamily() override { return "Dravik"; }
    // The DIZ reads at address + kRamBase and address + kFlashBase.
    DeviceResult readRam(uint32_t address, uint8_t* buffer, uint32_t length) override;
    DeviceResult readFlash(uint32_t address, uint8_t* buffer, uint32_t length) override;
    // Installs a memory image obtained elsewhere (a saved dump) in place of a
    // device read: the whole external flash 0xFF, then min(length, log area
    // size) bytes of `data` at the log area. DEVICE_RESULT_OK; ERROR when the
    // class's external flash cannot hold its log area.
    DeviceResult setExtFlash(const uint8_t* data, uint32_t length) override;
    // Application status (command 38): `running` when data byte 4 is 0,
    // `value` the u32 at bytes 0-3.
    DeviceResult appStatus(bool& running, uint32_t& value) override;

    // ---- Family operations --------------------------------------------------
    virtual bool needsWaypointMapping();
    virtual bool supportsUtf8Encoding();
    // True with the option "supportAltiGraphRoutePoints", else the static
    // test with the device's model and software version.
    virtual bool supportAltiGraphRoutePoints();
    // The base writes nothing and reports DEVICE_RESULT_OK; the classes that
    // store a file override it. `data` is the u32 file length and the file.
    virtual DeviceResult updateSgee(const uint8_t* data, uint32_t length);
    virtual DeviceResult updateGlonass(const uint8_t* data, uint32_t length);
    // Command 27; a failure is logged and DEVICE_RESULT_OK returned all the
    // same (the logs are marked again at the next connection), unless the
    // device is lost.
    virtual DeviceResult markLogsSynced();
    virtual void validateSettings(Tree& settings);

    // ---- Capability tests ----------------------------------------------------
    // "Ostrel" and "Varn"; the version is not looked at.
    static bool needsWaypointAltitude(const std::string& model, const std::string& version);
    static bool needsWaypointMapping(const std::string& model, const std::string& version);
    // Whether the device takes UTF-8 texts (else ISO-8859-1). False for an
    // empty model or version and for "Corvane", "Wistel", "Pelk", "Tessal"
    // and "Veko"; from software version 1.4.0 on true; below it false for
    // "Parrin", "Vaduna" and "Mirel" and true for every other model (a
    // version text that does not read as one counts as older).
    static bool supportsUtf8Encoding(const std::string& model, const std::string& softwareVersion);
    // The static form's type, for callers that take the test as a function
    // (the member form shares its name).
    using Utf8TestFunction = bool (*)(const std::string& model, const std::string& softwareVersion);
    // "Solvek" and "Varn" always, "Ostrel" from 1.6.0, "Parrin", "Vaduna"
    // and "Mirel" above 2.2.19; false for an empty model or version.
    static bool supportAltiGraphRoutePoints(const std::string& model, const std::string& version);

    // ---- PMEM walk (application commands 6 to 11) ------------------------------
    // The number of logs, or -1 when the command fails.
    int32_t getPMemSliceCount();
    bool PMemSliceBegin();
    bool PMemSliceNext();
    int32_t getPMemDataCount();
    bool PMemDataBegin();
    // The next record of the current log into `buffer`, which grows to the
    // record's size when it is smaller and is kept by the caller across
    // calls. The number of bytes delivered, or uint32_t(-1) on failure.
    uint32_t PMemDataNext(std::vector<uint8_t>& buffer);

    // ---- Memory and satellite ages -------------------------------------------
    // Fills the external-flash image from the device (once per object).
    bool loadExtMemory();
    // Command 23: `length` bytes of the PMEM memory from `address`;
    // `ringOnly` when they all lie in the exercise-log ring (see
    // DizTaskReadPmemRaw).
    DeviceResult readRawMemory(uint32_t address, uint8_t* buffer, uint32_t length, bool ringOnly = false);
    // Stores an image in the log memory: the raw write (command 22) and,
    // only when it succeeded, the finalize of the same address (command 24).
    // The result of the first step that failed.
    DeviceResult storePmemImage(uint32_t address, const uint8_t* data, uint32_t length);
    // The 9-byte age record (command 21). Bytes beyond a shorter answer are
    // zero.
    DeviceResult getSgeeAge(uint8_t* age);
    // Command 41; DEVICE_RESULT_ERROR without sending anything when the
    // mapping entry lacks "glonass.download".
    DeviceResult getGlonassAge(uint8_t* age);

    // ---- Logs -----------------------------------------------------------------
    // True when some exercise log of the device may be one the log library
    // does not hold: one more of a start and header (as read now) than the
    // library holds logs of (see ExerciseLogStore::KnownLogs::mayHold), or
    // one its start and header cannot tell from a stored log (a start made
    // up or given twice by the clock, a stored log without its header key).
    bool hasNewLogs();
    // The external-flash image's log file, parsed; one "log" per exercise.
    // Throws Tarvo::DeviceException "failed to read device memory" or
    // "failed to read log data".
    void loadExerciseLogsDump(Tree& logs);
    // One raw read of the log memory, parsed alike; keeps no image.
    void loadExerciseLogsDumpFast(Tree& logs);
    // The slice-by-slice reading.
    void loadExerciseLogsIterator(Tree& logs);

    // The record stream of each "log" the last parse of the log memory gave,
    // in order (see Logging::walkPMemDump).
    const std::vector<std::string>& logRecords() const { return m_logRecords; }

    uint32_t getLogAreaOffset() const { return m_logAreaOffset; }
    uint32_t getLogAreaSize() const { return m_logAreaSize; }
    bool isExtMemoryStale() const { return m_extMemoryStale; }
    // A load starts from the device as it is now: the user may have
    // recorded since the last sync of this connection. An image handed in
    // by setExtFlash stands for the device and stays.
    void forgetReadMemory()
    {
        if (!m_extMemoryGiven)
            m_extMemoryStale = true;
    }

protected:
    // Set by the subclass constructor.
    void setLogAreaSize(uint32_t size) { m_logAreaSize = size; }
    // The device's software version as text ("" when unknown).
    std::string softwareVersionText();
    // The PMEM log definition of the mapping entry ("log"); the data tree's
    // bad-path error when the entry has none.
    const Tree& logSchema() const;
    // The settings step of a load: loadSettings into `tree`. Settings that do
    // not read leave `tree` without them and mark them unread, so that the
    // logs are still read and stored; only a lost device is an error here.
    // Settings whose record read but whose points did not (see
    // settingsReadWithoutPoints) are kept: the points alone stay unread.
    DeviceResult loadSettingsOfLoad(Tree& tree);
    // Whether a loadSettings that failed into `read` failed on the device's
    // points alone, its settings record read whole: the class then keeps
    // the points marked unread itself, and a save writes everything but
    // them. None by default.
    virtual bool settingsReadWithoutPoints(const Tree& /*read*/) { return false; }
    // True, after an ERROR line, when the last load could not read the
    // settings: a save would write values the device never held.
    bool saveRefusedForUnreadSettings();
    // Whether the link went while the device's memory or logs were read;
    // each load clears it first.
    bool linkLost() const { return m_linkLost; }
    void resetLinkLost() { m_linkLost = false; }
    // Notes a task result that says the link is gone; returns it unchanged.
    Task::TaskResult noteLinkLost(Task::TaskResult result);
    // Erases the point store and runs `writeBack` (what the store held at the
    // last read) until the device takes both. However often the device
    // refuses, it answers, and the store stays empty until one is taken;
    // silence or a lost link ends the tries at once, and at most
    // kStoreRestoreTries are made. Gives the last result and the tries made.
    std::pair<Task::TaskResult, int> restorePointStore(const std::function<Task::TaskResult()>& writeBack);
    // What a load whose log reading threw ends with: DEVICE_RESULT_DEVICE_LOST
    // when the link went on the way (the sync then ends as for a device
    // that is gone), else DEVICE_RESULT_ERROR.
    DeviceResult logReadFailure() const;
    // Runs `writeWhole` (one whole store: a satellite file, an image in the
    // log memory, written and made valid), and once more when it broke off
    // and the device still answers the age query. The device cannot take
    // back a piece it took, so a store cut part way would stay neither as
    // it was nor whole; a device that answers nothing is not sent the long
    // write again. A lost device and content the device cannot take are not
    // tried again. `what` names the operation in the log ("updateSgee").
    DeviceResult writeWholeOnceMore(const char* what, const std::function<DeviceResult()>& writeWhole);
    DeviceResult writeSatelliteFile(const std::function<DeviceResult()>& writeWhole)
    {
        return writeWholeOnceMore("updateSgee", writeWhole);
    }

private:
    void initMembers();
    // Points the task's progress at the installed callback or progressCB.
    void attachProgress(Task::DeviceTask& task);
    DeviceResult getAge(uint8_t subId, uint8_t* age);
    // True when the image can hold the log area at its offset.
    bool imageFitsLogArea();
    // How a walk over the device's logs ended.
    enum class WalkEnd { Complete, CursorLost, Refused };
    // One pass of hasNewLogs from the first slice: whether a new log was
    // found, and in `end` whether the walk broke off (a lost answer to a
    // cursor command; a refused answer, an end before the reported number of
    // logs or records, more logs or records than the device reports, or
    // more than the log memory holds).
    bool newLogInWalk(WalkEnd& end);
    // The slice count and the first slice of `walk`: false for a device
    // without logs; a count or begin the device refuses throws
    // Tarvo::DeviceException after an ERROR line.
    bool beginWalk(const char* walk, int32_t& count);
    // Opens the records of slice number `slice` (from 1) of `count`, first
    // asking how many it holds when `countRecords`: false, after an ERROR
    // line, when the slice lies past the count and its margin or the device
    // refuses.
    bool openSlice(const char* walk, int32_t slice, int32_t count, bool countRecords, uint32_t& records);
    // Whether the `taken`-th record of a slice lies within the `records` the
    // device reported; an ERROR line when not.
    bool recordWithinSlice(const char* walk, int32_t slice, uint32_t taken, uint32_t records);
    // Whether a slice whose records ran out after `taken` of the `records` the
    // device reported for it (a refused or missing answer) was read whole;
    // an ERROR line when not.
    bool sliceEndsWhole(const char* walk, int32_t slice, uint32_t taken, uint32_t records);
    // Adds to `walked` what slice number `slice` takes of the log memory at
    // the least (its header, each record read, and each record the device
    // reports for it): whether the slices walked so far still fit in the
    // memory; an ERROR line when not. A ring whose slices would not fit
    // repeats itself or reads erased memory.
    bool sliceFitsLogMemory(const char* walk, int32_t slice, uint64_t sliceBytes, uint32_t records,
                            uint64_t& walked);
    // Parses a memory image of the PMEM memory; logs that do not read count
    // in logsLeftOut().
    void parseLogMemory(Tree& logs, const std::vector<uint8_t>& memory, const Tree& schema);

    uint32_t m_logAreaOffset = kLogAreaOffset;
    uint32_t m_logAreaSize = 0;
    std::vector<uint8_t> m_extMemoryImage;
    bool m_extMemoryStale = true;
    bool m_extMemoryGiven = false;
    // Set when a cursor command ("next log", "next record") got no answer:
    // the device's cursor may have moved, so the walk's position is unknown.
    bool m_cursorLost = false;
    bool m_linkLost = false;
    std::vector<std::string> m_logRecords;
};
