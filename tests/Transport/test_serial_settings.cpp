/*
 * Tests parsing of a port's option tree into line settings and the RTS turnaround plan for each
 * duplex mode. readSerialLineSettings takes the tree and the duplex mode by reference, returns
 * baud rate, data bits, stop bits, parity and flow, and changes the mode only for an accepted
 * spelling, logging an error for the rest. turnaroundPlan gives the RTS and sleep steps to run
 * before and after sending a packet of a given length at a given rate.
 */
#include "LogCapture.h"
#include "Tarvo/Vuduzudad/Port/SerialLineSettings.h"

#include <gtest/gtest.h>

namespace tests_Transport_test_serial_settings {
using namespace Vuduzudad;
using boost::property_tree::ptree;

namespace {
// Builds a flat option tree from literal key and value pairs.
ptree options(std::initializer_list<std::pair<const char*, const char*>> items)
{
    ptree tree;
    for (const auto& [key, value] : items)
        tree.put(key, value);
    return tree;
}
} // namespace

TEST(SerialLineSettings, EmptyTreeGivesTheDefaults)
{
    // The mode starts as RUZ2 so the test shows an empty tree sets it back to DUPLEX rather than
    // leaving it.
    uint8_t mode = SERIAL_RUZ2;
    const auto s = readSerialLineSettings(ptree(), mode);
    EXPECT_EQ(s.baudrate, 115200u);
    EXPECT_EQ(s.bits, 8u);
    EXPECT_EQ(s.stopBits, SerialLineSettings::STOP_ONE);
    EXPECT_EQ(s.parity, SerialLineSettings::PARITY_NONE);
    EXPECT_EQ(s.flow, SerialLineSettings::FLOW_NONE);
    EXPECT_EQ(mode, SERIAL_DUPLEX);
}

TEST(SerialLineSettings, ValuesAndFallbacks)
{
    struct Case {
        ptree tree;
        uint8_t modeBefore, mode;
        SerialLineSettings::StopBits stop;
        SerialLineSettings::Parity parity;
        SerialLineSettings::Flow flow;
        const char* log; // expected message, or "" for none
    };
    using S = SerialLineSettings;
    // Parity and flow spellings are matched without regard to case ("ODD", "e", "XON"), duplex
    // only in upper case; non-numeric stop bits and baud rate keep the defaults without any error
    // logged.
    const Case cases[] = {
        {options({{"baudrate", "2400"}, {"parity", "ODD"}, {"duplex", "RUZ"}}), 0, SERIAL_RUZ, S::STOP_ONE, S::PARITY_ODD, S::FLOW_NONE, ""},
        {options({{"parity", "e"}, {"stopbits", "2"}, {"duplex", "RUZ2"}}), 0, SERIAL_RUZ2, S::STOP_TWO, S::PARITY_EVEN, S::FLOW_NONE, ""},
        {options({{"duplex", "ruz"}}), SERIAL_RUZ2, SERIAL_RUZ2, S::STOP_ONE, S::PARITY_NONE, S::FLOW_NONE, "SerialPort: invalid duplexmode'ruz'"},
        {options({{"stopbits", "3"}}), 0, 0, S::STOP_ONE, S::PARITY_NONE, S::FLOW_NONE, "SerialPort: invalid stopbits value 3"},
        {options({{"parity", "Mark"}}), 0, 0, S::STOP_ONE, S::PARITY_NONE, S::FLOW_NONE, "SerialPort: invalid parity type 'mark'"},
        {options({{"flow", "XON"}}), 0, 0, S::STOP_ONE, S::PARITY_NONE, S::FLOW_SOFTWARE, ""},
        {options({{"flow", "cts"}}), 0, 0, S::STOP_ONE, S::PARITY_NONE, S::FLOW_HARDWARE, ""},
        {options({{"flow", "rts"}}), 0, 0, S::STOP_ONE, S::PARITY_NONE, S::FLOW_HARDWARE, "SerialPort: invalid flow control 'rts'"},
        {options({{"stopbits", "x"}, {"baudrate", "fast"}}), 0, 0, S::STOP_ONE, S::PARITY_NONE, S::FLOW_NONE, ""},
    };
    for (const auto& c : cases) {
        LogCapture log;
        uint8_t mode = c.modeBefore;
        const auto s = readSerialLineSettings(c.tree, mode);
        const std::string text = log.text();
        EXPECT_EQ(mode, c.mode) << text;
        EXPECT_EQ(s.stopBits, c.stop) << text;
        EXPECT_EQ(s.parity, c.parity) << text;
        EXPECT_EQ(s.flow, c.flow) << text;
        // An empty expected message means the row must log no error at all.
        if (*c.log)
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        else
            EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
    }
    uint8_t mode = 0;
    // A baud rate that is not a number falls back to 115200.
    EXPECT_EQ(readSerialLineSettings(options({{"baudrate", "fast"}}), mode).baudrate, 115200u);
}

TEST(SerialTurnaround, PlanPerModeAndRate)
{
    using T = TurnaroundStep;
    struct Case { uint8_t mode; uint32_t baud; unsigned length; TurnaroundPlan plan; };
    // DUPLEX drops RTS before sending and raises it after a sleep that grows with the length, with
    // no steps at 115200; RUZ waits 500 ms before raising RTS and 200 ms before dropping it; RUZ2
    // raises RTS at once, drops it after a length-dependent sleep, then pauses 700 ms.
    const Case cases[] = {
        {SERIAL_DUPLEX, 9600, 10, {{{T::RTS_OFF, 0}}, {{T::SLEEP, 14}, {T::RTS_ON, 0}}}},
        {SERIAL_DUPLEX, 9600, 100, {{{T::RTS_OFF, 0}}, {{T::SLEEP, 113}, {T::RTS_ON, 0}}}},
        {SERIAL_DUPLEX, 115200, 10, {{}, {}}},
        {SERIAL_RUZ, 2400, 3, {{{T::SLEEP, 500}, {T::RTS_ON, 0}}, {{T::SLEEP, 200}, {T::RTS_OFF, 0}}}},
        {SERIAL_RUZ2, 9600, 5, {{{T::RTS_ON, 0}}, {{T::SLEEP, 7}, {T::RTS_OFF, 0}, {T::SLEEP, 700}}}},
        {SERIAL_RUZ2, 9600, 50, {{{T::RTS_ON, 0}}, {{T::SLEEP, 54}, {T::RTS_OFF, 0}, {T::SLEEP, 700}}}},
    };
    for (const auto& c : cases) {
        const auto plan = turnaroundPlan(c.mode, c.baud, c.length);
        EXPECT_EQ(plan.before, c.plan.before) << int(c.mode) << " " << c.length;
        EXPECT_EQ(plan.after, c.plan.after) << int(c.mode) << " " << c.length;
    }
}
} // namespace tests_Transport_test_serial_settings
