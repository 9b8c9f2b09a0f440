#pragma once

#include <atomic>
#include <mutex>

#include "Tarvo/Device/DizExtendedDeviceInfo.h"
#include "Tarvo/Device/EndDevice.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Vuduzudad {
class RuzHost;
}

// The abstract base of the older dive computers that speak RUZ over a
// serial line. The device has no identity query: its model code, software
// version and serial number are read from EEPROM. Its clock is never set.
class RuzEndDevice : public EndDevice {
public:
    static constexpr uint32_t kDeviceTimeoutMs = 4000;
    // The identity area: 27 EEPROM bytes from address 27; the model code is
    // at 36, the software version at 37 and the serial bytes at 38 to 41.
    static constexpr uint32_t kIdentityAddress = 27;
    static constexpr uint32_t kIdentityLength = 27;

    // One row of the RUZ model table.
    struct Model {
        uint8_t code;
        const char* logLine;
    };
    // The row of a model code; nullptr for one the library does not know.
    static const Model* findModel(uint8_t code);
    // Fills `identity` from the 27-byte identity area. The model code becomes
    // the hardware version's major number even when it is unknown; false for
    // an unknown code.
    static bool decodeIdentity(const uint8_t* area, DizExtendedDeviceInfo& identity);

    // The flag has no effect.
    RuzEndDevice(std::shared_ptr<Vuduzudad::RuzHost> host, bool flag);
    RuzEndDevice(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::RuzHost> host);
    ~RuzEndDevice() override;

    bool queryDevice() override;
    bool isValid() override { return true; }
    // Reads the identity again; see CspEndDevice::isAlive for a busy device.
    // While serial and model code are those read before, the identity is
    // left as it stands (a model class may have named the device); another
    // device on the cable replaces it.
    bool isAlive() override;
    std::string getName() override;
    std::string getSerialNumber() override;
    std::string getClassName() override { return "RuzEndDevice"; }
    int getProtocol() override { return 6; }
    bool getSoftwareVersion(int32_t& major, int32_t& minor, int32_t& build) override;
    bool getHardwareVersion(int32_t& major, int32_t& minor, int32_t& build) override;
    bool getBootstrapVersion(int32_t& major, int32_t& minor, int32_t& build) override;
    DeviceResult getDate(Date& date) override;
    DeviceResult setDate(const Date& date) override;
    DeviceResult getTime(TimeOfDay& time) override;
    DeviceResult setTime(const TimeOfDay& time) override;
    DeviceResult setDateAndTime(const Date& date, const TimeOfDay& time) override;
    DeviceResult setDateAndTime(const DateTime& local, const DateTime& utc) override;
    DeviceResult readRam(uint32_t address, uint8_t* buffer, uint32_t length) override;
    DeviceResult readFlash(uint32_t address, uint8_t* buffer, uint32_t length) override;
    DeviceResult readExtFlash(uint32_t address, uint8_t* buffer, uint32_t length) override;
    DeviceResult readEeprom(uint32_t address, uint8_t* buffer, uint32_t length) override;
    // Enables writing first (once per device); NOT_VALID_DATA when that fails.
    DeviceResult writeEeprom(uint32_t address, const uint8_t* buffer, uint32_t length) override;
    DeviceResult writeExtFlash(uint32_t address, const uint8_t* buffer, uint32_t length) override;
    void resetTimeout() override;
    bool isTimeouted() override;
    // Reads the identity every time (a device may be swapped on the cable).
    bool createMatchTree(Tree& tree) override;

    // ---- Operations of the RUZ dive computers --------------------------------
    virtual void setName(const std::string& name);
    virtual DeviceResult writeEnable();
    // The byte count of one profile copied into `destination` (which holds
    // at least Task::RUZ::ReadProfile::kBufferSize bytes); 0 when there is
    // none or the read failed. `status` receives the exchange's result, so
    // a caller can tell the end of the profiles (OK) from a failure.
    virtual uint32_t readFirstProfile(uint8_t* destination, DeviceResult& status);
    virtual uint32_t readNextProfile(uint8_t* destination, DeviceResult& status);
    virtual void extractSerialNumber(const uint8_t* source, char* destination);

    // A copy: the watchdog thread may re-read the identity meanwhile.
    DizExtendedDeviceInfo getIdentity() const;
    bool isWriteEnabled() const { return mWriteEnabled; }

protected:
    void setHardwareVersion(const DizVersion& version);
    // While off, the tasks report no progress of their own: an operation
    // that runs many tasks reports its own.
    void setTaskProgress(bool on) { mTaskProgress = on; }

private:
    template <typename TaskT>
    void useDeviceProgress(TaskT& task);
    template <typename TaskT>
    uint32_t readProfile(uint8_t* destination, DeviceResult& status);
    // Reads and decodes the identity area; false when the read failed or
    // the model code is unknown.
    bool readIdentity(DizExtendedDeviceInfo& identity, uint8_t& code);

    // The watchdog's isAlive re-reads the identity while other threads read
    // the name and serial: every use of mIdentity holds mIdentityLock.
    mutable std::mutex mIdentityLock;
    DizExtendedDeviceInfo mIdentity;
    bool mQueried = false;
    bool mWriteEnabled = false;
    // The model code of the identity read last, kept apart from the
    // hardware version a model class may rewrite.
    uint8_t mIdentityCode = 0;
    std::atomic<bool> mTaskProgress{true};
};
