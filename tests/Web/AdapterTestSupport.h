#pragma once

// Helpers of the adapter tests: a factory of their own (the process-wide one
// stays untouched), rule trees from XML text, and a log recorder.

#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Common/Logging.h"

#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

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
class LogLines {
public:
    LogLines() : m_previousLevel(Tarvo::getDebugLevel())
    {
        {
            std::lock_guard<std::mutex> lock(mutex());
            lines().clear();
        }
        Tarvo::setDebugLevel(LOG_TRACE);
        Tarvo::setDebugLogCallback(&record);
    }
    ~LogLines()
    {
        Tarvo::setDebugLogCallback(nullptr);
        Tarvo::setDebugLevel(m_previousLevel);
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    static std::size_t count(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex());
        return std::count_if(lines().begin(), lines().end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    static std::size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex());
        return lines().size();
    }
    static void clear()
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
    }

private:
    static bool record(LogLevel, const char* line)
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().emplace_back(line);
        return false;
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }

    int m_previousLevel;
};

} // namespace WebTest
