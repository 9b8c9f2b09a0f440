/*
 * Adapts the current Corvane device class to four older firmware ranges through a chain of
 * subclasses: 1.0 derives from 1.5, 1.5 from 1.8, and 1.8 from 2.0. Each class overrides isValid
 * and whatever its firmware handles differently. Settings for 2.0, 1.8 and 1.5 go through one pair
 * of templates that translate a fixed-size byte record to and from the settings tree. The
 * templates use the layout and field map chosen by LegacyVersion, then fix declination, contrast,
 * pairing ids and the vertical-speed unit by hand. Device exchanges run while an ExchangeLock from
 * lockExchange is held.
 */
#include "Tarvo/Device/Dravik/Corvane/CorvaneLegacyDevice.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/Units.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneCustomMode.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneTasks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using Vuduzudad::Corvane::LegacyRecordLayout;
using Vuduzudad::Corvane::LegacyVersion;

namespace {

using Tree = EndDevice::Tree;

// A contrast byte outside 30..110 is treated as invalid. Loading drops the contrast key, and
// saving writes kDefaultContrast in its place.
constexpr uint8_t kMinContrast = 30;
constexpr uint8_t kMaxContrast = 110;
constexpr uint8_t kDefaultContrast = 73;

using Task::getU32;
using Task::putU32;

const char* resultText(Task::TaskResult result)
{
    return Task::DeviceTask::taskResultStr(result);
}

// Each constructor calls this. Because the constructors chain, building a 1.5 object logs the 2.0,
// 1.8 and 1.5 sizes in that order.
void logSize(const char* className, std::size_t size)
{
    TLOG_DEBUG("%s: settings struct size %d (newest one %d)", className, int(size),
               int(Vuduzudad::Corvane::SettingsSet::kSize));
}

} // namespace

// ---- Creation ----------------------------------------------------------------------------

std::unique_ptr<EndDevice> CorvaneDevice_Legacy_2_0::create(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                                            DeviceInfoCache& cache)
{
    // The host pointer is moved through each base constructor down to CorvaneDevice.
    return std::make_unique<CorvaneDevice_Legacy_2_0>(std::move(host), cache);
}

CorvaneDevice_Legacy_2_0::CorvaneDevice_Legacy_2_0(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                                   DeviceInfoCache& cache)
    : CorvaneDevice(std::move(host), cache)
{
    logSize("CorvaneDevice_Legacy_2_0", Vuduzudad::Corvane::Legacy_2_0_SettingsSet::kSize);
}

std::unique_ptr<EndDevice> CorvaneDevice_Legacy_1_8::create(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                                            DeviceInfoCache& cache)
{
    return std::make_unique<CorvaneDevice_Legacy_1_8>(std::move(host), cache);
}

CorvaneDevice_Legacy_1_8::CorvaneDevice_Legacy_1_8(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                                   DeviceInfoCache& cache)
    : CorvaneDevice_Legacy_2_0(std::move(host), cache)
{
    logSize("CorvaneDevice_Legacy_1_8", Vuduzudad::Corvane::Legacy_1_8_SettingsSet::kSize);
}

std::unique_ptr<EndDevice> CorvaneDevice_Legacy_1_5::create(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                                            DeviceInfoCache& cache)
{
    return std::make_unique<CorvaneDevice_Legacy_1_5>(std::move(host), cache);
}

CorvaneDevice_Legacy_1_5::CorvaneDevice_Legacy_1_5(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                                   DeviceInfoCache& cache)
    : CorvaneDevice_Legacy_1_8(std::move(host), cache)
{
    logSize("CorvaneDevice_Legacy_1_5", Vuduzudad::Corvane::Legacy_1_5_SettingsSet::kSize);
}

std::unique_ptr<EndDevice> CorvaneDevice_Legacy_1_0::create(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                                            DeviceInfoCache& cache)
{
    return std::make_unique<CorvaneDevice_Legacy_1_0>(std::move(host), cache);
}

// The 1.0 constructor adds no size log because it reuses the 1.5 record.
CorvaneDevice_Legacy_1_0::CorvaneDevice_Legacy_1_0(std::shared_ptr<Vuduzudad::ProtocolHost> host,
                                                   DeviceInfoCache& cache)
    : CorvaneDevice_Legacy_1_5(std::move(host), cache)
{
}

// ---- Firmware ranges ---------------------------------------------------------------------

bool CorvaneDevice_Legacy_2_0::isValidVersion(int32_t wantMajor, int32_t minMinor, int32_t maxMinor)
{
    const std::string name = getClassName();
    // The device is queried only when the base DizEndDevice check does not already hold, and a
    // failed query rejects the class.
    if (!DizEndDevice::isValid() && !queryDevice()) {
        TLOG_INFO("%s::isValid: device query failed", name.c_str());
        return false;
    }
    int32_t major = 0, minor = 0, build = 0;
    // For example, firmware 1.7 gives major 1 and minor 7. That passes the 1.8 class (1, 6..8) and
    // fails the 2.0 and 1.5 ranges.
    getSoftwareVersion(major, minor, build);
    // A device in update mode answers with its boot loader's version; the
    // update restarts it into the firmware the entries match again.
    const bool updating = hasOption("firmware.upload");
    // Both ends of the minor range are inclusive, and build is never compared.
    if (updating || (major == wantMajor && minor >= minMinor && minor <= maxMinor)) {
        TLOG_TRACE("%s::isValid: valid legacy class for device", name.c_str());
        return true;
    }
    TLOG_INFO("%s::isValid: not correct legacy class for device", name.c_str());
    return false;
}

bool CorvaneDevice_Legacy_2_0::isValid()
{
    // Major 2 with minors 0..5.
    return isValidVersion(2, 0, 5);
}

bool CorvaneDevice_Legacy_1_8::isValid()
{
    return isValidVersion(1, 6, 8);
}

bool CorvaneDevice_Legacy_1_5::isValid()
{
    return isValidVersion(1, 1, 5);
}

bool CorvaneDevice_Legacy_1_0::isValid()
{
    // Only exactly 1.0 matches. It shares the 1.5 settings code but not the waypoint record.
    return isValidVersion(1, 0, 0);
}

// ---- Settings ----------------------------------------------------------------------------

template <typename Record>
DeviceResult CorvaneDevice_Legacy_2_0::loadLegacySettings(Tree& tree, LegacyVersion version)
{
    // The layout offsets and the field map are both picked by version, so Record must be the
    // settings set that matches that version.
    const LegacyRecordLayout& layout = Vuduzudad::Corvane::legacyLayout(version);
    // exchange stays in scope until return, so both the settings read and the later addWaypoints
    // run under the lock.
    ExchangeLock exchange = lockExchange();
    Task::DIZ::DizTaskAppReadSettings<Record> task(this);
    const Task::TaskResult result = task.runTask();
    if (result != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(result);
    const Record record = task.record();
    // When settingsRecordRead returns false for the answer size against sizeof(Record), nothing is
    // added to tree.
    if (!settingsRecordRead(record.bytes, task.answerSize(), sizeof(Record)))
        return DEVICE_RESULT_NOT_VALID_DATA;

    Tree settings = Vuduzudad::Serialization::StructToTree(Vuduzudad::Corvane::legacySettingsMap(version),
                                                            record.bytes, sizeof record.bytes);
    const uint8_t direction = record.bytes[layout.declinationDirection];
    const uint8_t angle = record.bytes[layout.declinationAngle];
    double degrees = 0;
    // Direction 0 means no declination whatever the angle; direction 1 makes it negative, and any
    // other value makes it positive. The angle counts half degrees: angle 25 with direction 2
    // gives 25*5/10.0 = 12.5, and with direction 1 gives -12.5.
    if (direction != 0)
        degrees = (direction == 1 ? -1 : 1) * (angle * 5 / 10.0);
    TLOG_DEBUG("CorvaneDevice loadSettings: Declination direction: %d, angle: %d, float angle: %f", int(direction),
               int(angle), degrees);
    const uint8_t contrast = record.bytes[layout.contrast];
    TLOG_DEBUG("CorvaneDevice loadSettings: contrast: %d", int(contrast));
    if (contrast < kMinContrast || contrast > kMaxContrast) {
        TLOG_ERROR("CorvaneDevice loadSetting: Got invalid contrast %d from device", int(contrast));
        // Only the contrast key under device.display is removed; every other loaded setting stays.
        settings.get_child("device.display").erase("contrast");
    }
    // The computed value passes through Unit::Convert before it is stored, and saving applies the
    // reversed unit pair.
    settings.put("device.declination", Unit::Convert(Unit::UNIT_RADIAN, Unit::UNIT_DEGREE, degrees));
    // The 1.5 record still has heart-rate bytes, which the map reads into the tree; only this log
    // line is skipped.
    if (version != LegacyVersion::V1_5)
        TLOG_DEBUG("CorvaneDevice loadSettings: rest hr %d, max hr %d", int(record.bytes[layout.restHeartRate]),
                   int(record.bytes[layout.maxHeartRate]));
    tree.add_child("settings", settings);

    // Whatever addWaypoints returns, the settings child is already in tree.
    return addWaypoints(tree);
}

template <typename Record>
DeviceResult CorvaneDevice_Legacy_2_0::saveLegacySettings(const Tree& tree, LegacyVersion version, bool write)
{
    const LegacyRecordLayout& layout = Vuduzudad::Corvane::legacyLayout(version);
    const Tree& settings = tree.get_child("settings");
    Record record;
    // Zeroing first means every byte the map does not name goes to the device as zero.
    std::memset(record.bytes, 0, sizeof record.bytes);
    // A tree value the map cannot convert ends the save before any device exchange, so
    // settingsFault reports the same failure.
    try {
        Vuduzudad::Serialization::TreeToStruct(Vuduzudad::Corvane::legacySettingsMap(version), record.bytes,
                                               sizeof record.bytes, settings);
    } catch (const std::exception& e) {
        TLOG_ERROR("CorvaneDevice saveSettings: settings do not convert: %s", e.what());
        return DEVICE_RESULT_ERROR;
    }

    if (version == LegacyVersion::V2_0) {
        // The first three pairing slots carry the device class in the id's
        // upper half when the web service sent only its lower one.
        struct Pairing {
            std::size_t slot;
            uint8_t type;
            uint32_t upper;
        };
        static const Pairing kPairings[] = {{0, 2, 0x2040000}, {1, 1, 0x2030000}, {2, 3, 0x20B0000}};
        for (const Pairing& pairing : kPairings) {
            // Each slot starts at layout.pairing + slot * pairingSlotSize. For 2.0 that puts the
            // three slots at 64, 72 and 80, with their ids four bytes further on.
            uint8_t* slot = record.bytes + layout.pairing + pairing.slot * layout.pairingSlotSize;
            const uint32_t id = getU32(slot + layout.pairingIdOffset);
            // Only a slot whose type byte matches and whose id is nonzero and fits in 16 bits gets
            // the upper half. For example, type 1 in slot 1 with id 0x1234 becomes 0x2031234. Ids
            // already above 0xFFFF are left alone, so applying this twice changes nothing.
            if (slot[0] == pairing.type && id >= 1 && id <= 0xFFFF)
                putU32(slot + layout.pairingIdOffset, id | pairing.upper);
        }
    }

    double degrees = Unit::Convert(Unit::UNIT_DEGREE, Unit::UNIT_RADIAN, settings.get<double>("device.declination"));
    // NaN or infinity becomes 0. That is written as direction 0 and angle trunc(2.5 / 5) = 0.
    if (!std::isfinite(degrees))
        degrees = 0;
    uint8_t direction = 0;
    // A negative value stores direction 1 and its magnitude.
    if (degrees < 0) {
        direction = 1;
        degrees = -degrees;
    } else {
        // A positive value of at least one whole degree stores direction 2; anything smaller
        // stores 0.
        direction = std::trunc(degrees) != 0 ? 2 : 0;
    }
    // Beyond one byte the angle stays at its largest value rather than wrap.
    const double halfDegrees = std::trunc((degrees * 10 + 2.5) / 5);
    record.bytes[layout.declinationDirection] = direction;
    record.bytes[layout.declinationAngle] = uint8_t(std::min(255.0, halfDegrees));
    TLOG_DEBUG("CorvaneDevice saveSettings: Declination direction: %d, angle: %d", int(direction),
               int(record.bytes[layout.declinationAngle]));

    // contrast is a reference into record, so the correction below is what gets sent.
    uint8_t& contrast = record.bytes[layout.contrast];
    TLOG_DEBUG("CorvaneDevice saveSettings: contrast: %d", int(contrast));
    if (contrast < kMinContrast || contrast > kMaxContrast) {
        contrast = kDefaultContrast;
        TLOG_ERROR("CorvaneDevice saveSettings: contrast corrected to: %d", int(contrast));
    }
    if (version != LegacyVersion::V1_5)
        TLOG_DEBUG("CorvaneDevice saveSettings: rest hr %d, max hr %d", int(record.bytes[layout.restHeartRate]),
                   int(record.bytes[layout.maxHeartRate]));
    // The vertical-speed unit always follows the altitude unit.
    record.bytes[layout.verticalSpeedUnit] = record.bytes[layout.altitudeUnit];
    // With write false the function stops here, having built the record without touching the
    // device; settingsFault relies on this.
    if (!write)
        return DEVICE_RESULT_OK;

    ExchangeLock exchange = lockExchange();
    Task::DIZ::DizTaskAppWriteSettings<Record> task(record, this);
    // SETTINGS_SENT is noted before the write and SETTINGS only after it succeeds, so a failed
    // write leaves only the first mark.
    noteSavePart(SAVE_PART_SETTINGS_SENT);
    const Task::TaskResult written = task.runTask();
    if (written != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(written);
    noteSavePart(SAVE_PART_SETTINGS);

    // Waypoints and routes are saved only after a successful settings write, still under the same
    // exchange lock.
    return saveWaypointsAndRoutes(tree);
}

DeviceResult CorvaneDevice_Legacy_2_0::loadSettings(Tree& tree)
{
    return loadLegacySettings<Vuduzudad::Corvane::Legacy_2_0_SettingsSet>(tree, LegacyVersion::V2_0);
}

DeviceResult CorvaneDevice_Legacy_2_0::saveSettings(const Tree& tree)
{
    return saveLegacySettings<Vuduzudad::Corvane::Legacy_2_0_SettingsSet>(tree, LegacyVersion::V2_0);
}

std::string CorvaneDevice_Legacy_2_0::settingsFault(const Tree& tree)
{
    // Runs the full conversion with write false. Any result other than OK, including an exception
    // caught inside, becomes this message; an empty string means no fault.
    return saveLegacySettings<Vuduzudad::Corvane::Legacy_2_0_SettingsSet>(tree, LegacyVersion::V2_0, false) == DEVICE_RESULT_OK
               ? std::string()
               : "the settings do not convert";
}

DeviceResult CorvaneDevice_Legacy_1_8::loadSettings(Tree& tree)
{
    return loadLegacySettings<Vuduzudad::Corvane::Legacy_1_8_SettingsSet>(tree, LegacyVersion::V1_8);
}

DeviceResult CorvaneDevice_Legacy_1_8::saveSettings(const Tree& tree)
{
    return saveLegacySettings<Vuduzudad::Corvane::Legacy_1_8_SettingsSet>(tree, LegacyVersion::V1_8);
}

std::string CorvaneDevice_Legacy_1_8::settingsFault(const Tree& tree)
{
    return saveLegacySettings<Vuduzudad::Corvane::Legacy_1_8_SettingsSet>(tree, LegacyVersion::V1_8, false) == DEVICE_RESULT_OK
               ? std::string()
               : "the settings do not convert";
}

DeviceResult CorvaneDevice_Legacy_1_5::loadSettings(Tree& tree)
{
    return loadLegacySettings<Vuduzudad::Corvane::Legacy_1_5_SettingsSet>(tree, LegacyVersion::V1_5);
}

DeviceResult CorvaneDevice_Legacy_1_5::saveSettings(const Tree& tree)
{
    return saveLegacySettings<Vuduzudad::Corvane::Legacy_1_5_SettingsSet>(tree, LegacyVersion::V1_5);
}

std::string CorvaneDevice_Legacy_1_5::settingsFault(const Tree& tree)
{
    return saveLegacySettings<Vuduzudad::Corvane::Legacy_1_5_SettingsSet>(tree, LegacyVersion::V1_5, false) == DEVICE_RESULT_OK
               ? std::string()
               : "the settings do not convert";
}

// ---- What the older firmware lacks or does its own way ---------------------------------------

DeviceResult CorvaneDevice_Legacy_1_8::updateSgee(const uint8_t* data, uint32_t length)
{
    const std::string name = getClassName();
    // Without data, nothing is locked or sent.
    if (data == nullptr) {
        TLOG_ERROR("%s::updateSgee: no satellite file given; nothing written", name.c_str());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    ExchangeLock exchange = lockExchange();
    // writeAndActivateSgee runs inside writeSatelliteFile while exchange is held. name is captured
    // by reference and lives until this function returns.
    return writeSatelliteFile(
        [this, &name, data, length] { return Task::DIZ::Legacy::writeAndActivateSgee(data, length, name, this); });
}

std::string CorvaneDevice_Legacy_1_8::customModesFault(const Tree& tree)
{
    Vuduzudad::Corvane::CorvaneCustomModeConverter converter(this, std::string());
    // The converter gets an empty string. The only checks are that conversion succeeds and that
    // the image length is not negative; no size bound is applied.
    if (!converter.convertTreeToDevice(tree) || converter.imageLength < 0)
        return "the custom modes do not convert";
    return std::string();
}

DeviceResult CorvaneDevice_Legacy_1_8::saveCustomModes(const Tree& tree)
{
    const std::string name = getClassName();
    Vuduzudad::Corvane::CorvaneCustomModeConverter converter(this, std::string());
    // Conversion happens before the lock is taken, so a tree that fails to convert never reaches
    // the device.
    if (!converter.convertTreeToDevice(tree) || converter.imageLength < 0)
        return DEVICE_RESULT_ERROR;

    ExchangeLock exchange = lockExchange();
    TLOG_DEBUG("%s::saveCustomModes: Erasing old custom modes", name.c_str());
    // Erase, write and validate run in that order, and a failure at any step returns before the
    // later ones.
    Task::DIZ::Legacy::DizTaskEraseCustomModes erase(this);
    const Task::TaskResult erased = erase.runTask();
    if (erased != Task::TASK_RESULT_OK) {
        TLOG_ERROR("%s::saveCustomModes: EraseCustomModes::Error: %s", name.c_str(), resultText(erased));
        return taskResultToDeviceResult(erased);
    }
    TLOG_DEBUG("%s::saveCustomModes: Erasing done, writing new modes.", name.c_str());
    Task::DIZ::Legacy::DizTaskWriteCustomModes write(converter.image.get(), uint32_t(converter.imageLength), this);
    const Task::TaskResult written = write.runTask();
    if (written != Task::TASK_RESULT_OK) {
        TLOG_ERROR("WriteCustomModes::Error: %s", resultText(written));
        // After a failed write, eraseUncheckedCustomModes gets the task result before the error is
        // returned.
        Task::DIZ::Legacy::eraseUncheckedCustomModes(written, name, this);
        return taskResultToDeviceResult(written);
    }
    TLOG_DEBUG("%s::saveCustomModes: Writing done. Validating custom modes.", name.c_str());
    Task::DIZ::Legacy::DizTaskValidateCustomModes validate(this);
    const Task::TaskResult validated = validate.runTask();
    if (validated != Task::TASK_RESULT_OK) {
        TLOG_ERROR("ValidateCustomModes::Error: %s", resultText(validated));
        Task::DIZ::Legacy::eraseUncheckedCustomModes(validated, name, this);
        // A device gone is told apart from one that found the image wrong:
        // the sync ends as for a lost device.
        return taskResultToDeviceResult(validated) == DEVICE_RESULT_DEVICE_LOST ? DEVICE_RESULT_DEVICE_LOST
                                                                                 : DEVICE_RESULT_NOT_VALID_DATA;
    }
    TLOG_DEBUG("%s::saveCustomModes: Validation ok, saving custom modes done.", name.c_str());
    return DEVICE_RESULT_OK;
}

DeviceResult CorvaneDevice_Legacy_1_8::saveRules(const Tree& /*rules*/)
{
    // Reports success without any device exchange, so the rules in the tree are dropped.
    TLOG_DEBUG("%s::saveRules: not saving rules because they are not supported by this device version.",
               getClassName().c_str());
    return DEVICE_RESULT_OK;
}

DeviceResult CorvaneDevice_Legacy_1_5::saveRoutes(const Tree& /*routes*/)
{
    // Reports success without any device exchange, so the routes in the tree are dropped.
    TLOG_DEBUG("CorvaneDevice_Legacy_1_5::saveRoutes: not saving because routes not available in 1.5");
    return DEVICE_RESULT_OK;
}

DeviceResult CorvaneDevice_Legacy_1_5::clearRoutes()
{
    // Returns success without any device exchange.
    TLOG_DEBUG("CorvaneDevice_Legacy_1_5::clearRoutes: not clearing because routes not available in 1.5");
    return DEVICE_RESULT_OK;
}

// ---- Waypoints of 1.0 ---------------------------------------------------------------------

EndDevice::Tree CorvaneDevice_Legacy_1_0::loadWaypoints()
{
    // Uses the same readWaypoints path as newer firmware, but with the 34-byte
    // LegacyWaypointRecord and a map that leaves the time bytes and type index out.
    return readWaypoints<Vuduzudad::Corvane::LegacyWaypointRecord>(Vuduzudad::Corvane::Legacy::corvaneWaypoint);
}

DeviceResult CorvaneDevice_Legacy_1_0::saveWaypoints(const Tree& waypoints)
{
    return writeWaypoints<Vuduzudad::Corvane::LegacyWaypointRecord>(waypoints,
                                                                    Vuduzudad::Corvane::Legacy::corvaneWaypoint);
}
