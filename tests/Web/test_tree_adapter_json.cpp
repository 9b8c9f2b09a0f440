// The direct sample-to-JSON conversion must give exactly what the two steps
// it replaces give (the tree conversion, then the JSON conversion by the
// same rules), and must decline every rule set where the two could differ.

#include "AdapterTestSupport.h"

#include "Tarvo/Adapter/JSONAdapter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace tests_Web_test_tree_adapter_json {
using namespace WebTest;
using nlohmann::json;

namespace {

// Reference path: converts the source sample into a web-form tree with the adapter, then turns
// that tree into JSON by the same adapter's rules. Each test compares the single-step output with
// this result, so any difference in members, values or number text shows up.
json twoSteps(const TreeAdapter& adapter, const ptree& source)
{
    ptree web;
    adapter.convert(web, source, false, "u***");
    return Ridodu::JSONAdapter::convert(web, adapter.rules(), nullptr, false);
}

// Reads the shipped definitions with whitespace trimmed, so indentation around values never
// reaches the rules. Builds the adapter from the first tree element under adapters.adapter whose
// name attribute is Sample, with its format attribute or an empty format. Throwing when none is
// found fails the test outright rather than checking an empty rule set.
TreeAdapter shippedSampleAdapter()
{
    std::ifstream in(shippedDefinitionsPath());
    ptree document;
    boost::property_tree::read_xml(in, document, boost::property_tree::xml_parser::trim_whitespace);
    for (const auto& tree : document.get_child("adapters.adapter"))
        if (tree.first == "tree" && tree.second.get<std::string>("<xmlattr>.name", "") == "Sample")
            return TreeAdapter("Sample", tree.second, tree.second.get<std::string>("<xmlattr>.format", ""));
    throw std::runtime_error("no Sample tree in the shipped definitions");
}

} // namespace

TEST(TreeAdapterJson, ShippedSampleRulesAgreeWithTheTwoSteps)
{
    const TreeAdapter adapter = shippedSampleAdapter();
    // Values each rule type reads, misreads or rounds: decimals for whole
    // types, signs, exponents, blanks, words, huge and tiny numbers.
    const char* const sources[] = {
        "<Time>2016-03-01T08:00:01.000</Time><HR>2.5833333333333335</HR><Speed>3.25</Speed>"
        "<NumberOfSatellites>7</NumberOfSatellites><SwimmingStrokeCount>12</SwimmingStrokeCount>",
        "<HR>abc</HR><NumberOfSatellites>7.5</NumberOfSatellites><SwimmingStrokeCount>-3</SwimmingStrokeCount>"
        "<Altitude> 12 </Altitude><Temperature>1e400</Temperature><EHPE>-0</EHPE>",
        "<NumberOfSatellites>256</NumberOfSatellites><SwimmingStrokeCount>65536</SwimmingStrokeCount>"
        "<Distance>123456789.123456789</Distance><Cadence>4.9406564584124654e-324</Cadence><Time></Time>",
        "<Unknown>5</Unknown><HR>1.0532090155556133</HR><HR>99</HR>",
        "",
    };
    for (const char* text : sources) {
        SCOPED_TRACE(text);
        const ptree source = xmlTree(text);
        json direct;
        // ASSERT rather than EXPECT: a declined conversion leaves nothing worth comparing. The
        // empty last source must be accepted too.
        ASSERT_TRUE(adapter.convertToJson(direct, source));
        EXPECT_EQ(direct, twoSteps(adapter, source));
        // Comparing the serialized text as well as the values also pins member order and the
        // written form of numbers such as 2.5833333333333335.
        EXPECT_EQ(Ridodu::JSONAdapter::serialize(direct), Ridodu::JSONAdapter::serialize(twoSteps(adapter, source)));

        // The text written member by member is the object's own text, also
        // with a member added before, among or after the rules' members, or
        // in place of one of them.
        std::string members = "{";
        // The members are written after the caller's opening brace, and the brace is never closed.
        // The return value is the member count, which must equal the object's size.
        ASSERT_EQ(adapter.appendJsonMembers(members, source, nullptr, nullptr), static_cast<int>(direct.size()));
        EXPECT_EQ(members + "}", Ridodu::JSONAdapter::serialize(direct));
        for (const std::string extra : {"AAA", "NumberOfSatellites", "RuleOutputs", "zzz"}) {
            SCOPED_TRACE(extra);
            json withExtra = direct;
            // Assigning into the object replaces a member of the same name and keeps members in
            // key order. So for NumberOfSatellites the expected count stays at direct.size() when
            // the source yields that member, and for the other names it grows by one.
            withExtra[extra] = json::array({1.5, nullptr});
            std::string extended = "{";
            // The callback writes only the value text; the name and its place among the rules'
            // members come from appendJsonMembers.
            const int count = adapter.appendJsonMembers(extended, source, &extra, [](std::string& out) {
                Ridodu::JSONAdapter::appendValue(out, json::array({1.5, nullptr}));
            });
            EXPECT_EQ(count, static_cast<int>(withExtra.size()));
            EXPECT_EQ(extended + "}", Ridodu::JSONAdapter::serialize(withExtra));
        }
    }
}

// Each row adds one feature to a single rule. Only the plain row may be converted directly; every
// other row must be declined.
TEST(TreeAdapterJson, DeclinesRulesWhereTheStepsCouldDiffer)
{
    struct Row {
        const char* name;
        const char* tree;
        bool direct;
    };
    const Row rows[] = {
        {"plain rules", R"(<tree name="t"><node key="a" target="A" type="double"/><node key="b" target="B" type="bool"/><node key="c" target="C" type="string"/></tree>)", true},
        {"a default", R"(<tree name="t"><node key="a" target="A" type="double" default="1"/></tree>)", false},
        {"a unit", R"(<tree name="t"><node key="a" target="A" type="double" unit="cm"/></tree>)", false},
        {"a converter", R"(<tree name="t"><node key="a" target="A" type="bool" converter="invert"/></tree>)", false},
        {"a limit", R"(<tree name="t"><node key="a" target="A" type="double" max="3"/></tree>)", false},
        {"one target twice", R"(<tree name="t"><node key="a" target="A" type="double"/><node key="b" target="A" type="uint8"/></tree>)", false},
        {"a dotted key", R"(<tree name="t"><node key="a.b" target="A" type="double"/></tree>)", false},
        {"a dotted target", R"(<tree name="t"><node key="a" target="A.B" type="double"/></tree>)", false},
        {"no key", R"(<tree name="t"><node target="A" type="double"/></tree>)", false},
        {"no type", R"(<tree name="t"><node key="a" target="A"/></tree>)", false},
        {"an array", R"(<tree name="t"><node key="a" target="A" type="array"/></tree>)", false},
        {"format 2", R"(<tree name="t" format="2"><node key="a" target="A" type="double"/></tree>)", false},
    };
    // The source holds a, b and c, so the plain rules yield exactly three members, which is the 3
    // expected from appendJsonMembers below.
    const ptree source = xmlTree("<a>1.5</a><b>1</b><c>x</c>");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TreeAdapter adapter = treeAdapter(row.tree);
        // Pre-seeded so that a decline can be seen to leave the object untouched. An accepted
        // conversion must equal the two-step result, which has no kept member, so it replaces the
        // object whole.
        json out = json::object({{"kept", 1}});
        EXPECT_EQ(adapter.convertToJson(out, source), row.direct);
        if (row.direct)
            EXPECT_EQ(out, twoSteps(adapter, source));
        else
            EXPECT_EQ(out, json::object({{"kept", 1}}));
        // A decline returns -1 and must not write anything into the text.
        std::string text = "kept";
        EXPECT_EQ(adapter.appendJsonMembers(text, source, nullptr, nullptr), row.direct ? 3 : -1);
        if (!row.direct) {
            EXPECT_EQ(text, "kept");
        }
    }
}
} // namespace tests_Web_test_tree_adapter_json
