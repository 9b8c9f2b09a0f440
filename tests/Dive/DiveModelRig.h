#pragma once
// A real CSP dive model class on the dive simulator behind a pseudo-
// terminal: the serial port, the CSP layer and host, and the model on that
// host, identified by the simulator's answer (model code, software 1.2.3,
// serial 12345678). Time-outs run on the rig's clock: real time until a test
// speeds it up to let a silent device's exchanges fail quickly.

#include "Device/DiveTestRig.h"

#include <boost/property_tree/xml_parser.hpp>

#include <sstream>
#include <string>

namespace DiveModelTest {

using DiveTest::Bytes;
using DiveTest::FastClock;
using TestSupport::DiveSimulator;
using Command = TestSupport::CspRecordStore::Command;
using Tree = boost::property_tree::ptree;

// The 64 KiB models keep their serial at 36, the 32 KiB ones at 35.
inline DiveSimulator::Script modelScript(uint8_t code)
{
    DiveSimulator::Script script;
    script.modelCode = code;
    const uint8_t serial[4] = {12, 34, 56, 78};
    script.setCspSerial(code >= 25 ? 36 : 35, serial);
    return script;
}

template <class Model>
struct ModelRig {
    explicit ModelRig(uint8_t code) : sim(DiveSimulator::Protocol::Csp, modelScript(code)), clock(std::make_shared<FastClock>(1))
    {
        Vuduzudad::SerialPortInfo info(sim.slavePath());
        port = std::make_shared<Vuduzudad::SerialPort>(&info);
        if (!port->open() || !port->configure())
            throw std::runtime_error("cannot open the simulator's line");
        layer = std::make_shared<Vuduzudad::CspProtocol>();
        port->setUpperLayer(layer);
        layer->setLowerLayer(port);
        auto c = clock;
        host = std::make_shared<Vuduzudad::CspHost>([c] { return (*c)(); });
        host->initForPort(port);
        device = std::make_shared<Model>(host);
        device->setClock([c] { return (*c)(); });
        if (!device->queryDevice())
            throw std::runtime_error("the model was not identified");
        sim.records().clearCommands();
    }
    ~ModelRig()
    {
        device.reset();
        host->releasePort();
        port->deleteProtocols();
        port->close();
    }

    // From now on the device answers nothing, and its time-outs pass fast.
    void silence()
    {
        DiveSimulator::Faults faults;
        faults.silent = true;
        sim.setFaults(faults);
        clock->setFactor(1000);
    }

    void putEeprom(uint32_t address, const Bytes& bytes)
    {
        // Written through the simulator's own line, as the device would
        // hold it: an EEPROM write of the library, then the log cleared.
        if (device->writeEeprom(address, bytes.data(), uint32_t(bytes.size())) != DEVICE_RESULT_OK)
            throw std::runtime_error("EEPROM set-up failed");
        sim.records().clearCommands();
    }
    Bytes eeprom(uint32_t address, std::size_t size) const
    {
        const Bytes all = sim.eeprom();
        return Bytes(all.begin() + address, all.begin() + address + size);
    }
    std::vector<Command> commands() const { return sim.records().settingsCommands(); }

    DiveSimulator sim;
    std::shared_ptr<FastClock> clock;
    std::shared_ptr<Vuduzudad::SerialPort> port;
    std::shared_ptr<Vuduzudad::CspProtocol> layer;
    std::shared_ptr<Vuduzudad::CspHost> host;
    std::shared_ptr<Model> device;
};

// An EEPROM read command of `size` bytes at `address`.
inline Command eepromRead(uint16_t address, uint8_t size) { return Command{5, {uint8_t(address >> 8), uint8_t(address), size}}; }

// The tree as XML text without declaration or indentation.
inline std::string xml(const Tree& tree)
{
    std::ostringstream out;
    boost::property_tree::write_xml(out, tree);
    std::string text = out.str();
    const auto end = text.find("?>");
    if (end != std::string::npos)
        text.erase(0, end + 2);
    while (!text.empty() && text.front() == '\n')
        text.erase(0, 1);
    return text;
}

// The keys of a node's children, joined by spaces.
inline std::string keys(const Tree& node)
{
    std::string out;
    for (const auto& [key, child] : node)
        out += (out.empty() ? "" : " ") + key;
    return out;
}

} // namespace DiveModelTest
