// Faults during a firmware update, on the firmware update rig of the engine
// tests (a wrist computer on the DIZ simulator that goes into update mode,
// takes the image in pieces and comes back from the reset with the image's
// version; the version, information and image from the stand-in web
// service; the backup in the real log library). The web offers a newer
// firmware; a clean reference run lists the messages of the transfer (update
// mode, upload start, the pieces, the reset) and the web's firmware
// requests. Each case is a fresh rig whose device meets one fault at one
// message of the transfer (refused, short, nothing, silent, lost: as in the
// wrist matrix) or whose web answers one firmware request wrongly, an update
// run, and a second run with the fault gone: forced when the device waits in
// update mode, as the client starts it then. The rules of FaultMatrix.h
// judge each case, with the run as one step whose result is the code the
// run finished with: the device's firmware, settings and markup nodes and
// the library's backup end as they were or as a clean run leaves them, a run
// that reports success left what a clean run leaves, and the next run
// completes the update.

#include "CaseRunner.h"
#include "DizFaults.h"
#include "JumpingClock.h"
#include "Sync/FirmwareUpdateSupport.h"
#include "WebFaults.h"

#include "Tarvo/Device/DeviceInfoCache.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneDevice.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneLegacyDevice.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Markup/BzmlTestUtil.h"
#include "support/CorvaneModel.h"
#include "support/DizMarkupScript.h"
#include "support/MirelAreasModel.h"
#include "support/MirelFamilyScript.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace tests_FaultMatrix_test_firmware_faults {
namespace {

using FaultMatrix::DeviceFault;
using FaultMatrix::JumpingClock;
using FaultMatrix::Message;
using FaultMatrix::ReferenceSync;
using FaultMatrix::Snapshot;
using FaultMatrix::WebCase;

const std::string kFamily = "Firmware";

// The backup's reads (the settings, the timeline and the history) are the
// wrist class's own and never reach the simulator: a case strikes the k-th
// of them there (counted from 1 in the run; message kBackupRead + k). A
// refused read fails, a silent one times out, a short one gives half the
// document, one that gives nothing answers OK with an empty document.
constexpr std::size_t kBackupRead = 100;

struct BackupReads {
    std::mutex lock;
    std::vector<std::string> seen;
    std::size_t strikeAt = 0;
    DeviceFault kind = DeviceFault::Refused;
    std::shared_ptr<std::atomic<bool>> struck;

    // The fault the read `what` meets, if any.
    std::optional<DeviceFault> next(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(what);
        if (strikeAt == 0 || seen.size() != strikeAt)
            return std::nullopt;
        if (struck)
            struck->store(true);
        return kind;
    }
};

inline DeviceResult failedRead(DeviceFault kind)
{
    return kind == DeviceFault::Silent ? DEVICE_RESULT_ERROR_TIMEOUT : DEVICE_RESULT_ERROR;
}

class BackupWrist : public FirmwareTest::FirmwareWrist {
public:
    BackupWrist(const DizExtendedDeviceInfo& info, std::shared_ptr<Vuduzudad::ProtocolHost> host,
                std::shared_ptr<FirmwareTest::WristMemory> memory, std::shared_ptr<BackupReads> reads)
        : FirmwareWrist(info, std::move(host), std::move(memory)), m_reads(std::move(reads))
    {
    }
    DeviceResult loadSettings(boost::property_tree::ptree& tree) override
    {
        const auto fault = m_reads->next("backup settings");
        if (!fault)
            return FirmwareWrist::loadSettings(tree);
        if (*fault == DeviceFault::Refused || *fault == DeviceFault::Silent)
            return failedRead(*fault);
        // The settings are one member: half of them is none.
        return DEVICE_RESULT_OK;
    }
    DeviceResult getZmlData(const std::string& query, std::string& response) override
    {
        const auto fault = m_reads->next(query.find("TimelinePart") != std::string::npos ? "backup timeline"
                                                                                         : "backup history");
        if (fault && (*fault == DeviceFault::Refused || *fault == DeviceFault::Silent))
            return failedRead(*fault);
        const DeviceResult result = FirmwareWrist::getZmlData(query, response);
        if (fault && *fault == DeviceFault::Short)
            response.resize(response.size() / 2);
        if (fault && *fault == DeviceFault::Nothing)
            response = "<zml></zml>";
        return result;
    }

private:
    std::shared_ptr<BackupReads> m_reads;
};

// The engine tests' fixture, set up and torn down by the case that owns it.
class UpdateRig : public FirmwareTest::FirmwareUpdateRig {
public:
    ~UpdateRig() override { TearDown(); }
    void TestBody() override {}

    // Started, the newer firmware offered, the wrist current.
    bool open()
    {
        SetUp();
        offer(FirmwareTest::kOffered, image);
        startWithWrist();
        return !::testing::Test::HasFatalFailure();
    }

    // One update run, forced when the device waits in update mode.
    int run()
    {
        auto device = engine->getCurrentDevice();
        const bool forced = device && device->hasOption("firmware.upload");
        m_result = engine->updateFirmware(forced);
        return m_result;
    }

    // The device found again: the one a restart brought back on a link of
    // its own when there is one, else the device unplugged and plugged in
    // again as it is now (in its boot loader or as the application).
    bool replug()
    {
        if (!wrist->settle(std::chrono::seconds(20)))
            return false;
        auto lost = engine->getCurrentDevice();
        if (sim.connected()) {
            // Discovery would have seen the old device's link go.
            const std::shared_ptr<EndDevice> back = lastMade();
            if (lost && lost != back)
                engine->deviceLost(lost);
            return becomesCurrent(back);
        }
        const bool updateMode = lost && lost->hasOption("firmware.upload");
        if (lost)
            engine->deviceLost(lost);
        std::shared_ptr<EndDevice> device = wrist->connect(updateMode);
        if (!device)
            return false;
        engine->deviceFound(device);
        return becomesCurrent(device);
    }

    // The firmware the device runs, its settings and markup nodes as last
    // written, the library's backup; the run's finishing code as the result
    // of its one step.
    Snapshot snapshot(std::size_t firstCall)
    {
        Snapshot s;
        s.stores["firmware"] = model.applicationVersion().toString() + " " +
                               FaultMatrix::contentKey(model.installedImage());
        {
            std::lock_guard<std::mutex> lock(memory->lock);
            std::string settings = "as made";
            if (!memory->savedSettings.empty()) {
                std::ostringstream out;
                boost::property_tree::write_xml(out, memory->savedSettings.back());
                const std::string text = out.str();
                settings = "written " + FaultMatrix::contentKey(FaultMatrix::Bytes(text.begin(), text.end()));
            }
            s.stores["settings"] = settings;
            std::string timeline = "as made", history = "as made";
            for (const std::string& write : memory->markupWrites)
                (write.find("TimelinePart") != std::string::npos ? timeline : history) = write;
            s.stores["markup"] = timeline + " " + history;
        }
        const std::string backup = SyncTest::readFile(backupFile());
        s.stores["backup"] = FaultMatrix::contentKey(FaultMatrix::Bytes(backup.begin(), backup.end()));
        for (const char* store : {"firmware", "settings", "markup", "backup"})
            s.storeStep[store] = 0;
        const std::vector<SyncTest::Call> calls = client.log.calls();
        for (std::size_t i = firstCall; i < calls.size(); ++i)
            if (calls[i].name == "firmwareUpdateFinished")
                s.steps.push_back("0|" + calls[i].args);
        s.result = m_result;
        return s;
    }

    // Calls `made` with each device a restart brings.
    void watchDevices(std::function<void(EndDevice&)> made)
    {
        std::lock_guard<std::mutex> lock(m_madeLock);
        m_made = std::move(made);
    }
    std::shared_ptr<EndDevice> makeWrist(std::shared_ptr<Vuduzudad::DizHost> host, bool updateMode) override
    {
        DizExtendedDeviceInfo info;
        info.setName(updateMode ? "BSL" : FirmwareTest::kModel);
        info.setSerial(FirmwareTest::kWristSerial);
        info.softwareVersion = updateMode ? DizVersion(0, 9, 1) : model.applicationVersion();
        info.hardwareVersion = DizVersion(66, 2, 0);
        info.maxPacketSize = 1024;
        auto device = std::make_shared<BackupWrist>(info, std::move(host), memory, backupReads);
        device->setModel(FirmwareTest::kModel);
        device->setOptions(updateMode ? updateModeOptions : applicationOptions);
        std::lock_guard<std::mutex> lock(m_madeLock);
        m_lastMade = device;
        if (m_made)
            m_made(*device);
        return device;
    }

private:
    std::shared_ptr<EndDevice> lastMade()
    {
        std::lock_guard<std::mutex> lock(m_madeLock);
        return m_lastMade;
    }
    // The engine adopts the device (it runs discovery's hand-over on its
    // own thread).
    bool becomesCurrent(const std::shared_ptr<EndDevice>& device)
    {
        for (int i = 0; i < 10000 && device; ++i) {
            if (engine->getCurrentDevice() == device)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    std::shared_ptr<EndDevice> m_lastMade;

public:
    std::shared_ptr<BackupReads> backupReads = std::make_shared<BackupReads>();

private:
    int m_result = 0;
    std::mutex m_madeLock;
    std::function<void(EndDevice&)> m_made;
};

// The requests of a run: the backup's reads, then the transfer from the
// update-mode request to the reset.
bool inTransfer(const DizPacket& p)
{
    return (p.header.id == DIZ_MSG_ID_SYSTEM || p.header.id == DIZ_MSG_ID_FIRMWARE) &&
           !FaultMatrix::isAck(p);
}

// A clean run and the one after it (nothing newer is offered then), the
// messages of its transfer and its firmware requests to the web.
void referenceRun(ReferenceSync& ref, std::vector<std::string>& webKeys, std::vector<std::string>& webBodies)
{
    UpdateRig rig;
    ASSERT_TRUE(rig.open());
    const std::size_t base = rig.sim.messageCount();
    ASSERT_EQ(base, rig.sim.received().size());
    FaultMatrix::AnswerLog answers(rig.sim, base);
    std::mutex lock;
    rig.web.setFault([&](const TestSupport::RecordedRequest& r, std::size_t n,
                         const TestSupport::WebStandIn::RoutedAnswer& routed) {
        TestSupport::StandInReply reply = routed();
        std::lock_guard<std::mutex> guard(lock);
        if (webKeys.size() <= n) {
            webKeys.resize(n + 1);
            webBodies.resize(n + 1);
        }
        webKeys[n] = FaultMatrix::requestKey(r);
        webBodies[n] = reply.body;
        return reply;
    });
    const std::size_t firstCall = rig.client.log.calls().size();
    ref.before = rig.snapshot(firstCall);
    {
        std::lock_guard<std::mutex> guard(rig.backupReads->lock);
        rig.backupReads->seen.clear();
    }
    ASSERT_EQ(rig.run(), 0) << SyncTest::readFile(rig.data / "vaskelapp.log");
    std::vector<std::string> backupSeen;
    {
        std::lock_guard<std::mutex> guard(rig.backupReads->lock);
        backupSeen = rig.backupReads->seen;
    }
    rig.web.setFault(nullptr);
    ref.clean = rig.snapshot(firstCall);
    // The run installs the offered image and keeps a backup of what the
    // device held; it says it finished well.
    ref.declared.written = {"firmware", "backup"};
    ref.declared.steps = std::vector<std::string>{"0|0"};
    ref.declared.result = 0;
    const std::vector<DizPacket> received = rig.sim.received();
    const std::size_t againCall = rig.client.log.calls().size();
    rig.run();
    ref.cleanAgain = rig.snapshot(againCall);
    {
        // The backup's reads, ahead of the transfer.
        for (std::size_t k = 0; k < backupSeen.size(); ++k) {
            Message m;
            m.number = kBackupRead + k + 1;
            m.what = backupSeen[k];
            m.request = true;
            m.shortable = m.what != "backup settings";
            m.emptiable = true;
            ref.messages.push_back(m);
        }
    }
    bool transfer = false;
    for (std::size_t i = base; i < received.size(); ++i) {
        const DizPacket& p = received[i];
        transfer = transfer || (p.header.id == DIZ_MSG_ID_SYSTEM && p.header.subId == DIZ_MSG_SUBID_UPDATE_MODE);
        if (transfer ? inTransfer(p) : !FaultMatrix::isAck(p))
            ref.messages.push_back(answers.message(p, i - base + 1));
        if (p.header.id == DIZ_MSG_ID_SYSTEM && p.header.subId == DIZ_MSG_SUBID_RESET && !FaultMatrix::isAck(p))
            break;
    }
    std::printf("%s: reference run of %zu messages, finished %s -> %d\n", kFamily.c_str(), received.size() - base,
                FaultMatrix::joined(ref.clean.steps).c_str(), ref.clean.result);
    std::printf("%s: transfer (number:class/sub-id@step):%s\n", kFamily.c_str(),
                FaultMatrix::messageList(ref.messages).c_str());
    std::string requests;
    for (std::size_t j = 0; j < webKeys.size(); ++j)
        requests += "\n  " + std::to_string(j) + " " + webKeys[j];
    std::printf("%s: web requests:%s\n", kFamily.c_str(), requests.c_str());
}

// A fresh rig whose device meets the case's fault at message `m` (the
// device's clocks, of each device a restart brings, jump past the time-outs
// of what it leaves unanswered).
class DeviceCase : public FaultMatrix::CaseRig {
public:
    DeviceCase(DeviceFault kind, const Message& m) : m_kind(kind), m_message(m) {}
    bool open() { return m_rig.open(); }
    std::size_t calls() override { return m_rig.client.log.calls().size(); }
    Snapshot snapshot(std::size_t firstCall) override { return m_rig.snapshot(firstCall); }
    void strike() override
    {
        if (m_kind == DeviceFault::Silent) {
            const auto jumping = [this](EndDevice& device) {
                std::lock_guard<std::mutex> lock(m_clocksLock);
                m_clocks.push_back(std::make_unique<JumpingClock>(
                    device, [sim = &m_rig.sim] { return sim->faultedRequests(); }));
            };
            m_rig.watchDevices(jumping);
            if (auto device = m_rig.engine->getCurrentDevice())
                jumping(*device);
        }
        if (m_message.number > kBackupRead) {
            std::lock_guard<std::mutex> guard(m_rig.backupReads->lock);
            m_rig.backupReads->seen.clear();
            m_rig.backupReads->strikeAt = m_message.number - kBackupRead;
            m_rig.backupReads->kind = m_kind;
            m_rig.backupReads->struck = m_applied;
        } else if (m_kind == DeviceFault::Lost) {
            m_rig.sim.setDisconnectAfter(m_message.number);
            m_applied->store(true);
        } else {
            m_rig.sim.setFaultAt(m_message.number, FaultMatrix::faultOf(m_kind, m_applied));
        }
    }
    int sync() override
    {
        const int result = m_rig.run();
        m_rig.watchDevices(nullptr);
        std::lock_guard<std::mutex> lock(m_clocksLock);
        m_clocks.clear();
        return result;
    }
    bool struck() override { return m_applied->load(); }
    void clear() override
    {
        {
            std::lock_guard<std::mutex> guard(m_rig.backupReads->lock);
            m_rig.backupReads->strikeAt = 0;
        }
        m_rig.sim.setFaultAt(0, {});
        m_rig.wrist->clearFaults();
        m_rig.sim.setDisconnectAfter(0);
    }
    bool replug() override { return m_rig.replug(); }

private:
    DeviceFault m_kind;
    Message m_message;
    UpdateRig m_rig;
    std::shared_ptr<std::atomic<bool>> m_applied = std::make_shared<std::atomic<bool>>(false);
    std::mutex m_clocksLock;
    std::vector<std::unique_ptr<JumpingClock>> m_clocks;
};

// A fresh rig whose web answers the case's request wrongly.
class WebCaseRig : public FaultMatrix::CaseRig {
public:
    explicit WebCaseRig(WebCase c) : m_case(std::move(c)) {}
    bool open() { return m_rig.open(); }
    std::size_t calls() override { return m_rig.client.log.calls().size(); }
    Snapshot snapshot(std::size_t firstCall) override { return m_rig.snapshot(firstCall); }
    void strike() override
    {
        m_rig.web.setFault([this](const TestSupport::RecordedRequest& r, std::size_t n,
                                  const TestSupport::WebStandIn::RoutedAnswer& routed) {
            if (n != m_case.request)
                return routed();
            // Struck only where the request is the reference's.
            m_struck.store(FaultMatrix::requestKey(r) == m_case.key);
            return m_struck.load() ? FaultMatrix::faultyAnswer(m_case, routed) : routed();
        });
    }
    int sync() override { return m_rig.run(); }
    bool struck() override { return m_struck.load(); }
    void clear() override { m_rig.web.setFault(nullptr); }
    bool replug() override { return m_rig.replug(); }

private:
    WebCase m_case;
    UpdateRig m_rig;
    std::atomic<bool> m_struck{false};
};

template <class Kind>
FaultMatrix::Matrix<Kind> firmwareMatrix(ReferenceSync& ref)
{
    FaultMatrix::Matrix<Kind> matrix;
    matrix.family = kFamily;
    matrix.medium = "link";
    matrix.every = 2;
    matrix.reference = [&ref](ReferenceSync& out) { out = ref; };
    // The run is one step, each phase needing the one before: it stands
    // alone when it always says how it finished.
    matrix.loadReadNothing = [](const ReferenceSync&, const Message&, const Snapshot&, const Snapshot&) {
        return false;
    };
    matrix.lossReported = false;
    return matrix;
}

TEST(FirmwareFaultMatrix, Device)
{
    ReferenceSync ref;
    std::vector<std::string> keys, bodies;
    ASSERT_NO_FATAL_FAILURE(referenceRun(ref, keys, bodies));
    FaultMatrix::Matrix<DeviceFault> matrix = firmwareMatrix<DeviceFault>(ref);
    for (DeviceFault kind : FaultMatrix::kFaults)
        matrix.kinds.push_back({kind, FaultMatrix::faultName(kind)});
    matrix.lost = DeviceFault::Lost;
    matrix.mayLoseDevice = {DeviceFault::Silent};
    // A backup read is the wrist class's own: no link goes with it.
    matrix.fits = [](DeviceFault kind, const Message& m) {
        return FaultMatrix::faultFits(kind, m) && (m.number < kBackupRead || kind != DeviceFault::Lost);
    };
    matrix.open = [](DeviceFault kind, const Message& m) -> std::unique_ptr<FaultMatrix::CaseRig> {
        auto rig = std::make_unique<DeviceCase>(kind, m);
        if (!rig->open())
            return nullptr;
        return rig;
    };
    FaultMatrix::runMatrix(matrix);
}

// The web cases of the firmware requests (version, information, image): the
// web matrix's own choice of them, every one with TARVO_FAULT_MATRIX=full.
// A case is its own kind here, and its request its message.
TEST(FirmwareFaultMatrix, Web)
{
    ReferenceSync ref;
    FaultMatrix::Reference web;
    ASSERT_NO_FATAL_FAILURE(referenceRun(ref, web.keys, web.bodies));
    std::vector<WebCase> cases;
    for (const WebCase& c : FaultMatrix::webCases(web))
        if (c.key.rfind("GET /devices/", 0) == 0 || c.key.rfind("GET /firmware/", 0) == 0)
            cases.push_back(c);
    ref.messages.clear();
    FaultMatrix::Matrix<std::size_t> matrix = firmwareMatrix<std::size_t>(ref);
    std::vector<std::size_t> messageOf;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        matrix.kinds.push_back({k, FaultMatrix::nameOf(cases[k].fault)});
        Message m;
        m.number = cases[k].request;
        m.what = cases[k].key + (cases[k].member.empty() ? "" : " \"" + cases[k].member + "\"");
        const auto same = std::find_if(ref.messages.begin(), ref.messages.end(), [&m](const Message& other) {
            return other.number == m.number && other.what == m.what;
        });
        messageOf.push_back(std::size_t(same - ref.messages.begin()));
        if (same == ref.messages.end())
            ref.messages.push_back(m);
    }
    matrix.reference = [&ref](ReferenceSync& out) { out = ref; };
    matrix.lost = cases.size();
    // Each case strikes its own request (cases of several kinds share one).
    matrix.fits = [&ref, &messageOf](std::size_t k, const Message& m) {
        const Message& own = ref.messages[messageOf[k]];
        return m.number == own.number && m.what == own.what;
    };
    matrix.open = [&cases](std::size_t k, const Message&) -> std::unique_ptr<FaultMatrix::CaseRig> {
        auto rig = std::make_unique<WebCaseRig>(cases[k]);
        if (!rig->open())
            return nullptr;
        return rig;
    };
    FaultMatrix::runMatrix(matrix);
}

// ---- the first generation ------------------------------------------------------------

// A first-generation watch on the firmware rig: the "Wistel" on its current
// firmware or the older "Corvane" on 1.8, whose real device class reads and
// writes the settings record and the waypoint store of the simulator's
// model; the boot loader is the rig's. The new firmware starts on its own
// defaults: the user's weight gone (50 kg) and no waypoints. Each row is a
// fresh rig.
struct FirstGeneration {
    const char* name;
    bool legacy;
};
const FirstGeneration kFirstGeneration[] = {{"Wistel", false}, {"Corvane 1.8", true}};

class FirstGenerationRig : public FirmwareTest::FirmwareUpdateRig {
public:
    using Bytes = std::vector<uint8_t>;

    explicit FirstGenerationRig(const FirstGeneration& kind) : m_kind(kind) {}
    ~FirstGenerationRig() override { TearDown(); }
    void TestBody() override {}

    bool open()
    {
        SetUp();
        // The first generation's descriptors name neither the timeline nor
        // the history: the backup's markup reads find no such data. Made
        // first: the model's own waypoint commands go over the script's.
        markup = std::make_unique<TestSupport::DizMarkupScript>(sim);
        markup->setPathDescriptors(
            MarkupTest::message({MarkupTest::descriptorChunk(1, "<PTH>zml.DeviceSettings.Name\n<FRM>utf8\n")}));
        watch = std::make_unique<TestSupport::CorvaneModel>(sim);
        if (m_kind.legacy)
            watch->setFirmwareVersion(1, 8);
        watch->setSettings(record(70, Bytes()));
        watch->setWaypoints({waypoint("Spring")});
        identify(initialVersion());
        model.setResetObserver([this] { m_factoryNext.store(true); });
        firmware.offer(modelName(), FirmwareTest::kHardware, offered().toString(),
                       TestSupport::UpdateModeWrist::makeImage(offered(), 1025));
        startWithWrist();
        return !::testing::Test::HasFatalFailure();
    }

    std::shared_ptr<EndDevice> makeWrist(std::shared_ptr<Vuduzudad::DizHost> host, bool updateMode) override
    {
        if (updateMode)
            return FirmwareUpdateRig::makeWrist(std::move(host), true);
        if (m_factoryNext.exchange(false)) {
            // Back from a reset: the new firmware's defaults.
            watch->setSettings(record(50, watch->settings()));
            watch->setWaypoints({});
        }
        const DizVersion version = model.installs() ? model.applicationVersion() : initialVersion();
        std::shared_ptr<EndDevice> made;
        if (m_kind.legacy) {
            identify(version);
            DeviceInfoCache cache;
            made = std::shared_ptr<EndDevice>(CorvaneDevice_Legacy_1_8::create(std::move(host), cache));
        } else {
            DizExtendedDeviceInfo info;
            info.setName(modelName());
            info.setSerial(FirmwareTest::kWristSerial);
            info.softwareVersion = version;
            info.hardwareVersion = DizVersion(66, 2, 0);
            info.maxPacketSize = 1024;
            made = std::make_shared<CorvaneDevice>(info, std::move(host));
        }
        made->setModel(modelName());
        made->setOptions(applicationOptions);
        std::lock_guard<std::mutex> lock(lastMadeLock);
        lastMade = made;
        return made;
    }

    // The watch plugged in again after its link went.
    bool plugInAgain()
    {
        if (auto lost = engine->getCurrentDevice())
            engine->deviceLost(lost);
        std::shared_ptr<EndDevice> device = wrist->connect(false);
        if (!device)
            return false;
        engine->deviceFound(device);
        for (int i = 0; i < 10000; ++i) {
            if (engine->getCurrentDevice() == device)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // The user's weight on the watch, in whole kilograms.
    int weight() const
    {
        const Bytes r = watch->settings();
        return r.size() < weightAt() + 2 ? -1 : (r[weightAt()] | (r[weightAt() + 1] << 8)) / 100;
    }
    void userSetsWeight(int kilograms) { watch->setSettings(record(kilograms, watch->settings())); }
    std::vector<std::string> waypointNames() const
    {
        std::vector<std::string> out;
        for (const Bytes& r : watch->waypoints()) {
            const char* name = reinterpret_cast<const char*>(r.data());
            out.emplace_back(name, strnlen(name, std::min<std::size_t>(r.size(), 16)));
        }
        return out;
    }
    bool pending() const
    {
        return Tarvo::LogLibrary::appInstance().isFirmwareSettingsRestorePending(FirmwareTest::kWristSerial);
    }
    // Every request of the class and sub-id meets `kind` until the faults
    // are cleared; `struck` tells whether one met an answer it changed.
    void lastingFault(FaultMatrix::DeviceFault kind, uint8_t subId, const std::shared_ptr<std::atomic<bool>>& struck,
                      uint8_t id = 11)
    {
        TestSupport::DizSimulator::Fault fault = FaultMatrix::faultOf(kind, struck);
        fault.id = id;
        fault.subId = subId;
        fault.count = -1;
        sim.addFault(fault);
    }

    std::unique_ptr<TestSupport::DizMarkupScript> markup;
    std::unique_ptr<TestSupport::CorvaneModel> watch;

private:
    std::string modelName() const { return m_kind.legacy ? "Corvane" : FirmwareTest::kModel; }
    DizVersion initialVersion() const { return m_kind.legacy ? DizVersion(1, 8, 3) : DizVersion(1, 6, 10); }
    DizVersion offered() const
    {
        return m_kind.legacy ? DizVersion(1, 8, 4) : DizVersion::parse(FirmwareTest::kOffered);
    }
    std::size_t weightAt() const { return m_kind.legacy ? 31 : 48; }
    void identify(const DizVersion& version)
    {
        TestSupport::DizDeviceScript::Identity id;
        id.name = modelName();
        id.serial = FirmwareTest::kWristSerial;
        id.software[0] = uint8_t(version.major);
        id.software[1] = uint8_t(version.minor);
        id.software[2] = uint8_t(version.build);
        script.setIdentity(id);
    }
    // `base` (the record's size of zeros when empty) with the weight and the
    // rest of the person: born 1985, heart rates 185 and 55.
    Bytes record(int kilograms, Bytes base) const
    {
        const std::size_t size = m_kind.legacy ? TestSupport::CorvaneModel::kLegacySettingsSize1_8
                                               : TestSupport::CorvaneModel::kSettingsSize;
        if (base.size() != size)
            base.assign(size, 0);
        const unsigned hundredths = unsigned(kilograms) * 100;
        const uint8_t person[] = {uint8_t(hundredths), uint8_t(hundredths >> 8), uint8_t(1985 & 0xFF),
                                  uint8_t(1985 >> 8), 185, 55};
        std::copy(std::begin(person), std::end(person), base.begin() + std::ptrdiff_t(weightAt()));
        return base;
    }
    // A waypoint the watch holds (not new): at 61 N, 24 E.
    static Bytes waypoint(const std::string& name)
    {
        Bytes r(TestSupport::CorvaneModel::kWaypointSize, 0);
        std::copy(name.begin(), name.end(), r.begin());
        const uint8_t made[] = {30, 9, 4, 3, uint8_t(2016 & 0xFF), uint8_t(2016 >> 8)};
        std::copy(std::begin(made), std::end(made), r.begin() + 33);
        const int32_t lat = 610000000, lon = 240000000;
        for (int i = 0; i < 4; ++i) {
            r[std::size_t(39 + i)] = uint8_t(uint32_t(lat) >> (8 * i));
            r[std::size_t(43 + i)] = uint8_t(uint32_t(lon) >> (8 * i));
        }
        r[47] = 2;
        return r;
    }

    FirstGeneration m_kind;
    std::atomic<bool> m_factoryNext{false};
};

// A waypoint read that fails (refused, cut short, or answered with nothing,
// at the count or at a record, at every try) leaves the backup incomplete:
// the update does not start, and the next one, with the watch answering,
// puts the firmware in and the waypoint and the weight back.
TEST(FirmwareFaultRows, AFirstGenerationWaypointReadThatFailsTakesNoBackup)
{
    using FaultMatrix::DeviceFault;
    for (const FirstGeneration& kind : kFirstGeneration) {
        for (DeviceFault fault : {DeviceFault::Refused, DeviceFault::Short, DeviceFault::Nothing}) {
            for (uint8_t subId : {uint8_t(2), uint8_t(3)}) {
                SCOPED_TRACE(std::string(kind.name) + ": " + FaultMatrix::faultName(fault) + " lasting at 11/" +
                             std::to_string(subId));
                FirstGenerationRig rig(kind);
                ASSERT_TRUE(rig.open());
                auto struck = std::make_shared<std::atomic<bool>>(false);
                rig.lastingFault(fault, subId, struck);
                EXPECT_EQ(rig.engine->updateFirmware(false), 2);
                EXPECT_TRUE(struck->load());
                EXPECT_EQ(rig.finished(), (std::vector<std::string>{"3"}))
                    << SyncTest::readFile(rig.data / "vaskelapp.log");
                EXPECT_EQ(rig.updateModeRequests(), 0u);
                EXPECT_FALSE(std::filesystem::exists(rig.backupFile()));

                rig.wrist->clearFaults();
                rig.client.log.clear();
                EXPECT_EQ(rig.engine->updateFirmware(false), 0);
                EXPECT_EQ(rig.finished(), (std::vector<std::string>{"0"}))
                    << SyncTest::readFile(rig.data / "vaskelapp.log");
                EXPECT_EQ(rig.model.installs(), 1u);
                EXPECT_EQ(rig.waypointNames(), (std::vector<std::string>{"Spring"}));
                EXPECT_EQ(rig.weight(), 70);
            }
        }
    }
}

// The update's restore does not finish: its settings write refused, or the
// watch gone at it. The user then sets 75 kg on the watch, back on the new
// firmware's defaults; the next healthy sync restores the backup around that
// weight: the waypoint and the rest of the record come back, the weight
// stays. A restore refused again at a sync between keeps what the watch held
// after the reset as what the user's changes are told by.
struct PendingRestoreRow {
    const char* name;
    bool lostAtWrite;
    // Syncs whose restore is refused again after the user's change.
    int refusedAgain;
};

TEST(FirmwareFaultRows, AFirstGenerationPendingRestoreKeepsTheWeightSetOnTheWatch)
{
    const PendingRestoreRow rows[] = {
        {"settings write refused", false, 0},
        {"watch gone at the settings write", true, 0},
        {"settings write refused, and again at the next sync", false, 1},
    };
    for (const FirstGeneration& kind : kFirstGeneration) {
        for (const PendingRestoreRow& row : rows) {
            SCOPED_TRACE(std::string(kind.name) + ": " + row.name);
            FirstGenerationRig rig(kind);
            ASSERT_TRUE(rig.open());
            auto struck = std::make_shared<std::atomic<bool>>(false);
            if (row.lostAtWrite) {
                // The watch takes the record no more and the link goes
                // right behind its answer, after the reset.
                TestSupport::DizSimulator::Fault gone = FaultMatrix::faultOf(FaultMatrix::DeviceFault::Refused, struck);
                gone.id = 11;
                gone.subId = 1;
                gone.closeAfterReply = true;
                rig.sim.addFault(gone);
            } else {
                rig.lastingFault(FaultMatrix::DeviceFault::Refused, 1, struck);
            }
            EXPECT_EQ(rig.engine->updateFirmware(false), 2);
            EXPECT_TRUE(struck->load());
            EXPECT_EQ(rig.finished(), (std::vector<std::string>{"9"}));
            ASSERT_TRUE(rig.pending());
            EXPECT_EQ(rig.weight(), 50);

            if (row.lostAtWrite)
                ASSERT_TRUE(rig.plugInAgain());
            rig.userSetsWeight(75);
            for (int i = 0; i < row.refusedAgain; ++i) {
                rig.engine->syncDevice();
                EXPECT_TRUE(rig.pending());
                EXPECT_EQ(rig.weight(), 75);
            }
            rig.wrist->clearFaults();
            rig.engine->syncDevice();
            EXPECT_EQ(rig.weight(), 75);
            EXPECT_EQ(rig.waypointNames(), (std::vector<std::string>{"Spring"}));
            EXPECT_FALSE(rig.pending());
        }
    }
}

// ---- the Mirel --------------------------------------------------------------------------

// A Mirel on the firmware rig: the real device class reads and writes its
// settings, points and areas on the simulator's family script, which keeps
// the settings and points written to it. The new firmware starts on its own
// defaults: its own name, the volume at 0, no points.
class MirelUpdateRig : public FirstGenerationRig {
public:
    using Tree = boost::property_tree::ptree;
    MirelUpdateRig() : FirstGenerationRig(kFirstGeneration[0]) {}

    bool openMirel()
    {
        SetUp();
        identifyMirel(DizVersion(1, 6, 10));
        mirel = std::make_unique<TestSupport::MirelFamilyScript>(sim);
        areas = std::make_unique<TestSupport::MirelAreasModel>(*mirel);
        mirel->setAreas(TestSupport::MirelAreasModel::standardAreas());
        mirel->markup().keepSettingsWrites();
        mirel->markup().keepPoiWrites();
        mirel->setSettings(settings("Trail watch", 2));
        mirel->setPois({TestSupport::MirelFamilyScript::point("Harbour", "2016-02-01T10:00:00", 60.1, 24.5, 0)});
        // The timeline the backup takes along.
        Tree sample;
        sample.put("Source", "watch");
        sample.put("TimeISO8601", "2016-02-01T10:00:00");
        Tree timeline;
        timeline.add_child("Samples.Sample", sample);
        mirel->markup().setContentPart("zml.TimelinePart", timeline);
        model.setResetObserver([this] { m_factoryNext.store(true); });
        firmware.offer("Mirel", FirmwareTest::kHardware, FirmwareTest::kOffered,
                       TestSupport::UpdateModeWrist::makeImage(DizVersion::parse(FirmwareTest::kOffered), 1025));
        startWithWrist();
        return !::testing::Test::HasFatalFailure();
    }

    std::shared_ptr<EndDevice> makeWrist(std::shared_ptr<Vuduzudad::DizHost> host, bool updateMode) override
    {
        if (updateMode || !mirel)
            return FirmwareUpdateRig::makeWrist(std::move(host), updateMode);
        if (m_factoryNext.exchange(false)) {
            mirel->setSettings(settings("Mirel", 0));
            mirel->setPois({});
        }
        identifyMirel(model.applicationVersion());
        auto made = std::make_shared<MirelDevice>(std::move(host));
        made->setModel("Mirel");
        made->setOptions(applicationOptions);
        std::lock_guard<std::mutex> lock(lastMadeLock);
        lastMade = made;
        return made;
    }

    static Tree settings(const std::string& name, int volume)
    {
        Tree t;
        t.put("zml.DeviceSettings.Name", name);
        t.put("zml.DeviceSettings.Volume", volume);
        return t;
    }
    // The settings the watch was last told to keep.
    Tree lastWritten() const { return mirel->markup().write(DIZ_MSG_ID_SETTINGS, 1).tree; }

    std::unique_ptr<TestSupport::MirelFamilyScript> mirel;
    std::unique_ptr<TestSupport::MirelAreasModel> areas;

private:
    void identifyMirel(const DizVersion& version)
    {
        TestSupport::DizDeviceScript::Identity id;
        id.name = "Mirel";
        id.serial = FirmwareTest::kWristSerial;
        id.software[0] = uint8_t(version.major);
        id.software[1] = uint8_t(version.minor);
        id.software[2] = uint8_t(version.build);
        script.setIdentity(id);
    }
    std::atomic<bool> m_factoryNext{false};
};

// The Mirel's volume, as the first generation's weight above.
TEST(FirmwareFaultRows, AMirelPendingRestoreKeepsTheVolumeSetOnTheWatch)
{
    const PendingRestoreRow rows[] = {
        {"settings write refused", false, 0},
        {"watch gone at the settings write", true, 0},
        {"settings write refused, and again at the next sync", false, 1},
    };
    for (const PendingRestoreRow& row : rows) {
        SCOPED_TRACE(std::string("Mirel: ") + row.name);
        MirelUpdateRig rig;
        ASSERT_TRUE(rig.openMirel());
        auto struck = std::make_shared<std::atomic<bool>>(false);
        if (row.lostAtWrite) {
            TestSupport::DizSimulator::Fault gone = FaultMatrix::faultOf(FaultMatrix::DeviceFault::Refused, struck);
            gone.id = DIZ_MSG_ID_SETTINGS;
            gone.subId = 1;
            gone.closeAfterReply = true;
            rig.sim.addFault(gone);
        } else {
            rig.lastingFault(FaultMatrix::DeviceFault::Refused, 1, struck, DIZ_MSG_ID_SETTINGS);
        }
        EXPECT_EQ(rig.engine->updateFirmware(false), 2);
        EXPECT_TRUE(struck->load());
        EXPECT_EQ(rig.finished(), (std::vector<std::string>{"9"})) << SyncTest::readFile(rig.data / "vaskelapp.log");
        ASSERT_TRUE(rig.pending());
        if (row.lostAtWrite)
            ASSERT_TRUE(rig.plugInAgain());

        rig.mirel->setSettings(MirelUpdateRig::settings("Mirel", 3));
        for (int i = 0; i < row.refusedAgain; ++i) {
            rig.engine->syncDevice();
            EXPECT_TRUE(rig.pending());
        }
        rig.wrist->clearFaults();
        rig.engine->syncDevice();
        const MirelUpdateRig::Tree written = rig.lastWritten();
        EXPECT_EQ(written.get<std::string>("zml.DeviceSettings.Volume", "?"), "3")
            << SyncTest::readFile(rig.data / "vaskelapp.log");
        EXPECT_EQ(written.get<std::string>("zml.DeviceSettings.Name", "?"), "Trail watch");
        EXPECT_FALSE(rig.pending());
    }
}

} // namespace
} // namespace tests_FaultMatrix_test_firmware_faults
