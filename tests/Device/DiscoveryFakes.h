#pragma once

// In-memory peers for the matcher and device manager tests: a port that
// records its options and configure calls, a port host that lists what the
// test puts in it, a pass-through protocol layer, and a device class whose
// identity, liveness and acceptance are scripted per port.

#include "Tarvo/Device/DeviceInfoCache.h"
#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/Vuduzudad/Port/IPort.h"
#include "Tarvo/Vuduzudad/Port/PortHost.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"
#include "Tarvo/Vuduzudad/Port/WakeSignal.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolBase.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolHost.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace DeviceTest {

using boost::property_tree::ptree;

// A serial-like port description told apart by its path.
class FakePortInfo : public Vuduzudad::PortInfo {
public:
    FakePortInfo(Vuduzudad::PortType type, std::string path, std::string description)
        : PortInfo(type), path(std::move(path)), description(std::move(description)) {}
    bool compare(const PortInfo* other) const override
    {
        auto* fake = dynamic_cast<const FakePortInfo*>(other);
        return fake && fake->getPortType() == getPortType() && fake->path == path;
    }
    void createMatchTree(ptree& tree) const override
    {
        tree.put("type", "serial");
        tree.put("description", description);
    }
    std::string path;
    std::string description;
};

class FakePort : public Vuduzudad::PortBase {
public:
    explicit FakePort(const FakePortInfo* info) : PortBase(info), path(info->path) {}
    bool configure() override
    {
        configured.push_back(getOptions().get<std::string>("baudrate", "default"));
        return true;
    }
    bool write(const unsigned char*, unsigned length, unsigned* written) override
    {
        if (written)
            *written = length;
        return true;
    }
    bool read(unsigned char*, unsigned, unsigned* got) override
    {
        *got = 0;
        return true;
    }
    std::string getName() override { return "FakePort"; }
    void close() override { closed = true; }

    std::string path;
    std::vector<std::string> configured; // "baudrate" option at each configure
    std::atomic<bool> closed{false};
};

class FakePortHost : public Vuduzudad::PortHost {
public:
    explicit FakePortHost(Vuduzudad::PortType type = Vuduzudad::PORT_TYPE_SERIAL) : PortHost(type) {}
    void getAvailablePorts(Vuduzudad::PortInfoArray& ports) override
    {
        m_signal.clear();
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& listed : m_listed)
            ports.push_back(std::make_shared<FakePortInfo>(getPortType(), listed.first, listed.second));
        ++listings;
    }
    std::shared_ptr<Vuduzudad::IPort> createPort(const Vuduzudad::PortInfo* description) override
    {
        auto port = std::make_shared<FakePort>(static_cast<const FakePortInfo*>(description));
        std::lock_guard<std::mutex> lock(m_lock);
        created[port->path] = port;
        return port;
    }
    void deletePort(std::shared_ptr<Vuduzudad::IPort> port) override
    {
        port->close();
        std::lock_guard<std::mutex> lock(m_lock);
        ++deleted;
    }
    // Without a wait (the default) the host cannot tell of changes, as a
    // lister without a watch; with one, discovery lists on fire() or after
    // the wait.
    std::chrono::milliseconds wakeSources(std::vector<pollfd>& sources) override
    {
        const std::chrono::milliseconds wait{m_waitMs.load()};
        if (wait.count() > 0)
            sources.push_back(pollfd{m_signal.descriptor(), POLLIN, 0});
        return wait;
    }
    void setWait(std::chrono::milliseconds wait) { m_waitMs.store(wait.count()); }
    void fire() { m_signal.notify(); }
    void list(const std::string& path, const std::string& description = "Vaskel USB Serial Port")
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_listed[path] = description;
    }
    void unlist(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_listed.erase(path);
    }

    std::map<std::string, std::shared_ptr<FakePort>> created;
    int deleted = 0;
    std::atomic<int> listings{0}; // counted once a listing is complete

private:
    std::mutex m_lock;
    std::map<std::string, std::string> m_listed;
    Vuduzudad::WakeSignal m_signal;
    std::atomic<long long> m_waitMs{0};
};

// Passes bytes straight through; enough to be stacked and unlinked.
class PassLayer : public Vuduzudad::ProtocolBase {
public:
    explicit PassLayer(std::string name) : ProtocolBase(std::move(name)) {}
    int32_t transmitPacket(Vuduzudad::ProtocolPacket* packet) override { return sendDown(packet); }
    int32_t receivePacket(Vuduzudad::ProtocolPacket* packet) override { return sendUp(packet); }
};

// What the scripted device on one port (by path) says about itself.
struct Identity {
    std::string name = "Wistel";
    std::string serial = "1234";
    std::string software = "1.6.10";
    bool answers = true;     // createMatchTree succeeds
    bool alive = true;       // isAlive
    bool timedOut = false;   // isTimeouted
    bool real = true;        // isRealDevice
    bool matchesItself = false; // canMatchDevice and matchDevice
};

struct Script {
    std::mutex lock;
    std::map<std::string, Identity> identities; // by port path
    int queries = 0;                             // identity reads that reached the "device"
    int created = 0;
    int destroyed = 0;
    int started = 0;
    std::vector<std::string> throwOnCreate;      // class keys whose creation throws

    static Script& get()
    {
        static Script script;
        return script;
    }
    Identity identityFor(const std::string& path)
    {
        std::lock_guard<std::mutex> l(lock);
        return identities[path];
    }
};

class ScriptedDevice : public EndDevice {
public:
    ScriptedDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache, std::string classKey)
        : EndDevice(host), m_classKey(std::move(classKey))
    {
        auto port = host->getPort();
        auto* fake = dynamic_cast<FakePort*>(port.get());
        m_path = fake ? fake->path : std::string();
        // As a DIZ device does: ask once per run of one class key.
        if (!cache.valid) {
            std::lock_guard<std::mutex> l(Script::get().lock);
            ++Script::get().queries;
            cache.valid = true;
        }
        std::lock_guard<std::mutex> l(Script::get().lock);
        ++Script::get().created;
    }
    ~ScriptedDevice() override
    {
        std::lock_guard<std::mutex> l(Script::get().lock);
        ++Script::get().destroyed;
    }

    static DeviceFactory::CreateFunction creator(const std::string& classKey)
    {
        return [classKey](std::shared_ptr<Vuduzudad::ProtocolHost> host,
                          DeviceInfoCache& cache) -> std::unique_ptr<EndDevice> {
            {
                std::lock_guard<std::mutex> l(Script::get().lock);
                for (const auto& key : Script::get().throwOnCreate) {
                    if (key == classKey)
                        throw std::runtime_error("scripted failure in " + classKey);
                }
            }
            return std::make_unique<ScriptedDevice>(host, cache, classKey);
        };
    }

    bool queryDevice() override { return true; }
    void start() override
    {
        std::lock_guard<std::mutex> l(Script::get().lock);
        ++Script::get().started;
    }
    bool isAlive() override { return identity().alive; }
    bool isTimeouted() override { return identity().timedOut; }
    bool isRealDevice() override { return identity().real; }
    std::string getName() override { return identity().name; }
    std::string getSerialNumber() override { return identity().serial; }
    std::string getClassName() override { return "ScriptedDevice"; }
    std::string getDeviceFamily() override { return m_classKey; }
    // Only the class "TestSelf" decides by itself.
    bool canMatchDevice() override { return m_classKey == "TestSelf" && identity().matchesItself; }
    bool matchDevice() override { return m_classKey == "TestSelf" && identity().matchesItself; }
    bool createMatchTree(Tree& tree) override
    {
        Identity id = identity();
        if (!id.answers)
            return false;
        tree.put("device", id.name);
        tree.put("serial", id.serial);
        tree.put("swVersion", id.software);
        return true;
    }

    const std::string& path() const { return m_path; }

private:
    Identity identity() { return Script::get().identityFor(m_path); }
    std::string m_classKey;
    std::string m_path;
};

} // namespace DeviceTest
