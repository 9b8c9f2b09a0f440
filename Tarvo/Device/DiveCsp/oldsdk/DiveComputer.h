#pragma once

// The older dive SDK's handle for a dive computer and the device records it
// names. The dive model classes use the records as the in-memory form of
// what they read and write; they fill them directly, not through the handle.
//
// The handle forwards to an implementation that nothing in this system
// provides and that the constructor never attaches, so every operation of a
// handle reports failure (false, none, "" or 0) and leaves the caller's
// record as it was.

#include "Tarvo/Device/DiveCsp/oldsdk/DiveProfile.h"

#include <cstdint>
#include <string>

namespace Vaskel {

class DiveComputerImp;

class DiveComputer {
public:
    // The diver's personal text: at most 39 characters and a NUL.
    struct PersonalInfo {
        static constexpr unsigned kSize = 40;
        // Up to the first 39 characters of `text` (none or "" gives the
        // empty text); the text ends at the first 0xFF byte, which stands
        // for erased device memory.
        PersonalInfo(const char* text);
        char text[kSize];
    };

    struct DiveHistory {
        double maxDepth = 0.0;     // in the filling model's unit
        int32_t totalDiveTime = 0; // minutes for the CSP models
        int32_t diveCount = 0;
        // Filled only by the RUZ model and read by nobody.
        double extraValue = 0.0;
        int32_t extraCount1 = 0;
        int32_t extraCount2 = 0;
    };

    struct FreeDiveHistory {
        double deepestDiveDepth = 0.0; // metres
        int32_t deepestDiveTime = 0;   // seconds
        double longestDiveDepth = 0.0; // metres
        int32_t longestDiveTime = 0;   // seconds
        int32_t total = 0;             // the device's total, unchanged
        int32_t diveCount = 0;
    };

    struct TissueCalcSetting {
        int32_t conservatism = 0;
        int32_t altitude = 0;
    };

    struct AlarmData {
        bool enabled = false;
        int32_t value = 0; // in the alarm's device unit
    };

    struct SetPoint {
        uint32_t lowSetPoint = 0;  // tenths of a bar
        uint32_t highSetPoint = 0; // tenths of a bar
        bool switchLowEnabled = false;
        bool switchHighEnabled = false;
        uint32_t switchLowDepth = 0;  // decimetres
        uint32_t switchHighDepth = 0; // decimetres
    };

    struct ProfileInfo {
        DiveTime start;
        uint32_t numberInSeries = 0;
    };

    struct DeviceInfo {
        uint64_t value = 0;
    };

    // Both arguments are ignored: no implementation is attached.
    DiveComputer(int port, const char* name);
    ~DiveComputer();
    DiveComputer(const DiveComputer&) = delete;
    DiveComputer& operator=(const DiveComputer&) = delete;

    int getError() const;
    bool isConnected() const;
    int portNumber() const;
    std::string deviceName() const;

    bool getProfileTime(DiveTime& time, unsigned profile);
    bool getProfileInfo(ProfileInfo& info, unsigned profile);
    const DiveProfile* getProfile(unsigned profile);
    bool getDeviceInfo(DeviceInfo& info);
    bool getPersonalInfo(PersonalInfo& info);
    bool writePersonalInfo(const PersonalInfo& info);
    bool getDiveHistory(DiveHistory& history);
    bool getFreeDiveHistory(FreeDiveHistory& history);
    bool resetDiveHistory();
    bool resetFreeDiveHistory(unsigned which);
    bool resetDiveHistoryMaxDepth();
    bool sleep();
    bool setDiveMode(int mode);
    bool getMixtures(DiveProfile::MixtureSet& mixtures);
    bool setMixtures(const DiveProfile::MixtureSet& mixtures);
    bool getAlarmData(int alarm, AlarmData& data);
    bool setAlarmData(int alarm, const AlarmData& data);
    bool getTissueCalcSetting(TissueCalcSetting& setting);
    bool setTissueCalcSetting(const TissueCalcSetting& setting);
    bool getSetPoint(SetPoint& setPoint);
    bool setSetPoint(const SetPoint& setPoint);
    bool readMemory(void* buffer, unsigned address, unsigned length);
    bool writeMemory(unsigned address, const void* buffer, unsigned length);

private:
    DiveComputerImp* m_imp = nullptr;
    int m_error = 0;
    int m_portNumber = 0;
};

// What an implementation of the handle provides. Its operations may throw;
// the handle turns an exception into a failed result.
class DiveComputerImp {
public:
    virtual ~DiveComputerImp() = default;

    int error() const { return m_error; }
    void clearError() { m_error = 0; }

    virtual std::string deviceName() = 0;
    virtual bool getProfileTime(DiveTime& time, unsigned profile) = 0;
    virtual bool getProfileInfo(DiveComputer::ProfileInfo& info, unsigned profile) = 0;
    virtual const DiveProfile* getProfile(unsigned profile) = 0;
    virtual bool getDeviceInfo(DiveComputer::DeviceInfo& info) = 0;
    virtual bool getPersonalInfo(DiveComputer::PersonalInfo& info) = 0;
    virtual bool writePersonalInfo(const DiveComputer::PersonalInfo& info) = 0;
    virtual bool getDiveHistory(DiveComputer::DiveHistory& history) = 0;
    virtual bool getFreeDiveHistory(DiveComputer::FreeDiveHistory& history) = 0;
    virtual bool resetDiveHistory() = 0;
    virtual bool resetFreeDiveHistory(unsigned which) = 0;
    virtual bool sleep() = 0;
    virtual bool getMixtures(DiveProfile::MixtureSet& mixtures) = 0;
    virtual bool setMixtures(const DiveProfile::MixtureSet& mixtures) = 0;
    virtual bool getAlarmData(int alarm, DiveComputer::AlarmData& data) = 0;
    virtual bool setAlarmData(int alarm, const DiveComputer::AlarmData& data) = 0;
    virtual bool getTissueCalcSetting(DiveComputer::TissueCalcSetting& setting) = 0;
    virtual bool setTissueCalcSetting(const DiveComputer::TissueCalcSetting& setting) = 0;
    virtual bool getSetPoint(DiveComputer::SetPoint& setPoint) = 0;
    virtual bool setSetPoint(const DiveComputer::SetPoint& setPoint) = 0;
    virtual bool resetDiveHistoryMaxDepth() = 0;
    virtual bool setDiveMode(int mode) = 0;
    virtual bool readMemory(void* buffer, unsigned address, unsigned length) = 0;
    virtual bool writeMemory(unsigned address, const void* buffer, unsigned length) = 0;

protected:
    int m_error = 0;
};

} // namespace Vaskel
