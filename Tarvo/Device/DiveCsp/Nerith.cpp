/*
 * Builds the Nerith on WholeMemoryDive rather than MarloUpgradeDevice, with the same record and
 * plan helpers. It has its own configuration and a 26-slot alarm table whose values match the
 * Marlo family table.
 */
#include "Tarvo/Device/DiveCsp/Nerith.h"

namespace {
// packetSize is not what the memory read uses: the identification's 120.
constexpr DeviceConfig kNerithConfig = {"Nerith", 32768, 35, 400, 32366, 240, 333};
// Position = device alarm slot, value = the system's alarm kind.
const std::vector<int32_t> kNerithAlarms = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 13,
                                            14, 27, 28, 29, 30, 31, 32, 33, 34, 23, 24, 25, 26};
} // namespace

std::unique_ptr<EndDevice> Nerith::create(std::shared_ptr<Vuduzudad::CspHost> host)
{
    return std::make_unique<Nerith>(std::move(host));
}

// Both constructors replace the inherited alarm table with kNerithAlarms once all bases are built.
Nerith::Nerith(std::shared_ptr<Vuduzudad::CspHost> host)
    : WholeMemoryDive(std::move(host)), DiveRecordMembers(static_cast<CspEndDevice&>(*this)), DivePlanMembers(static_cast<DiveAbs&>(*this))
{
    alarmIds() = kNerithAlarms;
}

Nerith::Nerith(const DizExtendedDeviceInfo& identity, std::shared_ptr<Vuduzudad::CspHost> host)
    : WholeMemoryDive(identity, std::move(host)), DiveRecordMembers(static_cast<CspEndDevice&>(*this)), DivePlanMembers(static_cast<DiveAbs&>(*this))
{
    alarmIds() = kNerithAlarms;
}

Nerith::~Nerith() = default;

// Returns a file-scope constant, so the reference stays valid for the program's whole run.
const DeviceConfig& Nerith::GetDeviceConfig() const { return kNerithConfig; }
