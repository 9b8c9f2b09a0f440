// The index reader builds its tree in one pass for the plain XML the library
// writes and hands everything else to the full parser. Whichever path a text
// takes, the tree (or the failure) must be the data tree's own XML reader's.
#include "Tarvo/Storage/LogLibraryDetail.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

namespace tests_Storage_test_index_xml_reader {
namespace pt = boost::property_tree;

namespace {

// One reader run's result. failed is set only by an XML parser error. The tree is compared even
// after a failure, so the reader under test must leave its output as the reference leaves it.
struct Outcome {
    bool failed = false;
    pt::ptree tree;
};

// Only xml_parser_error counts as a failure. Any other exception escapes and fails the test.
Outcome ours(const std::string& text)
{
    Outcome o;
    try {
        Tarvo::LibraryDetail::xmlToTree(text, o.tree);
    } catch (const pt::xml_parser_error&) {
        o.failed = true;
    }
    return o;
}

Outcome reference(const std::string& text)
{
    Outcome o;
    try {
        std::istringstream in(text);
        // trim_whitespace is the flag under which the reference is read. Cases such as "  several
        // words\t\tand\n lines  " check that both readers treat blanks alike.
        pt::read_xml(in, o.tree, pt::xml_parser::trim_whitespace);
    } catch (const pt::xml_parser_error&) {
        o.failed = true;
    }
    return o;
}

void expectSameAsReference(const std::string& text)
{
    // Both checks use EXPECT, so a mismatch in the failure flag and one in the tree are each
    // reported. The text is printed with them.
    const Outcome a = ours(text);
    const Outcome b = reference(text);
    EXPECT_EQ(a.failed, b.failed) << text;
    EXPECT_TRUE(a.tree == b.tree) << text;
}

} // namespace

TEST(IndexXmlReader, AgreesWithTheDataTreeReaderOnEdgeCases)
{
    // The plain literal "<a/>\0garbage" becomes "<a/>", since conversion stops at the zero byte.
    // The std::string(..., 10) cases keep their zero byte inside the text.
    const std::string cases[] = {
        "",
        "   \n\t ",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n",
        "<?xml version=\"1.0\"?>\n<Devices>\n\t<Device>\n\t\t<Serial>123</Serial>\n\t</Device>\n</Devices>\n",
        "<a>  several   words\t\tand\n lines  </a>",
        "<a>x<b>y</b>z</a>",
        "<a> x <b/> y </a>",
        "<a><b/><b></b><b>1</b></a>",
        "<a >text</a >",
        "<a>t</b>",            // the closing name is not compared
        "<a>t</>",
        "<a>t</a",
        "<a>t",
        "<a><b></a>",
        "<a/><b/>",            // two roots
        "<a/ >",
        "< a/>",
        "<a>&amp;&lt;&gt;&quot;&apos;</a>",
        "<a>&amp</a>",
        "<a>&unknown; &</a>",
        "<a>&#65;&#x42;</a>",
        "<a>&#32;</a>",
        "<a>t&#</a>",
        "<a> &amp; </a>",
        "<a x=\"1\">t</a>",
        "<a><!-- note --></a>",
        "<a><![CDATA[ <raw> ]]></a>",
        "<!DOCTYPE a><a/>",
        "\xEF\xBB\xBF<a>bom</a>",
        "\xEF<a/>",
        "<?pi stuff?><a/>",
        "<?" "?><a/>",
        "<?xml?><a/>",
        "<?xml ",
        "<?xm",
        "text<a/>",
        "<a/>text",
        "<a/>\0garbage",
        std::string("<a>b\0c</a>", 10),
        std::string("<a>b</a>\0<", 10),
        "<a>>b</a>",
        "<a<b>t</a<b>",
        "<a>\xC3\xA4\xE2\x82\xAC</a>",
        "<a>\v\f</a>",
        "<a> \t</a>",
    };
    for (const std::string& text : cases)
        expectSameAsReference(text);
}

TEST(IndexXmlReader, AgreesWithTheDataTreeReaderOnCutAndAlteredIndexes)
{
    // The text is shaped like an index the library writes: a declaration, tab indents, an entity
    // and an empty element. The cut loop runs n up to size inclusive, so the empty text and the
    // whole text are both tried.
    const std::string index =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Devices>\n\t<Device>\n\t\t<Name>Watch &amp; Co</Name>\n"
        "\t\t<Serial>1000000000</Serial>\n\t\t<Logs>\n\t\t\t<Log>\n\t\t\t\t<LogTime>2015-06-01T10:10:10.250</LogTime>\n"
        "\t\t\t\t<ZmlFilename>binlog_0-0.zml</ZmlFilename>\n\t\t\t\t<Empty/>\n\t\t\t</Log>\n\t\t</Logs>\n"
        "\t</Device>\n</Devices>\n";
    // Every cut, and single bytes replaced by the characters the reader
    // treats specially.
    for (std::size_t n = 0; n <= index.size(); ++n)
        expectSameAsReference(index.substr(0, n));
    const char special[] = {'<', '>', '/', '?', '!', '&', ' ', '\t', '\n', '\0', '#', '=', '"'};
    // With the fixed seed 7, the 400 alterations are the same on every run, so a failing text can
    // be reproduced.
    std::mt19937 rng(7);
    for (int i = 0; i < 400; ++i) {
        std::string text = index;
        // One draw picks the position and the next picks the replacement byte, and each modulo
        // keeps its value in range.
        text[rng() % text.size()] = special[rng() % sizeof special];
        expectSameAsReference(text);
    }
}
} // namespace tests_Storage_test_index_xml_reader
