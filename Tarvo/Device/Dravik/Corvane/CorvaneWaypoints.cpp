// Waypoints and routes of the first wrist generation: waypoint records read
// and written one by one, the route store built whole and written in two
// memory writes and a finalize.

#include "Tarvo/Device/Dravik/Corvane/CorvaneDevice.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/StringUtils.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneRouteStore.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneTasks.h"
#include "Tarvo/Device/Dravik/Corvane/WaypointMapping.h"
#include "Tarvo/Device/Dravik/Mirel/MirelTasks.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using Vuduzudad::Corvane::RouteStore;
using Vuduzudad::Corvane::WaypointMapping;
using Vuduzudad::Corvane::WaypointRecord;

namespace {

using Tree = EndDevice::Tree;

std::string textField(const uint8_t* at)
{
    const char* text = reinterpret_cast<const char*>(at);
    return std::string(text, strnlen(text, WaypointRecord::kTextSize));
}

// ISO-8859-1 text cut to 15 bytes into a 16-byte field.
void putText(uint8_t* at, const std::string& utf8)
{
    std::memset(at, 0, WaypointRecord::kTextSize);
    const std::string iso = Util::ConvertToISO8859(utf8);
    std::memcpy(at, iso.data(), std::min<std::size_t>(iso.size(), WaypointRecord::kTextSize - 1));
}

bool recordBefore(const WaypointRecord& a, const WaypointRecord& b)
{
    const char* ar = reinterpret_cast<const char*>(a.bytes + WaypointRecord::kRouteName);
    const char* br = reinterpret_cast<const char*>(b.bytes + WaypointRecord::kRouteName);
    if (int c = std::strncmp(ar, br, WaypointRecord::kTextSize))
        return c < 0;
    if (a.bytes[WaypointRecord::kRouteIndex] != b.bytes[WaypointRecord::kRouteIndex])
        return a.bytes[WaypointRecord::kRouteIndex] < b.bytes[WaypointRecord::kRouteIndex];
    const char* an = reinterpret_cast<const char*>(a.bytes + WaypointRecord::kName);
    const char* bn = reinterpret_cast<const char*>(b.bytes + WaypointRecord::kName);
    if (int c = std::strncmp(an, bn, WaypointRecord::kTextSize))
        return c > 0;
    auto when = [](const WaypointRecord& r) {
        const uint8_t* t = r.bytes;
        const uint32_t year = uint32_t(t[WaypointRecord::kYear]) | (uint32_t(t[WaypointRecord::kYear + 1]) << 8);
        return (uint64_t(year) << 32) | (uint64_t(t[WaypointRecord::kMonth]) << 24) |
               (uint64_t(t[WaypointRecord::kDay]) << 16) | (uint64_t(t[WaypointRecord::kHour]) << 8) |
               uint64_t(t[WaypointRecord::kMinute]);
    };
    return when(a) < when(b);
}

} // namespace

// ---- Waypoints -------------------------------------------------------------------------------

EndDevice::Tree CorvaneDevice::loadWaypoints()
{
    ExchangeLock exchange = lockExchange();
    Task::DIZ::DizTaskNumWaypoints count(this);
    if (count.runTask() != Task::TASK_RESULT_OK)
        throw Tarvo::DeviceException("Failed to get waypoint amount");
    TLOG_DEBUG("num waypoints: %d", int(count.count()));

    bool missed = false;
    uint32_t reads = count.count();
    if (reads > kMaxWaypointReads) {
        TLOG_ERROR("CorvaneDevice::loadWaypoints: the device reports %u waypoints; reading %u", unsigned(reads),
                   unsigned(kMaxWaypointReads));
        reads = kMaxWaypointReads;
        missed = true;
    }
    Tree result;
    uint32_t failedInRow = 0;
    for (uint32_t index = 0; index < reads; ++index) {
        Task::DIZ::DizTaskGetWaypoint read(index, this);
        if (read.runTask() != Task::TASK_RESULT_OK) {
            // The list is then not the device's: the save must not replace
            // the device's waypoints with it.
            TLOG_ERROR("CorvaneDevice::loadWaypoints: waypoint %u could not be read", unsigned(index));
            missed = true;
            if (++failedInRow >= kMaxFailedWaypointReadsInRow) {
                TLOG_ERROR("CorvaneDevice::loadWaypoints: %u reads in a row failed; the rest is not read",
                           unsigned(failedInRow));
                break;
            }
            continue;
        }
        failedInRow = 0;
        const WaypointRecord& record = read.record();
        Tree waypoint = Vuduzudad::Serialization::StructToTree(Vuduzudad::Corvane::corvaneWaypoint, record.bytes,
                                                               sizeof record.bytes);
        const std::string name = Util::ConvertFromISO8859(textField(record.bytes + WaypointRecord::kName));
        waypoint.put("name", name);
        const std::string routeName = textField(record.bytes + WaypointRecord::kRouteName);
        if (!routeName.empty()) {
            waypoint.put("routename", Util::ConvertFromISO8859(routeName));
            waypoint.put("routeindex", int(record.bytes[WaypointRecord::kRouteIndex]));
        }
        Util::Date date;
        date.year = uint16_t(record.bytes[WaypointRecord::kYear] | (record.bytes[WaypointRecord::kYear + 1] << 8));
        date.month = record.bytes[WaypointRecord::kMonth];
        date.day = record.bytes[WaypointRecord::kDay];
        Util::TimeHMS time;
        time.hour = record.bytes[WaypointRecord::kHour];
        time.minute = record.bytes[WaypointRecord::kMinute];
        std::string timestamp;
        if (!Util::DateTimeToString(timestamp, date, time))
            timestamp = Util::kInvalidDateTimeText;
        waypoint.put("timestamp", timestamp);
        uint8_t type = 0;
        WaypointMapping::mapWaypointTypeFromCorvane(record.bytes[WaypointRecord::kType],
                                                    record.bytes[WaypointRecord::kSubtype], type);
        waypoint.put("type", int(type));
        const uint8_t flags = record.bytes[WaypointRecord::kFlags];
        if (flags & WaypointRecord::kFlagDelete) {
            TLOG_TRACE("Waypoint <%s> marked for deletion", name.c_str());
            waypoint.put("action", "delete");
        } else if (flags & WaypointRecord::kFlagNew) {
            TLOG_TRACE("New waypoint <%s>", name.c_str());
            waypoint.put("action", "new");
        } else {
            TLOG_TRACE("No action required for waypoint <%s>", name.c_str());
        }
        result.add_child("waypoint", waypoint);
    }
    m_waypointsUnread = missed;
    return result;
}

DeviceResult CorvaneDevice::saveWaypoints(const Tree& waypoints)
{
    ExchangeLock exchange = lockExchange();
    if (m_waypointsUnread) {
        TLOG_ERROR("CorvaneDevice::saveWaypoints: the device's waypoints were not all read; they are left as "
                   "they are");
        return DEVICE_RESULT_OK;
    }
    Task::DIZ::DizTaskEraseWaypoints erase(this);
    const Task::TaskResult erased = erase.runTask();
    if (erased != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(erased);
    clearRoutes();

    std::vector<WaypointRecord> records;
    for (const auto& child : waypoints) {
        const Tree& node = child.second;
        WaypointRecord record{};
        try {
            Vuduzudad::Serialization::TreeToStruct(Vuduzudad::Corvane::corvaneWaypoint, record.bytes,
                                                   sizeof record.bytes, node);
        } catch (const std::exception&) {
            throw Tarvo::DeviceException("Failed to convert waypoints");
        }
        putText(record.bytes + WaypointRecord::kName, node.get<std::string>("name", ""));
        Util::Date date;
        Util::TimeHM time;
        Util::StringToDateTime(node.get<std::string>("timestamp", ""), date, time);
        record.bytes[WaypointRecord::kMinute] = time.minute;
        record.bytes[WaypointRecord::kHour] = time.hour;
        record.bytes[WaypointRecord::kDay] = date.day;
        record.bytes[WaypointRecord::kMonth] = date.month;
        record.bytes[WaypointRecord::kYear] = uint8_t(date.year);
        record.bytes[WaypointRecord::kYear + 1] = uint8_t(date.year >> 8);
        uint8_t type = 0, subtype = 0;
        int64_t waypointType = -1;
        try {
            waypointType = node.get<int64_t>("type", -1);
        } catch (const std::exception&) {
            waypointType = -1;
        }
        WaypointMapping::mapWaypointTypeToCorvane(waypointType, type, subtype);
        record.bytes[WaypointRecord::kType] = type;
        record.bytes[WaypointRecord::kSubtype] = subtype;
        const std::string storedName = textField(record.bytes + WaypointRecord::kName);
        record.bytes[WaypointRecord::kTypeIndex] = WaypointMapping::guessWaypointTypeIndex(storedName);
        record.bytes[WaypointRecord::kFlags] = 0;
        if (node.get_child_optional("sync_to_pathova")) {
            TLOG_DEBUG("Waypoint %s will be marked as NEW for Pathova sync.", storedName.c_str());
            record.bytes[WaypointRecord::kFlags] |= WaypointRecord::kFlagNew;
        }
        const std::string routeName = node.get<std::string>("routename", "");
        if (!routeName.empty()) {
            putText(record.bytes + WaypointRecord::kRouteName, routeName);
            int64_t routeIndex = 0;
            try {
                routeIndex = node.get<int64_t>("routeindex", 0);
            } catch (const std::exception&) {
                routeIndex = 0;
            }
            record.bytes[WaypointRecord::kRouteIndex] = uint8_t(std::clamp<int64_t>(routeIndex, 0, 255));
        }
        const Tree back = Vuduzudad::Serialization::StructToTree(Vuduzudad::Corvane::corvaneWaypoint, record.bytes,
                                                                 sizeof record.bytes);
        TLOG_DEBUG("Waypoint latitude: %f (%f)", back.get<double>("latitude", 0), node.get<double>("latitude", 0));
        TLOG_DEBUG("Waypoint longitude: %f (%f)", back.get<double>("longitude", 0), node.get<double>("longitude", 0));
        TLOG_DEBUG("Waypoint name: '%s'", storedName.c_str());
        TLOG_DEBUG("Waypoint type: %d", int(type));
        TLOG_DEBUG("Waypoint subtype: %d", int(subtype));
        TLOG_DEBUG("Waypoint typeindex: %d", int(record.bytes[WaypointRecord::kTypeIndex]));
        TLOG_DEBUG("Waypoint route name: '%s'", textField(record.bytes + WaypointRecord::kRouteName).c_str());
        TLOG_DEBUG("Waypoint route index: %d", int(record.bytes[WaypointRecord::kRouteIndex]));
        TLOG_DEBUG("Waypoint flags: %d", int(record.bytes[WaypointRecord::kFlags]));
        records.push_back(record);
    }
    std::stable_sort(records.begin(), records.end(), recordBefore);
    for (const WaypointRecord& record : records) {
        Task::DIZ::DizTaskSetWaypoint write(record, this);
        const Task::TaskResult written = write.runTask();
        if (written != Task::TASK_RESULT_OK)
            return taskResultToDeviceResult(written);
    }
    return DEVICE_RESULT_OK;
}

// ---- Routes ------------------------------------------------------------------------------------

uint32_t CorvaneDevice::getRouteStoreSize()
{
    return RouteStore::kSize;
}

DeviceResult CorvaneDevice::saveRoutes(const Tree& routes)
{
    std::vector<uint8_t> image(RouteStore::kSize);
    uint32_t length = 0;
    return saveRoutes(routes, image.data(), length, true);
}

DeviceResult CorvaneDevice::saveRoutes(const Tree& routes, uint8_t* image, uint32_t& length, bool write)
{
    return buildRoutes(routes, image, length, write, false);
}

DeviceResult CorvaneDevice::saveRoutesWithAltiGraphRoutePoints(const Tree& routes, uint8_t* image, uint32_t& length,
                                                               bool write)
{
    return buildRoutes(routes, image, length, write, true);
}

DeviceResult CorvaneDevice::saveBinRoutes(const Tree& routes, uint8_t* image, uint32_t& length)
{
    return saveRoutes(routes, image, length, false);
}

DeviceResult CorvaneDevice::buildRoutes(const Tree& routes, uint8_t* image, uint32_t& length, bool write,
                                        bool altiGraph)
{
    RouteStore::Layout layout;
    layout.altiGraph = altiGraph;
    layout.mapTypes = needsWaypointMapping();
    std::vector<uint8_t> store;
    const RouteStore::Result built = RouteStore::build(routes, layout, store);
    if (built.outcome != RouteStore::Outcome::Built)
        return DEVICE_RESULT_NOT_VALID_DATA;
    std::memcpy(image, store.data(), RouteStore::kSize);
    if (!write) {
        length = RouteStore::kSize;
        return DEVICE_RESULT_OK;
    }

    ExchangeLock exchange = lockExchange();
    Task::DIZ::DizTaskWritePmemRaw headers(RouteStore::kAddress, image, built.headersLength, this);
    Task::TaskResult result = headers.runTask();
    if (result != Task::TASK_RESULT_OK) {
        TLOG_ERROR("saveRoutes: Error in write 1: %s", Task::DeviceTask::taskResultStr(result));
        return taskResultToDeviceResult(result);
    }
    // An empty point area is no write at all.
    if (built.pointsLength > 0) {
        Task::DIZ::DizTaskWritePmemRaw points(RouteStore::kAddress + built.pointsOffset, image + built.pointsOffset,
                                             built.pointsLength, this);
        result = points.runTask();
        if (result != Task::TASK_RESULT_OK) {
            TLOG_ERROR("saveRoutes: Error in write 2: %s", Task::DeviceTask::taskResultStr(result));
            return taskResultToDeviceResult(result);
        }
    }
    Task::DIZ::DizTaskWritePmemRawFinalize finalize(RouteStore::kAddress, this);
    result = finalize.runTask();
    if (result != Task::TASK_RESULT_OK) {
        TLOG_ERROR("saveRoutes:Error: %s", Task::DeviceTask::taskResultStr(result));
        return taskResultToDeviceResult(result);
    }
    return DEVICE_RESULT_OK;
}

DeviceResult CorvaneDevice::clearRoutes()
{
    ExchangeLock exchange = lockExchange();
    const std::vector<uint8_t> header = RouteStore::emptyHeader();
    Task::DIZ::DizTaskWritePmemRaw write(RouteStore::kAddress, header.data(), uint32_t(header.size()), this);
    const Task::TaskResult result = write.runTask();
    if (result != Task::TASK_RESULT_OK) {
        TLOG_ERROR("clearRoutes: Error in write: %s", Task::DeviceTask::taskResultStr(result));
        return taskResultToDeviceResult(result);
    }
    return DEVICE_RESULT_OK;
}
