// Feeds arbitrary bytes through the CSP frame receiver. Besides memory safety
// it checks that every delivered frame has a good checksum and is exactly the
// bytes that ended at the current input position.
#include "Tarvo/Vuduzudad/Protocol/CspPacket.h"
#include "Tarvo/Vuduzudad/Protocol/XorChecksum.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Vuduzudad::CspFrameReceiver rx;
    Vuduzudad::CspPacket packet;
    for (size_t i = 0; i < size; ++i) {
        if (!rx.addData(data[i], packet))
            continue;
        const auto wire = Vuduzudad::encodeCspFrame(packet);
        if (wire.size() > i + 1 ||
            std::memcmp(wire.data(), data + i + 1 - wire.size(), wire.size()) != 0)
            std::abort();
        if (Util::xorChecksum(wire.data(), static_cast<unsigned>(wire.size())) != 0)
            std::abort();
    }
    return 0;
}
