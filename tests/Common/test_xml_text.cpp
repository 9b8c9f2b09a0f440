// The fast XML text of a data tree must be the tree library's own writer's
// text, character for character: stored logs written by either read the same
// and compare equal on disk.

#include "Tarvo/Common/XmlText.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace tests_Common_test_xml_text {
using boost::property_tree::ptree;

namespace {

// Reference text from the library's write_xml, using the same indent character, indent count and
// encoding.
std::string libraryText(const ptree& tree, char indentChar, int indentCount, const std::string& encoding)
{
    std::ostringstream out;
    boost::property_tree::write_xml(
        out, tree, boost::property_tree::xml_writer_make_settings<std::string>(indentChar, indentCount, encoding));
    return out.str();
}

// Trees with every kind of child the writer treats apart, texts with the
// characters it encodes, blank-only texts and empty nodes.
class TreeMaker {
public:
    // A fixed seed gives the same sequence of trees on every run.
    explicit TreeMaker(unsigned seed) : m_random(seed) {}

    // Builds a node up to depth levels deep: a third of nodes carry text, and while depth is above
    // 0 each node gets 0 to 4 children, each an attribute set, a comment or a text node with
    // chance 1/8 apiece, otherwise an element named n0 to n3, so names may repeat.
    ptree make(int depth)
    {
        ptree node;
        if (pick(3) == 0)
            node.data() = text();
        const int children = depth <= 0 ? 0 : int(pick(5));
        for (int i = 0; i < children; ++i) {
            switch (pick(8)) {
            case 0: {
                ptree attributes;
                // Attribute names a0 to a2 may repeat within one set.
                for (unsigned a = pick(3); a > 0; --a)
                    attributes.push_back({"a" + std::to_string(pick(3)), ptree(text())});
                node.push_back({"<xmlattr>", attributes});
                break;
            }
            case 1: node.push_back({"<xmlcomment>", ptree(text())}); break;
            case 2: node.push_back({"<xmltext>", ptree(text())}); break;
            default: node.push_back({"n" + std::to_string(pick(4)), make(depth - 1)}); break;
            }
        }
        return node;
    }

private:
    // Uniform over 0..n-1, so n must be at least 1.
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(m_random); }

    std::string text()
    {
        // Pieces include empty and blank-only text, markup characters, tab, newline and bytes
        // outside ASCII; 0 to 3 of them are joined.
        static const char* const pieces[] = {"", " ", "   ", "x", "1.5", "<", ">", "&", "\"", "'", "a b", "\t", "\n", "\xc3\xa4"};
        std::string out;
        for (unsigned n = pick(4); n > 0; --n)
            out += pieces[pick(sizeof pieces / sizeof pieces[0])];
        return out;
    }

    std::mt19937 m_random;
};

} // namespace

TEST(XmlText, SameTextAsTheLibraryWriter)
{
    TreeMaker maker(20261214);
    struct Settings {
        char indentChar;
        int indentCount;
        const char* encoding;
    };
    // Tab indent, four spaces with an upper-case encoding name, and no indent at all.
    const Settings settings[] = {{'\t', 1, "utf-8"}, {' ', 4, "UTF-8"}, {' ', 0, "utf-8"}};
    for (int i = 0; i < 400; ++i) {
        const ptree tree = maker.make(4);
        for (const Settings& s : settings) {
            // SCOPED_TRACE names the tree index on failure, and ASSERT stops at the first tree
            // that differs.
            SCOPED_TRACE(i);
            ASSERT_EQ(Util::xmlText(tree, s.indentChar, s.indentCount, s.encoding),
                      libraryText(tree, s.indentChar, s.indentCount, s.encoding));
        }
    }
}

TEST(XmlText, EdgeTrees)
{
    ptree empty;
    ptree rootText("top");
    ptree twoAttributeSets;
    twoAttributeSets.add("e.<xmlattr>.a", "1");
    // A second attribute set under the same element, pushed after the first.
    twoAttributeSets.get_child("e").push_back({"<xmlattr>", ptree()});
    twoAttributeSets.get_child("e").back().second.put("b", "2");
    ptree emptyAttributes;
    emptyAttributes.put_child("e.<xmlattr>", ptree());
    for (const ptree* tree : {&empty, &rootText, &twoAttributeSets, &emptyAttributes})
        EXPECT_EQ(Util::xmlText(*tree, '\t', 1, "utf-8"), libraryText(*tree, '\t', 1, "utf-8"));
}
} // namespace tests_Common_test_xml_text
