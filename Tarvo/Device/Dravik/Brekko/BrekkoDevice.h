#pragma once

#include "Tarvo/Device/Dravik/DravikDevice.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class DeviceInfoCache;

// The Bluetooth heart-rate belt. It is a family device only so that its
// firmware can be updated like the others: it keeps no settings, logs or data
// areas. Its memory sizes are not known in advance; the belt names them in
// its markup configuration ("<zml.DeviceConfiguration/>"), asked for on the
// first size query. A belt in update mode ("firmware.upload") is never asked,
// and all its sizes are 0.
//
// Threads: start runs on the device-manager thread, the rest on the caller's
// thread; no lock of its own (the markup query takes the exchange lock).
class BrekkoDevice : public DravikDevice {
public:
    static constexpr const char* kConfigurationQuery = "<zml.DeviceConfiguration/>";
    static constexpr const char* kMemoriesPath = "zml.DeviceConfiguration.SubdeviceConfiguration";

    // The create function registered under "Brekko", "Tesmor" and "Pirrin".
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                             DeviceInfoCache& cache);
    static std::unique_ptr<EndDevice> create(std::shared_ptr<Vuduzudad::ProtocolHost> host);

    explicit BrekkoDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host);
    BrekkoDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache);
    ~BrekkoDevice() override;

    // The log area: the external flash beyond the base's log-area offset.
    void start() override;
    std::string getClassName() override { return "BrekkoDevice"; }
    uint32_t getRamSize() override { return getMemorySize("RAM"); }
    uint32_t getFlashSize() override { return getMemorySize("ROM"); }
    // "NORFLASH", or "NANDFLASH" when that is 0.
    uint32_t getExtFlashSize() override;
    uint32_t getEepromSize() override { return getMemorySize("EEPROM"); }
    DeviceResult loadSettings(Tree&) override { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    DeviceResult saveSettings(const Tree&) override { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    DeviceResult loadDevice() override { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    DeviceResult saveDevice() override { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    // The belt has no GPS: a satellite file written to it would be reported
    // taken while nothing was written.
    DeviceResult updateSgee(const uint8_t*, uint32_t) override { return DEVICE_RESULT_NOT_IMPLEMENTED; }
    DeviceResult updateGlonass(const uint8_t*, uint32_t) override { return DEVICE_RESULT_NOT_IMPLEMENTED; }

    // Bytes of the named memory, 0 when unknown. An empty table is asked for
    // again (unless the belt is in update mode).
    uint32_t getMemorySize(const std::string& name);
    // Refills the table from the belt's configuration answer; empty when the
    // query fails or the answer does not read.
    void readMemorySizesFromDevice();
    // The table an answer gives: "Memory" elements of "Type" and "Bytes"; a
    // "Bytes" that is no unsigned 32-bit number counts 0. Throws the XML
    // parser's error for an answer that is not well-formed.
    static std::map<std::string, uint32_t> parseMemorySizes(const std::string& answer);

private:
    std::map<std::string, uint32_t> m_memorySizes;
};
