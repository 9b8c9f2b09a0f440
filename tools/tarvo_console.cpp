// The console front end: a stand-in for the desktop user interface that
// starts the application object and prints every event it receives, until
// interrupted (Ctrl-C) or until standard input closes.
//
//   tarvo_console [--web-url URL [--web-ca FILE]] [configuration directory]
//
//   --web-url  the web service to talk to instead of the environment's own
//              (scripts/run passes the stand-in web service it started)
//   --web-ca   the CA file that service's certificate is checked against
//
// Data directory: $XDG_DATA_HOME (default ~/.local/share) + "/Vaskel/" + the
// program's name. Configuration directory: the argument, or "config" in the
// current directory. Temporary directory: the system's.

#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/REST/WebConnection.h"
#include "src/BLL/MainApp.h"
#include "StopSignals.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Prints each event on one line; the engine calls from several threads.
class ConsoleGui : public Zembrin::IGui {
public:
    void deviceConnected(const std::string& name, const std::string& serial,
                         const std::string& version, const std::vector<std::string>&) override
    {
        print("deviceConnected name=\"" + name + "\" serial=" + serial +
              (version.empty() ? std::string(" (firmware up to date)")
                               : " new firmware available: " + version));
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
        print("transferStepCompleted step=" + std::to_string(step) + " result=" +
              std::to_string(result) + " moves=" + std::to_string(value));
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
        // No sign-in here: the device has no user, so no sync runs.
        print("userRequested serial=" + serial + " (no user signed in)");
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
    std::fprintf(stderr, "usage: %s [--web-url URL [--web-ca FILE]] [configuration directory]\n", program);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string webUrl;
    std::string webCa;
    fs::path config;
    bool haveConfig = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--web-url" || arg == "--web-ca") && i + 1 < argc) {
            (arg == "--web-url" ? webUrl : webCa) = argv[++i];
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

    ConsoleGui gui;
    {
        Zembrin::MainApp app(&gui, data.string(), config.string(), tmp.string(),
                             Pathova::Production);

        Tools::StopSignals::stopWhenStdinCloses();

        stop.wait();
        std::printf("stopping\n");
        std::fflush(stdout);
    }
    return 0;
}
