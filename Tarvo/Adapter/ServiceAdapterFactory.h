#pragma once

#include "Tarvo/Common/Singleton.h"

#include <boost/property_tree/ptree.hpp>

#include <istream>
#include <mutex>

// The process-wide service adapter definitions ("ServiceAdapter.xml"): the
// rules that convert between device trees and the web service's documents.
// Read once at start-up. The converters that apply them come with the web
// service client; until then the definitions are only read and kept.
class ServiceAdapterFactory : public Util::Singleton<ServiceAdapterFactory> {
public:
    static ServiceAdapterFactory& appInstance() { return instance(); }

    // Reads the definitions from an XML stream, replacing earlier ones. A
    // stream that is not XML raises the XML reader's exception and leaves the
    // earlier definitions in place.
    void init(std::istream& in);
    boost::property_tree::ptree definitions() const;

private:
    friend class Util::Singleton<ServiceAdapterFactory>;
    ServiceAdapterFactory() = default;

    mutable std::mutex m_lock;
    boost::property_tree::ptree m_definitions;
};
