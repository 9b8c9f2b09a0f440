#pragma once

#include "Tarvo/Device/DiveCsp/DeviceConfig.h"
#include "Tarvo/Device/DiveCsp/DiveDeviceImage.h"
#include "Tarvo/Device/RuzEndDevice.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

// The base of the older RUZ dive computer models: the same memory image and
// engine values as the CSP base, over an 8192-byte image and without the log
// ring (the RUZ models hand over their dives as profiles). The serial number
// comes with the identity, so extractSerialNumber has nothing to do.
class DiveRuzAbs : public RuzEndDevice, protected DiveDeviceImage<8192> {
public:
    static constexpr std::size_t kMemoryImageSize = DiveDeviceImage::kMemoryImageSize;

    explicit DiveRuzAbs(std::shared_ptr<Vuduzudad::RuzHost> host);
    DiveRuzAbs(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::RuzHost> host);
    ~DiveRuzAbs() override;

    bool isValid() override { return true; }
    bool isRealDevice() override { return true; }
    void extractSerialNumber(const uint8_t* source, char* destination) override;

    // Copies the first memorySize bytes of the image (memorySize of the
    // other's model, at most the image), the descriptors, serial text,
    // version and engine values.
    virtual DiveRuzAbs& operator=(const DiveRuzAbs& other);
    virtual const DeviceConfig& GetDeviceConfig() const = 0;
    virtual std::string GetDeviceSerialNumber() const;
    virtual std::string GetDeviceVersion() const;
    virtual uint8_t* GetMemoryPointer();
    virtual void SetVersion(uint8_t a, uint8_t b, uint8_t c);
};
