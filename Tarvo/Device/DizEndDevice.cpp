/*
 * Implements a DIZ-protocol end device. Each operation builds one Task::DIZ task bound to this
 * device, runs it, and maps its TaskResult to a DeviceResult. The identity record, the login data
 * and the login flag are shared state guarded by m_infoLock. Multi-step exchanges hold the
 * exchange lock so that another thread's task cannot come between their steps. The identity comes
 * from a cache, a given record or a QueryDevice task, and setIdentity also caps the packet size
 * used by later transfers. Markup requests first load BZML descriptors from the store or the
 * device, then encode through m_parser, send a path task, and answer with a ZML document carrying
 * a status record.
 */
#include "Tarvo/Device/DizEndDevice.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Common/ZmlNamespace.h"
#include "Tarvo/Device/BzmlMarkupCodec.h"
#include "Tarvo/Device/DescriptorStore.h"
#include "Tarvo/Device/DeviceInfoCache.h"
#include "Tarvo/Device/Logging/BZML/BZmlBuilder.h"
#include "Tarvo/Device/Logging/BZML/ZmlDecoder.h"
#include "Tarvo/Tasks/DizCommandTasks.h"
#include "Tarvo/Tasks/DizPathTasks.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolHost.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolType.h"

#include <algorithm>
#include <sstream>

namespace {

// Path of the status record that putStatus adds to markup responses.
const char* const kStatusPath = "zml.Tarvo.RequestStatus";
const char* const kLoadDescriptorsFailed = "Failed to load descriptors from the device";

} // namespace

// With noQuery the device holds no identity until queryDevice runs, for example through
// createMatchTree.
DizEndDevice::DizEndDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, bool noQuery)
    : EndDevice(std::move(host))
{
    if (!noQuery)
        queryDevice();
}

DizEndDevice::DizEndDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache)
    : EndDevice(std::move(host))
{
    // The cached record is used only when the cache is valid, holds a record, does not name the
    // always-queried device, and passes setIdentity's packet-size check. Otherwise the device is
    // queried, and a successful query refreshes the cache.
    if (cache.valid && cache.info && cache.info->getName() != kAlwaysQueriedName && setIdentity(*cache.info))
        return;
    if (queryDevice()) {
        cache.info = std::make_shared<DizExtendedDeviceInfo>(getDeviceInfo());
        cache.valid = true;
    }
}

DizEndDevice::DizEndDevice(const DizExtendedDeviceInfo& info,
                           std::shared_ptr<Vuduzudad::ProtocolHost> host)
    : EndDevice(std::move(host))
{
    // The maximum packet size stays the base's: a given record may come from
    // a file rather than from this device.
    std::lock_guard<std::mutex> lock(m_infoLock);
    m_info = info;
    m_identityValid = true;
}

DizEndDevice::DizEndDevice() = default;

DizEndDevice::~DizEndDevice() = default;

bool DizEndDevice::setIdentity(const DizExtendedDeviceInfo& info)
{
    // A packet must hold the longest request prefix and at least one byte
    // after it; a device that claims less cannot be talked to. One that
    // claims more than a packet's data area gets no more than that area.
    const uint32_t reported = info.maxPacketSize;
    // Example: a reported size equal to kPathSetPrefix leaves no byte for data and is refused. A
    // size above kDizMaxDataSize is cut down to kDizMaxDataSize.
    if (reported <= uint32_t(kPathSetPrefix)) {
        TLOG_ERROR("DizEndDevice: identity reports a maximum packet size of %u bytes, not more than the %d-byte "
                   "request prefix; identity refused",
                   unsigned(reported), int(kPathSetPrefix));
        return false;
    }
    uint32_t usable = reported;
    if (usable > uint32_t(kDizMaxDataSize)) {
        TLOG_INFO("DizEndDevice: identity reports a maximum packet size of %u bytes, more than the link carries; "
                  "%u used",
                  unsigned(reported), unsigned(kDizMaxDataSize));
        usable = uint32_t(kDizMaxDataSize);
    }
    {
        // The record and the flag change together under the lock, so no reader sees the flag set
        // beside an older record.
        std::lock_guard<std::mutex> lock(m_infoLock);
        m_info = info;
        m_identityValid = true;
    }
    setMaxPacketSize(static_cast<int32_t>(usable));
    return true;
}

DizExtendedDeviceInfo DizEndDevice::getDeviceInfo() const
{
    std::lock_guard<std::mutex> lock(m_infoLock);
    return m_info;
}

bool DizEndDevice::isLoggedIn() const
{
    std::lock_guard<std::mutex> lock(m_infoLock);
    return m_loggedIn;
}

Task::TaskResult DizEndDevice::runWithProgress(Task::DeviceTask& task)
{
    // A recorder installed through setProgressCB gets the progress with its
    // own user pointer; otherwise the device keeps it for getProgress.
    if (getProgressCallback()) {
        task.mpProgressCB = getProgressCallback();
        task.mpProgressUser = getProgressUser();
    } else {
        task.mpProgressCB = &EndDevice::progressCB;
        task.mpProgressUser = this;
    }
    return task.runTask();
}

// ---- identity and liveness ----------------------------------------------------

bool DizEndDevice::queryDevice()
{
    Task::DIZ::QueryDevice query(this);
    // The query runs without runWithProgress, so no progress is reported for it. A failed query
    // leaves the identity as it was.
    if (query.runTask() != Task::TASK_RESULT_OK)
        return false;
    return setIdentity(query.getDeviceInfo());
}

bool DizEndDevice::isValid()
{
    std::lock_guard<std::mutex> lock(m_infoLock);
    return m_identityValid;
}

bool DizEndDevice::isAlive()
{
    Task::DIZ::IsAlive alive(this);
    if (alive.runTask() != Task::TASK_RESULT_OK)
        return false;
    // A successful answer counts as activity and restarts the host's time-out.
    resetTimeout();
    return true;
}

std::string DizEndDevice::getName()
{
    // A CSP model name may fill 17 characters of the record; the DIZ name is
    // 16 at most.
    return getDeviceInfo().getName().substr(0, kMaxNameLength);
}

std::string DizEndDevice::getSerialNumber()
{
    return getDeviceInfo().getSerial().substr(0, kMaxSerialLength);
}

int DizEndDevice::getProtocol()
{
    return static_cast<int>(Vuduzudad::ProtocolType::DIZ);
}

bool DizEndDevice::setFakeSerial(const std::string& serial)
{
    // A serial longer than kMaxSerialLength is refused before the lock is taken; otherwise the
    // record's own setSerial decides.
    if (serial.size() > kMaxSerialLength)
        return false;
    std::lock_guard<std::mutex> lock(m_infoLock);
    return m_info.setSerial(serial);
}

namespace {
// Copies the three parts and reports success, so the version getters return whatever the current
// record holds, even before any identity has been set.
bool versionParts(const DizVersion& version, int32_t& major, int32_t& minor, int32_t& build)
{
    major = version.major;
    minor = version.minor;
    build = version.build;
    return true;
}
} // namespace

bool DizEndDevice::getSoftwareVersion(int32_t& major, int32_t& minor, int32_t& build)
{
    return versionParts(getDeviceInfo().softwareVersion, major, minor, build);
}

bool DizEndDevice::getHardwareVersion(int32_t& major, int32_t& minor, int32_t& build)
{
    return versionParts(getDeviceInfo().hardwareVersion, major, minor, build);
}

bool DizEndDevice::getBootstrapVersion(int32_t& major, int32_t& minor, int32_t& build)
{
    return versionParts(getDeviceInfo().bootloaderVersion, major, minor, build);
}

bool DizEndDevice::createMatchTree(Tree& tree)
{
    // The device is queried only when no identity is held yet. A failed query returns before
    // anything is put into the tree.
    if (!isValid() && !queryDevice())
        return false;
    // One copy of the record keeps the three versions consistent with one another; the name and
    // the serial are read through separate copies.
    const DizExtendedDeviceInfo info = getDeviceInfo();
    tree.put("device", getName());
    tree.put("serial", getSerialNumber());
    tree.put("swVersion", info.softwareVersion.toString());
    tree.put("hwVersion", info.hardwareVersion.toString());
    tree.put("bslVersion", info.bootloaderVersion.toString());
    return true;
}

void DizEndDevice::resetTimeout()
{
    if (auto host = getProtocolHost())
        host->touchActivity();
}

bool DizEndDevice::isTimeouted()
{
    auto host = getProtocolHost();
    // A device without a connection has nothing left to wait for.
    return !host || host->isTimedOut();
}

// ---- clock --------------------------------------------------------------------

DeviceResult DizEndDevice::getDate(Date& date)
{
    Task::DIZ::GetDate task(this);
    const Task::TaskResult result = runWithProgress(task);
    // The caller's date changes only on success.
    if (result == Task::TASK_RESULT_OK)
        date = task.getDate();
    return taskResultToDeviceResult(result);
}

DeviceResult DizEndDevice::setDate(const Date& date)
{
    Task::DIZ::SetDate task(date, this);
    return taskResultToDeviceResult(runWithProgress(task));
}

DeviceResult DizEndDevice::getTime(TimeOfDay& time)
{
    Task::DIZ::GetTime task(this);
    const Task::TaskResult result = runWithProgress(task);
    if (result == Task::TASK_RESULT_OK)
        time = task.getTime();
    return taskResultToDeviceResult(result);
}

DeviceResult DizEndDevice::setTime(const TimeOfDay& time)
{
    Task::DIZ::SetTime task(time, this);
    return taskResultToDeviceResult(runWithProgress(task));
}

DeviceResult DizEndDevice::setDateAndTime(const Date& date, const TimeOfDay& time)
{
    // One exchange for both: another thread's task must not come between the
    // date and the time.
    ExchangeLock exchange = lockExchange();
    // The caller read `time` before the date request went out; a RETRY or a
    // time-out on that request can hold it for seconds, so the time sent
    // next is advanced by what passed on the device clock since.
    const uint64_t readAt = nowMilliseconds();
    const DeviceResult result = setDate(date);
    if (result != DEVICE_RESULT_OK)
        return result;
    const uint64_t current = nowMilliseconds();
    // A clock reading earlier than readAt would wrap the unsigned difference, so the difference is
    // taken as 0 then.
    const uint64_t passed = current > readAt ? current - readAt : 0;
    TimeOfDay advanced = time + boost::posix_time::milliseconds(static_cast<int64_t>(passed));
    const TimeOfDay day = boost::posix_time::hours(24);
    // Example: 23:59:59.500 advanced by 800 ms gives 24:00:00.300, which wraps to 00:00:00.300. A
    // time that was already 24 hours or more is not wrapped.
    if (time < day && advanced >= day)
        advanced -= day;
    return setTime(advanced);
}

DeviceResult DizEndDevice::setDateAndTime(const DateTime& local, const DateTime& /*utc*/)
{
    // A special value, such as not-a-date-time or an infinity, has no date or time to send. The
    // UTC argument is not used.
    if (local.is_special())
        return DEVICE_RESULT_NOT_VALID_DATA;
    return setDateAndTime(local.date(), local.time_of_day());
}

// ---- login --------------------------------------------------------------------

DeviceResult DizEndDevice::login(const uint8_t* loginData)
{
    if (!loginData)
        return DEVICE_RESULT_NOT_VALID_DATA;
    {
        std::lock_guard<std::mutex> lock(m_infoLock);
        // kLoginSize bytes are kept before the task runs, whether or not the login then succeeds.
        std::copy(loginData, loginData + kLoginSize, m_loginData);
    }
    Task::DIZ::Login task(loginData, this);
    const DeviceResult result = taskResultToDeviceResult(runWithProgress(task));
    if (result == DEVICE_RESULT_OK) {
        std::lock_guard<std::mutex> lock(m_infoLock);
        m_loggedIn = true;
    }
    return result;
}

DeviceResult DizEndDevice::logout()
{
    Task::DIZ::Logout task(this);
    // The logout task's result is ignored. The device is marked logged out and OK is returned even
    // when the task fails.
    runWithProgress(task);
    std::lock_guard<std::mutex> lock(m_infoLock);
    m_loggedIn = false;
    return DEVICE_RESULT_OK;
}

// ---- memories -----------------------------------------------------------------

template <typename ReadTask>
DeviceResult DizEndDevice::readMemory(uint32_t address, uint8_t* buffer, uint32_t length)
{
    // A null buffer is accepted only with zero length.
    if (!buffer && length > 0)
        return DEVICE_RESULT_NOT_VALID_DATA;
    ReadTask task(address, length, this);
    const Task::TaskResult result = runWithProgress(task);
    // Data is copied out only on success; after a failure the buffer is left as it was.
    if (result == Task::TASK_RESULT_OK)
        task.getData(buffer, length);
    return taskResultToDeviceResult(result);
}

DeviceResult DizEndDevice::readRam(uint32_t address, uint8_t* buffer, uint32_t length)
{
    return readMemory<Task::DIZ::ReadRam>(address, buffer, length);
}

DeviceResult DizEndDevice::readFlash(uint32_t address, uint8_t* buffer, uint32_t length)
{
    return readMemory<Task::DIZ::ReadFlash>(address, buffer, length);
}

DeviceResult DizEndDevice::readExtFlash(uint32_t address, uint8_t* buffer, uint32_t length)
{
    return readMemory<Task::DIZ::ReadExtFlash>(address, buffer, length);
}

DeviceResult DizEndDevice::readEeprom(uint32_t address, uint8_t* buffer, uint32_t length)
{
    return readMemory<Task::DIZ::ReadEeprom>(address, buffer, length);
}

DeviceResult DizEndDevice::writeEeprom(uint32_t address, const uint8_t* buffer, uint32_t length)
{
    if (!buffer && length > 0)
        return DEVICE_RESULT_NOT_VALID_DATA;
    Task::DIZ::WriteEeprom task(address, buffer, length, this);
    return taskResultToDeviceResult(runWithProgress(task));
}

DeviceResult DizEndDevice::writeExtFlash(uint32_t address, const uint8_t* buffer, uint32_t length)
{
    if (!buffer && length > 0)
        return DEVICE_RESULT_NOT_VALID_DATA;
    Task::DIZ::WriteExtFlash task(address, buffer, length, this);
    return taskResultToDeviceResult(runWithProgress(task));
}

DeviceResult DizEndDevice::eraseExtFlash(uint32_t address, uint32_t length)
{
    Task::DIZ::EraseExtFlash task(address, length, this);
    return taskResultToDeviceResult(runWithProgress(task));
}

// ---- battery and display --------------------------------------------------------

uint8_t DizEndDevice::getBatteryLevel()
{
    static constexpr uint8_t kFull = 100;
    Task::DIZ::GetBatteryStatus task(this);
    // Runs without progress reporting. A failed read gives 0, and a level byte above 100 is capped
    // at 100.
    if (task.runTask() != Task::TASK_RESULT_OK)
        return 0;
    return std::min(task.getLevelByte(), kFull);
}

template <typename DisplayTask>
DeviceResult DizEndDevice::runDisplayTask(DisplayTask& task, const char* what)
{
    // Display tasks also bypass runWithProgress. Every failure code is logged and then becomes
    // DEVICE_RESULT_ERROR.
    const Task::TaskResult result = task.runTask();
    if (result == Task::TASK_RESULT_OK)
        return DEVICE_RESULT_OK;
    TLOG_DEBUG("Display %s failed with code: %d (%s)", what, static_cast<int>(result),
               Task::DeviceTask::taskResultStr(result));
    return DEVICE_RESULT_ERROR;
}

DeviceResult DizEndDevice::captureDisplay()
{
    Task::DIZ::CaptureDisplay task(this);
    return runDisplayTask(task, "capture");
}

DeviceResult DizEndDevice::releaseDisplay()
{
    Task::DIZ::ReleaseDisplay task(this);
    return runDisplayTask(task, "release");
}

DeviceResult DizEndDevice::reverseDisplay()
{
    Task::DIZ::ReverseDisplay task(this);
    return runDisplayTask(task, "reverse");
}

DeviceResult DizEndDevice::setDisplay(int column, int firstRow, int rowLength, int rowCount,
                                      const uint8_t* pixels)
{
    // The wire carries the column and first row in a byte and the row sizes
    // in 16 bits: anything else would be cut silently and draw elsewhere.
    if (!pixels || column < 0 || column > 0xFF || firstRow < 0 || firstRow > 0xFF ||
        rowLength < 0 || rowLength > 0xFFFF || rowCount < 0 || rowCount > 0xFFFF)
        return DEVICE_RESULT_NOT_VALID_DATA;
    Task::DIZ::WriteDisplay task(pixels, static_cast<uint8_t>(column),
                                 static_cast<uint8_t>(firstRow), static_cast<uint16_t>(rowLength),
                                 static_cast<uint16_t>(rowCount), this);
    return runDisplayTask(task, "write");
}

// ---- markup -------------------------------------------------------------------

void DizEndDevice::putStatus(Tree& tree, int status, const std::string& message)
{
    Tree record;
    record.put("Status", status);
    // With an empty message the Message element is left out.
    if (!message.empty())
        record.put("Message", message);
    // put_child replaces any child already at the path, so a later putStatus on the same tree
    // overwrites an earlier one.
    tree.put_child(kStatusPath, record);
}

std::string DizEndDevice::statusDocument(int status, const std::string& message)
{
    Tree tree;
    putStatus(tree, status, message);
    return BZML::ZmlDecoder::treeToStr(tree);
}

BZML::ZmlParser& DizEndDevice::zmlParser()
{
    return *m_parser;
}

DeviceResult DizEndDevice::readDescriptors(bool& pathDescriptors, std::vector<uint8_t>& bytes)
{
    // pathDescriptors is in and out. Once the device reports path descriptors as unsupported, it
    // is cleared, and the caller's later attempts go straight to the settings descriptors.
    if (pathDescriptors) {
        Task::DIZ::PathDescriptorGet task(this);
        const Task::TaskResult result = task.runTask();
        if (result == Task::TASK_RESULT_OK) {
            bytes = task.data();
            return DEVICE_RESULT_OK;
        }
        if (result != Task::TASK_RESULT_NOT_SUPPORTED) {
            TLOG_ERROR("DizEndDevice::loadDescriptor: Failed to read (path) descriptors");
            return taskResultToDeviceResult(result);
        }
        // A device without path descriptors has the settings ones; this costs
        // no attempt.
        pathDescriptors = false;
    }
    Task::DIZ::DescriptorLoad task(this);
    const Task::TaskResult result = task.runTask();
    if (result != Task::TASK_RESULT_OK) {
        TLOG_ERROR("DizEndDevice::loadDescriptor: Failed to read (settings) descriptors");
        return taskResultToDeviceResult(result);
    }
    bytes = task.data();
    return DEVICE_RESULT_OK;
}

DeviceResult DizEndDevice::loadDescriptor(bool force)
{
    ExchangeLock exchange = lockExchange();
    // Without force, descriptors already decoded are kept, and neither the store nor the device is
    // asked.
    if (!force && m_parser->descriptors().size() > 0)
        return DEVICE_RESULT_OK;
    TLOG_DEBUG("DizEndDevice: Load BZML descriptors");
    const std::shared_ptr<Vuduzudad::IDescriptorStore> store = Vuduzudad::getDescriptorStore();
    if (!store) {
        TLOG_ERROR("DizEndDevice::loadDescriptor: no descriptor store is registered");
        return DEVICE_RESULT_ERROR;
    }
    bool pathDescriptors = true;
    // A cached copy that does not decode is not asked again: the next attempt
    // reads from the device, whose bytes then replace it.
    bool cacheFailed = false;
    // Each attempt starts from a cleared parser, so a partial decode left by a failed attempt does
    // not mix in. Up to kDescriptorAttempts attempts run.
    for (int attempt = 1; attempt <= kDescriptorAttempts; ++attempt) {
        m_parser->clearDescs();
        int32_t major = 0, minor = 0, build = 0;
        getSoftwareVersion(major, minor, build);
        if (major == 255)
            force = true; // development firmware changes without a new version
        const std::string serial = getSerialNumber();
        const std::string version = std::to_string(major) + "." + std::to_string(minor) + "." +
                                    std::to_string(build);
        bool fromDevice = false;
        std::vector<uint8_t> bytes;
        try {
            // The device is registered in the store before its descriptors are looked up or
            // stored.
            if (!store->hasDevice(serial))
                store->addDevice(getDeviceInfoTree());
            // The device is read when force is set, when a cached copy failed to decode, or when
            // the store has no non-empty copy for this serial and version. A read failure returns
            // at once, with no further attempts.
            if (force || cacheFailed || !store->getDeviceDescriptors(serial, version, bytes) ||
                bytes.empty()) {
                const DeviceResult read = readDescriptors(pathDescriptors, bytes);
                if (read != DEVICE_RESULT_OK)
                    return read;
                fromDevice = true;
            }
            m_parser->decode(bytes.data(), bytes.size());
            // An empty decode is treated like a decode error, so it takes the retry path.
            if (m_parser->descriptors().size() == 0)
                throw Tarvo::TarvoException("DizEndDevice::loadDescriptor: no descriptors in the message");
            // Only bytes read from the device are written back to the store. A failed store write
            // is logged, but the load still succeeds.
            if (fromDevice && !store->setDeviceDescriptors(serial, version, bytes))
                TLOG_ERROR("DizEndDevice::loadDescriptor: could not store the descriptors of %s",
                           serial.c_str());
            return DEVICE_RESULT_OK;
        } catch (const std::exception& e) {
            TLOG_DEBUG("DizEndDevice::loadDescriptor: %s", e.what());
            m_parser->clearDescs();
            if (!fromDevice)
                cacheFailed = true;
            if (attempt < kDescriptorAttempts) {
                TLOG_ERROR("DizEndDevice::loadDescriptor: Failed to decode -> retrying to load and decode");
            } else {
                TLOG_ERROR("DizEndDevice::loadDescriptor: Failed to decode -> giving up");
            }
        }
    }
    // Reached only when every attempt threw.
    return DEVICE_RESULT_NOT_VALID_DATA;
}

DeviceResult DizEndDevice::getDescriptors(std::shared_ptr<const Vuduzudad::MarkupDescriptorSet>& out)
{
    ExchangeLock exchange = lockExchange();
    const DeviceResult result = loadDescriptor(false);
    if (result == DEVICE_RESULT_OK)
        out = std::make_shared<Vuduzudad::BzmlDescriptorSet>(m_parser->descriptors());
    return result;
}

DeviceResult DizEndDevice::encodeZmlQuery(const std::string& document)
{
    ExchangeLock exchange = lockExchange();
    uint32_t size = 0;
    try {
        // A trial encode with no chunk limit checks only that a descriptor matches the document. A
        // size no larger than the message header means nothing was encoded, and an exception
        // counts the same.
        size = m_parser->encode(document, std::string(), 0);
    } catch (const std::exception& e) {
        TLOG_DEBUG("DizEndDevice::encodeZmlQuery: %s", e.what());
        size = 0;
    }
    if (size > BZML::kMessageHeaderSize)
        return DEVICE_RESULT_OK;
    TLOG_INFO("DizEndDevice::encodeZmlQuery: Failed to find matching descriptor to [%s]",
              document.c_str());
    return DEVICE_RESULT_NOT_VALID_DATA;
}

DeviceResult DizEndDevice::setZmlData(const std::string& document)
{
    std::string response;
    return setZmlData(document, response);
}

DeviceResult DizEndDevice::setZmlData(const std::string& document, std::string& response)
{
    ExchangeLock exchange = lockExchange();
    TLOG_DEBUG("DizEndDevice::setZmlData");
    response.clear();
    Tree tree;
    DeviceResult result = loadDescriptor(false);
    if (result != DEVICE_RESULT_OK) {
        putStatus(tree, deviceResultToStatusCode(result), kLoadDescriptorsFailed);
        response = BZML::ZmlDecoder::treeToStr(tree);
        return result;
    }
    result = encodeZmlQuery(document);
    if (result != DEVICE_RESULT_OK)
        return result;

    // A device that takes every chunk in one message gets chunks no larger
    // than a piece of the path write.
    uint32_t chunkLimit = 0;
    if (binZmlChunkMustFitIntoOneDizPacket()) {
        // Example: with getMaxPacketSize at 300 and kDizMaxDataSize above 300, the limit is 300
        // minus kPathSetPrefix. The floor of 1 keeps the limit from being 0, the value used when
        // chunks need not fit.
        const int32_t packet = std::min<int32_t>(getMaxPacketSize(), int32_t(kDizMaxDataSize));
        chunkLimit = uint32_t(std::max<int32_t>(1, packet - kPathSetPrefix));
    }
    uint32_t size = 0;
    try {
        size = m_parser->encode(document, std::string(), chunkLimit);
    } catch (const std::exception&) {
        size = 0;
    }
    if (size <= BZML::kMessageHeaderSize) {
        TLOG_ERROR("DizEndDevice::setZmlData: could not encode");
        putStatus(tree, kMarkupBadRequest, "Failed to encode to binary format");
        response = BZML::ZmlDecoder::treeToStr(tree);
        return DEVICE_RESULT_ERROR;
    }
    // Any value the encoder had to leave out fails the whole write, so no partial settings are
    // sent.
    if (m_parser->reportLeftOut("DizEndDevice::setZmlData")) {
        putStatus(tree, kMarkupBadRequest, "Values could not be encoded: " + m_parser->leftOutNames());
        response = BZML::ZmlDecoder::treeToStr(tree);
        return DEVICE_RESULT_ERROR;
    }
    const std::vector<uint8_t> message = m_parser->encodedData();
    Task::DIZ::PathSet task(message.data(), message.size(), this);
    const Task::TaskResult written = runWithProgress(task);
    if (written != Task::TASK_RESULT_OK) {
        TLOG_ERROR("DizEndDevice::setZmlData: Failed to write to device");
        // The status code is derived from the task's result, and the device result is mapped from
        // the same value.
        putStatus(tree, taskResultToStatusCode(written), "Failed to write to device");
        result = taskResultToDeviceResult(written);
    } else {
        putStatus(tree, kMarkupOk, std::string());
        result = DEVICE_RESULT_OK;
    }
    response = BZML::ZmlDecoder::treeToStr(tree);
    return result;
}

void DizEndDevice::markReadTree(Tree& tree)
{
    auto zml = tree.get_child_optional("zml");
    if (!zml)
        return;
    // Only a tree with a zml root gets the version and namespace attributes.
    zml->put("<xmlattr>.Version", Tarvo::getVersionString());
    zml->put("<xmlattr>.xmlns:xsi", Tarvo::kXmlSchemaInstanceNamespace);
    zml->put("<xmlattr>.xmlns:xsd", Tarvo::kXmlSchemaNamespace);
    zml->put("<xmlattr>.xmlns", Tarvo::kZmlNamespace);
}

DeviceResult DizEndDevice::getZmlData(const std::string& query, std::string& response)
{
    static const char* const kSettingsQuery = "<zml.DeviceSettings/>";
    ExchangeLock exchange = lockExchange();
    response.clear();
    Tree tree;
    int status = kMarkupOk;
    std::string message;
    DeviceResult result = DEVICE_RESULT_OK;
    try {
        result = loadDescriptor(false);
        if (result != DEVICE_RESULT_OK) {
            TLOG_ERROR("DizEndDevice::getZmlData: Failed to load descriptors from the device");
            putStatus(tree, deviceResultToStatusCode(result), kLoadDescriptorsFailed);
            response = BZML::ZmlDecoder::treeToStr(tree);
            return result;
        }
        std::vector<uint8_t> bytes;
        Task::TaskResult read = Task::TASK_RESULT_OK;
        // When the first encode fails, the whole-settings query falls back to SettingsLoad. Any
        // other query is retried once, after the descriptors are read again from the device.
        bool encoded = encodeZmlQuery(query) == DEVICE_RESULT_OK;
        bool settingsLoaded = false;
        if (!encoded && query == kSettingsQuery) {
            // Descriptors without the settings path: the settings command
            // reads the whole record.
            Task::DIZ::SettingsLoad task(this);
            read = runWithProgress(task);
            // The task's data is taken even after a failure; it is decoded only when read is OK.
            bytes = task.data();
            settingsLoaded = true;
        } else if (!encoded) {
            result = loadDescriptor(true);
            if (result != DEVICE_RESULT_OK) {
                putStatus(tree, deviceResultToStatusCode(result),
                          "Failed to force load descriptors from the device");
                response = BZML::ZmlDecoder::treeToStr(tree);
                return result;
            }
            result = encodeZmlQuery(query);
            if (result != DEVICE_RESULT_OK) {
                TLOG_ERROR("DizEndDevice::encodeZmlQuery: could not encode %s", query.c_str());
                putStatus(tree, deviceResultToStatusCode(result), kUnknownPathMessage);
                response = BZML::ZmlDecoder::treeToStr(tree);
                return result;
            }
            encoded = true;
        }
        if (!settingsLoaded) {
            const std::vector<uint8_t> encodedQuery = m_parser->encodedData();
            Task::DIZ::PathGet task(encodedQuery.data(), encodedQuery.size(), this);
            read = runWithProgress(task);
            bytes = task.data();
        }
        if (read != Task::TASK_RESULT_OK) {
            TLOG_ERROR("DizEndDevice::getZmlData: Failed to read");
            status = taskResultToStatusCode(read);
            message = "Failed to read from device";
            result = taskResultToDeviceResult(read);
        } else {
            // decode may throw. The handler below then replaces the tree with an empty one and
            // reports a bad request.
            tree = m_parser->decode(bytes.data(), bytes.size());
            markReadTree(tree);
            status = kMarkupOk;
            result = DEVICE_RESULT_OK;
        }
    } catch (const std::exception& e) {
        TLOG_ERROR("DizEndDevice::getZmlData: Failed to decode");
        TLOG_DEBUG("DizEndDevice::getZmlData: %s", e.what());
        tree = Tree();
        status = kMarkupBadRequest;
        message.clear();
        result = DEVICE_RESULT_NOT_VALID_DATA;
    }
    // Success, a failed read and a decode exception all end here with one status record. The early
    // returns above build their own response.
    putStatus(tree, status, message);
    response = BZML::ZmlDecoder::treeToStr(tree);
    return result;
}

DeviceResult DizEndDevice::calibrateAccelerometer(std::function<void(unsigned)> /*progress*/)
{
    // Not supported on this device; the progress callback is never called.
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult DizEndDevice::calibrateCompass(std::function<void(unsigned)> /*progress*/)
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}
