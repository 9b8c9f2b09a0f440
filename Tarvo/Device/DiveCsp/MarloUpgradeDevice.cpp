/*
 * Loads the family's memory image from a single whole-EEPROM read, or from an image given to
 * setExtFlash, and keeps a copy in mSupplied. mReadFromDevice chooses between that copy and a
 * fresh read. mLastRead carries a failed read's result into the exception thrown by
 * loadExerciseLogsDump, which loadDevice hands to DiveLogStore.
 */
#include "Tarvo/Device/DiveCsp/MarloUpgradeDevice.h"

#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/DiveCsp/DiveLogStore.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace {
// The whole-memory copy written after every read from the device.
constexpr const char* kDumpName = "dumpee.bin";
} // namespace

// DiveAbs is the first listed base, so it is fully built when the record and plan helpers receive
// references to its CspEndDevice and DiveAbs parts.
MarloUpgradeDevice::MarloUpgradeDevice(std::shared_ptr<Vuduzudad::CspHost> host)
    : DiveAbs(std::move(host)), DiveRecordMembers(static_cast<CspEndDevice&>(*this)), DivePlanMembers(static_cast<DiveAbs&>(*this))
{
}

MarloUpgradeDevice::MarloUpgradeDevice(const DizExtendedDeviceInfo& identity,
                                       std::shared_ptr<Vuduzudad::CspHost> host)
    : DiveAbs(identity, std::move(host)), DiveRecordMembers(static_cast<CspEndDevice&>(*this)), DivePlanMembers(static_cast<DiveAbs&>(*this))
{
}

MarloUpgradeDevice::~MarloUpgradeDevice() = default;

DeviceResult MarloUpgradeDevice::readEeprom(uint32_t address, uint8_t* buffer, uint32_t length)
{
    // Keeping the result lets loadExerciseLogsDump report why a read failed, since loadEeprom
    // returns only a bool.
    mLastRead = CspEndDevice::readEeprom(address, buffer, length);
    return mLastRead;
}

// Allocates the buffer only on first use but refills all of it with 0xFF on every call, so any
// byte not written afterwards reads as 0xFF.
void MarloUpgradeDevice::prepareSupplied()
{
    const uint32_t size = getEepromSize();
    if (!mSupplied)
        mSupplied.reset(new uint8_t[size]);
    std::memset(mSupplied.get(), 0xFF, size);
}

DeviceResult MarloUpgradeDevice::setExtFlash(const uint8_t* image, uint32_t length)
{
    prepareSupplied();
    // A null image leaves the all-0xFF buffer as the image. A longer image is cut to the EEPROM
    // size, so 70000 bytes copy only 65536.
    if (image)
        std::memcpy(mSupplied.get(), image, std::min(length, getEepromSize()));
    mReadFromDevice = false;
    return DEVICE_RESULT_OK;
}

bool MarloUpgradeDevice::loadEeprom()
{
    // Never more than kMemoryImageSize bytes, whatever the EEPROM size.
    const uint32_t size = std::min<uint32_t>(getEepromSize(), kMemoryImageSize);
    if (!mReadFromDevice && mSupplied) {
        std::memcpy(GetMemoryPointer(), mSupplied.get(), size);
        return true;
    }
    // After a failed read the buffer stays allocated and 0xFF-filled while mReadFromDevice stays
    // true, so the next load reads the device again instead of using the buffer.
    prepareSupplied();
    if (readEeprom(0, GetMemoryPointer(), size) != DEVICE_RESULT_OK)
        return false;
    // The dump is a diagnostic copy: a data directory that cannot be
    // written costs the dump only.
    const std::filesystem::path directory = Tarvo::LogLibrary::appInstance().getDataDirectory();
    const std::string path = (directory / kDumpName).string();
    if (!Util::writeFileAtomically(path, GetMemoryPointer(), size))
        TLOG_ERROR("MarloUpgradeDevice: failed to write %s", path.c_str());
    // Keeps the read image and clears mReadFromDevice, so later loads on this object copy it
    // without device traffic.
    std::memcpy(mSupplied.get(), GetMemoryPointer(), size);
    mReadFromDevice = false;
    return true;
}

void MarloUpgradeDevice::loadExerciseLogsDump()
{
    // Reset so the exception carries this load's read result and not one from an earlier call.
    mLastRead = DEVICE_RESULT_OK;
    if (!loadEeprom())
        throw Tarvo::DeviceException("failed to read device memory", mLastRead);
}

DeviceResult MarloUpgradeDevice::loadDevice()
{
    // DiveLogStore receives the memory loading as a callback rather than a loaded image.
    return DiveLogStore::loadDevice(*this, [this] { loadExerciseLogsDump(); });
}

uint16_t MarloUpgradeDevice::ParseBookmark(uint16_t offset, uint16_t left, Tree& log) const
{
    // With fewer than 4 bytes it returns 0 without reaching the base. Otherwise the 4 bytes are
    // read only for the debug lines, with the compass taken little-endian from bytes 2 and 3. The
    // base then parses the same offset and sets the count returned.
    if (left < 4)
        return 0;
    uint8_t bytes[4];
    ReadLog(bytes, offset, 4);
    TLOG_DEBUG("Bookmark nbr: %d, Compass: %d", int(bytes[0]), int(bytes[2] | (bytes[3] << 8)));
    TLOG_DEBUG("Seconds from previous sample %d s", int(bytes[1]));
    return DiveAbs::ParseBookmark(offset, left, log);
}

// This override and the ones below call CspEndDevice's version explicitly and return its result
// unchanged.
DeviceResult MarloUpgradeDevice::writeTissueCalcSetting(uint8_t index, const uint8_t* bytes, uint32_t length)
{
    return CspEndDevice::writeTissueCalcSetting(index, bytes, length);
}
DeviceResult MarloUpgradeDevice::writeSetPoint(const uint8_t* bytes, uint32_t length)
{
    return CspEndDevice::writeSetPoint(bytes, length);
}
DeviceResult MarloUpgradeDevice::readSetPoint(uint8_t* destination, uint32_t length)
{
    return CspEndDevice::readSetPoint(destination, length);
}
DeviceResult MarloUpgradeDevice::readAlarms(uint8_t index, uint8_t* destination, uint32_t length)
{
    return CspEndDevice::readAlarms(index, destination, length);
}
DeviceResult MarloUpgradeDevice::readTissueCalcSetting(uint8_t index, uint8_t* destination, uint32_t length)
{
    return CspEndDevice::readTissueCalcSetting(index, destination, length);
}
DeviceResult MarloUpgradeDevice::writeAlarms(uint8_t index, const uint8_t* bytes, uint32_t length)
{
    return CspEndDevice::writeAlarms(index, bytes, length);
}
DeviceResult MarloUpgradeDevice::readMixtures(uint8_t* destination, uint32_t length)
{
    return CspEndDevice::readMixtures(destination, length);
}
DeviceResult MarloUpgradeDevice::readDiluents(uint8_t* destination, uint32_t length)
{
    return CspEndDevice::readDiluents(destination, length);
}
DeviceResult MarloUpgradeDevice::writeMixtures(const uint8_t* bytes, uint32_t length)
{
    return CspEndDevice::writeMixtures(bytes, length);
}
DeviceResult MarloUpgradeDevice::writeDiluents(const uint8_t* bytes, uint32_t length)
{
    return CspEndDevice::writeDiluents(bytes, length);
}
DeviceResult MarloUpgradeDevice::writeDiveMode(uint8_t mode)
{
    return CspEndDevice::writeDiveMode(mode);
}
