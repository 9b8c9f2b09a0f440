#include "support/LinkMapping.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <sstream>

namespace TestSupport {

namespace pt = boost::property_tree;

namespace {

std::string linkDocument(std::istream& shipped, const char* attribute, const std::string& wanted, uint16_t port)
{
    pt::ptree document;
    try {
        pt::read_xml(shipped, document, pt::xml_parser::trim_whitespace | pt::xml_parser::no_comments);
    } catch (const pt::xml_parser_error&) {
        return std::string();
    }
    pt::ptree link;
    // One link subtree serves as the port of every matched entry.
    link.put("<xmlattr>.type", "NETWORK");
    link.put("driver", "not_used");
    link.put("match.type", "network");
    link.put("options.tcpaddress", "127.0.0.1");
    link.put("options.tcpport", port);

    const auto shippedDevices = document.get_child_optional("devices");
    if (!shippedDevices)
        return std::string();
    pt::ptree devices;
    for (const auto& [key, entry] : *shippedDevices) {
        // Children other than "device" are skipped; an entry without the attribute reads as empty
        // and so never matches a non-empty value.
        if (key != "device" || entry.get<std::string>(std::string("<xmlattr>.") + attribute, "") != wanted)
            continue;
        pt::ptree copy;
        // The port goes first, where the shipped entries have it.
        for (const auto& [part, value] : entry) {
            // Other children keep their order; an entry with no "port" child gets no link.
            if (part == "port")
                copy.add_child("port", link);
            else
                copy.add_child(part, value);
        }
        devices.add_child("device", copy);
    }
    if (devices.empty())
        return std::string();
    pt::ptree out;
    out.add_child("devices", devices);
    std::ostringstream text;
    pt::write_xml(text, out, pt::xml_writer_make_settings<std::string>(' ', 2));
    return text.str();
}

} // namespace

std::string mappingOnLink(std::istream& shipped, const std::string& entryName, uint16_t port)
{
    return linkDocument(shipped, "name", entryName, port);
}

std::string mappingOfClassOnLink(std::istream& shipped, const std::string& classKey, uint16_t port)
{
    return linkDocument(shipped, "type", classKey, port);
}

} // namespace TestSupport
