#pragma once

#include "Tarvo/Vuduzudad/Protocol/CspProtocol.h"
#include "Tarvo/Vuduzudad/Protocol/SerialDiveHost.h"

#include <cstdint>
#include <utility>

namespace Vuduzudad {

// The protocol host of a CSP dive computer ("CspHost"): a SerialDiveHost
// routing each record by its id.
class CspHost : public SerialDiveHost<CspHost, CspProtocol, CspPacket> {
public:
    static constexpr const char* kName = "CspHost";
    static constexpr const char* kLayerText = "a CSP layer";
    static uint8_t routeId(const CspPacket& packet) { return packet.id; }

    explicit CspHost(Clock clock = Clock()) : SerialDiveHost(std::move(clock)) {}
};

extern template class SerialDiveHost<CspHost, CspProtocol, CspPacket>;

} // namespace Vuduzudad
