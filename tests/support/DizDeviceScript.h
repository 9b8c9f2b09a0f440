#pragma once

// The replies of a scripted wrist computer to the DIZ command tasks,
// installed as responders on a DizSimulator: identity (plain or extended),
// alive test, clock, battery, the four memories (read, write, erase),
// run-time flag, application status. Commands without a value (reset,
// update mode, display, firmware) get the simulator's plain acknowledgement.
// The simulator's fault knobs apply to every reply built here; the memory
// read hook shapes single read replies (address or count outside the
// request, short data, another packet number).

#include "support/DizSimulator.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

class DizDeviceScript {
public:
    struct Identity {
        std::string name = "Wistel";
        std::string serial = "0123456789ABCDEF";
        uint8_t software[4] = {1, 6, 10, 0};   // major, minor, build (LE)
        uint8_t hardware[4] = {66, 2, 0, 0};
        uint8_t bootloader[4] = {1, 2, 3, 0};
        uint32_t maxPacketSize = 1024;
        bool extended = true;
        uint16_t connectionId = 0x1234;
    };

    // Sees the n-th memory read request (from 0) and the reply the device
    // would give; returns the reply to send, or nothing to stay silent. It
    // may send messages of its own through the simulator.
    using ReadHook = std::function<std::optional<DizSimulator::Reply>(
        uint32_t index, const DizPacket& request, DizSimulator::Reply normal)>;

    static constexpr std::size_t kMemorySize = 0x10000;

    explicit DizDeviceScript(DizSimulator& simulator);
    DizDeviceScript(DizSimulator& simulator, const Identity& identity);

    void setIdentity(const Identity& identity);
    void setClock(uint16_t year, uint8_t month, uint8_t day, uint8_t hours, uint8_t minutes,
                  uint16_t milliseconds);
    void setBatteryStatus(uint32_t word);
    void setAppStatus(uint32_t first, uint32_t second);
    void setRunTimeFlag(uint32_t flags);
    uint32_t runTimeFlag() const;
    void setReadHook(ReadHook hook);

    // The memory of a class (RAM, FLASH, EEPROM, EXT_FLASH), kMemorySize
    // bytes; copies taken under the script's lock.
    std::vector<uint8_t> memory(uint8_t id) const;
    void setMemory(uint8_t id, uint32_t address, const std::vector<uint8_t>& bytes);

private:
    struct State;
    DizSimulator& m_simulator;
    std::shared_ptr<State> m_state;
};

} // namespace TestSupport
