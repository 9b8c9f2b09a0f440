/*
 * Checks the matcher's tree comparison and the types built on it. Patterns are parsed from XML
 * fragments written as in the mapping document, and subjects are built with ptree::put. matchTrees
 * then decides whether every condition of the pattern holds in the subject. One parameterised
 * table covers the operators: version keys compare as numbers and all other keys as text. Further
 * tests cover path keys, the side that honours "Any", unknown operators, version parsing, pattern
 * validation, MatchPort's type-then-tree test, and MatchDevice asking a device for its tree.
 */
#include "Tarvo/Device/Matcher/MatchDevice.h"
#include "Tarvo/Device/Matcher/MatchPort.h"
#include "Tarvo/Device/Matcher/MatchTree.h"
#include "Tarvo/Device/DizVersion.h"
#include "Tarvo/Vuduzudad/Port/PortInfo.h"

#include "LogCapture.h"

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tests_Device_test_matcher_trees {
using boost::property_tree::ptree;
using Vuduzudad::matchTrees;
using Vuduzudad::WildcardSide;

namespace {

// A match element written as in the mapping document.
ptree pattern(const std::string& xml)
{
    // Wrapping the fragment in one match element lets several sibling conditions parse under a
    // single root. read_xml stores an op attribute under the element's <xmlattr> child, which is
    // how the operators reach matchTrees.
    std::istringstream in("<match>" + xml + "</match>");
    ptree tree;
    boost::property_tree::read_xml(in, tree);
    // Returning the match child makes the conditions the top-level children of the pattern.
    return tree.get_child("match");
}

// put splits keys at dots, so {"info.device", "Wistel"} becomes an info node with a device child;
// the path-key test relies on this.
ptree subject(const std::vector<std::pair<std::string, std::string>>& values)
{
    ptree tree;
    for (const auto& value : values)
        tree.put(value.first, value.second);
    return tree;
}

// One table row: a pattern fragment, the single key and value of the subject, and the expected
// outcome.
struct TreeCase {
    const char* pattern;
    const char* key;
    const char* value;
    bool matches;
};

// Gives gtest a readable parameter in failure output; the pattern itself is printed by the
// assertion message instead.
void PrintTo(const TreeCase& c, std::ostream* out)
{
    *out << c.key << "=" << c.value;
}

class MatchTreesTable : public ::testing::TestWithParam<TreeCase> {};

TEST_P(MatchTreesTable, FollowsTheOperators)
{
    const TreeCase& c = GetParam();
    EXPECT_EQ(matchTrees(pattern(c.pattern), subject({{c.key, c.value}})), c.matches)
        << c.pattern << " against " << c.key << "=" << c.value;
}

// Worked example for the version rows: 1.6.10 packs to 0x0106000a and 1.10.0 to 0x010a0000, so gte
// holds. As text, "1.10.0" sorts before "1.9.0" because '1' < '9' at the third character, which is
// what the bslVersion rows show.
INSTANTIATE_TEST_SUITE_P(
    Operators, MatchTreesTable,
    ::testing::Values(
        // Versions compare by major << 24 | minor << 16 | build.
        TreeCase{"<swVersion op=\"gte\">1.6.10</swVersion>", "swVersion", "1.6.10", true},
        TreeCase{"<swVersion op=\"gte\">1.6.10</swVersion>", "swVersion", "1.10.0", true},
        TreeCase{"<swVersion op=\"gte\">1.6.10</swVersion>", "swVersion", "1.6.9", false},
        TreeCase{"<swVersion op=\"lt\">1.6.10</swVersion><swVersion op=\"gte\">1.6.8</swVersion>",
                 "swVersion", "1.6.8", true},
        TreeCase{"<swVersion op=\"lt\">1.6.10</swVersion><swVersion op=\"gte\">1.6.8</swVersion>",
                 "swVersion", "1.6.9", true},
        TreeCase{"<swVersion op=\"lt\">1.6.10</swVersion><swVersion op=\"gte\">1.6.8</swVersion>",
                 "swVersion", "1.6.10", false},
        TreeCase{"<swVersion op=\"lt\">1.6.10</swVersion><swVersion op=\"gte\">1.6.8</swVersion>",
                 "swVersion", "1.6.7", false},
        TreeCase{"<swVersion op=\"lte\">0.2.2</swVersion>", "swVersion", "0.2.2", true},
        TreeCase{"<swVersion op=\"lte\">0.2.2</swVersion>", "swVersion", "0.2.3", false},
        TreeCase{"<swVersion>1.6.7</swVersion>", "swVersion", "1.6.7", true},
        TreeCase{"<swVersion>1.6.7</swVersion>", "swVersion", "1.6.07", true},
        TreeCase{"<hwVersion op=\"gt\">1.9.0</hwVersion>", "hwVersion", "1.10.0", true},
        TreeCase{"<swVersion op=\"ne\">1.9.0</swVersion>", "swVersion", "1.9.0", false},
        // Every other key, bslVersion included, compares as text: "1.10.0"
        // sorts before "1.9.0".
        TreeCase{"<bslVersion op=\"gt\">1.9.0</bslVersion>", "bslVersion", "1.10.0", false},
        TreeCase{"<bslVersion op=\"lt\">1.9.0</bslVersion>", "bslVersion", "1.10.0", true},
        // Exact, case-sensitive, untrimmed text.
        TreeCase{"<pid>0x001D</pid>", "pid", "0x001d", false},
        TreeCase{"<pid>0x001d</pid>", "pid", "0x001d", true},
        TreeCase{"<device>BSL</device>", "device", "BSL ", false},
        TreeCase{"<device op=\"ne\">BSL</device>", "device", "Wistel", true},
        TreeCase{"<device op=\"ne\">BSL</device>", "device", "BSL", false},
        // A prefix sorts before every longer text that begins with it.
        TreeCase{"<device op=\"lt\">abcd</device>", "device", "abc", true},
        TreeCase{"<device op=\"gte\">abcd</device>", "device", "abc", false},
        TreeCase{"<device op=\"gt\">ab</device>", "device", "b", true},
        // A key the subject lacks fails, even with "ne".
        TreeCase{"<serial op=\"ne\">123</serial>", "device", "Wistel", false},
        // The document's "Any" accepts every value.
        TreeCase{"<description>Any</description>", "description", "Whatever cable", true},
        // ... but a device that reports "Any" widens nothing.
        TreeCase{"<device>Wistel</device>", "device", "Any", false},
        // A pattern without children matches everything.
        TreeCase{"", "device", "Wistel", true}));

TEST(MatchTrees, KeysArePathsAndConditionsAreAllHeld)
{
    // The pattern keeps "info.device" as one element name, and matching reads that name as a path
    // into this nested subject.
    ptree nested = subject({{"info.device", "Wistel"}, {"info.serial", "42"}});
    EXPECT_TRUE(matchTrees(pattern("<info.device>Wistel</info.device>"), nested));
    // Fails on the serial alone (43 against 42): every child of the pattern must hold.
    EXPECT_FALSE(matchTrees(pattern("<info.device>Wistel</info.device><info.serial>43</info.serial>"), nested));
}

TEST(MatchTrees, WildcardOnlyOnTheDocumentSide)
{
    // Candidate selection tests a port's own tree (pattern) against an
    // entry's port match (subject, from the document): there the subject's
    // "Any" is the wildcard and the pattern's is plain text.
    ptree portTree = subject({{"type", "serial"}, {"description", "Some cable"}});
    ptree entryAny = subject({{"type", "serial"}, {"description", "Any"}});
    ptree entryOther = subject({{"type", "serial"}, {"description", "Vaskel USB Serial Port"}});
    // With the subject side chosen, the entry's "Any" accepts the port's "Some cable".
    EXPECT_TRUE(matchTrees(portTree, entryAny, WildcardSide::Subject));
    EXPECT_FALSE(matchTrees(portTree, entryOther, WildcardSide::Subject));

    ptree reportsAny = subject({{"type", "serial"}, {"description", "Any"}});
    // Here "Any" sits in the pattern, where it is plain text and does not equal the entry's
    // description.
    EXPECT_FALSE(matchTrees(reportsAny, entryOther, WildcardSide::Subject));
}

TEST(MatchTrees, UnknownOperatorFailsAndIsLogged)
{
    DeviceTest::LogCapture log;
    // "ge" is refused by the operator check. In a pattern it makes the whole match fail, with a
    // log line naming the operand.
    EXPECT_FALSE(Vuduzudad::isKnownMatchOperator("ge"));
    EXPECT_FALSE(matchTrees(pattern("<device op=\"ge\">A</device>"), subject({{"device", "B"}})));
    EXPECT_TRUE(log.contains("MatchPort::doesntMatch: unknown operand 'ge'"));
    for (const char* op : {"eq", "ne", "lt", "lte", "gt", "gte"})
        EXPECT_TRUE(Vuduzudad::isKnownMatchOperator(op)) << op;
}

TEST(MatchTrees, ReportedVersionThatIsNoVersionThrows)
{
    // A subject value that is not a version propagates bad_lexical_cast out of matchTrees instead
    // of counting as a mismatch, so callers have to catch it.
    EXPECT_THROW(matchTrees(pattern("<swVersion op=\"gte\">1.0.0</swVersion>"), subject({{"swVersion", "1.x.0"}})),
                 boost::bad_lexical_cast);
}

struct VersionCase {
    const char* text;
    bool valid;
    uint32_t packed;
};

TEST(MatchVersion, ReadsLikeTheDeviceVersion)
{
    // The rows read as: three dot-separated fields, with major and minor up to 255 and build up to
    // 65535. An empty field is skipped ("1..2.3" reads as 1.2.3) and fields after the third are
    // ignored. Fewer than three fields, a sign, a leading space or a non-digit fail.
    const VersionCase cases[] = {
        {"1.6.10", true, 0x0106000a},  {"1..2.3", true, 0x01020003},   {"1.2.3.4", true, 0x01020003},
        {"256.1.1", false, 0}, {"0.0.65535", true, 0x0000ffff}, {"1.2", false, 0},
        {"1.x.3", false, 0},           {"70000.0.0", false, 0},         {"", false, 0},
        {"-1.0.0", false, 0},          {" 1.0.0", false, 0},
        {"1.256.0", false, 0},         {"255.255.65535", true, 0xffffffff},
    };
    for (const auto& c : cases) {
        if (c.valid) {
            EXPECT_EQ(Vuduzudad::parseMatchVersion(c.text), c.packed) << c.text;
            // The matcher sits below the device classes, so it reads versions
            // itself; it must read them exactly as the device version does.
            EXPECT_EQ(DizVersion::parse(c.text).packed(), c.packed) << c.text;
        } else {
            EXPECT_THROW(Vuduzudad::parseMatchVersion(c.text), boost::bad_lexical_cast) << c.text;
            // boost::bad_lexical_cast derives from std::bad_cast, so this check would also accept
            // the matcher's exception type; both parsers must reject the same texts.
            EXPECT_THROW(DizVersion::parse(c.text), std::bad_cast) << c.text;
        }
    }
}

TEST(MatchPattern, ValidationRefusesWhatCannotWork)
{
    // An empty string means the pattern is accepted; any other return is the reason for refusing
    // it.
    EXPECT_EQ(Vuduzudad::validateMatchPattern(pattern("<pid>0x001d</pid><swVersion op=\"lt\">1.0.0</swVersion>")), "");
    EXPECT_NE(Vuduzudad::validateMatchPattern(pattern("<device op=\"ge\">A</device>")), "");
    // "1.0" has only two fields, so a version key holding it could never be compared.
    EXPECT_NE(Vuduzudad::validateMatchPattern(pattern("<swVersion>1.0</swVersion>")), "");
    // The attribute name must be exactly op.
    EXPECT_NE(Vuduzudad::validateMatchPattern(pattern("<device opp=\"eq\">A</device>")), "");
    // A condition with children of its own is refused.
    EXPECT_NE(Vuduzudad::validateMatchPattern(pattern("<device><name>A</name></device>")), "");
}

TEST(MatchPort, TestsTypeThenTree)
{
    Vuduzudad::MatchPort hid("CorvaneDriver", Vuduzudad::PORT_TYPE_USB_HID,
                             pattern("<vid>0xfe7a</vid><pid>0x001a</pid>"));
    EXPECT_TRUE(hid.match(Vuduzudad::UsbPortInfo(Vuduzudad::PORT_TYPE_USB_HID, 0xfe7a, 0x001a)));
    // Same vid but another pid: the type test passes and the tree test fails.
    EXPECT_FALSE(hid.match(Vuduzudad::UsbPortInfo(Vuduzudad::PORT_TYPE_USB_HID, 0xfe7a, 0x001b)));
    // Same ids on another port type: not this entry's port.
    EXPECT_FALSE(hid.match(Vuduzudad::UsbPortInfo(Vuduzudad::PORT_TYPE_USB_CDC, 0xfe7a, 0x001a)));

    // A port proxied by the programming adapter is tested whatever the
    // entry's port type.
    Vuduzudad::MatchPort serial("SerialDriver", Vuduzudad::PORT_TYPE_SERIAL,
                                pattern("<vid>0xfe7a</vid><pid>0x0021</pid>"));
    // A proxy port skips the type test, so the SERIAL entry is tried against it and matches by ids
    // alone.
    EXPECT_TRUE(serial.match(Vuduzudad::UsbPortInfo(Vuduzudad::PORT_TYPE_PROXY, 0xfe7a, 0x0021)));

    Vuduzudad::MatchPort upper("CorvaneDriver", Vuduzudad::PORT_TYPE_USB_HID, pattern("<pid>0x001D</pid>"));
    // Fails because comparison is case-sensitive and the port's tree does not hold the uppercase
    // "0x001D".
    EXPECT_FALSE(upper.match(Vuduzudad::UsbPortInfo(Vuduzudad::PORT_TYPE_USB_HID, 0xfe7a, 0x001d)));

    Vuduzudad::MatchPort network("", Vuduzudad::PORT_TYPE_NETWORK, pattern("<type>network</type>"));
    EXPECT_TRUE(network.match(Vuduzudad::NetworkPortInfo(false, "127.0.0.1", 7074)));
    EXPECT_FALSE(network.match(Vuduzudad::NetworkPortInfo(true, "127.0.0.1", 7074)));
}

// MatchDevice::match calls only createMatchTree on its argument. Setting answers to false models a
// device that gives no tree, leaving out untouched.
struct FakeDevice {
    bool answers = true;
    ptree tree;
    bool createMatchTree(ptree& out)
    {
        if (answers)
            out = tree;
        return answers;
    }
};

TEST(MatchDevice, AsksTheDeviceForItsTree)
{
    // The third argument is the device pattern and the fourth an empty tree.
    Vuduzudad::MatchDevice bsl("Wistel", "Corvane", pattern("<device>BSL</device>"), ptree());
    FakeDevice device;
    device.tree = subject({{"device", "BSL"}, {"swVersion", "1.0.0"}});
    EXPECT_TRUE(bsl.match(device));
    device.tree.put("device", "Wistel");
    EXPECT_FALSE(bsl.match(device));
    device.tree.put("device", "BSL");
    device.answers = false;
    // The stored tree would match, yet match fails because the device reported no tree.
    EXPECT_FALSE(bsl.match(device));
}

} // namespace
} // namespace tests_Device_test_matcher_trees
