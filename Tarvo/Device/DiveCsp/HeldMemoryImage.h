#pragma once

#include "Tarvo/Device/DeviceResult.h"

#include <cstdint>
#include <functional>
#include <memory>

// The whole-memory fill of the 32 KiB CSP dive computers (first generation,
// Nerith, the Kestrum line). One read of the whole EEPROM fills the memory
// image; what was read is kept, so a later load of the same object rebuilds
// the image from that copy without device traffic. An image installed with
// install() is used the same way. Nothing is written to disk.
//
// Threads: touched only by the thread that loads the device.
class HeldMemoryImage {
public:
    explicit HeldMemoryImage(uint32_t size) : mSize(size) {}

    // Copies min(length, size) bytes over a 0xFF-filled copy; the next
    // loads use it instead of reading the device.
    void install(const uint8_t* image, uint32_t length);
    // Fills the first `size` bytes of `memory`: from the held copy when
    // there is one, else through `read` (address 0, size bytes). False when
    // the read failed; the image is then read again next time.
    bool load(uint8_t* memory, const std::function<DeviceResult(uint8_t*, uint32_t)>& read);

private:
    void prepare();

    const uint32_t mSize;
    std::unique_ptr<uint8_t[]> mSupplied;
    bool mReadFromDevice = true;
};
