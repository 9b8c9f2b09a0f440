// USB frames and DIZ messages arrive from the device. Any stream, split
// into reads of any size, must leave only well-formed messages in the DIZ
// queue; and the input, sent as the data of one message, must come back
// unchanged however the reads split it.
#include <cstdint>
#include <cstring>

#include "FrameFuzzSupport.h"
#include "FuzzTarget.h"
#include "Tarvo/Vuduzudad/Protocol/DizProtocol.h"
#include "Tarvo/Vuduzudad/Protocol/UsbFrameProtocol.h"

namespace fuzz_usb_frame_diz {
using namespace FrameFuzz;
using namespace Vuduzudad;

TARVO_FUZZ_TARGET(usb_frame_diz)
{
    quietLogs();
    Unlinker unlinker;
    auto bottom = std::make_shared<BottomLayer>();
    auto usb = std::make_shared<UsbFrameProtocol>(64);
    auto diz = std::make_shared<DizProtocol>();
    link(bottom, usb);
    link(usb, diz);

    deliverInput(data, size, *bottom);
    DizPacket packet;
    while (diz->getReceivedPacket(packet))
        if (packet.header.dataSize > kDizMaxDataSize || (packet.header.flags & 3) == DIZ_FLAG_PC)
            violated();

    // Round trip through a fresh stack.
    DizPacket message;
    message.header.id = size > 0 ? data[0] : 0;
    message.header.flags = DIZ_FLAG_DEVICE;
    message.setData(data, size < kDizMaxDataSize ? size : kDizMaxDataSize);
    Bytes wire;
    message.serialize(wire);
    LayerStack<UsbFrameProtocol> out(64);
    if (out.send(wire.data(), wire.size()) != 0)
        violated();
    for (const auto& frame : out.bottom->sent)
        if (frame.size() > kUsbFrameMaxSize)
            violated();
    auto in = std::make_shared<BottomLayer>();
    auto usbIn = std::make_shared<UsbFrameProtocol>(64);
    auto dizIn = std::make_shared<DizProtocol>();
    link(in, usbIn);
    link(usbIn, dizIn);
    deliverInChunks(size > 0 ? data[0] : 0, out.bottom->allSent(), *in);
    DizPacket back;
    if (!dizIn->getReceivedPacket(back) || dizIn->hasReceivedPackets())
        violated();
    if (back.header.dataSize != message.header.dataSize
        || std::memcmp(back.data.data(), message.data.data(), message.header.dataSize) != 0)
        violated();
    return 0;
}
} // namespace fuzz_usb_frame_diz
