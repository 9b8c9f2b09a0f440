/*
 * Presents the programming adapter as an end device. The constructor builds an FAPAdapter on the
 * host's port, and matchDevice runs the adapter query. start brings up the adapter host, and the
 * destructor stops it. The one-argument constructor fills in the process's port manager and the
 * default query timing.
 */
#include "Tarvo/Device/FactoryProgrammer.h"

#include "Tarvo/Vuduzudad/Port/IPort.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolHost.h"

namespace {
std::shared_ptr<Vuduzudad::IPort> portOf(const std::shared_ptr<Vuduzudad::ProtocolHost>& host)
{
    // A null host gives a null port, and the adapter then answers every query with false.
    return host ? host->getPort() : nullptr;
}
} // namespace

FactoryProgrammer::FactoryProgrammer(std::shared_ptr<Vuduzudad::ProtocolHost> host)
    : FactoryProgrammer(host, Vuduzudad::PortManager::appInstance(), Vuduzudad::FapQueryTiming())
{
}

FactoryProgrammer::FactoryProgrammer(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                     Vuduzudad::PortManager& manager,
                                     Vuduzudad::FapQueryTiming timing)
    : EndDevice(host), m_adapter(portOf(host), manager), m_timing(std::move(timing))
{
}

std::unique_ptr<EndDevice> FactoryProgrammer::create(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                                     DeviceInfoCache& /*cache*/)
{
    return std::make_unique<FactoryProgrammer>(std::move(host));
}

FactoryProgrammer::~FactoryProgrammer()
{
    m_adapter.stop();
}

void FactoryProgrammer::start()
{
    m_adapter.start();
}

bool FactoryProgrammer::matchDevice()
{
    return m_adapter.query(m_timing);
}
