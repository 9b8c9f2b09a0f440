/*
 * Constructs the three first-generation Marlo models. Each create() builds a heap instance from
 * the host handle, and GetDeviceConfig() returns one of the file-scope constants below. Both
 * constructors pass the host to WholeMemoryDive and give DiveRecordMembers this object as a
 * CspEndDevice.
 */
#include "Tarvo/Device/DiveCsp/FirstGenMarlo.h"

namespace {
// The three models hold identical values, but each has its own object, so each GetDeviceConfig
// returns a distinct reference.
constexpr DeviceConfig kRimoConfig = {"Rimo", 32768, 35, 400, 32366, 120, 333};
constexpr DeviceConfig kSelvaConfig = {"Selva", 32768, 35, 400, 32366, 120, 333};
constexpr DeviceConfig kNuvexConfig = {"Nuvex", 32768, 35, 400, 32366, 120, 333};
} // namespace

// Bases are built in declaration order, so WholeMemoryDive is complete before DiveRecordMembers
// receives the reference.
FirstGenMarlo::FirstGenMarlo(std::shared_ptr<Vuduzudad::CspHost> host) : WholeMemoryDive(std::move(host)), DiveRecordMembers(static_cast<CspEndDevice&>(*this)) {}

FirstGenMarlo::FirstGenMarlo(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host)
    : WholeMemoryDive(identity, std::move(host)), DiveRecordMembers(static_cast<CspEndDevice&>(*this))
{
}

FirstGenMarlo::~FirstGenMarlo() = default;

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
