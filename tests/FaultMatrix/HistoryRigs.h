#pragma once

// The wrist and pod families of FamilySessions.h with what the lasting
// faults and the histories reach under the Session: the rig (its device
// simulator, its client and engine), a device fault that strikes the first
// request of one class and sub-id in a sync (the same fault at every sync,
// wherever that request falls), a web fault that strikes the first request
// of one kind, and the device found again after it was lost.

#include "FaultMatrix/DizFaults.h"
#include "FaultMatrix/FamilySessions.h"
#include "FaultMatrix/JumpingClock.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace FaultMatrix {

// A family and the rig under each of its sessions, and the stores (device
// stores by name, web stores as "web <name>") that requests of each device
// class feed though the load step asks them: a fault there may hold those
// stores back.
struct RigFamily {
    Family family;
    std::function<SyncTest::DeviceSyncRig&(Session&)> rig;
    std::map<std::string, std::set<std::string>> deviceFeeds;
};

template <class S>
std::function<SyncTest::DeviceSyncRig&(Session&)> rigOf()
{
    return [](Session& s) -> SyncTest::DeviceSyncRig& { return *static_cast<S&>(s).rig; };
}

// Every wrist and pod family on its full-sync rig (the pod's simulator
// records what it receives, as the others' do).
inline std::vector<RigFamily> rigFamilies()
{
    // The points are counted and read in the load step, and written after.
    const std::set<std::string> mirelPoints = {"points", "web points"};
    // The area list is read in the load step too: without it no area can be
    // placed, while the points still are written. The settings record goes
    // out as well, but with the device's own rule selection, since the rules
    // it names live in the apps area; the web gives these sessions' record
    // nothing but its rule selection, so the record stays as the device
    // holds it.
    const std::set<std::string> mirelAreas = {"Apps", "CustomModes", "Routes", "TrainingProgram", "Waypoints",
                                              "settings"};
    const std::map<std::string, std::set<std::string>> mirel = {
        {"11/2", mirelPoints}, {"11/36", mirelPoints}, {"11/33", mirelAreas}};
    const std::set<std::string> corvanePoints = {"waypoints", "web points"};
    const std::map<std::string, std::set<std::string>> corvane = {{"11/2", corvanePoints},
                                                                  {"11/3", corvanePoints}};
    std::vector<RigFamily> out;
    out.push_back({mirelFamily(), rigOf<MirelSession>(), mirel});
    out.push_back({corvaneFamily(), rigOf<CorvaneSession>(), corvane});
    out.push_back({corvaneFamily(8), rigOf<CorvaneSession>(), corvane});
    out.push_back({corvaneFamily(5), rigOf<CorvaneSession>(), corvane});
    Family veko = vekoFamily();
    veko.open = opener<VekoSession>([](VekoSession& s) { s.rig->sim->setRecording(true); });
    out.push_back({veko, rigOf<VekoSession>(), {}});
    out.push_back({zaltorFamily(), rigOf<ZaltorSession>(), {}});
    return out;
}

// One request class of a clean sync: where it first came, its step, and
// whether its answer holds something to cut or take away.
struct RequestClass {
    uint8_t id = 0;
    uint8_t subId = 0;
    int step = 0;
    // Its first message number in the clean sync (from 1).
    std::size_t first = 0;
    Message message;

    std::string what() const { return std::to_string(id) + "/" + std::to_string(subId); }
};

// The request classes of one clean sync of a fresh session, in the order
// they first came, and the first request of the load proper.
struct DeviceReference {
    std::vector<RequestClass> classes;
    std::size_t firstLoad = 0;
};

inline void deviceReference(const RigFamily& f, DeviceReference& ref)
{
    std::unique_ptr<Session> session = f.family.open();
    ASSERT_TRUE(session) << f.family.name;
    SyncTest::DeviceSyncRig& rig = f.rig(*session);
    const std::size_t base = rig.sim->messageCount();
    ASSERT_EQ(base, rig.sim->received().size()) << f.family.name << ": the simulator does not record";
    std::vector<std::size_t> stepEnds;
    std::mutex lock;
    rig.client.onStepCompleted = [&](int, int) {
        std::lock_guard<std::mutex> guard(lock);
        stepEnds.push_back(rig.sim->messageCount() - base);
    };
    AnswerLog answers(*rig.sim, base);
    session->sync();
    rig.client.onStepCompleted = nullptr;
    rig.sim->clearFaults();
    const std::vector<DizPacket> received = rig.sim->received();
    std::set<std::pair<uint8_t, uint8_t>> seen;
    for (std::size_t i = base; i < received.size(); ++i) {
        Message m = answers.message(received[i], i - base + 1);
        if (!m.request || m.runTimeFlag)
            continue;
        if (ref.firstLoad == 0)
            ref.firstLoad = m.number;
        m.step = stepOf(m.number, stepEnds);
        if (!seen.insert({received[i].header.id, received[i].header.subId}).second)
            continue;
        ref.classes.push_back({received[i].header.id, received[i].header.subId, m.step, m.number, m});
    }
    std::printf("%s: request classes (class/sub-id@step):", f.family.name.c_str());
    for (const RequestClass& rc : ref.classes)
        std::printf(" %s@%d", rc.what().c_str(), rc.step);
    std::printf("\n");
}

// A device fault that lasts: before each sync it is put in place again for
// the first request of its class (the device lost: the link goes right
// behind that request's answer), with the device's clock moved past
// the time-outs of requests it leaves unanswered.
class LastingDeviceFault {
public:
    LastingDeviceFault(SyncTest::DeviceSyncRig& rig, DeviceFault kind, uint8_t id, uint8_t subId)
        : m_rig(rig), m_kind(kind), m_id(id), m_subId(subId)
    {
    }

    void arm()
    {
        m_rig.sim->clearFaults();
        TestSupport::DizSimulator::Fault fault;
        if (m_kind == DeviceFault::Lost) {
            fault.count = 1;
            fault.closeAfterReply = true;
            fault.rewrite = [applied = m_applied](const DizPacket&, const Bytes& data) {
                applied->store(true);
                return data;
            };
        } else {
            fault = faultOf(m_kind, m_applied);
        }
        fault.id = m_id;
        fault.subId = m_subId;
        m_rig.sim->addFault(fault);
        if (m_kind == DeviceFault::Silent)
            if (auto device = m_rig.engine->getCurrentDevice())
                m_clock = std::make_unique<JumpingClock>(
                    *device, [sim = m_rig.sim.get()] { return sim->faultedRequests(); });
    }

    void disarm()
    {
        m_clock.reset();
        m_rig.sim->clearFaults();
        m_rig.sim->setDisconnectAfter(0);
    }

    // The fault met an answer it could change since the last arm.
    bool struck() const { return m_applied->load(); }
    // The fault took the device away in the last sync.
    bool tookDevice() const { return m_kind == DeviceFault::Lost && struck(); }
    void resetStruck() { m_applied->store(false); }

private:
    SyncTest::DeviceSyncRig& m_rig;
    DeviceFault m_kind;
    uint8_t m_id;
    uint8_t m_subId;
    std::shared_ptr<std::atomic<bool>> m_applied = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<JumpingClock> m_clock;
};

// A web fault that lasts: the first request of its kind in each sync meets
// it (arm() before each sync).
class LastingWebFault {
public:
    LastingWebFault(Session& session, WebCase c) : m_session(session), m_case(std::move(c)) {}

    void arm()
    {
        auto state = m_state;
        state->done = false;
        const WebCase c = m_case;
        m_session.server().setFault([state, c](const RecordedRequest& r, std::size_t,
                                               const WebStandIn::RoutedAnswer& routed) {
            {
                std::lock_guard<std::mutex> lock(state->lock);
                if (state->done || requestKey(r) != c.key)
                    return routed();
                state->done = true;
                state->struck = true;
            }
            return faultyAnswer(c, routed);
        });
    }

    void disarm() { m_session.server().setFault(nullptr); }
    bool tookDevice() const { return false; }
    bool struck() const
    {
        std::lock_guard<std::mutex> lock(m_state->lock);
        return m_state->struck;
    }
    void resetStruck()
    {
        std::lock_guard<std::mutex> lock(m_state->lock);
        m_state->struck = false;
    }

private:
    struct State {
        std::mutex lock;
        bool done = false;
        bool struck = false;
    };
    Session& m_session;
    WebCase m_case;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// A sync that never ended is stopped by taking its device away for good:
// its worker sees the link gone and ends, where the rig's end would
// otherwise wait for it for ever and the run with it.
inline void stopStuckSync(SyncTest::DeviceSyncRig& rig)
{
    rig.sim->unplug();
}

// The device found again after the sync lost it (Session::sync clears the
// client's log, so the counts are this sync's); `lost` when the sync's fault
// took it away, whose loss may be reported after the sync's end.
inline bool findAgain(SyncTest::DeviceSyncRig& rig, bool lost = false)
{
    const std::size_t losses = std::max<std::size_t>(rig.client.log.count("deviceDisconnected"), lost ? 1 : 0);
    if (losses == 0)
        return true;
    const std::size_t connected = rig.client.log.count("deviceConnected");
    return rig.replug(losses) && rig.connected(connected + 1);
}

} // namespace FaultMatrix
