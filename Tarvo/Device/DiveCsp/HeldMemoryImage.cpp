/*
 * Keeps the first full device read, or an installed image, and serves later loads from that copy
 * without reading the device again.
 */
#include "Tarvo/Device/DiveCsp/HeldMemoryImage.h"

#include <algorithm>
#include <cstring>

void HeldMemoryImage::prepare()
{
    if (!mSupplied)
        mSupplied.reset(new uint8_t[mSize]);
    // Any bytes an installed image does not cover stay 0xFF.
    std::memset(mSupplied.get(), 0xFF, mSize);
}

void HeldMemoryImage::install(const uint8_t* image, uint32_t length)
{
    prepare();
    if (image)
        std::memcpy(mSupplied.get(), image, std::min(length, mSize));
    mReadFromDevice = false;
}

bool HeldMemoryImage::load(uint8_t* memory, const std::function<DeviceResult(uint8_t*, uint32_t)>& read)
{
    if (!mReadFromDevice && mSupplied) {
        std::memcpy(memory, mSupplied.get(), mSize);
        return true;
    }
    prepare();
    // Reaching this point means mReadFromDevice is still set, so a failed read leaves it set and
    // the next load reads again.
    if (read(memory, mSize) != DEVICE_RESULT_OK)
        return false;
    std::memcpy(mSupplied.get(), memory, mSize);
    mReadFromDevice = false;
    return true;
}
