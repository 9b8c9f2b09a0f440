#pragma once

#include "Tarvo/Device/Matcher/MatchTree.h"

#include <boost/property_tree/ptree.hpp>

#include <string>
#include <type_traits>

namespace Vuduzudad {

// A device match: one mapping entry as the device factory and the device
// matcher see it.
class MatchDevice {
public:
    MatchDevice(std::string entryName, std::string classKey, boost::property_tree::ptree hostMatch,
                boost::property_tree::ptree entry)
        : m_entryName(std::move(entryName)), m_classKey(std::move(classKey)),
          m_hostMatch(std::move(hostMatch)), m_entry(std::move(entry)) {}
    virtual ~MatchDevice() = default;

    // matchTrees(host match, tree), the document's "Any" as wildcard.
    bool match(const boost::property_tree::ptree& tree) const { return matchTrees(m_hostMatch, tree); }

    // Lets the device build its match tree (createMatchTree); false when it
    // cannot, else match(tree). A template so that this library need not
    // know the device classes above it. Version texts that do not parse
    // throw; the matcher catches per candidate.
    template <typename Device, typename = std::enable_if_t<
                                   !std::is_same<std::decay_t<Device>, boost::property_tree::ptree>::value>>
    bool match(Device& device) const
    {
        boost::property_tree::ptree own;
        if (!device.createMatchTree(own))
            return false;
        return match(own);
    }

    const std::string& getEntryName() const { return m_entryName; }
    const std::string& getClassKey() const { return m_classKey; }
    const boost::property_tree::ptree& getHostMatch() const { return m_hostMatch; }
    // The whole `device` element.
    const boost::property_tree::ptree& getEntry() const { return m_entry; }

private:
    std::string m_entryName;
    std::string m_classKey;
    boost::property_tree::ptree m_hostMatch;
    boost::property_tree::ptree m_entry;
};

} // namespace Vuduzudad
