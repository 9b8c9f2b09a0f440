#pragma once

#include "Tarvo/Device/EndDevice.h"

#include <string>

// The DIZ wrist computers and GPS pods (Corvane, Veko, Brekko, Mirel). The
// sync engine tests a device for this family with a dynamic type test before
// it uses the family's operations. Only the family type exists so far; the
// classes themselves, with their create functions, come with the wrist-device
// support, so no device of this family is created yet.
class DravikDevice : public EndDevice {
public:
    using EndDevice::EndDevice;
    ~DravikDevice() override = default;

    // Whether the device takes UTF-8 texts in its exercise configuration
    // (else ISO-8859-1). False for an empty model or version and for
    // "Corvane", "Wistel", "Pelk", "Tessal" and "Veko"; "Parrin", "Vaduna"
    // and "Mirel" from software version 1.4.0 on (a version text that does
    // not read as one counts as older); every other model true.
    static bool supportsUtf8Encoding(const std::string& model, const std::string& softwareVersion);
};
