#pragma once

// Test peers of the sync engine and the application object: recording
// clients (thread-safe call logs with the calling thread), a scripted web
// service facade and a scripted device. Header-only.

#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"
#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/REST/WebService.h"
#include "Tarvo/SyncService/ISyncClient.h"
#include "src/BLL/IGui.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SyncTest {

// One call: its name, its arguments joined by "|", and the thread it ran on.
struct Call {
    std::string name;
    std::string args;
    // Kept so a test can check which thread a callback ran on.
    std::thread::id thread;
};

class CallLog {
public:
    void record(const std::string& name, const std::string& args = std::string())
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_calls.push_back({name, args, std::this_thread::get_id()});
        }
        // Notified after the lock is released, so a woken waiter can take the lock at once; each
        // wake re-counts the calls.
        m_changed.notify_all();
    }

    // Returns a copy taken under the lock, so callers iterate over it without holding the lock
    // while other threads record.
    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }

    // "name(args)" of every call, in order.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const Call& call : calls())
            out.push_back(call.name + "(" + call.args + ")");
        return out;
    }

    // Counts only the calls recorded since the last clear.
    std::size_t count(const std::string& name) const
    {
        std::size_t n = 0;
        for (const Call& call : calls())
            n += call.name == name;
        return n;
    }

    // Waits until `name` has been called `times` times; false after `limit`.
    bool waitFor(const std::string& name, std::size_t times = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const
    {
        // The predicate runs under the lock before any wait, so a count already reached returns
        // true at once. The count covers all calls since the last clear, so times = 2 means two
        // calls in all, not two more.
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, limit, [&]() {
            std::size_t n = 0;
            for (const Call& call : m_calls)
                n += call.name == name;
            return n >= times;
        });
    }

    // Wakes no waiter; a waitFor already waiting counts only the calls recorded after the clear.
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.clear();
    }

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

// Comma-separated: {"a","b"} gives "a,b" and an empty list an empty string; used for the notes of
// deviceConnected.
inline std::string join(const std::vector<std::string>& parts)
{
    std::string out;
    for (const std::string& part : parts)
        out += (out.empty() ? "" : ",") + part;
    return out;
}

class RecordingSyncClient : public ISyncClient {
public:
    CallLog log;
    // Answer of getUser.
    std::string email;
    std::string userkey;
    // Runs inside transferStepCompleted, on the engine's thread.
    std::function<void(int step, int result)> onStepCompleted;

    std::string getAppName() override { return "test"; }
    std::string getAppVersion() override { return "0"; }
    // The outputs are always assigned, but true comes back only when both e-mail and key are
    // non-empty, so a test leaves either one empty to report no user.
    bool getUser(std::string& e, std::string& k, const std::string& serial) override
    {
        log.record("getUser", serial);
        e = email;
        k = userkey;
        return !email.empty() && !userkey.empty();
    }
    void startFirmwareUpdateNow(const std::string& name, const std::string& serial) override
    {
        log.record("startFirmwareUpdateNow", name + "|" + serial);
    }
    void deviceConnectingSoon(const std::string& name) override
    {
        log.record("deviceConnectingSoon", name);
    }
    void deviceConnected(const std::string& name, const std::string& serial,
                         const std::string& version,
                         const std::vector<std::string>& notes) override
    {
        log.record("deviceConnected", name + "|" + serial + "|" + version + "|" + join(notes));
    }
    void deviceDisconnected(const std::string& serial) override
    {
        log.record("deviceDisconnected", serial);
    }
    void firmwareUpdateProgress(int percent) override
    {
        log.record("firmwareUpdateProgress", std::to_string(percent));
    }
    void firmwareUpdateFinished(int result) override
    {
        log.record("firmwareUpdateFinished", std::to_string(result));
    }
    void transferStepProgress(int percent) override
    {
        log.record("transferStepProgress", std::to_string(percent));
    }
    void transferStepCompleted(int step, int result, int value) override
    {
        log.record("transferStepCompleted", std::to_string(step) + "|" + std::to_string(result) +
                                                "|" + std::to_string(value));
        // The call is recorded before the hook runs, so it shows in the log even when the hook
        // blocks or waits.
        if (onStepCompleted)
            onStepCompleted(step, result);
    }
    void pendingMoveSendingProgress() override { log.record("pendingMoveSendingProgress"); }
    void pendingMoveSendingFinished(int result, int count) override
    {
        log.record("pendingMoveSendingFinished",
                   std::to_string(result) + "|" + std::to_string(count));
    }
    void notifySettingsChangedInServer() override { log.record("notifySettingsChangedInServer"); }
    void deviceRecoveryStep(const std::string& serial, int step) override
    {
        log.record("deviceRecoveryStep", serial + "|" + std::to_string(step));
    }
    // "result|logs stored|settings not writable|key refused|load not
    // implemented".
    void deviceSyncEnded(const DeviceSyncOutcome& o) override
    {
        // Logged under "syncEnded", not the method's name, with booleans as 1 or 0: result 0,
        // three logs stored and settings not writable read "0|3|1|0|0".
        log.record("syncEnded", std::to_string(o.result) + "|" + std::to_string(o.logsStored) + "|" +
                                    (o.settingsNotWritable ? "1" : "0") + "|" + (o.credentialsRefused ? "1" : "0") +
                                    "|" + (o.loadNotImplemented ? "1" : "0"));
    }
};

class RecordingGui : public Zembrin::IGui {
public:
    CallLog log;
    // Runs inside userRequested, on the calling thread (the front end
    // answers by calling MainApp::setUser there).
    std::function<void(const std::string&)> onUserRequested;

    void deviceConnected(const std::string& name, const std::string& serial,
                         const std::string& version,
                         const std::vector<std::string>& notes) override
    {
        log.record("deviceConnected", name + "|" + serial + "|" + version + "|" + join(notes));
    }
    // Takes no serial, so this entry's args are empty, unlike the sync client's.
    void deviceDisconnected() override { log.record("deviceDisconnected"); }
    void deviceConnectingSoon(const std::string& name) override
    {
        log.record("deviceConnectingSoon", name);
    }
    void firmwareUpdateNeeded(const std::string& name, const std::string& serial) override
    {
        log.record("firmwareUpdateNeeded", name + "|" + serial);
    }
    void firmwareUpdateProgress(int percent) override
    {
        log.record("firmwareUpdateProgress", std::to_string(percent));
    }
    void firmwareUpdateFinished(int result) override
    {
        log.record("firmwareUpdateFinished", std::to_string(result));
    }
    void transferStepCompleted(int step, int result, int value) override
    {
        log.record("transferStepCompleted", std::to_string(step) + "|" + std::to_string(result) +
                                                "|" + std::to_string(value));
    }
    void transferStepProgress(int percent) override
    {
        log.record("transferStepProgress", std::to_string(percent));
    }
    void pendingMoveSendingProgress() override { log.record("pendingMoveSendingProgress"); }
    void pendingMoveSendingFinished(int result, int count) override
    {
        log.record("pendingMoveSendingFinished",
                   std::to_string(result) + "|" + std::to_string(count));
    }
    void userRequested(const std::string& serial) override
    {
        // Logged before the hook, which may call back into the application on this same thread.
        log.record("userRequested", serial);
        if (onUserRequested)
            onUserRequested(serial);
    }
    void settingsChangedInServer() override { log.record("settingsChangedInServer"); }
    void serverIsDown() override { log.record("serverIsDown"); }
    void deviceRecoveryStep(const std::string& serial, int step) override
    {
        log.record("deviceRecoveryStep", serial + "|" + std::to_string(step));
    }
    void transferStarted() override { log.record("transferStarted"); }
    void transferFinished(int result) override { log.record("transferFinished", std::to_string(result)); }
};

// A web service facade whose answers the test scripts. Requests the engine
// of these tests does not make fail with code 3.
class ScriptedPathovaService : public Ridodu::WebService {
public:
    // Shared through shared_ptr, so the test keeps a handle and changes the answers while the
    // engine owns the service. lock guards the plain fields; log has its own lock.
    struct Script {
        std::mutex lock;
        CallLog log;
        int32_t firmwareCode = 0;
        // Put at "hardware.firmware.version" on success; no node when empty.
        std::string firmwareVersion;
        bool firmwareThrows = false;
        bool settingsChanged = false;
        // Each settingsChangedInServer call waits this long first, or its
        // time limit when that is shorter (the request is then given up).
        std::chrono::milliseconds settingsDelay{0};
        std::string lastAppKey;
        // Runs at the start of each getFirmwareVersion call, on the caller's
        // thread, after the call is logged (a test can hold the answer back).
        std::function<void()> onFirmwareRequest;
    };

    explicit ScriptedPathovaService(std::shared_ptr<Script> script) : m_script(std::move(script)) {}

    void setAppkey(const std::string& key) override
    {
        std::lock_guard<std::mutex> lock(m_script->lock);
        m_script->lastAppKey = key;
        m_script->log.record("setAppkey");
    }
    void setUser(const std::string& email) override { m_script->log.record("setUser", email); }
    void setUserkey(const std::string& key) override { m_script->log.record("setUserkey", key); }
    std::string getServiceTypeStr() override { return "test"; }
    std::string getServerUrl() override { return "http://127.0.0.1"; }
    // Returns the path unchanged, so a logged URL is only its path; createUserkey puts "key-" in
    // front of its text.
    std::string createUrl(const std::string& path, bool) override { return path; }
    std::string createUserkey(const std::string& text) override { return "key-" + text; }
    int32_t getFirmwareVersion(ptree& response, const ptree& request,
                               std::chrono::milliseconds limit) override
    {
        // Logged first, with the serial, the software version and the limit in milliseconds, and
        // "?" for a missing node; a 5 s limit ends the entry in "|5000".
        m_script->log.record("getFirmwareVersion",
                             request.get<std::string>("device.serial", "?") + "|" +
                                 request.get<std::string>("device.version.software", "?") + "|" +
                                 std::to_string(limit.count()));
        // The hook runs before the script lock is taken, so while a hook blocks, the test can
        // still change the script.
        if (m_script->onFirmwareRequest)
            m_script->onFirmwareRequest();
        std::lock_guard<std::mutex> lock(m_script->lock);
        // Throwing wins over a code, and a non-zero code returns without touching response; the
        // version is put only on the path that returns zero.
        if (m_script->firmwareThrows)
            throw boost::property_tree::ptree_bad_path("No such node", ptree::path_type("device.model"));
        if (m_script->firmwareCode != 0)
            return m_script->firmwareCode;
        if (!m_script->firmwareVersion.empty())
            response.put("hardware.firmware.version", m_script->firmwareVersion);
        return 0;
    }
    bool settingsChangedInServer(const Ridodu::UserCredentials& user, const std::string& serial,
                                 const std::string& model, const std::string& software,
                                 std::chrono::milliseconds timeLimit) override
    {
        // Strictly greater, so a delay equal to the limit still gets an answer. With a delay of
        // 300 ms and a limit of 100 ms, the call sleeps 100 ms, logs both entries and returns
        // false without reading settingsChanged.
        const bool givenUp = m_script->settingsDelay > timeLimit;
        // The sleep holds no lock, so other calls on the script go on meanwhile.
        std::this_thread::sleep_for(std::min(m_script->settingsDelay, timeLimit));
        m_script->log.record("settingsChangedInServer", user.email + "|" + user.userkey + "|" +
                                                            serial + "|" + model + "|" + software);
        if (givenUp) {
            m_script->log.record("settingsChangedInServer.givenUp",
                                 std::to_string(timeLimit.count()));
            return false;
        }
        std::lock_guard<std::mutex> lock(m_script->lock);
        return m_script->settingsChanged;
    }
    // Each of these requests answers code 3 and leaves its arguments untouched.
    int32_t syncDeviceSettings(ptree&, bool) override { return 3; }
    int32_t syncDeviceWaypoints(ptree&, bool, bool) override { return 3; }
    int32_t syncDeviceMoves(ptree&, int*, bool, bool) override { return 3; }
    int32_t createDevice(ptree&) override { return 3; }
    int32_t getFirmwareInfo(ptree&, const std::string&) override { return 3; }
    int32_t downloadFirmware(const std::string&, unsigned char**, unsigned int*) override
    {
        return 3;
    }
    // The key last given to setAppkey; empty before the first call.
    std::string getAppKey() override
    {
        std::lock_guard<std::mutex> lock(m_script->lock);
        return m_script->lastAppKey;
    }
    std::string getUserkey() override { return std::string(); }
    int32_t getUserDevice(ptree&, const std::string&, const std::string&, const std::string&) override
    {
        return 3;
    }
    int32_t getRules(ptree&, const std::string&) override { return 3; }
    int32_t postRule(ptree&) override { return 3; }
    int32_t deleteRule(const std::string&) override { return 3; }
    int32_t postTimeline(ptree&, std::error_code&) override { return 3; }
    int32_t getTimeline(ptree&, std::error_code&) override { return 3; }

private:
    std::shared_ptr<Script> m_script;
};

// What a scripted device answers.
struct DeviceScript {
    std::string serial = "0000000000000001";
    std::string name = "Scripted";
    int32_t major = 1, minor = 2, build = 3;
    // Atomic because a test may change these while the engine's thread reads them; the plain
    // fields have no such guard.
    std::atomic<bool> valid{true};
    std::atomic<bool> alive{true};
    std::atomic<uint8_t> battery{0};
    // What every setDateAndTime call returns.
    DeviceResult timeResult = DEVICE_RESULT_OK;
    // Runs in every getSerialNumber call, on the caller's thread; set before
    // the device is handed to the engine.
    std::function<void()> onSerialRead;
    // Receives the isAlive and setDateAndTime calls.
    CallLog log;
};

// Templated on the base class, so the same scripted answers can sit on a base other than
// EndDevice; ScriptedDevice is the EndDevice one.
template <typename Base>
class ScriptedDeviceOf : public Base {
public:
    explicit ScriptedDeviceOf(std::shared_ptr<DeviceScript> script) : m_script(std::move(script))
    {
        // The friendly name is built from the script's name once, here; a later change to the name
        // does not reach it.
        this->setFriendlyName("Friendly " + m_script->name);
    }

    bool queryDevice() override { return true; }
    std::string getName() override { return m_script->name; }
    std::string getSerialNumber() override
    {
        if (m_script->onSerialRead)
            m_script->onSerialRead();
        return m_script->serial;
    }
    std::string getClassName() override { return "ScriptedDevice"; }
    std::string getDeviceFamily() override { return "Test"; }
    bool isValid() override { return m_script->valid.load(); }
    bool isAlive() override
    {
        // Each poll is logged, so a test can count how often the engine checks the device.
        m_script->log.record("isAlive");
        return m_script->alive.load();
    }
    bool getSoftwareVersion(int32_t& major, int32_t& minor, int32_t& build) override
    {
        major = m_script->major;
        minor = m_script->minor;
        build = m_script->build;
        return true;
    }
    DeviceResult setDateAndTime(const EndDevice::DateTime& local,
                                const EndDevice::DateTime& utc) override
    {
        // Logs "invalid" when either time is not a date-time.
        m_script->log.record("setDateAndTime", local.is_not_a_date_time() || utc.is_not_a_date_time()
                                                   ? "invalid"
                                                   : "valid");
        return m_script->timeResult;
    }
    uint8_t getBatteryLevel() override { return m_script->battery.load(); }

    DeviceScript& script() { return *m_script; }

private:
    std::shared_ptr<DeviceScript> m_script;
};

using ScriptedDevice = ScriptedDeviceOf<EndDevice>;

// When scriptOut is given, it receives the script, so the test can change the answers after the
// device goes to the engine.
inline std::shared_ptr<EndDevice> makeDevice(const std::string& serial,
                                             std::shared_ptr<DeviceScript>* scriptOut = nullptr)
{
    auto script = std::make_shared<DeviceScript>();
    script->serial = serial;
    if (scriptOut)
        *scriptOut = script;
    return std::make_shared<ScriptedDevice>(script);
}

} // namespace SyncTest
