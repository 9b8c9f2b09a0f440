#pragma once

#include "Tarvo/Device/DiveCsp/DiveAbs.h"
#include "Tarvo/Device/DiveCsp/DiveSettings.h"
#include "Tarvo/Device/DiveCsp/HeldMemoryImage.h"

#include <memory>

// The Kestrum line: 32 KiB of memory read in one go at 9600 baud, a 59-byte
// log header and an alarm block of its own with 16 alarms. No alarm slots.
class SecondGenBig : public DiveAbs, public DiveRecordMembers {
public:
    static constexpr uint32_t kHeaderTag = 0x16629061;
    static constexpr std::size_t kAlarmRows = 16;
    static const AlarmConversion aConvert[kAlarmRows];

    explicit SecondGenBig(std::shared_ptr<Vuduzudad::CspHost> host);
    SecondGenBig(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host);
    ~SecondGenBig() override;

    DeviceResult readEeprom(uint32_t address, uint8_t* buffer, uint32_t length) override;
    // Copies min(length, EEPROM size) bytes over a 0xFF-filled buffer; the
    // next loads use it instead of reading the device.
    DeviceResult setExtFlash(const uint8_t* image, uint32_t length) override;

    uint16_t ParseLogHeader(uint16_t offset, uint16_t left, Tree& log) override;
    uint16_t ParseAlarm(uint16_t offset, uint16_t left, Tree& log) const override;

    // Fills the memory image; false when the device read failed.
    bool loadEeprom();
    // loadEeprom, throwing DeviceException "failed to read device memory".
    void loadExerciseLogsDump();

private:
    HeldMemoryImage mHeld{32768};
};

// Every device of the line identifies itself as "Kestrum3", with its model
// code in the hardware major number; start() names the model from it.
class Kestrum3 : public SecondGenBig {
public:
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::CspHost> host);
    using SecondGenBig::SecondGenBig;

    // Renames the Holdra 2 (16), Kestrum 2 (17) and Holdra Air (19); the
    // hardware version reads 0.minor.build afterwards for every code.
    void start() override;
    std::string getClassName() override { return "Kestrum3"; }
    std::string getDeviceFamily() override { return "Kestrum3"; }
    uint32_t getRamSize() override { return 32768; }
    uint32_t getFlashSize() override { return 0; }
    uint32_t getExtFlashSize() override { return 0; }
    uint32_t getEepromSize() override { return 32768; }
    const DeviceConfig& GetDeviceConfig() const override;

    DeviceResult loadSettings(Tree& settings) override { return loadSettingsDocument(settings); }
    DeviceResult saveSettings(const Tree& settings) override { return saveSettingsDocument(settings); }
    DeviceResult loadHistory(Tree& history) override { return loadHistoryDocument(history); }
    DeviceResult loadDevice() override;
    DeviceResult loadDiveLogs() override { return loadDevice(); }
};
