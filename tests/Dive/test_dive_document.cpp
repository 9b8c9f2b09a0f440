// The frame, device block and history entries shared by the dive
// computers' documents, and the personal text's one-byte charset.

#include "Tarvo/Device/DiveCsp/DiveDocument.h"

#include "Tarvo/Common/Logging.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tests_Dive_test_dive_document {
namespace DD = Tarvo::DiveDocument;
using DD::Tree;

namespace {

// Boost's write_xml with default settings puts the declaration and a newline before the unindented
// elements, so everything after the first newline is the elements on one line. Without a newline,
// npos + 1 wraps to 0 and the whole text is kept.
std::string xmlOf(const Tree& tree)
{
    std::ostringstream out;
    boost::property_tree::write_xml(out, tree);
    const std::string text = out.str();
    // Drop the declaration line; the tests compare the elements.
    return text.substr(text.find('\n') + 1);
}

// Keys come back in the tree's own order with duplicates kept, so a test can check the order in
// which children were put.
std::vector<std::string> childNames(const Tree& node)
{
    std::vector<std::string> names;
    for (const auto& child : node)
        names.push_back(child.first);
    return names;
}

} // namespace

TEST(DiveDocument, FrameAttributesInOrder)
{
    Tree zml;
    DD::putFrameAttributes(zml);
    // Boost keeps attributes as children of the "<xmlattr>" node, and the writer emits them in
    // that order, so the list below is the order they appear in the element.
    const Tree& attributes = zml.get_child("<xmlattr>");
    EXPECT_EQ(childNames(attributes),
              (std::vector<std::string>{"Version", "Modified", "xmlns:xsi", "xmlns:xsd", "xmlns"}));
    EXPECT_EQ(attributes.get<std::string>("Version"), Tarvo::getVersionString());
    EXPECT_EQ(attributes.get<std::string>("Modified"), "2013-11-26T10:39:51");
    EXPECT_EQ(attributes.get<std::string>("xmlns:xsi"), "http://www.w3.org/2001/XMLSchema-instance");
    EXPECT_EQ(attributes.get<std::string>("xmlns:xsd"), "http://www.w3.org/2001/XMLSchema");
}

TEST(DiveDocument, DeviceBlockAndHistoryEntriesAsText)
{
    Tree node;
    DD::putDeviceBlock(node, "RimoX", "0012345", "1.2.3");
    Tree& histories = node.put_child("Histories", Tree());
    // The expected text puts MaxDepth after TotalTime and Logs, so the element order is fixed by
    // addScubaEntry, not by the order of the values in the braces.
    DD::addScubaEntry(histories, {30.5, 3600, 12});
    DD::addFreeEntry(histories, {7, 2, 3723, 5.13, 61, 0.21});
    // A default-constructed entry still writes every field, both dive blocks included, as 0.
    DD::addFreeEntry(histories, {});
    // Depths are written at full double precision, so 5.13 appears as 5.1299999999999999 and 0.21
    // as 0.20999999999999999.
    EXPECT_EQ(xmlOf(node),
              "<Device><Name>RimoX</Name><SerialNumber>0012345</SerialNumber><Info><SW>1.2.3</SW></Info></Device>"
              "<Histories>"
              "<History><Type>Scuba</Type><TotalTime>3600</TotalTime><Logs>12</Logs><MaxDepth>30.5</MaxDepth></History>"
              "<History><Type>Free</Type><TotalTime>7</TotalTime><Logs>2</Logs>"
              "<LongestDive><Time>3723</Time><Depth>5.1299999999999999</Depth></LongestDive>"
              "<DeepestDive><Time>61</Time><Depth>0.20999999999999999</Depth></DeepestDive></History>"
              "<History><Type>Free</Type><TotalTime>0</TotalTime><Logs>0</Logs>"
              "<LongestDive><Time>0</Time><Depth>0</Depth></LongestDive>"
              "<DeepestDive><Time>0</Time><Depth>0</Depth></DeepestDive></History>"
              "</Histories>");
}

TEST(DiveDocument, PersonalTextEndsAtZeroOrErasedByte)
{
    struct Case {
        std::vector<uint8_t> bytes;
        std::string text;
    };
    // Text ends at the first 0 or 0xFF byte; with neither, the whole buffer is taken and an empty
    // buffer gives "". A byte above 0x7F, such as 0xF6, becomes its two-byte UTF-8 form C3 B6.
    const Case cases[] = {
        {{'A', 'b', 'c', 0, 'x'}, "Abc"},
        {{'D', 'i', 'v', 'e', 'r', 0xFF, 0xFF}, "Diver"},
        {{0xFF, 'a'}, ""},
        {{'n', 'o', 'e', 'n', 'd'}, "noend"},
        {{}, ""},
        {{'J', 0xF6, 'r', 'n'}, "J\xC3\xB6rn"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DD::personalTextFromDevice(c.bytes.data(), c.bytes.size()), c.text);
}

TEST(DiveDocument, EveryDeviceByteSurvivesTheWayBack)
{
    // Only bytes 1 to 0xFE are used, because 0 and 0xFF end the text on the way in and could not
    // come back.
    std::string device;
    for (int c = 1; c < 0xFF; ++c)
        device += char(c);
    const std::string utf8 =
        DD::personalTextFromDevice(reinterpret_cast<const uint8_t*>(device.data()), device.size());
    EXPECT_EQ(DD::personalTextToDevice(utf8), device);
}

TEST(DiveDocument, CharactersTheDeviceCannotHoldBecomeQuestionMarks)
{
    struct Case {
        std::string utf8;
        std::string device;
    };
    // How many '?' appear follows each malformed form: a four-byte character gives one, the two
    // bytes of C0 A0 give two. The overlong NUL must not yield a 0 byte, which would end the text
    // on the device.
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xE9t\xE9"},            // é within 8859-1
        {"\xE2\x82\xAC" "5", "?5"},                     // euro sign: outside
        {"\xF0\x9F\x98\x80!", "?!"},                    // four-byte character
        {"a\x80" "b", "a?b"},                           // stray continuation byte
        {"\xC3", "?"},                                  // cut short at the end
        {"\xC3" "A", "?A"},                             // lead without continuation
        {"\xC0\xA0", "??"},                             // overlong two-byte form
        {"\xE0\x80\x80x", "?x"},                        // overlong NUL: never a 0 byte
    };
    for (const Case& c : cases)
        EXPECT_EQ(DD::personalTextToDevice(c.utf8), c.device) << c.utf8;
}
} // namespace tests_Dive_test_dive_document
