/*
 * Factories and naming helpers of the public engine interface. Both create overloads build the
 * same SyncServiceImplementation from the three directories and hand the raw pointer to the
 * caller. The two ToStr helpers turn step values into names for the logs.
 */
#include "Tarvo/SyncService/SyncService.h"

#include "Tarvo/SyncService/SyncServiceImplementation.h"

namespace Tarvo {

SyncService* SyncService::create(const std::string& dataDirectory,
                                 const std::string& configDirectory,
                                 const std::string& tmpDirectory)
{
    return new SyncServiceImplementation(dataDirectory, configDirectory, tmpDirectory);
}

SyncService* SyncService::create(const std::filesystem::path& dataDirectory,
                                 const std::filesystem::path& configDirectory,
                                 const std::filesystem::path& tmpDirectory)
{
    return new SyncServiceImplementation(dataDirectory, configDirectory, tmpDirectory);
}

std::string SyncService::transferStepToStr(const TransferSteps& step)
{
    // Stays when no case matches, so a value cast into the enumeration from outside it, such as 7,
    // gives "TRANSFER_STEP_UNKNOWN".
    const char* name = "UNKNOWN";
    switch (step) {
    case TRANSFER_STEP_LOAD_DEVICE: name = "LOAD_DEVICE"; break;
    case TRANSFER_STEP_SYNC_SETTINGS: name = "SYNC_SETTINGS"; break;
    case TRANSFER_STEP_MOVES: name = "MOVES"; break;
    case TRANSFER_STEP_SGEE_UPDATE: name = "SGEE_UPDATE"; break;
    case TRANSFER_STEP_TIMELINE: name = "TIMELINE"; break;
    }
    return std::string("TRANSFER_STEP_") + name;
}

std::string SyncService::recoveryStepToStr(const RecoverySteps& step)
{
    // The same fallback; RECOVERY_STEP_INVALID has a case of its own, so it gives
    // "RECOVERY_STEP_INVALID", not UNKNOWN.
    const char* name = "UNKNOWN";
    switch (step) {
    case RECOVERY_STEP_INVALID: name = "INVALID"; break;
    case RECOVERY_STEP_RESET: name = "RESET"; break;
    case RECOVERY_STEP_FORCED_FIRMWARE: name = "FORCED_FIRMWARE"; break;
    case RECOVERY_STEP_FORCED_FIRMWARE_NO_RESTORE: name = "FORCED_FIRMWARE_NO_RESTORE"; break;
    case RECOVERY_STEP_CONTACT_CENTER: name = "CONTACT_CENTER"; break;
    }
    return std::string("RECOVERY_STEP_") + name;
}

} // namespace Tarvo
