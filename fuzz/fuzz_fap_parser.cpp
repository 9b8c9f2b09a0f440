// Feeds arbitrary bytes through the programming adapter's packet parser and
// the decoders of the packets it yields. Besides memory safety it checks that
// no packet claims more than its data area and that the decoders stay inside
// the packet.
#include "FuzzTarget.h"
#include "Tarvo/Device/FactoryProgrammer/FAPPacket.h"

#include <cstdint>
#include <cstdlib>

namespace fuzz_fap_parser {
TARVO_FUZZ_TARGET(fap_parser)
{
    Vuduzudad::FapPacketParser parser;
    Vuduzudad::FapPacket packet;
    for (size_t i = 0; i < size; ++i) {
        if (!parser.addByte(data[i]))
            continue;
        if (!parser.take(packet) || packet.length > Vuduzudad::kFapMaxData)
            std::abort();
        const auto info = Vuduzudad::parseSlaveFound(packet);
        if (info.product.size() > Vuduzudad::kFapStringSize ||
            info.manufacturer.size() > Vuduzudad::kFapStringSize ||
            info.serial.size() > Vuduzudad::kFapStringSize)
            std::abort();
        const uint8_t* bytes = nullptr;
        const unsigned k = Vuduzudad::slaveDataBytes(packet, &bytes);
        if (k != 0 && bytes + k > packet.data + packet.length)
            std::abort();
    }
    return 0;
}
} // namespace fuzz_fap_parser
