#pragma once

#include "Tarvo/Device/FactoryProgrammer/FAPPacket.h"

#include <cstdint>
#include <functional>

namespace Vuduzudad {

class IPort;

// Timing of the adapter query. The defaults are the adapter's: it needs 5 s
// after a reset, and gets two tries of 3 s to answer. Tests inject a clock
// and a sleep that advances it.
struct FapQueryTiming {
    std::function<uint64_t()> clockMs;     // monotonic milliseconds; default steady clock
    std::function<void(unsigned)> sleepMs; // default: really sleep
    unsigned resetDelayMs = 5000;
    unsigned replyWindowMs = 3000;
    unsigned tries = 2;
    unsigned pollPauseMs = 1; // between reads that brought nothing
};

// Asks the adapter on `port` whether it is there: waits out the reset delay,
// then sends the query packet 11 00 00 00 and waits for a packet with
// command 0, twice at most. Other packets that complete meanwhile are
// consumed and dropped. False when no reply came or a read failed.
bool queryAdapter(IPort& port, FapPacketParser& parser, const FapQueryTiming& timing = FapQueryTiming());

} // namespace Vuduzudad
