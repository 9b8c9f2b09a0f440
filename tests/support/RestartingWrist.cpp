#include "support/RestartingWrist.h"

#include "support/DizHostStack.h"

#include "Tarvo/Device/EndDevice.h"

#include <chrono>

namespace TestSupport {

RestartingWrist::RestartingWrist(DizSimulator& simulator, Make make)
    : m_simulator(simulator), m_make(std::move(make))
{
    closeAfterSystemRequests();
}

void RestartingWrist::closeAfterSystemRequests()
{
    DizSimulator::Fault closing;
    closing.id = DIZ_MSG_ID_SYSTEM;
    closing.closeAfterReply = true;
    m_simulator.addFault(closing);
}

void RestartingWrist::failRequests(uint8_t id, uint8_t subId, int count)
{
    m_simulator.clearFaults();
    DizSimulator::Fault refused;
    refused.id = id;
    refused.subId = subId;
    refused.count = count;
    refused.errorFlags = DIZ_ERROR_FLAG_FAILED;
    m_simulator.addFault(refused);
    closeAfterSystemRequests();
}

void RestartingWrist::clearFaults()
{
    m_simulator.clearFaults();
    closeAfterSystemRequests();
}

RestartingWrist::~RestartingWrist()
{
    m_stop.store(true);
    if (m_watcher.joinable())
        m_watcher.join();
    std::lock_guard<std::mutex> lock(m_linksLock);
    for (Link& link : m_links)
        unstackDizHost(link.host, link.port);
}

std::shared_ptr<EndDevice> RestartingWrist::connect(bool updateMode)
{
    Link link;
    connectToSimulator(m_simulator, link.io, link.info, link.port);
    if (!link.port)
        return nullptr;
    stackDizHost(link.port, dizLayerKeys(m_simulator.stack()), link.host);
    if (!link.host) {
        unstackDizHost(link.host, link.port);
        return nullptr;
    }
    std::shared_ptr<EndDevice> device = m_make(link.host, updateMode);
    std::lock_guard<std::mutex> lock(m_linksLock);
    m_links.push_back(std::move(link));
    return device;
}

void RestartingWrist::watch(Found found)
{
    m_found = std::move(found);
    // Requests already made count as seen now, not when the thread gets to
    // run: a restart asked for meanwhile must not be taken as an old one.
    std::size_t handled = 0;
    for (const DizPacket& p : m_simulator.requests())
        handled += p.header.id == DIZ_MSG_ID_SYSTEM;
    m_watcher = std::thread([this, handled]() { run(handled); });
}

bool RestartingWrist::settle(std::chrono::milliseconds limit) const
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::size_t system = 0;
        for (const DizPacket& p : m_simulator.requests())
            system += p.header.id == DIZ_MSG_ID_SYSTEM;
        if (m_settled.load() >= system)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

void RestartingWrist::run(std::size_t handled)
{
    // Each SYSTEM request with the number of requests up to it.
    const auto systemRequests = [this] {
        std::vector<std::pair<uint8_t, std::size_t>> out;
        const std::vector<DizPacket> requests = m_simulator.requests();
        for (std::size_t i = 0; i < requests.size(); ++i)
            if (requests[i].header.id == DIZ_MSG_ID_SYSTEM)
                out.push_back({requests[i].header.subId, i + 1});
        return out;
    };
    while (!m_stop.load()) {
        m_settled.store(handled);
        std::vector<std::pair<uint8_t, std::size_t>> system = systemRequests();
        if (system.size() <= handled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        const bool updateMode = system[handled].first == DIZ_MSG_SUBID_UPDATE_MODE;
        const std::size_t upTo = system[handled].second;
        ++handled;
        // The old link goes first, as the device drops it to restart. A
        // device that refused the request, or never answered it, stays on
        // its link and the host goes on asking there: no restart. A later
        // request can only have come over the link the device stayed on,
        // since the link back from a restart is this thread's to make; so
        // it tells that the device stayed even when that link is gone by
        // the time this thread looks (a later request restarted it).
        bool stayed = false;
        for (int i = 0; i < 2500 && !m_stop.load(); ++i) {
            if (m_simulator.requests().size() > upTo) {
                stayed = true;
                break;
            }
            if (!m_simulator.connected())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (stayed)
            continue;
        ++m_restarts;
        if (m_stayAway.load() || m_stop.load())
            continue;
        std::shared_ptr<EndDevice> device = connect(updateMode);
        if (!device)
            continue;
        ++m_comebacks;
        m_found(device);
    }
}

} // namespace TestSupport
