#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <vector>

namespace Vuduzudad {

// How the port turns the line around between sending and receiving.
enum SerialDuplexMode : uint8_t {
    SERIAL_DUPLEX = 0, // "duplex": full duplex; RTS held off while sending at 9600 baud
    SERIAL_RUZ = 1,    // "RUZ": slow half duplex of the first dive computers
    SERIAL_RUZ2 = 2,   // "RUZ2": half duplex with a pause sized by the frame
};

// Line settings read from a port's option tree. The numeric codes follow the
// values printed in configuration failures.
struct SerialLineSettings {
    enum StopBits { STOP_ONE = 0, STOP_TWO = 2 };
    enum Parity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };
    enum Flow { FLOW_NONE = 0, FLOW_SOFTWARE = 1, FLOW_HARDWARE = 2 };

    uint32_t baudrate = 115200;
    unsigned bits = 8;
    StopBits stopBits = STOP_ONE;
    Parity parity = PARITY_NONE;
    Flow flow = FLOW_NONE;
};

// Reads "stopbits", "baudrate", "parity", "flow", "bits" and "duplex" with
// their defaults; unknown values are logged and fall back as documented.
// `duplexMode` is changed only by a recognised "duplex" value.
SerialLineSettings readSerialLineSettings(const boost::property_tree::ptree& options,
                                          uint8_t& duplexMode);

// One step of the turn-around around a write.
struct TurnaroundStep {
    enum Kind { SLEEP, RTS_ON, RTS_OFF };
    Kind kind;
    unsigned ms; // for SLEEP
    bool operator==(const TurnaroundStep& o) const { return kind == o.kind && ms == o.ms; }
};

struct TurnaroundPlan {
    std::vector<TurnaroundStep> before; // steps before the bytes go out
    std::vector<TurnaroundStep> after;  // steps once they were handed over
};

// The RTS switching and pauses that the duplex mode needs around a write of
// `length` bytes at `baudrate`. The pauses give the bytes time to leave the
// wire before the line turns around.
TurnaroundPlan turnaroundPlan(uint8_t duplexMode, uint32_t baudrate, unsigned length);

} // namespace Vuduzudad
