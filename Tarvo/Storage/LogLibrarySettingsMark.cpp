// The mark of settings that the web service took while the device has not
// stored them yet.

#include "Tarvo/Storage/LogLibrary.h"

namespace Tarvo {
namespace {

// Only the presence of this mark counts: it is written as "true", but every test checks whether
// the child exists, never its value.
constexpr const char* kAwaitingDevicePath = "PvSync.Settings.AwaitingDevice";
// Each kept settings tree sits under "PvSync.Settings". The last part of each path is the key that
// setSettingsChild erases when it is given no tree.
constexpr const char* kHandedOverPath = "PvSync.Settings.HandedOver";
constexpr const char* kSentUnansweredPath = "PvSync.Settings.SentUnanswered";
constexpr const char* kCarriedPath = "PvSync.Settings.Carried";

} // namespace

// Returns true without a save when the mark already matches `awaiting`. It returns false only for
// an unknown serial or a failed save.
bool LogLibrary::setSettingsAwaitingDevice(const std::string& serial, bool awaiting)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ptree* device = findDeviceNode(serial);
    if (!device)
        return false;
    const bool marked = device->get_child_optional(kAwaitingDevicePath).is_initialized();
    if (marked == awaiting)
        return true;
    if (awaiting) {
        device->put(kAwaitingDevicePath, "true");
    } else if (auto settings = device->get_child_optional("PvSync.Settings")) {
        // What the device gave then tells nothing once it stored the web's.
        settings->erase("AwaitingDevice");
        // Clearing the mark also drops HandedOver and SentUnanswered, but Carried is kept.
        settings->erase("HandedOver");
        settings->erase("SentUnanswered");
    }
    return saveLocked();
}

bool LogLibrary::setSettingsHandedOver(const std::string& serial, const ptree* settings)
{
    return setSettingsChild(serial, kHandedOverPath, "HandedOver", settings);
}

bool LogLibrary::setSettingsSentUnanswered(const std::string& serial, const ptree* settings)
{
    return setSettingsChild(serial, kSentUnansweredPath, "SentUnanswered", settings);
}

bool LogLibrary::setSettingsCarried(const std::string& serial, const ptree* settings)
{
    return setSettingsChild(serial, kCarriedPath, "Carried", settings);
}

bool LogLibrary::getSettingsCarried(const std::string& serial, ptree& settings)
{
    return getSettingsChild(serial, kCarriedPath, settings);
}

// A non-null `settings` replaces the whole subtree at `path`. A null one erases `key` from
// "PvSync.Settings", so `key` must match the last part of `path`. When there is nothing to erase,
// it returns true and skips the save.
bool LogLibrary::setSettingsChild(const std::string& serial, const char* path, const char* key, const ptree* settings)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ptree* device = findDeviceNode(serial);
    if (!device)
        return false;
    if (settings) {
        device->put_child(path, *settings);
    } else if (auto node = device->get_child_optional("PvSync.Settings")) {
        if (node->erase(key) == 0)
            return true;
    } else {
        return true;
    }
    return saveLocked();
}

bool LogLibrary::getSettingsHandedOver(const std::string& serial, ptree& settings)
{
    return getSettingsChild(serial, kHandedOverPath, settings);
}

bool LogLibrary::getSettingsSentUnanswered(const std::string& serial, ptree& settings)
{
    return getSettingsChild(serial, kSentUnansweredPath, settings);
}

bool LogLibrary::getSettingsChild(const std::string& serial, const char* path, ptree& settings)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const ptree* device = findDeviceNode(serial);
    if (!device)
        return false;
    // When nothing is kept, `settings` is left as the caller passed it, and the call returns
    // false.
    const auto kept = device->get_child_optional(path);
    if (!kept)
        return false;
    settings = *kept;
    return true;
}

bool LogLibrary::isSettingsAwaitingDevice(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const ptree* device = findDeviceNode(serial);
    // The optional child converts to bool through its initialized state, so a present but empty
    // mark still counts.
    return device && device->get_child_optional(kAwaitingDevicePath);
}

} // namespace Tarvo
