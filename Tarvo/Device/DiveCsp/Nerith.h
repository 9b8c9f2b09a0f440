#pragma once

#include "Tarvo/Device/DiveCsp/WholeMemoryDive.h"
#include "Tarvo/Device/DiveCsp/DivePlans.h"
#include "Tarvo/Device/DiveCsp/DiveSettings.h"

#include <memory>

// The Nerith: 32 KiB of memory read in one go at 9600 baud (in 120-byte
// packets, whatever its DeviceConfig says), a 133-byte log header with eight
// gases and nitrogen and helium tissues, the engine's own alarm block, and
// the 26 alarm slots of the Marlo-upgrade models.
class Nerith : public WholeMemoryDive, public DiveRecordMembers, public DivePlanMembers {
public:
    static constexpr uint32_t kHeaderTag = 0x18919062;

    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::CspHost> host);
    explicit Nerith(std::shared_ptr<Vuduzudad::CspHost> host);
    Nerith(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host);
    ~Nerith() override;

    std::string getClassName() override { return "Nerith"; }
    std::string getDeviceFamily() override { return "Nerith"; }
    const DeviceConfig& GetDeviceConfig() const override;

    DeviceResult loadSettings(Tree& settings) override { return loadSettingsDocument(settings); }
    DeviceResult saveSettings(const Tree& settings) override { return saveSettingsDocument(settings); }
    DeviceResult loadHistory(Tree& history) override { return loadHistoryDocument(history); }
    DeviceResult loadPlans(Tree& plans) override { return loadPlanDocument(plans); }
    DeviceResult savePlans(const Tree& plans) override { return savePlanDocument(plans); }
    uint16_t ParseLogHeader(uint16_t offset, uint16_t left, Tree& log) override;
};
