#pragma once

#include "Tarvo/Device/DiveCsp/DiveAbs.h"
#include "Tarvo/Device/DiveCsp/DivePlans.h"
#include "Tarvo/Device/DiveCsp/DiveSettings.h"

#include <cstddef>
#include <memory>

namespace Vuduzudad::Serialization {
struct StructMap;
}

// The family base of the 64 KiB CSP dive computers (Ulvo, RimoX, SelvaX,
// NuvexT). It fills the memory image with one read of the whole EEPROM and
// keeps what it read: a later load of the same object rebuilds the image
// from that copy without device traffic, and an image installed with
// setExtFlash is used the same way. The bookmark block is the family's.
// Settings, histories and plans are read from and written to the device's
// records at the moment of the call (DiveSettings, DivePlans).
class MarloUpgradeDevice : public DiveAbs, public DiveRecordMembers, public DivePlanMembers {
public:
    explicit MarloUpgradeDevice(std::shared_ptr<Vuduzudad::CspHost> host);
    MarloUpgradeDevice(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host);
    ~MarloUpgradeDevice() override;

    bool isValid() override { return true; }
    std::string getClassName() override { return "MarloUpgradeDevice"; }
    std::string getDeviceFamily() override { return "MarloUpgrade"; }
    uint32_t getRamSize() override { return 65536; }
    uint32_t getFlashSize() override { return 0; }
    uint32_t getExtFlashSize() override { return 0; }
    uint32_t getEepromSize() override { return 65536; }

    DeviceResult readEeprom(uint32_t address, uint8_t* buffer, uint32_t length) override;
    // Copies min(length, EEPROM size) bytes over a 0xFF-filled buffer; the
    // next loads use it instead of reading the device.
    DeviceResult setExtFlash(const uint8_t* image, uint32_t length) override;

    DeviceResult writeTissueCalcSetting(uint8_t index, const uint8_t* bytes, uint32_t length) override;
    DeviceResult writeSetPoint(const uint8_t* bytes, uint32_t length) override;
    DeviceResult readSetPoint(uint8_t* destination, uint32_t length) override;
    DeviceResult readAlarms(uint8_t index, uint8_t* destination, uint32_t length) override;
    DeviceResult readTissueCalcSetting(uint8_t index, uint8_t* destination, uint32_t length) override;
    DeviceResult writeAlarms(uint8_t index, const uint8_t* bytes, uint32_t length) override;
    DeviceResult readMixtures(uint8_t* destination, uint32_t length) override;
    DeviceResult readDiluents(uint8_t* destination, uint32_t length) override;
    DeviceResult writeMixtures(const uint8_t* bytes, uint32_t length) override;
    DeviceResult writeDiluents(const uint8_t* bytes, uint32_t length) override;
    DeviceResult writeDiveMode(uint8_t mode) override;

    DeviceResult loadSettings(Tree& settings) override { return loadSettingsDocument(settings); }
    DeviceResult saveSettings(const Tree& settings) override { return saveSettingsDocument(settings); }
    DeviceResult loadHistory(Tree& history) override { return loadHistoryDocument(history); }
    DeviceResult loadPlans(Tree& plans) override { return loadPlanDocument(plans); }
    DeviceResult savePlans(const Tree& plans) override { return savePlanDocument(plans); }
    DeviceResult loadDevice() override;
    DeviceResult loadDiveLogs() override { return loadDevice(); }
    DeviceResult saveDevice() override { return DEVICE_RESULT_NOT_IMPLEMENTED; }

    uint16_t ParseBookmark(uint16_t offset, uint16_t left, Tree& log) const override;

    virtual bool validateSettings(const Tree& /*settings*/) { return true; }

    // Fills the memory image; false when the device read failed.
    bool loadEeprom();
    // loadEeprom, throwing DeviceException "failed to read device memory".
    void loadExerciseLogsDump();

    // One log header layout of the family: where its fields lie and how the
    // model decodes them. Offsets count from the tag; -1: the layout has no
    // such field.
    struct HeaderLayout {
        const Vuduzudad::Serialization::StructMap* map = nullptr; // the header tree's rows
        uint16_t size = 0; // bytes the header occupies
        uint16_t read = 0; // bytes read (and needed)
        // Header fields the decoder reads itself.
        int date = 18, surfaceTime = 26, mode = 28, interval = 29, conservatism = 32, altitude = 33;
        int usedPressure = 14, surfacePressure = -1, gasAtStart = -1, reset = -1, flags = -1, state = -1;
        int transitionDepth = -1; // replaced by metres, or dropped
        int previousDepth = -1;   // raw centimetres replacing the map's value
        int setPoint = -1;        // start gas bit 7: a low set point of this PO2
        // Tissues: start and end CNS, OTU, pressures and BGM factors.
        int startCns = -1, startOtu = -1, startTissues = -1, startBgmN = -1, startBgmHe = -1;
        int endCns = -1, endOtu = -1, endTissues = -1, endBgmN = -1, endBgmHe = -1;
        int tissueCount = 9;
        bool heliumTissues = false; // {nitrogen, helium} pairs and "BgmHelium"
        // CNS in hundredths and OTU as counted (else both in 1/25600 units).
        bool countedOxygen = false;
        // Gases: diluents (closed-circuit mode only), then the mixtures.
        int diluents = -1, gasEntries = -1, gases = 0;
        int parameterCount = -1;
        int maxMode = 3;              // the last mode byte of the mode table
        bool checkDate = false;       // out-of-range dates and times fall back
        bool gaugeDropsTimes = false; // no algorithm times in Gauge mode
        bool skipUnnamedStates = true;
        bool heliumWhenZero = true;   // "Helium" also for 0 %
        bool valuesWhenOff = false;   // an "Off" mixture still carries its values
        std::size_t stateColumn = 0;  // the model's mixture state names
        const char* algorithm = "Vaskel Technical BGM";
    };

protected:
    // Decodes a header of `layout` at `offset` (after the tag check) into
    // "Device", "header" and the first sample, and primes the engine; the
    // bytes the header and its descriptors occupy, 0 to drop the log.
    uint16_t parseFamilyHeader(const HeaderLayout& layout, uint16_t offset, uint16_t left, Tree& log);
    // The number of the start gas in the first sample; the gas byte + 1
    // unless the model numbers its gases otherwise.
    virtual int startGasNumber(int index, bool closed, int mode) const;

private:
    void prepareSupplied();

    std::unique_ptr<uint8_t[]> mSupplied;
    bool mReadFromDevice = true;
    // The last memory read's result: a read that lost the device says so.
    DeviceResult mLastRead = DEVICE_RESULT_OK;
};
