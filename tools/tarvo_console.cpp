// The console front end: a stand-in for the desktop user interface that
// starts the application object and prints every event it receives, until
// interrupted (Ctrl-C) or until standard input closes.
//
//   tarvo_console [--web-url URL [--web-ca FILE]] [--user EMAIL USERKEY]
//                 [--update-firmware [forced]] [--send-logs]
//                 [--device-link ADDRESS:PORT] [--serial-line PATH]
//                 [configuration directory]
//
//   --web-url  the web service to talk to instead of the environment's own
//              (scripts/run passes the stand-in web service it started); it
//              sets the same address setting as the environment variable
//              TARVO_WEB_URL or the line "web = URL" of ServiceAddress.conf
//              in the configuration directory
//   --web-ca   the CA file that service's certificate is checked against
//   --user     signs this user in; each connected device is then synced as
//              the desktop interface does it (the sync starts on
//              deviceConnected), each step printed with its result, and
//              after the sync the device's entries in "library.xml"
//   --update-firmware [forced]
//              updates the firmware of the first device that connects with
//              newer firmware offered (forced: without the availability check
//              and past unreadable settings), and of a device found in its
//              boot loader
//   --send-logs  sends the diagnostic archive to the relay once the first
//              device has connected (the relay's address: TARVO_RELAY_URL or
//              the line "relay = URL" of ServiceAddress.conf)
//   --device-link ADDRESS:PORT
//              during a firmware update, dials the device link again once the
//              device left it to restart (a client link is never dialled
//              again by itself; a restarted USB device would re-appear)
//   --serial-line PATH
//              lists the serial device PATH (for example the pseudo-terminal
//              of the dive simulator) after the machine's own serial devices,
//              so that discovery probes it like a cable; repeatable
//
// On Ctrl-C, SIGTERM or the end of standard input every web request still
// running is cancelled, so no server can hold the console's end.
//
// After each sync and each firmware update the console runs the recovery
// check and prints its outcome ("[recovery] Device OK" or the step).
//
// Data directory: $XDG_DATA_HOME when absolute (default ~/.local/share) +
// "/Vaskel/" + the program's name; one console at a time uses it. Configuration directory: the argument, or "config" in the
// current directory. Temporary directory: the system's.

#include "Tarvo/Device/DeviceManager.h"
#include "Tarvo/REST/Pathova.h"
#include "Tarvo/REST/WebConnection.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/SyncService/SyncService.h"
#include "Tarvo/Vuduzudad/Port/NetworkPort.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "Tarvo/Vuduzudad/Port/SerialPortHost.h"
#include "src/BLL/MainApp.h"
#include "src/BLL/WebAddress.h"
#include "ConsoleFirmwareReport.h"
#include "StopSignals.h"

#include <atomic>
#include <chrono>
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
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// ---- step and result names of the signed-in user's sync (--user) ----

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

// A failed load step that names the logs it left out: it stored the others
// and the sync goes on.
bool loadIncomplete(int guiStep, int result, int value)
{
    return guiStep - Zembrin::MainApp::kGuiStepOffset == Tarvo::TRANSFER_STEP_LOAD_DEVICE &&
           result == Tarvo::SYNC_RESULT_FAILED && value > 0;
}

// Whether a step's result ends the sync: the satellite step is the last; a
// failed load ends it unless it only left logs out, and so does a failed
// settings step unless the user was only not authorized.
bool endsSync(int guiStep, int result, int value)
{
    const int step = guiStep - Zembrin::MainApp::kGuiStepOffset;
    if (step == Tarvo::TRANSFER_STEP_SGEE_UPDATE)
        return true;
    if (step == Tarvo::TRANSFER_STEP_LOAD_DEVICE)
        return result != Tarvo::SYNC_RESULT_OK && !loadIncomplete(guiStep, result, value);
    if (step == Tarvo::TRANSFER_STEP_SYNC_SETTINGS)
        return result != Tarvo::SYNC_RESULT_OK && result != Tarvo::SYNC_RESULT_NOT_AUTHORIZED;
    return false;
}

// ---- firmware update, diagnostics and recovery-check switches ----

// While a firmware update runs, dials the device link again each time the
// device has left it (the engine no longer has a current device): the
// device restarts into update mode and back, and only a new connection lets
// discovery find it again.
class LinkRedialer {
public:
    ~LinkRedialer() { stop(); }
    // `link` is "address:port"; an empty text never dials.
    void start(Tarvo::SyncService* engine, const std::string& link)
    {
        const auto colon = link.rfind(':');
        if (colon == std::string::npos)
            return;
        m_address = link.substr(0, colon);
        m_port = link.substr(colon + 1);
        m_engine = engine;
        m_thread = std::thread([this] { run(); });
    }
    void stop()
    {
        m_stopping.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    void setActive(bool active) { m_active.store(active); }

private:
    void run()
    {
        using namespace std::chrono;
        steady_clock::time_point lastDial{};
        bool dialled = false;
        while (!m_stopping.load()) {
            std::this_thread::sleep_for(milliseconds(200));
            if (!m_active.load())
                continue;
            if (m_engine->isDeviceConnected()) {
                dialled = false;
                continue;
            }
            // One dial per departure: the engine takes a restarted device
            // only once it has been present for 20 s, and a device class
            // may take longer to start on the simulator; a second dial would
            // cut the link the first one made. Only a dial that went nowhere
            // for two minutes is tried again.
            if (dialled && steady_clock::now() - lastDial < seconds(120))
                continue;
            dialled = true;
            auto* host = dynamic_cast<Vuduzudad::NetworkPortHost*>(
                Vuduzudad::PortManager::appInstance().getPortHost(Vuduzudad::PORT_TYPE_NETWORK));
            if (!host)
                continue;
            std::printf("[console] the device left the link; dialling %s:%s again\n", m_address.c_str(),
                        m_port.c_str());
            std::fflush(stdout);
            host->connect(m_address, m_port);
            lastDial = steady_clock::now();
        }
    }

    Tarvo::SyncService* m_engine = nullptr;
    std::string m_address;
    std::string m_port;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_active{false};
};

// Runs what the switches ask for on a thread of its own, in order: never on
// the engine's threads, which report the events that trigger them. With a
// signed-in user it starts the sync of each connected device, as the desktop
// interface does on its main thread.
class ConsoleActions {
public:
    bool syncConnected = false;
    bool updateFirmware = false;
    bool forcedUpdate = false;
    bool sendLogs = false;
    std::string deviceLink;

    ~ConsoleActions() { stop(); }

    // From here on the queued actions run.
    void start(Zembrin::MainApp* app, Tarvo::SyncService* engine)
    {
        m_app = app;
        m_engine = engine;
        m_redialer.start(engine, deviceLink);
        m_thread = std::thread([this] { run(); });
    }
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        m_redialer.stop();
    }

    // ---- events ----
    void deviceConnected(const std::string& serial, bool newerFirmware)
    {
        if (syncConnected)
            post([this, serial] {
                m_serial = serial;
                say("starting the sync of " + serial, "sync");
                m_app->syncDevice();
            });
        if (sendLogs && !m_logsSent.exchange(true))
            post([this] {
                say("sending the diagnostic archive to the relay");
                say(std::string("sendLogs: ") + (m_app->sendLogs() ? "sent" : "failed"));
            });
        if (updateFirmware && (newerFirmware || forcedUpdate) && !m_updateStarted.exchange(true))
            post([this] {
                say(std::string("starting a firmware update") + (forcedUpdate ? " (forced)" : ""));
                m_redialer.setActive(true);
                m_app->updateFirmware(forcedUpdate);
            });
    }
    void bootLoaderFound()
    {
        // What the desktop interface does for a device in its boot loader.
        if (updateFirmware)
            post([this] {
                say("starting a forced firmware update of the device in its boot loader");
                m_redialer.setActive(true);
                m_app->updateFirmware(true);
            });
    }
    void firmwareProgress(int percent)
    {
        const char* step = nullptr;
        switch (percent) {
        case 5: step = "image downloaded and checked"; break;
        case 10: step = "device in update mode, upload starting"; break;
        case 40: step = "upload done, resetting the device"; break;
        case 50: step = "device back after the reset"; break;
        case 65: step = "device clock set, closing sync"; break;
        default: break;
        }
        if (step && m_lastStep.exchange(percent) != percent)
            say(std::string("firmware update: ") + step);
    }
    void firmwareUpdateFinished(int result)
    {
        const std::string outcome = Console::firmwareFinishText(result);
        if (!outcome.empty())
            say(outcome);
        m_redialer.setActive(false);
        m_lastStep.store(-1);
        recoveryCheck();
    }
    void transferStepCompleted(int step, int result, int value)
    {
        if (syncConnected && endsSync(step, result, value))
            post([this] { printLibrary(); });
        // The satellite step closes a sync; a lost device, a failure or an
        // unavailable web service end it at the load or settings step.
        const bool lastStep = step == 4;
        const bool endedEarly =
            (step == 1 || step == 2) && result != 0 && result != 1 && !loadIncomplete(step, result, value);
        if (lastStep || endedEarly)
            recoveryCheck();
    }
    void recoveryStepTold() { ++m_stepsTold; }

private:
    void recoveryCheck()
    {
        post([this] {
            const int told = m_stepsTold.load();
            const Tarvo::SyncResultCode result = m_engine->deviceRecoveryCheck();
            // A step the client was told is printed with its event.
            if (result == Tarvo::SYNC_RESULT_OK && m_stepsTold.load() == told)
                say("Device OK", "recovery");
            else if (result == Tarvo::SYNC_RESULT_NO_DEVICE)
                say("no device", "recovery");
            else if (result != Tarvo::SYNC_RESULT_OK)
                say("the check failed (" + std::to_string(result) + ")", "recovery");
        });
    }
    // The synced device's entries of "library.xml", one line each.
    void printLibrary()
    {
        const auto logs = Tarvo::LogLibrary::appInstance().getDeviceLogs(m_serial);
        std::printf("[library] %s: %zu log(s)\n", m_serial.c_str(), logs.size());
        for (const auto& [key, log] : logs) {
            if (key != "Log")
                continue;
            // A log read from a device file names its kind and that file.
            std::string fileLog;
            if (const auto type = log.get_optional<std::string>("LogType"))
                fileLog = " LogType=" + *type + " DeviceFilename=" + log.get<std::string>("DeviceFilename", "-") +
                          " Filename=" + log.get<std::string>("Filename", "-");
            std::printf("[library] LogTime=%s ZmlFilename=%s PVSyncTime=%s PVStatusCode=%s%s\n",
                        log.get<std::string>("LogTime", "-").c_str(),
                        log.get<std::string>("ZmlFilename", "-").c_str(),
                        log.get<std::string>("PVSyncTime", "-").c_str(),
                        log.get<std::string>("PVStatusCode", "-").c_str(), fileLog.c_str());
        }
        std::fflush(stdout);
    }
    static void say(const std::string& text, const char* tag = "console")
    {
        std::printf("[%s] %s\n", tag, text.c_str());
        std::fflush(stdout);
    }
    void post(std::function<void()> action)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_queue.push_back(std::move(action));
        }
        m_wake.notify_all();
    }
    void run()
    {
        for (;;) {
            std::function<void()> action;
            {
                std::unique_lock<std::mutex> lock(m_lock);
                m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
                if (m_stopping)
                    return;
                action = std::move(m_queue.front());
                m_queue.pop_front();
            }
            action();
        }
    }

    Zembrin::MainApp* m_app = nullptr;
    Tarvo::SyncService* m_engine = nullptr;
    LinkRedialer m_redialer;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_stopping = false;
    std::thread m_thread;
    std::atomic<bool> m_logsSent{false};
    std::atomic<bool> m_updateStarted{false};
    std::atomic<int> m_lastStep{-1};
    std::atomic<int> m_stepsTold{0};
    std::string m_serial; // the action thread's only
};

// Prints each event on one line; the engine calls from several threads.
class ConsoleGui : public Zembrin::IGui {
public:
    explicit ConsoleGui(ConsoleActions& actions) : m_actions(actions) {}

    void deviceConnected(const std::string& name, const std::string& serial,
                         const std::string& version, const std::vector<std::string>&) override
    {
        print("deviceConnected name=\"" + name + "\" serial=" + serial +
              (version.empty() ? std::string(" (firmware up to date)")
                               : " new firmware available: " + version));
        m_actions.deviceConnected(serial, !version.empty());
    }
    void deviceDisconnected() override { print("deviceDisconnected"); }
    void deviceConnectingSoon(const std::string& name) override
    {
        print("deviceConnectingSoon name=\"" + name + "\"");
    }
    void firmwareUpdateNeeded(const std::string& name, const std::string& serial) override
    {
        print("firmwareUpdateNeeded name=\"" + name + "\" serial=" + serial);
        m_actions.bootLoaderFound();
    }
    void firmwareUpdateProgress(int percent) override
    {
        // One line per percent: an image in hundreds of pieces repeats most.
        if (m_lastPercent.exchange(percent) != percent)
            print("firmwareUpdateProgress " + std::to_string(percent) + "%");
        m_actions.firmwareProgress(percent);
    }
    void firmwareUpdateFinished(int result) override
    {
        m_lastPercent.store(-1);
        print("firmwareUpdateFinished result=" + std::to_string(result));
        m_actions.firmwareUpdateFinished(result);
    }
    void transferStepCompleted(int step, int result, int value) override
    {
        if (loadIncomplete(step, result, value)) {
            print("transferStepCompleted step=" + std::to_string(step) + " (" + stepName(step) + ") result=" +
                  std::to_string(result) + " (" + resultName(result) + ") logsLeftOut=" + std::to_string(value));
            print(std::to_string(value) + (value == 1 ? " log could not be read; it is" : " logs could not be read; they are") +
                  " tried again at the next sync");
        } else {
            print("transferStepCompleted step=" + std::to_string(step) + " (" + stepName(step) + ") result=" +
                  std::to_string(result) + " (" + resultName(result) + ") moves=" + std::to_string(value));
        }
        m_actions.transferStepCompleted(step, result, value);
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
              (m_actions.syncConnected ? std::string(" (demo user signed in)")
                                       : std::string(" (no user signed in)")));
    }
    void settingsChangedInServer() override { print("settingsChangedInServer"); }
    void serverIsDown() override { print("serverIsDown"); }
    void deviceRecoveryStep(const std::string& serial, int step) override
    {
        m_actions.recoveryStepTold();
        print("deviceRecoveryStep serial=" + serial + " step=" + std::to_string(step) + " " +
              Tarvo::SyncService::recoveryStepToStr(static_cast<Tarvo::RecoverySteps>(step)));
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
    ConsoleActions& m_actions;
    std::atomic<int> m_lastPercent{-1};
};

fs::path dataDirectory(const char* program)
{
    fs::path base;
    // A relative one would name a folder that moves with the working folder:
    // ignored, as the base-directory rule says.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : ".") / ".local" / "share";
    }
    return base / "Vaskel" / fs::path(program).filename();
}

int usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s [--web-url URL [--web-ca FILE]] [--user EMAIL USERKEY] [--update-firmware [forced]] [--send-logs] "
                 "[--device-link ADDRESS:PORT] [--serial-line PATH] [configuration directory]\n",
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
    ConsoleActions actions;
    std::string userEmail;
    std::string userKey;
    std::vector<std::string> serialLines;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--update-firmware") {
            actions.updateFirmware = true;
            if (i + 1 < argc && std::string(argv[i + 1]) == "forced") {
                actions.forcedUpdate = true;
                ++i;
            }
        } else if (arg == "--send-logs") {
            actions.sendLogs = true;
        } else if (arg == "--serial-line" && i + 1 < argc) {
            serialLines.push_back(argv[++i]);
        } else if (arg == "--device-link" && i + 1 < argc) {
            actions.deviceLink = argv[++i];
        } else if ((arg == "--web-url" || arg == "--web-ca") && i + 1 < argc) {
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
    actions.syncConnected = !userEmail.empty();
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

    // The library is this program's alone while it runs: two programs on
    // one data directory each drop what the other entered. The engine's
    // start-up keeps this claim.
    {
        std::error_code error;
        fs::create_directories(data, error);
        auto& library = Tarvo::LogLibrary::appInstance();
        library.setDataDirectory(data.string());
        switch (library.claimDataDirectory()) {
        case Tarvo::LogLibrary::Claim::Held:
            break;
        case Tarvo::LogLibrary::Claim::OtherProgram:
            std::fprintf(stderr, "%s: another program is using the data directory %s; the application cannot start.\n",
                         argv[0], data.c_str());
            return 1;
        case Tarvo::LogLibrary::Claim::Failed:
            std::fprintf(stderr, "%s: the data directory %s cannot be used (%s); the application cannot start.\n",
                         argv[0], data.c_str(), library.claimFailure().c_str());
            return 1;
        }
    }

    const Tools::StopSignals stop;

    std::printf("data directory:          %s\n", data.c_str());
    std::printf("configuration directory: %s\n", config.c_str());
    std::printf("temporary directory:     %s\n", tmp.c_str());
    std::printf("log file:                %s\n", (data / "vaskelapp.log").c_str());
    // The user's address setting, given on the command line: set before any
    // thread starts.
    if (!Zembrin::useWebAddress(webUrl, webCa)) {
        std::fprintf(stderr, "%s: the web address %s is refused: it is written http:// or https:// and a host.\n",
                     argv[0], webUrl.c_str());
        return 2;
    }
    {
        const Pathova::ServiceAddresses set = Pathova::loadServiceAddresses(config.string());
        if (!set.web.empty())
            std::printf("web service:             %s\n", set.web.c_str());
        if (!set.relay.empty())
            std::printf("relay:                   %s\n", set.relay.c_str());
    }
    if (!serialLines.empty()) {
        // The serial host made here is the one discovery uses: the engine's
        // start-up adds one only when there is none.
        auto& ports = Vuduzudad::PortManager::appInstance();
        ports.addPortHost(Vuduzudad::PORT_TYPE_SERIAL);
        auto* serial = dynamic_cast<Vuduzudad::SerialPortHost*>(ports.getPortHost(Vuduzudad::PORT_TYPE_SERIAL));
        if (serial)
            serial->lister().setExtraPaths(serialLines);
        for (const std::string& line : serialLines)
            std::printf("serial line:             %s\n", line.c_str());
    }

    std::printf("Waiting for devices; Ctrl-C ends.\n");
    std::fflush(stdout);

    ConsoleGui gui(actions);
    {
        // The console keeps a hand on the engine for the recovery check.
        std::unique_ptr<Tarvo::SyncService> engine(Tarvo::SyncService::create(data, config, tmp));
        Tarvo::SyncService* engineHandle = engine.get();
        Zembrin::MainApp app(&gui, std::move(engine), Pathova::Production);
        if (actions.syncConnected) {
            app.setUser(userEmail, userKey);
            std::printf("Signed in; a connected device is synced.\n");
            std::fflush(stdout);
        }
        actions.start(&app, engineHandle);

        Tools::StopSignals::stopWhenStdinCloses();

        stop.wait();
        // A stop signal may well follow the input's end (the reader sends
        // one): the input's end is what the user did.
        if (Tools::StopSignals::inputEnded())
            std::printf("standard input has ended (closed, or not open from the start), and the console "
                        "stops when it does; to run it without a terminal, keep its input open (see "
                        "\"make run\" in README.md)\n");
        // Whatever a server does, the calls in flight end now and no new one
        // goes out: the threads that wait for them can be joined.
        Ridodu::WebConnection::shutDown();
        actions.stop();
        std::printf("stopping\n");
        std::fflush(stdout);
    }
    // The engine is gone; the devices it left (one may be mid-sync after a
    // stop) come down now, each host's thread joined, before the process
    // ends.
    DeviceManager::appInstance().reset();
    return 0;
}
