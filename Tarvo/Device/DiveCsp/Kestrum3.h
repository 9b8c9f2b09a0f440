#pragma once

#include "Tarvo/Device/DiveCsp/WholeMemoryDive.h"
#include "Tarvo/Device/DiveCsp/DiveSettings.h"

#include <memory>

// The Kestrum line: 32 KiB of memory read in one go at 9600 baud, a 59-byte
// log header and an alarm block of its own with 16 alarms. No alarm slots.
class SecondGenBig : public WholeMemoryDive, public DiveRecordMembers {
public:
    static constexpr uint32_t kHeaderTag = 0x16629061;
    static constexpr std::size_t kAlarmRows = 16;
    static const AlarmConversion aConvert[kAlarmRows];

    explicit SecondGenBig(std::shared_ptr<Vuduzudad::CspHost> host);
    SecondGenBig(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host);
    ~SecondGenBig() override;

    uint16_t ParseLogHeader(uint16_t offset, uint16_t left, Tree& log) override;
    uint16_t ParseAlarm(uint16_t offset, uint16_t left, Tree& log) const override;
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
    const DeviceConfig& GetDeviceConfig() const override;
    DeviceResult loadSettings(Tree& settings) override { return loadSettingsDocument(settings); }
    DeviceResult saveSettings(const Tree& settings) override { return saveSettingsDocument(settings); }
    DeviceResult loadHistory(Tree& history) override { return loadHistoryDocument(history); }
};
