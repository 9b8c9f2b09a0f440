// The console front end: a stand-in for the desktop user interface that
// starts the application object and prints every event it receives, until
// interrupted (Ctrl-C) or until standard input closes.
//
//   tarvo_console [--web-url URL [--web-ca FILE]] [--user EMAIL USERKEY]
//                 [configuration directory]
//
//   --web-url  the web service to talk to instead of the environment's own
//              (scripts/run passes the stand-in web service it started)
//   --web-ca   the CA file that service's certificate is checked against
//   --user     signs this user in; each connected device is then synced as
//              the desktop interface does it (the sync starts on
//              deviceConnected), each step printed with its result, and
//              after the sync the device's entries in "library.xml"
//
// Data directory: $XDG_DATA_HOME (default ~/.local/share) + "/Vaskel/" + the
// program's name. Configuration directory: the argument, or "config" in the
// current directory. Temporary directory: the system's.

#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/REST/WebConnection.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/SyncService/SyncService.h"
#include "src/BLL/MainApp.h"
#include "StopSignals.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// ---- the signed-in user's device sync (--user) ----

// Names of the user interface's step numbers (the engine's plus one) and of
// the step results.
std::string stepName(int guiStep)
{
    switch (guiStep - Zembrin::MainApp::kGuiStepOffset) {
    case Tarvo::TRANSFER_STEP_LOAD_DEVICE: return "LOAD_DEVICE";
    case Tarvo::TRANSFER_STEP_SYNC_SETTINGS: return "SYNC_SETTINGS";
    case Tarvo::TRANSFER_STEP_MOVES: return "MOVES";
    case Tarvo::TRANSFER_STEP_SGEE_UPDATE: return "SGEE_UPDATE";
    case Tarvo::TRANSFER_STEP_TIMELINE: return "TIMELINE";
    default: return "UNKNOWN";
    }
}

std::string resultName(int result)
{
    switch (result) {
    case Tarvo::SYNC_RESULT_OK: return "OK";
    case Tarvo::SYNC_RESULT_NOT_AUTHORIZED: return "NOT_AUTHORIZED";
    case Tarvo::SYNC_RESULT_FAILED: return "FAILED";
    case Tarvo::SYNC_RESULT_NO_DEVICE: return "DEVICE_LOST";
    case Tarvo::SYNC_RESULT_SERVICE_UNAVAILABLE: return "SERVICE_UNAVAILABLE";
    default: return "RESULT_" + std::to_string(result);
    }
}

// Whether a step's result ends the sync: the satellite step is the last; a
// failed load ends it, and so does a failed settings step unless the user
// was only not authorized.
bool endsSync(int guiStep, int result)
{
    const int step = guiStep - Zembrin::MainApp::kGuiStepOffset;
    if (step == Tarvo::TRANSFER_STEP_SGEE_UPDATE)
        return true;
    if (step == Tarvo::TRANSFER_STEP_LOAD_DEVICE)
        return result != Tarvo::SYNC_RESULT_OK;
    if (step == Tarvo::TRANSFER_STEP_SYNC_SETTINGS)
        return result != Tarvo::SYNC_RESULT_OK && result != Tarvo::SYNC_RESULT_NOT_AUTHORIZED;
    return false;
}

// Runs what the desktop interface does on its main thread in reply to the
// engine's events (which arrive on the engine's threads): start the sync of
// a connected device, show the library afterwards.
class SyncDriver {
public:
    SyncDriver() : m_thread([this] { run(); }) {}
    ~SyncDriver()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    // A device that connected before the application was attached is synced
    // once it is.
    void attach(Zembrin::MainApp* app)
    {
        {
            std::lock_guard<std::mutex> lock(m_appLock);
            m_app = app;
        }
        if (app)
            post([this] {
                if (m_waiting)
                    startSync();
            });
    }

    void deviceConnected(const std::string& serial)
    {
        post([this, serial] {
            m_serial = serial;
            m_waiting = true;
            if (m_app)
                startSync();
        });
    }

    void stepCompleted(int guiStep, int result)
    {
        if (endsSync(guiStep, result))
            post([this] { printLibrary(); });
    }

private:
    void post(std::function<void()> action)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_actions.push_back(std::move(action));
        }
        m_wake.notify_all();
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        while (true) {
            m_wake.wait(lock, [this] { return m_stopping || !m_actions.empty(); });
            if (m_stopping)
                return;
            auto action = std::move(m_actions.front());
            m_actions.pop_front();
            // The engine may report (and so post) meanwhile; attach() waits
            // for a running action, and no action waits for the engine.
            lock.unlock();
            {
                std::lock_guard<std::mutex> app(m_appLock);
                action();
            }
            lock.lock();
        }
    }

    void startSync()
    {
        m_waiting = false;
        std::printf("[sync] starting the sync of %s\n", m_serial.c_str());
        std::fflush(stdout);
        m_app->syncDevice();
    }

    // The device's entries of "library.xml", one line each.
    void printLibrary()
    {
        const auto logs = Tarvo::LogLibrary::appInstance().getDeviceLogs(m_serial);
        std::printf("[library] %s: %zu log(s)\n", m_serial.c_str(), logs.size());
        for (const auto& [key, log] : logs) {
            if (key != "Log")
                continue;
            std::printf("[library] LogTime=%s ZmlFilename=%s PVSyncTime=%s PVStatusCode=%s\n",
                        log.get<std::string>("LogTime", "-").c_str(),
                        log.get<std::string>("ZmlFilename", "-").c_str(),
                        log.get<std::string>("PVSyncTime", "-").c_str(),
                        log.get<std::string>("PVStatusCode", "-").c_str());
        }
        std::fflush(stdout);
    }

    std::mutex m_lock; // the queue
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_actions;
    bool m_stopping = false;
    // The application and what the actions keep: the driver's thread only,
    // and attach().
    std::mutex m_appLock;
    Zembrin::MainApp* m_app = nullptr;
    std::string m_serial;
    bool m_waiting = false;
    std::thread m_thread;
};

// Prints each event on one line; the engine calls from several threads.
class ConsoleGui : public Zembrin::IGui {
public:
    // With a driver, a connected device is synced for the signed-in user.
    explicit ConsoleGui(SyncDriver* driver = nullptr) : m_driver(driver) {}

    void deviceConnected(const std::string& name, const std::string& serial,
                         const std::string& version, const std::vector<std::string>&) override
    {
        print("deviceConnected name=\"" + name + "\" serial=" + serial +
              (version.empty() ? std::string(" (firmware up to date)")
                               : " new firmware available: " + version));
        if (m_driver)
            m_driver->deviceConnected(serial);
    }
    void deviceDisconnected() override { print("deviceDisconnected"); }
    void deviceConnectingSoon(const std::string& name) override
    {
        print("deviceConnectingSoon name=\"" + name + "\"");
    }
    void firmwareUpdateNeeded(const std::string& name, const std::string& serial) override
    {
        print("firmwareUpdateNeeded name=\"" + name + "\" serial=" + serial);
    }
    void firmwareUpdateProgress(int percent) override
    {
        print("firmwareUpdateProgress " + std::to_string(percent) + "%");
    }
    void firmwareUpdateFinished(int result) override
    {
        print("firmwareUpdateFinished result=" + std::to_string(result));
    }
    void transferStepCompleted(int step, int result, int value) override
    {
        print("transferStepCompleted step=" + std::to_string(step) + " (" + stepName(step) + ") result=" +
              std::to_string(result) + " (" + resultName(result) + ") moves=" + std::to_string(value));
        if (m_driver)
            m_driver->stepCompleted(step, result);
    }
    void transferStepProgress(int percent) override
    {
        print("transferStepProgress " + std::to_string(percent) + "%");
    }
    void pendingMoveSendingProgress() override { print("pendingMoveSendingProgress"); }
    void pendingMoveSendingFinished(int result, int count) override
    {
        print("pendingMoveSendingFinished result=" + std::to_string(result) + " count=" +
              std::to_string(count));
    }
    void userRequested(const std::string& serial) override
    {
        // Without --user nobody signs in: the device has no user, so no sync
        // runs.
        print("userRequested serial=" + serial +
              (m_driver ? std::string(" (demo user signed in)") : std::string(" (no user signed in)")));
    }
    void settingsChangedInServer() override { print("settingsChangedInServer"); }
    void serverIsDown() override { print("serverIsDown"); }
    void deviceRecoveryStep(const std::string& serial, int step) override
    {
        print("deviceRecoveryStep serial=" + serial + " step=" + std::to_string(step));
    }
    void transferStarted() override { print("transferStarted"); }

private:
    void print(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::printf("[event] %s\n", line.c_str());
        std::fflush(stdout);
    }
    std::mutex m_lock;
    SyncDriver* m_driver;
};

fs::path dataDirectory(const char* program)
{
    fs::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : ".") / ".local" / "share";
    }
    return base / "Vaskel" / fs::path(program).filename();
}

int usage(const char* program)
{
    std::fprintf(stderr, "usage: %s [--web-url URL [--web-ca FILE]] [--user EMAIL USERKEY] [configuration directory]\n",
                 program);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string webUrl;
    std::string webCa;
    fs::path config;
    bool haveConfig = false;
    std::string userEmail;
    std::string userKey;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--web-url" || arg == "--web-ca") && i + 1 < argc) {
            (arg == "--web-url" ? webUrl : webCa) = argv[++i];
        } else if (arg == "--user" && i + 2 < argc) {
            userEmail = argv[++i];
            userKey = argv[++i];
        } else if (arg.rfind("--", 0) != 0 && !haveConfig) {
            config = arg;
            haveConfig = true;
        } else {
            return usage(argv[0]);
        }
    }
    if (!webCa.empty() && webUrl.empty())
        return usage(argv[0]);
    if (!haveConfig)
        config = fs::current_path() / "config";
    const fs::path data = dataDirectory(argv[0]);
    const fs::path tmp = fs::temp_directory_path();

    // Without these the engine starts nothing and says so only in its log;
    // waiting for devices would then wait for ever.
    for (const char* name : {"Devices.xml", "ServiceAdapter.xml"}) {
        std::error_code error;
        if (!fs::is_regular_file(config / name, error)) {
            std::fprintf(stderr, "%s: no %s in %s; the application cannot start.\n", argv[0], name,
                         config.c_str());
            return 1;
        }
    }

    const Tools::StopSignals stop;

    std::printf("data directory:          %s\n", data.c_str());
    std::printf("configuration directory: %s\n", config.c_str());
    std::printf("temporary directory:     %s\n", tmp.c_str());
    std::printf("log file:                %s\n", (data / "vaskelapp.log").c_str());
    if (!webUrl.empty()) {
        // Every facade the engine makes talks to this service.
        std::printf("web service:             %s\n", webUrl.c_str());
        if (!webCa.empty())
            Ridodu::WebConnection::setCaFile(webCa);
        Ridodu::WebService::setFactory([webUrl](Pathova::ServiceType type) {
            auto service = std::make_unique<Ridodu::PathovaService>(type);
            service->setUrl(webUrl);
            return std::unique_ptr<Ridodu::WebService>(std::move(service));
        });
    }
    std::printf("Waiting for devices; Ctrl-C ends.\n");
    std::fflush(stdout);

    // Made before the application, gone after it: the engine reports to it
    // until it stops.
    std::unique_ptr<SyncDriver> driver;
    if (!userEmail.empty())
        driver = std::make_unique<SyncDriver>();
    ConsoleGui gui(driver.get());
    {
        Zembrin::MainApp app(&gui, data.string(), config.string(), tmp.string(),
                             Pathova::Production);
        if (driver) {
            app.setUser(userEmail, userKey);
            driver->attach(&app);
            std::printf("Signed in; a connected device is synced.\n");
            std::fflush(stdout);
        }

        Tools::StopSignals::stopWhenStdinCloses();

        stop.wait();
        std::printf("stopping\n");
        std::fflush(stdout);
        if (driver)
            driver->attach(nullptr);
    }
    return 0;
}
