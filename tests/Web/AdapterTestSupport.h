#pragma once

// Helpers of the adapter tests: a factory of their own (the process-wide one
// stays untouched), rule trees from XML text, and the shared log recorder.

#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Device/LogCapture.h"

#include <boost/property_tree/xml_parser.hpp>

#include <fstream>
#include <sstream>
#include <string>

namespace WebTest {

using boost::property_tree::ptree;

struct TestFactory : ServiceAdapterFactory {
};

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string shippedDefinitionsPath()
{
    return std::string(TARVO_SOURCE_DIR) + "/config/ServiceAdapter.xml";
}

inline std::string webFixture(const std::string& name)
{
    return readFile(std::string(TARVO_SOURCE_DIR) + "/tests/support/data/pathova/" + name);
}

// A tree adapter from the text of one `tree` element.
inline TreeAdapter treeAdapter(const std::string& treeXml)
{
    std::istringstream in(treeXml);
    ptree document;
    boost::property_tree::read_xml(in, document, boost::property_tree::xml_parser::trim_whitespace);
    const ptree& tree = document.get_child("tree");
    return TreeAdapter(tree.get<std::string>("<xmlattr>.name", "t"), tree,
                       tree.get<std::string>("<xmlattr>.format", ""));
}

// A data tree from XML text (no attributes needed in the data trees here).
inline ptree xmlTree(const std::string& xml)
{
    std::istringstream in(xml);
    ptree tree;
    boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
    return tree;
}

inline std::string xmlText(const ptree& tree)
{
    std::ostringstream out;
    boost::property_tree::write_xml(out, tree);
    std::string text = out.str();
    // Drop the declaration the writer puts first.
    const std::size_t end = text.find("?>");
    if (end == std::string::npos)
        return text;
    return text.substr(text.compare(end + 2, 1, "\n") == 0 ? end + 3 : end + 2);
}

// Collects the log lines written while it lives, at every level.
using LogLines = DeviceTest::LogCapture;

} // namespace WebTest
