// Moves from the log library: the upload of stored logs by status (the
// device sync's second pass and the pending-move sync), the upload marks,
// the count of moves waiting with the clean-up of old uploaded files, the
// registration of devices whose logs wait, and the timeline sync.

#include "Tarvo/SyncService/SyncServiceImplementation.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"
#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/REST/PathovaServiceMoves.h"
#include "Tarvo/SQLservices/SQLService.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>

#include <utility>
#include <vector>

namespace Tarvo {
namespace {

using ptree = boost::property_tree::ptree;
namespace bpt = boost::posix_time;

// The stored file of an uploaded log goes this long after its upload.
const bpt::time_duration kKeepUploadedFile = bpt::hours(24 * 30);

// The value at `path` when it reads as an integer.
bool readInteger(const ptree& tree, const char* path, int32_t& value)
{
    // Only a present node whose text converts fully to a 32-bit integer counts; a missing path or
    // a failed conversion returns false and leaves `value` as it was.
    auto node = tree.get_child_optional(path);
    if (!node)
        return false;
    try {
        value = boost::lexical_cast<int32_t>(node->data());
        return true;
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
}

} // namespace

// An empty clock makes localNow fall back to the machine's local time again.
void SyncServiceImplementation::setLocalClock(LocalClock clock)
{
    m_localClock = std::move(clock);
}

bpt::ptime SyncServiceImplementation::localNow() const
{
    // Upload times in the marks and the age test of the file clean-up both come from here, so an
    // injected clock governs both.
    return m_localClock ? m_localClock() : bpt::second_clock::local_time();
}

int32_t SyncServiceImplementation::getPvStatusCode(const ptree& log)
{
    int32_t code = 0;
    // The places are tried in order and the first that reads as an integer wins: text "abc" at the
    // first path falls through to the next, and 0 comes back when none of them reads.
    for (const char* path : {"zml.DeviceLog.PVStatusCode", "logs.Log.PVStatusCode", "PVStatusCode"})
        if (readInteger(log, path, code))
            return code;
    return 0;
}

// Two forms are cut back to their start. One is text before the first '#'. The other is a trailing
// '-' plus eight lowercase hex digits, with a 'T' somewhere before the dash. For example,
// "aT1-0123abcd" (12 characters) gives dash 3 and returns "aT1". Uppercase hex digits, no 'T', or
// text of eight characters or fewer come back whole.
std::string SyncServiceImplementation::startOfLogKey(const std::string& logTime)
{
    const std::size_t number = logTime.find('#');
    if (number != std::string::npos)
        return logTime.substr(0, number);
    constexpr std::size_t kChecksumDigits = 8;
    // The position just before the last eight characters, or 0 when the text is too short, which
    // makes the test below fail.
    const std::size_t dash = logTime.size() > kChecksumDigits ? logTime.size() - kChecksumDigits - 1 : 0;
    if (dash > 0 && logTime[dash] == '-' && logTime.find('T') < dash &&
        logTime.find_first_not_of("0123456789abcdef", dash + 1) == std::string::npos)
        return logTime.substr(0, dash);
    return logTime;
}

// The same three places as getPvStatusCode are tried, the empty one meaning `key` at the root. The
// first node present wins even when its text is empty, and an empty string comes back when none is
// present.
std::string SyncServiceImplementation::getPvText(const ptree& log, const char* key)
{
    for (const char* place : {"zml.DeviceLog", "logs.Log", ""}) {
        const std::string path = *place ? std::string(place) + "." + key : std::string(key);
        if (auto node = log.get_child_optional(path))
            return node->data();
    }
    return std::string();
}

bool SyncServiceImplementation::refusedAsDuplicate(int32_t code, const ptree& log, const std::string& serial,
                                                   const std::string& logTime, const ptree& entry)
{
    // Only an upload that reported success while the log itself carries status 409 is examined
    // further.
    if (code != 0 || getPvStatusCode(log) != 409)
        return false;
    const std::string start = startOfLogKey(logTime);
    bool twin = false;
    bool twinMayBeUp = false;
    // Twins are this device's other library logs with a different LogTime but the same start key;
    // finding none means the 409 is not blamed on a duplicate.
    const ptree logs = LogLibrary::appInstance().getDeviceLogs(serial);
    for (const auto& [name, other] : logs) {
        (void)name;
        const std::string otherTime = other.get<std::string>("LogTime", "");
        if (otherTime == logTime || startOfLogKey(otherTime) != start)
            continue;
        twin = true;
        if (other.get_child_optional("PVSyncTime") ||
            other.get_child_optional(Ridodu::SyncDeviceMoves::kSentDigestKey))
            twinMayBeUp = true;
    }
    if (!twin)
        return false;
    const std::string sent = entry.get<std::string>(Ridodu::SyncDeviceMoves::kSentDigestKey, "");
    // With a twin present, the refusal counts as a duplicate unless this entry's own earlier body,
    // by matching digest, may be what the service already holds and no twin may already be up.
    return sent.empty() || sent != getPvText(log, Ridodu::SyncDeviceMoves::kContentDigestKey) || twinMayBeUp;
}

namespace {

// A log sent with its answer lost that is neither known up nor refused:
// the web may or may not hold it.
bool sentUnsettled(const ptree& entry)
{
    // A stored sent digest with no sync time and no rejection status means an earlier send of this
    // log got no answer.
    const std::string status = entry.get<std::string>("ContentStatus", "");
    return entry.get_child_optional(Ridodu::SyncDeviceMoves::kSentDigestKey) &&
           !entry.get_child_optional("PVSyncTime") && status != "invalid" && status != "suspicious";
}

} // namespace

// Unsettled sends go first in the order, so that they settle before their twins are reached. The
// gate keeps pointers into `logs`, which must outlive it.
SyncServiceImplementation::TwinGate::TwinGate(const ptree& logs)
{
    for (const auto& child : logs)
        if (sentUnsettled(child.second)) {
            const std::string logTime = child.second.get<std::string>("LogTime", "");
            m_order.push_back(&child);
            m_sent.insert(logTime);
            m_open.insert(startOfLogKey(logTime));
        }
    for (const auto& child : logs)
        if (!sentUnsettled(child.second))
            m_order.push_back(&child);
}

// An unsettled send itself never waits; any other log waits while a send sharing its start key is
// still open.
bool SyncServiceImplementation::TwinGate::waits(const ptree& entry) const
{
    const std::string logTime = entry.get<std::string>("LogTime", "");
    return !m_sent.count(logTime) && m_open.count(startOfLogKey(logTime));
}

// A log that went up or was rejected releases its start key only when no other unsettled send
// shares it. For example, with A-1 and A-2 both open on start A, settling A-1 keeps A closed to
// twins until A-2 settles too. A failure that kept its digest opens the key, and a failure without
// one changes nothing.
void SyncServiceImplementation::TwinGate::settled(const std::string& logTime, const ptree& put)
{
    const std::string start = startOfLogKey(logTime);
    const std::string status = put.get<std::string>("ContentStatus", "");
    if (put.get_child_optional("PVSyncTime") || status == "invalid" || status == "suspicious") {
        if (!m_sent.erase(logTime))
            return;
        for (const std::string& other : m_sent)
            if (startOfLogKey(other) == start)
                return;
        m_open.erase(start);
    } else if (put.get_child_optional(Ridodu::SyncDeviceMoves::kSentDigestKey)) {
        // Sent in this pass, its answer lost: its twins wait from now on.
        m_sent.insert(logTime);
        m_open.insert(start);
    }
}

int32_t SyncServiceImplementation::uploadMove(ptree& log, int* movesSynced)
{
    try {
        // Property-tree errors are mapped to 6, the code that syncMovesFromLibrary treats as a
        // content rejection and escalates toward "invalid".
        return facade()->syncDeviceMoves(log, movesSynced, false, false);
    } catch (const boost::property_tree::ptree_error& e) {
        TLOG_ERROR("SyncServiceImplementation: Move content error - Exception catched while syncing "
                   "with PV: %s",
                   e.what());
        return 6;
    } catch (const std::exception& e) {
        // Whatever else breaks one upload fails that log alone.
        TLOG_ERROR("SyncServiceImplementation: move upload failed: %s", e.what());
        return Ridodu::WebService::kGeneralFailure;
    }
}

ptree SyncServiceImplementation::uploadMark(const ptree& log, int32_t code)
{
    // The user and status code are always written; the sync time, service type and URL only on
    // success, so a failed log stays unsynced in the library.
    ptree put;
    put.put("PVSyncUser", getCurrentUserEmail());
    put.put("PVStatusCode", getPvStatusCode(log));
    // The body went out unanswered: the next 409 may be this very move.
    const std::string sent = getPvText(log, Ridodu::SyncDeviceMoves::kSentDigestKey);
    if (code != 0 && !sent.empty())
        put.put(Ridodu::SyncDeviceMoves::kSentDigestKey, sent);
    if (code == 0) {
        put.put("PVSyncTime", Util::TimeToString(localNow(), true));
        put.put("PVType", facade()->getServiceTypeStr());
        put.put("PVUrl", facade()->getServerUrl());
    }
    return put;
}

void SyncServiceImplementation::markUploadsOnDevice(MirelDevice& device, const std::string& serial,
                                                    const std::vector<std::string>& logTimes)
{
    LogLibrary& library = LogLibrary::appInstance();
    ptree remove;
    remove.put("MarkedToDevice", true);
    // Only logs the device accepts lose their MarkedToDevice flag; the others keep it false for a
    // later pass.
    for (const std::string& logTime : logTimes)
        if (device.markLogSyncState(logTime, true) == DEVICE_RESULT_OK)
            library.updateDeviceLogInfo(serial, logTime, ptree(), remove, true);
}

void SyncServiceImplementation::storeUploadMark(const std::string& serial, const std::string& logTime,
                                                const ptree& put, const ptree& remove, bool uploaded)
{
    LogLibrary& library = LogLibrary::appInstance();
    // An upload whose mark is lost would go up again at the next sync.
    if (!library.updateDeviceLogInfo(serial, logTime, put, remove, true))
        TLOG_ERROR("SyncServiceImplementation: the upload mark of move %s of %s could not be saved",
                   logTime.c_str(), serial.c_str());
    // The last-sync status is set even when saving the mark failed.
    library.setLastSyncStatus(serial, LogLibrary::SYNC_GROUP_MOVE, uploaded);
}

bool SyncServiceImplementation::loadLibraryLog(const std::string& serial, const std::string& logTime,
                                               ptree& log)
{
    // A fault of a log definition in the devices mapping document reaches
    // here as an exception: it fails this log, unmarked, and not the others.
    try {
        // A false return or an exception both skip the log without a mark, so it is offered again
        // at the next sync.
        return LogLibrary::appInstance().loadLog(serial, logTime, log);
    } catch (const std::exception& e) {
        TLOG_ERROR("SyncServiceImplementation: move %s of %s not read: %s", logTime.c_str(), serial.c_str(),
                   e.what());
        return false;
    }
}

int32_t SyncServiceImplementation::syncMovesFromLibrary(int status, int32_t& count, bool reportProgress)
{
    // With no engine the pass reports 0 and an empty count, so syncPendingMoves checks the engine
    // itself before calling.
    count = 0;
    if (!m_client || !facade()) {
        TLOG_ERROR("SyncServiceImplementation: syncMovesFromLibrary needs a started engine");
        return 0;
    }
    LogLibrary& library = LogLibrary::appInstance();
    // The marks of the whole pass are saved at once, and only then does the
    // device hear of the uploads: a crash before it uploads them again.
    LogLibrary::DeferredSave deferred(library);
    std::vector<std::string> toMark;
    bool marked = false;
    // `status` selects the library's logs with that status, grouped by device.
    const ptree groups = library.getDeviceLogsByStatus(status);
    DevicePtr current = getCurrentDevice();
    // Only uploads from the currently connected Mirel device, matched by serial, are later marked
    // on that device.
    auto* mirel = dynamic_cast<MirelDevice*>(current.get());
    const std::string mirelSerial = mirel ? mirel->getSerialNumber() : std::string();

    for (const auto& [groupName, group] : groups) {
        (void)groupName;
        auto logs = group.get_child_optional("Logs");
        if (!logs)
            continue;
        const std::string serial = group.get<std::string>("Serial", "");
        std::string email;
        std::string userkey;
        // Without a user for the serial, the whole group is skipped, with no marks written.
        if (!m_client->getUser(email, userkey, serial)) {
            TLOG_ERROR("SyncServiceImplementation: failed to get username and/or key, skipping...");
            continue;
        }
        // The upload user is switched per device group before any of its logs is sent.
        useSyncUser(email, userkey);

        TwinGate gate(*logs);
        for (const ptree::value_type* child : gate.order()) {
            const ptree& entry = child->second;
            const std::string logTime = entry.get<std::string>("LogTime", "");
            if (gate.waits(entry)) {
                TLOG_ERROR("SyncServiceImplementation: pending move %s of %s waits for the move of its start whose "
                           "answer was lost",
                           logTime.c_str(), serial.c_str());
                continue;
            }
            ptree log;
            if (!loadLibraryLog(serial, logTime, log)) {
                TLOG_ERROR("SyncServiceImplementation: failed to load log file");
                continue;
            }
            // The entry's own device subtree is preferred; otherwise the library's device
            // information for this log is attached.
            if (auto device = entry.get_child_optional("device"))
                log.put_child("device", *device);
            else
                log.put_child("device", library.getDeviceInfoForLog(serial, logTime));
            TLOG_DEBUG("SyncServiceImplementation: syncing pending move %s from device %s...",
                       logTime.c_str(), serial.c_str());

            const int32_t code = uploadMove(log, nullptr);
            const bool duplicate = refusedAsDuplicate(code, log, serial, logTime, entry);
            // A duplicate is marked as a failure, so it gets no sync time and keeps its sent
            // digest, and it is then set to "invalid".
            ptree put = uploadMark(log, duplicate ? Ridodu::WebService::kGeneralFailure : code);
            ptree remove;
            if (duplicate) {
                put.put("ContentStatus", "invalid");
                TLOG_ERROR("SyncServiceImplementation: the web service refused pending move %s of %s as a duplicate; "
                           "it is no longer offered for upload",
                           logTime.c_str(), serial.c_str());
            } else if (code == 0) {
                ++count;
                if (mirel && serial == mirelSerial) {
                    // The device's pass over pending marks finds the log by this key.
                    put.put("MarkedToDevice", false);
                    toMark.push_back(logTime);
                }
            } else {
                // Rejected twice, a log is never offered again.
                if (code == 6)
                    put.put("ContentStatus", entry.get<std::string>("ContentStatus", "") == "suspicious"
                                                 ? "invalid"
                                                 : "suspicious");
                TLOG_ERROR("SyncServiceImplementation: syncing pending move failed for move %s: error code %d",
                           logTime.c_str(), code);
            }
            // Success here means accepted and not a duplicate, which is also the only case
            // counted.
            storeUploadMark(serial, logTime, put, remove, code == 0 && !duplicate);
            // Settling after each mark lets twins later in this same pass go up once their start
            // key is released.
            gate.settled(logTime, put);
            // Every handled log writes a mark, failures included, so any handled log forces the
            // flush below.
            marked = true;
            if (reportProgress)
                m_client->pendingMoveSendingProgress();
        }
    }
    // A pass that marked nothing writes nothing: what an enclosing sync has
    // put off is saved where the sync needs it.
    if (marked && !deferred.flush()) {
        TLOG_ERROR("SyncServiceImplementation: the upload marks could not be saved");
        return SYNC_RESULT_FAILED;
    }
    // The device is told only after the marks are saved. A failed second flush is only logged and
    // still returns 0; the affected entries keep MarkedToDevice false.
    if (!toMark.empty()) {
        markUploadsOnDevice(*mirel, mirelSerial, toMark);
        if (!deferred.flush())
            TLOG_ERROR("SyncServiceImplementation: the device marks could not be saved");
    }
    return 0;
}

int SyncServiceImplementation::getNumberOfPendingMoves()
{
    LogLibrary& library = LogLibrary::appInstance();
    // The count is taken before the clean-up, and the clean-up deletes only files of logs that
    // already carry a sync time.
    const int pending = library.getNumberOfPendingLogs();
    try {
        const bpt::ptime now = localNow();
        const ptree devices = library.getDeviceLogs();
        for (const auto& [deviceName, device] : devices) {
            (void)deviceName;
            auto logs = device.get_child_optional("Logs");
            if (!logs)
                continue;
            const std::string serial = device.get<std::string>("Serial", "");
            for (const auto& [name, log] : *logs) {
                // Only children named "Log" are log entries.
                if (name != "Log")
                    continue;
                // One bad entry must not keep the others, or the count, from
                // the caller.
                try {
                    removeOldSyncedLogFile(serial, log, now);
                } catch (const std::exception& e) {
                    TLOG_ERROR("SyncServiceImplementation::getNumberOfPendingMoves: skipped log %s of %s: %s",
                               log.get<std::string>("LogTime", "").c_str(), serial.c_str(), e.what());
                }
            }
        }
    } catch (const std::exception& e) {
        TLOG_ERROR("SyncServiceImplementation::getNumberOfPendingMoves: clean-up failed: %s", e.what());
    }
    return pending;
}

void SyncServiceImplementation::removeOldSyncedLogFile(const std::string& serial, const ptree& log,
                                                       const bpt::ptime& now)
{
    // An empty "ZmlFilename" still wins over "Filename": such an entry is
    // left alone.
    const std::string fileName = log.get_child_optional("ZmlFilename")
                                     ? log.get<std::string>("ZmlFilename")
                                     : log.get<std::string>("Filename", "");
    auto synced = log.get_child_optional("PVSyncTime");
    // Entries never uploaded, or without a file name, keep their file.
    if (!synced || fileName.empty())
        return;
    // The test is strict. A file synced at time T goes only after T plus 30 days, never at that
    // exact instant.
    if (!(Util::StringToTime(synced->data()) + kKeepUploadedFile < now))
        return;
    LogLibrary& library = LogLibrary::appInstance();
    // When deletion fails the entry is left as it is, and the next count tries again.
    if (!library.deleteLog(fileName))
        return;
    ptree remove;
    remove.put("Filename", "");
    library.updateDeviceLogInfo(serial, log.get<std::string>("LogTime", ""), ptree(), remove, true);
}

void SyncServiceImplementation::createPendingDevices()
{
    LogLibrary& library = LogLibrary::appInstance();
    // Devices are gathered from the logs that are pending or suspicious, since the passes of
    // syncPendingMoves upload both.
    const ptree groups =
        library.getDeviceLogsByStatus(LogLibrary::LOG_STATUS_PENDING | LogLibrary::LOG_STATUS_SUSPICIOUS);

    std::vector<std::pair<std::string, ptree>> devices;
    for (const auto& [groupName, group] : groups) {
        (void)groupName;
        const std::string serial = group.get<std::string>("Serial", "");
        // Only the first Log of each group supplies the device description.
        auto first = group.get_child_optional("Logs.Log");
        if (serial.empty() || !first)
            continue;
        if (auto device = first->get_child_optional("device")) {
            devices.emplace_back(serial, *device);
            continue;
        }
        ptree info = library.getDeviceInfoForLog(serial, first->get<std::string>("LogTime", ""));
        // A device whose library information is empty is not created.
        if (!info.empty())
            devices.emplace_back(serial, std::move(info));
    }

    for (const auto& [key, device] : devices) {
        ptree tree;
        tree.put_child("device", device);
        std::string email;
        std::string userkey;
        // The user is found by the lower-case "serial" inside the device description; the group
        // serial in `key` is used only in the log message. This relies on the caller having
        // checked m_client and facade.
        if (!m_client->getUser(email, userkey, device.get<std::string>("serial", "")))
            continue;
        useSyncUser(email, userkey);
        // A non-zero result from createDevice is passed over without a message, and the moves
        // still follow.
        if (facade()->createDevice(tree) == 0)
            TLOG_INFO("SyncServiceImplementation: created pending device %s", key.c_str());
    }
}

SyncResultCode SyncServiceImplementation::syncPendingMoves()
{
    TLOG_INFO("SyncServiceImplementation: syncPendingMoves");
    if (!m_client || !facade()) {
        TLOG_ERROR("SyncServiceImplementation: syncPendingMoves needs a started engine");
        return SYNC_RESULT_FAILED;
    }
    // Devices are created before any move goes up.
    createPendingDevices();
    int32_t count = 0;
    int32_t result = syncMovesFromLibrary(LogLibrary::LOG_STATUS_PENDING, count, true);
    if (count > 0 && result == 0) {
        int32_t resent = 0;
        // The suspicious logs are retried only after a pending pass that uploaded at least one
        // move and succeeded. For example, three pending uploads plus one suspicious upload report
        // a count of 4.
        result = syncMovesFromLibrary(LogLibrary::LOG_STATUS_SUSPICIOUS, resent, true);
        count += resent;
    }
    m_client->pendingMoveSendingFinished(result, count);
    // Per-log failures do not fail the sync; only an unsaved pass of marks does.
    return result == 0 ? SYNC_RESULT_OK : SYNC_RESULT_FAILED;
}

SyncResultCode SyncServiceImplementation::syncTimeline(const std::string& serial)
{
    TLOG_INFO("SyncServiceImplementation::syncTimeline (serial: %s)", serial.c_str());
    if (!facade()) {
        TLOG_ERROR("SyncServiceImplementation::syncTimeline needs a started engine");
        return SYNC_RESULT_FAILED;
    }
    // The timeline store's failures come as its own exception, which no
    // standard catch takes; on the sync worker nothing may leave this step.
    SyncResultCode result = SYNC_RESULT_FAILED;
    try {
        // A non-zero answer from the facade counts as failure, like a caught exception.
        result = facade()->syncTimeline(serial) == 0 ? SYNC_RESULT_OK : SYNC_RESULT_FAILED;
    } catch (const SQLService::SqlServiceException& e) {
        TLOG_ERROR("SyncServiceImplementation::syncTimeline: timeline store: %s", e.message().c_str());
    } catch (const std::exception& e) {
        TLOG_ERROR("SyncServiceImplementation::syncTimeline: %s", e.what());
    }
    // The client hears of the step's completion on failure too, with 0 as the step's third
    // argument.
    if (m_client)
        m_client->transferStepCompleted(TRANSFER_STEP_TIMELINE, result, 0);
    return result;
}

} // namespace Tarvo
