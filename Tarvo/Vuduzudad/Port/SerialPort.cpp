/*
 * Ties a serial device description to a SerialLine. SerialPortInfo identifies a device by its
 * path, and SerialPort hands open, close, reads and writes to its line. configure reads the
 * options into line settings and stores the duplex mode that each later write passes on.
 */
#include "Tarvo/Vuduzudad/Port/SerialPort.h"

namespace Vuduzudad {

SerialPortInfo::SerialPortInfo(std::string devicePath, std::string description)
    : PortInfo(PORT_TYPE_SERIAL),
      m_devicePath(std::move(devicePath)),
      m_description(std::move(description))
{
}

bool SerialPortInfo::compare(const PortInfo* other) const
{
    // dynamic_cast yields null for other info kinds, so those never compare equal.
    const auto* serial = dynamic_cast<const SerialPortInfo*>(other);
    return serial != nullptr && serial->getPortType() == getPortType() &&
           serial->m_devicePath == m_devicePath;
}

void SerialPortInfo::copyTo(PortInfo& target) const
{
    PortInfo::copyTo(target);
    // Only a SerialPortInfo target receives the path; other kinds get just the base copy.
    if (auto* serial = dynamic_cast<SerialPortInfo*>(&target))
        serial->m_devicePath = m_devicePath;
}

void SerialPortInfo::createMatchTree(boost::property_tree::ptree& tree) const
{
    tree.put("type", "serial");
    tree.put("description", m_description);
}

SerialPort::SerialPort(const SerialPortInfo* description)
    : PortBase(description),
      m_devicePath(description ? description->getDevicePath() : std::string()),
      m_description(description ? description->getDescription() : std::string()),
      m_line(m_devicePath)
{
}

SerialPort::~SerialPort()
{
    close();
}

bool SerialPort::open()
{
    return m_line.open();
}

void SerialPort::close()
{
    m_line.close();
}

bool SerialPort::configure()
{
    // Also updates m_duplexMode; an unrecognised duplex keeps the earlier mode.
    const SerialLineSettings settings = readSerialLineSettings(getOptions(), m_duplexMode);
    return m_line.applySettings(settings);
}

bool SerialPort::write(const unsigned char* data, unsigned length, unsigned* written)
{
    return m_line.write(data, length, written, m_duplexMode);
}

bool SerialPort::read(unsigned char* buffer, unsigned length, unsigned* got)
{
    return m_line.read(buffer, length, got);
}

} // namespace Vuduzudad
