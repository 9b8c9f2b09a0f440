// The shipped "ServiceAdapter.xml": complete, made of known names only, and
// converting the web service's firmware answers into what the engine reads.

#include "AdapterTestSupport.h"

#include "Tarvo/Adapter/JSONAdapter.h"
#include "Tarvo/Common/Units.h"

#include <gtest/gtest.h>

#include <set>

namespace tests_Web_test_shipped_definitions {
using namespace WebTest;
using Ridodu::JSONAdapter;

namespace {

// Checks the shipped adapter definitions in three ways: through a TestFactory that the Shipped
// fixture loads before each test, by walking the raw XML with Boost.PropertyTree, and by running
// two of its trees on recorded JSON answers. The fixture's SetUp asserts, so a file that fails to
// load, or that lacks the adapter, stops each test before its body runs. The raw walk checks each
// node against closed lists of types, converters and units, and checks its key against
// kCredentials through touchesCredentials. The last test loads the same file into the process-wide
// factory instead of the fixture's own.
const std::string kCredentials = "zml.DeviceSettings.Personal.PathovaCredentials";

struct Shipped : ::testing::Test {
    TestFactory factory;
    std::shared_ptr<ServiceAdapter> pathova;

    void SetUp() override
    {
        ASSERT_TRUE(factory.initFromFile(shippedDefinitionsPath()));
        pathova = factory.getAdapter(ServiceAdapterFactory::kPathova);
        ASSERT_TRUE(pathova);
    }
};

// Every rule set of a node: its own attributes and those of its listItem
// and keyList children.
std::vector<const ptree*> ruleSets(const ptree& node)
{
    // The returned pointers point into node, so they are only valid while node lives.
    std::vector<const ptree*> sets;
    if (auto attributes = node.get_child_optional("<xmlattr>"))
        sets.push_back(&*attributes);
    // Each name is a path, so get_child_optional takes only the first listItem and the first
    // keyList child, and a second child of either name is not checked.
    for (const char* child : {"listItem", "keyList"})
        if (auto attributes = node.get_child_optional(std::string(child) + ".<xmlattr>"))
            sets.push_back(&*attributes);
    return sets;
}

// True when sending the key's subtree would involve the credentials: the key equals kCredentials,
// lies below it, is one of its ancestors, or contains the last segment of kCredentials anywhere.
// For example, "zml.DeviceSettings" counts, because kCredentials starts with
// "zml.DeviceSettings."; rfind(x, 0) == 0 is a starts-with test.
bool touchesCredentials(const std::string& key)
{
    // A node without a key attribute reaches here as "" and never counts as touching the
    // credentials.
    if (key.empty())
        return false;
    return key == kCredentials || key.rfind(kCredentials + ".", 0) == 0 ||
           kCredentials.rfind(key + ".", 0) == 0 || key.find("PathovaCredentials") != std::string::npos;
}

TEST_F(Shipped, EveryTreeIsPresentAndNothingIsReported)
{
    // Every name from requiredTreeNames must resolve on the adapter, and streaming the name makes
    // a failure say which tree is missing.
    for (const std::string& name : ServiceAdapterFactory::requiredTreeNames())
        EXPECT_TRUE(pathova->getAdapter(name)) << name;
    // Constructed just before the report, so log.size() covers anything reportMissingTrees logs.
    LogLines log;
    EXPECT_EQ(factory.reportMissingTrees(), 0u);
    EXPECT_EQ(log.size(), 0u);
}

TEST_F(Shipped, RulesUseKnownNamesOnlyAndNeverSendTheCredentials)
{
    const std::set<std::string> types = {"bool",  "string", "uint8", "uint16", "uint32", "int8",
                                         "int16", "int32",  "float", "double", "array"};
    const std::set<std::string> converters = {"none", "invert", "complement", "dateYear",
                                              "dateOnly", "listOfLists", "activityMap"};
    // The file is parsed into a function-local static, so the returned reference stays valid after
    // the lambda ends. read_xml keeps XML comments as "<xmlcomment>" children, which the loop
    // skips.
    const ptree& document = [&]() -> const ptree& {
        static ptree read;
        std::ifstream in(shippedDefinitionsPath());
        boost::property_tree::read_xml(in, read);
        return read;
    }();
    std::size_t nodes = 0;
    for (const auto& adapter : document.get_child("adapters")) {
        if (adapter.first == "<xmlcomment>")
            continue;
        for (const auto& tree : adapter.second) {
            // Other children of an adapter, such as its "<xmlattr>", are not trees and are
            // skipped.
            if (tree.first != "tree")
                continue;
            const std::string format = tree.second.get<std::string>("<xmlattr>.format", "");
            // A tree has either no format attribute or format "2", and only format-2 trees may use
            // the array type checked below.
            EXPECT_TRUE(format.empty() || format == "2");
            for (const auto& node : tree.second) {
                if (node.first != "node")
                    continue;
                ++nodes;
                const std::string where = tree.second.get<std::string>("<xmlattr>.name") + ": " +
                                          node.second.get<std::string>("<xmlattr>.target", "(no target)");
                EXPECT_TRUE(node.second.get_optional<std::string>("<xmlattr>.target")) << where;
                EXPECT_FALSE(touchesCredentials(node.second.get<std::string>("<xmlattr>.key", ""))) << where;
                for (const ptree* rules : ruleSets(node.second)) {
                    const std::string type = rules->get<std::string>("type", "");
                    // A rule set without a type reads as "", which is not in the list, so each
                    // rule set must name a type.
                    EXPECT_EQ(types.count(type), 1u) << where << " type " << type;
                    if (format.empty()) {
                        EXPECT_NE(type, "array") << where;
                    }
                    const std::string converter = rules->get<std::string>("converter", "none");
                    EXPECT_EQ(converters.count(converter), 1u) << where << " converter " << converter;
                    const std::string unit = rules->get<std::string>("unit", "none");
                    // A unit must parse to something other than UNIT_NONE, and 1.0 must convert
                    // both to and from its internal unit without throwing.
                    if (unit != "none") {
                        Unit::UnitType u = Unit::TypeFromString(unit);
                        EXPECT_NE(u, Unit::UNIT_NONE) << where << " unit " << unit;
                        EXPECT_NO_THROW(Unit::Convert(u, Unit::InternalTypeForUnit(u), 1.0)) << where;
                        EXPECT_NO_THROW(Unit::Convert(Unit::InternalTypeForUnit(u), u, 1.0)) << where;
                    }
                }
            }
        }
    }
    // Guards against a walk that visits no nodes at all, where every check above would pass
    // without testing anything.
    EXPECT_GE(nodes, 4u);
}

TEST_F(Shipped, FirmwareAnswersGiveTheVersionAndTheUris)
{
    LogLines log;
    ptree firmware;
    const ptree version = JSONAdapter::deserializeToPtree(webFixture("devices_Corvane_B.json"), false);
    // The version answer lands under hardware.firmware in the same tree that the firmware answer
    // is converted into next.
    pathova->getAdapter("hardware")->convert(firmware, version, true, "u***");
    EXPECT_EQ(firmware.get<std::string>("hardware.firmware.version"), "1.6.28");
    EXPECT_EQ(firmware.get<std::string>("hardware.firmware.uri"), "Corvane/B/firmware/1.6.28");

    const ptree info =
        JSONAdapter::deserializeToPtree(webFixture("devices_Corvane_B_firmware_1.6.28.json"), false);
    // Converts into the tree that already holds the hardware.* keys.
    pathova->getAdapter("firmware")->convert(firmware, info, true, "u***");
    EXPECT_EQ(firmware.get<std::string>("firmware.binaryUri"), "/devices/Corvane/B/firmware/1.6.28/binary");
    EXPECT_EQ(firmware.get<std::string>("firmware.version"), "1.6.28");
    // What the image must be, as the record gives it.
    EXPECT_EQ(firmware.get<std::string>("firmware.size"), "412672");
    EXPECT_EQ(firmware.get<std::string>("firmware.sha256"),
              "5D1E2C9A7B3F40E68C21D9F0A4B7E3C1D2F5A6B7C8D9E0F1A2B3C4D5E6F70819");
    // The version answer's values stay beside the information's.
    EXPECT_EQ(firmware.get<std::string>("hardware.firmware.uri"), "Corvane/B/firmware/1.6.28");
    EXPECT_EQ(log.size(), 0u);

    // An answer without the members converts to nothing, without an error.
    ptree empty;
    // A JSON object with none of the expected members leaves the target with no children.
    pathova->getAdapter("firmware")->convert(empty, JSONAdapter::deserializeToPtree("{\"x\":1}", false), true, "u***");
    EXPECT_TRUE(empty.empty());
}

TEST_F(Shipped, StartUpReadsTheShippedFileIntoTheProcessWideFactory)
{
    std::ifstream in(shippedDefinitionsPath());
    // Loads the process-wide singleton, not the fixture's factory, so later tests in the same
    // process see these definitions there.
    ASSERT_TRUE(ServiceAdapterFactory::appInstance().init(in));
    EXPECT_TRUE(ServiceAdapterFactory::appInstance().findTreeAdapter("firmware", "tag"));
}

} // namespace
} // namespace tests_Web_test_shipped_definitions
