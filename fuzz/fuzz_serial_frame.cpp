// Serial frames arrive from a radio or serial link. Any stream, in reads of
// any size, must give frames within the payload bound; the input framed and
// split any way must come back as exactly one equal frame.
#include <cstdint>

#include "FrameFuzzSupport.h"
#include "FuzzTarget.h"
#include "Tarvo/Vuduzudad/Protocol/SerialFrameProtocol.h"

namespace fuzz_serial_frame {
using namespace FrameFuzz;
using namespace Vuduzudad;

TARVO_FUZZ_TARGET(serial_frame)
{
    quietLogs();
    Unlinker unlinker;
    LayerStack<SerialFrameProtocol> any(1024);
    deliverInput(data, size, *any.bottom);
    for (const auto& frame : any.top->received)
        if (frame.empty() || frame.size() > kSerialFrameMaxPayload)
            violated();

    if (size == 0 || size > kSerialFrameMaxPayload)
        return 0;
    LayerStack<SerialFrameProtocol> out(1024);
    if (out.send(data, size) != 0)
        violated();
    LayerStack<SerialFrameProtocol> in(1024);
    deliverInChunks(data[0], out.bottom->allSent(), *in.bottom);
    if (in.top->received.size() != 1 || in.top->received[0] != Bytes(data, data + size))
        violated();
    return 0;
}
} // namespace fuzz_serial_frame
