#pragma once

// A history's firmware update, run by the engine itself on the history's own
// rig: the web offers an image of the device's next build (the stand-in's
// firmware resources), the device goes into update mode and comes back as
// its boot loader ("BSL", the mapping's update-mode entry), takes the upload
// and comes back from the reset on the new build with what a new firmware
// starts with (its settings the factory's, its points gone), and the engine
// restores, marks and closes as it does for the user. A run may be stopped
// at one phase: the backup's settings read refused, the web's merge
// failing, the image download failing, update mode refused, every upload
// start refused, the device not back within the restart wait, the restore's
// settings write refused, the device gone during the restore, or the closing
// sync failing; in replays also every backup read refused, or the reset
// after the upload refused (the recovery check then resets the device out
// of its boot loader). Each restart takes the old link down (as the device does)
// and a watcher plugs the device in again, as the device coming back does.

#include "FaultMatrix/HistoryRigs.h"
#include "Tarvo/Device/DeviceManager.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "support/FirmwareResources.h"
#include "support/UpdateModeWrist.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace FaultMatrix {

// Where a firmware update of a history is stopped.
enum class UpdateStop {
    None,
    BackupRead,
    WebMerge,
    Download,
    UpdateMode,
    Upload,
    RestartWait,
    RestoreRefused,
    RestoreLost,
    ClosingSync,
    // Every read of the backup's settings refused: named in replays only,
    // so that the generated histories of a seed stay as they were.
    BackupUnreadable,
    // The reset after the upload refused: the device stays in its boot
    // loader until the recovery check's reset brings it back on the new
    // firmware. In replays only, as the one above.
    ResetRefused,
};

// The stops named in replays only.
inline const std::vector<std::pair<UpdateStop, std::string>>& replayStops()
{
    static const std::vector<std::pair<UpdateStop, std::string>> all = {
        {UpdateStop::BackupUnreadable, "backup unreadable"},
        {UpdateStop::ResetRefused, "reset refused"},
    };
    return all;
}

inline const std::vector<std::pair<UpdateStop, std::string>>& updateStops()
{
    static const std::vector<std::pair<UpdateStop, std::string>> all = {
        {UpdateStop::None, "done"},
        {UpdateStop::BackupRead, "backup read"},
        {UpdateStop::WebMerge, "web merge"},
        {UpdateStop::Download, "download"},
        {UpdateStop::UpdateMode, "update mode"},
        {UpdateStop::Upload, "upload"},
        {UpdateStop::RestartWait, "restart wait"},
        {UpdateStop::RestoreRefused, "restore refused"},
        {UpdateStop::RestoreLost, "restore lost"},
        {UpdateStop::ClosingSync, "closing sync"},
    };
    return all;
}

inline std::string nameOf(UpdateStop stop)
{
    for (const auto& [s, name] : updateStops())
        if (s == stop)
            return name;
    for (const auto& [s, name] : replayStops())
        if (s == stop)
            return name;
    return "?";
}

inline std::optional<UpdateStop> updateStopNamed(const std::string& name)
{
    for (const auto& [s, n] : updateStops())
        if (n == name)
            return s;
    for (const auto& [s, n] : replayStops())
        if (n == name)
            return s;
    return std::nullopt;
}

// What a family tells the update about its device.
struct FirmwareDevice {
    // The application's identity as it runs now.
    TestSupport::DizDeviceScript::Identity identity;
    // The settings read and write of the device's settings store.
    uint8_t settingsReadId = 0, settingsReadSubId = 0;
    uint8_t settingsWriteId = 0, settingsWriteSubId = 0;
    // A new firmware's first start: the factory's settings, no points. Runs
    // on the simulator's thread.
    std::function<void()> factory;
};

// The firmware side of a history's rig; made at its first update and kept
// for the session (the simulator keeps its answers).
class HistoryFirmware {
public:
    // Arms a web fault on the first request whose path starts with the
    // prefix; a history's web (HistoryWeb) gives it.
    using ArmWeb = std::function<void(WebFault, const std::string& pathPrefix)>;

    HistoryFirmware(SyncTest::DeviceSyncRig& rig, FirmwareDevice device, ArmWeb armWeb)
        : m_rig(rig), m_device(std::move(device)), m_armWeb(std::move(armWeb)),
          m_resources(rig.server, rig.account.appKey),
          m_wrist(*rig.sim, DizVersion(m_device.identity.software[0], m_device.identity.software[1],
                                       uint16_t(m_device.identity.software[2] | m_device.identity.software[3] << 8)))
    {
        TestSupport::DizSimulator& sim = *rig.sim;
        sim.setResponder(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_UPDATE_MODE, [this](const DizPacket&) {
            TestSupport::DizDeviceScript::Identity bsl = m_device.identity;
            bsl.name = "BSL";
            std::copy(bsl.bootloader, bsl.bootloader + 4, bsl.software);
            m_rig.identity->setIdentity(bsl);
            ++m_restartsAsked;
            return std::optional<TestSupport::DizSimulator::Reply>(TestSupport::DizSimulator::Reply());
        });
        m_wrist.setResetObserver([this]() { afterReset(); });
        m_watcher = std::thread([this] { watch(); });
    }

    ~HistoryFirmware()
    {
        m_stop.store(true);
        if (m_watcher.joinable())
            m_watcher.join();
    }

    HistoryFirmware(const HistoryFirmware&) = delete;
    HistoryFirmware& operator=(const HistoryFirmware&) = delete;

    // The firmware the device now runs changed outside an update (the
    // history's firmware version step).
    void setIdentity(const TestSupport::DizDeviceScript::Identity& identity) { m_device.identity = identity; }
    const TestSupport::DizDeviceScript::Identity& identity() const { return m_device.identity; }

    struct Run {
        // The codes of firmwareUpdateFinished of each run, in order (a run
        // left in the boot loader is followed by a forced one, as the
        // program starts it).
        std::vector<int> codes;
        // The device was found again as the application at the end.
        bool back = false;
        // The fault of the stop met the run.
        bool struck = false;
        std::string text() const
        {
            std::string out;
            for (int code : codes)
                out += (out.empty() ? "" : ", then ") + std::to_string(code);
            return out;
        }
    };

    // One update, `forced` or offered, stopped at `stop`.
    Run run(bool forced, UpdateStop stop)
    {
        Run result;
        SyncTest::DeviceSyncRig& r = m_rig;
        // The next build of the firmware the device runs.
        TestSupport::DizDeviceScript::Identity next = m_device.identity;
        uint16_t build = uint16_t(next.software[2] | next.software[3] << 8);
        ++build;
        const DizVersion offered(next.software[0], next.software[1], build);
        m_resources.offer("*", "*", offered.toString(), TestSupport::UpdateModeWrist::makeImage(offered, 1025));
        m_installsAtStart = m_wrist.installs();
        m_restartsAtStart = m_restartsAsked.load();
        m_stopAt = stop;
        m_struck.store(false);
        setTiming(stop == UpdateStop::RestartWait);
        m_stayAway.store(false);

        TestSupport::DizSimulator& sim = *r.sim;
        sim.clearFaults();
        if (stop == UpdateStop::BackupRead || stop == UpdateStop::BackupUnreadable) {
            TestSupport::DizSimulator::Fault refused = TestSupport::DizSimulator::Fault::refusedOnce(
                m_device.settingsReadId, m_device.settingsReadSubId);
            // Refused at every read until the device goes into update mode.
            if (stop == UpdateStop::BackupUnreadable) {
                refused.count = -1;
                refused.active = [this] { return m_restartsAsked.load() == m_restartsAtStart; };
            }
            refused.rewrite = [this](const DizPacket&, const std::vector<uint8_t>& data) {
                m_struck.store(true);
                return data;
            };
            sim.addFault(refused);
        }
        if (stop == UpdateStop::UpdateMode) {
            TestSupport::DizSimulator::Fault refused =
                TestSupport::DizSimulator::Fault::refusedOnce(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_UPDATE_MODE);
            refused.rewrite = [this](const DizPacket&, const std::vector<uint8_t>& data) {
                m_struck.store(true);
                return data;
            };
            sim.addFault(refused);
        }
        if (stop == UpdateStop::Upload)
            m_wrist.refuseStarts(4);
        if (stop == UpdateStop::ResetRefused) {
            TestSupport::DizSimulator::Fault refused =
                TestSupport::DizSimulator::Fault::refusedOnce(DIZ_MSG_ID_SYSTEM, DIZ_MSG_SUBID_RESET);
            // Every reset of the run (ahead of the restarts' own fault).
            refused.count = -1;
            refused.rewrite = [this](const DizPacket&, const std::vector<uint8_t>& data) {
                m_struck.store(true);
                return data;
            };
            sim.addFault(refused);
        }
        closeTheLinkAtRestarts(sim);
        if (stop == UpdateStop::WebMerge)
            m_armWeb(WebFault::Status503, "/userdevices/");
        if (stop == UpdateStop::Download)
            m_armWeb(WebFault::Status503, "/firmware/images/");

        const std::size_t finishedBefore = r.client.log.count("firmwareUpdateFinished");
        r.engine->updateFirmware(forced);
        // A device that comes back outside a restart wait is adopted as a
        // device plugged in; the run waits for that to be told.
        const std::size_t connectedAfterRun = r.client.log.count("deviceConnected");
        bool pluggedAfter = m_stayAway.load();
        m_stayAway.store(false);
        if (stop == UpdateStop::Upload) {
            m_struck.store(m_wrist.uploads().empty() ||
                           std::all_of(m_wrist.uploads().begin(), m_wrist.uploads().end(),
                                       [](const auto& upload) { return upload.pieces.empty(); }));
        }
        // Faults end with the run that met them.
        sim.clearFaults();
        m_stopAt = UpdateStop::None;
        setTiming(false);
        result.codes = codesSince(finishedBefore);
        // The boot loader runs no application: the recovery check that the
        // program runs beside the next sync resets it, and the device comes
        // back through the engine's restart hand-over, not as one plugged
        // in.
        if (stop == UpdateStop::ResetRefused && inBootLoader()) {
            r.identity->setAppStatus(0, 1);
            closeTheLinkAtRestarts(sim);
            r.engine->deviceRecoveryCheck();
            sim.clearFaults();
            r.identity->setAppStatus(0, 0);
        }
        // A device left in its boot loader gets the forced update the
        // program offers it.
        for (int attempt = 0; attempt < 2 && inBootLoader(); ++attempt) {
            closeTheLinkAtRestarts(sim);
            const std::size_t before = r.client.log.count("firmwareUpdateFinished");
            r.engine->updateFirmware(true);
            sim.clearFaults();
            for (int code : codesSince(before))
                result.codes.push_back(code);
        }
        result.struck = m_struck.load();
        // Every restart asked for has been dealt with; a device that stayed
        // away (or went during the restore) is plugged in again.
        waitForRestarts();
        result.back = waitForApplication(std::chrono::seconds(sim.connected() ? 10 : 1));
        if (!result.back) {
            plugIn();
            pluggedAfter = true;
            result.back = waitForApplication(std::chrono::seconds(20));
        }
        if (result.back && pluggedAfter)
            result.back = r.client.log.waitFor("deviceConnected", connectedAfterRun + 1, std::chrono::seconds(20));
        return result;
    }

private:
    // A restart (update mode or reset) takes the link down right behind its
    // answer, as the device does.
    static void closeTheLinkAtRestarts(TestSupport::DizSimulator& sim)
    {
        for (uint8_t sub : {uint8_t(DIZ_MSG_SUBID_UPDATE_MODE), uint8_t(DIZ_MSG_SUBID_RESET)}) {
            TestSupport::DizSimulator::Fault closing;
            closing.id = DIZ_MSG_ID_SYSTEM;
            closing.subId = sub;
            closing.closeAfterReply = true;
            sim.addFault(closing);
        }
    }

    void setTiming(bool shortWait)
    {
        Tarvo::SyncServiceImplementation::Timing timing;
        timing.serviceCycle = std::chrono::milliseconds(1);
        timing.progressTick = std::chrono::milliseconds(20);
        timing.restartSettle = std::chrono::milliseconds(0);
        // Generous, as a slow machine must not turn a slow reconnect into a
        // failure; the stop at the restart wait runs it out.
        timing.restartWaitLimit = shortWait ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(20000);
        timing.firmwareStartPause = std::chrono::milliseconds(20);
        timing.firmwarePieceLimit = std::chrono::milliseconds(5000);
        m_rig.engine->setTiming(timing);
    }

    std::vector<int> codesSince(std::size_t before) const
    {
        std::vector<int> out;
        std::size_t seen = 0;
        for (const SyncTest::Call& call : m_rig.client.log.calls())
            if (call.name == "firmwareUpdateFinished" && ++seen > before)
                out.push_back(std::stoi(call.args));
        return out;
    }

    bool inBootLoader() const
    {
        const auto device = m_rig.engine->getCurrentDevice();
        return device && device->hasOption("firmware.upload");
    }

    // On the simulator's thread, before the reset's answer goes out.
    void afterReset()
    {
        TestSupport::DizDeviceScript::Identity application = m_device.identity;
        if (m_wrist.installs() > m_installsAtStart) {
            const DizVersion version = m_wrist.applicationVersion();
            application.software[0] = uint8_t(version.major);
            application.software[1] = uint8_t(version.minor);
            application.software[2] = uint8_t(version.build & 0xFF);
            application.software[3] = uint8_t(version.build >> 8);
            m_device.identity = application;
            m_installsAtStart = m_wrist.installs();
            if (m_device.factory)
                m_device.factory();
        }
        m_rig.identity->setIdentity(application);
        if (m_stopAt == UpdateStop::RestoreRefused || m_stopAt == UpdateStop::RestoreLost) {
            TestSupport::DizSimulator::Fault fault;
            fault.id = m_device.settingsWriteId;
            fault.subId = m_device.settingsWriteSubId;
            // Refused at every try of the run (the closing sync tries the
            // restore again); gone right behind the first write's answer.
            fault.count = m_stopAt == UpdateStop::RestoreLost ? 1 : -1;
            if (m_stopAt == UpdateStop::RestoreRefused) {
                fault.errorFlags = DIZ_ERROR_FLAG_FAILED;
                fault.notCarriedOut = true;
            } else {
                fault.closeAfterReply = true;
            }
            fault.rewrite = [this](const DizPacket&, const std::vector<uint8_t>& data) {
                m_struck.store(true);
                return data;
            };
            m_rig.sim->addFault(fault);
        }
        if (m_stopAt == UpdateStop::ClosingSync)
            m_armWeb(WebFault::Status503, "/userdevices/");
        // The device comes back only once the run has ended.
        if (m_stopAt == UpdateStop::RestartWait) {
            m_stayAway.store(true);
            m_struck.store(true);
        }
        ++m_restartsAsked;
    }

    // The device manager finds the device on the link again, as when a
    // device comes back on a new port.
    void plugIn()
    {
        std::lock_guard<std::mutex> lock(m_plugLock);
        DeviceManager& manager = DeviceManager::appInstance();
        manager.reset();
        Vuduzudad::PortManager::appInstance().removePortHost(Vuduzudad::PORT_TYPE_NETWORK);
        manager.init((m_rig.config / "Devices.xml").string());
        manager.start();
    }

    // Each restart: once the device has left its link, it comes back on a
    // new one (unless the run keeps it away until its end).
    void watch()
    {
        while (!m_stop.load()) {
            if (m_restartsDone.load() >= m_restartsAsked.load() || m_stayAway.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            for (int i = 0; i < 2500 && m_rig.sim->connected() && !m_stop.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (m_stayAway.load())
                continue;
            if (!m_stop.load())
                plugIn();
            // Counted once the device manager is on the new link: the run's
            // end must not plug in beside it.
            ++m_restartsDone;
        }
    }

    void waitForRestarts()
    {
        for (int i = 0; i < 5000 && m_restartsDone.load() < m_restartsAsked.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    bool waitForApplication(std::chrono::seconds within)
    {
        const auto limit = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < limit) {
            const auto device = m_rig.engine->getCurrentDevice();
            if (device && !device->hasOption("firmware.upload") && m_rig.sim->connected())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    SyncTest::DeviceSyncRig& m_rig;
    FirmwareDevice m_device;
    ArmWeb m_armWeb;
    TestSupport::FirmwareResources m_resources;
    TestSupport::UpdateModeWrist m_wrist;
    std::size_t m_installsAtStart = 0;
    std::atomic<UpdateStop> m_stopAt{UpdateStop::None};
    std::atomic<bool> m_struck{false};
    std::atomic<bool> m_stayAway{false};
    std::atomic<std::size_t> m_restartsAsked{0};
    std::atomic<std::size_t> m_restartsAtStart{0};
    std::atomic<std::size_t> m_restartsDone{0};
    std::atomic<bool> m_stop{false};
    std::mutex m_plugLock;
    std::thread m_watcher;
};

} // namespace FaultMatrix
