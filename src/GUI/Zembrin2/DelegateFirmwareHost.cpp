/*
 * Answers the firmware pages' requests by forwarding each one unchanged. The four device calls go
 * to the application delegate, and the two about the application's own update go to the update
 * check. Both are held by reference and must outlive this object.
 */
#include "src/GUI/Zembrin2/DelegateFirmwareHost.h"

#include "src/GUI/Zembrin2/UpdateCheck.h"
#include "src/GUI/Zembrin2/ZembrinAppDelegate.h"

namespace Zembrin {

DelegateFirmwareHost::DelegateFirmwareHost(ZembrinAppDelegate& delegate, UpdateCheck& updateCheck)
    : mDelegate(delegate), mUpdateCheck(updateCheck)
{
}

void DelegateFirmwareHost::startFirmwareUpdate(bool force) { mDelegate.startFirmwareUpdate(force); }
void DelegateFirmwareHost::showEmailAddressView() { mDelegate.showEmailAddressView(); }
bool DelegateFirmwareHost::getFirmwareUpdatedSuccesfully() { return mDelegate.getFirmwareUpdatedSuccesfully(); }
void DelegateFirmwareHost::deviceRecovery() { mDelegate.deviceRecovery(); }
bool DelegateFirmwareHost::applicationUpdateAvailable() { return mUpdateCheck.updateAvailable(); }
void DelegateFirmwareHost::startApplicationUpdate() { mUpdateCheck.startUpdate(); }

} // namespace Zembrin
