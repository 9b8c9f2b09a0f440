// Reading the service adapter definitions and looking names up.

#include "AdapterTestSupport.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <gtest/gtest.h>

namespace tests_Web_test_service_adapter_definitions {
using namespace WebTest;

namespace {

std::string fixture(const std::string& name)
{
    return std::string(TARVO_TEST_DATA) + "/" + name;
}

// The names of the trees a service adapter holds, in look-up order of the
// given candidates.
std::vector<std::string> treesFound(const ServiceAdapter& adapter, std::vector<std::string> names)
{
    std::vector<std::string> found;
    for (const std::string& name : names)
        if (adapter.getAdapter(name))
            found.push_back(name);
    return found;
}

TEST(ServiceAdapterDefinitions, LaterAdapterOfANameReplacesTheEarlier)
{
    TestFactory factory;
    EXPECT_TRUE(factory.initFromFile(fixture("same_name_twice.xml")));
    auto pathova = factory.getAdapter("Pathova");
    ASSERT_TRUE(pathova);
    EXPECT_EQ(treesFound(*pathova, {"first", "second"}), std::vector<std::string>{"second"});
}

TEST(ServiceAdapterDefinitions, AnyElementNameIsAnAdapterAndTreesAreFoundExactly)
{
    TestFactory factory;
    ASSERT_TRUE(factory.initFromFile(fixture("element_names.xml")));
    EXPECT_TRUE(factory.hasAdapter("Pathova"));
    EXPECT_TRUE(factory.hasAdapter("Relay"));
    EXPECT_TRUE(factory.hasAdapter("Third"));
    EXPECT_FALSE(factory.hasAdapter("pathova"));
    EXPECT_FALSE(factory.getAdapter("Unknown"));

    auto pathova = factory.getAdapter("Pathova");
    ASSERT_TRUE(pathova);
    // Two trees of one name: the first is found.
    auto settings = pathova->getAdapter("settings");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->format(), "2");
    EXPECT_EQ(settings->rules().get<std::string>("node.<xmlattr>.key"), "a");
    EXPECT_FALSE(pathova->getAdapter("Settings"));
    EXPECT_FALSE(pathova->getAdapter("ignored"));
    EXPECT_EQ(pathova->getAdapter("legacy")->format(), "1");
}

TEST(ServiceAdapterDefinitions, FormatChoosesTheRulesAndAnUnknownOneConvertsNothing)
{
    TestFactory factory;
    ASSERT_TRUE(factory.initFromFile(fixture("element_names.xml")));
    auto pathova = factory.getAdapter("Pathova");
    ptree source;
    source.put("a", "x");
    source.put("c", "y");
    for (const char* name : {"settings", "legacy"}) {
        ptree target;
        pathova->getAdapter(name)->convert(target, source, false, "tag");
        if (std::string(name) == "settings")
            EXPECT_EQ(target.get<std::string>("b"), "x");
        else
            EXPECT_TRUE(target.empty()) << name;
    }
}

TEST(ServiceAdapterDefinitions, BrokenDocumentsFailAndLeaveTheDefinitionsAsTheyWere)
{
    struct Case {
        const char* file;
        const char* error; // a piece of the exception's text
    };
    const Case cases[] = {
        {"comment_between_adapters.xml", "No such node"},
        {"tree_without_name.xml", "No such node"},
        {"adapters_with_attribute.xml", "No such node"},
        {"adapter_without_name.xml", "No such node"},
        {"no_adapters.xml", "No such node (adapters)"},
        {"empty.xml", ""},
        {"not_well_formed.xml", ""},
        {"does_not_exist.xml", "read error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TestFactory factory;
        ASSERT_TRUE(factory.init(std::string("<adapters><adapter name=\"Early\"><tree name=\"kept\"/>"
                                             "</adapter></adapters>")));
        std::string error;
        try {
            factory.initFromFile(fixture(c.file));
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_FALSE(error.empty());
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Nothing of the failing document was registered, nothing replaced.
        EXPECT_FALSE(factory.hasAdapter("Late"));
        ASSERT_TRUE(factory.getAdapter("Early"));
        EXPECT_TRUE(factory.getAdapter("Early")->getAdapter("kept"));
        EXPECT_FALSE(factory.getAdapter("Early")->getAdapter("a"));
    }
}

TEST(ServiceAdapterDefinitions, InitFromTreeTextAndStreamAgree)
{
    const std::string text = readFile(fixture("element_names.xml"));
    TestFactory fromText, fromStream, fromTree;
    EXPECT_TRUE(fromText.init(text));
    std::istringstream in(text);
    EXPECT_TRUE(fromStream.init(in));
    std::istringstream again(text);
    ptree document;
    boost::property_tree::read_xml(again, document);
    EXPECT_TRUE(fromTree.init(document));
    for (TestFactory* factory : {&fromText, &fromStream, &fromTree}) {
        EXPECT_TRUE(factory->hasAdapter("Third"));
        EXPECT_TRUE(factory->getAdapter("Pathova")->getAdapter("settings"));
    }
}

TEST(ServiceAdapterDefinitions, MissingTreesAreReportedOneLineEach)
{
    LogLines log;
    TestFactory factory;
    EXPECT_EQ(factory.reportMissingTrees(), 1u);
    EXPECT_EQ(log.count("[ERROR] ServiceAdapterFactory: no service adapter \"Pathova\""), 1u);

    log.clear();
    factory.init(std::string("<adapters><a name=\"Pathova\"><tree name=\"hardware\"/>"
                             "<tree name=\"Firmware\"/></a></adapters>"));
    const std::size_t expected = ServiceAdapterFactory::requiredTreeNames().size() - 1;
    EXPECT_EQ(factory.reportMissingTrees(), expected);
    EXPECT_EQ(log.count("[ERROR] ServiceAdapterFactory: no tree \""), expected);
    EXPECT_EQ(log.count("no tree \"firmware\" under the service adapter \"Pathova\""), 1u);
    EXPECT_EQ(log.count("no tree \"hardware\""), 0u);
}

TEST(ServiceAdapterDefinitions, OperationsFindTheirTreeOrSayWhichNameIsMissing)
{
    LogLines log;
    TestFactory factory;
    EXPECT_FALSE(factory.findTreeAdapter("hardware", "u***@example.com"));
    EXPECT_EQ(log.count("[ERROR] [u***@example.com] ServiceAdapterFactory: no service adapter "
                        "\"Pathova\" for the tree \"hardware\""),
              1u);

    ASSERT_TRUE(factory.initFromFile(shippedDefinitionsPath()));
    EXPECT_TRUE(factory.findTreeAdapter("hardware", "tag"));
    EXPECT_FALSE(factory.findTreeAdapter("Hardware", "tag"));
    EXPECT_EQ(log.count("[ERROR] [tag] ServiceAdapterFactory: no tree \"Hardware\" under the "
                        "service adapter \"Pathova\""),
              1u);
}

TEST(ServiceAdapterDefinitions, TheProcessWideFactoryIsOne)
{
    EXPECT_EQ(&ServiceAdapterFactory::appInstance(), &ServiceAdapterFactory::appInstance());
}

} // namespace
} // namespace tests_Web_test_service_adapter_definitions
