// Fixed frames (0x7A, length, data, CRC-16) from a device link. Any stream
// must give only frames of 1 to 255 bytes whose checksum held; the input in
// frames of 60, split any way, must come back in order.
#include <cstdint>

#include "FrameFuzzSupport.h"
#include "FuzzTarget.h"
#include "Tarvo/Vuduzudad/Protocol/SerialFrameProtocol.h"

namespace fuzz_fixed_frame {
using namespace FrameFuzz;
using namespace Vuduzudad;

TARVO_FUZZ_TARGET(fixed_frame)
{
    quietLogs();
    Unlinker unlinker;
    LayerStack<FixedFrameProtocol> any(64);
    deliverInput(data, size, *any.bottom);
    for (const auto& frame : any.top->received)
        if (frame.empty() || frame.size() > 255)
            violated();

    if (size == 0)
        return 0;
    LayerStack<FixedFrameProtocol> out(64);
    out.send(data, size);
    LayerStack<FixedFrameProtocol> in(64);
    deliverInChunks(data[0], out.bottom->allSent(), *in.bottom);
    Bytes joined;
    for (const auto& frame : in.top->received) {
        if (frame.size() > kFixedFrameMaxData)
            violated();
        joined.insert(joined.end(), frame.begin(), frame.end());
    }
    if (joined != Bytes(data, data + size))
        violated();
    return 0;
}
} // namespace fuzz_fixed_frame
