// The Wendo settings blob reader: records of u32 key length, u32 value
// length, key and value; plain keys in record order, then element nodes by
// prefix and element number. A record that does not fit ends the walk.

#include "Device/LogCapture.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tests_Wrist_test_wendo_settings {
namespace {

using Bytes = std::vector<uint8_t>;
using Tree = EndDevice::Tree;
using DeviceTest::LogCapture;

// Writes the value least significant byte first, so 0x01020304 becomes 04 03 02 01, the byte order
// the record headers of the blob are read in.
void putU32(Bytes& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

// One record as the test writes it; the optional lengths let a header disagree with the text it
// precedes, which is how the tests make a record run past the end of the blob.
struct Record {
    Record(std::string k, std::string v, std::optional<uint32_t> kl = std::nullopt,
           std::optional<uint32_t> vl = std::nullopt)
        : key(std::move(k)), value(std::move(v)), keyLength(kl), valueLength(vl)
    {
    }
    std::string key;
    std::string value;
    std::optional<uint32_t> keyLength;   // as written, when not the key's size
    std::optional<uint32_t> valueLength; // as written, when not the value's size
};

// Concatenates the records with no padding between them; {"a", "1"} alone gives 01 00 00 00 01 00
// 00 00 'a' '1', ten bytes.
Bytes blob(const std::vector<Record>& records)
{
    Bytes out;
    for (const Record& r : records) {
        // An overriding length changes only the header: the key and value bytes are still written
        // in full below.
        putU32(out, r.keyLength.value_or(uint32_t(r.key.size())));
        putU32(out, r.valueLength.value_or(uint32_t(r.value.size())));
        out.insert(out.end(), r.key.begin(), r.key.end());
        out.insert(out.end(), r.value.begin(), r.value.end());
    }
    return out;
}

// "key=value{children}" of every child, in order.
std::string render(const Tree& tree)
{
    // Children are joined by ";" at each level, and nested levels are wrapped in braces, so the
    // order of the tree shows up directly in the expected strings.
    std::string out;
    for (const auto& child : tree) {
        if (!out.empty())
            out += ";";
        out += child.first;
        // A node whose data is empty gets no "=", so "a{=1}" means a child with an empty name
        // holding 1.
        if (!child.second.data().empty())
            out += "=" + child.second.data();
        if (!child.second.empty())
            out += "{" + render(child.second) + "}";
    }
    return out;
}

// Rendering the parsed tree lets each case compare one string, including child order and repeated
// names.
std::string parse(const Bytes& bytes)
{
    return render(parseWendoSettings(bytes.data(), bytes.size()));
}

TEST(WendoSettings, RecordsToTree)
{
    const std::string nul(1, '\0');
    struct Row {
        const char* name;
        Bytes bytes;
        std::string expected;
    };
    // In the repeated-key row the later "name" replaces Mia with Ana but keeps the position of the
    // first record, after "unit".
    const Row rows[] = {
        {"empty blob", Bytes(), ""},
        {"first key length 0", blob({{"", "x", 0u, std::nullopt}, {"a", "1"}}), ""},
        {"plain keys in record order, a repeated key replaced",
         blob({{"unit.speed", "kmh"}, {"name", "Mia"}, {"unit.depth", "m"}, {"name", "Ana"}}),
         "unit{speed=kmh;depth=m};name=Ana"},
        {"texts end at their first zero byte", blob({{"key" + nul + "junk", "val" + nul + "ue"}}), "key=val"},
        {"a key length 0 later ends the walk", blob({{"a", "1"}, {"", "", 0u, 0u}, {"b", "2"}}), "a=1"},
        {"element 2 before element 10, plain keys first",
         blob({{"sport[10].Name", "ten"}, {"sport[2].Name", "two"}, {"top", "t"}, {"sport[2].Id", "2"}}),
         "top=t;sport{Name=two;Id=2};sport{Name=ten}"},
        {"prefixes in byte order", blob({{"b[0].x", "1"}, {"a[1].x", "2"}, {"B[0].x", "3"}, {"a[0].x", "4"}}),
         "B{x=3};a{x=4};a{x=2};b{x=1}"},
        {"nested prefix path and a number without digits",
         blob({{"zml.Modes[].Id", "0"}, {"zml.Modes[1].Id", "1"}}), "zml{Modes{Id=0};Modes{Id=1}}"},
        {"a rest without a dot gives a node of its own",
         blob({{"list[1]Name", "n"}, {"list[1]Size", "s"}, {"list[1]", "lost"}}), "list=n;list=s"},
        {"an element number beyond 64 bits", blob({{"p[99999999999999999999999].x", "big"}, {"p[5].x", "5"}}),
         "p{x=5};p{x=big}"},
        {"an empty prefix adds under the root", blob({{"[3].x", "1"}}), "{x=1}"},
        {"paths ending in a dot", blob({{"a.", "1"}, {"p[1]x.", "2"}, {".", "3"}}), "a{=1};{=3};p{=2}"},
    };
    // The trace names the failing row, since all rows share one assertion.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse(row.bytes), row.expected);
    }
    // A null pointer with size zero must give an empty tree, not a read.
    EXPECT_TRUE(parseWendoSettings(nullptr, 0).empty());
}

TEST(WendoSettings, ARecordThatDoesNotFitEndsTheWalk)
{
    const Bytes good = blob({{"a", "1"}, {"b", "2"}});
    struct Row {
        const char* name;
        Bytes tail;
    };
    // 0xFFFFFFFF twice and 0x80000000 twice both overflow a 32-bit sum (the second to exactly
    // 2^32, that is 0), so a bounds check that adds the lengths in 32 bits would pass them; five
    // bytes is less than the eight of a header.
    const Row rows[] = {
        {"value runs one byte past the end", blob({{"c", "33", std::nullopt, 3u}})},
        {"key runs past the end", blob({{"c", "3", 40u, std::nullopt}})},
        {"lengths that wrap 32 bits", blob({{"c", "3", 0xFFFFFFFFu, 0xFFFFFFFFu}})},
        {"lengths summing to 2^32", blob({{"c", "3", 0x80000000u, 0x80000000u}})},
        {"half a record header", Bytes{5, 0, 0, 0, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each tail follows the same two good records, so the rendered result must stay "a=1;b=2"
        // whatever the broken record holds.
        Bytes bytes = good;
        bytes.insert(bytes.end(), row.tail.begin(), row.tail.end());
        LogCapture log;
        EXPECT_EQ(parse(bytes), "a=1;b=2");
        EXPECT_TRUE(log.contains("runs past the end of the blob"));
    }
    // A record that ends exactly at the end of the blob is read.
    EXPECT_EQ(parse(blob({{"a", "1"}, {"c", "3"}})), "a=1;c=3");
}

TEST(WendoSettings, ValuesAreNotLoggedAndDeepKeysAreSkipped)
{
    // "k" plus 200 times ".k" is a key of 201 levels, well past the 64 the reader accepts.
    std::string deep = "k";
    for (int i = 0; i < 200; ++i)
        deep += ".k";
    LogCapture log;
    // The skipped deep record must not end the walk: "after" is still read.
    EXPECT_EQ(parse(blob({{"account.token", "s3cr3t-t0ken"}, {deep, "x"}, {"after", "1"}})),
              "account{token=s3cr3t-t0ken};after=1");
    EXPECT_TRUE(log.contains("account.token"));
    // The key of a record may be logged but never its value.
    EXPECT_FALSE(log.contains("s3cr3t-t0ken"));
    EXPECT_TRUE(log.contains("key of more than 64 levels skipped"));
}

} // namespace
} // namespace tests_Wrist_test_wendo_settings
