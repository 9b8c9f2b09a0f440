#pragma once

#include "Tarvo/Device/DiveCsp/MarloUpgradeDevice.h"

#include <memory>

// The four Marlo-upgrade models. Each fixes its memory layout, its alarm
// slots, its identity and its log header layouts (one decoder for all,
// MarloHeaders.cpp); the Ulvo and the SelvaX bring their own gas change
// block.

class UlvoDevice : public MarloUpgradeDevice {
public:
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::CspHost> host);
    explicit UlvoDevice(std::shared_ptr<Vuduzudad::CspHost> host);
    UlvoDevice(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host);

    std::string getClassName() override { return "UlvoDevice"; }
    std::string getDeviceFamily() override { return "MARLO"; }
    const DeviceConfig& GetDeviceConfig() const override;
    // By tag, version 2 first; another tag drops the log.
    uint16_t ParseLogHeader(uint16_t offset, uint16_t left, Tree& log) override;
    uint16_t ParseLogHeaderV1(uint16_t offset, uint16_t left, Tree& log);
    uint16_t ParseLogHeaderV2(uint16_t offset, uint16_t left, Tree& log);
    // 5 bytes: flags (gas, set point kind, automatic, closed circuit), two
    // bytes for the debug line, the set point PO2 and the time offset.
    uint16_t ParseGasChange(uint16_t offset, uint16_t left, Tree& log) const override;

    // The 1-based position of a gas in the header's gas list: in CCR mode
    // (8) the oxygen, three diluents, then the mixtures.
    virtual int GasNumber(int index, bool closed, int mode) const;

protected:
    int startGasNumber(int index, bool closed, int mode) const override;
};

class RimoXDevice : public MarloUpgradeDevice {
public:
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::CspHost> host);
    explicit RimoXDevice(std::shared_ptr<Vuduzudad::CspHost> host);
    RimoXDevice(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host);

    std::string getClassName() override { return "RimoXDevice"; }
    std::string getDeviceFamily() override { return "RimoX"; }
    const DeviceConfig& GetDeviceConfig() const override;
    // By tag, version 2 first; another tag drops the log.
    uint16_t ParseLogHeader(uint16_t offset, uint16_t left, Tree& log) override;
    uint16_t ParseLogHeaderV1(uint16_t offset, uint16_t left, Tree& log);
    uint16_t ParseLogHeaderV2(uint16_t offset, uint16_t left, Tree& log);
};

class SelvaXDevice : public MarloUpgradeDevice {
public:
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::CspHost> host);
    explicit SelvaXDevice(std::shared_ptr<Vuduzudad::CspHost> host);
    SelvaXDevice(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host);

    std::string getClassName() override { return "SelvaXDevice"; }
    std::string getDeviceFamily() override { return "SelvaX"; }
    const DeviceConfig& GetDeviceConfig() const override;
    uint16_t ParseLogHeader(uint16_t offset, uint16_t left, Tree& log) override;
    // V2 logs: 5 bytes, always a new sample; V1 logs: the base's block.
    uint16_t ParseGasChange(uint16_t offset, uint16_t left, Tree& log) const override;

protected:
    // The version of the last header parsed (true: V2); read by the gas
    // change block of the same log.
    bool mHeaderV2 = false;
};

class NuvexTDevice : public MarloUpgradeDevice {
public:
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::CspHost> host);
    explicit NuvexTDevice(std::shared_ptr<Vuduzudad::CspHost> host);
    NuvexTDevice(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host);

    std::string getClassName() override { return "NuvexTDevice"; }
    std::string getDeviceFamily() override { return "NuvexT"; }
    const DeviceConfig& GetDeviceConfig() const override;
    uint16_t ParseLogHeader(uint16_t offset, uint16_t left, Tree& log) override;
};

namespace DiveRegistration {

// The family name of the dive computers' registration hook.
constexpr const char* kRegistrationFamily = "dive";

// Registers the dive computer classes with the device factory.
void registerDeviceClasses();

// Adds registerDeviceClasses as the family's registration hook; false when
// it was added before.
bool addRegistrationHook();

} // namespace DiveRegistration
