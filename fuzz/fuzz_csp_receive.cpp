// Feeds arbitrary bytes through CSP reception: the frame receiver byte by
// byte, and the CSP layer in pieces whose sizes come from the input. Besides
// memory safety it checks that every delivered frame has a good checksum and
// is exactly the bytes that ended at the current input position, and that
// the layer delivers the same frames as the receiver (up to its queue bound).
#include "FuzzTarget.h"
#include "Tarvo/Vuduzudad/Protocol/CspPacket.h"
#include "Tarvo/Vuduzudad/Protocol/CspProtocol.h"
#include "Tarvo/Vuduzudad/Protocol/XorChecksum.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz_csp_receive {
TARVO_FUZZ_TARGET(csp_receive)
{
    Vuduzudad::CspFrameReceiver rx;
    Vuduzudad::CspPacket packet;
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 0; i < size; ++i) {
        if (!rx.addData(data[i], packet))
            continue;
        const auto wire = Vuduzudad::encodeCspFrame(packet);
        if (wire.size() > i + 1 ||
            std::memcmp(wire.data(), data + i + 1 - wire.size(), wire.size()) != 0)
            std::abort();
        if (Util::xorChecksum(wire.data(), static_cast<unsigned>(wire.size())) != 0)
            std::abort();
        frames.push_back(wire);
    }

    Vuduzudad::CspProtocol layer;
    size_t offset = 0;
    size_t piece = size ? (data[0] % 7) + 1 : 1;
    while (offset < size) {
        const size_t n = std::min(piece, size - offset);
        Vuduzudad::ProtocolPacket in(data + offset, static_cast<unsigned>(n));
        if (layer.receivePacket(&in) != 0)
            std::abort();
        offset += n;
        piece = piece % 13 + 1;
    }
    std::vector<std::vector<uint8_t>> queued;
    while (layer.getReceivedPacket(packet))
        queued.push_back(Vuduzudad::encodeCspFrame(packet));
    const size_t expected = std::min(frames.size(), Vuduzudad::CspProtocol::kMaxQueuedPackets);
    if (queued.size() != expected ||
        !std::equal(queued.begin(), queued.end(), frames.end() - expected))
        std::abort();
    return 0;
}
} // namespace fuzz_csp_receive
