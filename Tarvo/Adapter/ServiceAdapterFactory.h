#pragma once

#include "Tarvo/Adapter/TreeAdapter.h"
#include "Tarvo/Common/Singleton.h"

#include <boost/property_tree/ptree.hpp>

#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One service adapter of the definitions: its tree adapters in document
// order. Built once from its element and never changed afterwards, so any
// thread may read it without a lock.
class ServiceAdapter {
public:
    using ptree = boost::property_tree::ptree;

    // Throws the data tree's bad-path error for a `tree` without `name`.
    ServiceAdapter(std::string name, const ptree& element);

    const std::string& name() const { return m_name; }
    // The first tree adapter of exactly that name (case matters); null when
    // there is none.
    std::shared_ptr<const TreeAdapter> getAdapter(const std::string& name) const;

private:
    void loadAdapters(const ptree& element);

    std::string m_name;
    std::vector<std::shared_ptr<const TreeAdapter>> m_adapters;
};

// The process-wide service adapter definitions ("ServiceAdapter.xml"): the
// rules that convert between device trees and the web service's documents,
// by service adapter and tree name. Read once at start-up; afterwards only
// looked up, from any thread. The map is guarded by a lock so that a later
// init cannot race a look-up; the adapters themselves never change.
//
// A document is taken whole or not at all: when reading or registering any
// part of it fails, the definitions stay as they were.
class ServiceAdapterFactory : public Util::Singleton<ServiceAdapterFactory> {
public:
    using ptree = boost::property_tree::ptree;

    // The service adapter the web operations use.
    static constexpr const char* kPathova = "Pathova";

    static ServiceAdapterFactory& appInstance() { return instance(); }
    virtual ~ServiceAdapterFactory() = default;

    // Each returns true or raises: the XML reader's error for a stream that
    // cannot be read ("read error") or text that is not well-formed XML; the
    // data tree's bad-path error for a document without `adapters`, a child
    // of it without a `name` attribute (a comment or attribute set of
    // `adapters` counts as one) or a `tree` without `name`. A later service
    // adapter of a name replaces the earlier one.
    bool init(std::istream& in);
    bool init(const ptree& document);
    bool init(const std::string& text);
    bool initFromFile(const std::string& path);

    bool hasAdapter(const std::string& name) const;
    // Empty when no service adapter has the name.
    std::shared_ptr<ServiceAdapter> getAdapter(const std::string& name) const;

    // The tree names the web operations ask the service adapter "Pathova"
    // for; the shipped definitions hold each of them.
    static const std::vector<std::string>& requiredTreeNames();
    // Writes one ERROR line for a missing "Pathova", or one per required tree
    // name that it lacks; returns the number of lines written.
    std::size_t reportMissingTrees() const;

    // The tree adapter of "Pathova" for a web operation. When the service
    // adapter or the tree is missing it writes an ERROR line naming it
    // (starting with the tag, which must be the masked user) and returns
    // null; the operation then ends with service code 3.
    std::shared_ptr<const TreeAdapter> findTreeAdapter(const std::string& treeName,
                                                       const std::string& tag) const;

protected:
    ServiceAdapterFactory() = default;

private:
    friend class Util::Singleton<ServiceAdapterFactory>;

    mutable std::mutex m_lock;
    std::map<std::string, std::shared_ptr<ServiceAdapter>> m_adapters;
};
