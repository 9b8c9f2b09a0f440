#pragma once
// What the fuzz targets that start from an XML text share: the text read
// into a tree, or false where it is no XML the reader takes.

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <exception>
#include <sstream>
#include <string>

namespace FuzzSupport {

inline bool parseXml(const std::string& text, boost::property_tree::ptree& tree)
{
    try {
        std::istringstream in(text);
        boost::property_tree::read_xml(in, tree);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace FuzzSupport
