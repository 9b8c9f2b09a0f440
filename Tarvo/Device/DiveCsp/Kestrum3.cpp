#include "Tarvo/Device/DiveCsp/Kestrum3.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/DiveCsp/DiveLogStore.h"

namespace {
constexpr DeviceConfig kKestrum3Config = {"Kestrum3", 32768, 35, 400, 32366, 120, 333};
} // namespace

SecondGenBig::SecondGenBig(std::shared_ptr<Vuduzudad::CspHost> host) : DiveAbs(std::move(host)), DiveRecordMembers(static_cast<CspEndDevice&>(*this)) {}

SecondGenBig::SecondGenBig(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host)
    : DiveAbs(identity, std::move(host)), DiveRecordMembers(static_cast<CspEndDevice&>(*this))
{
}

SecondGenBig::~SecondGenBig() = default;

DeviceResult SecondGenBig::readEeprom(uint32_t address, uint8_t* buffer, uint32_t length)
{
    return CspEndDevice::readEeprom(address, buffer, length);
}

DeviceResult SecondGenBig::setExtFlash(const uint8_t* image, uint32_t length)
{
    mHeld.install(image, length);
    return DEVICE_RESULT_OK;
}

bool SecondGenBig::loadEeprom()
{
    return mHeld.load(GetMemoryPointer(), [this](uint8_t* memory, uint32_t size) { return readEeprom(0, memory, size); });
}

void SecondGenBig::loadExerciseLogsDump()
{
    if (!loadEeprom())
        throw Tarvo::DeviceException("failed to read device memory", 0);
}

std::unique_ptr<EndDevice> Kestrum3::create(std::shared_ptr<Vuduzudad::CspHost> host)
{
    return std::make_unique<Kestrum3>(std::move(host));
}

const DeviceConfig& Kestrum3::GetDeviceConfig() const { return kKestrum3Config; }

void Kestrum3::start()
{
    DizVersion hardware = getIdentity().hardwareVersion;
    switch (hardware.major) {
    case 16:
        setName("Holdra2");
        setFriendlyName("Vaskel Holdra 2");
        break;
    case 17:
        setName("Kestrum2");
        setFriendlyName("Vaskel Kestrum 2");
        break;
    case 19:
        setName("Holdra Air");
        setFriendlyName("Vaskel Holdra Air");
        break;
    default: break;
    }
    hardware.major = 0;
    setHardwareVersion(hardware);
}

DeviceResult Kestrum3::loadDevice()
{
    return DiveLogStore::loadDevice(*this, [this] { loadExerciseLogsDump(); });
}

