// Markup reads of any path, the timeline part on top of them, and the
// device's event log (a raw read of its "EventLog" area).

#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Dravik/Mirel/MirelAreaFields.h"
#include "Tarvo/Device/Logging/PMEM/PMemEventLogParser.h"
#include "Tarvo/Tasks/DizPathTasks.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <exception>
#include <optional>
#include <vector>

namespace {

// "2016-10-12T14:49:45+0300" to the second. The text is first made
// non-dashed; what follows the seconds there (fraction digits, or a zone
// whose sign was a dash) cannot be told apart and is not read.
std::optional<boost::posix_time::ptime> timeToTheSecond(const std::string& text)
{
    const std::string basic = Util::ISO8601NonDashed(text);
    if (basic.size() < 15 || basic[8] != 'T')
        return std::nullopt;
    for (std::size_t i = 0; i < 15; ++i)
        if (i != 8 && (basic[i] < '0' || basic[i] > '9'))
            return std::nullopt;
    try {
        const boost::posix_time::ptime time = boost::posix_time::from_iso_string(basic.substr(0, 15));
        if (time.is_special())
            return std::nullopt;
        return time;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

DeviceResult MirelDevice::loadZmlTree(const std::string& path, Tree& tree)
{
    TLOG_DEBUG("MirelDevice::loadZmlTree");
    ExchangeLock exchange = lockExchange();
    DeviceResult result = loadDescriptor(false);
    if (result != DEVICE_RESULT_OK)
        return result;
    Tree decoded;
    if ((result = readZmlQuery(path, "loadZmlTree", decoded)) != DEVICE_RESULT_OK)
        return result;
    tree.swap(decoded);
    return DEVICE_RESULT_OK;
}

DeviceResult MirelDevice::loadTimeline(Tree& tree, const std::string& since)
{
    std::optional<boost::posix_time::ptime> earliest;
    if (!since.empty()) {
        earliest = timeToTheSecond(since);
        if (!earliest) {
            // Nothing could be compared with it: better no timeline than
            // one filtered by a guess.
            TLOG_ERROR("MirelDevice::loadTimeline: since is not a time: %s", since.c_str());
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
    }
    const DeviceResult result = loadZmlTree(kTimelineQuery, tree);
    if (result != DEVICE_RESULT_OK || tree.empty())
        return result;
    auto samples = tree.get_child_optional(kTimelineSamplesPath);
    if (!samples)
        return result;
    for (auto sample = samples->begin(); sample != samples->end();) {
        const std::string time = sample->second.get<std::string>("TimeISO8601", "");
        std::optional<boost::posix_time::ptime> at;
        if (!time.empty())
            at = timeToTheSecond(time);
        if (time.empty() || (earliest && !at)) {
            TLOG_ERROR("MirelDevice::loadTimeline: skipping malformed sample");
            sample = samples->erase(sample);
        } else if (earliest && *at < *earliest) {
            sample = samples->erase(sample);
        } else {
            ++sample;
        }
    }
    return result;
}

DeviceResult MirelDevice::loadEventLog(Tree& tree)
{
    ExchangeLock exchange = lockExchange();
    Tree areas;
    if (getTree().get_child_optional(kAreasPath)) {
        areas = getTree();
    } else {
        // A list that cannot be read leaves the search below to fail. The
        // descriptors come first: a device that has not been loaded yet
        // (diagnostics right after it connected) has none to decode with.
        getBinaryAreas(areas);
    }
    bool found = false;
    const Tree& area = findBinaryArea(found, areas, kEventLogArea);
    if (!found)
        return DEVICE_RESULT_ERROR;
    const uint32_t address = MirelAreaFields::number(area, "Address");
    const uint32_t size = MirelAreaFields::number(area, "Size");
    if (address == 0 || size == 0) {
        TLOG_ERROR("MirelDevice::loadEventLog: the event log area has no address or size");
        return DEVICE_RESULT_ERROR;
    }
    // The size is the device's word: never more than its log memory holds.
    uint32_t length = size;
    if (length > getLogAreaSize()) {
        length = getLogAreaSize();
        TLOG_INFO("MirelDevice::loadEventLog: area of %u bytes is larger than the log area; reading %u",
                  unsigned(size), unsigned(length));
        if (length == 0)
            return DEVICE_RESULT_ERROR;
    }
    std::vector<uint8_t> bytes(length);
    const DeviceResult read = readRawMemory(address, bytes.data(), length);
    if (read != DEVICE_RESULT_OK)
        return read;
    const bool parsed = Logging::PMemEventLogParser::parseArea(tree, address, bytes.data(), length, std::string());
    return parsed ? DEVICE_RESULT_OK : DEVICE_RESULT_NOT_VALID_DATA;
}
