// Points of interest of the Mirel device: markup that the device describes
// itself, read into "zml.WayPoints" with the action marks the web sync
// needs, and written back completed to the fields the device describes.

#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/StringUtils.h"
#include "Tarvo/Device/Dravik/Corvane/WaypointMapping.h"
#include "Tarvo/Device/Dravik/Mirel/MirelTasks.h"
#include "Tarvo/Device/Dravik/Mirel/MirelText.h"
#include "Tarvo/Device/Logging/BZML/BZmlBuilder.h"
#include "Tarvo/REST/Pathova.h"
#include "Tarvo/Tasks/DizPathTasks.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>

namespace {

using Tree = EndDevice::Tree;
using Vuduzudad::Corvane::WaypointMapping;

// The number a text holds, or none.
std::optional<int64_t> numberOf(const std::string& text)
{
    try {
        std::size_t used = 0;
        const double value = std::stod(text, &used);
        if (used == 0 || !std::isfinite(value) || std::fabs(value) > 9.0e18)
            return std::nullopt;
        return int64_t(std::trunc(value));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

uint8_t byteOf(const std::optional<int64_t>& value, uint8_t otherwise)
{
    if (!value || *value < 0 || *value > 255)
        return otherwise;
    return uint8_t(*value);
}

// "2016-10-12T14:49:45" gives "161012T144945": the name of a POI whose own
// name the web service would refuse.
std::string timestampName(const std::string& timestamp)
{
    std::string name = timestamp.size() > 2 ? timestamp.substr(2, 17) : std::string();
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    return name;
}

} // namespace

std::string MirelDevice::getShortPoiName(const std::string& name)
{
    return MirelText::shortName(name, supportsUtf8Encoding());
}

DeviceResult MirelDevice::loadPois(Tree& tree)
{
    ExchangeLock exchange = lockExchange();
    const DeviceResult result = loadDescriptor(false);
    if (result != DEVICE_RESULT_OK)
        return result;
    return loadZmlPOIs(tree);
}

DeviceResult MirelDevice::savePois(const Tree& tree)
{
    ExchangeLock exchange = lockExchange();
    const DeviceResult result = loadDescriptor(false);
    if (result != DEVICE_RESULT_OK)
        return result;
    return saveZmlPOIs(tree);
}

DeviceResult MirelDevice::loadZmlPOIs(Tree& tree)
{
    TLOG_DEBUG("MirelDevice: use ZML POIs loading");
    ExchangeLock exchange = lockExchange();
    // Cleared only when the list below is the device's whole list.
    m_poisUnread = true;
    m_readPoisMessage.reset();
    m_readPois.reset();
    Task::DIZ::GetWaypointAmount amount(this);
    const Task::TaskResult counted = amount.runTask();
    if (counted != Task::TASK_RESULT_OK) {
        TLOG_ERROR("MirelDevice::loadZmlPOIs: Failed to read amount of POIs");
        // The unread list in the tree, as for an answer that would not
        // decode: left without one, the web sync would take its points for
        // the device's other waypoint list.
        tree.put_child(kPoisPath, Tree());
        return taskResultToDeviceResult(counted);
    }
    if (amount.getAmount() == 0) {
        // A count of 0 is all a zeroed answer says: taken on its word, the
        // save would write the web's list over points the device holds, and
        // the ones made on it would be lost on both sides.
        // The list that checks the count is a read like any other: refused
        // or undecodable, it confirms nothing, and the points stay unread.
        const PoiListCheck check = checkPoiList();
        if (check != PoiListCheck::Empty) {
            if (check == PoiListCheck::HoldsPoints)
                TLOG_ERROR("MirelDevice::loadZmlPOIs: the device counts no POIs but its list holds some");
            else
                TLOG_ERROR("MirelDevice::loadZmlPOIs: the device counts no POIs and its list could not be read");
            tree.put_child(kPoisPath, Tree());
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
        TLOG_DEBUG("MirelDevice::loadZmlPOIs no POIs, adding empty node for sync");
        tree.put_child(kPoisPath, Tree());
        m_poisUnread = false;
        m_readPoisMessage.emplace();
        m_readPois.emplace();
        return DEVICE_RESULT_OK;
    }
    Task::DIZ::PoisLoad load(this);
    attachHandlerProgress(load);
    const Task::TaskResult read = load.runTask();
    if (read != Task::TASK_RESULT_OK) {
        TLOG_ERROR("MirelDevice::loadZmlPOIs: Failed to read POIs");
        tree.put_child(kPoisPath, Tree());
        return taskResultToDeviceResult(read);
    }
    try {
        const Tree decoded = zmlParser().decode(load.getData(), load.getDataSize());
        auto zml = decoded.get_child_optional("zml");
        if (!zml) {
            // The device counted points but gave none: an empty list here
            // would erase them all at the next save.
            TLOG_ERROR("MirelDevice::loadZmlPOIs: the device counts %u POIs but its answer holds no list",
                       unsigned(amount.getAmount()));
            tree.put_child(kPoisPath, Tree());
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
        const bool utf8 = supportsUtf8Encoding();
        const bool mapped = needsWaypointMapping();
        Tree list;
        for (const auto& child : *zml) {
            Tree poi = child.second;
            const std::string timestamp = poi.get<std::string>("Timestamp", "");
            try {
                Util::StringToTime(timestamp);
            } catch (const std::exception&) {
                // Not a point that can be read: the count below fails the
                // list it would have been missing from.
                TLOG_ERROR("Invalid timestamp in waypoint (%s)", timestamp.c_str());
                continue;
            }
            auto altitude = poi.get_optional<std::string>("Altitude");
            if (altitude && numberOf(*altitude) == kUnknownAltitude)
                poi.erase("Altitude");
            const int flags = poi.get<int>("Flags", 0);
            if (flags == 1)
                poi.put("action", "new");
            else if (flags == 2)
                poi.put("action", "delete");
            poi.put("Flags", "0");
            if (mapped) {
                const uint8_t type = byteOf(numberOf(poi.get<std::string>("Type", "255")), 255);
                const uint8_t subtype = byteOf(numberOf(poi.get<std::string>("SubType", "255")), 255);
                uint8_t waypointType = 0;
                WaypointMapping::mapWaypointTypeFromCorvane(type, subtype, waypointType);
                poi.put("Type", std::to_string(int(waypointType)));
            }
            std::string name = poi.get<std::string>("Name", "");
            if (!utf8)
                name = Util::ConvertFromISO8859(name);
            if (!name.empty()) {
                if (!Pathova::isValidPOIName(name))
                    name = timestampName(timestamp);
                poi.put("Name", name);
            }
            list.add_child("WayPoint", poi);
        }
        if (list.size() != amount.getAmount()) {
            // A list short of the device's points would lose the missing
            // ones at the next save, which erases before it writes.
            TLOG_ERROR("MirelDevice::loadZmlPOIs: the device counts %u POIs but its answer holds %u readable ones",
                       unsigned(amount.getAmount()), unsigned(list.size()));
            tree.put_child(kPoisPath, Tree());
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
        tree.put_child(kPoisPath, list);
        m_poisUnread = false;
        m_readPois = list;
        m_readPoisMessage.emplace(load.getData(), load.getData() + load.getDataSize());
    } catch (const std::exception& e) {
        TLOG_ERROR("MirelDevice::loadZmlPOIs: Failed to decode");
        TLOG_DEBUG("MirelDevice::loadZmlPOIs: %s", e.what());
        tree.put_child(kPoisPath, Tree());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return DEVICE_RESULT_OK;
}

MirelDevice::PoiListCheck MirelDevice::checkPoiList()
{
    Task::DIZ::PoisLoad load(this);
    // A device without points still gives the message's header.
    if (load.runTask() != Task::TASK_RESULT_OK || load.getDataSize() < BZML::kMessageHeaderSize)
        return PoiListCheck::Unread;
    try {
        const Tree decoded = zmlParser().decode(load.getData(), load.getDataSize());
        return decoded.get_child("zml", Tree()).empty() ? PoiListCheck::Empty : PoiListCheck::HoldsPoints;
    } catch (const std::exception&) {
        return PoiListCheck::Unread;
    }
}

Tree MirelDevice::addMissingTags(const std::string& prefix, const Tree& pois)
{
    Tree result;
    const std::size_t dot = prefix.rfind('.');
    const std::string parent = dot == std::string::npos ? std::string() : prefix.substr(0, dot);
    const std::string marker = prefix + ".";

    // The fields the device describes for a POI, in descriptor order. The
    // first descriptor holds no field.
    std::vector<std::string> fields;
    for (const auto& entry : zmlParser().descriptors().descriptors()) {
        if (entry.first == 0 || !entry.second)
            continue;
        const std::string& path = entry.second->path;
        const std::size_t at = path.find(marker);
        if (at == std::string::npos)
            continue;
        const std::string field = path.substr(at + marker.size());
        if (!field.empty())
            fields.push_back(field);
    }

    const bool utf8 = supportsUtf8Encoding();
    const bool mapped = needsWaypointMapping();
    const Tree empty;
    const Tree& list = parent.empty() ? pois : pois.get_child(parent, empty);
    for (const auto& child : list) {
        const Tree& poi = child.second;
        Tree element;
        std::string name;
        bool skip = false;
        for (const std::string& field : fields) {
            std::string value = poi.get<std::string>(field, "");
            if (field == "Timestamp") {
                try {
                    value = Util::TimeToString(Util::StringToTime(value), false);
                } catch (const std::exception&) {
                    TLOG_ERROR("MirelDevice::saveZmlPOIs: POI with an invalid timestamp (%s) left out",
                               value.c_str());
                    skip = true;
                    break;
                }
            } else if (field == "Name") {
                value = getShortPoiName(utf8 ? value : Util::ConvertToISO8859(value));
                name = value;
            } else if (field == "Type" && mapped) {
                uint8_t type = 0, subtype = 0;
                WaypointMapping::mapWaypointTypeToCorvane(numberOf(value).value_or(-1), type, subtype);
                value = std::to_string(int(type));
            } else if (field == "SubType" && mapped) {
                uint8_t type = 0, subtype = 0;
                WaypointMapping::mapWaypointTypeToCorvane(numberOf(value).value_or(-1), type, subtype);
                value = std::to_string(int(subtype));
            } else if (field == "Altitude" && value.empty()) {
                value = std::to_string(kUnknownAltitude);
            }
            element.put(field, value);
        }
        if (skip)
            continue;
        for (const std::string& field : fields) {
            if (field == "TypeIndex")
                element.put(field, std::to_string(int(WaypointMapping::guessWaypointTypeIndex(name, kPoiMaxTypeIndex))));
        }
        result.add_child(prefix, element);
    }
    return result;
}

DeviceResult MirelDevice::saveZmlPOIs(const Tree& tree)
{
    ExchangeLock exchange = lockExchange();
    auto erase = [this] {
        Task::DIZ::DizTaskEraseWaypoints task(this);
        const Task::TaskResult result = task.runTask();
        if (result != Task::TASK_RESULT_OK)
            TLOG_ERROR("saveZmlPOIs failed to erase POIs with error code %d (%s)", int(result),
                       Task::DeviceTask::taskResultStr(result));
    };

    // Taken by every save, whatever it does: only the first save after a
    // read knows what the device holds.
    const std::optional<Tree> read = std::exchange(m_readPois, std::nullopt);
    if (m_poisUnread) {
        // Written from a list that was never read, the device would lose
        // every POI it holds (and the web's list would be all it got). Not
        // written is not done: the caller is told.
        TLOG_ERROR("MirelDevice::saveZmlPOIs: the device's POIs could not be read; they are left as they are");
        return DEVICE_RESULT_ERROR;
    }
    auto pois = tree.get_child_optional(kPoisPath);
    const auto marked = [](const Tree& list) {
        return std::any_of(list.begin(), list.end(),
                           [](const Tree::value_type& poi) { return poi.second.count("action") != 0; });
    };
    if (pois && read && *pois == *read && marked(*pois)) {
        // The list as it was read, marks and all (the web sync left the
        // points out): the device holds it, and a write would clear the
        // marks of the points made or deleted on it.
        TLOG_DEBUG("MirelDevice::saveZmlPOIs: the POIs are as the device holds them; not written again");
        return DEVICE_RESULT_OK;
    }
    if (!pois) {
        erase();
        TLOG_DEBUG("MirelDevice::saveZmlPOIs: No POIs available.");
        return DEVICE_RESULT_OK;
    }
    Tree wrapped;
    wrapped.put_child("zml", *pois);
    const Tree completed = addMissingTags(kPoiPrefix, wrapped);
    const std::size_t built = completed.get_child("zml", Tree()).size();
    if (built != pois->size()) {
        // The erase takes every point: a list short of one would lose it
        // while the save said it was written.
        TLOG_ERROR("MirelDevice::saveZmlPOIs: %u of %u POIs cannot be written; nothing written",
                   unsigned(pois->size() - built), unsigned(pois->size()));
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    if (completed.empty()) {
        // Nothing to send: the erase alone leaves the device as the list says.
        erase();
        TLOG_DEBUG("MirelDevice::saveZmlPOIs: No POIs available.");
        return DEVICE_RESULT_OK;
    }
    // The message is complete before the device's POIs are erased, so a
    // list that cannot be encoded leaves them as they were.
    uint32_t size = 0;
    try {
        size = zmlParser().encode(completed, std::string(), chunkLimit());
    } catch (const std::exception& e) {
        TLOG_DEBUG("MirelDevice::saveZmlPOIs: %s", e.what());
        size = 0;
    }
    if (size <= BZML::kMessageHeaderSize) {
        TLOG_ERROR("MirelDevice::saveZmlPOIs: could not encode POIs");
        return DEVICE_RESULT_ERROR;
    }
    if (zmlParser().reportLeftOut("MirelDevice::saveZmlPOIs"))
        return DEVICE_RESULT_ERROR;
    const std::vector<uint8_t> message = zmlParser().encodedData();
    erase();
    Task::DIZ::PoisSave task(message.data(), message.size(), this);
    const Task::TaskResult written = task.runTask();
    if (written == Task::TASK_RESULT_OK)
        return DEVICE_RESULT_OK;
    TLOG_ERROR("MirelDevice::saveZmlPOIs: Failed to save (%s); writing the whole list once more",
               Task::DeviceTask::taskResultStr(written));
    // The refused write may have left part of the list behind its erase: the
    // device takes the whole list once more, or gets its earlier one back.
    Task::DIZ::DizTaskEraseWaypoints eraseAgain(this);
    Task::TaskResult again = eraseAgain.runTask();
    if (again == Task::TASK_RESULT_OK) {
        Task::DIZ::PoisSave retry(message.data(), message.size(), this);
        again = retry.runTask();
    }
    if (again == Task::TASK_RESULT_OK)
        return DEVICE_RESULT_OK;
    TLOG_ERROR("MirelDevice::saveZmlPOIs: Failed to save again (%s)", Task::DeviceTask::taskResultStr(again));
    restorePois();
    return taskResultToDeviceResult(written);
}

bool MirelDevice::restorePois()
{
    // The erase took every point and the refused write may have left part
    // of the new list: the device gets back what it gave at the last read.
    if (!m_readPoisMessage) {
        TLOG_ERROR("MirelDevice::saveZmlPOIs: the device's earlier POIs were never read; they cannot be written "
                   "back");
        return false;
    }
    const auto [result, tries] = restorePointStore([&] {
        if (m_readPoisMessage->empty())
            return Task::TASK_RESULT_OK;
        Task::DIZ::PoisSave again(m_readPoisMessage->data(), m_readPoisMessage->size(), this);
        return again.runTask();
    });
    if (result != Task::TASK_RESULT_OK) {
        TLOG_ERROR("MirelDevice::saveZmlPOIs: the device's earlier POIs could not be written back in %d tries (%s); "
                   "the device holds none until the next sync writes them",
                   tries, Task::DeviceTask::taskResultStr(result));
        return false;
    }
    TLOG_INFO("MirelDevice::saveZmlPOIs: the device's earlier POIs are written back");
    return true;
}
