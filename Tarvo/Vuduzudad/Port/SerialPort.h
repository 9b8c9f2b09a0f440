#pragma once

#include "Tarvo/Vuduzudad/Port/IPort.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"
#include "Tarvo/Vuduzudad/Port/SerialLine.h"

#include <cstdint>
#include <string>

namespace Vuduzudad {

// A serial device as the serial host lists it.
class SerialPortInfo : public PortInfo {
public:
    static constexpr const char* kDescription = "Vaskel USB Serial Port";

    explicit SerialPortInfo(std::string devicePath, std::string description = kDescription);
    SerialPortInfo(const SerialPortInfo& other) = default;
    SerialPortInfo& operator=(const SerialPortInfo& other)
    {
        PortInfo::operator=(other);
        return *this;
    }

    // Same port type and device path; the description text is not compared.
    bool compare(const PortInfo* other) const override;
    // Port type and device path (the description stays).
    void copyTo(PortInfo& target) const override;
    // "type" = "serial" and "description".
    void createMatchTree(boost::property_tree::ptree& tree) const override;
    using PortInfo::operator=;

    const std::string& getDevicePath() const { return m_devicePath; }
    const std::string& getDescription() const { return m_description; }

private:
    std::string m_devicePath;
    std::string m_description;
};

// The serial line of a dive computer. Line settings come from the option
// tree ("baudrate", "bits", "stopbits", "parity", "flow", "duplex"); writes
// turn the line around as the duplex mode asks; a reader thread queues what
// arrives until poll() hands it up.
//
// Threads: write() on the sending thread (it blocks for the turn-around
// pauses, up to 700 ms); read()/poll() on the polling thread; the queue
// between the reader thread and read() has its own lock.
class SerialPort : public PortBase {
public:
    explicit SerialPort(const SerialPortInfo* description);
    ~SerialPort() override;

    bool configure() override;
    bool open() override;
    void close() override;
    bool write(const unsigned char* data, unsigned length, unsigned* written) override;
    bool read(unsigned char* buffer, unsigned length, unsigned* got) override;
    bool waitReadable(int wakeFd, unsigned timeoutMs) override { return m_line.waitReadable(wakeFd, timeoutMs); }
    std::string getName() override { return "serial"; }
    bool isAlive() override { return m_line.isAlive(); }
    // RTS on, or every modem-control line off; false when the terminal
    // settings could not be read or applied.
    bool RTS(bool on) { return m_line.setRts(on); }

    uint8_t getDuplexMode() const { return m_duplexMode; }
    const std::string& getDevicePath() const { return m_devicePath; }
    const std::string& getDescription() const { return m_description; }

    // For tests and for lines without modem-control support.
    void setModemControl(SerialLine::ModemControl control) { m_line.setModemControl(std::move(control)); }
    void setSleep(SerialLine::Sleep sleep) { m_line.setSleep(std::move(sleep)); }

private:
    uint8_t m_duplexMode = SERIAL_DUPLEX;
    std::string m_devicePath;
    std::string m_description;
    SerialLine m_line;
};

} // namespace Vuduzudad
