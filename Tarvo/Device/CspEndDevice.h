#pragma once

#include "Tarvo/Device/DizExtendedDeviceInfo.h"
#include "Tarvo/Device/EndDevice.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Vuduzudad {
class CspHost;
}

// The abstract base of the dive computers that speak CSP over a serial line.
// It turns the device operations into CSP tasks; what a model makes of its
// memory lies in its subclass, which also names its family.
//
// Identity: the query reports the model (and with it the EEPROM offset of the
// serial number and the piece size of memory transfers); the serial number is
// then read from EEPROM. Both must succeed for the device to be valid, so two
// devices never share a made-up serial number.
class CspEndDevice : public EndDevice {
public:
    // The host's device time-out for a CSP dive computer.
    static constexpr uint32_t kDeviceTimeoutMs = 4000;
    // The query reply's tries: one request, then the time-out.
    static constexpr int32_t kQueryTries = 2;
    // EEPROM bytes read for the serial number.
    static constexpr uint32_t kSerialAreaSize = 48;

    // The flag has no effect.
    CspEndDevice(std::shared_ptr<Vuduzudad::CspHost> host, bool flag);
    // A device with a known identity; the host's time-out stays as it is.
    CspEndDevice(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host);
    ~CspEndDevice() override;

    bool queryDevice() override;
    bool isValid() override { return mValid; }
    // Runs an identity query; a device that answers is alive. While another
    // thread holds the device for an exchange the device is busy talking, so
    // it counts as alive without a second exchange beside the first.
    bool isAlive() override;
    std::string getName() override;
    std::string getSerialNumber() override;
    std::string getClassName() override { return "CspEndDevice"; }
    int getProtocol() override { return 5; }
    bool getSoftwareVersion(int32_t& major, int32_t& minor, int32_t& build) override;
    bool getHardwareVersion(int32_t& major, int32_t& minor, int32_t& build) override;
    bool getBootstrapVersion(int32_t& major, int32_t& minor, int32_t& build) override;
    DeviceResult getDate(Date& date) override;
    DeviceResult setDate(const Date& date) override;
    DeviceResult getTime(TimeOfDay& time) override;
    DeviceResult setTime(const TimeOfDay& time) override;
    // Only on the models whose clock may be set (see Algorithms in the .cpp).
    DeviceResult setDateAndTime(const Date& date, const TimeOfDay& time) override;
    // The date and time of day of `local`; `utc` is not used.
    DeviceResult setDateAndTime(const DateTime& local, const DateTime& utc) override;
    DeviceResult readRam(uint32_t address, uint8_t* buffer, uint32_t length) override;
    DeviceResult readFlash(uint32_t address, uint8_t* buffer, uint32_t length) override;
    DeviceResult readExtFlash(uint32_t address, uint8_t* buffer, uint32_t length) override;
    DeviceResult readEeprom(uint32_t address, uint8_t* buffer, uint32_t length) override;
    DeviceResult writeEeprom(uint32_t address, const uint8_t* buffer, uint32_t length) override;
    DeviceResult writeExtFlash(uint32_t address, const uint8_t* buffer, uint32_t length) override;
    DeviceResult resetHistory() override;
    DeviceResult clearFreeDiveHistory() override;
    void resetTimeout() override;
    bool isTimeouted() override;
    bool createMatchTree(Tree& tree) override;

    // ---- Operations of the CSP dive computers --------------------------------
    virtual void setName(const std::string& name);
    virtual DeviceResult writeTissueCalcSetting(uint8_t index, const uint8_t* bytes,
                                                uint32_t length);
    virtual DeviceResult writeSetPoint(const uint8_t* bytes, uint32_t length);
    virtual DeviceResult readSetPoint(uint8_t* destination, uint32_t length);
    virtual DeviceResult readAlarms(uint8_t index, uint8_t* destination, uint32_t length);
    virtual DeviceResult readTissueCalcSetting(uint8_t index, uint8_t* destination,
                                               uint32_t length);
    virtual DeviceResult writeAlarms(uint8_t index, const uint8_t* bytes, uint32_t length);
    virtual DeviceResult readMixtures(uint8_t* destination, uint32_t length);
    virtual DeviceResult readDiluents(uint8_t* destination, uint32_t length);
    virtual DeviceResult writeMixtures(const uint8_t* bytes, uint32_t length);
    virtual DeviceResult writeDiluents(const uint8_t* bytes, uint32_t length);
    virtual DeviceResult writeDiveMode(uint8_t mode);
    virtual void extractSerialNumber(const uint8_t* source, char* destination);

    const DizExtendedDeviceInfo& getIdentity() const { return mIdentity; }

    // The serial-number text of four EEPROM bytes: the first 8 characters of
    // their decimal digit pairs ("%02d" each, so a byte of 100 or more takes
    // three characters).
    static std::string formatSerial(const uint8_t* bytes);
    // The serial-number field without its leading zeros; "0" when nothing
    // remains.
    static std::string trimSerial(const std::string& field);
    // True for the models whose clock the library sets.
    static bool clockSettable(const std::string& name);

protected:
    std::shared_ptr<Vuduzudad::CspHost> cspHost() const;
    // For a model whose identification packs other facts into the version
    // (the Kestrum line's model code in the hardware major number).
    void setHardwareVersion(const DizVersion& version) { mIdentity.hardwareVersion = version; }

private:
    // The progress callback of the memory operations: the device's own when
    // one is set, else the EndDevice recorder.
    template <typename TaskT>
    void useMemoryProgress(TaskT& task);
    template <typename TaskT>
    void useDeviceProgress(TaskT& task);

    DizExtendedDeviceInfo mIdentity;
    bool mValid = false;
};
