#pragma once

#include "Tarvo/Vuduzudad/Protocol/CspPacket.h"
#include "Tarvo/Vuduzudad/Protocol/SerialDiveLayer.h"

#include <cstdint>

namespace Vuduzudad {

// The CSP message layer ("CSP"), directly on a serial port. Sends one
// record as one frame; reassembles received frames byte by byte (across
// reads) and queues every frame with a good checksum until the host takes
// it. Damaged frames vanish silently: the waiting task re-sends.
class CspProtocol : public SerialDiveLayer<CspPacket, CspFrameReceiver> {
public:
    CspProtocol();

    // Sends one frame; the lower layer's result, or -1 without one.
    int32_t transmitPacket(CspPacket* packet);
    using SerialDiveLayer::transmitPacket;

    void addData(unsigned char byte) override;
};

} // namespace Vuduzudad
