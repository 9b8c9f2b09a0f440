/*
 * Implements the Veko pod on top of the Dravik device base, covering its settings record, custom
 * modes, satellite file, log loading and the save sequence. Settings go through one serialization
 * map in both directions, and the only field it maps is the tones-mode byte. Custom modes are
 * written as an erase, then a write, then a validation, with an unchecked erase after a later
 * failure. Loading reads the device info, then the settings, then the exercise log dump, and
 * stores each log as a file. Saving first converts both images, then writes settings before custom
 * modes; each exchange holds the exchange lock.
 */
#include "Tarvo/Device/Dravik/Veko/VekoDevice.h"

#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneCustomMode.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneTasks.h"
#include "Tarvo/Device/Dravik/ExerciseLogStore.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

using Vuduzudad::Serialization::StructMap;

namespace {

using Tree = EndDevice::Tree;

// Header totals that the pod's stored logs do not carry.
const char* const kDroppedHeaderKeys[] = {"Ascent", "Descent", "AscentTime", "DescentTime"};

// One U8 field at kTonesModeOffset, ended by the nullptr/FIELD_END row. TreeToStruct and
// StructToTree both use this table, so a row added here is both read from and written to the
// device.
const StructMap kVekoSettings[] = {
    {"device.audio.tones.tonesmode", uint32_t(VekoDevice::kTonesModeOffset), Vuduzudad::Serialization::FIELD_U8, 0, 0},
    {nullptr, 0, Vuduzudad::Serialization::FIELD_END, 0, 0},
};

const char* resultText(Task::TaskResult result)
{
    return Task::DeviceTask::taskResultStr(result);
}

// The record of the tree's "settings"; none, after an ERROR line, when a value
// will not convert.
std::optional<VekoDevice::SettingsSet> settingsRecordOf(const Tree& settings)
{
    // The record is zeroed first, so any byte TreeToStruct leaves unwritten goes to the device as
    // zero rather than indeterminate.
    VekoDevice::SettingsSet record;
    std::memset(record.bytes, 0, sizeof record.bytes);
    try {
        // A conversion exception becomes an empty result after one ERROR line. saveDevice and
        // saveSettings both rely on this to stop before any write.
        Vuduzudad::Serialization::TreeToStruct(kVekoSettings, record.bytes, sizeof record.bytes, settings);
    } catch (const std::exception& e) {
        TLOG_ERROR("VekoDevice::saveSettings: settings do not convert: %s", e.what());
        return std::nullopt;
    }
    return record;
}

} // namespace

// ---- Creation ----------------------------------------------------------------------------

std::unique_ptr<EndDevice> VekoDevice::create(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache)
{
    return std::make_unique<VekoDevice>(std::move(host), cache);
}

std::unique_ptr<EndDevice> VekoDevice::create(std::shared_ptr<Vuduzudad::ProtocolHost> host)
{
    return std::make_unique<VekoDevice>(std::move(host));
}

VekoDevice::VekoDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host) : DravikDevice(std::move(host))
{
    setLogAreaSize(kLogAreaSize);
}

VekoDevice::VekoDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache)
    : DravikDevice(std::move(host), cache)
{
    setLogAreaSize(kLogAreaSize);
}

VekoDevice::~VekoDevice() = default;

// ---- Settings ----------------------------------------------------------------------------

const StructMap* VekoDevice::vekoSettings()
{
    return kVekoSettings;
}

std::optional<EndDevice::Tree> VekoDevice::settingsFromAnswer(const uint8_t* data, std::size_t length)
{
    // An answer shorter than the record gives no tree, so no field is ever read from bytes the
    // device did not send. Bytes beyond the record are ignored.
    if (data == nullptr || length < sizeof(SettingsSet::bytes))
        return std::nullopt;
    SettingsSet record;
    std::memcpy(record.bytes, data, sizeof record.bytes);
    return Vuduzudad::Serialization::StructToTree(kVekoSettings, record.bytes, sizeof record.bytes);
}

uint8_t VekoDevice::tonesModeOf(const std::string& value)
{
    // Decimal digits only, as the web service sends the number.
    if (value.empty() || value.size() > 3 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return kDefaultTonesMode;
    const int number = std::stoi(value);
    return number <= 255 ? uint8_t(number) : kDefaultTonesMode;
}

DeviceResult VekoDevice::loadSettings(Tree& tree)
{
    ExchangeLock exchange = lockExchange();
    Task::DIZ::DizTaskAppReadSettings<SettingsSet> task(this);
    const Task::TaskResult result = task.runTask();
    if (result != Task::TASK_RESULT_OK) {
        TLOG_ERROR("%s failed with result %d (%s)", "DizTaskAppReadSettings", int(result), resultText(result));
        return taskResultToDeviceResult(result);
    }
    // A record the task did not receive whole is not converted at all. Converting it would fill
    // the missing bytes with zeros.
    const std::optional<Tree> settings =
        task.whole() ? settingsFromAnswer(task.record().bytes, sizeof task.record().bytes) : std::nullopt;
    if (!settings) {
        // A tone of 0 in place of the missing byte would go to the web
        // service as the user's.
        TLOG_ERROR("VekoDevice::loadSettings: the device's settings record answer holds %u of its %u bytes; the "
                   "settings are not read",
                   unsigned(task.answerSize()), unsigned(sizeof(SettingsSet::bytes)));
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    // add_child appends, so a tree that already holds "settings" ends up with a second child of
    // that name. loadDevice clears its tree first.
    tree.add_child("settings", *settings);
    return DEVICE_RESULT_OK;
}

DeviceResult VekoDevice::saveSettings(const Tree& tree)
{
    // get_child throws when "settings" is absent. saveDevice only calls this when that child
    // exists.
    std::optional<SettingsSet> built = settingsRecordOf(tree.get_child("settings"));
    if (!built)
        return DEVICE_RESULT_ERROR;
    SettingsSet& record = *built;

    // Without a tone in the custom modes, nothing is written and the result is still OK, whatever
    // else the settings tree holds.
    const auto tones = tree.get_optional<std::string>("custom_modes.custom_mode.settings.tonesmode");
    if (!tones) {
        TLOG_DEBUG("VekoDevice::saveSettings: custom modes including tone setting not changed, not writing device "
                   "settings");
        return DEVICE_RESULT_OK;
    }
    // This overrides the value TreeToStruct placed at the same offset, so the custom-mode tone
    // wins over the one under "settings".
    record.bytes[kTonesModeOffset] = tonesModeOf(*tones);
    TLOG_DEBUG("VekoDevice::saveSettings: saving settings with tone setting (%d) taken from custom modes",
               int(record.bytes[kTonesModeOffset]));

    ExchangeLock exchange = lockExchange();
    Task::DIZ::DizTaskAppWriteSettings<SettingsSet> task(record, this);
    // The sent mark comes before the run and the done mark only after success. A failure after the
    // request went out stays distinguishable from a completed write.
    noteSavePart(SAVE_PART_SETTINGS_SENT);
    const Task::TaskResult result = task.runTask();
    if (result != Task::TASK_RESULT_OK) {
        TLOG_ERROR("%s failed with result %d (%s)", "DizTaskAppWriteSettings", int(result), resultText(result));
        return taskResultToDeviceResult(result);
    }
    noteSavePart(SAVE_PART_SETTINGS);
    return DEVICE_RESULT_OK;
}

// ---- Custom modes and satellite file -------------------------------------------------------

DeviceResult VekoDevice::saveCustomModes(const Tree& tree)
{
    Vuduzudad::Corvane::CorvaneCustomModeConverter converter(this, std::string());
    // The image is converted before the lock is taken. A negative imageLength counts as a failed
    // conversion even when convertTreeToDevice reported success.
    if (!converter.convertTreeToDevice(tree) || converter.imageLength < 0)
        return DEVICE_RESULT_ERROR;

    ExchangeLock exchange = lockExchange();
    auto failed = [](const Task::DeviceTask& task, Task::TaskResult result) {
        TLOG_ERROR("%s failed with result %d (%s)", task.getName().c_str(), int(result), resultText(result));
        return taskResultToDeviceResult(result);
    };
    Task::DIZ::Legacy::DizTaskEraseCustomModes erase(this);
    const Task::TaskResult erased = erase.runTask();
    // An erase failure returns directly: nothing new has been written yet, so no cleanup erase
    // follows.
    if (erased != Task::TASK_RESULT_OK)
        return failed(erase, erased);
    Task::DIZ::Legacy::DizTaskWriteCustomModes write(converter.image.get(), uint32_t(converter.imageLength), this);
    const Task::TaskResult written = write.runTask();
    if (written != Task::TASK_RESULT_OK) {
        const DeviceResult result = failed(write, written);
        // The failure is logged and converted first, so the cleanup erase cannot change the
        // returned result.
        Task::DIZ::Legacy::eraseUncheckedCustomModes(written, getClassName(), this);
        return result;
    }
    // Unlike the wrist computer's older firmware, a failed validation gives
    // its own result: a pod that did not answer in time is told apart.
    Task::DIZ::Legacy::DizTaskValidateCustomModes validate(this);
    const Task::TaskResult validated = validate.runTask();
    if (validated != Task::TASK_RESULT_OK) {
        const DeviceResult result = failed(validate, validated);
        Task::DIZ::Legacy::eraseUncheckedCustomModes(validated, getClassName(), this);
        return result;
    }
    return DEVICE_RESULT_OK;
}

DeviceResult VekoDevice::updateSgee(const uint8_t* data, uint32_t length)
{
    const std::string name = getClassName();
    // A null buffer is refused before the lock; a zero length is passed on unchanged.
    if (data == nullptr) {
        TLOG_ERROR("%s::updateSgee: no satellite file given; nothing written", name.c_str());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    ExchangeLock exchange = lockExchange();
    return writeSatelliteFile(
        [this, &name, data, length] { return Task::DIZ::Legacy::writeAndActivateSgee(data, length, name, this); });
}

// ---- Load and save -----------------------------------------------------------------------

std::string VekoDevice::logFileName(const std::string& serial, const std::string& start, uint32_t n)
{
    std::string stamp = start;
    // Colons are replaced before the safe-name pass: a start of "12:30:05" with n 3 becomes
    // "log-<serial>-12_30_05-3.xml".
    std::replace(stamp.begin(), stamp.end(), ':', '_');
    return Util::makeSafeFileName("log-" + serial + "-" + stamp + "-" + std::to_string(n) + ".xml");
}

uint32_t VekoDevice::storeLogs(const Tree& logs, const std::vector<std::string>* records)
{
    ExerciseLogStore::Rules rules;
    rules.fileName = &VekoDevice::logFileName;
    rules.dateAloneIsMidnight = true;
    rules.reportNoStart = [](uint32_t, const std::string& dateTime) {
        TLOG_ERROR("VekoDevice: log without a start time (\"%s\") skipped", dateTime.c_str());
    };
    rules.droppedHeaderKeys.assign(std::begin(kDroppedHeaderKeys), std::end(kDroppedHeaderKeys));
    // The schema is passed only when the mapping entry has a "log" child. The return value is the
    // number of logs stored.
    const Tree* schema = getOptions().get_child_optional("log") ? &logSchema() : nullptr;
    return ExerciseLogStore::store(*this, logs, rules, records, schema).stored;
}

DeviceResult VekoDevice::loadDevice()
{
    ExchangeLock exchange = lockExchange();
    // Per-load state and the tree are reset first, so nothing from an earlier load survives a
    // failure below.
    resetLogsLeftOut();
    resetLinkLost();
    forgetReadMemory();
    Tree& tree = getTree();
    tree.clear();
    tree.put_child("device", getDeviceInfoTree());
    const DeviceResult settings = loadSettingsOfLoad(tree);
    // A settings failure ends the load before any log is read.
    if (settings != DEVICE_RESULT_OK)
        return settings;

    // Pods older than 1.6.18 are matched only to be updated: their entry
    // names no log layout, and the dump reader's lookup fails.
    if (!getOptions().get_child_optional("log"))
        TLOG_ERROR("VekoDevice: the device's mapping entry has no log definition; its logs cannot be read");
    try {
        Tree logs;
        loadExerciseLogsDump(logs);
        noteLoadPart(LOAD_PART_LOGS);
        // Entering a log converts it and would save the index each time;
        // the load saves it once, after the last log.
        Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
        // While deferred is alive, entering logs does not save the index each time. library.save
        // then writes it once after the last log.
        Tarvo::LogLibrary::DeferredSave deferred(library);
        storeLogs(logs, &logRecords());
        library.save();
        deferred.flush();
    } catch (const Tarvo::DeviceException& e) {
        TLOG_ERROR("VekoDevice: loadExerciseLogs failed with exception: %s", e.what());
        // Only DeviceException is turned into a load result here; any other exception propagates
        // to the caller.
        return logReadFailure();
    }
    return DEVICE_RESULT_OK;
}

DeviceResult VekoDevice::saveDevice()
{
    ExchangeLock exchange = lockExchange();
    if (saveRefusedForUnreadSettings())
        return DEVICE_RESULT_ERROR;
    const Tree tree = getTree();
    // Both images are built before the first write: the custom modes are
    // erased on the way, and a value that will not convert must not leave
    // the pod without them.
    const auto settings = tree.get_child_optional("settings");
    // The record is built and discarded only to prove it converts. saveSettings builds it again.
    if (settings && !settingsRecordOf(*settings)) {
        TLOG_ERROR("VekoDevice: saveDevice: the settings do not convert; nothing is erased or written");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    if (tree.get_child_optional("custom_modes")) {
        Vuduzudad::Corvane::CorvaneCustomModeConverter converter(this, std::string());
        // As with the settings, this converter is built only as a check, and saveCustomModes
        // converts the tree again.
        if (!converter.convertTreeToDevice(tree) || converter.imageLength < 0) {
            TLOG_ERROR("VekoDevice: saveDevice: the custom modes do not convert; nothing is erased or written");
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
    }
    // Settings first: the tone of the new custom modes reaches the record
    // in the same save.
    if (tree.get_child_optional("settings")) {
        // saveSettings may return OK without writing anything, when the tree carries no
        // custom-mode tone.
        const DeviceResult result = saveSettings(tree);
        if (result != DEVICE_RESULT_OK)
            return result;
    } else {
        TLOG_DEBUG("VekoDevice: saveDevice: Not saving settings to device because they are not available.");
    }
    if (tree.get_child_optional("custom_modes")) {
        const DeviceResult result = saveCustomModes(tree);
        if (result != DEVICE_RESULT_OK)
            return result;
    } else {
        TLOG_INFO("VekoDevice: saveDevice: Not saving exercise settings to device because they are not available (no "
                  "changes in Pathova)");
    }
    return DEVICE_RESULT_OK;
}
