/*
 * Ties the adapter's port and its single packet parser to an adapter host. query and the host
 * created later share the same parser, so the host goes on from whatever state the query left it
 * in. start and stop each act only when the host is absent or present.
 */
#include "Tarvo/Device/FactoryProgrammer/FAPAdapter.h"

#include "Tarvo/Device/FactoryProgrammer/FAPHost.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"

namespace Vuduzudad {

FAPAdapter::FAPAdapter(std::shared_ptr<IPort> port) : FAPAdapter(std::move(port), PortManager::appInstance()) {}

FAPAdapter::FAPAdapter(std::shared_ptr<IPort> port, PortManager& manager)
    : m_port(std::move(port)), m_parser(std::make_shared<FapPacketParser>()), m_manager(manager)
{
}

FAPAdapter::~FAPAdapter()
{
    stop();
}

bool FAPAdapter::query(const FapQueryTiming& timing)
{
    return m_port && queryAdapter(*m_port, *m_parser, timing);
}

void FAPAdapter::start()
{
    if (m_host != nullptr)
        return;
    m_host = new FAPHost(m_port, m_parser);
    m_host->start();
    m_manager.addPortHost(m_host);
}

void FAPAdapter::stop()
{
    if (m_host == nullptr)
        return;
    m_host->stop();
    m_manager.removePortHost(m_host);
    // Cleared so that a second stop, such as the destructor's after an explicit stop, does
    // nothing.
    m_host = nullptr;
}

} // namespace Vuduzudad
