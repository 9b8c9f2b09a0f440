// Markup messages come from devices, from the dive computer's log files and
// from the descriptor cache. Any bytes must decode or end in an exception,
// with an empty descriptor set, with a fixed one loaded first, and with a set
// drawn from the input itself; decoding must stay in time and memory bounded
// by the input. Finding where a message's data begins reads only the chunk
// headers and never past the message.
//
// The drawn set: the input starts with a 16-bit little-endian length L; the
// L bytes after it are descriptor texts separated by 0x1E (ids 1, 2, ...),
// and the rest is the chunks of a message that follows those descriptors.
#include "FuzzTarget.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/BZML/ZmlDecoder.h"
#include "Tarvo/Device/Logging/BZML/ZmlParser.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace fuzz_bzml_decode {
namespace {

std::vector<uint8_t> descriptorMessage()
{
    const char* texts[] = {
        "<PTH>Log.Header.Name\n<FRM>utf8\n",
        "<PTH>Log.Header.Mode\n<FRM>enum:0=Off,1=On\n",
        "<PTH>Log.Samples+Sample.Time\n<FRM>uint16\n",
        "<PTH>Log.Samples.Sample.Depth\n<FRM>uint16,prec=2,nill=65535\n<MOD>x/100,y*100\n",
        "<PTH>Log.Samples.Sample.Delta\n<FRM>dint8\n",
        "<GRP>3,4,5\n",
        "<PTH>Log.Lap{L\n",
        "<PTH>L.Time\n<FRM>float32,prec=1\n",
        "<PTH>}\n<FRM>uint8\n",
        "<REF>3\n<FRM>duint16\n",
    };
    std::vector<uint8_t> msg{'Z', 'B', 'E', 'M', '0', '1', '0', '2'};
    uint16_t id = 1;
    for (const char* text : texts) {
        const std::string t(text);
        msg.push_back(0);
        msg.push_back(uint8_t(t.size() + 2));
        msg.push_back(uint8_t(id));
        msg.push_back(uint8_t(id >> 8));
        msg.insert(msg.end(), t.begin(), t.end());
        ++id;
    }
    return msg;
}

// The input as a descriptor set and the chunks that use it, in one message.
std::vector<uint8_t> drawnMessage(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> msg{'Z', 'B', 'E', 'M', '0', '1', '0', '2'};
    if (size < 2)
        return msg;
    const size_t length = std::min<size_t>(size_t(data[0] | (data[1] << 8)), size - 2);
    const uint8_t* texts = data + 2;
    uint16_t id = 1;
    size_t from = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && texts[i] != 0x1E)
            continue;
        const size_t payload = i - from + 2;
        msg.push_back(0);
        if (payload < 255) {
            msg.push_back(uint8_t(payload));
        } else {
            msg.push_back(255);
            for (int b = 0; b < 4; ++b)
                msg.push_back(uint8_t(payload >> (8 * b)));
        }
        msg.push_back(uint8_t(id));
        msg.push_back(uint8_t(id >> 8));
        msg.insert(msg.end(), texts + from, texts + i);
        ++id;
        from = i + 1;
    }
    msg.insert(msg.end(), data + 2 + length, data + size);
    return msg;
}

} // namespace

TARVO_FUZZ_TARGET(bzml_decode)
{
    static const std::vector<uint8_t> descriptors = [] {
        Tarvo::setDebugLevel(LOG_ERROR + 1);
        return descriptorMessage();
    }();
    {
        BZML::ZmlParser parser;
        try {
            BZML::ZmlDecoder::treeToStr(parser.decode(data, size));
        } catch (const std::exception&) {
        }
    }
    BZML::ZmlParser parser;
    parser.decode(descriptors.data(), descriptors.size());
    try {
        BZML::ZmlDecoder::treeToStr(parser.decode(data, size));
    } catch (const std::exception&) {
    }
    parser.decodeToStr(data, size);

    const std::vector<uint8_t> drawn = drawnMessage(data, size);
    // Where the data begins is read from the chunk headers alone: never
    // past the message, and past its header when it says anything.
    for (const std::vector<uint8_t>& message : {std::vector<uint8_t>(data, data + size), drawn}) {
        const size_t offset = BZML::ZmlParser::dataOffset(message.data(), message.size());
        if (offset > message.size() || (offset != 0 && offset < 8))
            __builtin_trap();
    }
    BZML::ZmlParser own;
    try {
        BZML::ZmlDecoder::treeToStr(own.decode(drawn.data(), drawn.size()));
    } catch (const std::exception&) {
    }
    return 0;
}
} // namespace fuzz_bzml_decode
