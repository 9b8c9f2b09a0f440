#pragma once

// The firmware pages end to end: the delegate and the real bridge in front
// of the application object, which runs the real engine against a wrist
// computer on the DIZ simulator that acts out update mode, the upload and
// its restarts (support/FirmwareUpdateSupport.h), and the stand-in web
// service's firmware resources over https. The window is the logic with the
// real pages (FirmwarePagesWindow.h).
//
// The engine's own threads take real time; the waits for them are bounds,
// not the subject of a test.

#include "Desktop/FirmwarePagesWindow.h"
#include "Desktop/ProgramFront.h"
#include "support/FirmwareUpdateSupport.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace DesktopTest {

// A click on Continue comes a person's reaction time after the offer, by
// when the sync's worker thread has ended; the test clicks at once, so a
// start refused only because that thread is still winding down is tried
// again, for a bounded time.
class DesktopFirmwareEngine : public FirmwareTest::FirmwareEngine {
public:
    using FirmwareEngine::FirmwareEngine;
    // The engine's threads (a settings check after an unplug among them)
    // end before any part of the object goes.
    ~DesktopFirmwareEngine() override { stopThreads(); }
    bool startUpdateFirmware(bool forced) override
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!FirmwareEngine::startUpdateFirmware(forced)) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

// The test's peers, before the program's front: the application object's
// engine runs against them.
struct FirmwareDesktopPeers {
    static constexpr const char* kSerial = FirmwareTest::kWristSerial;

    SyncTest::TempDir dir;
    std::filesystem::path data = dir.path() / "data";
    std::filesystem::path config = dir.path() / "config";
    TestSupport::WebStandIn web{TestSupport::WebStandIn::Tls::Good};
    TestSupport::FirmwareResources firmware{web, TARVO_APP_KEY};
    std::shared_ptr<FirmwareTest::FirmwareFacade::Script> facadeScript =
        std::make_shared<FirmwareTest::FirmwareFacade::Script>();
    TestSupport::DizSimulator sim;
    TestSupport::DizDeviceScript script{sim};
    TestSupport::UpdateModeWrist model{sim, DizVersion(1, 6, 10)};
    std::shared_ptr<FirmwareTest::WristMemory> memory = std::make_shared<FirmwareTest::WristMemory>();
    std::unique_ptr<TestSupport::RestartingWrist> wrist;
    std::string image = TestSupport::UpdateModeWrist::makeImage(DizVersion(1, 7, 0), 1025);
};

struct FirmwareDesktopRig : ::testing::Test, FirmwareDesktopPeers, ProgramFront<FirmwarePagesWindow> {
    // The engine as the application object owns it; the restarting wrist
    // hands devices to it only while it lives.
    std::mutex engineLock;
    DesktopFirmwareEngine* engine = nullptr;

    FirmwareDesktopRig() { runSlice = std::chrono::milliseconds(20); }

    void SetUp() override
    {
        SyncTest::writeMinimalConfig(config);
        Ridodu::WebConnection::setCaFile(TestSupport::WebStandIn::caFile());
        web.setCredentials(TARVO_APP_KEY, "", "");
        script.setAppStatus(0, 0);
        texts.loadFile(std::string(TARVO_SOURCE_DIR) + "/src/GUI/resources/Localization.xml");
        settings = std::make_unique<Zembrin::Settings>(home.path + "/Settings.xml");
        settings->addUserDevice(kSerial, FirmwareTest::kModel, FirmwareTest::kEmail, "", FirmwareTest::kUserKey,
                                true);
        window = std::make_unique<FirmwarePagesWindow>(texts, *settings, urls);
    }

    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(engineLock);
            engine = nullptr;
        }
        endProgram();
        wrist.reset();
        Ridodu::WebConnection::setCaFile("");
        SyncTest::resetLog();
    }

    std::shared_ptr<EndDevice> makeWrist(std::shared_ptr<Vuduzudad::DizHost> host, bool updateMode)
    {
        boost::property_tree::ptree options;
        options.put(updateMode ? "firmware.upload" : "firmware.bootupdate", "true");
        return FirmwareTest::makeFirmwareWrist(std::move(host), updateMode, model.applicationVersion(), memory,
                                               options);
    }

    // The program up: delegate, pages, bridge and the engine inside the
    // application object, which starts it.
    void start()
    {
        startProgram([this] {
            auto made = std::make_unique<DesktopFirmwareEngine>(data, config, dir.path() / "tmp");
            FirmwareTest::setUpFirmwareEngine(*made, FirmwareTest::firmwareTiming(), web.baseUrl(), facadeScript);
            engine = made.get();
            return made;
        });
    }

    // Plugs the wrist in (in its boot loader with `updateMode`); its later
    // restarts bring it back the way discovery would.
    void plugIn(bool updateMode = false)
    {
        if (!wrist) {
            wrist = std::make_unique<TestSupport::RestartingWrist>(
                sim, [this](std::shared_ptr<Vuduzudad::DizHost> host, bool bsl) {
                    return makeWrist(std::move(host), bsl);
                });
            wrist->watch([this](std::shared_ptr<EndDevice> device) {
                std::lock_guard<std::mutex> lock(engineLock);
                if (engine)
                    engine->deviceFound(device);
            });
        }
        std::shared_ptr<EndDevice> device = wrist->connect(updateMode);
        ASSERT_TRUE(device);
        engine->deviceFound(device);
    }

    void unplug()
    {
        std::shared_ptr<EndDevice> current = engine->getCurrentDevice();
        ASSERT_TRUE(current);
        engine->deviceLost(current);
    }

    bool shown(const std::string& call)
    {
        const auto calls = window->snapshot();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    std::size_t count(const std::string& call)
    {
        const auto calls = window->snapshot();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
    // The name the engine gives the device, as the record holds it.
    std::string deviceName() const { return delegate->currentSync() ? delegate->currentSync()->deviceName : ""; }
    std::string logText() const { return SyncTest::readFile(data / "vaskelapp.log"); }
};

} // namespace DesktopTest
