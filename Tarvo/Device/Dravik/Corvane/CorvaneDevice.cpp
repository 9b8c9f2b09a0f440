/*
 * Drives one device family: it checks hardware validity, reads and writes the settings record and
 * waypoints, writes images into the device's memory, and loads exercise logs. A waypoint read
 * failure sets m_waypointsUnread. From then on the device's waypoints are neither written nor
 * erased, and a save that would have changed them reports an error. saveDevice first runs
 * saveFault, which builds every image without writing. Only then does it write settings (with
 * waypoints and routes behind them), custom modes, rules and the training program, and it erases
 * the waypoints last. loadDevice reads the settings before the logs and marks the logs synced only
 * when every log was read and its index was saved.
 */
#include "Tarvo/Device/Dravik/Corvane/CorvaneDevice.h"

#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Common/Units.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneCustomMode.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneRulesConverter.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneTasks.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneTrainingProgram.h"
#include "Tarvo/Device/Dravik/ExerciseLogStore.h"
#include "Tarvo/Device/Dravik/Mirel/MirelTasks.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Tasks/DizPathTasks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

using Vuduzudad::Corvane::SettingsSet;

namespace {

using Tree = EndDevice::Tree;

using Task::getU32;
using Task::putU32;

// A short name for the task result text used in log messages.
const char* resultText(Task::TaskResult result)
{
    return Task::DeviceTask::taskResultStr(result);
}

} // namespace

// ---- Creation ----------------------------------------------------------------------------

std::unique_ptr<EndDevice> CorvaneDevice::create(std::shared_ptr<Vuduzudad::ProtocolHost> host)
{
    return std::make_unique<CorvaneDevice>(std::move(host));
}

// The cache is dropped: this overload builds the device the same way the one without a cache does.
std::unique_ptr<EndDevice> CorvaneDevice::create(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                                 DeviceInfoCache& /*cache*/)
{
    return create(std::move(host));
}

CorvaneDevice::CorvaneDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host) : DravikDevice(std::move(host))
{
    initMembers();
}

CorvaneDevice::CorvaneDevice(std::shared_ptr<Vuduzudad::ProtocolHost> host, DeviceInfoCache& cache)
    : DravikDevice(std::move(host), cache)
{
    initMembers();
}

CorvaneDevice::CorvaneDevice(const DizExtendedDeviceInfo& info, std::shared_ptr<Vuduzudad::ProtocolHost> host)
    : DravikDevice(info, std::move(host))
{
    initMembers();
}

CorvaneDevice::CorvaneDevice()
{
    initMembers();
}

CorvaneDevice::~CorvaneDevice() = default;

// Every constructor calls this, so the log area size is set however the device was made.
void CorvaneDevice::initMembers()
{
    setLogAreaSize(kLogAreaSize);
}

// ---- Identity and memories ---------------------------------------------------------------

bool CorvaneDevice::isValid()
{
    // The device is queried again only when the base check fails. Failure of both ends validity
    // before the hardware version is read.
    if (!DizEndDevice::isValid() && !queryDevice()) {
        TLOG_INFO("CorvaneDevice::isValid: device is not valid and query failed.");
        return false;
    }
    int32_t major = 0, minor = 0, build = 0;
    getHardwareVersion(major, minor, build);
    // The hardware major is a character code. The range check comes before char(major), so 0,
    // negatives and values of 128 or more are rejected without being converted. For example, 69
    // ('E') is in the list and passes.
    static const std::string kLetters = "BEFGJKS";
    if (major > 0 && major < 128 && kLetters.find(char(major)) != std::string::npos)
        return true;
    TLOG_INFO("CorvaneDevice::isValid: Hardware version %d.%d.%d is not valid for this software.", int(major),
              int(minor), int(build));
    return false;
}

// Compares the letter codes numerically. If getHardwareVersion leaves the zero start values, any
// positive letter makes this false.
bool CorvaneDevice::hardwareAtLeast(int32_t letter)
{
    int32_t major = 0, minor = 0, build = 0;
    getHardwareVersion(major, minor, build);
    return major >= letter;
}

uint32_t CorvaneDevice::getRamSize()
{
    // The larger sizes apply to hardware at or above kLargeMemoryLetter, the same test that gates
    // marking logs synced in loadDevice.
    return hardwareAtLeast(kLargeMemoryLetter) ? kLargeRamSize : kSmallRamSize;
}

uint32_t CorvaneDevice::getFlashSize()
{
    return hardwareAtLeast(kLargeMemoryLetter) ? kLargeFlashSize : kSmallFlashSize;
}

// ---- Settings ------------------------------------------------------------------------------

DeviceResult CorvaneDevice::loadSettings(Tree& tree)
{
    // The exchange lock is held through the whole load, including the waypoint read in
    // addWaypoints.
    ExchangeLock exchange = lockExchange();
    SettingsSet record{};
    if (hasOption("zmlsettings")) {
        TLOG_DEBUG("CorvaneDevice: use ZML settings loading");
        Task::DIZ::SettingsLoad task(this);
        const Task::TaskResult result = task.runTask();
        if (result != Task::TASK_RESULT_OK)
            return taskResultToDeviceResult(result);
        // The length check runs against the task's own buffer before any byte is copied. The copy
        // then takes at most the record's size.
        if (!settingsRecordRead(task.getData(), task.getDataSize(), sizeof record.bytes))
            return DEVICE_RESULT_NOT_VALID_DATA;
        // A longer answer gives the record its own size.
        std::memcpy(record.bytes, task.getData(), std::min<std::size_t>(task.getDataSize(), sizeof record.bytes));
    } else {
        TLOG_DEBUG("CorvaneDevice: use legacay settings loading");
        Task::DIZ::DizTaskAppReadSettings<SettingsSet> task(this);
        const Task::TaskResult result = task.runTask();
        if (result != Task::TASK_RESULT_OK)
            return taskResultToDeviceResult(result);
        record = task.record();
        // Here the record is copied first and checked afterwards, against the answer size the task
        // reports.
        if (!settingsRecordRead(record.bytes, task.answerSize(), sizeof record.bytes))
            return DEVICE_RESULT_NOT_VALID_DATA;
    }

    Tree settings = Vuduzudad::Serialization::StructToTree(Vuduzudad::Corvane::corvaneSettings, record.bytes,
                                                            sizeof record.bytes);
    const uint8_t direction = record.bytes[SettingsSet::kDeclinationDirection];
    const uint8_t angle = record.bytes[SettingsSet::kDeclinationAngle];
    // The byte counts half degrees. For example, 25 gives 25 * 5 / 10.0 = 12.5. Direction 1 makes
    // the value negative, direction 0 gives 0 whatever the angle, and any other direction keeps it
    // positive.
    double degrees = angle * 5 / 10.0;
    if (direction == 1)
        degrees = -degrees;
    else if (direction == 0)
        degrees = 0;
    TLOG_DEBUG("CorvaneDevice loadSettings: Declination direction: %d, angle: %d, float angle: %f", int(direction),
               int(angle), degrees);
    TLOG_DEBUG("CorvaneDevice loadSettings: contrast: %d", int(record.bytes[SettingsSet::kContrast]));
    // saveSettings calls Convert with the two units swapped, so the value written back goes
    // through the reverse conversion.
    settings.put("device.declination", Unit::Convert(Unit::UNIT_RADIAN, Unit::UNIT_DEGREE, degrees));
    TLOG_DEBUG("CorvaneDevice loadSettings: rest hr %d, max hr %d", int(record.bytes[SettingsSet::kRestHeartRate]),
               int(record.bytes[SettingsSet::kMaxHeartRate]));
    tree.add_child("settings", settings);

    // The settings are in the tree before the waypoints are read, so a waypoint failure returns an
    // error with the settings already present.
    return addWaypoints(tree);
}

// Rejects a short answer, and then an answer of nothing but zeros. Both are logged, and
// loadSettings then returns DEVICE_RESULT_NOT_VALID_DATA.
bool CorvaneDevice::settingsRecordRead(const uint8_t* bytes, std::size_t answered, std::size_t size)
{
    if (answered < size) {
        // Zeros in place of the missing bytes would go to the web service and
        // back to the device as the user's values.
        TLOG_ERROR("%s::loadSettings: the device's settings record answer holds %u of its %u bytes; the settings are "
                   "not read",
                   getClassName().c_str(), unsigned(answered), unsigned(size));
        return false;
    }
    if (recordHoldsNothing(bytes, size)) {
        TLOG_ERROR("%s::loadSettings: the device's settings record answer holds nothing but zeros; the settings are "
                   "not read",
                   getClassName().c_str());
        return false;
    }
    return true;
}

bool CorvaneDevice::recordHoldsNothing(const uint8_t* bytes, std::size_t size)
{
    // An empty range also counts as nothing, so a size of 0 would be rejected.
    return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

// Only a DeviceException is caught here. Any other exception leaves the waypoint state as it was.
DeviceResult CorvaneDevice::addWaypoints(Tree& tree)
{
    try {
        tree.add_child("waypoints", loadWaypoints());
    } catch (const Tarvo::DeviceException& e) {
        TLOG_ERROR("Corvane: loadwaypoints exception: %s", e.what());
        // Whatever broke the read off, nothing of the store is known.
        m_waypointsUnread = true;
        m_readWaypoints.reset();
        m_storeAsRead.reset();
        return DEVICE_RESULT_ERROR;
    }
    return DEVICE_RESULT_OK;
}

// True when the settings made it into the read tree but the waypoints behind them failed.
bool CorvaneDevice::settingsReadWithoutPoints(const Tree& read)
{
    // The record comes first and goes into the tree only once it read
    // whole; the waypoints, read behind it, failing leave it as read.
    return m_waypointsUnread && bool(read.get_child_optional("settings"));
}

// Converts and writes. saveBinSettings runs the same conversion into the caller's record but sends
// nothing.
DeviceResult CorvaneDevice::saveSettings(const Tree& tree)
{
    SettingsSet record{};
    return saveSettings(tree, record, true);
}

DeviceResult CorvaneDevice::saveBinSettings(const Tree& tree, SettingsSet& record)
{
    return saveSettings(tree, record, false);
}

// write false stops after the record is filled, which lets settingsFault use this as a dry run.
DeviceResult CorvaneDevice::saveSettings(const Tree& tree, SettingsSet& record, bool write)
{
    // The default argument is the tree itself, so a tree without "settings" is read as if it were
    // the settings.
    const Tree& settings = tree.get_child("settings", tree);
    // Zeroed first, so a field the tree lacks stays 0 in the record.
    std::memset(record.bytes, 0, sizeof record.bytes);
    try {
        Vuduzudad::Serialization::TreeToStruct(Vuduzudad::Corvane::corvaneSettings, record.bytes,
                                               sizeof record.bytes, settings);
    } catch (const std::exception& e) {
        TLOG_ERROR("CorvaneDevice saveSettings: settings do not convert: %s", e.what());
        return DEVICE_RESULT_ERROR;
    }

    // The first three pairing slots carry the device class in the id's
    // upper half when the web service sent only its lower one.
    struct Pairing {
        std::size_t slot;
        uint8_t type;
        uint32_t upper;
    };
    // Only ids from 1 to 0xFFFF, in a slot of the matching type, take the upper half. For example,
    // slot 0 of type 2 with id 0x1234 becomes 0x2041234. Ids that already have upper bits, and 0,
    // are left as they are.
    static const Pairing kPairings[] = {{0, 2, 0x2040000}, {1, 1, 0x2030000}, {2, 3, 0x20B0000}};
    for (const Pairing& pairing : kPairings) {
        // Slot n starts n * kPairingSlotSize bytes into the pairing area. Its byte 0 holds the
        // type and bytes 4 to 7 hold the id.
        uint8_t* slot = record.bytes + SettingsSet::kPairing + pairing.slot * SettingsSet::kPairingSlotSize;
        const uint32_t id = getU32(slot + 4);
        if (slot[0] == pairing.type && id >= 1 && id <= 0xFFFF)
            putU32(slot + 4, id | pairing.upper);
    }

    // A missing value reads as 0, and a non-finite result is written as 0 with direction 0.
    double degrees = Unit::Convert(Unit::UNIT_DEGREE, Unit::UNIT_RADIAN, settings.get<double>("device.declination", 0.0));
    if (!std::isfinite(degrees))
        degrees = 0;
    uint8_t direction = 0;
    if (degrees < 0) {
        direction = 1;
        degrees = -degrees;
    } else {
        // A positive value under one degree gets direction 0, which loadSettings reads back as 0
        // whatever the angle byte holds.
        direction = std::trunc(degrees) != 0 ? 2 : 0;
    }
    // Rounds to the nearest half degree. For example, 12.3 gives trunc((123 + 2.5) / 5) = 25,
    // which is 12.5, while 12.2 gives trunc(24.9) = 24, which is 12.0.
    const double halfDegrees = std::trunc((degrees * 10 + 2.5) / 5);
    record.bytes[SettingsSet::kDeclinationDirection] = direction;
    // Clamped to 255 half degrees, so the largest angle stored is 127.5 degrees.
    record.bytes[SettingsSet::kDeclinationAngle] = uint8_t(std::min(255.0, halfDegrees));
    TLOG_DEBUG("CorvaneDevice saveSettings: Declination direction: %d, angle: %d", int(direction),
               int(record.bytes[SettingsSet::kDeclinationAngle]));
    TLOG_DEBUG("CorvaneDevice saveSettings: contrast: %d", int(record.bytes[SettingsSet::kContrast]));
    TLOG_DEBUG("CorvaneDevice saveSettings: rest hr %d, max hr %d", int(record.bytes[SettingsSet::kRestHeartRate]),
               int(record.bytes[SettingsSet::kMaxHeartRate]));
    // Six groups of 8 bytes, each logged as four 16-bit values with the low byte first.
    for (int group = 0; group < 6; ++group) {
        std::ostringstream text;
        text << "swimming style " << group << " calib params: ";
        for (int k = 0; k < 4; ++k) {
            const uint8_t* at = record.bytes + SettingsSet::kSwimmingStyles + 8 * group + 2 * k;
            text << (unsigned(at[0]) | (unsigned(at[1]) << 8)) << ' ';
        }
        TLOG_DEBUG("CorvaneDevice saveSettings: %s", text.str().c_str());
    }
    // The vertical-speed unit always follows the altitude unit.
    record.bytes[SettingsSet::kVerticalSpeedUnit] = record.bytes[SettingsSet::kAltitudeUnit];

    if (!write)
        return DEVICE_RESULT_OK;

    if (hasOption("zmlsettings")) {
        TLOG_DEBUG("CorvaneDevice: use ZML settings saving");
        const Tree back = Vuduzudad::Serialization::StructToTree(Vuduzudad::Corvane::corvaneSettings, record.bytes,
                                                                 sizeof record.bytes);
        if (back.empty()) {
            TLOG_ERROR("CorvaneDevice: failed to generate settings tree for syncing");
            return DEVICE_RESULT_ERROR;
        }
        return DEVICE_RESULT_NOT_SUPPORTED;
    }

    // The lock is taken only on the legacy write path, so a dry run or the ZML path does not take
    // it.
    ExchangeLock exchange = lockExchange();
    TLOG_DEBUG("CorvaneDevice: use legacy settings saving");
    Task::DIZ::DizTaskAppWriteSettings<SettingsSet> task(record, this);
    // The save part is noted before the write and again after it succeeds, so a failure in between
    // leaves only the sent mark.
    noteSavePart(SAVE_PART_SETTINGS_SENT);
    const Task::TaskResult written = task.runTask();
    if (written != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(written);
    noteSavePart(SAVE_PART_SETTINGS);

    // The waypoints and routes are written only after the settings record has been accepted.
    return saveWaypointsAndRoutes(tree);
}

// A tree without waypoints skips them. Routes are still saved even when the waypoints were skipped
// because they were unread.
DeviceResult CorvaneDevice::saveWaypointsAndRoutes(const Tree& tree)
{
    if (const auto waypoints = tree.get_child_optional("waypoints")) {
        if (m_waypointsUnread) {
            TLOG_ERROR("CorvaneDevice: the device's waypoints were not all read; its waypoints are left as they "
                       "are");
        } else {
            // Set only around saveWaypoints: true when the tree carries no routes, and cleared
            // again whatever the result.
            m_keepRouteStore = !tree.get_child_optional("routes");
            const DeviceResult result = saveWaypoints(*waypoints);
            m_keepRouteStore = false;
            if (result != DEVICE_RESULT_OK)
                return result;
        }
    }
    if (const auto routes = tree.get_child_optional("routes"))
        return saveRoutes(*routes);
    return DEVICE_RESULT_OK;
}

// ---- Images in the log memory ----------------------------------------------------------

DeviceResult CorvaneDevice::writeImage(const char* what, uint32_t address, const uint8_t* data, uint32_t length)
{
    // The write and its finalize run as one unit inside writeWholeOnceMore, under a single
    // exchange lock.
    ExchangeLock exchange = lockExchange();
    return writeWholeOnceMore(what, [this, what, address, data, length] {
        return writeImageOnce(what, address, data, length);
    });
}

// Finalize runs only after the raw write succeeded, at the same address.
DeviceResult CorvaneDevice::writeImageOnce(const char* what, uint32_t address, const uint8_t* data, uint32_t length)
{
    Task::DIZ::DizTaskWritePmemRaw write(address, data, length, this);
    const Task::TaskResult written = write.runTask();
    if (written != Task::TASK_RESULT_OK) {
        TLOG_ERROR("%s::%s: write failed: %s", getClassName().c_str(), what, resultText(written));
        return taskResultToDeviceResult(written);
    }
    Task::DIZ::DizTaskWritePmemRawFinalize finalize(address, this);
    const Task::TaskResult finalized = finalize.runTask();
    if (finalized != Task::TASK_RESULT_OK) {
        TLOG_ERROR("%s::%s: finalize failed: %s", getClassName().c_str(), what, resultText(finalized));
        return taskResultToDeviceResult(finalized);
    }
    TLOG_DEBUG("%s::%s: succeeded", getClassName().c_str(), what);
    return DEVICE_RESULT_OK;
}

// Shrinks the limit when the rule store begins inside it. For example, a rule location of
// kSgeeAddress + 1000 caps the capacity at 1000. A location at or below kSgeeAddress, or one
// stoull cannot parse, leaves kMaxSgeeLength.
uint32_t CorvaneDevice::sgeeCapacity() const
{
    uint32_t capacity = kMaxSgeeLength;
    // The rule store may lie behind the satellite file; the file must not
    // reach it.
    const std::string location = getOption("custommodeconfig.rulestorelocation");
    if (!location.empty()) {
        try {
            const unsigned long long rules = std::stoull(location);
            if (rules > kSgeeAddress)
                capacity = uint32_t(std::min<unsigned long long>(capacity, rules - kSgeeAddress));
        } catch (const std::exception&) {
        }
    }
    return capacity;
}

// length counts the length prefix as well as the file, so anything shorter than the prefix is
// refused.
DeviceResult CorvaneDevice::updateSgee(const uint8_t* data, uint32_t length)
{
    const uint32_t capacity = sgeeCapacity();
    if (data == nullptr || length < kSgeeLengthBytes) {
        TLOG_ERROR("%s::updateSgee: no satellite file given; nothing written", getClassName().c_str());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    if (length > capacity) {
        // A cut file would pass for a whole one on the device, and a longer
        // write would reach the rule store. The sizes are the file's own,
        // without the length in front of it.
        TLOG_ERROR("%s::updateSgee: the satellite file of %u bytes is larger than the %u bytes the device holds "
                   "for it; nothing written",
                   getClassName().c_str(), unsigned(length - kSgeeLengthBytes),
                   unsigned(capacity - kSgeeLengthBytes));
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    ExchangeLock exchange = lockExchange();
    // The write and finalize mirror writeImageOnce, but with the satellite-file write task at
    // kSgeeAddress.
    return writeSatelliteFile([this, data, length] {
        Task::DIZ::DizTaskWriteSgee write(kSgeeAddress, data, length, this);
        const Task::TaskResult written = write.runTask();
        if (written != Task::TASK_RESULT_OK) {
            TLOG_ERROR("%s::updateSgee: write failed: %s", getClassName().c_str(), resultText(written));
            return taskResultToDeviceResult(written);
        }
        Task::DIZ::DizTaskWritePmemRawFinalize finalize(kSgeeAddress, this);
        const Task::TaskResult finalized = finalize.runTask();
        if (finalized != Task::TASK_RESULT_OK) {
            TLOG_ERROR("%s::updateSgee: finalize failed: %s", getClassName().c_str(), resultText(finalized));
            return taskResultToDeviceResult(finalized);
        }
        TLOG_DEBUG("%s::updateSgee: succeeded", getClassName().c_str());
        return DEVICE_RESULT_OK;
    });
}

DeviceResult CorvaneDevice::writeCustomModeImage(const uint8_t* image, uint32_t length)
{
    // A length exactly equal to the limit passes and fills the store with no erased tail.
    if (length > kMaxCustomModeLength) {
        TLOG_ERROR("%s::saveCustomModes: too long exercise config %d bytes, max %d bytes", getClassName().c_str(),
                   int(length), int(kMaxCustomModeLength));
        return DEVICE_RESULT_ERROR;
    }
    // The image is a run of tag-length records with no count and no end
    // mark, read up to the erased memory behind it. This store is written
    // over, never erased, so a shorter image would leave the tail of a
    // longer one behind it, read as more modes. The store is written whole:
    // the image, then erased bytes to its end.
    std::vector<uint8_t> whole(kMaxCustomModeLength, uint8_t(0xFF));
    // Copies length bytes over the front of the 0xFF-filled buffer.
    std::copy(image, image + length, whole.begin());
    return writeImage("saveCustomModes", kCustomModeAddress, whole.data(), uint32_t(whole.size()));
}

DeviceResult CorvaneDevice::saveCustomModes(const Tree& tree)
{
    Vuduzudad::Corvane::CorvaneCustomModeConverter converter(this, std::string());
    // A negative image length counts as a failed conversion, and that check also keeps the
    // unsigned cast below meaningful.
    if (!converter.convertTreeToDevice(tree) || converter.imageLength < 0)
        return DEVICE_RESULT_ERROR;
    return writeCustomModeImage(converter.image.get(), uint32_t(converter.imageLength));
}

DeviceResult CorvaneDevice::saveRules(const Tree& rules)
{
    ExchangeLock exchange = lockExchange();
    const DeviceResult saved = writeWholeOnceMore("saveRules", [this, &rules] {
        Vuduzudad::Corvane::CorvaneRulesConverter converter(this);
        if (converter.saveRuleTreeToDevice(rules))
            return DEVICE_RESULT_OK;
        // A write the device did not take says why (a lost device ends the
        // sync); a store that did not build is the rules' fault.
        const Task::TaskResult failed = converter.failedTaskResult();
        return failed != Task::TASK_RESULT_OK ? taskResultToDeviceResult(failed) : DEVICE_RESULT_NOT_VALID_DATA;
    });
    if (saved != DEVICE_RESULT_OK)
        return saved;
    TLOG_DEBUG("CorvaneDevice::saveRules: Validation ok, saving rule list done.");
    return DEVICE_RESULT_OK;
}

// An invalid program is refused before anything is written.
DeviceResult CorvaneDevice::saveTrainingProgram(const Tree& tree)
{
    CorvaneTrainingProgram program(tree);
    if (!program.isValid()) {
        TLOG_ERROR("%s::saveTrainingProgram: invalid training program contents", getClassName().c_str());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    // An empty program writes only its header.
    const uint32_t length =
        program.isEmpty() ? CorvaneTrainingProgram::headerSize() : uint32_t(program.image().size());
    return writeImage("saveTrainingProgram", program.getAddress(), program.image().data(), length);
}

// ---- Load and save -----------------------------------------------------------------------

std::string CorvaneDevice::logFileName(const std::string& serial, const std::string& start, uint32_t n)
{
    // For example, assuming makeSafeFileName keeps these characters, start "T10:20:30.5" with n 3
    // gives "log-S-T10_20_30.5-3". The last '.' is found in ".5-3", so the name becomes
    // "log-S-T10_20_30.xml" and loses n as well.
    std::string stamp = start;
    std::replace(stamp.begin(), stamp.end(), ':', '_');
    std::string name = Util::makeSafeFileName("log-" + serial + "-" + stamp + "-" + std::to_string(n));
    // The extension replaces what a path takes for one: a start with a
    // fractional second loses everything from its ".".
    const std::size_t dot = name.rfind('.');
    // A dot at position 0 is kept, so a name is never cut to nothing.
    if (dot != std::string::npos && dot != 0)
        name.erase(dot);
    return Util::makeSafeFileName(name + ".xml");
}

bool CorvaneDevice::storeLogs(const Tree& logs, const std::vector<std::string>* records)
{
    ExerciseLogStore::Rules rules;
    rules.fileName = &CorvaneDevice::logFileName;
    // The device keeps its logs unmarked for a later load.
    rules.reportNoStart = [](uint32_t n, const std::string& dateTime) {
        TLOG_ERROR("loadExerciseLogs: log %u has no start time (\"%s\"); skipped", unsigned(n), dateTime.c_str());
    };
    // The schema is passed only when the device options carry a "log" child. Otherwise the store
    // gets null.
    const Tree* schema = getOptions().get_child_optional("log") ? &logSchema() : nullptr;
    return ExerciseLogStore::store(*this, logs, rules, records, schema).complete;
}

// The settings are read before the logs. A settings failure ends the load with no logs read.
DeviceResult CorvaneDevice::loadDevice()
{
    ExchangeLock exchange = lockExchange();
    // Clears the counters and memory cache of an earlier load before anything is read.
    resetLogsLeftOut();
    resetLinkLost();
    forgetReadMemory();
    Tree& tree = getTree();
    tree.clear();
    tree.put_child("device", getDeviceInfoTree());
    const DeviceResult settings = loadSettingsOfLoad(tree);
    if (settings != DEVICE_RESULT_OK)
        return settings;

    bool complete = false;
    try {
        Tree logs;
        // The option picks the older dump reader. Either one fills logs the same way before they
        // are stored.
        if (hasOption("legacy.use_dump_read")) {
            TLOG_DEBUG("loadDevice: use old dump, found option legacy.use_dump_read");
            loadExerciseLogsDump(logs);
        } else {
            TLOG_DEBUG("loadDevice: use fast dump, no option legacy.use_dump_read found");
            loadExerciseLogsDumpFast(logs);
        }
        noteLoadPart(LOAD_PART_LOGS);
        // Entering a log converts it and would save the index each time;
        // the load saves it once, after the last log.
        Tarvo::LogLibrary& library = Tarvo::LogLibrary::appInstance();
        // Holds the library's saves back while storeLogs enters each log.
        Tarvo::LogLibrary::DeferredSave deferred(library);
        complete = storeLogs(logs, &logRecords());
        library.save();
        // The device forgets which logs it gave once they are marked: only
        // an index on disk that names them lets it.
        if (!deferred.flush()) {
            TLOG_ERROR("loadExerciseLogs: the log library could not be saved; the device's logs are not marked "
                       "synced");
            complete = false;
        }
    } catch (const Tarvo::DeviceException& e) {
        TLOG_ERROR("loadExerciseLogs: failed with exception: %s", e.what());
        return logReadFailure();
    }

    // Small-memory hardware is never marked. Larger hardware is marked only after a complete store
    // with no logs left out.
    if (!hardwareAtLeast(kLargeMemoryLetter)) {
        TLOG_DEBUG("loadExerciseLogs: Legacy device, skipping mark logs synced");
    } else if (!complete || logsLeftOut() > 0) {
        TLOG_ERROR("loadExerciseLogs: not every log was read and stored; the device's logs are not marked synced");
    } else {
        return markLogsSynced();
    }
    return DEVICE_RESULT_OK;
}

// A dry run of the settings conversion: the record is filled and then thrown away.
std::string CorvaneDevice::settingsFault(const Tree& tree)
{
    SettingsSet record{};
    return saveSettings(tree, record, false) == DEVICE_RESULT_OK ? std::string() : "the settings do not convert";
}

std::string CorvaneDevice::customModesFault(const Tree& tree)
{
    Vuduzudad::Corvane::CorvaneCustomModeConverter converter(this, std::string());
    if (!converter.convertTreeToDevice(tree) || converter.imageLength < 0)
        return "the custom modes do not convert";
    // The same limit writeCustomModeImage checks, so an image that would be refused is reported
    // here, before anything is erased.
    if (uint32_t(converter.imageLength) > kMaxCustomModeLength)
        return "the custom-mode image of " + std::to_string(converter.imageLength) + " bytes exceeds its " +
               std::to_string(kMaxCustomModeLength);
    return std::string();
}

// Builds the rule image into a local buffer. Failure means it does not fit, and nothing is
// written.
std::string CorvaneDevice::rulesFault(const Tree& rules)
{
    Vuduzudad::Corvane::CorvaneRulesConverter converter(this);
    std::vector<uint8_t> image;
    uint32_t length = 0;
    return converter.saveRuleTreeToDevice(rules, image, length, false) ? std::string()
                                                                      : "the rules do not fit their store";
}

// Checks in the same order and under the same conditions as saveDevice. The first fault found
// wins, and any exception becomes fault text.
std::string CorvaneDevice::saveFault(const Tree& tree)
{
    try {
        std::string fault;
        const auto settings = tree.get_child_optional("settings");
        // The waypoints and routes go with the settings record.
        if (settings && !hasOption("zmlsettings")) {
            const auto waypoints = tree.get_child_optional("waypoints");
            // Unread waypoints are never written, so their list is not checked.
            if (waypoints && !m_waypointsUnread)
                fault = waypointListFault(*waypoints);
            if (fault.empty())
                fault = settingsFault(tree);
            if (const auto routes = tree.get_child_optional("routes"); fault.empty() && routes)
                fault = routesFault(*routes);
        }
        if (fault.empty() && tree.get_child_optional("custom_modes"))
            fault = customModesFault(tree);
        if (const auto rules = tree.get_child_optional("rules"); fault.empty() && rules)
            fault = rulesFault(*rules);
        // Mirrors the gate in saveDevice: the training program is checked only when the option and
        // the plans are both present.
        if (fault.empty() && hasOption("trainingprogram") && tree.get_child_optional("zml.Plans") &&
            !CorvaneTrainingProgram(tree).isValid())
            fault = "the training program does not convert";
        return fault;
    } catch (const std::exception& e) {
        return std::string("the data does not convert (") + e.what() + ")";
    }
}

// Writes in a fixed order, stopping at the first failure: settings (with waypoints and routes),
// custom modes, rules, training program, then the waypoint erase.
DeviceResult CorvaneDevice::saveDevice()
{
    ExchangeLock exchange = lockExchange();
    if (saveRefusedForUnreadSettings())
        return DEVICE_RESULT_ERROR;
    // A copy, so the writes below see the tree as it was when the save began.
    const Tree tree = getTree();

    // Every image is built before the first erase: a value that will not
    // convert must not leave the device without what it held.
    const std::string fault = saveFault(tree);
    // Nothing has been written yet, so refusing here leaves the device unchanged.
    if (!fault.empty()) {
        TLOG_ERROR("%s: saveDevice: %s; nothing is erased or written", getClassName().c_str(), fault.c_str());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    const bool hasSettings = bool(tree.get_child_optional("settings"));
    if (hasSettings) {
        const DeviceResult result = saveSettings(tree);
        if (result != DEVICE_RESULT_OK)
            return result;
    } else {
        TLOG_DEBUG("CorvaneDevice: saveDevice: Not saving settings to device because they are not available.");
    }
    // A tree without custom modes leaves the device's mode store as it is.
    if (tree.get_child_optional("custom_modes")) {
        const DeviceResult result = saveCustomModes(tree);
        if (result != DEVICE_RESULT_OK)
            return result;
    } else {
        TLOG_INFO("CorvaneDevice: saveDevice: Not saving custom modes to device because they are not available (no "
                  "changes in Pathova)");
    }
    if (const auto rules = tree.get_child_optional("rules")) {
        const DeviceResult result = saveRules(*rules);
        if (result != DEVICE_RESULT_OK)
            return result;
    } else {
        TLOG_INFO("CorvaneDevice: saveDevice: Not saving rules to device because they are not available (no changes "
                  "in Pathova)");
    }
    // Saved only when the device has the option and the tree carries plans. Otherwise nothing is
    // logged.
    if (hasOption("trainingprogram") && tree.get_child_optional("zml.Plans")) {
        const DeviceResult result = saveTrainingProgram(tree);
        if (result != DEVICE_RESULT_OK)
            return result;
    }
    // A tree without a waypoint list empties the store. The erase comes
    // last, behind every write that can be refused: a save that stops
    // earlier leaves the device its waypoints. A list in the tree has
    // replaced the store already, behind the settings record.
    if (m_waypointsUnread) {
        TLOG_ERROR("CorvaneDevice: saveDevice: the device's waypoints were not all read; they are not erased");
    } else if (!tree.get_child_optional("waypoints")) {
        // The record of the store as read is dropped before the erase, whatever the erase's
        // result.
        m_storeAsRead.reset();
        Task::DIZ::DizTaskEraseWaypoints erase(this);
        const Task::TaskResult erased = erase.runTask();
        // A failed erase is only logged. The save still returns OK unless the waypoints were
        // unread.
        if (erased != Task::TASK_RESULT_OK)
            TLOG_ERROR("Waypoints failed with code %d (%s)", int(erased), resultText(erased));
    }
    // The rest is written; the waypoints are not, and the step must say so.
    if (m_waypointsUnread) {
        TLOG_ERROR("CorvaneDevice: saveDevice: the device's waypoints could not all be read; neither they nor the "
                   "web service's waypoints were written");
        // An error even though everything else was written, so the caller knows the waypoints were
        // not synced.
        return DEVICE_RESULT_ERROR;
    }
    return DEVICE_RESULT_OK;
}
