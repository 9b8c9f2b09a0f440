#pragma once

#include <cstdint>
#include <string>
#include <termios.h>
#include <vector>

namespace TestSupport {

// A raw pseudo-terminal pair standing in for a serial cable: the code under
// test opens slavePath() as its serial device; the test (or a simulated
// device) talks on the master side. Closing the master is unplugging the
// device.
class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const std::string& slavePath() const { return m_slavePath; }
    int masterFd() const { return m_master; }

    // Writes every byte to the master side; false when that fails.
    bool writeMaster(const std::vector<uint8_t>& bytes);
    // Reads from the master until `count` bytes arrived or `timeoutMs` passed
    // without any byte; returns what arrived.
    std::vector<uint8_t> readMaster(size_t count, int timeoutMs = 5000);
    // Whatever arrives within `timeoutMs` (returns at the first batch).
    std::vector<uint8_t> readAvailable(int timeoutMs);
    void closeMaster();

    // The line settings as the slave side sees them.
    termios slaveSettings() const;

private:
    int m_master = -1;
    int m_slave = -1; // held open so the pair lives while ports reopen it
    std::string m_slavePath;
};

} // namespace TestSupport
