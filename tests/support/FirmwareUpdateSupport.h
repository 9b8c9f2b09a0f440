#pragma once

// What the firmware update tests share: a wrist computer on the DIZ
// simulator over the local TCP link that goes into update mode (back as
// "BSL" with the same serial), takes an upload, and comes back from a reset
// as the application with the version that the image carries; the real web
// service facade asking the stand-in web service over https with the test CA
// for the firmware version, information and image; the real log library in
// the engine's data directory; the engine's waits shortened.
//
// The settings and markup nodes live in the device's memory (the test's
// WristMemory), which an update leaves alone: what the device class reads
// and writes there is what the update backs up and restores. The web merge
// of the backup is scripted on the facade (the web service's settings
// resources have tests of their own); everything else goes over the wire.

#include "Tarvo/Device/Dravik/DravikDevice.h"
#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/REST/WebConnection.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/SyncService/RecoveryTasks.h"
#include "Tarvo/SyncService/SyncServiceImplementation.h"
#include "support/DizDeviceScript.h"
#include "support/DizSimulator.h"
#include "support/FirmwareResources.h"
#include "support/RestartingWrist.h"
#include "support/RestartingWristRig.h"
#include "support/SyncTestEnv.h"
#include "support/SyncTestPeers.h"
#include "support/UpdateModeWrist.h"
#include "support/WebStandIn.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace FirmwareTest {

using Tree = boost::property_tree::ptree;
using Tarvo::SyncServiceImplementation;

const std::string kAppKey = "AppKeyFw3Jk8Lm2Np5Rt7";
const std::string kEmail = "fw.user@example.org";
const std::string kUserKey = "UserKeyFw7Qz1Wx4";
const std::string kModel = "Wistel";
const std::string kHardware = "66.2.0";
const std::string kOffered = "1.7.0";

// The device's own memory: settings and markup nodes.
struct WristMemory {
    std::mutex lock;
    DeviceResult loadResult = DEVICE_RESULT_OK;
    // What the device answers when it is asked to store settings.
    DeviceResult saveResult = DEVICE_RESULT_OK;
    std::string units = "metric";
    std::string weight = "70";
    // False: a settings read that answers OK and gives nothing.
    bool givesSettings = true;
    // A settings read that answers OK, gives what it could and marks the
    // settings unread.
    bool marksUnread = false;
    std::string timeline = "<TimelinePart><Step>7</Step></TimelinePart>";
    std::string history = "<DeviceHistory><Hours>12</Hours></DeviceHistory>";
    // A node ("TimelinePart" or "DeviceHistory") whose read ends with
    // `failingResult` and the status record `failingStatus`.
    std::string failingNode;
    DeviceResult failingResult = DEVICE_RESULT_ERROR;
    std::string failingStatus;
    // The device goes away as it is asked to store settings: that request
    // and every one after it end as with a device lost, until the test
    // clears `gone`.
    bool goneAtSave = false;
    bool gone = false;
    // What the device was asked to store.
    std::vector<Tree> savedSettings;
    std::vector<std::string> markupWrites;
};

class FirmwareWrist : public DravikDevice {
public:
    FirmwareWrist(const DizExtendedDeviceInfo& info, std::shared_ptr<Vuduzudad::ProtocolHost> host,
                  std::shared_ptr<WristMemory> memory)
        : DravikDevice(info, std::move(host)), m_memory(std::move(memory))
    {
    }
    DeviceResult loadSettings(Tree& tree) override
    {
        std::lock_guard<std::mutex> lock(m_memory->lock);
        if (m_memory->gone)
            return DEVICE_RESULT_DEVICE_LOST;
        if (m_memory->loadResult == DEVICE_RESULT_OK && m_memory->givesSettings) {
            tree.put("zml.DeviceSettings.Units", m_memory->units);
            tree.put("zml.DeviceSettings.Weight", m_memory->weight);
        }
        if (m_memory->marksUnread)
            markSettingsUnread();
        return m_memory->loadResult;
    }
    DeviceResult saveSettings(const Tree& tree) override
    {
        std::lock_guard<std::mutex> lock(m_memory->lock);
        m_memory->gone = m_memory->gone || m_memory->goneAtSave;
        if (m_memory->gone)
            return DEVICE_RESULT_DEVICE_LOST;
        m_memory->savedSettings.push_back(tree);
        // Settings the device took are what it holds from then on.
        if (m_memory->saveResult == DEVICE_RESULT_OK) {
            m_memory->units = tree.get<std::string>("zml.DeviceSettings.Units", m_memory->units);
            m_memory->weight = tree.get<std::string>("zml.DeviceSettings.Weight", m_memory->weight);
        }
        return m_memory->saveResult;
    }
    DeviceResult getZmlData(const std::string& query, std::string& response) override
    {
        std::lock_guard<std::mutex> lock(m_memory->lock);
        if (m_memory->gone)
            return DEVICE_RESULT_DEVICE_LOST;
        if (!m_memory->failingNode.empty() && query.find(m_memory->failingNode) != std::string::npos) {
            response = m_memory->failingStatus;
            return m_memory->failingResult;
        }
        response = "<zml>" +
                   (query.find("TimelinePart") != std::string::npos ? m_memory->timeline
                                                                     : m_memory->history) +
                   "</zml>";
        return DEVICE_RESULT_OK;
    }
    DeviceResult setZmlData(const std::string& document) override
    {
        std::lock_guard<std::mutex> lock(m_memory->lock);
        if (m_memory->gone)
            return DEVICE_RESULT_DEVICE_LOST;
        m_memory->markupWrites.push_back(document);
        return DEVICE_RESULT_OK;
    }
    // The closing sync's device steps.
    DeviceResult loadDevice() override
    {
        std::lock_guard<std::mutex> lock(m_memory->lock);
        if (m_memory->gone)
            return DEVICE_RESULT_DEVICE_LOST;
        getTree().put("zml.DeviceSettings.Units", m_memory->units);
        getTree().put("zml.DeviceSettings.Weight", m_memory->weight);
        return DEVICE_RESULT_OK;
    }
    DeviceResult saveDevice() override { return DEVICE_RESULT_OK; }

private:
    std::shared_ptr<WristMemory> m_memory;
};

// The real facade; the merge of the backup with the web service is
// scripted.
class FirmwareFacade : public Ridodu::PathovaService {
public:
    struct Script {
        std::atomic<int> settingsCode{0};
        std::atomic<int> waypointsCode{0};
        std::atomic<bool> settingsThrow{false};
        SyncTest::CallLog log;
    };
    FirmwareFacade(Pathova::ServiceType type, std::shared_ptr<Script> script)
        : PathovaService(type), m_script(std::move(script))
    {
    }
    int32_t syncDeviceSettings(Tree& device, bool full) override
    {
        m_script->log.record("syncDeviceSettings", full ? "full" : "");
        if (m_script->settingsThrow.load())
            throw std::runtime_error("settings answer unreadable");
        device.put("zml.DeviceSettings.FromWeb", "yes");
        return m_script->settingsCode.load();
    }
    int32_t syncDeviceWaypoints(Tree& device, bool pois, bool routes) override
    {
        m_script->log.record("syncDeviceWaypoints", std::string(pois ? "pois" : "") + (routes ? "routes" : ""));
        device.put("zml.Routes.FromWeb", "yes");
        return m_script->waypointsCode.load();
    }

private:
    std::shared_ptr<Script> m_script;
};

// The closing steps counted; the satellite-file update is a flow of its own.
class FirmwareEngine : public SyncServiceImplementation {
public:
    using SyncServiceImplementation::SyncServiceImplementation;
    ~FirmwareEngine() override { stopThreads(); }

    std::atomic<int> syncs{0};
    std::atomic<int> sgeeUpdates{0};
    std::atomic<int> syncResult{-1};

    Tarvo::SyncResultCode syncDevice() override
    {
        ++syncs;
        const Tarvo::SyncResultCode result = SyncServiceImplementation::syncDevice();
        syncResult.store(result);
        return result;
    }
    Tarvo::SyncResultCode updateSgeeToDevice() override
    {
        ++sgeeUpdates;
        return 0;
    }
};

inline constexpr const char* kWristSerial = "FW0123456789ABCD";

// The engine's waits for an update: the restarting wrist's, and short
// pauses between upload attempts.
inline SyncServiceImplementation::Timing firmwareTiming()
{
    SyncServiceImplementation::Timing timing = SyncTest::restartingWristTiming();
    timing.firmwareStartPause = std::chrono::milliseconds(20);
    timing.firmwarePieceLimit = std::chrono::milliseconds(3000);
    return timing;
}

// The engine as the firmware tests run it: with `timing`, the device's clock
// left alone, and the real facade asking the stand-in at `url`.
inline void setUpFirmwareEngine(SyncServiceImplementation& engine, const SyncServiceImplementation::Timing& timing,
                                const std::string& url, std::shared_ptr<FirmwareFacade::Script> script)
{
    engine.setTiming(timing);
    engine.setSyncDeviceTime(false);
    engine.setFacadeFactory([script, url](Pathova::ServiceType type) {
        auto facade = std::make_unique<FirmwareFacade>(type, script);
        facade->setUrl(url);
        return std::unique_ptr<Ridodu::WebService>(std::move(facade));
    });
}

// The wrist on `host` as it comes up: the application with the version it
// runs, or (`updateMode`) the boot loader, "BSL" with the same serial.
inline std::shared_ptr<EndDevice> makeFirmwareWrist(std::shared_ptr<Vuduzudad::DizHost> host, bool updateMode,
                                                    const DizVersion& applicationVersion,
                                                    std::shared_ptr<WristMemory> memory, const Tree& options)
{
    DizExtendedDeviceInfo info;
    info.setName(updateMode ? "BSL" : kModel);
    info.setSerial(kWristSerial);
    info.softwareVersion = updateMode ? DizVersion(0, 9, 1) : applicationVersion;
    info.hardwareVersion = DizVersion(66, 2, 0);
    info.maxPacketSize = 1024;
    auto device = std::make_shared<FirmwareWrist>(info, std::move(host), std::move(memory));
    device->setModel(kModel);
    device->setOptions(options);
    return device;
}

struct FirmwareUpdateRig : SyncTest::RestartingWristRig<FirmwareEngine> {
    static constexpr const char* kSerial = kWristSerial;

    TestSupport::WebStandIn web{TestSupport::WebStandIn::Tls::Good};
    TestSupport::FirmwareResources firmware{web, kAppKey};
    std::shared_ptr<FirmwareFacade::Script> facadeScript = std::make_shared<FirmwareFacade::Script>();
    TestSupport::UpdateModeWrist model{sim, DizVersion(1, 6, 10)};
    std::shared_ptr<WristMemory> memory = std::make_shared<WristMemory>();
    std::string image = TestSupport::UpdateModeWrist::makeImage(DizVersion(1, 7, 0), 1025);
    // The application never comes back from a restart.
    std::atomic<bool> applicationStaysAway{false};
    std::mutex lastMadeLock;
    std::shared_ptr<EndDevice> lastMade;

    void SetUp() override
    {
        RestartingWristRig::SetUp();
        Ridodu::WebConnection::setCaFile(TestSupport::WebStandIn::caFile());
        web.setCredentials(kAppKey, "", "");
        client.email = kEmail;
        client.userkey = kUserKey;
        script.setAppStatus(0, 0);
        timing = firmwareTiming();
    }
    void TearDown() override
    {
        RestartingWristRig::TearDown();
        Ridodu::WebConnection::setCaFile("");
    }

    void offer(const std::string& version, const std::string& bytes)
    {
        firmware.offer(kModel, kHardware, version, bytes);
    }
    // Offers `version` with an image of its own that carries it.
    void offer(const std::string& version)
    {
        offer(version, TestSupport::UpdateModeWrist::makeImage(DizVersion::parse(version), 1025));
    }

    void startEngine() override
    {
        engine = std::make_unique<FirmwareEngine>(data, config, dir.path() / "tmp");
        setUpFirmwareEngine(*engine, timing, web.baseUrl(), facadeScript);
        ASSERT_TRUE(engine->init(&client, kAppKey, Pathova::Testing));
    }

    std::shared_ptr<EndDevice> makeWrist(std::shared_ptr<Vuduzudad::DizHost> host, bool updateMode) override
    {
        auto made = makeFirmwareWrist(std::move(host), updateMode, model.applicationVersion(), memory,
                                      updateMode ? updateModeOptions : applicationOptions);
        std::lock_guard<std::mutex> lock(lastMadeLock);
        lastMade = made;
        return made;
    }
    // The device a restart brought last, handed to the engine now (as the
    // user plugs it in again after the update gave up on it); false when
    // the engine did not take it.
    bool handOverLastMade()
    {
        std::shared_ptr<EndDevice> device;
        {
            std::lock_guard<std::mutex> lock(lastMadeLock);
            device = lastMade;
        }
        if (!device)
            return false;
        if (auto current = engine->getCurrentDevice(); current && current != device)
            engine->deviceLost(current);
        engine->deviceFound(device);
        for (int i = 0; i < 10000; ++i) {
            if (engine->getCurrentDevice() == device)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    bool handsOver(const std::shared_ptr<EndDevice>& device) override
    {
        return !(applicationStaysAway.load() && device->hasOption("firmware.bootupdate"));
    }

    // ---- an update whose restore does not finish ----
    // The device comes back from each reset on the new firmware's defaults;
    // `also` runs then with the number of resets so far.
    void factoryAtReset(std::function<void(int)> also = nullptr)
    {
        model.setResetObserver([this, also] {
            std::lock_guard<std::mutex> lock(memory->lock);
            memory->units = "factory";
            memory->weight = "50";
            if (also)
                also(++resets);
        });
    }
    std::atomic<int> resets{0};
    bool restorePending() const
    {
        return Tarvo::LogLibrary::appInstance().isFirmwareSettingsRestorePending(kSerial);
    }
    enum class RestoreFault { Refused, DeviceGone };
    // The first update of the engine's device: the offered image goes in,
    // the device comes back on its defaults (factoryAtReset with `also`) and
    // then refuses the restore, or goes away as it is asked to take it. The
    // update ends `code` with the restore left to the device's next
    // connection.
    void updateWhoseRestoreFails(const char* code = "9", RestoreFault fault = RestoreFault::Refused,
                                 std::function<void(int)> also = nullptr)
    {
        offer(kOffered, image);
        factoryAtReset(std::move(also));
        if (fault == RestoreFault::DeviceGone)
            memory->goneAtSave = true;
        else
            memory->saveResult = DEVICE_RESULT_ERROR;
        ASSERT_NO_FATAL_FAILURE(startWithWrist());
        EXPECT_EQ(engine->updateFirmware(false), 2);
        EXPECT_EQ(finished(), (std::vector<std::string>{code}));
        ASSERT_TRUE(restorePending());
    }

    // ---- what happened ----
    std::vector<int> progress() const
    {
        std::vector<int> out;
        for (const SyncTest::Call& call : client.log.calls())
            if (call.name == "firmwareUpdateProgress")
                out.push_back(std::stoi(call.args));
        return out;
    }
    std::vector<std::string> finished() const
    {
        std::vector<std::string> out;
        for (const SyncTest::Call& call : client.log.calls())
            if (call.name == "firmwareUpdateFinished")
                out.push_back(call.args);
        return out;
    }
    std::size_t firmwareRequests() const { return requestsOf(DIZ_MSG_ID_FIRMWARE); }
    std::size_t updateModeRequests() const
    {
        return requestsOf(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_UPDATE_MODE);
    }
    std::filesystem::path backupFile() const
    {
        return data / (std::string("firmware_device_settings_") + kSerial + ".xml");
    }
    std::filesystem::path nodeFile(const std::string& name) const
    {
        return data / ("firmware_" + name + "_node_settings_" + kSerial + ".bin");
    }
    std::vector<uint8_t> imageBytes() const { return std::vector<uint8_t>(image.begin(), image.end()); }
    // Sizes of the pieces of each upload.
    std::vector<std::vector<std::size_t>> pieceSizes() const
    {
        std::vector<std::vector<std::size_t>> out;
        for (const auto& upload : model.uploads()) {
            out.emplace_back();
            for (const auto& piece : upload.pieces)
                out.back().push_back(piece.size());
        }
        return out;
    }
};

} // namespace FirmwareTest
