#pragma once

#include <cstdint>
#include <string>

namespace Zembrin {

// What the interface knows of the connected device; a new record replaces
// the old one at each connection.
struct Synchronization {
    std::string deviceName;
    std::string deviceId;        // the serial number
    std::string userName;
    std::string userEmail;       // empty without a user
    std::string userKey;
    std::string firmwareVersion; // the newer firmware offered; empty for none
    bool firmwareUpdateAvailable = false;
    int32_t storedMoveCount = 0;
    bool syncFailed = false;
    // The last firmware update put the firmware in but not the user's
    // settings: they go back at the device's next connection.
    bool firmwareSettingsRestorePending = false;
    bool scoreboardOpened = false;
};

} // namespace Zembrin
