#pragma once

#include "Tarvo/Device/EndDevice.h"

// The DIZ wrist computers and GPS pods (Corvane, Veko, Brekko, Mirel). The
// sync engine tests a device for this family with a dynamic type test before
// it uses the family's operations. Only the family type exists so far; the
// classes themselves, with their create functions, come with the wrist-device
// support, so no device of this family is created yet.
class DravikDevice : public EndDevice {
public:
    using EndDevice::EndDevice;
    ~DravikDevice() override = default;
};
