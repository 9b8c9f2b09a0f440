#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/BzmlMarkupCodec.h"
#include "Tarvo/Device/Logging/BZML/BZmlBuilder.h"
#include "Tarvo/Device/DizVersion.h"
#include "Tarvo/Device/Dravik/Mirel/MirelTasks.h"
#include "Tarvo/Tasks/DizPathTasks.h"
#include "Tarvo/Tasks/DizRequestHandler.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

const std::string MirelDevice::kUnknownDigest(64, 'F');

// ---- Progress handler --------------------------------------------------------------

void MirelDevice::ProgressHandler::arm(Task::ProgressCallback callback, void* user, uint32_t total)
{
    m_callback = callback;
    m_user = user;
    m_total = total;
    m_phase = 0;
    m_done = 0;
}

void MirelDevice::ProgressHandler::clear()
{
    arm(nullptr, nullptr, 0);
}

void MirelDevice::ProgressHandler::setNewPhase(uint32_t size)
{
    if (m_phase != 0) {
        progress(nullptr, 1.0f);
        m_done += m_phase;
    }
    m_phase = size;
}

void MirelDevice::ProgressHandler::progress(Task::DeviceTask* task, float fraction)
{
    if (!m_callback || m_total == 0)
        return;
    const float total = float(m_total);
    float f = float(m_done) / total + (float(m_phase) / total) * fraction;
    if (f > 1.0f)
        f = 1.0f;
    m_callback(m_user, task, f);
}

void MirelDevice::ProgressHandler::progressCB(void* user, Task::DeviceTask* task, float fraction)
{
    if (user)
        static_cast<ProgressHandler*>(user)->progress(task, fraction);
}

// ---- Creation -------------------------------------------------------------------------

std::unique_ptr<EndDevice> MirelDevice::create(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                               DeviceInfoCache& cache)
{
    return std::make_unique<MirelDevice>(std::move(host), cache);
}

std::unique_ptr<EndDevice> MirelDevice::create(std::shared_ptr<Vuduzudad::ProtocolHost> host)
{
    return std::make_unique<MirelDevice>(std::move(host));
}

MirelDevice::MirelDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host)
    : DravikDevice(std::move(host))
{
    initMembers();
    setLogAreaFromFlash();
}

MirelDevice::MirelDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache)
    : DravikDevice(std::move(host), cache)
{
    initMembers();
    setLogAreaFromFlash();
}

MirelDevice::MirelDevice(const DizExtendedDeviceInfo& info,
                         std::shared_ptr<Vuduzudad::ProtocolHost> host)
    : DravikDevice(info, std::move(host))
{
    initMembers();
}

MirelDevice::MirelDevice()
{
    initMembers();
}

MirelDevice::~MirelDevice()
{
    // The handler stops listening before anything it may call goes away.
    m_requestHandler.reset();
}

void MirelDevice::initMembers()
{
    m_progressHandler.clear();
    m_requestHandler = std::make_unique<DizRequestHandler>(std::make_unique<Vuduzudad::BzmlMarkupCodec>());
}

void MirelDevice::setLogAreaFromFlash()
{
    // The log memory runs from its offset to the end of the external flash;
    // an identity that could not be read gives the smaller flash.
    setLogAreaSize(getExtFlashSize() - getLogAreaOffset());
}

uint32_t MirelDevice::getExtFlashSize()
{
    int32_t major = 0, minor = 0, build = 0;
    getHardwareVersion(major, minor, build);
    return major < kLargeFlashHardwareMajor ? kSmallExtFlashSize : kLargeExtFlashSize;
}

// ---- Start and identity ----------------------------------------------------------------

void MirelDevice::start()
{
    queryRealSerial();
    if (getName() == kBootLoaderName)
        return;
    // Without a stored request callback every request the device sends is
    // acknowledged without content.
    m_requestHandler->startListening(this);
}

void MirelDevice::queryRealSerial()
{
    if (getName() == kBootLoaderName)
        return;
    Task::DIZ::DizTaskReadDevSerialNumber task(this);
    if (task.runTask() != Task::TASK_RESULT_OK) {
        TLOG_INFO("MirelDevice: could not read dev serial");
        return;
    }
    if (!task.hasSerial()) {
        TLOG_INFO("MirelDevice: the serial answer is too short to hold a serial");
        return;
    }
    std::string serial = task.getSerial();
    if (!serial.empty() && serial[0] == '#')
        serial.erase(0, 1);
    std::lock_guard<std::mutex> lock(m_realSerialLock);
    m_realSerial = serial;
}

std::string MirelDevice::getRealSerial() const
{
    std::lock_guard<std::mutex> lock(m_realSerialLock);
    return m_realSerial;
}

bool MirelDevice::getRealSerialNumber(std::string& serial)
{
    serial = getRealSerial();
    return true;
}

bool MirelDevice::isValid()
{
    if (DizEndDevice::isValid() || queryDevice())
        return true;
    TLOG_INFO("MirelDevice::isValid: device is not valid and query failed.");
    return false;
}

// ---- Requests the device sends -----------------------------------------------------

void MirelDevice::setRequestCallback(RequestCallback callback, void* user)
{
    m_requestCallback = callback;
    m_requestCallbackUser = user;
    if (callback)
        m_requestHandler->setRequestCallback(&MirelDevice::dizRequestCB, this);
    else
        m_requestHandler->setRequestCallback(nullptr, nullptr);
}

bool MirelDevice::dizRequestCB(void* device, bool isSet, const std::string& request,
                               std::string& response)
{
    if (!device)
        return false;
    return static_cast<MirelDevice*>(device)->handleDizRequest(isSet, request, response);
}

bool MirelDevice::handleDizRequest(bool isSet, const std::string& request, std::string& response)
{
    if (!m_requestCallback)
        return false;
    return m_requestCallback(m_requestCallbackUser, isSet, request, response);
}

// ---- Clock ---------------------------------------------------------------------------------

DeviceResult MirelDevice::setDateAndTime(const DateTime& local, const DateTime& utc)
{
    if (local.is_special() || utc.is_special())
        return DEVICE_RESULT_NOT_VALID_DATA;
    const std::string markup = std::string("<") + kTimePath + ">" +
                               Util::ISO8601ExtendedLocalTime(local, utc) + "</" + kTimePath + ">";
    if (setZmlData(markup) == DEVICE_RESULT_OK) {
        TLOG_DEBUG("MirelDevice::setDateAndTime succeeded");
        return DEVICE_RESULT_OK;
    }
    TLOG_DEBUG("MirelDevice::setDateAndTime failed to write path descriptor, calling "
               "DizEndDevice::setDateAndTime to set datetime through dedicated Diz tasks.");
    return DizEndDevice::setDateAndTime(local.date(), local.time_of_day());
}

// ---- Progress ------------------------------------------------------------------------------

void MirelDevice::armProgress(uint32_t total)
{
    if (getProgressCallback())
        m_progressHandler.arm(getProgressCallback(), getProgressUser(), total);
    else
        m_progressHandler.arm(&EndDevice::progressCB, this, total);
}

void MirelDevice::setupProgress(uint32_t total)
{
    armProgress(total);
}

void MirelDevice::attachHandlerProgress(Task::DeviceTask& task)
{
    task.mpProgressCB = &ProgressHandler::progressCB;
    task.mpProgressUser = &m_progressHandler;
}

uint32_t MirelDevice::chunkLimit() const
{
    const int32_t packet = std::min<int32_t>(getMaxPacketSize(), int32_t(kDizMaxDataSize));
    return uint32_t(std::max<int32_t>(1, packet - int32_t(Task::DIZ::PathSet::kPrefixSize)));
}

// ---- Settings load -------------------------------------------------------------------------

DeviceResult MirelDevice::loadSettings(Tree& tree)
{
    return loadSettingsParts(tree, nullptr);
}

DeviceResult MirelDevice::loadSettingsParts(Tree& tree, bool* settingsUnread)
{
    ExchangeLock exchange = lockExchange();
    // The mark tells of the tree this load gives, not of an earlier one.
    m_areasUnread = false;
    DeviceResult result = loadDescriptor(false);
    if (result != DEVICE_RESULT_OK)
        return result;
    armProgress(kLoadProgressTotal);

    m_progressHandler.setNewPhase(kLoadSettingsPhase);
    // Within a device load (`settingsUnread` given) no part stops the
    // others: the log book and the moves do not need the settings, nor the
    // settings the log book. What failed is told by the unread mark and the
    // parts noted; a device that is gone has nothing more to give.
    const bool partial = settingsUnread != nullptr;
    auto settingsPartFailed = [&](DeviceResult failed, const char* what) {
        if (!partial || failed == DEVICE_RESULT_DEVICE_LOST)
            return true;
        TLOG_ERROR("MirelDevice::loadSettings: %s could not be read (%s); the load goes on without %s",
                   what, getResultStr(failed), what);
        *settingsUnread = true;
        return false;
    };
    bool settingsWhole = true;
    if ((result = loadZmlSettings(tree)) != DEVICE_RESULT_OK) {
        if (settingsPartFailed(result, "the settings"))
            return result;
        settingsWhole = false;
    }
    m_progressHandler.setNewPhase(kLoadLogBookPhase);
    DeviceResult book = loadZmlLogBookInfo(tree);
    if (book != DEVICE_RESULT_OK && (!partial || book == DEVICE_RESULT_DEVICE_LOST || !settingsWhole))
        return book;
    if (book != DEVICE_RESULT_OK) {
        // How many moves wait is not known: at least one is left out, so the
        // moves are not reported all sent.
        TLOG_ERROR("MirelDevice::loadSettings: the log book could not be read (%s); no move is read, counted as "
                   "1 left out since how many wait is not known; the settings still are read",
                   getResultStr(book));
        addLogsLeftOut(1);
    } else
        noteLoadPart(LOAD_PART_LOGS);
    m_progressHandler.setNewPhase(kLoadPoisPhase);
    result = loadZmlPOIs(tree);
    // Points of interest that cannot be read leave an empty list, marked
    // unread: the save neither erases nor writes them and the web's are
    // merged with none of the device's, so the rest of the settings is
    // still worth having. Within a load that holds for a refused read as
    // for one that reads short: a fault that lasts must not keep the
    // custom modes, rules, routes and training program from the device.
    if (result != DEVICE_RESULT_OK && result != DEVICE_RESULT_NOT_VALID_DATA &&
        (!partial || result == DEVICE_RESULT_DEVICE_LOST))
        return result;
    if (result != DEVICE_RESULT_OK && partial)
        TLOG_ERROR("MirelDevice::loadSettings: the points of interest could not be read (%s); the load goes on "
                   "without them",
                   getResultStr(result));
    m_progressHandler.setNewPhase(kLoadAreasPhase);
    // An area list that does not read leaves the tree without one, marked
    // unread: no area can be placed without it, so the save writes none,
    // but the settings record and the points do not need it. Within a load
    // a fault that lasts must not keep them from the device.
    if ((result = getZmlBinaryAreas(tree)) != DEVICE_RESULT_OK) {
        if (!partial || result == DEVICE_RESULT_DEVICE_LOST)
            return result;
        TLOG_ERROR("MirelDevice::loadSettings: the binary area list could not be read (%s); the load goes on "
                   "without it and no area is written",
                   getResultStr(result));
        m_areasUnread = true;
    }
    m_progressHandler.setNewPhase(kLoadLastPhase);
    m_progressHandler.clear();
    if (settingsWhole)
        noteLoadPart(LOAD_PART_SETTINGS);
    return book;
}

DeviceResult MirelDevice::loadZmlSettings(Tree& tree)
{
    TLOG_DEBUG("MirelDevice: use ZML settings loading");
    ExchangeLock exchange = lockExchange();
    m_readSettings.reset();
    Task::DIZ::SettingsLoad task(this);
    attachHandlerProgress(task);
    const Task::TaskResult read = task.runTask();
    if (read != Task::TASK_RESULT_OK) {
        TLOG_ERROR("MirelDevice::loadZmlSettings: Failed to read settings");
        return taskResultToDeviceResult(read);
    }
    try {
        const Tree decoded = zmlParser().decode(task.getData(), task.getDataSize());
        auto settings = decoded.get_child_optional(kSettingsPath);
        if (!settings) {
            // Taken as read, no settings would be a backup that restores
            // nothing, or a tree whose settings the web alone fills.
            TLOG_ERROR("MirelDevice::loadZmlSettings: the answer holds no %s", kSettingsPath);
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
        tree.put_child(kSettingsPath, *settings);
        m_readSettings = *settings;
    } catch (const std::exception& e) {
        TLOG_ERROR("MirelDevice::loadZmlSettings: Failed to decode");
        TLOG_DEBUG("MirelDevice::loadZmlSettings: %s", e.what());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return DEVICE_RESULT_OK;
}

DeviceResult MirelDevice::readZmlQuery(const std::string& path, const char* who, Tree& decoded)
{
    DeviceResult result = encodeZmlQuery(path);
    if (result != DEVICE_RESULT_OK) {
        // Descriptors from the cache may be older than the device's firmware.
        if ((result = loadDescriptor(true)) != DEVICE_RESULT_OK)
            return result;
        if ((result = encodeZmlQuery(path)) != DEVICE_RESULT_OK)
            return result;
    }
    const std::vector<uint8_t> query = zmlParser().encodedData();
    Task::DIZ::PathGet task(query.data(), query.size(), this);
    attachHandlerProgress(task);
    const Task::TaskResult read = task.runTask();
    if (read != Task::TASK_RESULT_OK) {
        TLOG_ERROR("MirelDevice::%s: Failed to read", who);
        return taskResultToDeviceResult(read);
    }
    try {
        decoded = zmlParser().decode(task.getData(), task.getDataSize());
    } catch (const std::exception& e) {
        TLOG_ERROR("MirelDevice::%s: Failed to decode", who);
        TLOG_DEBUG("MirelDevice::%s: %s", who, e.what());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return DEVICE_RESULT_OK;
}

DeviceResult MirelDevice::loadZmlLogBookInfo(Tree& tree)
{
    TLOG_DEBUG("MirelDevice::loadLogBookInfo");
    ExchangeLock exchange = lockExchange();
    Tree decoded;
    const DeviceResult result = readZmlQuery(kLogBookQuery, "loadLogBookInfo", decoded);
    if (result != DEVICE_RESULT_OK)
        return result;
    // A device without moves still gives its log book; an answer without
    // one decoded to nothing, and taken as a book it would say no move waits.
    auto logBook = decoded.get_child_optional(kLogBookPath);
    if (!logBook) {
        TLOG_ERROR("MirelDevice::loadLogBookInfo: the answer holds no log book");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    tree.put_child(kLogBookPath, *logBook);
    return DEVICE_RESULT_OK;
}

// ---- Settings save -------------------------------------------------------------------------

namespace {

// The fields that only a save in progress may set. A list that the device or
// a merged tree brings along must not name files to read or delete.
void dropSaveFields(EndDevice::Tree& areas)
{
    for (auto& area : areas) {
        area.second.erase("PathToFile");
        area.second.erase("ChecksumServer");
        area.second.erase("ChecksumDevice");
    }
}

// False when the handler's image could not be built or staged. A handler
// whose image cannot be built offers nothing; the other handlers and the
// rest of the save go on, and the save then answers that not all was done.
template <typename Handler>
bool runHandler(const char* name, Handler handler)
{
    try {
        if (handler())
            return true;
        TLOG_ERROR("MirelDevice::saveSettings: %s: the image could not be built or staged; not written", name);
    } catch (const std::exception& e) {
        TLOG_ERROR("MirelDevice::saveSettings: %s failed: %s", name, e.what());
    }
    return false;
}

} // namespace

DeviceResult MirelDevice::saveSettings(const Tree& tree)
{
    ExchangeLock exchange = lockExchange();
    DeviceResult result = loadDescriptor(false);
    if (result != DEVICE_RESULT_OK)
        return result;

    Tree areaTree;
    uint64_t total = 0;
    bool allStaged = true;
    // Areas whose list was not read have no place to go; the rest of the
    // save goes on and its result says what was left.
    const bool areasLeft = m_areasUnread;
    if (areasLeft)
        TLOG_ERROR("MirelDevice::saveSettings: the device's binary area list could not be read; no area is "
                   "written and the settings keep the device's rules");
    else if (auto areas = tree.get_child_optional(kAreasPath)) {
        Tree copy = *areas;
        dropSaveFields(copy);
        areaTree.put_child(kAreasPath, copy);
        if (tree.count("sport_modes") && tree.count("custom_modes"))
            allStaged &= runHandler("custom modes", [&] { return handlePVServiceCustomModes(tree, areaTree); });
        if (tree.count("waypoints") && tree.count("routes"))
            allStaged &= runHandler("waypoints and routes", [&] { return handlePVServiceRoutes(tree, areaTree); });
        if (tree.count("rules") || tree.count("userdevicerules"))
            allStaged &= runHandler("rules", [&] { return handlePVServiceRules(tree, areaTree); });
        if (tree.get_child_optional("zml.Plans"))
            allStaged &= runHandler("training program",
                                    [&] { return handlePVServiceTrainingProgram(tree, areaTree); });
        total = getBinarySettingsTotalSize(areaTree);
    }

    const uint64_t progressTotal = total + kSaveSettingsPhase + kSavePoisPhase;
    armProgress(uint32_t(std::min<uint64_t>(progressTotal, UINT32_MAX)));
    m_progressHandler.setNewPhase(kSaveSettingsPhase);
    result = saveZmlSettings(tree);
    // Points that were never read are neither erased nor written; the rest
    // of the save goes on and its result says what was left.
    const bool poisLeft = m_poisUnread;
    if (result == DEVICE_RESULT_OK) {
        m_progressHandler.setNewPhase(kSavePoisPhase);
        if (poisLeft)
            TLOG_ERROR("MirelDevice::saveSettings: the device's POIs could not be read; neither they nor the web "
                       "service's POIs are written");
        else
            result = saveZmlPOIs(tree);
    }
    if (result == DEVICE_RESULT_OK && total != 0)
        result = saveBinarySettings(areaTree);
    m_progressHandler.clear();
    if (result == DEVICE_RESULT_OK && (poisLeft || areasLeft || !allStaged))
        return DEVICE_RESULT_ERROR;
    return result;
}

bool MirelDevice::encodesAs(const Tree& read, const std::vector<uint8_t>& message)
{
    Tree held;
    held.put_child(kSettingsPath, read);
    try {
        // Encoded alike, fields the device does not describe are left out of
        // both, so only what the device would hold is compared.
        if (zmlParser().encode(held, kSettingsPath, chunkLimit()) <= BZML::kMessageHeaderSize)
            return false;
    } catch (const std::exception&) {
        return false;
    }
    return zmlParser().encodedData() == message;
}

DeviceResult MirelDevice::saveZmlSettings(const Tree& tree)
{
    TLOG_DEBUG("MirelDevice: use ZML settings saving");
    // Taken by every save, whatever it does: only the first save after a
    // read knows what the device holds.
    const std::optional<Tree> read = std::exchange(m_readSettings, std::nullopt);
    if (!tree.get_child_optional(kSettingsPath)) {
        TLOG_DEBUG("MirelDevice::saveSettings: No settings available.");
        return DEVICE_RESULT_OK;
    }
    Tree copy = tree;
    if (m_areasUnread) {
        // The bodies of the rules the record names are in the apps area,
        // which this save does not write: the record keeps the rules the
        // device holds, whatever the web selected.
        if (!read) {
            TLOG_ERROR("MirelDevice::saveSettings: neither the binary areas nor the settings were read; the "
                       "settings are not written");
            return DEVICE_RESULT_ERROR;
        }
        Tree& settings = copy.get_child(kSettingsPath);
        const auto held = read->get_child_optional("Rules");
        auto named = settings.get_child_optional("Rules");
        if (named && held)
            *named = *held;
        else if (named)
            settings.erase("Rules");
        else if (held)
            settings.put_child("Rules", *held);
    }
    auto rules = copy.get_child_optional(kRulesPath);
    if (rules && rules->empty()) {
        Tree noRules;
        noRules.put("Id", "0");
        copy.put_child(kRulesPath, noRules);
    }
    ExchangeLock exchange = lockExchange();
    uint32_t size = 0;
    try {
        size = zmlParser().encode(copy, kSettingsPath, chunkLimit());
    } catch (const std::exception& e) {
        TLOG_DEBUG("MirelDevice::saveSettings: %s", e.what());
        size = 0;
    }
    if (size <= BZML::kMessageHeaderSize) {
        TLOG_ERROR("MirelDevice::saveSettings: could not encode settings");
        return DEVICE_RESULT_ERROR;
    }
    if (zmlParser().reportLeftOut("MirelDevice::saveSettings"))
        return DEVICE_RESULT_ERROR;
    const std::vector<uint8_t> message = zmlParser().encodedData();
    if (read && encodesAs(*read, message)) {
        TLOG_DEBUG("MirelDevice::saveSettings: the settings are as the device holds them; not written again");
        noteSavePart(SAVE_PART_SETTINGS);
        return DEVICE_RESULT_OK;
    }
    Task::DIZ::SettingsSave task(message.data(), message.size(), this);
    noteSavePart(SAVE_PART_SETTINGS_SENT);
    const Task::TaskResult written = task.runTask();
    if (written != Task::TASK_RESULT_OK) {
        TLOG_ERROR("MirelDevice::saveSettings: Failed to save");
        return taskResultToDeviceResult(written);
    }
    noteSavePart(SAVE_PART_SETTINGS);
    return DEVICE_RESULT_OK;
}
