// Markup messages come from devices, from the dive computer's log files and
// from the descriptor cache. Any bytes must decode or end in an exception,
// with an empty descriptor set and with a fixed one loaded first; decoding
// must stay in time and memory bounded by the input.
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/BZML/ZmlDecoder.h"
#include "Tarvo/Device/Logging/BZML/ZmlParser.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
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
    return 0;
}
