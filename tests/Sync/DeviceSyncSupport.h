#pragma once

// What the device-sync and pending-move tests share: a scripted device that
// loads a device tree and logs into the real log library and saves (or
// fails, or throws), a client that answers each device's own user, an engine
// whose satellite step is scripted (the satellite files are a flow of their
// own), and the stand-in web service with the user-device and moves
// resources behind the real facade.

#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/SyncService/SyncServiceImplementation.h"
#include "support/MoveResources.h"
#include "support/SyncTestEnv.h"
#include "support/SyncTestPeers.h"
#include "support/UserDeviceStore.h"
#include "support/WebStandIn.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace DeviceSyncTest {

using boost::property_tree::ptree;
namespace bpt = boost::posix_time;

const std::string kAppKey = "AppKeyDs4Mm7Qq2";
const std::string kEmail = "runner@example.org";
const std::string kUserKey = "UserKeyDs9Kk1";
// The serial of the settings fixtures (device tree and user device).
const std::string kSerial = "1234567890";

inline std::string sourceFile(const std::string& relative)
{
    std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The device tree of a first-generation wrist computer after loading.
inline ptree settingsTree()
{
    std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/tests/support/data/device_trees/settings.xml");
    ptree document;
    boost::property_tree::read_xml(in, document, boost::property_tree::xml_parser::trim_whitespace);
    return document.get_child("devicetree");
}

inline nlohmann::json userDevice()
{
    return nlohmann::json::parse(sourceFile("tests/support/data/pathova/userdevices_" + kSerial + ".json"));
}

// A stored exercise log in its ZML form, starting at `start`.
inline std::string zmlLog(const std::string& start, int duration = 60)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<zml><DeviceLog><Header><DateTime>" + start +
           "</DateTime><Duration>" + std::to_string(duration) + "</Duration></Header><Samples>"
           "<Sample><Time>0</Time><HR>2</HR></Sample><Sample><Time>1</Time><HR>2.5</HR></Sample>"
           "</Samples></DeviceLog></zml>\n";
}

// What the scripted device does.
struct SyncScript {
    std::mutex lock;
    SyncTest::CallLog log;
    DeviceResult loadResult = DEVICE_RESULT_OK;
    DeviceResult saveResult = DEVICE_RESULT_OK;
    bool loadThrows = false;
    // What the load says it read before its result (or its throw).
    uint32_t loadParts = 0;
    bool saveThrows = false;
    // getDeviceInfoTree raises from its n-th call on (0: never).
    std::atomic<int> infoThrowsFrom{0};
    std::atomic<int> infoCalls{0};
    // The tree a load leaves (the settings fixture by default).
    ptree loadedTree = settingsTree();
    // Runs inside each load: enter logs in the library here.
    std::function<void()> onLoad;
    // The trees the device was asked to store.
    std::vector<ptree> saved;
    // What a Mirel device answers to a mark after an upload.
    DeviceResult markResult = DEVICE_RESULT_OK;
};

template <typename Base>
class SyncableDeviceOf : public SyncTest::ScriptedDeviceOf<Base> {
public:
    SyncableDeviceOf(std::shared_ptr<SyncTest::DeviceScript> identity, std::shared_ptr<SyncScript> script)
        : SyncTest::ScriptedDeviceOf<Base>(std::move(identity)), m_sync(std::move(script))
    {
        this->setModel("Corvane");
    }

    DeviceResult loadDevice() override
    {
        m_sync->log.record("loadDevice");
        if (m_sync->onLoad)
            m_sync->onLoad();
        for (uint32_t part = 1; part <= m_sync->loadParts; part <<= 1)
            if (m_sync->loadParts & part)
                this->noteLoadPart(EndDevice::LoadPart(part));
        this->getTree() = m_sync->loadedTree;
        if (m_sync->loadThrows)
            throw std::runtime_error("device tree read half-way");
        return m_sync->loadResult;
    }
    DeviceResult saveDevice() override
    {
        m_sync->log.record("saveDevice");
        if (m_sync->saveThrows)
            throw std::runtime_error("settings image too large");
        std::lock_guard<std::mutex> lock(m_sync->lock);
        m_sync->saved.push_back(this->getTree());
        return m_sync->saveResult;
    }
    EndDevice::Tree getDeviceInfoTree() override
    {
        const int n = ++m_sync->infoCalls;
        if (m_sync->infoThrowsFrom.load() > 0 && n >= m_sync->infoThrowsFrom.load())
            throw std::runtime_error("identity unreadable");
        return EndDevice::getDeviceInfoTree();
    }

private:
    std::shared_ptr<SyncScript> m_sync;
};

using SyncableDevice = SyncableDeviceOf<EndDevice>;

class SyncableMirelDevice : public SyncableDeviceOf<MirelDevice> {
public:
    SyncableMirelDevice(std::shared_ptr<SyncTest::DeviceScript> identity, std::shared_ptr<SyncScript> script)
        : SyncableDeviceOf<MirelDevice>(std::move(identity), script), m_mirelSync(std::move(script))
    {
    }
    using SyncableDeviceOf<MirelDevice>::loadDevice;
    std::string getClassName() override { return "MirelDevice"; }
    void writePendingMoveStatus() override { script().log.record("writePendingMoveStatus"); }
    // The filtered load: recorded with its filter, otherwise the plain one.
    DeviceResult loadDevice(MoveLoadFilter filter) override
    {
        m_mirelSync->log.record("loadDevice(filter)", std::to_string(int(filter)));
        return loadDevice();
    }
    DeviceResult markLogSyncState(const std::string& time, bool synced) override
    {
        m_mirelSync->log.record("markLogSyncState", time + "|" + (synced ? "true" : "false"));
        return m_mirelSync->markResult;
    }

private:
    std::shared_ptr<SyncScript> m_mirelSync;
};

// Answers each serial's own user; a serial without one gets the default.
class UsersClient : public SyncTest::RecordingSyncClient {
public:
    std::map<std::string, std::pair<std::string, std::string>> users;
    bool refuse = false;

    bool getUser(std::string& e, std::string& k, const std::string& serial) override
    {
        log.record("getUser", serial);
        auto it = users.find(serial);
        e = it == users.end() ? email : it->second.first;
        k = it == users.end() ? userkey : it->second.second;
        return !refuse;
    }

    // The transferStepCompleted calls, "step|result|value" each.
    std::vector<std::string> steps() const
    {
        std::vector<std::string> out;
        for (const SyncTest::Call& call : log.calls())
            if (call.name == "transferStepCompleted")
                out.push_back(call.args);
        return out;
    }
};

// The satellite step's result is scripted; it may raise instead.
class DeviceSyncEngine : public Tarvo::SyncServiceImplementation {
public:
    using SyncServiceImplementation::SyncServiceImplementation;
    ~DeviceSyncEngine() override { stopThreads(); }

    std::atomic<int> sgeeResult{0};
    std::atomic<bool> sgeeThrows{false};
    std::atomic<int> sgeeCalls{0};

    Tarvo::SyncResultCode updateSgeeToDevice() override
    {
        ++sgeeCalls;
        if (sgeeThrows.load())
            throw std::runtime_error("satellite file unreadable");
        return sgeeResult.load();
    }
};

// The real facade, with faults that the next uploads raise before they
// start, one each, in order.
class FaultyFacade : public Ridodu::PathovaService {
public:
    using Fault = std::function<void()>;
    FaultyFacade(Pathova::ServiceType type, std::shared_ptr<std::vector<Fault>> faults)
        : PathovaService(type), m_faults(std::move(faults))
    {
    }
    int32_t syncDeviceMoves(ptree& log, int* movesSynced, bool archive, bool unused) override
    {
        Fault fault;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_faults->empty()) {
                fault = m_faults->front();
                m_faults->erase(m_faults->begin());
            }
        }
        if (fault)
            fault();
        return PathovaService::syncDeviceMoves(log, movesSynced, archive, unused);
    }

private:
    std::mutex m_lock;
    std::shared_ptr<std::vector<Fault>> m_faults;
};

// The engine on temporary directories with the real log library, the real
// facade pointed at the stand-in web service, and a fixed local clock.
class SyncRig : public ::testing::Test {
public:
    void SetUp() override
    {
        SyncTest::writeMinimalConfig(config);
        server.setCredentials(kAppKey, kUserKey, kEmail);
        store.setAppkey(kAppKey);
        store.addUser(kEmail, kUserKey);
        client.email = kEmail;
        client.userkey = kUserKey;
    }

    void TearDown() override
    {
        engine.reset();
        SyncTest::leaveLibraryEmpty(dir.path() / "empty");
        SyncTest::resetLog();
    }

    // The engine on an empty library, or on the library as `fill` leaves it.
    void start(const std::function<void()>& fill = nullptr)
    {
        SyncTest::loadEmptyLibrary(data);
        if (fill) {
            fill();
            ASSERT_TRUE(Tarvo::LogLibrary::appInstance().save());
        }
        engine = std::make_unique<DeviceSyncEngine>(data, config, dir.path() / "tmp");
        Tarvo::SyncServiceImplementation::Timing timing;
        timing.serviceCycle = std::chrono::milliseconds(1);
        timing.progressTick = std::chrono::milliseconds(2);
        engine->setTiming(timing);
        engine->setLocalClock([this]() {
            std::lock_guard<std::mutex> lock(clockLock);
            return now;
        });
        engine->setFacadeFactory([this](Pathova::ServiceType type) {
            auto facade = std::make_unique<FaultyFacade>(type, uploadFaults);
            facade->setUrl(webUrl.empty() ? server.baseUrl() : webUrl);
            madeFacade = facade.get();
            return std::unique_ptr<Ridodu::WebService>(std::move(facade));
        });
        ASSERT_TRUE(engine->init(&client, kAppKey, Pathova::Testing));
    }

    // A device with the fixture's serial, made current.
    template <typename Device = SyncableDevice>
    std::shared_ptr<Device> connect(const std::string& serial = kSerial)
    {
        identity = std::make_shared<SyncTest::DeviceScript>();
        identity->serial = serial;
        identity->name = "Corvane";
        auto device = std::make_shared<Device>(identity, script);
        script->loadedTree.put("device.serial", serial);
        engine->setCurrentDevice(device);
        return device;
    }

    static ptree identityOf(const std::string& serial, const std::string& model = "Corvane")
    {
        ptree t;
        t.put("name", "Friendly " + model);
        t.put("model", model);
        t.put("serial", serial);
        t.put("version.software", "1.6.28");
        t.put("version.hardware", "B.1.0");
        return t;
    }

    // Enters a log of `serial` that starts at `start` in the library, its
    // ZML file written (unless `withFile` is false), with extra index keys.
    void storeLog(const std::string& serial, const std::string& start,
                  const std::map<std::string, std::string>& keys = {}, bool withFile = true)
    {
        std::string name = "log-" + serial + "-" + start + ".zml";
        for (char& c : name)
            if (c == ':')
                c = '_';
        if (withFile)
            SyncTest::writeFile(data / name, zmlLog(start));
        ptree entry;
        entry.put("LogTime", start);
        entry.put("Filename", name);
        for (const auto& [key, value] : keys)
            entry.put(key, value);
        Tarvo::LogLibrary::appInstance().addDeviceLog(identityOf(serial), entry);
    }

    // Enters a second log of `serial` starting at `start` (its own file), which
    // the library keys "<start>#2"; returns that key. With the first's
    // duration it is the first's content again.
    std::string storeSecondLog(const std::string& serial, const std::string& start, int duration = 60)
    {
        std::string name = "second-" + serial + "-" + start + ".zml";
        for (char& c : name)
            if (c == ':')
                c = '_';
        SyncTest::writeFile(data / name, zmlLog(start, duration));
        ptree entry;
        entry.put("LogTime", start);
        entry.put("Filename", name);
        Tarvo::LogLibrary::appInstance().addDeviceLog(identityOf(serial), entry);
        return start + "#2";
    }

    // The library's entry of a log.
    static ptree entryOf(const std::string& serial, const std::string& start)
    {
        return Tarvo::LogLibrary::appInstance().getDeviceLog(serial, start);
    }

    static std::string lastSync(const std::string& serial, int group, bool success)
    {
        std::string out;
        Tarvo::LogLibrary::appInstance().getLastSyncStatus(serial, group, success, out);
        return out;
    }

    // The stand-in's requests as "METHOD path".
    std::vector<std::string> requestLines() const
    {
        std::vector<std::string> out;
        for (const TestSupport::RecordedRequest& r : server.requests())
            out.push_back(r.method + " " + r.path);
        return out;
    }
    std::size_t posts(const std::string& path) const
    {
        std::size_t n = 0;
        for (const TestSupport::RecordedRequest& r : server.requests())
            n += r.method == "POST" && r.path == path;
        return n;
    }

    void setNow(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(clockLock);
        now = bpt::time_from_string(text);
    }

    SyncTest::TempDir dir;
    std::filesystem::path data = dir.path() / "data";
    std::filesystem::path config = dir.path() / "config";
    TestSupport::WebStandIn server;
    TestSupport::UserDeviceStore store{server};
    // The moves resource checks the application key only: uploads of other
    // users' devices go up with their own users.
    TestSupport::MoveStore moves{server, TestSupport::WebStandIn::kAppKey};
    std::string webUrl;
    std::shared_ptr<std::vector<FaultyFacade::Fault>> uploadFaults =
        std::make_shared<std::vector<FaultyFacade::Fault>>();
    // The engine's facade, owned by the engine.
    Ridodu::PathovaService* madeFacade = nullptr;
    UsersClient client;
    std::mutex clockLock;
    bpt::ptime now = bpt::time_from_string("2016-03-10 12:00:00");
    std::shared_ptr<SyncTest::DeviceScript> identity;
    std::shared_ptr<SyncScript> script = std::make_shared<SyncScript>();
    std::unique_ptr<DeviceSyncEngine> engine;
};

} // namespace DeviceSyncTest
