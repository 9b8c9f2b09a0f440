// The dive plans of the CSP dive models on the dive simulator's records:
// record bytes to plan text and back, every command checked byte for byte,
// and plans that fail their checks writing nothing.

#include "DiveModelRig.h"
#include "Device/LogCapture.h"

#include "Tarvo/Device/DiveCsp/MarloModels.h"
#include "Tarvo/Device/DiveCsp/Nerith.h"

#include <boost/property_tree/xml_parser.hpp>

#include <cmath>
#include <functional>

namespace TestSupport {
// A command as its id and data bytes, for readable failures.
void PrintTo(const CspRecordStore::Command& command, std::ostream* out)
{
    *out << int(command.id) << ":";
    // gtest finds this PrintTo by argument-dependent lookup in the command type's namespace, so a
    // failing command prints as "id: bytes" rather than as raw memory.
    for (uint8_t byte : command.data)
        *out << " " << int(byte);
}
} // namespace TestSupport

namespace tests_Dive_test_dive_plans {
using namespace DiveModelTest;
using DeviceTest::LogCapture;

namespace {

// A gas record is six bytes: state, oxygen %, helium %, PO2 in tenths of a bar, then two further
// bytes. This filler is an Off gas of 21 % at 1.4 bar, which loadPlans reports for slots a test
// leaves unset.
const Bytes kDefaultGas = {0, 21, 0, 14, 0, 0};

// Appends the given gases, then pads with the default gas up to count * 6 bytes. A list already
// longer than that is kept whole, not cut.
Bytes gases(std::initializer_list<Bytes> taken, std::size_t count)
{
    Bytes out;
    for (const Bytes& g : taken)
        out.insert(out.end(), g.begin(), g.end());
    while (out.size() < count * 6)
        out.insert(out.end(), kDefaultGas.begin(), kDefaultGas.end());
    return out;
}

// read_xml throws on malformed text, so a broken test document fails the test rather than yielding
// an empty tree.
Tree fromXml(const std::string& text)
{
    std::istringstream in(text);
    Tree tree;
    boost::property_tree::read_xml(in, tree);
    return tree;
}

// The values go in as text, so savePlans sees exactly what a document would hold. PO2 is counted
// at 100000 per bar, so 140000 is 1.4 bar.
std::string gasXml(const char* state, const char* oxygen, const char* helium, const char* po2)
{
    return std::string("<Gas><State>") + state + "</State><Oxygen>" + oxygen + "</Oxygen><Helium>" + helium +
           "</Helium><PO2>" + po2 + "</PO2></Gas>";
}

// A plan for `name` with the given gases and values.
Tree plan(const std::string& name, const std::string& gasList, const std::string& diving = "<DiveMode>Air</DiveMode>",
          const std::string& alarms = "")
{
    // The gas list, diving values and alarms are spliced in raw, so a test can leave any element
    // out, and an empty name gives an empty Name element.
    return fromXml("<zml><Plans><Plan><Diving><Gases>" + gasList + "</Gases>" + diving + "</Diving><Device><Name>" + name +
                   "</Name></Device><Alarms>" + alarms + "</Alarms></Plan></Plans></zml>");
}

// count must not exceed bytes.size().
Bytes first(const Bytes& bytes, std::size_t count) { return Bytes(bytes.begin(), bytes.begin() + count); }

// The write commands among the commands the device received.
std::vector<Command> writes(const std::vector<Command>& commands)
{
    // The ids 48, 50, 52, 54 and 56 that UlvoPlanDocument sees on loading are reads. Dropping them
    // lets a load before a save leave the comparison untouched.
    std::vector<Command> out;
    for (const Command& c : commands)
        if (c.id == 49 || c.id == 51 || c.id == 53 || c.id == 55 || c.id == 57 || c.id == 58)
            out.push_back(c);
    return out;
}

// What each model's device holds, chosen where a plan's own numbers lose
// something: an Off gas with its own oxygen and PO2, further words that are
// not 0, an unknown state byte, 29 % oxygen (0.29 x 100 lies below 29), a
// depth alarm of 1250 cm (shown as 12 m), an enabled byte of 2.
struct DeviceRecords {
    // Diluents and set point stay empty for models without them, and install then leaves the
    // simulator's records alone.
    Bytes mixtures;
    Bytes diluents;
    Bytes setPoint;
    Bytes tissue = {0, 1, 4};
    Bytes depthAlarm = {9, 2, 0x04, 0xE2};
    // 0x2D is 45 minutes, which UlvoPlanDocument reads out as a Time of 2700 s.
    Bytes timeAlarm = {8, 0, 0x00, 0x2D};
};

template <class Model>
void install(ModelRig<Model>& rig, const DeviceRecords& r)
{
    auto& records = rig.sim.records();
    records.setMixtures(r.mixtures);
    // Only models that have diluent or set point records get them installed.
    if (!r.diluents.empty())
        records.setDiluents(r.diluents);
    if (!r.setPoint.empty())
        records.setSetPoint(r.setPoint);
    records.setTissue(r.tissue);
    records.setAlarm(9, r.depthAlarm);
    records.setAlarm(8, r.timeAlarm);
}

// The writes of a plan that changes nothing: every record as read, and no
// dive mode (the device's own cannot be read, so the plan's "Air" is none).
std::vector<Command> sameBytes(const DeviceRecords& r, std::size_t gasBytes)
{
    // Only the first gasBytes of the mixtures are expected back, six per place the model keeps: 6
    // on the RimoX, 18 on the SelvaX, 48 where eight gases are kept.
    std::vector<Command> out = {{49, Bytes(r.mixtures.begin(), r.mixtures.begin() + gasBytes)}};
    if (!r.diluents.empty())
        out.push_back({57, r.diluents});
    if (!r.setPoint.empty())
        out.push_back({55, r.setPoint});
    // This is the model's write order: mixtures, diluents, set point, tissue, then the depth alarm
    // before the dive time alarm, both under id 51. No id 58 appears.
    out.push_back({53, r.tissue});
    out.push_back({51, r.depthAlarm});
    out.push_back({51, r.timeAlarm});
    return out;
}

template <class Model>
void roundTrip(uint8_t code, const DeviceRecords& r, std::size_t gasBytes)
{
    ModelRig<Model> rig(code);
    install(rig, r);
    Tree tree;
    // The same tree is loaded and then saved, so whatever the document cannot express must be
    // carried over from the records read rather than rebuilt from the tree's numbers.
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->loadPlans(tree));
    // Clearing after the load leaves only the save's commands to compare.
    rig.sim.records().clearCommands();
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->savePlans(tree));
    EXPECT_EQ(sameBytes(r, gasBytes), writes(rig.commands()));
    // -1 means the simulator never received a dive mode.
    EXPECT_EQ(-1, rig.sim.records().diveMode());
}

// `run` on a fresh rig of the model a plan names by "Device.Name".
template <class Run>
void onModel(const std::string& name, Run run)
{
    // Plans named "MARLO" run on the Ulvo model. A name with no rig fails the test instead of
    // silently running nothing.
    if (name == "MARLO") {
        ModelRig<UlvoDevice> rig(28);
        run(rig);
    } else if (name == "RimoX") {
        ModelRig<RimoXDevice> rig(25);
        run(rig);
    } else if (name == "SelvaX") {
        ModelRig<SelvaXDevice> rig(26);
        run(rig);
    } else if (name == "NuvexT") {
        ModelRig<NuvexTDevice> rig(27);
        run(rig);
    } else if (name == "Nerith") {
        ModelRig<Nerith> rig(21);
        run(rig);
    } else {
        FAIL() << "no rig for " << name;
    }
}

TEST(DivePlans, UlvoPlanDocument)
{
    ModelRig<UlvoDevice> rig(28);
    auto& records = rig.sim.records();
    // Gas 1 is Primary at 32 % and 1.4 bar with trailing bytes 0x34 0x12. The diluent is 10 %
    // oxygen and 50 % helium at 1.2 bar.
    records.setMixtures(gases({{1, 32, 0, 14, 0x34, 0x12}}, 8));
    records.setDiluents(gases({{3, 10, 50, 12, 0, 0}}, 3));
    // Bytes 7 and 11 give set points of 70000 and 110000, the next two are the switch flags, 65 is
    // a switch depth of 6.5 m, and 0x012C (300) is the 30 m depth.
    records.setSetPoint({7, 11, 1, 0, 65, 0, 0x2C, 0x01});
    // The third byte is conservatism plus 2: 4 reads as 2 here, and the later saves write 1 for
    // -1, 3 for 1 and 0 for -2.
    records.setTissue({0, 1, 4});
    // 0x0BB8 is 3000 cm, the 30 m in the expected MaxDepth.
    records.setAlarm(9, {9, 1, 0x0B, 0xB8});
    records.setAlarm(8, {8, 0, 0x00, 0x2D});

    Tree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->loadPlans(tree));
    // Each record is read once, in this order; the alarm reads carry the alarm id.
    const std::vector<Command> reads = {{48, {0, 0, 0}}, {56, {0, 0, 0}}, {54, {}}, {52, {0}}, {50, {9}}, {50, {8}}};
    EXPECT_EQ(reads, rig.commands());
    EXPECT_EQ("Plans <xmlattr>", keys(tree.get_child("zml")));
    const Tree& diving = tree.get_child("zml.Plans.Plan.Diving");
    std::string expectedGases = gasXml("Primary", "0.32000000000000001", "0", "140000");
    // Slots 2 to 8 hold the default gas and so read as Off. The three diluent places follow the
    // eight mixtures in one list of 11.
    for (int i = 0; i < 7; ++i)
        expectedGases += gasXml("Off", "0.20999999999999999", "0", "140000");
    expectedGases += gasXml("Diluent", "0.10000000000000001", "0.5", "120000");
    expectedGases += gasXml("Off", "0.20999999999999999", "0", "140000") + gasXml("Off", "0.20999999999999999", "0", "140000");
    // The frame attributes are removed so only the body is compared as text.
    Tree body = tree.get_child("zml");
    body.erase("<xmlattr>");
    // The high set point goes from byte 11 through a double and is printed at full precision,
    // hence 110000.00000000001.
    EXPECT_EQ("<Plans><Plan><Diving><Gases>" + expectedGases +
                  "</Gases><Algorithm>Vaskel Merrow BGM</Algorithm><LowSetPoint>70000</LowSetPoint>"
                  "<HighSetPoint>110000.00000000001</HighSetPoint><SwitchLowSetPoint><Enabled>true</Enabled><Depth>6.5</Depth>"
                  "</SwitchLowSetPoint><SwitchHighSetPoint><Enabled>false</Enabled><Depth>30</Depth></SwitchHighSetPoint>"
                  "<Altitude>1</Altitude><Conservatism>2</Conservatism></Diving><Device><Name>MARLO</Name>"
                  "<SerialNumber>12345678</SerialNumber><Info><SW>1.2.3</SW></Info></Device><Alarms><MaxDepth>"
                  "<Enabled>true</Enabled><Depth>30</Depth></MaxDepth><DiveTime><Enabled>false</Enabled><Time>2700</Time>"
                  "</DiveTime></Alarms></Plan></Plans>",
              xml(body));
    (void)diving;
}

TEST(DivePlans, SelvaXAndNerithLists)
{
    {
        ModelRig<SelvaXDevice> rig(26);
        rig.sim.records().setMixtures(gases({{0, 50, 0, 14, 0, 0}, {1, 32, 0, 14, 0, 0}, {2, 80, 0, 16, 0, 0}}, 3));
        Tree tree;
        ASSERT_EQ(DEVICE_RESULT_OK, rig.device->loadPlans(tree));
        // The three gases are followed by a fourth, empty Gas element.
        EXPECT_EQ(4u, tree.get_child("zml.Plans.Plan.Diving.Gases").size());
        EXPECT_EQ("", xml(tree.get_child("zml.Plans.Plan.Diving.Gases").back().second));
    }
    {
        ModelRig<Nerith> rig(21);
        // Gas 2's state byte 7 names no state.
        rig.sim.records().setMixtures(gases({{1, 32, 0, 14, 0, 0}, {7, 40, 0, 14, 0, 0}}, 8));
        Tree tree;
        ASSERT_EQ(DEVICE_RESULT_OK, rig.device->loadPlans(tree));
        const Tree& list = tree.get_child("zml.Plans.Plan.Diving.Gases");
        // The eight gases are followed by one further child of Gases.
        EXPECT_EQ(9u, list.size());
        // A state byte without a word: an empty "State", kept when written.
        EXPECT_EQ("", std::next(list.begin())->second.get<std::string>("State"));
        // The Nerith writes no dive mode, and takes a plan without one.
        Tree noMode = tree;
        // erase removes the DiveMode child by key, so the saved plan names no mode.
        noMode.get_child("zml.Plans.Plan.Diving").erase("DiveMode");
        rig.sim.records().clearCommands();
        ASSERT_EQ(DEVICE_RESULT_OK, rig.device->savePlans(noMode));
        // The mixtures go back unchanged, state byte 7 included, and there is no id 58 write. The
        // tissue and alarm bytes are the simulator's own, since this test installed none.
        const std::vector<Command> expected = {{49, gases({{1, 32, 0, 14, 0, 0}, {7, 40, 0, 14, 0, 0}}, 8)}, {53, {0, 0, 2}},
                                               {51, {9, 0, 0, 0}}, {51, {8, 0, 0, 0}}};
        EXPECT_EQ(expected, writes(rig.commands()));
    }
}

TEST(DivePlans, APlanWrittenBackUnchangedWritesTheBytesRead)
{
    // Spread over different slots per model, these gases let each model return both what it shows
    // and what it only carries through.
    const Bytes off = {0, 50, 0, 16, 0x34, 0x12};
    const Bytes primary = {1, 29, 0, 14, 0x01, 0x00};
    const Bytes unknown = {7, 40, 10, 15, 0xFF, 0xFF};
    const Bytes secondary = {2, 80, 0, 16, 0, 0};
    {
        SCOPED_TRACE("Ulvo");
        DeviceRecords r;
        r.mixtures = gases({off, primary, unknown, secondary}, 8);
        r.diluents = gases({{3, 10, 50, 12, 0x02, 0x00}}, 3);
        r.setPoint = {7, 11, 2, 0, 65, 0, 0x2C, 0x01};
        // The Ulvo keeps all eight mixtures, so 48 bytes.
        roundTrip<UlvoDevice>(28, r, 48);
    }
    {
        SCOPED_TRACE("RimoX");
        DeviceRecords r;
        r.mixtures = gases({primary}, 8);
        // The RimoX has one place, so six bytes. The run is repeated with an Off gas that holds
        // values in that place.
        roundTrip<RimoXDevice>(25, r, 6);
        r.mixtures = gases({off}, 8);
        roundTrip<RimoXDevice>(25, r, 6);
    }
    {
        SCOPED_TRACE("SelvaX");
        DeviceRecords r;
        r.mixtures = gases({off, primary, unknown}, 8);
        // The SelvaX has three places, so 18 bytes.
        roundTrip<SelvaXDevice>(26, r, 18);
    }
    {
        SCOPED_TRACE("NuvexT");
        DeviceRecords r;
        r.mixtures = gases({off, primary, unknown, secondary}, 8);
        roundTrip<NuvexTDevice>(27, r, 48);
    }
    {
        SCOPED_TRACE("Nerith");
        DeviceRecords r;
        // The order is rotated so the Nerith's first slot holds yet another state.
        r.mixtures = gases({secondary, off, primary, unknown}, 8);
        roundTrip<Nerith>(21, r, 48);
    }
}

TEST(DivePlans, OnlyWhatThePlanChangesChanges)
{
    // Each save below starts from this one loaded tree, so every write is compared with the
    // records as read, except where an earlier save changed the device.
    ModelRig<NuvexTDevice> rig(27);
    DeviceRecords r;
    r.mixtures = gases({{0, 50, 0, 16, 0x34, 0x12}, {1, 32, 0, 14, 0x01, 0x00}, {2, 80, 0, 16, 0, 0}}, 8);
    install(rig, r);
    Tree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->loadPlans(tree));

    // The depth alarm alone.
    Tree depth = tree;
    // Only the depth changes. 40 m is written as 0x0FA0 (4000 cm), while the enabled byte 2 is
    // kept.
    depth.put("zml.Plans.Plan.Alarms.MaxDepth.Depth", 40);
    rig.sim.records().clearCommands();
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->savePlans(depth));
    DeviceRecords expected = r;
    // The other records come back exactly as installed.
    expected.depthAlarm = {9, 2, 0x0F, 0xA0};
    EXPECT_EQ(sameBytes(expected, 48), writes(rig.commands()));

    // The second gas's oxygen, the first gas turned Primary, the dive time,
    // altitude and conservatism, and the dive mode named.
    Tree changed = tree;
    Tree& list = changed.get_child("zml.Plans.Plan.Diving.Gases");
    auto gas = list.begin();
    // Gas 1, Off on the device, turns Primary and keeps its oxygen, PO2 and trailing bytes. Gas
    // 2's oxygen 0.36 becomes byte 36 with its other bytes kept.
    gas->second.put("State", "Primary");
    (++gas)->second.put("Oxygen", 0.36);
    // Naming a mode puts a write with id 58 (EAN as 1) before all record writes.
    changed.put("zml.Plans.Plan.Diving.DiveMode", "EAN");
    changed.put("zml.Plans.Plan.Diving.Altitude", 2);
    // Altitude 2 and conservatism -1 give tissue {0, 2, 1}, since -1 + 2 = 1.
    changed.put("zml.Plans.Plan.Diving.Conservatism", -1);
    // 3000 s is 50 minutes, 0x32, and enabling sets the flag byte to 1.
    changed.put("zml.Plans.Plan.Alarms.DiveTime.Time", 3000);
    changed.put("zml.Plans.Plan.Alarms.DiveTime.Enabled", true);
    rig.sim.records().clearCommands();
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->savePlans(changed));
    expected = r;
    expected.mixtures = gases({{1, 50, 0, 16, 0x34, 0x12}, {1, 36, 0, 14, 0x01, 0x00}, {2, 80, 0, 16, 0, 0}}, 8);
    expected.tissue = {0, 2, 1};
    expected.timeAlarm = {8, 1, 0x00, 0x32};
    // The plan still says 12 m while the device now holds 40 m: 12 m is a
    // change, written as 1200 cm.
    expected.depthAlarm = {9, 2, 0x04, 0xB0};
    // The mode write comes first, then the records in their usual order.
    std::vector<Command> expectedWrites = {{58, {1}}};
    for (const Command& c : sameBytes(expected, 48))
        expectedWrites.push_back(c);
    EXPECT_EQ(expectedWrites, writes(rig.commands()));

    // A plan of its own lists the gases in the device's order; values
    // in a gas's place that the plan leaves out stay as the device has them.
    const Tree partial = plan("NuvexT", "<Gas><State>Secondary</State></Gas>" + gasXml("Primary", "0.29", "0.215", "149999"),
                              "<DiveMode>Air</DiveMode>", "");
    // Gas 1 keeps every value but its state (Secondary, 2). Gas 2 takes 29 % oxygen, helium 0.215
    // as 21, and PO2 149999 as 14: the PO2 is cut to tenths, not rounded. Gas 3 is not named and
    // is kept.
    rig.sim.records().clearCommands();
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->savePlans(partial));
    const std::vector<Command> partialWrites = writes(rig.commands());
    // Five writes: mode, mixtures, tissue and the two alarms; only the first three are compared.
    ASSERT_EQ(5u, partialWrites.size());
    // The plan says Air while the device holds EAN from the previous save, so mode 0 is written.
    EXPECT_EQ((Command{58, {0}}), partialWrites[0]);
    EXPECT_EQ((Command{49, gases({{2, 50, 0, 16, 0x34, 0x12}, {1, 29, 21, 14, 0x01, 0x00}, {2, 80, 0, 16, 0, 0}}, 8)}),
              partialWrites[1]);
    // The partial plan has no Altitude or Conservatism, yet the tissue is the {0, 2, 1} written by
    // the previous save: the device's values are kept.
    EXPECT_EQ((Command{53, {0, 2, 1}}), partialWrites[2]);
}

// A plan names a dive mode of the model's own table, by its exact text, or
// is refused with nothing written; a plan that names none keeps the mode.
TEST(DivePlans, DiveModesOfEachModel)
{
    struct Case {
        const char* model;
        const char* text; // nullptr: no DiveMode
        int byte;         // written; -1: none, -7: refused
    };
    const Case cases[] = {
        {"NuvexT", "Air", 0},     {"NuvexT", "EAN", 1},     {"NuvexT", "Gauge", 2},
        {"NuvexT", "Free", 3},    {"NuvexT", "Mixed", 4},   {"NuvexT", "CCR", -7},
        {"NuvexT", "Nitrox", -7}, {"NuvexT", "ean", -7},    {"NuvexT", "", -7},
        {"NuvexT", nullptr, -1},  {"SelvaX", "Free", 3},    {"SelvaX", "Mixed", -7},
        {"SelvaX", "CCR", -7},    {"SelvaX", "Nitrox", -7}, {"RimoX", "CCR", -7},
        {"MARLO", "CCR", 5},      {"MARLO", "Air", 0},
        // The Nerith's mode is chosen on the device alone.
        {"Nerith", "CCR", -7},    {"Nerith", "EAN", -7},    {"Nerith", "Air", -7},
        {"Nerith", nullptr, -1},
    };
    // onModel gives each case a fresh rig, so no case inherits a mode from the one before.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + (c.text ? c.text : "(none)"));
        const std::string diving = c.text ? std::string("<DiveMode>") + c.text + "</DiveMode>" : "";
        const auto run = [&](auto& rig) {
            // The device is in EAN mode before the plan.
            ASSERT_EQ(DEVICE_RESULT_OK, rig.device->writeDiveMode(1));
            rig.sim.records().clearCommands();
            const Tree tree = plan(c.model, "", diving);
            // A refused mode fails the whole save, not just the mode.
            EXPECT_EQ(c.byte == -7 ? DEVICE_RESULT_NOT_VALID_DATA : DEVICE_RESULT_OK, rig.device->savePlans(tree));
            const std::vector<Command> written = writes(rig.commands());
            if (c.byte == -7) {
                EXPECT_TRUE(written.empty());
            } else {
                ASSERT_FALSE(written.empty());
                // When a mode is written, its id 58 is the first write. With no mode named (-1),
                // other records are still written but none with id 58.
                EXPECT_EQ(c.byte >= 0, written.front().id == 58);
            }
            // A refused or unnamed mode leaves the simulator at 1, the EAN set before the plan.
            EXPECT_EQ(c.byte >= 0 ? c.byte : 1, rig.sim.records().diveMode());
        };
        onModel(c.model, run);
    }
}

TEST(DivePlans, ValuesNoGasOrSettingCanHaveWriteNothing)
{
    // One rig serves every refused case. Since each must write nothing, no case changes what the
    // next one reads.
    ModelRig<UlvoDevice> rig(28);
    const std::string setPoints =
        "<LowSetPoint>70000</LowSetPoint><HighSetPoint>130000</HighSetPoint><SwitchLowSetPoint><Enabled>true</Enabled>"
        "<Depth>6</Depth></SwitchLowSetPoint><SwitchHighSetPoint><Enabled>false</Enabled><Depth>20</Depth></SwitchHighSetPoint>";
    const std::string good = "<DiveMode>CCR</DiveMode>" + setPoints + "<Altitude>1</Altitude><Conservatism>1</Conservatism>";
    const std::string alarms = "<MaxDepth><Enabled>true</Enabled><Depth>40</Depth></MaxDepth><DiveTime><Enabled>true</Enabled><Time>3000</Time></DiveTime>";
    const std::string primary = gasXml("Primary", "0.32", "0", "140000");
    struct Case {
        const char* name;
        Tree tree;
    };
    // Only the first occurrence is replaced, and find must succeed. Each pattern below occurs in
    // its text, the first Enabled being the low switch's.
    auto replace = [&](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The limits are probed from both sides. Altitude 3 and conservatism ±3 fail, while the sound
    // plans later use altitude 2 and conservatism -2. A gas PO2 of 3.1 bar fails and 3.0 passes.
    // Oxygen must be above 0, and oxygen plus helium at most 100 %.
    const Case cases[] = {
        {"another model", plan("RimoX", primary, good, alarms)},
        {"no name", plan("", primary, good, alarms)},
        {"altitude class 3", plan("MARLO", primary, replace(good, "<Altitude>1", "<Altitude>3"), alarms)},
        {"altitude class 7", plan("MARLO", primary, replace(good, "<Altitude>1", "<Altitude>7"), alarms)},
        {"conservatism 200", plan("MARLO", primary, replace(good, "<Conservatism>1", "<Conservatism>200"), alarms)},
        {"conservatism 3", plan("MARLO", primary, replace(good, "<Conservatism>1", "<Conservatism>3"), alarms)},
        {"conservatism -3", plan("MARLO", primary, replace(good, "<Conservatism>1", "<Conservatism>-3"), alarms)},
        {"set point 3.1 bar", plan("MARLO", primary, replace(good, "<HighSetPoint>130000", "<HighSetPoint>310000"), alarms)},
        {"set point 26 bar", plan("MARLO", primary, replace(good, "<HighSetPoint>130000", "<HighSetPoint>2600000"), alarms)},
        {"switch flag not a truth value", plan("MARLO", primary, replace(good, "<Enabled>true</Enabled>", "<Enabled>yes</Enabled>"), alarms)},
        {"oxygen 0 %", plan("MARLO", gasXml("Primary", "0", "0", "140000"), good, alarms)},
        {"oxygen 150 %", plan("MARLO", gasXml("Primary", "1.5", "0", "140000"), good, alarms)},
        {"oxygen and helium 104 %", plan("MARLO", gasXml("Primary", "0.8", "0.24", "140000"), good, alarms)},
        {"diluent oxygen and helium 101 %", plan("MARLO", gasXml("Primary", "0.21", "0", "140000") +
                                                    gasXml("Off", "0.21", "0", "140000") + gasXml("Off", "0.21", "0", "140000") +
                                                    gasXml("Off", "0.21", "0", "140000") + gasXml("Off", "0.21", "0", "140000") +
                                                    gasXml("Off", "0.21", "0", "140000") + gasXml("Off", "0.21", "0", "140000") +
                                                    gasXml("Off", "0.21", "0", "140000") + gasXml("Diluent", "0.21", "0.8", "120000"),
                                                good, alarms)},
        {"oxygen not a number", plan("MARLO", gasXml("Primary", "lots", "0", "140000"), good, alarms)},
        {"PO2 of 25.5 bar", plan("MARLO", gasXml("Primary", "0.32", "0", "2550000"), good, alarms)},
        {"PO2 of 3.1 bar", plan("MARLO", gasXml("Primary", "0.32", "0", "310000"), good, alarms)},
        {"unknown state", plan("MARLO", gasXml("Mixed", "0.32", "0", "140000"), good, alarms)},
        {"primary gas with PO2 0", plan("MARLO", gasXml("Primary", "0.32", "0", "0"), good, alarms)},
        {"low set point above the high one",
         plan("MARLO", primary, replace(good, "<LowSetPoint>70000", "<LowSetPoint>140000"), alarms)},
        {"700 m depth alarm", plan("MARLO", primary, good, replace(alarms, "<Depth>40</Depth>", "<Depth>700</Depth>"))},
        {"dive time not a number", plan("MARLO", primary, good, replace(alarms, "<Time>3000</Time>", "<Time>long</Time>"))},
    };
    // The whole plan is refused, so even its valid records are not sent.
    for (const Case& c : cases) {
        rig.sim.records().clearCommands();
        EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, rig.device->savePlans(c.tree)) << c.name;
        EXPECT_TRUE(writes(rig.commands()).empty()) << c.name;
    }
    // The same plan, sound, is written; "CCR" is mode 5 on the Ulvo, and
    // the limits themselves are values a gas or setting can have.
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->savePlans(plan("MARLO", gasXml("Primary", "1", "0", "300000"), good, alarms)));
    EXPECT_EQ(5, rig.sim.records().diveMode());
    // Set points 0.7 and 1.3 bar become 7 and 13, and the switch flags 1 and 0. Switch depths of 6
    // m and 20 m become 60 and 200, in tenths of a metre.
    EXPECT_EQ(Bytes({7, 13, 1, 0, 60, 0, 200, 0}), rig.sim.records().setPoint());
    EXPECT_EQ(Bytes({1, 100, 0, 30, 0, 0}), first(rig.sim.records().mixtures(), 6));
    // Altitude 1 and conservatism 1 give a third byte of 1 + 2 = 3.
    EXPECT_EQ(Bytes({0, 1, 3}), rig.sim.records().tissue());
    // Oxygen 0.2 plus helium 0.8 is exactly 100 % and passes, with altitude 2 and conservatism -2
    // at their other ends.
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->savePlans(plan("MARLO", gasXml("Primary", "0.2", "0.8", "140000"),
                                                           replace(replace(good, "<Altitude>1", "<Altitude>2"), "<Conservatism>1", "<Conservatism>-2"), alarms)));
    // -2 + 2 gives a third byte of 0.
    EXPECT_EQ(Bytes({0, 2, 0}), rig.sim.records().tissue());

    // An alarm identifier without a slot is refused unsent.
    Vaskel::DiveComputer::AlarmData alarm;
    alarm.enabled = true;
    rig.sim.records().clearCommands();
    // Alarm id 12 has no slot on this model; the call returns false before any command goes out.
    EXPECT_FALSE(rig.device->setAlarmData(12, alarm));
    EXPECT_TRUE(rig.commands().empty());
}

// A gas the write leaves on is checked as a whole, whether the plan changed
// its values or only its state; a gas left off may hold anything.
TEST(DivePlans, EveryGasLeftOnMustBeAGas)
{
    const Bytes empty = {0, 0, 0, 0, 0, 0};
    const Bytes primary = {1, 32, 0, 14, 0, 0};
    struct Case {
        const char* name;
        Bytes slot4; // as the device holds it
        const char* state; // the plan's state of gas 4
        bool accepted;
        const char* oxygen = nullptr; // the plan's oxygen of gas 4, if it names one
    };
    const Case cases[] = {
        {"0 % oxygen switched on", empty, "Secondary", false},
        {"80 % oxygen and 30 % helium switched on", {0, 80, 30, 14, 0, 0}, "Secondary", false},
        {"PO2 3.2 bar switched on", {0, 32, 0, 32, 0, 0}, "Secondary", false},
        {"PO2 0 made primary", {0, 32, 0, 0, 0, 0}, "Primary", false},
        {"0 % oxygen left off", empty, "Off", true},
        {"a sound gas switched on", {0, 32, 0, 14, 0, 0}, "Secondary", true},
        {"a gas switched off and cleared to 0 %", {2, 32, 0, 14, 0, 0}, "Off", true, "0"},
        {"a gas switched off and set to 150 %", {2, 32, 0, 14, 0, 0}, "Off", true, "1.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelRig<NuvexTDevice> rig(27);
        // Slot 4 starts at byte 18, after three Primary gases.
        const Bytes before = gases({primary, primary, primary, c.slot4}, 8);
        rig.sim.records().setMixtures(before);
        // Gases 1 to 3 name only a state, so their values come from the device. Gas 4 takes the
        // case's state and, if given, its oxygen.
        const std::string states = "<Gas><State>Primary</State></Gas><Gas><State>Primary</State></Gas>"
                                   "<Gas><State>Primary</State></Gas><Gas><State>" +
                                   std::string(c.state) + "</State>" +
                                   (c.oxygen ? "<Oxygen>" + std::string(c.oxygen) + "</Oxygen>" : "") + "</Gas>";
        rig.sim.records().clearCommands();
        // With no DiveMode in the plan, the acceptance depends on the gases alone.
        EXPECT_EQ(c.accepted ? DEVICE_RESULT_OK : DEVICE_RESULT_NOT_VALID_DATA,
                  rig.device->savePlans(plan("NuvexT", states, "")));
        EXPECT_EQ(c.accepted, !writes(rig.commands()).empty());
        if (!c.accepted) {
            // A refused plan leaves all 48 mixture bytes as they were.
            EXPECT_EQ(before, first(rig.sim.records().mixtures(), 48));
        }
        if (c.oxygen) {
            const Bytes after = rig.sim.records().mixtures();
            ASSERT_GE(after.size(), 22u);
            // An Off gas's oxygen is written even outside 0 to 100 %: 1.5 becomes 150 and 0 stays
            // 0. The state byte turns 0, and helium and PO2 keep the device's 0 and 14.
            EXPECT_EQ(Bytes({0, uint8_t(std::lround(std::stod(c.oxygen) * 100)), 0, 14}),
                      Bytes(after.begin() + 18, after.begin() + 22));
        }
    }
}

// What a model cannot keep as the plan gives it refuses the whole plan, with
// the reason in its error line: a gas beyond the model's places, a state its
// place has no use for, a dive mode it cannot be given, a set point or a
// diluent PO2 of 0 bar.
TEST(DivePlans, PlansAModelCannotKeepWholeWriteNothing)
{
    const std::string primary = gasXml("Primary", "0.32", "0", "140000");
    const std::string secondary = gasXml("Secondary", "0.5", "0", "160000");
    std::string ulvoMixtures; // the Ulvo's 8 mixtures, so the next gas is its first diluent
    for (int i = 0; i < 8; ++i)
        ulvoMixtures += i == 0 ? primary : gasXml("Off", "0.21", "0", "140000");
    const std::string diluent = gasXml("Diluent", "0.1", "0.5", "120000");
    // Eight mixtures then three diluents fill the Ulvo's eleven places, so one more diluent is gas
    // 12.
    const std::string ulvoAll = ulvoMixtures + diluent + diluent + diluent;
    struct Case {
        const char* name;
        const char* model;
        std::string gases;
        std::string diving;
        const char* reason; // in the error line; nullptr: the plan is written
    };
    // A trailing empty Gas takes no place, so the SelvaX accepts three gases plus it. A set point
    // of 0 bar is refused at either end alone.
    const Case cases[] = {
        {"RimoX, a second gas", "RimoX", primary + secondary, "", "gas 2 has no place"},
        {"SelvaX, a fourth gas", "SelvaX", primary + secondary + secondary + gasXml("Off", "0.21", "0", "140000"), "",
         "gas 4 has no place"},
        {"Ulvo, a twelfth gas", "MARLO", ulvoAll + diluent, "", "gas 12 has no place"},
        {"SelvaX, three gases and the empty one", "SelvaX", primary + secondary + secondary + "<Gas/>", "", nullptr},
        {"Ulvo, eleven gases", "MARLO", ulvoAll, "", nullptr},
        {"NuvexT, a diluent among its mixtures", "NuvexT", primary + diluent, "", "\"Diluent\" has no use"},
        {"NuvexT, an air mixture", "NuvexT", gasXml("Air", "0.21", "0", "140000"), "", "\"Air\" has no use"},
        {"RimoX, a diluent for its gas", "RimoX", diluent, "", "\"Diluent\" has no use"},
        {"Ulvo, a diluent among its mixtures", "MARLO", diluent, "", "\"Diluent\" has no use"},
        {"Ulvo, a primary gas among its diluents", "MARLO", ulvoMixtures + primary, "", "\"Primary\" has no use"},
        {"Ulvo, a diluent of PO2 0", "MARLO", ulvoMixtures + gasXml("Diluent", "0.1", "0.5", "0"), "",
         "diluent has PO2 0"},
        {"Nerith, a dive mode", "Nerith", primary, "<DiveMode>EAN</DiveMode>", "chosen on the device"},
        {"Ulvo, set points 0/0 bar", "MARLO", primary, "<LowSetPoint>0</LowSetPoint><HighSetPoint>0</HighSetPoint>",
         "set point of 0 bar"},
        {"Ulvo, a low set point of 0 bar", "MARLO", primary, "<LowSetPoint>0</LowSetPoint>", "set point of 0 bar"},
        {"Ulvo, a high set point of 0 bar", "MARLO", primary, "<HighSetPoint>0</HighSetPoint>", "set point of 0 bar"},
        {"Ulvo, set points 0.4/1.3 bar", "MARLO", primary, "<LowSetPoint>40000</LowSetPoint><HighSetPoint>130000</HighSetPoint>",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onModel(c.model, [&](auto& rig) {
            // Set points of 0.7 and 1.3 bar, as a rebreather diver keeps them.
            rig.sim.records().setSetPoint({7, 13, 1, 0, 60, 0, 200, 0});
            // The records before the save show that a refused plan changed neither.
            const Bytes mixtures = rig.sim.records().mixtures();
            const Bytes setPoint = rig.sim.records().setPoint();
            rig.sim.records().clearCommands();
            LogCapture log;
            // Most cases pass no DiveMode, so only the Nerith case puts a mode to the test.
            const DeviceResult result = rig.device->savePlans(plan(c.model, c.gases, c.diving));
            if (!c.reason) {
                EXPECT_EQ(DEVICE_RESULT_OK, result);
                EXPECT_FALSE(writes(rig.commands()).empty());
                return;
            }
            EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, result);
            EXPECT_TRUE(writes(rig.commands()).empty());
            EXPECT_EQ(mixtures, rig.sim.records().mixtures());
            EXPECT_EQ(setPoint, rig.sim.records().setPoint());
            // The refusal is logged once, with the case's reason somewhere in that line.
            EXPECT_EQ(1u, LogCapture::count("plan not written"));
            EXPECT_TRUE(LogCapture::contains(c.reason)) << c.reason;
        });
    }
}

namespace {
// A model whose alarm list names neither a depth nor a dive time alarm.
class SelvaXWithoutAlarms : public SelvaXDevice {
public:
    explicit SelvaXWithoutAlarms(std::shared_ptr<Vuduzudad::CspHost> host) : SelvaXDevice(std::move(host))
    {
        // With the alarm ids emptied, the model has no slot for a depth or dive time alarm, and
        // savePlans refuses any plan.
        alarmIds().clear();
    }
};
} // namespace

// The refusals the other tables leave unnamed each say their own reason,
// and write nothing.
TEST(DivePlans, EachRefusalNamesItsReason)
{
    const std::string primary = gasXml("Primary", "0.32", "0", "140000");
    struct Case {
        const char* name;
        // Each case builds its own rig through onRig, because the SelvaX case needs the alarm-less
        // subclass that onModel cannot make.
        std::function<void(std::function<void(EndDevice&, DiveSimulator&)>)> onRig;
        Tree plan;
        const char* reason;
    };
    const auto ulvo = [](std::function<void(EndDevice&, DiveSimulator&)> run) {
        ModelRig<UlvoDevice> rig(28);
        run(*rig.device, rig.sim);
    };
    const auto selvaX = [](std::function<void(EndDevice&, DiveSimulator&)> run) {
        ModelRig<SelvaXWithoutAlarms> rig(26);
        run(*rig.device, rig.sim);
    };
    const Case cases[] = {
        {"a plan of another model", ulvo, plan("SelvaX", primary, ""), "the plan is for another model"},
        {"low set point above the high one", ulvo,
         plan("MARLO", primary, "<LowSetPoint>140000</LowSetPoint><HighSetPoint>130000</HighSetPoint>"),
         "the low set point is above the high one"},
        {"an alarm depth that is no number", ulvo,
         plan("MARLO", primary, "", "<MaxDepth><Enabled>true</Enabled><Depth>deep</Depth></MaxDepth>"),
         "an alarm value is not a number or does not fit"},
        {"a model without depth or dive time alarm", selvaX, plan("SelvaX", primary, ""),
         "the model has no depth or dive time alarm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.onRig([&](EndDevice& device, DiveSimulator& sim) {
            sim.records().clearCommands();
            LogCapture log;
            EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, device.savePlans(c.plan));
            EXPECT_TRUE(writes(sim.records().settingsCommands()).empty());
            // The complete line, prefix and reason, must appear exactly once.
            EXPECT_EQ(1u, LogCapture::count("plan not written: " + std::string(c.reason)));
        });
    }
}

TEST(DivePlans, RimoXOneGasAndItsSettingsElement)
{
    ModelRig<RimoXDevice> rig(25);
    // The one gas is Secondary at 36 % and 1.6 bar.
    rig.sim.records().setMixtures({2, 36, 0, 16, 0, 0});
    Tree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->loadPlans(tree));
    // After its one gas, the RimoX's Gases element carries an empty settings element holding
    // Mixtures.
    EXPECT_EQ(gasXml("Secondary", "0.35999999999999999", "0", "160000") + "<settings><Mixtures/></settings>",
              xml(tree.get_child("zml.Plans.Plan.Diving.Gases")));
    EXPECT_EQ("Vaskel Technical BGM", tree.get<std::string>("zml.Plans.Plan.Diving.Algorithm"));
    EXPECT_FALSE(tree.get_child_optional("zml.Plans.Plan.Diving.LowSetPoint"));

    // A list longer than the one gas cannot be kept: nothing is written.
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA,
              rig.device->savePlans(plan("RimoX", gasXml("Primary", "0.32", "0", "140000") +
                                                      gasXml("Secondary", "0.5", "0", "140000"))));
    // The refused save leaves the gas as it was and writes no mode.
    EXPECT_EQ(Bytes({2, 36, 0, 16, 0, 0}), first(rig.sim.records().mixtures(), 6));
    EXPECT_EQ(-1, rig.sim.records().diveMode());
    // The one gas alone is written.
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->savePlans(plan("RimoX", gasXml("Primary", "0.32", "0", "140000"))));
    EXPECT_EQ(Bytes({1, 32, 0, 14, 0, 0}), first(rig.sim.records().mixtures(), 6));
    // The one-gas save also writes the plan's default Air mode, as 0.
    EXPECT_EQ(0, rig.sim.records().diveMode());
}

TEST(DivePlans, SaveMixturesKeepsWhatTheListLeavesOut)
{
    ModelRig<SelvaXDevice> rig(26);
    const Bytes before = gases({{0, 50, 0, 16, 0x34, 0x12}, {1, 32, 0, 14, 1, 0}, {2, 80, 0, 16, 0, 0}}, 3);
    rig.sim.records().setMixtures(before);
    // The empty Gas takes no place, so the third element applies to slot 2. Its state stays
    // Primary and helium 0.1 becomes 10. Slot 1's Off values match the device, and slot 3, left
    // out, keeps its bytes.
    Tree list = fromXml("<Gases>" + gasXml("Off", "0.5", "0", "160000") + "<Gas/>" + "<Gas><State>Primary</State><Helium>0.1</Helium></Gas>" + "</Gases>");
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->saveMixtures(list.get_child("Gases")));
    EXPECT_EQ((Command{49, gases({{0, 50, 0, 16, 0x34, 0x12}, {1, 32, 10, 14, 1, 0}, {2, 80, 0, 16, 0, 0}}, 3)}),
              writes(rig.commands()).at(0));
    // Four gases on a model of three cannot be kept: nothing is written;
    // the three alone are.
    const Bytes three = rig.sim.records().mixtures();
    const std::string first3 = gasXml("Primary", "0.21", "0", "140000") + gasXml("Primary", "0.22", "0", "140000") +
                               gasXml("Primary", "0.23", "0", "140000");
    // These are the mixtures after the first save, held to show that the refusals below change
    // nothing.
    EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA,
              rig.device->savePlans(plan("SelvaX", first3 + gasXml("Primary", "0.24", "0", "140000"))));
    EXPECT_EQ(three, rig.sim.records().mixtures());
    {
        LogCapture log;
        // The fourth gas is refused even though it is Off: a gas beyond the model's places is
        // refused whatever its state.
        const Tree four = fromXml("<Gases>" + first3 + gasXml("Off", "0.24", "0", "140000") + "</Gases>");
        EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, rig.device->saveMixtures(four.get_child("Gases")));
        EXPECT_TRUE(LogCapture::contains("gases not written: gas 4 has no place: the model keeps 3 gases"));
        EXPECT_EQ(three, rig.sim.records().mixtures());
    }
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->savePlans(plan("SelvaX", first3)));
    // Only state and oxygen come from the plan; each slot keeps its PO2 and last two bytes as the
    // device held them.
    EXPECT_EQ(gases({{1, 21, 0, 14, 0x34, 0x12}, {1, 22, 0, 14, 1, 0}, {1, 23, 0, 14, 0, 0}}, 3),
              first(rig.sim.records().mixtures(), 18));
}

TEST(DivePlans, LostDeviceGivesTheFullDocumentAndTheFailedResult)
{
    ModelRig<UlvoDevice> rig(28);
    // After silence the load fails, yet the tree is still filled with the document's defaults.
    rig.silence();
    Tree tree;
    EXPECT_NE(DEVICE_RESULT_OK, rig.device->loadPlans(tree));
    const Tree& diving = tree.get_child("zml.Plans.Plan.Diving");
    // There are eleven gases, as in a successful Ulvo load, each the Off default.
    EXPECT_EQ(11u, diving.get_child("Gases").size());
    Tree first;
    first.add_child("Gas", diving.get_child("Gases").front().second);
    EXPECT_EQ(gasXml("Off", "0.20999999999999999", "0", "140000"), xml(first));
    EXPECT_EQ("0", diving.get<std::string>("Altitude"));
    EXPECT_EQ("0", diving.get<std::string>("Conservatism"));
    EXPECT_EQ("false", tree.get<std::string>("zml.Plans.Plan.Alarms.MaxDepth.Enabled"));
    EXPECT_EQ("0", tree.get<std::string>("zml.Plans.Plan.Alarms.DiveTime.Time"));
    Vaskel::DiveProfile::MixtureSet set;
    // getMixtures reports failure but leaves the set at its default, 21 % oxygen in the first
    // mixture.
    EXPECT_FALSE(rig.device->getMixtures(set));
    EXPECT_EQ(21, set.mixtures[0].oxygen);
    // Without the device's records nothing is written: the failed read's
    // result.
    rig.sim.records().clearCommands();
    // The save needs the device's records to merge with, so it fails before sending any write.
    EXPECT_NE(DEVICE_RESULT_OK, rig.device->savePlans(tree));
    EXPECT_TRUE(writes(rig.commands()).empty());
}

} // namespace
} // namespace tests_Dive_test_dive_plans
