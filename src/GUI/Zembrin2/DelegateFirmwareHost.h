#pragma once

// What the firmware update, result and recovery pages ask of the
// application, answered by the application delegate and the update check.
// Main thread only.

#include "src/GUI/Zembrin2/FirmwarePages.h"

namespace Zembrin {

class UpdateCheck;
class ZembrinAppDelegate;

class DelegateFirmwareHost : public FirmwarePagesHost {
public:
    DelegateFirmwareHost(ZembrinAppDelegate& delegate, UpdateCheck& updateCheck);

    void startFirmwareUpdate(bool force) override;
    void showEmailAddressView() override;
    bool getFirmwareUpdatedSuccesfully() override;
    void deviceRecovery() override;
    bool applicationUpdateAvailable() override;
    void startApplicationUpdate() override;

private:
    ZembrinAppDelegate& mDelegate;
    UpdateCheck& mUpdateCheck;
};

} // namespace Zembrin
