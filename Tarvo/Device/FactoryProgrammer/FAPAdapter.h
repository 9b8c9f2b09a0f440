#pragma once

#include "Tarvo/Device/FactoryProgrammer/FAPPacket.h"
#include "Tarvo/Device/FactoryProgrammer/FAPQuery.h"

#include <memory>

namespace Vuduzudad {

class FAPHost;
class IPort;
class PortManager;

// The programming adapter on its own port: the query that identifies it and
// the adapter host that, once started, offers its slave to the port manager.
// The adapter device class runs these steps from its match, start and
// destruction.
//
// Threads: query, start and stop run on the device manager's thread, like
// every other change to the port manager's hosts.
class FAPAdapter {
public:
    explicit FAPAdapter(std::shared_ptr<IPort> port);
    FAPAdapter(std::shared_ptr<IPort> port, PortManager& manager);
    // Stops the adapter host.
    ~FAPAdapter();
    FAPAdapter(const FAPAdapter&) = delete;
    FAPAdapter& operator=(const FAPAdapter&) = delete;

    // The adapter query (see queryAdapter).
    bool query(const FapQueryTiming& timing = FapQueryTiming());
    // Creates the adapter host on the adapter's port, starts its thread and
    // adds it to the port manager. Nothing when already started.
    void start();
    // Stops and joins the host thread and removes the host from the port
    // manager (which deletes it). A proxied port still open is failed and
    // reported lost by the next discovery cycle.
    void stop();

    FAPHost* host() const { return m_host; }

private:
    std::shared_ptr<IPort> m_port;
    std::shared_ptr<FapPacketParser> m_parser; // one per adapter port
    PortManager& m_manager;
    FAPHost* m_host = nullptr; // owned by the port manager once added
};

} // namespace Vuduzudad
