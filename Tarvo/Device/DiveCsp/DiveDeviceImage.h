#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// One sample parameter descriptor of a dive log header.
struct DiveParameterInfo {
    uint8_t letter;
    uint8_t rate;
    uint8_t flags; // bits 0-1 size code, 2-6 divisor code, 7 signed
};
static_assert(sizeof(DiveParameterInfo) == 3, "descriptors are stored as 3 bytes");

// What the CSP and the RUZ dive bases both keep of a device: the copy of
// its memory, the sample descriptors, serial text, version bytes and the
// values the log engine carries from block to block, with the copy and
// version operations both bases answer alike.
template <std::size_t ImageSize>
class DiveDeviceImage {
public:
    static constexpr std::size_t kMemoryImageSize = ImageSize;
    static constexpr std::size_t kMaxParameters = 32;

protected:
    explicit DiveDeviceImage(std::string serial) : mSerial(std::move(serial)) {}

    // The first memorySize bytes of the other's image (at most the whole
    // image), the descriptors, serial text, version and engine values.
    void copyImageFrom(const DiveDeviceImage& other, std::size_t memorySize)
    {
        if (this == &other)
            return;
        std::memcpy(mMemory.data(), other.mMemory.data(), std::min(memorySize, ImageSize));
        mParameters = other.mParameters;
        mSerial = other.mSerial;
        std::memcpy(mVersion, other.mVersion, sizeof mVersion);
        mParamCount = other.mParamCount;
        mCurrentSampleTime = other.mCurrentSampleTime;
        mSampleInterval = other.mSampleInterval;
        mPrevState = other.mPrevState;
    }
    // The three version bytes as "%d.%d.%d", first byte first.
    std::string versionText() const
    {
        char text[16];
        std::snprintf(text, sizeof text, "%d.%d.%d", mVersion[0], mVersion[1], mVersion[2]);
        return text;
    }
    void storeVersion(uint8_t a, uint8_t b, uint8_t c)
    {
        mVersion[0] = a;
        mVersion[1] = b;
        mVersion[2] = c;
    }

    std::array<uint8_t, ImageSize> mMemory{};
    std::array<DiveParameterInfo, kMaxParameters> mParameters{};
    std::string mSerial;
    uint8_t mVersion[3] = {0, 0, 0};
    int32_t mParamCount = 0;
    int32_t mCurrentSampleTime = 0;
    int32_t mSampleInterval = 0;
    int32_t mPrevState = 0;
};
