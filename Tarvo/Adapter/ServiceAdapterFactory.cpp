/*
 * Reads the adapter definitions XML into service adapters, each holding the tree adapters of its
 * tree elements, and looks them up by name. Every init form ends in the tree overload. That
 * overload builds all service adapters into a local map and merges them into the shared map under
 * the lock only after every one was built. Look-ups take the same lock and return shared pointers,
 * so an adapter a caller holds stays alive when a later init replaces it. reportMissingTrees and
 * findTreeAdapter check the Pathova service adapter against requiredTreeNames and log what is
 * missing.
 */
#include "Tarvo/Adapter/ServiceAdapterFactory.h"

#include "Tarvo/Common/Logging.h"

#include <boost/property_tree/xml_parser.hpp>

#include <fstream>
#include <sstream>

using boost::property_tree::ptree;

ServiceAdapter::ServiceAdapter(std::string name, const ptree& element) : m_name(std::move(name))
{
    loadAdapters(element);
}

void ServiceAdapter::loadAdapters(const ptree& element)
{
    // Only children named tree are read; attributes, comments and text of the element are skipped.
    // Duplicate names are all kept, but getAdapter returns the first.
    for (const auto& child : element) {
        if (child.first != "tree")
            continue;
        std::string name = child.second.get<std::string>("<xmlattr>.name");
        std::string format = child.second.get<std::string>("<xmlattr>.format", "");
        // TreeAdapter takes its rules by value, so each adapter keeps its own copy of the subtree
        // and does not depend on the parsed document.
        m_adapters.push_back(
            std::make_shared<const TreeAdapter>(std::move(name), child.second, std::move(format)));
    }
}

std::shared_ptr<const TreeAdapter> ServiceAdapter::getAdapter(const std::string& name) const
{
    // A linear search in document order, comparing names exactly.
    for (const auto& adapter : m_adapters)
        if (adapter->name() == name)
            return adapter;
    return nullptr;
}

bool ServiceAdapterFactory::init(std::istream& in)
{
    ptree document;
    // Comments stay as children ("<xmlcomment>") and text is not trimmed: a
    // comment directly inside `adapters` must fail the reading.
    boost::property_tree::read_xml(in, document, 0);
    return init(document);
}

bool ServiceAdapterFactory::init(const ptree& document)
{
    std::map<std::string, std::shared_ptr<ServiceAdapter>> loaded;
    // Built outside the lock, so a throw from any child leaves m_adapters untouched, and the lock
    // covers only the merge.
    for (const auto& child : document.get_child("adapters")) {
        std::string name = child.second.get<std::string>("<xmlattr>.name");
        loaded[name] = std::make_shared<ServiceAdapter>(name, child.second);
    }
    std::lock_guard<std::mutex> lock(m_lock);
    // A merge, not a replacement: service adapters named only in earlier documents stay
    // registered.
    for (auto& entry : loaded)
        m_adapters[entry.first] = std::move(entry.second);
    // Never false; every failure arrives as an exception.
    return true;
}

bool ServiceAdapterFactory::init(const std::string& text)
{
    std::istringstream in(text);
    return init(in);
}

bool ServiceAdapterFactory::initFromFile(const std::string& path)
{
    std::ifstream in(path, std::ios::in | std::ios::binary);
    return init(in);
}

bool ServiceAdapterFactory::hasAdapter(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_adapters.count(name) != 0;
}

std::shared_ptr<ServiceAdapter> ServiceAdapterFactory::getAdapter(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_adapters.find(name);
    return it == m_adapters.end() ? nullptr : it->second;
}

const std::vector<std::string>& ServiceAdapterFactory::requiredTreeNames()
{
    // A function-local static, built once on the first call; C++ makes that first initialisation
    // safe across threads.
    static const std::vector<std::string> names = {
        "device",     "settings", "settings_zml2rest", "sport_mode",        "custom_mode",
        "custom_mode_display", "Plan", "member_zml2rest", "rule",           "move",
        "Sample",     "hardware", "firmware",          "waypoints",         "routepoints",
        "waypoint_zml2rest",   "waypoints_zml2rest",   "timeline",
    };
    return names;
}

std::size_t ServiceAdapterFactory::reportMissingTrees() const
{
    std::shared_ptr<ServiceAdapter> service = getAdapter(kPathova);
    if (!service) {
        TLOG_ERROR("ServiceAdapterFactory: no service adapter \"%s\" in the definitions; "
                   "no web operation can convert its data",
                   kPathova);
        // A missing service adapter counts as one problem, and no per-tree lines are written then.
        return 1;
    }
    std::size_t missing = 0;
    for (const std::string& name : requiredTreeNames()) {
        if (service->getAdapter(name))
            continue;
        TLOG_ERROR("ServiceAdapterFactory: no tree \"%s\" under the service adapter \"%s\"",
                   name.c_str(), kPathova);
        ++missing;
    }
    return missing;
}

std::shared_ptr<const TreeAdapter> ServiceAdapterFactory::findTreeAdapter(const std::string& treeName,
                                                                          const std::string& tag) const
{
    // Looked up again on each call, so every operation sees the definitions of the latest init.
    std::shared_ptr<ServiceAdapter> service = getAdapter(kPathova);
    if (!service) {
        TLOG_ERROR("[%s] ServiceAdapterFactory: no service adapter \"%s\" for the tree \"%s\"",
                   tag.c_str(), kPathova, treeName.c_str());
        return nullptr;
    }
    std::shared_ptr<const TreeAdapter> tree = service->getAdapter(treeName);
    if (!tree)
        TLOG_ERROR("[%s] ServiceAdapterFactory: no tree \"%s\" under the service adapter \"%s\"",
                   tag.c_str(), treeName.c_str(), kPathova);
    return tree;
}
