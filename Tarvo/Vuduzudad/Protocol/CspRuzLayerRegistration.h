#pragma once

namespace Vuduzudad {

class ProtocolFactory;

// Registers the dive computers' message layers under their keys and types:
// "CSP" (5) and "RUZProt" (6). A key already registered is left as it is, so
// start-up may call this more than once.
void registerCspRuzLayers(ProtocolFactory& factory);

} // namespace Vuduzudad
