// The dive plans of the CSP dive models on the dive simulator's records:
// record bytes to plan text and back, every command checked byte for byte,
// and plans that fail their checks writing nothing.

#include "DiveModelRig.h"

#include "Tarvo/Device/DiveCsp/MarloModels.h"
#include "Tarvo/Device/DiveCsp/Nerith.h"

#include <boost/property_tree/xml_parser.hpp>

using namespace DiveModelTest;

namespace {

const Bytes kDefaultGas = {0, 21, 0, 14, 0, 0};

Bytes gases(std::initializer_list<Bytes> taken, std::size_t count)
{
    Bytes out;
    for (const Bytes& g : taken)
        out.insert(out.end(), g.begin(), g.end());
    while (out.size() < count * 6)
        out.insert(out.end(), kDefaultGas.begin(), kDefaultGas.end());
    return out;
}

Tree fromXml(const std::string& text)
{
    std::istringstream in(text);
    Tree tree;
    boost::property_tree::read_xml(in, tree);
    return tree;
}

std::string gasXml(const char* state, const char* oxygen, const char* helium, const char* po2)
{
    return std::string("<Gas><State>") + state + "</State><Oxygen>" + oxygen + "</Oxygen><Helium>" + helium +
           "</Helium><PO2>" + po2 + "</PO2></Gas>";
}

// A plan for `name` with the given gases and values.
Tree plan(const std::string& name, const std::string& gasList, const std::string& diving = "<DiveMode>Air</DiveMode><Altitude>0</Altitude><Conservatism>0</Conservatism>",
          const std::string& alarms = "<MaxDepth><Enabled>false</Enabled><Depth>0</Depth></MaxDepth><DiveTime><Enabled>false</Enabled><Time>0</Time></DiveTime>")
{
    return fromXml("<zml><Plans><Plan><Diving><Gases>" + gasList + "</Gases>" + diving + "</Diving><Device><Name>" + name +
                   "</Name></Device><Alarms>" + alarms + "</Alarms></Plan></Plans></zml>");
}

const std::string kOff = gasXml("Off", "0.5", "0", "140000");

TEST(DivePlans, UlvoPlanReadAndWrittenBack)
{
    ModelRig<UlvoDevice> rig(28);
    auto& records = rig.sim.records();
    records.setMixtures(gases({{1, 32, 0, 14, 0x34, 0x12}}, 8));
    records.setDiluents(gases({{3, 10, 50, 12, 0, 0}}, 3));
    records.setSetPoint({7, 11, 1, 0, 65, 0, 0x2C, 0x01});
    records.setTissue({0, 1, 4});
    records.setAlarm(9, {9, 1, 0x0B, 0xB8});
    records.setAlarm(8, {8, 0, 0x00, 0x2D});

    Tree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->loadPlans(tree));
    const std::vector<Command> reads = {{48, {0, 0, 0}}, {56, {0, 0, 0}}, {54, {}}, {52, {0}}, {50, {9}}, {50, {8}}};
    EXPECT_EQ(reads, rig.commands());
    EXPECT_EQ("Plans <xmlattr>", keys(tree.get_child("zml")));
    const Tree& diving = tree.get_child("zml.Plans.Plan.Diving");
    std::string expectedGases = gasXml("Primary", "0.32000000000000001", "0", "140000");
    for (int i = 0; i < 7; ++i)
        expectedGases += gasXml("Off", "0.20999999999999999", "0", "140000");
    expectedGases += gasXml("Diluent", "0.10000000000000001", "0.5", "120000");
    expectedGases += gasXml("Off", "0.20999999999999999", "0", "140000") + gasXml("Off", "0.20999999999999999", "0", "140000");
    Tree body = tree.get_child("zml");
    body.erase("<xmlattr>");
    EXPECT_EQ("<Plans><Plan><Diving><Gases>" + expectedGases +
                  "</Gases><Algorithm>Vaskel Merrow BGM</Algorithm><DiveMode>Air</DiveMode><LowSetPoint>70000</LowSetPoint>"
                  "<HighSetPoint>110000.00000000001</HighSetPoint><SwitchLowSetPoint><Enabled>true</Enabled><Depth>6.5</Depth>"
                  "</SwitchLowSetPoint><SwitchHighSetPoint><Enabled>false</Enabled><Depth>30</Depth></SwitchHighSetPoint>"
                  "<Altitude>1</Altitude><Conservatism>2</Conservatism></Diving><Device><Name>MARLO</Name>"
                  "<SerialNumber>12345678</SerialNumber><Info><SW>1.2.3</SW></Info></Device><Alarms><MaxDepth>"
                  "<Enabled>true</Enabled><Depth>30</Depth></MaxDepth><DiveTime><Enabled>false</Enabled><Time>2700</Time>"
                  "</DiveTime></Alarms></Plan></Plans>",
              xml(body));
    (void)diving;

    // Written back: the dive mode goes to air (a plan always says "Air"),
    // Off gases come back at the start values and the further word at 0.
    rig.sim.records().clearCommands();
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->savePlans(tree));
    const std::vector<Command> writes = {
        {58, {0}},
        {49, gases({{1, 32, 0, 14, 0, 0}}, 8)},
        {57, gases({{3, 10, 50, 12, 0, 0}}, 3)},
        {55, {7, 11, 1, 0, 65, 0, 0x2C, 0x01}},
        {53, {0, 1, 4}},
        {51, {9, 1, 0x0B, 0xB8}},
        {51, {8, 0, 0x00, 0x2D}},
    };
    EXPECT_EQ(writes, rig.commands());
}

TEST(DivePlans, ValuesAndGasOrderOnTheNuvexT)
{
    ModelRig<NuvexTDevice> rig(27);
    const std::string list = kOff + gasXml("Primary", "0.32", "0", "140000") +
                             "<Gas><State>Diluent</State><Oxygen>0.1</Oxygen><Helium>0</Helium></Gas>" +
                             "<Gas><State>Secondary</State><Oxygen>0.5</Oxygen><Helium>0.2</Helium></Gas>" +
                             gasXml("Primary", "0.29", "0.215", "149999") + "<Gas/>";
    const Tree tree = plan("NuvexT", list, "<DiveMode>EAN</DiveMode><Altitude>2</Altitude><Conservatism>-1</Conservatism>",
                           "<MaxDepth><Enabled>1</Enabled><Depth>30.5</Depth></MaxDepth>"
                           "<DiveTime><Enabled>0</Enabled><Time>90</Time></DiveTime>");
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->savePlans(tree));
    const std::vector<Command> writes = {
        {58, {1}},
        {49, gases({{1, 32, 0, 14, 0, 0}, {2, 50, 20, 0, 0, 0}, {1, 29, 21, 14, 0, 0}}, 8)},
        {53, {0, 2, 1}},
        {51, {9, 1, 0x0B, 0xEA}},
        {51, {8, 0, 0x00, 0x01}},
    };
    EXPECT_EQ(writes, rig.commands());

    // The dive mode texts.
    const std::pair<const char*, uint8_t> modes[] = {{"Air", 0}, {"Nitrox", 0}, {"EAN", 1}, {"Gauge", 2},
                                                     {"Free", 3}, {"Mixed", 4}, {"CCR", 0}};
    for (const auto& [text, byte] : modes) {
        ASSERT_EQ(DEVICE_RESULT_OK,
                  rig.device->savePlans(plan("NuvexT", "", std::string("<DiveMode>") + text +
                                                               "</DiveMode><Altitude>0</Altitude><Conservatism>0</Conservatism>")));
        EXPECT_EQ(byte, rig.sim.records().diveMode()) << text;
    }
}

TEST(DivePlans, PlansThatFailTheirChecksWriteNothing)
{
    ModelRig<UlvoDevice> rig(28);
    const std::string setPoints =
        "<LowSetPoint>70000</LowSetPoint><HighSetPoint>130000</HighSetPoint><SwitchLowSetPoint><Enabled>true</Enabled>"
        "<Depth>6</Depth></SwitchLowSetPoint><SwitchHighSetPoint><Enabled>false</Enabled><Depth>20</Depth></SwitchHighSetPoint>";
    const std::string good = "<DiveMode>CCR</DiveMode>" + setPoints + "<Altitude>0</Altitude><Conservatism>0</Conservatism>";
    const std::string alarms = "<MaxDepth><Enabled>true</Enabled><Depth>40</Depth></MaxDepth><DiveTime><Enabled>true</Enabled><Time>3000</Time></DiveTime>";
    const std::string primary = gasXml("Primary", "0.32", "0", "140000");
    struct Case {
        const char* name;
        Tree tree;
    };
    auto replace = [&](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const Case cases[] = {
        {"another model", plan("RimoX", primary, good, alarms)},
        {"no name", plan("", primary, good, alarms)},
        {"no altitude", plan("MARLO", primary, replace(good, "<Altitude>0</Altitude>", ""), alarms)},
        {"altitude 256", plan("MARLO", primary, replace(good, "<Altitude>0</Altitude>", "<Altitude>256</Altitude>"), alarms)},
        {"conservatism -3", plan("MARLO", primary, replace(good, "<Conservatism>0</Conservatism>", "<Conservatism>-3</Conservatism>"), alarms)},
        {"no dive mode", plan("MARLO", primary, replace(good, "<DiveMode>CCR</DiveMode>", ""), alarms)},
        {"set point 26 bar", plan("MARLO", primary, replace(good, "<HighSetPoint>130000", "<HighSetPoint>2600000"), alarms)},
        {"switch flag not a truth value", plan("MARLO", primary, replace(good, "<Enabled>true</Enabled>", "<Enabled>yes</Enabled>"), alarms)},
        {"oxygen above 100 %", plan("MARLO", gasXml("Primary", "1.5", "0", "140000"), good, alarms)},
        {"oxygen not a number", plan("MARLO", gasXml("Primary", "lots", "0", "140000"), good, alarms)},
        {"gas without helium", plan("MARLO", "<Gas><State>Primary</State><Oxygen>0.32</Oxygen></Gas>", good, alarms)},
        {"PO2 of 26 bar", plan("MARLO", gasXml("Primary", "0.32", "0", "2600000"), good, alarms)},
        {"700 m depth alarm", plan("MARLO", primary, good, replace(alarms, "<Depth>40</Depth>", "<Depth>700</Depth>"))},
        {"no dive time", plan("MARLO", primary, good, replace(alarms, "<Time>3000</Time>", ""))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DEVICE_RESULT_NOT_VALID_DATA, rig.device->savePlans(c.tree)) << c.name;
        EXPECT_TRUE(rig.commands().empty()) << c.name;
    }
    // The same plan, sound, is written; "CCR" is mode 5 on the Ulvo.
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->savePlans(plan("MARLO", primary, good, alarms)));
    EXPECT_EQ(5, rig.sim.records().diveMode());
    EXPECT_EQ(Bytes({7, 13, 1, 0, 60, 0, 200, 0}), rig.sim.records().setPoint());

    // An alarm identifier without a slot is refused unsent.
    Vaskel::DiveComputer::AlarmData alarm;
    alarm.enabled = true;
    rig.sim.records().clearCommands();
    EXPECT_FALSE(rig.device->setAlarmData(12, alarm));
    EXPECT_TRUE(rig.commands().empty());
}

TEST(DivePlans, RimoXOneGasAndItsSettingsElement)
{
    ModelRig<RimoXDevice> rig(25);
    rig.sim.records().setMixtures({2, 36, 0, 16, 0, 0});
    Tree tree;
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->loadPlans(tree));
    EXPECT_EQ(gasXml("Secondary", "0.35999999999999999", "0", "160000") + "<settings><Mixtures/></settings>",
              xml(tree.get_child("zml.Plans.Plan.Diving.Gases")));
    EXPECT_EQ("Vaskel Technical BGM", tree.get<std::string>("zml.Plans.Plan.Diving.Algorithm"));
    EXPECT_FALSE(tree.get_child_optional("zml.Plans.Plan.Diving.LowSetPoint"));

    // Its own plan goes back: "settings" has no State and is skipped.
    rig.sim.records().clearCommands();
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->savePlans(tree));
    EXPECT_EQ((Command{49, {2, 36, 0, 16, 0, 0}}), rig.commands().at(1));
    // Only the first taken gas reaches it; without one, the start values.
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->savePlans(plan("RimoX", kOff + gasXml("Primary", "0.32", "0", "140000") +
                                                                      gasXml("Secondary", "0.5", "0", "140000"),
                                                           "<DiveMode>CCR</DiveMode><Altitude>0</Altitude><Conservatism>0</Conservatism>")));
    EXPECT_EQ(Bytes({1, 32, 0, 14, 0, 0}), rig.sim.records().mixtures());
    EXPECT_EQ(0, rig.sim.records().diveMode());
    ASSERT_EQ(DEVICE_RESULT_OK, rig.device->savePlans(plan("RimoX", kOff)));
    EXPECT_EQ(kDefaultGas, rig.sim.records().mixtures());
}

TEST(DivePlans, SelvaXAndNerithLists)
{
    {
        ModelRig<SelvaXDevice> rig(26);
        rig.sim.records().setMixtures(gases({{0, 50, 0, 14, 0, 0}, {1, 32, 0, 14, 0, 0}, {2, 80, 0, 16, 0, 0}}, 3));
        Tree tree;
        ASSERT_EQ(DEVICE_RESULT_OK, rig.device->loadPlans(tree));
        EXPECT_EQ(4u, tree.get_child("zml.Plans.Plan.Diving.Gases").size());
        EXPECT_EQ("", xml(tree.get_child("zml.Plans.Plan.Diving.Gases").back().second));
        rig.sim.records().clearCommands();
        ASSERT_EQ(DEVICE_RESULT_OK, rig.device->savePlans(tree));
        // Taken gases move to the front, the rest at the start values.
        EXPECT_EQ((Command{49, gases({{1, 32, 0, 14, 0, 0}, {2, 80, 0, 16, 0, 0}}, 3)}), rig.commands().at(1));
        // Four Primary gases: the fourth is ignored.
        const std::string four = gasXml("Primary", "0.21", "0", "140000") + gasXml("Primary", "0.22", "0", "140000") +
                                 gasXml("Primary", "0.23", "0", "140000") + gasXml("Primary", "0.24", "0", "140000");
        ASSERT_EQ(DEVICE_RESULT_OK, rig.device->savePlans(plan("SelvaX", four)));
        EXPECT_EQ(gases({{1, 21, 0, 14, 0, 0}, {1, 22, 0, 14, 0, 0}, {1, 23, 0, 14, 0, 0}}, 3), rig.sim.records().mixtures());
    }
    {
        ModelRig<Nerith> rig(21);
        rig.sim.records().setMixtures(gases({{1, 32, 0, 14, 0, 0}, {7, 40, 0, 14, 0, 0}}, 8));
        Tree tree;
        ASSERT_EQ(DEVICE_RESULT_OK, rig.device->loadPlans(tree));
        const Tree& list = tree.get_child("zml.Plans.Plan.Diving.Gases");
        EXPECT_EQ(9u, list.size());
        // A state byte without a word: an empty "State", skipped when written.
        EXPECT_EQ("", std::next(list.begin())->second.get<std::string>("State"));
        Tree noMode = tree;
        noMode.get_child("zml.Plans.Plan.Diving").erase("DiveMode");
        rig.sim.records().clearCommands();
        ASSERT_EQ(DEVICE_RESULT_OK, rig.device->savePlans(noMode));
        const std::vector<Command> writes = {{49, gases({{1, 32, 0, 14, 0, 0}}, 8)}, {53, {0, 0, 2}},
                                             {51, {9, 0, 0, 0}}, {51, {8, 0, 0, 0}}};
        EXPECT_EQ(writes, rig.commands());
    }
}

TEST(DivePlans, LostDeviceGivesTheFullDocumentAndTheFailedResult)
{
    ModelRig<UlvoDevice> rig(28);
    rig.silence();
    Tree tree;
    EXPECT_NE(DEVICE_RESULT_OK, rig.device->loadPlans(tree));
    const Tree& diving = tree.get_child("zml.Plans.Plan.Diving");
    EXPECT_EQ(11u, diving.get_child("Gases").size());
    Tree first;
    first.add_child("Gas", diving.get_child("Gases").front().second);
    EXPECT_EQ(gasXml("Off", "0.20999999999999999", "0", "140000"), xml(first));
    EXPECT_EQ("0", diving.get<std::string>("Altitude"));
    EXPECT_EQ("0", diving.get<std::string>("Conservatism"));
    EXPECT_EQ("false", tree.get<std::string>("zml.Plans.Plan.Alarms.MaxDepth.Enabled"));
    EXPECT_EQ("0", tree.get<std::string>("zml.Plans.Plan.Alarms.DiveTime.Time"));
    Vaskel::DiveProfile::MixtureSet set;
    EXPECT_FALSE(rig.device->getMixtures(set));
    EXPECT_EQ(21, set.mixtures[0].oxygen);
    // A failed write ends the plan with its result.
    EXPECT_NE(DEVICE_RESULT_OK, rig.device->savePlans(tree));
}

} // namespace
