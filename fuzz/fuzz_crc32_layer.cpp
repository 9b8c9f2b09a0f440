// The CRC-32 layer under DIZ on serial and radio links. Whatever packets it
// gets, it may pass up only bodies whose trailer matched; the input with a
// trailer added must pass up unchanged, and with any bit flipped must not.
#include <cstdint>

#include "FrameFuzzSupport.h"
#include "FuzzTarget.h"
#include "Tarvo/Vuduzudad/Protocol/Crc.h"
#include "Tarvo/Vuduzudad/Protocol/SerialFrameProtocol.h"

namespace fuzz_crc32_layer {
using namespace FrameFuzz;
using namespace Vuduzudad;

TARVO_FUZZ_TARGET(crc32_layer)
{
    quietLogs();
    Unlinker unlinker;
    auto bottom = std::make_shared<BottomLayer>();
    auto crc = std::make_shared<CRC32Protocol>();
    auto top = std::make_shared<TopLayer>();
    link(bottom, crc);
    link(crc, top);

    // Each read is one packet to this layer (it keeps no state between them).
    std::vector<Bytes> packets;
    deliverInput(data, size, [&](const uint8_t* chunk, std::size_t n) {
        packets.emplace_back(chunk, chunk + n);
        bottom->deliver(chunk, n);
    });
    std::size_t expected = 0;
    for (auto packet : packets)
        if (stripCrc32Trailer(packet) == Crc32Check::Ok)
            ++expected;
    if (top->received.size() != expected)
        violated();

    if (size == 0)
        return 0;
    auto out = std::make_shared<BottomLayer>();
    auto sender = std::make_shared<CRC32Protocol>();
    link(out, sender);
    ProtocolPacket down(data, static_cast<unsigned>(size));
    if (sender->transmitPacket(&down) != 0)
        violated();
    const Bytes framed = out->allSent();
    if (framed.size() != size + 4)
        violated();
    top->received.clear();
    bottom->deliver(framed);
    if (top->received.size() != 1 || top->received[0] != Bytes(data, data + size))
        violated();
    Bytes flipped = framed;
    flipped[data[0] % flipped.size()] ^= static_cast<uint8_t>(1u << (data[size - 1] % 8));
    top->received.clear();
    bottom->deliver(flipped.data(), flipped.size());
    if (!top->received.empty())
        violated();
    return 0;
}
} // namespace fuzz_crc32_layer
