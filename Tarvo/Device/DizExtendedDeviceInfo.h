#pragma once

#include "Tarvo/Device/DizVersion.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The identity record of a device: the data of the DIZ extended query reply,
// 48 bytes on the wire:
//   0  16  name (a shorter one ends with a zero byte)
//   16 16  serial number (same form)
//   32  4  software version
//   36  4  hardware version
//   40  4  boot-loader version
//   44  4  maximum packet size (u32, little-endian)
// CSP devices put model names of up to 17 characters into the name, so the
// record in memory has room for 17 characters and a terminating zero.
struct DizExtendedDeviceInfo {
    static constexpr std::size_t kWireSize = 48;
    // The plain query reply: name, serial, software and hardware versions.
    static constexpr std::size_t kPlainWireSize = 40;
    static constexpr std::size_t kNameFieldSize = 16;
    static constexpr std::size_t kSerialFieldSize = 16;
    static constexpr std::size_t kMaxNameLength = 17;
    static constexpr uint32_t kDefaultMaxPacketSize = 1024;

    char name[kMaxNameLength + 1] = {};
    char serial[kSerialFieldSize + 1] = {};
    DizVersion softwareVersion;
    DizVersion hardwareVersion;
    DizVersion bootloaderVersion;
    uint32_t maxPacketSize = 0;

    // The name and serial up to their first zero byte.
    std::string getName() const;
    std::string getSerial() const;
    // Copy text into the fields (cut to their size); false when it is longer.
    bool setName(const std::string& text);
    bool setSerial(const std::string& text);

    // The extended reply: `in` holds kWireSize bytes.
    static DizExtendedDeviceInfo fromExtended(const uint8_t* in);
    // The plain reply: `in` holds kPlainWireSize bytes; boot-loader version
    // 0.0.0 and maximum packet size 1024.
    static DizExtendedDeviceInfo fromPlain(const uint8_t* in);
    // The extended wire form; `out` holds kWireSize bytes. A 17-character
    // name is cut to its first 16.
    void write(uint8_t* out) const;

    void clear() { *this = DizExtendedDeviceInfo(); }
};
