#pragma once

#include "Tarvo/REST/Pathova.h"
#include "Tarvo/SyncService/SyncService.h"
#include "src/BLL/IGui.h"
#include "src/BLL/ISyncClient.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Zembrin {

// The application's core object: owns the sync engine, answers its callbacks
// and forwards every engine event to the user interface. It holds no device,
// web or storage logic; each user-interface request is one engine call.
class MainApp : public ISyncClient {
public:
    // The user interface's step numbers are the engine's plus one; the
    // engine's TIMELINE step has none.
    static constexpr int kGuiStepOffset = 1;
    static constexpr uint8_t kMaxBatteryLevel = 100;

    MainApp(IGui* gui, const std::string& dataDirectory, const std::string& configDirectory,
            const std::string& tmpDirectory, Pathova::ServiceType type);
    MainApp(IGui* gui, const std::wstring& dataDirectory, const std::wstring& configDirectory,
            const std::wstring& tmpDirectory, Pathova::ServiceType type);
    // Runs an engine made by the caller (a configured or stand-in engine).
    MainApp(IGui* gui, std::unique_ptr<Tarvo::SyncService> engine, Pathova::ServiceType type);
    // Stops the engine, and with it every engine thread, before anything else
    // goes: those threads call back into this object.
    ~MainApp() override;

    MainApp(const MainApp&) = delete;
    MainApp& operator=(const MainApp&) = delete;

    // ---- ISyncClient ----
    std::string getAppName() override;
    std::string getAppVersion() override;
    bool getUser(std::string& email, std::string& userkey, const std::string& serial) override;
    void startFirmwareUpdateNow(const std::string& name, const std::string& serial) override;
    void deviceConnectingSoon(const std::string& name) override;
    void deviceConnected(const std::string& name, const std::string& serial,
                         const std::string& version,
                         const std::vector<std::string>& notes) override;
    void deviceDisconnected(const std::string& serial) override;
    void firmwareUpdateProgress(int percent) override;
    void firmwareUpdateFinished(int result) override;
    void transferStepProgress(int percent) override;
    void transferStepCompleted(int step, int result, int value) override;
    void deviceSyncFinished(int result) override;
    void deviceSyncEnded(const DeviceSyncOutcome& outcome) override;
    void pendingMoveSendingProgress() override;
    void pendingMoveSendingFinished(int result, int count) override;
    void notifySettingsChangedInServer() override;
    void deviceRecoveryStep(const std::string& serial, int step) override;

    // ---- requests of the user interface ----
    void setUser(const std::string& email, const std::string& userkey);
    // False when the engine turns the start down (its worker still busy):
    // no step and no finish will be reported for it.
    bool syncDevice();
    // False when the engine turns the start down (its worker still busy):
    // no finish will be reported for it.
    bool updateFirmware(bool forced);
    bool recoveryCheck();
    void checkSettingsChangedInServer(const std::string& serial, const std::string& email,
                                      const std::string& userkey);
    void setSyncDeviceTime(bool on);
    uint8_t getDeviceCharging();
    int getPendingMoveCount();
    Tarvo::SyncResultCode downloadSgee();
    Tarvo::SyncResultCode updateSgee();
    bool sendLogs();
    void writeToLog(const char* text);
    void setVersionNumber(std::string version);
    bool firmwareUpdateRequiresPV();
    void checkServerStatus();

private:
    void start(Pathova::ServiceType type);

    std::unique_ptr<Tarvo::SyncService> m_engine;
    // The stored user, version and moves count are written on the main thread
    // and on the engine's threads (userRequested answers on the worker).
    mutable std::mutex m_lock;
    std::string m_email;
    std::string m_userkey;
    std::string m_version;
    int32_t m_movesSent = 0;
    // Writes refused for want of room when the running sync started: the
    // count moving tells that its load could not store what it read.
    std::atomic<std::uint64_t> m_refusedForRoomAtStart{0};
    IGui* m_gui;
};

} // namespace Zembrin
