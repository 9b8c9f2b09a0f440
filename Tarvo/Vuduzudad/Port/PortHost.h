#pragma once

#include "Tarvo/Vuduzudad/Port/IPort.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"
#include "Tarvo/Vuduzudad/Port/PortType.h"

#include <boost/property_tree/ptree.hpp>

#include <memory>

namespace Vuduzudad {

// Lists and makes the ports of one port type. Owned by the port manager;
// every operation runs on the device manager's thread (setOptions at
// start-up, before that thread runs).
class PortHost {
public:
    explicit PortHost(PortType type) : m_portType(type) {}
    virtual ~PortHost() = default;

    PortHost(const PortHost&) = delete;
    PortHost& operator=(const PortHost&) = delete;

    // Time for pending platform events. Never called by the port manager.
    virtual void poll() {}
    // Appends one description per port of this type that exists now. Must
    // only append: never remove or reorder what `ports` already holds. Must
    // not block for long (it runs once per discovery cycle).
    virtual void getAvailablePorts(PortInfoArray& ports) = 0;
    // Builds a port for the description, not yet opened; empty when that is
    // impossible. Must not call open().
    virtual std::shared_ptr<IPort> createPort(const PortInfo* description) = 0;
    // The host's part of closing a port that the port manager gives up
    // (usually the port's close()). The port object stays valid.
    virtual void deletePort(std::shared_ptr<IPort> port) = 0;
    // Whether the host reports arrival and removal by itself. No host of
    // this system does.
    virtual bool isEventingSupported() { return false; }
    // Host settings from a mapping entry's port <options>; called once per
    // entry naming this port type, possibly several times.
    virtual void setOptions(const boost::property_tree::ptree& options) { (void)options; }

    PortType getPortType() const { return m_portType; }

private:
    const PortType m_portType;
};

} // namespace Vuduzudad
