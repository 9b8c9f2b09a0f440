#pragma once

#include "Tarvo/Device/CspEndDevice.h"
#include "Tarvo/Device/DiveCsp/DeviceConfig.h"
#include "Tarvo/Device/DiveCsp/DiveDeviceImage.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The base of every CSP dive computer model. It holds the copy of the
// device memory (the memory image) and the dive log engine that turns the
// log ring of that image into log trees:
//
//   log area = [logStart, logStart + logSize) of the model's DeviceConfig
//   index record ("Fart", 10 bytes) at logStart, then the ring up to the area end
//   ring = slices, each {u16 prev, u16 next} followed by one log's blocks
//
// ParseLogs walks the slices from the index's Tail and hands each payload to
// ParseLog, which reads the tagged blocks through the virtual hooks below;
// the model supplies the header decoder and may replace single event hooks.
// Every read goes through ReadLog and every position moves with
// AddLogOffset, so blocks may run across the ring end.
//
// The image is device input: whatever it holds, the engine reads nothing
// outside it, stops every loop and bounds what it builds (the limits below).
// One bad log costs that log only.
//
// Threads: none of its own. The log engine runs on the thread that runs the
// device's load (the sync engine's worker thread) and touches only this
// object.
class DiveAbs : public CspEndDevice, protected DiveDeviceImage<65536> {
public:
    using Tree = EndDevice::Tree;

    static constexpr std::size_t kMemoryImageSize = DiveDeviceImage::kMemoryImageSize;
    static constexpr std::size_t kMaxParameters = DiveDeviceImage::kMaxParameters;
    // The index record in front of the ring.
    static constexpr uint16_t kFartSize = 10;
    static constexpr uint16_t kLinkSize = 4;
    // Samples and events one log, and one walk over the image, may add. A
    // full ring of real dives holds at most about one sample per byte (60000
    // for the largest log area) and an event per two bytes; a sample block
    // whose descriptors never match its indexes would give 65535 samples for
    // four bytes, and a ring of such blocks billions.
    static constexpr uint32_t kMaxLogEntries = 131072;
    static constexpr uint32_t kMaxImageEntries = 262144;

    using ParameterInfoRecord = DiveParameterInfo;

    struct StateRecord {
        uint8_t state;
        uint8_t timeOffset;
    };
    struct AlarmRecord {
        uint8_t code; // bits 0-6 id; bit 7 set: the alarm ended
        uint8_t timeOffset;
    };

    // The index record, read in place from the memory image.
    class Fart {
    public:
        explicit Fart(const uint8_t* bytes) : m_bytes(bytes) {}
        uint16_t last() const { return word(0); }
        uint16_t logs() const { return word(2); }
        uint16_t head() const { return word(4); }
        uint16_t tail() const { return word(6); }
        uint16_t checksum() const { return word(8); }

    private:
        uint16_t word(int at) const { return uint16_t(m_bytes[at] | (m_bytes[at + 1] << 8)); }
        const uint8_t* m_bytes;
    };

    // One row of the alarm conversion: flags bit 0 the alarm's start is
    // shown, bit 1 its end, bit 2 the event carries "Active"; the indexes
    // into DIVEEVENTTYPES and DIVEEVENTNAME.
    struct AlarmConversion {
        uint32_t flags;
        uint32_t type;
        uint32_t name;
    };
    static constexpr std::size_t kAlarmCount = 28;
    static const AlarmConversion aConvert[kAlarmCount];
    // Right shifts of the nine packed nitrogen tissue values.
    static const uint8_t shiftTable[9];
    // The pressure every packed tissue value is added to.
    static constexpr uint32_t kTissueBasePressure = 79000;

    explicit DiveAbs(std::shared_ptr<Vuduzudad::CspHost> host);
    DiveAbs(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host);
    ~DiveAbs() override;

    // Copies the first memorySize bytes of the image (memorySize of the
    // other's model), the descriptors, serial text, version and engine
    // values; never the alarm list, which belongs to the model.
    virtual DiveAbs& operator=(const DiveAbs& other);
    virtual const DeviceConfig& GetDeviceConfig() const = 0;
    virtual std::string GetDeviceSerialNumber() const;
    virtual std::string GetDeviceVersion() const;
    virtual uint8_t* GetMemoryPointer();
    virtual void SetVersion(uint8_t a, uint8_t b, uint8_t c);

    // Appends one "log" per slice that parses to `logs`; always 0. What it
    // had to leave out is counted (logsLeftOutOfWalk); a memory whose ring
    // cannot be walked at all (no usable log area, an index that does not
    // check or counts more dives than the ring holds) is said by an ERROR
    // line and by ringUnreadable().
    virtual int ParseLogs(Tree& logs);
    // True when the last ParseLogs could not find the dives: how many the
    // device holds is not known, so none can be counted as left out.
    bool ringUnreadable() const { return mRingUnreadable; }
    // True when the last ParseLogs walked every dive up to the newest one
    // (the slice the index names last, or the one whose link leads to where
    // the next dive goes) and the index still counts more: the count is the
    // index's damage, not dives that could not be read.
    bool indexCountDamaged() const { return mIndexCountDamaged; }
    // Dives of the last ParseLogs that did not decode, or that the walk
    // never reached because it had to stop; a slice that holds no dive (no
    // header, no room for its link) is not one.
    uint32_t logsLeftOutOfWalk() const { return mWalkLeftOut; }
    // A CRC-32 of the bytes of each log the last ParseLogs appended, in
    // their order: what tells apart dives whose start time is the same.
    const std::vector<uint32_t>& logChecksums() const { return mLogChecksums; }
    // For each of those logs, whether its start is one the header decoder
    // made up because the device's own could not be read.
    const std::vector<bool>& logStartsMadeUp() const { return mLogStartsMadeUp; }
    // Said by the header decoder of a log whose start it made up.
    void startMadeUp() const { mStartMadeUp = true; }
    // Said by a block hook that wrote its own ERROR line for the block it
    // refuses, so that the walk adds no second, vaguer one.
    void dropReasonLogged() const { mDropReasonLogged = true; }
    // True when the blocks fill the payload exactly.
    virtual bool ParseLog(uint16_t offset, uint16_t length, Tree& log);
    virtual bool IsCrcOk(const uint8_t* data, int n) const;
    virtual uint8_t CalcCRC(const uint8_t* data, int n) const;
    virtual void AddLogOffset(uint16_t& offset, uint16_t count) const;
    virtual bool IsValidLogOffset(uint16_t offset) const;
    virtual uint16_t CalculateLogSize(uint16_t from, uint16_t to) const;
    virtual std::optional<Fart> GetFart() const;
    virtual void ReadLog(void* destination, int offset, int count) const;

    // The model's header decoder: builds "Device", "header" (with
    // "DateTime") and "Samples" with its first "Sample" (Time 0), sets the
    // parameter count and sample interval, calls ParseRecordConfig and
    // SetStartFlags; the bytes consumed, 0 to drop the log.
    virtual uint16_t ParseLogHeader(uint16_t offset, uint16_t left, Tree& log) = 0;
    virtual void SetStartFlags(uint8_t state, const uint8_t* flags, int count, Tree& log);
    virtual uint16_t ParseRecordConfig(uint16_t offset, uint16_t left);
    virtual uint16_t ParseParam(uint16_t offset, uint16_t left, Tree& log);
    virtual bool ParseRecord(uint16_t offset, const ParameterInfoRecord& info, Tree& sample);
    virtual uint16_t ParseState(uint16_t offset, uint16_t left, Tree& log);
    virtual void ConvertState(StateRecord& record, Tree& log);
    virtual uint16_t ParseAlarm(uint16_t offset, uint16_t left, Tree& log) const;
    virtual void ConvertAlarm(const AlarmRecord& record, Tree& log) const;
    virtual uint16_t ParseBookmark(uint16_t offset, uint16_t left, Tree& log) const;
    virtual uint16_t ParseO2Change(uint16_t gasNumber, uint16_t offset, uint16_t left, Tree& log) const;
    virtual uint16_t ParseGasChange(uint16_t offset, uint16_t left, Tree& log) const;
    virtual uint16_t ParseVarSizeBlock(uint16_t offset, uint16_t left, Tree& log) const;
    virtual void SetOldTissuePressures(const uint16_t* values, Tree& tree);

    // The device alarm number of an alarm kind: its first position in the
    // model's alarm list, -1 when absent.
    int toDeviceAlarm(int id) const;

protected:
    // Puts `event` under `path` into the sample of `time`: the last sample
    // when its "Time" is that time, else a new sample appended to "Samples".
    // Dropped when the log has no sample to start from.
    void attachEvent(Tree& log, int32_t time, const char* path, Tree event) const;
    // Counts one sample or event against the limits; false past one of
    // them (the log then fails, and past the image limit the walk stops).
    bool takeEntry() const;

    int32_t parameterCount() const { return mParamCount; }
    void setParameterCount(int32_t count) { mParamCount = count; }
    int32_t sampleInterval() const { return mSampleInterval; }
    void setSampleInterval(int32_t seconds) { mSampleInterval = seconds; }
    int32_t currentSampleTime() const { return mCurrentSampleTime; }
    const ParameterInfoRecord* parameters() const { return mParameters.data(); }
    std::vector<int32_t>& alarmIds() { return mAlarmIds; }

private:
    uint32_t ringStart() const;
    uint32_t ringEnd() const;
    // False (with an ERROR line) for a log area that does not fit the image
    // or leaves no room for a slice.
    bool logAreaUsable() const;
    void resetLogState();

    std::vector<int32_t> mAlarmIds;

    // Limits of the log being parsed and of the walk (see kMaxLogEntries).
    mutable uint32_t mLogEntries = 0;
    mutable uint32_t mImageEntries = 0;
    mutable bool mLogOverflow = false;
    mutable bool mImageOverflow = false;
    // Set while ParseLogs runs: a ParseLog of its own counts against the
    // limit of one log only.
    bool mInWalk = false;
    uint32_t mWalkLeftOut = 0;
    std::vector<uint32_t> mLogChecksums;
    std::vector<bool> mLogStartsMadeUp;
    mutable bool mStartMadeUp = false;
    bool mRingUnreadable = false;
    bool mIndexCountDamaged = false;
    mutable bool mDropReasonLogged = false;
};
