#pragma once

#include <cstdint>

// The memory layout of one dive computer model: one constant record per
// model class, returned by its GetDeviceConfig(). The log engine reads the
// log area from it; the copy of a device object copies memorySize bytes of
// the memory image. serialAddress, packetSize and spare are carried for the
// model's own use.
struct DeviceConfig {
    const char* name;
    uint32_t memorySize;
    uint16_t serialAddress;
    uint16_t logStart;
    uint16_t logSize;
    uint16_t packetSize;
    uint16_t spare;
};
