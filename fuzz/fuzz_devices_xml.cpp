// The devices mapping document loader and the match-tree comparison over
// arbitrary text: a document that is not XML, lacks `devices` or holds
// faulty entries must give a clear error or a skipped entry, never a crash.

#include "FuzzTarget.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Matcher/DevicesDocument.h"
#include "Tarvo/Device/Matcher/MatchTree.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

namespace fuzz_devices_xml {
TARVO_FUZZ_TARGET(devices_xml)
{
    static bool quiet = [] {
        Tarvo::setDebugLevel(LOG_ERROR + 1);
        return true;
    }();
    (void)quiet;

    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    Vuduzudad::DevicesDocument document;
    try {
        document = Vuduzudad::loadDevicesDocument(Vuduzudad::readDevicesXml(in));
    } catch (const boost::property_tree::ptree_error&) {
        return 0; // not XML, or no `devices`: the start-up fails clearly
    }

    // Every loaded pattern against itself and against a device that reports
    // values of its own: sound patterns compare without throwing, except for
    // a reported version that is no version, which must be a bad_cast.
    boost::property_tree::ptree reported;
    reported.put("device", "Wistel");
    reported.put("swVersion", "1.6.10");
    reported.put("hwVersion", "x.y");
    for (const auto& entry : document.entries) {
        for (const auto* pattern : {&entry.portMatch, &entry.hostMatch}) {
            try {
                Vuduzudad::matchTrees(*pattern, reported);
                Vuduzudad::matchTrees(*pattern, *pattern);
                Vuduzudad::matchTrees(reported, *pattern, Vuduzudad::WildcardSide::Subject);
            } catch (const std::bad_cast&) {
            }
        }
    }
    return 0;
}
} // namespace fuzz_devices_xml
