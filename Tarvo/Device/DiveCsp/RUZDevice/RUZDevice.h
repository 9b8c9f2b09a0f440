#pragma once

#include "Tarvo/Device/DiveCsp/DiveRuzAbs.h"
#include "Tarvo/Device/DiveCsp/oldsdk/DiveComputer.h"
#include "Tarvo/Device/DiveCsp/oldsdk/DiveProfile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The older dive computers that speak RUZ: one class for all ten models.
// Their dives are not read from a memory image but fetched as profiles, one
// exchange each, newest first; each profile is decoded into a dive log and
// stored like the CSP models' logs. Settings, personal text and history live
// in EEPROM records read and written at the moment of the call.
class RUZDevice : public DiveRuzAbs {
public:
    static constexpr uint32_t kSysDataAddress = 81;
    static constexpr uint32_t kSysDataLength = 11;
    static constexpr uint32_t kProfileBufferSize = 8192;
    static constexpr uint32_t kRamSize = 32768;
    static constexpr uint32_t kEepromSize = 8192;
    static constexpr uint8_t kDiveEndMark = 0x80;
    // The smallest start and end parts the decoding can read: the start
    // part's bytes 0 to 13 and the end part's bytes e to e + 4.
    static constexpr uint32_t kMinStartPart = 14;
    static constexpr uint32_t kMinEndPart = 5;

    // EEPROM records of the settings document.
    static constexpr uint32_t kHistoryAddress = 30;
    static constexpr uint32_t kHistoryLength = 6;
    static constexpr uint32_t kPersonalAddress = 44;
    static constexpr uint32_t kPersonalLength = 30;
    static constexpr uint32_t kIntervalAddress = 83;
    static constexpr uint32_t kHistory2Address = 92;
    static constexpr uint32_t kHistory2Length = 4;

    // The system data record, read before every download.
    struct SysData {
        uint8_t bytes[kSysDataLength] = {};
        uint8_t m_startProfileLen = 0;
        uint8_t m_endProfileLen = 0;
    };

    using ProfileHandle = std::shared_ptr<Vaskel::DiveProfile>;

    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::RuzHost> host);
    explicit RUZDevice(std::shared_ptr<Vuduzudad::RuzHost> host);
    RUZDevice(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::RuzHost> host);
    ~RUZDevice() override;

    // Names the device after the model code of its identity; the hardware
    // version, which carried the code, reads 0.0.0 from then on.
    void start() override;
    std::string getClassName() override { return "RUZDevice"; }
    std::string getDeviceFamily() override { return "RUZDevice"; }
    int getProtocol() override { return 6; }
    uint32_t getRamSize() override { return kRamSize; }
    uint32_t getFlashSize() override { return 0; }
    uint32_t getExtFlashSize() override { return 0; }
    uint32_t getEepromSize() override { return kEepromSize; }
    DeviceResult setDate(const Date&) override { return DEVICE_RESULT_NOT_SUPPORTED; }
    DeviceResult setTime(const TimeOfDay&) override { return DEVICE_RESULT_NOT_SUPPORTED; }
    DeviceResult readFlash(uint32_t, uint8_t*, uint32_t) override { return DEVICE_RESULT_NOT_SUPPORTED; }
    DeviceResult writeExtFlash(uint32_t, const uint8_t*, uint32_t) override { return DEVICE_RESULT_NOT_SUPPORTED; }
    DeviceResult setExtFlash(const uint8_t*, uint32_t) override { return DEVICE_RESULT_NOT_SUPPORTED; }
    DeviceResult releaseDisplay() override { return DEVICE_RESULT_NOT_SUPPORTED; }

    // Downloads the profiles once per object and stores the new dives. A
    // download cut by a failed exchange stores what was read and answers
    // DEVICE_RESULT_ERROR; the next load downloads again and skips the
    // dives stored. Profiles that do not decode are left out (counted on
    // the device, the load still OK for the rest) and make the next load
    // download again, so they are tried again; so does a dive that could
    // not be stored.
    DeviceResult loadDevice() override;
    DeviceResult loadDiveLogs() override { return loadDevice(); }
    // The settings document: stops at the first failed read with its result.
    DeviceResult loadSettings(Tree& settings) override;
    // Writes a non-empty personal text and a recording interval of 1 to 255;
    // 0 when nothing was written, else the result of the last write. An
    // interval that is not a whole number from 0 to 255 is refused with
    // DEVICE_RESULT_NOT_VALID_DATA and nothing written.
    DeviceResult saveSettings(const Tree& settings) override;
    DeviceResult resetHistory() override;

    const DeviceConfig& GetDeviceConfig() const override;

    // ---- The profile list ----------------------------------------------------
    // Downloads when no download succeeded yet; the number of profiles kept.
    virtual unsigned getProfileCount(Tree& logs);
    virtual bool getProfileTime(Vaskel::DiveTime& time, unsigned index) const;
    virtual bool getProfileInfo(Vaskel::DiveComputer::ProfileInfo& info, unsigned index) const;
    virtual ProfileHandle getProfile(unsigned index);
    // Puts "Device", "header" and the first sample into the log; 0.
    virtual int ParseLogHeader(const Vaskel::DiveProfile::ProfileHeader& header, Tree& log);
    virtual int ParseAlarm(uint16_t, uint16_t, Tree&) { return 0; }

    // The download: a "log" child per accepted profile, in the order the
    // device sent them. The list is read from its first profile until two
    // readings in a row end at the same profile (at most kMaxPasses). False
    // when the system data could not be read, an exchange failed or no two
    // readings ended alike; the logs of the longest reading stay in the
    // tree.
    bool readProfiles(Tree& logs);
    bool readSysData(SysData& sysData);
    // Decodes one profile record (after the reversal); false when rejected.
    // A record with an impossible date, time or number in series is decoded
    // (lastMaybeTrash): after the device's last profile it is trash, before
    // it a dive whose start the device lost (lastStartMadeUp).
    bool fillProfile(Vaskel::DiveProfile& profile, const SysData& sysData, const uint8_t* bytes, uint32_t length,
                     Tree& log);

    bool loadEeprom() { return true; }
    void loadExerciseLogsDump() {}

    bool lastMaybeTrash() const { return mLastMaybeTrash; }
    // The start of the last decoded record is a stand-in, not the device's.
    bool lastStartMadeUp() const { return mLastStartMadeUp; }
    // Profiles of the last download that did not decode.
    uint32_t profilesLeftOut() const { return mProfilesLeftOut; }

    uint8_t modelCode() const { return mModelCode; }
    // Tests and tools decode without a device: the dive-mode rule follows
    // the model code.
    void setModelCode(uint8_t code) { mModelCode = code; }

    // ---- Settings records ------------------------------------------------------
    DeviceResult getPersonalInfo(Vaskel::DiveComputer::PersonalInfo& info);
    // The first 30 bytes of the record.
    DeviceResult setPersonalInfo(const Vaskel::DiveComputer::PersonalInfo& info);
    DeviceResult getRecordingInterval(uint8_t* interval);
    DeviceResult setRecordingInterval(uint8_t interval);
    // Both history blocks must read; the record is filled from the first.
    DeviceResult getDiveHistory(Vaskel::DiveComputer::DiveHistory& history);

private:
    // What one pass over the device's profiles read.
    struct Download {
        std::vector<ProfileHandle> profiles;
        std::vector<Tree> logs;
        std::vector<uint32_t> checksums;
        std::vector<bool> startsMadeUp;
        uint32_t received = 0; // profiles the device sent, decoded or not
        uint32_t leftOut = 0;
        // The CRC-32 of the last profile's bytes, decoded or not.
        uint32_t lastReceived = 0;
    };
    // Readings of the list before its end is given up as unsettled: a cable
    // that empties an answer now and then still gives two alike well within
    // them.
    static constexpr int kMaxPasses = 4;
    // The largest number in series a dive record holds.
    static constexpr uint32_t kMaxNumberInSeries = 121;

    void reportProgress(float fraction);
    // From the first profile to the device's empty answer; false when an
    // exchange failed. Progress is reported only above `progressFrom`, so
    // a second pass does not move it back.
    bool downloadOnce(const SysData& sysData, Download& download, float progressFrom = -1.0f);
    // Whether two readings of the list ended at the same profile.
    static bool sameEnd(const Download& one, const Download& other);

    std::vector<ProfileHandle> m_profiles;
    bool mProfilesLoaded = false;
    bool mLastDownloadOk = true;
    // Why the last download failed (a lost device among others).
    DeviceResult mDownloadFailure = DEVICE_RESULT_ERROR;
    bool mLastMaybeTrash = false;
    bool mLastStartMadeUp = false;
    uint32_t mProfilesLeftOut = 0;
    // The CRC-32 of each accepted profile's bytes, and whether its start was
    // made up, in the order of the logs.
    std::vector<uint32_t> mProfileChecksums;
    std::vector<bool> mProfileStartsMadeUp;
    uint8_t mModelCode = 0;
    std::vector<uint8_t> mProfileBuffer = std::vector<uint8_t>(kProfileBufferSize);
};
