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

void RestartingWrist::run(std::size_t handled)
{
    while (!m_stop.load()) {
        std::vector<uint8_t> subIds;
        for (const DizPacket& p : m_simulator.requests())
            if (p.header.id == DIZ_MSG_ID_SYSTEM)
                subIds.push_back(p.header.subId);
        if (subIds.size() <= handled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        const bool updateMode = subIds[handled] == DIZ_MSG_SUBID_UPDATE_MODE;
        ++handled;
        ++m_restarts;
        // The old link goes first, as the device drops it to restart.
        for (int i = 0; i < 2500 && m_simulator.connected() && !m_stop.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
