#include "Tarvo/Device/DizEndDevice.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DeviceInfoCache.h"
#include "Tarvo/Tasks/DizCommandTasks.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolHost.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolType.h"

#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <sstream>

namespace {

const char* const kStatusPath = "zml.Tarvo.RequestStatus";
const char* const kLoadDescriptorsFailed = "Failed to load descriptors from the device";
const char* const kWriteNotImplemented = "Writing markup to the device is not implemented";
const char* const kReadNotImplemented = "Reading markup from the device is not implemented";

} // namespace

DizEndDevice::DizEndDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, bool noQuery)
    : EndDevice(std::move(host))
{
    if (!noQuery)
        queryDevice();
}

DizEndDevice::DizEndDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache)
    : EndDevice(std::move(host))
{
    if (cache.valid && cache.info && cache.info->getName() != kAlwaysQueriedName) {
        setIdentity(*cache.info);
        return;
    }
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

void DizEndDevice::setIdentity(const DizExtendedDeviceInfo& info)
{
    {
        std::lock_guard<std::mutex> lock(m_infoLock);
        m_info = info;
        m_identityValid = true;
    }
    setMaxPacketSize(static_cast<int32_t>(info.maxPacketSize));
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
    if (query.runTask() != Task::TASK_RESULT_OK)
        return false;
    setIdentity(query.getDeviceInfo());
    return true;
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
    if (serial.size() > kMaxSerialLength)
        return false;
    std::lock_guard<std::mutex> lock(m_infoLock);
    return m_info.setSerial(serial);
}

namespace {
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
    if (!isValid() && !queryDevice())
        return false;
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
    const uint64_t passed = current > readAt ? current - readAt : 0;
    TimeOfDay advanced = time + boost::posix_time::milliseconds(static_cast<int64_t>(passed));
    const TimeOfDay day = boost::posix_time::hours(24);
    if (time < day && advanced >= day)
        advanced -= day;
    return setTime(advanced);
}

DeviceResult DizEndDevice::setDateAndTime(const DateTime& local, const DateTime& /*utc*/)
{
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
    runWithProgress(task);
    std::lock_guard<std::mutex> lock(m_infoLock);
    m_loggedIn = false;
    return DEVICE_RESULT_OK;
}

// ---- memories -----------------------------------------------------------------

template <typename ReadTask>
DeviceResult DizEndDevice::readMemory(uint32_t address, uint8_t* buffer, uint32_t length)
{
    if (!buffer && length > 0)
        return DEVICE_RESULT_NOT_VALID_DATA;
    ReadTask task(address, length, this);
    const Task::TaskResult result = runWithProgress(task);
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
    if (task.runTask() != Task::TASK_RESULT_OK)
        return 0;
    return std::min(task.getLevelByte(), kFull);
}

template <typename DisplayTask>
DeviceResult DizEndDevice::runDisplayTask(DisplayTask& task, const char* what)
{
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

std::string DizEndDevice::statusDocument(int status, const std::string& message)
{
    Tree tree;
    Tree& record = tree.put_child(kStatusPath, Tree());
    record.put("Status", status);
    if (!message.empty())
        record.put("Message", message);
    std::ostringstream out;
    boost::property_tree::write_xml(
        out, tree, boost::property_tree::xml_writer_make_settings<std::string>('\t', 1, "utf-8"));
    return out.str();
}

DeviceResult DizEndDevice::loadDescriptor(bool /*force*/)
{
    TLOG_DEBUG("DizEndDevice: Load BZML descriptors");
    // The descriptors come from the markup path or settings commands, or
    // from the log library's cache; neither exists in this build.
    TLOG_ERROR("DizEndDevice::loadDescriptor: reading markup descriptors is not implemented");
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult DizEndDevice::getDescriptors(std::shared_ptr<const Vuduzudad::MarkupDescriptorSet>& /*out*/)
{
    // No descriptor set can be loaded yet (see loadDescriptor); `out` stays
    // as it was.
    return loadDescriptor(false);
}

DeviceResult DizEndDevice::encodeZmlQuery(const std::string& document)
{
    TLOG_ERROR("DizEndDevice::encodeZmlQuery: encoding markup is not implemented [%s]",
               document.c_str());
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult DizEndDevice::setZmlData(const std::string& document)
{
    std::string response;
    return setZmlData(document, response);
}

DeviceResult DizEndDevice::setZmlData(const std::string& /*document*/, std::string& response)
{
    TLOG_DEBUG("DizEndDevice::setZmlData");
    response.clear();
    DeviceResult result = loadDescriptor(false);
    if (result != DEVICE_RESULT_OK) {
        response = statusDocument(deviceResultToStatusCode(result), kLoadDescriptorsFailed);
        return result;
    }
    // Descriptors from a derived class do not help: the markup path write is
    // not built, and the caller must not take the document for written.
    TLOG_ERROR("DizEndDevice::setZmlData: writing markup is not implemented");
    result = DEVICE_RESULT_NOT_IMPLEMENTED;
    response = statusDocument(deviceResultToStatusCode(result), kWriteNotImplemented);
    return result;
}

DeviceResult DizEndDevice::getZmlData(const std::string& /*query*/, std::string& response)
{
    response.clear();
    DeviceResult result = loadDescriptor(false);
    if (result != DEVICE_RESULT_OK) {
        TLOG_ERROR("DizEndDevice::getZmlData: Failed to load descriptors from the device");
        response = statusDocument(deviceResultToStatusCode(result), kLoadDescriptorsFailed);
        return result;
    }
    TLOG_ERROR("DizEndDevice::getZmlData: reading markup is not implemented");
    result = DEVICE_RESULT_NOT_IMPLEMENTED;
    response = statusDocument(deviceResultToStatusCode(result), kReadNotImplemented);
    return result;
}

DeviceResult DizEndDevice::calibrateAccelerometer(std::function<void(unsigned)> /*progress*/)
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult DizEndDevice::calibrateCompass(std::function<void(unsigned)> /*progress*/)
{
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}
