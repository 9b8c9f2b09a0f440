#include "Tarvo/Adapter/ServiceAdapterFactory.h"

#include <boost/property_tree/xml_parser.hpp>

void ServiceAdapterFactory::init(std::istream& in)
{
    boost::property_tree::ptree definitions;
    boost::property_tree::read_xml(in, definitions,
                                   boost::property_tree::xml_parser::trim_whitespace);
    std::lock_guard<std::mutex> lock(m_lock);
    m_definitions.swap(definitions);
}

boost::property_tree::ptree ServiceAdapterFactory::definitions() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_definitions;
}
