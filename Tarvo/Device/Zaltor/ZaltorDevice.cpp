/*
 * Drives a dive computer through DizEndDevice; the factories and constructors only forward their
 * arguments. The object also keeps a byte copy of external flash and an optional FAT volume
 * mounted from an image file. Settings travel as ZML messages. Each load or save first reads the
 * descriptor message and decodes it on a fresh parser, then decodes the settings message or
 * encodes the caller's tree on that same parser. Each operation here that runs device tasks holds
 * the exchange lock across all of them.
 */
#include "Tarvo/Device/Zaltor/ZaltorDevice.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Logging/BZML/BZmlBuilder.h"
#include "Tarvo/Device/Logging/BZML/ZmlParser.h"
#include "Tarvo/Filesystem/Fat/Fat.h"
#include "Tarvo/Tasks/DizCommandTasks.h"
#include "Tarvo/Tasks/DizPathTasks.h"

#include <exception>

std::unique_ptr<EndDevice> ZaltorDevice::create(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                                DeviceInfoCache& cache)
{
    return std::make_unique<ZaltorDevice>(std::move(host), cache);
}

std::unique_ptr<EndDevice> ZaltorDevice::create(std::shared_ptr<Vuduzudad::ProtocolHost> host)
{
    return std::make_unique<ZaltorDevice>(std::move(host));
}

ZaltorDevice::ZaltorDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host)
    : DizEndDevice(std::move(host), false)
{
}

ZaltorDevice::ZaltorDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache)
    : DizEndDevice(std::move(host), cache)
{
}

ZaltorDevice::ZaltorDevice(const DizExtendedDeviceInfo& info, std::shared_ptr<Vuduzudad::ProtocolHost> host)
    : DizEndDevice(info, std::move(host))
{
}

ZaltorDevice::~ZaltorDevice()
{
    m_extFlashCopy.clear();
    m_volume.reset();
}

DeviceResult ZaltorDevice::setExtFlash(const uint8_t* data, uint32_t length)
{
    // A null pointer or a zero length empties the copy; either way the call reports OK.
    if (data && length > 0)
        m_extFlashCopy.assign(data, data + length);
    else
        m_extFlashCopy.clear();
    return DEVICE_RESULT_OK;
}

bool ZaltorDevice::setImageFile(const std::string& name)
{
    // The name is kept even when mounting fails, and the earlier volume is released first, so an
    // empty or unmountable name leaves no volume at all.
    m_imageFile = name;
    m_volume.reset();
    if (name.empty())
        return false;
    try {
        m_volume = std::make_unique<Tarvo::FatFS>(name);
    } catch (const std::exception& e) {
        TLOG_ERROR("ZaltorDevice::setImageFile: cannot mount %s (%s)", name.c_str(), e.what());
        m_volume.reset();
        return false;
    }
    return true;
}

DeviceResult ZaltorDevice::resetDevice()
{
    ExchangeLock exchange = lockExchange();
    Task::DIZ::SystemReset task(this);
    // Any failing task result collapses into DEVICE_RESULT_ERROR here, whereas the other
    // operations map it through taskResultToDeviceResult.
    return task.runTask() == Task::TASK_RESULT_OK ? DEVICE_RESULT_OK : DEVICE_RESULT_ERROR;
}

// ---- Settings -----------------------------------------------------------------------

namespace {

// The descriptor message of the device's settings, read under the caller's
// exchange lock.
Task::TaskResult readSettingsDescriptors(EndDevice* device, std::vector<uint8_t>& out)
{
    Task::DIZ::DescriptorLoad task(device);
    const Task::TaskResult result = task.runTask();
    if (result == Task::TASK_RESULT_OK)
        out.assign(task.getData(), task.getData() + task.getDataSize());
    return result;
}

bool decodeInto(BZML::ZmlParser& parser, const std::vector<uint8_t>& bytes, EndDevice::Tree* out)
{
    try {
        EndDevice::Tree decoded = parser.decode(bytes.data(), bytes.size());
        if (out)
            *out = std::move(decoded);
        return true;
    } catch (const std::exception& e) {
        TLOG_DEBUG("ZaltorDevice: %s", e.what());
        return false;
    }
}

} // namespace

DeviceResult ZaltorDevice::loadSettings(Tree& tree)
{
    TLOG_DEBUG("ZaltorDevice::loadSettings");
    ExchangeLock exchange = lockExchange();
    std::vector<uint8_t> descriptors;
    Task::TaskResult result = readSettingsDescriptors(this, descriptors);
    if (result != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(result);
    // If either task fails, its mapped result is returned before anything is decoded.
    Task::DIZ::SettingsLoad settingsTask(this);
    result = settingsTask.runTask();
    if (result != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(result);
    const std::vector<uint8_t> settings(settingsTask.getData(), settingsTask.getData() + settingsTask.getDataSize());

    BZML::ZmlParser parser;
    // The descriptors go through this parser first and their tree is dropped; the settings are
    // decoded afterwards by the same parser object.
    if (!decodeInto(parser, descriptors, nullptr)) {
        TLOG_ERROR("ZaltorDevice::loadSettings: Failed to decode descriptors");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    Tree decoded;
    if (!decodeInto(parser, settings, &decoded)) {
        TLOG_ERROR("ZaltorDevice::loadSettings: Failed to decode content");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    // The caller's tree changes only when the decoded message has the settings path. In that case
    // its whole "zml" child replaces any "zml" the tree held. Otherwise the tree stays as it was
    // and OK is still returned.
    if (decoded.get_child_optional(kSettingsPath))
        tree.put_child("zml", decoded.get_child("zml"));
    return DEVICE_RESULT_OK;
}

DeviceResult ZaltorDevice::encodeAndWrite(const Tree& tree, BZML::ZmlParser& parser, const char* what)
{
    uint32_t size = 0;
    try {
        // An encoding exception is logged at debug level and treated like an empty message.
        size = parser.encode(tree, std::string(), 0);
    } catch (const std::exception& e) {
        TLOG_DEBUG("ZaltorDevice::saveSettings: %s", e.what());
        size = 0;
    }
    // A restore that believes unwritten settings written would lose them
    // without a word: the caller learns that nothing was written.
    if (size <= BZML::kMessageHeaderSize) {
        TLOG_ERROR("ZaltorDevice::saveSettings: could not encode %s", what);
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    // A true result from reportLeftOut also stops the write before any bytes reach the device.
    if (parser.reportLeftOut("ZaltorDevice::saveSettings"))
        return DEVICE_RESULT_NOT_VALID_DATA;
    const std::vector<uint8_t> message = parser.encodedData();
    Task::DIZ::SettingsSave task(message.data(), message.size(), this);
    return taskResultToDeviceResult(task.runTask());
}

DeviceResult ZaltorDevice::saveSettings(const Tree& tree)
{
    TLOG_DEBUG("ZaltorDevice::saveSettings");
    ExchangeLock exchange = lockExchange();
    std::vector<uint8_t> descriptors;
    const Task::TaskResult result = readSettingsDescriptors(this, descriptors);
    if (result != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(result);
    BZML::ZmlParser parser;
    if (!decodeInto(parser, descriptors, nullptr)) {
        TLOG_ERROR("ZaltorDevice::saveSettings: Failed to decode descriptors");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    // The settings path is tested first, so a tree that carries both paths is written once,
    // labelled as settings. Either way, the whole tree is handed to encode.
    if (tree.get_child_optional(kSettingsPath))
        return encodeAndWrite(tree, parser, "settings");
    if (tree.get_child_optional(kPlansPath))
        return encodeAndWrite(tree, parser, "plans");
    // A tree with neither path writes nothing and still returns OK.
    TLOG_DEBUG("ZaltorDevice::saveSettings: Not saving settings to device because they are not available.");
    return DEVICE_RESULT_OK;
}
