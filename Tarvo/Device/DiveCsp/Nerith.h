#pragma once

#include "Tarvo/Device/DiveCsp/DiveAbs.h"
#include "Tarvo/Device/DiveCsp/DivePlans.h"
#include "Tarvo/Device/DiveCsp/DiveSettings.h"
#include "Tarvo/Device/DiveCsp/HeldMemoryImage.h"

#include <memory>

// The Nerith: 32 KiB of memory read in one go at 9600 baud (in 120-byte
// packets, whatever its DeviceConfig says), a 133-byte log header with eight
// gases and nitrogen and helium tissues, the engine's own alarm block, and
// the 26 alarm slots of the Marlo-upgrade models.
class Nerith : public DiveAbs, public DiveRecordMembers, public DivePlanMembers {
public:
    static constexpr uint32_t kHeaderTag = 0x18919062;

    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::CspHost> host);
    explicit Nerith(std::shared_ptr<Vuduzudad::CspHost> host);
    Nerith(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host);
    ~Nerith() override;

    std::string getClassName() override { return "Nerith"; }
    std::string getDeviceFamily() override { return "Nerith"; }
    uint32_t getRamSize() override { return 32768; }
    uint32_t getFlashSize() override { return 0; }
    uint32_t getExtFlashSize() override { return 0; }
    uint32_t getEepromSize() override { return 32768; }
    const DeviceConfig& GetDeviceConfig() const override;

    DeviceResult readEeprom(uint32_t address, uint8_t* buffer, uint32_t length) override;
    // Copies min(length, EEPROM size) bytes over a 0xFF-filled buffer; the
    // next loads use it instead of reading the device.
    DeviceResult setExtFlash(const uint8_t* image, uint32_t length) override;

    DeviceResult loadSettings(Tree& settings) override { return loadSettingsDocument(settings); }
    DeviceResult saveSettings(const Tree& settings) override { return saveSettingsDocument(settings); }
    DeviceResult loadHistory(Tree& history) override { return loadHistoryDocument(history); }
    DeviceResult loadPlans(Tree& plans) override { return loadPlanDocument(plans); }
    DeviceResult savePlans(const Tree& plans) override { return savePlanDocument(plans); }
    DeviceResult loadDevice() override;
    DeviceResult loadDiveLogs() override { return loadDevice(); }

    uint16_t ParseLogHeader(uint16_t offset, uint16_t left, Tree& log) override;

    // Fills the memory image; false when the device read failed.
    bool loadEeprom();
    // loadEeprom, throwing DeviceException "failed to read device memory".
    void loadExerciseLogsDump();

private:
    HeldMemoryImage mHeld{32768};
};
