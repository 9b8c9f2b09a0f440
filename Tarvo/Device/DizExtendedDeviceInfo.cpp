/*
 * Converts the identity record between its in-memory fields and the DIZ wire layout. fromExtended
 * starts from fromPlain's result and then replaces the boot-loader version and packet size with
 * bytes 40 to 47, and write emits the extended form.
 */
#include "Tarvo/Device/DizExtendedDeviceInfo.h"

#include <cstring>

namespace {

// Stops at the first zero byte or after `size` bytes, so a field filled to its full size without a
// terminator still yields at most `size` characters.
std::string fieldText(const char* field, std::size_t size) {
    std::size_t length = 0;
    while (length < size && field[length] != '\0')
        ++length;
    return std::string(field, length);
}

bool setField(char* field, std::size_t size, const std::string& text) {
    if (text.size() > size)
        return false;
    // Clears `size + 1` bytes so the terminator slot is zeroed too; for a serial "AB", 17 bytes
    // are cleared and two are copied.
    std::memset(field, 0, size + 1);
    std::memcpy(field, text.data(), text.size());
    return true;
}

} // namespace

// Reads up to 17 characters, so a 17-character name set in memory comes back whole.
std::string DizExtendedDeviceInfo::getName() const { return fieldText(name, kMaxNameLength); }
std::string DizExtendedDeviceInfo::getSerial() const { return fieldText(serial, kSerialFieldSize); }
bool DizExtendedDeviceInfo::setName(const std::string& text) {
    return setField(name, kMaxNameLength, text);
}
bool DizExtendedDeviceInfo::setSerial(const std::string& text) {
    return setField(serial, kSerialFieldSize, text);
}

DizExtendedDeviceInfo DizExtendedDeviceInfo::fromPlain(const uint8_t* in) {
    DizExtendedDeviceInfo info;
    // Copies only the 16 wire bytes; the 17th name byte and terminator stay zero from
    // construction.
    std::memcpy(info.name, in, kNameFieldSize);
    std::memcpy(info.serial, in + 16, kSerialFieldSize);
    info.softwareVersion = DizVersion::read(in + 32);
    info.hardwareVersion = DizVersion::read(in + 36);
    info.bootloaderVersion = DizVersion();
    info.maxPacketSize = kDefaultMaxPacketSize;
    return info;
}

DizExtendedDeviceInfo DizExtendedDeviceInfo::fromExtended(const uint8_t* in) {
    DizExtendedDeviceInfo info = fromPlain(in);
    info.bootloaderVersion = DizVersion::read(in + 40);
    // Assembled little-endian: bytes 00 04 00 00 give 1024.
    info.maxPacketSize = uint32_t(in[44]) | (uint32_t(in[45]) << 8) | (uint32_t(in[46]) << 16) |
                         (uint32_t(in[47]) << 24);
    return info;
}

void DizExtendedDeviceInfo::write(uint8_t* out) const {
    std::memset(out, 0, kWireSize);
    std::memcpy(out, name, kNameFieldSize);
    std::memcpy(out + 16, serial, kSerialFieldSize);
    softwareVersion.write(out + 32);
    hardwareVersion.write(out + 36);
    bootloaderVersion.write(out + 40);
    out[44] = uint8_t(maxPacketSize);
    out[45] = uint8_t(maxPacketSize >> 8);
    out[46] = uint8_t(maxPacketSize >> 16);
    out[47] = uint8_t(maxPacketSize >> 24);
}
