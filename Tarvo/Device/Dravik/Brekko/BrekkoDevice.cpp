/*
 * Supplies the belt's memory sizes from a table that its configuration answer fills. The table is
 * read on the first size query and read again whenever it is empty. start derives the log-area
 * size from the external flash size, so start usually triggers that first query. The two create
 * functions build the device with or without the info cache.
 */
#include "Tarvo/Device/Dravik/Brekko/BrekkoDevice.h"

#include "Tarvo/Common/Logging.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cctype>
#include <exception>
#include <limits>
#include <sstream>

namespace {

// The decimal digits of an unsigned 32-bit number around blanks, nothing
// else ("-1" is no size); 0 otherwise.
uint32_t bytesValue(const std::string& raw)
{
    // Ten characters is the most an unsigned 32-bit value has. A 64-bit sum of ten digits cannot
    // overflow, and the range check below turns "4294967296" into 0.
    const std::string text = boost::algorithm::trim_copy(raw);
    if (text.empty() || text.size() > 10)
        return 0;
    uint64_t value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return 0;
        value = value * 10 + uint64_t(c - '0');
    }
    return value > std::numeric_limits<uint32_t>::max() ? 0 : uint32_t(value);
}

} // namespace

std::unique_ptr<EndDevice> BrekkoDevice::create(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                                DeviceInfoCache& cache)
{
    return std::make_unique<BrekkoDevice>(std::move(host), cache);
}

std::unique_ptr<EndDevice> BrekkoDevice::create(std::shared_ptr<Vuduzudad::ProtocolHost> host)
{
    return std::make_unique<BrekkoDevice>(std::move(host));
}

BrekkoDevice::BrekkoDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host) : DravikDevice(std::move(host)) {}

BrekkoDevice::BrekkoDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache)
    : DravikDevice(std::move(host), cache)
{
}

BrekkoDevice::~BrekkoDevice()
{
    TLOG_DEBUG("~BrekkoDevice()");
}

void BrekkoDevice::start()
{
    const uint32_t external = getExtFlashSize();
    // An external flash no larger than the offset, or of unknown size 0, gives a log area of 0
    // instead of a wrapped value.
    setLogAreaSize(external > kLogAreaOffset ? external - kLogAreaOffset : 0);
}

uint32_t BrekkoDevice::getExtFlashSize()
{
    const uint32_t nor = getMemorySize("NORFLASH");
    return nor != 0 ? nor : getMemorySize("NANDFLASH");
}

uint32_t BrekkoDevice::getMemorySize(const std::string& name)
{
    // When the belt reports no memories at all, the table stays empty and every size query asks
    // the belt again.
    if (m_memorySizes.empty() && !hasOption("firmware.upload"))
        readMemorySizesFromDevice();
    const auto found = m_memorySizes.find(name);
    return found == m_memorySizes.end() ? 0 : found->second;
}

std::map<std::string, uint32_t> BrekkoDevice::parseMemorySizes(const std::string& answer)
{
    std::map<std::string, uint32_t> sizes;
    Tree tree;
    std::istringstream in(answer);
    boost::property_tree::read_xml(in, tree);
    const auto memories = tree.get_child_optional(kMemoriesPath);
    if (!memories)
        return sizes;
    for (const auto& child : *memories) {
        if (child.first != "Memory")
            continue;
        const std::string type = child.second.get<std::string>("Type", "");
        if (type.empty())
            continue;
        // A repeated Type keeps the size of its last element.
        sizes[type] = bytesValue(child.second.get<std::string>("Bytes", ""));
    }
    return sizes;
}

void BrekkoDevice::readMemorySizesFromDevice()
{
    // The table is cleared first, so a failed query leaves it empty and the next size query
    // retries.
    m_memorySizes.clear();
    std::string answer;
    if (getZmlData(kConfigurationQuery, answer) != DEVICE_RESULT_OK)
        return;
    try {
        m_memorySizes = parseMemorySizes(answer);
    } catch (const std::exception&) {
        TLOG_ERROR("BrekkoDevice::readMemorySizesFromDevice: Failed to convert to property_tree [%s]",
                   answer.c_str());
        m_memorySizes.clear();
    }
}
