/*
 * Answers the home, connect and sign-in pages by forwarding to the application delegate and the
 * update check. Those two and the localization are held by reference, so all three must outlive
 * this object. Most calls pass straight through. The sign-in address is built here from the server
 * setting and the current language, and opening a browser depends on the platform having a URL
 * opener.
 */
#include "src/GUI/Zembrin2/DelegatePageHost.h"

#include "src/GUI/Zembrin2/Localization.h"
#include "src/GUI/Zembrin2/UpdateCheck.h"
#include "src/GUI/Zembrin2/Utils.h"
#include "src/GUI/Zembrin2/ZembrinAppDelegate.h"

namespace Zembrin {

DelegatePageHost::DelegatePageHost(ZembrinAppDelegate& delegate, UpdateCheck& updateCheck,
                                   const Localization& localization)
    : mDelegate(delegate), mUpdateCheck(updateCheck), mLocalization(localization)
{
}

void DelegatePageHost::startSync(bool force) { mDelegate.startSync(force); }
bool DelegatePageHost::startUpdate() { return mUpdateCheck.startUpdate(); }
int DelegatePageHost::serverEnvironment() { return mDelegate.settings().server(); }
bool DelegatePageHost::updateAvailable() { return mUpdateCheck.updateAvailable(); }
void DelegatePageHost::startSgeeSync() { mDelegate.startSgeeSync(); }
void DelegatePageHost::showFirmwareUpdateConfirmation() { mDelegate.showFirmwareUpdateConfirmation(); }
void DelegatePageHost::showPathovaAuthenticationView() { mDelegate.showPathovaAuthenticationView(); }
void DelegatePageHost::showEmailAddressView() { mDelegate.showEmailAddressView(); }

std::string DelegatePageHost::signInUrl()
{
    // serverEnvironment() reads the delegate's settings on every call, so a server changed in the
    // settings shows in the next address built.
    return Zembrin::signInUrl(serverEnvironment(), mLocalization.currentLanguagePathovaName());
}

void DelegatePageHost::startSyncWithEmailAddressAndUserKey(const std::string& email, const std::string& userKey)
{
    mDelegate.startSyncWithEmailAddressAndUserKey(email, userKey);
}

void DelegatePageHost::openInBrowser(const std::string& address)
{
    // Without a URL opener the address is dropped and the page is given no sign of it.
    if (UrlOpener* urls = mDelegate.platform().urls)
        urls->open(address);
}

} // namespace Zembrin
