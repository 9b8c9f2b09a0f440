// Custom modes end to end: the stand-in web service holds a user device with
// custom-mode groups, custom modes and the rules they display; the facade's
// settings sync writes them into the device tree through the shipped adapter
// rules, and the custom-mode converter of a wrist device turns that tree into
// its exercise configuration. What the adapters write is what the converter
// reads: names, activities, custom-mode ids, settings, displays and rule
// configuration all arrive.

#include <fstream>
#include <sstream>

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Device/DizEndDevice.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneCustomMode.h"
#include "Tarvo/Device/Matcher/DevicesDocument.h"
#include "Tarvo/REST/PathovaService.h"
#include "Tarvo/REST/WebSyncChain.h"
#include "support/BXmlImageReader.h"
#include "support/UserDeviceStore.h"
#include "support/WebStandIn.h"

namespace tests_Sync_test_custom_modes_end_to_end {
using boost::property_tree::ptree;
using nlohmann::json;
using Vuduzudad::Corvane::CorvaneCustomModeConverter;

namespace {

const std::string kAppKey = "AppKeyCm4Ee7Tt2Oo9";
const std::string kEmail = "modes.owner@example.org";
const std::string kUserKey = "UserKeyCm8Rr3";
const std::string kSerial = "1234567890";

std::string sourceFile(const std::string& relative)
{
    std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

json pathovaFixture(const std::string& name)
{
    return json::parse(sourceFile("tests/support/data/pathova/" + name));
}

// A wrist device of a shipped mapping entry, with its identity and options
// but no host: the converter asks it for options only.
class MappedWristDevice : public DizEndDevice {
public:
    explicit MappedWristDevice(const Vuduzudad::DeviceEntry& entry)
        : DizEndDevice(identity(entry), nullptr)
    {
        setModel(entry.model);
        if (entry.options)
            setOptions(*entry.options);
    }
    std::string getDeviceFamily() override { return "Dravik"; }
    std::string getClassName() override { return "MappedWristDevice"; }

private:
    static DizExtendedDeviceInfo identity(const Vuduzudad::DeviceEntry& entry)
    {
        DizExtendedDeviceInfo info;
        info.setName(entry.name);
        info.setSerial(kSerial);
        info.softwareVersion = DizVersion(1, 4, 0);
        return info;
    }
};

std::unique_ptr<MappedWristDevice> shippedDevice(const std::string& name)
{
    std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/config/Devices.xml");
    const Vuduzudad::DevicesDocument document = Vuduzudad::loadDevicesDocument(Vuduzudad::readDevicesXml(in));
    for (const auto& entry : document.entries)
        if (entry.name == name)
            return std::make_unique<MappedWristDevice>(entry);
    ADD_FAILURE() << "no mapping entry " << name;
    return nullptr;
}

ptree settingsTree()
{
    std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/tests/support/data/device_trees/settings.xml");
    ptree document;
    boost::property_tree::read_xml(in, document, boost::property_tree::xml_parser::trim_whitespace);
    return document.get_child("devicetree");
}

// "NAME=VALUE" of each DATA leaf of a record.
std::vector<std::string> leaves(const ptree& record)
{
    std::vector<std::string> out;
    for (const auto& [key, leaf] : record)
        if (key == "DATA")
            out.push_back(leaf.get<std::string>("NAME") + "=" + leaf.get<std::string>("VALUE"));
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(CustomModesEndToEnd, WebCustomModesBecomeTheDevicesExerciseConfiguration)
{
    std::ifstream definitions(std::string(TARVO_SOURCE_DIR) + "/config/ServiceAdapter.xml");
    ASSERT_TRUE(ServiceAdapterFactory::appInstance().init(definitions));
    Ridodu::registerWebSyncChains();

    TestSupport::WebStandIn server;
    TestSupport::UserDeviceStore store(server);
    store.setAppkey(kAppKey);
    store.addUser(kEmail, kUserKey);
    store.registerDevice(kEmail, pathovaFixture("userdevices_" + kSerial + ".json"));
    const json modes = pathovaFixture("custom_modes.json");
    store.setCustomModes(kSerial, modes["CustomModeGroups"], modes["CustomModes"]);
    store.putDocument("/rules/1001", pathovaFixture("rules_1001.json"));
    store.putDocument("/rules/1002", pathovaFixture("rules_1002.json"));

    Ridodu::PathovaService facade(Pathova::Testing);
    facade.setUrl(server.baseUrl());
    facade.setAppkey(kAppKey);
    facade.setUser(kEmail);
    facade.setUserkey(kUserKey);
    ptree tree = settingsTree();
    ASSERT_EQ(facade.syncDeviceSettings(tree, false), 0);

    std::unique_ptr<MappedWristDevice> device = shippedDevice("Tessal");
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->hasOption("custommodeconfig.ruleconfig"));
    CorvaneCustomModeConverter converter(device.get(), "e2e");
    ASSERT_TRUE(converter.convertTreeToDevice(tree));
    ASSERT_GT(converter.imageLength, 0);

    const ptree& exercise = converter.deviceTree.get_child("DEVICE_CUSTOM.EXERCISE_MODES");
    std::vector<const ptree*> modesOut;
    for (const auto& [key, mode] : exercise)
        if (key == "EXERCISE_MODES_MODE")
            modesOut.push_back(&mode);
    ASSERT_EQ(modesOut.size(), 3u);

    // The settings record of each mode: the web's name, activity, id and
    // switches.
    const std::vector<std::string> run = leaves(modesOut[0]->get_child("EXERCISE_MODES_SETTING"));
    for (const char* item : {"EXERCISENAME=Run", "ACTIVITYID=3", "CMIDLOW=101", "CMIDHIGH=0", "USEHW=3",
                             "GPSPOWERMODE=1", "RECORDINGINTERVAL=1", "AUTOLAP=1000", "HRLIMITSUSE=1",
                             "HRHIGH=160", "HRLOW=120"})
        EXPECT_TRUE(contains(run, item)) << item;
    const std::vector<std::string> trail = leaves(modesOut[1]->get_child("EXERCISE_MODES_SETTING"));
    EXPECT_TRUE(contains(trail, "EXERCISENAME=Trail"));
    EXPECT_TRUE(contains(trail, "CMIDLOW=102"));
    EXPECT_TRUE(contains(leaves(modesOut[2]->get_child("EXERCISE_MODES_SETTING")), "ACTIVITYID=5"));

    // The first user display: type 5 with heart rate (11) and distance (8) in
    // its rows and the views 7 and 20 as shortcuts, before the fixed ones.
    const ptree& display = modesOut[0]->get_child("EXERCISE_MODES_DISPLAYS").begin()->second;
    std::vector<std::string> fields;
    for (const auto& [key, field] : display) {
        if (key != "EXERCISE_MODES_DISP_FIELD")
            continue;
        std::string text = leaves(field.get_child("EXERCISE_MODES_DISP_FIELD_SETTING")).back();
        for (const auto& [part, shortcut] : field)
            if (part == "EXERCISE_MODES_DISP_FIELD_SHORTCUT")
                text += " " + leaves(shortcut).back();
        fields.push_back(text);
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"TYPE=21", "TYPE=10", "TYPE=0 TYPE=5 TYPE=1"}));

    // Rule configuration by the running index; the mode without displayed
    // rules has none.
    auto rules = [](const ptree& mode) {
        std::vector<std::string> out;
        if (auto list = mode.get_child_optional("EXERCISE_MODES_RULES"))
            for (const auto& [key, rule] : *list) {
                const std::vector<std::string> values = leaves(rule);
                std::string text;
                for (const std::string& value : values)
                    text += (text.empty() ? "" : " ") + value;
                out.push_back(text);
            }
        return out;
    };
    EXPECT_EQ(rules(*modesOut[0]), (std::vector<std::string>{"RULEIDX=0 USERULE=1 LOGRULE=0",
                                                             "RULEIDX=1 USERULE=1 LOGRULE=1"}));
    EXPECT_TRUE(rules(*modesOut[1]).empty());
    EXPECT_EQ(rules(*modesOut[2]), (std::vector<std::string>{"RULEIDX=2 USERULE=1 LOGRULE=1"}));

    // Visible groups only, their custom-mode ids as mode positions.
    std::vector<std::string> sports;
    for (const auto& [key, sport] : converter.deviceTree.get_child("DEVICE_CUSTOM.SPORT_MODES")) {
        std::string text;
        for (const auto& [part, record] : sport)
            text += (text.empty() ? "" : " ") + leaves(record).back();
        sports.push_back(text);
    }
    EXPECT_EQ(sports, (std::vector<std::string>{
                          "SPORT_MODE_SETTING_NAME=Running SPORT_MODE_ACTIVITY_ID=3 SPORT_MODE_EXERCISE=0 "
                          "SPORT_MODE_EXERCISE=1",
                          "SPORT_MODE_SETTING_NAME=Cycling SPORT_MODE_ACTIVITY_ID=5 SPORT_MODE_EXERCISE=2"}));

    // The image holds the same: three modes and two sport modes.
    const std::vector<BXmlTest::Record> image =
        BXmlTest::walkImage(converter.image.get(), static_cast<std::size_t>(converter.imageLength));
    ASSERT_EQ(image.size(), 1u);
    EXPECT_EQ(image[0].tag, BXmlTest::DEVICE_CUSTOM);
    std::size_t modeRecords = 0;
    std::size_t sportRecords = 0;
    for (const BXmlTest::Record& part : image[0].children)
        for (const BXmlTest::Record& record : part.children) {
            modeRecords += record.tag == BXmlTest::EXERCISE_MODES_MODE;
            sportRecords += record.tag == BXmlTest::SPORT_MODE;
        }
    EXPECT_EQ(modeRecords, 3u);
    EXPECT_EQ(sportRecords, 2u);
}

} // namespace
} // namespace tests_Sync_test_custom_modes_end_to_end
