#pragma once

#include "Tarvo/Vuduzudad/Port/PortHost.h"
#include "Tarvo/Vuduzudad/Port/SerialLine.h"
#include "Tarvo/Vuduzudad/Port/SerialPortLister.h"

namespace Vuduzudad {

// The port host of serial devices (port type 1): lists the USB serial
// devices present and makes a SerialPort for each.
class SerialPortHost : public PortHost {
public:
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

private:
    SerialPortLister m_lister;
    SerialLine::ModemControl m_modemControl;
    SerialLine::Sleep m_sleep;
};

} // namespace Vuduzudad
