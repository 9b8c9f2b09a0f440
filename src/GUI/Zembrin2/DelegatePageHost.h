#pragma once

// What the home, connect and sign-in pages ask of the application, answered
// by the application delegate, the update check, the settings and the
// localization. Main thread only.

#include <string>

#include "src/GUI/Zembrin2/ConnectToPathovaView.h"
#include "src/GUI/Zembrin2/InstructionsView.h"
#include "src/GUI/Zembrin2/PathovaAuthenticationView.h"

namespace Zembrin {

class Localization;
class UpdateCheck;
class ZembrinAppDelegate;

class DelegatePageHost : public InstructionsViewHost, public ConnectViewHost, public SignInViewHost {
public:
    DelegatePageHost(ZembrinAppDelegate& delegate, UpdateCheck& updateCheck, const Localization& localization);

    void startSync(bool force) override;
    bool startUpdate() override;
    int serverEnvironment() override;
    bool updateAvailable() override;
    void startSgeeSync() override;
    void showFirmwareUpdateConfirmation() override;
    void showPathovaAuthenticationView() override;
    std::string signInUrl() override;
    void showEmailAddressView() override;
    void startSyncWithEmailAddressAndUserKey(const std::string& email, const std::string& userKey) override;
    void openInBrowser(const std::string& address) override;

private:
    ZembrinAppDelegate& mDelegate;
    UpdateCheck& mUpdateCheck;
    const Localization& mLocalization;
};

} // namespace Zembrin
