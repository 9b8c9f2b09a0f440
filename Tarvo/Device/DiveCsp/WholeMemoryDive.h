#pragma once

#include "Tarvo/Device/DiveCsp/DiveAbs.h"
#include "Tarvo/Device/DiveCsp/HeldMemoryImage.h"

#include <memory>

// What the 32 KiB CSP dive computers share (the first generation, the
// Nerith, the Kestrum line): their memory sizes, the whole-memory fill in
// one EEPROM read kept for the next loads, the dive log store as their load
// step. Settings are the models' own. The family bases derive from
// it; the models add their identity, DeviceConfig and log hooks.
class WholeMemoryDive : public DiveAbs {
public:
    static constexpr uint32_t kMemorySize = 32768;

    ~WholeMemoryDive() override;

    uint32_t getRamSize() override { return kMemorySize; }
    uint32_t getFlashSize() override { return 0; }
    uint32_t getExtFlashSize() override { return 0; }
    uint32_t getEepromSize() override { return kMemorySize; }

    // One CSP memory read, as CspEndDevice does it.
    DeviceResult readEeprom(uint32_t address, uint8_t* buffer, uint32_t length) override;
    // Copies min(length, EEPROM size) bytes over a 0xFF-filled buffer; the
    // next loads use it instead of reading the device.
    DeviceResult setExtFlash(const uint8_t* image, uint32_t length) override;

    DeviceResult loadDevice() override;
    DeviceResult loadDiveLogs() override { return loadDevice(); }

    // Fills the memory image; false when the device read failed.
    bool loadEeprom();
    // loadEeprom, throwing DeviceException "failed to read device memory".
    void loadExerciseLogsDump();

    // What a log header primes the engine with.
    struct HeaderStart {
        uint8_t parameterCount;
        uint8_t sampleInterval;
        uint8_t state;
        const uint8_t* flags;
        int flagCount;
    };

protected:
    explicit WholeMemoryDive(std::shared_ptr<Vuduzudad::CspHost> host);
    WholeMemoryDive(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host);

    // The header decoders' shared steps (with them, in FirstGenHeaders.cpp).
    // After a header of `size` bytes at `offset`: the descriptors behind it,
    // then the start state and alarms. The bytes header and descriptors
    // occupy, 0 to drop the log.
    uint16_t primeEngine(uint16_t offset, uint16_t left, uint16_t size, const HeaderStart& start, Tree& log);
    // An alarm block through the model's own alarm table of `rows` rows.
    uint16_t parseAlarmBlock(const AlarmConversion* table, std::size_t rows, uint16_t offset, uint16_t left,
                             Tree& log) const;

private:
    HeldMemoryImage mHeld{kMemorySize};
    // The last memory read's result: a read that lost the device says so.
    DeviceResult mLastRead = DEVICE_RESULT_OK;
};
