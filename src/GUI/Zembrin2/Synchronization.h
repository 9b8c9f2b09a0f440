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
    // The web service refused the user key stored for the device: the
    // connect page tells why it asks for a sign-in again.
    bool keyRefused = false;
};

// How a device sync ended, as the transfer page tells it.
struct TransferEnd {
    // A plain end: only whether the logs stay on this computer.
    TransferEnd(bool stayLocal = false) : logsStayLocal(stayLocal) {}
    // It ended at its settings step, and the device's logs stay on this
    // computer, none of them uploaded.
    bool logsStayLocal = false;
    // The device class writes no settings back: the settings step ended
    // there by design, not by a fault.
    bool settingsNotWritable = false;
    // The device class reads nothing: the load step ended the sync by
    // design, not by a fault.
    bool loadNotImplemented = false;
    // Logs the load stored that the library did not hold before.
    int logsStored = 0;
};

} // namespace Zembrin
