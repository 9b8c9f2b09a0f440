// Waypoints and routes of the first wrist generation: waypoint records (the
// current 51-byte one or the 34-byte one of firmware 1.0) read and written
// one by one, the route store built whole and written in two memory writes
// and a finalize.

#include "Tarvo/Device/Dravik/Corvane/CorvaneDevice.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/StringUtils.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneLegacyRecords.h"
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
using Vuduzudad::Corvane::LegacyWaypointRecord;
using Vuduzudad::Corvane::WaypointRecord;

namespace {

using Tree = EndDevice::Tree;

// A name field read with its 16-byte bound: a name that fills it has no
// terminating zero.
template <typename Record>
std::string textField(const uint8_t* at)
{
    const char* text = reinterpret_cast<const char*>(at);
    return std::string(text, strnlen(text, Record::kTextSize));
}

// ISO-8859-1 text cut to the bytes the record stores into its 16-byte field.
template <typename Record>
void putText(uint8_t* at, const std::string& utf8)
{
    std::memset(at, 0, Record::kTextSize);
    const std::string iso = Util::ConvertToISO8859(utf8);
    std::memcpy(at, iso.data(), std::min<std::size_t>(iso.size(), Record::kNameBytes));
}

template <typename Record>
uint64_t when(const Record& r)
{
    const uint8_t* t = r.bytes;
    const uint32_t year = uint32_t(t[Record::kYear]) | (uint32_t(t[Record::kYear + 1]) << 8);
    return (uint64_t(year) << 32) | (uint64_t(t[Record::kMonth]) << 24) | (uint64_t(t[Record::kDay]) << 16) |
           (uint64_t(t[Record::kHour]) << 8) | uint64_t(t[Record::kMinute]);
}

template <typename Record>
int compareNames(const Record& a, const Record& b)
{
    return std::strncmp(reinterpret_cast<const char*>(a.bytes + Record::kName),
                        reinterpret_cast<const char*>(b.bytes + Record::kName), Record::kTextSize);
}

// The current firmware takes its waypoints grouped by route, in route
// order; 1.0 takes them oldest first, then by name.
bool recordBefore(const WaypointRecord& a, const WaypointRecord& b)
{
    const char* ar = reinterpret_cast<const char*>(a.bytes + WaypointRecord::kRouteName);
    const char* br = reinterpret_cast<const char*>(b.bytes + WaypointRecord::kRouteName);
    if (int c = std::strncmp(ar, br, WaypointRecord::kTextSize))
        return c < 0;
    if (a.bytes[WaypointRecord::kRouteIndex] != b.bytes[WaypointRecord::kRouteIndex])
        return a.bytes[WaypointRecord::kRouteIndex] < b.bytes[WaypointRecord::kRouteIndex];
    if (int c = compareNames(a, b))
        return c > 0;
    return when(a) < when(b);
}

bool recordBefore(const LegacyWaypointRecord& a, const LegacyWaypointRecord& b)
{
    if (when(a) != when(b))
        return when(a) < when(b);
    return compareNames(a, b) < 0;
}

// The record a write stores for the waypoint `node`; a value that will not
// convert throws Tarvo::DeviceException.
template <typename Record>
Record waypointRecord(const Tree& node, const Vuduzudad::Serialization::StructMap* map)
{
    Record record{};
    try {
        Vuduzudad::Serialization::TreeToStruct(map, record.bytes, sizeof record.bytes, node);
    } catch (const std::exception&) {
        throw Tarvo::DeviceException("Failed to convert waypoints");
    }
    putText<Record>(record.bytes + Record::kName, node.get<std::string>("name", ""));
    Util::Date date;
    Util::TimeHM time;
    Util::StringToDateTime(node.get<std::string>("timestamp", ""), date, time);
    record.bytes[Record::kMinute] = time.minute;
    record.bytes[Record::kHour] = time.hour;
    record.bytes[Record::kDay] = date.day;
    record.bytes[Record::kMonth] = date.month;
    record.bytes[Record::kYear] = uint8_t(date.year);
    record.bytes[Record::kYear + 1] = uint8_t(date.year >> 8);
    uint8_t type = 0, subtype = 0;
    int64_t waypointType = -1;
    try {
        waypointType = node.get<int64_t>("type", -1);
    } catch (const std::exception&) {
        waypointType = -1;
    }
    WaypointMapping::mapWaypointTypeToCorvane(waypointType, type, subtype);
    record.bytes[Record::kType] = type;
    record.bytes[Record::kSubtype] = subtype;
    const std::string storedName = textField<Record>(record.bytes + Record::kName);
    record.bytes[Record::kTypeIndex] = WaypointMapping::guessWaypointTypeIndex(storedName);
    record.bytes[Record::kFlags] = 0;
    if (node.get_child_optional("sync_to_pathova")) {
        TLOG_DEBUG("Waypoint %s will be marked as NEW for Pathova sync.", storedName.c_str());
        record.bytes[Record::kFlags] |= Record::kFlagNew;
    }
    if constexpr (Record::kHasRoute) {
        const std::string routeName = node.get<std::string>("routename", "");
        if (!routeName.empty()) {
            putText<Record>(record.bytes + Record::kRouteName, routeName);
            int64_t routeIndex = 0;
            try {
                routeIndex = node.get<int64_t>("routeindex", 0);
            } catch (const std::exception&) {
                routeIndex = 0;
            }
            record.bytes[Record::kRouteIndex] = uint8_t(std::clamp<int64_t>(routeIndex, 0, 255));
        }
    }
    const Tree back = Vuduzudad::Serialization::StructToTree(map, record.bytes, sizeof record.bytes);
    TLOG_DEBUG("Waypoint latitude: %f (%f)", back.get<double>("latitude", 0), node.get<double>("latitude", 0));
    TLOG_DEBUG("Waypoint longitude: %f (%f)", back.get<double>("longitude", 0), node.get<double>("longitude", 0));
    if constexpr (Record::kHasRoute)
        TLOG_DEBUG("Waypoint name: '%s'", storedName.c_str());
    else
        TLOG_DEBUG("Waypoint name: %s", storedName.c_str());
    TLOG_DEBUG("Waypoint type: %d", int(type));
    TLOG_DEBUG("Waypoint subtype: %d", int(subtype));
    TLOG_DEBUG("Waypoint typeindex: %d", int(record.bytes[Record::kTypeIndex]));
    if constexpr (Record::kHasRoute) {
        TLOG_DEBUG("Waypoint route name: '%s'", textField<Record>(record.bytes + Record::kRouteName).c_str());
        TLOG_DEBUG("Waypoint route index: %d", int(record.bytes[Record::kRouteIndex]));
    }
    TLOG_DEBUG("Waypoint flags: %d", int(record.bytes[Record::kFlags]));
    return record;
}

// The first waypoint of the list whose record cannot be built ("" when every
// one can).
template <typename Record>
std::string waypointRecordsFault(const Tree& waypoints, const Vuduzudad::Serialization::StructMap* map)
{
    std::size_t n = 0;
    for (const auto& child : waypoints) {
        try {
            waypointRecord<Record>(child.second, map);
        } catch (const Tarvo::DeviceException&) {
            return "waypoint " + std::to_string(n) + " (\"" + child.second.get<std::string>("name", "") +
                   "\") does not convert";
        }
        ++n;
    }
    return std::string();
}

} // namespace

// ---- Waypoints -------------------------------------------------------------------------------

EndDevice::Tree CorvaneDevice::loadWaypoints()
{
    return readWaypoints<WaypointRecord>(Vuduzudad::Corvane::corvaneWaypoint);
}

DeviceResult CorvaneDevice::saveWaypoints(const Tree& waypoints)
{
    return writeWaypoints<WaypointRecord>(waypoints, Vuduzudad::Corvane::corvaneWaypoint);
}

std::string CorvaneDevice::waypointListFault(const Tree& waypoints)
{
    return waypointRecordsFault<WaypointRecord>(waypoints, Vuduzudad::Corvane::corvaneWaypoint);
}

std::string CorvaneDevice::legacyWaypointListFault(const Tree& waypoints)
{
    std::size_t n = 0;
    for (const auto& child : waypoints) {
        for (const char* key : {"name", "timestamp", "latitude", "longitude"}) {
            if (!child.second.get_child_optional(key))
                return "waypoint " + std::to_string(n) + " (\"" + child.second.get<std::string>("name", "") +
                       "\") has no \"" + key + "\"";
        }
        ++n;
    }
    return waypointRecordsFault<LegacyWaypointRecord>(waypoints, Vuduzudad::Corvane::Legacy::corvaneWaypoint);
}

template <typename Record>
EndDevice::Tree CorvaneDevice::readWaypoints(const Vuduzudad::Serialization::StructMap* map)
{
    ExchangeLock exchange = lockExchange();
    Task::DIZ::DizTaskNumWaypoints count(this);
    if (count.runTask() != Task::TASK_RESULT_OK) {
        // Nothing of the store is known: no save may erase it.
        m_waypointsUnread = true;
        m_readWaypoints.reset();
        m_storeAsRead.reset();
        throw Tarvo::DeviceException("Failed to get waypoint amount");
    }
    TLOG_DEBUG("num waypoints: %d", int(count.count()));
    if (count.count() == 0) {
        // A device that gives a first waypoint all the same holds waypoints:
        // taken as none, they would never reach the web and the save would
        // erase them. Only its refusal of the first one stands for "none";
        // but a refusal reads the same whatever made it, so one refusal
        // confirms nothing: the device must say it twice, count and read.
        auto refusesFirst = [this] {
            Task::DIZ::BasicGetWaypoint<Record> first(0, this);
            return first.runTask() == Task::TASK_RESULT_ERROR;
        };
        bool none = refusesFirst();
        if (none) {
            Task::DIZ::DizTaskNumWaypoints again(this);
            none = again.runTask() == Task::TASK_RESULT_OK && again.count() == 0 && refusesFirst();
        }
        if (!none) {
            m_waypointsUnread = true;
            m_readWaypoints.reset();
            m_storeAsRead.reset();
            TLOG_ERROR("CorvaneDevice::loadWaypoints: the device reports no waypoint but does not confirm it (the "
                       "first waypoint given, or the count or the refusal not repeated)");
            throw Tarvo::DeviceException("Failed to get waypoint amount");
        }
    }

    bool missed = false;
    uint32_t reads = count.count();
    if (reads > kMaxWaypointReads) {
        TLOG_ERROR("CorvaneDevice::loadWaypoints: the device reports %u waypoints; reading %u", unsigned(reads),
                   unsigned(kMaxWaypointReads));
        reads = kMaxWaypointReads;
        missed = true;
    }
    Tree result;
    std::vector<std::vector<uint8_t>> records;
    uint32_t failedInRow = 0;
    for (uint32_t index = 0; index < reads; ++index) {
        Task::DIZ::BasicGetWaypoint<Record> read(index, this);
        const bool answered = read.runTask() == Task::TASK_RESULT_OK;
        // A record of zeros has no name, no date and no place: no waypoint
        // the device holds reads so, and taken as one it would replace the
        // waypoint it stands for on the device and on the web.
        if (!answered || recordHoldsNothing(read.record().bytes, sizeof read.record().bytes)) {
            // The list is then not the device's: the save must not replace
            // the device's waypoints with it.
            TLOG_ERROR("CorvaneDevice::loadWaypoints: waypoint %u could not be read%s", unsigned(index),
                       answered ? " (its record holds nothing but zeros)" : "");
            missed = true;
            if (++failedInRow >= kMaxFailedWaypointReadsInRow) {
                TLOG_ERROR("CorvaneDevice::loadWaypoints: %u reads in a row failed; the rest is not read",
                           unsigned(failedInRow));
                break;
            }
            continue;
        }
        failedInRow = 0;
        const Record& record = read.record();
        records.emplace_back(record.bytes, record.bytes + sizeof record.bytes);
        Tree waypoint = Vuduzudad::Serialization::StructToTree(map, record.bytes, sizeof record.bytes);
        const std::string name = Util::ConvertFromISO8859(textField<Record>(record.bytes + Record::kName));
        waypoint.put("name", name);
        if constexpr (Record::kHasRoute) {
            const std::string routeName = textField<Record>(record.bytes + Record::kRouteName);
            if (!routeName.empty()) {
                waypoint.put("routename", Util::ConvertFromISO8859(routeName));
                waypoint.put("routeindex", int(record.bytes[Record::kRouteIndex]));
            }
        }
        Util::Date date;
        date.year = uint16_t(record.bytes[Record::kYear] | (record.bytes[Record::kYear + 1] << 8));
        date.month = record.bytes[Record::kMonth];
        date.day = record.bytes[Record::kDay];
        Util::TimeHMS time;
        time.hour = record.bytes[Record::kHour];
        time.minute = record.bytes[Record::kMinute];
        std::string timestamp;
        if (!Util::DateTimeToString(timestamp, date, time))
            timestamp = Util::kInvalidDateTimeText;
        waypoint.put("timestamp", timestamp);
        uint8_t type = 0;
        WaypointMapping::mapWaypointTypeFromCorvane(record.bytes[Record::kType], record.bytes[Record::kSubtype],
                                                    type);
        waypoint.put("type", int(type));
        const uint8_t flags = record.bytes[Record::kFlags];
        if (flags & Record::kFlagDelete) {
            TLOG_TRACE("Waypoint <%s> marked for deletion", name.c_str());
            waypoint.put("action", "delete");
        } else if (flags & Record::kFlagNew) {
            TLOG_TRACE("New waypoint <%s>", name.c_str());
            waypoint.put("action", "new");
        } else {
            TLOG_TRACE("No action required for waypoint <%s>", name.c_str());
        }
        result.add_child("waypoint", waypoint);
    }
    m_waypointsUnread = missed;
    if (missed) {
        m_readWaypoints.reset();
        m_storeAsRead.reset();
    } else {
        m_readWaypoints = std::move(records);
        m_storeAsRead = result;
    }
    return result;
}

template <typename Record>
DeviceResult CorvaneDevice::writeWaypoints(const Tree& waypoints, const Vuduzudad::Serialization::StructMap* map)
{
    ExchangeLock exchange = lockExchange();
    if (m_waypointsUnread) {
        TLOG_ERROR("CorvaneDevice::saveWaypoints: the device's waypoints were not all read; they are left as "
                   "they are");
        return DEVICE_RESULT_OK;
    }
    // 1.0 records have no field to fall back on: a waypoint without these
    // is not written at all, and the store is not erased for it.
    if constexpr (!Record::kHasRoute) {
        if (!legacyWaypointListFault(waypoints).empty())
            for (const auto& child : waypoints)
                for (const char* key : {"name", "timestamp", "latitude", "longitude"})
                    child.second.get_child(key);
    }
    // Every record is built before the store is erased: one that will not
    // convert must not leave the device without its waypoints.
    // The list the store holds already (the web sync left it as the device
    // gave it) is not written again: rewritten, its points would lose the
    // marks that the web has yet to act on, and a list without the points of
    // routes would clear the route store beside it.
    if (m_storeAsRead && *m_storeAsRead == waypoints) {
        TLOG_DEBUG("CorvaneDevice::saveWaypoints: the list is the one the device holds; its waypoints and routes "
                   "are left as they are");
        return DEVICE_RESULT_OK;
    }
    std::vector<Record> records;
    for (const auto& child : waypoints)
        records.push_back(waypointRecord<Record>(child.second, map));
    m_storeAsRead.reset();
    Task::DIZ::DizTaskEraseWaypoints erase(this);
    const Task::TaskResult erased = erase.runTask();
    if (erased != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(erased);

    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return recordBefore(a, b); });
    for (const Record& record : records) {
        Task::DIZ::BasicSetWaypoint<Record> write(record, this);
        const Task::TaskResult written = write.runTask();
        if (written != Task::TASK_RESULT_OK) {
            TLOG_ERROR("CorvaneDevice::saveWaypoints: a waypoint write failed (%s) after the erase",
                       Task::DeviceTask::taskResultStr(written));
            restoreWaypoints<Record>();
            return taskResultToDeviceResult(written);
        }
    }
    // The route store goes only once the waypoints are in: a refused write
    // above leaves the device its routes. A list that carries the points of
    // routes keeps the store: either the routes follow, or their download
    // was left out and the device keeps the routes it holds; so does a save
    // without a routes list, whose download was left out.
    if constexpr (Record::kHasRoute) {
        const bool routePoints = std::any_of(waypoints.begin(), waypoints.end(), [](const auto& child) {
            return !child.second.template get<std::string>("routename", "").empty();
        });
        if (!routePoints && !m_keepRouteStore)
            clearRoutes();
    }
    return DEVICE_RESULT_OK;
}

template <typename Record>
void CorvaneDevice::restoreWaypoints()
{
    // The store is erased and holds part of the new list at most; without
    // the records a load read, nothing can be put back.
    if (!m_readWaypoints) {
        TLOG_ERROR("CorvaneDevice::saveWaypoints: the device's earlier waypoints were never read; they cannot be "
                   "written back");
        return;
    }
    for (const auto& bytes : *m_readWaypoints) {
        if (bytes.size() != sizeof(Record::bytes)) {
            TLOG_ERROR("CorvaneDevice::saveWaypoints: the device's earlier waypoints were read in another record "
                       "size; they cannot be written back");
            return;
        }
    }
    const auto [result, tries] = restorePointStore([&] {
        Task::TaskResult written = Task::TASK_RESULT_OK;
        for (auto it = m_readWaypoints->begin(); written == Task::TASK_RESULT_OK && it != m_readWaypoints->end();
             ++it) {
            Record record{};
            std::memcpy(record.bytes, it->data(), sizeof record.bytes);
            Task::DIZ::BasicSetWaypoint<Record> write(record, this);
            written = write.runTask();
        }
        return written;
    });
    if (result != Task::TASK_RESULT_OK)
        TLOG_ERROR("CorvaneDevice::saveWaypoints: the device's %u earlier waypoints could not all be written back "
                   "in %d tries (%s)",
                   unsigned(m_readWaypoints->size()), tries, Task::DeviceTask::taskResultStr(result));
    else
        TLOG_INFO("CorvaneDevice::saveWaypoints: the device's %u earlier waypoints are written back",
                  unsigned(m_readWaypoints->size()));
}

template EndDevice::Tree CorvaneDevice::readWaypoints<LegacyWaypointRecord>(const Vuduzudad::Serialization::StructMap*);
template DeviceResult CorvaneDevice::writeWaypoints<LegacyWaypointRecord>(const Tree&,
                                                                          const Vuduzudad::Serialization::StructMap*);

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

std::string CorvaneDevice::routesFault(const Tree& routes)
{
    std::vector<uint8_t> image(RouteStore::kSize);
    uint32_t length = 0;
    return saveRoutes(routes, image.data(), length, false) == DEVICE_RESULT_OK ? std::string()
                                                                                : "the routes do not convert";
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
    return writeWholeOnceMore("saveRoutes", [this, image, &built] {
        Task::DIZ::DizTaskWritePmemRaw headers(RouteStore::kAddress, image, built.headersLength, this);
        Task::TaskResult result = headers.runTask();
        if (result != Task::TASK_RESULT_OK) {
            TLOG_ERROR("saveRoutes: Error in write 1: %s", Task::DeviceTask::taskResultStr(result));
            return taskResultToDeviceResult(result);
        }
        // An empty point area is no write at all.
        if (built.pointsLength > 0) {
            Task::DIZ::DizTaskWritePmemRaw points(RouteStore::kAddress + built.pointsOffset,
                                                 image + built.pointsOffset, built.pointsLength, this);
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
    });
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
