#pragma once

namespace Vuduzudad {

class ProtocolFactory;

// Registers the frame layers and the DIZ message layer under their keys and
// types: "FixedFrame" (64), "SerialFrame" (1024), "UsbFrame" (64), "DIZ",
// "BleFrame" (20), "CRC32Protocol". A key already registered is left as it
// is, so start-up may call this more than once.
void registerDizLayers(ProtocolFactory& factory);

} // namespace Vuduzudad
