#pragma once

#include "Tarvo/Vuduzudad/Port/IPort.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"
#include "Tarvo/Vuduzudad/Port/PortType.h"

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include <poll.h>

namespace Vuduzudad {

// A wake-source wait: from `now` until `deadline`, rounded up, never below
// zero.
inline std::chrono::milliseconds timeUntil(std::chrono::steady_clock::time_point deadline,
                                           std::chrono::steady_clock::time_point now)
{
    if (deadline <= now)
        return std::chrono::milliseconds::zero();
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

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
    // A wake-source wait with no time limit of its own.
    static constexpr std::chrono::milliseconds kNoDeadline{std::chrono::hours(24)};

    // What lets discovery sleep instead of listing every cycle: appends
    // the descriptors (with the poll events) whose readiness means that the
    // next listing may find a port come or gone, and returns how long
    // discovery may go without listing when none of them gets ready. Zero,
    // the default for a host that cannot tell, makes discovery list every
    // cycle. Runs on the device manager's thread, between listings.
    virtual std::chrono::milliseconds wakeSources(std::vector<pollfd>& sources)
    {
        (void)sources;
        return std::chrono::milliseconds::zero();
    }
    // Host settings from a mapping entry's port <options>; called once per
    // entry naming this port type, possibly several times.
    virtual void setOptions(const boost::property_tree::ptree& options) { (void)options; }

    PortType getPortType() const { return m_portType; }

private:
    const PortType m_portType;
};

} // namespace Vuduzudad
