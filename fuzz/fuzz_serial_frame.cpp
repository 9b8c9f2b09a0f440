// Serial frames arrive from a radio or serial link. Any stream, in reads of
// any size, must give frames within the payload bound; the input framed and
// split any way must come back as exactly one equal frame.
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
    auto serial = std::make_shared<SerialFrameProtocol>(1024);
    auto top = std::make_shared<Top>();
    link(bottom, serial);
    link(serial, top);
    deliverInput(data, size, [&](const uint8_t* chunk, std::size_t n) { bottom->deliver(chunk, n); });
    for (const auto& frame : top->received)
        if (frame.empty() || frame.size() > kSerialFrameMaxPayload)
            violated();

    if (size == 0 || size > kSerialFrameMaxPayload)
        return 0;
    auto out = std::make_shared<Bottom>();
    auto sender = std::make_shared<SerialFrameProtocol>(1024);
    link(out, sender);
    ProtocolPacket down(data, static_cast<unsigned>(size));
    if (sender->transmitPacket(&down) != 0)
        violated();
    auto in = std::make_shared<Bottom>();
    auto receiver = std::make_shared<SerialFrameProtocol>(1024);
    auto sink = std::make_shared<Top>();
    link(in, receiver);
    link(receiver, sink);
    deliverInChunks(data[0], out->sent.data(), out->sent.size(),
                    [&](const uint8_t* chunk, std::size_t n) { in->deliver(chunk, n); });
    if (sink->received.size() != 1 || sink->received[0] != Bytes(data, data + size))
        violated();
    return 0;
}
