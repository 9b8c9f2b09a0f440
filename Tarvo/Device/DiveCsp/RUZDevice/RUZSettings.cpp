// The RUZ settings records: personal text, recording interval and the dive
// history counters, read and written at the moment of the call, and the
// settings document the firmware update keeps across an update.

#include "Tarvo/Device/DiveCsp/RUZDevice/RUZDevice.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/DiveCsp/DiveDocument.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

using Tree = EndDevice::Tree;

// The whole value a decimal number from 0 to 255.
bool parseInterval(const std::string& text, uint8_t& value)
{
    if (text.empty() || text.size() > 3)
        return false;
    unsigned number = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + unsigned(c - '0');
    }
    if (number > 255)
        return false;
    value = static_cast<uint8_t>(number);
    return true;
}

} // namespace

DeviceResult RUZDevice::getPersonalInfo(Vaskel::DiveComputer::PersonalInfo& info)
{
    uint8_t bytes[kPersonalLength] = {};
    const DeviceResult result = readEeprom(kPersonalAddress, bytes, kPersonalLength);
    if (result != DEVICE_RESULT_OK)
        return result;
    char text[kPersonalLength + 1] = {};
    std::memcpy(text, bytes, kPersonalLength);
    info = Vaskel::DiveComputer::PersonalInfo(text);
    return DEVICE_RESULT_OK;
}

DeviceResult RUZDevice::setPersonalInfo(const Vaskel::DiveComputer::PersonalInfo& info)
{
    // Zeros after the text's end: a text cut at a byte the device reads as
    // erased (a "ÿ") keeps no rest of itself behind the terminator.
    uint8_t record[kPersonalLength] = {};
    for (std::size_t i = 0; i < kPersonalLength && info.text[i] != '\0'; ++i)
        record[i] = static_cast<uint8_t>(info.text[i]);
    return writeEeprom(kPersonalAddress, record, kPersonalLength);
}

DeviceResult RUZDevice::getRecordingInterval(uint8_t* interval)
{
    return readEeprom(kIntervalAddress, interval, 1);
}

DeviceResult RUZDevice::setRecordingInterval(uint8_t interval)
{
    return writeEeprom(kIntervalAddress, &interval, 1);
}

DeviceResult RUZDevice::getDiveHistory(Vaskel::DiveComputer::DiveHistory& history)
{
    uint8_t first[kHistoryLength] = {};
    DeviceResult result = readEeprom(kHistoryAddress, first, kHistoryLength);
    if (result != DEVICE_RESULT_OK)
        return result;
    uint8_t second[kHistory2Length] = {};
    result = readEeprom(kHistory2Address, second, kHistory2Length);
    if (result != DEVICE_RESULT_OK)
        return result;
    const auto be16 = [&first](int at) { return uint32_t(first[at]) << 8 | first[at + 1]; };
    history.maxDepth = be16(0) * 0.3048 * (1.0 / 128);
    history.totalDiveTime = static_cast<int32_t>(be16(2) * 60);
    history.diveCount = static_cast<int32_t>(be16(4));
    // The second block's counters, kept as the device holds them; no
    // document shows them.
    history.extraCount1 = static_cast<int32_t>(uint32_t(second[0]) << 8 | second[1]);
    history.extraCount2 = static_cast<int32_t>(uint32_t(second[2]) << 8 | second[3]);
    return DEVICE_RESULT_OK;
}

DeviceResult RUZDevice::loadSettings(Tree& settings)
{
    Tree& zml = settings.add_child("zml", Tree());
    const std::string name = getName();
    const std::string serial = getSerialNumber();
    int32_t major = 0, minor = 0, build = 0;
    getSoftwareVersion(major, minor, build);
    const std::string software = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);

    Tree document;
    Tree deviceSettings;
    Tarvo::DiveDocument::putDeviceBlock(deviceSettings, name, serial, software);
    Vaskel::DiveComputer::PersonalInfo info("");
    DeviceResult result = getPersonalInfo(info);
    if (result != DEVICE_RESULT_OK)
        return result;
    deviceSettings.put("PersonalInfo", Tarvo::DiveDocument::personalTextFromDevice(
                                           reinterpret_cast<const uint8_t*>(info.text), kPersonalLength));
    uint8_t interval = 0;
    result = getRecordingInterval(&interval);
    if (result != DEVICE_RESULT_OK)
        return result;
    deviceSettings.put("Customizations.Mode.RecordingInterval", unsigned(interval));
    document.put_child("DeviceSettings", deviceSettings);
    zml = document;

    Tree history;
    Tarvo::DiveDocument::putDeviceBlock(history, name, serial, software);
    Vaskel::DiveComputer::DiveHistory counters;
    result = getDiveHistory(counters);
    if (result != DEVICE_RESULT_OK)
        return result;
    Tree& histories = history.put_child("Histories", Tree());
    Tarvo::DiveDocument::ScubaHistory scuba;
    scuba.maxDepth = counters.maxDepth;
    scuba.totalTime = static_cast<uint32_t>(counters.totalDiveTime);
    scuba.logs = static_cast<uint32_t>(counters.diveCount);
    Tarvo::DiveDocument::addScubaEntry(histories, scuba);
    // RUZ devices count no free dives; the entry is written all the same.
    Tarvo::DiveDocument::addFreeEntry(histories, Tarvo::DiveDocument::FreeHistory());
    zml.add_child("DeviceHistory", history);
    Tarvo::DiveDocument::putFrameAttributes(zml);
    return DEVICE_RESULT_OK;
}

DeviceResult RUZDevice::saveSettings(const Tree& settings)
{
    const Tree& source = settings.get_child("zml.DeviceSettings", settings);
    // An interval the device cannot hold refuses the whole document before
    // anything is written.
    uint8_t interval = 0;
    const auto value = source.get_optional<std::string>("Customizations.Mode.RecordingInterval");
    if (value && !parseInterval(*value, interval)) {
        TLOG_ERROR("RUZDevice: recording interval '%s' is not a whole number from 0 to 255; nothing written",
                   value->c_str());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    const std::string text = source.get("PersonalInfo", std::string());
    if (!text.empty()) {
        // The record as the device holds it: a text the document does not
        // change goes back byte for byte.
        uint8_t record[kPersonalLength] = {};
        DeviceResult result = readEeprom(kPersonalAddress, record, kPersonalLength);
        if (result != DEVICE_RESULT_OK) {
            TLOG_ERROR("RUZDevice: personal text not written: the device's record could not be read: %s",
                       getResultStr(result));
            return result;
        }
        const std::string bytes = Tarvo::DiveDocument::personalTextToDevice(text);
        const Vaskel::DiveComputer::PersonalInfo info(bytes.c_str());
        auto textOf = [](const uint8_t* from) {
            std::size_t n = 0;
            while (n < kPersonalLength && from[n] != 0 && from[n] != 0xFF)
                ++n;
            return std::string(reinterpret_cast<const char*>(from), n);
        };
        if (textOf(reinterpret_cast<const uint8_t*>(info.text)) == textOf(record))
            result = writeEeprom(kPersonalAddress, record, kPersonalLength);
        else
            result = setPersonalInfo(info);
        if (result != DEVICE_RESULT_OK)
            return result;
    }
    // 0 is what a device that never had one set reads back: nothing to write.
    if (value && interval != 0)
        return setRecordingInterval(interval);
    return DEVICE_RESULT_OK;
}

DeviceResult RUZDevice::resetHistory()
{
    const uint8_t zeros[kHistoryLength] = {};
    const DeviceResult result = writeEeprom(kHistoryAddress, zeros, kHistoryLength);
    if (result != DEVICE_RESULT_OK)
        return result;
    return writeEeprom(kHistory2Address, zeros, kHistory2Length);
}
