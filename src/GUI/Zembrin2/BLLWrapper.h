#pragma once

// The one way between the desktop interface and the application object.
// Towards the core, BLLWrapper passes each request on unchanged; back from
// the core, Gui turns each engine event into a message to the delegate,
// posted to the main thread. Neither keeps state or takes decisions.

#include "src/BLL/IGui.h"
#include "src/BLL/MainApp.h"
#include "src/GUI/Zembrin2/BackgroundJobs.h"
#include "src/GUI/Zembrin2/Platform.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Zembrin {

// What the engine's events become on the interface's side. Every message
// but userRequested arrives on the main thread; userRequested arrives on the
// engine's worker thread, which waits for it to return.
class BridgeDelegate {
public:
    virtual ~BridgeDelegate() = default;
    virtual void deviceConnected(const std::vector<std::string>& nameSerialVersion) = 0;
    virtual void deviceDisconnected() = 0;
    virtual void deviceConnectingSoon(const std::string& name) = 0;
    virtual void firmwareUpdateNeeded(const std::vector<std::string>& nameSerial) = 0;
    virtual void firmwareUpdateProgress(int percent) = 0;
    virtual void firmwareUpdateFinished(int code) = 0;
    virtual void transferStepCompleted(const std::vector<int>& stepResultValue) = 0;
    virtual void transferStepProgress(int percent) = 0;
    // The load could not store logs it read, for want of room; its step
    // report follows.
    virtual void transferLoadNotStored() {}
    // The device sync that syncDevice started has ended.
    virtual void transferFinished(int result) = 0;
    // The same end with what the sync did; by default only its result.
    virtual void transferEnded(const DeviceSyncOutcome& outcome) { transferFinished(outcome.result); }
    virtual void userRequested(const std::string& serial) = 0;
    virtual void settingsChangedInServer() = 0;
    virtual void serverIsDown() = 0;
    virtual void deviceRecoveryStep(int step) = 0;
};

// The application object's interface end. Posted messages that reach the
// main thread after close() are dropped, so nothing an engine thread sent
// during shutdown reaches a delegate that is going away.
class Gui : public IGui {
public:
    Gui(BridgeDelegate* delegate, MainThreadDispatcher* dispatcher);

    // Main thread.
    void close();

    void deviceConnected(const std::string& name, const std::string& serial, const std::string& version,
                         const std::vector<std::string>& notes) override;
    void deviceDisconnected() override;
    void deviceConnectingSoon(const std::string& name) override;
    void firmwareUpdateNeeded(const std::string& name, const std::string& serial) override;
    void firmwareUpdateProgress(int percent) override;
    void firmwareUpdateFinished(int result) override;
    void transferStepCompleted(int step, int result, int value) override;
    void transferStepProgress(int percent) override;
    void transferLoadNotStored() override;
    void pendingMoveSendingProgress() override {}
    void pendingMoveSendingFinished(int, int) override {}
    void userRequested(const std::string& serial) override;
    void settingsChangedInServer() override;
    void serverIsDown() override;
    void deviceRecoveryStep(const std::string& serial, int step) override;
    void transferStarted() override;
    void transferFinished(int result) override;
    void transferEnded(const DeviceSyncOutcome& outcome) override;

private:
    void post(std::function<void(BridgeDelegate&)> message);

    struct Shared {
        BridgeDelegate* delegate;
        std::atomic<bool> open{true};
    };
    std::shared_ptr<Shared> m;
    MainThreadDispatcher* mDispatcher;
};

class BLLWrapper {
public:
    // Makes the application object for the bridge's interface end.
    using AppFactory = std::function<std::unique_ptr<MainApp>(IGui*)>;

    // The program's form: the engine over the three folders.
    BLLWrapper(BridgeDelegate* delegate, MainThreadDispatcher* dispatcher, const std::string& dataDirectory,
               const std::string& configDirectory, const std::string& tmpDirectory, Pathova::ServiceType type);
    // Any application object (tests hand in the real engine they set up).
    BLLWrapper(BridgeDelegate* delegate, MainThreadDispatcher* dispatcher, const AppFactory& makeApp);
    ~BLLWrapper();
    BLLWrapper(const BLLWrapper&) = delete;
    BLLWrapper& operator=(const BLLWrapper&) = delete;

    // Main thread. Fetches the satellite prediction file in the background;
    // its outcome is not looked at (the engine fetches it again when a
    // device takes one).
    void startSgeeDownload();

    // Main thread, once: ends the bridge's own jobs, drops later messages and
    // deletes the application object, which joins the engine's threads.
    void terminate();

    // ---- requests; main thread unless said otherwise ----
    // False when the sync did not start (the engine's worker is busy);
    // nothing of it is reported then.
    bool syncDevice(const std::string& email, const std::string& userKey);
    // False when the update did not start; nothing reports a finish then.
    bool updateFirmware(bool force);
    std::string getUsername(const std::string& email, const std::string& userKey);
    int getDeviceCharging();
    int getPendingMoveCount();
    void setSyncDeviceTime(bool on);
    // Any thread (the engine's worker inside userRequested). A missing part
    // hands two empty strings on: no user.
    void setUser(const std::optional<std::string>& email, const std::optional<std::string>& userKey);
    void checkSettingsChangedInServer(const std::string& serial, const std::string& email,
                                      const std::string& userKey);
    bool recoveryCheck();
    // Blocks for the upload; run it off the main thread.
    bool sendLogs();
    // True when the download failed.
    bool downloadSgee();
    // Any thread. 0 success, 2 failure, 4 no device.
    int updateSgee();

private:
    std::unique_ptr<Gui> mGui;
    // Not a unique_ptr: reset() would clear the pointer before the engine's
    // threads, which still call setUser while it shuts down, are joined.
    MainApp* mApp = nullptr;
    BackgroundJobs mJobs;
};

} // namespace Zembrin
