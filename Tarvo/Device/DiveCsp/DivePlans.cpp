#include "Tarvo/Device/DiveCsp/DivePlans.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/StringUtils.h"
#include "Tarvo/Device/DiveCsp/DiveDocument.h"
#include "Tarvo/Device/DiveCsp/DiveRecords.h"

#include <array>
#include <iterator>
#include <optional>
#include <vector>

namespace DivePlans {

namespace {

constexpr const char* kTechnical = "Vaskel Technical BGM";

constexpr Layout kLayouts[] = {
    {"UlvoDevice", "MARLO", "Vaskel Merrow BGM", 8, true, true, true, 5, false, false},
    {"RimoXDevice", "RimoX", kTechnical, 1, false, false, true, 3, true, false},
    {"SelvaXDevice", "SelvaX", kTechnical, 3, false, false, true, 3, false, true},
    {"NuvexTDevice", "NuvexT", kTechnical, 8, false, false, true, 4, false, true},
    {"Nerith", "Nerith", kTechnical, 8, false, false, false, 0, false, true},
};

// The texts of the dive mode bytes, in byte order; a model has a prefix.
constexpr const char* kModeTexts[] = {"Air", "EAN", "Gauge", "Free", "Mixed", "CCR"};

} // namespace

const Layout* layoutOf(const std::string& className)
{
    for (const Layout& layout : kLayouts)
        if (className == layout.className)
            return &layout;
    return nullptr;
}

std::optional<uint8_t> diveModeOf(const std::string& text, uint8_t lastMode)
{
    for (uint8_t mode = 0; mode <= lastMode && mode < std::size(kModeTexts); ++mode)
        if (text == kModeTexts[mode])
            return mode;
    return std::nullopt;
}

} // namespace DivePlans

namespace Document = Tarvo::DiveDocument;
using DivePlans::Layout;
using Tree = EndDevice::Tree;
using Mixture = Vaskel::DiveProfile::Mixture;

namespace {

constexpr unsigned kDiluentSlot = Vaskel::DiveProfile::kOpenCircuitGasCount;
constexpr unsigned kDiluents = Vaskel::DiveProfile::kDiluentCount;
// The plan's two alarms by the system's identifier.
constexpr int kDepthAlarm = 9;
constexpr int kTimeAlarm = 8;

void keepFirst(DeviceResult& first, DeviceResult result)
{
    if (first == DEVICE_RESULT_OK)
        first = result;
}

std::optional<bool> flag(const EndDevice::Tree& node, const std::string& path)
{
    const auto text = node.get_optional<std::string>(path);
    if (!text)
        return std::nullopt;
    if (*text == "true" || *text == "1")
        return true;
    if (*text == "false" || *text == "0")
        return false;
    return std::nullopt;
}

} // namespace

const Layout* DivePlanMembers::layout() const { return DivePlans::layoutOf(mDevice.getClassName()); }

// ---- records ------------------------------------------------------------------

DeviceResult DivePlanMembers::readMixtures(MixtureSet& set)
{
    const Layout* row = layout();
    if (!row)
        return DEVICE_RESULT_NOT_IMPLEMENTED;
    // The buffer holds the set's values, so a failed or short read leaves
    // them as they were.
    auto readBlock = [&](unsigned first, unsigned count, bool diluents) {
        std::vector<uint8_t> block(count * DiveRecords::kGasSize);
        for (unsigned i = 0; i < count; ++i) {
            const auto bytes = DiveRecords::encodeGas(set.mixtures[first + i]);
            std::copy(bytes.begin(), bytes.end(), block.begin() + i * DiveRecords::kGasSize);
        }
        const uint32_t size = uint32_t(block.size());
        const DeviceResult read =
            diluents ? mDevice.readDiluents(block.data(), size) : mDevice.readMixtures(block.data(), size);
        if (read == DEVICE_RESULT_OK)
            for (unsigned i = 0; i < count; ++i)
                DiveRecords::decodeGas(block.data() + i * DiveRecords::kGasSize, DiveRecords::kGasSize,
                                       set.mixtures[first + i]);
        return read;
    };
    DeviceResult first = readBlock(0, row->mixtures, false);
    // The open-circuit entries the model does not keep hold zeros.
    for (unsigned i = row->mixtures; i < kDiluentSlot; ++i)
        set.mixtures[i] = Mixture{0, 0, 0, 0, 0};
    if (row->diluents)
        keepFirst(first, readBlock(kDiluentSlot, kDiluents, true));
    return first;
}

DeviceResult DivePlanMembers::writeMixtures(const MixtureSet& set)
{
    const Layout* row = layout();
    if (!row)
        return DEVICE_RESULT_NOT_IMPLEMENTED;
    auto block = [&](unsigned first, unsigned count) {
        std::vector<uint8_t> bytes;
        for (unsigned i = 0; i < count; ++i) {
            const auto gas = DiveRecords::encodeGas(set.mixtures[first + i]);
            bytes.insert(bytes.end(), gas.begin(), gas.end());
        }
        return bytes;
    };
    const auto mixtures = block(0, row->mixtures);
    const DeviceResult written = mDevice.writeMixtures(mixtures.data(), uint32_t(mixtures.size()));
    if (written != DEVICE_RESULT_OK || !row->diluents)
        return written;
    const auto diluents = block(kDiluentSlot, kDiluents);
    return mDevice.writeDiluents(diluents.data(), uint32_t(diluents.size()));
}

DeviceResult DivePlanMembers::readTissue(TissueCalcSetting& setting)
{
    uint8_t bytes[DiveRecords::kTissueSize] = {0, 0, 2};
    const DeviceResult read = mDevice.readTissueCalcSetting(0, bytes, sizeof bytes);
    DiveRecords::decodeTissue(bytes, sizeof bytes, setting);
    return read;
}

DeviceResult DivePlanMembers::writeTissue(const TissueCalcSetting& setting)
{
    std::array<uint8_t, DiveRecords::kTissueSize> bytes{};
    if (!DiveRecords::encodeTissue(setting, bytes))
        return DEVICE_RESULT_NOT_VALID_DATA;
    return mDevice.writeTissueCalcSetting(0, bytes.data(), uint32_t(bytes.size()));
}

DeviceResult DivePlanMembers::readAlarm(int identifier, AlarmData& alarm)
{
    uint8_t bytes[DiveRecords::kAlarmSize] = {uint8_t(mDevice.toDeviceAlarm(identifier)), 0, 0, 0};
    const DeviceResult read = mDevice.readAlarms(uint8_t(identifier), bytes, sizeof bytes);
    DiveRecords::decodeAlarm(bytes, sizeof bytes, alarm);
    return read;
}

DeviceResult DivePlanMembers::writeAlarm(int identifier, const AlarmData& alarm)
{
    const int slot = mDevice.toDeviceAlarm(identifier);
    std::array<uint8_t, DiveRecords::kAlarmSize> bytes{};
    if (slot < 0 || !DiveRecords::encodeAlarm(slot, alarm, bytes))
        return DEVICE_RESULT_NOT_VALID_DATA;
    return mDevice.writeAlarms(uint8_t(identifier), bytes.data(), uint32_t(bytes.size()));
}

DeviceResult DivePlanMembers::readSetPoint(SetPoint& setPoint)
{
    const Layout* row = layout();
    if (!row || !row->setPoint)
        return DEVICE_RESULT_NOT_SUPPORTED;
    uint8_t bytes[DiveRecords::kSetPointSize] = {};
    const DeviceResult read = mDevice.readSetPoint(bytes, sizeof bytes);
    DiveRecords::decodeSetPoint(bytes, sizeof bytes, setPoint);
    return read;
}

DeviceResult DivePlanMembers::writeSetPoint(const SetPoint& setPoint)
{
    const Layout* row = layout();
    if (!row || !row->setPoint)
        return DEVICE_RESULT_NOT_SUPPORTED;
    std::array<uint8_t, DiveRecords::kSetPointSize> bytes{};
    if (!DiveRecords::encodeSetPoint(setPoint, bytes))
        return DEVICE_RESULT_NOT_VALID_DATA;
    return mDevice.writeSetPoint(bytes.data(), uint32_t(bytes.size()));
}

bool DivePlanMembers::getMixtures(MixtureSet& set) { return readMixtures(set) == DEVICE_RESULT_OK; }
bool DivePlanMembers::setMixtures(const MixtureSet& set) { return writeMixtures(set) == DEVICE_RESULT_OK; }
bool DivePlanMembers::getTissueCalcSetting(TissueCalcSetting& setting)
{
    return readTissue(setting) == DEVICE_RESULT_OK;
}
bool DivePlanMembers::setTissueCalcSetting(const TissueCalcSetting& setting)
{
    return writeTissue(setting) == DEVICE_RESULT_OK;
}
bool DivePlanMembers::getAlarmData(int identifier, AlarmData& alarm)
{
    return readAlarm(identifier, alarm) == DEVICE_RESULT_OK;
}
bool DivePlanMembers::setAlarmData(int identifier, const AlarmData& alarm)
{
    return writeAlarm(identifier, alarm) == DEVICE_RESULT_OK;
}
bool DivePlanMembers::setDiveMode(uint8_t mode) { return mDevice.writeDiveMode(mode) == DEVICE_RESULT_OK; }
bool DivePlanMembers::getSetPoint(SetPoint& setPoint) { return readSetPoint(setPoint) == DEVICE_RESULT_OK; }
bool DivePlanMembers::setSetPoint(const SetPoint& setPoint) { return writeSetPoint(setPoint) == DEVICE_RESULT_OK; }

// ---- gases ---------------------------------------------------------------------

DeviceResult DivePlanMembers::loadMixtures(Tree& gases)
{
    const Layout* row = layout();
    if (!row)
        return DEVICE_RESULT_NOT_IMPLEMENTED;
    MixtureSet set;
    const DeviceResult read = readMixtures(set);
    const unsigned count = row->mixtures + (row->diluents ? kDiluents : 0);
    for (unsigned n = 0; n < count; ++n) {
        const Mixture& m = set.mixtures[n < row->mixtures ? n : kDiluentSlot + (n - row->mixtures)];
        Tree gas;
        gas.put("State", DiveRecords::gasStateText(m.state));
        gas.put("Oxygen", m.oxygen / 100.0);
        gas.put("Helium", m.helium / 100.0);
        gas.put("PO2", uint32_t(m.po2) * 10000u);
        gases.add_child("Gas", gas);
    }
    if (row->settingsElement)
        gases.add_child("settings.Mixtures", Tree());
    if (row->emptyGas)
        gases.add_child("Gas", Tree());
    return read;
}

// ---- writing back what the plan changes ----------------------------------------
//
// A plan is written over the records the device holds now: each record is
// read, the values the plan gives are put into it, and every other byte goes
// back as it was read. A value equal to what the device's record shows in a
// plan keeps the record's bytes (a depth alarm of 1250 cm shows as 12 m and
// stays 1250), so a plan read and written back unchanged writes the very
// bytes read. A value the plan changes must be one a gas or setting can
// have; one that cannot refuses the whole plan before anything is written.

namespace {

// The highest oxygen partial pressure a gas limit or set point can name, in
// tenths of a bar; above it no breathing gas is meant.
constexpr long kMaxPo2Tenths = 30;
// Gas state bytes.
constexpr uint8_t kGasOff = 0;
constexpr uint8_t kGasPrimary = 1;
constexpr uint8_t kGasSecondary = 2;
constexpr uint8_t kGasDiluent = 3;
// Altitude classes of the models' header tables (0, 1500 and 3000 m).
constexpr long kMaxAltitudeClass = 2;
constexpr long kMinConservatism = -2;
constexpr long kMaxConservatism = 2;

enum class Take { Kept, Changed, Refused };

// A number of the plan for a byte (or word) of a record: kept when the plan
// shows the record's value (`shown`), else `value` x `scale` fitted to
// [low, high]. Absent leaves keep the record's value.
Take takeNumber(const Tree& node, const std::string& path, double shown, double scale, long low, long high,
                long& out)
{
    const auto child = node.get_child_optional(path);
    if (!child)
        return Take::Kept;
    const auto value = child->get_value_optional<double>();
    if (!value)
        return Take::Refused;
    if (*value == shown)
        return Take::Kept;
    return DiveRecords::planField(*value * scale, low, high, out) ? Take::Changed : Take::Refused;
}

// A truth value of the plan for an "enabled" byte: kept while it says what
// the byte says.
Take takeFlag(const Tree& node, const std::string& path, uint8_t& byte)
{
    if (!node.get_child_optional(path))
        return Take::Kept;
    const auto value = flag(node, path);
    if (!value)
        return Take::Refused;
    if (*value == (byte != 0))
        return Take::Kept;
    byte = *value ? 1 : 0;
    return Take::Changed;
}

} // namespace

struct DivePlanMembers::Records {
    std::vector<uint8_t> mixtures;
    std::vector<uint8_t> diluents;
    std::array<uint8_t, DiveRecords::kSetPointSize> setPoint{};
    std::array<uint8_t, DiveRecords::kTissueSize> tissue{};
    std::array<uint8_t, DiveRecords::kAlarmSize> depthAlarm{};
    std::array<uint8_t, DiveRecords::kAlarmSize> timeAlarm{};
};

DeviceResult DivePlanMembers::readGasRecords(Records& records)
{
    const Layout* row = layout();
    records.mixtures.assign(row->mixtures * DiveRecords::kGasSize, 0);
    DeviceResult read = mDevice.readMixtures(records.mixtures.data(), uint32_t(records.mixtures.size()));
    if (read == DEVICE_RESULT_OK && row->diluents) {
        records.diluents.assign(kDiluents * DiveRecords::kGasSize, 0);
        read = mDevice.readDiluents(records.diluents.data(), uint32_t(records.diluents.size()));
    }
    return read;
}

DeviceResult DivePlanMembers::writeGasRecords(const Records& records)
{
    DeviceResult written = mDevice.writeMixtures(records.mixtures.data(), uint32_t(records.mixtures.size()));
    if (written == DEVICE_RESULT_OK && layout()->diluents)
        written = mDevice.writeDiluents(records.diluents.data(), uint32_t(records.diluents.size()));
    return written;
}

std::string DivePlanMembers::applyGases(const Tree& gases, Records& records) const
{
    using Util::Format;
    const Layout* row = layout();
    unsigned position = 0;
    for (const auto& [key, child] : gases) {
        // Elements without a "State" are no gases (the RimoX's "settings",
        // the empty last "Gas" of a plan that was read).
        const auto state = child.get_optional<std::string>("State");
        if (!state)
            continue;
        // The plan lists the gases in the device's order: the mixtures,
        // then the diluents.
        const unsigned at = position++;
        const bool diluent = at >= row->mixtures;
        uint8_t* gas = nullptr;
        if (!diluent)
            gas = records.mixtures.data() + at * DiveRecords::kGasSize;
        else if (row->diluents && at - row->mixtures < kDiluents)
            gas = records.diluents.data() + (at - row->mixtures) * DiveRecords::kGasSize;
        // A gas the device has no place for would be lost while the plan
        // reads as written.
        if (!gas)
            return Format("gas %u has no place: the model keeps %u gas%s%s", at + 1, row->mixtures,
                          row->mixtures == 1 ? "" : "es", row->diluents ? " and 3 diluents" : "");
        // A state without a word (a byte the device holds that has no
        // name) stays as it is, and so does a state the device holds now.
        if (!state->empty() && *state != DiveRecords::gasStateText(gas[0])) {
            const int value = DiveRecords::gasStateOf(*state);
            if (value < 0)
                return Format("gas %u has the unknown state \"%s\"", at + 1, state->c_str());
            // A mixture is off, primary or secondary, a diluent off or a
            // diluent: any other state the device would not use as named.
            const bool usable = value == kGasOff || (diluent ? value == kGasDiluent
                                                             : value == kGasPrimary || value == kGasSecondary);
            if (!usable)
                return Format("gas %u: the state \"%s\" has no use in a %s of this model", at + 1, state->c_str(),
                              diluent ? "diluent" : "mixture");
            gas[0] = uint8_t(value);
        }
        long oxygen = gas[1], helium = gas[2], po2 = gas[3];
        const Take o2 = takeNumber(child, "Oxygen", gas[1] / 100.0, 100.0, 0, 255, oxygen);
        const Take he = takeNumber(child, "Helium", gas[2] / 100.0, 100.0, 0, 255, helium);
        const Take limit = takeNumber(child, "PO2", double(uint32_t(gas[3]) * 10000u), 1.0 / 10000.0, 0, 255, po2);
        if (o2 == Take::Refused || he == Take::Refused || limit == Take::Refused)
            return Format("gas %u has a value that is not a number or does not fit", at + 1);
        // A gas left off needs no range: its values wait for the day it is
        // switched on, and are checked then.
        const bool off = gas[0] == kGasOff;
        if (o2 == Take::Changed && !off && (oxygen < 1 || oxygen > 100))
            return Format("gas %u: oxygen %ld %% is not 1 to 100 %%", at + 1, oxygen);
        if ((o2 == Take::Changed || he == Take::Changed) && !off && oxygen + helium > 100)
            return Format("gas %u: oxygen and helium make %ld %%", at + 1, oxygen + helium);
        if (limit == Take::Changed && po2 > kMaxPo2Tenths)
            return Format("gas %u: PO2 %.1f bar is above %.1f bar", at + 1, po2 / 10.0, kMaxPo2Tenths / 10.0);
        // A gas the device will use must be one, whether the plan changed
        // it or left it as the device holds it.
        if (!off) {
            const char* wrong = nullptr;
            if (oxygen < 1 || oxygen > 100)
                wrong = "oxygen is not 1 to 100 %";
            else if (oxygen + helium > 100)
                wrong = "oxygen and helium make more than 100 %";
            else if (po2 > kMaxPo2Tenths)
                wrong = "PO2 is above 3.0 bar";
            else if (gas[0] == kGasPrimary && po2 == 0)
                wrong = "the primary gas has PO2 0";
            else if (gas[0] == kGasDiluent && po2 == 0)
                wrong = "the diluent has PO2 0";
            if (wrong)
                return Format("gas %u is on (\"%s\") but %s", at + 1, DiveRecords::gasStateText(gas[0]), wrong);
        }
        gas[1] = uint8_t(oxygen);
        gas[2] = uint8_t(helium);
        gas[3] = uint8_t(po2);
    }
    return {};
}

DeviceResult DivePlanMembers::saveMixtures(const Tree& gases)
{
    const Layout* row = layout();
    if (!row)
        return DEVICE_RESULT_NOT_IMPLEMENTED;
    Records records;
    const DeviceResult read = readGasRecords(records);
    if (read != DEVICE_RESULT_OK) {
        TLOG_ERROR("%s: gases not written: the device's gases could not be read: %s",
                   mDevice.getClassName().c_str(), EndDevice::getResultStr(read));
        return read;
    }
    const std::string wrong = applyGases(gases, records);
    if (!wrong.empty()) {
        TLOG_ERROR("%s: gases not written: %s", mDevice.getClassName().c_str(), wrong.c_str());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return writeGasRecords(records);
}

// ---- plan document ---------------------------------------------------------------

DeviceResult DivePlanMembers::loadPlanDocument(Tree& plans)
{
    const Layout* row = layout();
    if (!row)
        return DEVICE_RESULT_NOT_IMPLEMENTED;
    DeviceResult first = DEVICE_RESULT_OK;
    Tree diving;
    Tree gases;
    keepFirst(first, loadMixtures(gases));
    diving.add_child("Gases", gases);
    diving.put("Algorithm", row->algorithm);
    // The device's dive mode cannot be read: the plan names none, so that
    // written back it leaves the mode as it is.
    if (row->setPoint) {
        SetPoint setPoint;
        keepFirst(first, readSetPoint(setPoint));
        diving.put("LowSetPoint", setPoint.lowSetPoint / 10.0 * 100000.0);
        diving.put("HighSetPoint", setPoint.highSetPoint / 10.0 * 100000.0);
        diving.put("SwitchLowSetPoint.Enabled", setPoint.switchLowEnabled);
        diving.put("SwitchLowSetPoint.Depth", setPoint.switchLowDepth / 10.0);
        diving.put("SwitchHighSetPoint.Enabled", setPoint.switchHighEnabled);
        diving.put("SwitchHighSetPoint.Depth", setPoint.switchHighDepth / 10.0);
    }
    TissueCalcSetting tissue;
    keepFirst(first, readTissue(tissue));
    diving.put("Altitude", tissue.altitude);
    diving.put("Conservatism", tissue.conservatism);

    Tree zml;
    zml.add_child("Plans.Plan.Diving", diving);
    int32_t major = 0, minor = 0, build = 0;
    mDevice.getSoftwareVersion(major, minor, build);
    Document::putDeviceBlock(zml.get_child("Plans.Plan"), row->name, mDevice.getSerialNumber(),
                             std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build));
    AlarmData depth, time;
    keepFirst(first, readAlarm(kDepthAlarm, depth));
    keepFirst(first, readAlarm(kTimeAlarm, time));
    Tree alarms;
    alarms.put("MaxDepth.Enabled", depth.enabled);
    alarms.put("MaxDepth.Depth", depth.value / 100);
    alarms.put("DiveTime.Enabled", time.enabled);
    alarms.put("DiveTime.Time", time.value * 60);
    zml.get_child("Plans.Plan").add_child("Alarms", alarms);
    Document::putFrameAttributes(zml);
    plans.add_child("zml", zml);
    if (first != DEVICE_RESULT_OK)
        TLOG_ERROR("%s: reading the plan failed: %s", mDevice.getClassName().c_str(), EndDevice::getResultStr(first));
    return first;
}

DeviceResult DivePlanMembers::savePlanDocument(const Tree& plans)
{
    const Layout* row = layout();
    if (!row)
        return DEVICE_RESULT_NOT_IMPLEMENTED;
    const std::string model = mDevice.getClassName();
    auto refuse = [&](const std::string& why) {
        TLOG_ERROR("%s: plan not written: %s", model.c_str(), why.c_str());
        return DEVICE_RESULT_NOT_VALID_DATA;
    };
    const auto divingAt = plans.get_child_optional("zml.Plans.Plan.Diving");
    const auto deviceAt = plans.get_child_optional("zml.Plans.Plan.Device");
    const auto alarmsAt = plans.get_child_optional("zml.Plans.Plan.Alarms");
    const Tree& diving = divingAt ? *divingAt : plans;
    const Tree& device = deviceAt ? *deviceAt : plans;
    const Tree& alarmNode = alarmsAt ? *alarmsAt : plans;

    if (device.get<std::string>("Name", "") != row->name)
        return refuse("the plan is for another model");
    const int depthSlot = mDevice.toDeviceAlarm(kDepthAlarm);
    const int timeSlot = mDevice.toDeviceAlarm(kTimeAlarm);
    if (depthSlot < 0 || timeSlot < 0 || depthSlot > 0xFF || timeSlot > 0xFF)
        return refuse("the model has no depth or dive time alarm");
    // A plan read from the device names no dive mode (it cannot be read);
    // a mode the plan names is written, "Air" too.
    std::optional<uint8_t> mode;
    if (const auto text = diving.get_optional<std::string>("DiveMode")) {
        // A model that takes no dive mode would leave its own in place while
        // the plan reads as written.
        if (!row->writesDiveMode)
            return refuse(Util::Format("the dive mode is chosen on the device; the plan's \"%s\" cannot be written",
                                       text->c_str()));
        mode = DivePlans::diveModeOf(*text, row->lastMode);
        if (!mode)
            return refuse(Util::Format("the dive mode \"%s\" is not one the model has", text->c_str()));
    }

    // The records as the device holds them now; without them nothing can
    // be written that keeps what the plan does not change.
    Records records;
    DeviceResult read = readGasRecords(records);
    if (read == DEVICE_RESULT_OK && row->setPoint)
        read = mDevice.readSetPoint(records.setPoint.data(), uint32_t(records.setPoint.size()));
    if (read == DEVICE_RESULT_OK)
        read = mDevice.readTissueCalcSetting(0, records.tissue.data(), uint32_t(records.tissue.size()));
    records.depthAlarm[0] = uint8_t(depthSlot);
    records.timeAlarm[0] = uint8_t(timeSlot);
    if (read == DEVICE_RESULT_OK)
        read = mDevice.readAlarms(uint8_t(kDepthAlarm), records.depthAlarm.data(), uint32_t(records.depthAlarm.size()));
    if (read == DEVICE_RESULT_OK)
        read = mDevice.readAlarms(uint8_t(kTimeAlarm), records.timeAlarm.data(), uint32_t(records.timeAlarm.size()));
    if (read != DEVICE_RESULT_OK) {
        TLOG_ERROR("%s: plan not written: the device's current settings could not be read: %s", model.c_str(),
                   EndDevice::getResultStr(read));
        return read;
    }

    // Everything is checked before the first write, so a plan that fails
    // leaves the device as it was.
    const auto gasesAt = diving.get_child_optional("Gases");
    const std::string gasWrong = applyGases(gasesAt ? *gasesAt : diving, records);
    if (!gasWrong.empty())
        return refuse(gasWrong);

    if (row->setPoint) {
        auto& sp = records.setPoint;
        long low = sp[0], high = sp[1];
        long lowDepth = sp[4] | (sp[5] << 8), highDepth = sp[6] | (sp[7] << 8);
        const Take takes[] = {
            takeNumber(diving, "LowSetPoint", sp[0] / 10.0 * 100000.0, 10.0 / 100000.0, 0, kMaxPo2Tenths, low),
            takeNumber(diving, "HighSetPoint", sp[1] / 10.0 * 100000.0, 10.0 / 100000.0, 0, kMaxPo2Tenths, high),
            takeNumber(diving, "SwitchLowSetPoint.Depth", lowDepth / 10.0, 10.0, 0, 0xFFFF, lowDepth),
            takeNumber(diving, "SwitchHighSetPoint.Depth", highDepth / 10.0, 10.0, 0, 0xFFFF, highDepth),
            takeFlag(diving, "SwitchLowSetPoint.Enabled", sp[2]),
            takeFlag(diving, "SwitchHighSetPoint.Enabled", sp[3]),
        };
        for (Take take : takes)
            if (take == Take::Refused)
                return refuse("a set point value is not one a set point can have");
        // A set point of 0 bar gives the diver no oxygen. One the device
        // holds already stays as it is: a diver off the rebreather keeps it.
        if ((takes[0] == Take::Changed && low == 0) || (takes[1] == Take::Changed && high == 0))
            return refuse("a set point of 0 bar is not one a rebreather can keep");
        if (low > high)
            return refuse("the low set point is above the high one");
        sp[0] = uint8_t(low);
        sp[1] = uint8_t(high);
        sp[4] = uint8_t(lowDepth);
        sp[5] = uint8_t(lowDepth >> 8);
        sp[6] = uint8_t(highDepth);
        sp[7] = uint8_t(highDepth >> 8);
    }

    auto& tissue = records.tissue;
    long altitude = tissue[1], conservatism = long(tissue[2]) - 2;
    if (takeNumber(diving, "Altitude", tissue[1], 1.0, 0, kMaxAltitudeClass, altitude) == Take::Refused)
        return refuse("Altitude is not an altitude class of the model (0 to 2)");
    if (takeNumber(diving, "Conservatism", double(long(tissue[2]) - 2), 1.0, kMinConservatism, kMaxConservatism,
                   conservatism) == Take::Refused)
        return refuse("Conservatism is not -2 to 2");
    // Byte 0 names the record written, always the first.
    tissue = {0, uint8_t(altitude), uint8_t(conservatism + 2)};

    auto alarmValue = [](const std::array<uint8_t, DiveRecords::kAlarmSize>& alarm) {
        return long(alarm[2]) << 8 | alarm[3];
    };
    long depth = alarmValue(records.depthAlarm), time = alarmValue(records.timeAlarm);
    const Take alarmTakes[] = {
        takeFlag(alarmNode, "MaxDepth.Enabled", records.depthAlarm[1]),
        takeFlag(alarmNode, "DiveTime.Enabled", records.timeAlarm[1]),
        takeNumber(alarmNode, "MaxDepth.Depth", double(depth / 100), 100.0, 0, 0xFFFF, depth),
        takeNumber(alarmNode, "DiveTime.Time", double(time * 60), 1.0 / 60.0, 0, 0xFFFF, time),
    };
    for (Take take : alarmTakes)
        if (take == Take::Refused)
            return refuse("an alarm value is not a number or does not fit");
    records.depthAlarm[0] = uint8_t(depthSlot);
    records.depthAlarm[2] = uint8_t(depth >> 8);
    records.depthAlarm[3] = uint8_t(depth);
    records.timeAlarm[0] = uint8_t(timeSlot);
    records.timeAlarm[2] = uint8_t(time >> 8);
    records.timeAlarm[3] = uint8_t(time);

    DeviceResult result = DEVICE_RESULT_OK;
    if (mode)
        result = mDevice.writeDiveMode(*mode);
    if (result == DEVICE_RESULT_OK)
        result = writeGasRecords(records);
    if (result == DEVICE_RESULT_OK && row->setPoint)
        result = mDevice.writeSetPoint(records.setPoint.data(), uint32_t(records.setPoint.size()));
    if (result == DEVICE_RESULT_OK)
        result = mDevice.writeTissueCalcSetting(0, tissue.data(), uint32_t(tissue.size()));
    if (result == DEVICE_RESULT_OK)
        result = mDevice.writeAlarms(uint8_t(kDepthAlarm), records.depthAlarm.data(),
                                     uint32_t(records.depthAlarm.size()));
    if (result == DEVICE_RESULT_OK)
        result = mDevice.writeAlarms(uint8_t(kTimeAlarm), records.timeAlarm.data(), uint32_t(records.timeAlarm.size()));
    if (result != DEVICE_RESULT_OK)
        TLOG_ERROR("%s: writing the plan failed: %s", model.c_str(), EndDevice::getResultStr(result));
    return result;
}
