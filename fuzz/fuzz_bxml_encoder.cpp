// The exercise-configuration encoder gets device trees built from the web
// service's custom modes. Whatever the tree, the image must stay inside its
// room, leave the bytes past its count alone and walk with agreeing lengths;
// the hardview form of the same tree may raise nothing but the width error.
#include "FuzzTarget.h"
#include "Tarvo/Common/JsonTree.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Dravik/Corvane/BXmlConverter.h"
#include "tests/support/BXmlImageReader.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz_bxml_encoder {
using boost::property_tree::ptree;
using namespace Vuduzudad::Corvane;

namespace {

// Reads the fuzz input front to back as a cursor. Once the bytes run out, every read gives 0, so
// the tree builder stops growing and never reads past the input.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_at >= m_size; }
    uint8_t byte() { return empty() ? 0 : m_data[m_at++]; }
    // Joins two bytes into a value below 65536. The upper byte comes from a second read.
    uint32_t u16() { return byte() | (uint32_t(byte()) << 8); }
    std::string text()
    {
        // The length is below 24. The text can come out shorter when the input ends first.
        const size_t length = byte() % 24;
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

const char* const kHolders[] = {"DEVICE_CUSTOM", "EXERCISE_MODES", "EXERCISE_MODES_MODE",
                                "EXERCISE_MODES_DISPLAYS", "EXERCISE_MODES_DISPLAY", "EXERCISE_MODES_DISP_FIELD",
                                "EXERCISE_MODES_RULES", "SPORT_MODES", "SPORT_MODE"};
const char* const kValueElements[] = {
    "EXERCISE_MODES_SETTING", "EXERCISE_MODES_SETTING_NAME_LEN64", "EXERCISE_MODES_DISP_SETTING",
    "EXERCISE_MODES_DISP_FIELD_SETTING", "EXERCISE_MODES_DISP_FIELD_SHORTCUT", "EXERCISE_MODES_TYPE",
    "EXERCISE_MODES_RULE", "SPORT_MODE_SETTING_NAME", "SPORT_MODE_ACTIVITY_ID", "SPORT_MODE_EXERCISE",
    "SPORT_MODE_SETTING_NAME_LEN64", "DEVICE_DETAIL", "FIRMWARE", "HW_DETAILS"};
// Beside the usual widths, the list holds an empty type and widths such as string0, string65535
// and int8, so the encoder also meets types outside its common set.
const char* const kTypes[] = {"uint8", "uint16", "uint32", "string16", "string24", "string64",
                              "string", "", "string0", "string65535", "int8"};
const char* const kSymbols[] = {"MT_EXERCISE", "MT_MAIN", "FT_TIME", "PID_RUNNER_GPS_TEMPLATE_NONE",
                                "PID_RUNNER_GPS_TEMPLATE_23_DRILL", ""};
// The values include a negative number, one past 16 bits, a number with trailing letters, one
// padded with spaces, multi-byte UTF-8 text and a 36-character text.
const char* const kValues[] = {"0", "-1", "300", "65536", "4294967295", "12abc", " 7 ", "M\xC3\xBCller",
                               "ab\xE2\x82\xAC", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"};

template <size_t N>
const char* pick(Input& in, const char* const (&list)[N])
{
    // Indexes by the next byte modulo the list length. At the end of the input that byte is 0, so
    // the first entry is picked.
    return list[in.byte() % N];
}

ptree dataLeaf(Input& in)
{
    ptree leaf;
    leaf.put("INDEX", "0");
    leaf.put("NAME", "X");
    // The low three bits choose the TYPE: 7 gives "string" plus random text, 6 leaves TYPE out,
    // and any other value picks from kTypes. For example, t = 15 gives 15 % 8 = 7, a junk width.
    const uint8_t t = in.byte();
    if (t % 8 == 7)
        leaf.put("TYPE", "string" + in.text()); // junk widths raise the width error
    else if (t % 8 != 6)
        leaf.put("TYPE", pick(in, kTypes));
    // VALUE follows the same pattern modulo 4: 3 gives random text, 2 leaves VALUE out, and 0 or 1
    // picks from kValues.
    const uint8_t v = in.byte();
    if (v % 4 == 3)
        leaf.put("VALUE", in.text());
    else if (v % 4 != 2)
        leaf.put("VALUE", pick(in, kValues));
    return leaf;
}

// An element holds DATA leaves or elements, as the converter's trees do;
// names outside the tag table start with "X_", so they never hit a tag.
void fill(ptree& node, Input& in, size_t depth, bool holder)
{
    // Stopping at the JSON depth limit bounds the recursion whatever the input holds.
    if (depth >= Util::kMaxJsonDepth)
        return;
    const size_t children = in.byte() % 5;
    for (size_t i = 0; i < children && !in.empty(); ++i) {
        const uint8_t kind = in.byte();
        // Under a non-holder, seven kinds in eight become DATA leaves. Only kind % 8 == 0 still
        // nests an X_ element there.
        if (!holder && kind % 8 != 0) {
            node.push_back({"DATA", dataLeaf(in)});
            continue;
        }
        ptree child;
        if (kind % 8 == 0) {
            child.data() = "~" + in.text();
            fill(child, in, depth + 1, (kind & 0x10) != 0);
            // The element's name text is read only after its whole subtree, so it takes bytes from
            // after that subtree.
            node.push_back({"X_" + in.text(), child});
        } else if (kind % 2 == 0) {
            fill(child, in, depth + 1, true);
            node.push_back({pick(in, kHolders), child});
        } else {
            if (kind & 0x10)
                child.data() = pick(in, kSymbols);
            fill(child, in, depth + 1, false);
            node.push_back({pick(in, kValueElements), child});
        }
    }
}

} // namespace

TARVO_FUZZ_TARGET(bxml_encoder)
{
    static const bool quiet = [] {
        Tarvo::setDebugLevel(LOG_ERROR + 1);
        return true;
    }();
    (void)quiet;

    Input in(data, size);
    const uint8_t mode = in.byte();
    const uint32_t roomBits = in.u16() | (uint32_t(in.byte()) << 16);
    // Bit 0 of mode picks the range of the room. For example, roomBits = 20000 with bit 0 clear
    // gives 20000 % 10241 = 9759.
    const uint32_t room = (mode & 1) ? roomBits % (kMaxBXmlRoom + 1) : roomBits % 10241;
    const bool utf8 = (mode & 2) != 0;
    ptree tree;
    fill(tree, in, 0, true);

    const BXmlTagMapping tags;
    const BXmlIdMapping ids;
    const BXmlConverter converter(tags, ids);
    constexpr size_t kCanary = 64;
    // The 64 bytes past the room are filled with 0xA5, so any write beyond the count shows up in
    // the check below.
    std::vector<uint8_t> buffer(room + kCanary, 0xA5);
    bool badWidth = false;
    try {
        BXmlEncodeReport report;
        const uint32_t count = converter.convertTreeToBinary(tree, buffer.data(), room, utf8, &report);
        if (count > room)
            std::abort();
        for (size_t i = count; i < buffer.size(); ++i)
            if (buffer[i] != 0xA5)
                std::abort();
        BXmlTest::walkImage(buffer.data(), count); // throws on a length that disagrees
        // If content was left out, bytesNeeded must exceed the count; otherwise it must equal it
        // exactly.
        if (report.contentLeftOut ? report.bytesNeeded <= count : report.bytesNeeded != count)
            std::abort();
        // Nothing may be left out when the whole image would have fitted in the room.
        if (report.bytesNeeded <= room && report.contentLeftOut)
            std::abort();
    } catch (const boost::bad_lexical_cast&) {
        badWidth = true;
    }

    // The hardview conversion takes its tree by non-const reference, so it is given a copy.
    ptree copy = tree;
    try {
        converter.convertTreeToHardviewXml(copy);
    } catch (const boost::bad_lexical_cast&) {
        badWidth = true;
    }
    (void)badWidth;
    return 0;
}
} // namespace fuzz_bxml_encoder
