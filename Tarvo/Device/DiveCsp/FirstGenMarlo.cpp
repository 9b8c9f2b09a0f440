#include "Tarvo/Device/DiveCsp/FirstGenMarlo.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/DiveCsp/DiveLogStore.h"

namespace {
constexpr DeviceConfig kRimoConfig = {"Rimo", 32768, 35, 400, 32366, 120, 333};
constexpr DeviceConfig kSelvaConfig = {"Selva", 32768, 35, 400, 32366, 120, 333};
constexpr DeviceConfig kNuvexConfig = {"Nuvex", 32768, 35, 400, 32366, 120, 333};
} // namespace

FirstGenMarlo::FirstGenMarlo(std::shared_ptr<Vuduzudad::CspHost> host) : DiveAbs(std::move(host)), DiveRecordMembers(static_cast<CspEndDevice&>(*this)) {}

FirstGenMarlo::FirstGenMarlo(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host)
    : DiveAbs(identity, std::move(host)), DiveRecordMembers(static_cast<CspEndDevice&>(*this))
{
}

FirstGenMarlo::~FirstGenMarlo() = default;

DeviceResult FirstGenMarlo::readEeprom(uint32_t address, uint8_t* buffer, uint32_t length)
{
    return CspEndDevice::readEeprom(address, buffer, length);
}

DeviceResult FirstGenMarlo::setExtFlash(const uint8_t* image, uint32_t length)
{
    mHeld.install(image, length);
    return DEVICE_RESULT_OK;
}

bool FirstGenMarlo::loadEeprom()
{
    return mHeld.load(GetMemoryPointer(), [this](uint8_t* memory, uint32_t size) { return readEeprom(0, memory, size); });
}

void FirstGenMarlo::loadExerciseLogsDump()
{
    if (!loadEeprom())
        throw Tarvo::DeviceException("failed to read device memory", 0);
}

DeviceResult FirstGenMarlo::loadDevice()
{
    return DiveLogStore::loadDevice(*this, [this] { loadExerciseLogsDump(); });
}

std::unique_ptr<EndDevice> Rimo::create(std::shared_ptr<Vuduzudad::CspHost> host)
{
    return std::make_unique<Rimo>(std::move(host));
}
const DeviceConfig& Rimo::GetDeviceConfig() const { return kRimoConfig; }

std::unique_ptr<EndDevice> Selva::create(std::shared_ptr<Vuduzudad::CspHost> host)
{
    return std::make_unique<Selva>(std::move(host));
}
const DeviceConfig& Selva::GetDeviceConfig() const { return kSelvaConfig; }

std::unique_ptr<EndDevice> Nuvex::create(std::shared_ptr<Vuduzudad::CspHost> host)
{
    return std::make_unique<Nuvex>(std::move(host));
}
const DeviceConfig& Nuvex::GetDeviceConfig() const { return kNuvexConfig; }
