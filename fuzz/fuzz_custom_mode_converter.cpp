// The custom modes come from the web service. Whatever JSON or tree arrives,
// the converter must end with an image of at most 10240 bytes whose lengths
// agree, or refuse an oversize configuration, or raise the data tree's error;
// never crash or raise anything else.
#include "FuzzTarget.h"
#include "Tarvo/Common/JsonTree.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/DizEndDevice.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneCustomMode.h"
#include "tests/support/BXmlImageReader.h"

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace fuzz_custom_mode_converter {
using boost::property_tree::ptree;
using Vuduzudad::Corvane::CorvaneCustomModeConverter;

namespace {

// Runs differ only in their options: the constructor sets them before any converter is built on
// the device, and the family is always Dravik.
class FuzzDevice : public DizEndDevice {
public:
    explicit FuzzDevice(const ptree& options) : DizEndDevice(DizExtendedDeviceInfo(), nullptr)
    {
        setOptions(options);
    }
    std::string getDeviceFamily() override { return "Dravik"; }
};

// Bits 1-2 of the first byte choose the kind: 0 leaves the options empty, 1 turns on ten custom
// mode switches, 2 sets legacy switches with empty values and autostart off, 3 adds Ridgel
// displays with a version condition.
ptree optionsFor(int kind)
{
    ptree options;
    if (kind == 1) {
        for (const char* o : {"intervaltimer", "ruleconfig", "custommodeid", "usehrlimits", "autoscrolling",
                              "displaymode", "navigationselection", "ridgelDisplays", "autostart", "autopause"})
            options.put(std::string("custommodeconfig.") + o, "true");
    } else if (kind == 2) {
        options.put("legacy.no_exercise_display_type", "");
        options.put("legacy.no_swimming", "");
        options.put("custommodeconfig.autostart", "false");
        options.put("custommodeconfig.ruleconfig", "");
    } else if (kind == 3) {
        // The Ridgel displays with firmware conditions, and the standard
        // selection's legacy switches beside them.
        options.put("custommodeconfig.ridgelDisplays.huntingFishing.match.swVersion", "1.6.10");
        options.put("custommodeconfig.ridgelDisplays.huntingFishing.match.swVersion.<xmlattr>.op", "gte");
        options.put("custommodeconfig.ridgelDisplays.moonCalendar.match", "");
        options.put("custommodeconfig.ridgelDisplays.altiGraph", "false");
        options.put("legacy.no_exercise_compass", "true");
        options.put("custommodeconfig.guidance", "true");
    }
    return options;
}

// Reads the input front to back; once it runs out every byte is 0, so a generated tree always
// ends.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_at >= m_size; }
    uint8_t byte() { return empty() ? 0 : m_data[m_at++]; }
    std::string text()
    {
        // A byte modulo 12 gives 0 to 11 characters, fewer when the input ends first.
        const size_t length = byte() % 12;
        std::string t;
        for (size_t i = 0; i < length && !empty(); ++i)
            t += static_cast<char>(byte());
        return t;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Key names for generated nodes, with one unrelated name among them; the values mix numbers of
// several sizes, a negative, booleans, a fraction, empty, padded and non-ASCII text.
const char* const kKeys[] = {
    "custom_mode", "settings", "displays", "display", "rulelist", "rule", "index", "logged", "shown", "displayed",
    "sport_mode", "name", "activityid", "exercise", "custommodeid", "type", "row1", "row2", "views", "requiresHRBelt",
    "autolap", "use", "distance", "hrlimits", "low", "high", "usehw", "hrbelt", "pods", "autopause", "speed",
    "minutes", "intervaltimer", "interval1", "interval2", "time", "repetitions", "displaymode", "backlightmode",
    "navigationselection", "custom_modes", "sport_modes", "junk"};
const char* const kValues[] = {"0", "1", "6", "7", "-1", "70000", "65536", "4294967296", "true", "false", "1.25",
                               "abc", "", " 5 ", "M\xC3\xBCller", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"};

// An exhausted input always yields the list's first entry.
template <size_t N>
const char* pick(Input& in, const char* const (&list)[N])
{
    return list[in.byte() % N];
}

// Each node gets 0 to 4 children, with depth bounded by Util::kMaxJsonDepth; a kind byte divisible
// by 3 recurses, remainder 1 takes a listed value, remainder 2 free text, and push_back keeps
// repeated keys. Example: bytes 2, 3, 0 give only one child, an empty subtree under custom_mode,
// because the input ends before the second.
void fill(ptree& node, Input& in, size_t depth)
{
    if (depth >= Util::kMaxJsonDepth)
        return;
    const size_t children = in.byte() % 5;
    for (size_t i = 0; i < children && !in.empty(); ++i) {
        const uint8_t kind = in.byte();
        ptree child;
        if (kind % 3 == 0)
            fill(child, in, depth + 1);
        else
            child.data() = kind % 3 == 1 ? std::string(pick(in, kValues)) : in.text();
        node.push_back({pick(in, kKeys), child});
    }
}

} // namespace

TARVO_FUZZ_TARGET(custom_mode_converter)
{
    // Lowers the log level once per process, not on every input.
    static const bool quiet = [] {
        Tarvo::setDebugLevel(LOG_ERROR + 1);
        return true;
    }();
    (void)quiet;
    if (size < 1)
        return 0;
    const uint8_t mode = data[0];
    ptree tree;
    // Bit 0 of the first byte set parses the rest as JSON, and a TarvoException from that drops
    // the input; clear builds a tree from the rest.
    if (mode & 1) {
        try {
            tree = Util::jsonStringToTree(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
        } catch (const Tarvo::TarvoException&) {
            return 0;
        }
    } else {
        Input in(data + 1, size - 1);
        tree.put_child("custom_modes", ptree());
        fill(tree.get_child("custom_modes"), in, 1);
        // sport_modes is added only when the next byte is odd, so never once the input is spent.
        if (in.byte() & 1)
            fill(tree.put_child("sport_modes", ptree()), in, 1);
    }
    // Bit 3 adds a device model and software version to either kind of tree.
    if (mode & 8) {
        tree.put("device.model", "Mirel");
        tree.put("device.version.software", "1.4.0");
    }

    FuzzDevice device(optionsFor((mode >> 1) % 4));
    CorvaneCustomModeConverter converter(&device, "fuzz");
    try {
        // A true result needs an image of 0 to kCustomModeImageSize bytes that BXmlTest::walkImage
        // can step through, a false one a length of 0; only ptree_error is caught, so any other
        // exception fails the run.
        if (converter.convertTreeToDevice(tree)) {
            if (converter.imageLength < 0 ||
                static_cast<uint32_t>(converter.imageLength) > Vuduzudad::Corvane::kCustomModeImageSize)
                std::abort();
            BXmlTest::walkImage(converter.image.get(), static_cast<size_t>(converter.imageLength));
        } else if (converter.imageLength != 0) {
            std::abort();
        }
    } catch (const boost::property_tree::ptree_error&) {
    }
    return 0;
}
} // namespace fuzz_custom_mode_converter
