/*
 * Constructs the Kestrum line. Kestrum3::start() renames the unit by the model code held in its
 * hardware major version, then clears that major number.
 */
#include "Tarvo/Device/DiveCsp/Kestrum3.h"

namespace {
constexpr DeviceConfig kKestrum3Config = {"Kestrum3", 32768, 35, 400, 32366, 120, 333};
} // namespace

SecondGenBig::SecondGenBig(std::shared_ptr<Vuduzudad::CspHost> host) : WholeMemoryDive(std::move(host)), DiveRecordMembers(static_cast<CspEndDevice&>(*this)) {}

SecondGenBig::SecondGenBig(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host)
    : WholeMemoryDive(identity, std::move(host)), DiveRecordMembers(static_cast<CspEndDevice&>(*this))
{
}

SecondGenBig::~SecondGenBig() = default;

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
    // Any other code keeps the name the device reported.
    default: break;
    }
    // This runs for every code, known or not, so a major of 17 and a major of 22 both end as 0.
    // Only the major part is changed before the version is stored back.
    hardware.major = 0;
    setHardwareVersion(hardware);
}
