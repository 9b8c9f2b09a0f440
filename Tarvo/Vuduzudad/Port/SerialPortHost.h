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
// Discovery lists every second, but the system's devices are read from sysfs
// only when a device node came or went in the lister's device directory, and
// besides once every rescan interval in case an event was missed; without a
// working watch they are read at every listing. The lister's extra paths are
// listed as they are each time.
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
