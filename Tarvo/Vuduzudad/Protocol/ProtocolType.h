#pragma once

namespace Vuduzudad {

// The kind of a protocol layer. The devices mapping document names a stack by
// the registry keys of these kinds ("FixedFrame", "DIZ", ...); the factory
// holds the key of each kind next to its create function.
enum class ProtocolType : int {
    FixedFrame = 1,
    SerialFrame = 2,
    UsbFrame = 3,
    DIZ = 4,
    CSP = 5,
    RUZProt = 6,
    BleFrame = 7,
    CRC32Protocol = 8,
};

} // namespace Vuduzudad
