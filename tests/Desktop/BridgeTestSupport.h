/*
 * A scriptable sync engine and a recording bridge delegate for desktop tests. The test makes one
 * Shared block and hands it to RecordingEngine. The application object then drives the engine
 * through the Tarvo::SyncService calls. The start calls, the SGEE calls and sendLogs write their
 * names into Shared's log and answer with the values the test put there. The other blocking calls
 * return a fixed 2 or do nothing. RecordingDelegate writes every bridge message into its own log
 * as a name plus its arguments, with lists flattened by joined.
 */
#pragma once

// An engine that records each request of the application object, and a
// delegate that records each bridge message with the thread it ran on.

#include "Tarvo/SyncService/SyncService.h"
#include "src/GUI/Zembrin2/BLLWrapper.h"
#include "support/SyncTestPeers.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace DesktopTest {

class RecordingEngine : public Tarvo::SyncService {
public:
    // State the test and the engine share, so the test can script answers and read the log even
    // after the application object has destroyed the engine.
    struct Shared {
        SyncTest::CallLog log;
        uint8_t battery = 0;
        int pendingMoves = 0;
        bool sendLogsResult = true;
        Tarvo::SyncResultCode sgeeResult = 0;
        // What startUpdateFirmware answers: false as while the worker still
        // runs the sync before.
        bool updateFirmwareStarts = true;
        // What startSyncDevice answers.
        bool syncDeviceStarts = true;
        // Set by init, so a test can call back into the client the application object registered.
        ISyncClient* client = nullptr;
    };
    explicit RecordingEngine(std::shared_ptr<Shared> shared) : m(std::move(shared)) {}
    // Because the log lives in Shared, this entry can still be read once the engine is gone, which
    // shows when the application object let it go.
    ~RecordingEngine() override { m->log.record("destroyed"); }

    bool init(ISyncClient* client, const std::string&, Pathova::ServiceType) override
    {
        m->client = client;
        return true;
    }
    std::string generateUserkey(const std::string&) override { return ""; }
    bool isDeviceConnected() const override { return false; }
    bool firmwareUpdateAvailable() override { return false; }
    void setSyncDeviceTime(bool on) override { m->log.record("setSyncDeviceTime", on ? "1" : "0"); }
    bool startSyncPendingMoves() override { return true; }
    bool startSyncDevice() override
    {
        m->log.record("startSyncDevice");
        return m->syncDeviceStarts;
    }
    bool startUpdateFirmware(bool forced) override
    {
        m->log.record("startUpdateFirmware", forced ? "1" : "0");
        return m->updateFirmwareStarts;
    }
    void startCheckSettingsChangedInServer(const std::string& serial, const std::string& email,
                                           const std::string& key) override
    {
        m->log.record("startCheckSettingsChangedInServer", serial + "|" + email + "|" + key);
    }
    bool startDeviceRecoveryCheck() override
    {
        m->log.record("startDeviceRecoveryCheck");
        return true;
    }
    // Answers with whatever the test last stored in pendingMoves, read on every call and not
    // cached.
    int getNumberOfPendingMoves() override { return m->pendingMoves; }
    void disconnectCurrentDevice() override {}
    // The blocking operations that no test scripts all return the same fixed code, 2.
    Tarvo::SyncResultCode syncDevice() override { return 2; }
    Tarvo::SyncResultCode syncDeviceTime(bool) override { return 2; }
    Tarvo::SyncResultCode updateFirmware(bool) override { return 2; }
    Tarvo::SyncResultCode syncPendingMoves() override { return 2; }
    Tarvo::SyncResultCode updateSgeeToDevice() override
    {
        m->log.record("updateSgeeToDevice");
        return m->sgeeResult;
    }
    Tarvo::SyncResultCode downloadSgee() override
    {
        m->log.record("downloadSgee");
        return m->sgeeResult;
    }
    Tarvo::SyncResultCode takeDeviceDump(const std::string&, bool) override { return 2; }
    uint8_t getBatteryLevel() override { return m->battery; }
    void checkSettingsChangedInServer(const std::string&, const std::string&, const std::string&) override {}
    Tarvo::SyncResultCode deviceRecoveryCheck() override { return 2; }
    Tarvo::SyncResultCode resetCurrentDevice() override { return 2; }
    bool sendLogs(const ExtraFiles*) override
    {
        m->log.record("sendLogs");
        return m->sendLogsResult;
    }

private:
    // Shared ownership keeps the block alive for the test after the engine is destroyed.
    std::shared_ptr<Shared> m;
};

// Joins parts with "|" between them: {"a","b","c"} gives "a|b|c" and an empty list gives "". The
// separator test looks at the text built so far, so an empty first part also drops the next
// separator: {"", "b"} gives "b".
inline std::string joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : "|") + p;
    return out;
}

// Formats each number in decimal and joins the texts, so {3, 10} gives "3|10".
inline std::string joined(const std::vector<int>& parts)
{
    std::vector<std::string> texts;
    for (int p : parts)
        texts.push_back(std::to_string(p));
    return joined(texts);
}

class RecordingDelegate : public Zembrin::BridgeDelegate {
public:
    SyncTest::CallLog log;
    // Optional hook that runs inside userRequested after the call is logged, so a test can answer
    // the request during the same bridge message.
    std::function<void(const std::string&)> onUserRequested;

    void deviceConnected(const std::vector<std::string>& a) override
    {
        // The count comes first, so an empty list ("0:") can be told from a list with one empty
        // name ("1:"); {"x","y"} gives "2:x|y".
        log.record("deviceConnected", std::to_string(a.size()) + ":" + joined(a));
    }
    void deviceDisconnected() override { log.record("deviceDisconnected"); }
    void deviceConnectingSoon(const std::string& name) override { log.record("deviceConnectingSoon", name); }
    void firmwareUpdateNeeded(const std::vector<std::string>& a) override
    {
        log.record("firmwareUpdateNeeded", joined(a));
    }
    void firmwareUpdateProgress(int p) override { log.record("firmwareUpdateProgress", std::to_string(p)); }
    void firmwareUpdateFinished(int c) override { log.record("firmwareUpdateFinished", std::to_string(c)); }
    void transferStepCompleted(const std::vector<int>& a) override { log.record("transferStepCompleted", joined(a)); }
    void transferStepProgress(int p) override { log.record("transferStepProgress", std::to_string(p)); }
    void transferFinished(int r) override { log.record("transferFinished", std::to_string(r)); }
    void userRequested(const std::string& serial) override
    {
        log.record("userRequested", serial);
        // The log entry is written before the hook runs, so anything the hook causes is logged
        // after it.
        if (onUserRequested)
            onUserRequested(serial);
    }
    void settingsChangedInServer() override { log.record("settingsChangedInServer"); }
    void serverIsDown() override { log.record("serverIsDown"); }
    void deviceRecoveryStep(int step) override { log.record("deviceRecoveryStep", std::to_string(step)); }
};

} // namespace DesktopTest
