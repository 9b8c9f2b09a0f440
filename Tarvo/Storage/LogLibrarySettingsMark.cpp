// The mark of settings that the web service took while the device has not
// stored them yet.

#include "Tarvo/Storage/LogLibrary.h"

namespace Tarvo {
namespace {

constexpr const char* kAwaitingDevicePath = "PvSync.Settings.AwaitingDevice";

} // namespace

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
        settings->erase("AwaitingDevice");
    }
    return saveLocked();
}

bool LogLibrary::isSettingsAwaitingDevice(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const ptree* device = findDeviceNode(serial);
    return device && device->get_child_optional(kAwaitingDevicePath);
}

} // namespace Tarvo
