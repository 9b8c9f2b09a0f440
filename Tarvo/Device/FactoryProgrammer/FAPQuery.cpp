/*
 * Identifies the adapter. After a reset delay it sends an empty query packet and reads until a
 * query-command packet comes back, retrying for up to timing.tries reply windows. Clock and sleep
 * come from the timing when set, otherwise from the monotonic clock and a real sleep, so the loop
 * can be driven without real waiting.
 */
#include "Tarvo/Device/FactoryProgrammer/FAPQuery.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Vuduzudad/Port/IPort.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolHost.h"

#include <chrono>
#include <thread>

namespace Vuduzudad {

namespace {
constexpr unsigned kQueryReadSize = 64;

// What one reply window ended with.
enum class Wait { REPLY, TIMEOUT, FAILED };

Wait awaitReply(IPort& port, FapPacketParser& parser, const FapQueryTiming& timing,
                const std::function<uint64_t()>& clock, const std::function<void(unsigned)>& sleep)
{
    const uint64_t start = clock();
    unsigned char buffer[kQueryReadSize];
    FapPacket packet;
    while (clock() - start < timing.replyWindowMs) {
        unsigned got = 0;
        if (!port.read(buffer, kQueryReadSize, &got))
            return Wait::FAILED;
        for (unsigned i = 0; i < got && i < kQueryReadSize; ++i) {
            // Other completed packets are consumed and ignored, while a failed read ends the whole
            // query.
            if (!parser.addByte(buffer[i]) || !parser.take(packet))
                continue;
            TLOG_DEBUG("FAP: got reply from device");
            if (packet.command == FAP_CMD_QUERY) {
                TLOG_DEBUG("FAP: got query reply from device");
                return Wait::REPLY;
            }
        }
        // Sleeps only after an empty read, so a busy port is drained without pausing.
        if (got == 0)
            sleep(timing.pollPauseMs);
    }
    return Wait::TIMEOUT;
}
} // namespace

bool queryAdapter(IPort& port, FapPacketParser& parser, const FapQueryTiming& timing)
{
    const std::function<uint64_t()> clock =
        timing.clockMs ? timing.clockMs : std::function<uint64_t()>(&ProtocolHost::monotonicMilliseconds);
    const std::function<void(unsigned)> sleep =
        timing.sleepMs ? timing.sleepMs : std::function<void(unsigned)>([](unsigned ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        });

    TLOG_DEBUG("FAP: device reset delay");
    sleep(timing.resetDelayMs);
    const std::vector<uint8_t> query = encodeFapPacket(FAP_CMD_QUERY, nullptr, 0);
    for (unsigned attempt = 0; attempt < timing.tries; ++attempt) {
        TLOG_DEBUG("FAP: sending query");
        unsigned written = 0;
        // Each try sends the query again before opening its reply window.
        port.write(query.data(), static_cast<unsigned>(query.size()), &written);
        switch (awaitReply(port, parser, timing, clock, sleep)) {
        case Wait::REPLY:
            return true;
        // A failed read stops at once, and no further try is made.
        case Wait::FAILED:
            return false;
        case Wait::TIMEOUT:
            TLOG_DEBUG("FAP: timeout");
            break;
        }
    }
    TLOG_DEBUG("FAP: timeout while waiting for device");
    return false;
}

} // namespace Vuduzudad
