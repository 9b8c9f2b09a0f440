#include "Tarvo/Device/DiveCsp/DiveRuzAbs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

DiveRuzAbs::DiveRuzAbs(std::shared_ptr<Vuduzudad::RuzHost> host)
    : RuzEndDevice(std::move(host), false), mSerial("xxxxxxxx")
{
}

DiveRuzAbs::DiveRuzAbs(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::RuzHost> host)
    : RuzEndDevice(identity, std::move(host))
{
}

DiveRuzAbs::~DiveRuzAbs() = default;

void DiveRuzAbs::extractSerialNumber(const uint8_t* /*source*/, char* /*destination*/) {}

DiveRuzAbs& DiveRuzAbs::operator=(const DiveRuzAbs& other)
{
    if (this == &other)
        return *this;
    const std::size_t size = std::min<std::size_t>(other.GetDeviceConfig().memorySize, kMemoryImageSize);
    std::memcpy(mMemory.data(), other.mMemory.data(), size);
    mParameters = other.mParameters;
    mSerial = other.mSerial;
    std::memcpy(mVersion, other.mVersion, sizeof mVersion);
    mParamCount = other.mParamCount;
    mCurrentSampleTime = other.mCurrentSampleTime;
    mSampleInterval = other.mSampleInterval;
    mPrevState = other.mPrevState;
    return *this;
}

std::string DiveRuzAbs::GetDeviceSerialNumber() const { return mSerial; }

std::string DiveRuzAbs::GetDeviceVersion() const
{
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d", mVersion[0], mVersion[1], mVersion[2]);
    return text;
}

uint8_t* DiveRuzAbs::GetMemoryPointer() { return mMemory.data(); }

void DiveRuzAbs::SetVersion(uint8_t a, uint8_t b, uint8_t c)
{
    mVersion[0] = a;
    mVersion[1] = b;
    mVersion[2] = c;
}
