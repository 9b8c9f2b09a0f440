#pragma once

#include "Tarvo/Vuduzudad/Port/DeviceNodeWatch.h"
#include "Tarvo/Vuduzudad/Port/PortHost.h"
#include "Tarvo/Vuduzudad/Port/SerialLine.h"
#include "Tarvo/Vuduzudad/Port/SerialPortLister.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace Vuduzudad {

// The port host of serial devices (port type 1): lists the USB serial
// devices present and makes a SerialPort for each.
//
// The system's devices are read from sysfs only when a device node came or
// went in the lister's device directory, and besides once every rescan
// interval in case an event was missed; without a working watch they are read
// at every listing. The lister's extra paths are listed as they are each
// time. Discovery may sleep on the watch and on changes of the extra paths
// until the next rescan, unless extra paths are listed (nothing tells when
// one of those goes away) or nothing is watched: then it lists every cycle.
class SerialPortHost : public PortHost {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::seconds kRescanInterval{30};

    explicit SerialPortHost(SerialPortLister lister = SerialPortLister());

    // One SerialPortInfo per device, in the reverse of the lister's order.
    void getAvailablePorts(PortInfoArray& ports) override;
    // A SerialPort for a serial description; empty for any other kind.
    std::shared_ptr<IPort> createPort(const PortInfo* description) override;
    // Closes the port.
    void deletePort(std::shared_ptr<IPort> port) override;
    std::chrono::milliseconds wakeSources(std::vector<pollfd>& sources) override;

    SerialPortLister& lister() { return m_lister; }
    // Given to every port made from now on: a modem-control call for lines
    // that need another one, and the sleep of the turn-around pauses.
    // Empty functions keep the ports' own.
    void setLineHooks(SerialLine::ModemControl control, SerialLine::Sleep sleep);

    // The time base of the rescan; the steady clock when empty.
    void setClock(Clock clock) { m_clock = std::move(clock); }
    // Times the system's devices were read from sysfs.
    unsigned systemListings() const { return m_systemListings; }

private:
    std::chrono::steady_clock::time_point now() const
    {
        return m_clock ? m_clock() : std::chrono::steady_clock::now();
    }

    SerialPortLister m_lister;
    DeviceNodeWatch m_watch;
    Clock m_clock;
    std::vector<std::string> m_systemPaths;
    std::optional<std::chrono::steady_clock::time_point> m_nextRescan;
    unsigned m_systemListings = 0;
    SerialLine::ModemControl m_modemControl;
    SerialLine::Sleep m_sleep;
};

} // namespace Vuduzudad
