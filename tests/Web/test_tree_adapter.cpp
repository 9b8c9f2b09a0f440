// Tree conversion: the default node rules, format 2 and the list-of-lists
// converter. Each row gives one rule set, a source tree and the target it
// must give, all as XML text.

#include "AdapterTestSupport.h"

#include "Tarvo/Common/TarvoException.h"

#include <gtest/gtest.h>

namespace tests_Web_test_tree_adapter {
using namespace WebTest;

namespace {

// One conversion case: the node rules, the source tree, the direction, the target XML the
// conversion must leave, and the starting target.
struct Row {
    const char* name;
    const char* rules;  // the node elements of one tree
    const char* source; // data tree as XML
    // Passed straight to convert as its reverse flag. Reverse rows give target-side XML as the
    // source and expect device-side keys in the result.
    bool reverse;
    const char* expected; // target tree as XML, starting from an empty target
    // XML the target holds before the conversion. Rows that set it check that convert updates an
    // existing target in place rather than building a new one.
    const char* before = "";
};

// Wraps the node rules in a tree element named "t" with the given format attribute, converts into
// a target built from row.before, and returns the target as XML text.
std::string convertRow(const Row& row, const char* format)
{
    // The format text is inserted verbatim, so the default-rule tests pass "" and get format="" in
    // the rules.
    TreeAdapter adapter = treeAdapter(std::string("<tree name=\"t\" format=\"") + format + "\">" +
                                      row.rules + "</tree>");
    ptree target = xmlTree(row.before);
    // convert writes into target in place. The tag "u***" shows up as "[u***]" in logged lines,
    // which the log checks below match exactly.
    adapter.convert(target, xmlTree(row.source), row.reverse, "u***");
    return xmlText(target);
}

// Checks every row against its expected XML for one format.
void runRows(const std::vector<Row>& rows, const char* format)
{
    for (const Row& row : rows) {
        // Names the failing row in gtest output. EXPECT_EQ does not stop the loop, so later rows
        // still run.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(convertRow(row, format), row.expected);
    }
}

// Default rules: type coercion, converters, defaults, units and min/max bounds, in both
// directions.
TEST(TreeAdapterDefault, ValueRules)
{
    // "no rounding": uint8 keeps 7.6. "unit forward": 1.5 m becomes 150 cm, and reverse divides
    // back. "reverse clamps first": 2500 is bounded to max 20 before the cm step, giving 0.2.
    // "bool bounds": the complemented value is above max and ends at 9. "string default only"
    // writes nothing here, unlike format 2. "overwrites first" replaces only the first of two
    // existing t elements.
    runRows(
        {
            // 7.6 itself, written with 17 significant digits: not rounded to 8.
            {"no rounding", R"(<node key="k" target="t" type="uint8"/>)", "<k>7.6</k>", false,
             "<t>7.5999999999999996</t>"},
            {"bool", R"(<node key="k" target="t" type="bool"/>)", "<k>2</k>", false, "<t>1</t>"},
            {"invert", R"(<node key="k" target="t" type="bool" converter="invert"/>)", "<k>2</k>", false, "<t>0</t>"},
            {"complement", R"(<node key="k" target="t" type="bool" converter="complement"/>)", "<k>2</k>", false,
             "<t>255</t>"},
            {"numeric complement", R"(<node key="k" target="t" type="double" converter="complement"/>)", "<k>2.5</k>",
             false, "<t>-2.5</t>"},
            {"unreadable with default", R"(<node key="k" target="t" type="bool" default="1"/>)", "<k>yes</k>", false,
             "<t>1</t>"},
            {"unreadable without default", R"(<node key="k" target="t" type="bool"/>)", "<k>yes</k>", false, ""},
            {"default only", R"(<node target="t" type="double" default="5"/>)", "<x>1</x>", false, "<t>5</t>"},
            {"string default only", R"(<node target="t" type="string" default="abc"/>)", "<x>1</x>", false, ""},
            {"forward string absent", R"(<node key="k" target="t" type="string"/><node key="x" target="y" type="string"/>)",
             "<x>v</x>", false, "<y>v</y>"},
            {"reverse string", R"(<node key="d.k" target="w.t" type="string"/>)", "<w><t>text</t></w>", true,
             "<d><k>text</k></d>"},
            {"reverse absent with default", R"(<node key="k" target="t" type="double" default="4"/>)", "<x/>", true, ""},
            {"reverse word true with default", R"(<node key="k" target="t" type="bool" default="0"/>)", "<t>true</t>",
             true, "<k>0</k>"},
            {"reverse word true without default", R"(<node key="k" target="t" type="bool"/>)", "<t>true</t>", true, ""},
            {"reverse without key", R"(<node target="t" type="double" default="4"/>)", "<t>1</t>", true, ""},
            {"unknown unit", R"(<node key="k" target="t" type="double" unit="parsecs"/>)", "<k>3</k>", false, "<t>3</t>"},
            {"unit forward", R"(<node key="k" target="t" type="double" unit="cm"/>)", "<k>1.5</k>", false, "<t>150</t>"},
            {"unit reverse", R"(<node key="k" target="t" type="double" unit="cm"/>)", "<t>150</t>", true, "<k>1.5</k>"},
            {"max", R"(<node key="k" target="t" type="double" min="10" max="20"/>)", "<k>25</k>", false, "<t>20</t>"},
            {"min", R"(<node key="k" target="t" type="double" min="10" max="20"/>)", "<k>3</k>", false, "<t>10</t>"},
            {"reverse clamps first", R"(<node key="k" target="t" type="double" max="20" unit="cm"/>)", "<t>2500</t>",
             true, "<k>0.20000000000000001</k>"},
            {"bool bounds", R"(<node key="k" target="t" type="bool" converter="complement" max="9"/>)", "<k>1</k>",
             false, "<t>9</t>"},
            {"tenth", R"(<node key="k" target="t" type="double"/>)", "<k>0.1</k>", false, "<t>0.10000000000000001</t>"},
            {"blanks around a number", R"(<node key="k" target="t" type="double"/>)", "<k> 12 </k>", false, "<t>12</t>"},
            // The default stands in for the value: converted once, like a
            // value read from the source.
            {"default converted once", R"(<node target="t" type="double" default="3" converter="complement"/>)", "<x/>",
             false, "<t>-3</t>"},
            {"default unit once", R"(<node key="k" target="t" type="double" default="1" unit="cm"/>)", "<x/>", false,
             "<t>100</t>"},
            {"overwrites first", R"(<node key="k" target="t" type="string"/>)", "<k>new</k>", false,
             "<t>new</t><t>second</t>", "<t>old</t><t>second</t>"},
        },
        "");
}

// Some rule faults only log an error and skip that node. Others throw and end the whole
// conversion.
TEST(TreeAdapterDefault, BrokenRulesAndTypes)
{
    // Collects log lines during the test so count can check how often an exact message appeared.
    LogLines log;
    Row unknown{"unknown type", R"(<node key="k" target="t" type="text"/><node key="k" target="u" type="string"/>)",
                "<k>v</k>", false, "<u>v</u>"};
    // The node with the unknown type is skipped, and the following node still writes u.
    EXPECT_EQ(convertRow(unknown, ""), unknown.expected);
    EXPECT_EQ(log.count("[ERROR] [u***] convertNode: Unknown type text for node k"), 1u);

    Row missingType{"missing type", R"(<node key="k" target="t"/><node key="k" target="u" type="string"/>)",
                    "<k>v</k>", false, "<u>v</u>"};
    EXPECT_EQ(convertRow(missingType, ""), missingType.expected);
    // This message names the node's target, t, not its source key.
    EXPECT_EQ(log.count("[ERROR] [u***] convertNode: Type missing for target key t"), 1u);

    // A node without target raises after the earlier nodes were written.
    TreeAdapter adapter = treeAdapter(R"(<tree name="t"><node key="a" target="x" type="string"/>)"
                                      R"(<node key="b" type="string"/><node key="c" target="z" type="string"/></tree>)");
    ptree target;
    // The node without a target throws ptree_bad_path, so node c is never reached.
    EXPECT_THROW(adapter.convert(target, xmlTree("<a>1</a><b>2</b><c>3</c>"), false, "tag"),
                 boost::property_tree::ptree_bad_path);
    // x from the first node stays in the target. Under the default rules, nodes written before a
    // throw are not undone.
    EXPECT_EQ(xmlText(target), "<x>1</x>");

    // A unit pair without conversion ends the conversion with its error.
    TreeAdapter units = treeAdapter(R"(<tree name="t"><node key="a" target="x" type="double" unit="cm/s"/></tree>)");
    ptree unitTarget;
    // The unit pair cm/s has no conversion. It throws before anything is written, so the target
    // stays empty.
    EXPECT_THROW(units.convert(unitTarget, xmlTree("<a>1</a>"), false, "tag"), Tarvo::TarvoException);
    EXPECT_TRUE(unitTarget.empty());

    // A default that is no number is a broken rule.
    TreeAdapter badDefault = treeAdapter(R"(<tree name="t"><node target="x" type="double" default="many"/></tree>)");
    ptree defaultTarget;
    // The default-only node reads its default even from an empty source. "many" is no number, so
    // ptree_bad_data is raised.
    EXPECT_THROW(badDefault.convert(defaultTarget, ptree(), false, "tag"), boost::property_tree::ptree_bad_data);
}

// Format 2 list steps, written "Lap[]", select one child of the list path by position (index), by
// a field value (ref), or by both.
TEST(TreeAdapterFormat2, ListSteps)
{
    const char* byIndex = R"(<node key="Laps.Lap[].Duration" target="d" type="double" index="1"/>)";
    const char* byRef = R"(<node key="Laps.Lap[].Duration" target="d" type="double"><ref field="Type" value="Manual"/></node>)";
    const char* byBoth = R"(<node key="Laps.Lap[].Duration" target="d" type="double" index="0"><ref field="Type" value="Manual"/></node>)";
    const char* neither = R"(<node key="Laps.Lap[].Duration" target="d" type="double"/>)";
    // The Manual entry at position 1 is named Other rather than Lap. So both index 1 and the ref
    // on Type select it (20), which shows that neither choice looks at the child's name.
    const char* laps = "<Laps><Lap><Type>Auto</Type><Duration>10</Duration></Lap>"
                       "<Other><Type>Manual</Type><Duration>20</Duration></Other>"
                       "<Lap><Type>Manual</Type><Duration>30</Duration></Lap></Laps>";
    // "neither" selects nothing. Reverse with no list builds Laps.Lap and writes the ref field
    // beside the value. "reverse adds without a match" appends a new Lap. "reverse index does not
    // match" leaves the target unchanged, because position 0 holds Auto, not Manual. "reverse
    // replaces the whole child" replaces Location as a whole: Longitude is lost while Name stays.
    runRows(
        {
            {"index, any name", byIndex, laps, false, "<d>20</d>"},
            {"index beyond the list", byIndex, "<Laps><Lap><Duration>10</Duration></Lap></Laps>", false, ""},
            {"ref", byRef, laps, false, "<d>20</d>"},
            {"neither", neither, laps, false, ""},
            {"reverse, no list", byRef, "<d>5</d>", true, "<Laps><Lap><Type>Manual</Type><Duration>5</Duration></Lap></Laps>"},
            {"reverse, no list, no ref", neither, "<d>5</d>", true, "<Laps><Lap><Duration>5</Duration></Lap></Laps>"},
            {"reverse replaces in the match", byRef, "<d>5</d>", true,
             "<Laps><Lap><Type>Auto</Type><Duration>10</Duration></Lap><Lap><Type>Manual</Type><Duration>5</Duration></Lap></Laps>",
             "<Laps><Lap><Type>Auto</Type><Duration>10</Duration></Lap><Lap><Type>Manual</Type><Duration>30</Duration></Lap></Laps>"},
            {"reverse adds without a match", byRef, "<d>5</d>", true,
             "<Laps><Lap><Type>Auto</Type></Lap><Lap><Type>Manual</Type><Duration>5</Duration></Lap></Laps>",
             "<Laps><Lap><Type>Auto</Type></Lap></Laps>"},
            {"reverse index does not match", byBoth, "<d>5</d>", true, "<Laps><Lap><Type>Auto</Type></Lap></Laps>",
             "<Laps><Lap><Type>Auto</Type></Lap></Laps>"},
            {"reverse replaces the whole child",
             R"(<node key="Points.Point[].Location.Latitude" target="lat" type="double" index="0"/>)", "<lat>1.5</lat>",
             true, "<Points><Point><Location><Latitude>1.5</Latitude></Location><Name>a</Name></Point></Points>",
             "<Points><Point><Location><Latitude>9</Latitude><Longitude>8</Longitude></Location><Name>a</Name></Point></Points>"},
        },
        "2");
}

// A list step needs a path before it. Without one the node is skipped and an error is logged, in
// either direction.
TEST(TreeAdapterFormat2, ListStepsWithoutAListPathAreSkipped)
{
    LogLines log;
    runRows(
        {
            {"top-level list", R"(<node key="Lap[].Duration" target="d" type="double" index="0"/>)",
             "<Lap><Duration>1</Duration></Lap>", false, ""},
            {"top-level list reverse", R"(<node key="Lap[].Duration" target="d" type="double" index="0"/>)", "<d>1</d>",
             true, ""},
            {"list in target", R"(<node key="k" target="Items.Item[].v" type="double"/>)", "<k>1</k>", false, ""},
        },
        "2");
    // Count is 2 because the forward and reverse rows share the key Lap[].Duration.
    EXPECT_EQ(log.count("[ERROR] [u***] convertNode2: list step in Lap[].Duration has no list path"), 2u);
    EXPECT_EQ(log.count("[ERROR] [u***] convertNode2: list step in target Items.Item[].v of node k"), 1u);
}

// Format 2 converters, value maps, rounding, decimals and arrays.
TEST(TreeAdapterFormat2, ConvertersAndValues)
{
    // Maps source 0 and 1 to Off and On. Reverse maps back, and unmatched values pass through
    // unchanged.
    const char* valueMap = R"(<node key="k" target="t" type="string"><value source="0" target="Off"/><value source="1" target="On"/></node>)";
    // dateYear takes a date without a time and fails on an impossible day. The month-name date
    // reads as 1980 and is raised to min 1990. Reverse writes 1 January of the year, uses 1900 for
    // -5, and uses the default for text that is no number. Integer types round half away from
    // zero: 7.5 to 8, -2.5 to -3. decimals="1" turns 7.25 into 7.3. Reverse does not round. The
    // array row keeps only Zone children, and 2.004 m becomes 200 cm after rounding.
    runRows(
        {
            {"year", R"(<node key="k" target="t" type="uint16" converter="dateYear"/>)", "<k>1980-05-12</k>", false, "<t>1980</t>"},
            {"year with time", R"(<node key="k" target="t" type="uint16" converter="dateYear"/>)", "<k>1980-05-12T00:00:00</k>",
             false, ""},
            {"year, month name", R"(<node key="k" target="t" type="uint16" converter="dateYear" min="1990"/>)",
             "<k>1980/May/12</k>", false, "<t>1990</t>"},
            {"no such day", R"(<node key="k" target="t" type="uint16" converter="dateYear"/>)", "<k>1981-02-29</k>", false, ""},
            {"year reverse", R"(<node key="k" target="t" type="uint16" converter="dateYear"/>)", "<t>1980</t>", true,
             "<k>1980-01-01</k>"},
            {"year reverse out of range", R"(<node key="k" target="t" type="uint16" converter="dateYear"/>)", "<t>-5</t>", true,
             "<k>1900-01-01</k>"},
            {"year reverse default", R"(<node key="k" target="t" type="uint16" converter="dateYear" default="2001"/>)",
             "<t>soon</t>", true, "<k>2001-01-01</k>"},
            {"date only", R"(<node key="k" target="t" type="string" converter="dateOnly"/>)", "<k>2015-03-04T10:20:30</k>", false,
             "<t>2015-03-04</t>"},
            {"date only, no T", R"(<node key="k" target="t" type="string" converter="dateOnly"/>)", "<k>2015-03-04</k>", false,
             "<t>2015-03-04</t>"},
            {"activity", R"(<node key="k" target="t" type="uint16" converter="activityMap"/>)", "<k>Cycling</k>", false, "<t>4</t>"},
            {"unknown activity", R"(<node key="k" target="t" type="uint16" converter="activityMap"/>)", "<k>Juggling</k>", false,
             "<t>1</t>"},
            {"activity reverse", R"(<node key="k" target="t" type="uint16" converter="activityMap"/>)", "<t>3</t>", true,
             "<k>Run</k>"},
            {"map", valueMap, "<k>1</k>", false, "<t>On</t>"},
            {"map reverse", valueMap, "<t>Off</t>", true, "<k>0</k>"},
            {"map falls back", valueMap, "<k>2</k>", false, "<t>2</t>"},
            {"numeric map", R"(<node key="k" target="t" type="double" unit="cm"><value type="string" source="far" target="2"/></node>)",
             "<k>far</k>", false, "<t>200</t>"},
            {"rounding", R"(<node key="k" target="t" type="uint8"/>)", "<k>7.5</k>", false, "<t>8</t>"},
            {"rounding negative", R"(<node key="k" target="t" type="uint8"/>)", "<k>-2.5</k>", false, "<t>-3</t>"},
            {"decimals", R"(<node key="k" target="t" type="double" decimals="1"/>)", "<k>7.25</k>", false,
             "<t>7.2999999999999998</t>"},
            {"large uint32", R"(<node key="k" target="t" type="uint32"/>)", "<k>5000000000.4</k>", false, "<t>5000000000</t>"},
            {"no rounding reverse", R"(<node key="k" target="t" type="uint8"/>)", "<t>7.5</t>", true, "<k>7.5</k>"},
            {"array", R"(<node key="z" target="w" type="array"><listItem key="Zone" target="" type="uint8" unit="cm"/></node>)",
             "<z><Zone>1</Zone><Other>5</Other><Zone>2.004</Zone></z>", false, "<w><>100</><>200</></w>"},
            {"array reverse", R"(<node key="z" target="w" type="array"><listItem key="Zone" target="w" type="string"/></node>)",
             "<w><w>a</w><w>b</w></w>", true, "<z><Zone>a</Zone><Zone>b</Zone></z>"},
            {"string default", R"(<node target="t" type="string" default="abc"/>)", "<x/>", false, "<t>abc</t>"},
            {"default converted once", R"(<node key="k" target="t" type="double" default="3" converter="complement"/>)",
             "<x/>", false, "<t>-3</t>"},
        },
        "2");
}

// In format 2 a failing node throws, and the target keeps exactly what it held before.
TEST(TreeAdapterFormat2, BrokenRulesFailTheirConversion)
{
    LogLines log;
    Row unmatched{"map fallback line", R"(<node key="k" target="t" type="string"><value source="0" target="Off"/></node>)",
                  "<k>2</k>", false, "<t>2</t>"};
    EXPECT_EQ(convertRow(unmatched, "2"), unmatched.expected);
    // An unmatched map value is logged at INFO level, not ERROR, and the source value is written
    // as is.
    EXPECT_EQ(log.count("[INFO] [u***] convertMappedValue: No matching map value in node k"), 1u);

    // Each rule is paired by position with a source in sources.
    const char* broken[] = {
        R"(<node key="k" target="t" type="string" converter="dateOnly"/>)",
        R"(<node key="k" target="t" type="string"><value/></node>)",
        R"(<node key="k" target="t" type="array"/>)",
        R"(<node key="k" target="t" type="uint16" converter="activityMap"/>)",
        R"(<node key="k" target="t" type="double" unit="cm/s"/>)",
    };
    const char* sources[] = {"<x/>", "<k>1</k>", "<k><k>1</k></k>", "<t>x</t>", "<k>1</k>"};
    for (std::size_t i = 0; i < sizeof broken / sizeof broken[0]; ++i) {
        SCOPED_TRACE(broken[i]);
        TreeAdapter adapter = treeAdapter(std::string("<tree name=\"t\" format=\"2\">") + broken[i] + "</tree>");
        ptree target = xmlTree("<kept>1</kept>");
        // Only the activityMap rule, at position 3, runs in reverse, with "x" as its target-side
        // value.
        const bool reverse = i == 3;
        EXPECT_ANY_THROW(adapter.convert(target, xmlTree(sources[i]), reverse, "tag"));
        // Checks that the kept element is still the target's only content after the throw.
        EXPECT_EQ(xmlText(target), "<kept>1</kept>");
    }
}

// The listOfLists converter maps repeated device elements to rows of rows under the target key.
TEST(TreeAdapterListOfLists, Tables)
{
    const char* zones = R"(<node key="Settings.Zones.Zone" target="HrZones" type="array" converter="listOfLists"><keyList item="Limits.Limit" type="uint16"/></node>)";
    const char* matched = R"(<node key="Settings.Zones.Zone" target="HrZones" type="array" converter="listOfLists"><keyList item="Limits.Limit" type="uint16"/><fieldMatch name="Id"><field index="0" value="3"/><field index="1" value="1"/></fieldMatch></node>)";
    // Zone 2 has no Limits, and Zone 3 has a limit of 140.4 that uint16 must round.
    const char* device = "<Settings><Zones>"
                         "<Zone><Id>1</Id><Limits><Limit>100</Limit><Limit>120</Limit></Limits></Zone>"
                         "<Zone><Id>2</Id></Zone>"
                         "<Zone><Id>3</Id><Limits><Limit>121</Limit><Limit>140.4</Limit></Limits></Zone>"
                         "</Zones></Settings>";
    // "forward" replaces the old HrZones (Old is gone), skips Zone 2 and rounds 140.4 to 140. With
    // fieldMatch, row 0 takes the Zone whose Id is 3 and row 1 the one whose Id is 1. In reverse,
    // the existing Zone keeps Id 7 while its Limits are replaced, and surplus rows are appended. A
    // row whose Id has no Zone gets a new Zone with Id written after Limits. Reverse keeps 130.5
    // unrounded.
    runRows(
        {
            {"forward", zones, device, false,
             "<HrZones><HrZones><HrZones>100</HrZones><HrZones>120</HrZones></HrZones>"
             "<HrZones><HrZones>121</HrZones><HrZones>140</HrZones></HrZones></HrZones>",
             "<HrZones><Old>1</Old></HrZones>"},
            {"field match", matched, device, false,
             "<HrZones><HrZones><HrZones>121</HrZones><HrZones>140</HrZones></HrZones>"
             "<HrZones><HrZones>100</HrZones><HrZones>120</HrZones></HrZones></HrZones>"},
            {"reverse", zones,
             "<HrZones><HrZones><HrZones>110</HrZones><HrZones>120</HrZones></HrZones>"
             "<HrZones><HrZones>130.5</HrZones></HrZones></HrZones>",
             true,
             "<Settings><Zones><Zone><Id>7</Id><Limits><Limit>110</Limit><Limit>120</Limit></Limits></Zone>"
             "<Zone><Limits><Limit>130.5</Limit></Limits></Zone></Zones></Settings>",
             "<Settings><Zones><Zone><Id>7</Id><Limits><Limit>1</Limit></Limits></Zone></Zones></Settings>"},
            {"reverse field match", matched, "<HrZones><HrZones><HrZones>5</HrZones></HrZones><HrZones><HrZones>6</HrZones></HrZones></HrZones>",
             true,
             "<Settings><Zones><Zone><Id>1</Id><Limits><Limit>6</Limit></Limits></Zone>"
             "<Zone><Limits><Limit>5</Limit></Limits><Id>3</Id></Zone></Zones></Settings>",
             "<Settings><Zones><Zone><Id>1</Id></Zone></Zones></Settings>"},
            // A write path without "." names rows under the target's root.
            {"reverse at the root", R"(<node key="Zone" target="HrZones" type="array" converter="listOfLists"><keyList item="Limit" type="string"/></node>)",
             "<HrZones><HrZones><HrZones>a</HrZones></HrZones></HrZones>", true, "<Zone><Limit>a</Limit></Zone>"},
        },
        "2");
}

// A table failure is logged and ends that table without throwing, so convertRow still returns the
// partial target.
TEST(TreeAdapterListOfLists, AnItemThatIsNoNumberEndsTheTable)
{
    LogLines log;
    const char* zones = R"(<node key="Settings.Zones.Zone" target="HrZones" type="array" converter="listOfLists"><keyList item="Limits.Limit" type="uint16"/></node>)";
    Row row{"not a number", zones,
            "<HrZones><HrZones><HrZones>1</HrZones></HrZones><HrZones><HrZones>x</HrZones></HrZones></HrZones>", true,
            "<Settings><Zones><Zone><Limits><Limit>1</Limit></Limits></Zone><Zone><Limits/></Zone></Zones></Settings>"};
    // Row 0 is written. Row 1 stops at "x", leaving an empty Limits in the second Zone.
    EXPECT_EQ(convertRow(row, "2"), row.expected);
    // "<-" marks the reverse direction, and the device key comes first either way.
    EXPECT_EQ(log.count("[ERROR] [u***] TreeAdapter: listOfLists conversion (Settings.Zones.Zone <- HrZones) failed"),
              1u);

    // No keyList: the forward line names the device side first as well.
    Row noKeyList{"no keyList", R"(<node key="Z.Zone" target="T" type="array" converter="listOfLists"/>)",
                  "<Z><Zone>1</Zone></Z>", false, ""};
    // Without keyList nothing is written, and the forward message uses "->".
    EXPECT_EQ(convertRow(noKeyList, "2"), noKeyList.expected);
    EXPECT_EQ(log.count("[ERROR] [u***] TreeAdapter: listOfLists conversion (Z.Zone -> T) failed"), 1u);
}

} // namespace
} // namespace tests_Web_test_tree_adapter
