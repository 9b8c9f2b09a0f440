// JSON documents of the web service to data trees and back.

#include "AdapterTestSupport.h"

#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/Common/JsonTree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tests_Web_test_json_adapter {
using namespace WebTest;
using Ridodu::JSONAdapter;
using json = nlohmann::json;

namespace {

// Rule nodes of the given targets and types, as a tree adapter holds them.
ptree definitions(std::initializer_list<std::pair<const char*, const char*>> nodes)
{
    ptree rules;
    for (const auto& node : nodes) {
        ptree& added = rules.add_child("node", ptree());
        added.put("<xmlattr>.target", node.first);
        added.put("<xmlattr>.type", node.second);
    }
    return rules;
}

TEST(JsonAdapter, ObjectsBecomeTreesInNameOrder)
{
    struct Case {
        const char* json;
        bool keepNulls;
        const char* tree; // the tree written as XML
    };
    const Case cases[] = {
        {R"({"b":1,"a":{"c":true}})", false, "<a><c>true</c></a><b>1</b>"},
        {R"({"x":null})", false, ""},
        {R"({"x":null})", true, "<x>null</x>"},
        {R"({"a.b":1})", false, "<a><b>1</b></a>"},
        {R"({"v":[1,null,2]})", true, "<v><v>1</v><v>2</v></v>"},
        {R"({"v":[[1,2],[3]]})", false, "<v><v><v>1</v><v>2</v></v><v><v>3</v></v></v>"},
        {R"({"r":0.1,"e":1e20,"n":-0.0,"i":-7})", false,
         "<e>1e+20</e><i>-7</i><n>-0</n><r>0.10000000000000001</r>"},
        // Above the signed 64-bit range an integer keeps its value.
        {R"({"u":18446744073709551615})", false, "<u>18446744073709551615</u>"},
        {R"({"s":"x\u00e9\"","f":false,"o":[{"k":"v","z":null}]})", false,
         "<f>false</f><o><o><k>v</k></o></o><s>x\xc3\xa9&quot;</s>"},
        // A later member of one name replaces the earlier one.
        {R"({"a":1,"a":2})", false, "<a>2</a>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        ptree tree = JSONAdapter::deserializeToPtree(c.json, c.keepNulls);
        EXPECT_EQ(xmlText(tree), c.tree);
    }
}

TEST(JsonAdapter, ArraysBecomeRepeatedChildren)
{
    ptree tree = JSONAdapter::deserializeArrayToPtree(R"([1,null,{"a":null,"b":"x"},[2,3],"s"])", "v");
    EXPECT_EQ(xmlText(tree), "<v>1</v><v><b>x</b></v><v><v>2</v><v>3</v></v><v>s</v>");
    // Anything other than an array is no list, not an empty one.
    for (const char* text : {R"({"a":1})", R"({"Error":"busy"})", "", "[1,", "nul", "1", "\"s\""})
        EXPECT_THROW(JSONAdapter::deserializeArrayToPtree(text, "v"), std::runtime_error) << text;
    EXPECT_TRUE(JSONAdapter::deserializeArrayToPtree("[]", "v").empty());
}

TEST(JsonAdapter, UnreadableTextFailsClearly)
{
    const std::string deep(Util::kMaxJsonDepth + 1, '[');
    std::string nested = "{\"a\":";
    for (std::size_t i = 0; i < Util::kMaxJsonDepth; ++i)
        nested += "{\"a\":";
    nested += "1" + std::string(Util::kMaxJsonDepth + 1, '}');
    // Names with "." nest as deeply as objects do.
    std::string name = "a";
    for (std::size_t i = 0; i < Util::kMaxJsonDepth; ++i)
        name += ".a";
    const std::string dotted = "{\"" + name + "\":1}";
    const std::string cases[] = {"[1,2]", "\"text\"", "", "{\"a\":", "{\"a\":1} x",
                                 "{\"a\":\"\xff\xfe\"}", nested};
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_THROW(JSONAdapter::deserializeToPtree(text, false), std::runtime_error);
        EXPECT_THROW(JSONAdapter::deserialize(text), std::runtime_error);
    }
    // The names' levels count once the tree is built.
    EXPECT_NO_THROW(JSONAdapter::deserialize(dotted));
    EXPECT_THROW(JSONAdapter::deserializeToPtree(dotted, false), std::runtime_error);
    EXPECT_THROW(JSONAdapter::deserializeArrayToPtree(deep + std::string(deep.size(), ']'), "v"),
                 std::runtime_error);
    const std::string dottedArray = "[" + dotted + "]";
    EXPECT_THROW(JSONAdapter::deserializeArrayToPtree(dottedArray, "v"), std::runtime_error);

    // A value built in code is held to the same limit.
    json built = 1;
    for (std::size_t i = 0; i <= Util::kMaxJsonDepth; ++i) {
        json wrapper = json::object();
        wrapper["a"] = std::move(built);
        built = std::move(wrapper);
    }
    EXPECT_THROW(JSONAdapter::convert(built, false), std::runtime_error);

    // At the limit the document is still read.
    std::string atLimit;
    for (std::size_t i = 0; i < Util::kMaxJsonDepth; ++i)
        atLimit += "{\"a\":";
    atLimit += "1" + std::string(Util::kMaxJsonDepth, '}');
    EXPECT_NO_THROW(JSONAdapter::deserializeToPtree(atLimit, false));
}

// An answer is read straight into the tree, never as a whole document
// beside it; the tree must be the one the document's conversion gives, the
// refusals included.
TEST(JsonAdapter, ReadingIntoTheTreeGivesTheDocumentsConversion)
{
    std::string dottedDeep = "a";
    for (std::size_t i = 1; i < Util::kMaxJsonDepth; ++i)
        dottedDeep += ".a";
    const std::string inArrays(Util::kMaxJsonDepth - 1, '[');
    const std::string cases[] = {
        R"({"b":{"y":1,"x":[1,{"q":null,"p":[]}]},"a":"s","c":null})",
        // Equal names: the last stays, in the place of the name's order.
        R"({"z":1,"a":{"k":1},"m":2,"a":[3,{"k":4}]})",
        R"({"a":{"x":{"deep.er":1}},"a":2})",
        // A name with "." meets a member of its first step, in either order.
        R"({"a.b":1,"a":{"c":2}})",
        R"({"a":{"c":2},"a.b":{"d":[1,2]}})",
        R"({"a":1,"a.b":2,"a.b.c":[true,false]})",
        R"({"x.":1,".y":2,"..":3,"":4})",
        R"({"v.w":[[1,[2,{"u.t":null}]],[]]})",
        R"({"é":"è","e":"","E":0})",
        R"({"big":18446744073709551615,"neg":-9223372036854775808,"r":1.5e-300,"i":0})",
        // Nesting that the names add: refused where the member survives.
        "{\"" + dottedDeep + ".b\":1}",
        "{\"" + dottedDeep + ".b\":1,\"" + dottedDeep + ".b\":null}",
        "{\"k\":{\"" + dottedDeep + "\":1},\"k\":0}",
        "{\"k\":" + inArrays + std::string(inArrays.size(), ']') + "}",
        "{\"k.j\":" + inArrays + std::string(inArrays.size(), ']') + "}",
        "[]", "1", "{\"a\":1", "{\"a\":1}}", "",
    };
    for (bool keepNulls : {false, true}) {
        for (const std::string& text : cases) {
            SCOPED_TRACE(text.substr(0, 60) + (keepNulls ? " (nulls kept)" : ""));
            std::string expected;
            try {
                expected = xmlText(JSONAdapter::convert(JSONAdapter::deserialize(text), keepNulls));
            } catch (const std::runtime_error&) {
                expected = "refused";
            }
            std::string read;
            try {
                read = xmlText(JSONAdapter::deserializeToPtree(text, keepNulls));
            } catch (const std::runtime_error&) {
                read = "refused";
            }
            EXPECT_EQ(read, expected);
        }
    }
    // Arrays read as lists the same way.
    for (const std::string& text : {std::string(R"([{"b":1,"a":2,"b":3},[null,{"c.d":[1]}],"s",null])"),
                                    "[" + inArrays + std::string(inArrays.size(), ']') + "]",
                                    "[{\"" + dottedDeep + "\":1}]"}) {
        SCOPED_TRACE(text.substr(0, 60));
        std::string expected;
        try {
            json document = json::parse(text);
            expected = xmlText(JSONAdapter::convertArray("v", document, false));
        } catch (const std::runtime_error&) {
            expected = "refused";
        }
        std::string read;
        try {
            read = xmlText(JSONAdapter::deserializeArrayToPtree(text, "v"));
        } catch (const std::runtime_error&) {
            read = "refused";
        }
        EXPECT_EQ(read, expected);
    }
}

// Short values cost a tree node of some 280 bytes each: an answer of them
// would take more than a hundred times its size. Past the budget the answer
// is refused as unreadable; an answer of usual density is read.
TEST(JsonAdapter, AnAnswerTooCostlyAsATreeIsRefused)
{
    const std::size_t size = JSONAdapter::kTreeBudgetFloorBytes + (256u << 10);
    std::string zeros = "{\"a\":[0";
    while (zeros.size() < size)
        zeros += ",0";
    zeros += "]}";
    EXPECT_THROW(JSONAdapter::deserializeToPtree(zeros, false), std::runtime_error);
    EXPECT_THROW(JSONAdapter::deserializeArrayToPtree(zeros.substr(5, zeros.size() - 6), "a"), std::runtime_error);

    // An object of short distinct names: each member is held until its object
    // ends, beside the node it becomes.
    std::string names = "{\"a\":{";
    for (std::size_t i = 1; names.size() < size; ++i) {
        std::string name; // "a" to "z", "aa" to "zz", ...
        for (std::size_t n = i; n > 0; n = (n - 1) / 26)
            name.insert(name.begin(), static_cast<char>('a' + (n - 1) % 26));
        names += std::string(i > 1 ? "," : "") + "\"" + name + "\":0";
    }
    names += "}}";
    EXPECT_THROW(JSONAdapter::deserializeToPtree(names, false), std::runtime_error);

    // As dense below the floor: read.
    std::string small = "{\"a\":[0";
    while (small.size() < (64u << 10))
        small += ",0";
    small += "]}";
    EXPECT_EQ(JSONAdapter::deserializeToPtree(small, false).get_child("a").size(), (small.size() - 9) / 2 + 1);

    // Members of a few words each, as real answers are: read at any size.
    std::string records = "{\"r\":[";
    for (int i = 0; records.size() < size; ++i)
        records += std::string(i ? "," : "") + "{\"ID\":" + std::to_string(i) + ",\"Name\":\"Mode " +
                   std::to_string(i) + "\",\"Enabled\":true,\"Limits\":[120,150,180]}";
    records += "]}";
    EXPECT_FALSE(JSONAdapter::deserializeToPtree(records, false).get_child("r").empty());
}

TEST(JsonAdapter, TypedNodesBuildTheRequestBody)
{
    struct Case {
        const char* type;
        const char* text; // nullptr: the path is absent
        const char* expected;
    };
    const Case cases[] = {
        {"uint8", "300", "44"},
        {"uint8", "12.5", "13"},
        {"uint8", "-2.5", "253"},
        {"uint8", "abc", "null"},
        {"uint8", nullptr, "null"},
        {"uint8", " 7 ", "7"},
        {"bool", "1", "true"},
        {"bool", "0", "false"},
        {"bool", "2.4", "true"},
        {"bool", "true", "null"},
        {"uint16", "70000", "4464"},
        {"uint32", "5000000000", "5000000000"},
        {"uint32", "4294967296.4", "4294967296"},
        {"uint32", "-1", "18446744073709551615"},
        {"uint32", "1e30", "null"},
        {"int8", "200", "-56"},
        {"int8", "-2.5", "-3"},
        {"int16", "-32768", "-32768"},
        {"int32", "2147483648", "-2147483648"},
        {"float", "0.1", "0.1000000014901161"},
        {"float", "1e39", "null"},
        {"double", "0.1", "0.1000000000000000"},
        {"double", "inf", "null"},
        {"double", "1e400", "null"},
        {"double", "0x10", "null"},
        {"double", "-1.5e3", "-1500.000000000000"},
        {"string", "a\"b", "\"a\\\"b\""},
        {"string", "", "\"\""},
        {"array", "[1,\"x\",[2]]", "[1,\"x\",[2]]"},
        {"array", "[1,", "null"},
        {"array", nullptr, "null"},
        {"unknown", "1", "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + (c.text ? c.text : "(absent)"));
        ptree data;
        if (c.text)
            data.put("a.b", c.text);
        json body = JSONAdapter::convert(data, definitions({{"a.b", c.type}}), nullptr, true);
        EXPECT_EQ(JSONAdapter::serialize(body), std::string("{\"a\":{\"b\":") + c.expected + "}}");
        // Without keepNulls a null value leaves no member.
        json sparse = JSONAdapter::convert(data, definitions({{"a.b", c.type}}), nullptr, false);
        if (std::string(c.expected) == "null") {
            EXPECT_EQ(JSONAdapter::serialize(sparse), "{}");
        }
    }
}

TEST(JsonAdapter, ArraysRoundTripThroughTheTree)
{
    ptree tree = JSONAdapter::deserializeToPtree(R"({"v":[[1,2],[3]],"w":[]})", false);
    json body = JSONAdapter::convert(tree, definitions({{"v", "array"}}), nullptr, false);
    EXPECT_EQ(JSONAdapter::serialize(body), R"({"v":[[1,2],[3]]})");
    EXPECT_EQ(JSONAdapter::convertArray(tree.get_child("v"), "v", "array"), "[[1,2],[3]]");

    // Element texts are copied: one that is no JSON value makes the array null.
    ptree words;
    words.add("v.v", "plain");
    words.add("v.v", "1");
    EXPECT_EQ(JSONAdapter::convertArray(words.get_child("v"), "v", "string"), R"(["plain","1"])");
    json wordsBody = JSONAdapter::convert(words, definitions({{"v", "array"}}), nullptr, true);
    EXPECT_EQ(JSONAdapter::serialize(wordsBody), R"({"v":null})");
}

TEST(JsonAdapter, TheGivenObjectIsFilledAndPathsMustPassObjects)
{
    json base = json::parse(R"({"keep":1,"a":{"x":2}})");
    ptree data;
    data.put("a.b", "5");
    json result = JSONAdapter::convert(data, definitions({{"a.b", "int32"}}), &base, false);
    EXPECT_EQ(JSONAdapter::serialize(result), R"({"a":{"b":5,"x":2},"keep":1})");
    EXPECT_EQ(base, result);

    // Two nodes of one target: the second finds a number where it needs an
    // object; the given object is left as it was.
    json before = base;
    EXPECT_THROW(JSONAdapter::convert(data, definitions({{"a.b", "int32"}, {"a.b.c", "int32"}}), &base, false),
                 std::runtime_error);
    EXPECT_EQ(base, before);

    // A node without target or type is a broken definition.
    ptree broken;
    broken.add_child("node", ptree()).put("<xmlattr>.type", "int32");
    EXPECT_THROW(JSONAdapter::convert(data, broken, nullptr, false), boost::property_tree::ptree_bad_path);

    EXPECT_EQ(JSONAdapter::getNameFromPath("a.b.c"), "c");
    EXPECT_EQ(JSONAdapter::getNameFromPath("c"), "c");
}

TEST(JsonAdapter, SerializeWritesSixteenDigitsAndByteOrder)
{
    struct Case {
        json value;
        const char* text;
    };
    const Case cases[] = {
        {json(3.5), "3.500000000000000"},
        {json(0.1), "0.1000000000000000"},
        {json(1e20), "1.000000000000000e+20"},
        {json(1e-5), "1.000000000000000e-05"},
        {json(-0.0), "-0.000000000000000"},
        {json(123456789012345678.0), "1.234567890123457e+17"},
        {json(18446744073709551615ull), "18446744073709551615"},
        {json(-9223372036854775807ll - 1), "-9223372036854775808"},
        {json::parse("[[1,[2.5]],[],{}]"), "[[1,[2.500000000000000]],[],{}]"},
        {json::parse(R"({"b":1,"B":2,"a":{"z":null,"y":true},"_":"\n"})"),
         R"({"B":2,"_":"\n","a":{"y":true,"z":null},"b":1})"},
        {json(std::nan("")), "null"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JSONAdapter::serialize(c.value), c.text);
    EXPECT_THROW(JSONAdapter::serialize(json("\xff")), json::type_error);
    EXPECT_THROW(JSONAdapter::serialize(json::object({{"\xff", 1}})), json::type_error);

    // Texts as keys and values: plain ones as they are, the rest escaped as
    // the JSON library escapes them.
    const char* const texts[] = {"", "Latitude", "a b~!", "q\"uote", "back\\slash", "tab\t", "\x01",
                                 "\x1f", "\x7f", "\xc3\xa4", "/"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const std::string quoted = json(text).dump();
        EXPECT_EQ(JSONAdapter::serialize(json::array({text})), "[" + quoted + "]");
        EXPECT_EQ(JSONAdapter::serialize(json::object({{text, text}})), "{" + quoted + ":" + quoted + "}");
    }
}

TEST(JsonAdapter, ArrayToBufferTakesTheLowBits)
{
    uint8_t* buffer = nullptr;
    EXPECT_EQ(JSONAdapter::arrayToBuffer(json::array(), &buffer), 0u);
    EXPECT_EQ(buffer, nullptr);
    ASSERT_EQ(JSONAdapter::arrayToBuffer(json::parse("[1,255,256,-1]"), &buffer), 4u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{1, 255, 0, 255}));
    delete[] buffer;
    buffer = nullptr;
    EXPECT_THROW(JSONAdapter::arrayToBuffer(json::parse("[1,\"a\"]"), &buffer), std::runtime_error);
    EXPECT_THROW(JSONAdapter::arrayToBuffer(json::object(), &buffer), std::runtime_error);
    EXPECT_EQ(buffer, nullptr);
}

// The text operations share one lock; many threads at once give every one of
// them its own, whole result.
TEST(JsonAdapter, TextOperationsFromSeveralThreads)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string id = std::to_string(t * kRounds + i);
                ptree object = JSONAdapter::deserializeToPtree("{\"id\":" + id + ",\"v\":[1,2]}", false);
                ptree array = JSONAdapter::deserializeArrayToPtree("[" + id + "]", "n");
                json body;
                body["id"] = object.get<int>("id");
                body["n"] = array.get<int>("n");
                if (JSONAdapter::serialize(body) != "{\"id\":" + id + ",\"n\":" + id + "}")
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
} // namespace tests_Web_test_json_adapter
