// The exercise-log reader over a stored slice of arbitrary bytes, with a
// fixed log definition. It must end, never read outside the input and raise
// nothing: the definition is sound, so bad records may only be logged.
#include "FuzzTarget.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/PMEM/PMemExerciseParser.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cstdint>
#include <sstream>
#include <vector>

namespace fuzz_pmem_exercise_slice {
namespace {

// The log definition covers signed and unsigned integers, float and double samples with scale,
// offset, limits, ignore values, precision and a saved maximum, plus episodic marks whose latitude
// and longitude use different types, so arbitrary records reach many conversion paths.
const char* kDefinition = R"(<log type="PMEM" version="2.0.1"><training><periodic>
 <sample><id>1</id><name>Latitude</name><type>int32</type><value><unit>degrees</unit><scale>0.0000001</scale>
   <limit><min>-90</min><max>90</max></limit></value></sample>
 <sample><id>5</id><name>HR</name><type>uint8</type><value><unit>bpm</unit><ignoreif>255</ignoreif></value></sample>
 <sample><id>6</id><name>Time</name><type>uint32</type><value><unit>msec</unit></value></sample>
 <sample><id>12</id><name>Altitude</name><type>int16</type><value><unit>meters</unit><savemax>Stats.MaxAltitude</savemax></value></sample>
 <sample><id>15</id><name>Temperature</name><type>int16</type><value><unit>celsius</unit><scale>0.1</scale><precision>1</precision></value></sample>
 <sample><id>40</id><name>Float</name><type>float</type><value><precision>2</precision></value></sample>
 <sample><id>41</id><name>Double</name><type>double</type><value><offset>-1</offset></value></sample>
 <sample><id>101</id><name>RuleOutput1</name><type>int32</type><value/></sample>
 <sample><id>107</id><name>RuleOutput7</name><type>uint16</type><value/></sample>
</periodic><episodic><sample><id>9</id><name>lapinfo</name></sample>
 <sample><id>32</id><name>shotmark</name><location>
   <latitude><type>int32</type><value><scale>0.0000001</scale><unit>degrees</unit><limit><min>-90</min><max>90</max></limit></value></latitude>
   <longitude><type>float</type><value><scale>0.0000001</scale><unit>degrees</unit><ignoreif>0</ignoreif></value></longitude></location></sample>
 <sample><id>33</id><name>catchmark</name><location>
   <latitude><type>uint32</type><value><unit>degrees</unit><ignoreif>4294967295</ignoreif></value></latitude>
   <longitude><type>int16</type><value><unit>degrees</unit></value></longitude></location></sample>
</episodic></training>
<distancesources><source><id>0</id><name>Bikepod</name></source><source><id>2</id><name>Gps</name></source></distancesources></log>)";

const boost::property_tree::ptree& definition()
{
    // Parsed once, on the first call, and kept for the whole run; the literal is well-formed, so
    // read_xml does not throw here, and get_child("log") keeps only the element below the document
    // root.
    static const boost::property_tree::ptree log = [] {
        std::istringstream in(kDefinition);
        boost::property_tree::ptree doc;
        boost::property_tree::read_xml(in, doc);
        return doc.get_child("log");
    }();
    return log;
}

} // namespace

TARVO_FUZZ_TARGET(pmem_exercise_slice)
{
    // A debug level above LOG_ERROR keeps the parser's reports on bad records from being printed
    // for every input.
    Tarvo::setDebugLevel(LOG_ERROR + 1);
    // An exact-size copy, so a read one byte past the input lands outside the buffer and is
    // caught.
    std::vector<uint8_t> stream(data, data + size);
    // The low bit of the first byte chooses wrapping; that byte also stays part of the slice, and
    // an empty input never wraps.
    const bool wrap = size > 0 && (data[0] & 1);
    boost::property_tree::ptree out;
    // The tree the parser writes is never inspected; only that the call ends without reading out
    // of range counts.
    Logging::PMemExerciseParser::parseSlice(out, stream.data(), static_cast<uint32_t>(stream.size()), definition(),
                                            "", wrap);
    return 0;
}
} // namespace fuzz_pmem_exercise_slice
