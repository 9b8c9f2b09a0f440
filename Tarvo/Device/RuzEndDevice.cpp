/*
 * A device behind a RUZ protocol host whose identity comes from an EEPROM area. readIdentity reads
 * the area with a task, and decodeIdentity looks the model code up in kModels and fills name,
 * versions and serial. queryDevice and isAlive store the result under mIdentityLock, and the
 * getters work on copies from getIdentity. Memory access runs as task objects whose progress
 * callback follows mTaskProgress. EEPROM writes hold the exchange lock and are preceded by a write
 * enable. Date, time and flash calls are not supported.
 */
#include "Tarvo/Device/RuzEndDevice.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/CspEndDevice.h"
#include "Tarvo/Device/SerialDiveDevice.h"
#include "Tarvo/Tasks/RuzTasks.h"
#include "Tarvo/Vuduzudad/Protocol/RuzHost.h"

#include <cstring>

namespace {

// Model codes the identity area may carry, each with the trace line logged on a hit; a code not
// listed is no known model.
constexpr RuzEndDevice::Model kModels[] = {
    {1, "taskQueryDevice: found a TAVREL"},  {2, "taskQueryDevice: found a Jolm"},
    {3, "taskQueryDevice: found a MARNEL"},  {4, "taskQueryDevice: found a PELLAM"},
    {5, "taskQueryDevice: found a Osko"},    {10, "taskQueryDevice: found a  HOLDRA"},
    {11, "taskQueryDevice: found a QUENBY"}, {12, "taskQueryDevice: found a KESTRUM"},
    {13, "taskQueryDevice: found a LINDOR"}, {22, "taskQueryDevice: found a FENNET"},
};

// Offsets inside the identity area (EEPROM address minus 27).
constexpr unsigned kModelCodeAt = 9;
constexpr unsigned kSoftwareAt = 10;
constexpr unsigned kSerialAt = 11;

void getVersion(const DizVersion& version, int32_t& major, int32_t& minor, int32_t& build)
{
    major = version.major;
    minor = version.minor;
    build = version.build;
}

} // namespace

const RuzEndDevice::Model* RuzEndDevice::findModel(uint8_t code)
{
    // Linear search over the table; null for any code not in it, such as the 0 of a failed read.
    for (const auto& model : kModels)
        if (model.code == code)
            return &model;
    return nullptr;
}

bool RuzEndDevice::decodeIdentity(const uint8_t* area, DizExtendedDeviceInfo& identity)
{
    const uint8_t code = area[kModelCodeAt];
    // Set before the lookup, so on an unknown code the caller's identity keeps its other fields
    // but carries the code as hardware version.
    identity.hardwareVersion = DizVersion(code, 0, 0);
    const Model* model = findModel(code);
    if (!model)
        return false;
    TLOG_TRACE("%s", model->logLine);
    // On a known model the identity starts from default, so no field of an earlier identity
    // survives; the bootloader version stays at its default.
    identity = DizExtendedDeviceInfo();
    identity.setName("RUZ");
    identity.softwareVersion = DizVersion(area[kSoftwareAt], 0, 0);
    identity.hardwareVersion = DizVersion(code, 0, 0);
    identity.setSerial(CspEndDevice::formatSerial(area + kSerialAt));
    return true;
}

RuzEndDevice::RuzEndDevice(std::shared_ptr<Vuduzudad::RuzHost> host, bool /*flag*/)
    : EndDevice(host)
{
    // The host's timeout governs what resetTimeout renews and isTimeouted tests; without a host
    // nothing is set.
    if (host)
        host->setTimeout(kDeviceTimeoutMs);
}

RuzEndDevice::RuzEndDevice(const DizExtendedDeviceInfo& identity,
                           std::shared_ptr<Vuduzudad::RuzHost> host)
    : EndDevice(std::move(host)), mIdentity(identity)
{
}

RuzEndDevice::~RuzEndDevice() = default;

template <typename TaskT>
void RuzEndDevice::useDeviceProgress(TaskT& task)
{
    // Without device progress the task's callback is cleared; otherwise it reports through
    // EndDevice::progressCB with this device as user data.
    if (!mTaskProgress) {
        task.mpProgressCB = nullptr;
        return;
    }
    task.mpProgressCB = &EndDevice::progressCB;
    task.mpProgressUser = this;
}

bool RuzEndDevice::readIdentity(DizExtendedDeviceInfo& identity, uint8_t& code)
{
    uint8_t area[kIdentityLength] = {};
    // A failed read leaves the area zero: model code 0, which is no model.
    readEeprom(kIdentityAddress, area, sizeof area);
    code = area[kModelCodeAt];
    return decodeIdentity(area, identity);
}

bool RuzEndDevice::queryDevice()
{
    DizExtendedDeviceInfo identity = getIdentity();
    uint8_t code = 0;
    // The EEPROM read runs outside mIdentityLock, and only storing the result takes the lock. An
    // unknown model is still stored, with mQueried false.
    const bool known = readIdentity(identity, code);
    std::lock_guard<std::mutex> guard(mIdentityLock);
    mIdentity = identity;
    mIdentityCode = code;
    mQueried = known;
    return known;
}

DizExtendedDeviceInfo RuzEndDevice::getIdentity() const
{
    std::lock_guard<std::mutex> guard(mIdentityLock);
    return mIdentity;
}

bool RuzEndDevice::isAlive()
{
    ExchangeLock exchange = tryLockExchange();
    // While another exchange holds the device, it counts as alive without a read.
    if (!exchange.owns_lock())
        return true;
    DizExtendedDeviceInfo identity = getIdentity();
    uint8_t code = 0;
    if (!readIdentity(identity, code))
        return false;
    {
        std::lock_guard<std::mutex> guard(mIdentityLock);
        // The stored identity is replaced only when no query has succeeded yet or the model code
        // or serial differs; e.g. a device swapped for another of the same model is caught by its
        // serial.
        const bool same = mQueried && code == mIdentityCode && identity.getSerial() == mIdentity.getSerial();
        if (!same) {
            mIdentity = identity;
            mIdentityCode = code;
            mQueried = true;
        }
    }
    // Only a successful read renews the host's activity.
    resetTimeout();
    return true;
}

std::string RuzEndDevice::getName() { return getIdentity().getName(); }

std::string RuzEndDevice::getSerialNumber()
{
    // Trimmed on every call; the stored serial stays as decoded.
    return CspEndDevice::trimSerial(getIdentity().getSerial());
}

bool RuzEndDevice::getSoftwareVersion(int32_t& major, int32_t& minor, int32_t& build)
{
    // Always true; the versions are whatever getIdentity holds at the time.
    getVersion(getIdentity().softwareVersion, major, minor, build);
    return true;
}

bool RuzEndDevice::getHardwareVersion(int32_t& major, int32_t& minor, int32_t& build)
{
    getVersion(getIdentity().hardwareVersion, major, minor, build);
    return true;
}

bool RuzEndDevice::getBootstrapVersion(int32_t& major, int32_t& minor, int32_t& build)
{
    getVersion(getIdentity().bootloaderVersion, major, minor, build);
    return true;
}

// Each of these reports DEVICE_RESULT_NOT_SUPPORTED without touching the host.
DeviceResult RuzEndDevice::getDate(Date&) { return DEVICE_RESULT_NOT_SUPPORTED; }
DeviceResult RuzEndDevice::setDate(const Date&) { return DEVICE_RESULT_NOT_SUPPORTED; }
DeviceResult RuzEndDevice::getTime(TimeOfDay&) { return DEVICE_RESULT_NOT_SUPPORTED; }
DeviceResult RuzEndDevice::setTime(const TimeOfDay&) { return DEVICE_RESULT_NOT_SUPPORTED; }
DeviceResult RuzEndDevice::setDateAndTime(const Date&, const TimeOfDay&)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}
DeviceResult RuzEndDevice::setDateAndTime(const DateTime&, const DateTime&)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}
DeviceResult RuzEndDevice::readFlash(uint32_t, uint8_t*, uint32_t)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}
DeviceResult RuzEndDevice::readExtFlash(uint32_t, uint8_t*, uint32_t)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}
DeviceResult RuzEndDevice::writeExtFlash(uint32_t, const uint8_t*, uint32_t)
{
    return DEVICE_RESULT_NOT_SUPPORTED;
}

DeviceResult RuzEndDevice::readRam(uint32_t address, uint8_t* buffer, uint32_t length)
{
    Task::RUZ::ReadRam task(address, length, this);
    useDeviceProgress(task);
    // RAM and EEPROM reads share runReadTask and differ only in the task type.
    return runReadTask(task, buffer, length);
}

DeviceResult RuzEndDevice::readEeprom(uint32_t address, uint8_t* buffer, uint32_t length)
{
    Task::RUZ::ReadEeprom task(address, length, this);
    useDeviceProgress(task);
    return runReadTask(task, buffer, length);
}

DeviceResult RuzEndDevice::writeEeprom(uint32_t address, const uint8_t* buffer, uint32_t length)
{
    // The enable and the write are one operation: nothing may come between.
    ExchangeLock exchange = lockExchange();
    // A failed enable is reported as DEVICE_RESULT_NOT_VALID_DATA, whatever the enable task
    // returned, and nothing is written.
    if (writeEnable() != DEVICE_RESULT_OK)
        return DEVICE_RESULT_NOT_VALID_DATA;
    // From here on writeEnable skips its task, so later writes do not enable again.
    mWriteEnabled = true;
    Task::RUZ::WriteEeprom task(address, buffer, length, this);
    useDeviceProgress(task);
    return taskResultToDeviceResult(task.runTask());
}

void RuzEndDevice::resetTimeout()
{
    if (auto host = getProtocolHost())
        host->touchActivity();
}

bool RuzEndDevice::isTimeouted()
{
    auto host = getProtocolHost();
    return host && host->isTimedOut();
}

bool RuzEndDevice::createMatchTree(Tree& tree)
{
    // The identity is read afresh; a device whose model code is unknown gives no tree.
    if (!queryDevice())
        return false;
    tree.put("device", getName());
    tree.put("serial", getSerialNumber());
    // matchTrees compares swVersion and hwVersion as versions, and device, serial and bslVersion
    // as text.
    tree.put("swVersion", getIdentity().softwareVersion.toString());
    tree.put("hwVersion", getIdentity().hardwareVersion.toString());
    tree.put("bslVersion", getIdentity().bootloaderVersion.toString());
    return true;
}

void RuzEndDevice::setName(const std::string& name)
{
    std::lock_guard<std::mutex> guard(mIdentityLock);
    if (!mIdentity.setName(name))
        TLOG_ERROR("RuzEndDevice: name '%s' cut to %u characters", name.c_str(),
                   unsigned(DizExtendedDeviceInfo::kMaxNameLength));
}

void RuzEndDevice::setHardwareVersion(const DizVersion& version)
{
    std::lock_guard<std::mutex> guard(mIdentityLock);
    mIdentity.hardwareVersion = version;
}

DeviceResult RuzEndDevice::writeEnable()
{
    // Once the flag is set, no further enable task runs.
    if (mWriteEnabled)
        return DEVICE_RESULT_OK;
    Task::RUZ::WriteEnable task(this);
    useDeviceProgress(task);
    return taskResultToDeviceResult(task.runTask());
}

template <typename TaskT>
uint32_t RuzEndDevice::readProfile(uint8_t* destination, DeviceResult& status)
{
    uint32_t unused = 0;
    TaskT task(unused, this);
    useDeviceProgress(task);
    const Task::TaskResult result = task.runTask();
    status = taskResultToDeviceResult(result);
    // A failed task yields 0 bytes with the mapped status. Otherwise up to
    // ReadProfile::kBufferSize bytes are copied, so `destination` must hold that many.
    if (result != Task::TASK_RESULT_OK)
        return 0;
    return task.getData(destination, Task::RUZ::ReadProfile::kBufferSize);
}

uint32_t RuzEndDevice::readFirstProfile(uint8_t* destination, DeviceResult& status)
{
    // First and next profile reads share readProfile and differ only in the task type.
    return readProfile<Task::RUZ::ReadFirstProfile>(destination, status);
}

uint32_t RuzEndDevice::readNextProfile(uint8_t* destination, DeviceResult& status)
{
    return readProfile<Task::RUZ::ReadNextProfile>(destination, status);
}

void RuzEndDevice::extractSerialNumber(const uint8_t* /*source*/, char* /*destination*/) {}
