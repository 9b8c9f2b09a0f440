// Feeds arbitrary bytes through the RUZ frame receiver. Besides memory safety
// it checks that no delivered record claims more data than the record holds
// and that its checksum, over the record as delivered, matches the byte that
// ended it.
#include "Tarvo/Vuduzudad/Protocol/RuzPacket.h"
#include "Tarvo/Vuduzudad/Protocol/XorChecksum.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Vuduzudad::RuzFrameReceiver rx;
    Vuduzudad::RuzPacket p;
    for (size_t i = 0; i < size; ++i) {
        if (rx.addData(data[i], p) != Vuduzudad::RuzFrameReceiver::DELIVERED)
            continue;
        if (p.command != Vuduzudad::RUZ_MSG_WRITE_EEPROM && p.count > Vuduzudad::kRuzDataSize)
            std::abort();
        const unsigned n = p.command == Vuduzudad::RUZ_MSG_WRITE_EEPROM ? 0u : p.count;
        const uint8_t header[] = {p.command, p.byte1, p.byte2, p.count};
        if (Util::xorChecksum(Util::xorChecksum(header, 4), p.data, n) != data[i])
            std::abort();
    }
    return 0;
}
