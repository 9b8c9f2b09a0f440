#pragma once

#include "Tarvo/REST/Pathova.h"
#include "Tarvo/SyncService/ISyncClient.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace Tarvo {

// Result of the engine's operations. The device sync also reports 1 and 5 in
// its step results; the satellite step passes on what the file update gave.
using SyncResultCode = int32_t;
constexpr SyncResultCode SYNC_RESULT_OK = 0;
constexpr SyncResultCode SYNC_RESULT_NOT_AUTHORIZED = 1;
constexpr SyncResultCode SYNC_RESULT_FAILED = 2;
constexpr SyncResultCode SYNC_RESULT_NO_DEVICE = 4;
constexpr SyncResultCode SYNC_RESULT_SERVICE_UNAVAILABLE = 5;

enum TransferSteps : int32_t {
    TRANSFER_STEP_LOAD_DEVICE = 0,
    TRANSFER_STEP_SYNC_SETTINGS = 1,
    TRANSFER_STEP_MOVES = 2,
    TRANSFER_STEP_SGEE_UPDATE = 3,
    TRANSFER_STEP_TIMELINE = 4,
};

enum RecoverySteps : int32_t {
    RECOVERY_STEP_INVALID = 0,
    RECOVERY_STEP_RESET = 1,
    RECOVERY_STEP_FORCED_FIRMWARE = 2,
    RECOVERY_STEP_FORCED_FIRMWARE_NO_RESTORE = 3,
    RECOVERY_STEP_CONTACT_CENTER = 4,
};

// The one object through which a client drives everything the library does
// with devices and the web service. Long operations run on the engine's own
// threads (the start operations); the client hears back through ISyncClient.
class SyncService {
public:
    using ExtraFiles = std::map<std::string, std::vector<uint8_t>>;

    // A new engine owned by the caller. Touches nothing until init.
    static SyncService* create(const std::string& dataDirectory, const std::string& configDirectory,
                               const std::string& tmpDirectory);
    static SyncService* create(const std::filesystem::path& dataDirectory,
                               const std::filesystem::path& configDirectory,
                               const std::filesystem::path& tmpDirectory);

    virtual ~SyncService() = default;

    // True when the engine runs; false when the library's start-up failed.
    virtual bool init(ISyncClient* client, const std::string& appKey,
                      Pathova::ServiceType type) = 0;
    virtual std::string generateUserkey(const std::string& text) = 0;
    virtual bool isDeviceConnected() const = 0;
    virtual bool firmwareUpdateAvailable() = 0;
    virtual void setSyncDeviceTime(bool on) = 0;
    virtual bool startSyncPendingMoves() = 0;
    virtual bool startSyncDevice() = 0;
    virtual bool startUpdateFirmware(bool forced) = 0;
    virtual void startCheckSettingsChangedInServer(const std::string& serial,
                                                   const std::string& email,
                                                   const std::string& userkey) = 0;
    virtual bool startDeviceRecoveryCheck() = 0;
    virtual int getNumberOfPendingMoves() = 0;
    virtual void disconnectCurrentDevice() = 0;
    virtual SyncResultCode syncDevice() = 0;
    virtual SyncResultCode syncDeviceTime(bool force) = 0;
    virtual SyncResultCode updateFirmware(bool forced) = 0;
    virtual SyncResultCode syncPendingMoves() = 0;
    virtual SyncResultCode updateSgeeToDevice() = 0;
    virtual SyncResultCode downloadSgee() = 0;
    virtual SyncResultCode takeDeviceDump(const std::string& text, bool flag) = 0;
    virtual uint8_t getBatteryLevel() = 0;
    virtual void checkSettingsChangedInServer(const std::string& serial, const std::string& email,
                                              const std::string& userkey) = 0;
    virtual SyncResultCode deviceRecoveryCheck() = 0;
    virtual SyncResultCode resetCurrentDevice() = 0;
    virtual bool sendLogs(const ExtraFiles* extraFiles) = 0;

    // "TRANSFER_STEP_" / "RECOVERY_STEP_" followed by the step's name, "UNKNOWN" for
    // a value outside the enumeration.
    static std::string transferStepToStr(const TransferSteps& step);
    static std::string recoveryStepToStr(const RecoverySteps& step);
};

} // namespace Tarvo
