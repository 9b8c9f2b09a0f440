#pragma once

// Hosts for page tests and screenshots that press nothing: no link, no
// button and no probe of the service answers, and no route is found.

#include "src/GUI/Zembrin2/ConnectToPathovaView.h"
#include "src/GUI/Zembrin2/InstructionsView.h"
#include "src/GUI/Zembrin2/Platform.h"

#include <functional>
#include <string>

namespace DesktopQtTest {

class QuietPageHost : public Zembrin::InstructionsViewHost, public Zembrin::ConnectViewHost {
public:
    void startSync(bool) override {}
    bool startUpdate() override { return false; }
    int serverEnvironment() override { return 0; }
    bool updateAvailable() override { return false; }
    void startSgeeSync() override {}
    void showFirmwareUpdateConfirmation() override {}
    void showPathovaAuthenticationView() override {}
    std::string signInUrl() override { return "http://127.0.0.1:9/auth"; }
};

class NoProbe : public Zembrin::HeadProbe {
public:
    void probe(const std::string&, std::function<void(int)>) override {}
};

class NoRoute : public Zembrin::Reachability {
public:
    bool hasRoute() override { return false; }
};

} // namespace DesktopQtTest
