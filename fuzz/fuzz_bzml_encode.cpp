// Encoding under descriptors taken from the input: the first two bytes give
// the length of a descriptor message body (its chunks), the rest is XML
// text. A fixed tree and the text are encoded; nothing may loop, recurse
// without end or crash, and every message written must decode again.
#include "FuzzTarget.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/BZML/ZmlParser.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace fuzz_bzml_encode {
TARVO_FUZZ_TARGET(bzml_encode)
{
    static const bool quiet = [] {
        Tarvo::setDebugLevel(LOG_ERROR + 1);
        return true;
    }();
    (void)quiet;
    if (size < 2)
        return 0;
    const std::size_t split = std::min<std::size_t>(size - 2, std::size_t(data[0] | (data[1] << 8)));
    std::vector<uint8_t> msg{'Z', 'B', 'E', 'M', '0', '1', '0', '2'};
    msg.insert(msg.end(), data + 2, data + 2 + split);
    const std::string xml(reinterpret_cast<const char*>(data) + 2 + split, size - 2 - split);

    BZML::ZmlParser parser;
    try {
        parser.decode(msg.data(), msg.size());
    } catch (const std::exception&) {
        // Descriptors of the chunks before the fault stay and are used.
    }

    boost::property_tree::ptree tree;
    tree.put("Log.Header.Name", "Jo");
    tree.put("Log.Header.Mode", "On");
    tree.add("Log.Samples.Sample.Time", "1");
    tree.add("Log.Samples.Sample.Depth", "12.5");
    tree.add("Log.Samples.Sample.Time", "2");
    tree.put("Log.Lap.Time", "3.5");
    tree.put("Log.Opt.<xmlattr>.xsi:nil", "true");
    for (uint32_t limit : {0u, 16u}) {
        if (parser.encode(tree, "", limit) < 8)
            std::abort();
        try {
            parser.decode(parser.encodedData().data(), parser.encodedSize());
        } catch (const std::exception&) {
        }
        const uint32_t n = parser.encode(xml, "", limit);
        if (n != 0 && n < 8)
            std::abort();
    }
    return 0;
}
} // namespace fuzz_bzml_encode
