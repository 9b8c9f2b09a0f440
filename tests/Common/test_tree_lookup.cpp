// The fast tree reads must answer exactly as the data tree's own calls.
#include "Tarvo/Common/TreeLookup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>

namespace tests_Common_test_tree_lookup {
using boost::property_tree::ptree;

TEST(TreeLookup, ChildAtFollowsTheFirstChildOfEachKeyAsPathsDo)
{
    // The tree holds two "Type" values under one "Lap", because add reuses the first existing
    // parent, and a second top-level "Events" added last, so lookups must pass over later siblings
    // that share a key.
    ptree tree;
    tree.add("Events.Lap.Type", "Manual");
    tree.add("Events.Lap.Type", "Second");
    tree.add("Events.Pause", "");
    tree.add_child("Events", ptree("later"));
    for (const char* path : {"Events", "Events.Lap", "Events.Lap.Type", "Events.Pause", "Events.Pause.Type",
                             "Missing", "Events.Missing.Type"}) {
        const auto expected = tree.get_child_optional(path);
        std::vector<std::string> steps;
        std::string text = path;
        // Splits the dotted path into steps: at moves past each dot, and the loop ends once it
        // passes the end, so "Events.Lap" gives "Events" then "Lap".
        for (std::size_t at = 0, dot; at <= text.size(); at = dot + 1) {
            dot = text.find('.', at);
            if (dot == std::string::npos)
                dot = text.size();
            steps.push_back(text.substr(at, dot - at));
        }
        // No path has more than three steps, so the step count picks the matching initializer
        // list.
        const ptree* found = steps.size() == 1   ? Util::childAt(tree, {steps[0].c_str()})
                             : steps.size() == 2 ? Util::childAt(tree, {steps[0].c_str(), steps[1].c_str()})
                                                 : Util::childAt(tree, {steps[0].c_str(), steps[1].c_str(),
                                                                        steps[2].c_str()});
        // Compares addresses, so childAt must return the very node the path finds, or null where
        // the path finds none.
        EXPECT_EQ(found, expected ? &*expected : nullptr) << path;
    }
    EXPECT_EQ(Util::childAt(tree, {}), &tree);
}

TEST(TreeLookup, DoubleValueReadsTextsAsTheTreeTranslatorDoes)
{
    // Padded, signed, partial, hex, out-of-range and non-ASCII texts sit beside plain ones, so
    // agreement is checked on refusals as well as on values.
    const char* texts[] = {"12", "-3.5", "12.300000000000001", ".5", "-.5", "5.", "1e5", "1E-5", "-0", "0",
                           "600.10000000000002", "131074", "", " ", " 12", "12 ", "+12", "12x", "1e", "e1", ".",
                           "-", "--1", "0x10", "inf", "-inf", "nan", "1e400", "-1e400", "1e-400", "4.9e-324",
                           "2.2250738585072014e-308", "1.7976931348623157e308", "1,5", "١٢"};
    for (const char* text : texts) {
        const ptree node(text);
        const auto expected = node.get_value_optional<double>();
        const auto actual = Util::doubleValueOf(node);
        // ASSERT rather than EXPECT: if only one side has a value, going on would dereference an
        // empty optional.
        ASSERT_EQ(bool(actual), bool(expected)) << '"' << text << '"';
        if (expected) {
            EXPECT_EQ(*actual, *expected) << '"' << text << '"';
        }
    }
    // Written numbers of every magnitude read back to the same value.
    std::mt19937_64 rng(3);
    // A fixed seed gives the same texts on every run, and exponents up to 300 stay inside double
    // range.
    std::uniform_real_distribution<double> exponent(-300, 300);
    for (int i = 0; i < 2000; ++i) {
        char text[40];
        // Odd i prints 17 significant digits and even i prints six fixed decimals, which turns
        // tiny magnitudes into 0.000000 and huge ones into long digit strings; i not divisible by
        // 3 is positive, so i = 0 gives a negative fixed text.
        std::snprintf(text, sizeof text, i % 2 ? "%.17g" : "%.6f", (i % 3 ? 1 : -1) * std::pow(10.0, exponent(rng)));
        const ptree node(text);
        const auto expected = node.get_value_optional<double>();
        const auto actual = Util::doubleValueOf(node);
        ASSERT_EQ(bool(actual), bool(expected)) << text;
        if (expected) {
            EXPECT_EQ(*actual, *expected) << text;
        }
    }
}

TEST(TreeLookup, AppendChildAddsAnEmptyChildOfTheNameAtTheEnd)
{
    ptree tree;
    tree.put("A", "1");
    Util::appendChild(tree, "B").data() = "2";
    Util::appendChild(tree, "A").data() = "3";
    // appendChild returns the new child, so calls chain to build "C" with a "D" inside it.
    Util::appendChild(Util::appendChild(tree, "C"), "D");
    ptree expected;
    expected.put("A", "1");
    expected.push_back({"B", ptree("2")});
    expected.push_back({"A", ptree("3")});
    expected.push_back({"C", ptree()});
    expected.get_child("C").push_back({"D", ptree()});
    EXPECT_TRUE(tree == expected);
    EXPECT_EQ(tree.get<std::string>("A"), "1"); // the first "A" is still found first

    // A key that is no literal: the same buffer holding another name later
    // must not bring back the earlier name.
    char name[8] = "First";
    Util::appendChild(tree, name);
    std::strcpy(name, "Second");
    Util::appendChild(tree, name);
    EXPECT_EQ(std::prev(tree.end(), 2)->first, "First");
    EXPECT_EQ(std::prev(tree.end())->first, "Second");
    EXPECT_TRUE(std::prev(tree.end())->second.empty());
}
} // namespace tests_Common_test_tree_lookup
