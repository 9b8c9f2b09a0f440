#include "Tarvo/Device/Dravik/DravikDevice.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/DizVersion.h"
#include "Tarvo/Device/Dravik/ExerciseLogStore.h"
#include "Tarvo/Device/Dravik/Mirel/MirelTasks.h"
#include "Tarvo/Device/Logging/PMEM/PMemExerciseParser.h"
#include "Tarvo/Device/Logging/PMEM/PMemLogger.h"
#include "Tarvo/Filesystem/Fat/Fat.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Tasks/DizCommandTasks.h"
#include "Tarvo/Tasks/DizPmemTasks.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <algorithm>
#include <cstring>

namespace {

const char* const kFailedToReadMemory = "failed to read device memory";
const char* const kFailedToReadLogData = "failed to read log data";

bool isOneOf(const std::string& model, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (model == name)
            return true;
    return false;
}

// A version text that does not read as one counts as older than any bound.
bool versionAtLeast(const std::string& version, const DizVersion& bound)
{
    try {
        return DizVersion::parse(version) >= bound;
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
}

// The device's clock, once it lost its time, counts again from 2000; the
// logs it records until a sync sets it start in those days, and a second
// log of such a start may well have the first's header. No clock the user
// or a sync set gives a start before this.
const boost::posix_time::ptime kSetClockStarts(boost::gregorian::date(2001, 1, 1));

bool versionAbove(const std::string& version, const DizVersion& bound)
{
    try {
        return DizVersion::parse(version) > bound;
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
}

} // namespace

DravikDevice::DravikDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host)
    : DizEndDevice(std::move(host), false)
{
}

DravikDevice::DravikDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache)
    : DizEndDevice(std::move(host), cache)
{
}

DravikDevice::DravikDevice(const DizExtendedDeviceInfo& info,
                           std::shared_ptr<Vuduzudad::ProtocolHost> host)
    : DizEndDevice(info, std::move(host))
{
}

DravikDevice::DravikDevice() = default;

DravikDevice::~DravikDevice() = default;

// ---- Capability tests -----------------------------------------------------------

bool DravikDevice::needsWaypointAltitude(const std::string& model, const std::string& /*version*/)
{
    return isOneOf(model, {"Ostrel", "Varn"});
}

bool DravikDevice::needsWaypointMapping(const std::string& model, const std::string& /*version*/)
{
    return !isOneOf(model, {"Ostrel", "Varn"});
}

bool DravikDevice::supportsUtf8Encoding(const std::string& model, const std::string& softwareVersion)
{
    if (model.empty() || softwareVersion.empty())
        return false;
    if (isOneOf(model, {"Corvane", "Wistel", "Pelk", "Tessal", "Veko"}))
        return false;
    if (versionAtLeast(softwareVersion, DizVersion(1, 4, 0)))
        return true;
    // Below 1.4.0 only these models lack UTF-8; a version text that does not
    // read as one counts as older.
    return !isOneOf(model, {"Parrin", "Vaduna", "Mirel"});
}

bool DravikDevice::supportAltiGraphRoutePoints(const std::string& model, const std::string& version)
{
    if (model.empty() || version.empty())
        return false;
    if (isOneOf(model, {"Solvek", "Varn"}))
        return true;
    if (model == "Ostrel")
        return versionAtLeast(version, DizVersion(1, 6, 0));
    if (isOneOf(model, {"Parrin", "Vaduna", "Mirel"}))
        return versionAbove(version, DizVersion(2, 2, 19));
    return false;
}

std::string DravikDevice::softwareVersionText()
{
    if (m_softwareVersionOverride)
        return m_softwareVersionOverride->toString();
    int32_t major = 0, minor = 0, build = 0;
    if (!getSoftwareVersion(major, minor, build))
        return std::string();
    return DizVersion(uint8_t(major), uint8_t(minor), uint16_t(build)).toString();
}

bool DravikDevice::needsWaypointMapping()
{
    return needsWaypointMapping(getModel(), softwareVersionText());
}

bool DravikDevice::supportsUtf8Encoding()
{
    return supportsUtf8Encoding(getModel(), softwareVersionText());
}

bool DravikDevice::supportAltiGraphRoutePoints()
{
    if (hasOption("supportAltiGraphRoutePoints"))
        return true;
    return supportAltiGraphRoutePoints(getModel(), softwareVersionText());
}

// ---- Memory ---------------------------------------------------------------------

void DravikDevice::attachProgress(Task::DeviceTask& task)
{
    if (getProgressCallback()) {
        task.mpProgressCB = getProgressCallback();
        task.mpProgressUser = getProgressUser();
    } else {
        task.mpProgressCB = &EndDevice::progressCB;
        task.mpProgressUser = this;
    }
}

DeviceResult DravikDevice::readRam(uint32_t address, uint8_t* buffer, uint32_t length)
{
    return DizEndDevice::readRam(address + kRamBase, buffer, length);
}

DeviceResult DravikDevice::readFlash(uint32_t address, uint8_t* buffer, uint32_t length)
{
    return DizEndDevice::readFlash(address + kFlashBase, buffer, length);
}

bool DravikDevice::imageFitsLogArea()
{
    if (uint64_t(m_logAreaOffset) + m_logAreaSize <= getExtFlashSize())
        return true;
    TLOG_ERROR("DravikDevice: a log area of %u bytes at 0x%x does not fit an external flash of %u bytes",
               unsigned(m_logAreaSize), unsigned(m_logAreaOffset), unsigned(getExtFlashSize()));
    return false;
}

DeviceResult DravikDevice::setExtFlash(const uint8_t* data, uint32_t length)
{
    if (!imageFitsLogArea())
        return DEVICE_RESULT_ERROR;
    m_extMemoryImage.assign(getExtFlashSize(), 0xFF);
    const uint32_t count = std::min(length, m_logAreaSize);
    if (count > 0 && data)
        std::memcpy(m_extMemoryImage.data() + m_logAreaOffset, data, count);
    m_extMemoryStale = false;
    m_extMemoryGiven = true;
    return DEVICE_RESULT_OK;
}

bool DravikDevice::loadExtMemory()
{
    if (!m_extMemoryImage.empty() && !m_extMemoryStale)
        return true;
    if (!imageFitsLogArea())
        return false;
    if (m_extMemoryImage.size() != getExtFlashSize())
        m_extMemoryImage.assign(getExtFlashSize(), 0xFF);
    else
        std::fill(m_extMemoryImage.begin(), m_extMemoryImage.end(), 0xFF);
    // A device in update mode shows its flash as it lies; the application
    // maps the log area to address 0.
    const uint32_t start = hasOption("firmware.upload") ? m_logAreaOffset : 0;
    Task::DIZ::ReadExtFlash task(start, m_logAreaSize, this);
    attachProgress(task);
    if (noteLinkLost(task.runTask()) != Task::TASK_RESULT_OK)
        return false;
    task.getData(m_extMemoryImage.data() + m_logAreaOffset, m_logAreaSize);
    m_extMemoryStale = false;
    m_extMemoryGiven = false;
    return true;
}

DeviceResult DravikDevice::readRawMemory(uint32_t address, uint8_t* buffer, uint32_t length, bool ringOnly)
{
    Task::DIZ::DizTaskReadPmemRaw task(address, length, this, ringOnly);
    attachProgress(task);
    const Task::TaskResult result = noteLinkLost(task.runTask());
    if (result == Task::TASK_RESULT_OK)
        task.getData(buffer, length);
    return taskResultToDeviceResult(result);
}

DeviceResult DravikDevice::storePmemImage(uint32_t address, const uint8_t* data, uint32_t length)
{
    // Both steps under one hold of the link: no other exchange may come
    // between the bytes and the mark that they are complete.
    ExchangeLock exchange = lockExchange();
    Task::DIZ::DizTaskWritePmemRaw write(address, data, length, this);
    attachProgress(write);
    const Task::TaskResult written = write.runTask();
    if (written != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(written);
    Task::DIZ::DizTaskWritePmemRawFinalize finalize(address, this);
    return taskResultToDeviceResult(finalize.runTask());
}

// ---- PMEM walk --------------------------------------------------------------------

int32_t DravikDevice::getPMemSliceCount()
{
    Task::DIZ::PMemSliceCount task(this);
    return noteLinkLost(task.runTask()) == Task::TASK_RESULT_OK ? int32_t(task.getCount()) : -1;
}

bool DravikDevice::PMemSliceBegin()
{
    Task::DIZ::PMemSliceBegin task(this);
    return noteLinkLost(task.runTask()) == Task::TASK_RESULT_OK;
}

bool DravikDevice::PMemSliceNext()
{
    Task::DIZ::PMemSliceNext task(this);
    const Task::TaskResult result = noteLinkLost(task.runTask());
    if (result == Task::TASK_RESULT_ERROR_TIMEOUT)
        m_cursorLost = true;
    return result == Task::TASK_RESULT_OK;
}

int32_t DravikDevice::getPMemDataCount()
{
    Task::DIZ::PMemDataCount task(this);
    return noteLinkLost(task.runTask()) == Task::TASK_RESULT_OK ? int32_t(task.getCount()) : -1;
}

bool DravikDevice::PMemDataBegin()
{
    Task::DIZ::PMemDataBegin task(this);
    return noteLinkLost(task.runTask()) == Task::TASK_RESULT_OK;
}

uint32_t DravikDevice::PMemDataNext(std::vector<uint8_t>& buffer)
{
    // A record can never be longer than the log area it lies in; a device
    // that keeps announcing parts is cut off there.
    Task::DIZ::PMemDataNext task(std::max<uint32_t>(m_logAreaSize, Task::DIZ::kMaxPMemDataPart), this);
    const Task::TaskResult result = noteLinkLost(task.runTask());
    if (result == Task::TASK_RESULT_ERROR_TIMEOUT)
        m_cursorLost = true;
    if (result != Task::TASK_RESULT_OK)
        return uint32_t(-1);
    const std::vector<uint8_t>& data = task.data();
    if (data.size() > buffer.size())
        buffer.resize(data.size());
    std::copy(data.begin(), data.end(), buffer.begin());
    return uint32_t(data.size());
}

// ---- Satellite files, marks, status ------------------------------------------------

DeviceResult DravikDevice::getAge(uint8_t subId, uint8_t* age)
{
    Task::DIZ::DizTaskAppGetAge task(subId,
                                     subId == Task::DIZ::kSubIdSgeeAge ? "DizTaskAppGetSgeeAge"
                                                                       : "DizTaskAppGetGlonassAge",
                                     this);
    const Task::TaskResult result = task.runTask();
    if (result == Task::TASK_RESULT_OK && age)
        std::memcpy(age, task.getAge(), Task::DIZ::kSgeeAgeSize);
    return taskResultToDeviceResult(result);
}

DeviceResult DravikDevice::getSgeeAge(uint8_t* age)
{
    return getAge(Task::DIZ::kSubIdSgeeAge, age);
}

DeviceResult DravikDevice::getGlonassAge(uint8_t* age)
{
    if (!hasOption("glonass.download"))
        return DEVICE_RESULT_ERROR;
    return getAge(Task::DIZ::kSubIdGlonassAge, age);
}

DeviceResult DravikDevice::writeWholeOnceMore(const char* what, const std::function<DeviceResult()>& writeWhole)
{
    const DeviceResult first = writeWhole();
    if (first == DEVICE_RESULT_OK || first == DEVICE_RESULT_DEVICE_LOST || first == DEVICE_RESULT_NOT_VALID_DATA)
        return first;
    // The short age query tells whether the device still answers before the
    // long write goes again; a device that kept silent towards the pieces
    // may answer it.
    uint8_t age[9] = {};
    const DeviceResult asked = getSgeeAge(age);
    if (asked != DEVICE_RESULT_OK) {
        TLOG_ERROR("%s::%s: the device does not answer after the broken write (%s); it is not sent again",
                   getClassName().c_str(), what, getResultStr(asked));
        return asked == DEVICE_RESULT_DEVICE_LOST ? asked : first;
    }
    TLOG_INFO("%s::%s: the write broke off (%s); the whole of it goes once more", getClassName().c_str(), what,
              getResultStr(first));
    const DeviceResult again = writeWhole();
    if (again != DEVICE_RESULT_OK)
        TLOG_ERROR("%s::%s: the second write broke off too (%s); the store may be part written until the next sync "
                   "writes it whole",
                   getClassName().c_str(), what, getResultStr(again));
    return again;
}

DeviceResult DravikDevice::updateSgee(const uint8_t* /*data*/, uint32_t /*length*/)
{
    return DEVICE_RESULT_OK;
}

DeviceResult DravikDevice::updateGlonass(const uint8_t* /*data*/, uint32_t /*length*/)
{
    return DEVICE_RESULT_OK;
}

DeviceResult DravikDevice::markLogsSynced()
{
    TLOG_DEBUG("Marking device logs synced..");
    Task::DIZ::DizTaskMarkLogsSynced task(this);
    const Task::TaskResult result = task.runTask();
    if (result != Task::TASK_RESULT_OK)
        TLOG_ERROR("DravikDevice::markLogsSynced %s", Task::DeviceTask::taskResultStr(result));
    // A device that is gone is told as such; any other failure is marked
    // again at the next connection.
    return taskResultToDeviceResult(result) == DEVICE_RESULT_DEVICE_LOST ? DEVICE_RESULT_DEVICE_LOST
                                                                         : DEVICE_RESULT_OK;
}

void DravikDevice::validateSettings(Tree& /*settings*/) {}

DeviceResult DravikDevice::appStatus(bool& running, uint32_t& value)
{
    Task::DIZ::AppStatus task(DIZ_MSG_ID_APP_CUSTOM, DizMsgSubId(Task::DIZ::kSubIdAppStatus), this);
    const Task::TaskResult result = task.runTask();
    if (result == Task::TASK_RESULT_OK) {
        value = task.getStatus(0);
        running = (task.getStatus(1) & 0xFF) == 0;
    }
    return taskResultToDeviceResult(result);
}

// ---- Logs -------------------------------------------------------------------------

const EndDevice::Tree& DravikDevice::logSchema() const
{
    return getOptions().get_child("log");
}

DeviceResult DravikDevice::loadSettingsOfLoad(Tree& tree)
{
    resetSettingsUnread();
    Tree read;
    const DeviceResult result = loadSettings(read);
    if (result == DEVICE_RESULT_DEVICE_LOST)
        return result;
    // Points that do not read for as long as their fault lasts must not keep
    // the settings, custom modes, rules, routes and training program from
    // the device: they do not depend on the points, and the save leaves the
    // points as the device holds them.
    if (result != DEVICE_RESULT_OK && settingsReadWithoutPoints(read)) {
        TLOG_ERROR("%s::loadDevice: the device's points were not read (%s); the rest of the settings is kept",
                   getClassName().c_str(), getResultStr(result));
    } else if (result != DEVICE_RESULT_OK) {
        TLOG_ERROR("%s::loadDevice: the settings were not read (%s); the logs are read all the same and nothing "
                   "is written back",
                   getClassName().c_str(), getResultStr(result));
        markSettingsUnread();
        return DEVICE_RESULT_OK;
    }
    for (auto& child : read)
        tree.push_back(std::move(child));
    noteLoadPart(LOAD_PART_SETTINGS);
    return DEVICE_RESULT_OK;
}

Task::TaskResult DravikDevice::noteLinkLost(Task::TaskResult result)
{
    if (taskResultToDeviceResult(result) == DEVICE_RESULT_DEVICE_LOST)
        m_linkLost = true;
    return result;
}

std::pair<Task::TaskResult, int> DravikDevice::restorePointStore(const std::function<Task::TaskResult()>& writeBack)
{
    Task::TaskResult result = Task::TASK_RESULT_ERROR;
    int tries = 0;
    while (tries < kStoreRestoreTries) {
        ++tries;
        Task::DIZ::DizTaskEraseWaypoints erase(this);
        result = erase.runTask();
        if (result == Task::TASK_RESULT_OK)
            result = writeBack();
        if (result != Task::TASK_RESULT_ERROR)
            break;
    }
    return {result, tries};
}

DeviceResult DravikDevice::logReadFailure() const
{
    return m_linkLost ? DEVICE_RESULT_DEVICE_LOST : DEVICE_RESULT_ERROR;
}

bool DravikDevice::saveRefusedForUnreadSettings()
{
    if (!settingsUnread())
        return false;
    TLOG_ERROR("%s::saveDevice: the device's settings were not read at the last load; nothing is written",
               getClassName().c_str());
    return true;
}

namespace {

// Slices a walk takes past the number of logs the device reports before it
// counts the device as one that never reports the end of its ring.
constexpr int32_t kSliceMargin = 2;

// Walks broken off by a lost answer start over this many times.
constexpr int kMaxWalkRestarts = 2;

} // namespace

bool DravikDevice::beginWalk(const char* walk, int32_t& count)
{
    count = getPMemSliceCount();
    if (count < 0) {
        TLOG_ERROR("DravikDevice::%s: the device did not say how many logs it holds; its logs are not read", walk);
        throw Tarvo::DeviceException(kFailedToReadLogData);
    }
    if (count == 0) {
        // A device that opens a first log all the same holds logs: a count
        // of 0 from it is no count, and taken as one its logs would be
        // marked synced without being read. Only its "no first log" stands;
        // but a refusal reads the same whatever made it, so one confirms
        // nothing: the device must say it twice, count and refusal alike.
        Task::DIZ::PMemSliceBegin probe(this);
        Task::TaskResult opened = noteLinkLost(probe.runTask());
        if (opened == Task::TASK_RESULT_ERROR) {
            if (getPMemSliceCount() == 0) {
                Task::DIZ::PMemSliceBegin again(this);
                opened = noteLinkLost(again.runTask());
                if (opened == Task::TASK_RESULT_ERROR)
                    return false;
            } else {
                TLOG_ERROR("DravikDevice::%s: the device reports no log, then not so again; its logs are not read",
                           walk);
                throw Tarvo::DeviceException(kFailedToReadLogData);
            }
        }
        TLOG_ERROR("DravikDevice::%s: the device reports no log but %s its first; its logs are not read", walk,
                   opened == Task::TASK_RESULT_OK ? "opens" : "does not answer the opening of");
        throw Tarvo::DeviceException(kFailedToReadLogData);
    }
    if (!PMemSliceBegin()) {
        TLOG_ERROR("DravikDevice::%s: the device refused to open the first of its %d logs; its logs are not read",
                   walk, int(count));
        throw Tarvo::DeviceException(kFailedToReadLogData);
    }
    return true;
}

bool DravikDevice::openSlice(const char* walk, int32_t slice, int32_t count, bool countRecords, uint32_t& records)
{
    records = 0;
    if (slice > count + kSliceMargin) {
        TLOG_ERROR("DravikDevice::%s: the device walked past the %d logs it reports without reporting the end",
                   walk, int(count));
        return false;
    }
    if (countRecords) {
        const int32_t reported = getPMemDataCount();
        if (reported < 0) {
            TLOG_ERROR("DravikDevice::%s: the device did not say how many records log %d of %d holds", walk,
                       int(slice), int(count));
            return false;
        }
        records = uint32_t(reported);
    }
    if (!PMemDataBegin()) {
        TLOG_ERROR("DravikDevice::%s: the device refused to open the records of log %d of %d", walk, int(slice),
                   int(count));
        return false;
    }
    return true;
}

bool DravikDevice::recordWithinSlice(const char* walk, int32_t slice, uint32_t taken, uint32_t records)
{
    if (taken <= records)
        return true;
    TLOG_ERROR("DravikDevice::%s: log %d holds more than the %u records the device reports for it", walk,
               int(slice), unsigned(records));
    return false;
}

bool DravikDevice::sliceEndsWhole(const char* walk, int32_t slice, uint32_t taken, uint32_t records)
{
    if (m_cursorLost || taken >= records)
        return true;
    TLOG_ERROR("DravikDevice::%s: log %d ended after %u of the %u records the device reports for it", walk,
               int(slice), unsigned(taken), unsigned(records));
    return false;
}

bool DravikDevice::sliceFitsLogMemory(const char* walk, int32_t slice, uint64_t sliceBytes, uint32_t records,
                                      uint64_t& walked)
{
    // A record takes its 2-byte length and at least its kind byte.
    walked += PMEM_MIN_SLICE_SIZE + std::max<uint64_t>(sliceBytes, 3 * uint64_t(records));
    const uint64_t capacity = kDumpLogAreaLength - PMEM_RAT_SIZE;
    if (walked <= capacity)
        return true;
    TLOG_ERROR("DravikDevice::%s: the %d logs walked take more than the %llu bytes the log memory holds", walk,
               int(slice), static_cast<unsigned long long>(capacity));
    return false;
}

bool DravikDevice::newLogInWalk(WalkEnd& end)
{
    static const char* const kWalk = "hasNewLogs";
    end = WalkEnd::Complete;
    m_cursorLost = false;
    const Tree& schema = logSchema();
    int32_t count = 0;
    if (!beginWalk(kWalk, count))
        return false;
    // Whether the log memory is to be read: a log is known by its content,
    // which a walk of one request per record cannot afford to read. A log
    // of a start and header (as read now) that no stored log has, or more
    // logs of one than the library holds (a second log of a stored log's
    // start may have the very same header), have the memory read, and the
    // store tells the logs by their content. So does, once the walk is
    // whole, a log the walk cannot tell from a stored one by its start and
    // header: the stored log may have left the device, and a new one taken
    // its start and header. That takes a start the clock gave twice: one
    // made up after the clock lost its time, or one not later than a log's
    // before it in the ring (the device records in order, so its clock went
    // back). Nor can the walk tell one of a start whose stored log kept no
    // header key (an earlier version's).
    const Tree identity = getDeviceInfoTree();
    ExerciseLogStore::KnownLogs known(Tarvo::LogLibrary::appInstance(), identity.get<std::string>("serial", ""),
                                      identity.get<std::string>("model", ""), &schema);
    ExerciseLogStore::KnownLogs::Tally tally;
    std::vector<uint8_t> buffer;
    bool found = false;
    int32_t slice = 0;
    uint64_t walked = 0;
    boost::posix_time::ptime latest(boost::posix_time::min_date_time);
    // The start of the first log the walk cannot tell from a stored one.
    std::string unsure;
    do {
        ++slice;
        // Once a new log is found the answer stands: later slices are only
        // stepped over, one record each.
        uint32_t records = 0;
        if (!openSlice(kWalk, slice, count, !found, records)) {
            end = WalkEnd::Refused;
            break;
        }
        Logging::PMemExerciseParser parser(schema, "");
        uint32_t taken = 0;
        uint64_t sliceBytes = 0;
        while (true) {
            const uint32_t length = PMemDataNext(buffer);
            if (length != uint32_t(-1))
                sliceBytes += 2 + uint64_t(length);
            if (found)
                break;
            if (length == uint32_t(-1)) {
                if (!sliceEndsWhole(kWalk, slice, taken, records))
                    end = WalkEnd::Refused;
                break;
            }
            if (!recordWithinSlice(kWalk, slice, ++taken, records)) {
                end = WalkEnd::Refused;
                break;
            }
            parser.processDataBuffer(buffer.data(), length);
            if (parser.hasHeader())
                break;
        }
        if (m_cursorLost || end != WalkEnd::Complete)
            break;
        if (!sliceFitsLogMemory(kWalk, slice, sliceBytes, records, walked)) {
            end = WalkEnd::Refused;
            break;
        }
        // A slice whose records end before a header holds no log that a
        // reading of the memory would find either.
        if (found || !parser.hasHeader())
            continue;
        const Tree header = parser.getHeaderBlock();
        const std::string dateTime = header.get<std::string>("DateTime");
        const boost::posix_time::ptime start = Util::StringToTime(dateTime);
        const std::string startText = Util::TimeToString(start, true);
        const std::string key = ExerciseLogStore::headerKey(header);
        // A slice past the number the device reports is its ring repeating
        // itself, not a log of its own.
        const bool ownLog = slice <= count;
        if (!known.mayHold(startText, key)) {
            found = true;
        } else if (ownLog) {
            ++tally[{startText, key}];
            if (unsure.empty() && (start.is_special() || start < kSetClockStarts || start <= latest ||
                                   !known.keepsHeaderKeys(startText)))
                unsure = startText;
        }
        if (ownLog && !start.is_special() && start > latest)
            latest = start;
    } while (!m_cursorLost && PMemSliceNext());
    if (!found && !m_cursorLost && end == WalkEnd::Complete && slice >= count) {
        if (!unsure.empty()) {
            TLOG_INFO("DravikDevice::hasNewLogs: a log starting at %s may be a stored log or a new one of its "
                      "start and header; the memory is read",
                      unsure.c_str());
            found = true;
        } else if (known.moreThanStored(tally)) {
            found = true;
        }
    }
    if (m_cursorLost) {
        TLOG_ERROR("DravikDevice::hasNewLogs: an answer to a cursor command was lost; the device's cursor is "
                   "unknown");
        end = WalkEnd::CursorLost;
    } else if (end == WalkEnd::Complete && slice < count) {
        TLOG_ERROR("DravikDevice::hasNewLogs: the device ended its walk after %d of the %d logs it reports",
                   int(slice), int(count));
        end = WalkEnd::Refused;
    }
    return found;
}

bool DravikDevice::hasNewLogs()
{
    for (int attempt = 0;; ++attempt) {
        WalkEnd end = WalkEnd::Complete;
        const bool found = newLogInWalk(end);
        // Whatever the walk saw before, a device that is gone answers
        // nothing more, and a walk it broke off cannot tell "no new log".
        if (m_linkLost) {
            TLOG_ERROR("DravikDevice::hasNewLogs: the link to the device was lost during the walk");
            throw Tarvo::DeviceException(kFailedToReadLogData);
        }
        // A new log found stands whatever the rest of the walk did: the
        // whole log memory is read next.
        if (end == WalkEnd::Complete || found)
            return found;
        // A refusal, or a device that never reports the end of its ring,
        // would come again.
        if (end == WalkEnd::Refused)
            throw Tarvo::DeviceException(kFailedToReadLogData);
        if (attempt == kMaxWalkRestarts) {
            TLOG_ERROR("DravikDevice::hasNewLogs: the walk over the device's logs broke off %d times",
                       kMaxWalkRestarts + 1);
            throw Tarvo::DeviceException(kFailedToReadLogData);
        }
        TLOG_INFO("DravikDevice::hasNewLogs: the walk starts over from the first log");
    }
}

void DravikDevice::parseLogMemory(Tree& logs, const std::vector<uint8_t>& memory, const Tree& schema)
{
    uint32_t leftOut = 0;
    // The streams stay in step with the "log" children of `logs`.
    if (logs.count("log") == 0)
        m_logRecords.clear();
    Logging::PMemExerciseParser::parseDump(logs, memory.data(), memory.size(), kDumpLogAreaStart, kDumpMemorySize,
                                           kDumpLogAreaLength, schema, "", &leftOut, &m_logRecords);
    if (leftOut > 0)
        addLogsLeftOut(leftOut);
}

void DravikDevice::loadExerciseLogsDump(Tree& logs)
{
    const Tree& schema = logSchema();
    const bool fresh = m_extMemoryStale;
    if (fresh && !hasNewLogs())
        return;
    if (!loadExtMemory())
        throw Tarvo::DeviceException(kFailedToReadMemory);

    // An image that holds no readable log file (a blank or damaged read) is
    // not kept: the next load reads the flash again instead of failing on
    // the same bytes.
    struct DropImageUnlessRead {
        bool& stale;
        bool read = false;
        ~DropImageUnlessRead()
        {
            if (!read)
                stale = true;
        }
    } drop{m_extMemoryStale};
    std::vector<uint8_t> memory(kDumpMemorySize, 0xFF);
    {
        Tarvo::FatFS volume(m_extMemoryImage.data() + m_logAreaOffset, m_logAreaSize);
        std::unique_ptr<Tarvo::FatFS::File> file = volume.open(kDumpFileName);
        if (!file)
            throw Tarvo::DeviceException(kFailedToReadLogData);
        // The file stands for the whole PMEM memory; a shorter one leaves the
        // rest erased, a longer one is read only as far as the memory goes.
        const uint32_t wanted = std::min<uint32_t>(file->size(), kDumpMemorySize);
        if (wanted > 0 && file->read(memory.data(), wanted) != wanted) {
            TLOG_ERROR("DravikDevice::loadExerciseLogsDump: %s could not be read whole", kDumpFileName);
            throw Tarvo::DeviceException(kFailedToReadLogData);
        }
        file->close();
    }
    const std::size_t before = logs.size();
    parseLogMemory(logs, memory, schema);
    // The walk found a new log: an image of the memory that gives none is
    // not the device's memory.
    if (fresh && logs.size() == before) {
        TLOG_ERROR("DravikDevice::loadExerciseLogsDump: the device holds a new log, but its memory as read holds "
                   "none");
        throw Tarvo::DeviceException(kFailedToReadLogData);
    }
    drop.read = true;
}

void DravikDevice::loadExerciseLogsDumpFast(Tree& logs)
{
    const Tree& schema = logSchema();
    if (!m_extMemoryImage.empty() && !m_extMemoryStale) {
        loadExerciseLogsDump(logs);
        return;
    }
    if (!hasNewLogs())
        return;
    std::vector<uint8_t> memory(kDumpMemorySize, 0xFF);
    if (readRawMemory(kDumpLogAreaStart, memory.data() + kDumpLogAreaStart, kDumpLogAreaLength, true) !=
        DEVICE_RESULT_OK)
        throw Tarvo::DeviceException(kFailedToReadLogData);
    parseLogMemory(logs, memory, schema);
}

void DravikDevice::loadExerciseLogsIterator(Tree& logs)
{
    static const char* const kWalk = "loadExerciseLogsIterator";
    const Tree& schema = logSchema();
    m_cursorLost = false;
    int32_t count = 0;
    if (!beginWalk(kWalk, count))
        return;
    TLOG_INFO("CorvaneDevice: number of exercise logs: %d", count);
    std::vector<uint8_t> buffer;
    // A lost answer to a cursor command leaves the device's cursor unknown:
    // whatever is read after it may belong to another log.
    auto checkCursor = [this] {
        if (!m_cursorLost)
            return;
        TLOG_ERROR("DravikDevice::loadExerciseLogsIterator: an answer to a cursor command was lost; the logs "
                   "cannot be read in order");
        throw Tarvo::DeviceException(kFailedToReadLogData);
    };
    // A refused answer, or more logs or records than the device reports:
    // what was read cannot be told complete.
    auto fail = [] { throw Tarvo::DeviceException(kFailedToReadLogData); };
    auto checkEnd = [&](int32_t slice) {
        if (slice < count) {
            TLOG_ERROR("DravikDevice::loadExerciseLogsIterator: the device ended its walk after %d of the %d logs "
                       "it reports",
                       int(slice), int(count));
            fail();
        }
    };

    uint64_t total = 0;
    int32_t slice = 0;
    uint64_t walked = 0;
    do {
        ++slice;
        uint32_t records = 0;
        if (!openSlice(kWalk, slice, count, true, records))
            fail();
        Logging::PMemExerciseParser parser(schema, "");
        uint32_t taken = 0;
        uint64_t sliceBytes = 0;
        while (!parser.hasHeader()) {
            const uint32_t length = PMemDataNext(buffer);
            if (length == uint32_t(-1)) {
                if (!sliceEndsWhole(kWalk, slice, taken, records))
                    fail();
                break;
            }
            if (!recordWithinSlice(kWalk, slice, ++taken, records))
                fail();
            sliceBytes += 2 + uint64_t(length);
            parser.processDataBuffer(buffer.data(), length);
        }
        checkCursor();
        if (!sliceFitsLogMemory(kWalk, slice, sliceBytes, records, walked))
            fail();
        if (parser.hasHeader())
            total += parser.getLogItemCount();
    } while (PMemSliceNext());
    checkCursor();
    checkEnd(slice);
    TLOG_DEBUG("CorvaneDevice: number of total samples is %d", int(total));
    if (!PMemSliceBegin()) {
        TLOG_ERROR("DravikDevice::loadExerciseLogsIterator: the device refused to open its first log again");
        fail();
    }

    uint64_t processed = 0;
    slice = 0;
    walked = 0;
    Tree read;
    do {
        TLOG_DEBUG("Device: ------------ New log.");
        ++slice;
        uint32_t records = 0;
        if (!openSlice(kWalk, slice, count, true, records))
            fail();
        Logging::PMemExerciseParser parser(schema, "");
        uint32_t taken = 0;
        uint64_t sliceBytes = 0;
        while (true) {
            const uint32_t length = PMemDataNext(buffer);
            if (length == uint32_t(-1)) {
                if (!sliceEndsWhole(kWalk, slice, taken, records))
                    fail();
                break;
            }
            if (!recordWithinSlice(kWalk, slice, ++taken, records))
                fail();
            sliceBytes += 2 + uint64_t(length);
            // Progress before this record, over all logs; a header that
            // promised fewer records than came stops at 1.
            if (total > 0)
                setProgress(float(std::min<uint64_t>(processed, total)) / float(total));
            parser.processDataBuffer(buffer.data(), length);
            ++processed;
        }
        checkCursor();
        if (!sliceFitsLogMemory(kWalk, slice, sliceBytes, records, walked))
            fail();
        parser.finalize();
        read.add_child("log", parser.getLog());
    } while (PMemSliceNext());
    checkCursor();
    checkEnd(slice);
    for (auto& child : read)
        logs.push_back(std::move(child));
}
