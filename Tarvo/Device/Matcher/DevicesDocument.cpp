/*
 * Turns the devices mapping XML into checked entries. readDevicesXml parses the text into a data
 * tree, and readDeviceEntry turns one `device` element into a DeviceEntry or throws with the
 * reason. loadDevicesDocument runs readDeviceEntry over every `device` child, applies the caller's
 * check, keeps the sound entries and counts the others. Faults inside `port` are rethrown as
 * PortMatchError so the loader logs them with their own line; every other fault takes the general
 * line.
 */
#include "Tarvo/Device/Matcher/DevicesDocument.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Matcher/MatchPort.h"
#include "Tarvo/Device/Matcher/MatchTree.h"
#include "Tarvo/Vuduzudad/Port/PortManager.h"

#include <boost/property_tree/xml_parser.hpp>

#include <stdexcept>

namespace Vuduzudad {

namespace {

using Tree = boost::property_tree::ptree;

std::string requiredAttribute(const Tree& element, const std::string& where, const std::string& name)
{
    // Attributes live under "<xmlattr>"; `where` only names the element in the message, e.g.
    // "device 'X' lacks the attribute 'type'".
    auto value = element.get_optional<std::string>("<xmlattr>." + name);
    if (!value)
        throw std::runtime_error(where + " lacks the attribute '" + name + "'");
    return *value;
}

const Tree& requiredChild(const Tree& element, const std::string& where, const std::string& name)
{
    auto child = element.get_child_optional(name);
    if (!child)
        throw std::runtime_error(where + " lacks '" + name + "'");
    return *child;
}

// A fault in an entry's `port` element; logged with its own text.
class PortMatchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void checkPattern(const Tree& pattern, const std::string& where)
{
    std::string problem = validateMatchPattern(pattern);
    if (!problem.empty())
        throw std::runtime_error(where + ": " + problem);
}

} // namespace

Tree readDevicesXml(std::istream& stream)
{
    Tree tree;
    boost::property_tree::read_xml(stream, tree, boost::property_tree::xml_parser::no_comments);
    return tree;
}

DeviceEntry readDeviceEntry(const Tree& element)
{
    DeviceEntry entry;
    // Kept whole, including children this function never reads.
    entry.element = element;
    entry.name = requiredAttribute(element, "device", "name");
    entry.classKey = requiredAttribute(element, "device '" + entry.name + "'", "type");
    entry.model = element.get<std::string>("<xmlattr>.model", "");

    // Any exception in this block (a missing item, the port type lookup, an unsound pattern)
    // leaves as PortMatchError with the same text, so the type of the first error is not kept.
    try {
        const Tree& port = requiredChild(element, "device", "port");
        entry.portTypeName = requiredAttribute(port, "port", "type");
        entry.portType = PortManager::portHostNameToType(entry.portTypeName);
        entry.driver = port.get<std::string>("driver", MatchPort::kNoDriver);
        entry.portMatch = requiredChild(port, "port", "match");
        checkPattern(entry.portMatch, "port match");
        if (auto options = port.get_child_optional("options"))
            entry.portOptions = *options;
    } catch (const std::exception& e) {
        throw PortMatchError(e.what());
    }

    // The host part is not wrapped, so its faults reach the loader's general catch.
    const Tree& host = requiredChild(element, "device", "host");
    entry.hostType = requiredAttribute(host, "host", "type");
    entry.hostMatch = requiredChild(host, "host", "match");
    checkPattern(entry.hostMatch, "host match");

    const Tree& protocols = requiredChild(element, "device", "protocols");
    // Only children keyed "protocol" count, in document order; any other child of `protocols` is
    // passed over.
    for (const auto& child : protocols) {
        if (child.first == "protocol")
            entry.protocols.push_back(requiredAttribute(child.second, "protocol", "type"));
    }
    if (entry.protocols.empty())
        throw std::runtime_error("protocols names no protocol");

    if (auto options = element.get_child_optional("options"))
        entry.options = *options;
    return entry;
}

DevicesDocument loadDevicesDocument(const Tree& root, const DeviceEntryCheck& check)
{
    DevicesDocument document;
    // Throws the data tree's bad-path error: a document without `devices`
    // fails the start-up.
    document.devices = root.get_child("devices");

    // Other children, such as the element's own attributes, are skipped and not counted as
    // skipped.
    for (const auto& child : document.devices) {
        if (child.first != "device")
            continue;
        // Read before parsing, with "" as fallback, so the ERROR line can name the entry even when
        // readDeviceEntry throws; an entry without `name` is logged with an empty name.
        const std::string name = child.second.get<std::string>("<xmlattr>.name", "");
        try {
            DeviceEntry entry = readDeviceEntry(child.second);
            // The caller's check runs only on an entry that read cleanly; its reason is thrown so
            // it takes the general ERROR path.
            if (check) {
                std::string problem = check(entry);
                if (!problem.empty())
                    throw std::runtime_error(problem);
            }
            TLOG_TRACE("DeviceMatcher: Added device %s", entry.name.c_str());
            document.entries.push_back(std::move(entry));
        } catch (const PortMatchError& e) {
            TLOG_ERROR("DeviceMatcher::error while parsing device port match: %s", e.what());
            TLOG_ERROR("DeviceMatcher: Failed to parse, not creating device %s", name.c_str());
            ++document.skipped;
        } catch (const std::exception& e) {
            TLOG_ERROR("DeviceMatcher::error while parsing devices: %s", e.what());
            TLOG_ERROR("DeviceMatcher: Failed to parse, not creating device %s", name.c_str());
            ++document.skipped;
        }
    }
    return document;
}

} // namespace Vuduzudad
