/*
 * Turns a port's option tree into line settings and a duplex mode, and turns that mode into the
 * RTS switches and pauses placed around a write. readSerialLineSettings runs when the port is
 * configured. turnaroundPlan later takes the mode with each write's rate and length, and returns
 * step lists that the line runs before and after the bytes. Bad option values are logged and
 * replaced, so both functions return a usable result.
 */
#include "Tarvo/Vuduzudad/Port/SerialLineSettings.h"

#include "Tarvo/Common/Logging.h"

#include <boost/algorithm/string/case_conv.hpp>

#include <string>

namespace Vuduzudad {

SerialLineSettings readSerialLineSettings(const boost::property_tree::ptree& options,
                                          uint8_t& duplexMode)
{
    SerialLineSettings s;
    const unsigned stopbits = options.get<unsigned>("stopbits", 1);
    s.baudrate = options.get<uint32_t>("baudrate", 115200);
    std::string parity = options.get<std::string>("parity", "n");
    std::string flow = options.get<std::string>("flow", "none");
    s.bits = options.get<unsigned>("bits", 8);
    // An unrecognised duplex string leaves duplexMode as the caller had it.
    const std::string duplex = options.get<std::string>("duplex", "duplex");

    // Case matters here: the mapping document spells the modes exactly.
    if (duplex == "duplex")
        duplexMode = SERIAL_DUPLEX;
    else if (duplex == "RUZ")
        duplexMode = SERIAL_RUZ;
    else if (duplex == "RUZ2")
        duplexMode = SERIAL_RUZ2;
    else
        TLOG_ERROR("SerialPort: invalid duplexmode'%s'", duplex.c_str());

    if (stopbits == 1) {
        s.stopBits = SerialLineSettings::STOP_ONE;
    } else if (stopbits == 2) {
        s.stopBits = SerialLineSettings::STOP_TWO;
    } else {
        // Any other count, such as 0 or 3, is logged and falls back to one stop bit.
        TLOG_ERROR("SerialPort: invalid stopbits value %d", static_cast<int>(stopbits));
        s.stopBits = SerialLineSettings::STOP_ONE;
    }

    // Lowered first, so "E" or "Even" count as even parity, while the duplex names above must
    // match exactly.
    boost::algorithm::to_lower(parity);
    if (parity == "even" || parity == "e")
        s.parity = SerialLineSettings::PARITY_EVEN;
    else if (parity == "odd" || parity == "o")
        s.parity = SerialLineSettings::PARITY_ODD;
    else if (parity == "none" || parity == "n")
        s.parity = SerialLineSettings::PARITY_NONE;
    else {
        TLOG_ERROR("SerialPort: invalid parity type '%s'", parity.c_str());
        s.parity = SerialLineSettings::PARITY_NONE;
    }

    boost::algorithm::to_lower(flow);
    if (flow == "hw" || flow == "cts")
        s.flow = SerialLineSettings::FLOW_HARDWARE;
    else if (flow == "sw" || flow == "xon")
        s.flow = SerialLineSettings::FLOW_SOFTWARE;
    else if (flow == "none")
        s.flow = SerialLineSettings::FLOW_NONE;
    else {
        TLOG_ERROR("SerialPort: invalid flow control '%s'", flow.c_str());
        // Unlike parity, an unknown flow value falls back to hardware flow control, not to none.
        s.flow = SerialLineSettings::FLOW_HARDWARE;
    }
    return s;
}

TurnaroundPlan turnaroundPlan(uint8_t duplexMode, uint32_t baudrate, unsigned length)
{
    using Step = TurnaroundStep;
    TurnaroundPlan plan;
    switch (duplexMode) {
    case SERIAL_DUPLEX:
        // At any other rate, full duplex needs no steps and both lists stay empty.
        if (baudrate == 9600) {
            // trunc(length * 1.1 + 3), in integers so 10 bytes give exactly 14.
            plan.before = {{Step::RTS_OFF, 0}};
            // For example, 10 bytes give 10*11/10+3 = 14 ms and 25 bytes give 27+3 = 30 ms, then
            // RTS turns back on.
            plan.after = {{Step::SLEEP, length * 11 / 10 + 3}, {Step::RTS_ON, 0}};
        }
        break;
    case SERIAL_RUZ:
        plan.before = {{Step::SLEEP, 500}, {Step::RTS_ON, 0}};
        plan.after = {{Step::SLEEP, 200}, {Step::RTS_OFF, 0}};
        break;
    case SERIAL_RUZ2:
        // trunc(length * 1.04 + 2)
        plan.before = {{Step::RTS_ON, 0}};
        // For example, 50 bytes sleep 50*104/100+2 = 54 ms, then RTS drops and a fixed 700 ms
        // pause follows.
        plan.after = {{Step::SLEEP, length * 104 / 100 + 2}, {Step::RTS_OFF, 0},
                      {Step::SLEEP, 700}};
        break;
    // Unknown modes get an empty plan, so the write runs with no RTS changes or pauses.
    default:
        break;
    }
    return plan;
}

} // namespace Vuduzudad
