#pragma once

#include "Tarvo/Vuduzudad/Protocol/RuzProtocol.h"
#include "Tarvo/Vuduzudad/Protocol/SerialDiveHost.h"

#include <cstdint>
#include <utility>

namespace Vuduzudad {

// The protocol host of an RUZ dive computer ("RuzHost"): a SerialDiveHost
// routing each record by its command. After a poll that routed at least one
// record it routes a copy of the last with count 0 and its command in data
// byte 0.
class RuzHost : public SerialDiveHost<RuzHost, RuzProtocol, RuzPacket> {
public:
    static constexpr const char* kName = "RuzHost";
    static constexpr const char* kLayerText = "an RUZ layer";
    static uint8_t routeId(const RuzPacket& packet) { return packet.command; }

    explicit RuzHost(Clock clock = Clock()) : SerialDiveHost(std::move(clock)) {}

protected:
    void endOfBurst(RuzPacket& last) override;
};

extern template class SerialDiveHost<RuzHost, RuzProtocol, RuzPacket>;

} // namespace Vuduzudad
