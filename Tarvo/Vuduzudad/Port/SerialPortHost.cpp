#include "Tarvo/Vuduzudad/Port/SerialPortHost.h"

#include "Tarvo/Vuduzudad/Port/SerialPort.h"

namespace Vuduzudad {

SerialPortHost::SerialPortHost(SerialPortLister lister)
    : PortHost(PORT_TYPE_SERIAL), m_lister(std::move(lister))
{
}

void SerialPortHost::getAvailablePorts(PortInfoArray& ports)
{
    // Each device goes to the front of a local list, so the listing ends in
    // the reverse of the enumeration order.
    const std::vector<std::string> paths = m_lister.findSerialPorts();
    for (auto it = paths.rbegin(); it != paths.rend(); ++it)
        ports.push_back(std::make_shared<SerialPortInfo>(*it));
}

std::shared_ptr<IPort> SerialPortHost::createPort(const PortInfo* description)
{
    const auto* serial = dynamic_cast<const SerialPortInfo*>(description);
    if (serial == nullptr)
        return nullptr;
    auto port = std::make_shared<SerialPort>(serial);
    if (m_modemControl)
        port->setModemControl(m_modemControl);
    if (m_sleep)
        port->setSleep(m_sleep);
    return port;
}

void SerialPortHost::deletePort(std::shared_ptr<IPort> port)
{
    if (port)
        port->close();
}

void SerialPortHost::setLineHooks(SerialLine::ModemControl control, SerialLine::Sleep sleep)
{
    m_modemControl = std::move(control);
    m_sleep = std::move(sleep);
}

} // namespace Vuduzudad
