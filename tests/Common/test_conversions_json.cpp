/*
 * Checks Util::jsonStringToTree and Util::toJsonString against the property tree's own JSON reader
 * and writer. Each valid case is compared with an expected dump and with the reference result, and
 * written text must read back to the same tree. Parsing must throw a TarvoException with code 0 in
 * three cases: malformed text, nesting past kMaxJsonDepth, and text whose tree would cost too much
 * memory. Writing must throw for trees JSON cannot hold. Parallel parses must each give a whole
 * tree.
 */
#include "Tarvo/Common/JsonTree.h"
#include "Tarvo/Common/TarvoException.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tests_Common_test_conversions_json {
using boost::property_tree::ptree;

namespace {

// The property tree's own JSON reader and writer define what the tree's JSON
// form is; they serve here as the reference for ours.
ptree referenceRead(const std::string& text)
{
    std::istringstream in(text);
    ptree tree;
    // read_json throws on malformed text, so referenceRead is only called on the valid cases of
    // ReadsLikeTheTreeReader.
    boost::property_tree::read_json(in, tree);
    return tree;
}

std::string referenceWrite(const ptree& tree)
{
    std::ostringstream out;
    // The false argument turns off pretty printing, giving the one-line form the cases spell out;
    // a trailing newline from the writer is then dropped so the text compares byte for byte with
    // toJsonString.
    boost::property_tree::write_json(out, tree, false);
    std::string text = out.str();
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Readable form of a tree for failure messages and exact comparisons.
std::string dump(const ptree& tree)
{
    // A node prints as its quoted data, then its children in braces as key=dump; in order. That
    // keeps an empty value apart from no children, and keeps duplicate keys and their order:
    // {"a":"1"} gives ''{a='1';}.
    std::string out = "'" + tree.data() + "'";
    if (tree.empty())
        return out;
    out += "{";
    for (const auto& child : tree)
        out += child.first + "=" + dump(child.second) + ";";
    return out + "}";
}

// The test fails if the call returns normally. A TarvoException must carry exactly the given
// message and code 0. Any other exception type leaves this helper and fails the test through
// gtest.
template <typename F>
void expectTarvoError(F&& call, const std::string& message)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const Tarvo::TarvoException& e) {
        EXPECT_EQ(std::string(e.what()), message);
        EXPECT_EQ(e.code(), 0);
    }
}

} // namespace

TEST(JsonStringToTree, ReadsLikeTheTreeReader)
{
    struct Case { const char* json; const char* tree; };
    // Numbers keep their literal text, even past 64 bits, and true, false and null become text.
    // Array items become children with empty keys, and duplicate keys stay in order. A root array
    // gives empty-keyed children and a root string becomes the root's data. Escapes, including a
    // surrogate pair, are decoded to UTF-8 bytes.
    const Case cases[] = {
        {R"({"a":"1","b":{"c":"x"}})", "''{a='1';b=''{c='x';};}"},
        {R"({"n":1.50,"i":-12,"e":1E3,"big":123456789012345678901234})",
         "''{n='1.50';i='-12';e='1E3';big='123456789012345678901234';}"},
        {R"({"t":true,"f":false,"z":null})", "''{t='true';f='false';z='null';}"},
        {R"({"list":[1,"two",{"k":"v"},[]]})", "''{list=''{='1';='two';=''{k='v';};='';};}"},
        {R"({"dup":"1","dup":"2"})", "''{dup='1';dup='2';}"},
        {R"([1,2])", "''{='1';='2';}"},
        {R"("just text")", "'just text'"},
        {R"({"esc":"a\"b\\c\/d\n\u00e4\ud83d\ude00"})", "''{esc='a\"b\\c/d\n\xC3\xA4\xF0\x9F\x98\x80';}"},
        {R"({"":"empty key"})", "''{='empty key';}"},
        {" \t\r\n{ \"a\" : { } }\n", "''{a='';}"},
    };
    for (const auto& c : cases) {
        const ptree tree = Util::jsonStringToTree(c.json);
        EXPECT_EQ(dump(tree), c.tree) << c.json;
        EXPECT_EQ(dump(tree), dump(referenceRead(c.json))) << c.json;
    }
}

TEST(JsonStringToTree, EmptyTextGivesEmptyTree)
{
    // Empty text is accepted as an empty tree, while text of only blanks is refused among the
    // invalid cases.
    const ptree tree = Util::jsonStringToTree("");
    EXPECT_TRUE(tree.empty());
    EXPECT_TRUE(tree.data().empty());
}

TEST(JsonStringToTree, InvalidJsonThrows)
{
    // One bracket past the depth limit, closed by as many ']' characters, must be refused, while
    // exactly kMaxJsonDepth levels must still be read: the two sides of the boundary.
    const std::string deep(Util::kMaxJsonDepth + 1, '[');
    // Unclosed object, blanks only, trailing text, missing value, single quotes, trailing commas,
    // cut literal, leading zero and a comment are each refused with the same message.
    const char* const texts[] = {
        "{", " ", "{}x", "{\"a\":}", "{'a':1}", "[1,]", "{\"a\":1,}", "nul", "01",
        "{\"a\":\"\x01\"}",          // raw control character
        "{\"a\":\"\xC3\"}",          // truncated UTF-8
        "{\"a\":\"\\ud800\"}",       // lone surrogate
        "/* c */ {}",
    };
    for (const char* text : texts)
        expectTarvoError([&] { Util::jsonStringToTree(text); }, "jsonStringToTree: Invalid json");
    expectTarvoError([&] { Util::jsonStringToTree(deep + std::string(deep.size(), ']')); },
                     "jsonStringToTree: Invalid json");
    const std::string allowed(Util::kMaxJsonDepth, '[');
    EXPECT_NO_THROW(Util::jsonStringToTree(allowed + std::string(allowed.size(), ']')));
}

// Short values cost a tree node each, a hundred times their text: past its
// budget a text is refused, as costly answers of the relay are.
TEST(JsonStringToTree, TextTooCostlyAsATreeIsRefused)
{
    // The text grows by ",0" pairs to 256 KiB past the floor. Each zero becomes a tree node, so
    // its cost per byte is at its highest.
    const std::size_t size = Util::kTreeBudgetFloorBytes + (256u << 10);
    std::string zeros = "{\"a\":[0";
    while (zeros.size() < size)
        zeros += ",0";
    zeros += "]}";
    try {
        Util::jsonStringToTree(zeros);
        ADD_FAILURE() << "an answer of " << zeros.size() << " bytes of zeros was read";
    } catch (const Tarvo::TarvoException& e) {
        // Only part of the message is checked here, not the exception's code.
        EXPECT_NE(std::string(e.what()).find("bytes of memory per byte"), std::string::npos) << e.what();
    }

    // Below the floor as dense, and records of a few words at any size: read.
    const std::string small = zeros.substr(0, (64u << 10) + 1) + "]}";
    EXPECT_EQ(Util::jsonStringToTree(small).get_child("a").size(), (32u << 10) - 2);
    // Records with several keys and longer values make far fewer nodes per byte, so a text past
    // the same size is still read.
    std::string records = "{\"r\":[";
    for (int i = 0; records.size() < size; ++i)
        records += std::string(i ? "," : "") + "{\"ID\":" + std::to_string(i) + ",\"Name\":\"Mode " +
                   std::to_string(i) + "\",\"Enabled\":true,\"Limits\":[120,150,180]}";
    records += "]}";
    EXPECT_FALSE(Util::jsonStringToTree(records).get_child("r").empty());
}

TEST(JsonStringToTree, ParallelParsesGiveWholeTrees)
{
    const std::string text = R"({"device":{"serial":"1234","list":["a","b","c"]}})";
    std::vector<std::thread> threads;
    // Each thread counts into its own slot, so no two threads write the same element; the counts
    // are only read after every join.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const ptree tree = Util::jsonStringToTree(text);
                if (tree.get<std::string>("device.serial") != "1234" ||
                    tree.get_child("device.list").size() != 3)
                    ++failures[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

TEST(ToJsonString, WritesLikeTheTreeWriter)
{
    ptree device;
    // Dotted paths make nested nodes, add appends a second Log key rather than replacing the
    // first, and empty-keyed children in list become a JSON array.
    device.put("device.serial", "1234");
    device.put("device.version.software", "2.4.89");
    ptree list;
    list.push_back({"", ptree("a")});
    list.push_back({"", ptree("b")});
    device.add_child("logs.list", list);
    device.add("logs.Log", "1");
    device.add("logs.Log", "2");
    device.put_child("empty", ptree());
    device.put("text", "quote\" backslash\\ tab\t \xC3\xBC");

    ptree mixedKeys;
    // An empty key beside a named one is written as an object member named "", not as an array.
    mixedKeys.push_back({"", ptree("x")});
    mixedKeys.push_back({"k", ptree("y")});
    ptree rootArray;
    rootArray.push_back({"", ptree("1")});
    ptree withMixed;
    withMixed.add_child("m", mixedKeys);

    struct Case { const ptree* tree; const char* json; };
    const ptree empty;
    // An empty tree writes as {} and an empty child as "". A quote, a backslash and a tab are
    // escaped, and bytes above ASCII pass through raw.
    const Case cases[] = {
        {&empty, "{}"},
        {&device,
         R"({"device":{"serial":"1234","version":{"software":"2.4.89"}},)"
         R"("logs":{"list":["a","b"],"Log":"1","Log":"2"},"empty":"",)"
         "\"text\":\"quote\\\" backslash\\\\ tab\\t \xC3\xBC\"}"},
        {&rootArray, R"({"":"1"})"},
        {&withMixed, R"({"m":{"":"x","k":"y"}})"},
    };
    for (const auto& c : cases) {
        const std::string text = Util::toJsonString(*c.tree);
        EXPECT_EQ(text, c.json);
        EXPECT_EQ(text, referenceWrite(*c.tree));
        // Reading the written text must rebuild the tree node for node.
        EXPECT_EQ(dump(Util::jsonStringToTree(text)), dump(*c.tree)) << text;
    }
}

TEST(ToJsonString, EscapesSoTheTextReadsBack)
{
    ptree tree;
    tree.put("url", "https://host/path");
    // The explicit length keeps the embedded zero byte. The literal is split because "\x01b" would
    // read as a single hex escape.
    tree.put("ctl", std::string("a\x01" "b\0c", 5));
    const std::string text = Util::toJsonString(tree);
    EXPECT_EQ(text, "{\"url\":\"https://host/path\",\"ctl\":\"a\\u0001b\\u0000c\"}");
    EXPECT_EQ(dump(Util::jsonStringToTree(text)), dump(tree));
}

TEST(ToJsonString, UnwritableTreesThrow)
{
    // A root holding a value, a node holding both a value and children, and a value with a byte
    // that is not valid UTF-8 each have no JSON form.
    ptree rootValue("value");
    ptree valueAndChildren;
    valueAndChildren.put("a", "1");
    valueAndChildren.get_child("a").put("b", "2");
    ptree notUtf8;
    notUtf8.put("name", "M\xFCller");
    for (const ptree* tree : {&rootValue, &valueAndChildren, &notUtf8})
        expectTarvoError([&] { Util::toJsonString(*tree); }, "toJsonString: Failed to convert");
}
} // namespace tests_Common_test_conversions_json
