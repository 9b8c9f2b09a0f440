/*
 * Implements the RUZ base class by handing image storage, serial text and version to
 * DiveDeviceImage. The host-only constructor gives the image a fixed serial placeholder, while the
 * identity constructor gives it an empty string.
 */
#include "Tarvo/Device/DiveCsp/DiveRuzAbs.h"


DiveRuzAbs::DiveRuzAbs(std::shared_ptr<Vuduzudad::RuzHost> host)
    : RuzEndDevice(std::move(host), false), DiveDeviceImage("xxxxxxxx")
{
}

DiveRuzAbs::DiveRuzAbs(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::RuzHost> host)
    : RuzEndDevice(identity, std::move(host)), DiveDeviceImage(std::string())
{
}

DiveRuzAbs::~DiveRuzAbs() = default;

void DiveRuzAbs::extractSerialNumber(const uint8_t* /*source*/, char* /*destination*/) {}

DiveRuzAbs& DiveRuzAbs::operator=(const DiveRuzAbs& other)
{
    // Assigns only the image part through copyImageFrom, sized by the other's model. The
    // RuzEndDevice part of *this is left as it was.
    copyImageFrom(other, other.GetDeviceConfig().memorySize);
    return *this;
}

std::string DiveRuzAbs::GetDeviceSerialNumber() const { return mSerial; }

std::string DiveRuzAbs::GetDeviceVersion() const { return versionText(); }

uint8_t* DiveRuzAbs::GetMemoryPointer() { return mMemory.data(); }

void DiveRuzAbs::SetVersion(uint8_t a, uint8_t b, uint8_t c) { storeVersion(a, b, c); }
