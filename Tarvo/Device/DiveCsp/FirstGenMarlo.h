#pragma once

#include "Tarvo/Device/DiveCsp/WholeMemoryDive.h"
#include "Tarvo/Device/DiveCsp/DiveSettings.h"

#include <memory>

// The first-generation Marlo dive computers (Rimo, Selva, Nuvex): 32 KiB of
// memory read in one go at 9600 baud, a 59-byte log header (60 on the Rimo)
// and an alarm block of their own with 19 alarms. They keep no alarm slots.
// The settings and history documents are the models' own; the family keeps
// the EndDevice answers.
class FirstGenMarlo : public WholeMemoryDive, public DiveRecordMembers {
public:
    static constexpr uint32_t kHeaderTag = 0x16629061;
    static constexpr std::size_t kAlarmRows = 19;
    static const AlarmConversion aConvert[kAlarmRows];

    explicit FirstGenMarlo(std::shared_ptr<Vuduzudad::CspHost> host);
    FirstGenMarlo(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host);
    ~FirstGenMarlo() override;

    DeviceResult saveDevice() override { return DEVICE_RESULT_NOT_IMPLEMENTED; }

    uint16_t ParseLogHeader(uint16_t offset, uint16_t left, Tree& log) override;
    uint16_t ParseAlarm(uint16_t offset, uint16_t left, Tree& log) const override;
};

class Rimo : public FirstGenMarlo {
public:
    static constexpr uint32_t kHeaderTag = 0x1662A061;

    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::CspHost> host);
    using FirstGenMarlo::FirstGenMarlo;

    bool isValid() override { return true; }
    std::string getClassName() override { return "Rimo"; }
    std::string getDeviceFamily() override { return "Rimo"; }
    const DeviceConfig& GetDeviceConfig() const override;
    DeviceResult loadSettings(Tree& settings) override { return loadSettingsDocument(settings); }
    DeviceResult saveSettings(const Tree& settings) override { return saveSettingsDocument(settings); }
    DeviceResult loadHistory(Tree& history) override { return loadHistoryDocument(history); }
    // 60 bytes: one gas, three start alarm bytes, dive time in seconds.
    uint16_t ParseLogHeader(uint16_t offset, uint16_t left, Tree& log) override;
};

class Selva : public FirstGenMarlo {
public:
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::CspHost> host);
    using FirstGenMarlo::FirstGenMarlo;

    std::string getClassName() override { return "Selva"; }
    std::string getDeviceFamily() override { return "Selva"; }
    const DeviceConfig& GetDeviceConfig() const override;
    DeviceResult loadSettings(Tree& settings) override { return loadSettingsDocument(settings); }
    DeviceResult saveSettings(const Tree& settings) override { return saveSettingsDocument(settings); }
    DeviceResult loadHistory(Tree& history) override { return loadHistoryDocument(history); }
};

class Nuvex : public FirstGenMarlo {
public:
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::CspHost> host);
    using FirstGenMarlo::FirstGenMarlo;

    std::string getClassName() override { return "Nuvex"; }
    std::string getDeviceFamily() override { return "Nuvex"; }
    const DeviceConfig& GetDeviceConfig() const override;
    DeviceResult loadSettings(Tree& settings) override { return loadSettingsDocument(settings); }
    DeviceResult saveSettings(const Tree& settings) override { return saveSettingsDocument(settings); }
    DeviceResult loadHistory(Tree& history) override { return loadHistoryDocument(history); }
};
