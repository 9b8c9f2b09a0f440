#pragma once

#include "Tarvo/Device/Dravik/DravikDevice.h"

// The Mirel wrist computer. Declared here for the sync engine, which tests for
// it when a device becomes current; the class's operations come with the
// wrist-device support.
class MirelDevice : public DravikDevice {
public:
    using DravikDevice::DravikDevice;
    ~MirelDevice() override = default;

    // Marks on the device the logs that the log library holds as uploaded but
    // not yet marked there. Reports nothing: a log that fails stays for the
    // next connection.
    virtual void writePendingMoveStatus() = 0;
};
