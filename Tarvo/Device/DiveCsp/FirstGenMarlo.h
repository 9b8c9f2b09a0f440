#pragma once

#include "Tarvo/Device/DiveCsp/DiveAbs.h"
#include "Tarvo/Device/DiveCsp/DiveSettings.h"
#include "Tarvo/Device/DiveCsp/HeldMemoryImage.h"

#include <memory>

// The first-generation Marlo dive computers (Rimo, Selva, Nuvex): 32 KiB of
// memory read in one go at 9600 baud, a 59-byte log header (60 on the Rimo)
// and an alarm block of their own with 19 alarms. They keep no alarm slots.
// The settings and history documents are the models' own; the family keeps
// the EndDevice answers.
class FirstGenMarlo : public DiveAbs, public DiveRecordMembers {
public:
    static constexpr uint32_t kHeaderTag = 0x16629061;
    static constexpr std::size_t kAlarmRows = 19;
    static const AlarmConversion aConvert[kAlarmRows];

    explicit FirstGenMarlo(std::shared_ptr<Vuduzudad::CspHost> host);
    FirstGenMarlo(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host);
    ~FirstGenMarlo() override;

    uint32_t getRamSize() override { return 32768; }
    uint32_t getFlashSize() override { return 0; }
    uint32_t getExtFlashSize() override { return 0; }
    uint32_t getEepromSize() override { return 32768; }

    DeviceResult readEeprom(uint32_t address, uint8_t* buffer, uint32_t length) override;
    // Copies min(length, EEPROM size) bytes over a 0xFF-filled buffer; the
    // next loads use it instead of reading the device.
    DeviceResult setExtFlash(const uint8_t* image, uint32_t length) override;

    DeviceResult loadDevice() override;
    DeviceResult loadDiveLogs() override { return loadDevice(); }
    DeviceResult saveDevice() override { return DEVICE_RESULT_NOT_IMPLEMENTED; }

    uint16_t ParseLogHeader(uint16_t offset, uint16_t left, Tree& log) override;
    uint16_t ParseAlarm(uint16_t offset, uint16_t left, Tree& log) const override;

    // Fills the memory image; false when the device read failed.
    bool loadEeprom();
    // loadEeprom, throwing DeviceException "failed to read device memory".
    void loadExerciseLogsDump();

private:
    HeldMemoryImage mHeld{32768};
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
