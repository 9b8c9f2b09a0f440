/*
 * Drives a dive computer through the CSP protocol host as an EndDevice. queryDevice() reads the
 * identity and serial number under the exchange lock and caches them in mIdentity. The name,
 * serial and version getters answer from that cache, and createMatchTree() queries first when no
 * valid identity is cached. Memory and setting operations each build one CSP task, attach a
 * progress callback and map the task's result to a DeviceResult. Operations without a task answer
 * DEVICE_RESULT_NOT_SUPPORTED.
 */
#include "Tarvo/Device/CspEndDevice.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/SerialDiveDevice.h"
#include "Tarvo/Tasks/CspTasks.h"
#include "Tarvo/Vuduzudad/Protocol/CspHost.h"

#include <cstdio>
#include <cstring>

namespace {

void putVersion(EndDevice::Tree& tree, const char* key, const DizVersion& version)
{
    tree.put(key, version.toString());
}

void getVersion(const DizVersion& version, int32_t& major, int32_t& minor, int32_t& build)
{
    major = version.major;
    minor = version.minor;
    build = version.build;
}

} // namespace

CspEndDevice::CspEndDevice(std::shared_ptr<Vuduzudad::CspHost> host, bool /*flag*/)
    : EndDevice(host)
{
    // Of the two constructors, only this one sets the host's timeout; the other takes an identity
    // already known and leaves the host as it is.
    if (host)
        host->setTimeout(kDeviceTimeoutMs);
}

CspEndDevice::CspEndDevice(const DizExtendedDeviceInfo& identity,
                           std::shared_ptr<Vuduzudad::CspHost> host)
    : EndDevice(std::move(host)), mIdentity(identity)
{
}

CspEndDevice::~CspEndDevice() = default;

std::shared_ptr<Vuduzudad::CspHost> CspEndDevice::cspHost() const
{
    // Null when there is no protocol host or it is not a CspHost.
    return std::dynamic_pointer_cast<Vuduzudad::CspHost>(getProtocolHost());
}

template <typename TaskT>
void CspEndDevice::useMemoryProgress(TaskT& task)
{
    // Memory transfers report to the caller's callback when one is set. Otherwise they fall back
    // to the device's own progressCB, with this device as user data.
    if (getProgressCallback()) {
        task.mpProgressCB = getProgressCallback();
        task.mpProgressUser = getProgressUser();
    } else {
        useDeviceProgress(task);
    }
}

template <typename TaskT>
void CspEndDevice::useDeviceProgress(TaskT& task)
{
    task.mpProgressCB = &EndDevice::progressCB;
    task.mpProgressUser = this;
}

std::string CspEndDevice::formatSerial(const uint8_t* bytes)
{
    char text[16] = {};
    // Each byte is printed as decimal digits, two at least, and the first eight characters are
    // kept: bytes {1, 23, 45, 6} give "01234506". A byte above 99 takes three digits, and the cut
    // to eight then drops the tail. The 16-byte buffer holds the longest output of twelve
    // characters.
    std::snprintf(text, sizeof text, "%02d%02d%02d%02d", bytes[0], bytes[1], bytes[2], bytes[3]);
    return std::string(text).substr(0, 8);
}

std::string CspEndDevice::trimSerial(const std::string& field)
{
    // Leading zeros are stripped, so "01234506" gives "1234506". An all-zero or empty field gives
    // "0".
    const std::size_t first = field.find_first_not_of('0');
    return first == std::string::npos ? "0" : field.substr(first);
}

bool CspEndDevice::clockSettable(const std::string& name)
{
    // A fixed list of model names, matched exactly or by prefix, accepts a clock setting; rfind at
    // position 0 is a starts-with test.
    return name == "NuvexT" || name == "SelvaX" || name == "RimoX" || name == "MARLO" ||
           name.rfind("FennetBrisa", 0) == 0 || name.rfind("HoldraBrisa", 0) == 0;
}

bool CspEndDevice::queryDevice()
{
    // The query and the serial read are one identity read: no other exchange
    // between them.
    ExchangeLock exchange = lockExchange();
    Task::CSP::QueryDevice query(this);
    // The identity query gets kQueryTries tries, unlike the single probe in isAlive().
    query.setTries(kQueryTries);
    if (query.runTask() != Task::TASK_RESULT_OK)
        return false;

    DizExtendedDeviceInfo identity = query.getDeviceInfo();
    const uint8_t offset = query.getSerialOffset();
    // The serial read runs in pieces of the model's packet size.
    setMaxPacketSize(static_cast<int32_t>(identity.maxPacketSize));

    // The serial sits in the first kSerialAreaSize bytes of EEPROM, at the offset the query
    // reported. Four bytes are taken from there, hence the bound check below.
    uint8_t area[kSerialAreaSize] = {};
    const DeviceResult read = readEeprom(0, area, sizeof area);
    // On failure mIdentity and mValid stay as they were, so an identity from an earlier successful
    // query is kept.
    if (read != DEVICE_RESULT_OK || offset + 4u > sizeof area) {
        // Without its serial number the device would pass as serial "0" and
        // its dives would be filed with every other device read that way.
        TLOG_ERROR("CspEndDevice: cannot read the serial number of '%s': %s",
                   identity.getName().c_str(), getResultStr(read));
        return false;
    }
    identity.setSerial(formatSerial(area + offset));
    // The identity is cached only once the serial is in it.
    mIdentity = identity;
    mValid = true;
    return true;
}

bool CspEndDevice::isAlive()
{
    ExchangeLock exchange = tryLockExchange();
    // When another exchange holds the lock, the device is busy and counts as alive without
    // anything being sent.
    if (!exchange.owns_lock())
        return true;
    Task::CSP::QueryDevice query(this);
    if (query.runTask() != Task::TASK_RESULT_OK)
        return false;
    // A successful probe counts as activity and pushes back the host's timeout.
    resetTimeout();
    return true;
}

std::string CspEndDevice::getName() { return mIdentity.getName(); }

// The serial is stored with its leading zeros and trimmed on every read.
std::string CspEndDevice::getSerialNumber() { return trimSerial(mIdentity.getSerial()); }

bool CspEndDevice::getSoftwareVersion(int32_t& major, int32_t& minor, int32_t& build)
{
    // Versions come from the cached identity and are always reported as read. Before any query
    // they are whatever the identity was built with.
    getVersion(mIdentity.softwareVersion, major, minor, build);
    return true;
}

bool CspEndDevice::getHardwareVersion(int32_t& major, int32_t& minor, int32_t& build)
{
    getVersion(mIdentity.hardwareVersion, major, minor, build);
    return true;
}

bool CspEndDevice::getBootstrapVersion(int32_t& major, int32_t& minor, int32_t& build)
{
    getVersion(mIdentity.bootloaderVersion, major, minor, build);
    return true;
}

// Reading the clock, or setting the date or the time alone, is not supported; only the combined
// setDateAndTime sends anything.
DeviceResult CspEndDevice::getDate(Date& /*date*/) { return DEVICE_RESULT_NOT_SUPPORTED; }
DeviceResult CspEndDevice::setDate(const Date& /*date*/) { return DEVICE_RESULT_NOT_SUPPORTED; }
DeviceResult CspEndDevice::getTime(TimeOfDay& /*time*/) { return DEVICE_RESULT_NOT_SUPPORTED; }
DeviceResult CspEndDevice::setTime(const TimeOfDay& /*time*/)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult CspEndDevice::setDateAndTime(const Date& date, const TimeOfDay& time)
{
    // Models outside the clockSettable() list are refused before any task is sent.
    if (!clockSettable(getName()))
        return DEVICE_RESULT_NOT_SUPPORTED;
    Task::CSP::SetDateAndTime task(date, time, this);
    useDeviceProgress(task);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult CspEndDevice::setDateAndTime(const DateTime& local, const DateTime& /*utc*/)
{
    // Only the local date and time are sent; the UTC argument is not used.
    return setDateAndTime(local.date(), local.time_of_day());
}

DeviceResult CspEndDevice::readRam(uint32_t address, uint8_t* buffer, uint32_t length)
{
    Task::CSP::ReadRam task(address, length, this);
    useMemoryProgress(task);
    return runReadTask(task, buffer, length);
}

DeviceResult CspEndDevice::readEeprom(uint32_t address, uint8_t* buffer, uint32_t length)
{
    Task::CSP::ReadEeprom task(address, length, this);
    useMemoryProgress(task);
    return runReadTask(task, buffer, length);
}

DeviceResult CspEndDevice::writeEeprom(uint32_t address, const uint8_t* buffer, uint32_t length)
{
    Task::CSP::WriteEeprom task(address, buffer, length, this);
    useMemoryProgress(task);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult CspEndDevice::readFlash(uint32_t, uint8_t*, uint32_t)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult CspEndDevice::readExtFlash(uint32_t, uint8_t*, uint32_t)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult CspEndDevice::writeExtFlash(uint32_t, const uint8_t*, uint32_t)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult CspEndDevice::resetHistory()
{
    Task::CSP::ClearHistMaxDep task(this);
    useDeviceProgress(task);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult CspEndDevice::clearFreeDiveHistory()
{
    const std::string name = getName();
    uint8_t dataLength = 0;
    // The free-dive history clear carries a data length that depends on the model: 4 for one model
    // name, 1 for three others. Any other model is refused.
    if (name == "Rimo")
        dataLength = 4;
    else if (name == "NuvexT" || name == "SelvaX" || name == "RimoX")
        dataLength = 1;
    else
        return DEVICE_RESULT_NOT_SUPPORTED;
    Task::CSP::ClearHistFreeDive task(15, dataLength, this);
    useDeviceProgress(task);
    return taskResultToDeviceResult(task.runTask());
}

void CspEndDevice::resetTimeout()
{
    if (auto host = getProtocolHost())
        host->touchActivity();
}

bool CspEndDevice::isTimeouted()
{
    auto host = getProtocolHost();
    // Without a host the device never counts as timed out.
    return host && host->isTimedOut();
}

bool CspEndDevice::createMatchTree(Tree& tree)
{
    // The identity is read lazily: the first call queries the device, and a failed query leaves
    // the tree untouched.
    if (!mValid && !queryDevice())
        return false;
    tree.put("device", getName());
    // The serial is written trimmed, as getSerialNumber() gives it.
    tree.put("serial", getSerialNumber());
    putVersion(tree, "swVersion", mIdentity.softwareVersion);
    putVersion(tree, "hwVersion", mIdentity.hardwareVersion);
    putVersion(tree, "bslVersion", mIdentity.bootloaderVersion);
    return true;
}

// ---- Operations of the CSP dive computers ------------------------------------

void CspEndDevice::setName(const std::string& name)
{
    // A false answer from the identity is logged as a cut to the maximum length and does not stop
    // the call.
    if (!mIdentity.setName(name))
        TLOG_ERROR("CspEndDevice: name '%s' cut to %u characters", name.c_str(),
                   unsigned(DizExtendedDeviceInfo::kMaxNameLength));
}

DeviceResult CspEndDevice::writeTissueCalcSetting(uint8_t index, const uint8_t* bytes,
                                                  uint32_t length)
{
    Task::CSP::WriteTissueCalcSetting task(index, bytes, length, this);
    useDeviceProgress(task);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult CspEndDevice::writeSetPoint(const uint8_t* bytes, uint32_t length)
{
    Task::CSP::WriteSetPoint task(bytes, length, this);
    useDeviceProgress(task);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult CspEndDevice::readSetPoint(uint8_t* destination, uint32_t length)
{
    // The task takes the length as one byte, so only lengths up to 255 reach it unchanged; the
    // same holds for the alarm and tissue setting reads.
    Task::CSP::ReadSetPoint task(static_cast<uint8_t>(length), this);
    useDeviceProgress(task);
    return runReadTask(task, destination, length);
}

DeviceResult CspEndDevice::readAlarms(uint8_t index, uint8_t* destination, uint32_t length)
{
    Task::CSP::ReadAlarms task(index, static_cast<uint8_t>(length), this);
    useDeviceProgress(task);
    return runReadTask(task, destination, length);
}

DeviceResult CspEndDevice::readTissueCalcSetting(uint8_t index, uint8_t* destination,
                                                 uint32_t length)
{
    Task::CSP::ReadTissueCalcSetting task(index, static_cast<uint8_t>(length), this);
    useDeviceProgress(task);
    return runReadTask(task, destination, length);
}

DeviceResult CspEndDevice::writeAlarms(uint8_t index, const uint8_t* bytes, uint32_t length)
{
    Task::CSP::WriteAlarms task(index, bytes, length, this);
    useDeviceProgress(task);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult CspEndDevice::readMixtures(uint8_t* destination, uint32_t length)
{
    // Mixtures are read with the ReadOcMixtures task and diluents with ReadCcMixtures; unlike the
    // one-byte setting reads, both pass the full 32-bit length.
    Task::CSP::ReadOcMixtures task(length, this);
    useDeviceProgress(task);
    return runReadTask(task, destination, length);
}

DeviceResult CspEndDevice::readDiluents(uint8_t* destination, uint32_t length)
{
    Task::CSP::ReadCcMixtures task(length, this);
    useDeviceProgress(task);
    return runReadTask(task, destination, length);
}

DeviceResult CspEndDevice::writeMixtures(const uint8_t* bytes, uint32_t length)
{
    Task::CSP::WriteOcMixtures task(bytes, length, this);
    useDeviceProgress(task);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult CspEndDevice::writeDiluents(const uint8_t* bytes, uint32_t length)
{
    Task::CSP::WriteCcMixtures task(bytes, length, this);
    useDeviceProgress(task);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult CspEndDevice::writeDiveMode(uint8_t mode)
{
    Task::CSP::WriteDiveMode task(mode, this);
    useDeviceProgress(task);
    return taskResultToDeviceResult(task.runTask());
}

void CspEndDevice::extractSerialNumber(const uint8_t* /*source*/, char* /*destination*/) {}
