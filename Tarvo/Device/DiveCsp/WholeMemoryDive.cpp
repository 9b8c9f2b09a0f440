/*
 * Gives the 32 KiB CSP dive computers a whole-memory load. loadDevice hands the dive log store a
 * step that fills the held memory image, either through one EEPROM read from address 0 or from an
 * image installed by setExtFlash. readEeprom records each read's result so that a failed fill can
 * report why it failed.
 */
#include "Tarvo/Device/DiveCsp/WholeMemoryDive.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/DiveCsp/DiveLogStore.h"

WholeMemoryDive::WholeMemoryDive(std::shared_ptr<Vuduzudad::CspHost> host) : DiveAbs(std::move(host)) {}

WholeMemoryDive::WholeMemoryDive(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host)
    : DiveAbs(identity, std::move(host))
{
}

WholeMemoryDive::~WholeMemoryDive() = default;

DeviceResult WholeMemoryDive::readEeprom(uint32_t address, uint8_t* buffer, uint32_t length)
{
    mLastRead = CspEndDevice::readEeprom(address, buffer, length);
    return mLastRead;
}

DeviceResult WholeMemoryDive::setExtFlash(const uint8_t* image, uint32_t length)
{
    mHeld.install(image, length);
    return DEVICE_RESULT_OK;
}

bool WholeMemoryDive::loadEeprom()
{
    return mHeld.load(GetMemoryPointer(), [this](uint8_t* memory, uint32_t size) { return readEeprom(0, memory, size); });
}

void WholeMemoryDive::loadExerciseLogsDump()
{
    // Cleared first so that a failed load without a device read never reports an earlier read's
    // result.
    mLastRead = DEVICE_RESULT_OK;
    if (!loadEeprom())
        throw Tarvo::DeviceException("failed to read device memory", mLastRead);
}

DeviceResult WholeMemoryDive::loadDevice()
{
    return DiveLogStore::loadDevice(*this, [this] { loadExerciseLogsDump(); });
}

