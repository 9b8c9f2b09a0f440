// The index writer fills one string itself instead of going through a
// stream; its text must stay the data tree's own XML writer's, byte for byte,
// or the index on disk would change between versions.
#include "Tarvo/Storage/LogLibraryDetail.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tests_Storage_test_index_xml_writer {
namespace pt = boost::property_tree;

namespace {

std::string reference(const pt::ptree& tree)
{
    std::ostringstream out;
    pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    return out.str();
}

pt::ptree leaf(const std::string& text)
{
    return pt::ptree(text);
}

} // namespace

TEST(IndexXmlWriter, WritesTheDataTreeWritersTextForEveryKindOfNode)
{
    std::vector<pt::ptree> cases;
    cases.emplace_back(); // nothing but the declaration
    cases.emplace_back("text at the root");
    {
        pt::ptree t;
        t.put("Devices.Device.Name", "Watch & <Co> \"quoted\" 'single'");
        t.put("Devices.Device.Serial", "1000000000");
        t.add_child("Devices.Device.Logs.Log", pt::ptree());
        t.put("Devices.Device.Spaces", "   ");
        t.put("Devices.Device.Space", " ");
        t.put("Devices.Device.Padded", "  a  ");
        t.put("Devices.Device.Tab", "\t");
        t.put("Devices.Device.Utf8", "\xC3\xA4\xE2\x82\xAC");
        cases.push_back(t);
    }
    {
        // Attributes, alone and with text or children; comments; texts
        // between children; data beside children.
        pt::ptree t;
        pt::ptree& a = t.add_child("a", pt::ptree());
        a.put("<xmlattr>.x", "1 & 2");
        a.put("<xmlattr>.y", "");
        pt::ptree& b = t.add_child("b", leaf("text"));
        b.put("<xmlattr>.z", "\"q\"");
        pt::ptree& c = t.add_child("c", leaf("data"));
        c.add_child("<xmlcomment>", leaf(" a comment "));
        c.add_child("child", leaf("1"));
        c.add_child("<xmltext>", leaf("between <"));
        c.add_child("child", pt::ptree());
        pt::ptree& d = t.add_child("d", pt::ptree());
        d.add_child("<xmltext>", leaf("only text"));
        d.add_child("<xmlattr>", pt::ptree());
        t.add_child("<xmlcomment>", leaf("root comment"));
        t.add_child("<xmltext>", leaf("root text"));
        pt::ptree& e = t.add_child("e", pt::ptree());
        e.add_child("<xmlattr>", pt::ptree()).put("k", "v");
        e.add_child("<xmlcomment>", pt::ptree());
        cases.push_back(t);
    }
    for (const pt::ptree& tree : cases)
        EXPECT_EQ(Tarvo::LibraryDetail::treeToXml(tree), reference(tree));
    // The size hint changes nothing but the reservation.
    EXPECT_EQ(Tarvo::LibraryDetail::treeToXml(cases[2], 3), reference(cases[2]));
    EXPECT_EQ(Tarvo::LibraryDetail::treeToXml(cases[2], 1 << 20), reference(cases[2]));
}

TEST(IndexXmlWriter, WritesTheDataTreeWritersTextForRandomTrees)
{
    const char* const keys[] = {"Log", "Device", "<xmlattr>", "<xmlcomment>", "<xmltext>", "a"};
    const char* const texts[] = {"", " ", "  ", "x", "a&b", "<>", "\"'", " y ", "\n", "2015-06-01T10:10:10.250"};
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        pt::ptree root(texts[rng() % 10]);
        std::vector<pt::ptree*> nodes{&root};
        const int count = 1 + static_cast<int>(rng() % 25);
        for (int i = 0; i < count; ++i) {
            pt::ptree* parent = nodes[rng() % nodes.size()];
            nodes.push_back(&parent->add_child(keys[rng() % 6], leaf(texts[rng() % 10])));
        }
        ASSERT_EQ(Tarvo::LibraryDetail::treeToXml(root), reference(root)) << "round " << round;
    }
}

// A save writes its text as runs of the text before and bytes of its own,
// then turns the text before into the new one where it lies. Whichever way
// the runs move, the result is the runs in order; in place (no new memory)
// whenever the runs keep their order and the memory holds the new length.
TEST(IndexTextPieces, TheTextBeforeBecomesTheRunsInOrder)
{
    using Tarvo::LibraryDetail::TextPieces;
    using Piece = TextPieces::Piece;
    const std::string before = "<a>11111</a><b>2222222</b><c>333</c><d>44444444</d>";
    const auto at = [&before](const std::string& part) { return before.find(part); };
    struct Case {
        const char* what;
        std::string own;
        std::vector<Piece> pieces;
        std::size_t capacity;
        bool inPlace;
    };
    const std::size_t roomy = 4 * before.size();
    const std::vector<Case> cases = {
        {"unchanged", "", {{true, 0, before.size()}}, before.size(), true},
        {"a new end", "<e>5</e>", {{true, 0, before.size()}, {false, 0, 8}}, roomy, true},
        {"longer at the front: runs move right", "<a>1111111111</a>",
         {{false, 0, 17}, {true, at("<b>"), at("<c>") - at("<b>")}, {true, at("<c>"), before.size() - at("<c>")}},
         roomy, true},
        {"shorter at the front: runs move left", "<a>1</a>",
         {{false, 0, 8}, {true, at("<b>"), at("<c>") - at("<b>")}, {true, at("<c>"), before.size() - at("<c>")}},
         before.size(), true},
        {"one run left, a later one right", "<a/><x>new and long</x>",
         {{false, 0, 4}, {true, at("<b>"), at("<c>") - at("<b>")}, {false, 4, 19},
          {true, at("<d>"), before.size() - at("<d>")}},
         roomy, true},
        {"a run dropped, the end cut", "", {{true, 0, at("<c>")}}, before.size(), true},
        {"longer than the memory holds", "<a>1111111111</a>",
         {{false, 0, 17}, {true, at("<b>"), before.size() - at("<b>")}}, before.size(), false},
        {"runs out of order", "", {{true, at("<b>"), at("<c>") - at("<b>")}, {true, 0, at("<b>")}},
         roomy, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TextPieces text;
        text.own = c.own;
        text.pieces = c.pieces;
        std::string expected;
        for (const Piece& p : c.pieces)
            expected += p.previous ? before.substr(p.offset, p.size) : c.own.substr(p.offset, p.size);
        text.size = expected.size();

        std::string previous;
        previous.reserve(c.capacity);
        previous = before;
        ASSERT_GE(previous.capacity(), c.capacity);
        std::string joined;
        for (const std::string_view part : text.views(previous))
            joined += part;
        EXPECT_EQ(joined, expected);
        EXPECT_EQ(text.equals(previous), expected == before);
        EXPECT_EQ(text.reusesPrevious(), true);

        const char* memory = previous.data();
        text.assembleInto(previous);
        EXPECT_EQ(previous, expected);
        EXPECT_EQ(previous.data() == memory, c.inPlace);
    }
}
} // namespace tests_Storage_test_index_xml_writer
