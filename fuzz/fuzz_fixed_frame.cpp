// Fixed frames (0x7A, length, data, CRC-16) from a device link. Any stream
// must give only frames of 1 to 255 bytes whose checksum held; the input in
// frames of 60, split any way, must come back in order.
#include <cstdint>

#include "FrameFuzzSupport.h"
#include "Tarvo/Vuduzudad/Protocol/SerialFrameProtocol.h"

using namespace FrameFuzz;
using namespace Vuduzudad;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quietLogs();
    Unlinker unlinker;
    auto bottom = std::make_shared<Bottom>();
    auto fixed = std::make_shared<FixedFrameProtocol>(64);
    auto top = std::make_shared<Top>();
    link(bottom, fixed);
    link(fixed, top);
    deliverInput(data, size, [&](const uint8_t* chunk, std::size_t n) { bottom->deliver(chunk, n); });
    for (const auto& frame : top->received)
        if (frame.empty() || frame.size() > 255)
            violated();

    if (size == 0)
        return 0;
    auto out = std::make_shared<Bottom>();
    auto sender = std::make_shared<FixedFrameProtocol>(64);
    link(out, sender);
    ProtocolPacket down(data, static_cast<unsigned>(size));
    sender->transmitPacket(&down);
    auto in = std::make_shared<Bottom>();
    auto receiver = std::make_shared<FixedFrameProtocol>(64);
    auto sink = std::make_shared<Top>();
    link(in, receiver);
    link(receiver, sink);
    deliverInChunks(data[0], out->sent.data(), out->sent.size(),
                    [&](const uint8_t* chunk, std::size_t n) { in->deliver(chunk, n); });
    Bytes joined;
    for (const auto& frame : sink->received) {
        if (frame.size() > kFixedFrameMaxData)
            violated();
        joined.insert(joined.end(), frame.begin(), frame.end());
    }
    if (joined != Bytes(data, data + size))
        violated();
    return 0;
}
