// Feeds arbitrary bytes through RUZ reception: the frame receiver byte by
// byte, and the RUZ layer in one piece (its pause made a no-op). Besides
// memory safety it checks that no delivered record claims more data than a
// record holds, that its checksum over the record as delivered matches the
// byte that ended it, and that the layer, given all bytes in one piece,
// pauses only after a frame that ended at the last byte (while the next
// frame's bytes are already there it does not pause).
#include "FuzzTarget.h"
#include "Tarvo/Vuduzudad/Protocol/RuzPacket.h"
#include "Tarvo/Vuduzudad/Protocol/RuzProtocol.h"
#include "Tarvo/Vuduzudad/Protocol/XorChecksum.h"

#include <cstdint>
#include <cstdlib>

namespace fuzz_ruz_receive {
TARVO_FUZZ_TARGET(ruz_receive)
{
    Vuduzudad::RuzFrameReceiver rx;
    Vuduzudad::RuzPacket p;
    size_t delivered = 0;
    bool endedLast = false;
    for (size_t i = 0; i < size; ++i) {
        const auto result = rx.addData(data[i], p);
        endedLast = result != Vuduzudad::RuzFrameReceiver::NONE;
        if (result != Vuduzudad::RuzFrameReceiver::DELIVERED)
            continue;
        ++delivered;
        if (p.command != Vuduzudad::RUZ_MSG_WRITE_EEPROM && p.count > Vuduzudad::kRuzDataSize)
            std::abort();
        const unsigned n = p.command == Vuduzudad::RUZ_MSG_WRITE_EEPROM ? 0u : p.count;
        const uint8_t header[] = {p.command, p.byte1, p.byte2, p.count};
        if (Util::xorChecksum(Util::xorChecksum(header, 4), p.data, n) != data[i])
            std::abort();
    }

    Vuduzudad::RuzProtocol layer;
    size_t pauses = 0;
    layer.setSleep([&](unsigned ms) {
        if (ms != Vuduzudad::RuzProtocol::kFramePauseMs)
            std::abort();
        ++pauses;
    });
    Vuduzudad::ProtocolPacket in(data, static_cast<unsigned>(size));
    layer.receivePacket(&in);
    size_t queued = 0;
    while (layer.getReceivedPacket(p))
        ++queued;
    if (pauses != (endedLast ? 1u : 0u) || queued != std::min(delivered, Vuduzudad::RuzProtocol::kMaxQueuedFrames))
        std::abort();
    return 0;
}
} // namespace fuzz_ruz_receive
