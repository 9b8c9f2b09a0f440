#pragma once

#include "Tarvo/Device/DiveCsp/DiveAbs.h"

#include <memory>

// The family base of the 64 KiB CSP dive computers (Ulvo, RimoX, SelvaX,
// NuvexT). It fills the memory image with one read of the whole EEPROM and
// keeps what it read: a later load of the same object rebuilds the image
// from that copy without device traffic, and an image installed with
// setExtFlash is used the same way. The bookmark block is the family's.
class MarloUpgradeDevice : public DiveAbs {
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

    // Settings, dive histories and plans come with their own work; until
    // then these answer DEVICE_RESULT_NOT_IMPLEMENTED like saveDevice.
    DeviceResult loadSettings(Tree& settings) override;
    DeviceResult saveSettings(const Tree& settings) override;
    DeviceResult loadDevice() override;
    DeviceResult loadDiveLogs() override { return loadDevice(); }
    DeviceResult saveDevice() override { return DEVICE_RESULT_NOT_IMPLEMENTED; }

    uint16_t ParseBookmark(uint16_t offset, uint16_t left, Tree& log) const override;

    virtual bool validateSettings(const Tree& /*settings*/) { return true; }

    // Fills the memory image; false when the device read failed.
    bool loadEeprom();
    // loadEeprom, throwing DeviceException "failed to read device memory".
    void loadExerciseLogsDump();

    // The field offsets of one header layout of the SelvaX and NuvexT; -1:
    // the layout has no such field.
    struct HeaderLayout {
        const char* model;
        uint16_t size;       // bytes the header occupies
        uint16_t read;       // bytes read (and needed)
        int gases;           // gas entries scanned
        int maxMode;         // the last mode byte of the mode table
        bool heliumTissues;  // nine {nitrogen, helium} pairs and "BgmHelium"
        bool writeAllGases;  // every entry, helium only when not 0
        int surfacePressure, previousDepth, days, battery, gasAtStart, reset, flags, state;
        int startCns, startOtu, startTissues, startBgmN, startBgmHe;
        int endCns, endOtu, endTissues, endBgmN, endBgmHe;
        int gasEntries, parameterCount;
    };
    // Decodes a header of `layout` at `offset` (after the tag check) into
    // "Device", "header" and the first sample, and primes the engine; the
    // bytes the header and its descriptors occupy, 0 to drop the log.
protected:
    uint16_t parseFamilyHeader(const HeaderLayout& layout, uint16_t offset, uint16_t left, Tree& log);

private:
    void prepareSupplied();

    std::unique_ptr<uint8_t[]> mSupplied;
    bool mReadFromDevice = true;
};
