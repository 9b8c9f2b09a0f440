/*
 * Registers factories for the CSP and RUZProt message layers, each lambda building a new layer
 * instance whenever the factory is asked for one.
 */
#include "Tarvo/Vuduzudad/Protocol/CspRuzLayerRegistration.h"

#include "Tarvo/Vuduzudad/Protocol/CspProtocol.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolFactory.h"
#include "Tarvo/Vuduzudad/Protocol/RuzProtocol.h"

namespace Vuduzudad {

void registerCspRuzLayers(ProtocolFactory& factory)
{
    // The create call works as the existence probe: only when it yields nothing is the key
    // registered, and otherwise it builds one throwaway instance.
    if (!factory.createProtocol("CSP"))
        factory.registerProtocol("CSP", ProtocolType::CSP, [] { return std::make_shared<CspProtocol>(); });
    if (!factory.createProtocol("RUZProt"))
        factory.registerProtocol("RUZProt", ProtocolType::RUZProt, [] { return std::make_shared<RuzProtocol>(); });
}

} // namespace Vuduzudad
