#include "Tarvo/Device/DiveCsp/DivePlans.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DiveCsp/DiveDocument.h"
#include "Tarvo/Device/DiveCsp/DiveRecords.h"

#include <array>
#include <optional>
#include <vector>

namespace DivePlans {

namespace {

constexpr const char* kTechnical = "Vaskel Technical BGM";

constexpr Layout kLayouts[] = {
    {"UlvoDevice", "MARLO", "Vaskel Merrow BGM", 8, true, true, true, true, false, false},
    {"RimoXDevice", "RimoX", kTechnical, 1, false, false, true, false, true, false},
    {"SelvaXDevice", "SelvaX", kTechnical, 3, false, false, true, false, false, true},
    {"NuvexTDevice", "NuvexT", kTechnical, 8, false, false, true, false, false, true},
    {"Nerith", "Nerith", kTechnical, 8, false, false, false, false, false, true},
};

} // namespace

const Layout* layoutOf(const std::string& className)
{
    for (const Layout& layout : kLayouts)
        if (className == layout.className)
            return &layout;
    return nullptr;
}

uint8_t diveModeOf(const std::string& text, bool ccr)
{
    if (text == "EAN")
        return 1;
    if (text == "Gauge")
        return 2;
    if (text == "Free")
        return 3;
    if (text == "Mixed")
        return 4;
    if (text == "CCR" && ccr)
        return 5;
    return 0;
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

std::optional<double> number(const EndDevice::Tree& node, const std::string& path)
{
    const auto child = node.get_child_optional(path);
    if (!child)
        return std::nullopt;
    const auto value = child->get_value_optional<double>();
    if (!value)
        return std::nullopt;
    return *value;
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

// A number scaled and fitted to its field; nullopt when missing or out of
// range.
std::optional<long> field(const EndDevice::Tree& node, const std::string& path, double scale, long low, long high)
{
    const auto value = number(node, path);
    long out = 0;
    if (!value || !DiveRecords::planField(*value * scale, low, high, out))
        return std::nullopt;
    return out;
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

bool DivePlanMembers::gasesOf(const Tree& gases, MixtureSet& set) const
{
    const Layout* row = layout();
    if (!row)
        return false;
    unsigned mixtures = 0, diluents = 0;
    bool dropped = false;
    for (const auto& [key, child] : gases) {
        // Elements without a "State" are no gases (the RimoX's "settings",
        // the empty last "Gas" of a plan that was read).
        const auto state = child.get_optional<std::string>("State");
        if (!state)
            continue;
        const bool diluent = row->diluents && *state == "Diluent";
        if (!diluent && *state != "Primary" && *state != "Secondary")
            continue;
        unsigned& counter = diluent ? diluents : mixtures;
        const unsigned slots = diluent ? kDiluents : row->mixtures;
        const auto oxygen = field(child, "Oxygen", 100.0, 0, 100);
        const auto helium = field(child, "Helium", 100.0, 0, 100);
        if (!oxygen || !helium) {
            TLOG_ERROR("%s: gas %u has no valid Oxygen or Helium", mDevice.getClassName().c_str(), mixtures + diluents);
            return false;
        }
        long po2 = 0;
        if (child.get_child_optional("PO2")) {
            const auto value = field(child, "PO2", 1.0 / 10000.0, 0, 255);
            if (!value) {
                TLOG_ERROR("%s: gas PO2 does not fit its field", mDevice.getClassName().c_str());
                return false;
            }
            po2 = *value;
        }
        if (counter >= slots) {
            dropped = true;
            continue;
        }
        Mixture& m = set.mixtures[diluent ? kDiluentSlot + counter : counter];
        m = Mixture{diluent ? 3 : (*state == "Primary" ? 1 : 2), int32_t(*oxygen), int32_t(*helium), int32_t(po2), 0};
        ++counter;
    }
    if (dropped)
        TLOG_ERROR("%s: the plan holds more gases than the device keeps (%u mixtures%s); the rest are ignored",
                   mDevice.getClassName().c_str(), row->mixtures, row->diluents ? ", 3 diluents" : "");
    return true;
}

DeviceResult DivePlanMembers::saveMixtures(const Tree& gases)
{
    MixtureSet set;
    if (!gasesOf(gases, set))
        return DEVICE_RESULT_NOT_VALID_DATA;
    return writeMixtures(set);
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
    // The device's dive mode is never read: a plan always says "Air".
    diving.put("DiveMode", "Air");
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
    auto refuse = [&](const char* why) {
        TLOG_ERROR("%s: plan not written: %s", model.c_str(), why);
        return DEVICE_RESULT_NOT_VALID_DATA;
    };
    const auto divingAt = plans.get_child_optional("zml.Plans.Plan.Diving");
    const auto deviceAt = plans.get_child_optional("zml.Plans.Plan.Device");
    const auto alarmsAt = plans.get_child_optional("zml.Plans.Plan.Alarms");
    const Tree& diving = divingAt ? *divingAt : plans;
    const Tree& device = deviceAt ? *deviceAt : plans;
    const Tree& alarmNode = alarmsAt ? *alarmsAt : plans;

    // Everything is checked before the first write, so a plan that fails
    // leaves the device as it was.
    if (device.get<std::string>("Name", "") != row->name)
        return refuse("the plan is for another model");
    std::optional<uint8_t> mode;
    if (row->writesDiveMode) {
        const auto text = diving.get_optional<std::string>("DiveMode");
        if (!text)
            return refuse("no DiveMode");
        mode = DivePlans::diveModeOf(*text, row->ccrMode);
    }
    const auto gasesAt = diving.get_child_optional("Gases");
    MixtureSet gases;
    if (!gasesOf(gasesAt ? *gasesAt : diving, gases))
        return refuse("a gas lacks a value or a value does not fit");

    SetPoint setPoint;
    if (row->setPoint) {
        const auto high = field(diving, "HighSetPoint", 10.0 / 100000.0, 0, 255);
        const auto low = field(diving, "LowSetPoint", 10.0 / 100000.0, 0, 255);
        const auto highDepth = field(diving, "SwitchHighSetPoint.Depth", 10.0, 0, 0xFFFF);
        const auto lowDepth = field(diving, "SwitchLowSetPoint.Depth", 10.0, 0, 0xFFFF);
        const auto highOn = flag(diving, "SwitchHighSetPoint.Enabled");
        const auto lowOn = flag(diving, "SwitchLowSetPoint.Enabled");
        if (!high || !low || !highDepth || !lowDepth || !highOn || !lowOn)
            return refuse("a set point value is missing or does not fit");
        setPoint = SetPoint{uint32_t(*low), uint32_t(*high), *lowOn, *highOn, uint32_t(*lowDepth), uint32_t(*highDepth)};
    }
    const auto altitude = field(diving, "Altitude", 1.0, 0, 255);
    const auto conservatism = field(diving, "Conservatism", 1.0, -2, 253);
    if (!altitude || !conservatism)
        return refuse("Altitude or Conservatism is missing or does not fit");
    TissueCalcSetting tissue;
    tissue.altitude = int32_t(*altitude);
    tissue.conservatism = int32_t(*conservatism);

    const auto depthOn = flag(alarmNode, "MaxDepth.Enabled");
    const auto timeOn = flag(alarmNode, "DiveTime.Enabled");
    const auto depth = field(alarmNode, "MaxDepth.Depth", 100.0, 0, 0xFFFF);
    const auto time = field(alarmNode, "DiveTime.Time", 1.0 / 60.0, 0, 0xFFFF);
    if (!depthOn || !timeOn || !depth || !time)
        return refuse("an alarm value is missing or does not fit");
    if (mDevice.toDeviceAlarm(kDepthAlarm) < 0 || mDevice.toDeviceAlarm(kTimeAlarm) < 0)
        return refuse("the model has no depth or dive time alarm");
    const AlarmData depthAlarm{*depthOn, int32_t(*depth)};
    const AlarmData timeAlarm{*timeOn, int32_t(*time)};

    // Kept as the device family has always done it: a plan read and written
    // back sets the dive mode to air (a plan always says "Air") and drops
    // the Off, Diluent and Air gases, which come back at the start values.
    DeviceResult result = DEVICE_RESULT_OK;
    if (mode)
        result = mDevice.writeDiveMode(*mode);
    if (result == DEVICE_RESULT_OK)
        result = writeMixtures(gases);
    if (result == DEVICE_RESULT_OK && row->setPoint)
        result = writeSetPoint(setPoint);
    if (result == DEVICE_RESULT_OK)
        result = writeTissue(tissue);
    if (result == DEVICE_RESULT_OK)
        result = writeAlarm(kDepthAlarm, depthAlarm);
    if (result == DEVICE_RESULT_OK)
        result = writeAlarm(kTimeAlarm, timeAlarm);
    if (result != DEVICE_RESULT_OK)
        TLOG_ERROR("%s: writing the plan failed: %s", model.c_str(), EndDevice::getResultStr(result));
    return result;
}
